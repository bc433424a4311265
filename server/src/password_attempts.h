#pragma once
// Failed password checks per caller address, so that a client cannot try passwords at the
// speed of the network: past max_failures failures within the last window, an address's
// next checks are refused without being made, until its oldest failure leaves the window.
// One table serves every check of a process (the administrator password change and the
// logins), so that a guesser gains nothing by changing method.
//
// IPv6 callers count by their /64 prefix (a host usually holds a whole one), IPv4-mapped
// IPv6 ones as their IPv4 address. The table holds at most `capacity` addresses: idle ones
// are forgotten first, then the one that failed longest ago.
//
// Run-loop thread only.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>

#include "kavrone/ip.h"

namespace server {

class password_attempts {
public:
  using clock = std::chrono::steady_clock;
  using now_function = std::function<clock::time_point()>;

  static constexpr std::size_t max_failures = 10;
  static constexpr std::chrono::seconds window{60};
  static constexpr std::size_t default_capacity = 4096;

  explicit password_attempts(now_function now = clock::now, std::size_t capacity = default_capacity);

  // The table of this process, on the steady clock.
  static password_attempts& shared();

  // The address a check is counted against: the peer of the RPC request being dispatched
  // (HTTP POST /rpcbridge included), else `fallback` (a caller in this process that names
  // its client).
  static kavrone::ip::address caller(const kavrone::ip::address& fallback = kavrone::ip::address());

  // Whether a check for `from` may be made now. A refusal logs one WARNING naming the
  // address per window.
  bool admit(const kavrone::ip::address& from);
  // Counts a failed check of `from`.
  void failed(const kavrone::ip::address& from);

  // Addresses held (tests).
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

  static kavrone::ip::address key_of(const kavrone::ip::address& from);
  // Drops the failures that left the window; true when nothing worth keeping remains.
  static bool expire(entry& e, clock::time_point now);
  // Room for one more address.
  void make_room(clock::time_point now);

  now_function now_;
  std::size_t capacity_;
  std::map<kavrone::ip::address, entry> table_;
};

}  // namespace server
