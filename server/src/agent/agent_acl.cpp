// Who may print to a printer: a service with an access list is open only to users carrying
// one of its tags. The check reads names, not bits, since a tag's name is its identity.

#include <string>
#include <vector>

#include "agent/agent.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/vocabulary.h"
#include "markers.h"

namespace server {

namespace {

// The names of a set's bits in bit order. A bit the vocabulary cannot name (a forgotten tag
// reads as "") names nothing anybody carries: it is left out rather than matched.
std::vector<std::string> tag_names(const olvane::bit_vector& set) {
  const auto& keys = olvane::tag_vocabulary::instance().keys();
  std::vector<std::string> names;
  set.for_each_bit([&](std::uint64_t bit) {
    if (bit < keys.size() && !keys[bit].empty()) names.push_back(keys[bit]);
  });
  return names;
}

std::string json_array(const std::vector<std::string>& names) {
  kavrone::any array = kavrone::any::array();
  for (const auto& name : names) array.push_back(kavrone::any(name));
  return kavrone::json::deflate(array);
}

}  // namespace

kavrone::error_t agent::check_acl(const olvane::service& s, const olvane::user& u) {
  KLOG_CAT(markers::agent, "service % (%), user % (%)", s.name, s.acl.count(), u.name(), u.display_name());
  kavrone::error_t result = kavrone::error_t::ok;
  if (!s.acl.none()) {
    const std::vector<std::string> acl = tag_names(s.acl);
    KLOG_CAT(markers::agent, "acl %", json_array(acl));
    result = kavrone::error_t::permission_denied;
    for (const std::string& tag : tag_names(u.tags)) {
      KLOG_CAT(markers::agent, "tag %", tag);
      bool match = false;
      for (const std::string& allowed : acl) match = match || allowed == tag;
      if (match) {
        KLOG_CAT(markers::agent, "found match");
        result = kavrone::error_t::ok;
        break;
      }
    }
  }
  KLOG_CAT(markers::agent, "%", result == kavrone::error_t::ok ? "ALLOWED" : "DENIED");
  return result;
}

}  // namespace server
