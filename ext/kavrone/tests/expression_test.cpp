/*
 * Exercises the two small expression languages that any interprets from JSON: preconditions, which
 * only test a value, and mutators, which change one in place. In both, "element" selects the
 * operation and nested expressions under "next", "operands" or "steps" are applied in turn. The
 * tables fix what each code does with matching, missing and wrongly typed targets, and the later
 * tests cover sequences, array growth, the logging of erase and the use of a precondition and a
 * mutator together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "json_values.h"
#include "log_capture.h"

namespace {

using kavrone::any;

using kavrone::test::J;
using kavrone::test::text;

// The code in "element" picks the test and the other members feed it. Third row: code 12 looks up
// "status" in {}, finds nothing and passes null to "next", where code 4 holds because null differs
// from -32019. Numbers compare by kind as well as value, so 5 does not equal 5.0 under code 1, and
// for the same reason 1 differs from 1.0 under code 4.
TEST(precondition, cases) {
  struct {
    const char* expression;
    const char* target;
    // An expression that is malformed, unknown or lacks its "next" gives false instead of
    // throwing, as the rows for null, {} and code 15 show.
    bool holds;
  } cases[] = {
      // The agent's "not offline yet"; a missing member counts as null.
      {R"({"element":12,"key":"status","next":{"element":4,"value":-32019}})", R"({"status":0})", true},
      {R"({"element":12,"key":"status","next":{"element":4,"value":-32019}})", R"({"status":-32019})", false},
      {R"({"element":12,"key":"status","next":{"element":4,"value":-32019}})", "{}", true},
      {R"({"element":12,"key":"status","next":{"element":3,"value":null}})", "{}", true},
      {R"({"element":12,"key":"status","next":{"element":3,"value":null}})", "[]", false},
      {R"({"element":0,"value":true})", "null", true},
      {R"({"element":0,"value":1})", "null", false},
      {R"({"element":256,"value":true})", "null", true},  // only the low 8 bits
      {R"({"element":"12","key":"k","value":true})", "null", true},  // not an integer: code 0
      {"null", "{}", false},
      {"{}", "{}", false},
      {R"({"element":1,"value":{"a":1}})", R"({"a":1,"b":2})", true},
      {R"({"element":1,"value":{"a":1}})", R"({"a":2})", false},
      {R"({"element":1,"value":{"a":null}})", "{}", false},  // present with an equal value
      {R"({"element":1,"value":5})", "5", true},
      {R"({"element":1,"value":5})", "5.0", false},
      {R"({"element":2,"value":{"a":1,"t":9},"exclusions":["t"]})", R"({"a":1,"t":3})", true},
      {R"({"element":2,"value":{"a":1,"t":9},"exclusions":["t"]})", R"({"a":1,"t":3,"c":0})", false},
      {R"({"element":2,"value":{"a":1,"t":9},"exclusions":["t"]})", R"({"a":2})", false},
      {R"({"element":2,"value":{"a":1}})", R"({"a":1})", true},
      {R"({"element":2,"value":[1]})", "[1]", true},
      {R"({"element":3,"value":[1,{"x":null}]})", R"([1,{"x":null}])", true},
      {R"({"element":4,"value":1})", "1.0", true},
      {R"({"element":5,"type":6})", "[]", true},
      {R"({"element":5,"type":6})", "{}", false},
      {R"({"element":5})", "null", true},  // a missing type reads as 0
      {R"({"element":5,"type":4294967303})", "{}", true},  // only the low 32 bits: 7
      {R"({"element":6,"key":"a"})", R"({"a":null})", true},
      {R"({"element":6,"key":"a"})", R"({"b":1})", false},
      {R"({"element":6,"key":5})", R"({"5":1})", true},  // a key that is not text is read as text
      {R"({"element":7,"next":{"element":0,"value":false}})", "1", true},
      {R"({"element":7})", "1", true},  // a null "next" never holds
      {R"({"element":8})", R"("")", true},
      {R"({"element":8})", "[]", true},
      {R"({"element":8})", "{}", true},
      {R"({"element":8})", "0", false},
      {R"({"element":8})", "null", false},
      {R"({"element":9})", R"("x")", true},
      {R"({"element":9})", "true", false},
      {R"({"element":10})", "1", true},
      {R"({"element":10,"operands":[{"element":0,"value":true},{"element":3,"value":1}]})", "1", true},
      {R"({"element":10,"operands":[{"element":0,"value":true},{"element":3,"value":2}]})", "1", false},
      {R"({"element":11})", "1", false},
      {R"({"element":11,"operands":"not a list"})", "1", false},
      {R"({"element":11,"operands":[{"element":3,"value":2},{"element":3,"value":1}]})", "1", true},
      {R"({"element":13,"index":5,"next":{"element":3,"value":null}})", "[1,2]", true},
      {R"({"element":13,"index":1,"next":{"element":3,"value":2}})", "[1,2]", true},
      {R"({"element":13,"index":-1,"next":{"element":3,"value":null}})", "[1,2]", true},
      {R"({"element":13,"index":0,"next":{"element":3,"value":null}})", R"({"0":null})", false},
      {R"({"element":14,"next":{"element":3,"value":2}})", "[1,2]", true},
      {R"({"element":14,"next":{"element":3,"value":null}})", "[]", false},
      {R"({"element":15})", "1", false},
  };
  for (const auto& c : cases) {
    const any expression = J(c.expression);
    const any target = J(c.target);
    EXPECT_EQ(expression.evaluate_precondition(target), c.holds) << c.expression << " on " << c.target;
    // The target is compared with a fresh parse of its text because a lookup must not insert what
    // it fails to find: reading "status" from {} has to leave {}.
    EXPECT_EQ(target, J(c.target)) << "evaluating changed the target";
  }
}

// Mutators number their operations independently of preconditions: code 3 compares in the table
// above but adds a member here. The same expression must therefore never be passed to the wrong
// evaluator.
TEST(mutator, cases) {
  struct {
    const char* expression;
    const char* target;
    // Creating mode lets a step make what it needs. Code 12 on 7 fails when strict, but when
    // creating it replaces the 7 with an object and adds the member. It does not rescue removals:
    // codes 5 to 8 still fail on a missing index or key, or on a target of the wrong kind.
    bool creating;
    const char* result;  // the target afterwards, or nullptr when the mutator fails
  } cases[] = {
      {"null", R"({"a":1})", false, R"({"a":1})"},
      {R"({"element":0,"value":false})", "1", false, "1"},
      {R"({"element":1,"value":{"a":[1]}})", "7", false, R"({"a":[1]})"},
      {R"({"element":2,"value":{"a":2,"c":3}})", R"({"a":1,"b":1})", false, R"({"a":2,"b":1,"c":3})"},
      {R"({"element":2,"value":{"a":2}})", "7", false, nullptr},
      {R"({"element":2,"value":{"a":2}})", "7", true, R"({"a":2})"},
      {R"({"element":2,"value":5})", "{}", true, nullptr},
      {R"({"element":3,"key":"k","value":2})", R"({"k":1})", false, nullptr},
      {R"({"element":3,"key":"k","value":2})", "{}", false, R"({"k":2})"},
      {R"({"element":3,"key":"k","value":2})", R"({"k":1})", true, R"({"k":2})"},
      {R"({"element":3,"key":"k","value":null})", "[]", true, R"({"k":null})"},
      {R"({"element":3,"key":"k","value":2})", "[]", false, nullptr},
      {R"({"element":4,"value":1})", "2", true, nullptr},
      {R"({"element":5,"index":1})", "[1,2,3]", false, "[1,3]"},
      {R"({"element":5,"index":3})", "[1,2,3]", false, nullptr},
      {R"({"element":5,"index":-1})", "[1,2,3]", true, nullptr},
      {R"({"element":5,"index":0})", R"({"0":1})", true, nullptr},
      {R"({"element":6,"key":"a"})", R"({"a":1,"b":2})", false, R"({"b":2})"},
      {R"({"element":6,"key":"c"})", R"({"a":1})", true, nullptr},
      {R"({"element":7})", "[1,2]", false, "[1]"},
      {R"({"element":7})", "[]", true, nullptr},
      {R"({"element":8})", "[1,2]", false, "[2]"},
      {R"({"element":8})", R"("ab")", true, nullptr},
      {R"({"element":9,"next":{"element":1,"value":"x"}})", "[1]", false, R"([1,"x"])"},
      {R"({"element":9,"next":{"element":1,"value":"x"}})", "5", false, nullptr},
      {R"({"element":9,"next":{"element":1,"value":"x"}})", "5", true, R"(["x"])"},
      {R"({"element":9,"next":{"element":4}})", "[]", true, nullptr},
      {R"({"element":10,"value":{"v":1}})", "[]", false, R"([{"v":1}])"},
      {R"({"element":10,"value":{"v":1}})", "{}", false, nullptr},
      {R"({"element":10,"value":null})", "{}", true, "[null]"},
      {R"({"element":11})", "3", false, "3"},
      {R"({"element":11,"steps":[{"element":3,"key":"a","value":1},{"element":3,"key":"b","value":2}]})", "{}", false,
       R"({"a":1,"b":2})"},
      {R"({"element":12,"key":"status","next":{"element":1,"value":-32019}})", "{}", true, R"({"status":-32019})"},
      {R"({"element":12,"key":"status","next":{"element":1,"value":-32019}})", "7", true, R"({"status":-32019})"},
      {R"({"element":12,"key":"status","next":{"element":1,"value":-32019}})", "{}", false, nullptr},
      {R"({"element":12,"key":"status","next":{"element":1,"value":-32019}})", R"({"status":0})", false,
       R"({"status":-32019})"},
      {R"({"element":12,"key":"a","next":{"element":12,"key":"b","next":{"element":10,"value":1}}})", "null", true,
       R"({"a":{"b":[1]}})"},
      {R"({"element":13,"index":5,"next":{"element":1,"value":"x"}})", "[1,2]", true, R"([1,2,null,null,null,"x"])"},
      {R"({"element":13,"index":5,"next":{"element":1,"value":"x"}})", "[1,2]", false, nullptr},
      {R"({"element":13,"index":0,"next":{"element":1,"value":"x"}})", "[1,2]", false, R"(["x",2])"},
      {R"({"element":13,"index":1,"next":{"element":1,"value":"x"}})", "{}", true, R"([null,"x"])"},
      {R"({"element":14,"next":{"element":1,"value":"x"}})", "[1,2]", false, R"([1,"x"])"},
      {R"({"element":14,"next":{"element":1,"value":"x"}})", "[]", false, nullptr},
      {R"({"element":14,"next":{"element":1,"value":"x"}})", "[]", true, R"(["x"])"},
      {R"({"element":14,"next":{"element":1,"value":"x"}})", "{}", true, R"(["x"])"},
      {R"({"element":99})", "{}", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " on " + c.target + (c.creating ? " creating" : " strict"));
    any target = J(c.target);
    const bool ok = J(c.expression).apply_mutator(target, c.creating);
    EXPECT_EQ(ok, c.result != nullptr);
    // After a failure only the return value is checked here, since a failed mutator may already
    // have changed part of the target.
    if (c.result) {
      EXPECT_EQ(target, J(c.result)) << text(target);
    }
  }
}

// Steps run in order directly on the target and there is no rollback. The first sets "a", code 4
// fails, and "b" is never reached, so {"a":1} remains. A caller that needs all or nothing has to
// apply the mutator to a copy.
TEST(mutator, a_failing_step_keeps_the_steps_before_it) {
  any target = J("{}");
  const any mutator =
      J(R"({"element":11,"steps":[{"element":3,"key":"a","value":1},{"element":4},{"element":3,"key":"b","value":2}]})");
  EXPECT_FALSE(mutator.apply_mutator(target, true));
  EXPECT_EQ(target, J(R"({"a":1})"));
}

// An index from a peer must not make the server build a huge array.
TEST(mutator, creating_mode_grows_an_array_only_a_little) {
  // The cap limits how many elements one step may add, not the index itself. With two elements
  // present, index 2 + cap would add cap + 1 and is refused, while 2 + cap - 1 adds exactly cap
  // and is accepted.
  const std::size_t cap = any::max_created_elements;
  // Builds the step without an index and fills it in afterwards, because the indexes under test
  // depend on the cap and cannot be written into the JSON text.
  auto at = [](std::int64_t index) {
    any step = J(R"({"element":13,"next":{"element":1,"value":true}})");
    step["index"] = index;
    return step;
  };
  any target = J("[1,2]");
  EXPECT_FALSE(at(-1).apply_mutator(target, true));
  // One more than a signed 32-bit integer can hold, so the index has to be judged at its full
  // width before anything is allocated.
  EXPECT_FALSE(at(std::int64_t{1} << 31).apply_mutator(target, true));
  EXPECT_FALSE(at(static_cast<std::int64_t>(2 + cap)).apply_mutator(target, true));
  // The refused steps must leave the array at two elements; the size expected after the accepted
  // step counts from there.
  EXPECT_EQ(target, J("[1,2]"));
  EXPECT_TRUE(at(static_cast<std::int64_t>(2 + cap - 1)).apply_mutator(target, true));
  EXPECT_EQ(target.size(), 2 + cap);
  EXPECT_EQ(target[2 + cap - 1], true);
}

// The capture is a fixture member so that it is listening before the test body runs, and each test
// starts with an empty one.
class erase_log : public ::testing::Test {
protected:
  kavrone::test::log_capture logs;
};

TEST_F(erase_log, erase_removes_or_logs_why_not) {
  any array = J("[1,2,3]");
  // The index is spelled as a size_t to select erasing by position. A bare 0 is also a null
  // pointer constant and could match the form that takes a key.
  EXPECT_TRUE(array.erase(std::size_t{1}));
  EXPECT_EQ(array, J("[1,3]"));
  // The array has two elements left, so index 2 is the first one past the end.
  EXPECT_FALSE(array.erase(std::size_t{2}));
  EXPECT_FALSE(array.erase("a"));

  any object = J(R"({"a":1,"b":2})");
  EXPECT_TRUE(object.erase("a"));
  EXPECT_EQ(object, J(R"({"b":2})"));
  EXPECT_FALSE(object.erase("a"));
  EXPECT_FALSE(object.erase(std::size_t{0}));
  EXPECT_EQ(object, J(R"({"b":2})"));
  EXPECT_EQ(array, J("[1,3]"));

  const auto errors = logs.errors();
  // Four calls were refused, two on the array and two on the object, and each logs one error in
  // call order. The successful calls log nothing, so the positions below line up with the
  // refusals.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_NE(errors[0].find("kavrone::any::erase index (2) is out of range for array of size 2"), std::string::npos)
      << errors[0];
  EXPECT_NE(errors[1].find("is not an object"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("key a does not exist in object"), std::string::npos) << errors[2];
  EXPECT_NE(errors[3].find("is not an array"), std::string::npos) << errors[3];
}

// The store's sequence: test the stored value, then change it in creating mode.
TEST(expression, conditional_update_of_a_stored_object) {
  // Both expressions name the same member and the same value: the precondition holds while
  // "status" is not -32019, and the mutator sets it to -32019. Applying the mutator therefore
  // makes its own precondition false, which is how a repeated update is detected.
  const any precondition = J(R"({"element":12,"key":"status","next":{"element":4,"value":-32019}})");
  const any mutator = J(R"({"element":12,"key":"status","next":{"element":1,"value":-32019}})");
  any stored = J(R"({"name":"printer","status":0})");
  // Testing comes first and both calls work on the same object; in the other order the
  // precondition would see the value just written and fail.
  ASSERT_TRUE(precondition.evaluate_precondition(stored));
  ASSERT_TRUE(mutator.apply_mutator(stored, true));
  EXPECT_EQ(stored, J(R"({"name":"printer","status":-32019})"));
  EXPECT_FALSE(precondition.evaluate_precondition(stored));  // a second update conflicts
}

}  // namespace
