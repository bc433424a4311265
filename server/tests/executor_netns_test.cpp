// The master's object methods through the installed program, in a network namespace and a
// data folder of the test's own: python3's websockets and msgpack on /msgpackrpc with a
// token this process makes, python3-jsonpatch over the revision diffs; then rows this process
// writes into the keyed data file, and the restart's integrity pass over them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/auth_token.h"
#include "libolvane/class_setup.h"
#include "libolvane/host.h"
#include "libolvane/service.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;
namespace db = kavrone::database;

const std::string client = std::string(SERVER_TEST_DIR) + "/executor_client.py";
constexpr const char* database_key = "executor-test-database-key";

std::int64_t count(const std::string& sql) {
  auto stmt = db::manager::instance().select(sql);
  return stmt && stmt->advance() == db::statement::step_result::row ? stmt->column_int64(0) : -1;
}

std::uint64_t insert_host(const std::string& name, std::uint64_t clock) {
  olvane::host h(0, kavrone::json::inflate(R"({"display_name":"d","nifs":[{"name":"eth0",
      "mac_address":"00-1c-42-0d-2e-12","ip_address":[10,0,0,1],"flags":1}]})"));
  h.set_name(name);
  h.created_logical = h.modified_logical = clock;
  EXPECT_EQ(h.insert(), kavrone::error_t::ok);
  return h.oid;
}

TEST(ExecutorProgram, ObjectMethodsOverMsgpackRpcAndTheIntegrityPassOnRestart) {
  // The master and this process share the keys: its tokens are signed with the site key.
  ::setenv("OLVANE_SITE_KEY", "executor-test-site-key-0123456789abcdef", 1);
  ::setenv("OLVANE_TOKEN_KEY", "executor-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", database_key, 1);
  temp_dir state("olvane-executor-ns-");
  const auto expiry = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                          (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                          .count();
  const std::string token =
      olvane::auth_token(1, true, kavrone::ip::address::v4_any(), kavrone::ip::address::v4_any(), expiry).to_string();

  program_peer first({"/usr/bin/unshare", "-n", "/usr/bin/python3", client, OLVANED_PATH, state.path(), token, "write"},
                     false, true);
  ASSERT_TRUE(pump_until([&] { return first.done; }, 600s)) << first.output;
  EXPECT_TRUE(first.exit_ok) << first.output;
  const std::pair<const char*, const char*> expected[] = {
      {"create", "0 True"},
      {"duplicate", "-32800 True"},
      {"reserve", "0 True 0"},
      {"finalise", "0 True"},
      {"equal clocks", "0"},
      {"finalise again", "-32602"},
      {"finalise revisions", "0 0"},
      {"precondition", "-32801"},
      {"unchanged", "0"},
      {"two patches", "0 2 [True, True]"},
      {"jsonpatch", "3 3"},
      {"archives", "0 1 second"},
      {"delete", "0"},
      {"delete again", "-32016"},
      {"bad tables", "[-32602]"},
      {"bad shapes", "[-32602, -32602, -32602, -32602, -32602]"},
      {"typed", "[] 11"},
      {"clocks rise", "True 14"},
      {"revs outside", "0 []"},
      {"stopped", "0"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(first.line_of(label), value) << label << "\n" << first.output;
  const std::string reserved = first.line_of("left reserved");
  ASSERT_NE(reserved, "<missing>") << first.output;

  // Rows a program wrote into the keyed file while the master was down: a service that fails
  // its check and two rows of one machine under different names.
  const std::string data = std::string(state.path()) + "/olvane/data";
  auto& manager = db::manager::instance();
  ASSERT_TRUE(manager.open(data, database_key));
  ASSERT_EQ(olvane::setup_database(), kavrone::error_t::ok);
  olvane::service broken(0, kavrone::json::inflate(R"({"name":"Broken","type":["_ipp","_tcp"]})"));
  broken.created_logical = broken.modified_logical = 900;
  ASSERT_EQ(broken.insert(), kavrone::error_t::ok);
  ASSERT_EQ(manager.exec("UPDATE service SET deflated = NULL WHERE oid = " + std::to_string(broken.oid) + ";"),
            kavrone::error_t::ok);
  const std::uint64_t newer = insert_host("one", 950);
  const std::uint64_t older = insert_host("other", 940);
  ASSERT_TRUE(manager.close());

  program_peer second(
      {"/usr/bin/unshare", "-n", "/usr/bin/python3", client, OLVANED_PATH, state.path(), token, "restart", reserved},
      false, true);
  ASSERT_TRUE(pump_until([&] { return second.done; }, 600s)) << second.output;
  EXPECT_TRUE(second.exit_ok) << second.output;
  EXPECT_EQ(second.line_of("finalise removed"), "-32602") << second.output;
  EXPECT_EQ(second.line_of("log"), "service: oid " + reserved + ", created_logical 0, modified_logical 0")
      << second.output;
  EXPECT_EQ(second.line_of("stopped"), "0") << second.output;

  ASSERT_TRUE(manager.open(data, database_key));
  EXPECT_EQ(count("SELECT COUNT(*) FROM service WHERE oid = " + reserved + ";"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM service WHERE oid = " + std::to_string(broken.oid) + ";"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM host WHERE oid = " + std::to_string(newer) + ";"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM host WHERE oid = " + std::to_string(older) + ";"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM service WHERE name = 'Front \"4\"';"), 1);  // the live rows stay
  EXPECT_EQ(count("SELECT COUNT(*) FROM service WHERE name = 'Typed';"), 0);        // refused by type
  manager.close();
}

}  // namespace
