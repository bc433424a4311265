// Sync replies applied to an in-memory database of every persistent class: each class
// inserted, updated and removed with its change events in the reply's order; entries the
// master replays or sends out of step; the entries and replies that change nothing; and
// replies that fail part-way or at their commit, which leave neither rows nor events.
#include "libolvane/sync.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/notification.h"
#include "libolvane/class_setup.h"
#include "libolvane/service.h"
#include "log_capture.h"
#include "loop_support.h"
#include "sync_entries.h"

using kavrone::any;
using kerr = kavrone::error_t;
namespace db = kavrone::database;

namespace {

using namespace olvane::test;
void drain() {
  for (int i = 0; i < 4; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
}

// The tables with handlers, in the order the replies below list them: the job comes before
// the user it refers to.
const std::vector<std::string> synchronised = {"job",  "configuration", "rule", "service", "user",
                                               "subnet", "message",     "host", "tag",     "condition_template"};

class SyncApply : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database(), kerr::ok);
    drain();
    kavrone::notification::shared().subscribe(
        kavrone::notification::local_resource(), 0, olvane::database_change_event,
        [this](const any& event) {
          static const char* const kinds[] = {"create", "update", "delete"};
          const any& data = event["data"];
          heard.push_back(std::string(kinds[event["action"].to_int64() % 3]) + " " + data["table"].to_string() + " " +
                          std::to_string(data["oid"].to_uint64()) + " @" + data["modified_logical"].to_string());
          return true;
        },
        [this](kavrone::scoped_operation handle) { subscription = std::move(handle); });
  }
  void TearDown() override {
    subscription.reset();
    drain();
    manager.close();
  }

  // Every row of every class table, record bytes and own columns included.
  std::string dump() {
    std::string out;
    for (const auto& table : {"job", "configuration", "rule", "service", "user", "subnet", "message", "host", "tag",
                              "condition_template", "trash"}) {
      auto rows = manager.select(std::string("SELECT * FROM ") + table + " ORDER BY oid;");
      while (rows && rows->advance() == db::statement::step_result::row) {
        out += std::string(table) + ":";
        for (unsigned c = 0; c < 12; ++c) out += rows->column_text(c) + "|";
        out += "\n";
      }
    }
    return out;
  }

  std::int64_t rows(const std::string& table) { return olvane::object::count(table).get(); }

  olvane::sync::outcome apply(const any& events) {
    const auto result = olvane::sync::apply(events);
    drain();
    return result;
  }

  db::manager& manager = db::manager::instance();
  kavrone::scoped_operation subscription;
  std::vector<std::string> heard;
};

// --- every class ---------------------------------------------------------------------------

TEST_F(SyncApply, EveryClassIsInsertedUpdatedAndRemovedWithItsEventsInTheReplysOrder) {
  std::vector<std::string> typed;
  auto on_create = olvane::listen_create<olvane::service>(
      [&](const olvane::service& s) { typed.push_back("create " + s.name + " " + std::to_string(s.oid)); });
  auto on_update = olvane::listen_update<olvane::service>(
      [&](const olvane::service& before, const olvane::service& after) {
        typed.push_back("update " + before.name + "->" + after.name);
      });
  auto on_delete = olvane::listen_delete<olvane::service>(
      [&](const olvane::service& s) { typed.push_back("delete " + s.name + " " + std::to_string(s.oid)); });

  any inserts = any::array(), updates = any::array(), removals = any::array();
  std::vector<std::string> created, updated, removed;
  std::uint64_t trash_oid = 100;
  for (const auto& table : synchronised) {
    inserts.push_back(entry(0, table, 40, record(table, 1, "first")));
    created.push_back("create " + table + " 40 @1");
    updates.push_back(entry(1, table, 40, record(table, 2, "second")));
    updated.push_back("update " + table + " 40 @2");
    removals.push_back(removal(table, 40, trash_oid));
    removed.push_back("delete " + table + " 40 @2");
    removed.push_back("create trash " + std::to_string(trash_oid++) + " @9");
  }

  const auto in = apply(inserts);
  EXPECT_EQ(in.error, kerr::ok);
  EXPECT_EQ(in.applied, synchronised.size());
  EXPECT_EQ(heard, created);
  for (const auto& table : synchronised) EXPECT_EQ(rows(table), 1) << table;

  heard.clear();
  EXPECT_EQ(apply(updates).error, kerr::ok);
  EXPECT_EQ(heard, updated);

  heard.clear();
  EXPECT_EQ(apply(removals).error, kerr::ok);
  EXPECT_EQ(heard, removed);
  for (const auto& table : synchronised) EXPECT_EQ(rows(table), 0) << table;
  EXPECT_EQ(rows("trash"), static_cast<std::int64_t>(synchronised.size()));

  EXPECT_EQ(typed, (std::vector<std::string>{"create first 40", "update first->second", "delete second 40"}));
}

// --- replays and entries out of step -----------------------------------------------------

TEST_F(SyncApply, TheMastersRecordWinsWhateverTheRowHeld) {
  any first = any::array();
  first.push_back(entry(0, "tag", 40, record("tag", 1)));
  first.push_back(entry(0, "host", 41, record("host", 1)));
  ASSERT_EQ(apply(first).error, kerr::ok);

  auto reply = [](std::initializer_list<any> entries) {
    any events = any::array();
    for (const any& e : entries) events.push_back(e);
    return events;
  };
  struct step {
    const char* what;
    any reply;
    std::vector<std::string> heard;
  };
  const step steps[] = {
      {"an insert of a stored oid rewrites its row", reply({entry(0, "tag", 40, record("tag", 3))}),
       {"update tag 40 @3"}},
      {"an update of a missing oid stores it", reply({entry(1, "tag", 42, record("tag", 4))}), {"create tag 42 @4"}},
      {"removals of missing rows still store their trash records, once each",
       reply({removal("host", 99, 7), removal("host", 0, 8), removal("host", 99, 7)}),
       {"create trash 7 @9", "create trash 8 @9", "update trash 7 @9"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    heard.clear();
    EXPECT_EQ(apply(s.reply).error, kerr::ok);
    EXPECT_EQ(heard, s.heard);
  }
  EXPECT_EQ(rows("host"), 1);

  // Two services swapped their names on the master; the reply lists the one that took a
  // name before the one that gave it up. The stale local row gives way and comes back.
  any services = any::array();
  services.push_back(entry(0, "service", 60, record("service", 7, "hall")));
  services.push_back(entry(0, "service", 61, record("service", 7, "lobby")));
  ASSERT_EQ(apply(services).error, kerr::ok);
  heard.clear();
  services = any::array();
  services.push_back(entry(1, "service", 61, record("service", 8, "hall")));
  services.push_back(entry(1, "service", 60, record("service", 9, "lobby")));
  ASSERT_EQ(apply(services).error, kerr::ok);
  EXPECT_EQ(heard, (std::vector<std::string>{"delete service 60 @7", "update service 61 @8", "create service 60 @9"}));
  const auto service_names = [&] {
    std::string names;
    auto stmt = manager.select("SELECT oid, name FROM service WHERE oid >= 60 ORDER BY oid;");
    while (stmt->advance() == db::statement::step_result::row) {
      names += stmt->column_text(0) + "=" + stmt->column_text(1) + " ";
    }
    return names;
  };
  EXPECT_EQ(service_names(), "60=lobby 61=hall ");

  // A whole reply received twice (the token of the first was lost) lands the same.
  any again = any::array();
  again.push_back(entry(0, "service", 50, record("service", 5, "lobby")));
  again.push_back(entry(1, "tag", 40, record("tag", 6)));
  again.push_back(removal("host", 41, 9));
  ASSERT_EQ(apply(again).error, kerr::ok);
  const std::string once = dump();
  EXPECT_EQ(apply(again).error, kerr::ok);
  EXPECT_EQ(dump(), once);
}

// --- what changes nothing ------------------------------------------------------------------

TEST_F(SyncApply, EntriesWithoutAHandlerAndRepliesWithoutAnArrayChangeNothing) {
  any stored = any::array();
  stored.push_back(entry(0, "tag", 40, record("tag", 1)));
  ASSERT_EQ(apply(stored).error, kerr::ok);
  heard.clear();
  const std::string before = dump();

  const auto tag = kavrone::json::deflate(record("tag", 2));
  const char* const replies[] = {
      "null",
      "{}",
      R"({"0": {"action": 0, "scope": "tag", "oid": 41, "value": {}}})",
      R"([1, "tag", null, [], true])",
      R"([{"action": 0, "scope": "trash", "oid": 5, "value": {"type": "tag", "ooid": 40}}])",
      R"([{"action": 2, "scope": "trash", "oid": 5, "value": {"trash": {"oid": 6}}}])",
      R"([{"action": 0, "scope": "printer", "oid": 41, "value": {}}])",
      R"([{"action": 0, "scope": "Tag", "oid": 41, "value": {}}])",
      R"([{"action": 0, "scope": 7, "oid": 41, "value": {}}])",
      R"([{"action": 0, "oid": 41, "value": {}}])",
      R"([{"action": 3, "scope": "tag", "oid": 40, "value": {}}])",
      R"([{"action": -1, "scope": "tag", "oid": 40, "value": {}}])",
      R"([{"action": 256, "scope": "tag", "oid": 41, "value": {}}])",
      R"([{"action": 258, "scope": "tag", "oid": 40, "value": {"trash": {"oid": 6}}}])",
  };
  std::vector<any> cases = {any("events"), any(7)};
  for (const char* text : replies) {
    cases.push_back(parse(text));
    EXPECT_FALSE(cases.back().is_null() && std::string(text) != "null") << text;
  }
  for (const any& reply : cases) {
    SCOPED_TRACE(kavrone::json::deflate(reply));
    EXPECT_EQ(apply(reply).error, kerr::ok);
    EXPECT_EQ(apply(reply).applied, 0u);
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(heard.empty());
  }

  // An action that is missing or not an integer reads as an insert.
  const auto result = apply(parse(R"([{"scope": "tag", "oid": 41, "value": )" + tag + R"(},
      {"action": "2", "scope": "tag", "oid": 42, "value": )" + tag + "}]"));
  EXPECT_EQ(result.error, kerr::ok);
  EXPECT_EQ(heard, (std::vector<std::string>{"create tag 41 @2", "create tag 42 @2"}));
}

// A job's user must be stored by the reply's commit, whether the reply brings the user
// before its job, after it, or not at all, or removes and brings back the user around the
// job; a user's removal takes the jobs of that user along, one updated earlier in the same
// reply included.
TEST_F(SyncApply, AJobsUserIsCheckedWhereverTheReplyPutsIt) {
  ASSERT_EQ(apply(events({entry(0, "user", 40, record("user", 1))})).error, kerr::ok);
  struct step {
    const char* what;
    any reply;
    kerr error;
    std::int64_t jobs, users;
  };
  const step steps[] = {
      {"a stored user's update after a job of theirs",
       events({entry(0, "job", 45, record("job", 2)), entry(1, "user", 40, record("user", 2))}), kerr::ok, 1, 1},
      {"a new user after their job",
       events({entry(0, "job", 46, record("job", 3, "x", 41)), entry(0, "user", 41, record("user", 3))}), kerr::ok,
       2, 2},
      {"a job of a user that is nowhere, beside a stored user's update",
       events({entry(0, "job", 47, record("job", 4, "x", 99)), entry(1, "user", 40, record("user", 4))}),
       kerr::database_error, 2, 2},
      {"a user removed, a job of theirs, and the user back",
       events({removal("user", 40, 100), entry(0, "job", 48, record("job", 5)), entry(0, "user", 40, record("user", 5))}),
       kerr::ok, 2, 2},
      {"a job's update, then the removal of its user, which takes the job along",
       events({entry(1, "job", 48, record("job", 6)), removal("user", 40, 101)}), kerr::ok, 1, 1},
  };
  for (const step& s : steps) {
    kavrone::test::log_capture log;
    EXPECT_EQ(apply(s.reply).error, s.error) << s.what;
    EXPECT_EQ(rows("job"), s.jobs) << s.what;
    EXPECT_EQ(rows("user"), s.users) << s.what;
  }
}

// --- all or nothing --------------------------------------------------------------------------

TEST_F(SyncApply, AReplyThatFailsLeavesNeitherRowsNorEvents) {
  any stored = any::array();
  stored.push_back(entry(0, "tag", 10, record("tag", 1)));
  stored.push_back(entry(0, "user", 40, record("user", 1)));
  ASSERT_EQ(apply(stored).error, kerr::ok);
  heard.clear();

  // Part-way: the host table is gone (as after a failed set-up); the tag's update and the
  // service were written before the host's entry.
  ASSERT_EQ(manager.exec("DROP TABLE host_rev; DROP TABLE host;"), kerr::ok);
  const std::string without_hosts = dump();
  any clash = any::array();
  clash.push_back(entry(1, "tag", 10, record("tag", 5)));
  clash.push_back(entry(0, "service", 41, record("service", 5, "lobby")));
  clash.push_back(entry(0, "host", 42, record("host", 5)));
  clash.push_back(entry(0, "tag", 43, record("tag", 5)));
  // At the commit: a job whose user is neither stored nor in the reply.
  any orphan = any::array();
  orphan.push_back(entry(0, "tag", 44, record("tag", 5)));
  any job = record("job", 5);
  job["source"]["oid"] = 77;
  orphan.push_back(entry(0, "job", 45, job));

  for (const any* reply : {&clash, &orphan}) {
    kavrone::test::log_capture log;
    const auto result = apply(*reply);
    EXPECT_EQ(result.error, kerr::database_error);
    EXPECT_EQ(result.applied, 0u);
    EXPECT_TRUE(log.contains("sync reply not applied"));
    EXPECT_EQ(dump(), without_hosts);
    EXPECT_TRUE(heard.empty());
  }

  // A caller's open transaction is not joined (a rollback of it would take the reply along).
  ASSERT_EQ(manager.begin_transaction(), kerr::ok);
  EXPECT_EQ(olvane::sync::apply(clash).error, kerr::database_error);
  ASSERT_EQ(manager.rollback_transaction(), kerr::ok);
  drain();
  EXPECT_EQ(dump(), without_hosts);

  // The next good reply publishes its own events and nothing left over from the failures.
  any good = any::array();
  good.push_back(entry(0, "job", 45, record("job", 6)));  // user 40 is stored
  good.push_back(entry(1, "tag", 10, record("tag", 6)));
  ASSERT_EQ(apply(good).error, kerr::ok);
  EXPECT_EQ(heard, (std::vector<std::string>{"create job 45 @6", "update tag 10 @6"}));
}

}  // namespace
