#include "data_sync.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "kavrone/connection.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/query.h"
#include "markers.h"

namespace server {

using kavrone::any;
using kavrone::error_t;
namespace db = kavrone::database;

namespace {

// Clocks are unsigned but stored as SQLite's signed integers. No stored clock exceeds the
// signed range, so a larger token clock is bound as its top: nothing is newer than it.
std::int64_t bound_clock(std::uint64_t clock) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(clock > top ? top : clock);
}

// Rows of `sql` (built from a valid scope name only) with the clock bound to every "?".
// A statement that does not compile gives no rows.
std::shared_ptr<db::statement> select_since(const std::string& sql, std::uint64_t clock, int parameters) {
  auto stmt = db::manager::instance().select(sql);
  if (!stmt) return nullptr;
  for (int i = 1; i <= parameters; ++i) {
    if (!stmt->bind_int64(bound_clock(clock), i)) return nullptr;
  }
  return stmt;
}

// Whether the pointer never pointed at anything (a transport without connections), as
// opposed to one whose connection is gone.
bool never_set(const std::weak_ptr<kavrone::connection>& pointer) {
  const std::weak_ptr<kavrone::connection> empty;
  return !pointer.owner_before(empty) && !empty.owner_before(pointer);
}

// The stored object of the current row, or null when its bytes are no record.
any decode_row(const db::statement& stmt) {
  any value = olvane::inflate_row(stmt);
  if (!value.is_object()) return any();
  return value;
}

any make_event(const std::string& scope, int action, std::uint64_t oid, std::uint64_t clock, any&& value) {
  any event = any::object();
  event["scope"] = scope;
  event["action"] = action;
  event["oid"] = oid;
  event["clock"] = clock;
  event["value"] = std::move(value);
  return event;
}

// The insert (action 0) or update (1) events of the rows `sql` selects since `start`, each
// at its creation or modification clock; `clock` rises to every counted row's
// modified_logical, also for a row whose bytes are no record. A row modified before it was
// created is left out entirely.
any object_events(const std::string& scope, int action, const std::string& sql, int parameters, std::uint64_t start,
                  std::uint64_t& clock) {
  any events = any::array();
  auto stmt = select_since(sql, start, parameters);
  if (!stmt) return events;
  while (stmt->advance() == db::statement::step_result::row) {
    const std::uint64_t created = stmt->column_uint64(2);
    const std::uint64_t modified = stmt->column_uint64(3);
    if (modified < created) continue;
    if (modified > clock) clock = modified;
    any value = decode_row(*stmt);
    if (value.is_null()) continue;
    const std::uint64_t oid = stmt->column_uint64(0);
    value["oid"] = oid;
    events.push_back(make_event(scope, action, oid, action == 0 ? created : modified, std::move(value)));
  }
  return events;
}

// Each list is ascending by clock; on equal clocks the earlier list wins.
any merge(const std::vector<any>& lists) {
  any merged = any::array();
  std::vector<std::size_t> cursors(lists.size(), 0);
  for (;;) {
    std::size_t best = lists.size();
    std::uint64_t best_clock = 0;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (cursors[i] >= lists[i].size()) continue;
      const std::uint64_t clock = lists[i][cursors[i]]["clock"].to_uint64();
      if (best == lists.size() || clock < best_clock) {
        best = i;
        best_clock = clock;
      }
    }
    if (best == lists.size()) break;
    merged.push_back(lists[best][cursors[best]]);
    ++cursors[best];
  }
  return merged;
}

}  // namespace

data_sync_manager::data_sync_manager(std::chrono::milliseconds hold_time)
    : hold_time_(hold_time), self_(std::make_shared<data_sync_manager*>(this)) {}

data_sync_manager::~data_sync_manager() {
  // Held replies are dropped unanswered: their subscriptions and timers end with them.
  m_pending_syncs.clear();
}

const std::set<std::string>& data_sync_manager::valid_scopes() {
  static const auto* const scopes = new std::set<std::string>{
      "condition_template", "configuration", "host", "job", "message", "rule", "service", "subnet", "tag", "user"};
  return *scopes;
}

const std::set<std::string>& data_sync_manager::effective_scopes(const data_sync_token& token) {
  return token.scopes.empty() ? valid_scopes() : token.scopes;
}

void data_sync_manager::setup_data_sync_subscription() {
  std::weak_ptr<data_sync_manager*> weak = self_;
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), 0, olvane::database_change_event,
      [weak](const any& event) {
        if (auto self = weak.lock()) (*self)->handle_database_change_event(event);
        return true;
      },
      [this](kavrone::scoped_operation op) { m_database_change_subscription = std::move(op); });
  KLOG_CAT(markers::sync_data, "set up database change subscription for sync");
}

void data_sync_manager::data_sync(std::shared_ptr<data_sync_token> token, sync_reply reply) {
  KLOG_CAT(markers::sync_data, "clock from token %", token ? token->clock : 0);
  if (attempt_sync(token, reply)) return;

  // The request waits on the connection it came over; a connection already gone has
  // nobody left to answer.
  std::shared_ptr<kavrone::connection> connection;
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  if (origin != nullptr && !never_set(origin->connection)) {
    connection = origin->connection.lock();
    if (!connection || !connection->connected()) {
      KLOG_CAT(markers::sync_data, "connection closed on active sync, token clock=%", token->clock);
      return;
    }
  }

  const std::uint64_t id = next_id_++;
  pending_sync& entry = m_pending_syncs[id];
  entry.token = token;
  entry.reply = std::move(reply);

  std::weak_ptr<data_sync_manager*> weak = self_;
  if (connection) {
    kavrone::notification::shared().subscribe(
        kavrone::notification::local_resource(), connection->source_oid(), kavrone::connection::close_event,
        [weak, id, clock = token->clock](const any&) {
          KLOG_CAT(markers::sync_data, "connection closed on active sync, token clock=%", clock);
          if (auto self = weak.lock()) (*self)->m_pending_syncs.erase(id);
          return false;
        },
        [this, id](kavrone::scoped_operation op) {
          auto found = m_pending_syncs.find(id);
          if (found != m_pending_syncs.end()) found->second.close_subscription = std::move(op);
        });
  }

  auto& loop = kavrone::runloop::shared();
  kavrone::runloop::event* timer = loop.create(static_cast<std::uint64_t>(hold_time_.count()));
  if (timer != nullptr) {
    loop.schedule(timer, static_cast<std::uint64_t>(hold_time_.count()), [weak, id](kavrone::runloop::event*) {
      if (auto self = weak.lock()) (*self)->release(id);
    });
    entry.hold_timer = kavrone::scoped_operation([timer] { kavrone::runloop::shared().cancel(timer); });
  }
}

void data_sync_manager::release(std::uint64_t id) {
  auto found = m_pending_syncs.find(id);
  if (found == m_pending_syncs.end()) return;
  pending_sync entry = std::move(found->second);
  m_pending_syncs.erase(found);
  KLOG_CAT(markers::sync_data, "hold time passed, answering sync with token clock=%", entry.token->clock);
  entry.reply(error_t::ok, entry.token->to_string(), any::array());
}

bool data_sync_manager::attempt_sync(const std::shared_ptr<data_sync_token>& token, const sync_reply& reply,
                                     const std::set<std::string>* changed) {
  if (!token || token->type == sync_token::null_type) {
    KLOG_ERROR("attempting sync on null token");
    reply(error_t::bad_token, std::string(), any());
    return true;
  }
  const std::set<std::string>& scopes = effective_scopes(*token);
  // Scope names become table names in query text: a token naming anything else is not one
  // this server made.
  for (const auto& scope : scopes) {
    if (valid_scopes().count(scope) == 0) {
      KLOG_ERROR("sync token names an unknown scope, refused");
      reply(error_t::bad_token, std::string(), any());
      return true;
    }
  }

  const std::uint64_t start = token->clock;
  std::uint64_t clock = start;
  KLOG_CAT(markers::sync_data, "attempting sync, clock from token=%, scopes=%", start, kavrone::to_string(scopes));

  std::vector<any> lists;
  auto& manager = db::manager::instance();
  // One read transaction for every query of the pull: alone, each statement takes and drops
  // the log's read lock itself, two lock calls apiece and 21 statements in a full pull.
  // Nothing is written here, so there is nothing to commit but the lock's end.
  std::optional<db::transaction> snapshot;
  if (!manager.in_transaction()) snapshot.emplace(manager);
  for (const auto& scope : scopes) {
    if (changed != nullptr && changed->count(scope) == 0) continue;
    any inserts = object_events(
        scope, 0, "SELECT * FROM " + scope + " WHERE created_logical > ? ORDER BY created_logical ASC ;", 1, start,
        clock);
    if (inserts.size() > 0) {
      KLOG_CAT(markers::sync_data, "insert events for scope %: %", scope, inserts);
      lists.push_back(std::move(inserts));
    }
    any updates = object_events(scope, 1,
                                "SELECT * FROM " + scope +
                                    " WHERE created_logical <= ? AND modified_logical > ? ORDER BY modified_logical ASC ;",
                                2, start, clock);
    if (updates.size() > 0) {
      KLOG_CAT(markers::sync_data, "update events for scope %: %", scope, updates);
      lists.push_back(std::move(updates));
    }
  }

  if (start != 0) {
    any removals = any::array();
    if (auto stmt = select_since("SELECT * FROM trash WHERE deleted_logical > ? ORDER BY deleted_logical ASC ;", start,
                                 1)) {
      while (stmt->advance() == db::statement::step_result::row) {
        const std::string type = stmt->column_text(5);
        if (scopes.count(type) == 0) continue;
        const std::uint64_t deleted = stmt->column_uint64(7);
        if (deleted > clock) clock = deleted;
        if (stmt->column_uint64(3) > clock) clock = stmt->column_uint64(3);
        any trash = decode_row(*stmt);
        if (trash.is_null()) continue;
        trash["oid"] = stmt->column_uint64(0);
        const std::uint64_t ooid = stmt->column_uint64(6);
        any value = any::object();
        value["oid"] = ooid;
        value["trash"] = std::move(trash);
        any event = make_event(type, 2, ooid, deleted, std::move(value));
        KLOG_CAT(markers::sync_data, "created sync remove event: %", event);
        removals.push_back(std::move(event));
      }
    }
    if (removals.size() > 0) {
      KLOG_CAT(markers::sync_data, "remove events: %", removals);
      lists.push_back(std::move(removals));
    }
  }

  // Ended before the reply, whose code may write.
  if (snapshot && *snapshot) snapshot->commit();

  any merged = merge(lists);
  if (merged.size() == 0) return false;

  const data_sync_token next(scopes, clock);
  reply(error_t::ok, next.to_string(), merged);
  KLOG_CAT(markers::sync_tokens, "sync reply with token %", token->to_string());
  KLOG_CAT(markers::sync_data, "merged sync events: %", merged);
  KLOG_CAT(markers::sync_data, "\nmerged sync event count: %\n", merged.size());
  return true;
}

void data_sync_manager::handle_database_change_event(const any& event) {
  const any& kind = event["action"];
  const std::int64_t action = kind.is_integer() ? kind.to_int64() : 0;
  const any& data = event["data"];
  const std::string table = data["table"].to_string();
  if (m_pending_syncs.empty()) return;

  if (table != "trash") {
    if (action == 2) return;
    m_updated_scopes.insert(table);
    KLOG_CAT(markers::sync_data, "sync database event type=%, scope=%, oid=%, clock=%", action, table,
             data["oid"].to_uint64(),
             action == 1 ? data["modified_logical"].to_uint64() : data["created_logical"].to_uint64());
  } else {
    if (action != 0) return;
    const std::string type = data["type"].to_string();
    m_updated_scopes.insert(type);
    KLOG_CAT(markers::sync_data, "sync database trash insert event scope=%, oid=%, clock=%", type,
             data["ooid"].to_uint64(), data["created_logical"].to_uint64());
  }

  if (m_sync_response_dispatched) {
    KLOG_CAT(markers::sync_data, "sync response has already been dispatched");
    return;
  }
  KLOG_CAT(markers::sync_data, "dispatching sync response");
  m_sync_response_dispatched = true;
  std::weak_ptr<data_sync_manager*> weak = self_;
  kavrone::runloop::shared().dispatch([weak] {
    if (auto self = weak.lock()) (*self)->response_pass();
  });
}

void data_sync_manager::response_pass() {
  KLOG_CAT(markers::sync_data, "sync response, updated scopes=%, pending syncs=%", kavrone::to_string(m_updated_scopes),
           m_pending_syncs.size());
  for (auto it = m_pending_syncs.begin(); it != m_pending_syncs.end();) {
    const std::set<std::string>& scopes = effective_scopes(*it->second.token);
    KLOG_CAT(markers::sync_data, "determining intersection, sync scopes=%, updated scopes=%",
             kavrone::to_string(scopes), kavrone::to_string(m_updated_scopes));
    std::set<std::string> common;
    for (const auto& scope : scopes) {
      if (m_updated_scopes.count(scope) != 0) common.insert(scope);
    }
    KLOG_CAT(markers::sync_data, "intersection=%", kavrone::to_string(common));
    if (common.empty()) {
      KLOG_CAT(markers::sync_data, "no response to this sync");
      ++it;
      continue;
    }
    KLOG_CAT(markers::sync_data, "non-empty intersection, attempting response to this sync");
    // The reply may reach code that holds more syncs; the entry leaves the map before it
    // runs, so that no entry is answered twice.
    pending_sync entry = std::move(it->second);
    bool answered = false;
    const sync_reply once = [&answered, &entry](error_t code, const std::string& next, const any& events) {
      answered = true;
      entry.reply(code, next, events);
    };
    const std::uint64_t id = it->first;
    it = m_pending_syncs.erase(it);
    attempt_sync(entry.token, once, &common);
    if (!answered) {
      it = m_pending_syncs.emplace_hint(it, id, std::move(entry));
      ++it;
    }
  }
  m_updated_scopes.clear();
  m_sync_response_dispatched = false;
}

void data_sync_manager::update_sync_token(const std::shared_ptr<data_sync_token>& token, bool add,
                                          const std::string& scope, const update_reply& reply) {
  error_t code = error_t::ok;
  if (add) {
    code = token->add_scope(scope);
  } else if (valid_scopes().count(scope) == 0) {
    code = error_t::invalid_params;
  } else if (token->scopes.erase(scope) == 0) {
    code = error_t::not_exist;
  }
  reply(code, token->to_string());
}

}  // namespace server
