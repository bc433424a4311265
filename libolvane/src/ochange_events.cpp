// The change-event path: table listeners that turn row changes into change events, the
// buffer that holds them until their transaction ends, and the demultiplexer that hands
// delivered events to the classes' channels.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "libolvane/class_setup.h"
#include "libolvane/log_categories.h"
#include "libolvane/object.h"
#include "libolvane/query.h"

namespace olvane {

namespace db = kavrone::database;
using kavrone::any;

std::function<bool(any& record)> object::deleted_object_handler;

void object::forward_table_event(any& record) {
  const any& read = record;  // the non-const operator[] would add a null "table"
  if (read["table"].to_string() != "trash" && deleted_object_handler) deleted_object_handler(record);
}

namespace {
// The writer's offer being made, innermost last through known_row::outer_.
object::known_row* offered_row = nullptr;
}  // namespace

object::known_row::known_row(std::string_view table, std::uint64_t oid, kavrone::buffer bytes, any record)
    : table_(table), oid_(oid), bytes_(std::move(bytes)), record_(std::move(record)), outer_(offered_row) {
  offered_row = this;
}

object::known_row::~known_row() { offered_row = outer_; }

bool object::known_row::take(std::string_view table, std::uint64_t oid, const kavrone::buffer& bytes, any& out) {
  if (taken_ || (oid != oid_ && oid_ != 0) || table != table_ || !(bytes == bytes_)) return false;
  taken_ = true;
  out = std::move(record_);
  return true;
}

bool object::known_row::take_offered(std::string_view table, std::uint64_t oid, const kavrone::buffer& bytes,
                                     any& out) {
  for (known_row* offer = offered_row; offer != nullptr; offer = offer->outer_) {
    if (offer->take(table, oid, bytes, out)) return true;
  }
  return false;
}

namespace {

// The decoded record of one side of a changed row: the writer's, when it offered exactly
// these bytes of this row, or decoded from the row.
any row_record(const std::string& table, std::uint64_t oid, const db::statement& row) {
  if (offered_row == nullptr) return inflate_row(row);
  kavrone::buffer bytes = row.column_blob(1);
  any record;
  if (object::known_row::take_offered(table, oid, bytes, record)) return record;
  return inflate_row_bytes(bytes);
}

// An event built inside a step, published once its transaction has committed.
struct pending_event {
  std::uint64_t source;
  any event;
  const char* kind;
  std::string table;
};

// The pre-update hook runs before SQLite knows whether the change will last, so events wait
// here for the end of their transaction: a commit publishes them in write order, a rollback
// drops them (those rows never changed).
struct change_publisher {
  std::vector<pending_event> pending;
  // The size of `pending` when each open savepoint began, innermost last: a savepoint rolled
  // back drops the events queued since.
  std::vector<std::size_t> savepoint_marks;
  kavrone::scoped_operation transactions;
  kavrone::scoped_operation savepoints;
  std::unordered_map<std::string, kavrone::scoped_operation> tables;

  void on_savepoint(db::savepoint_action action) {
    switch (action) {
      case db::savepoint_action::begin:
        savepoint_marks.push_back(pending.size());
        return;
      case db::savepoint_action::rolled_back:
        if (!savepoint_marks.empty() && savepoint_marks.back() < pending.size())
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(savepoint_marks.back()), pending.end());
        return;
      case db::savepoint_action::released:
        if (!savepoint_marks.empty()) savepoint_marks.pop_back();
        return;
    }
  }

  void on_transaction_end(bool committed) {
    savepoint_marks.clear();
    std::vector<pending_event> events;
    events.swap(pending);
    if (!committed) return;
    auto& service = kavrone::notification::shared();
    for (auto& e : events) {
      KLOG_CAT(log::categories::change_events, "publishing % event on table %", e.kind, e.table);
      service.publish(kavrone::notification::local_resource(), 0, e.source, database_change_event, std::move(e.event));
    }
  }

  void on_row_change(const std::string& table, db::action_t action, std::uint64_t rowid, const db::statement& old_row,
                     const db::statement& new_row) {
    switch (action) {
      case db::action_t::insert: {
        if (new_row.column_uint64(3) == 0) return;  // a reservation holds no object yet
        any data = row_record(table, rowid, new_row);
        data["oid"] = new_row.column_uint64(0);
        queue(new_row.column_uint64(0), create_event(std::move(data)), "create", table);
        return;
      }
      case db::action_t::update: {
        if (old_row.column_uint64(3) == 0) {
          any data = inflate_row(new_row);
          KLOG_CAT(log::categories::change_events,
                   "reserved object updated by create, table %, oid %, created_logical before % and after %, "
                   "modified_logical before % and after %, from inflated : created_logical after %, "
                   "modified_logical after %",
                   table, rowid, old_row.column_uint64(2), new_row.column_uint64(2), old_row.column_uint64(3),
                   new_row.column_uint64(3), data["created_logical"].to_uint64(),
                   data["modified_logical"].to_uint64());
          data["oid"] = new_row.column_uint64(0);
          queue(new_row.column_uint64(0), create_event(std::move(data)), "create", table);
          return;
        }
        any event = any::object();
        event["action"] = 1;
        event["data"] = row_record(table, rowid, new_row);
        event["previous"] = row_record(table, rowid, old_row);
        any& data = event["data"];
        // A decimal text oid is stored back as an integer; a record without one stays as it is.
        const std::uint64_t source = data.is_object() && data.is_member("oid") ? data["oid"].to_uint64() : 0;
        queue(source, std::move(event), "update", table);
        return;
      }
      case db::action_t::remove: {
        any data = row_record(table, rowid, old_row);
        data["oid"] = rowid;
        object::forward_table_event(data);
        any event = any::object();
        event["action"] = 2;
        event["data"] = std::move(data);
        queue(rowid, std::move(event), "delete", table);
        return;
      }
    }
  }

  static any create_event(any data) {
    any event = any::object();
    event["action"] = 0;
    event["data"] = std::move(data);
    return event;
  }

  void queue(std::uint64_t source, any event, const char* kind, const std::string& table) {
    pending.push_back({source, std::move(event), kind, table});
  }
};

change_publisher& publisher() {
  static change_publisher instance;
  return instance;
}

}  // namespace

void object::setup_database_notifications(const std::string& table) {
  KLOG_CAT(log::categories::change_events, "setting up % notifications...", table);
  auto& manager = db::manager::instance();
  auto& state = publisher();
  // close() drops the manager's listeners, so each set-up registers again; the new
  // registration comes first so that no transaction end is missed in between.
  auto transactions = manager.add_transaction_listener([](bool committed) { publisher().on_transaction_end(committed); });
  state.transactions = std::move(transactions);
  state.savepoints = manager.add_savepoint_listener([](db::savepoint_action action) { publisher().on_savepoint(action); });
  auto listener = manager.add_table_listener(
      table, [table](db::action_t action, std::uint64_t rowid, const db::statement& old_row,
                     const db::statement& new_row) { publisher().on_row_change(table, action, rowid, old_row, new_row); });
  state.tables[table] = std::move(listener);
}

// --- demultiplexer ----------------------------------------------------------------------

object_change_event_demux& object_change_event_demux::instance() {
  static object_change_event_demux demux;
  return demux;
}

object_change_event_demux::object_change_event_demux() {
  KLOG_CAT(log::categories::change_events, "subscribing to database change events");
  subscribe();
}

void object_change_event_demux::subscribe() {
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), 0, database_change_event,
      [this](const any& event) { return handle_change_event(event); },
      [this](kavrone::scoped_operation handle) {
        KLOG_CAT(log::categories::change_events, "assigning subscription for demux");
        subscription_ = std::move(handle);
      });
}

void object_change_event_demux::listen(const std::string& type, change_event_handler handler) {
  if (handlers_.count(type) != 0) {
    KLOG_WARNING("class change event handler for type % already installed", type);
    return;
  }
  handlers_.emplace(type, std::move(handler));
  KLOG_CAT(log::categories::change_events, "installed class change event handler for type %", type);
}

void object_change_event_demux::unlisten(const std::string& type) {
  if (handlers_.erase(type) == 0) KLOG_WARNING("no class change event handler for type % was installed", type);
}

void object_change_event_demux::unlisten_all() {
  KLOG_CAT(log::categories::change_events, "deleting all change event handlers");
  handlers_.clear();
}

void object_change_event_demux::reset_db_change_subscription() {
  subscription_.reset();
  KLOG_CAT(log::categories::change_events, "resetting subscription to database change events");
  subscribe();
}

bool object_change_event_demux::handle_change_event(const any& event) {
  const any& action_value = event["action"];
  const auto action =
      static_cast<db::action_t>(action_value.is_integer() ? static_cast<std::uint8_t>(action_value.to_int64() & 0xff) : 0);
  const any& data = event["data"];
  const std::uint64_t oid = data["oid"].to_uint64();
  const std::string type = data["table"].to_string();
  KLOG_CAT(log::categories::change_events, "change event to demux subscription: %, %, %", action, type, oid);
  const auto found = handlers_.find(type);
  if (found == handlers_.end()) {
    KLOG_CAT(log::categories::change_events, "no demux listener for type %", type);
    return true;
  }
  KLOG_CAT(log::categories::change_events, "found demux handler for type %", type);
  // A copy: the handler may remove or replace its own entry while it runs.
  const change_event_handler handler = found->second;
  handler(action, oid, event);
  return true;
}

}  // namespace olvane
