// The user record: its stored form, setters and merge, the integrity check, and the
// look-ups, which must find a user only by its own values (wildcards and quotes in names).
#include "libolvane/user.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/class_setup.h"
#include "libolvane/vocabulary.h"
#include "loop_support.h"

using kavrone::any;
using olvane::user;
namespace db = kavrone::database;

namespace {

// Here rather than at file scope, where glibc's error_t (errno.h) would make the name ambiguous.
using kavrone::error_t;

// Checks the user class in two stages: its record form, setters, merge and integrity check in
// memory, then its look-ups and change channels on a table. The table tests use a fixture that
// opens an in-memory database through the shared manager and sets up the user class alone. They
// store users with insert and read them back through the look-up callbacks or by plain SQL on the
// columns. Change events arrive through the run loop, so the last test has to pump it before
// comparing.
any parse(const std::string& text) { return kavrone::json::inflate(text); }

// One tick is 100 nanoseconds, so 17 seconds are 170,000,000 ticks.
user::time_point at_seconds(std::int64_t s) { return user::time_point(db::ticks(s * 10'000'000)); }

TEST(UserRecord, RoundTripsAndReadsOddValuesAsDefaults) {
  user u("Local", "CORP", "ann", "Ann Example", "guid-1");
  // One tick past the half second, so rounding would give 18; the expected 17 shows that the
  // record cuts the fraction off.
  u.set_last_login_time(user::time_point(db::ticks(175'000'001)));  // 17.5 s: the fraction goes
  u.set_last_login_address(kavrone::ip::address("10.1.2.3"));
  u.set_created_with_provider(true);
  u.tags.set(olvane::tag_vocabulary::instance().add("group:system:Users").index);
  const any record = u.to_any();
  EXPECT_EQ(record["last_login"]["time"].to_int64(), 17);
  EXPECT_EQ(record["last_login"]["address"].text(), "10.1.2.3");

  const user back(5, record);
  EXPECT_EQ(back.provider(), "Local");
  EXPECT_EQ(back.domain(), "CORP");
  EXPECT_EQ(back.name(), "ann");
  EXPECT_EQ(back.display_name(), "Ann Example");
  EXPECT_EQ(back.guid(), "guid-1");
  EXPECT_EQ(back.last_login().time, at_seconds(17));
  EXPECT_EQ(back.last_login().address.to_string(), "10.1.2.3");
  EXPECT_TRUE(back.created_with_provider());
  EXPECT_EQ(back.tags, u.tags);

  const user odd(6, parse(R"({"name": 12, "guid": true, "created_with_provider": "true",
                              "last_login": {"time": "17", "address": "no address"}})"));
  EXPECT_EQ(odd.name(), "12");
  EXPECT_EQ(odd.guid(), "true");
  EXPECT_FALSE(odd.created_with_provider());
  EXPECT_EQ(odd.last_login().time, user::time_point{});
  EXPECT_EQ(odd.last_login().address.type(), kavrone::ip::address::type_t::none);
  const user fresh;
  EXPECT_EQ(fresh.last_login().address.to_string(), "0.0.0.0");
}

TEST(UserRecord, SettersAndMergeMarkChangedOnlyOnADifference) {
  user u(3, parse(R"({"provider": "P", "domain": "D", "name": "n", "display_name": "N", "guid": "g",
                      "last_login": {"time": 100, "address": "10.0.0.1"}})"));
  // A user read from a record starts unchanged. The setter checks below mean nothing if the flag
  // is already up, hence the assert.
  ASSERT_FALSE(u.changed);
  u.set_name("n");
  u.set_last_login_address(kavrone::ip::address("10.0.0.1"));
  EXPECT_FALSE(u.changed);
  u.set_last_login_address(kavrone::ip::address("::ffff:10.0.0.1"));  // another family
  EXPECT_TRUE(u.changed);

  user same(3, u.to_any());
  // Cleared by hand, so that the flag afterwards tells about the merge alone. Merging equal values
  // must leave it down.
  same.changed = false;
  same.merge(u);
  EXPECT_FALSE(same.changed);

  user other("Q", "E", "m", "M", "other-guid");
  other.oid = 99;
  other.set_last_login_time(at_seconds(200));
  other.set_created_with_provider(true);
  same.merge(other);
  EXPECT_TRUE(same.changed);
  EXPECT_EQ(same.provider(), "Q");
  EXPECT_EQ(same.domain(), "E");
  EXPECT_EQ(same.name(), "m");
  EXPECT_EQ(same.display_name(), "M");
  EXPECT_EQ(same.last_login().time, at_seconds(200));
  // The login is taken over as a whole: other had no address set, so its default replaces the
  // address that was there.
  EXPECT_EQ(same.last_login().address.to_string(), "0.0.0.0");
  EXPECT_TRUE(same.created_with_provider());
  EXPECT_EQ(same.guid(), "g");  // the identity stays
  EXPECT_EQ(same.oid, 3u);
}

TEST(UserRecord, IntegrityCheck) {
  // The domain is empty here and passes. A null domain is refused below, so the member must be
  // present as text even when it has nothing to say.
  const any good = user("P", "", "n", "N", "g").to_any();
  EXPECT_TRUE(user::integrity_check(good));
  const std::vector<std::pair<const char*, any>> bad = {
      {"provider", any("")}, {"name", any("")},      {"display_name", any()}, {"guid", any(7)},
      {"domain", any()},     {"table", any("rule")},
  };
  for (const auto& [key, value] : bad) {
    any record = good;
    record[key] = value;
    EXPECT_FALSE(user::integrity_check(record)) << key;
  }
  any without_oid = good;
  without_oid["oid"] = "1";
  EXPECT_FALSE(user::integrity_check(without_oid));
}

class UserTable : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(manager.open(":memory:"));
    // Sets up the user class alone, through the overload that takes a list, so these tests do not
    // depend on the other classes' tables.
    ASSERT_EQ(olvane::setup_database({{"olvane::user", &user::initialize_class}}), error_t::ok);
  }
  void TearDown() override { manager.close(); }

  // Takes the user by value: insert puts the new oid into this copy, so the caller learns it from
  // the return value.
  std::uint64_t store(user u, const char* address = "0.0.0.0") {
    u.set_last_login_address(kavrone::ip::address(address));
    EXPECT_EQ(u.insert(), error_t::ok);
    return u.oid;
  }
  // The guid of the user a look-up found, "" for none.
  template <class Lookup>
  std::string found_guid(Lookup lookup) {
    std::string guid;
    // A look-up that matches nobody is not a failure: the callback does not run and guid stays
    // empty.
    const olvane::query_result r = lookup([&](const user& u) { guid = u.guid(); });
    EXPECT_FALSE(r.failed());
    return guid;
  }

  db::manager& manager = db::manager::instance();
};

TEST_F(UserTable, LookupsMatchWholeValuesOnly) {
  // The names and guids hold characters that mean something in SQL. As a LIKE pattern, the guid
  // "g%" would match all three users.
  store(user("System", "", "admin", "Administrator", "g-admin"), "10.0.0.5");
  store(user("System", "", "O'Brien", "Pat", "g-quote"), "10.0.0.5");
  store(user("Ldap", "CORP", "50%", "Fifty", "g%"), "10.0.0.6");

  struct row {
    const char* domain;
    const char* name;
    const char* guid;  // found, "" for nobody
  };
  // A domain of "." stands for the empty one, and case does not count. As patterns, "a_min" and
  // "adm%" would both match admin. The row with a backslash must find nobody, because the
  // backslash is part of the name asked for and not an escape. CORP with admin fails because both
  // values must match the same user.
  const row rows[] = {
      {"", "admin", "g-admin"}, {".", "admin", "g-admin"},    {"", "ADMIN", "g-admin"},
      {"", "a_min", ""},        {"", "%", ""},                {"", "adm%", ""},
      {"", "O'Brien", "g-quote"}, {"CORP", "50%", "g%"},      {"CORP", "50\\%", ""},
      {"%", "admin", ""},       {"CORP", "admin", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(found_guid([&](auto f) { return user::find_by_domain_and_name(r.domain, r.name, f); }), r.guid)
        << r.domain << " / " << r.name;
  }
  EXPECT_EQ(found_guid([](auto f) { return user::find_by_provider_and_name("system", "o'brien", f); }), "g-quote");
  EXPECT_EQ(found_guid([](auto f) { return user::find_by_provider_and_name("_ystem", "admin", f); }), "");
  EXPECT_EQ(found_guid([](auto f) { return user::find_by_guid("g%", f); }), "g%");
  // As a pattern, the underscore would match the hyphen of g-admin.
  EXPECT_EQ(found_guid([](auto f) { return user::find_by_guid("g_admin", f); }), "");
  EXPECT_EQ(found_guid([](auto f) { return user::find_by_guid("%", f); }), "");

  std::vector<std::string> from_address;
  const auto r = user::select_by_last_login_address(kavrone::ip::address("10.0.0.5"),
                                                    [&](const user& u) { from_address.push_back(u.guid()); });
  EXPECT_EQ(r.delivered, 2u);
  EXPECT_EQ(from_address, (std::vector<std::string>{"g-admin", "g-quote"}));
}

TEST_F(UserTable, ColumnsHoldValuesAsTheyAreAndFindLikeTakesOnlyOwnColumns) {
  store(user("System", "", "O'Brien", "Pat", "g-quote"));
  auto stmt = manager.select("SELECT name FROM user;");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(stmt->advance(), db::statement::step_result::row);
  EXPECT_EQ(stmt->column_text(0), "O'Brien");  // not doubled

  EXPECT_EQ(found_guid([](auto f) { return user::find_like("name", "o'brien", f); }), "g-quote");
  // The column name decides which SQL is run, so names outside the accepted ones are refused with
  // invalid_params before any callback. That holds for a real column such as oid just as for a
  // piece of SQL or an empty name.
  for (const char* column : {"deflated", "oid", "name = name OR 1", "display_name", ""}) {
    bool called = false;
    const auto r = user::find_like(column, "x", [&](const user&) { called = true; });
    EXPECT_EQ(r.error, error_t::invalid_params) << column;
    EXPECT_FALSE(called);
  }
}

TEST_F(UserTable, StoredUserReadsBackWithItsColumns) {
  const std::uint64_t oid = store(user("System", "", "ann", "Ann", "g-ann"), "fe80::1");
  auto stmt = manager.select("SELECT last_login_address, guid FROM user WHERE oid = " + std::to_string(oid) + ";");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(stmt->advance(), db::statement::step_result::row);
  EXPECT_EQ(stmt->column_text(0), "fe80::1");
  EXPECT_EQ(stmt->column_text(1), "g-ann");
  // The checks inside the callback would pass silently if it did not run, so the flag proves that
  // it did. The guid is asked for in capitals to show that case does not count.
  bool found = false;
  user::find_by_guid("G-ANN", [&](const user& u) {
    found = true;
    EXPECT_EQ(u.oid, oid);
    EXPECT_EQ(u.display_name(), "Ann");
  });
  EXPECT_TRUE(found);
}

TEST_F(UserTable, ChangesReachTheUserChannels) {
  std::vector<std::string> seen;
  auto created = olvane::listen_create<user>([&](const user& u) { seen.push_back("created " + u.name()); });
  auto updated = olvane::listen_update<user>(
      [&](const user& before, const user& after) { seen.push_back("renamed " + before.name() + " " + after.name()); });
  user u("System", "", "ann", "Ann", "g-ann");
  // The logical times are set by hand, 1 for the insert and 2 for the update, so that the second
  // write is the later one.
  u.created_logical = u.modified_logical = 1;
  ASSERT_EQ(u.insert(), error_t::ok);
  u.set_name("anna");
  u.modified_logical = 2;
  ASSERT_EQ(u.update_cache(), error_t::ok);
  // Waits until both events are in or the helper gives up. Comparing the whole list then also
  // fixes their order: created first, then the update with its old and new name.
  ASSERT_TRUE(kavrone::test::pump_until([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"created ann", "renamed ann anna"}));
}

}  // namespace
