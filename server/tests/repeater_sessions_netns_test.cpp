// The repeater's sync tokens, sync sessions and rendezvous through the installed program, in
// the namespaces of repeater_netns.py: a master in m, the repeater in r, and clients on c logged
// in at r (repeater_sessions_netns.py, one part of it per test). The test mints the site token
// with which the scenario writes the master's objects.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "repeater_stage.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::temp_dir;
using findings = std::vector<std::pair<std::string, std::string>>;

void run_part(const std::string& part, const findings& expected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  // One set of keys for every part: a process reads the token key once.
  server::test::use_scenario_keys("repeater-sessions");
  temp_dir state("olvane-repeater-sessions-");
  const auto run = server::test::run_repeater_scenario("repeater_sessions_netns.py", state.path(), {part}, 1500s);
  ASSERT_TRUE(run);
  server::test::expect_findings(*run, expected);
}

// An administrator's names are data scopes; anyone else's are service types, of which only the
// known ones make the session's set. Data tokens are an administrator's alone.
TEST(RepeaterSessionsProgram, CreateSyncToken) {
  run_part("tokens", {
      {"ready", "True"},
      {"views", "True"},
      {"admin token", R"(0 {"clock":0,"scopes":["service","user"],"type":1})"},
      // code, P's and alice's rows and H's among the events
      {"admin sync", "0 True True True"},
      {"admin printer", R"(-32602 [""] 1)"},
      // code, the token's keys, type, its origin is r's repeater service, clock, types, result set,
      // a session id
      {"alice token", "0 ['oid_of_origin', 'result_set', 'service_types', 'session_clock', 'sync_id', 'type'] 2 "
                      "True 0 ['_ipp._tcp.'] [] True"},
      {"unknown type", "1"},
      {"alice defaults", "0 True"},
      // alice's sync and update of a data token; the administrator's update
      {"alice data sync", "-32008 -32008 0"},
  });
}

// A session shows what the rules allow on the client's subnet, for its types, and follows
// the changes; only its own user drives it.
TEST(RepeaterSessionsProgram, SessionViews) {
  run_part("views", {
      {"ready", "True"},
      {"views", "True"},
      // code, events [scope, action, service, null value], the value's name, its oid, the
      // token's clock and result set
      {"first sync", R"(0 [["service", 0, "P", false]] P True 1 True)"},
      {"bob's sync", "-32008 -32008"},
      {"deleted at m", "0"},
      {"removal", R"(0 [["service", 2, "P", true]] 2 [])"},
      // code, the types after the add, the held sync's code, its own token, no events
      {"add http", "0 ['_http._tcp.', '_ipp._tcp.'] 0 True None"},
      {"http", R"(0 [["service", 0, "H", false]])"},
      {"add nope", "-32602"},
      // Q, P and H among every event seen
      {"never", "False True True"},
  });
}

// Tokens that fit no session, a restart, the session time-out and a user who never comes.
TEST(RepeaterSessionsProgram, TokensRestartsAndTimeouts) {
  run_part("recovery", {
      {"ready", "True"},
      {"views", "True"},
      {"alien", "-32000 True []"},
      {"bad tokens", R"([[-32017, ["", null]], [-32017, ["", null]]] 2)"},
      {"update empty", R"(-32017 [""] 1)"},
      {"own services", "2 1"},
      {"before restart", R"(0 [["service", 0, "P", false]])"},
      {"timeout", "True 1"},
      {"after timeout", "-32000"},
      {"bob", R"(-32018 [""] 1)"},
      {"restarted", "True"},
      {"sync after restart", "-32000 True []"},
      // code, a new session id, alice's result set, the types (the add not applied), the clock
      {"adopted", "0 True True ['_ipp._tcp.'] 0"},
      {"difference", R"(0 [["service", 0, "P2", false]])"},
      {"own services again", "2 1"},
  });
}

// Rendezvous: the paths, the steps until the service decides, the deadline, and the ties to
// the client's connection.
TEST(RepeaterSessionsProgram, Rendezvous) {
  run_part("rendezvous", {
      {"ready", "True"},
      {"views", "True"},
      // code, the service's name and oid, a token, the first disconnect event's key
      {"first", "0 P True True 1"},
      {"no leading slash", "0 P 1"},
      {"paths", R"([["/services/P/x", -32602, "", 0], ["/printers/P", -32602, "", 0], )"
                R"(["/services/abc", -32602, "", 0], ["/services/99999", -32602, "", 0]])"},
      {"path lines", "1 1 1 1"},
      {"admin", R"(-32602 "" 0 1)"},
      {"bob resumes", "-32008 True 0"},
      {"q undecided", "-32018 0 True True"},
      {"q allowed", "0 Q True"},
      {"unknown rtoken", "-32000 True 0 1"},
      // code, the service, the guest of c's address at r
      {"bob deleted", "0 P True"},
      {"p deleted", "-32008 0 True"},
      {"session ended", "True"},
      {"closed", "True True"},
      {"listeners", "1 0"},
      {"no token in logs", "False True"},
  });
}

}  // namespace
