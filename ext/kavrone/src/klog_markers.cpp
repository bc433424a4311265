// The marker tree as a value, so that the state of the log categories can be shown,
// stored and applied again.
#include "kavrone/any.h"
#include "kavrone/log.h"

namespace kavrone::log {

void marker::to_any(any& list) const {
  if (!list.is_array()) list = any::array();
  for_each([&list](const marker& m) {
    if (m.full_name().empty()) return;  // the root
    any entry = any::object();
    entry["name"] = m.full_name();
    entry["enabled"] = m.enabled();
    list.push_back(std::move(entry));
  });
}

void markers_to_any(any& list) { marker::root().to_any(list); }

bool set_markers(const any& list) {
  if (!list.is_array()) return false;
  for (const any& entry : list) {
    if (!entry.is_object() || !entry.is_member("name") || !entry.is_member("enabled")) return false;
    const any& enabled = entry["enabled"];
    marker::root()
        .find_or_create(split(entry["name"].to_string(), '.'))
        .set_enabled(enabled.is_bool() && enabled.to_bool());
  }
  return true;
}

}  // namespace kavrone::log
