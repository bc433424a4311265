#pragma once
// The stored record of one tag name and its two flags: whether administrators see it and
// whether it may be deleted. Objects refer to tags by name (bit_vector over the tag
// vocabulary); these rows give the names their flags. The model of a persistent class:
// table description, record constructor, deflate, bind, and initialize_class.
//
// Runs on the run-loop thread, like every persistent class.

#include <cstdint>
#include <string>
#include <string_view>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "libolvane/class_setup.h"
#include "libolvane/object.h"

namespace olvane {

class tag : public persistent<tag> {
public:
  // "tag": value (TEXT), visible (INTEGER), destructible (INTEGER), each indexed.
  static class_table& table_info();

  // No ":" in the value and no leading "$".
  static bool destructible_by_default(std::string_view value);
  // No leading "$".
  static bool visible_by_default(std::string_view value);

  // Empty value, both flags false.
  tag() = default;
  // Flags from the value (*_by_default).
  explicit tag(std::string value);
  tag(std::string value, bool destructible, bool visible);
  // Base fields as object's; "value" as text; the flags only from booleans, else false.
  tag(std::uint64_t oid, const kavrone::any& record);

  // The base keys, then "value", "visible", "destructible".
  void deflate(kavrone::any& value) const override;
  // "@value" (as it is: the parameter carries quotes unharmed), "@visible",
  // "@destructible" (1 or 0).
  kavrone::error_t bind(kavrone::database::statement& stmt) const override;

  // Tag records are not checked before they are written.
  static bool integrity_check(const kavrone::any&) { return true; }
  // The table-wide check after a class's record checks: nothing for tags.
  static void class_integrity_check() {}

  // Table, statements, change events (class_setup.h).
  static bool initialize_class() { return olvane::initialize_class<tag>(); }

  // "do not advertise", not destructible, visible; made on first use, never freed.
  static const tag& do_not_advertise();
  // "subnet:224.0.0.251", the tag of the multicast-DNS subnet; flags from the value (not
  // destructible, visible); made on first use, never freed.
  static const tag& mDNS_subnet_tag();

  std::string value;
  bool destructible = false;
  bool visible = false;
};

}  // namespace olvane
