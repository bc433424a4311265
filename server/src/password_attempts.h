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

#include "failure_window.h"
#include "kavrone/ip.h"

namespace server {

class password_attempts {
public:
  using table = failure_window<kavrone::ip::address>;
  using clock = table::clock;
  using now_function = table::now_function;

  static constexpr std::size_t max_failures = table::max_failures;
  static constexpr std::chrono::seconds window = table::window;
  static constexpr std::size_t default_capacity = table::default_capacity;

  explicit password_attempts(now_function now = clock::now, std::size_t capacity = default_capacity)
      : table_(std::move(now), capacity) {}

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
  void failed(const kavrone::ip::address& from) { table_.failed(key_of(from)); }

  // Addresses held (tests).
  std::size_t size() const noexcept { return table_.size(); }

private:
  static kavrone::ip::address key_of(const kavrone::ip::address& from);

  table table_;
};

}  // namespace server
