#pragma once
// How the portable ARP code reaches the platform's neighbour resolution.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kavrone/ip.h"

namespace kavrone::detail {

// What one blocking look-up found. `failure` is empty on success; then `length` is the
// length of the link-layer address the system reported, of which at most the first
// eight bytes are in `bytes`.
struct neighbour_answer {
  std::string failure;
  std::size_t length = 0;
  std::array<std::uint8_t, 8> bytes{};
};

// Blocks the calling thread (never the run-loop thread) until the system has resolved
// the IPv4 target, has given up on it, or `limit` has passed. Touches no state of the
// library besides its own system handles.
neighbour_answer resolve_neighbour(const ip::address& target, std::chrono::milliseconds limit);

}  // namespace kavrone::detail
