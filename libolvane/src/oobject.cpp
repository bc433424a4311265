/*
 * Implements the base of stored objects: conversion to and from records, checks on record members,
 * creation of a class's table, and the writes. create_table must run before the writes, as it
 * prepares the statements kept in the class_table. A write then deflates the object into a blob,
 * binds the shared columns, lets the class bind its own through bind, and executes. Bind errors
 * stay in the statement until finish_bind collects them and run_bound acts on them. The blob holds
 * the deflated record, beside separate columns that SQL can search.
 */
#include "libolvane/object.h"

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "libolvane/log_categories.h"
#include "libolvane/vocabulary.h"

namespace olvane {

namespace {

using kavrone::any;
using kavrone::error_t;
using kavrone::database::statement;

constexpr std::int64_t ticks_per_second = 10'000'000;

// Division truncates toward zero, so a fraction of a second is lost in the record: 15,000,000
// ticks become 1, and time_of turns that back into 10,000,000.
std::int64_t seconds_of(object::time_point t) { return t.time_since_epoch().count() / ticks_per_second; }

// Whole seconds as ticks; a count of seconds that no tick count can hold gives 0, as any
// other unusable value does.
object::time_point time_of(const any& seconds) {
  if (!seconds.is_integer()) return {};
  const std::int64_t s = seconds.to_int64();
  // The limit is 922,337,203,685 seconds. It is compared before the multiplication below, because
  // signed overflow would already be undefined by the time a product could be tested.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / ticks_per_second;
  if (s > limit || s < -limit) return {};
  return object::time_point(kavrone::database::ticks(s * ticks_per_second));
}

// An integer as it is, a decimal string parsed; anything else 0.
std::uint64_t clock_of(const any& value) {
  if (value.is_integer() || value.is_string()) return value.to_uint64();
  return 0;
}

// The tag names in vocabulary order, joined by ";". Bound as it is: the parameter carries
// quotes unharmed, so a name is stored exactly as it is written.
std::string tags_text(const bit_vector& set) {
  std::string out;
  for (const auto& name : tag_vocabulary::instance().names_of(set)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

// The keys that check_types judges by fits_base. A key added here without a branch there falls
// through to the last line of fits_base and must be a string.
constexpr std::array<std::string_view, 9> base_keys = {"oid",     "table",    "created_logical", "modified_logical",
                                                       "created", "modified", "tags",            "acl",
                                                       "path"};

kavrone::expected<std::uint64_t> failed_read() { return kavrone::expected<std::uint64_t>(std::runtime_error("read")); }

// The first column of the single row of a constant query; no value when it fails.
kavrone::expected<std::int64_t> scalar(const std::string& sql) {
  auto stmt = kavrone::database::manager::instance().select(sql);
  if (!stmt || stmt->advance() != statement::step_result::row) {
    return kavrone::expected<std::int64_t>(std::runtime_error("query failed"));
  }
  return stmt->column_int64(0);
}

kavrone::expected<std::uint64_t> max_clock(const std::string& table, const char* column) {
  // Going through count first does two jobs: it rejects a table name that is not an identifier
  // before the name is joined into the SQL below, and it catches the empty table, where MAX would
  // yield NULL and not a number.
  auto rows = object::count(table);
  if (!rows) return failed_read();
  if (rows.get() == 0) return std::uint64_t{0};
  auto most = scalar("SELECT MAX(" + std::string(column) + ") FROM " + table + ";");
  if (!most) return failed_read();
  return static_cast<std::uint64_t>(most.get());
}

}  // namespace

// --- column_binder ------------------------------------------------------------------------

column_binder& column_binder::text(const std::string& name, const std::string& value) {
  // The binders pass their statement call to run as a callback, so run decides whether it is made
  // and what the chain returns.
  return run([&] { return stmt_.bind_text(value, name); });
}
column_binder& column_binder::int64(const std::string& name, std::int64_t value) {
  return run([&] { return stmt_.bind_int64(value, name); });
}
column_binder& column_binder::uint64(const std::string& name, std::uint64_t value) {
  return run([&] { return stmt_.bind_uint64(value, name); });
}
column_binder& column_binder::boolean(const std::string& name, bool value) {
  return run([&] { return stmt_.bind_bool(value, name); });
}
column_binder& column_binder::real(const std::string& name, double value) {
  return run([&] { return stmt_.bind_real(value, name); });
}
// The buffer is taken by non-const reference because binding empties it; a caller that needs the
// bytes afterwards has to copy them first.
column_binder& column_binder::blob(const std::string& name, kavrone::buffer& value) {
  return run([&] { return stmt_.bind_blob(value, name); });
}

// --- construction and record form -----------------------------------------------------

object::object() : tags(tag_vocabulary::instance().make_set()), acl(tag_vocabulary::instance().make_set()) {}

object::object(std::uint64_t id) : object() {
  oid = id;
  // An object without an id has no row yet, so it starts out as changed; one with an id starts out
  // as unchanged until something marks it.
  changed = id == 0;
}

// The id comes from the caller; the record's own "oid" member is not read here.
object::object(std::uint64_t id, const any& record) : object(id) {
  created = time_of(record["created"]);
  modified = time_of(record["modified"]);
  created_logical = clock_of(record["created_logical"]);
  modified_logical = clock_of(record["modified_logical"]);
  auto& vocabulary = tag_vocabulary::instance();
  tags = vocabulary.from_any(record["tags"]);
  acl = vocabulary.from_any(record["acl"]);
}

void object::deflate(any& value) const {
  kavrone::database::object::deflate(value);
  value["created"] = seconds_of(created);
  value["modified"] = seconds_of(modified);
  value["created_logical"] = created_logical;
  value["modified_logical"] = modified_logical;
  const auto& vocabulary = tag_vocabulary::instance();
  value["tags"] = vocabulary.to_any(tags);
  value["acl"] = vocabulary.to_any(acl);
  // An object that is not stored yet has no row for a path to point to, so the member is left out.
  if (oid != 0) value["path"] = path(table(), oid);
}

// The default for a class without columns of its own. A class that lists columns in its
// class_table has to bind "@" plus the column name for each of them here, since the prepared
// statements carry those parameters.
error_t object::bind(statement&) const { return error_t::ok; }

any object::to_any() const {
  any value;
  deflate(value);
  // Set after deflate, so these two win over whatever a class's deflate may have written under the
  // same keys.
  value["table"] = table();
  value["oid"] = oid;
  return value;
}

// The table name gets a plain "s": table "message" with id 42 gives "/messages/42".
std::string object::path(std::string_view table, std::uint64_t id) {
  std::string out = "/";
  out += table;
  out += "s/";
  out += std::to_string(id);
  return out;
}

// Stricter than construction, which also reads the logical clocks from decimal strings: here they
// must be integers. "acl" and "path" are not asked for, so a record without them passes.
bool object::base_integrity_check(const any& record) {
  if (!record.is_object()) return false;
  if (!record["oid"].is_integer()) return false;
  if (!record["table"].is_string() || record["table"].size() == 0) return false;
  for (const char* key : {"created", "modified", "created_logical", "modified_logical"}) {
    if (!record[key].is_integer()) return false;
  }
  return record["tags"].is_array();
}

bool object::integrity_check(const any&) { return true; }

namespace {

using form = member_rule::form;

// An unsigned decimal number that fits 64 bits, as the clock readers parse it.
bool decimal_text(const any& value) {
  if (!value.is_string()) return false;
  const std::string_view text = value.text();
  if (text.empty()) return false;
  std::uint64_t parsed = 0;
  // from_chars takes no sign or leading space for an unsigned type and reports a number beyond 64
  // bits as an error. Comparing end with the end of the text rejects trailing characters: "12x"
  // parses as 12 but stops before the x.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  return ec == std::errc() && end == text.data() + text.size();
}

bool texts(const any& value) {
  if (!value.is_array()) return false;
  for (const any& element : value) {
    if (!element.is_string()) return false;
  }
  return true;
}

bool fits_rule(const any& value, const member_rule& rule) {
  switch (rule.kind) {
    case form::integer:
      // Both ends of the range are allowed values.
      return value.is_integer() && value.to_int64() >= rule.min && value.to_int64() <= rule.max;
    case form::boolean: return value.is_bool();
    case form::text: return value.is_string();
    // A class leaves an empty list out of its record, and a writer copying members from
    // such a record assigns null.
    case form::array: return value.is_array() || value.is_null();
    case form::object: return value.is_object();
    case form::labels: return value.is_null() || texts(value);
    case form::bytes: return value.is_blob() || value.is_string();
  }
  return false;
}

// The base keys' forms, as construction reads them.
bool fits_base(std::string_view key, const any& value) {
  if (key == "oid") return (value.is_integer() && value.to_int64() >= 0) || decimal_text(value);
  if (key == "created_logical" || key == "modified_logical") return value.is_integer() || decimal_text(value);
  if (key == "created" || key == "modified") return value.is_integer();
  if (key == "tags" || key == "acl") return texts(value);
  return value.is_string();  // "table", "path"
}

bool fits_model(const any& value, const any& model) {
  switch (model.type()) {
    // A null in the model says nothing about the member's form, so it accepts whatever comes.
    case any::type_t::null: return true;
    // A whole number such as 2 may arrive as an integer where the model holds 2.0. The reverse is
    // refused: an integer model falls to the default case, which wants the same type.
    case any::type_t::real: return value.is_real() || value.is_integer();
    case any::type_t::blob: return value.is_blob() || value.is_string();
    default: return value.type() == model.type();
  }
}

}  // namespace

// Tests each member against the first source that knows it: the class's rules, then the base keys,
// then the model record. A rule named "tags" therefore replaces the base check, and a member that
// none of the three knows passes. On failure bad_member names the first misfit; if it is empty,
// the record itself was not an object.
bool object::check_types(const any& record, const any& model, member_rules rules, std::string& bad_member) {
  bad_member.clear();
  if (!record.is_object()) return false;
  for (const auto& [key, value] : record.members()) {
    const member_rule* rule = nullptr;
    for (const member_rule& r : rules) {
      if (r.name == key) {
        rule = &r;
        break;
      }
    }
    bool fits = true;
    if (rule != nullptr) {
      fits = fits_rule(value, *rule);
    } else if (is_base_key(key)) {
      fits = fits_base(key, value);
    } else if (model.is_member(key)) {
      fits = fits_model(value, model[key]);
    }
    if (!fits) {
      bad_member = key;
      return false;
    }
  }
  return true;
}

bool object::is_base_key(std::string_view key) {
  for (auto base : base_keys) {
    if (key == base) return true;
  }
  return false;
}

// Makes a record read as one that was not stored yet. The five members are set to integer 0, not
// removed, because base_integrity_check demands integers there and an array for the tags.
void object::clear_identity(any& record) {
  for (const char* key : {"oid", "created", "modified", "created_logical", "modified_logical"}) {
    record[key] = std::int64_t{0};
  }
  record["tags"].set_type(any::type_t::array);
}

// --- utilities --------------------------------------------------------------------------

kavrone::expected<std::int64_t> object::count(const std::string& table) {
  // A table name cannot be a bound parameter in SQL, so it is joined into the text and has to be a
  // plain identifier.
  if (!is_identifier(table)) return kavrone::expected<std::int64_t>(std::invalid_argument("table"));
  return scalar("SELECT COUNT(*) FROM " + table + ";");
}

kavrone::expected<std::uint64_t> object::max_created_logical(const std::string& table) {
  return max_clock(table, "created_logical");
}

kavrone::expected<std::uint64_t> object::max_modified_logical(const std::string& table) {
  return max_clock(table, "modified_logical");
}

// Creates the table, its indexes and its revision table, and prepares the class's statements. A
// bad identifier ends it before the database is touched; after that it carries on past failures
// and returns the first error. It may run again for the same class_table, as statements from an
// earlier run are finalized and replaced.
error_t object::create_table(class_table& table) {
  if (!is_identifier(table.name)) return error_t::invalid_params;
  std::string own_definitions;
  std::string own_parameters;
  std::string own_assignments;
  for (const auto& col : table.columns) {
    if (!is_identifier(col.name) || !is_identifier(col.type)) return error_t::invalid_params;
    // The three fragments grow in step. An INTEGER column "kind" adds ", kind INTEGER", ", @kind"
    // and ", kind=@kind"; the leading comma lets them follow the shared columns directly.
    own_definitions += ", " + col.name + " " + col.type;
    own_parameters += ", @" + col.name;
    own_assignments += ", " + col.name + "=@" + col.name;
  }
  if (!table.columns.empty()) {
    own_parameters += " ";
    own_assignments += "  ";
  }

  auto& db = kavrone::database::manager::instance();
  error_t first = error_t::ok;
  auto keep = [&](error_t e) {
    // A later result, good or bad, does not replace the first error: ok, database_error, ok leaves
    // database_error.
    if (first == error_t::ok) first = e;
  };
  const std::string& t = table.name;
  // An existing table is left as it is, so a column newly listed in the class_table does not reach
  // it. The INSERT statements below give values by position, so their order must match the column
  // order here, and a differing number of columns keeps them from compiling.
  keep(db.exec("CREATE TABLE IF NOT EXISTS %(oid INTEGER PRIMARY KEY AUTOINCREMENT, deflated BLOB, "
               "created_logical INTEGER, modified_logical INTEGER, tags TEXT%);",
               t, own_definitions));
  keep(db.exec("CREATE INDEX IF NOT EXISTS %_created_logical_idx ON %(created_logical);", t, t));
  keep(db.exec("CREATE INDEX IF NOT EXISTS %_modified_logical_idx ON %(modified_logical);", t, t));
  for (const auto& col : table.columns) {
    if (col.indexed) keep(db.exec("CREATE INDEX IF NOT EXISTS %_%_idx ON %(%);", t, col.name, t, col.name));
  }

  auto prepare = [&](statement_ptr& holder, const std::string& sql) {
    if (holder) holder->finalize();
    holder = db.prepare(sql);
    if (db.failed()) keep(error_t::database_error);
    // Retaining lets the database finalize the statement when it closes, although the class_table
    // still holds a pointer to it.
    if (holder) db.retain_statement(holder);
  };
  // A NULL oid makes SQLite assign the next one, which insert reads back with last_oid.
  prepare(table.insert, "INSERT INTO " + t + " VALUES( NULL, @deflated, @created_logical, @modified_logical, @tags" +
                            own_parameters + " );");
  // Writes the oid the object already has, and fails on the primary key if that row exists;
  // store_cache is the variant that accepts an existing row.
  prepare(table.insert_cache, "INSERT INTO " + t +
                                  " VALUES( @oid, @deflated, @created_logical, @modified_logical, @tags" +
                                  own_parameters + " );");
  // These are keyed by bits that stand for column positions, so they are dropped with the column
  // list they were built from. bind_prepared_guarded_update makes them again when needed.
  for (auto& [writes, stmt] : table.guarded_updates) {
    if (stmt) stmt->finalize();
  }
  table.guarded_updates.clear();
  prepare(table.update, "UPDATE " + t +
                            " SET deflated=@deflated, created_logical=@created_logical, "
                            "modified_logical=@modified_logical, tags=@tags" +
                            own_assignments + " WHERE oid=@oid;");
  // The conflict turns the insert into an update of the row in place, so that its listeners
  // see an update and nothing referring to the row is cascaded away (REPLACE would delete it).
  std::string stored_assignments = ", deflated=excluded.deflated, created_logical=excluded.created_logical, "
                                   "modified_logical=excluded.modified_logical, tags=excluded.tags";
  for (const auto& col : table.columns) stored_assignments += ", " + col.name + "=excluded." + col.name;
  // Each piece starts with a comma and a space, so substr(2) removes the pair in front of the
  // first assignment.
  prepare(table.store_cache, "INSERT INTO " + t +
                                 " VALUES( @oid, @deflated, @created_logical, @modified_logical, @tags" +
                                 own_parameters + " ) ON CONFLICT(oid) DO UPDATE SET " +
                                 stored_assignments.substr(2) + ";");
  // Names its columns, unlike the other inserts, so the blob, the tags and the class's own columns
  // stay NULL until an update fills the row.
  prepare(table.reserve, "INSERT INTO " + t +
                             " (oid, created_logical, modified_logical) VALUES( NULL, @created_logical, "
                             "@modified_logical ) ;");

  // Revisions refer to their row through head. Deleting the row takes them along, provided the
  // connection enforces foreign keys, which SQLite leaves to a setting.
  keep(db.exec("CREATE TABLE IF NOT EXISTS %_rev( oid INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER, "
               "author INTEGER, head INTEGER, diffs TEXT, FOREIGN KEY( head ) REFERENCES %(oid) ON DELETE CASCADE );",
               t, t));
  keep(db.exec("CREATE INDEX IF NOT EXISTS %_rev_timestamp_idx ON %_rev(timestamp);", t, t));
  keep(db.exec("CREATE INDEX IF NOT EXISTS %_rev_author_idx ON %_rev(author);", t, t));
  keep(db.exec("CREATE INDEX IF NOT EXISTS %_rev_head_idx ON %_rev(head);", t, t));
  KLOG_CAT(log::categories::object, "created table % (%)", t, first);
  return first;
}

// --- binding -------------------------------------------------------------------------------

statement_ptr object::_bind(statement_ptr stmt, const any* deflated, kavrone::buffer* bytes_bound) const {
  // Errors are not returned from here: they stay in the statement's last_error, where finish_bind
  // picks them up. That is why each step returns at the first failure and does not go on binding.
  if (!stmt) {
    KLOG_ERROR("unexpected null pointer");
    return stmt;
  }
  any record;
  if (!deflated) {
    deflate(record);
    deflated = &record;
  }
  kavrone::buffer bytes = kavrone::mpack::deflate(*deflated);
  // Binding empties the buffer.
  if (bytes_bound != nullptr) *bytes_bound = bytes;
  if (!stmt->bind_blob(bytes, "@deflated")) {
    KLOG_ERROR("binding deflated blob to prepared statment failed, %", stmt->last_error());
    return stmt;
  }
  _bind_reserve(stmt);
  if (stmt->last_error() != error_t::ok) return stmt;
  if (!stmt->bind_text(tags_text(tags), "@tags")) {
    KLOG_ERROR("binding tags to prepared statment failed, %", stmt->last_error());
  }
  return stmt;
}

// Binds just the two clocks, the only parameters of the reserve statement; _bind uses it for the
// same part of the full statements.
statement_ptr object::_bind_reserve(statement_ptr stmt) const {
  if (!stmt) {
    KLOG_ERROR("unexpected null pointer");
    return stmt;
  }
  if (!stmt->bind_uint64(created_logical, "@created_logical")) {
    KLOG_ERROR("binding created_logical to prepared statment failed, %", stmt->last_error());
    return stmt;
  }
  if (!stmt->bind_uint64(modified_logical, "@modified_logical")) {
    KLOG_ERROR("binding modified_logical to prepared statment failed, %", stmt->last_error());
  }
  return stmt;
}

// For the statements that have an @oid parameter. The plain insert has none and goes through _bind
// alone.
statement_ptr object::_bind_with_oid(statement_ptr stmt, const any* deflated, kavrone::buffer* bytes) const {
  _bind(stmt, deflated, bytes);
  // The shared binds failed: binding the oid now would hide their error.
  if (!stmt || stmt->last_error() != error_t::ok) return stmt;
  if (!stmt->bind_uint64(oid, "@oid")) {
    KLOG_ERROR("binding oid to prepared statment failed, %", stmt->last_error());
  }
  return stmt;
}

// With own set, the class's bind runs after the shared binds, but not if one of those failed. Its
// result alone is not enough, as it may return ok while the statement holds an error, so
// last_error is read again. The reserve statement has no class columns and passes false.
object::bound object::finish_bind(statement_ptr stmt, bool own) const {
  if (!stmt) return {stmt, error_t::uninitialized};
  error_t e = stmt->last_error();
  if (own && e == error_t::ok) {
    e = bind(*stmt);
    if (e == error_t::ok) e = stmt->last_error();
  }
  if (e != error_t::ok) KLOG_ERROR("bind() failed for table % (%)", table(), e);
  return {stmt, e};
}

// Returns the statement bound but not executed. The error half of the result is dropped here,
// though finish_bind has logged it; the write methods keep it and pass it to run_bound.
statement_ptr object::bind_prepared_insert() const { return finish_bind(_bind(prepared_insert()), true).stmt; }

statement_ptr object::bind_prepared_insert_cache() const {
  return finish_bind(_bind_with_oid(prepared_insert_cache()), true).stmt;
}

statement_ptr object::bind_prepared_update() const {
  return finish_bind(_bind_with_oid(prepared_update()), true).stmt;
}

// Takes a record the caller has already deflated, so the object is not deflated a second time;
// bytes, if given, receives a copy of the packed form.
statement_ptr object::bind_prepared_insert(const any& deflated, kavrone::buffer* bytes) const {
  return finish_bind(_bind(prepared_insert(), &deflated, bytes), true).stmt;
}

statement_ptr object::bind_prepared_update(const any& deflated, kavrone::buffer* bytes) const {
  return finish_bind(_bind_with_oid(prepared_update(), &deflated, bytes), true).stmt;
}

namespace {

// Takes a class's own column binds down as text, to be compared with the stored row's.
// Binds by position, and values without a text form, are marked unknown.
class bind_recorder final : public kavrone::database::statement {
public:
  // The text bound to `name`, or null when none or unknown.
  const std::string* text_of(const std::string& name) const {
    // The first bind of a name counts if it was bound twice. Null stands both for a name that was
    // not bound and for one without a text form; the guarded update treats either as a difference.
    for (const auto& [bound, text] : texts_) {
      if (bound == name) return text ? &*text : nullptr;
    }
    return nullptr;
  }

  // The overrides from here on report success and hold no rows, so that a class's bind runs to its
  // end as it would on a real statement.
  void finalize() override {}
  error_t last_error() const override { return error_t::ok; }
  int result_code() const override { return 0; }
  bool step() override { return false; }
  error_t exec_prepared() override { return error_t::ok; }
  error_t reset() override { return error_t::ok; }
  bool column_bool(unsigned) const override { return false; }
  int column_int(unsigned) const override { return 0; }
  std::int64_t column_int64(unsigned) const override { return 0; }
  std::uint64_t column_uint64(unsigned) const override { return 0; }
  double column_real(unsigned) const override { return 0; }
  kavrone::database::time_point column_time(unsigned) const override { return {}; }
  std::string column_text(unsigned) const override { return {}; }
  kavrone::buffer column_blob(unsigned) const override { return {}; }
  bool bind_bool(bool, int) override { return true; }
  bool bind_bool(bool value, const std::string& name) override { return keep(name, value ? "1" : "0"); }
  bool bind_int(int, int) override { return true; }
  bool bind_int(int value, const std::string& name) override { return keep(name, std::to_string(value)); }
  bool bind_int64(std::int64_t, int) override { return true; }
  bool bind_int64(std::int64_t value, const std::string& name) override { return keep(name, std::to_string(value)); }
  bool bind_uint64(std::uint64_t, int) override { return true; }
  bool bind_uint64(std::uint64_t value, const std::string& name) override {
    // SQLite integers are signed 64-bit, so the text has to be that of the stored value:
    // 18446744073709551615 is recorded as "-1".
    return keep(name, std::to_string(static_cast<std::int64_t>(value)));
  }
  bool bind_real(double, int) override { return true; }
  bool bind_real(double, const std::string& name) override { return keep(name, std::nullopt); }
  bool bind_time(kavrone::database::time_point, int) override { return true; }
  bool bind_time(kavrone::database::time_point, const std::string& name) override { return keep(name, std::nullopt); }
  bool bind_text(const std::string&, int) override { return true; }
  bool bind_text(const std::string& value, const std::string& name) override { return keep(name, value); }
  bool bind_blob(kavrone::buffer&, int) override { return true; }
  bool bind_blob(kavrone::buffer&, const std::string& name) override { return keep(name, std::nullopt); }

private:
  bool keep(const std::string& name, std::optional<std::string> text) {
    texts_.emplace_back(name, std::move(text));
    return true;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> texts_;
};

}  // namespace

// Names the columns whose stored texts bind_prepared_guarded_update expects, and fixes their
// order: created_logical first, then the indexed columns as the class lists them.
std::vector<std::string> object::guarded_columns() const {
  std::vector<std::string> names;
  const class_table* info = table_information();
  if (info == nullptr) return names;
  names.emplace_back("created_logical");
  for (const auto& col : info->columns) {
    if (col.indexed) names.push_back(col.name);
  }
  return names;
}

// Binds an update that assigns created_logical and the class's indexed columns only where they
// differ from the stored texts. Those that match go into the WHERE clause instead, so if the row
// has changed there in the meantime, the update matches no row; the caller has to look at the
// number of changed rows. Null means that this form is not available, and the ordinary update has
// to be used.
statement_ptr object::bind_prepared_guarded_update(const any& deflated, const std::vector<std::string>& stored,
                                                   kavrone::buffer* bytes) const {
  class_table* info = table_information();
  // In the mask below, bit 0 is created_logical and column i is bit i + 1, so 62 columns reach bit
  // 62 and stay within 64 bits.
  if (info == nullptr || !info->update || info->columns.size() > 62) return nullptr;
  bind_recorder own;
  if (bind(own) != error_t::ok) return nullptr;
  // The stored texts in guarded_columns() order.
  std::size_t next = 0;
  const auto differs = [&](const std::string* bound) {
    // Each call moves on to the next stored text, so it must run once per guarded column and in
    // their order. An unknown or absent text counts as different, which means the column is
    // written, not guarded.
    const std::size_t at = next++;
    return bound == nullptr || at >= stored.size() || *bound != stored[at];
  };
  const std::string created = std::to_string(static_cast<std::int64_t>(created_logical));
  std::uint64_t writes = differs(&created) ? 1 : 0;
  for (std::size_t i = 0; i < info->columns.size(); ++i) {
    // Testing indexed first keeps an unindexed column from using up a stored text. Take columns
    // kind (indexed), note (not indexed) and owner (indexed), where owner alone differs: i is 2,
    // so writes is 2 << 2 = 8.
    if (info->columns[i].indexed && differs(own.text_of("@" + info->columns[i].name))) writes |= std::uint64_t{2} << i;
  }
  // One statement per combination of written columns, made when that combination first occurs.
  statement_ptr& stmt = info->guarded_updates[writes];
  // Closing the database finalizes the statements it retains; a finalized one is made again.
  if (!stmt || stmt->reset() != error_t::ok) {
    std::string set = "deflated=@deflated, modified_logical=@modified_logical, tags=@tags";
    std::string guard = " WHERE oid=@oid";
    // The same parameter name serves in both clauses, so the binding code need not know the mask.
    // IS is used because = is not true for two NULLs, and a column that is NULL would then match
    // no row.
    const auto place = [&](const std::string& name, bool written) {
      if (written)
        set += ", " + name + "=@" + name;
      else
        guard += " AND " + name + " IS @" + name;
    };
    place("created_logical", (writes & 1) != 0);
    for (std::size_t i = 0; i < info->columns.size(); ++i) {
      const column& col = info->columns[i];
      // Unindexed columns are assigned in every case, without a comparison. For the mask 8 above,
      // note and owner go into SET, while created_logical and kind go into the guard.
      place(col.name, !col.indexed || (writes & (std::uint64_t{2} << i)) != 0);
    }
    auto& db = kavrone::database::manager::instance();
    stmt = db.select("UPDATE " + info->name + " SET " + set + guard + ";");
    // One that does not compile leaves the update to the class's own statement.
    if (!stmt || stmt->reset() != error_t::ok) {
      // Empties the map entry, so the next call with this mask tries to build the statement again.
      stmt.reset();
      return nullptr;
    }
    db.retain_statement(stmt);
  }
  return finish_bind(_bind_with_oid(stmt, &deflated, bytes), true).stmt;
}

statement_ptr object::bind_prepared_reserve() const {
  return finish_bind(_bind_reserve(prepared_reserve()), false).stmt;
}

// --- writes -----------------------------------------------------------------------------------

error_t object::run_bound(const bound& b) {
  if (!b.stmt) return error_t::uninitialized;
  if (b.error != error_t::ok) {
    // Clears what was bound, so that nothing of this object reaches the next write.
    b.stmt->reset();
    return b.error;
  }
  return b.stmt->exec_prepared();
}

error_t object::insert() {
  const error_t e = run_bound(finish_bind(_bind(prepared_insert()), true));
  if (e != error_t::ok) return e;
  // Must directly follow the execution: another insert on the connection would change last_oid. On
  // failure the method has already returned, with oid and changed as they were.
  oid = kavrone::database::manager::instance().last_oid();
  changed = false;
  return e;
}

error_t object::insert_cache() {
  const error_t e = run_bound(finish_bind(_bind_with_oid(prepared_insert_cache()), true));
  if (e == error_t::ok) changed = false;
  return e;
}

error_t object::update_cache() {
  const error_t e = run_bound(finish_bind(_bind_with_oid(prepared_update()), true));
  if (e != error_t::ok) return e;
  // An UPDATE that matched no row succeeds in SQLite's eyes; nothing was stored.
  if (kavrone::database::manager::instance().changes() == 0) return error_t::not_exist;
  changed = false;
  return e;
}

error_t object::store_cache() {
  // The statement inserts the row or updates it in place, so unlike in update_cache a missing row
  // is no failure and changes() need not be read.
  const error_t e = run_bound(finish_bind(_bind_with_oid(prepared_store_cache()), true));
  if (e == error_t::ok) changed = false;
  return e;
}

error_t object::reserve() {
  // The reserved row is written with both clocks at 0, and the object's own are reset so that the
  // two agree.
  created_logical = 0;
  modified_logical = 0;
  const bound b = finish_bind(_bind_reserve(prepared_reserve()), false);
  if (b.error != error_t::ok) KLOG_ERROR("unable to bind prepared statement, status %", b.error);
  const error_t e = run_bound(b);
  if (e != error_t::ok) {
    // A bind error has been logged above and comes back through run_bound as e, so this logs just
    // the failures of the execution itself.
    if (b.error == error_t::ok) KLOG_ERROR("prepared statment exec failed, status %", e);
    return e;
  }
  if (oid == 0) oid = kavrone::database::manager::instance().last_oid();
  changed = false;
  return e;
}

bool object::carries(std::string_view tag) const {
  // Looks the tag up without adding it: a name the vocabulary does not know has no bit, so the
  // answer is false.
  const auto* entry = tag_vocabulary::instance().find(std::string(tag));
  return entry != nullptr && tags.test(entry->index);
}

}  // namespace olvane
