// The master's machine login and synchronisation through the installed program, in a network
// namespace of the test's own: olvaned --master and olvane_agent_peer share one site key; a
// python3 client (websockets, msgpack, ssl) logs in, writes services, holds syncs and sends
// bad input (master_sync_client.py). A second run kills the master with SIGKILL in the middle
// of a thousand writes and checks what the restart and the resumed peer hold.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "libolvane/auth_token.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

const std::string client = std::string(SERVER_TEST_DIR) + "/master_sync_client.py";

void share_keys() {
  ::setenv("OLVANE_SITE_KEY", "master-sync-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "master-sync-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "master-sync-test-database-key", 1);
}

TEST(MasterSyncProgram, LoginSyncAndBadInputWithAnAgentPeer) {
  share_keys();
  temp_dir state("olvane-master-sync-ns-");
  program_peer run({"/usr/bin/unshare", "-n", "/usr/bin/python3", client, OLVANED_PATH, AGENT_PEER_PATH, state.path(),
                    "scenario"},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 600s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<const char*, const char*> expected[] = {
      {"login", "0 True"},
      {"peer create", "create"},
      {"peer update", "update"},
      {"peer delete", "delete"},
      {"removal at once", "0 [2]"},
      {"one insert", "[0]"},
      // wrong key, empty text, the key itself, a proof of another key, proofs for another
      // server certificate and for none, then the user, PIN, machine and token logins
      {"refused logins", "[-32008, -32008, -32008, -32008, -32008, -32008, -32008, -32008, -32008, -32008]"},
      {"hosts", "False True"},
      {"role 1", "0"},
      // "", not JSON, type "1", a service token, a scope outside the tables, two large clocks
      {"forged syncs", "[-32017, -32017, -32017, -32017, -32017] True"},
      {"update service token", "-32017 ['{\"type\":2}']"},
      {"add twice", "-32800"},
      {"remove missing", "-32016"},
      {"printer scope", "-32602 ['']"},
      {"twice scope", "['service']"},
      {"bridge key", "-32008"},
      // the proof of a link without TLS, posted and over a clear WebSocket from another address
      {"afar", "-32008 -32008"},
      {"bridge login", "0 True"},
      {"bridge status", "[-32019]"},
      {"connected status", "[0]"},
      {"recorded certificate", "[True]"},
      {"closed status", "[-32019]"},
      // the agent's own service, another machine's agent service, a printer on the agent's host
      {"pinned creates", "[0, 0, 0] ['login', 'none', 'none']"},
      // from a connection without a login, from the repeater's, as one POST: (port, digest)
      {"pinned updates", "[0, 0, 0] [(9632, 'login'), (9633, 'login'), (9634, 'login')]"},
      // a mutator, two batches (setting it, removing it): refused, nothing of them applied
      {"pinned mutators", "[-32602, -32602, -32602] (9634, 'login')"},
      // a mutator and a patch that replace the whole record with one that lacks the digest
      {"pinned whole records", "['login', 'login']"},
      {"unpinned creates", "[0, 0] ['none', 'none']"},
      {"held", "True True []"},
      {"dropped", "True"},
      // the python client, the agent peer, the bridged machine and the desk agent over sockets
      {"entries", "4"},
      {"key in log", "False"},
      {"proof in log", "False"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;

  // Role 1 gets the zero token, which no call accepts.
  olvane::auth_token zero;
  EXPECT_EQ(olvane::auth_token::accept(run.line_of("role 1 token"), zero), kavrone::error_t::bad_token);
  EXPECT_EQ(zero.user, 0u);

  // Machine tokens last 14 days.
  olvane::auth_token token;
  ASSERT_EQ(olvane::auth_token::accept(run.line_of("token"), token), kavrone::error_t::ok) << run.output;
  EXPECT_TRUE(token.administrator);
  const auto in_14_days = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                              (std::chrono::system_clock::now() + std::chrono::hours(14 * 24)).time_since_epoch())
                              .count();
  EXPECT_NEAR(static_cast<double>(token.expiration_date), static_cast<double>(in_14_days), 3600.0 * 1e7);
}

TEST(MasterSyncProgram, AcknowledgedWritesSurviveSigkillAndThePeerCatchesUp) {
  share_keys();
  temp_dir state("olvane-master-sync-kill-");
  program_peer run({"/usr/bin/unshare", "-n", "/usr/bin/python3", client, OLVANED_PATH, AGENT_PEER_PATH, state.path(),
                    "durability"},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 900s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  EXPECT_EQ(run.line_of("killed"), "True True") << run.output;
  EXPECT_EQ(run.line_of("acknowledged kept"), "True True") << run.output;
  EXPECT_EQ(run.line_of("clock rises"), "True") << run.output;
  EXPECT_EQ(run.line_of("peer matches").substr(0, 4), "True") << run.output;
}

}  // namespace
