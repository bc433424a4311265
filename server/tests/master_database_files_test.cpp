// The master's data file with SQLCipher's own shell as the outside reader and writer: files
// that do not open or unlock stop the start untouched, broken ones are copied aside and
// replaced, later versions are refused, a second master in the same folder does not start,
// --dump prints the records the shell reads, also of a file that a running master writes
// meanwhile, and a full file system stops the start; files of versions 11, 12 and 13 reach
// version 14 keeping what they should. The master runs in a network namespace of the test's
// own.

#include <gtest/gtest.h>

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

TEST(MasterDatabaseFiles, StartsRefusalsCopiesAndDump) {
  temp_dir state("olvane-master-db-");
  program_peer peer({"/usr/bin/unshare", "-n", "/usr/bin/python3", SERVER_TEST_DIR "/master_database_scenario.py",
                     OLVANED_PATH, OLVANE_SQLCIPHER_SHELL, state.path()},
                    false, true);
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 1800s)) << peer.output;
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  for (const char* line : {"other-key True True True True", "random-bytes True True True True",
                           "folder True True True True", "shell-lock True True True True",
                           "version-10 True True True True", "quick-check True True True True",
                           "same-second True True", "newer True True True True", "second-master True True True",
                           "dump True True True True True True", "dump-secret True",
                           "dump-missing True True True", "dump-wrong-key True True True"}) {
    EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
  }
}

// A data folder on a small tmpfs of the test's own mount namespace: a post-mortem copy that
// does not fit keeps the file as it was, and a clean file that does not fit stops the start.
TEST(MasterDatabaseFiles, FullFileSystemStopsTheStart) {
  temp_dir state("olvane-master-db-tmpfs-");
  program_peer peer({"/usr/bin/unshare", "-n", "-m", "/usr/bin/python3", SERVER_TEST_DIR "/master_database_scenario.py",
                     OLVANED_PATH, OLVANE_SQLCIPHER_SHELL, state.path(), "tmpfs"},
                    false, true);
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 1200s)) << peer.output;
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  for (const char* line : {"no-room-for-copy True True True True", "no-room-for-clean True True True"}) {
    EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
  }
}

// Keyed files of versions 11, 12 and 13 through a real start: the byte copy before a
// version-11 conversion, what each version keeps, the renamed tag, the dropped jobs, the old
// listen addresses and proxy on the master's own host, and clocks above every stored one.
TEST(MasterDatabaseUpgrade, VersionsElevenToThirteenReachFourteen) {
  temp_dir state("olvane-master-upgrade-");
  program_peer peer({"/usr/bin/unshare", "-n", "/usr/bin/python3",
                     SERVER_TEST_DIR "/master_database_upgrade_scenario.py", OLVANED_PATH, OLVANE_SQLCIPHER_SHELL,
                     state.path()},
                    false, true);
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 1200s)) << peer.output;
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  for (const char* line : {"v11 True True True True", "v11-rows True True True True True True True",
                           "v11-user True True", "v11-host True True", "v12 True True True True True True",
                           "v12-kept True True", "v13 True True True True True True", "v13-kept True True"}) {
    EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
  }
}

// 15 dumps of a running master's data file while a python3 client creates 1,200 services
// over wss: the dump reads the file read-only and both sides wait out the other's lock, so
// every create is answered 0 and every dump exits 0 with what had been stored by then.
TEST(MasterDatabaseFiles, DumpsALiveFileWhileAClientWrites) {
  temp_dir state("olvane-master-live-dump-");
  program_peer peer({"/usr/bin/unshare", "-n", "/usr/bin/python3", SERVER_TEST_DIR "/master_database_live_dump.py",
                     OLVANED_PATH, state.path()},
                    false, true);
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 1800s)) << peer.output;
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  for (const char* line : {"creates 1200 1200", "dumps 15 15 True True True", "after 1200", "stopped 0"}) {
    EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
  }
}

}  // namespace
