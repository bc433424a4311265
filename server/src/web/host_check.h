#pragma once
// The Host check that keeps DNS rebinding away from what administers a role: a page of another
// site whose name an attacker points at this machine's address is same-origin with the role
// as far as the browser knows, but its requests still carry the attacker's name in "Host".
// Only requests whose Host names this machine may read the administration pages or change the
// mothership address.

#include <string>
#include <string_view>
#include <vector>

#include "kavrone/ip.h"

namespace server::web {

// What this machine is called and where it is reached, as the check compares them.
struct machine_names {
  std::string host_name;  // as the system gives it, with or without its domain
  std::vector<std::string> domains;  // the resolver's domains for the machine
  std::string mdns_name;  // "<name>.local."
  std::vector<kavrone::ip::address> addresses;  // its interfaces' addresses
  std::string public_domain;  // the public wildcard domain; empty when off
  std::string site_host;  // the site's remote-access host; empty when none
};

// Whether a Host header value (host, optionally ":port"; an IPv6 address in brackets) names
// the machine: one of its addresses (any of 127.0.0.0/8 and ::1 too), "localhost", its host
// name (alone, with its own domain, or its first label followed by one of its domains or by
// "local"), its mDNS name, "<a>-<b>-<c>-<d>." + the public domain for one of its IPv4
// addresses, or the site's remote-access host. Names compare without regard to letter case
// and to one trailing ".". The empty value, and anything that is not host[:port], names
// nothing.
bool host_names_machine(std::string_view host, const machine_names& names);

// The live names of this machine (the site's host only when `with_site` and the public domain
// is set: it comes from the object database).
machine_names this_machine(bool with_site);

// host_names_machine against this machine, as it is now. Run-loop thread.
bool host_names_this_machine(std::string_view host);

// Whether a file path of the web application belongs to its administration pages: the
// console, the status page and the repeater's admin page, wherever "." and ".." segments or
// doubled slashes in the path lead. Everything else (the landing page, the scripts, the
// style sheets, the notice page) is served whatever the Host.
bool is_administrative_path(std::string_view file_path);

}  // namespace server::web
