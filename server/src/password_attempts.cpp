#include "password_attempts.h"

#include <iterator>
#include <string>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/rpc.h"

namespace server {

password_attempts::password_attempts(now_function now, std::size_t capacity)
    : now_(std::move(now)), capacity_(capacity == 0 ? 1 : capacity) {}

password_attempts& password_attempts::shared() {
  static password_attempts attempts;
  return attempts;
}

kavrone::ip::address password_attempts::caller(const kavrone::ip::address& fallback) {
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  // A request from no socket shows 0.0.0.0: its client is the one the caller names.
  if (origin != nullptr && !origin->peer.address.is_unspecified()) return origin->peer.address;
  return fallback;
}

kavrone::ip::address password_attempts::key_of(const kavrone::ip::address& from) {
  if (!from.is_v6()) return from;
  const auto& b = from.bytes();
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (std::size_t i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) return kavrone::ip::address(std::to_string(b[12]) + "." + std::to_string(b[13]) + "." +
                                          std::to_string(b[14]) + "." + std::to_string(b[15]));
  static const kavrone::ip::address prefix_64("ffff:ffff:ffff:ffff::");
  return from & prefix_64;
}

bool password_attempts::expire(entry& e, clock::time_point now) {
  while (e.count > 0 && now - e.failures[e.first] >= window) {
    e.first = (e.first + 1) % max_failures;
    --e.count;
  }
  return e.count == 0 && (!e.has_warned || now - e.warned >= window);
}

bool password_attempts::admit(const kavrone::ip::address& from) {
  const auto found = table_.find(key_of(from));
  if (found == table_.end()) return true;
  const auto now = now_();
  entry& e = found->second;
  if (expire(e, now)) {
    table_.erase(found);
    return true;
  }
  if (e.count < max_failures) return true;
  if (!e.has_warned || now - e.warned >= window) {
    e.warned = now;
    e.has_warned = true;
    KLOG_WARNING("refusing password checks from %: % failed within a minute", from, max_failures);
  }
  return false;
}

void password_attempts::failed(const kavrone::ip::address& from) {
  const auto now = now_();
  const kavrone::ip::address key = key_of(from);
  auto found = table_.find(key);
  if (found == table_.end()) {
    make_room(now);
    found = table_.emplace(key, entry()).first;
  }
  entry& e = found->second;
  expire(e, now);
  // A full ring forgets its oldest failure: the window still holds max_failures of them.
  if (e.count == max_failures) {
    e.first = (e.first + 1) % max_failures;
    --e.count;
  }
  e.failures[(e.first + e.count) % max_failures] = now;
  ++e.count;
}

void password_attempts::make_room(clock::time_point now) {
  if (table_.size() < capacity_) return;
  for (auto it = table_.begin(); it != table_.end();) it = expire(it->second, now) ? table_.erase(it) : std::next(it);
  if (table_.size() < capacity_) return;
  // Every address failed within the window: the one that failed longest ago goes.
  auto oldest = table_.begin();
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    if (it->second.count == 0) {
      oldest = it;
      break;
    }
    if (it->second.latest() < oldest->second.latest()) oldest = it;
  }
  table_.erase(oldest);
}

}  // namespace server
