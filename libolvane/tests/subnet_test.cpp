// The subnet record: address, "subnet:" tag, location and their checks, on the project's
// SQLCipher through the class set-up.
#include "libolvane/subnet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kavrone/json.h"
#include "libolvane/vocabulary.h"
#include "log_capture.h"

using kavrone::any;
using kavrone::ip::address;
using olvane::subnet;
namespace db = kavrone::database;

namespace {

// Turns JSON text into a value, so that expected records and spoiled members can be written
// inline. A number written with a decimal point stays a double here, which the location's members
// depend on.
any parse(const std::string& text) { return kavrone::json::inflate(text); }
std::string json(const any& value) { return kavrone::json::deflate(value); }

// The record that passes every check, built anew on each call so a test can spoil its copy without
// touching another's. The location's numbers are written as doubles (400.0, not 400), because an
// integer there fails the integrity check.
any good_record() {
  return parse(R"({"table": "subnet", "oid": 4, "created": 1, "modified": 2, "created_logical": 3,
    "modified_logical": 4, "tags": ["subnet:10.0.0.0"], "address": [10, 0, 0, 0],
    "location": {"latitude": 47.5, "longitude": 8.25, "altitude": 400.0, "size": 10.0,
                 "horizontal_accuracy": 1.0, "vertical_accuracy": 2.0}})");
}

}  // namespace

// A subnet built from an address is new, so it starts out changed. Its untouched location deflates
// to six zero doubles, which already pass the location check, so the record is valid before any
// position is set.
TEST(Subnet, FromAnAddressCarriesItsTagAndDeflates) {
  const subnet s(address("10.0.0.0"));
  const any record = s.to_any();
  EXPECT_EQ(json(record["address"]), "[10,0,0,0]");
  EXPECT_TRUE(record["location"] == parse(R"({"latitude": 0.0, "longitude": 0.0, "altitude": 0.0, "size": 0.0,
                                              "horizontal_accuracy": 0.0, "vertical_accuracy": 0.0})"))
      << json(record["location"]);
  EXPECT_TRUE(olvane::location_integrity_check(record["location"]));
  EXPECT_EQ(json(record["tags"]), R"(["subnet:10.0.0.0"])");
  EXPECT_TRUE(subnet::integrity_check(record));
  EXPECT_TRUE(s.changed);

  EXPECT_EQ(subnet::tag_name(address("fd00::")), "subnet:fd00::");
  // An unset address has no text, so its tag is the bare prefix. That differs from the default
  // subnet below, which does hold an address, 0.0.0.0.
  EXPECT_EQ(subnet::tag_name(address()), "subnet:");
  // The default subnet is 0.0.0.0 without a tag.
  const subnet d;
  EXPECT_EQ(d.address(), address::v4_any());
  EXPECT_EQ(json(d.to_any()["tags"]), "[]");
}

TEST(Subnet, ReadsItsRecordLeniently) {
  const subnet s(4, good_record());
  EXPECT_EQ(s.oid, 4u);
  // Built from a record, the subnet matches what was stored, so nothing counts as changed yet.
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(s.address(), address("10.0.0.0"));
  EXPECT_EQ(s.location().latitude, 47.5);
  EXPECT_EQ(s.location().vertical_accuracy, 2.0);
  EXPECT_EQ(json(s.to_any()["tags"]), R"(["subnet:10.0.0.0"])");

  // An integer latitude reads as 0 and fails the check; a broken address stays unset.
  any record = good_record();
  record["location"]["latitude"] = 47;
  record["address"] = parse("[10, 0, 0]");
  const subnet bad(5, record);
  EXPECT_EQ(bad.location().latitude, 0.0);
  // One unreadable member does not discard the rest: latitude falls back to 0.0 while its
  // neighbour keeps 8.25.
  EXPECT_EQ(bad.location().longitude, 8.25);
  EXPECT_EQ(bad.address().type(), address::type_t::none);
  EXPECT_FALSE(subnet::integrity_check(record));
}

TEST(Subnet, IntegrityCheck) {
  struct row {
    const char* what;
    // Takes the whole record by reference, so a row can replace it outright as well as alter one
    // member.
    void (*spoil)(any&);
    const char* logged;  // the address check's line, when it is the address that fails
  };
  const row table[] = {
      {"not an object", [](any& r) { r = any("subnet"); }, nullptr},
      {"base key missing", [](any& r) { r.erase("created_logical"); }, nullptr},
      {"other table", [](any& r) { r["table"] = "host"; }, nullptr},
      {"address missing", [](any& r) { r.erase("address"); }, nullptr},
      {"address of three", [](any& r) { r["address"] = parse("[10, 0, 0]"); },
       "ip address array size is 3, should be 1, 4 or 16"},
      {"address text", [](any& r) { r["address"] = "10.0.0.0"; }, "ip address is not an array"},
      {"location missing", [](any& r) { r.erase("location"); }, nullptr},
      {"location not an object", [](any& r) { r["location"] = parse("[1.0]"); }, nullptr},
      {"vertical accuracy missing", [](any& r) { r["location"].erase("vertical_accuracy"); }, nullptr},
      {"integer latitude", [](any& r) { r["location"]["latitude"] = 47; }, nullptr},
  };
  // The unspoiled record has to pass first; otherwise every row below could fail for a reason
  // other than its own spoiling.
  ASSERT_TRUE(subnet::integrity_check(good_record()));
  for (const auto& r : table) {
    // A new capture for each row, so a line logged by an earlier row cannot satisfy this one.
    kavrone::test::log_capture log(kavrone::log::debug);
    any record = good_record();
    r.spoil(record);
    EXPECT_FALSE(subnet::integrity_check(record)) << r.what;
    if (r.logged) {
      EXPECT_TRUE(log.contains(r.logged)) << r.what;
    }
  }
  EXPECT_TRUE(olvane::location_integrity_check(good_record()["location"]));
  EXPECT_FALSE(olvane::location_integrity_check(any()));
}

// Latitude, longitude and altitude decide whether a new location is taken. It is then taken or
// dropped as a whole, never merged member by member.
TEST(Subnet, SetLocationComparesOnlyThePosition) {
  subnet s(4, good_record());
  ASSERT_FALSE(s.changed);

  kavrone::location l = s.location();
  l.size = 99.0;
  l.horizontal_accuracy = 7.0;
  s.set_location(l);
  EXPECT_FALSE(s.changed);
  // The position was equal, so the call stored nothing: size is still 10.0, not 99.0.
  EXPECT_EQ(s.location().size, 10.0);

  // Moving from 47.5 to 48.0 is enough, and the size and accuracy refused above now come along
  // with it.
  l.latitude = 48.0;
  s.set_location(l);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.location().latitude, 48.0);
  EXPECT_EQ(s.location().size, 99.0);
  EXPECT_EQ(s.location().horizontal_accuracy, 7.0);

  // A NaN never compares equal, so it is always taken.
  s.changed = false;
  l.altitude = std::numeric_limits<double>::quiet_NaN();
  s.set_location(l);
  EXPECT_TRUE(s.changed);
  s.changed = false;
  // The very same location again: the stored altitude is NaN by now too, and the two still compare
  // unequal.
  s.set_location(l);
  EXPECT_TRUE(s.changed);
  EXPECT_TRUE(std::isnan(s.location().altitude));
}

// Each test gets its own empty in-memory database holding just the subnet class. The manager is
// one shared instance, so TearDown has to close it before the next test opens it.
class SubnetTable : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database({{"olvane::subnet", &subnet::initialize_class}}), kavrone::error_t::ok);
  }
  void TearDown() override { manager.close(); }

  db::manager& manager = db::manager::instance();
};

TEST_F(SubnetTable, StoresTheAddressTextAndIsFoundByIt) {
  subnet s(address("10.0.0.0"));
  s.set_location(kavrone::location(good_record()["location"]));
  ASSERT_EQ(s.insert(), kavrone::error_t::ok);
  subnet v6(address("fd00:1::"));
  ASSERT_EQ(v6.insert(), kavrone::error_t::ok);

  auto stmt = manager.select("SELECT address, tags FROM subnet ORDER BY oid;");
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(stmt->column_text(0), "10.0.0.0");
  EXPECT_NE(stmt->column_text(1).find("subnet:10.0.0.0"), std::string::npos);
  // Only the first row is read, so the statement is let go here instead of staying open mid-result
  // during the lookups.
  stmt.reset();

  subnet found;
  auto result = subnet::select_by_address(address("10.0.0.0"), [&](const subnet& f) { found = f; });
  ASSERT_TRUE(result);
  EXPECT_EQ(found.oid, s.oid);
  EXPECT_EQ(found.location().latitude, 47.5);
  EXPECT_TRUE(subnet::integrity_check(found.to_any()));
  // The lookup goes by the address's own text, not by the spelling it was parsed from, so
  // upper-case FD00:1:: finds the row stored from fd00:1::.
  EXPECT_TRUE(subnet::select_by_address(address("FD00:1::"), [](const subnet&) {}));
  // Another network, and a text that would match as a pattern, find nothing.
  EXPECT_FALSE(subnet::select_by_address(address("10.0.0.1"), [](const subnet&) {}));
}

TEST_F(SubnetTable, ChangeEventsReachTheirChannelByAction) {
  int created = 0, updated = 0, deleted = 0;
  auto c = olvane::listen_create<subnet>([&](const subnet& s) {
    ++created;
    EXPECT_EQ(s.address(), address("10.0.0.0"));
  });
  auto u = olvane::listen_update<subnet>([&](const subnet&, const subnet&) { ++updated; });
  auto d = olvane::listen_delete<subnet>([&](const subnet&) { ++deleted; });

  any event = any::object();
  event["data"] = subnet(address("10.0.0.0")).to_any();
  // This subnet was never inserted, so the event is given an oid by hand.
  event["data"]["oid"] = 9;
  // The update channel hands over the record before and after; here both are the same.
  event["previous"] = event["data"];
  auto& demux = olvane::object_change_event_demux::instance();
  // Action 0 is a create, 1 an update and 2 a delete. Action 3 belongs to no channel, so each
  // count must end at exactly 1.
  for (int action : {0, 1, 2, 3}) {
    event["action"] = action;
    demux.handle_change_event(event);
  }
  // The counts are read without running the loop, so the listeners must have been called before
  // handle_change_event returned.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(updated, 1);
  EXPECT_EQ(deleted, 1);
}
