#pragma once
// Hardware (MAC) addresses of IPv4 hosts on the local network.
//
//   kavrone::arp::instance().resolve(kavrone::ip::address("192.0.2.7"),
//       [](kavrone::error_t status, const kavrone::mac::address& mac) { ... });
//
// The machine's own interface addresses are answered from machine::self() without any
// traffic. Any other address is looked up on a worker thread of its own: one datagram to
// the target makes the system resolve it, and the answer is read from the system's
// neighbour table. A host that never answers fails after a few seconds at most.

#include <functional>

#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/mac.h"

namespace kavrone {

class arp {
public:
  // error_t::ok and the address on success; error_t::internal_error and the zero address
  // on any failure.
  using reply_handler = std::function<void(error_t status, const mac::address& mac)>;

  // The process-wide resolver, created on the first call (from any thread) and never
  // destroyed.
  static arp& instance();

  virtual ~arp();

  // Call on the run-loop thread. The reply runs exactly once, on the run-loop thread, and
  // never before resolve has returned, not even when the answer is known at once. Each
  // call is a request of its own: two calls for one address each get their reply. An
  // address that is neither one of the machine's own nor a unicast IPv4 address (IPv6,
  // empty, broadcast, multicast, the unspecified address) fails without any traffic.
  virtual void resolve(const ip::address& target, reply_handler reply) = 0;

protected:
  arp() = default;
  arp(const arp&) = default;
  arp& operator=(const arp&) = default;
};

}  // namespace kavrone
