// Self-update through the programs, in a network namespace of the test's own: copies of olvaned
// and olvaned_helper in a folder of their own run `--master` against a python3 https stand-in
// of the update server whose certificate a test CA made with openssl signed
// (self_update_netns.py). The feed's answers and the state each leads to, as the master's log
// and its REST list /hosts show them; the download's refusals and failures; the install of a
// bundle of the same programs with bytes appended, which the same process then runs; the
// rollback of two starts that find an unconfirmed update; and the unit --install writes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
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

TEST(SelfUpdateProgram, ChecksDownloadsInstallsAndRollsBack) {
  ::setenv("OLVANE_SITE_KEY", "self-update-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "self-update-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "self-update-test-database-key", 1);
  ::setenv("OLVANE_API_KEY", "c2VsZi11cGRhdGUtdGVzdC1hcGkta2V5", 1);
  ::unsetenv("OLVANE_UPDATE_SERVER");
  ::unsetenv("OLVANE_SETTINGS_FILE");
  temp_dir state("olvane-self-update-");
  const std::string olvaned = std::filesystem::canonical(OLVANED_PATH).string();
  const std::string helper =
      std::filesystem::canonical(std::filesystem::path(OLVANED_PATH).parent_path() / "olvaned_helper").string();
  program_peer run({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                    "/usr/bin/python3", SERVER_TEST_DIR "/self_update_netns.py", olvaned, helper, state.path()},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 1800s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<std::string, std::string> expected[] = {
      // the states the own host came back with: the stamp, then the feed's verdict
      {"start", "10 0"},
      {"feed request", "True"},
      // the states, then the update version kept
      {"higher major", "10 0 [9, 9, 3707]"},
      {"two numbers", "10 0 [0, 0, 0]"},
      {"array body", "10 20 [0, 0, 0]"},
      {"404", "10 20 [0, 0, 0]"},
      // the states, requests that reached the stand-in, the refusal logged
      {"other CA", "10 20 0 True"},
      {"unset", "10 0 0"},
      // the states, requests for the package, what the updates folder holds
      {"plain http", "10 30 40 50 0 ['3790.json']"},
      {"no digest", "10 30 40 50 0 ['3790.json']"},
      {"too large", "10 30 40 50 1 ['3790.json']"},
      {"cut short", "10 30 40 50 1 ['3790.json']"},
      {"digest mismatch", "10 30 40 50 1 ['3790.json']"},
      {"500", "10 30 40 50 1 ['3790.json']"},
      {"broken offer", "10 30 40 60"},
      // the states, the refusal logged, the programs' folder, olvaned untouched
      {"broken install", "70 80 True ['olvaned', 'olvaned_helper'] True"},
      {"offer", "10 30 40 60 1"},
      // the bundle as served, its mode, the offer's mode, the folder
      {"downloaded", "True 0o600 0o600 ['3708.json', '3708.zip', '3790.json', '3791.json', '3791.zip']"},
      {"offer record", "[2, 5, 3708] https://127.0.0.1:8443/bundle-3708.zip True"},
      {"older build", "70 80 1"},
      // found damaged when it was to be used again, removed, then fetched again
      {"damaged", "10 30 40 50 1 False"},
      {"fetched again", "10 30 40 60"},
      // the new programs in the same process: updating, a check-for-update after it, the last state
      {"install", "70 90 True 60"},
      {"install log", "True 1 True True"},
      {"installed", "True True True True 0o755"},
      {"confirmed", "True"},
      // the state, the ERROR, the execution, one run, running, the previous programs back, the marker gone
      {"counted start", "80 1 1 1 True True True False False"},
      {"half swap", "80 1 1 1 True True True False False"},
      // status, the line with the feed, none without it, systemd-analyze's status, its complaints
      {"unit with feed", "0 True False 0 []"},
      {"unit without feed", "0 False True 0 []"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
  EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
}

}  // namespace
