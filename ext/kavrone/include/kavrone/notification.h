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
//             kavrone::notification::oid_of(this), "ip_tcp_socket_close_event", kavrone::any::null());
//
// A subscription ends when the last copy of its handle is released (it is dropped at the
// next delivery of its event, without its handler being called) or when its handler
// answers false. Without a reply callable no handle exists and only the handler's answer
// ends it.
//
// Sources and subscriptions are named by oids (unsigned 64-bit, 0 = none): a publisher
// passes its own address through oid_of, a changed row its oid, a publisher without a
// meaningful source 0. Every local subscription, except one to
// "notification_subscribe_event" itself, is announced by publishing
// "notification_subscribe_event" (source oid 1) with {"subscription_oid", "source_oid",
// "event"}, so that a publisher that keeps state can send it to the newcomer alone by
// publishing with that subscription oid.
//
// Everything here runs on the run-loop thread; there is no lock. Other threads dispatch to
// the loop and publish from there.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/scoped_operation.h"
#include "kavrone/uri.h"

namespace kavrone {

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

  // The process-wide service, created on the first call and never destroyed.
  static notification& shared();

  // "notification://local", parsed once.
  static const uri& local_resource();
  // The source oid of an object that publishes under its own address.
  static std::uint64_t oid_of(const void* object) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
  }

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

  // One delivery now, in the calling task: what the task queued by publish runs.
  void deliver(std::uint64_t subscription_oid, std::uint64_t source_oid, const std::string& event,
               const any& data);

  // The local branch of subscribe.
  void subscribe_local(std::uint64_t source, const std::string& event, handler_fn handler, reply_fn reply);

  // For make_unique inside shared() only.
  struct construct_key {
    explicit construct_key() = default;
  };
  explicit notification(construct_key) {}
  notification(const notification&) = delete;
  notification& operator=(const notification&) = delete;

private:
  using subscriber_list = std::vector<std::shared_ptr<local_subscriber>>;

  // Entries are made by the first subscription to an event and never removed; lists keep
  // subscription order. Elements of an unordered_map keep their address when it grows, so
  // a delivery may hold a reference to its list while handlers subscribe.
  std::unordered_map<std::string, subscriber_list> local_subscribers_;
  // Oids are never reused within the process, so a targeted publish queued for a
  // subscription that has since ended cannot reach a newer one.
  std::uint64_t next_oid_ = 1;
};

}  // namespace kavrone
