// The master assembled, through the installed program: restarted on a data file that holds an
// offline agent and repeater, its readiness lines come once and in order before READY=1; from
// a second network namespace of the test's own, joined by a veth pair, a python3 client logs
// in and syncs and kdig asks the wide-area DNS-SD server; the forward lookup zones file is
// rewritten, emptied, spoiled and removed while the master runs (master_assembly_netns.py).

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

TEST(MasterAssemblyProgram, ReadinessInOrderAndForwardLookupZonesSeenFromAnotherNamespace) {
  ::setenv("OLVANE_SITE_KEY", "master-assembly-test-site-key-0123456", 1);
  ::setenv("OLVANE_TOKEN_KEY", "master-assembly-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "master-assembly-test-database-key", 1);
  // The timed checks stay pending for the whole test.
  ::setenv("OLVANE_AGENT_STATUS_CHECK_DELAY_MS", "600000", 1);
  ::setenv("OLVANE_ARTIFACT_REAPER_DELAY_MS", "600000", 1);
  temp_dir state("olvane-master-assembly-");
  program_peer run({"/usr/bin/unshare", "-n", "/usr/bin/python3", SERVER_TEST_DIR "/master_assembly_netns.py",
                    OLVANED_PATH, state.path()},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 900s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<const char*, const char*> expected[] = {
      {"ready", "True"},
      {"readiness order", "True"},
      // rule engine, bindings (the daemon's line and the master's), tag manager, sync, own
      // service, agent reaper and check, repeater reaper
      {"readiness once", "[1, 2, 1, 1, 1, 1, 1, 1]"},
      {"login", "0 0"},
      // the same number of templates as before the restart, none with an old oid
      {"templates", "True True True"},
      {"own service", "1 [['10.77.0.1']]"},
      {"master name", "NOERROR ['10.77.0.1']"},
      {"zone before", "REFUSED []"},
      {"other files", "True 0 REFUSED []"},
      {"zone added", "NOERROR ['10.77.0.1']"},
      {"zone cleared", "REFUSED []"},
      {"zone object", "True NOERROR ['10.77.0.1']"},
      {"zone not json", "True NOERROR ['10.77.0.1']"},
      {"zone root", "True NOERROR ['10.77.0.1']"},
      {"zone long label", "True NOERROR ['10.77.0.1']"},
      {"zone removed", "0 NOERROR ['10.77.0.1']"},
      // exit 0 after reading the zones, before readiness
      {"no-run", "0 True False"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
  for (const char* name : {"OLVANE_AGENT_STATUS_CHECK_DELAY_MS", "OLVANE_ARTIFACT_REAPER_DELAY_MS"}) ::unsetenv(name);
}

}  // namespace
