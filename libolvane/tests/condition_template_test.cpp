// The condition template record: members kept as they came, never over the base keys, its
// integrity check, and a row written and read back.
#include "libolvane/condition_template.h"

#include <gtest/gtest.h>

#include <string>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/class_setup.h"

namespace olvane {
namespace {

using kavrone::any;
using kavrone::error_t;

any parse(const std::string& text) { return kavrone::json::inflate(text); }
// A JSON value of any kind, scalars included.
any value(const std::string& json) { return parse("{\"v\": " + json + "}")["v"]; }

// A record that passes the integrity check and serves as the base of the other tests. Besides the
// base keys and the members that are checked it has hint, which nothing requires and which must
// survive all the same.
const char* good = R"({"table": "condition_template", "oid": 4, "created": 0, "modified": 0,
    "created_logical": 2, "modified_logical": 2, "tags": [], "subject": 3, "subject_label": "Subnet",
    "operators": ["is", "is not"], "parameter": {"type": "subnet"}, "hint": {"x": [1, 2]}})";

TEST(condition_template, keeps_every_member_but_the_base_keys) {
  // Reading takes the base keys out of the attributes, and to_any() puts them back from the
  // object's own fields.
  const condition_template t(4, parse(good));
  EXPECT_FALSE(t.attributes.is_member("table"));
  EXPECT_FALSE(t.attributes.is_member("tags"));
  EXPECT_FALSE(t.attributes.is_member("created_logical"));
  EXPECT_EQ(t.attributes["subject_label"].text(), "Subnet");
  const any record = t.to_any();
  EXPECT_EQ(record["hint"], parse(R"({"x": [1, 2]})"));
  EXPECT_EQ(record["created_logical"].to_int64(), 2);
  EXPECT_TRUE(condition_template::integrity_check(record));
  // A null record still leaves an object behind, so members can be looked up without a check for
  // null.
  EXPECT_TRUE(condition_template(0, any()).attributes.is_object());

  // Attributes given as they are cannot overwrite the identity or the clocks.
  condition_template forged(parse(R"({"subject": 1, "oid": 99, "created": 5, "tags": ["x"], "table": "rule"})"));
  // Here the attributes were given directly and still hold base keys. The object's own values win
  // when the record is written: oid 0, not 99, and an empty tag list, while subject passes
  // through.
  const any written = forged.to_any();
  EXPECT_EQ(written["oid"].to_int64(), 0);
  EXPECT_EQ(written["created"].to_int64(), 0);
  EXPECT_EQ(written["tags"], any::array());
  EXPECT_EQ(written["table"].text(), "condition_template");
  EXPECT_EQ(written["subject"].to_int64(), 1);
  EXPECT_FALSE(condition_template().to_any().is_member("subject"));
}

TEST(condition_template, integrity_check) {
  struct row {
    const char* member;
    const char* json;  // "" removes it
    bool passes;
  };
  // Each row spoils one member of a fresh copy of the good record. Giving text or a number of the
  // wrong kind fails as much as leaving the member out; only hint may go.
  const row rows[] = {
      {"hint", "", true},
      {"subject", R"("3")", false},
      {"subject", "", false},
      {"subject_label", "7", false},
      {"operators", "{}", false},
      {"operators", "", false},
      {"parameter", "[]", false},
      {"parameter", "", false},
      {"table", R"("rule")", false},
      {"tags", "", false},
  };
  for (const auto& r : rows) {
    any record = parse(good);
    // An empty string in the table means that the member is erased; anything else is parsed and
    // put in its place.
    if (*r.json) {
      record[r.member] = value(r.json);
    } else {
      record.erase(r.member);
    }
    EXPECT_EQ(condition_template::integrity_check(record), r.passes) << r.member << " = " << r.json;
  }
}

TEST(condition_template, a_stored_template_reads_back) {
  auto& manager = kavrone::database::manager::instance();
  ASSERT_TRUE(manager.open(":memory:"));
  ASSERT_EQ(setup_database({{"olvane::condition_template", &condition_template::initialize_class}}), error_t::ok);
  // The text says oid 4, but the argument 0 counts: the insert assigns the oid, and the lookup
  // below uses that one.
  condition_template t(0, parse(good));
  t.modified_logical = 1;
  ASSERT_EQ(t.insert(), error_t::ok);
  condition_template back;
  EXPECT_EQ(object::find<condition_template>(t.oid, [&](const condition_template& found) { back = found; }).delivered,
            1u);
  EXPECT_EQ(back.attributes, t.attributes);
  EXPECT_TRUE(condition_template::integrity_check(back.to_any()));
  // The manager is shared by the whole process, so it is closed for the next test that opens it.
  manager.close();
}

}  // namespace
}  // namespace olvane
