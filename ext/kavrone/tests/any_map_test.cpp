// The object map behind kavrone::any and the pool its members come from: probing and erasing
// checked against std::map as a model, member addresses across growth and erasure, node
// hand-over, values built on one thread and released on another, and storage given back
// while other values stay in use.

#include "kavrone/any.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/json.h"
#include "kavrone/mpack.h"

namespace {

using kavrone::any;

// Every member is found, none is listed twice, and the map holds nothing else.
void expect_same(const any& value, const std::map<std::string, std::int64_t>& model) {
  ASSERT_TRUE(value.is_object() || model.empty());
  EXPECT_EQ(value.size(), model.size());
  std::set<std::string> seen;
  for (const auto& [key, member] : value.members()) {
    EXPECT_TRUE(seen.insert(key).second) << "listed twice: " << key;
    const auto it = model.find(key);
    ASSERT_NE(it, model.end()) << "not in the model: " << key;
    EXPECT_EQ(member, it->second) << key;
  }
  for (const auto& [key, number] : model) {
    EXPECT_TRUE(value.is_member(key)) << key;
    EXPECT_EQ(std::as_const(value)[key], number) << key;
  }
}

// Random inserts and erases over a small key space keep long probe runs, wrap-around at the
// end of the table and erasures in the middle of a run all in play.
TEST(AnyMapTest, AgreesWithAnOrderedMapThroughInsertsAndErases) {
  for (const std::size_t key_space : {3u, 40u, 700u}) {
    SCOPED_TRACE(key_space);
    std::mt19937 random(static_cast<unsigned>(key_space));
    any value = any::object();
    std::map<std::string, std::int64_t> model;
    for (int step = 0; step < 6000; ++step) {
      const std::string key = "k" + std::to_string(random() % key_space);
      if (random() % 3 == 0) {
        const bool present = model.erase(key) == 1;
        testing::internal::CaptureStderr();  // a missing member is logged
        EXPECT_EQ(value.erase(key), present) << key;
        testing::internal::GetCapturedStderr();
      } else {
        value[key] = step;
        model[key] = step;
      }
      if (step % 500 == 0) expect_same(value, model);
    }
    expect_same(value, model);
    const any copy = value;
    EXPECT_EQ(copy, value);
    expect_same(copy, model);
  }
}

TEST(AnyMapTest, KeysAreTheirExactBytes) {
  const std::vector<std::string> keys = {"", std::string(1, '\0'), std::string("a\0b", 3), std::string("a\0c", 3),
                                         "a", "A", "ab", std::string(16, 'x'), std::string(17, 'x'),
                                         std::string(33, 'x'), std::string(32, 'x') + "y"};
  any value;
  for (std::size_t i = 0; i < keys.size(); ++i) value[keys[i]] = static_cast<std::int64_t>(i);
  ASSERT_EQ(value.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(std::as_const(value)[keys[i]], static_cast<std::int64_t>(i));
}

TEST(AnyMapTest, MembersKeepTheirAddressWhileOthersComeAndGo) {
  any value;
  std::vector<const any*> kept;
  for (int i = 0; i < 50; ++i) kept.push_back(&(value["kept" + std::to_string(i)] = i));
  for (int i = 0; i < 5000; ++i) value["other" + std::to_string(i)] = i;
  for (int i = 0; i < 5000; i += 2) value.erase("other" + std::to_string(i));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(&std::as_const(value)["kept" + std::to_string(i)], kept[i]);
    EXPECT_EQ(*kept[i], i);
  }
}

TEST(AnyMapTest, NodesAreTakenOverUnlessTheKeyIsThere) {
  any value = 5;
  auto first = any::object_t::make_node("a");
  first.value() = "first";
  EXPECT_TRUE(value.insert(first));
  EXPECT_FALSE(first);
  EXPECT_TRUE(value.is_object());

  auto second = any::object_t::make_node("a");
  second.value() = "second";
  EXPECT_FALSE(value.insert(second));
  ASSERT_TRUE(second);
  EXPECT_EQ(second.key(), "a");
  EXPECT_EQ(second.value(), "second");
  EXPECT_EQ(value, any({{"a", "first"}}));

  any::object_t::node empty;
  any untouched = 7;
  EXPECT_FALSE(untouched.insert(empty));
  EXPECT_EQ(untouched, 7);
}

// Readers hand a closed object's nodes over at once: the table is made at their number, the
// first of equal keys wins and later ones stay in their nodes, on both sides of the small
// table limit and onto a map that already has members.
TEST(AnyMapTest, AdoptedNodesKeepTheFirstOfEqualKeys) {
  for (const std::size_t count : {1u, 2u, 15u, 16u, 17u, 40u}) {
    SCOPED_TRACE(count);
    std::vector<any::object_t::node> nodes;
    std::map<std::string, std::int64_t> model;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key = "k" + std::to_string(i);
      nodes.push_back(any::object_t::make_node(key));
      nodes.back().value() = static_cast<std::int64_t>(i);
      model[key] = static_cast<std::int64_t>(i);
    }
    // Repeats of the first and last keys, and of one in the middle, come after them.
    for (const std::size_t i : {std::size_t{0}, count / 2, count - 1}) {
      nodes.push_back(any::object_t::make_node("k" + std::to_string(i)));
      nodes.back().value() = -1;
    }
    any::object_t members;
    members.adopt(nodes.data(), nodes.data() + nodes.size());
    const any adopted(std::move(members));
    expect_same(adopted, model);
    for (std::size_t i = 0; i < count; ++i) EXPECT_FALSE(nodes[i]) << i;
    for (std::size_t i = count; i < nodes.size(); ++i) {
      ASSERT_TRUE(nodes[i]) << i;
      EXPECT_EQ(nodes[i].value(), -1);
    }

    // Onto members already there: those keep their values.
    any::object_t grown;
    auto first = any::object_t::make_node("k0");
    first.value() = 100;
    grown.insert(first);
    std::vector<any::object_t::node> more;
    for (std::size_t i = 0; i < count; ++i) {
      more.push_back(any::object_t::make_node("k" + std::to_string(i)));
      more.back().value() = static_cast<std::int64_t>(i);
    }
    grown.adopt(more.data(), more.data() + more.size());
    auto expected = model;
    expected["k0"] = 100;
    expect_same(any(std::move(grown)), expected);
  }
  // The readers agree, through an object larger than the small table.
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":99}";
  const any read = kavrone::json::inflate(text);
  EXPECT_EQ(read.size(), 20u);
  EXPECT_EQ(read["k5"], 5);
  EXPECT_EQ(kavrone::mpack::inflate(kavrone::mpack::deflate(read)), read);
}

TEST(AnyMapTest, ReserveKeepsKindAndContents) {
  any object = {{"a", 1}, {"b", 2}};
  object.reserve(1000);
  EXPECT_EQ(object, any({{"a", 1}, {"b", 2}}));
  any array = {1, 2};
  array.reserve(1000);
  EXPECT_EQ(array, any({1, 2}));
  for (any scalar : {any(), any(1), any("text")}) {
    const any before = scalar;
    scalar.reserve(10);
    EXPECT_EQ(scalar, before);
  }
  any empty = any::object();
  empty.reserve(0);
  EXPECT_TRUE(empty.is_object());
  EXPECT_EQ(empty.size(), 0u);
}

// Small tables are dense and in hash order, larger ones open: sizes on either side of the
// switch, reached by growing one member at a time, by the readers' exact reserve, and by
// erasing back down, all keep every member findable, listed once, and copies equal.
TEST(AnyMapTest, SizesAroundTheSmallTableLimitAgree) {
  for (const std::size_t count : {1u, 4u, 5u, 15u, 16u, 17u, 24u, 25u, 40u}) {
    SCOPED_TRACE(count);
    std::map<std::string, std::int64_t> model;
    any grown = any::object();
    any reserved = any::object();
    reserved.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key = "member" + std::to_string(i);
      model[key] = static_cast<std::int64_t>(i);
      grown[key] = static_cast<std::int64_t>(i);
      reserved[key] = static_cast<std::int64_t>(i);
    }
    expect_same(grown, model);
    expect_same(reserved, model);
    expect_same(kavrone::json::inflate(kavrone::json::deflate(grown)), model);
    const any copy = grown;
    EXPECT_EQ(copy, grown);
    // Every other member in the map's own order goes, shifting the small table and
    // breaking probe runs in the open one.
    std::vector<std::string> order;
    for (const auto& [key, member] : grown.members()) order.push_back(key);
    ASSERT_EQ(order.size(), count);
    for (std::size_t i = 0; i < order.size(); i += 2) {
      model.erase(order[i]);
      EXPECT_TRUE(grown.erase(order[i])) << order[i];
    }
    expect_same(grown, model);
  }
}

// Values are read on the loop thread and may be released on another: members then return
// to another thread's store, and threads that end hand theirs back.
TEST(AnyMapTest, ValuesBuiltOnOneThreadAreReleasedOnAnother) {
  const std::string text = [] {
    any record;
    for (int i = 0; i < 40; ++i) record["member" + std::to_string(i)] = {{"x", i}, {"y", std::to_string(i)}};
    return kavrone::json::deflate(record);
  }();
  const any expected = kavrone::json::inflate(text);
  for (int round = 0; round < 20; ++round) {
    std::vector<any> built;
    for (int i = 0; i < 50; ++i) built.push_back(kavrone::json::inflate(text));
    any handed_back;
    std::thread releaser([&] {
      for (const any& v : built) EXPECT_EQ(v, expected);
      built.clear();
      // Built here, released by the main thread once this one has ended.
      handed_back = kavrone::mpack::inflate(kavrone::mpack::deflate(expected));
    });
    releaser.join();
    EXPECT_EQ(handed_back, expected);
  }
  std::vector<std::thread> builders;
  std::vector<any> results(4);
  for (int t = 0; t < 4; ++t) {
    builders.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) results[t] = kavrone::json::inflate(text);
    });
  }
  for (auto& b : builders) b.join();
  for (const any& r : results) EXPECT_EQ(r, expected);
}

// Bursts end on several threads at once, released on threads other than those that built
// them, so that the pool gives storage back while each thread keeps values built in the
// same slabs: what is kept must never be among what goes back.
TEST(AnyMapTest, StorageGivenBackNeverHoldsValuesInUse) {
  const std::string text = [] {
    any record;
    for (int i = 0; i < 40; ++i) record["member" + std::to_string(i)] = {{"x", i}, {"y", std::string(40, 'y')}};
    return kavrone::json::deflate(record);
  }();
  const any expected = kavrone::json::inflate(text);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      std::vector<any> kept;
      for (int round = 0; round < 6; ++round) {
        // About 4 MB a burst, well past the point where the pool starts giving back.
        std::vector<any> burst;
        for (int i = 0; i < 250; ++i) burst.push_back(kavrone::json::inflate(text));
        kept.push_back(std::move(burst[static_cast<std::size_t>(round) * 40]));
        std::thread releaser([b = std::move(burst)]() mutable { b.clear(); });
        releaser.join();
        for (const any& k : kept) ASSERT_EQ(k, expected);
      }
    });
  }
  for (auto& w : workers) w.join();
}

}  // namespace
