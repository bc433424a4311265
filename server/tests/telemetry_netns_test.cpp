// Telemetry of the installed olvaned in a network namespace of the test's own
// (telemetry_netns.py): python3 https receivers under a test CA made with openssl and another
// CA, several masters at once with stand-in probes or the real helper's.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <utility>

#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

TEST(TelemetryProgram, ReportsOnceADayToAVerifiedHostOnlyWhenSet) {
  ::setenv("OLVANE_SITE_KEY", "telemetry-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "telemetry-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "telemetry-test-database-key", 1);
  temp_dir state("olvane-telemetry-");
  program_peer run({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                    "/usr/bin/python3", SERVER_TEST_DIR "/telemetry_netns.py", OLVANED_PATH, state.path()},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 900s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<std::string, std::string> expected[] = {
      {"up", "True"},
      // one POST of the probe's first value only, with its length, as "corvask"
      {"report", "1 /message corvask application/json True True"},
      {"report log", "True"},
      // a day ahead, replaced whole and private
      {"report file", "True 0o600"},
      // a 500 is not tried again; the day counts
      {"refused", "1 True"},
      // no probe value: nothing posted, and the next report is still a day ahead
      {"none", "True 0 False"},
      // a receiver the test CA did not sign hears no request
      {"untrusted", "True 0 True True"},
      {"past", "1 True True"},
      {"garbage", "1 True True"},
      {"once", "1 1 0 1 --probe"},
      // unset: no file, no probe, nothing sent
      {"unset", "False False 0 False"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
  EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
}

}  // namespace
