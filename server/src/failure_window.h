#pragma once
// Failed checks per key within a sliding window, so that a guesser cannot try secrets at the
// speed of the network: past max_failures failures within the last window, a key's next
// checks are refused without being made, until its oldest failure leaves the window. The
// table holds at most `capacity` keys: idle ones are forgotten first, then the one that
// failed longest ago.
//
// Run-loop thread only.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <utility>

namespace server {

template <class Key>
class failure_window {
public:
  using clock = std::chrono::steady_clock;
  using now_function = std::function<clock::time_point()>;

  static constexpr std::size_t max_failures = 10;
  // The window's length unless the owner gives another.
  static constexpr std::chrono::seconds window{60};
  static constexpr std::size_t default_capacity = 4096;

  explicit failure_window(now_function now = clock::now, std::size_t capacity = default_capacity,
                          std::chrono::milliseconds length = window)
      : now_(std::move(now)), capacity_(capacity == 0 ? 1 : capacity), length_(length) {}

  // Whether a check under `key` may be made now. A refusal calls `warn` (its WARNING) once
  // per key and window.
  template <class Warn>
  bool admit(const Key& key, Warn&& warn) {
    const auto found = table_.find(key);
    if (found == table_.end()) return true;
    const auto now = now_();
    entry& e = found->second;
    if (expire(e, now)) {
      table_.erase(found);
      return true;
    }
    if (e.count < max_failures) return true;
    if (!e.has_warned || now - e.warned >= length_) {
      e.warned = now;
      e.has_warned = true;
      warn();
    }
    return false;
  }

  // Counts a failed check under `key`.
  void failed(const Key& key) {
    const auto now = now_();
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

  // Keys held (tests).
  std::size_t size() const noexcept { return table_.size(); }

private:
  struct entry {
    // The last failures, oldest at `first`; only `count` of them are set.
    std::array<clock::time_point, max_failures> failures{};
    std::size_t first = 0;
    std::size_t count = 0;
    clock::time_point warned{};
    bool has_warned = false;

    clock::time_point latest() const noexcept { return failures[(first + count - 1) % max_failures]; }
  };

  // Drops the failures that left the window; true when nothing worth keeping remains.
  bool expire(entry& e, clock::time_point now) const {
    while (e.count > 0 && now - e.failures[e.first] >= length_) {
      e.first = (e.first + 1) % max_failures;
      --e.count;
    }
    return e.count == 0 && (!e.has_warned || now - e.warned >= length_);
  }

  // Room for one more key.
  void make_room(clock::time_point now) {
    if (table_.size() < capacity_) return;
    for (auto it = table_.begin(); it != table_.end();) it = expire(it->second, now) ? table_.erase(it) : std::next(it);
    if (table_.size() < capacity_) return;
    // Every key failed within the window: the one that failed longest ago goes.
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

  now_function now_;
  std::size_t capacity_;
  std::chrono::milliseconds length_;
  std::map<Key, entry> table_;
};

}  // namespace server
