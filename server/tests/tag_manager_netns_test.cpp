// The master's tags and rules from outside (tag_manager_netns.py): the tag manager while the
// master runs, against python3 clients and a sync client, then two starts on the keyed data
// file after SQLCipher's shell spoiled it (duplicate, empty and wrongly flagged tags, a
// condition template by hand, the old multicast-DNS printer rule and a changed copy of it).
// The master runs in a network namespace of the test's own.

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

TEST(TagManagerNetns, KeepsTagsInStepAndMendsThemAtStart) {
  ::setenv("OLVANE_SITE_KEY", "tag-manager-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "tag-manager-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "tag-manager-test-database-key", 1);
  temp_dir state("olvane-tag-manager-");
  program_peer run({"/usr/bin/unshare", "-n", "/usr/bin/python3", SERVER_TEST_DIR "/tag_manager_netns.py", OLVANED_PATH,
                    OLVANE_SQLCIPHER_SHELL, state.path()},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 900s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<const char*, const char*> expected[] = {
      // count, destructible, visible of each predefined tag
      {"predefined 1", "1 False True 1 False True 1 False False 1 False True"},
      {"blue rows", "1 True True"},
      {"blue held", "True"},
      // gone from the table, and the sync client got the removal
      {"blue removed", "True True"},
      {"nondestructible", "1 False False 1 False True"},
      // B stored, A gone, B created before A went
      {"replace", "True True True"},
      {"rule user subnet", "True True"},
      {"exact", "True True True"},
      {"errors 1", "0"},
      // the lowest oid stays; one warning per removed row, none for the survivor
      {"duplicates", "True 2 False"},
      {"predefined 2", "1 False True 1 False True 1 False False 1 False True"},
      {"empty", "True True"},
      // $guest back to not visible, flagme to its name's flags, each with a revision row
      {"flags", "False False True True True True"},
      {"mdns rule", "True True True"},
      {"mdns removal", "True"},
      // same subjects, each once, the one added by hand gone, every oid new
      {"templates 2", "True True True True"},
      {"errors 2", "0"},
      {"changed rule", "True True"},
      {"templates 3", "True True True True"},
      {"errors 3", "0"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
}

}  // namespace
