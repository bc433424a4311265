#pragma once
// One condition template of the rule editor (table "condition_template"): whatever members
// its rule-engine definition gives, of which the check requires "subject" (the engine's
// condition subject code), "subject_label", "operators" and "parameter". The master empties
// the table and refills it at every start.
//
// Runs on the run-loop thread, like every persistent class.

#include <cstdint>
#include <utility>

#include "kavrone/any.h"
#include "libolvane/class_setup.h"
#include "libolvane/object.h"

namespace olvane {

class condition_template : public persistent<condition_template> {
public:
  // "condition_template": no own columns.
  static class_table& table_info();

  // Attributes null; a new object.
  condition_template() = default;
  // A new object holding `attributes` as given.
  explicit condition_template(kavrone::any attributes) : attributes(std::move(attributes)) {}
  // Reads a stored record: every member that is not a base key goes into `attributes` (an
  // object, empty when there is none). Never fails.
  condition_template(std::uint64_t oid, const kavrone::any& record);

  // The base keys, then each member of `attributes` (none when it is not an object); a
  // member named like a base key is not written over it.
  void deflate(kavrone::any& value) const override;

  // The record is a template: the base check, "table" "condition_template", an integer
  // "subject", a string "subject_label", an array "operators" and an object "parameter".
  // Silent.
  static bool integrity_check(const kavrone::any& record);
  // Nothing table-wide for templates.
  static void class_integrity_check() {}

  // Table, statements, change events (class_setup.h).
  static bool initialize_class() { return olvane::initialize_class<condition_template>(); }

  kavrone::any attributes;
};

}  // namespace olvane
