/*
 * Defines the service type names the program works with and the order that sorts them. Each
 * accessor builds its name on first use and then returns a reference to that same object, and the
 * two sets are filled from these accessors, also on first use. Sorting ignores ASCII letter case,
 * so spellings that differ only in case count as one type.
 */
#include "libolvane/service_type.h"

#include <algorithm>
#include <string>

namespace olvane {

namespace {

// <0, 0 or >0 as `a` sorts before, with or after `b`, ASCII letter case aside.
int compare_folded(const std::string& a, const std::string& b) noexcept {
  const auto fold = [](char c) {
    // Unsigned, so that bytes above 127 sort after ASCII instead of turning negative; 'H' (72)
    // becomes 104, the same as 'h'.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + 32) : byte;
  };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]) ? -1 : 1;
  }
  // With the common part equal, the shorter text sorts first: "_ipp" comes before "_ipps".
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The text is built before the name is shared, so that readers on other threads never
// write its cache.
dns::dname make(const char* text) {
  dns::dname name(text);
  name.to_string();
  return name;
}

}  // namespace

bool service_type_order::operator()(const dns::dname& a, const dns::dname& b) const noexcept {
  // The number of parts decides before any text is compared, which also keeps the index within
  // both names in the loop.
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    const int order = compare_folded(a[i], b[i]);
    if (order != 0) return order < 0;
  }
  return false;
}

#define OLVANE_SERVICE_TYPE(accessor, text)     \
  const dns::dname& service_types::accessor() { \
    static const dns::dname name = make(text); \
    return name;                                \
  }

OLVANE_SERVICE_TYPE(agent_type, "_olvane-agent._tcp")
OLVANE_SERVICE_TYPE(airplay_type, "_airplay._tcp")
OLVANE_SERVICE_TYPE(airprint_type, "_ipp._tcp.")
OLVANE_SERVICE_TYPE(beacon_configurator_type, "_olvane-beacon-configurator._tcp")
OLVANE_SERVICE_TYPE(directory_provider_type, "_olvane-directory-provider._tcp")
OLVANE_SERVICE_TYPE(dns_configurator_type, "_olvane-dns-configurator._tcp")
OLVANE_SERVICE_TYPE(http_type, "_http._tcp")
OLVANE_SERVICE_TYPE(legacy_type, "_olvane._tcp")
OLVANE_SERVICE_TYPE(master_type, "_olvane-master._tcp")
OLVANE_SERVICE_TYPE(meta_service_type, "_dns-meta-service._udp.")
OLVANE_SERVICE_TYPE(print_provider_type, "_olvane-print-provider._tcp")
OLVANE_SERVICE_TYPE(repeater_type, "_olvane-repeater._tcp")

#undef OLVANE_SERVICE_TYPE

const service_type_set& service_types::internal_types() {
  // The first four are also the whole of role_types(), so a role's type belongs in both lists.
  static const service_type_set types{
      legacy_type(),           master_type(),           repeater_type(),         agent_type(),
      directory_provider_type(), print_provider_type(), dns_configurator_type(), beacon_configurator_type()};
  return types;
}

const service_type_set& service_types::role_types() {
  static const service_type_set types{legacy_type(), master_type(), repeater_type(), agent_type()};
  return types;
}

}  // namespace olvane
