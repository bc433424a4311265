#include "executor.h"

#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "executor_internal.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "kavrone/rpc_error_detail.h"
#include "libolvane/query.h"
#include "markers.h"

namespace server {

using kavrone::any;
using kavrone::error_t;
using namespace executor_detail;
namespace db = kavrone::database;

namespace executor_detail {

any loggable_patch(const any& patch) {
  if (!patch.is_array()) return patch;
  any shown = patch;
  for (any& operation : shown) {
    const std::string_view path = operation["path"].text();
    const auto cut = path.rfind('/');
    const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (kavrone::json::is_secret_name(last) && operation.is_member("value")) operation["value"] = "***";
  }
  return shown;
}

}  // namespace executor_detail

namespace {

constexpr std::array<const char*, 11> class_tables = {"condition_template", "configuration", "host", "message",
                                                      "job",  "rule", "service", "subnet", "tag", "trash", "user"};

// The statement's error after binding, when there is one.
error_t bind_status(const olvane::statement_ptr& stmt) {
  if (!stmt) return error_t::uninitialized;
  return stmt->last_error();
}

std::string database_text(const olvane::statement_ptr& stmt) {
  return kavrone::database::manager::instance().error_string(stmt ? stmt->result_code() : 0);
}

// A statement of the executor's own, compiled on its first use on the open connection and
// kept: a housekeeping pass runs the same few thousands of times. The manager holds them and
// finalizes them when it closes; a finalized one no longer resets, and is compiled again.
olvane::statement_ptr compiled(const std::string& sql) {
  static auto* kept = new std::unordered_map<std::string, olvane::statement_ptr>;  // run-loop thread only
  olvane::statement_ptr& stmt = (*kept)[sql];
  if (stmt && stmt->reset() == error_t::ok) return stmt;
  auto& manager = db::manager::instance();
  stmt = manager.select(sql);
  if (stmt) manager.retain_statement(stmt);
  return stmt;
}

// Runs a write once `bind` has bound all of its values.
template <class Bind>
error_t run_write(const std::string& sql, Bind bind) {
  const olvane::statement_ptr stmt = compiled(sql);
  if (!stmt) return error_t::database_error;
  if (!bind(*stmt)) {
    const error_t bound = stmt->last_error();
    stmt->reset();
    return bound == error_t::uninitialized ? error_t::database_error : bound;
  }
  return stmt->exec_prepared();
}

// The update's own row, its revision row when `revision` and the job's archive row, as one
// step of the caller's transaction.
error_t run_update(const olvane::statement_ptr& update) {
  const error_t e = update->exec_prepared();
  if (e == error_t::database_error) {
    KLOG_ERROR("insert failed, database error %", database_text(update));
  } else if (e != error_t::ok) {
    KLOG_ERROR("prepared statment exec failed, status %", e);
  }
  return e;
}

// `whole`, when given, binds the class's own update of every column: the run when `update`
// (a guarded one) changed no row.
error_t write_update(const olvane::statement_ptr& update, const std::function<olvane::statement_ptr()>& whole,
                     const olvane::object& object, const any& record, const any& diffs, bool revision,
                     std::int64_t second) {
  const std::string& table = object.table();
  if (const error_t e = run_update(update); e != error_t::ok) return e;
  if (whole && db::manager::instance().changes() == 0) {
    const olvane::statement_ptr again = whole();
    if (const error_t bound = bind_status(again); bound != error_t::ok) {
      KLOG_ERROR("unable to bind prepared statement (%)", bound);
      if (again) again->reset();
      return bound;
    }
    if (const error_t e = run_update(again); e != error_t::ok) return e;
  }
  if (db::manager::instance().changes() == 0) {
    // The row went away between the read and the write.
    KLOG_ERROR("unable to find %-%", table, object.oid);
    return error_t::internal_error;
  }
  if (revision) {
    KLOG_CAT(markers::executor, "revision: %_rev (%, 0, %) %", table, second, object.oid, loggable_patch(diffs));
    const auto bind = [&](db::statement& s) {
      return s.bind_int64(second, 1) && s.bind_uint64(object.oid, 2) && s.bind_text(kavrone::json::deflate(diffs), 3);
    };
    const error_t e = run_write("INSERT INTO " + table + "_rev VALUES( NULL, ?, 0, ?, ? );", bind);
    if (e != error_t::ok) {
      KLOG_ERROR("unable to save revision in %-%", table, object.oid);
      return e;
    }
  }
  if (table == "job") {
    KLOG_CAT(markers::executor, "archive: %_archive (%, %) %", table, object.oid, second, record);
    const auto bind = [&](db::statement& s) {
      return s.bind_uint64(object.oid, 1) && s.bind_int64(second, 2) && s.bind_text(kavrone::json::deflate(record), 3);
    };
    const error_t e = run_write("INSERT OR REPLACE INTO " + table + "_archive VALUES( ?, ?, ? );", bind);
    if (e != error_t::ok) {
      KLOG_ERROR("unable to save revision in %-%", table, object.oid);
      return e;
    }
  }
  return error_t::ok;
}

// The insert of a new object, or the finalisation of a reserved row (`update` true).
kavrone::promise<any> write_identity(olvane::object& object, bool finalise) {
  auto& clock = kavrone::logical_clock::instance();
  const executor::time_point t = now();
  object.created = object.modified = t;
  object.created_logical = object.modified_logical = clock.increment_and_get();
  // A new row's create event takes the record as bound instead of decoding its bytes again.
  olvane::statement_ptr stmt;
  std::optional<olvane::object::known_row> written;
  if (finalise) {
    stmt = object.bind_prepared_update();
  } else {
    any bound;
    object.deflate(bound);
    kavrone::buffer bytes;
    stmt = object.bind_prepared_insert(bound, &bytes);
    if (bytes.size() != 0) written.emplace(object.table(), 0, std::move(bytes), std::move(bound));
  }
  if (const error_t bound = bind_status(stmt); bound != error_t::ok) {
    KLOG_ERROR("unable to bind prepared statement, status %", bound);
    if (stmt) stmt->reset();
    return rejected(bound);
  }
  if (const error_t e = stmt->exec_prepared(); e != error_t::ok) {
    if (e == error_t::database_error && finalise) {
      KLOG_ERROR("insert failed, database error %, object:\n%", database_text(stmt), object.to_any());
    } else if (e == error_t::database_error) {
      KLOG_ERROR("insert failed, database error %, object: %", database_text(stmt), object.to_any());
    } else {
      KLOG_ERROR("prepared statment exec failed, status %", e);
    }
    return rejected(e);
  }
  auto& manager = db::manager::instance();
  if (finalise && manager.changes() == 0) {
    KLOG_ERROR("unable to find %-%", object.table(), object.oid);
    return rejected(error_t::internal_error);
  }
  if (!finalise) object.oid = manager.last_oid();
  object.changed = false;
  return resolved(object.to_any());
}

// The query of a table's stored rows: the record, and the columns that a guarded update
// compares (olvane::object::guarded_columns), kept per table.
struct stored_row_query {
  std::string sql;
  std::size_t guarded = 0;
};

const stored_row_query& stored_row_query_of(const olvane::object& object) {
  static auto* kept = new std::unordered_map<std::string, stored_row_query>;  // run-loop thread only
  const auto found = kept->find(object.table());
  if (found != kept->end()) return found->second;
  stored_row_query query{"SELECT oid,deflated", 0};
  for (const std::string& column : object.guarded_columns()) {
    query.sql += "," + column;
    ++query.guarded;
  }
  query.sql += " FROM " + object.table() + " WHERE oid=?;";
  return kept->emplace(object.table(), std::move(query)).first->second;
}

// The stored record of `object`, read through a statement kept for its table: a batch of
// saves (a housekeeping pass) would otherwise compile the same query once per row. `bytes`
// gets the row's stored bytes and `columns` the texts of its guarded columns when it is read
// here.
olvane::query_result read_stored(const olvane::object& object, any& out, kavrone::buffer& bytes,
                                 std::vector<std::string>& columns) {
  if (!executor::is_class_table(object.table())) return olvane::object::find_deflated(object, out);
  olvane::query_result result;
  const stored_row_query& query = stored_row_query_of(object);
  const olvane::statement_ptr stmt = compiled(query.sql);
  if (!stmt) {
    result.error = error_t::database_error;
    return result;
  }
  if (!stmt->bind_uint64(object.oid, 1)) {
    result.error = stmt->last_error() == error_t::ok ? error_t::database_error : stmt->last_error();
  } else {
    switch (stmt->advance()) {
      case db::statement::step_result::row:
        result.delivered = 1;
        bytes = stmt->column_blob(1);
        out = olvane::inflate_row_bytes(bytes);
        for (std::size_t i = 0; i < query.guarded; ++i)
          columns.push_back(stmt->column_text(static_cast<unsigned>(i + 2)));
        break;
      case db::statement::step_result::error:
        result.error = stmt->last_error();
        break;
      case db::statement::step_result::done:
        break;
    }
  }
  // Not left open on its row: a pending read would hold the snapshot past this save.
  stmt->reset();
  return result;
}

kavrone::promise<any> write_update(olvane::object& object) {
  auto& manager = db::manager::instance();
  const std::string& table = object.table();
  any stored;
  kavrone::buffer stored_bytes;
  std::vector<std::string> stored_columns;
  const olvane::query_result found = read_stored(object, stored, stored_bytes, stored_columns);
  if (found.failed()) {
    KLOG_ERROR("unable to read %-%, status %", table, object.oid, found.error);
    return rejected(error_t::database_error);
  }
  if (!found) {
    KLOG_ERROR("unable to find %-%", table, object.oid);
    return rejected(error_t::internal_error);
  }
  if (object.modified_logical < object.created_logical) {
    KLOG_ERROR("created_logical %, modified logical %", object.created_logical, object.modified_logical);
    return rejected(error_t::internal_error);
  }
  const executor::time_point t = now();
  const std::int64_t second = seconds(t);
  const std::uint64_t clock = kavrone::logical_clock::instance().increment_and_get();
  object.modified = t;
  object.modified_logical = clock;

  // One conversion of the object: its bytes are stored, and with "table" and "oid" set
  // again, as to_any() sets them, it is the record as written.
  any record;
  object.deflate(record);
  kavrone::buffer new_bytes;
  olvane::statement_ptr update =
      stored_columns.empty() ? nullptr : object.bind_prepared_guarded_update(record, stored_columns, &new_bytes);
  std::function<olvane::statement_ptr()> whole;
  if (update) {
    // The record is deflated again: the one bound here goes on with "table" and "oid" set.
    whole = [&object] {
      any again;
      object.deflate(again);
      return object.bind_prepared_update(again);
    };
  } else {
    update = object.bind_prepared_update(record, &new_bytes);
  }
  if (const error_t bound = bind_status(update); bound != error_t::ok) {
    if (bound == error_t::database_error) {
      KLOG_ERROR("insert failed, database error %", database_text(update));
    } else {
      KLOG_ERROR("unable to bind prepared statement (%)", bound);
    }
    if (update) update->reset();
    return rejected(bound);
  }
  // The update's change event takes the record as bound for the row's new side (a copy: the
  // record also goes back to the caller), as it takes the stored one for the earlier side.
  std::optional<olvane::object::known_row> later;
  if (new_bytes.size() != 0) later.emplace(table, object.oid, std::move(new_bytes), record);
  record["table"] = table;
  record["oid"] = object.oid;

  const any diffs = any::diff(record, stored, {"/oid", "/path"});
  const std::size_t operations = diffs.is_array() ? diffs.size() : 0;
  const auto whole_seconds = [](const any& v) { return v.is_integer() ? v.to_int64() : 0; };
  // Read through const: the stored record goes on to the change event as it was read.
  const any& before = stored;
  const std::size_t threshold = whole_seconds(record["modified"]) == whole_seconds(before["modified"]) ? 1 : 2;

  // The update's change event takes the stored record for the row's earlier side; it is not
  // read here past this point. Empty bytes (or a row read elsewhere) decode to nothing costly.
  std::optional<olvane::object::known_row> earlier;
  if (stored_bytes.size() != 0) earlier.emplace(table, object.oid, std::move(stored_bytes), std::move(stored));

  // Inside a transaction the caller holds (a batch), the caller commits or rolls back.
  std::optional<db::transaction> own;
  if (!manager.in_transaction()) {
    own.emplace(manager);
    if (!*own) {
      update->reset();
      return rejected(own->error());
    }
  }
  error_t outcome = write_update(update, whole, object, record, diffs, operations > threshold, second);
  if (outcome == error_t::ok && own) outcome = own->commit();
  if (outcome != error_t::ok) {
    // The transaction's guard rolls back: the row, its revision and its archive stay as
    // they were, and the object stays changed for a later save.
    return rejected(outcome);
  }
  object.changed = false;
  return resolved(std::move(record));
}

void reply_update(kavrone::promise<any> outcome, const executor& ex, executor::update_reply reply) {
  outcome.then(
      [reply](any&& record) {
        reply(error_t::ok, record["oid"].to_uint64(), record["modified_logical"].to_uint64());
      },
      [reply, &ex](std::error_code ec) {
        const error_t code = kavrone::to_error_t(ec);
        // The reply's error is built inside the call: the detail words its message.
        std::optional<kavrone::rpc::error_detail> detail;
        if (!ex.refusal.empty()) detail.emplace(code, ex.refusal);
        reply(code, code == error_t::already_exists ? ex.existing_oid : 0, 0);
      });
}

template <class Table>
const typename Table::mapped_type* find_handler(const Table& table, std::string_view name) {
  const auto it = table.find(std::string(name));
  if (it == table.end()) {
    KLOG_ERROR("bad table name '%'", name);
    return nullptr;
  }
  return &it->second;
}

}  // namespace

const std::vector<std::string>& executor::integrity_check_order() {
  static const std::vector<std::string> order(class_tables.begin(), class_tables.end());
  return order;
}

bool executor::is_class_table(std::string_view table) {
  for (const char* name : class_tables) {
    if (table == name) return true;
  }
  return false;
}

kavrone::promise<any> executor::save_object(olvane::object& object, bool force) {
  if (!force && !object.changed) return resolved(object.to_any());
  object.changed = true;
  if (object.oid == 0) return write_identity(object, false);
  if (object.created_logical == 0 && object.modified_logical == 0) return write_identity(object, true);
  if (object.created_logical == 0) {
    KLOG_ERROR("non-zero modified logical clock with zero created logical clock");
    return rejected(error_t::internal_error);
  }
  return write_update(object);
}

void executor::create_object(const any& request, update_reply reply) {
  refusal.clear();
  const auto* handler = find_handler(create_object_handlers, request["table"].text());
  if (!handler) {
    reply(error_t::invalid_params, 0, 0);
    return;
  }
  existing_oid = 0;
  reply_update((*handler)(*this, request_oid(request), request), *this, std::move(reply));
}

void executor::reserve_object(const std::string& table, update_reply reply) {
  refusal.clear();
  const auto* handler = find_handler(reserve_object_handlers, table);
  if (!handler) {
    reply(error_t::invalid_params, 0, 0);
    return;
  }
  reply_update((*handler)(*this), *this, std::move(reply));
}

void executor::update_object(const any& request, update_reply reply) {
  refusal.clear();
  const auto* handler = find_handler(update_object_handlers, request["table"].text());
  if (!handler) {
    reply(error_t::invalid_params, 0, 0);
    return;
  }
  reply_update((*handler)(*this, request_oid(request), request), *this, std::move(reply));
}

void executor::update_object(const any& key, const any& precondition, const any& mutator, update_reply reply) {
  refusal.clear();
  const auto* handler = find_handler(mutate_object_handlers, key["table"].text());
  if (!handler) {
    reply(error_t::invalid_params, 0, 0);
    return;
  }
  reply_update((*handler)(*this, request_oid(key), precondition, mutator), *this, std::move(reply));
}

void executor::update_objects(const any& updates, batch_reply reply) {
  refusal.clear();
  const auto refuse = [&reply, this] {
    std::optional<kavrone::rpc::error_detail> detail;
    if (!refusal.empty()) detail.emplace(error_t::invalid_params, refusal);
    reply(error_t::invalid_params, any());
  };
  if (!updates.is_array()) {
    KLOG_ERROR("updates must be array");
    return refuse();
  }
  if (updates.size() == 0) return refuse();
  auto& manager = db::manager::instance();
  // One transaction for the whole batch: a client that retries a failed batch must not find
  // half of it applied already.
  db::transaction batch(manager);
  if (!batch) {
    reply(batch.error(), any());
    return;
  }
  any saved = any::array();
  for (const any& update : updates) {
    if (!update.is_object()) {
      KLOG_ERROR("update must be object");
      return refuse();
    }
    if (!update["table"].is_string()) {
      KLOG_ERROR("table must be string");
      return refuse();
    }
    if (!update["oid"].is_integer()) {
      KLOG_ERROR("oid must be integer");
      refusal = "member \"oid\" of the update must be an integer";
      return refuse();
    }
    const auto* handler = find_handler(patch_object_handlers, update["table"].text());
    if (!handler) return refuse();
    bool failed = false;
    (*handler)(*this, update["oid"].to_uint64(), update["patches"])
        .then([&saved](any&& record) { saved.push_back(std::move(record)); },
              [&failed](std::error_code) { failed = true; });
    if (failed) return refuse();
  }
  if (const error_t committed = batch.commit(); committed != error_t::ok) {
    reply(committed, any());
    return;
  }
  reply(error_t::ok, saved);
}

error_t executor::delete_row(std::string_view table, std::uint64_t oid) {
  if (!is_class_table(table)) return error_t::invalid_params;
  auto& manager = db::manager::instance();
  std::optional<db::transaction> own;
  if (!manager.in_transaction()) {
    own.emplace(manager);
    if (!*own) return own->error();
  }
  const error_t e = run_write("DELETE FROM " + std::string(table) + " WHERE oid = ?;",
                              [oid](db::statement& s) { return s.bind_uint64(oid, 1); });
  if (e != error_t::ok) return error_t::database_error;
  if (manager.changes() == 0) return error_t::not_exist;
  // The deletion hook ran inside the DELETE; what it queued is written before the commit.
  if (const error_t written = deleted_rows_written(); written != error_t::ok) return written;
  if (own) return own->commit() == error_t::ok ? error_t::ok : error_t::database_error;
  return error_t::ok;
}

void executor::delete_object(const any& request, delete_reply reply) {
  refusal.clear();
  const auto* handler = find_handler(delete_object_handlers, request["table"].text());
  if (!handler) {
    reply(error_t::invalid_params);
    return;
  }
  (*handler)(*this, request_oid(request), request, std::move(reply));
}

kavrone::promise<std::vector<olvane::revision>> executor::revs(const std::string& table, std::uint64_t head,
                                                               time_point since) {
  kavrone::promise<std::vector<olvane::revision>> result;
  std::vector<olvane::revision> list;
  if (is_class_table(table)) {
    const std::int64_t from = seconds(since);
    olvane::statement_ptr stmt;
    const error_t prepared =
        head != 0 ? olvane::query::detail::prepare("SELECT * FROM " + table +
                                                       "_rev WHERE timestamp >= ? AND head = ? ORDER BY oid DESC;",
                                                   {from, head}, stmt)
                  : olvane::query::detail::prepare(
                        "SELECT * FROM " + table + "_rev WHERE timestamp >= ? ORDER BY oid DESC;", {from}, stmt);
    if (prepared == error_t::ok) {
      while (stmt->advance() == db::statement::step_result::row) {
        list.emplace_back(stmt->column_time(1), stmt->column_uint64(2), stmt->column_uint64(3),
                          kavrone::json::inflate(stmt->column_text(4)));
      }
    }
  }
  result.resolve(std::move(list));
  return result;
}

kavrone::promise<std::vector<any>> executor::select_archives(const std::string& table, std::uint64_t oid,
                                                             time_point since) {
  kavrone::promise<std::vector<any>> result;
  std::vector<any> list;
  // Only the job table keeps an archive; any other name reads nothing.
  if (table == "job") {
    const std::int64_t from = seconds(since);
    olvane::statement_ptr stmt;
    const error_t prepared =
        oid != 0 ? olvane::query::detail::prepare("SELECT json FROM job_archive WHERE oid = ? AND timestamp >= ?;",
                                                  {oid, from}, stmt)
                 : olvane::query::detail::prepare("SELECT json FROM job_archive WHERE timestamp >= ?;", {from}, stmt);
    if (prepared == error_t::ok) {
      while (stmt->advance() == db::statement::step_result::row) {
        list.push_back(kavrone::json::inflate(stmt->column_text(0)));
      }
    }
  }
  result.resolve(std::move(list));
  return result;
}

}  // namespace server
