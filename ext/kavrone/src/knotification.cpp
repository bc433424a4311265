#include "kavrone/notification.h"

#include <algorithm>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/runloop.h"

namespace kavrone {

namespace {

bool is_local(const uri& resource) { return resource.host == "local"; }

// The source oid of the subscription announcements.
constexpr std::uint64_t announcement_source = 1;

}  // namespace

notification& notification::shared() {
  // Never destroyed: queued deliveries and handle cleanups may reach it during exit.
  static notification* const instance = std::make_unique<notification>(construct_key{}).release();
  return *instance;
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
  // Subscriptions on other processes travel over RPC, which this process does not offer
  // yet: the subscriber learns it from the empty handle.
  KLOG_WARNING("no remote notification service for %", resource);
  if (reply) reply(scoped_operation());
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
  local_subscribers_[event].push_back(record);

  if (reply) {
    // The handle holds the record, not the table: releasing it is constant time, and the
    // next delivery of the event drops the inactive record.
    reply(scoped_operation([record] { record->active = false; }));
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
  if (resource.scheme != "notification") return;
  if (!is_local(resource)) {
    // Publishing to other processes comes with the RPC layer; until then nothing leaves.
    KLOG_WARNING("no remote notification service for %", resource);
    return;
  }
  if (local_subscribers_.find(event) == local_subscribers_.end()) return;
  runloop::shared().dispatch([this, subscription_oid, source_oid, event, data] {
    deliver(subscription_oid, source_oid, event, data);
  });
}

void notification::deliver(std::uint64_t subscription_oid, std::uint64_t source_oid, const std::string& event,
                           const any& data) {
  const auto entry = local_subscribers_.find(event);
  if (entry == local_subscribers_.end()) return;
  // A reference into the map stays valid while handlers subscribe (map elements never move),
  // and entries are never erased.
  subscriber_list& live = entry->second;

  // Handlers may subscribe, publish, release handles or even deliver while this walk runs,
  // so it walks a snapshot: subscriptions made meanwhile wait for the next delivery, and
  // ended records are taken out of the live list afterwards, by identity.
  bool ended = false;
  if (subscription_oid != 0) {
    const auto target = std::find_if(live.begin(), live.end(),
                                     [subscription_oid](const auto& r) { return r->oid == subscription_oid; });
    if (target == live.end()) return;
    const std::shared_ptr<local_subscriber> record = *target;
    if (record->active && !record->handler(data)) record->active = false;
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
        record->active = false;
        ended = true;
      }
    }
  }
  if (ended) std::erase_if(live, [](const auto& r) { return !r->active; });
}

}  // namespace kavrone
