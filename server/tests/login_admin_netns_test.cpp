// The built-in administrator through the installed program: two starts of the master on one
// data file, in a network namespace of the test's own (this program runs itself there), leave exactly one "admin" with the
// fixed GUID, as curl reads it from GET "/users" with the API key and as the data file holds
// it; the user change handler writes its line when the first start creates it.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "daemon.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/class_setup.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"
#include "olvaned_process.h"
#include "peer_process.h"

namespace {

constexpr const char* database_key = "login-admin-test-database-key";
constexpr const char* api_key = "login-admin-test-api-key";

// The "admin" users of the list GET "/users" answers, or -1 when it did not answer a list.
int admins_listed() {
  server::test::child_process curl(
      {"curl", "-s", "--retry", "90", "--retry-delay", "1", "--retry-connrefused", "--max-time", "120", "-H",
       std::string("API-Key: ") + api_key, "-H", "Accept: application/json", "http://127.0.0.1:9629/users"});
  if (curl.finish() != 0) return -1;
  const kavrone::any list = kavrone::json::inflate(curl.output);
  if (!list.is_array()) return -1;
  int admins = 0;
  for (const auto& u : list)
    if (u["name"].to_string() == "admin" && u["guid"].to_string() == server::daemon::admin_guid) ++admins;
  return admins;
}

// The two starts, run by this test program itself inside its namespace (see below), whose
// loopback the shell brought up.
void start_twice(const std::string& state) {
  const std::vector<std::string> env = {"STATE_DIRECTORY=" + state, std::string("OLVANE_DATABASE_KEY=") + database_key,
                                        std::string("OLVANE_API_KEY=") + api_key,
                                        "OLVANE_SITE_KEY=login-admin-test-site-key-0123456789"};
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    // Already in the test's own namespace.
    server::test::olvaned_process master(env, {"--master", "--log-throttle", "0", "--log-markers", "server.daemon"},
                                         false);
    ASSERT_TRUE(master.wait_for("running...")) << master.output;
    // The first start creates it through the getter queue; its change event names it.
    if (start == 0) {
      ASSERT_TRUE(master.wait_for("user_was_created admin")) << master.output;
    }
    EXPECT_EQ(admins_listed(), 1);
    master.signal(SIGTERM);
    EXPECT_EQ(master.finish(), 0) << master.output;
    EXPECT_EQ(master.output.find("unable to update configuration object"), std::string::npos) << master.output;
  }
}

TEST(LoginAdminProgram, TwoStartsOnOneDataFileKeepOneAdministrator) {
  // Inside the namespace the program only runs the two starts.
  if (const char* inside = std::getenv("OLVANE_LOGIN_ADMIN_STATE")) {
    start_twice(inside);
    return;
  }
  kavrone::test::temp_dir state("olvane-login-admin-");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  server::test::child_process inside(
      {"unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", "env",
       "OLVANE_LOGIN_ADMIN_STATE=" + state.path(), self, "--gtest_filter=LoginAdminProgram.*"});
  ASSERT_EQ(inside.finish(), 0) << inside.output;

  auto& manager = kavrone::database::manager::instance();
  ASSERT_TRUE(manager.open(state.path() + "/olvane/data", database_key));
  ASSERT_EQ(olvane::setup_database(), kavrone::error_t::ok);
  int admins = 0;
  olvane::user::for_each<olvane::user>([&](const olvane::user& u) {
    if (u.name() != "admin") return;
    ++admins;
    EXPECT_EQ(u.provider(), "olvane");
    EXPECT_EQ(u.display_name(), "Olvane Administrator");
    EXPECT_EQ(u.guid(), server::daemon::admin_guid);
    const auto* entry = olvane::tag_vocabulary::instance().find("group:olvane:administrators");
    EXPECT_TRUE(entry != nullptr && u.tags.test(entry->index));
  });
  EXPECT_EQ(admins, 1);
  manager.close();
}

}  // namespace
