// The tag manager in process, on the project's SQLite with every persistent class set up and
// the executor as its writer: counting at initialize, the exact look-up of stored tags, and a
// seeded random walk of creates, updates and deletes whose end state must equal the names in
// use.
#include "master/tag_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "executor.h"
#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/logical_clock.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/tag.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"
#include "log_capture.h"
#include "loop_support.h"

namespace {

using kavrone::any;
using kavrone::error_t;
using server::tag_manager;
namespace db = kavrone::database;

any parse(const std::string& text) { return kavrone::json::inflate(text); }

any names_any(const std::set<std::string>& names) {
  any out = any::array();
  for (const auto& n : names) out.push_back(any(n));
  return out;
}

// A rule body whose condition names `service_tags` (subject 6) at the top level and
// `query_tags` (subject 7) inside a nested compound node.
any rule_record(const std::string& name, const std::vector<std::string>& service_tags,
                const std::vector<std::string>& query_tags) {
  any record = parse(R"({"table":"rule","action":0,"enabled":true,
      "condition":{"class":"compound_condition_spec","logical_operator":0,"operands":[
        {"class":"condition_spec","subject":0,"operator":4,"parameter_value":"_ipp._tcp."}]}})");
  record["name"] = name;
  any& operands = record["condition"]["operands"];
  auto leaf = [](int subject, const std::string& value) {
    any l = any::object();
    l["class"] = "condition_spec";
    l["subject"] = static_cast<std::int64_t>(subject);
    l["operator"] = static_cast<std::int64_t>(4);
    l["parameter_value"] = value;
    return l;
  };
  for (const auto& t : service_tags) operands.push_back(leaf(6, t));
  any nested = parse(R"({"class":"compound_condition_spec","logical_operator":1,"operands":[]})");
  for (const auto& t : query_tags) nested["operands"].push_back(leaf(7, t));
  operands.push_back(std::move(nested));
  return record;
}

class TagManager : public ::testing::Test {
protected:
  void SetUp() override {
    tag_manager::reset();
    auto& manager = db::manager::instance();
    manager.close();
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database(), error_t::ok);
    kavrone::logical_clock::instance().force_reinitialize(100);
  }
  void TearDown() override {
    tag_manager::reset();
    drain();
    db::manager::instance().close();
  }

  // Until the change events of the writes so far (and of what their listeners wrote) are
  // delivered: they are published on a later turn of the loop.
  static void drain() {
    for (int i = 0; i < 3; ++i) {
      bool reached = false;
      kavrone::runloop::shared().dispatch([&reached] { reached = true; });
      ASSERT_TRUE(kavrone::test::pump_until([&reached] { return reached; }));
    }
  }

  template <class T>
  T save(T object) {
    error_t status = error_t::ok;
    writer.save_object(object, false).then([](any&&) {}, [&](std::error_code ec) { status = kavrone::to_error_t(ec); });
    EXPECT_EQ(status, error_t::ok);
    drain();
    return object;
  }
  template <class T>
  T create(const std::string& json, const std::set<std::string>& tags = {}) {
    any record = unique(parse(json));
    record["tags"] = names_any(tags);
    return save(T(0, record));
  }
  // The record made distinct from every other of its table (services by name and type, users
  // by guid, subnets by address).
  static any unique(any record) {
    static std::int64_t made = 0;
    ++made;
    record["name"] = record["name"].to_string() + " " + std::to_string(made);
    record["guid"] = "g" + std::to_string(made);
    record["address"] = any::array();
    for (const std::int64_t byte : {std::int64_t(10), made >> 8 & 0xff, made & 0xff, std::int64_t(0)})
      record["address"].push_back(any(byte));
    return record;
  }
  template <class T>
  void remove(const T& object) {
    EXPECT_EQ(writer.delete_row(T::table_name(), object.oid), error_t::ok);
    drain();
  }
  // The name's count, 0 when it has no entry.
  static std::uint32_t count_of(const std::string& name) {
    const auto found = tag_manager::refcounts().find(name);
    return found == tag_manager::refcounts().end() ? 0 : found->second.refcount;
  }
  // A tag row written as it is, as another program could have left it.
  static std::uint64_t store_tag(const std::string& value, bool destructible, bool visible) {
    olvane::tag t(value, destructible, visible);
    EXPECT_EQ(t.insert(), error_t::ok);
    return t.oid;
  }

  // value -> (oid, destructible, visible) of every stored tag; `duplicates` counts the rows
  // beyond the first of each value.
  struct stored_tags {
    std::map<std::string, std::vector<std::uint64_t>> oids;
    std::map<std::string, std::pair<bool, bool>> flags;
    std::size_t duplicates = 0;
    std::set<std::string> values() const {
      std::set<std::string> out;
      for (const auto& [v, _] : oids) out.insert(v);
      return out;
    }
  };
  static stored_tags stored() {
    stored_tags out;
    olvane::object::for_each<olvane::tag>([&](const olvane::tag& t) {
      auto& list = out.oids[t.value];
      if (!list.empty()) ++out.duplicates;
      list.push_back(t.oid);
      out.flags[t.value] = {t.destructible, t.visible};
    });
    return out;
  }

  server::executor writer;
};

const char* const service_json = R"({"table":"service","name":"Front Desk","type":["_ipp","_tcp"],"port":631})";
const char* const user_json =
    R"({"table":"user","provider":"System","domain":"","name":"ann","display_name":"Ann","guid":"g-ann"})";
const char* const subnet_json = R"({"table":"subnet"})";

TEST_F(TagManager, InitializeCleansDuplicatesMakesPredefinedTagsAndMendsFlags) {
  const std::uint64_t first = store_tag("blue", true, true);
  const std::uint64_t second = store_tag("blue", true, true);
  const std::uint64_t third = store_tag("blue", false, false);
  store_tag("Blue", true, true);                 // another letter case: no duplicate
  store_tag("$guest", true, true);               // predefined, wrong flags
  store_tag("green", false, false);              // referenced below, wrong flags
  store_tag("orphan", true, true);               // referenced by nothing: left alone
  create<olvane::service>(service_json, {"green"});
  kavrone::test::log_capture log(kavrone::log::warning);
  tag_manager::initialize(writer);
  drain();

  EXPECT_EQ(log.count_ending("duplicate tag 'blue'(" + std::to_string(second) + ") found in database, removing",
                             kavrone::log::warning),
            1u);
  EXPECT_EQ(log.count_ending("duplicate tag 'blue'(" + std::to_string(third) + ") found in database, removing",
                             kavrone::log::warning),
            1u);
  EXPECT_TRUE(log.contains("does not match incremented tag 'green'", kavrone::log::warning));
  const auto tags = stored();
  EXPECT_EQ(tags.duplicates, 0u);
  EXPECT_EQ(tags.oids.at("blue"), std::vector<std::uint64_t>{first});
  EXPECT_EQ(tags.values(), (std::set<std::string>{"$guest", "Blue", "blue", "do not advertise",
                                                  "group:olvane:administrators", "green", "orphan",
                                                  "subnet:224.0.0.251"}));
  const std::map<std::string, std::pair<bool, bool>> expected_flags = {
      {"do not advertise", {false, true}},
      {"group:olvane:administrators", {false, true}},
      {"$guest", {false, false}},
      {"subnet:224.0.0.251", {false, true}},
      {"green", {true, true}},
  };
  for (const auto& [value, flags] : expected_flags) {
    EXPECT_EQ(tags.flags.at(value), flags) << value;
    EXPECT_EQ(count_of(value), 1u) << value;
  }
}

// A stored tag is the one whose value equals the name byte for byte: "_" and "%" are no
// wildcards and letter case counts, so releasing one name never deletes another's tag.
TEST_F(TagManager, ReleasingANameDeletesOnlyItsOwnTag) {
  tag_manager::initialize(writer);
  const std::set<std::string> kept = {"axb", "A_B", "Blue", "50% off"};
  for (const auto& name : kept) create<olvane::service>(service_json, {name});
  for (const std::string name : {"a_b", "%", "blue"}) {
    const auto holder = create<olvane::service>(service_json, {name});
    EXPECT_TRUE(stored().oids.count(name)) << name;
    remove(holder);
    const auto tags = stored();
    EXPECT_FALSE(tags.oids.count(name)) << name;
    for (const auto& k : kept) EXPECT_EQ(tags.oids.count(k), 1u) << k << " after releasing " << name;
  }
  EXPECT_FALSE(tag_manager::find_stored_tag("A%"));
  EXPECT_FALSE(tag_manager::find_stored_tag("it's"));
}

TEST_F(TagManager, CountsReferencesOfEveryKindAndReleasesThemAtZero) {
  // A rule stored before the start is counted from its conditions, as its later events are.
  const auto early = create<olvane::rule>(kavrone::json::deflate(rule_record("early", {"r6"}, {"r7"})));
  tag_manager::initialize(writer);
  EXPECT_EQ(stored().values().count("r6") + stored().values().count("r7"), 2u);

  auto service = create<olvane::service>(service_json, {"blue"});
  auto second = create<olvane::service>(service_json, {"blue"});
  auto user = create<olvane::user>(user_json, {"blue", "staff"});
  auto subnet = create<olvane::subnet>(subnet_json, {"floor 2", "site:x", "$vip"});
  EXPECT_EQ(count_of("blue"), 3u);
  EXPECT_EQ(stored().oids.at("blue").size(), 1u);
  EXPECT_EQ(stored().flags.at("site:x"), std::make_pair(false, true));
  EXPECT_EQ(stored().flags.at("$vip"), std::make_pair(false, false));

  // Replacing one name by another in one update.
  service.tags = olvane::tag_vocabulary::instance().from_any(names_any({"green"}));
  service.changed = true;
  service = save(service);
  auto rule = early;
  rule.attributes["condition"] = rule_record("early", {"r6", "blue"}, {})["condition"];
  rule.changed = true;
  rule = save(rule);
  EXPECT_FALSE(stored().oids.count("r7"));
  EXPECT_EQ(count_of("blue"), 3u);

  remove(second);
  remove(user);
  remove(subnet);
  remove(service);
  remove(rule);
  const auto values = stored().values();
  for (const std::string name : {"blue", "green", "staff", "floor 2", "r6"}) EXPECT_FALSE(values.count(name)) << name;
  for (const std::string name : {"site:x", "$vip"}) EXPECT_TRUE(values.count(name)) << name;
  EXPECT_TRUE(tag_manager::refcounts().count("site:x"));

  kavrone::test::log_capture log;
  tag_manager::decrement_refcount("never counted");
  EXPECT_TRUE(log.logged("tag 'never counted' not in refcounts"));
}

// The master writes before its loop runs, and change events arrive a turn later: those of
// changes initialize already read are not counted again.
TEST_F(TagManager, ChangesBeforeInitializeAreCountedOnce) {
  const auto first = create<olvane::service>(service_json, {"blue"});
  const auto second = create<olvane::service>(service_json, {"blue"});
  // Written, their events not yet delivered.
  ASSERT_EQ(writer.delete_row(olvane::service::table_name(), first.oid), error_t::ok);
  any record = unique(parse(service_json));
  record["tags"] = names_any({"red"});
  olvane::service late(0, record);
  error_t saved = error_t::ok;
  writer.save_object(late, false).then([](any&&) {}, [&](std::error_code ec) { saved = kavrone::to_error_t(ec); });
  ASSERT_EQ(saved, error_t::ok);
  kavrone::test::log_capture log;
  tag_manager::initialize(writer);
  drain();
  EXPECT_EQ(count_of("blue"), 1u);
  EXPECT_EQ(count_of("red"), 1u);
  EXPECT_TRUE(stored().oids.count("blue"));
  remove(late);
  EXPECT_FALSE(stored().oids.count("red"));
  remove(second);
  EXPECT_FALSE(stored().oids.count("blue"));
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

// Random creates, updates and deletes of rules, services, users and subnets over a few names,
// with a restart of the counts half way: the stored tags end as the names in use, the
// predefined ones and every non-destructible name ever counted, each once.
TEST_F(TagManager, RandomChangesEndWithTheTagsInUse) {
  const std::vector<std::string> pool = {"red", "Red",   "green", "a_b",   "axb",
                                         "%",   "$vip",  "site:x", "do not advertise", "$guest"};
  std::mt19937 random(20240615);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  auto some_names = [&] {
    std::set<std::string> names;
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) names.insert(pool[pick(pool.size())]);
    return names;
  };
  auto nondestructible = [](const std::string& n) { return !olvane::tag::destructible_by_default(n); };

  struct live {
    std::string table;
    std::uint64_t oid = 0;
    std::set<std::string> names;
    olvane::service service;
    olvane::user user;
    olvane::subnet subnet;
    olvane::rule rule;
  };
  std::vector<live> objects;
  std::set<std::string> counted_nondestructible;
  auto& vocabulary = olvane::tag_vocabulary::instance();
  auto apply_tags = [&](live& o) {
    if (o.table == "rule") {
      std::vector<std::string> six, seven;
      for (const auto& n : o.names) (pick(2) ? six : seven).push_back(n);
      any record = rule_record("r" + std::to_string(objects.size()), six, seven);
      o.rule.attributes["condition"] = record["condition"];
      o.rule.changed = true;
      return;
    }
    olvane::object& base = o.table == "service" ? static_cast<olvane::object&>(o.service)
                           : o.table == "user"  ? static_cast<olvane::object&>(o.user)
                                                : static_cast<olvane::object&>(o.subnet);
    base.tags = vocabulary.from_any(names_any(o.names));
    base.changed = true;
  };
  auto write = [&](live& o) {
    error_t status = error_t::ok;
    auto reject = [&](std::error_code ec) { status = kavrone::to_error_t(ec); };
    auto ignore = [](any&&) {};
    if (o.table == "service") writer.save_object(o.service, false).then(ignore, reject), o.oid = o.service.oid;
    if (o.table == "user") writer.save_object(o.user, false).then(ignore, reject), o.oid = o.user.oid;
    if (o.table == "subnet") writer.save_object(o.subnet, false).then(ignore, reject), o.oid = o.subnet.oid;
    if (o.table == "rule") writer.save_object(o.rule, false).then(ignore, reject), o.oid = o.rule.oid;
    ASSERT_EQ(status, error_t::ok);
  };

  kavrone::test::log_capture log(kavrone::log::warning);
  tag_manager::initialize(writer);
  const std::vector<std::string> tables = {"rule", "service", "user", "subnet"};
  constexpr int steps = 10'000;
  for (int step = 0; step < steps; ++step) {
    if (step == steps / 2) {
      // As at a restart: the counts are rebuilt from the stored objects.
      tag_manager::reset();
      tag_manager::initialize(writer);
    }
    const std::size_t action = objects.size() < 4 ? 0 : pick(3);
    if (action == 0 && objects.size() < 40) {
      live o;
      o.table = tables[pick(tables.size())];
      o.names = some_names();
      if (o.table == "service") o.service = olvane::service(0, unique(parse(service_json)));
      if (o.table == "user") o.user = olvane::user(0, unique(parse(user_json)));
      if (o.table == "subnet") o.subnet = olvane::subnet(0, unique(parse(subnet_json)));
      if (o.table == "rule") o.rule = olvane::rule(0, rule_record("r" + std::to_string(step), {}, {}));
      apply_tags(o);
      write(o);
      objects.push_back(std::move(o));
    } else if (action == 1 || (action == 0 && !objects.empty())) {
      live& o = objects[pick(objects.size())];
      o.names = some_names();
      apply_tags(o);
      write(o);
    } else {
      const std::size_t at = pick(objects.size());
      ASSERT_EQ(writer.delete_row(objects[at].table, objects[at].oid), error_t::ok);
      objects.erase(objects.begin() + static_cast<std::ptrdiff_t>(at));
    }
    drain();
    for (const auto& o : objects)
      for (const auto& n : o.names)
        if (nondestructible(n)) counted_nondestructible.insert(n);
  }

  std::set<std::string> expected(counted_nondestructible);
  for (const auto& o : objects) expected.insert(o.names.begin(), o.names.end());
  for (const auto& t : tag_manager::predefined_tags()) expected.insert(t.value);
  const auto tags = stored();
  EXPECT_EQ(tags.duplicates, 0u);
  EXPECT_EQ(tags.values(), expected);
  // No count ever went below zero or missed its stored tag.
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

}  // namespace
