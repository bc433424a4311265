// The master's restart on a state folder it made before (master_start_netns.py): the saved
// TLS identity is no longer read while it starts but once its port answers, or by a handshake
// that comes first. Its first TLS and plain requests must meet the first start's site and
// certificate, and nothing may replace the saved identity. The master runs in a network
// namespace of the test's own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

TEST(MasterStart, RestartServesTheSavedIdentityFromItsFirstConnection) {
  ::setenv("OLVANE_SITE_KEY", "master-start-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "master-start-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "master-start-test-database-key", 1);
  temp_dir state("olvane-master-start-");
  program_peer run({"/usr/bin/unshare", "-n", "/usr/bin/python3", SERVER_TEST_DIR "/master_start_netns.py",
                    OLVANED_PATH, state.path()},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 600s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<const char*, const char*> expected[] = {
      {"identity saved", "True"},
      {"first certificate same", "True"},
      {"first curl same", "True"},
      {"first stop", "0"},
      // the first https request, plain http, and a later https request
      {"site same", "True True True"},
      // the saved certificate, on the first handshake and on a later one
      {"certificate same", "True True"},
      {"identity unchanged", "True"},
      {"second stop", "0"},
      {"identity kept", "True"},
      {"errors", "0"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
}

}  // namespace
