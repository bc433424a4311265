// The executor's typed work, one instance per persistent class, and the tables that reach it
// by table name: creation with its duplicate tests, reservation, the three update forms,
// deletion, and the start-up integrity checks.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor.h"
#include "executor_internal.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/condition_template.h"
#include "libolvane/configuration.h"
#include "libolvane/create_object.h"
#include "libolvane/host.h"
#include "libolvane/logger.h"
#include "libolvane/print_job.h"
#include "libolvane/query.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/tag.h"
#include "libolvane/trash.h"
#include "libolvane/user.h"
#include "markers.h"

namespace server {

using kavrone::any;
using kavrone::error_t;
using namespace executor_detail;
namespace db = kavrone::database;

namespace {

// --- per-class traits -------------------------------------------------------------------

// The record as log lines show it (the host's without its proxy passwords; secrets of every
// record are hidden by the record's own log form).
template <class T>
any loggable(const any& record) {
  // Takes the raw record rather than a T, so that a stored row that fails its check can be logged
  // without an object being built from it. The host branch is compiled for hosts alone.
  if constexpr (std::is_same_v<T, olvane::host>) {
    return olvane::host::log_form(record);
  } else {
    return record;
  }
}

// The text that names an object in delete logs.
template <class T>
std::string naming_text(const T& object) {
  // Each class is named by what identifies it: a message by its oid, a subnet by its address, a
  // configuration by its email, a tag by its value, the others by name. The constexpr tests matter
  // because address() is compiled for subnets only.
  if constexpr (std::is_same_v<T, olvane::logger::message>) {
    return "message " + std::to_string(object.oid);
  } else if constexpr (std::is_same_v<T, olvane::subnet>) {
    return object.address().to_string();
  } else {
    const any record = object.to_any();
    if constexpr (std::is_same_v<T, olvane::configuration>) return record["email"].to_string();
    if constexpr (std::is_same_v<T, olvane::tag>) return record["value"].to_string();
    return record["name"].to_string();
  }
}

// Whether every member of a record that is to be written has the form its class gives it;
// a refusal names the member (never its value, which may be a secret) in the log and in the
// reply's message.
template <class T>
bool types_fit(executor& ex, const any& record) {
  // Stays empty when check_types fails without blaming a member, which is reported as the record
  // not being an object at all. On success ex.refusal is left as it was.
  std::string member;
  if (T::check_types(record, member)) return true;
  ex.refusal = member.empty() ? "the " + T::table_name() + " record is not an object"
                              : "member \"" + member + "\" of " + T::table_name() +
                                    " has the wrong type or is out of range";
  KLOG_ERROR("%", ex.refusal);
  return false;
}

// The class's fix-up before a write.
template <class T>
error_t fix_up(T& object) {
  // Only two classes need work here: a service's name is fixed in place and cannot fail, while a
  // rule's search for a unique name can, and its error must stop the write.
  if constexpr (std::is_same_v<T, olvane::service>) {
    object.fixup_name();
  } else if constexpr (std::is_same_v<T, olvane::rule>) {
    return object.make_unique_name();
  }
  return error_t::ok;
}

// A statement standing on the row that a new object of T would duplicate.
struct duplicate {
  error_t error = error_t::ok;
  olvane::statement_ptr row;  // null: no duplicate
};

// Runs the query and takes a single step. The result has three forms: a standing statement with ok
// (a match), a null row with ok (no match), and a null row with an error. Since the row is null in
// two of them, callers must test error before row.
duplicate first_match(const std::string& sql, const std::vector<olvane::sql_param>& params) {
  duplicate d;
  d.error = olvane::query::detail::prepare(sql, params, d.row);
  // A statement that did not prepare is dropped, so that no caller can mistake it for one standing
  // on a match.
  if (d.error != error_t::ok) {
    d.row.reset();
    return d;
  }
  switch (d.row->advance()) {
    case db::statement::step_result::row:
      break;
    case db::statement::step_result::done:
      // Running out of rows at the first step is the good case for a creation: error stays ok and
      // the null row says that the identity is free.
      d.row.reset();
      break;
    case db::statement::step_result::error:
      d.error = d.row->last_error();
      d.row.reset();
      break;
  }
  return d;
}

// Names, guids and addresses match only themselves ("%" and "_" escaped); ASCII letter case
// is ignored, as the look-ups of these classes ignore it.
template <class T>
duplicate find_duplicate(const T& object) {
  // The oid must stay the first column: create_object reads column 0 of the matching row to tell a
  // reservation's own row from another object's.
  const std::string select = "SELECT oid,deflated FROM " + T::table_name();
  if constexpr (std::is_same_v<T, olvane::service>) {
    // Both name and type must match, so two services may share a name when their types differ. The
    // name is compared as it stands, so the caller must have run fixup_name first. The C++ literal
    // '\\' reaches SQLite as one backslash.
    return first_match(select + " WHERE name LIKE ? ESCAPE '\\' AND type LIKE ? ESCAPE '\\';",
                       {olvane::like_escape(object.name), olvane::like_escape(object.type.to_string(true))});
  } else if constexpr (std::is_same_v<T, olvane::subnet>) {
    return first_match(select + " WHERE address LIKE ? ESCAPE '\\';",
                       {olvane::like_escape(object.address().to_string())});
  } else if constexpr (std::is_same_v<T, olvane::user>) {
    return first_match(select + " WHERE guid LIKE ? ESCAPE '\\';", {olvane::like_escape(object.guid())});
  } else if constexpr (std::is_same_v<T, olvane::host>) {
    // The same machine: a shared valid MAC address, or equal names when either has none.
    duplicate d;
    // The comparison of machines is done in C++, not in SQL, so this selects the whole table and
    // inflates row after row until one matches. The cost of creating a host grows with the number
    // of hosts stored.
    d.error = olvane::query::detail::prepare(select + ";", {}, d.row);
    if (d.error != error_t::ok) {
      d.row.reset();
      return d;
    }
    for (;;) {
      switch (d.row->advance()) {
        case db::statement::step_result::row: {
          const olvane::host stored(olvane::row_oid(*d.row), olvane::inflate_row(*d.row));
          // The casts choose the comparison of the machine base class. On a match d is returned
          // with its statement still standing on that row, as first_match would leave it.
          if (static_cast<const kavrone::machine&>(stored) == static_cast<const kavrone::machine&>(object)) return d;
          // Applies to the for loop, not the switch: the next turn advances to the next host.
          continue;
        }
        case db::statement::step_result::done:
          d.row.reset();
          return d;
        case db::statement::step_result::error:
          d.error = d.row->last_error();
          d.row.reset();
          return d;
      }
    }
  } else {
    // Configurations, print jobs, messages, rules and tags have no duplicate test. The empty
    // result reads as "no duplicate, no error", so their creation goes straight on to the save.
    static_cast<void>(object);
    return {};
  }
}

// --- creation -------------------------------------------------------------------------

template <class T>
kavrone::promise<any> finalize_reserved(executor& ex, T object, std::uint64_t created, std::uint64_t modified) {
  // Last step for a creation that names an oid. The clocks passed in are the stored ones: both are
  // 0 while the row is only reserved, and anything else means that the object was already created,
  // so saving would overwrite it. For example, clocks (0, 0) are saved, (5, 7) are refused.
  const std::string& table = T::table_name();
  if (created != 0 || modified != 0) {
    KLOG_ERROR("attempting to finalize reserved % oid=%,  stored logical clocks are non-zero (%, %)", table,
               object.oid, created, modified);
    return rejected(error_t::invalid_params);
  }
  kavrone::promise<any> result;
  ex.save_object(object, true)
      .then(
          [&](any&& record) {
            KLOG_CAT(markers::executor, "finalizing creation of reserved %, oid %, modified logical %", table,
                     record["oid"], record["modified_logical"]);
            result.resolve(std::move(record));
          },
          [&](std::error_code ec) { result.reject(ec); });
  return result;
}

// Two kinds of creation meet here. With oid 0 the object is new: it is checked for duplicates and
// saved. With another oid it completes a row made earlier by reserve_object, which must exist and
// still have both clocks at 0. Type and integrity checks come first for both, so a malformed
// request never reaches the database.
template <class T>
kavrone::promise<any> create_object(executor& ex, const any& request, T object) {
  const std::string& table = T::table_name();
  // Tests the request as it was sent, not the object already built from it.
  if (!types_fit<T>(ex, request)) return rejected(error_t::invalid_params);
  // Done before the checks and the duplicate search, so that both see the name that will be
  // stored.
  if constexpr (std::is_same_v<T, olvane::service>) object.fixup_name();
  const any value = object.to_any();
  if (!T::integrity_check(value)) {
    KLOG_ERROR("failed integrity check on %, oid %, %", table, object.oid, loggable<T>(value));
    return rejected(error_t::invalid_params);
  }
  if (object.oid != 0) {
    // These are the request's own clocks. An object still to be created has none, so a non-zero
    // value here means that the caller is sending one that was saved before.
    if (object.created_logical != 0 || object.modified_logical != 0) {
      KLOG_ERROR("create % with non-zero oid (%), logical clock values are not zero", table, object.oid);
      return rejected(error_t::invalid_params);
    }
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    // Reads only the clocks of the stored row; both variables keep their 0 if there is no such
    // row, which is why the result is tested before they are used.
    const olvane::query_result stored = olvane::object::find_logical_clocks<T>(
        object.oid, [&](std::uint64_t, std::uint64_t c, std::uint64_t m) {
          created = c;
          modified = m;
        });
    // Tested before the plain "not found", so that a database failure is not reported to the
    // caller as a wrong oid.
    if (stored.failed()) return rejected(error_t::database_error);
    if (!stored) {
      KLOG_ERROR("create % specified an oid (%) but there was no object in db with that oid", table, object.oid);
      return rejected(error_t::invalid_params);
    }
    // Finalised under a name another row holds, the reservation would be a second object of
    // that identity: refused as a plain creation is, naming the row that holds it.
    if (created == 0 && modified == 0) {
      // Skipped when a stored clock is non-zero, since finalize_reserved refuses that case anyway
      // and the search may be a walk through the table.
      const duplicate found = find_duplicate(object);
      if (found.error != error_t::ok) {
        KLOG_ERROR("unable to look for a duplicate % in db, status %", table, found.error);
        return rejected(error_t::database_error);
      }
      // The search can find the reservation's own row, which is no conflict. Completing oid 42, a
      // match on row 42 goes on, while a match on row 17 is refused.
      if (found.row && found.row->column_uint64(0) != object.oid) {
        kavrone::promise<any> refused;
        // The oid of the row in the way is kept on the executor, beside the rejected promise,
        // because the promise itself carries only an error code.
        ex.existing_oid = olvane::create_object::reject_existing<T>(found.row, refused);
        return refused;
      }
    }
    return finalize_reserved(ex, std::move(object), created, modified);
  }
  kavrone::promise<any> result;
  // A failed search also ends the creation: without an answer, saving could store a second object
  // of the same identity.
  const duplicate found = find_duplicate(object);
  if (found.error != error_t::ok) {
    KLOG_ERROR("unable to look for a duplicate % in db, status %", table, found.error);
    return rejected(error_t::database_error);
  }
  if (found.row) {
    ex.existing_oid = olvane::create_object::reject_existing<T>(found.row, result);
    return result;
  }
  ex.save_object(object, true)
      .then(
          [&](any&& record) {
            KLOG_CAT(markers::executor, "created new % (%)", table, record["oid"]);
            result.resolve(std::move(record));
          },
          [&](std::error_code ec) {
            KLOG_ERROR("unable to save % in db", table);
            result.reject(ec);
          });
  return result;
}

// Makes the row that a later create request completes by sending its oid. Until then its clocks
// are 0, which is how create_object recognises it and how tidy_reserved finds the ones never
// completed.
template <class T>
kavrone::promise<any> reserve_object(executor&, T& object) {
  // Both conditions are needed: an object still marked as changed after reserve() counts as not
  // stored, even if the call reported ok.
  if (object.reserve() == error_t::ok && !object.changed) return resolved(object.to_any());
  KLOG_ERROR("unable to reserve % in db", T::table_name());
  return rejected(error_t::internal_error);
}

// --- deletion -------------------------------------------------------------------------

template <class T>
void delete_object(executor& ex, T object, executor::delete_reply reply) {
  // The outcome goes to the reply callback instead of a promise, and each path through the method
  // calls it exactly once. The object comes from the request, so the name in the log lines is the
  // caller's, not necessarily the stored one.
  const std::string& table = T::table_name();
  if (object.oid == 0) {
    KLOG_ERROR("% % has oid of 0", table, naming_text(object));
    reply(error_t::invalid_params);
    return;
  }
  // The empty callback is deliberate: only the existence of the row is asked for, so that a
  // missing object gets not_exist and its own log line.
  const olvane::query_result found = olvane::object::find<T>(object.oid, [](const T&) {});
  if (found.failed()) {
    reply(error_t::database_error);
    return;
  }
  if (!found) {
    KLOG_ERROR("% % (%) does not exist", table, naming_text(object), object.oid);
    reply(error_t::not_exist);
    return;
  }
  // A delete that did not happen is not reported as done.
  const error_t e = ex.delete_row(table, object.oid);
  if (e != error_t::ok) {
    KLOG_ERROR("unable to delete % %, status %", table, object.oid, e);
    // A row that delete_row reports as gone keeps its not_exist; every other failure is given to
    // the caller as database_error.
    reply(e == error_t::not_exist ? e : error_t::database_error);
    return;
  }
  reply(error_t::ok);
}

// --- updates --------------------------------------------------------------------------

template <class T>
kavrone::promise<any> finish_update(executor& ex, T updated) {
  // All three update forms end here, after their own checks. The fix-up has to precede the save,
  // because it changes the object that is written.
  if (const error_t fixed = fix_up(updated); fixed != error_t::ok) return rejected(fixed);
  kavrone::promise<any> result;
  ex.save_object(updated, true)
      .then([&](any&& record) { result.resolve(std::move(record)); }, [&](std::error_code ec) { result.reject(ec); });
  return result;
}

// The stored object of `oid`; delivered 0 when there is none.
template <class T>
olvane::query_result read_stored(std::uint64_t oid, any& record) {
  // The record is assigned only when the object is found; otherwise it keeps what the caller put
  // in it.
  return olvane::object::find<T>(oid, [&](const T& stored) { record = stored.to_any(); });
}

// The stored record of `oid` for the conditional and patch forms, or their refusal.
template <class T>
std::optional<kavrone::promise<any>> read_for_change(std::uint64_t oid, any& record) {
  // An empty optional means "go on, the record is filled". A filled one holds a promise already
  // rejected, which the caller must return without touching the record.
  if (oid == 0) {
    KLOG_ERROR("% oid must be non-zero", T::table_name());
    return rejected(error_t::invalid_params);
  }
  const olvane::query_result found = read_stored<T>(oid, record);
  if (found.failed()) return rejected(error_t::database_error);
  if (!found) {
    KLOG_ERROR("%(%) not found", T::table_name(), oid);
    return rejected(error_t::not_exist);
  }
  return std::nullopt;
}

// The object form.
template <class T>
kavrone::promise<any> update_object(executor& ex, const any& request, T updated) {
  // Replaces the stored object with the one in the request. No precondition is involved, so of two
  // clients writing the same object the later one wins; a caller that needs a conflict reported
  // uses the conditional form.
  const std::string& table = T::table_name();
  if (!types_fit<T>(ex, request)) return rejected(error_t::invalid_params);
  const any value = updated.to_any();
  if (!T::integrity_check(value)) {
    KLOG_ERROR("failed integrity check on %, oid %, %", table, updated.oid, loggable<T>(value));
    return rejected(error_t::invalid_params);
  }
  if (updated.oid == 0) {
    KLOG_ERROR("% oid (%) must be non-zero", table, updated.oid);
    return rejected(error_t::invalid_params);
  }
  any stored;
  const olvane::query_result found = read_stored<T>(updated.oid, stored);
  if (found.failed()) return rejected(error_t::database_error);
  if (!found) {
    KLOG_ERROR("% % not found", table, loggable<T>(value));
    return rejected(error_t::not_exist);
  }
  // Built only to read the stored creation time and clocks as typed members.
  const T extant(updated.oid, stored);
  // A difference is logged and nothing more. If the stored clock is 12 and the request carries 9,
  // the line is written and the update still goes ahead.
  if (extant.modified_logical != updated.modified_logical) {
    KLOG_CAT(markers::executor,
             "bypassed logical clock mismatch test would have failed, extant object: %, updated object: %",
             loggable<T>(stored), loggable<T>(value));
  }
  // The stored identity stays: a request's clocks and creation time never make the update
  // a second creation (both clocks 0) or rewrite when the object came to be.
  updated.created = extant.created;
  updated.created_logical = extant.created_logical;
  updated.modified_logical = extant.modified_logical;
  return finish_update(ex, std::move(updated));
}

// The conditional form.
template <class T>
kavrone::promise<any> update_object(executor& ex, std::uint64_t oid, const any& precondition, const any& mutator) {
  const std::string& table = T::table_name();
  any record;
  if (auto refused = read_for_change<T>(oid, record)) return std::move(*refused);
  // Judged against the record just read from the database, so update_conflict tells the caller
  // that the object is no longer in the state it expected.
  if (!precondition.evaluate_precondition(record)) {
    KLOG_CAT(markers::executor, "precondition failed");
    return rejected(error_t::update_conflict);
  }
  // Changes the local copy in place. If it fails part of the way, the copy is dropped and the
  // stored row is as it was.
  if (!mutator.apply_mutator(record, true)) {
    KLOG_ERROR("mutator application failed");
    return rejected(error_t::internal_error);
  }
  // Comes after the mutation, because the mutator may have put a value of any type into the
  // record, and before a T is built from it.
  if (!types_fit<T>(ex, record)) return rejected(error_t::invalid_params);
  if (!T::integrity_check(record)) {
    KLOG_ERROR("failed integrity check on %, oid %, %", table, oid, loggable<T>(record));
    return rejected(error_t::invalid_params);
  }
  return finish_update(ex, T(oid, record));
}

// The patch form.
template <class T>
kavrone::promise<any> update_object(executor& ex, std::uint64_t oid, const any& patches) {
  const std::string& table = T::table_name();
  any record;
  if (auto refused = read_for_change<T>(oid, record)) return std::move(*refused);
  // patch() reports failure with a result that tests true, hence no negation. An operation list
  // that is not an array is refused before it is applied. As above, only a local copy is changed,
  // so a patch that fails midway leaves no trace in the database.
  if (!patches.is_array() || record.patch(patches)) {
    KLOG_ERROR("failed to patch %:% -> %", table, oid, loggable_patch(patches));
    return rejected(error_t::invalid_params);
  }
  if (!types_fit<T>(ex, record)) return rejected(error_t::invalid_params);
  if (!T::integrity_check(record)) {
    KLOG_ERROR("failed integrity check on %, oid %, %", table, oid, loggable<T>(record));
    return rejected(error_t::invalid_params);
  }
  return finish_update(ex, T(oid, record));
}

// --- integrity ------------------------------------------------------------------------

template <class T>
void tidy_reserved() {
  const std::string& table = T::table_name();
  KLOG_CAT(markers::executor, "removing reserved objects in %", table);
  auto& manager = db::manager::instance();
  // Rows are collected first and deleted after the block below has closed the SELECT, so the table
  // does not change under a statement that is still reading it.
  std::vector<std::uint64_t> doomed;
  {
    auto stmt = manager.select("SELECT oid, created_logical, modified_logical FROM " + table +
                               " WHERE created_logical=0 OR modified_logical=0;");
    // Ends alike on the last row, on an error and on a null statement; whatever was collected
    // until then is still deleted.
    while (stmt && stmt->advance() == db::statement::step_result::row) {
      const std::int64_t oid = stmt->column_int64(0);
      const std::int64_t created = stmt->column_int64(1);
      const std::int64_t modified = stmt->column_int64(2);
      if (created != 0 && modified != 0) continue;
      KLOG_CAT(markers::database, "reserved object in %: oid %, created_logical %, modified_logical %", table, oid,
               created, modified);
      // One zero clock is enough for removal; the warning only marks the odd case. Clocks (0, 0)
      // go without a warning, (5, 0) go with one.
      if (created != modified) {
        KLOG_WARNING("reserved object in %: oid %, created_logical %, modified_logical % do not agree", table, oid,
                     created, modified);
      }
      if (oid != 0) doomed.push_back(static_cast<std::uint64_t>(oid));
    }
  }
  for (const std::uint64_t oid : doomed) manager.exec("DELETE FROM % WHERE oid = %;", table, oid);
}

// Deletes the stored rows that fail their class's check, so it is meant for start-up. Reservations
// go first, so that the scan does not report unfinished rows as damaged ones.
template <class T>
void integrity_check() {
  const std::string& table = T::table_name();
  KLOG_CAT(markers::executor, "performing integrity check in %", table);
  tidy_reserved<T>();
  auto& manager = db::manager::instance();
  // Collected first and deleted once the SELECT is closed, as in tidy_reserved.
  std::vector<std::uint64_t> doomed;
  {
    auto stmt = manager.select("SELECT oid,deflated FROM " + table + ";");
    while (stmt && stmt->advance() == db::statement::step_result::row) {
      const std::uint64_t oid = olvane::row_oid(*stmt);
      const any record = olvane::inflate_row(*stmt);
      if (T::integrity_check(record)) continue;
      KLOG_ERROR("%(%) failed integrity check: %", table, oid, loggable<T>(record));
      // A failing row with oid 0 is logged but stays in the table.
      if (oid != 0) doomed.push_back(oid);
    }
  }
  for (const std::uint64_t oid : doomed) manager.exec("DELETE FROM % WHERE oid = %;", table, oid);
  // Runs last, when the rows that failed on their own have been removed, so the class's wider
  // check works on what remains.
  T::class_integrity_check();
}

// --- tables -----------------------------------------------------------------------------

template <class T>
std::pair<const std::string, executor::create_object_handler> create_entry() {
  // The handler passes the record twice, raw and as a T: the type check needs the values as they
  // were sent, the rest works on the object.
  return {T::table_name(), [](executor& ex, std::uint64_t oid, const any& record) {
            return create_object<T>(ex, record, T(oid, record));
          }};
}
template <class T>
std::pair<const std::string, executor::reserve_object_handler> reserve_entry() {
  // Each call starts from a default-built object, which lives here because reserve_object takes it
  // by reference and fills it.
  return {T::table_name(), [](executor& ex) {
            T object;
            return reserve_object<T>(ex, object);
          }};
}
template <class T>
std::pair<const std::string, executor::update_object_handler> update_entry() {
  // The three update forms are overloads told apart by their arguments. A record followed by a T
  // selects the object form.
  return {T::table_name(), [](executor& ex, std::uint64_t oid, const any& record) {
            return update_object<T>(ex, record, T(oid, record));
          }};
}
template <class T>
std::pair<const std::string, executor::mutate_object_handler> mutate_entry() {
  // An oid followed by two records selects the conditional form.
  return {T::table_name(), [](executor& ex, std::uint64_t oid, const any& precondition, const any& mutator) {
            return update_object<T>(ex, oid, precondition, mutator);
          }};
}
template <class T>
std::pair<const std::string, executor::patch_object_handler> patch_entry() {
  // An oid followed by one record selects the patch form, which has as many arguments as the
  // object form and differs only in their types.
  return {T::table_name(),
          [](executor& ex, std::uint64_t oid, const any& patches) { return update_object<T>(ex, oid, patches); }};
}
template <class T>
std::pair<const std::string, executor::delete_object_handler> delete_entry() {
  // The record serves only to name the object in log lines; the row to delete is chosen by the
  // oid.
  return {T::table_name(), [](executor& ex, std::uint64_t oid, const any& record, executor::delete_reply reply) {
            delete_object<T>(ex, T(oid, record), std::move(reply));
          }};
}
template <class T>
std::pair<const std::string, executor::integrity_check_handler> integrity_entry() {
  // Takes no executor: the check reaches the database through its shared manager.
  return {T::table_name(), [] { integrity_check<T>(); }};
}

// The nine object tables, in one place for the six operation tables.
template <template <class> class Entry, class Handler>
executor::handler_table<Handler> object_tables() {
  // A class added to this list gets all six operations at once, so it has to compile with every
  // one of them, including the fallback branches of find_duplicate and naming_text.
  return {Entry<olvane::configuration>::make(), Entry<olvane::host>::make(),    Entry<olvane::print::job>::make(),
          Entry<olvane::logger::message>::make(), Entry<olvane::rule>::make(), Entry<olvane::service>::make(),
          Entry<olvane::subnet>::make(),        Entry<olvane::tag>::make(),     Entry<olvane::user>::make()};
}

// A function template cannot be passed as a template template argument, so each kind of entry is
// wrapped in a class template whose make() calls it. object_tables then receives the wrapper.
#define OLVANE_EXECUTOR_ENTRY(kind)                   \
  template <class T>                                   \
  struct kind##_maker {                                \
    static auto make() { return kind##_entry<T>(); } \
  };
// Expands to create_maker, whose make() calls create_entry. The same pasting lets "delete" serve
// as a kind below, although it is a keyword: it appears only as part of longer names.
OLVANE_EXECUTOR_ENTRY(create)
OLVANE_EXECUTOR_ENTRY(reserve)
OLVANE_EXECUTOR_ENTRY(update)
OLVANE_EXECUTOR_ENTRY(mutate)
OLVANE_EXECUTOR_ENTRY(patch)
OLVANE_EXECUTOR_ENTRY(delete)
#undef OLVANE_EXECUTOR_ENTRY

}  // namespace

// The class tables are named by function-local statics of the classes, so the entries can
// be made before main like every other static here.
const executor::handler_table<executor::integrity_check_handler> executor::integrity_check_handlers = {
    integrity_entry<olvane::condition_template>(),
    integrity_entry<olvane::configuration>(),
    integrity_entry<olvane::host>(),
    integrity_entry<olvane::logger::message>(),
    integrity_entry<olvane::print::job>(),
    integrity_entry<olvane::rule>(),
    integrity_entry<olvane::service>(),
    integrity_entry<olvane::subnet>(),
    integrity_entry<olvane::tag>(),
    integrity_entry<olvane::trash>(),
    integrity_entry<olvane::user>(),
};
// Condition templates and trash appear in the integrity table above but not in this one or the
// five after it, so a look-up by their table names finds no handler for these operations.
const executor::handler_table<executor::create_object_handler> executor::create_object_handlers =
    object_tables<create_maker, executor::create_object_handler>();
const executor::handler_table<executor::reserve_object_handler> executor::reserve_object_handlers =
    object_tables<reserve_maker, executor::reserve_object_handler>();
// This table and the next two lead to the same save through finish_update; they are separate
// because their handlers take different arguments.
const executor::handler_table<executor::update_object_handler> executor::update_object_handlers =
    object_tables<update_maker, executor::update_object_handler>();
const executor::handler_table<executor::mutate_object_handler> executor::mutate_object_handlers =
    object_tables<mutate_maker, executor::mutate_object_handler>();
const executor::handler_table<executor::patch_object_handler> executor::patch_object_handlers =
    object_tables<patch_maker, executor::patch_object_handler>();
// The handlers here answer through a delete_reply callback, unlike those of the other object
// tables, which return a promise.
const executor::handler_table<executor::delete_object_handler> executor::delete_object_handlers =
    object_tables<delete_maker, executor::delete_object_handler>();

}  // namespace server
