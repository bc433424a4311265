#include "repeater/repeater.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/connection.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "libolvane/query.h"
#include "markers.h"

namespace server {

namespace {

using kavrone::any;
using kavrone::error_t;
using action_t = kavrone::database::action_t;

// One row of a watched query: its oid and its record decoded (null when it does not decode).
struct stored_row {
  stored_row(std::uint64_t oid_, const any& record) : oid(oid_), value(record) {}
  std::uint64_t oid;
  any value;
};

// A row of a watched query started to match (insert), changed while matching (update) or stopped
// matching (remove, with a null value).
using row_change = std::function<void(action_t action, std::uint64_t oid, const any& value)>;

// A continuous query whose values travel as bound parameters, never inside the SQL text (the
// database's own continuous select takes its condition as text). The rows matching at the start are
// reported as inserts in the call.
struct row_watch {
  std::string per_row;  // the query of one row: the condition's parameters, then its oid
  std::vector<olvane::sql_param> params;
  row_change changed;
  std::set<std::uint64_t> matching;
  kavrone::scoped_operation listener;

  void report(action_t action, std::uint64_t oid) {
    if (action == action_t::remove) {
      if (matching.erase(oid) != 0) changed(action_t::remove, oid, any::null());
      return;
    }
    std::vector<olvane::sql_param> row_params = params;
    row_params.emplace_back(oid);
    bool found = false;
    const olvane::query_result read =
        olvane::query::first_row<stored_row>(per_row, row_params, [&](const stored_row& row) {
          found = true;
          const bool known = !matching.insert(oid).second;
          changed(known && action == action_t::update ? action_t::update : action_t::insert, oid, row.value);
        });
    if (read.failed()) {
      KLOG_ERROR("unable to read row % for a subscription (%)", oid, read.error);
      return;
    }
    if (!found && matching.erase(oid) != 0) changed(action_t::remove, oid, any::null());
  }
};

// `table` must come from the fixed list of object tables; `condition` is SQL text of constants with
// a "?" for each of `params`, or empty.
kavrone::scoped_operation watch_rows(const std::string& table, const std::string& condition,
                                     std::vector<olvane::sql_param> params, row_change changed) {
  auto watch = std::make_shared<row_watch>();
  const std::string select = "SELECT oid,deflated FROM " + table + (condition.empty() ? "" : " WHERE " + condition);
  watch->per_row = select + (condition.empty() ? " WHERE " : " AND ") + "oid = ?;";
  watch->params = std::move(params);
  watch->changed = std::move(changed);

  const olvane::query_result initial =
      olvane::query::every_row<stored_row>(select + ";", watch->params, [&watch](const stored_row& row) {
        watch->matching.insert(row.oid);
        watch->changed(action_t::insert, row.oid, row.value);
      });
  if (initial.failed()) KLOG_ERROR("unable to read % for a subscription (%)", table, initial.error);

  std::weak_ptr<row_watch> weak = watch;
  watch->listener = kavrone::database::manager::instance().add_table_listener(
      table, [weak](action_t action, std::uint64_t oid, const kavrone::database::statement&,
                    const kavrone::database::statement&) {
        // No SQL inside the hook: the row is read again once the changing statement returned.
        if (weak.expired()) return;
        kavrone::runloop::shared().dispatch([weak, action, oid] {
          if (auto live = weak.lock()) live->report(action, oid);
        });
      });
  return kavrone::scoped_operation([watch] { watch->listener.reset(); });
}

// {"scope", "action", "oid", "value"}: what a client hears of a row change.
any row_notification(const std::string& scope, action_t action, std::uint64_t oid, const any& value) {
  any payload = any::object();
  payload["scope"] = scope;
  payload["action"] = static_cast<std::int64_t>(action);
  payload["oid"] = oid;
  payload["value"] = value;
  return payload;
}

// The source oid of the connection of the request being handled; 0 when it came over none.
std::uint64_t caller_connection() {
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  const auto peer = origin != nullptr ? origin->connection.lock() : nullptr;
  return peer ? peer->source_oid() : 0;
}

}  // namespace

void repeater::open_subscription(const std::string& method, const subscription_opener& open, identifier_callback cb) {
  // Taken now: the origin exists only while the request is being dispatched.
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  const auto peer = origin != nullptr ? origin->connection.lock() : nullptr;
  if (!peer || !peer->connected() || !origin->sender) {
    KLOG_ERROR("subscription for % arrived without a connection to notify", method);
    cb(error_t::invalid_request, 0);
    return;
  }
  const kavrone::rpc::dispatch_sender sender = origin->sender;
  const std::uint64_t owner = peer->source_oid();
  const subscription_notify notify = [method, sender](const any& payload) {
    kavrone::rpc::manager::shared().send_notification(
        method, {payload}, [sender](any& message, const kavrone::rpc::send_completion& done) {
          sender(message, false);
          if (done) done(error_t::ok);
        });
  };

  const std::uint64_t id = ++subscription_counter_;
  subscriptions_[id].owner = owner;
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), owner, kavrone::connection::close_event,
      [this, alive = std::weak_ptr<int>(life_), id, owner](const any&) {
        // Not ended inside the delivery of its own close watch.
        kavrone::runloop::shared().dispatch([this, alive, id, owner] {
          if (!alive.expired()) end_subscription(id, owner);
        });
        return false;
      },
      [this, id](kavrone::scoped_operation op) { subscriptions_[id].handles.push_back(std::move(op)); });
  KLOG_CAT(markers::repeater, "subscription % for connection %", id, owner);
  // The id first: the rows that match already follow as notifications.
  cb(error_t::ok, id);
  std::vector<kavrone::scoped_operation> opened = open(notify);
  auto found = subscriptions_.find(id);
  if (found == subscriptions_.end()) return;
  for (auto& handle : opened) found->second.handles.push_back(std::move(handle));
}

void repeater::end_subscription(std::uint64_t id, std::uint64_t owner) {
  auto found = subscriptions_.find(id);
  if (found == subscriptions_.end()) return;
  if (owner == 0 || found->second.owner != owner) {
    KLOG_WARNING("subscription % is not the caller's to end", id);
    return;
  }
  // Released after the entry has left the table.
  const subscription ended = std::move(found->second);
  subscriptions_.erase(found);
  KLOG_CAT(markers::repeater, "subscription % ended", id);
}

void repeater::subscribe(const olvane::auth_token& token, const std::vector<std::string>& events,
                         const std::string& method, identifier_callback cb) {
  const std::uint64_t user = token.user;
  open_subscription(
      method,
      [user, events](const subscription_notify& notify) {
        std::vector<kavrone::scoped_operation> handles;
        for (const auto& name : events) {
          if (name == "job") {
            if (user == 0) {
              KLOG_WARNING("trying to subscribe for jobs with unknown user");
              continue;
            }
            handles.push_back(
                watch_rows("job", "source = ?", {user}, [notify](action_t action, std::uint64_t oid, const any& value) {
                  notify(row_notification("job", action, oid, value));
                }));
          } else if (name.find("/notification/") != std::string::npos) {
            kavrone::notification::shared().subscribe(
                kavrone::notification::local_resource(), 0, name,
                [notify, name](const any& payload) {
                  any forwarded = any::object();
                  forwarded["scope"] = name;
                  forwarded["value"] = payload;
                  notify(forwarded);
                  return true;
                },
                [&handles](kavrone::scoped_operation op) { handles.push_back(std::move(op)); });
          }
        }
        return handles;
      },
      std::move(cb));
}

void repeater::unsubscribe(const olvane::auth_token&, const std::uint64_t& id, done_callback cb) {
  end_subscription(id, caller_connection());
  cb(error_t::ok);
}

// A feed of a whole table is an administrator's: it shows every user's rows.
void repeater::changes(const olvane::auth_token& token, const std::string& table, const std::string& method,
                       const kavrone::any&, identifier_callback cb) {
  if (!token.administrator) {
    cb(error_t::permission_denied, 0);
    return;
  }
  // Only the object tables ever reach the query's text.
  if (valid_scopes().count(table) == 0) {
    cb(error_t::invalid_params, 0);
    return;
  }
  open_subscription(
      method,
      [table](const subscription_notify& notify) {
        return std::vector<kavrone::scoped_operation>{
            watch_rows(table, "", {}, [notify, table](action_t action, std::uint64_t oid, const any& value) {
              notify(row_notification(table, action, oid, value));
            })};
      },
      std::move(cb));
}

void repeater::cancel_changes(const olvane::auth_token&, const std::uint64_t& id, done_callback cb) {
  end_subscription(id, caller_connection());
  cb(error_t::ok);
}

}  // namespace server
