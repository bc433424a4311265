// The agent role through the installed program, in a network namespace of the test's own:
// `olvaned --agent --print-provider --directory-provider` beside `olvaned --master`, each with
// a data folder of its own and one site key. The agent's start-up order and the services it
// makes as the master's and its own REST lists show them (curl, jq); its RPC methods before
// and after readiness; token logins at it over /msgpackrpc (python3 websockets, msgpack);
// agent.conf rewritten, spoiled and replaced by a folder while it runs; the master restarted
// while the agent is stopped, so that the agent's service is reaped and made again; an agent
// of another site; a peer that answers every login (agent_master.py); and the agent without
// provider options (agent_role_netns.py).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <utility>

#include "agent_stage.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using server::test::site_token;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

TEST(AgentRoleProgram, StartsUpMakesItsServicesFollowsItsConfigurationAndTakesTokens) {
  ::setenv("OLVANE_SITE_KEY", "agent-role-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "agent-role-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "agent-role-test-database-key", 1);
  ::setenv("OLVANE_API_KEY", "YWdlbnQtcm9sZS10ZXN0LWFwaS1rZXk=", 1);
  temp_dir state("olvane-agent-role-");
  program_peer run({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                    "/usr/bin/python3", SERVER_TEST_DIR "/agent_role_netns.py", OLVANED_PATH, state.path(),
                    site_token(2, 3600s), site_token(3, -3600s)},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 1200s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const char* const helper_directory =
      R"([["authenticate_user", "olvaned_helper", ["--authenticate-system-user"]], )"
      R"(["lookup_groups", "olvaned_helper", ["--lookup-system-groups"]], )"
      R"(["lookup_user_by_name", "olvaned_helper", ["--lookup-system-user"]], )"
      R"(["lookup_users", "olvaned_helper", ["--lookup-system-users"]]])";
  const char* const helper_print = R"([["cancel_job", "olvaned_helper", ["--cancel-job"]], )"
                                   R"(["lookup_printer", "olvaned_helper", ["--lookup-printer"]], )"
                                   R"(["lookup_printers", "olvaned_helper", ["--lookup-printers"]], )"
                                   R"(["start_job", "olvaned_helper", ["--start-system-job"]]])";
  const std::pair<std::string, std::string> expected[] = {
      // Logins answered, warned of once each; no sync token asked, nothing written, no sync.
      {"fake master", "True True"},
      {"fake master calls", "0 0 0 0"},
      // Made 0600 holding {} before the master is there to sync with.
      {"conf made", "0o600 {} 0"},
      {"before readiness", "[-32601, -32601, -32601]"},
      {"machine", "True"},
      {"ready", "True True"},
      {"order", "True"},
      {"agent service", "True 9631 0"},
      // priority, weight, status, port, the agent's oid, the host in the system zone
      {"system directory", "50 0 0 9631 True True"},
      {"system directory plugin", std::string("System '' ") + helper_directory},
      {"system print", "50 0 0 9631 True True"},
      {"system print plugin", std::string("System '' ") + helper_print},
      {"configurators", "0"},
      {"agent agrees", "True"},
      {"agent status", "3"},
      // Bound once ready: no beacon tool, no directory provider named "local".
      {"after readiness", "[-32603, -32016]"},
      // the code, the code of the answered token presented again, a user record answered
      {"login_token", R"([["role", 0, 0, true], ["user", 0, 0, true], ["forged", -32017, null, null], )"
                      R"(["expired", -32000, null, null]])"},
      {"login_token bridge", "0 True"},
      // priority, weight, status, after "detected change to", the command, the folder
      {"acme", R"(True 40 0 0 True {"args": ["-c", "exit 0"], "path": "/bin/sh"} /tmp)"},
      {"new args", "True True"},
      {"renamed", "True True"},
      {"removed", "True True"},
      {"invalid array", "True True"},
      {"invalid cut", "True True"},
      {"folder", "True True True"},
      {"stray", "True True"},
      // one service each, created once each, no failed run or write, the built-in ones kept
      {"burst", "True 1 1 1 1 0 True"},
      {"other file", "True 0 0"},
      {"reaped", "True True"},
      // the providers carry the new service's oid; the sync failed before the new count 1
      {"back", "True True 0"},
      {"other site", "True True 0 True"},
      {"counts", "True True True 0 0"},
      {"no option", "True True"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
  EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
}

}  // namespace
