#pragma once
// The stored form of one rule of the rule engine: a unique name and a free-form body. The
// engine reads "condition" (a compound condition), "action" (0 offers the matching services,
// anything else blocks them) and "enabled"; every other member is kept and written back as
// it came.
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
#include "libolvane/query.h"

namespace olvane {

class rule : public persistent<rule> {
public:
  // "rule": name (TEXT, indexed).
  static class_table& table_info();

  // Empty name, attributes null; a new object.
  rule() = default;
  explicit rule(std::string name) : name(std::move(name)) {}
  // Reads a stored record: "name" as its text form, base keys skipped, every other member
  // copied into `attributes` (an object from the first such member on). Never fails.
  rule(std::uint64_t oid, const kavrone::any& record);

  // The base keys, "name", then each member of `attributes` at the top level (none when it
  // is not an object). A member named like a base key or "name" is not written over them.
  void deflate(kavrone::any& value) const override;
  // "@name", bound as it is.
  kavrone::error_t bind(kavrone::database::statement& stmt) const override;

  // Gives the rule a name no other stored rule has (compared as whole values, ASCII letter
  // case ignored): an empty name becomes "New Rule"; a clash turns the name into its base
  // (the text before the first "(", trailing blanks removed) followed by " (1)", " (2)" ...
  // until it is free. Marks changed when the name changes. A failed read stops the search and
  // is returned (the name then may still clash); ok otherwise.
  kavrone::error_t make_unique_name();

  // The record is a rule: the base check, "table" "rule", a non-empty string "name", an
  // object "condition" whose "class" is "compound_condition_spec", with an integer
  // "logical_operator" and an array "operands", an integer "action" and a boolean "enabled".
  // Silent.
  // check_types: "condition" an object, "action" an integer, "enabled" a boolean (members the
  // default rule does not have).
  static member_rules record_rules();
  static bool integrity_check(const kavrone::any& record);
  // Nothing table-wide for rules.
  static void class_integrity_check() {}

  // Table, statements, change events (class_setup.h).
  static bool initialize_class() { return olvane::initialize_class<rule>(); }

  // The first rule whose own column `column` matches `value` as a whole value; a column that
  // is not one of the class's own columns gives invalid_params and runs nothing.
  template <class F>
  static query_result find_like(const std::string& column, std::string_view value, F f) {
    return object::find_like<rule>(column, value, std::move(f));
  }

  std::string name;
  // null, or an object of the record's other members.
  kavrone::any attributes;
};

}  // namespace olvane
