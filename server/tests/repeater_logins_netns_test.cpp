// The repeater's client logins and subnets through the installed program, in
// the namespaces of repeater_netns.py: a client on its own link logs in at the
// repeater, which makes the client's subnets at the master first
// (repeater_logins_netns.py). The test mints the site's tokens the scenario
// asks for.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "repeater_stage.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::temp_dir;

TEST(RepeaterLoginsProgram, ClientLoginsMakeTheirSubnetsFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  server::test::use_scenario_keys("repeater-logins");
  temp_dir state("olvane-repeater-logins-");
  const auto run = server::test::run_repeater_scenario("repeater_logins_netns.py", state.path(), {}, 1200s);
  ASSERT_TRUE(run);
  server::test::expect_findings(*run, {
      {"ready", "True"},
      // code, the user's name, the token's administrator flag, address and
      // subnet
      {"login_user", "0 Guest (10.0.2.5) [False, '10.0.2.5', '10.0.2.0']"},
      // r's own links' subnets came first, from its reflectors' queries
      // (without a location); c's missing one is in r's copy by the time the
      // login answered, and at the master with c's location.
      {"reflector subnets", "True"},
      {"subnets at r", R"(["10.0.1.0", "10.0.2.0", "10.0.9.0"])"},
      {"subnets at m",
       R"([["10.0.1.0", [0.0, 0.0, 0.0]], ["10.0.2.0", [0.0, 0.0, 0.0]], ["10.0.9.0", [12.5, 45.25, 3.0]]])"},
      {"creating", "0 1 1"},
      {"guest at m", "1 True"},
      {"again", "0 1"},
      {"login_machine", "-32002"},
      {"login_pin", "-32602 1"},
      // code, the user of the answered token, the answered user's oid
      {"login_root", "-32008 0 0"},
      {"outside the record", "0 0.0.0.0 1"},
      {"login_machine on r", "0 admin True"},
      {"login_token", R"([["master's", 0, true], ["flipped", -32017, null], ["no mac", -32017, null], )"
                      R"(["no user", -32602, null], ["expired", -32000, null], ["unknown user", -32020, null]])"},
      {"token lines", "1 1 1"},
  });
}

}  // namespace
