/*
 * Checks how values are compared, patched and sanitised. any::diff turns two values into a list of
 * add, remove and replace records, apply carries out one record on a document, and patch carries
 * out a whole list or none of it. Tables of JSON texts pin down single cases, while generated
 * values check that a difference applied to the older value gives the newer one. A diff of equal
 * values is null, but patch takes only arrays, so callers here turn null into an empty array
 * first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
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

// The one code that refused operations report, whatever the cause; only the log tells the causes
// apart.
const std::error_code invalid = std::make_error_code(std::errc::invalid_argument);

// GoogleTest builds a new fixture for each test, so the captured messages belong to the running
// test alone and can be counted.
class patch_log : public ::testing::Test {
protected:
  kavrone::test::log_capture logs;
};

// --- differences ---------------------------------------------------------------------

TEST(diff, cases) {
  // Surplus array elements are removed from the end, so that no removal shifts a position still to
  // be used: [1,2,3,4] becomes [1,5,3,4], then [1,5,3], then [1,5]. Elements beyond the old length
  // are appended with "/-". In keys "/" is written as "~1" and "~" as "~0". An integer and a
  // double differ even when numerically equal, as 1 and 1.0 do.
  struct {
    const char* from;
    const char* to;
    const char* expected;  // compact JSON of the difference, "" for null
  } cases[] = {
      {R"({"a":[1,{"b":null}]})", R"({"a":[1,{"b":null}]})", ""},
      {"1", R"("1")", R"([{"op":"replace","path":"","value":"1"}])"},
      {"[1,2,3,4]", "[1,5]",
       R"([{"op":"replace","path":"/1","value":5},{"op":"remove","path":"/3"},{"op":"remove","path":"/2"}])"},
      {"[1]", "[1,2,3]", R"([{"op":"add","path":"/-","value":2},{"op":"add","path":"/-","value":3}])"},
      {R"({"x/y":1})", R"({"x/y":2})", R"([{"op":"replace","path":"/x~1y","value":2}])"},
      {R"({"~":1})", R"({"~":2})", R"([{"op":"replace","path":"/~0","value":2}])"},
      {R"({"":{"":1}})", R"({"":{"":2}})", R"([{"op":"replace","path":"//","value":2}])"},
      {"1.5", "1.5", ""},
      {"1", "1.0", R"([{"op":"replace","path":"","value":1.0}])"},
      // A null in the newer value is written out, so the patch can put it back.
      {R"({"a":1})", R"({"a":null})", R"([{"op":"replace","path":"/a","value":null}])"},
      {"{}", R"({"a":null})", R"([{"op":"add","path":"/a","value":null}])"},
      {"[1]", "[1,null]", R"([{"op":"add","path":"/-","value":null}])"},
      {"3", "null", R"([{"op":"replace","path":"","value":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const any from = J(c.from);
    const any to = J(c.to);
    const any d = any::diff(from, to);
    if (*c.expected == 0) {
      EXPECT_TRUE(d.is_null()) << text(d);
      EXPECT_EQ(d.size(), 0u);
    } else {
      EXPECT_EQ(d, J(c.expected)) << text(d);
    }
    // Applies the difference back, so each row also proves that its records lead from the first
    // value to the second.
    EXPECT_EQ(any::patch(from, d.is_null() ? any::array() : d), to);
  }
}

TEST(diff, objects_list_changes_before_additions) {
  const any d = any::diff(J(R"({"a":1,"b":2})"), J(R"({"b":3,"c":4})"));
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[2], J(R"({"op":"add","path":"/c","value":4})"));
  // The order of the two changes among themselves is left open, so either is accepted; only the
  // addition has a fixed place, at the end.
  const any first_two[] = {d[0], d[1]};
  const any remove_a = J(R"({"op":"remove","path":"/a"})");
  const any replace_b = J(R"({"op":"replace","path":"/b","value":3})");
  EXPECT_TRUE((first_two[0] == remove_a && first_two[1] == replace_b) ||
              (first_two[0] == replace_b && first_two[1] == remove_a));
}

TEST(diff, nan_always_differs_and_blobs_compare_bytes) {
  const any nan(std::nan(""));
  EXPECT_EQ(any::diff(nan, nan).size(), 0u);  // the very same value
  const any other_nan(std::nan(""));
  // Two separately made NaN values compare unequal, so one record comes out, unlike above where
  // one object is passed as both sides.
  EXPECT_EQ(any::diff(nan, other_nan).size(), 1u);

  const any a(kavrone::buffer(std::string_view("abc")));
  const any b(kavrone::buffer(std::string_view("abd")));
  EXPECT_EQ(any::diff(a, any(kavrone::buffer(std::string_view("abc")))).size(), 0u);
  EXPECT_EQ(any::diff(a, b).size(), 1u);
}

TEST(diff, exclusions_match_whole_paths_only) {
  const std::vector<std::string> excluded{"/cores"};
  EXPECT_TRUE(any::diff(J(R"({"cores":1})"), J(R"({"cores":2})"), excluded).is_null());
  EXPECT_TRUE(any::diff(J(R"({"cores":1})"), J(R"({})"), excluded).is_null());
  // Excluding "/cores" hides a record for exactly that path. The change here is at "/cores/0", a
  // different path, so it is still reported.
  EXPECT_EQ(any::diff(J(R"({"cores":[1]})"), J(R"({"cores":[2]})"), excluded),
            J(R"([{"op":"replace","path":"/cores/0","value":2}])"));
  // Sharing the leading text is not enough: "/cores2" is not "/cores".
  EXPECT_EQ(any::diff(J(R"({"cores2":1})"), J(R"({"cores2":2})"), excluded).size(), 1u);
  // The object store's own use: a revision leaves the identity and the location out.
  EXPECT_EQ(any::diff(J(R"({"oid":1,"path":"a","n":1})"), J(R"({"oid":2,"path":"b","n":2})"), {"/oid", "/path"}),
            J(R"([{"op":"replace","path":"/n","value":2}])"));
}

// --- applying single operations -----------------------------------------------------

struct apply_case {
  const char* document;
  const char* operation;
  const char* expected;  // the document after it, or nullptr when the operation fails
};

// Runs one table row. A success must give exactly the expected document, and a failure must return
// the shared error code and leave the document as it was, so no operation may stop halfway through
// a change.
void check_apply(const apply_case& c) {
  SCOPED_TRACE(std::string(c.document) + " with " + c.operation);
  any document = J(c.document);
  const std::error_code ec = document.apply(J(c.operation));
  if (c.expected) {
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(document, J(c.expected)) << text(document);
  } else {
    EXPECT_EQ(ec, invalid);
    EXPECT_EQ(ec.category(), std::generic_category());
    EXPECT_EQ(document, J(c.document)) << "changed by a failed operation: " << text(document);
  }
}

TEST_F(patch_log, apply_add_replace_remove_test) {
  // Operation names ignore case. An add may go one past the last element, which appends, but a
  // replace needs an existing position. Positions skip leading blanks and stop at the first
  // non-digit, so " 01" and "1x" both mean 1. 4294967296 is 2 to the power 32 and would turn into
  // position 0 if cut to 32 bits, so it must be refused. In "~01" the "~0" is read first and gives
  // the key "~1", not "/". A test record looks only at whether its path exists, as "anything"
  // passes against 1.
  const apply_case cases[] = {
      {"{}", R"({"op":"ADD","path":"/foo","value":1})", R"({"foo":1})"},
      {R"({"foo":1})", R"({"op":"add","path":"/foo","value":2})", R"({"foo":2})"},
      {"[]", R"({"op":"add","path":"/0","value":"x"})", R"(["x"])"},
      {R"(["a"])", R"({"op":"add","path":"/1","value":"b"})", R"(["a","b"])"},
      {R"(["a"])", R"({"op":"add","path":"/-","value":"b"})", R"(["a","b"])"},
      {R"(["a","c"])", R"({"op":"add","path":"/1","value":"b"})", R"(["a","b","c"])"},
      {R"(["a","b"])", R"({"op":"replace","path":"/0","value":"c"})", R"(["c","b"])"},
      {R"(["a","b"])", R"({"op":"replace","path":"/2","value":"c"})", nullptr},
      {R"({"a":{}})", R"({"op":"add","path":"/a/b","value":5})", R"({"a":{"b":5}})"},
      {"{}", R"({"op":"add","path":"/a/b","value":5})", nullptr},
      {R"({"s":"t"})", R"({"op":"add","path":"/s/x","value":5})", R"({"s":"t"})"},
      {R"({"a":1})", R"({"op":"add","path":"/a"})", nullptr},
      {R"({"a":1})", R"({"op":"replace","path":"/b","value":1})", nullptr},
      // The leading "/" is optional; escapes are read back.
      {R"({"a":{"b":1}})", R"({"op":"replace","path":"a/b","value":2})", R"({"a":{"b":2}})"},
      {"{}", R"({"op":"add","path":"/x~1y","value":1})", R"({"x/y":1})"},
      {"{}", R"({"op":"add","path":"/~01","value":1})", R"({"~1":1})"},
      // Array positions are read like strtol.
      {"[1,2,3]", R"({"op":"replace","path":"/1x","value":9})", "[1,9,3]"},
      {"[1,2,3]", R"({"op":"replace","path":"/ 01","value":9})", "[1,9,3]"},
      {"[1,2,3]", R"({"op":"replace","path":"/-1","value":9})", nullptr},
      {"[1,2,3]", R"({"op":"replace","path":"/4294967296","value":9})", nullptr},
      {"[1,2,3]", R"({"op":"remove","path":"/1"})", "[1,3]"},
      {R"({"a":1,"b":2})", R"({"op":"remove","path":"/a"})", R"({"b":2})"},
      {R"({"a":1})", R"({"op":"remove","path":"/b"})", nullptr},
      {R"({"a":[1]})", R"({"op":"remove","path":""})", "null"},
      {R"({"a":[1]})", R"({"op":"replace","path":"","value":[]})", "[]"},
      {R"({"a":[1]})", R"({"op":"add","path":""})", nullptr},
      {R"({"a":1})", R"({"op":"test","path":"/a","value":"anything"})", R"({"a":1})"},
      {R"({"a":1})", R"({"op":"test","path":"/b","value":1})", nullptr},
      {R"({"a":1})", R"({"op":"copy","path":""})", R"({"a":1})"},
      {R"({"a":1})", R"({"op":"move","path":""})", R"({"a":1})"},
      {R"({"a":1})", R"({"op":"copy","path":"/b","from":"/a"})", R"({"a":1,"b":1})"},
      {R"({"a":1})", R"({"op":"copy","path":"/b"})", nullptr},
      {R"({"a":1})", R"({"op":"copy","path":"/b","from":"/c"})", nullptr},
      {R"({"a":1})", R"({"op":"copy","path":"/b","from":""})", R"({"a":1,"b":{"a":1}})"},
      {R"({"a":1})", R"({"op":"delete","path":"/a"})", nullptr},
      {R"({"a":1})", R"({"op":7,"path":"/a"})", nullptr},
      {R"({"a":1})", R"({"op":"remove","path":1})", nullptr},
      {R"({"a":1})", R"({"op":"remove"})", nullptr},
  };
  for (const auto& c : cases) check_apply(c);
}

// A null is a value like any other, and empty keys anywhere in a path stay keys.
TEST_F(patch_log, apply_writes_null_and_keeps_empty_keys) {
  // An empty path means the whole document, "/" the member with the empty key, and "//" an empty
  // key inside an empty key. "/a//b" therefore looks for an empty key below "a" and fails instead
  // of being read as "/a/b". A null value in a record counts as given, while leaving out the value
  // of an add is an error.
  const apply_case cases[] = {
      {R"({"a":1})", R"({"op":"replace","path":"/a","value":null})", R"({"a":null})"},
      {"{}", R"({"op":"add","path":"/a","value":null})", R"({"a":null})"},
      {"[1]", R"({"op":"add","path":"/0","value":null})", "[null,1]"},
      {"1", R"({"op":"replace","path":"","value":null})", "null"},
      {R"({"a":null})", R"({"op":"test","path":"/a"})", R"({"a":null})"},
      {R"({"a":null})", R"({"op":"remove","path":"/a"})", "{}"},
      {"{}", R"({"op":"add","path":"/","value":1})", R"({"":1})"},
      {R"({"":{}})", R"({"op":"add","path":"//","value":1})", R"({"":{"":1}})"},
      {R"({"":{"x":1},"x":2})", R"({"op":"replace","path":"//x","value":3})", R"({"":{"x":3},"x":2})"},
      {R"({"a":{}})", R"({"op":"add","path":"/a/","value":1})", R"({"a":{"":1}})"},
      {R"({"a":{"b":1}})", R"({"op":"replace","path":"/a//b","value":2})", nullptr},
  };
  for (const auto& c : cases) check_apply(c);
}

// Operations that do not fit the document fail and leave it alone.
TEST_F(patch_log, apply_refuses_what_does_not_fit) {
  // "-" names the place after the last element, so it serves only as the last step of a target,
  // never as a source or in the middle of a path. A move takes the source out first and then finds
  // the target in what is left. With ["a","b","c"], moving "/0" to "/2" leaves ["b","c"] and
  // appends "a"; with [1,2] the same move leaves [2], where position 2 is out of range. A value
  // cannot move into itself.
  const apply_case cases[] = {
      {"[1,2]", R"({"op":"add","path":"/3","value":0})", nullptr},
      {"[1,2]", R"({"op":"add","path":"/x","value":0})", nullptr},
      {"[1,2]", R"({"op":"add","path":"/-1","value":0})", nullptr},
      {R"({"a":[[1]]})", R"({"op":"add","path":"/a/-/0","value":0})", nullptr},
      {R"({"a":[{"b":1}]})", R"({"op":"replace","path":"/a/-/b","value":0})", nullptr},
      {"[1,2]", R"({"op":"remove","path":"/-"})", nullptr},
      {"[1,2]", R"({"op":"copy","path":"/0","from":"/-"})", nullptr},
      {"[1,2]", R"({"op":"move","path":"/0","from":"/-"})", nullptr},
      {"[1,2]", R"({"op":"copy","path":"/5","from":"/0"})", nullptr},
      {R"({"a":{"b":{}}})", R"({"op":"move","path":"/a/b/c","from":"/a"})", nullptr},
      {R"({"a":{"b":{}}})", R"({"op":"move","path":"/a/b","from":"/a"})", nullptr},
      {R"({"a":1})", R"({"op":"move","path":"/b","from":""})", nullptr},
      {R"({"a":1,"s":"t"})", R"({"op":"move","path":"/s/x","from":"/a"})", nullptr},
      // Found again once the source is out: [2] has no position 2.
      {"[1,2]", R"({"op":"move","path":"/2","from":"/0"})", nullptr},
      {R"({"a":1})", R"({"op":"move","path":"/b","from":1})", nullptr},
      // Moves that fit.
      {R"({"a":1})", R"({"op":"move","path":"/b","from":"/a"})", R"({"b":1})"},
      {R"({"a":1,"b":2})", R"({"op":"move","path":"/b","from":"/a"})", R"({"b":1})"},
      {R"({"a":1})", R"({"op":"move","path":"/a","from":"/a"})", R"({"a":1})"},
      {R"(["a","b","c"])", R"({"op":"move","path":"/2","from":"/0"})", R"(["b","c","a"])"},
      {R"(["a","b","c"])", R"({"op":"move","path":"/0","from":"/2"})", R"(["c","a","b"])"},
      {R"(["a","b","c"])", R"({"op":"move","path":"/-","from":"/0"})", R"(["b","c","a"])"},
      {R"({"a":{"b":[1]},"c":{}})", R"({"op":"move","path":"/c/d","from":"/a/b"})", R"({"a":{},"c":{"d":[1]}})"},
      {R"({"a":{"b":1}})", R"({"op":"move","path":"/b","from":"/a/b"})", R"({"a":{},"b":1})"},
  };
  for (const auto& c : cases) check_apply(c);
}

TEST_F(patch_log, failures_log_their_reason_under_the_public_name) {
  any document = J(R"({"a":[1]})");
  EXPECT_EQ(document.apply(J(R"({"op":"ADDX","path":"/a"})")), invalid);
  EXPECT_EQ(document.apply(J(R"({"op":"remove","path":"/b"})")), invalid);
  EXPECT_EQ(document.apply(J(R"({"op":"replace","path":"/b","value":1})")), invalid);
  EXPECT_EQ(document.apply(J(R"({"op":"add","path":"/x/y","value":1})")), invalid);
  EXPECT_EQ(document.patch(J(R"({"op":"add"})")), invalid);
  // One message for each failed call, in call order, which the indexes below rely on.
  ASSERT_EQ(logs.errors().size(), 5u);
  EXPECT_NE(logs.errors()[0].find("kavrone::any::apply op is not valid (ADDX)"), std::string::npos) << logs.errors()[0];
  EXPECT_NE(logs.errors()[1].find("kavrone::any::apply bad path"), std::string::npos) << logs.errors()[1];
  EXPECT_NE(logs.errors()[2].find("path not found"), std::string::npos) << logs.errors()[2];
  EXPECT_NE(logs.errors()[3].find("no value for replace/add"), std::string::npos) << logs.errors()[3];
  EXPECT_NE(logs.errors()[4].find("kavrone::any::patch patches must be array"), std::string::npos) << logs.errors()[4];
}

// --- patches -------------------------------------------------------------------------

TEST_F(patch_log, patch_is_all_or_nothing) {
  const any original = J(R"({"a":[1,2,3],"b":{"c":"d"},"e":null})");
  // Each record works on the result of the one before. "a" goes from [1,2,3] to [1,9,2,3], then
  // [9,2,3], and the move takes the 3 at position 2 into "deep", giving [true,3]. The add with an
  // empty path then replaces the whole document with {"whole":1}, so only "x" and the renamed "y"
  // are left at the end.
  const any good = J(R"([
      {"op":"add","path":"/a/1","value":9},
      {"op":"remove","path":"/a/0"},
      {"op":"replace","path":"/b/c","value":{"deep":[true]}},
      {"op":"move","path":"/b/c/deep/-","from":"/a/2"},
      {"op":"copy","path":"/f","from":"/b"},
      {"op":"remove","path":"/e"},
      {"op":"add","path":"","value":{"whole":1}},
      {"op":"add","path":"/x","value":2},
      {"op":"move","path":"/y","from":"/whole"}
  ])");
  any applied = original;
  ASSERT_FALSE(applied.patch(good));
  EXPECT_EQ(applied, J(R"({"x":2,"y":1})"));

  // The same records followed by one that fails: every earlier change is taken back.
  for (std::size_t cut = 1; cut <= good.size(); ++cut) {
    any records = any::array();
    for (std::size_t i = 0; i < cut; ++i) records.push_back(good[i]);
    records.push_back(J(R"({"op":"remove","path":"/nowhere/at/all"})"));
    any document = original;
    EXPECT_EQ(document.patch(records), invalid) << cut;
    EXPECT_EQ(document, original) << cut << ": " << text(document);
    // The static form returns a value and no error code, so on failure it hands back the original.
    EXPECT_EQ(any::patch(original, records), original);
  }

  any document = original;
  EXPECT_FALSE(document.patch(any::array()));
  EXPECT_EQ(document, original);
  // A single record outside an array is refused, even though apply would take it.
  EXPECT_EQ(document.patch(J(R"({"op":"add","path":"/z","value":1})")), invalid);
  EXPECT_EQ(document, original);
}

// --- round trips over generated values ----------------------------------------------

class value_maker {
public:
  explicit value_maker(std::uint32_t seed) : random_(seed) {}

  any make(int depth) {
    // At depth 0 only cases 0 to 5 can come up, none of which nests, and this ends the recursion.
    // Above that, 6 and 7 give an object and 8 an array.
    switch (pick(depth > 0 ? 9 : 6)) {
      case 0: return any();
      case 1: return any(pick(2) == 1);
      case 2: return any(static_cast<std::int64_t>(pick(5)) - 2);
      case 3: return any(static_cast<double>(pick(4)) / 2);
      // Gives 0, 0.5, 1 or 1.5. Halves are exact in binary, and 0.0 and 1.0 also meet the integers
      // 0 and 1 from the case above, which tests that the two types stay apart.
      case 4: return any(key());
      case 5: return any(kavrone::buffer(std::string_view(key())));
      case 6:
      case 7: {
        any object = any::object();
        // Up to four members are written, but a key drawn twice overwrites its earlier value, so
        // the object may end up smaller.
        for (std::uint32_t n = pick(5); n > 0; --n) object[key()] = make(depth - 1);
        return object;
      }
      default: {
        any array = any::array();
        for (std::uint32_t n = pick(5); n > 0; --n) array.push_back(make(depth - 1));
        return array;
      }
    }
  }

  // A changed copy: most of it stays, so the difference reaches deep.
  any mutate(const any& value, int depth) {
    // One value in six is replaced outright, at any level and perhaps by another type. Depth falls
    // by one with each level, as in make, so repeated mutation never nests deeper than the first
    // depth allowed.
    if (pick(6) == 0) return make(depth);
    if (value.is_object()) {
      any changed = any::object();
      for (const auto& [k, v] : value.members()) {
        // Leaving a member out makes the difference contain a removal.
        if (pick(6) == 0) continue;
        changed[k] = mutate(v, depth - 1);
      }
      // The drawn key may already be there, in which case this changes a member instead of adding
      // one.
      if (pick(3) == 0) changed[key()] = make(depth - 1);
      return changed;
    }
    if (value.is_array()) {
      any changed = any::array();
      for (const any& v : value) {
        // Dropping an element moves the later ones forward, so a comparison by position sees many
        // changes at once.
        if (pick(6) == 0) continue;
        changed.push_back(mutate(v, depth - 1));
      }
      for (std::uint32_t n = pick(3); n > 0; --n) changed.push_back(make(depth - 1));
      return changed;
    }
    return value;
  }

  // Gives 0 to n - 1, both included. It needs n of at least 1, since 0 - 1 would wrap around to
  // the largest unsigned value.
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_); }

private:
  std::string key() {
    // Chosen to be awkward in paths: the empty key, keys that need escaping, keys that look like
    // escapes already, and keys such as "-", "0" and " 1" that would be positions in an array but
    // must stay names in an object.
    static const char* const keys[] = {"", "a", "b", "/", "~", "~1", "~0", "a/b", "-", "0", "1", "//", " 1"};
    return keys[pick(std::size(keys))];
  }

  std::mt19937 random_;
};

TEST(patch_round_trip, diff_then_patch_gives_the_newer_value) {
  for (std::uint32_t seed = 0; seed < 3000; ++seed) {
    value_maker maker(seed);
    const any a = maker.make(4);
    // Odd seeds compare a value with a changed copy, which gives small differences deep inside;
    // even seeds compare two unrelated values, which often differ at the root.
    const any b = seed % 2 ? maker.mutate(a, 4) : maker.make(4);
    const any forward = any::diff(a, b);
    const any backward = any::diff(b, a);
    // A null difference must mean equal values and nothing else, or a caller that skips null would
    // miss a change.
    ASSERT_EQ(forward.is_null(), a == b) << seed;
    ASSERT_EQ(any::patch(a, forward.is_null() ? any::array() : forward), b)
        << seed << "\n" << text(a) << "\n" << text(b) << "\n" << text(forward);
    ASSERT_EQ(any::patch(b, backward.is_null() ? any::array() : backward), a) << seed;

    // The same difference with a failing record at the end changes nothing.
    if (!forward.is_null()) {
      any records = forward;
      // "no such" is not among the generated keys, so this record always fails, and only after all
      // the others have been applied.
      records.push_back(J(R"({"op":"test","path":"/no such/member"})"));
      any document = a;
      ASSERT_EQ(document.patch(records), invalid) << seed;
      ASSERT_EQ(document, a) << seed << "\n" << text(records);
    }
  }
}

// Revisions are kept as differences from each version to the one before it and rebuilt
// newest first; every rebuilt version must equal the stored one.
TEST(patch_round_trip, revision_history_rebuilds_every_version) {
  value_maker maker(77);
  std::vector<any> versions{maker.make(4)};
  for (int i = 0; i < 40; ++i) versions.push_back(maker.mutate(versions.back(), 4));
  std::vector<any> back_steps;
  // Entry i - 1 leads from version i back to version i - 1. With 41 versions there are 40 steps,
  // and step 39 turns version 40 into version 39.
  for (std::size_t i = 1; i < versions.size(); ++i) back_steps.push_back(any::diff(versions[i], versions[i - 1]));
  any current = versions.back();
  // Counts down from the last step to 0; the test comes before the decrement, so the unsigned
  // index is never used after wrapping around.
  for (std::size_t i = back_steps.size(); i-- > 0;) {
    // A null step means both versions are equal, so `current` is already right and there is
    // nothing to patch.
    if (!back_steps[i].is_null()) {
      ASSERT_FALSE(current.patch(back_steps[i])) << i;
    }
    ASSERT_EQ(current, versions[i]) << i;
  }
}

// --- sanitising ----------------------------------------------------------------------

TEST(sanitize, replaces_control_high_and_quote_bytes_in_strings_only) {
  any value = J(R"({"line":"ok\r","name":"caf\u00e9","deep":[{"q":"say \"hi\""}],"n":5,"tab\t":"a\tb"})");
  value["blob"] = any(kavrone::buffer(std::string_view("\r\"")));
  value.sanitize();
  EXPECT_EQ(value["line"], "ok_");
  // The accented letter is two bytes in UTF-8, and each byte is replaced by its own underscore.
  EXPECT_EQ(value["name"], "caf__");
  EXPECT_EQ(value["deep"][0]["q"], "say _hi_");
  EXPECT_EQ(value["n"], 5);
  EXPECT_EQ(value["tab\t"], "a_b");  // keys stay as they are
  // The blob holds a carriage return and a quote, both of which would be replaced in a string, yet
  // its bytes stay.
  EXPECT_EQ(value["blob"].bytes().size(), 2u);
  EXPECT_EQ(value["blob"].bytes().data()[0], '\r');

  // Space and "~" are the two ends of printable ASCII. Single quote, backtick and backslash stay
  // too; within that range the double quote is the one replaced above.
  any plain("~ printable ASCII stays {}[]'`\\");
  const any before = plain;
  plain.sanitize();
  EXPECT_EQ(plain, before);
}

}  // namespace
