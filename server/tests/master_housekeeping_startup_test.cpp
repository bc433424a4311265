// The master's start-up tidies on a keyed data file written from outside: a first master run
// creates the rows through its RPC interface, SQLCipher's shell sets what no client can (hosts
// online, an agent service at 0, another machine's master service, job and trash ages), and a
// second run starts on the file (master_housekeeping_startup.py). The master runs in a network
// namespace of the test's own; the timed checks are made long so that the reaper stays pending.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "peer_process.h"
#include "program_peer.h"

#ifndef OLVANE_SQLCIPHER_SHELL
#define OLVANE_SQLCIPHER_SHELL ""
#endif

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

TEST(MasterHousekeepingStartup, TidiesAKeyedFileAndClientsHearOfTheRemovals) {
  ::setenv("OLVANE_SITE_KEY", "master-housekeeping-test-site-key-0123", 1);
  ::setenv("OLVANE_TOKEN_KEY", "master-housekeeping-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "master-housekeeping-startup-database-key", 1);
  ::setenv("OLVANE_AGENT_STATUS_CHECK_DELAY_MS", "600000", 1);
  ::setenv("OLVANE_ARTIFACT_REAPER_DELAY_MS", "600000", 1);
  temp_dir state("olvane-housekeeping-startup-");
  program_peer run({"/usr/bin/unshare", "-n", "/usr/bin/python3", SERVER_TEST_DIR "/master_housekeeping_startup.py",
                    OLVANED_PATH, OLVANE_SQLCIPHER_SHELL, state.path()},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 900s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<const char*, const char*> expected[] = {
      {"hosts", "[100]"},
      // offline, with a reaper and a status check pending
      {"agent", "-32019 True True"},
      // this machine's master service stays, the other machine's goes
      {"masters", "True False"},
      {"jobs", "True False"},
      {"trash", "True False"},
      // a sync from the file's last clock hears of the removed service and job only
      {"removals", "True True False False"},
      {"late master", "True True"},
      {"errors", "0"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
  for (const char* name : {"OLVANE_AGENT_STATUS_CHECK_DELAY_MS", "OLVANE_ARTIFACT_REAPER_DELAY_MS"}) ::unsetenv(name);
}

}  // namespace
