// olvaned as a systemd service: the unit --install writes (checked by systemd-analyze), the
// systemctl calls of the service commands (a fake systemctl records them), the readiness and
// stop notices of --scm (a python3 NOTIFY_SOCKET listener), the system log under the service
// name and the backtrace of a fatal signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linux/service.h"
#include "olvaned_process.h"

namespace {

namespace fs = std::filesystem;
using server::test::child_process;
using server::test::olvaned_process;
using server::test::read_file;
using server::test::run_olvaned;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(exec_start, words_read_back_as_given) {
  const struct {
    const char* word;
    const char* written;
  } cases[] = {
      {"--port", "--port"},
      {"9700", "9700"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"50%", "50%%"},
      {"$HOME", "$$HOME"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},
      {";", "\";\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"bell\a", "\"bell\\x07\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::service::exec_word(c.word), c.written) << c.word;
}

class service_commands : public ::testing::Test {
protected:
  kavrone::test::temp_dir dir{"olvane-service-"};
  std::string units() const { return dir.path() + "/units"; }
  std::string calls_file() const { return dir.path() + "/calls"; }
  std::string unit_file() const { return units() + "/olvane-master.service"; }

  void SetUp() override {
    fs::create_directories(units());
    // Records each call's words, one call a line, and answers with $FAKE_STATUS.
    std::ofstream(dir.path() + "/systemctl") << "#!/bin/sh\necho \"$*\" >> \"" << calls_file()
                                              << "\"\nexit \"${FAKE_STATUS:-0}\"\n";
    fs::permissions(dir.path() + "/systemctl", fs::perms::owner_all);
  }
  std::vector<std::string> env(int status = 0) const {
    return {"OLVANE_SYSTEMCTL=" + dir.path() + "/systemctl", "OLVANE_UNIT_DIR=" + units(),
            "FAKE_STATUS=" + std::to_string(status)};
  }
  // The calls since the last take.
  std::string take_calls() {
    const std::string calls = read_file(calls_file());
    fs::remove(calls_file());
    return calls;
  }
};

TEST_F(service_commands, install_reinstall_remove) {
  auto [status, output] = run_olvaned(env(), {"--install", "--master", "--port", "9700", "--group", "x 5%$"}, false);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("installing olvane-master..."), std::string::npos) << output;
  EXPECT_EQ(take_calls(), "daemon-reload\nenable olvane-master.service\nstart olvane-master.service\n");

  const std::string unit = read_file(unit_file());
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestartSec=1\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=" + server::test::olvaned_path +
                      " --scm --master --port 9700 --group \"x 5%%$$\"\n"),
            std::string::npos)
      << unit;
  // systemd's own reading of the unit.
  child_process verify({"systemd-analyze", "verify", unit_file()});
  EXPECT_EQ(verify.finish(), 0) << verify.output;

  // Installed again: rewritten and restarted, so the old process has ended before the new one.
  std::tie(status, output) = run_olvaned(env(), {"--install", "--master", "--port", "9701"}, false);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("updating olvane-master..."), std::string::npos) << output;
  EXPECT_EQ(take_calls(), "daemon-reload\nenable olvane-master.service\nrestart olvane-master.service\n");
  EXPECT_NE(read_file(unit_file()).find(" --scm --master --port 9701\n"), std::string::npos);

  std::tie(status, output) = run_olvaned(env(), {"--remove", "--master"}, false);
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(take_calls(), "disable --now olvane-master.service\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(unit_file()));

  // Nothing left to remove.
  std::tie(status, output) = run_olvaned(env(), {"--remove", "--master"}, false);
  EXPECT_EQ(status, 1) << output;
  EXPECT_EQ(take_calls(), "");
}

TEST_F(service_commands, systemctl_by_argument_vector) {
  const struct {
    std::vector<std::string> args;
    const char* call;
  } cases[] = {
      {{"--start", "--master"}, "start olvane-master.service\n"},
      {{"--stop", "--master", "--port", "9700"}, "stop olvane-master.service\n"},
      {{"--restart", "--master"}, "restart olvane-master.service\n"},
      {{"--start"}, "start olvane-server.service\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_olvaned(env(), c.args, false).first, 0);
    EXPECT_EQ(take_calls(), c.call);
    // A failing systemctl is a failed command.
    EXPECT_EQ(run_olvaned(env(5), c.args, false).first, 1);
    EXPECT_EQ(take_calls(), c.call);
  }
  // A failing step of an install stops it there.
  EXPECT_EQ(run_olvaned(env(1), {"--install", "--master"}, false).first, 1);
  EXPECT_EQ(take_calls(), "daemon-reload\n");
}

TEST(scm_run, ready_and_stopping_reach_notify_socket) {
  kavrone::test::temp_dir dir("olvane-notify-");
  const std::string socket_path = dir.path() + "/notify";
  child_process listener({"python3", "-c",
                          "import socket, sys\n"
                          "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                          "s.bind(sys.argv[1])\n"
                          "print('listening', flush=True)\n"
                          "while True:\n"
                          "    data = s.recv(4096).decode()\n"
                          "    print('got ' + data, flush=True)\n"
                          "    if data == 'STOPPING=1':\n"
                          "        break\n",
                          socket_path});
  ASSERT_TRUE(listener.wait_for("listening")) << listener.output;

  olvaned_process role({"NOTIFY_SOCKET=" + socket_path, "STATE_DIRECTORY=" + dir.path()},
                       {"--scm", "--master", "--demo", "--log-markers", "server.daemon"});
  ASSERT_TRUE(listener.wait_for("got READY=1")) << listener.output << role.output;
  EXPECT_TRUE(role.wait_for("running...")) << role.output;
  role.signal(SIGTERM);
  EXPECT_TRUE(listener.wait_for("got STOPPING=1")) << listener.output;
  EXPECT_EQ(role.finish(), 0) << role.output;
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(count(listener.output, "got "), 2u) << listener.output;
}

TEST(scm_run, system_log_under_the_service_name_once) {
  kavrone::test::temp_dir dir("olvane-syslog-");
  child_process run({"unshare", "-rmn", std::string(SERVER_TEST_DIR) + "/run_with_dev_log.sh", dir.path(), "env",
                     "STATE_DIRECTORY=" + dir.path() + "/state", server::test::olvaned_path, "--scm", "--master",
                     "--demo", "--log-markers", "server.daemon"});
  EXPECT_EQ(run.finish(), 0) << run.output;
  const std::string syslog = read_file(dir.path() + "/syslog");
  for (const char* line : {"running...", "shutting down\n", "shutting down..."}) {
    EXPECT_EQ(count(syslog, line), 1u) << line << "\n" << syslog;
  }
  // LOG_DAEMON with LOG_INFO, under the unit's name.
  const auto at = syslog.find("running...");
  ASSERT_NE(at, std::string::npos);
  const auto start = syslog.rfind('\n', at);
  const std::string line = syslog.substr(start == std::string::npos ? 0 : start + 1, at - start);
  EXPECT_EQ(line.rfind("<30>", 0), 0u) << line;
  EXPECT_NE(line.find(" olvane-master: "), std::string::npos) << line;
  // Standard error is the journal's stream there: the lines go through the system log alone.
  EXPECT_EQ(read_file(dir.path() + "/console").find("running..."), std::string::npos);
}

TEST(fatal_signal, leaves_a_backtrace) {
  kavrone::test::temp_dir dir("olvane-crash-");
  olvaned_process role({"STATE_DIRECTORY=" + dir.path(), "ASAN_OPTIONS=handle_segv=0"},
                       {"--master", "--demo", "--log-markers", "server.daemon"});
  ASSERT_TRUE(role.wait_for("running...")) << role.output;
  role.signal(SIGSEGV);
  EXPECT_EQ(role.finish(), 128 + SIGSEGV) << role.output;
  EXPECT_NE(role.output.find("fatal signal 11; backtrace:"), std::string::npos) << role.output;
  const std::string crash = read_file(dir.path() + "/olvane/crash.txt");
  EXPECT_NE(crash.find("fatal signal 11; backtrace:"), std::string::npos) << crash;
  EXPECT_NE(crash.find("olvaned"), std::string::npos) << crash;
}

}  // namespace
