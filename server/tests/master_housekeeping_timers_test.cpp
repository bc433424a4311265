// The master's timed checks through the installed program, in a network namespace of the
// test's own: a python3 client (websockets, msgpack, ssl) creates agent, printer, repeater and
// legacy services, logs in as their machines and closes the connections
// (master_housekeeping_client.py). The delays are shortened through their settings for the
// expiry run and made long for the cancel run, so that no outcome depends on timing.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

const std::string client = std::string(SERVER_TEST_DIR) + "/master_housekeeping_client.py";

void run_phase(const char* phase, const char* check_ms, const char* reaper_ms,
               std::initializer_list<std::pair<const char*, const char*>> expected) {
  ::setenv("OLVANE_SITE_KEY", "master-housekeeping-test-site-key-0123", 1);
  ::setenv("OLVANE_TOKEN_KEY", "master-housekeeping-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "master-housekeeping-test-database-key", 1);
  ::setenv("OLVANE_AGENT_STATUS_CHECK_DELAY_MS", check_ms, 1);
  ::setenv("OLVANE_ARTIFACT_REAPER_DELAY_MS", reaper_ms, 1);
  temp_dir state(std::string("olvane-housekeeping-") + phase + "-");
  program_peer run({"/usr/bin/unshare", "-n", "/usr/bin/python3", client, OLVANED_PATH, state.path(), phase}, false,
                   true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 900s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
  ::unsetenv("OLVANE_AGENT_STATUS_CHECK_DELAY_MS");
  ::unsetenv("OLVANE_ARTIFACT_REAPER_DELAY_MS");
}

TEST(MasterHousekeepingTimers, AnAgentOrRepeaterThatStaysAwayIsTakenOfflineThenReaped) {
  run_phase("expiry", "1500", "4000",
            {
                {"agent at login", "0"},
                {"agent at close", "-32019"},
                {"printers after check", "[-32019, -32019] True"},
                {"after reaper", "False [(-32019, 0), (-32019, 0)]"},
                // the exact name's twin goes, "repx1" (which "rep_1" matches as a LIKE pattern) stays
                {"repeater reaped", "False False True"},
                // scheduled twice, one check ran, and back at 0 it changed nothing
                {"twice", "2 True 0 True 0 True"},
                {"vanished", "0 False"},
            });
}

TEST(MasterHousekeepingTimers, ALoginBeforeTheDelaysCancelsBothAndOnlyTheLastCloseCounts) {
  run_phase("cancel", "600000", "600000",
            {
                {"one of two closed", "0 0"},
                {"last closed", "-32019 1"},
                {"login again", "0 1 1"},
            });
}

}  // namespace
