// The master's network presence through the installed program, in a network namespace of the
// test's own with a veth pair: an address added with ip(8) is announced, reached by curl
// and dig and synchronised as part of the host; an MTU change writes nothing; a removed
// address loses its listeners; the master's own service is created once and found again after
// a restart (daemon_network_client.py).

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

const std::string client = std::string(SERVER_TEST_DIR) + "/daemon_network_client.py";

TEST(DaemonNetwork, AddressChangesReachListenersDnsAndTheHost) {
  ::setenv("OLVANE_SITE_KEY", "daemon-network-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "daemon-network-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "daemon-network-test-database-key", 1);
  temp_dir state("olvane-daemon-network-");
  program_peer run({"/usr/bin/unshare", "-n", "/usr/bin/python3", client, OLVANED_PATH, state.path()}, false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 900s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  for (const auto& [label, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"first address", "True"},
           {"service created", "True"},
           {"master name", "True"},
           {"master service", "1 9629 ['cpu', 'host', 'memory', 'network'] True True"},
           {"notified", "True"},
           {"second address", "True"},
           {"second dns", "True"},
           {"nifs", "True"},
           {"mtu", "True"},
           {"second gone", "True True"},
           {"nifs after del", "True"},
           {"restart found", "True True"},
           {"restart count", "1"},
       }) {
    EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
  }
}

}  // namespace
