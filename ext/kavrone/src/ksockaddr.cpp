/*
 * Converts between the library's endpoint and the system's socket address, for IPv4 and IPv6. The
 * port changes byte order on the way, while address bytes are copied unswapped.
 */
#include "kavrone/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kavrone::ip {

void to_sockaddr(const endpoint& from, sockaddr_storage& to) noexcept {
  // An address that is neither v4 nor v6 leaves this all zero, so its family reads AF_UNSPEC.
  std::memset(&to, 0, sizeof to);
  if (from.address.is_v4()) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(to);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, from.address.bytes().data(), 4);
    v4.sin_port = htons(from.port);
  } else if (from.address.is_v6()) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(to);
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, from.address.bytes().data(), 16);
    v6.sin6_port = htons(from.port);
  }
}

// With another family `to` keeps its old value, so callers set a default first.
void from_sockaddr(const sockaddr_storage& from, endpoint& to) noexcept {
  if (from.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    to = endpoint(address(v4.sin_addr), ntohs(v4.sin_port));
  } else if (from.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    to = endpoint(address(v6.sin6_addr), ntohs(v6.sin6_port));
  }
}

}  // namespace kavrone::ip
