// The master's site set-up through the installed program, in a network namespace of the
// test's own: a python3 client (websockets, msgpack, ssl) and curl ask four11, change the
// administrator password (refusing invalid ones and, per address, guessing), meet the refused and unserved methods, read the static meta
// services, the hosts file and the reactions to host, service and configuration changes,
// across restarts and the options that end a start early (master_site_client.py).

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

const std::string client = std::string(SERVER_TEST_DIR) + "/master_site_client.py";

TEST(MasterSiteProgram, ConfigurationPasswordRefusalsMetaServicesAndOptions) {
  ::setenv("OLVANE_SITE_KEY", "master-site-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "master-site-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "master-site-test-database-key", 1);
  ::unsetenv("OLVANE_DEFAULT_ADMIN_PASSWORD");
  temp_dir state("olvane-master-site-");
  program_peer run({"/usr/bin/unshare", "-n", "/usr/bin/python3", client, OLVANED_PATH, state.path()}, false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 900s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<const char*, const char*> expected[] = {
      {"four11", "0 True [2, 5, 3707]"},
      {"four11 members",
       "str str ['altitude', 'horizontal_accuracy', 'latitude', 'longitude', 'size', 'vertical_accuracy']"},
      {"curl agrees", "True"},
      {"configurations", "1"},
      // factory to new, the factory again, new to newer
      {"password2", "[0, -32008, 0]"},
      // refused by both methods (an empty one, one with a NUL, one of 1,025 bytes), nothing stored
      {"invalid passwords", "[-32602, -32602, -32602] [-32602, -32602, -32602] 0"},
      // after ten wrong ones from one address its next checks are refused, the right password
      // included, also over /rpcbridge; another address is still checked; one warning
      {"guesses", "{-32008} -32008 -32008 -32008"},
      {"other address", "-32008 0 0"},
      {"guess warnings", "1 0"},
      {"refusals", "[-32008, -32008, -32008, -32008, -32008, -32008]"},
      {"discover", "-32005"},
      // the tunnels and update_location answer instead of leaving the caller to its time-out
      {"unserved", "[-32005, -32005, -32005, -32005, -32005]"},
      {"meta services", "True {(0, 0)}"},
      {"hosts file", "b'[\"127.0.0.1\"]\\n'"},
      // state 0 and build 2496 stay; 10 with 2495 becomes 30, once
      {"old version", "[0, 10, 30] 1 False"},
      {"service lines", "2"},
      {"rename", "0"},
      {"txt", "True b'\\x06sn=old'"},
      {"stopped", "0"},
      {"site id kept", "True"},
      {"configurations again", "1"},
      {"password kept", "-32008 0"},
      // the deleted ones return once; a lookalike of "_ipp._tcp." does not hide it
      {"meta again", "True 15"},
      {"hosts again", "b'[\"127.0.0.1\"]\\n'"},
      {"reset with no-run", "0 Administrator password reset to factory default"},
      {"no-run", "0 ''"},
      {"after reset", "0"},
      {"plain reset", "0 Administrator password reset to factory default"},
      {"after plain reset", "0"},
      {"errors", "[]"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
}

}  // namespace
