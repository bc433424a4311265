#include "libolvane/expression.h"

#include <algorithm>
#include <utility>

#include "kavrone/limits.h"
#include "kavrone/log.h"

namespace olvane {

namespace {

constexpr std::int64_t code_constant = 0;
constexpr std::int64_t code_assign = 1;
constexpr std::int64_t code_assign_except = 2;
constexpr std::int64_t code_equals = 3;
constexpr std::int64_t code_differs = 4;
constexpr std::int64_t code_negate = 7;
constexpr std::int64_t code_any_of = 11;
constexpr std::int64_t code_key = 12;

// Levels of arrays and objects in `v` (0 for a scalar), counted no further than `limit` + 1
// so that a value built deeper than the wire allows is not walked to its bottom.
std::size_t depth_of(const kavrone::any& v, std::size_t limit) {
  if (limit == 0) return v.is_array() || v.is_object() ? 1 : 0;
  std::size_t deepest = 0;
  if (v.is_array()) {
    for (const auto& element : v) deepest = std::max(deepest, depth_of(element, limit - 1));
  } else if (v.is_object()) {
    for (const auto& member : v.members()) deepest = std::max(deepest, depth_of(member.second, limit - 1));
  } else {
    return 0;
  }
  return deepest + 1;
}

}  // namespace

bool expression::accepts() {
  if (active_ && !finished_) return true;
  active_ = false;
  return false;
}

expression& expression::descend(std::int64_t code) {
  if (!accepts()) return *this;
  // The JSON writer turns anything below the deepest level into null, and the readers refuse
  // it: an expression that deep could not reach the master intact.
  if (depth_ + 2 > kavrone::max_nesting_depth) {
    KLOG_WARNING("expression nested deeper than % levels", kavrone::max_nesting_depth);
    active_ = false;
    return *this;
  }
  kavrone::any& node = *cursor_;
  node["element"] = code;
  // Members live in nodes of their own, so the reference stays valid while the node grows.
  kavrone::any& next = node["next"];
  next = kavrone::any();
  cursor_ = &next;
  ++depth_;
  return *this;
}

kavrone::any* expression::terminal_node(std::size_t payload_depth) {
  if (!accepts()) return nullptr;
  if (depth_ + 1 + payload_depth > kavrone::max_nesting_depth) {
    KLOG_WARNING("expression nested deeper than % levels", kavrone::max_nesting_depth);
    active_ = false;
    return nullptr;
  }
  finished_ = true;
  return cursor_;
}

expression& expression::key(std::string_view name) {
  if (!accepts()) return *this;
  kavrone::any& node = *cursor_;
  descend(code_key);
  if (active_) node["key"] = name;
  return *this;
}

expression& expression::negate() { return descend(code_negate); }

kavrone::any expression::with_value(std::int64_t code, const kavrone::any& v) {
  if (kavrone::any* node = terminal_node(depth_of(v, kavrone::max_nesting_depth))) {
    (*node)["element"] = code;
    (*node)["value"] = v;
  }
  return finish();
}

kavrone::any expression::constant(bool b) { return with_value(code_constant, kavrone::any(b)); }

kavrone::any expression::assign(const kavrone::any& v) { return with_value(code_assign, v); }

kavrone::any expression::assign_except(const kavrone::any& v, const std::set<std::string>& keys) {
  // The exclusions add one level beside the value.
  if (kavrone::any* node = terminal_node(std::max<std::size_t>(1, depth_of(v, kavrone::max_nesting_depth)))) {
    kavrone::any exclusions = kavrone::any::array();
    for (const auto& k : keys) exclusions.push_back(kavrone::any(k));  // a std::set is ascending
    (*node)["element"] = code_assign_except;
    (*node)["value"] = v;
    (*node)["exclusions"] = std::move(exclusions);
  }
  return finish();
}

kavrone::any expression::equals(const kavrone::any& v) { return with_value(code_equals, v); }

kavrone::any expression::differs(const kavrone::any& v) { return with_value(code_differs, v); }

kavrone::any expression::any_of(std::vector<kavrone::any> operands) {
  kavrone::any list(std::move(operands));
  if (kavrone::any* node = terminal_node(depth_of(list, kavrone::max_nesting_depth))) {
    (*node)["element"] = code_any_of;
    (*node)["operands"] = std::move(list);
  }
  return finish();
}

kavrone::any expression::finish() {
  if (!active_) return kavrone::any();
  if (!reset_after_finish_) return root_;
  kavrone::any result = std::move(root_);
  root_ = kavrone::any();
  cursor_ = &root_;
  depth_ = 0;
  finished_ = false;
  active_ = true;
  return result;
}

bool evaluate_precondition(const expression& builder, const kavrone::any& target) {
  if (!builder.active()) return kavrone::any().evaluate_precondition(target);
  return builder.root().evaluate_precondition(target);
}

bool apply_mutator(const expression& builder, kavrone::any& target, bool creating) {
  if (!builder.active()) return kavrone::any().apply_mutator(target, creating);
  return builder.root().apply_mutator(target, creating);
}

}  // namespace olvane
