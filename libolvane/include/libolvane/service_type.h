#pragma once
// The DNS-SD service types the system handles itself, and its two groups of them. The
// service class takes these over as its own statics (olvane::service::agent_type() ...), so
// stored types, browsers and advertisers all compare against the same names.
//
// Each name is parsed once, on first use (thread-safe), its text built before it is
// returned, and kept for the life of the process, so it may be read from any thread.

#include <cstddef>
#include <set>

#include "libdns/dname.h"

namespace olvane {

// Orders names label by label ignoring ASCII letter case, so that membership in a set
// ordered by it agrees with dns::dname equality ("_OLVANE._tcp" is the legacy type).
struct service_type_order {
  bool operator()(const dns::dname& a, const dns::dname& b) const noexcept;
};

using service_type_set = std::set<dns::dname, service_type_order>;

class service_types {
public:
  static const dns::dname& agent_type();                    // "_olvane-agent._tcp"
  static const dns::dname& airplay_type();                  // "_airplay._tcp"
  static const dns::dname& airprint_type();                 // "_ipp._tcp.", also the printer type
  static const dns::dname& beacon_configurator_type();      // "_olvane-beacon-configurator._tcp"
  static const dns::dname& directory_provider_type();       // "_olvane-directory-provider._tcp"
  static const dns::dname& dns_configurator_type();         // "_olvane-dns-configurator._tcp"
  static const dns::dname& http_type();                     // "_http._tcp"
  static const dns::dname& legacy_type();                   // "_olvane._tcp"
  static const dns::dname& master_type();                   // "_olvane-master._tcp"
  static const dns::dname& meta_service_type();             // "_dns-meta-service._udp."
  static const dns::dname& print_provider_type();           // "_olvane-print-provider._tcp"
  static const dns::dname& repeater_type();                 // "_olvane-repeater._tcp"

  // The system's own types (legacy, master, repeater, agent, directory provider, print
  // provider, DNS configurator, beacon configurator): no discovery and no default rule is
  // made for them, and the daemon refreshes its own services of these types.
  static const service_type_set& internal_types();
  // The role types (legacy, master, repeater, agent).
  static const service_type_set& role_types();

  // Whether `type` is in internal_types() / role_types(), by domain-name equality.
  static bool is_internal_type(const dns::dname& type) { return internal_types().count(type) != 0; }
  static bool is_role_type(const dns::dname& type) { return role_types().count(type) != 0; }
};

}  // namespace olvane
