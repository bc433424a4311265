// Printer discovery on CUPS through the installed program, in a network namespace of the
// test's own with a private D-Bus: `olvaned --agent --print-provider --vesper-queue` beside
// `olvaned --master`, its "System" provider (olvaned_helper --lookup-printers) asking a cupsd
// of the scenario's own that has a raw queue to ippeveprinter on 127.0.0.1:631 and one on
// /dev/null. The services the runs store as the master's REST list shows them (curl, jq); the
// catch-all queue; queues added and removed and an address added while the agent runs; the
// printer flags a python3 conductor client sets; runs on a 3 s timer; cupsd stopped
// (agent_discovery_cups_netns.py).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

TEST(AgentDiscoveryCupsProgram, StoresThePrintersOfCupsFollowsItsQueuesAndKeepsTheAdministratorsFlags) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/ippeveprinter", "/usr/sbin/lpadmin", "/usr/bin/dbus-daemon"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  ::setenv("OLVANE_SITE_KEY", "agent-discovery-cups-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "agent-discovery-cups-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "agent-discovery-cups-test-database-key", 1);
  ::setenv("OLVANE_API_KEY", "YWdlbnQtZGlzY292ZXJ5LXRlc3QtYXBpLWtleQ==", 1);
  temp_dir state("olvane-agent-discovery-");
  program_peer run({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                    "/usr/bin/python3", SERVER_TEST_DIR "/agent_discovery_cups_netns.py", OLVANED_PATH, state.path()},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 1200s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<std::string, std::string> expected[] = {
      {"link", "True"},
      {"printing", "True True True"},
      // "starting printer discovery..." before the System provider's end with 0
      {"first run", "True True"},
      // port, `agent` the agent service's oid, status, a location
      {"Front service", "9631 True 0 True"},
      {"Null service", "9631 True 0 True"},
      // host, addresses and MAC addresses as the agent's own service has them
      {"Front host", "True True True"},
      {"Null host", "True True True"},
      // provider, name, info, connection, ipp, airprint
      {"Front printer", "System Front Front Desk net://127.0.0.1 True True"},
      {"Null printer", "System Null Null nul:// False False"},
      // the helper's record found, enough keys in common, none of them different
      {"Front as the helper", "True True []"},
      {"Null as the helper", "True True []"},
      // "rp=services/<oid>", "UUID=...", "TLS=1.2", the air entry
      {"Front txt", "True True True ['air=none']"},
      {"Null txt", "True True True ['air=none']"},
      // count, status, tags, provider, name, info, make and model, bpp, secure, port
      {"vesper queue",
       "1 0 ['$vesper_queue'] System __vesper_queue Vesper Queue Olvane Vesper Queue 24 True 9631"},
      // the change heard, the service, this agent's
      {"late added", "True True True"},
      {"late removed", "True -32019 True"},
      {"late back", "0 True 1"},
      {"address", "True True"},
      // the write's code, the agent's copy had it, a run after it, its TXT, the flag, TXT, status
      {"secure true", "0 True True True True ['air=username,password'] 0"},
      {"secure false", "0 True True True False ['air=none'] 0"},
      {"strict true", "0 True True True True ['air=username,password'] 0"},
      {"strict false", "0 True True True False ['air=none'] 0"},
      {"release true", "0 True True True True ['air=none'] 0"},
      {"release false", "0 True True True False ['air=none'] 0"},
      {"address taken", "True"},
      // started, three timer runs, each run after a request that reset the timer, four runs
      {"timer", "True True True True"},
      // -32603, the three printers offline with their oids
      {"cupsd stopped", "True True True"},
      {"queue untouched", "(1, 0) True"},
      {"vesper queue at the end",
       "1 0 ['$vesper_queue'] System __vesper_queue Vesper Queue Olvane Vesper Queue 24 True 9631"},
      {"never updated", "0 0"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
  EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
}

}  // namespace
