// The repeater role through the installed program, in the namespaces of repeater_netns.py:
// `olvaned --repeater` in r between the master (m) and an agent (a) on link A and a client
// (c) on link B, with one site key. Against a fake master first: the text of a failed
// create_sync_token goes on and the master's refusal of it (-32017) starts everything again.
// Then the repeater before and after its master: the conductor methods unknown to the client
// until the first synchronisation, the "/ipp/" methods answered from the start, its copy of
// the database, GET and POST "/admin" by curl (repeater_role_netns.py).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "repeater_stage.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::temp_dir;

TEST(RepeaterRoleProgram, StartsThroughItsMasterAndServesItsClientsOnceReady) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  server::test::use_scenario_keys("repeater-role");
  temp_dir state("olvane-repeater-role-");
  // The fake master hands out an administrator's token of the site, as a master answers a role.
  const auto run = server::test::run_repeater_scenario("repeater_role_netns.py", state.path(),
                                                       {server::test::site_token(45, 3600s, true)}, 1800s);
  ASSERT_TRUE(run);
  server::test::expect_findings(*run, {
      // A role login, a token that fails, a sync on its empty text refused as a bad token,
      // then everything again after the pause: a new login, a token, a sync on it.
      {"fake master", "True ['login_root', 'create_sync_token', 'sync', 'login_root', 'create_sync_token', 'sync']"},
      // The proof names the repeater's own certificate as well.
      {"fake logins", R"([[2, "site+cert"], [2, "site+cert"]])"},
      {"fake tokens", R"([{"address": [0, 0, 0, 0], "administrator": true, "subnet": [0, 0, 0, 0], "user": 45}])"},
      {"fake token details", R"([[[], [0, 0, 0, 0], true], [[], [0, 0, 0, 0], true]])"},
      {"fake syncs", R"(["arg=", "arg=s0"])"},
      {"fake order", "True"},
      {"repeater answers", "True"},
      // The conductor is not bound before readiness; the "/ipp/" methods answer.
      {"before readiness", "-32601 True"},
      {"early admin get", "200"},
      {"ready", "True True True"},
      {"master's token", R"({"clock": 0, "scopes": [], "type": 1})"},
      {"after readiness", "[0]"},
      {"synced", "True True True"},
      {"admin get", "200 True"},
      {"admin post", "404"},
      // dig from the client's link at port 5352, the listener in ss, the multicast group joined
      {"wide area", "True True True"},
  });
}

}  // namespace
