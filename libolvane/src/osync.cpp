#include "libolvane/sync.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kavrone/log.h"
#include "libolvane/condition_template.h"
#include "libolvane/configuration.h"
#include "libolvane/host.h"
#include "libolvane/logger.h"
#include "libolvane/print_job.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/tag.h"
#include "libolvane/trash.h"
#include "libolvane/user.h"

namespace olvane::sync {

namespace {

namespace db = kavrone::database;
using kavrone::any;
using kavrone::error_t;

// An integer as it is, a decimal string parsed; anything else 0 (how records carry oids).
std::uint64_t unsigned_of(const any& value) {
  if (value.is_integer() || value.is_string()) return value.to_uint64();
  return 0;
}

template <class T>
error_t store(const std::uint64_t& oid, const any& record) {
  T object(oid, record);
  return object.store_cache();
}

error_t store_trash(const any& record) {
  trash t(unsigned_of(record["oid"]), record);
  return t.store_cache();
}

template <class T>
error_t remove(const std::uint64_t& oid, const any& trash_record) {
  if (oid != 0) {
    // select(): compiling leaves the manager's error state, which set-up code reads, alone.
    auto statement = db::manager::instance().select("DELETE FROM " + T::table_name() + " WHERE oid = ?;");
    if (!statement || !statement->bind_uint64(oid, 1)) return error_t::database_error;
    const error_t e = statement->exec_prepared();
    if (e != error_t::ok) return e;
  }
  return store_trash(trash_record);
}

// The master keeps (name, type) unique among services, but a reply carries each changed
// service once, with its latest record, in the order of its last change: after a swap of
// names the service that takes a name can come before the one that gave it up, and the
// local table would refuse the reply for ever. The local row still holding the name is
// stale, and its own entry (in this reply or a later one) brings it back, so it gives way.
std::shared_ptr<db::statement> compile_displacing() {
  return db::manager::instance().select("DELETE FROM " + service::table_name() +
                                        " WHERE name = ? AND type = ? AND oid <> ?;");
}

// Compiled once for the reply being applied (a reply may hold thousands of services), and
// released with it: a statement that is not retained keeps the database from closing.
std::shared_ptr<db::statement> displacing;

struct reply_statements {
  reply_statements() { displacing = compile_displacing(); }
  ~reply_statements() { displacing.reset(); }
  reply_statements(const reply_statements&) = delete;
  reply_statements& operator=(const reply_statements&) = delete;
};

error_t store_service(const std::uint64_t& oid, const any& record) {
  service s(oid, record);
  auto stale = displacing ? displacing : compile_displacing();
  if (!stale || !stale->bind_text(s.name, 1) || !stale->bind_text(s.type.to_string(true), 2) ||
      !stale->bind_uint64(oid, 3)) {
    return error_t::database_error;
  }
  if (const error_t e = stale->exec_prepared(); e != error_t::ok) return e;
  return s.store_cache();
}

template <class T>
void add(handler_table& created, handler_table& updated, handler_table& removed) {
  const std::string& name = T::table_name();
  created.emplace(name, &store<T>);
  updated.emplace(name, &store<T>);
  removed.emplace(name, &remove<T>);
}

struct tables {
  handler_table created, updated, removed;

  tables() {
    add<configuration>(created, updated, removed);
    add<rule>(created, updated, removed);
    add<service>(created, updated, removed);
    created[service::table_name()] = &store_service;
    updated[service::table_name()] = &store_service;
    add<user>(created, updated, removed);
    add<subnet>(created, updated, removed);
    add<logger::message>(created, updated, removed);
    add<host>(created, updated, removed);
    add<tag>(created, updated, removed);
    add<condition_template>(created, updated, removed);
    created.emplace(print::job::table_name(), &print::job::cache_create);
    updated.emplace(print::job::table_name(), &print::job::cache_update);
    removed.emplace(print::job::table_name(), &print::job::cache_remove);
  }
};

const tables& all() {
  static const tables instance;
  return instance;
}

// A missing or non-integer action reads as an insert; any other integer is no action.
std::int64_t action_of(const any& entry) {
  const any& action = entry["action"];
  return action.is_integer() ? action.to_int64() : 0;
}

// Whether the reply's foreign key checks must wait for its commit. Only a job's row refers to
// another row (its user's). While a reply neither adds a user nor removes one, the users stay
// what they are until its commit, and each statement's own check gives the verdict that the
// commit's would, whatever the order of the entries; a reply that does may bring a job before
// its user (the master lists its rows scope by scope, "job" before "user"), or a user back
// after a job of theirs. Waiting is not free: the pragma that defers the checks expires every
// compiled statement of the connection, which SQLite then compiles again at its next use, and
// an agent applies replies for every job it takes.
bool needs_deferred_checks(const any& events) {
  bool jobs = false;
  bool removes_user = false;
  std::vector<std::uint64_t> users;
  for (const any& entry : events) {
    if (!entry.is_object()) continue;
    const std::string_view scope = entry["scope"].text();
    if (scope == print::job::table_name()) {
      jobs = true;
      continue;
    }
    if (scope != user::table_name()) continue;
    const std::int64_t action = action_of(entry);
    if (action == 2) removes_user = true;
    if (action == 0 || action == 1) users.push_back(unsigned_of(entry["oid"]));
  }
  if (!jobs) return false;
  if (removes_user) return true;
  if (users.empty()) return false;
  auto stored = db::manager::instance().select("SELECT 1 FROM " + user::table_name() + " WHERE oid = ?;");
  if (!stored) return true;
  for (const std::uint64_t oid : users) {
    if (!stored->bind_uint64(oid, 1) || stored->advance() != db::statement::step_result::row) return true;
    stored->reset();
  }
  return false;
}

}  // namespace

const handler_table& create_handlers() { return all().created; }
const handler_table& update_handlers() { return all().updated; }
const handler_table& remove_handlers() { return all().removed; }

const handler_table* handlers_for(std::int64_t action) {
  switch (action) {
    case 0:
      return &create_handlers();
    case 1:
      return &update_handlers();
    case 2:
      return &remove_handlers();
    default:
      return nullptr;
  }
}

outcome apply(const any& events) {
  outcome result;
  if (!events.is_array() || events.size() == 0) return result;

  auto& manager = db::manager::instance();
  db::transaction transaction(manager);
  if (!transaction) {
    KLOG_ERROR("sync reply not applied: no transaction (%)", transaction.error());
    result.error = transaction.error();
    return result;
  }
  // The master checked its own references; here they only need to hold once the whole
  // reply is in, whatever the order of its entries.
  if (needs_deferred_checks(events)) {
    if (const error_t e = manager.exec("PRAGMA defer_foreign_keys = ON;"); e != error_t::ok) {
      result.error = e;
      return result;
    }
  }

  const reply_statements statements;
  std::size_t index = 0;
  for (const any& entry : events) {
    const std::size_t at = index++;
    if (!entry.is_object()) {
      ++result.skipped;
      continue;
    }
    const std::int64_t action = action_of(entry);
    const handler_table* table = handlers_for(action);
    const auto found = table ? table->find(std::string(entry["scope"].text())) : handler_table::const_iterator();
    if (!table || found == table->end()) {
      ++result.skipped;
      continue;
    }
    const std::uint64_t oid = unsigned_of(entry["oid"]);
    const any& value = action == 2 ? entry["value"]["trash"] : entry["value"];
    error_t e = found->second(oid, value);
    // SQLite may have ended the transaction itself; what follows would then be committed
    // one statement at a time.
    if (e == error_t::ok && !manager.in_transaction()) e = error_t::database_error;
    if (e != error_t::ok) {
      KLOG_ERROR("sync reply not applied: entry % (action %, scope %, oid %) failed (%)", at, action,
                 entry["scope"].text(), oid, e);
      result.error = e;
      result.applied = 0;
      return result;  // the transaction rolls back with its change events
    }
    ++result.applied;
  }

  if (const error_t e = transaction.commit(); e != error_t::ok) {
    KLOG_ERROR("sync reply not applied: commit failed (%)", e);
    result.error = e;
    result.applied = 0;
  }
  return result;
}

}  // namespace olvane::sync
