#pragma once
// The base of every persistent class (host, service, user, tag, subnet, configuration,
// rule, message, condition template, trash, job). An object is a value: built from a row or
// a record, changed in memory, written back as one row of its class's table. The row holds
// the msgpack record ("deflated"), the two logical clocks, the tag names, and copies of the
// fields the class's queries filter on (its own columns).
//
// A class describes its table once (olvane::class_table: name and own columns), creates it
// with create_table and implements the virtual slots; olvane::persistent<Derived> does the
// slots for it:
//
//   class widget : public olvane::persistent<widget> {
//   public:
//     static olvane::class_table& table_info();      // {"widget", {{"name", "TEXT", true}}}
//     widget(std::uint64_t oid, const kavrone::any& record);
//     void deflate(kavrone::any& value) const override;
//     kavrone::error_t bind(kavrone::database::statement& stmt) const override;
//   };
//   olvane::object::create_table(widget::table_info());
//   widget w; ...; if (w.insert() != kavrone::error_t::ok) ...
//
// Everything here runs on the run-loop thread, which owns the database connection.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "kavrone/expected.h"
#include "libolvane/bit_vector.h"
#include "libolvane/query.h"

namespace olvane {

// An own column of a class table; its parameter in the class statements is "@" + name.
struct column {
  std::string name;
  // SQL type: "TEXT", "INTEGER"...
  std::string type;
  // Whether the column gets an index (<table>_<name>_idx).
  bool indexed = false;
};

// What a writer demands of one member of a class record that the class's default record
// cannot tell: a range for an integer, or a form that the default value does not show (type
// labels are an array of texts, or null for the root; a list is an array, or null where the
// record left an empty one out; bytes are a blob or base64 text).
struct member_rule {
  enum class form : std::uint8_t { integer, boolean, text, array, object, labels, bytes };
  std::string_view name;
  form kind = form::integer;
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
};
using member_rules = std::span<const member_rule>;

// One class's table and its four statements, kept for the process. create_table fills the
// statements; running it again replaces them.
struct class_table {
  class_table(std::string name_, std::vector<column> columns_)
      : name(std::move(name_)), columns(std::move(columns_)) {}

  // Whether `column` is one of the class's own columns.
  bool has_column(std::string_view column) const {
    for (const auto& c : columns) {
      if (c.name == column) return true;
    }
    return false;
  }

  std::string name;
  std::vector<column> columns;
  statement_ptr insert;        // the database picks the oid
  statement_ptr insert_cache;  // under the object's own oid
  statement_ptr update;
  statement_ptr reserve;       // a row with an oid and both clocks only
  statement_ptr store_cache;   // under the object's own oid, rewriting a row stored there
  // The guarded updates (object::bind_prepared_guarded_update), by the set of indexed
  // columns they write: bit 0 created_logical, bit i + 1 columns[i].
  std::unordered_map<std::uint64_t, statement_ptr> guarded_updates;
};

// Binds parameters one after the other; after the first failure the rest are skipped, so
// that the statement's last error stays that failure. Classes bind their own columns with it.
class column_binder {
public:
  explicit column_binder(kavrone::database::statement& stmt) : stmt_(stmt) {}
  column_binder& text(const std::string& name, const std::string& value);
  column_binder& int64(const std::string& name, std::int64_t value);
  column_binder& uint64(const std::string& name, std::uint64_t value);
  column_binder& boolean(const std::string& name, bool value);
  column_binder& real(const std::string& name, double value);
  // Takes the bytes over (kavrone::database::statement::bind_blob).
  column_binder& blob(const std::string& name, kavrone::buffer& value);
  // The first failure, or ok.
  kavrone::error_t error() const noexcept { return error_; }

private:
  template <class Bind>
  column_binder& run(Bind&& bind) {
    if (error_ == kavrone::error_t::ok && !bind()) {
      error_ = stmt_.last_error();
      if (error_ == kavrone::error_t::ok) error_ = kavrone::error_t::database_error;
    }
    return *this;
  }

  kavrone::database::statement& stmt_;
  kavrone::error_t error_ = kavrone::error_t::ok;
};

class object : public kavrone::database::object {
public:
  using time_point = kavrone::database::time_point;

  // oid 0, changed, time stamps and clocks 0, empty sets.
  object();
  // As the default, with changed = (oid == 0).
  explicit object(std::uint64_t oid);
  // The oid given (the record's own "oid" is not read), changed = (oid == 0), the other base
  // fields from the record: "created"/"modified" whole seconds when integers, else 0; the
  // clocks from integers or decimal strings, else 0; "tags"/"acl" from arrays of names
  // (learned by the process's tag vocabulary), else empty. Never fails.
  object(std::uint64_t oid, const kavrone::any& record);
  object(const object&) = default;
  object& operator=(const object&) = default;
  object(object&&) = default;
  object& operator=(object&&) = default;
  ~object() override = default;

  // The base keys ("table", "oid", "created", "modified", the clocks, "tags", "acl", and
  // "path" when the oid is not 0) into `value` (made an object first), replacing them.
  // Classes call it, then add their own members.
  void deflate(kavrone::any& value) const override;
  // Binds the class's own column parameters through olvane::column_binder (so that the statement's
  // last error stays the first failure); that failure is returned.
  virtual kavrone::error_t bind(kavrone::database::statement& stmt) const;
  // The class's statements (class_table).
  virtual statement_ptr prepared_insert() const = 0;
  virtual statement_ptr prepared_insert_cache() const = 0;
  virtual statement_ptr prepared_update() const = 0;
  virtual statement_ptr prepared_reserve() const = 0;
  // Null unless the class keeps one (persistent<Derived> does).
  virtual statement_ptr prepared_store_cache() const { return nullptr; }

  // A new record: deflate into an empty value, then "table" and "oid" again. The form in
  // which objects travel in RPC calls and log lines.
  kavrone::any to_any() const;

  // "/" + table + "s/" + oid in decimal (/jobs/12).
  static std::string path(std::string_view table, std::uint64_t oid);
  // The record is an object with an integer "oid", a non-empty string "table", integer
  // "created", "modified", "created_logical" and "modified_logical", and an array "tags".
  static bool base_integrity_check(const kavrone::any& record);
  // The default class check: always true.
  static bool integrity_check(const kavrone::any& record);
  // Whether every member of `record` has the form its class gives it, for writers that take
  // records from clients (construction stays tolerant: stored rows and synchronised records
  // are read whatever they hold). A member named in `rules` is checked by its rule, a base
  // key by the base form ("oid" an integer from 0 or its decimal text, the clocks integers
  // or decimal texts, "created" and "modified" integers, "table" and "path" texts, "tags"
  // and "acl" arrays of texts), any other member by its kind in `model`, the class's default
  // record (a real there also takes an integer, a blob also base64 text); a member that the
  // model lacks or holds as null may be anything, and missing members are allowed. On
  // failure `bad_member` names the first offending member (empty when the record is not an
  // object).
  static bool check_types(const kavrone::any& record, const kavrone::any& model, member_rules rules,
                          std::string& bad_member);
  // Whether `key` is one of the base keys of a record.
  static bool is_base_key(std::string_view key);
  // "oid", "created", "modified" and both clocks set to 0 and "tags" to [] (created when
  // missing), so that the record can be stored again as a new object.
  static void clear_identity(kavrone::any& record);

  // Rows of `table`; no value when the table name is not an identifier or the query fails.
  static kavrone::expected<std::int64_t> count(const std::string& table);
  // The largest clock stored in `table`, 0 for an empty table (no MAX query then); no value
  // on failure, so that nobody seeds a clock from a failed read.
  static kavrone::expected<std::uint64_t> max_created_logical(const std::string& table);
  static kavrone::expected<std::uint64_t> max_modified_logical(const std::string& table);

  // Column 0 of the current row (the oid).
  static std::uint64_t row_oid(const kavrone::database::statement& stmt) { return olvane::row_oid(stmt); }
  // Column 1 of the current row decoded; null when it does not decode.
  static kavrone::any inflate_row(const kavrone::database::statement& stmt) { return olvane::inflate_row(stmt); }
  static kavrone::any inflate_row(statement_ptr stmt) { return stmt ? olvane::inflate_row(*stmt) : kavrone::any(); }

  // Creates the class's table, its indexes and its revision table, and prepares its four
  // statements (replacing and retaining them). Every step runs; the first failure is
  // returned (and left in the manager's error state). Table and column names must be
  // identifiers (invalid_params otherwise, before anything runs).
  static kavrone::error_t create_table(class_table& table);

  // Every object of T, in the database's order.
  template <class T, class F>
  static query_result for_each(F f) {
    return query::every_row<T>("SELECT oid,deflated FROM " + T::table_name() + ";", {}, std::move(f));
  }
  // The first object of T whose `column` equals `value` as LIKE compares it (letter case of
  // ASCII ignored), with "%", "_" and "\" in the value matching only themselves. A column
  // that is not one of T's own columns gives invalid_params and runs nothing.
  template <class T, class F>
  static query_result find_like(const std::string& column, std::string_view value, F f) {
    if (!T::table_info().has_column(column)) return {0, kavrone::error_t::invalid_params};
    return query::first_row<T>("SELECT oid,deflated FROM " + T::table_name() + " WHERE " + column +
                                   " LIKE ? ESCAPE '\\';",
                               {like_escape(value)}, std::move(f));
  }

  // Lookups by oid (waits: await.h).
  // The object of T stored under `oid`, handed to `f`: delivered is 1 when it was found;
  // a failed statement is an error, not "not found".
  template <class T, class F>
  static query_result find(std::uint64_t oid, F f) {
    return query::first_row<T>("SELECT oid,deflated FROM " + T::table_name() + " WHERE oid = ?;", {oid},
                               std::move(f));
  }
  // The stored record of `of` (its table and oid) into `out`, left alone when there is
  // none; delivered is 1 when found.
  static query_result find_deflated(const object& of, kavrone::any& out);
  // f(oid, created_logical, modified_logical) of the row of `oid` in T's table.
  template <class T, class F>
  static query_result find_logical_clocks(std::uint64_t oid, F f) {
    return find_logical_clocks(T::table_name(), oid,
                               [&](std::uint64_t o, std::uint64_t c, std::uint64_t m) { f(o, c, m); });
  }
  static query_result find_logical_clocks(const std::string& table, std::uint64_t oid,
                                          const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>& f);

  // Change events (class_setup.h). Installs the table listener of `table` that turns its
  // row changes into change events, replacing the listener installed for it before.
  static void setup_database_notifications(const std::string& table);
  template <class T>
  static void setup_database_notifications() {
    setup_database_notifications(T::table_name());
  }
  // The role's hook for deleted rows: called with the record of every deleted row whose
  // "table" is not "trash", before its delete event is built, so that keys it adds travel in
  // the event. Empty until a role sets it; its result is not used.
  static std::function<bool(kavrone::any& record)> deleted_object_handler;
  // Hands `record` to deleted_object_handler as above.
  static void forward_table_event(kavrone::any& record);
  // The bytes of a row and the record they decode to, held by a writer that is about to
  // write or delete that row: while this lives, the row's change event takes the record for
  // that side of the row (the stored bytes as its earlier side, the bytes being written as
  // its new side) instead of decoding the same bytes again, only when the row holds exactly
  // these bytes, and once. Oid 0 stands for the oid a new row is about to get. Nested
  // offers (both sides of one update) are all looked at; on the run-loop thread only.
  class known_row {
  public:
    known_row(std::string_view table, std::uint64_t oid, kavrone::buffer bytes, kavrone::any record);
    known_row(const known_row&) = delete;
    known_row& operator=(const known_row&) = delete;
    ~known_row();

    // The record when `table`, `oid` and `bytes` are the ones offered and it was not taken yet.
    bool take(std::string_view table, std::uint64_t oid, const kavrone::buffer& bytes, kavrone::any& out);
    // take() on each offer being made, innermost first, until one hands its record over.
    static bool take_offered(std::string_view table, std::uint64_t oid, const kavrone::buffer& bytes,
                             kavrone::any& out);

  private:
    std::string table_;
    std::uint64_t oid_;
    kavrone::buffer bytes_;
    kavrone::any record_;
    bool taken_ = false;
    known_row* outer_;
  };

  // Binding. Each returns the statement it was given; its last error is the first failed
  // bind (logged at ERROR), and nothing after that failure is bound.
  // "@deflated", "@created_logical", "@modified_logical", "@tags". "@deflated" holds
  // `deflated` when given (what deflate() gives now, made already by the caller), else what
  // deflate() gives; `bytes`, when given, gets a copy of the bytes bound there.
  statement_ptr _bind(statement_ptr stmt, const kavrone::any* deflated = nullptr,
                      kavrone::buffer* bytes = nullptr) const;
  // "@created_logical", "@modified_logical".
  statement_ptr _bind_reserve(statement_ptr stmt) const;
  // _bind, then "@oid".
  statement_ptr _bind_with_oid(statement_ptr stmt, const kavrone::any* deflated = nullptr,
                               kavrone::buffer* bytes = nullptr) const;
  // The class's statement with the shared columns and then the own columns bound.
  statement_ptr bind_prepared_insert() const;
  statement_ptr bind_prepared_insert_cache() const;
  statement_ptr bind_prepared_update() const;
  // With `deflated` and `bytes` as _bind takes them.
  statement_ptr bind_prepared_insert(const kavrone::any& deflated, kavrone::buffer* bytes) const;
  statement_ptr bind_prepared_update(const kavrone::any& deflated, kavrone::buffer* bytes = nullptr) const;
  // What bind_prepared_update(deflated, bytes) binds, into a statement of the class that
  // writes the unindexed columns, modified_logical and only those indexed columns whose
  // bound value differs from the text in `stored` (the row's guarded_columns(), read as
  // text), and that matches the row only while each indexed column it leaves alone holds
  // the value bound for it. SQLite rewrites every index on a column that an UPDATE sets,
  // changed or not: a service's status change would otherwise rewrite ten index entries.
  // A run that changes no row (a row gone, or a value that reads alike but is stored
  // otherwise) leaves the update to bind_prepared_update. Null when the class keeps no
  // table information.
  statement_ptr bind_prepared_guarded_update(const kavrone::any& deflated, const std::vector<std::string>& stored,
                                             kavrone::buffer* bytes = nullptr) const;
  // The indexed columns that a guarded update may leave alone: created_logical and the
  // class's own indexed columns, in that order. Empty without table information.
  std::vector<std::string> guarded_columns() const;
  // The class's table and statements, or null for a class without one.
  virtual class_table* table_information() const { return nullptr; }
  statement_ptr bind_prepared_reserve() const;

  // Writes. Each binds, runs the statement when every bind succeeded and resets it
  // otherwise, and returns the first failure (nothing is written then).
  // A new row under an oid the database picks, which the object takes; changed is cleared.
  kavrone::error_t insert();
  // A new row under the object's own oid; changed is cleared.
  kavrone::error_t insert_cache();
  // The row of the object's oid; changed is cleared. A missing row changes nothing and
  // gives not_exist.
  kavrone::error_t update_cache();
  // The row of the object's own oid, inserted when there is none and rewritten (an update,
  // with its update event) when there is; changed is cleared. How synchronisation stores the
  // master's record, which wins over whatever the row held.
  kavrone::error_t store_cache();
  // Both clocks set to 0 and a row holding only a new oid and the clocks; an object whose oid
  // was 0 takes the row's oid; changed is cleared.
  kavrone::error_t reserve();

  // 100 ns ticks since 1970-01-01 UTC; records and columns hold whole seconds.
  time_point created{};
  time_point modified{};
  std::uint64_t created_logical = 0;
  std::uint64_t modified_logical = 0;
  // Over the process's tag vocabulary.
  bit_vector tags;
  bit_vector acl;

  // Whether `tags` holds the tag of that whole name. The vocabulary is only looked up, never
  // added to: asking must not teach it the name.
  bool carries(std::string_view tag) const;

private:
  struct bound {
    statement_ptr stmt;
    kavrone::error_t error;
  };
  // The own columns after the shared ones, unless those failed; the first failure is kept.
  bound finish_bind(statement_ptr stmt, bool own) const;
  static kavrone::error_t run_bound(const bound& b);
};

// The virtual slots of a class from its class_table: Derived provides
// `static class_table& table_info()` (a function-local static made once).
template <class Derived>
class persistent : public object {
public:
  using object::object;

  // The class's table name, usable before the database is open.
  static const std::string& table_name() { return Derived::table_info().name; }
  // The class's member rules for check_types; a class with ranges or varying forms hides it.
  static member_rules record_rules() { return {}; }
  // object::check_types against the class's default record and its record_rules().
  static bool check_types(const kavrone::any& record, std::string& bad_member) {
    static const kavrone::any model = Derived().to_any();
    return object::check_types(record, model, Derived::record_rules(), bad_member);
  }
  const std::string& table() const override { return table_name(); }
  statement_ptr prepared_insert() const override { return Derived::table_info().insert; }
  statement_ptr prepared_insert_cache() const override { return Derived::table_info().insert_cache; }
  statement_ptr prepared_update() const override { return Derived::table_info().update; }
  statement_ptr prepared_reserve() const override { return Derived::table_info().reserve; }
  statement_ptr prepared_store_cache() const override { return Derived::table_info().store_cache; }
  class_table* table_information() const override { return &Derived::table_info(); }
};

}  // namespace olvane
