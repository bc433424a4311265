// DNS rebinding against the installed program, in network and host-name namespaces of the
// test's own: curl sending another site's name in Host, and a headless browser whose page was
// loaded under a name resolved to the role's address (web_rebinding.py runs the scenario).

#include <gtest/gtest.h>

#include <string>

#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

TEST(WebRebinding, RefusesAnotherSitesNameAndServesTheMachinesOwn) {
  temp_dir state("olvane-web-rebind-");
  program_peer peer({"/usr/bin/unshare", "-n", "-u", "/usr/bin/python3", SERVER_TEST_DIR "/web_rebinding.py",
                     OLVANED_PATH, state.path(), SERVER_TEST_DIR "/../web"},
                    false, true);
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 600s)) << peer.output;
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  for (const char* line : {
           "up True True '[\"127.0.0.1\"]\\n'",
           "evil post forbidden 403 True",
           "evil post no origin forbidden 403 True",
           "evil refused logged True",
           "evil console 403",
           "evil landing 200",
           "own name console 200",
           "own post {\"error\":0} 200 '[\"10.66.0.7\"]'",
           "localhost post {\"error\":0} 200 '[\"10.66.0.7\"]'",
       }) {
    EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
  }
  if (peer.has("browser missing")) GTEST_SKIP() << "no headless Chromium (chromium-headless-shell) is installed";
  for (const char* line : {
           "rebind mothership 403 console 403 status 403 landing 200 True",
           "rebind refused logged True True",
           "own page mothership 200 console 200 status 200 landing 200 '[\"10.66.0.9\"]'",
       }) {
    EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
  }
}

}  // namespace
