// The "/controller/" methods of older clients through the installed program, in the namespaces
// of repeater_netns.py: the repeater in r, alone and then with its master in m, and an old
// client on c over JSON text frames, msgpack and "/rpcbridge" (repeater_legacy_netns.py). The
// test mints the site token with which the scenario writes the master's objects.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "repeater_stage.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::temp_dir;

TEST(RepeaterLegacyProgram, OldClientsLogInAndStartSessions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  server::test::use_scenario_keys("repeater-legacy");
  temp_dir state("olvane-repeater-legacy-");
  const auto run = server::test::run_repeater_scenario("repeater_legacy_netns.py", state.path(), {}, 1500s);
  ASSERT_TRUE(run);
  server::test::expect_findings(*run, {
      // Unknown to the RPC manager until the first synchronisation has finished.
      {"before sync", "[-32601, -32601, -32601]"},
      {"ready", "True"},
      // members, result size, alice's token, the client's address
      {"login_user", "['result'] 1 True 10.0.2.5"},
      // the file's mode, the value under olvane://SHA-1("alice") is base64 of the token text
      {"stored", "0o600 True"},
      {"setup_session", "['result'] 1 True"},
      {"subnet at m", "True"},
      {"start_session", "['result'] True"},
      {"upgrade line", "True"},
      {"setup again", "True False True"},
      // label, result (a token's user, or whether it is the salt), code, message, lines
      {"answers", R"([["unknown key", [0, false], -32016, "not exist", 1], )"
                  R"(["empty name", [true], -32014, "not configured", 0], )"
                  R"(["nobody", [true], -32016, "not exist", 1], )"
                  R"(["no token", [true], -32016, "not exist", 1], )"
                  R"(["bad password", [0], -32003, "bad password", 0], )"
                  R"(["no store", ["alice"], -32603, "internal error", 1]])"},
      {"status line", "True"},
      {"nobody's subnet", "True"},
      {"admin not stored", "False"},
      // every refusal alike (members, code, message), how many, legacy ERROR lines
      {"invalid params", R"(["[[\"error\"], -32602, \"invalid params\"]"] 8 0)"},
      {"still open", "True"},
      // login's members, alice's token, setup's members, the salt, start's members, the token back
      {"msgpack", "['result'] True ['result'] True ['result'] True"},
      {"bridge", "['result'] True ['result'] True ['result'] True"},
      {"restarted", "True"},
      // start before any set-up, then set-up and start with the key from before the restart
      {"after restart", "-32016 True False True False"},
      {"no secrets", "False False False"},
  });
}

}  // namespace
