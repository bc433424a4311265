// The agent as the site's directory provider through the installed program, in a network
// namespace of the test's own with a client namespace beside it: `olvaned --master` and
// `olvaned --agent --directory-provider` under the NSS and PAM test doubles, a /bin/sh plug-in
// in agent.conf, and python3 websockets clients on /jsonrpc and /msgpackrpc
// (agent_directory_netns.py, agent_directory_client.py). `getent` and `pamtester` under the
// same doubles say what the System provider must answer. The master's own password login,
// which nothing outside the process reaches, runs on a master built in-process against the
// agent program.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_support.h"
#include "kavrone/application.h"
#include "libolvane/service_type.h"
#include "libolvane/user.h"
#include "master/master.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

const char* const wrappers = "/usr/lib/x86_64-linux-gnu";

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

TEST(AgentDirectoryProgram, AnswersItsCallersFromTheSystemAndItsPlugins) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  for (const char* needed : {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
                             "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so", "/usr/bin/pamtester"})
    if (!exists(needed)) GTEST_SKIP() << needed << " is not installed";
  ::setenv("OLVANE_SITE_KEY", "agent-directory-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "agent-directory-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "agent-directory-test-database-key", 1);
  ::setenv("OLVANE_API_KEY", "YWdlbnQtZGlyZWN0b3J5LXRlc3Qta2V5", 1);
  temp_dir state("olvane-agent-directory-");
  program_peer run({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                    "/usr/bin/python3", SERVER_TEST_DIR "/agent_directory_netns.py", OLVANED_PATH, state.path()},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 1200s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;

  std::map<std::string, std::string> found;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && !found.contains(line.substr(0, space)))
      found[line.substr(0, space)] = line.substr(space + 1);
  }
  const std::pair<std::string, std::string> expected[] = {
      {"ready", "True"},
      // What getent and pamtester say under the doubles: uids 1000-60000 are the users.
      {"doubles", R"(["alice", "bob"] ["alice", "bob", "printing", "root", "staff", "svc"] )"
                  R"({"wonderland": true, "wrong": false})"},
      // From 127.0.0.1, over /jsonrpc and /msgpackrpc, without a login.
      {"local_users", R"([[0, ["alice", "bob"]], [0, ["alice", "bob"]]])"},
      {"local_groups", R"([[0, ["alice", "bob", "printing", "root", "staff", "svc"]], )"
                       R"([0, ["alice", "bob", "printing", "root", "staff", "svc"]]])"},
      {"local_alice", R"([0, "alice"] True)"},
      {"local_mallory", "-32016"},
      // "system" is no definition's name; System has no create, delete, address or PIN command.
      {"local_not_there", "[-32016, -32016, -32016, -32016, -32016]"},
      {"local_authenticated",
       R"([0, "alice", ["group:system:alice", "group:system:printing", "group:system:staff"]] True)"},
      // wrong, empty, a line feed, 0x01
      {"local_refused", "[-32002, -32002, -32002, -32002]"},
      {"local_plugin", R"([0, ["carol"]])"},
      // The agent's own login from the client namespace: alice's token (she is made at the
      // master), then a wrong password.
      {"own_login", "0 True"},
      {"own_wrong", "-32002"},
      {"local_failing", "[-32002, -32002, -32002, -32002, -32002]"},
      // Past ten failures, the right password too, whatever the case; bob is not affected.
      {"local_limited", "[-32008, -32008] 0"},
      // No ERROR for the empty password; one WARNING for the limit.
      {"errors", "4 5 1"},
      {"log_lines", "True True True True True"},
      {"remote_anonymous", "[-32008, -32008]"},
      {"remote_role", R"(0 [0, "bob"])"},
      // Only the role's call started a command.
      {"remote_launched", "1"},
      {"refusal_warned", "True"},
      // The rewritten row is refused: a command that cannot start, the planted one never ran.
      {"rewritten", "0 -32603 False True"},
      {"after_restart", "0"},
  };
  for (const auto& [label, value] : expected) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(found.contains(label)) << run.output;
    EXPECT_EQ(found[label], value) << run.output;
  }
  EXPECT_FALSE(found.contains("client")) << run.output;
}

// A login at the master by name and password reaches the agent's System provider over a link
// logged in with the master's own machine token, which the agent's "/directory/" methods take
// for a role's login. The agent is reached at a veth interface's address, so that only that
// login lets the call through (a loopback peer would pass by its address alone), and a
// refused link would answer as no provider did.
TEST(AgentDirectoryProgram, TheMastersPasswordLoginAsksTheAgentsSystemProvider) {
  for (const char* needed : {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
                             "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so"})
    if (::geteuid() == 0 && !exists(needed)) GTEST_SKIP() << needed << " is not installed";
  kavrone::test::in_child(true, []() -> std::string {
    if (!kavrone::test::loopback_up()) return "the loopback did not come up";
    if (std::system("ip link add olvdir0 type veth peer name olvdir1 && ip addr add 10.79.0.1/24 dev olvdir0 && "
                    "ip link set olvdir0 up && ip link set olvdir1 up") != 0)
      return "no veth pair";
    temp_dir state("olvane-directory-master-");
    const std::string master_state = state.path() + "/M", agent_state = state.path() + "/A";
    const std::string accounts = state.path() + "/accounts";
    for (const std::string& folder : {master_state, agent_state, agent_state + "/olvane", accounts,
                                      accounts + "/pam.d"})
      ::mkdir(folder.c_str(), 0700);
    const std::string matrix = std::string(wrappers) + "/pam_wrapper/pam_matrix.so";
    CHILD_EXPECT(write_file(agent_state + "/olvane/hosts.json", R"(["127.0.0.1"])"));
    CHILD_EXPECT(write_file(accounts + "/passwd",
                            "root:x:0:0:root:/root:/bin/sh\nalice:x:1001:1001:Alice:/home/alice:/bin/sh\n"));
    CHILD_EXPECT(write_file(accounts + "/group", "root:x:0:\nalice:x:1001:\nstaff:x:50:alice\n"));
    CHILD_EXPECT(write_file(accounts + "/passdb", "alice:wonderland:olvaned\n"));
    CHILD_EXPECT(write_file(accounts + "/pam.d/olvaned",
                            "auth required " + matrix + "\naccount required " + matrix + "\n"));

    ::setenv("OLVANE_SITE_KEY", "agent-directory-master-site-key-0123456789", 1);
    ::setenv("OLVANE_TOKEN_KEY", "agent-directory-master-token-key", 1);
    ::setenv("STATE_DIRECTORY", master_state.c_str(), 1);
    std::vector<const char*> argv{"olvaned", "--master", "--demo"};
    if (!kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()))
      return "the command line was refused";
    auto* master = new server::master();  // kept for the life of the child, as the entry point keeps it
    if (master->construction_status() != kavrone::error_t::ok) return "the master did not start";

    std::string asan = "verify_asan_link_order=0";
    if (const char* options = ::getenv("ASAN_OPTIONS")) asan = std::string(options) + ":" + asan;
    program_peer agent({"/usr/bin/env", "STATE_DIRECTORY=" + agent_state,
                        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent",
                        "OLVANE_BEACON_TOOL=" + state.path() + "/no-beacon-tool", "ASAN_OPTIONS=" + asan,
                        "LD_PRELOAD=libpam_wrapper.so:libnss_wrapper.so", "PAM_WRAPPER=1",
                        "PAM_WRAPPER_SERVICE_DIR=" + accounts + "/pam.d", "PAM_MATRIX_PASSWD=" + accounts + "/passdb",
                        "NSS_WRAPPER_PASSWD=" + accounts + "/passwd", "NSS_WRAPPER_GROUP=" + accounts + "/group",
                        "NSS_WRAPPER_DISABLE_DEEPBIND=1", "UID_WRAPPER_DISABLE_DEEPBIND=1", OLVANED_PATH, "--agent",
                        "--directory-provider", "--log-markers", "server.agent", "--log-throttle", "0"},
                       false, true);
    const auto agent_log = [&agent] {
      std::string all;
      for (const std::string& line : agent.lines) all += line + "\n";
      return all;
    };
    const auto system_in_service = [] {
      bool found = false;
      olvane::service::select_by_type(olvane::service_types::directory_provider_type(),
                                      [&found](const olvane::service& s) {
                                        found = found || (s.name.rfind("System@", 0) == 0 && s.status == 0 &&
                                                          !s.addresses.empty() && !s.addresses.front().is_loopback());
                                      });
      return found;
    };
    if (!pump_until([&] { return system_in_service() || agent.done; }, 300s) || agent.done)
      return "the agent's System provider never came into service: " + agent_log();

    struct login_case {
      const char* password;
      kavrone::error_t status;
    };
    for (const login_case c : {login_case{"wonderland", kavrone::error_t::ok},
                               login_case{"not-her-password", kavrone::error_t::authentication_failed}}) {
      std::optional<kavrone::error_t> status;
      olvane::user who;
      master->maybe_login("alice", c.password, "", kavrone::ip::address("10.0.0.9"), kavrone::ip::address::v4_any(),
                          [&](kavrone::error_t s, const olvane::auth_token&, const olvane::user& u) {
                            status = s;
                            who = u;
                          });
      if (!pump_until([&] { return status.has_value(); }, 120s)) return "no answer: " + agent_log();
      if (*status != c.status)
        return std::string("the login with ") + c.password + " answered " + std::to_string(static_cast<int>(*status)) +
               ": " + agent_log();
      if (c.status == kavrone::error_t::ok) {
        CHILD_EXPECT(who.name() == "alice");
        CHILD_EXPECT(who.provider() == "System");
      }
    }
    // The agent's lines arrive as it prints them; its log is read once both logins answered.
    const auto logged = [&agent](const std::string& text) {
      return std::any_of(agent.lines.begin(), agent.lines.end(),
                         [&text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    CHILD_EXPECT(pump_until([&] { return logged("unable to authenticate user 'alice' (-32002)"); }, 60s));
    CHILD_EXPECT(logged("launching "));
    CHILD_EXPECT(!logged("refusing a directory call"));
    CHILD_EXPECT(!logged("wonderland"));
    agent.kill();
    return {};
  });
}

}  // namespace
