/*
 * Stores rules as rows with a unique name. Only the name has a field and a column of its own;
 * condition, action, enabled and other members travel in attributes from the record constructor to
 * deflate. make_unique_name changes the object alone and sets changed, so storing it is a separate
 * step.
 */
#include "libolvane/rule.h"

#include <string>
#include <utility>

namespace olvane {

namespace {

// The text before the first "(" without its trailing blanks, when that leaves something.
std::string base_of(const std::string& name) {
  const std::size_t paren = name.find('(');
  if (paren == std::string::npos) return name;
  std::string base = name.substr(0, paren);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  return base;
}

}  // namespace

member_rules rule::record_rules() {
  using form = member_rule::form;
  static constexpr member_rule rules[] = {
      {"condition", form::object},
      {"action", form::integer},
      {"enabled", form::boolean},
  };
  return rules;
}

class_table& rule::table_info() {
  static class_table info{"rule", {{"name", "TEXT", true}}};
  return info;
}

// Members that are neither the name nor a base key are kept as they are, so unknown ones survive a
// load and a store.
rule::rule(std::uint64_t oid, const kavrone::any& record) : persistent(oid, record) {
  for (const auto& [key, value] : record.members()) {
    if (key == "name") {
      name = value.to_string();
    } else if (!is_base_key(key)) {
      attributes[key] = value;
    }
  }
}

void rule::deflate(kavrone::any& value) const {
  object::deflate(value);
  value["name"] = name;
  for (const auto& [key, member] : attributes.members()) {
    // Skipped so that an attribute cannot overwrite the name or the base members written above.
    if (key == "name" || is_base_key(key)) continue;
    value[key] = member;
  }
}

kavrone::error_t rule::bind(kavrone::database::statement& stmt) const {
  return column_binder(stmt).text("@name", name).error();
}

// SQLite's LIKE ignores ASCII case, so Web and web clash. A taken Web becomes Web (1), then Web
// (2), until a name is free.
kavrone::error_t rule::make_unique_name() {
  if (name.empty()) {
    name = "New Rule";
    changed = true;
  }
  // Another rule holding the name; this rule's own row never counts as a clash.
  const std::string clash = "SELECT oid,deflated FROM " + table_name() + " WHERE name LIKE ? ESCAPE '\\' AND oid <> ?;";
  for (std::uint64_t counter = 1;; ++counter) {
    const query_result found = query::first_row<rule>(clash, {like_escape(name), oid}, [](const rule&) {});
    if (found.failed()) return found.error;
    if (!found) return kavrone::error_t::ok;
    std::string next = base_of(name) + " (" + std::to_string(counter) + ")";
    // A rule already called Web (1) gets the same text at counter 1; it is left alone and the next
    // round tries Web (2).
    if (next != name) {
      name = std::move(next);
      changed = true;
    }
  }
}

// Checks the outer shape of the condition only; its operands are not looked into.
bool rule::integrity_check(const kavrone::any& record) {
  if (!base_integrity_check(record) || record["table"].to_string() != table_name()) return false;
  const kavrone::any& n = record["name"];
  if (!n.is_string() || n.size() == 0) return false;
  const kavrone::any& condition = record["condition"];
  if (!condition.is_object()) return false;
  if (!condition["class"].is_string() || condition["class"].text() != "compound_condition_spec") return false;
  return condition["logical_operator"].is_integer() && condition["operands"].is_array() &&
         record["action"].is_integer() && record["enabled"].is_bool();
}

}  // namespace olvane
