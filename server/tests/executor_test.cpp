// The executor on the project's SQLite with every persistent class set up: dispatch by table
// name, creation with its duplicate tests, reservations, the three update forms with their
// revision and archive rows, batches, deletion, the history queries and the start-up
// integrity checks.
#include "executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/logical_clock.h"
#include "kavrone/notification.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/host.h"
#include "log_capture.h"
#include "loop_support.h"

namespace {

using kavrone::any;
using kavrone::error_t;
using server::executor;
namespace db = kavrone::database;

any parse(const std::string& text) { return kavrone::json::inflate(text); }
std::string json(const any& value) { return kavrone::json::deflate(value); }

// One answer of an executor callback. The defaults look like a success with oid 0, so a callback
// that did not run could pass for an ok answer; `calls` exists to tell the two apart, and the
// helpers below check it before they hand the value back.
struct written {
  int calls = 0;
  error_t status = error_t::ok;
  std::uint64_t oid = 0;
  std::uint64_t clock = 0;
};

// The batch counterpart of `written`. `result` starts as null, and a refused batch is expected to
// leave it null, so a test can tell a refusal from an answer that carries records.
struct batch_result {
  int calls = 0;
  error_t status = error_t::ok;
  any result;
};

// The accepted baseline that many tests copy and then change in one member, so that a refusal can
// be traced to that member. It holds no oid and no clocks, which makes it a plain creation; adding
// an oid turns the same text into the finalising of a reservation.
const char* const service_json = R"({"table":"service","name":"Front Desk","type":["_ipp","_tcp"],"port":631})";
const char* const rule_condition = R"({"class":"compound_condition_spec","logical_operator":0,"operands":[]})";

// The database manager and the logical clock are shared by the whole process, while GoogleTest
// builds a new fixture, and so a new executor, for each test. The tests are independent of each
// other only because SetUp puts the two shared objects back to a known state.
class Executor : public ::testing::Test {
protected:
  void SetUp() override {
    auto& manager = db::manager::instance();
    // The manager may still hold a database from earlier in the process. Closing it first lets the
    // open below start on an empty in-memory database, whose content disappears when TearDown
    // closes it.
    manager.close();
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database(), error_t::ok);
    // The clock goes back to 100 once the tables exist. Clocks drawn by the tests are therefore
    // nonzero, which matters because a row with both clocks at 0 counts as a reservation. The
    // tests compare clocks with each other and do not rely on the exact numbers.
    kavrone::logical_clock::instance().force_reinitialize(100);
  }
  void TearDown() override { db::manager::instance().close(); }

  // The lambda writes into a local by reference, so this works only because the executor answers
  // before `create_object` returns; an answer that came later would write to a dead stack frame.
  // The check for exactly one call covers both a missing answer and a doubled one. The other
  // helpers are built the same way.
  written create(const any& request) {
    written w;
    ex.create_object(request, [&](error_t s, std::uint64_t oid, std::uint64_t clock) {
      ++w.calls;
      w.status = s;
      w.oid = oid;
      w.clock = clock;
    });
    EXPECT_EQ(w.calls, 1);
    return w;
  }
  written create(const char* text) { return create(parse(text)); }
  written reserve(const std::string& table) {
    written w;
    ex.reserve_object(table, [&](error_t s, std::uint64_t oid, std::uint64_t clock) {
      ++w.calls, w.status = s, w.oid = oid, w.clock = clock;
    });
    EXPECT_EQ(w.calls, 1);
    return w;
  }
  written update(const any& request) {
    written w;
    ex.update_object(request, [&](error_t s, std::uint64_t oid, std::uint64_t clock) {
      ++w.calls, w.status = s, w.oid = oid, w.clock = clock;
    });
    EXPECT_EQ(w.calls, 1);
    return w;
  }
  // Reaches the conditional overload of `update_object`, where `key` supplies only the table and
  // the oid and the change comes from two expression texts. Both are parsed as JSON, so the text
  // "null" passes a null expression.
  written mutate(const any& key, const std::string& precondition, const std::string& mutator) {
    written w;
    ex.update_object(key, parse(precondition), parse(mutator), [&](error_t s, std::uint64_t oid, std::uint64_t clock) {
      ++w.calls, w.status = s, w.oid = oid, w.clock = clock;
    });
    EXPECT_EQ(w.calls, 1);
    return w;
  }
  batch_result batch(const any& updates) {
    batch_result b;
    ex.update_objects(updates, [&](error_t s, const any& result) { ++b.calls, b.status = s, b.result = result; });
    EXPECT_EQ(b.calls, 1);
    return b;
  }
  error_t remove(const any& request) {
    int calls = 0;
    error_t status = error_t::ok;
    ex.delete_object(request, [&](error_t s) { ++calls, status = s; });
    EXPECT_EQ(calls, 1);
    return status;
  }

  // The stored record of a row; null when there is none.
  static any stored(const std::string& table, std::uint64_t oid) {
    auto stmt = db::manager::instance().select("SELECT oid,deflated FROM " + table + " WHERE oid = " +
                                               std::to_string(oid) + ";");
    if (!stmt || stmt->advance() != db::statement::step_result::row) return any();
    // The stored bytes of a new row were written before the row had its oid.
    any record = olvane::inflate_row(*stmt);
    record["oid"] = oid;
    return record;
  }
  // Answers -1 when the statement cannot be prepared or yields no row. A broken query therefore
  // cannot be mistaken for a count of 0, and a check for 0 on a selected column also proves that
  // the row is there.
  static std::int64_t count(const std::string& sql) {
    auto stmt = db::manager::instance().select(sql);
    return stmt && stmt->advance() == db::statement::step_result::row ? stmt->column_int64(0) : -1;
  }
  // Every row of every object table and revision table, as text: what a refused request
  // must leave alone.
  static std::string snapshot() {
    std::string all;
    // These are the nine object tables, each paired with its `_rev` table. Ordering by oid gives
    // the text a fixed sequence, so two snapshots can be compared as plain strings. A class added
    // to the executor has to be added here too, or the "writes nothing" checks will not look at
    // it.
    for (const char* table : {"configuration", "host", "job", "message", "rule", "service", "subnet", "tag", "user"}) {
      for (const std::string& name : {std::string(table), std::string(table) + "_rev"}) {
        auto stmt = db::manager::instance().select("SELECT * FROM " + name + " ORDER BY oid;");
        while (stmt && stmt->advance() == db::statement::step_result::row) {
          // A row contributes its table name, first column and second column, for example
          // `service:1:...|`. The table name keeps row 1 of one table distinct from row 1 of
          // another.
          all += name + ":" + std::to_string(stmt->column_int64(0)) + ":" + stmt->column_text(1) + "|";
        }
      }
    }
    return all;
  }

  // Besides running the requests, it keeps `refusal`, the message of the latest refused request.
  // Tests read it straight after a call, since the next accepted request empties it.
  executor ex;
};

// --- dispatch -----------------------------------------------------------------------------

TEST_F(Executor, TablesOutsideTheNineAreRefusedByEveryOperationAndWriteNothing) {
  // Gives the service table a row with oid 1. The requests below name oid 1, so the bad table name
  // is what is left to refuse them, rather than a missing row.
  ASSERT_EQ(create(service_json).status, error_t::ok);
  const std::string before = snapshot();
  kavrone::test::log_capture log;
  // Names must match exactly: a capital letter, a trailing blank and an added "s" are all refused,
  // as is the empty name. "trash" is included because it does have an integrity handler and still
  // takes no requests.
  for (const char* table : {"trash", "condition_template", "Service", "service ", "services", ""}) {
    SCOPED_TRACE(table);
    any record = parse(service_json);
    record["table"] = table;
    record["oid"] = 1;
    EXPECT_EQ(create(record).status, error_t::invalid_params);
    EXPECT_EQ(reserve(table).status, error_t::invalid_params);
    EXPECT_EQ(update(record).status, error_t::invalid_params);
    EXPECT_EQ(mutate(record, "null", "null").status, error_t::invalid_params);
    any element = parse(R"({"oid":1,"patches":[]})");
    element["table"] = table;
    any updates = any::array();
    updates.push_back(element);
    EXPECT_EQ(batch(updates).status, error_t::invalid_params);
    EXPECT_EQ(remove(record), error_t::invalid_params);
  }
  any no_table = parse(service_json);
  no_table.erase("table");
  EXPECT_EQ(create(no_table).status, error_t::invalid_params);
  EXPECT_EQ(snapshot(), before);
  bool named = false;
  for (const auto& line : log.errors()) named = named || line.find("bad table name 'trash'") != std::string::npos;
  EXPECT_TRUE(named);
  // The map of integrity handlers is larger than the set of nine tables that accept requests, so
  // it cannot serve as the test for whether a table name is valid in a request.
  EXPECT_EQ(executor::integrity_check_handlers.size(), 11u);
  EXPECT_EQ(executor::integrity_check_handlers.count("trash"), 1u);
}

// --- creation -----------------------------------------------------------------------------

TEST_F(Executor, CreateInsertsWithEqualClocksAndRefusesDuplicatesWithTheStoredOid) {
  const written first = create(service_json);
  ASSERT_EQ(first.status, error_t::ok);
  EXPECT_NE(first.oid, 0u);
  const any record = stored("service", first.oid);
  // Equal clocks, both the one given in the answer, are the mark of a row that was created and not
  // yet updated. A later update moves only `modified_logical`.
  EXPECT_EQ(record["created_logical"].to_uint64(), first.clock);
  EXPECT_EQ(record["modified_logical"].to_uint64(), first.clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM service_rev;"), 0);

  // Same name and type in other letter case, and with trailing blanks (trimmed first).
  for (const char* name : {"FRONT DESK", "front desk  "}) {
    any again = parse(service_json);
    again["name"] = name;
    const written dup = create(again);
    EXPECT_EQ(dup.status, error_t::already_exists) << name;
    EXPECT_EQ(dup.oid, first.oid) << name;
  }
  // "_" and "%" are letters of the name, not wildcards.
  for (const char* name : {"Front_Desk", "Front%"}) {
    any other = parse(service_json);
    other["name"] = name;
    // Taken as a LIKE pattern, "Front_Desk" would match the stored "Front Desk", and "Front%"
    // would match both rows stored by then. An ok answer for each shows that the comparison is
    // literal apart from letter case.
    EXPECT_EQ(create(other).status, error_t::ok) << name;
  }
  any wild = parse(service_json);
  wild["name"] = "Front_Desk";
  // The loop above has stored this spelling, so it must now find itself. This guards against a
  // comparison that avoids wildcards by failing to match such names at all.
  EXPECT_EQ(create(wild).status, error_t::already_exists);

  // Users by guid, configurations never.
  const char* user = R"({"table":"user","provider":"olvane","domain":"","name":"ann","display_name":"Ann","guid":"%"})";
  EXPECT_EQ(create(user).status, error_t::ok);
  any other_user = parse(user);
  other_user["guid"] = "abc";
  EXPECT_EQ(create(other_user).status, error_t::ok);  // "%" matched only itself
  EXPECT_EQ(create(user).status, error_t::already_exists);
  const char* configuration =
      R"({"table":"configuration","site_name":"s","site_id":"i","site_url":"u","company_name":"c",
          "admin_password_hash":"h","allow_user_generated_guest_users":false,"job_name_prefix":"",
          "default_location":{}})";
  EXPECT_EQ(create(configuration).status, error_t::ok);
  EXPECT_EQ(create(configuration).status, error_t::ok);
}

TEST_F(Executor, HostsAreDuplicatesWhenTheyAreTheSameMachine) {
  const auto host_record = [](const std::string& name, const std::string& mac) {
    any record = parse(R"({"table":"host","display_name":"d","nifs":[{"name":"eth0","ip_address":[10,0,0,1],
                                                                      "flags":1}]})");
    record["name"] = name;
    if (!mac.empty()) record["nifs"][0]["mac_address"] = mac;
    return record;
  };
  ASSERT_EQ(create(host_record("alpha", "00-1c-42-0d-2e-12")).status, error_t::ok);
  EXPECT_EQ(create(host_record("beta", "00-1c-42-0d-2e-12")).status, error_t::already_exists);  // shared MAC
  EXPECT_EQ(create(host_record("alpha", "00-1c-42-0d-2e-13")).status, error_t::ok);  // same name, other MACs
  EXPECT_EQ(create(host_record("gamma", "")).status, error_t::ok);
  EXPECT_EQ(create(host_record("gamma", "00-1c-42-0d-2e-14")).status, error_t::already_exists);  // one has none
}

TEST_F(Executor, RefusedCreationsWriteNothing) {
  ASSERT_EQ(create(service_json).status, error_t::ok);
  const std::string before = snapshot();
  // An oid in a create request asks to finalise a reservation, which needs an existing row whose
  // clocks are both 0. Oid 999 names no row, and row 1 was finished by the creation above, so both
  // are refused; the fourth case brings nonzero clocks of its own as well.
  struct refusal {
    const char* record;
    error_t status;
  } cases[] = {
      {R"({"table":"service","name":"","type":["_ipp","_tcp"]})", error_t::invalid_params},      // integrity
      {R"({"table":"service","name":"x","type":[]})", error_t::invalid_params},                 // integrity
      {R"({"table":"service","name":"x","type":["_ipp","_tcp"],"oid":999})", error_t::invalid_params},  // no row
      {R"({"table":"service","name":"x","type":["_ipp","_tcp"],"oid":1,"created_logical":5,
          "modified_logical":5})", error_t::invalid_params},                                      // clocks
      {R"({"table":"service","name":"x","type":["_ipp","_tcp"],"oid":1})", error_t::invalid_params},  // finalised
  };
  for (const auto& c : cases) EXPECT_EQ(create(c.record).status, c.status) << c.record;
  EXPECT_EQ(snapshot(), before);
}

// Every class's create and whole-object update take members by type: a member of the wrong
// JSON type or out of its range is refused with its name in the message, and writes nothing.
TEST_F(Executor, MembersOfTheWrongTypeAreRefusedByNameInEveryClass) {
  // 2^63 is 9223372036854775808, one more than the largest signed 64-bit value. It checks that a
  // large unsigned number is refused as out of range instead of wrapping to a negative one.
  const any big = any(std::uint64_t{1} << 63);
  struct bad {
    const char* member;
    any value;
  };
  struct klass {
    const char* record;  // a record the class accepts
    std::vector<bad> members;
  };
  // There is one entry for each of the nine object tables. The values probe kind and range
  // separately: for `port`, "631" is text, 631.0 is a floating-point number, and 65536 is one
  // above the 16-bit maximum of 65535. In the same way 256 is one above what an 8-bit host `state`
  // can hold.
  const klass classes[] = {
      {service_json,
       {{"port", "631"}, {"port", -1}, {"port", big}, {"port", 65536}, {"port", 631.0}, {"oid", "twelve"},
        {"oid", -1}, {"status", "online"}, {"tags", "blue"}, {"tags", parse("[5]")}, {"acl", "blue"},
        {"name", 5}, {"name", any()}, {"type", "_ipp._tcp"}, {"host", 5}, {"priority", 70000}, {"agent", -1},
        {"text_record", 5}, {"location", "here"}, {"created", "now"}, {"modified_logical", "x42"},
        {"mac_addresses", "00-1c-42-0d-2e-12"}}},
      {R"({"table":"host","name":"alpha","display_name":"d","nifs":[{"name":"eth0","ip_address":[10,0,0,1]}]})",
       {{"name", 5}, {"state", 256}, {"state", "ok"}, {"cores", -1}, {"nifs", "eth0"}, {"memory", "4G"},
        {"listen_addresses", parse("{}")}, {"proxy", false}, {"version", "1.2"}}},
      {R"({"table":"subnet","address":[10,0,0,0],"location":{"latitude":1.0,"longitude":2.0,"altitude":0.0,
          "size":0.0,"horizontal_accuracy":0.0,"vertical_accuracy":0.0}})",
       {{"address", "10.0.0.0"}, {"location", parse("[]")}}},
      {R"({"table":"user","provider":"olvane","domain":"","name":"ann","display_name":"Ann","guid":"g1"})",
       {{"name", 5}, {"guid", parse("[]")}, {"last_login", "yesterday"}, {"created_with_provider", 1}}},
      {R"({"table":"job","provider":"system","dest":7,"source":{"oid":1,"address":[127,0,0,1]}})",
       {{"dest", -1}, {"dest", "7"}, {"state", "done"}, {"provider", 5}, {"options", parse("[]")},
        {"source", 1}, {"pages", "ten"}}},
      {R"({"table":"rule","name":"r","action":0,"enabled":true,"condition":
          {"class":"compound_condition_spec","logical_operator":0,"operands":[]}})",
       {{"name", 5}, {"enabled", "yes"}, {"action", "drop"}, {"condition", parse("[]")}}},
      {R"({"table":"configuration","site_name":"s","site_id":"i","site_url":"u","company_name":"c",
          "admin_password_hash":"h","allow_user_generated_guest_users":false,"job_name_prefix":"",
          "default_location":{}})",
       {{"site_name", 5}, {"admin_password_hash", 5}, {"advertise_wan_address", 1}, {"default_location", "x"}}},
      {R"({"table":"tag","value":"blue"})", {{"value", 5}, {"visible", "yes"}}},
      {R"({"table":"message","level":3,"text":"t"})", {{"level", "high"}, {"text", 5}}},
  };
  // Each class goes through bad creations, one good creation, then bad updates. The bad creations
  // come first on purpose: once the good record is stored, a request with the same identity could
  // be answered as a duplicate instead of as a type error.
  for (const klass& c : classes) {
    const any good = parse(c.record);
    const std::string table = good["table"].to_string();
    const std::string before = snapshot();
    for (const bad& b : c.members) {
      // Each case starts from a fresh copy, so exactly one member is wrong. The assignment below
      // also adds members that the good record lacks, such as `status` for a service.
      any record = good;
      record[b.member] = b.value;
      const std::string shown = table + "." + b.member + "=" + json(b.value);
      EXPECT_EQ(create(record).status, error_t::invalid_params) << shown;
      // The member is searched for with its quotation marks. Without them, a message about
      // "site_name" would satisfy a search for name.
      EXPECT_NE(ex.refusal.find("\"" + std::string(b.member) + "\""), std::string::npos) << shown << ": " << ex.refusal;
      EXPECT_EQ(snapshot(), before) << shown;
    }
    // The same record with good members is written, and its whole-object update takes the
    // same check.
    const written made = create(good);
    ASSERT_EQ(made.status, error_t::ok) << table;
    EXPECT_TRUE(ex.refusal.empty());
    const std::string stored_before = snapshot();
    for (const bad& b : c.members) {
      if (std::string_view(b.member) == "oid") continue;  // the update's oid picks the row
      // The record is read back for each case so that it carries the row's real oid and clocks.
      // The changed member is then the only reason left for a refusal.
      any record = stored(table, made.oid);
      record[b.member] = b.value;
      const std::string shown = table + "." + b.member + "=" + json(b.value);
      EXPECT_EQ(update(record).status, error_t::invalid_params) << shown;
      EXPECT_NE(ex.refusal.find("\"" + std::string(b.member) + "\""), std::string::npos) << shown;
      EXPECT_EQ(snapshot(), stored_before) << shown;
    }
  }
  // Members the class does not know, and decimal texts where the readers take them, pass.
  any extra = parse(service_json);
  extra["name"] = "Extra";
  extra["note"] = parse(R"({"any":["thing"]})");
  // Whether text is taken for a number depends on the member: a clock may be the decimal text "0",
  // while "x42" was refused for a clock above and "631" was refused for `port`.
  extra["created_logical"] = "0";
  EXPECT_EQ(create(extra).status, error_t::ok);
}

// The conditional form and the patches of a batch are checked on the record they produce.
TEST_F(Executor, ChangesThatLeaveAMemberOfTheWrongTypeAreRefused) {
  const written a = create(service_json);
  ASSERT_EQ(a.status, error_t::ok);
  const std::string before = snapshot();
  any key = parse(R"({"table":"service"})");
  key["oid"] = a.oid;
  // The precondition holds, because the stored port is 631, and the mutator assigns "x" without
  // trouble. The refusal comes afterwards, from the type check on the resulting record, which is
  // why the message names the member and not the expression.
  EXPECT_EQ(mutate(key, R"({"element":12,"key":"port","next":{"element":3,"value":631}})",
                   R"({"element":12,"key":"port","next":{"element":1,"value":"x"}})").status,
            error_t::invalid_params);
  EXPECT_NE(ex.refusal.find("\"port\""), std::string::npos) << ex.refusal;
  EXPECT_EQ(snapshot(), before);

  // All these patches can be applied; what is refused is the record they lead to. In the last case
  // the first operation leaves a valid port of 1 and the second a weight of 65536, so one bad
  // member is enough to reject the whole set.
  const struct {
    const char* patches;
    const char* member;
  } cases[] = {
      {R"([{"op":"replace","path":"/port","value":"x"}])", "port"},
      {R"([{"op":"replace","path":"/port","value":-1}])", "port"},
      {R"([{"op":"replace","path":"/oid","value":"twelve"}])", "oid"},
      {R"([{"op":"add","path":"/status","value":"online"}])", "status"},
      {R"([{"op":"replace","path":"/tags","value":"blue"}])", "tags"},
      {R"([{"op":"replace","path":"/name","value":5}])", "name"},
      {R"([{"op":"replace","path":"/port","value":1},{"op":"replace","path":"/weight","value":65536}])", "weight"},
  };
  for (const auto& c : cases) {
    any updates = any::array();
    any good = parse(R"({"table":"service","patches":[{"op":"replace","path":"/port","value":9}]})");
    good["oid"] = a.oid;
    any bad = parse(R"({"table":"service"})");
    bad["oid"] = a.oid;
    bad["patches"] = parse(c.patches);
    // Both elements address the same row, with the valid one first. If the batch wrote as it went,
    // port 9 would remain after the second element was refused, and the snapshot comparison below
    // would show it.
    updates.push_back(good);
    updates.push_back(bad);
    const batch_result r = batch(updates);
    EXPECT_EQ(r.status, error_t::invalid_params) << c.patches;
    EXPECT_NE(ex.refusal.find(std::string("\"") + c.member + "\""), std::string::npos) << c.patches;
    EXPECT_EQ(snapshot(), before) << c.patches;
  }
}

TEST_F(Executor, AReservationIsFinalisedOnceWithEqualClocksAndNoRevision) {
  const written reserved = reserve("service");
  ASSERT_EQ(reserved.status, error_t::ok);
  EXPECT_NE(reserved.oid, 0u);
  EXPECT_EQ(reserved.clock, 0u);
  // Clocks are not negative, so a sum of 0 means both are 0. `count` would answer -1 for a missing
  // row, so this also shows that the reservation exists in the table.
  EXPECT_EQ(count("SELECT created_logical + modified_logical FROM service WHERE oid = " +
                  std::to_string(reserved.oid) + ";"),
            0);

  any request = parse(service_json);
  request["oid"] = reserved.oid;
  const written finalised = create(request);
  ASSERT_EQ(finalised.status, error_t::ok);
  EXPECT_EQ(finalised.oid, reserved.oid);
  const any record = stored("service", reserved.oid);
  EXPECT_EQ(record["created_logical"].to_uint64(), finalised.clock);
  EXPECT_EQ(record["modified_logical"].to_uint64(), finalised.clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM service_rev;"), 0);

  // With a new name, the row itself cannot be reported as a duplicate. The refusal therefore rests
  // on the clocks, which are no longer 0 after the first finalisation.
  request["name"] = "Other";
  EXPECT_EQ(create(request).status, error_t::invalid_params);
  EXPECT_EQ(stored("service", reserved.oid)["name"].text(), "Front Desk");

  const written job = reserve("job");
  EXPECT_EQ(job.status, error_t::ok);
  EXPECT_NE(job.oid, 0u);

  // Finalised under the name and type of a stored service, a reservation is refused as a
  // plain creation is, naming the row that holds them; the reservation stays unfinalised.
  const written second = reserve("service");
  any duplicate = parse(service_json);
  duplicate["oid"] = second.oid;
  const written refused = create(duplicate);
  EXPECT_EQ(refused.status, error_t::already_exists);
  EXPECT_EQ(refused.oid, reserved.oid);
  EXPECT_EQ(count("SELECT created_logical + modified_logical FROM service WHERE oid = " +
                  std::to_string(second.oid) + ";"),
            0);
}

// --- updates ----------------------------------------------------------------------------

TEST_F(Executor, AnUpdateWritesARevisionThatTurnsTheNewRecordBackIntoTheOld) {
  const written made = create(service_json);
  const any before = stored("service", made.oid);

  // Nothing but the stamps changed: a new clock, no revision.
  const written same = update(before);
  ASSERT_EQ(same.status, error_t::ok);
  EXPECT_GT(same.clock, made.clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM service_rev;"), 0);

  // A name with a quote: the revision stores the JSON text exactly.
  const any middle = stored("service", made.oid);
  // The base is read again after the first update, because that update moved `modified_logical`. A
  // revision leads back to the state directly before its own update, which is `middle` and not
  // `before`.
  any changed = middle;
  changed["name"] = "Ann's 'desk'";
  const written renamed = update(changed);
  ASSERT_EQ(renamed.status, error_t::ok);
  EXPECT_GT(renamed.clock, same.clock);
  ASSERT_EQ(count("SELECT COUNT(*) FROM service_rev;"), 1);

  std::vector<olvane::revision> revisions;
  // The results are used on the next line, so the promise must settle before this call returns.
  // The default time is the lower bound and leaves in revisions of any age; the oid limits the
  // answer to this object.
  ex.revs("service", made.oid, executor::time_point{}).then([&](std::vector<olvane::revision>&& r) { revisions = r; },
                                                             [](std::error_code) { FAIL(); });
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(revisions[0].head, made.oid);
  EXPECT_EQ(revisions[0].author, 0u);
  any after = stored("service", made.oid);
  // The old `path` is put in by hand, so the diffs are tested on the other members only. `patch`
  // then works in place and returns a true value on failure, hence the check for false before the
  // two records are compared.
  after["path"] = middle["path"];
  ASSERT_FALSE(after.patch(revisions[0].diffs)) << json(revisions[0].diffs);
  EXPECT_EQ(after, middle) << json(after) << "\n" << json(middle);
}

// An update sets only the indexed columns whose values change; the columns it leaves alone
// must hold what a write of every column would have put there, whatever the row held before.
TEST_F(Executor, AnUpdateLeavesTheRowAsAWriteOfEveryColumnWould) {
  const written made = create(service_json);
  const std::string row = " WHERE oid = " + std::to_string(made.oid) + ";";
  const auto columns = [&] {
    auto stmt = db::manager::instance().select(
        "SELECT created_logical, mac_addresses, name, type, host, priority, weight, status FROM service" + row);
    std::vector<std::string> texts;
    if (stmt && stmt->advance() == db::statement::step_result::row) {
      for (unsigned i = 0; i < 8; ++i) texts.push_back(stmt->column_text(i));
    }
    return texts;
  };
  // Positions in the SELECT list above, counted from 0: `name` is third and `status` is eighth.
  // Changing the order of the columns there means changing these as well.
  constexpr std::size_t name_column = 2, status_column = 7;
  struct step {
    const char* what;
    const char* tamper;  // SQL run on the row first, as another writer could leave it
    const char* member;
    any value;
    std::size_t column;
  };
  // The third step damages three columns and then changes only `status`. The expected values are
  // not adjusted for the damage, so the update has to restore `host`, `mac_addresses` and
  // `created_logical` from the record as well as write the new status.
  const step steps[] = {
      {"status only", nullptr, "status", any(std::int64_t{-32019}), status_column},
      {"an indexed column with it", nullptr, "name", any("Back Office"), name_column},
      {"columns stored otherwise", "UPDATE service SET host = '', mac_addresses = NULL, created_logical = 0",
       "status", any(std::int64_t{7}), status_column},
  };
  std::vector<std::string> expected = columns();
  ASSERT_EQ(expected.size(), 8u);
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.tamper != nullptr) ASSERT_EQ(db::manager::instance().exec(std::string(s.tamper) + row), error_t::ok);
    // The record comes from the `deflated` column, which the tampering SQL leaves alone. It
    // therefore still holds the right values while the separate columns differ from it.
    any changed = stored("service", made.oid);
    changed[s.member] = s.value;
    ASSERT_EQ(update(changed).status, error_t::ok);
    // Expectations build up over the steps: after the second the name is "Back Office" and the
    // status is still -32019, and after the third the name stays while the status becomes 7. A
    // column that changes without being named by a step fails the comparison.
    expected[s.column] = s.value.to_string();
    EXPECT_EQ(columns(), expected);
    // The indexes agree with the table.
    auto check = db::manager::instance().select("PRAGMA integrity_check;");
    ASSERT_TRUE(check && check->advance() == db::statement::step_result::row);
    EXPECT_EQ(check->column_text(0), "ok");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM service WHERE name = 'Back Office' AND status = 7;"), 1);
}

TEST_F(Executor, TheObjectFormKeepsTheStoredIdentityAndOverwritesANewerRow) {
  const written made = create(service_json);
  const any original = stored("service", made.oid);
  ASSERT_EQ(update(original).status, error_t::ok);  // the stored row is now newer than `original`

  // An older copy still overwrites (the mismatch is only logged) ...
  any stale = original;
  stale["port"] = 632;
  ASSERT_EQ(update(stale).status, error_t::ok);
  EXPECT_EQ(stored("service", made.oid)["port"].to_int64(), 632);

  // ... and clocks or a creation time in the request never replace the stored ones: both
  // clocks 0 is an update with a revision, not a second creation.
  any zeroed = stored("service", made.oid);
  zeroed["created_logical"] = 0;
  zeroed["modified_logical"] = 0;
  zeroed["created"] = 12;
  zeroed["port"] = 633;
  const written w = update(zeroed);
  ASSERT_EQ(w.status, error_t::ok);
  const any now = stored("service", made.oid);
  EXPECT_EQ(now["created_logical"].to_uint64(), made.clock);
  EXPECT_EQ(now["created"], original["created"]);
  EXPECT_EQ(now["modified_logical"].to_uint64(), w.clock);
  // The first update changed nothing but stamps and left no revision. The two that count are the
  // port going from 631 to 632 and then from 632 to 633.
  EXPECT_EQ(count("SELECT COUNT(*) FROM service_rev;"), 2);

  // The fix-ups: a service's name is cut, a rule without a name gets one.
  zeroed = stored("service", made.oid);
  zeroed["name"] = "Trailing \t ";
  ASSERT_EQ(update(zeroed).status, error_t::ok);
  EXPECT_EQ(stored("service", made.oid)["name"].text(), "Trailing");
  any rule = parse(R"({"table":"rule","name":"r","action":0,"enabled":true})");
  rule["condition"] = parse(rule_condition);
  const written r = create(rule);
  ASSERT_EQ(r.status, error_t::ok);
  any renamed = stored("rule", r.oid);
  renamed["name"] = "";
  EXPECT_EQ(update(renamed).status, error_t::invalid_params);  // the check runs on the request
  any missing = renamed;
  missing["oid"] = 4242;
  // A valid name is needed here because the integrity check on the request comes first and would
  // answer `invalid_params`. With it passed, the unknown oid 4242 gives `not_exist`, while oid 0
  // below is treated as a malformed request.
  missing["name"] = "r";
  EXPECT_EQ(update(missing).status, error_t::not_exist);
  missing["oid"] = 0;
  EXPECT_EQ(update(missing).status, error_t::invalid_params);
}

TEST_F(Executor, AFailedUpdateRollsBackAndStaysChanged) {
  const written made = create(service_json);
  // Without its revision table the revision row cannot be written.
  ASSERT_EQ(db::manager::instance().exec("DROP TABLE service_rev;"), error_t::ok);
  olvane::service object(made.oid, stored("service", made.oid));
  object.name = "Renamed";
  // `save_object` is called without force, so it acts only on an object marked as changed. The
  // mark must survive the failure, or a second attempt to save would be skipped and the new name
  // lost without notice.
  object.changed = true;
  error_t status = error_t::ok;
  ex.save_object(object, false).then([](any&&) { FAIL(); }, [&](std::error_code ec) {
    status = kavrone::to_error_t(ec);
  });
  EXPECT_EQ(status, error_t::database_error);
  EXPECT_TRUE(object.changed);
  EXPECT_EQ(stored("service", made.oid)["name"].text(), "Front Desk");
  EXPECT_EQ(stored("service", made.oid)["modified_logical"].to_uint64(), made.clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM service;"), 1);

  // Saving without force is a no-op only for an unchanged object.
  olvane::service unchanged(made.oid, stored("service", made.oid));
  unchanged.changed = false;
  // Equal readings before and after show that the skipped save drew no clock value. The promise
  // still resolves, so a caller need not treat the unchanged case separately.
  const std::uint64_t clock = kavrone::logical_clock::instance().get();
  bool resolved = false;
  ex.save_object(unchanged, false).then([&](any&&) { resolved = true; }, [](std::error_code) { FAIL(); });
  EXPECT_TRUE(resolved);
  EXPECT_EQ(kavrone::logical_clock::instance().get(), clock);
}

TEST_F(Executor, TheConditionalFormEvaluatesAgainstTheStoredRow) {
  const written made = create(service_json);
  any key = parse(R"({"table":"service"})");
  key["oid"] = std::to_string(made.oid);  // a decimal text names the oid too
  // Expressions: "element" 12 walks to "key", 3 tests equality, 1 assigns, 4 never applies.
  const auto port_is = [](int port) {
    // Traced for 631: element 12 steps into the member `port`, and its `next`, element 3, compares
    // what it finds there with 631. `set` has the same shape, with element 1 assigning in place of
    // the comparison.
    return R"({"element":12,"key":"port","next":{"element":3,"value":)" + std::to_string(port) + "}}";
  };
  const auto set = [](const char* key, const std::string& value) {
    return std::string(R"({"element":12,"key":")") + key + R"(","next":{"element":1,"value":)" + value + "}}";
  };
  const std::string before = snapshot();
  // The three refusals come from three stages. Port 631 is not 1, so the precondition gives a
  // conflict; an empty name is assigned but fails the integrity check; element 4 does not apply,
  // which is reported as an internal error. None of them may leave a trace in the tables.
  EXPECT_EQ(mutate(key, port_is(1), set("port", "2")).status, error_t::update_conflict);
  EXPECT_EQ(mutate(key, port_is(631), set("name", R"("")")).status, error_t::invalid_params);
  EXPECT_EQ(mutate(key, port_is(631), R"({"element":4})").status, error_t::internal_error);
  EXPECT_EQ(snapshot(), before);
  const written ok = mutate(key, port_is(631), set("port", "700"));
  ASSERT_EQ(ok.status, error_t::ok);
  EXPECT_GT(ok.clock, made.clock);
  EXPECT_EQ(stored("service", made.oid)["port"].to_int64(), 700);
  key["oid"] = 0;
  EXPECT_EQ(mutate(key, port_is(700), set("port", "1")).status, error_t::invalid_params);
  key["oid"] = 999;
  EXPECT_EQ(mutate(key, port_is(700), set("port", "1")).status, error_t::not_exist);
}

TEST_F(Executor, AJobKeepsOneArchiveRowWithItsLastState) {
  const written user = create(
      R"({"table":"user","provider":"olvane","domain":"","name":"ann","display_name":"Ann","guid":"g1"})");
  any job = parse(R"({"table":"job","provider":"system","dest":7,"source":{"address":[127,0,0,1]}})");
  // The job's source refers to a user, so the user is created first and its real oid is filled in
  // here instead of a fixed number in the text.
  job["source"]["oid"] = user.oid;
  const written made = create(job);
  ASSERT_EQ(made.status, error_t::ok);
  for (const char* name : {"first", "second"}) {
    any record = stored("job", made.oid);
    record["provider"] = name;
    ASSERT_EQ(update(record).status, error_t::ok);
  }
  // The job has been "system", "first" and "second" by now, yet there is one archive row: a later
  // update replaces the archived state instead of adding to it. This differs from revisions, which
  // gather one row for each change.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_archive;"), 1);
  std::vector<any> archived;
  ex.select_archives("job", 0, executor::time_point{}).then([&](std::vector<any>&& a) { archived = a; },
                                                             [](std::error_code) { FAIL(); });
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["provider"].text(), "second");
  EXPECT_EQ(archived[0]["oid"].to_uint64(), made.oid);
}

// --- batches ------------------------------------------------------------------------------

TEST_F(Executor, ABatchIsOneTransaction) {
  const written a = create(service_json);
  any other = parse(service_json);
  other["name"] = "Back Office";
  const written b = create(other);
  const auto element = [](std::uint64_t oid, const std::string& patches) {
    any e = parse(R"({"table":"service"})");
    e["oid"] = oid;
    // Empty text leaves the `patches` member out altogether, which is how the "no patches" case
    // below is made. An empty list of patches would be a different request.
    if (!patches.empty()) e["patches"] = parse(patches);
    return e;
  };
  any both = any::array();
  both.push_back(element(a.oid, R"([{"op":"replace","path":"/port","value":1}])"));
  both.push_back(element(b.oid, R"([{"op":"replace","path":"/port","value":2}])"));
  const batch_result good = batch(both);
  ASSERT_EQ(good.status, error_t::ok);
  ASSERT_EQ(good.result.size(), 2u);
  // The answer holds the new records in the order of the request, so a caller can pair them by
  // index.
  EXPECT_EQ(good.result[0]["oid"].to_uint64(), a.oid);
  EXPECT_EQ(good.result[1]["port"].to_int64(), 2);

  // A bad later element leaves the earlier ones unwritten.
  const std::string before = snapshot();
  // Each entry is refused for a different reason, yet the batch gives the same status for all of
  // them, including an unknown row, which the single-object forms report as `not_exist`. A batch
  // also takes the oid only as a number: the text "12" is refused here, though the conditional
  // form accepts decimal text.
  const any bad_seconds[] = {
      element(999, R"([{"op":"replace","path":"/port","value":3}])"),  // no such row
      element(b.oid, ""),                                              // no patches
      element(b.oid, R"([{"op":"remove","path":"/nothing"}])"),
      element(b.oid, R"([{"op":"replace","path":"/name","value":""}])"),  // integrity
      parse(R"({"table":"service","oid":"12","patches":[]})"),             // oid text
      parse(R"({"table":7,"oid":1,"patches":[]})"),
      parse(R"({"table":"trash","oid":1,"patches":[]})"),
      parse("[]"),
  };
  for (const any& second : bad_seconds) {
    any updates = any::array();
    // This element is valid on its own and comes first each time. The unchanged snapshot shows
    // that its port of 9 was held back or undone when the second element failed.
    updates.push_back(element(a.oid, R"([{"op":"replace","path":"/port","value":9}])"));
    updates.push_back(second);
    const batch_result r = batch(updates);
    EXPECT_EQ(r.status, error_t::invalid_params) << json(second);
    EXPECT_TRUE(r.result.is_null());
    EXPECT_EQ(snapshot(), before) << json(second);
  }
  EXPECT_EQ(batch(any::array()).status, error_t::invalid_params);
  EXPECT_EQ(batch(parse(R"({"a":1})")).status, error_t::invalid_params);
}

// --- deletion -----------------------------------------------------------------------------

TEST_F(Executor, DeleteAnswersOnceForWhatHappened) {
  const written made = create(R"({"table":"tag","value":"blue"})");
  any request = parse(R"({"table":"tag"})");
  EXPECT_EQ(remove(request), error_t::invalid_params);  // oid 0
  request["oid"] = made.oid;
  // A DELETE that fails is not reported as done.
  ASSERT_EQ(db::manager::instance().exec(
                "CREATE TRIGGER keep_tags BEFORE DELETE ON tag BEGIN SELECT RAISE(ABORT, 'kept'); END;"),
            error_t::ok);
  EXPECT_EQ(remove(request), error_t::database_error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag;"), 1);
  ASSERT_EQ(db::manager::instance().exec("DROP TRIGGER keep_tags;"), error_t::ok);
  EXPECT_EQ(remove(request), error_t::ok);
  EXPECT_EQ(remove(request), error_t::not_exist);
}

// The change events of the executor's writes carry each side of a row exactly as a decode of
// the row's bytes gives it (the executor hands over the records it holds instead): the same
// members with the same kinds and values. Member order is the map's own, seeded per process,
// and plays no part.
TEST_F(Executor, ChangeEventsCarryTheRowsAsStored) {
  std::vector<any> events;
  // Declared after `events`, so it is destroyed first, while the vector that the callback writes
  // to still exists. Swapping the two declarations would reverse that.
  kavrone::scoped_operation subscription;
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), 0, olvane::database_change_event,
      [&events](const any& event) {
        events.push_back(event);
        return true;
      },
      [&subscription](kavrone::scoped_operation handle) { subscription = std::move(handle); });
  // Events that earlier writes left queued on the loop come first, and are not this test's.
  bool drained = false;
  // The marker is queued behind the events already waiting on the loop. Once it has run, those
  // have been delivered, and the clear below removes them without touching anything this test
  // causes.
  kavrone::runloop::shared().dispatch([&drained] { drained = true; });
  ASSERT_TRUE(kavrone::test::pump_until([&] { return drained; }, std::chrono::seconds(60), kavrone::runloop::nowait));
  events.clear();
  const auto arrived = [&](std::size_t n) {
    // Waiting for at least `n` events means that a surplus one does not make the wait time out.
    // The exact count is checked once, at the end of the test.
    return kavrone::test::pump_until([&] { return events.size() >= n; }, std::chrono::seconds(60),
                                     kavrone::runloop::nowait);
  };

  // An update's sides are the decoded rows as they are; a create or delete event sets the
  // row's oid in its record, as stored() does.
  const auto decoded = [](std::uint64_t oid) {
    auto stmt = db::manager::instance().select("SELECT oid,deflated FROM service WHERE oid = " +
                                               std::to_string(oid) + ";");
    return stmt && stmt->advance() == db::statement::step_result::row ? olvane::inflate_row(*stmt) : any();
  };

  const written made = create(service_json);
  ASSERT_EQ(made.status, error_t::ok);
  ASSERT_TRUE(arrived(1));
  const any created = stored("service", made.oid);
  EXPECT_TRUE(events[0]["data"] == created) << json(events[0]["data"]) << "\n" << json(created);

  // Taken with `decoded`, without the oid being set, because an update event carries both sides as
  // the rows are stored. Comparing with `created` instead could differ in the oid alone.
  const any before = decoded(made.oid);
  any renamed = created;
  renamed["name"] = "Back Desk";
  renamed["txt"] = any::array();
  ASSERT_EQ(update(renamed).status, error_t::ok);
  ASSERT_TRUE(arrived(2));
  const any now = decoded(made.oid);
  EXPECT_TRUE(events[1]["data"] == now) << json(events[1]["data"]) << "\n" << json(now);
  EXPECT_TRUE(events[1]["previous"] == before) << json(events[1]["previous"]);

  // Has to be read before the removal, since the row that the delete event describes is gone
  // afterwards.
  const any last = stored("service", made.oid);
  any request = parse(R"({"table":"service"})");
  request["oid"] = made.oid;
  ASSERT_EQ(remove(request), error_t::ok);
  ASSERT_TRUE(arrived(3));
  EXPECT_TRUE(events[2]["data"] == last) << json(events[2]["data"]);
  EXPECT_EQ(events.size(), 3u);
}

// The executor keeps its revision and delete statements compiled between calls: they must not
// keep the database from closing, and must write to the database opened after it.
TEST_F(Executor, KeptStatementsFollowTheDatabaseThroughACloseAndAnOpen) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const written made = create(service_json);
    any renamed = stored("service", made.oid);
    renamed["name"] = "Round " + std::to_string(round);
    ASSERT_EQ(update(renamed).status, error_t::ok);
    // Each round starts on an empty database and makes one change, so the count is 1 both times. A
    // kept statement still tied to the first database would leave 0 here in the second round.
    EXPECT_EQ(count("SELECT COUNT(*) FROM service_rev;"), 1);
    any request = parse(R"({"table":"service"})");
    request["oid"] = made.oid;
    EXPECT_EQ(remove(request), error_t::ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM service;"), 0);

    auto& manager = db::manager::instance();
    // SQLite does not complete a normal close while prepared statements are open, so a true answer
    // shows that the kept ones were released. The new in-memory database is empty, and the tables
    // must be set up again before the next round.
    ASSERT_TRUE(manager.close());
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database(), error_t::ok);
  }
}

// --- history ------------------------------------------------------------------------------

TEST_F(Executor, HistoryQueriesReadOnlyTheClassTables) {
  const written a = create(service_json);
  any other = parse(service_json);
  other["name"] = "Back Office";
  const written b = create(other);
  for (const written& w : {a, b, a}) {
    any record = stored("service", w.oid);
    record["port"] = record["port"].to_int64() + 1;
    ASSERT_EQ(update(record).status, error_t::ok);
  }
  std::vector<olvane::revision> all;
  // An oid of 0 asks for the revisions of all objects in the table, here two for `a` and one for
  // `b`.
  ex.revs("service", 0, executor::time_point{}).then([&](std::vector<olvane::revision>&& r) { all = r; },
                                                      [](std::error_code) {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].head, a.oid);  // newest first
  EXPECT_EQ(all[1].head, b.oid);
  // 4,000,000,000 times 10,000,000 is 4 x 10^16 ticks, which still fits in 64 bits and lies far
  // later than the rows just written. As a lower bound it must give an empty answer.
  const auto far_future = executor::time_point(db::ticks(std::int64_t{4'000'000'000} * 10'000'000));
  for (const auto& [table, since] : std::vector<std::pair<std::string, executor::time_point>>{
           {"service", far_future}, {"service_rev; DROP TABLE service; --", {}}, {"nothing", {}}}) {
    // The three inputs are a valid table with nothing recent enough, a name with SQL text in it,
    // and an unknown name. Each ends in an empty list instead of an error, and the final count of
    // 2 shows that the SQL text was not run.
    bool empty = false;
    ex.revs(table, 0, since).then([&](std::vector<olvane::revision>&& r) { empty = r.empty(); },
                                  [](std::error_code) {});
    EXPECT_TRUE(empty) << table;
    ex.select_archives(table, 0, since).then([&](std::vector<any>&& r) { empty = r.empty(); }, [](std::error_code) {});
    EXPECT_TRUE(empty) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM service;"), 2);
}

// --- integrity ----------------------------------------------------------------------------

TEST_F(Executor, TheIntegrityChecksRemoveReservationsAndRowsThatFailTheirClass) {
  const written live = create(service_json);
  const written reserved = reserve("service");
  const written reserved_tag = reserve("tag");
  // A service row whose record fails the check, and a tag that no check refuses.
  olvane::service broken(0, parse(R"({"name":"Broken","type":["_ipp","_tcp"]})"));
  // Inserting the object directly bypasses the executor, so the clocks have to be set by hand.
  // They must not be 0, or the row would be removed as a reservation and the integrity check would
  // go untested.
  broken.created_logical = broken.modified_logical = 5;
  ASSERT_EQ(broken.insert(), error_t::ok);
  ASSERT_EQ(db::manager::instance().exec("UPDATE service SET deflated = NULL WHERE oid = " +
                                         std::to_string(broken.oid) + ";"),
            error_t::ok);
  const written tag = create(R"({"table":"tag","value":""})");
  // Two rows of one machine (one MAC): the older goes, whatever the names.
  const auto host_with = [](const std::string& name, std::uint64_t clock) {
    // Built and inserted directly because `create_object` would refuse the second host for sharing
    // a MAC address with the first.
    olvane::host h(0, parse(R"({"display_name":"d","nifs":[{"name":"eth0","mac_address":"00-1c-42-0d-2e-12",
                                                            "ip_address":[10,0,0,1],"flags":1}]})"));
    h.set_name(name);
    h.created_logical = h.modified_logical = clock;
    EXPECT_EQ(h.insert(), error_t::ok);
    return h.oid;
  };
  // The host with clock 50 is inserted before the one with clock 40. The survivor is thus chosen
  // by clock, since a rule that kept the row inserted last would remove the wrong one.
  const std::uint64_t newer = host_with("one", 50);
  const std::uint64_t older = host_with("other", 40);

  kavrone::test::log_capture log;
  // Handlers are run in the order the executor supplies, not in the map's own order. `at` throws
  // for a name without a handler, so a mismatch between the two lists fails the test.
  for (const std::string& table : executor::integrity_check_order()) executor::integrity_check_handlers.at(table)();

  EXPECT_FALSE(stored("service", live.oid).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM service WHERE oid = " + std::to_string(reserved.oid) + ";"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM service WHERE oid = " + std::to_string(broken.oid) + ";"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE oid = " + std::to_string(reserved_tag.oid) + ";"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE oid = " + std::to_string(tag.oid) + ";"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM host WHERE oid = " + std::to_string(newer) + ";"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM host WHERE oid = " + std::to_string(older) + ";"), 0);
  bool reported = false;
  for (const auto& line : log.errors()) {
    reported = reported || line.find("service(" + std::to_string(broken.oid) + ") failed integrity check") !=
                               std::string::npos;
  }
  EXPECT_TRUE(reported);

  // A create with the oid of a reservation that the checks removed names no row.
  any request = parse(service_json);
  request["name"] = "Late";
  request["oid"] = reserved.oid;
  EXPECT_EQ(create(request).status, error_t::invalid_params);
}

TEST_F(Executor, LoggedRecordsHideSecrets) {
  const char* configuration =
      R"({"table":"configuration","site_name":"s","site_id":"i","site_url":"u","company_name":"c",
          "admin_password_hash":"c2VjcmV0","allow_user_generated_guest_users":false,"job_name_prefix":"",
          "default_location":{}})";
  const written made = create(configuration);
  ASSERT_EQ(made.status, error_t::ok);
  // Capturing starts after the configuration is stored, so what is searched below comes from the
  // two refused requests.
  kavrone::test::log_capture log;
  // A service keeps members it does not know, and an empty name fails its check.
  EXPECT_EQ(create(R"({"table":"service","name":"","type":["_ipp","_tcp"],"pin_password":"c2VjcmV0"})").status,
            error_t::invalid_params);  // "failed integrity check ... record"
  any patches = any::array();
  // The first patch is valid and carries the new secret; the second fails because the member does
  // not exist. The failure makes the executor log the patches, so the secret has to be hidden
  // inside a patch `value`, where the member name appears only in `path`.
  patches.push_back(parse(R"({"op":"replace","path":"/admin_password_hash","value":"bmV3c2VjcmV0"})"));
  patches.push_back(parse(R"({"op":"remove","path":"/missing"})"));
  any element = parse(R"({"table":"configuration"})");
  element["oid"] = made.oid;
  element["patches"] = patches;
  any updates = any::array();
  updates.push_back(element);
  EXPECT_EQ(batch(updates).status, error_t::invalid_params);  // "failed to patch ... patches"
  std::string all;
  for (const auto& line : log.texts()) all += line + "\n";
  EXPECT_EQ(all.find("c2VjcmV0"), std::string::npos) << all;
  EXPECT_EQ(all.find("bmV3c2VjcmV0"), std::string::npos) << all;
  // These last two checks keep the test honest: an executor that logged nothing would pass the
  // searches above. The message must be there, with the mask in place of the hidden value.
  EXPECT_NE(all.find("failed to patch"), std::string::npos) << all;
  EXPECT_NE(all.find("***"), std::string::npos) << all;
}

}  // namespace
