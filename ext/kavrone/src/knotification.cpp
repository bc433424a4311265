#include "kavrone/notification.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include "kavrone/connection.h"
#include "kavrone/http_server.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/uuid.h"

namespace kavrone {

namespace {

bool is_local(const uri& resource) { return resource.host == "local"; }

// The source oid of the subscription announcements.
constexpr std::uint64_t announcement_source = 1;

constexpr const char* subscribe_method = "/notification/subscribe";
constexpr const char* unsubscribe_method = "/notification/unsubscribe";
constexpr const char* publish_method = "/notification/publish";
constexpr const char* notify_method = "/notification/notify";

std::int64_t oid_value(std::uint64_t oid) { return static_cast<std::int64_t>(oid); }

std::atomic<std::size_t> max_peer_subscriptions_value{1024};

// The payload as a peer may see it: members that log lines hide are hidden from peers too.
void hide_secrets(any& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.members()) {
      if (json::is_secret_name(name)) {
        member = "***";
      } else {
        hide_secrets(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) hide_secrets(element);
  }
}

// A table emptied by a burst of removals gives its buckets back.
template <class Map>
void shrink_if_sparse(Map& table) {
  if (table.bucket_count() > 64 && table.size() < table.bucket_count() / 8) table.rehash(0);
}

// The connection that carried the message being dispatched; null for a transport without
// one (one request per HTTP POST) or outside a dispatch.
std::shared_ptr<kavrone::connection> carrier() {
  const rpc::manager::origin* from = rpc::manager::shared().current_origin();
  return from ? from->connection.lock() : nullptr;
}

// A connection built for one subscription or publish is closed on a later turn: the
// callbacks that decide it may run inside the connection's own processing.
void close_later(std::shared_ptr<rpc::connection> c) {
  if (!c) return;
  runloop::shared().dispatch([c = std::move(c)] { c->close(); });
}

std::shared_ptr<rpc::connection> build_peer_connection(const uri& resource) {
  const uri destination = notification::peer_uri(resource);
  auto c = std::dynamic_pointer_cast<rpc::connection>(kavrone::connection::factory::build(destination));
  if (!c) KLOG_ERROR("no RPC connection for %", resource);
  return c;
}

}  // namespace

notification& notification::shared() {
  // Never destroyed: queued deliveries and handle cleanups may reach it during exit.
  static notification* const instance = std::make_unique<notification>(construct_key{}).release();
  // The HTTP endpoint and the RPC methods are bound by the first task of the run loop
  // after the first call, never here: a first call during static initialisation (or from
  // another thread) must not create the HTTP server or the RPC manager, nor log through
  // categories that may not be initialised yet. The loop runs queued tasks before it reads
  // any socket, so no request can arrive before the bindings exist.
  static std::atomic<bool> serving{false};
  if (!serving.load(std::memory_order_acquire) && !serving.exchange(true, std::memory_order_acq_rel)) {
    runloop::shared().dispatch([] { instance->bind_remote_service(); });
  }
  return *instance;
}

bool notification::is_process_event(std::string_view event) noexcept {
  // Row changes (the object library's and the database's own), closes whose delivery ends
  // a connection's state, the sleep that stops repeated work, the announcements that
  // publishers answer with their state, and the machine's and the proxy's changes.
  static constexpr std::string_view names[] = {
      "olvane_database_change_event",  "raw_change_event",           "connection_close_event",
      "ip_tcp_socket_close_event",     "wab_connection_close_event", "process_sleep_event",
      "notification_subscribe_event",  "machine_network_change_event", "machine_printer_change_event",
      "proxy_manager_was_changed_event",
  };
  return std::find(std::begin(names), std::end(names), event) != std::end(names);
}

void notification::set_max_peer_subscriptions(std::size_t count) noexcept {
  max_peer_subscriptions_value.store(count == 0 ? 1 : count, std::memory_order_relaxed);
}

std::size_t notification::max_peer_subscriptions() noexcept {
  return max_peer_subscriptions_value.load(std::memory_order_relaxed);
}

uri notification::peer_uri(const uri& resource) {
  uri destination = resource;
  destination.scheme = "jsonrpc+wss";
  destination.path = "/notification";
  return destination;
}

void notification::bind_remote_service() {
  http::server::instance().bind(http::method_t::get, "/notification", "*",
                                rpc::make_websocket_endpoint(false, [] { return true; }));

  auto& rpc_manager = rpc::manager::shared();
  rpc_manager.bind_request("*", subscribe_method, 3, [this](const any& params, rpc::reply_function reply) {
    const rpc::manager::origin* from = rpc::manager::shared().current_origin();
    std::shared_ptr<kavrone::connection> peer = from ? from->connection.lock() : nullptr;
    const std::string id = params[0].to_string();
    const std::string event = params[2].to_string();
    any response;
    if (!peer || !peer->connected() || !from->sender) {
      // Forwarding needs a connection to watch and to write to: one request per HTTP POST
      // has neither.
      KLOG_ERROR("subscription % to % arrived without a peer connection", id, event);
      response = rpc::make_error(error_t::invalid_request);
    } else if (id.empty() || event.empty()) {
      response = rpc::make_error(error_t::invalid_params);
    } else if (const error_t refused = admit_proxy(*peer, id); refused != error_t::ok) {
      KLOG_ERROR("subscription % to % refused: %", id, event, to_string(refused));
      response = rpc::make_error(refused);
    } else {
      subscribe_proxy(peer, from->sender, id, params[1].to_uint64(), event);
      response = any::null();
    }
    reply(response, false);
  });
  rpc_manager.bind_request("*", unsubscribe_method, 1, [this](const any& params, rpc::reply_function reply) {
    const std::string id = params[0].to_string();
    any response = any::null();
    const auto held = proxy_subscribers_.find(id);
    const auto peer = carrier();
    if (held != proxy_subscribers_.end() && (!peer || held->second->peer != peer->id())) {
      KLOG_ERROR("unsubscribe of % refused: held by another connection", id);
      response = rpc::make_error(error_t::conflict);
    } else {
      unsubscribe_proxy(id);
    }
    reply(response, false);
  });
  rpc_manager.bind_notification("*", publish_method, 4, [this](const any& params) {
    const std::string event = params[2].to_string();
    if (is_process_event(event)) {
      KLOG_WARNING("dropping remote publish of %: only this process raises it", event);
      return;
    }
    deliver(params[0].to_uint64(), params[1].to_uint64(), event, params[3]);
  });
  rpc_manager.bind_notification("*", notify_method, 3, [this](const any& params) {
    const std::string id = params[0].to_string();
    const auto found = remote_subscribers_.find(id);
    if (found != remote_subscribers_.end()) {
      // Subscription ids travel to the peer and back: only the peer's own connection may
      // use them.
      const auto peer = carrier();
      if (!peer || peer.get() != static_cast<kavrone::connection*>(found->second->connection.get())) {
        KLOG_ERROR("dropping forward for subscription % from another connection", id);
        return;
      }
    }
    notify(id, params[1].to_string(), params[2]);
  });
}

const uri& notification::local_resource() {
  static const uri* const resource = std::make_unique<uri>("notification://local").release();
  return *resource;
}

void notification::subscribe(const uri& resource, std::uint64_t source, const std::string& event, handler_fn handler,
                             reply_fn reply) {
  if (resource.scheme != "notification") {
    KLOG_ERROR("bad resource: %", resource);
    if (reply) reply(scoped_operation());
    return;
  }
  if (!handler) {
    KLOG_ERROR("empty handler for %", event);
    if (reply) reply(scoped_operation());
    return;
  }
  if (is_local(resource)) {
    subscribe_local(source, event, std::move(handler), std::move(reply));
    return;
  }
  subscribe_remote(resource, source, event, std::move(handler), std::move(reply));
}

void notification::subscribe_remote(const uri& resource, std::uint64_t source, const std::string& event,
                                    handler_fn handler, reply_fn reply) {
  if (!reply) {
    // Without a handle the subscription could never end.
    KLOG_ERROR("remote subscription to % without a reply", event);
    return;
  }
  auto c = build_peer_connection(resource);
  if (!c || !handler) {
    reply(scoped_operation());
    return;
  }
  auto record = std::make_shared<remote_subscriber>();
  record->resource = resource;
  record->connection = c;
  record->oid = uuid().to_string("-");
  record->source = source;
  record->event = event;
  record->handler = std::move(handler);

  c->send_request(
      subscribe_method, std::vector<any>{any(record->oid), any(oid_value(source)), any(event)},
      [this, record, reply = std::move(reply)](error_t code, const std::string&, const any&) {
        if (code != error_t::ok) {
          close_later(record->connection);
          reply(scoped_operation());
          return;
        }
        remote_subscribers_[record->oid] = record;
        reply(scoped_operation([this, record] {
          const auto c = record->connection;
          // Whatever the peer answers, the connection has served its purpose.
          c->send_request(unsubscribe_method, std::vector<any>{any(record->oid)},
                          [c](error_t, const std::string&, const any&) { close_later(c); });
          const auto found = remote_subscribers_.find(record->oid);
          if (found != remote_subscribers_.end() && found->second == record) remote_subscribers_.erase(found);
        }));
      });
}

void notification::publish_remote(const uri& resource, std::uint64_t subscription_oid, std::uint64_t source_oid,
                                  const std::string& event, const any& data) {
  auto c = build_peer_connection(resource);
  if (!c) return;
  // The send's completion holds the connection, so the message is not lost with it. Its
  // completion does not tell that the peer has read the message (the WebSocket handshake
  // may still hold it), so the connection is kept for one request time-out before it
  // closes, unless the peer closes it first.
  rpc::manager::shared().send_notification(
      publish_method, std::vector<any>{any(oid_value(subscription_oid)), any(oid_value(source_oid)), any(event), data},
      [c](any& message, rpc::send_completion) {
        c->send(c->encode(message), [c](error_t status) {
          if (status != error_t::ok) {
            KLOG_ERROR("unable to publish to %: %", c->destination(), to_string(status));
            close_later(c);
            return;
          }
          const auto linger = static_cast<std::uint64_t>(rpc::manager::request_timeout().count());
          runloop::shared().schedule_oneshot_timer(linger, [c](runloop::event*) { c->close(); });
        });
      });
}

void notification::notify(const std::string& id, const std::string&, const any& data) {
  const auto it = remote_subscribers_.find(id);
  KCHECK_RETURN(it != remote_subscribers_.end());
  // Held here: the handler may release the subscription's handle.
  const std::shared_ptr<remote_subscriber> record = it->second;
  record->handler(data);
}

bool notification::subscribe_proxy(const std::shared_ptr<kavrone::connection>& peer, forward_fn forward,
                                   const std::string& id, std::uint64_t source, const std::string& event) {
  if (!peer || !forward) return false;
  if (admit_proxy(*peer, id) != error_t::ok) return false;
  auto record = std::make_shared<proxy_subscriber>();
  record->oid = id;
  record->peer = peer->id();
  const std::weak_ptr<proxy_subscriber> weak_record = record;
  const std::weak_ptr<kavrone::connection> weak_peer = peer;

  // Both handlers stay in the local table until the next delivery of their event after
  // their handle is released, so they must not keep the record or the peer alive.
  subscribe_local(
      source, event,
      [weak_record, weak_peer, event, forward = std::move(forward)](const any& payload) {
        const auto r = weak_record.lock();
        if (!r || weak_peer.expired()) return false;
        any shown = payload;
        hide_secrets(shown);
        rpc::manager::shared().send_notification(
            notify_method, std::vector<any>{any(r->oid), any(event), std::move(shown)},
            [forward](any& message, rpc::send_completion) { forward(message, false); });
        return true;
      },
      [&record](scoped_operation op) { record->event_operation = std::move(op); });
  subscribe_local(
      peer->source_oid(), kavrone::connection::close_event,
      [this, weak_record](const any&) {
        if (const auto r = weak_record.lock()) {
          const std::string ended = r->oid;
          unsubscribe_proxy(ended);
        }
        return false;
      },
      [&record](scoped_operation op) { record->close_operation = std::move(op); });

  std::shared_ptr<proxy_subscriber>& slot = proxy_subscribers_[id];
  if (!slot) ++proxy_counts_[record->peer];
  // The replaced record (the same peer's) goes after the new one is in place: its handles'
  // cleanups may run code that looks at the table.
  const std::shared_ptr<proxy_subscriber> replaced = std::move(slot);
  slot = std::move(record);
  return true;
}

error_t notification::admit_proxy(const kavrone::connection& peer, const std::string& id) const {
  const auto held = proxy_subscribers_.find(id);
  if (held != proxy_subscribers_.end()) return held->second->peer == peer.id() ? error_t::ok : error_t::conflict;
  const auto count = proxy_counts_.find(peer.id());
  if (count != proxy_counts_.end() && count->second >= max_peer_subscriptions()) return error_t::limit;
  return error_t::ok;
}

void notification::unsubscribe_proxy(const std::string& id) {
  const auto it = proxy_subscribers_.find(id);
  KCHECK_RETURN(it != proxy_subscribers_.end());
  // The record goes after the table entry: its handles' cleanups may run code that looks
  // at the table.
  const std::shared_ptr<proxy_subscriber> record = std::move(it->second);
  proxy_subscribers_.erase(it);
  shrink_if_sparse(proxy_subscribers_);
  const auto count = proxy_counts_.find(record->peer);
  if (count != proxy_counts_.end() && --count->second == 0) {
    proxy_counts_.erase(count);
    shrink_if_sparse(proxy_counts_);
  }
}

void notification::subscribe_local(std::uint64_t source, const std::string& event, handler_fn handler,
                                   reply_fn reply) {
  if (!handler) {
    KLOG_ERROR("empty handler for %", event);
    if (reply) reply(scoped_operation());
    return;
  }
  auto record = std::make_shared<local_subscriber>();
  record->source = source;
  record->event = event;
  record->handler = std::move(handler);
  record->oid = next_oid_++;
  event_subscribers& entry = local_subscribers_[event];
  entry.list.push_back(record);
  ++entry.active;

  if (reply) {
    // The handle holds the record, not its place in the table: releasing it costs a lookup
    // of the event, and the next delivery of the event drops the inactive record (or the
    // entry goes with its last active record).
    reply(scoped_operation([this, record] { end_local(*record); }));
  }

  if (event != subscribe_event) {
    any announcement;
    announcement["subscription_oid"] = static_cast<std::int64_t>(record->oid);
    announcement["source_oid"] = static_cast<std::int64_t>(source);
    announcement["event"] = event;
    publish(local_resource(), 0, announcement_source, subscribe_event, announcement);
  }
}

void notification::publish(const uri& resource, std::uint64_t subscription_oid, std::uint64_t source_oid,
                           const std::string& event, const any& data) {
  publish(resource, subscription_oid, source_oid, event, any(data));
}

void notification::publish(const uri& resource, std::uint64_t subscription_oid, std::uint64_t source_oid,
                           const std::string& event, any&& data) {
  if (resource.scheme != "notification") return;
  if (!is_local(resource)) {
    publish_remote(resource, subscription_oid, source_oid, event, data);
    return;
  }
  if (local_subscribers_.find(event) == local_subscribers_.end()) return;
  runloop::shared().dispatch([this, subscription_oid, source_oid, event, data = std::move(data)] {
    deliver(subscription_oid, source_oid, event, data);
  });
}

void notification::deliver(std::uint64_t subscription_oid, std::uint64_t source_oid, const std::string& event,
                           const any& data) {
  const auto entry = local_subscribers_.find(event);
  if (entry == local_subscribers_.end()) return;
  // A reference into the map stays valid while handlers subscribe (map elements never move),
  // and entries are not erased while a delivery runs.
  subscriber_list& live = entry->second.list;
  struct delivery_scope {
    notification& service;
    explicit delivery_scope(notification& s) : service(s) { ++service.delivering_; }
    ~delivery_scope() {
      if (--service.delivering_ == 0) service.erase_emptied();
    }
    delivery_scope(const delivery_scope&) = delete;
    delivery_scope& operator=(const delivery_scope&) = delete;
  } scope(*this);

  // Handlers may subscribe, publish, release handles or even deliver while this walk runs,
  // so it walks a snapshot: subscriptions made meanwhile wait for the next delivery, and
  // ended records are taken out of the live list afterwards, by identity.
  bool ended = false;
  if (subscription_oid != 0) {
    const auto target = std::find_if(live.begin(), live.end(),
                                     [subscription_oid](const auto& r) { return r->oid == subscription_oid; });
    if (target == live.end()) return;
    const std::shared_ptr<local_subscriber> record = *target;
    if (record->active && !record->handler(data)) end_local(*record);
    ended = !record->active;
  } else {
    const subscriber_list snapshot = live;
    for (const auto& record : snapshot) {
      if (!record->active) {
        ended = true;
        continue;
      }
      if (record->source != 0 && record->source != source_oid) continue;
      if (!record->handler(data)) {
        end_local(*record);
        ended = true;
      }
    }
  }
  if (ended) std::erase_if(live, [](const auto& r) { return !r->active; });
}

void notification::end_local(local_subscriber& record) {
  if (!record.active) return;
  record.active = false;
  const auto entry = local_subscribers_.find(record.event);
  if (entry == local_subscribers_.end()) return;
  if (--entry->second.active != 0) {
    drop_ended(entry->second);
    return;
  }
  if (delivering_ > 0) {
    emptied_.push_back(record.event);
    return;
  }
  // The records go after the entry: their handlers' captures may hold handles whose
  // cleanups come back here.
  const subscriber_list doomed = std::move(entry->second.list);
  local_subscribers_.erase(entry);
  shrink_if_sparse(local_subscribers_);
}

void notification::drop_ended(event_subscribers& subscribers) {
  // An event that is seldom delivered (the sleep event) would otherwise keep every ended
  // record until its next delivery. Dropped once they are half the list, so each release
  // costs constant time on average; never during a delivery, which walks the list.
  subscriber_list& list = subscribers.list;
  if (delivering_ > 0 || list.size() < 2 * subscribers.active + 16) return;
  const auto ended = std::stable_partition(list.begin(), list.end(), [](const auto& r) { return r->active; });
  // Destroyed after the list is whole again: their handlers' captures may hold handles whose
  // cleanups come back here.
  const subscriber_list doomed(std::make_move_iterator(ended), std::make_move_iterator(list.end()));
  list.erase(ended, list.end());
}

void notification::erase_emptied() {
  // Taken first, and each entry's records dropped after its erasure: the records' handlers'
  // captures may hold handles whose cleanups end other subscriptions.
  const std::vector<std::string> events = std::exchange(emptied_, {});
  for (const auto& event : events) {
    const auto entry = local_subscribers_.find(event);
    if (entry == local_subscribers_.end() || entry->second.active != 0) continue;
    const subscriber_list doomed = std::move(entry->second.list);
    local_subscribers_.erase(entry);
  }
  shrink_if_sparse(local_subscribers_);
}

}  // namespace kavrone
