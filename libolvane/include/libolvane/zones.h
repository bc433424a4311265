#pragma once
// The system's fixed DNS names, in one place so that every component that writes or serves
// them agrees.

#include <string>
#include <string_view>

namespace olvane::zones {

// The system's own DNS-SD zone; a host in it is "<machine>." + dnssd_zone (three labels).
inline constexpr std::string_view dnssd_zone = "dnssd.olvane.";
// The first name server of the system's server zone; resolving it tells whether a wide-area
// zone is reachable.
inline constexpr std::string_view wide_area_name_server = "ns1.dnssd.olvane.";
// The public wildcard domain: "<a>-<b>-<c>-<d>." + public_domain() resolves to a.b.c.d. It also
// carries the sites' remote-access names ("<site>." + public_domain()). It is an outside
// service, so it is the setting OLVANE_PUBLIC_DOMAIN (settings.h), empty (off) unless set.
std::string public_domain();

}  // namespace olvane::zones
