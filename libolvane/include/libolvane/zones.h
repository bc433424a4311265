#pragma once
// The system's fixed DNS names, in one place so that every component that writes or serves
// them agrees.

#include <string>
#include <string_view>

namespace olvane::zones {

// The system's own top-level zone, which holds the two zones below and is the only one the
// wide-area DNS-SD server transfers.
inline constexpr std::string_view top_zone = "olvane.";
// The server zone: the roles ("<role>." + server_zone, which the binder looks up) and the
// name server.
inline constexpr std::string_view server_zone = "server.olvane.";
// The system's own DNS-SD zone; a host in it is "<machine>." + dnssd_zone (three labels).
inline constexpr std::string_view dnssd_zone = "dnssd.olvane.";
// The first name server of the system's server zone; resolving it tells whether a wide-area
// zone is reachable. (Under dnssd_zone the same label would name a host, not the server.)
inline constexpr std::string_view wide_area_name_server = "ns1.server.olvane.";
// The public wildcard domain: "<a>-<b>-<c>-<d>." + public_domain() resolves to a.b.c.d. It also
// carries the sites' remote-access names ("<site>." + public_domain()). It is an outside
// service, so it is the setting OLVANE_PUBLIC_DOMAIN (settings.h), empty (off) unless set.
std::string public_domain();

}  // namespace olvane::zones
