#pragma once
// The server's roles and their default TCP ports.

#include <cstdint>
#include <ostream>
#include <string>

namespace olvane {

enum class role : std::int32_t {
  none = 0,
  master = 1,
  repeater = 2,
  agent = 3,
  // A program without a role (the helper).
  unknown = 4,
};

// "master", "repeater", "agent"; "unknown" for 0, 4 and any other value.
std::ostream& operator<<(std::ostream& os, role r);
// The text form from a process-wide table filled on first use; an empty text for 5 or more.
const std::string& to_string(role r);

// 9629 for the master, 9630 for the repeater, 9631 for the agent, 0 for anything else.
constexpr std::uint16_t default_port(role r) noexcept {
  switch (r) {
    case role::master:
      return 9629;
    case role::repeater:
      return 9630;
    case role::agent:
      return 9631;
    default:
      return 0;
  }
}

}  // namespace olvane
