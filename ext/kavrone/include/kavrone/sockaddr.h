#pragma once
// Endpoints to and from the platform's socket address structure, for the TCP socket, the
// acceptor and the UDP socket.

#include <sys/socket.h>

#include "kavrone/ip.h"

namespace kavrone::ip {

// Zeroes the structure, then fills in family, address and port (network order) for a v4
// or v6 endpoint. An endpoint without an address type leaves family 0, which the socket
// calls refuse. Flow information and scope stay zero.
void to_sockaddr(const endpoint& from, sockaddr_storage& to) noexcept;

// AF_INET and AF_INET6 fill `to` (the v6 scope identifier is dropped); any other family
// leaves it as it was.
void from_sockaddr(const sockaddr_storage& from, endpoint& to) noexcept;

}  // namespace kavrone::ip
