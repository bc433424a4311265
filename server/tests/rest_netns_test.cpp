// The object lists of a running master in a network namespace of the test's own, asked with
// curl and jq, with TLS stand-in agents for relayed documents, each pinned to the certificate
// its login named (rest_netns.py).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>

#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

TEST(RestNetns, ListsDocumentsAndRelaysOfARunningMaster) {
  ::setenv("OLVANE_SITE_KEY", "rest-netns-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "rest-netns-test-token-key", 1);
  ::setenv("OLVANE_API_KEY", "cmVzdC1uZXRucy10ZXN0LWFwaS1rZXk=", 1);
  // The agents log in once, to record their certificates: their services must outlive the
  // test however slowly it runs.
  ::setenv("OLVANE_ARTIFACT_REAPER_DELAY_MS", "36000000", 1);
  ::setenv("OLVANE_AGENT_STATUS_CHECK_DELAY_MS", "36000000", 1);
  temp_dir state("olvane-rest-netns-");
  program_peer run({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                    "/usr/bin/python3", SERVER_TEST_DIR "/rest_netns.py", OLVANED_PATH, state.path()},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 600s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<const char*, const char*> expected[] = {
      {"json", "200"},
      {"json first", "200"},
      {"html first", "404"},
      {"quality", "400"},
      {"no accept", "404"},
      {"three segments", "400"},
      {"ids", "200 400 400"},
      {"trailing slash", "200"},
      {"no key", "401 400"},
      {"wrong key", "401"},
      {"not found", "Not found"},
      {"options", "401 200"},
      {"names", R"(["Front Desk","agent-pc"])"},
      {"pretty", "True False"},
      {"secret", "***"},
      {"empty", "[]"},
      {"redirect", "True"},
      {"document", "True"},
      {"range", "206 True True"},
      {"clamped", "True"},
      {"past end", "416 True"},
      {"document no key", "401"},
      {"preflight", "200 True True"},
      {"keep open", "['1', '0']"},
      {"gone", "404"},
      {"stranger", "404"},
      {"relayed", "2 2 1"},
      {"agent heads", "2 True True"},
      {"silent", "404"},
      {"two agents", "2 3 1 True"},
      {"after close", "True True 4"},
      {"impostor", "404 True 1 0"},
      {"impostor warnings", "1"},
      {"unpinned", "404 0 1"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
  EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
  for (const char* name : {"OLVANE_SITE_KEY", "OLVANE_TOKEN_KEY", "OLVANE_API_KEY", "OLVANE_ARTIFACT_REAPER_DELAY_MS",
                           "OLVANE_AGENT_STATUS_CHECK_DELAY_MS"})
    ::unsetenv(name);
}

}  // namespace
