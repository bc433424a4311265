// The password prompt on a terminal: echo is off only while the password is read, and comes
// back after the read and when SIGINT or SIGTERM ends the helper mid-read.

#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <termios.h>

#include <string>

#include "helper_run.h"

namespace {

struct terminal {
  int master = -1, slave = -1;
  terminal() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~terminal() {
    ::close(master);
    ::close(slave);
  }
  bool echo() const {
    struct termios mode {};
    ::tcgetattr(slave, &mode);
    return (mode.c_lflag & ECHO) != 0;
  }
};

// Starts the helper reading its password from the terminal; returns once it has prompted.
helper_test::started prompting(const terminal& t, helper_test::result& so_far) {
  auto s = helper_test::start({OLVANED_HELPER_PATH, "--authenticate-system-user", "no-such-user-h81"}, {}, t.slave);
  so_far = helper_test::finish(s, [](const helper_test::result& r) { return r.err.find("Password:") != std::string::npos; });
  return s;
}

TEST(HelperConsole, EchoIsOffOnlyWhileThePasswordIsRead) {
  terminal t;
  ASSERT_TRUE(t.echo());
  helper_test::result before;
  auto s = prompting(t, before);
  ASSERT_NE(before.err.find("Password:"), std::string::npos) << before.err;
  // The prompt is written after echo went off.
  EXPECT_FALSE(t.echo());
  ASSERT_EQ(::write(t.master, "secret\n", 7), 7);
  const auto rest = helper_test::finish(s);
  helper_test::close_all(s);
  EXPECT_EQ(helper_test::reap(s.pid), 3);  // no such account: refused
  EXPECT_TRUE(t.echo());
  // What was typed was not echoed back.
  char seen[64];
  ::fcntl(t.master, F_SETFL, O_NONBLOCK);
  const ssize_t n = ::read(t.master, seen, sizeof seen);
  EXPECT_EQ(std::string(seen, n > 0 ? static_cast<std::size_t>(n) : 0).find("secret"), std::string::npos);
}

TEST(HelperConsole, StopSignalsRestoreTheEcho) {
  for (const int sig : {SIGINT, SIGTERM}) {
    terminal t;
    helper_test::result before;
    auto s = prompting(t, before);
    ASSERT_FALSE(t.echo());
    ::kill(s.pid, sig);
    helper_test::finish(s);
    helper_test::close_all(s);
    EXPECT_EQ(helper_test::reap(s.pid), -sig);
    EXPECT_TRUE(t.echo()) << sig;
  }
}

}  // namespace
