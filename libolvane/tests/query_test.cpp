// Typed queries: delivery kinds, bound values, LIKE look-ups that match only the value
// itself, and failures kept apart from empty results.
#include "libolvane/query.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gadget.h"
#include "libolvane/object.h"

using olvane::object;
using olvane::test::gadget;
namespace query = olvane::query;

namespace {

// Here rather than at file scope, where glibc's error_t (errno.h) would make the name ambiguous.
using kavrone::error_t;

// Gives each test the shared manager opened on a new in-memory database with just the gadget
// table, and closes it afterwards, so rows never pass from one test to the next. Tests fill the
// table through store() and read it through like() or the query functions.
class Query : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test works on a
    // missing database or table.
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(object::create_table(gadget::table_info()), error_t::ok);
  }
  void TearDown() override { manager.close(); }

  void store(const std::string& name, std::int64_t size = 0) {
    gadget g;
    g.name = name;
    g.size = size;
    // ASSERT_EQ needs a void function and leaves only this helper on failure; the calling test
    // goes on.
    ASSERT_EQ(g.insert(), error_t::ok);
  }
  // The names that find_like finds for `value` (0 or 1 of them).
  std::vector<std::string> like(const std::string& value) {
    std::vector<std::string> names;
    auto found = object::find_like<gadget>("name", value, [&](const gadget& g) { names.push_back(g.name); });
    // An unfound name and a failed statement both read as false, so failure is ruled out first;
    // then the result's truth must agree with whether the callable ran.
    EXPECT_FALSE(found.failed()) << value;
    EXPECT_EQ(static_cast<bool>(found), !names.empty());
    return names;
  }

  kavrone::database::manager& manager = kavrone::database::manager::instance();
};

using names = std::vector<std::string>;

TEST_F(Query, EmptyTableDeliversNothing) {
  int calls = 0;
  // Both look-ups share one counter, so a single check at the end shows that neither called back.
  // No rows means false, yet not failed.
  auto each = object::for_each<gadget>([&](const gadget&) { ++calls; });
  EXPECT_EQ(each.delivered, 0u);
  EXPECT_FALSE(each.failed());
  EXPECT_FALSE(each);
  auto first = object::find_like<gadget>("name", "x", [&](const gadget&) { ++calls; });
  EXPECT_FALSE(first);
  EXPECT_FALSE(first.failed());
  EXPECT_EQ(calls, 0);
}

TEST_F(Query, FindLikeMatchesOnlyTheValueItself) {
  // Names come in pairs that a careless pattern would mix up: "Office_1" used raw also matches
  // "Office-1", "50% off" matches "50 percent off", and a backslash taken as an escape turns a\b
  // into "ab".
  for (const char* name : {"Office-1", "Office_1", "50% off", "50 percent off", "a\\b", "ab", "O'Brien", "OBrien"}) {
    store(name);
  }
  struct row {
    const char* value;
    names found;
  };
  const row rows[] = {
      {"Office_1", {"Office_1"}},
      {"Office-1", {"Office-1"}},
      {"office_1", {"Office_1"}},  // ASCII case ignored, as LIKE does
      {"Office%", {}},
      {"50% off", {"50% off"}},
      {"50%", {}},
      {"a\\b", {"a\\b"}},
      {"a\\", {}},
      {"O'Brien", {"O'Brien"}},
      {"o'brien", {"O'Brien"}},
      {"'; DROP TABLE gadget; --", {}},
      {"%", {}},
      {"_", {}},
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(like(r.value), r.found) << r.value;
  // All eight rows are still there after the look-ups, including the one whose value holds a DROP
  // TABLE statement: it was bound as text and not run.
  EXPECT_EQ(object::count("gadget").get(), 8);
}

TEST_F(Query, DeliveryKinds) {
  store("one", 1);
  store("two", 2);
  store("three", 3);
  // The sort makes delivery order predictable: a bound 2 selects three and two, a bound 0 selects
  // three, two and one.
  const std::string all = "SELECT oid,deflated FROM gadget WHERE size >= ? ORDER BY size DESC;";

  names seen;
  auto first = query::first_row<gadget>(all, {std::int64_t{2}}, [&](const gadget& g) { seen.push_back(g.name); });
  EXPECT_EQ(first.delivered, 1u);
  EXPECT_EQ(seen, names{"three"});

  seen.clear();
  auto every = query::every_row<gadget>(all, {std::int64_t{2}}, [&](const gadget& g) { seen.push_back(g.name); });
  EXPECT_EQ(every.delivered, 2u);
  EXPECT_EQ(seen, (names{"three", "two"}));

  seen.clear();
  // The callable's return value decides here: "three" is refused, "two" is accepted, and "one" is
  // never offered.
  auto accepted = query::first_accepted<gadget>(all, {std::int64_t{0}}, [&](const gadget& g) {
    seen.push_back(g.name);
    return g.size == 2;
  });
  EXPECT_TRUE(accepted);
  EXPECT_EQ(seen, (names{"three", "two"}));  // stops at the accepted row
  // Refusing all rows reads like finding none: false, but not failed.
  auto none = query::first_accepted<gadget>(all, {std::int64_t{0}}, [](const gadget&) { return false; });
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.failed());

  // Text and unsigned values are bound as they are.
  auto by_text = query::first_row<gadget>("SELECT * FROM gadget WHERE name = ? AND oid = ?;",
                                          {std::string("two"), std::uint64_t{2}}, [](const gadget& g) {
                                            EXPECT_EQ(g.oid, 2u);
                                            EXPECT_EQ(g.size, 2);
                                          });
  // The checks inside the callable prove nothing if it never runs, so the delivery itself is
  // checked too.
  EXPECT_TRUE(by_text);
}

TEST_F(Query, FailuresAreNotEmptyResults) {
  store("one");
  int calls = 0;
  auto count = [&](const gadget&) { ++calls; };
  // The queries run while this array is being built; the loop below only inspects their stored
  // results.
  const struct {
    const char* what;
    olvane::query_result result;
    kavrone::error_t error;
  } rows[] = {
      {"missing table", query::every_row<gadget>("SELECT oid,deflated FROM nothing;", {}, count),
       error_t::uninitialized},
      {"syntax", query::first_row<gadget>("SELEKT 1;", {}, count), error_t::uninitialized},
      {"too many values", query::first_row<gadget>("SELECT * FROM gadget WHERE oid = ?;",
                                                   {std::int64_t{1}, std::int64_t{2}}, count),
       error_t::database_error},
      {"bad column", object::find_like<gadget>("name = name OR 1", "x", count), error_t::invalid_params},
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(r.result.failed()) << r.what;
    EXPECT_FALSE(r.result) << r.what;
    EXPECT_EQ(r.result.error, r.error) << r.what;
  }
  EXPECT_EQ(calls, 0);

  // A step that fails half way reports the rows delivered before it and the failure.
  auto failing = query::every_row<gadget>(
      "SELECT oid,deflated FROM gadget UNION ALL SELECT abs(-9223372036854775807 - 1), NULL;", {}, count);
  // The stored gadget is the one row delivered. SQLite's abs() then raises an overflow error,
  // since the smallest 64-bit integer has no positive counterpart.
  EXPECT_EQ(failing.delivered, 1u);
  EXPECT_EQ(failing.error, error_t::database_error);
}

TEST_F(Query, ExceptionsFromTheCallablePropagateAndReleaseTheStatement) {
  // Without a row the callable would not be called and nothing would be thrown.
  store("one");
  EXPECT_THROW(object::for_each<gadget>([](const gadget&) { throw std::runtime_error("stop"); }), std::runtime_error);
  EXPECT_TRUE(manager.close());  // no statement left open
  ASSERT_TRUE(manager.open(":memory:"));
}

TEST_F(Query, UndecodableRecordStillGivesAnObject) {
  // Written with plain SQL, because gadget::insert would store a record that decodes.
  ASSERT_EQ(manager.exec("INSERT INTO gadget (oid, deflated, name) VALUES (7, x'c1c1c1', 'junk');"), error_t::ok);
  auto found = object::for_each<gadget>([](const gadget& g) {
    EXPECT_EQ(g.oid, 7u);
    // The name column holds 'junk', yet the object's name is empty: only the oid survives a record
    // that can't be read.
    EXPECT_EQ(g.name, "");
    EXPECT_TRUE(g.tags.none());
  });
  EXPECT_EQ(found.delivered, 1u);
}

}  // namespace
