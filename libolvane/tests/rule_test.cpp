// The rule record: members kept as they came, the integrity check, and unique names, which
// must hold for names with quotes and LIKE wildcards too.
#include "libolvane/rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/class_setup.h"

using kavrone::any;
using olvane::rule;
namespace db = kavrone::database;

namespace {

// Here rather than at file scope, where glibc's error_t (errno.h) would make the name ambiguous.
using kavrone::error_t;

any parse(const std::string& text) { return kavrone::json::inflate(text); }

// A record that passes the integrity check, used as the base that other tests spoil one member at
// a time. "hint" stands for a member the rule has no field for.
const char* good_rule = R"({"table": "rule", "oid": 0, "created": 0, "modified": 0, "created_logical": 0,
    "modified_logical": 0, "tags": [], "name": "Lobby",
    "condition": {"class": "compound_condition_spec", "logical_operator": 0, "operands": []},
    "action": 0, "enabled": true, "hint": {"x": [1, 2]}})";

TEST(RuleRecord, KeepsUnknownMembersAndNeverTakesBaseKeysAsAttributes) {
  // The JSON says oid 0, but the oid given to the constructor wins, and to_any() writes 7.
  const rule r(7, parse(good_rule));
  EXPECT_EQ(r.name, "Lobby");
  EXPECT_FALSE(r.attributes.is_member("table"));
  EXPECT_FALSE(r.attributes.is_member("tags"));
  EXPECT_FALSE(r.attributes.is_member("name"));
  const any record = r.to_any();
  EXPECT_EQ(record["hint"], parse(R"({"x": [1, 2]})"));
  EXPECT_EQ(record["oid"].to_int64(), 7);
  EXPECT_TRUE(rule::integrity_check(record));

  // Attributes that carry the keys of real members must lose to those members when the record is
  // written; oid stays 0 as this rule was never stored.
  rule forged("Real");
  forged.attributes["oid"] = 99;
  forged.attributes["name"] = "Fake";
  const any written = forged.to_any();
  EXPECT_EQ(written["oid"].to_int64(), 0);
  EXPECT_EQ(written["name"].text(), "Real");
  EXPECT_TRUE(rule().to_any()["name"].is_string());
}

TEST(RuleRecord, IntegrityCheck) {
  struct row {
    const char* path;  // member to replace: "key" or "condition.key"
    const char* json;  // its new value; "" removes it
    bool passes;
  };
  // Kinds are strict: 1.0 is no integer operator, true is no action and 1 is no enabled flag. An
  // empty operand list is accepted, an object in its place is not.
  const row rows[] = {
      {"condition.operands", "[]", true},
      {"condition.class", R"("condition_spec")", false},
      {"condition.logical_operator", "1.0", false},
      {"condition.operands", "{}", false},
      {"condition", "", false},
      {"action", "true", false},
      {"action", "", false},
      {"enabled", "1", false},
      {"name", R"("")", false},
      {"table", R"("user")", false},
  };
  for (const auto& r : rows) {
    // Parsed anew for each row, so one replacement can't hide or cause the failure of the next.
    any record = parse(good_rule);
    std::string path = r.path;
    any* target = &record;
    if (const auto dot = path.find('.'); dot != std::string::npos) {
      // "condition.class" moves the target to the condition and leaves "class" as the key. The
      // target has to be taken first, because the next line overwrites the path it is read from.
      target = &record[path.substr(0, dot)];
      path = path.substr(dot + 1);
    }
    // Only a truly empty C string removes the member. The name row holds two quote characters, so
    // it stores an empty JSON string instead.
    if (*r.json) {
      (*target)[path] = parse(r.json);
    } else {
      target->erase(path);
    }
    EXPECT_EQ(rule::integrity_check(record), r.passes) << r.path << " = " << r.json;
  }
}

class RuleTable : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database({{"olvane::rule", &rule::initialize_class}}), error_t::ok);
  }
  void TearDown() override { manager.close(); }

  // Inserts the name exactly as given, without make_unique_name(), which lets a test store the
  // same name twice.
  std::uint64_t store(const std::string& name) {
    rule r(name);
    EXPECT_EQ(r.insert(), error_t::ok);
    return r.oid;
  }
  // Works on a rule that is never inserted, so a call doesn't take up the name it returns and the
  // calls don't affect each other.
  std::string unique(const std::string& name) {
    rule r(name);
    EXPECT_EQ(r.make_unique_name(), error_t::ok);
    return r.name;
  }

  db::manager& manager = db::manager::instance();
};

TEST_F(RuleTable, UniqueNames) {
  EXPECT_EQ(unique(""), "New Rule");
  store("New Rule");
  EXPECT_EQ(unique(""), "New Rule (1)");
  EXPECT_EQ(unique("new rule"), "new rule (1)");  // letter case does not make a name unique
  store("New Rule (1)");
  // The number counts up past taken names: plain and (1) are stored, so (2) is next.
  EXPECT_EQ(unique("New Rule"), "New Rule (2)");

  store("Office (7)");
  // A number already at the end is dropped before counting, so the result is "Office (1)" and not
  // "Office (7) (1)".
  EXPECT_EQ(unique("Office (7)"), "Office (1)");
  store("O'Hara");
  EXPECT_EQ(unique("O'Hara"), "O'Hara (1)");
  EXPECT_EQ(unique("O'Har"), "O'Har");

  store("50% off");
  store("a_b");
  EXPECT_EQ(unique("50_ off"), "50_ off");  // wildcards match only themselves
  EXPECT_EQ(unique("%"), "%");
  EXPECT_EQ(unique("a%"), "a%");
  EXPECT_EQ(unique("axb"), "axb");
  EXPECT_EQ(unique("50% off"), "50% off (1)");
  // Differs from the stored a_b in case only, so it clashes, but the result keeps the letters that
  // were asked for.
  EXPECT_EQ(unique("A_B"), "A_B (1)");
}

TEST_F(RuleTable, AStoredRuleKeepsItsNameAndAClashAfterTheFirstRowIsFound) {
  const std::uint64_t lobby = store("Lobby");
  // Carries the oid of the stored row, so the row found under "Lobby" is the rule itself and no
  // clash.
  rule again(lobby, rule("Lobby").to_any());
  // Cleared so that the check below sees only what make_unique_name() does to the flag.
  again.changed = false;
  EXPECT_EQ(again.make_unique_name(), error_t::ok);
  EXPECT_EQ(again.name, "Lobby");
  EXPECT_FALSE(again.changed);

  // Two stored rules share a name (written before names were checked): the one saved again
  // must not keep a name another rule holds, whichever row comes first.
  const std::uint64_t twin = store("Lobby");
  // Two rows now answer to "Lobby", one of them this rule's own. Stopping at the first row could
  // meet only that one and miss the twin.
  rule first(lobby, rule("Lobby").to_any());
  EXPECT_EQ(first.make_unique_name(), error_t::ok);
  EXPECT_EQ(first.name, "Lobby (1)");
  EXPECT_TRUE(first.changed);
  EXPECT_NE(twin, lobby);

  bool found = false;
  rule::find_like("name", "LOBBY", [&](const rule& r) { found = r.name == "Lobby"; });
  EXPECT_TRUE(found);
  // A column that find_like doesn't accept is reported as an error, so it can't be mistaken for a
  // value without a match.
  EXPECT_EQ(rule::find_like("deflated", "x", [](const rule&) {}).error, error_t::invalid_params);
}

TEST_F(RuleTable, AFailedReadIsReportedNotTakenAsUnique) {
  // With the table gone the look-up itself fails. Returning ok here would pass off an unchecked
  // name as unique.
  ASSERT_EQ(manager.exec("DROP TABLE rule_rev; DROP TABLE rule;"), error_t::ok);
  rule r("Lobby");
  EXPECT_NE(r.make_unique_name(), error_t::ok);
}

}  // namespace
