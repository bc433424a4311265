// The expression builder: the nodes it writes (a wire format), its life cycle, and how what it
// builds evaluates in the runtime, next to hand-written nodes for the codes it has no step for.
#include "libolvane/expression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_values.h"
#include "kavrone/json.h"
#include "kavrone/limits.h"
#include "kavrone/mpack.h"

using kavrone::any;
using kavrone::test::J;
using kavrone::test::text;
using olvane::expression;

namespace {

// A service record as to_any writes it, trimmed to what the expressions look at.
any service_record() {
  return J(R"({"table": "service", "oid": 7, "created": 100, "modified": 200, "created_logical": 3,
               "modified_logical": 4, "name": "Lobby", "status": 0, "tags": []})");
}

}  // namespace

// The expressions the system itself sends: the master reads exactly these nodes.
TEST(expression_builder, writes_the_system_expressions_exactly) {
  expression e;
  EXPECT_EQ(e.key("status").differs(-32019), J(R"({"element": 12, "key": "status", "next": {"element": 4, "value": -32019}})"));
  EXPECT_EQ(e.key("status").assign(-32019), J(R"({"element": 12, "key": "status", "next": {"element": 1, "value": -32019}})"));

  const any v = service_record();
  const any unless_only_clocks = e.negate().assign_except(v, {"modified_logical", "created", "modified", "created_logical"});
  any expected = J(R"({"element": 7, "next": {"element": 2,
                      "exclusions": ["created", "created_logical", "modified", "modified_logical"]}})");
  expected["next"]["value"] = v;
  EXPECT_EQ(unless_only_clocks, expected);
  EXPECT_EQ(kavrone::json::deflate(unless_only_clocks["next"]["exclusions"]), R"(["created","created_logical","modified","modified_logical"])");
  EXPECT_EQ(e.assign(v), any({{"element", 1}, {"value", v}}));
  EXPECT_EQ(e.constant(true), J(R"({"element": 0, "value": true})"));

  // The own host: any of four identity members differs.
  any host = J(R"({"name": "h1", "display_name": "H 1", "mdnsname": "h1.local.", "nifs": [{"name": "eth0"}]})");
  std::vector<any> operands;
  for (const char* k : {"name", "display_name", "mdnsname", "nifs"}) operands.push_back(e.key(k).differs(host[k]));
  const any identity_changed = e.any_of(operands);
  EXPECT_EQ(identity_changed, J(R"({"element": 11, "operands": [
      {"element": 12, "key": "name", "next": {"element": 4, "value": "h1"}},
      {"element": 12, "key": "display_name", "next": {"element": 4, "value": "H 1"}},
      {"element": 12, "key": "mdnsname", "next": {"element": 4, "value": "h1.local."}},
      {"element": 12, "key": "nifs", "next": {"element": 4, "value": [{"name": "eth0"}]}}]})"));

  // And they survive both wire forms unchanged.
  EXPECT_EQ(kavrone::json::inflate(kavrone::json::deflate(identity_changed)), identity_changed);
  EXPECT_EQ(kavrone::mpack::inflate(kavrone::mpack::deflate(unless_only_clocks)), unless_only_clocks);
}

TEST(expression_builder, system_expressions_decide_as_intended) {
  expression e;
  const any offline_pre = e.key("status").differs(-32019);
  const any offline_mut = e.key("status").assign(-32019);
  any record = service_record();
  ASSERT_TRUE(offline_pre.evaluate_precondition(record));
  ASSERT_TRUE(offline_mut.apply_mutator(record, true));
  EXPECT_EQ(record["status"], any(-32019));
  EXPECT_FALSE(offline_pre.evaluate_precondition(record));  // already offline: the write is skipped

  // Only the clocks changed: not written; a real change: written.
  const any stored = service_record();
  any touched = stored;
  touched["modified"] = 999;
  touched["modified_logical"] = 9;
  EXPECT_FALSE(e.negate().assign_except(touched, {"created", "created_logical", "modified", "modified_logical"})
                   .evaluate_precondition(stored));
  touched["name"] = "Hall";
  EXPECT_TRUE(e.negate().assign_except(touched, {"created", "created_logical", "modified", "modified_logical"})
                  .evaluate_precondition(stored));

  any host = J(R"({"name": "h1", "display_name": "H", "mdnsname": "m", "nifs": [], "cores": 4})");
  auto identity_changed = [&](const any& fresh) {
    std::vector<any> ops;
    for (const char* k : {"name", "display_name", "mdnsname", "nifs"}) ops.push_back(e.key(k).differs(fresh[k]));
    return e.any_of(ops);
  };
  any fresh = host;
  fresh["cores"] = 8;
  EXPECT_FALSE(identity_changed(fresh).evaluate_precondition(host));
  fresh["nifs"].push_back(J(R"({"name": "eth1"})"));
  EXPECT_TRUE(identity_changed(fresh).evaluate_precondition(host));
}

TEST(expression_builder, life_cycle) {
  expression e;
  EXPECT_TRUE(e.finish().is_null());  // a fresh builder gives the null expression
  EXPECT_TRUE(e.active());

  EXPECT_EQ(e.key("a").key("b").constant(false),
            J(R"({"element": 12, "key": "a", "next": {"element": 12, "key": "b", "next": {"element": 0, "value": false}}})"));
  EXPECT_TRUE(e.active());
  EXPECT_FALSE(e.finished());
  EXPECT_TRUE(e.root().is_null());
  EXPECT_EQ(e.equals(1), J(R"({"element": 3, "value": 1})"));  // ready for the next one
  EXPECT_EQ(e.any_of({}), J(R"({"element": 11, "operands": []})"));
  EXPECT_EQ(e.assign(7u), J(R"({"element": 1, "value": 7})"));
  EXPECT_EQ(e.assign("x"), J(R"({"element": 1, "value": "x"})"));
  // An unfinished chain can be handed out as it stands.
  EXPECT_EQ(e.negate().finish(), J(R"({"element": 7, "next": null})"));

  // Without reset: finish copies, a second terminal step spoils the builder for good.
  expression kept(false);
  EXPECT_EQ(kept.key("k").equals(2), J(R"({"element": 12, "key": "k", "next": {"element": 3, "value": 2}})"));
  EXPECT_TRUE(kept.finished());
  EXPECT_EQ(kept.finish(), J(R"({"element": 12, "key": "k", "next": {"element": 3, "value": 2}})"));
  EXPECT_TRUE(kept.differs(3).is_null());
  EXPECT_FALSE(kept.active());
  kept.key("z").negate();
  EXPECT_TRUE(kept.finish().is_null());
  EXPECT_FALSE(kept.active());
  // What it had built is not written over.
  EXPECT_EQ(kept.root(), J(R"({"element": 12, "key": "k", "next": {"element": 3, "value": 2}})"));
}

// The overloads that take a builder: an active builder stands for its root, an inactive one
// for the null expression.
TEST(expression_builder, evaluates_as_its_root) {
  expression fresh;
  any target = J(R"({"a": 1})");
  EXPECT_FALSE(olvane::evaluate_precondition(fresh, target));  // null never holds
  EXPECT_TRUE(olvane::apply_mutator(fresh, target, false));     // and changes nothing
  EXPECT_EQ(target, J(R"({"a": 1})"));

  expression open;
  open.key("a");  // {"element": 12, "key": "a", "next": null}
  EXPECT_FALSE(olvane::evaluate_precondition(open, target));
  EXPECT_TRUE(olvane::apply_mutator(open, target, false));  // "next" null: code 0, no change

  expression kept(false);
  kept.key("a").equals(1);
  EXPECT_TRUE(olvane::evaluate_precondition(kept, target));
  kept.constant(true);  // misuse: inactive, now the null expression
  EXPECT_FALSE(olvane::evaluate_precondition(kept, target));
  EXPECT_TRUE(olvane::apply_mutator(kept, target, true));
  EXPECT_EQ(target, J(R"({"a": 1})"));

  expression x(false);
  x.key("x").assign(5);
  any nothing;
  EXPECT_FALSE(olvane::apply_mutator(x, nothing, false));
  EXPECT_TRUE(olvane::apply_mutator(x, nothing, true));
  EXPECT_EQ(nothing, J(R"({"x": 5})"));
}

// Every step code in both roles, against the runtime's evaluator. The builder writes codes 0,
// 1, 2, 3, 4, 7, 11 and 12; the other nodes are written by hand as they travel.
TEST(expression_codes, evaluate_as_the_format_says) {
  expression e;
  struct row {
    any expression;
    const char* target;
    bool holds;
    bool strict_ok;
    const char* strict_result;  // target after the strict mutator (when it succeeded)
    bool creating_ok;
    const char* creating_result;
  };
  const row rows[] = {
      {e.constant(true), "1", true, true, "1", true, "1"},
      {J(R"({"element": 0, "value": 1})"), "1", false, true, "1", true, "1"},
      {e.assign(J(R"({"a": 1})")), R"({"a": 1, "b": 2})", true, true, R"({"a": 1})", true, R"({"a": 1})"},
      {e.assign(5), "5.0", false, true, "5", true, "5"},
      {e.assign_except(J(R"({"a": 1, "t": 9})"), {"t"}), R"({"a": 1, "t": 3})", true, true, R"({"a": 1, "t": 9})", true,
       R"({"a": 1, "t": 9})"},
      {e.assign_except(J(R"({"a": 1, "t": 9})"), {"t"}), R"({"a": 1, "t": 3, "c": 0})", false, true,
       R"({"a": 1, "t": 9, "c": 0})", true, R"({"a": 1, "t": 9, "c": 0})"},
      {e.assign_except(J(R"({"a": 1})"), {}), "[]", false, false, "", true, R"({"a": 1})"},
      // No "key": the member "" (the text of null) is set.
      {e.equals(J(R"({"a": 1})")), R"({"a": 1, "b": 2})", false, true, R"({"a": 1, "b": 2, "": {"a": 1}})", true,
       R"({"a": 1, "b": 2, "": {"a": 1}})"},
      {J(R"({"element": 3, "key": "k", "value": 2})"), R"({})", false, true, R"({"k": 2})", true, R"({"k": 2})"},
      {J(R"({"element": 3, "key": "k", "value": 2})"), R"({"k": 1})", false, false, "", true, R"({"k": 2})"},
      {e.differs(2), "1", true, false, "", false, ""},
      {J(R"({"element": 5, "type": 6, "index": 1})"), "[1, 2, 3]", true, true, "[1, 3]", true, "[1, 3]"},
      {J(R"({"element": 5, "type": 7, "index": 3})"), "[1, 2, 3]", false, false, "", false, ""},
      {J(R"({"element": 6, "key": "a"})"), R"({"a": 1, "b": 2})", true, true, R"({"b": 2})", true, R"({"b": 2})"},
      {J(R"({"element": 6, "key": "a"})"), R"({"b": 2})", false, false, "", false, ""},
      {e.negate().equals(1), "[1, 2]", true, true, "[1]", true, "[1]"},
      {e.negate().equals(1), "[]", true, false, "", false, ""},
      {J(R"({"element": 8})"), "[]", true, false, "", false, ""},
      {J(R"({"element": 8})"), "[1, 2]", false, true, "[2]", true, "[2]"},
      {J(R"({"element": 8})"), "0", false, false, "", false, ""},
      {J(R"({"element": 9, "next": {"element": 1, "value": 4}})"), "[1]", true, true, "[1, 4]", true, "[1, 4]"},
      {J(R"({"element": 9, "next": {"element": 1, "value": 4}})"), "true", false, false, "", true, "[4]"},
      {J(R"({"element": 10, "value": 4, "operands": []})"), "1", true, false, "", true, "[4]"},
      {J(R"({"element": 10, "value": 4, "operands": [{"element": 3, "value": 1}, {"element": 4, "value": 1}]})"), "1",
       false, false, "", true, "[4]"},
      {e.any_of({}), "1", false, true, "1", true, "1"},
      {e.any_of({e.equals(2), e.equals(1)}), "1", true, true, "1", true, "1"},
      {J(R"({"element": 11, "steps": [{"element": 10, "value": 1}, {"element": 4}]})"), "[]", false, false, "", false, ""},
      {e.key("x").assign(5), "null", false, false, "", true, R"({"x": 5})"},
      {e.key("x").equals(any()), "{}", true, false, "", true, R"({"x": {"": null}})"},
      {e.key("x").differs(any()), "[]", false, false, "", false, ""},
      {J(R"({"element": 13, "index": 5, "next": {"element": 3, "value": null}})"), "[1, 2]", true, false, "", true,
       R"([1, 2, null, null, null, {"": null}])"},
      {J(R"({"element": 13, "index": 0, "next": {"element": 1, "value": 9}})"), "[1, 2]", false, true, "[9, 2]", true,
       "[9, 2]"},
      {J(R"({"element": 14, "next": {"element": 3, "value": 2}})"), "[1, 2]", true, false, "", true, R"([1, {"": 2}])"},
      {J(R"({"element": 14, "next": {"element": 1, "value": 2}})"), "[]", false, false, "", true, "[2]"},
      {J(R"({"element": 15, "value": true})"), "1", false, false, "", false, ""},
      {J(R"({"element": -1, "value": true})"), "1", false, false, "", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(text(r.expression) + " on " + r.target);
    const any target = J(r.target);
    EXPECT_EQ(r.expression.evaluate_precondition(target), r.holds);
    any strict = target;
    EXPECT_EQ(r.expression.apply_mutator(strict, false), r.strict_ok);
    if (r.strict_ok) {
      EXPECT_EQ(strict, J(r.strict_result)) << text(strict);
    }
    any creating = target;
    EXPECT_EQ(r.expression.apply_mutator(creating, true), r.creating_ok);
    if (r.creating_ok) {
      EXPECT_EQ(creating, J(r.creating_result)) << text(creating);
    }
  }
}

// The builder stays inside what the wire carries: the JSON writer and both readers stop at
// the runtime's nesting depth, so a deeper expression would arrive as something else.
TEST(expression_builder, refuses_what_the_wire_cannot_carry) {
  const std::size_t limit = kavrone::max_nesting_depth;
  expression e;
  for (std::size_t i = 0; i + 1 < limit; ++i) e.key("k");
  const any deepest = e.constant(true);  // limit - 1 key nodes and the terminal one
  ASSERT_TRUE(deepest.is_object());
  EXPECT_EQ(kavrone::json::inflate(kavrone::json::deflate(deepest)), deepest);
  EXPECT_TRUE(e.active());

  for (std::size_t i = 0; i < limit; ++i) e.negate();
  EXPECT_FALSE(e.active());
  EXPECT_TRUE(e.constant(true).is_null());

  // The value counts too: a record nested one level too deep for where it would stand.
  expression f;
  any nested = 1;
  for (std::size_t i = 0; i < limit; ++i) nested = any(any::array_t{nested});
  EXPECT_TRUE(f.assign(nested).is_null());  // the node's own level plus limit
  EXPECT_FALSE(f.active());
  expression g;
  EXPECT_FALSE(g.assign(nested[0]).is_null());
}

