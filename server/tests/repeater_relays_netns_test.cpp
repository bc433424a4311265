// The repeater's relays and subscriptions through the installed program, in the namespaces of
// repeater_netns.py: a client on its own link reaches the master only through the repeater
// (repeater_relays_netns.py). The test mints the site's tokens the scenario asks for.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "repeater_stage.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::temp_dir;

TEST(RepeaterRelaysProgram, RelaysAnswersAndSubscriptionsThroughTheRepeater) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  server::test::use_scenario_keys("repeater-relays");
  temp_dir state("olvane-repeater-relays-");
  const auto run = server::test::run_repeater_scenario("repeater_relays_netns.py", state.path(), {}, 1200s);
  ASSERT_TRUE(run);
  server::test::expect_findings(*run, {
      {"ready", "True"},
      // r's copy of the configuration answers as the master does, with the program's version.
      {"four11", "0 True [2, 5, 3707]"},
      {"noop", "0"},
      // r refuses at once, as the master does.
      {"update_location", "-32005 -32005"},
      // r's resolver asks the master's wide-area DNS server, as kdig does
      {"nslookup", "0 True 10.0.1.1"},
      {"nslookup unknown", "-32016 None REFUSED"},
      {"users", "0 0 0 0"},
      // a false precondition and a record the master refuses: the same through r
      {"refusals", "-32801 True -32602 True"},
      {"subscribe", "0 [1]"},
      {"only unknown names", "0 [2]"},
      {"jobs", "0 0 0 0"},
      // the user's own job only: inserted, updated, deleted (null)
      {"job notes", R"([["job", 0, true, "report"], ["job", 1, true, "report-2"], ["job", 2, true, null]])"},
      {"event note", R"([{"scope": "a/notification/b", "value": {"x": 1}}])"},
      {"unsubscribe other", "0 0 0"},
      {"still subscribed", "0 5 True"},
      {"closed", "True"},
      // a user's, no object table, two over /rpcbridge, then an administrator's on "service"
      {"changes", "-32008 -32602 -32600 -32600 0 [3]"},
      {"after restart", "True 0 1"},
  });
}

}  // namespace
