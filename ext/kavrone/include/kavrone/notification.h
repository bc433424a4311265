#pragma once
// Publish/subscribe of named events with a kavrone::any payload.
//
// The resource "notification://local" is this process: a publish queues one run-loop task,
// and that task hands the payload to each matching subscriber, in subscription order. A
// handler therefore never runs inside its publisher's call stack, and two publishes are
// delivered in the order they were made.
//
//   auto& n = kavrone::notification::shared();
//   kavrone::scoped_operation sub;
//   n.subscribe(kavrone::notification::local_resource(), 0, "ip_tcp_socket_close_event",
//               [](const kavrone::any&) { ...; return true; },     // false ends it
//               [&sub](kavrone::scoped_operation op) { sub = std::move(op); });
//   n.publish(kavrone::notification::local_resource(), 0,
//             socket.serial(), "ip_tcp_socket_close_event", kavrone::any::null());
//
// A subscription ends when the last copy of its handle is released (it is dropped at the
// next delivery of its event, without its handler being called) or when its handler
// answers false. Without a reply callable no handle exists and only the handler's answer
// ends it.
//
// Sources and subscriptions are named by oids (unsigned 64-bit, 0 = none): a connection
// passes its source_oid(), a socket its serial(), a changed row its oid, a publisher that
// nobody filters by source its own address through oid_of, one without a meaningful
// source 0. Every local subscription, except one to
// "notification_subscribe_event" itself, is announced by publishing
// "notification_subscribe_event" (source oid 1) with {"subscription_oid", "source_oid",
// "event"}, so that a publisher that keeps state can send it to the newcomer alone by
// publishing with that subscription oid.
//
// Any other host names another process, reached over JSON-RPC on a WebSocket
// ("jsonrpc+wss://host:port/notification", built from the resource): subscribe sends
// "/notification/subscribe" on a connection of its own and hands the reply a handle once the
// peer has accepted (an empty one when it refused or could not be reached); releasing that
// handle sends "/notification/unsubscribe" and closes the connection. publish sends
// "/notification/publish", which the peer delivers at once. Every process serves the other
// side: GET "/notification" on the HTTP server upgrades to WebSocket, and the four methods
// are bound in the RPC manager, so a peer may subscribe on any RPC endpoint; its events are
// forwarded as "/notification/notify" in that endpoint's encoding until it unsubscribes or
// its connection closes.
//
// What a peer may do is bounded, since any peer may reach the endpoint:
//  - it cannot publish the events that the process raises about itself (row changes,
//    connection and socket closes, sleep, subscription announcements, machine and proxy
//    changes; see is_process_event): its "/notification/publish" of one is dropped;
//  - forwarded payloads have the members that log lines hide (json::is_secret_name)
//    replaced by "***";
//  - a subscription id belongs to the connection that made it: a subscribe or unsubscribe
//    with another connection's id is refused (-32015), and a connection holds at most
//    max_peer_subscriptions() subscriptions (-32009 beyond);
//  - a forward ("/notification/notify") counts only on the connection of its subscription.
//
// Everything here runs on the run-loop thread; there is no lock. Other threads dispatch to
// the loop and publish from there.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/scoped_operation.h"
#include "kavrone/uri.h"

namespace kavrone {

class connection;
namespace rpc {
class connection;
}

class notification {
public:
  using handler_fn = std::function<bool(const any& payload)>;
  using reply_fn = std::function<void(scoped_operation)>;

  // The event announcing each new local subscription.
  static constexpr const char* subscribe_event = "notification_subscribe_event";

  struct local_subscriber {
    std::uint64_t source = 0;  // 0 accepts every source
    std::string event;
    handler_fn handler;  // never empty
    bool active = true;  // cleared when the subscription's handle is released
    std::uint64_t oid = 0;
  };

  // This process's subscription on another process.
  struct remote_subscriber {
    uri resource;
    // Built for this subscription alone; closed when it ends.
    std::shared_ptr<rpc::connection> connection;
    std::string oid;  // the subscription id, a uuid text
    std::uint64_t source = 0;
    std::string event;
    handler_fn handler;  // its answer is ignored: only the handle ends the subscription
  };

  // Another process's subscription on this one. Only the service's table holds it, and the
  // two local subscriptions refer to it weakly: removing it from the table releases both
  // handles, so nothing more is forwarded.
  struct proxy_subscriber {
    scoped_operation event_operation;  // forwards the event to the peer
    scoped_operation close_operation;  // watches the peer's connection
    std::string oid;
    std::string peer;  // the id of the connection that made it, its only owner
  };

  // Writes a message to a peer in its endpoint's encoding (close = false for anything but a
  // final response): what the RPC manager offers as the origin's sender.
  using forward_fn = std::function<void(any& message, bool close)>;

  // The process-wide service, created on the first call and never destroyed. The first
  // call also queues a run-loop task that binds GET "/notification" on the HTTP server and
  // the four methods in the RPC manager (creating either if it does not exist yet); the
  // loop runs it before it reads any socket.
  static notification& shared();

  // "notification://local", parsed once.
  static const uri& local_resource();
  // The source oid of an object that publishes under its own address. Sources reach peers
  // in the subscription announcements, so a publisher that subscribers filter by source
  // (connections, sockets) uses a number of its own instead.
  static std::uint64_t oid_of(const void* object) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
  }

  // True for the events that only this process raises about itself, which no peer may
  // publish.
  static bool is_process_event(std::string_view event) noexcept;

  // How many subscriptions one peer connection may hold at once; 1024 unless set. Any
  // thread may set it; it applies to the subscriptions made afterwards. 0 is taken as 1.
  static void set_max_peer_subscriptions(std::size_t count) noexcept;
  static std::size_t max_peer_subscriptions() noexcept;

  // A resource whose scheme is not "notification" is refused (ERROR "bad resource: %")
  // and the reply, when set, receives an empty handle; so does an empty handler. On the
  // local resource the reply, when set, is called before subscribe returns.
  void subscribe(const uri& resource, std::uint64_t source, const std::string& event, handler_fn handler,
                 reply_fn reply);

  // subscription_oid 0 reaches every subscriber of the event whose source filter accepts
  // source_oid; any other value reaches that subscription only, whatever its filter. An
  // event nobody ever subscribed to is dropped here; a resource whose scheme is not
  // "notification" too.
  void publish(const uri& resource, std::uint64_t subscription_oid, std::uint64_t source_oid,
               const std::string& event, const any& data);
  // The same, taking the payload over instead of copying it.
  void publish(const uri& resource, std::uint64_t subscription_oid, std::uint64_t source_oid,
               const std::string& event, any&& data);

  // One delivery now, in the calling task: what the task queued by publish runs.
  void deliver(std::uint64_t subscription_oid, std::uint64_t source_oid, const std::string& event,
               const any& data);

  // The local branch of subscribe.
  void subscribe_local(std::uint64_t source, const std::string& event, handler_fn handler, reply_fn reply);

  // The remote branch of subscribe: `reply` is required and called later, once.
  void subscribe_remote(const uri& resource, std::uint64_t source, const std::string& event, handler_fn handler,
                        reply_fn reply);
  // The remote branch of publish, on a connection of its own. The connection is held until
  // its send has completed and for one RPC request time-out after (a completed send does not
  // prove the peer has read it), then closed; there is no acknowledgement.
  void publish_remote(const uri& resource, std::uint64_t subscription_oid, std::uint64_t source_oid,
                      const std::string& event, const any& data);
  // One payload forwarded by a peer for the remote subscription `id`; an unknown id is
  // logged and ignored.
  void notify(const std::string& id, const std::string& event, const any& data);
  // Creates (or replaces) the peer's subscription `id`: the event is forwarded through
  // `forward` while `peer` is open. A null peer or an empty forward creates nothing
  // (false), nor does an id that another connection holds or a peer at its limit.
  bool subscribe_proxy(const std::shared_ptr<kavrone::connection>& peer, forward_fn forward, const std::string& id,
                       std::uint64_t source, const std::string& event);
  // Ends the subscription `id`, whoever holds it; an unknown id is logged.
  void unsubscribe_proxy(const std::string& id);

  // The connection URI of a remote resource: scheme "jsonrpc+wss", path "/notification",
  // the rest unchanged.
  static uri peer_uri(const uri& resource);

  // Table sizes and membership (tests and statistics).
  std::size_t remote_subscriber_count() const noexcept { return remote_subscribers_.size(); }
  std::size_t proxy_subscriber_count() const noexcept { return proxy_subscribers_.size(); }
  bool has_proxy_subscriber(const std::string& id) const { return proxy_subscribers_.count(id) != 0; }
  // Events with a local subscriber list, and peer connections holding subscriptions.
  std::size_t local_event_count() const noexcept { return local_subscribers_.size(); }
  std::size_t proxy_peer_count() const noexcept { return proxy_counts_.size(); }

  // For make_unique inside shared() only.
  struct construct_key {
    explicit construct_key() = default;
  };
  explicit notification(construct_key) {}
  notification(const notification&) = delete;
  notification& operator=(const notification&) = delete;

private:
  using subscriber_list = std::vector<std::shared_ptr<local_subscriber>>;
  struct event_subscribers {
    subscriber_list list;  // subscription order; ended records until a delivery or drop_ended
    std::size_t active = 0;
  };

  // The HTTP endpoint and the RPC methods of the serving side.
  void bind_remote_service();
  // Whether `peer` may create or replace the subscription `id`: ok, conflict or limit.
  error_t admit_proxy(const kavrone::connection& peer, const std::string& id) const;
  // Clears the record's flag once; the event's entry goes when its last active record ends
  // (after the delivery in progress, if any), so that names nobody listens to any more
  // hold no memory.
  void end_local(local_subscriber& record);
  void drop_ended(event_subscribers& subscribers);
  void erase_emptied();

  // Entries are made by the first subscription to an event and erased when none of their
  // records is active, never during a delivery; lists keep subscription order. Elements of
  // an unordered_map keep their address when it grows, so a delivery may hold a reference
  // to its list while handlers subscribe.
  std::unordered_map<std::string, event_subscribers> local_subscribers_;
  int delivering_ = 0;
  std::vector<std::string> emptied_;  // events whose last record ended during a delivery
  // Oids are never reused within the process, so a targeted publish queued for a
  // subscription that has since ended cannot reach a newer one.
  std::uint64_t next_oid_ = 1;
  std::unordered_map<std::string, std::shared_ptr<remote_subscriber>> remote_subscribers_;
  std::unordered_map<std::string, std::shared_ptr<proxy_subscriber>> proxy_subscribers_;
  // Subscriptions held, by peer connection id.
  std::unordered_map<std::string, std::size_t> proxy_counts_;
};

}  // namespace kavrone
