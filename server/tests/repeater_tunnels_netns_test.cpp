// The repeater's tunnels through the installed program, in the namespaces of repeater_netns.py:
// a provider and a caller on the client link speak JSON-RPC over r's "/jsonrpc", and curl posts
// to its "/rpcbridge" (repeater_tunnels_netns.py). The test mints the site's tokens the scenario
// asks for.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "repeater_stage.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::temp_dir;

TEST(RepeaterTunnelsProgram, ProvidersCallersAndTheirConnectionsThroughTheRepeater) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  server::test::use_scenario_keys("repeater-tunnels");
  temp_dir state("olvane-repeater-tunnels-");
  const auto run = server::test::run_repeater_scenario("repeater_tunnels_netns.py", state.path(), {}, 1200s);
  ASSERT_TRUE(run);
  server::test::expect_findings(*run, {
      {"ready", "True"},
      {"register", "0"},
      // 0 while the provider had read nothing; then the notification, without an id.
      {"notification", R"(0 0 {"jsonrpc": "2.0", "method": "/tunnel/notification", "params": [{"a": 1}]})"},
      {"request", R"(/tunnel/request True [{"q": 1}] 0 [{"ok": true}])"},
      {"in flight", "50 50"},
      {"provider errors", "-32008 -31000"},
      {"other user", "-32008 -32008"},
      // none, forged, expired
      {"tokens", "-32017 -32017 -32000"},
      {"string message", "-32602 -32602"},
      {"pending at close", "-32010 -32010"},
      // notification, request (its empty object beside the error), unregister
      {"after close", "-32016 -32016 [{}] -32016"},
      {"unregister twice", "0 0 -32016"},
      {"rpcbridge", "-32010"},
      {"not found warnings", "3"},
      {"tokens in log", "0"},
  });
}

}  // namespace
