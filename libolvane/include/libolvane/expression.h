#pragma once
// The builder of update expressions: the preconditions and mutators that travel with a
// conditional update and that the runtime evaluates (kavrone::any::evaluate_precondition,
// kavrone::any::apply_mutator). The step codes are a wire format shared by every role, so a
// builder writes exactly the nodes below and nothing else.
//
// Continuation steps (key, negate) write a node at the cursor and move the cursor into its
// "next"; a terminal step writes the last node and hands the expression out through finish().
//
//   olvane::expression e;
//   kavrone::any precondition = e.key("status").differs(-32019);  // status != -32019
//   kavrone::any mutator = e.key("status").assign(-32019);        // the same builder again
//
// A misused builder (a step after a terminal step, or an expression nested deeper than the
// wire allows) turns inactive and yields null, which as a precondition never holds and as a
// mutator changes nothing. Used on one thread at a time.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/any.h"

namespace olvane {

class expression {
public:
  // reset_after_finish: finish() hands the expression out and the builder starts afresh;
  // without it finish() returns copies and the builder stays finished.
  explicit expression(bool reset_after_finish = true) : reset_after_finish_(reset_after_finish) {}
  // The cursor points into this builder's own root.
  expression(const expression&) = delete;
  expression& operator=(const expression&) = delete;

  // --- continuation steps: return the builder ---
  // Test or change the member `name` of the target: {"element": 12, "key": name, "next": ...}.
  expression& key(std::string_view name);
  // As a precondition, the following steps must not hold: {"element": 7, "next": ...}.
  expression& negate();

  // --- terminal steps: write the last node, then return finish() ---
  // {"element": 0, "value": b}: holds when b; as a mutator changes nothing.
  kavrone::any constant(bool b);
  // {"element": 1, "value": v}: the target has v's members (or equals v); sets it to v.
  kavrone::any assign(const kavrone::any& v);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  kavrone::any assign(T number) {
    return assign(kavrone::any(number));
  }
  kavrone::any assign(const char* text) { return assign(kavrone::any(text)); }
  // A boolean would silently become the integer 0 or 1: use constant(), or any(b) to store one.
  kavrone::any assign(bool) = delete;
  // {"element": 2, "value": v, "exclusions": [keys ascending]}: the target equals v apart
  // from the excluded members; as a mutator merges v's members into the target.
  kavrone::any assign_except(const kavrone::any& v, const std::set<std::string>& keys);
  // {"element": 3, "value": v}: the target equals v.
  kavrone::any equals(const kavrone::any& v);
  // {"element": 4, "value": v}: the target differs from v; as a mutator always fails.
  kavrone::any differs(const kavrone::any& v);
  // {"element": 11, "operands": [...]}: at least one operand holds (none: false).
  kavrone::any any_of(std::vector<kavrone::any> operands);

  // The expression built so far. Null when the builder is inactive. With reset after finish
  // the expression is moved out and the builder starts afresh (root null, active, not
  // finished); otherwise a copy is returned and nothing changes.
  kavrone::any finish();

  bool active() const noexcept { return active_; }
  bool finished() const noexcept { return finished_; }
  // The expression under construction (null for a fresh builder).
  const kavrone::any& root() const noexcept { return root_; }

private:
  // The guard of every step: false (and inactive from now on) after a terminal step or a
  // misuse.
  bool accepts();
  // A continuation: "element" = code, "next" = null, cursor into "next".
  expression& descend(std::int64_t code);
  // The node a terminal step writes (the builder is finished from then on), or nullptr when
  // the step is refused; `payload_depth` is the nesting its members add below it.
  kavrone::any* terminal_node(std::size_t payload_depth);
  // A terminal node of "element" = code and "value" = v, then finish().
  kavrone::any with_value(std::int64_t code, const kavrone::any& v);

  kavrone::any root_;
  kavrone::any* cursor_ = &root_;
  // Nodes between the root and the cursor: each is one level of nesting on the wire.
  std::size_t depth_ = 0;
  bool finished_ = false;
  bool active_ = true;
  bool reset_after_finish_;
};

// The runtime's evaluation with a builder in place of the expression: an active builder
// supplies its root as it stands, an inactive one the null expression (never holds as a
// precondition, changes nothing and succeeds as a mutator).
bool evaluate_precondition(const expression& builder, const kavrone::any& target);
bool apply_mutator(const expression& builder, kavrone::any& target, bool creating);

}  // namespace olvane
