// The system-log sink, checked against what syslog(3) really sends. The test runs in a
// private mount namespace with a tmpfs over /dev, where it binds its own datagram socket
// at /dev/log, so nothing reaches the machine's log. Needs root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/log.h"
#include "../src/klog_internal.h"
#include "../src/klog_platform.h"

namespace {

namespace klog = kavrone::log;

std::int64_t fake_now = 0;
int report_fd = STDERR_FILENO;  // the real standard error, once the console is redirected
std::int64_t fake_clock() { return fake_now; }

// Returns an empty text on success, else what went wrong.
std::string run_in_private_dev() {
  if (unshare(CLONE_NEWNS) != 0) return "unshare failed";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making / private failed";
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return "mounting a tmpfs on /dev failed";

  const int server = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "binding /dev/log failed";
  // The kernel queues only a few datagrams per socket and syslog(3) blocks when the
  // queue is full, so a reader drains it while the test logs.
  std::vector<std::string> datagrams;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      const ssize_t n = recv(server, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (n == 4 && std::string(buf, 4) == "stop") return;
      datagrams.emplace_back(buf, static_cast<std::size_t>(n));
    }
  });

  // Standard error goes to a file, to count the console lines.
  char console_path[] = "/tmp/olvane-syslog-test-XXXXXX";
  const int console = mkstemp(console_path);
  if (console < 0) return "mkstemp failed";
  unlink(console_path);
  report_fd = dup(STDERR_FILENO);
  dup2(console, STDERR_FILENO);

  int sink_lines = 0;
  klog::init("olvane-syslog-test");
  klog::init("a-second-name-changes-nothing");
  klog::set_level(klog::debug);
  klog::add_sink("count", [&](klog::level_t, const std::string&) { ++sink_lines; });

  KLOG_ERROR("an error");
  KLOG_WARNING("a warning");
  KLOG_INFO("some information");
  KLOG_VERBOSE("verbose");
  KLOG_DEBUG("debug");
  // A value from outside that tries to end the line early and start a forged one.
  KLOG_WARNING("op %", std::string("cut\0\r\n     ERROR 1 Sun Dec 13 09:05:01 2026 forged", 50));

  auto& t = klog::console_throttle();
  fake_now = klog::throttle::monotonic_ns() + 10'000'000'000LL;
  t.set_clock(&fake_clock);
  for (int i = 0; i < 150; ++i) KLOG_INFO("burst %", i);

  const int stopper = socket(AF_UNIX, SOCK_DGRAM, 0);
  sendto(stopper, "stop", 4, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  reader.join();
  char buf[8192];
  if (datagrams.size() != 156) return "expected 156 datagrams, got " + std::to_string(datagrams.size());

  // <facility * 8 + severity>: daemon (3) with err (3), warning (4), info (6).
  const char* expected_priority[] = {"<27>", "<28>", "<30>", "<30>", "<30>"};
  const char* expected_text[] = {"an error", "a warning", "some information", "verbose", "debug"};
  for (int i = 0; i < 5; ++i) {
    const std::string& d = datagrams[static_cast<std::size_t>(i)];
    if (d.rfind(expected_priority[i], 0) != 0) return "wrong priority: " + d;
    if (d.find(" olvane-syslog-test: ") == std::string::npos) return "wrong ident: " + d;
    // The line itself, without the level label the console gets.
    const std::string pid = std::to_string(klog::process_identity().pid) + " ";
    if (d.find(": " + pid) == std::string::npos) return "line does not start with the pid: " + d;
    if (d.size() < std::strlen(expected_text[i]) || d.compare(d.size() - std::strlen(expected_text[i]), std::string::npos, expected_text[i]) != 0) {
      return "wrong text: " + d;
    }
    if (d.find("ERROR ") != std::string::npos || d.find("INFO ") != std::string::npos) return "level label in syslog: " + d;
  }
  // The whole value reaches the system log, escaped, as one line.
  const std::string& hostile = datagrams[5];
  if (!hostile.starts_with("<28>")) return "wrong priority: " + hostile;
  for (char c : hostile) {
    if (static_cast<unsigned char>(c) < 0x20) return "control byte in the system log: " + hostile;
  }
  if (!hostile.ends_with(" op cut\\x00\\r\\n     ERROR 1 Sun Dec 13 09:05:01 2026 forged")) {
    return "escaped value not found: " + hostile;
  }

  // Console and sinks: 6 lines and the first 100 of the burst; one notice on the console.
  if (sink_lines != 106) return "sinks got " + std::to_string(sink_lines) + " lines";
  std::string console_text;
  lseek(console, 0, SEEK_SET);
  for (ssize_t n; (n = read(console, buf, sizeof buf)) > 0;) console_text.append(buf, static_cast<std::size_t>(n));
  std::size_t console_lines = 0, notices = 0;
  for (char c : console_text) console_lines += c == '\n';
  for (std::size_t p = 0; (p = console_text.find("throttling logs", p)) != std::string::npos; ++p) ++notices;
  if (console_lines != 107 || notices != 1) {
    return "console: " + std::to_string(console_lines) + " lines, " + std::to_string(notices) + " notices";
  }
  return {};
}

// A datagram socket bound at /dev/log, read without waiting: a datagram sent to it is in its
// queue once send() has returned.
struct dev_log {
  int fd = -1;
  dev_log() {
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  }
  // Gone: the socket closed and its name removed.
  ~dev_log() {
    if (fd >= 0) close(fd);
    unlink("/dev/log");
  }
  std::vector<std::string> received() const {
    std::vector<std::string> got;
    char buf[8192];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "|";
  return all;
}

// Returns an empty text on success, else what went wrong.
std::string run_with_listener_coming_and_going() {
  if (unshare(CLONE_NEWNS) != 0) return "unshare failed";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making / private failed";
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return "mounting a tmpfs on /dev failed";
  fake_now = 1;
  klog::platform::set_event_source_clock(&fake_clock);
  klog::init("olvane-syslog-late");
  const auto log = [](const std::string& text) { klog::report_event(klog::info, text); };

  // Nothing listens when the log opens; a listener that comes later is not looked for at
  // each line, only once the retry time has passed.
  log("lost before");
  {
    dev_log first;
    if (first.fd < 0) return "binding /dev/log failed";
    for (int i = 0; i < 50; ++i) log("lost while waiting " + std::to_string(i));
    if (!first.received().empty()) return "a line reached the listener before the retry time";
    fake_now += 1'000'000'000;
    log("found");
    std::vector<std::string> got = first.received();
    if (got.size() != 1 || !got[0].ends_with(" olvane-syslog-late: found")) {
      return "after the retry time: " + joined(got);
    }
    log("kept");
    got = first.received();
    if (got.size() != 1 || !got[0].ends_with(": kept")) return "on the kept socket: " + joined(got);
  }
  {
    // A restarted listener: the line that finds the old socket gone connects again at once.
    dev_log second;
    if (second.fd < 0) return "binding /dev/log again failed";
    log("after a restart");
    std::vector<std::string> got = second.received();
    if (got.size() != 1 || !got[0].ends_with(": after a restart")) return "after a restart: " + joined(got);
  }
  // No listener at all: the lines are dropped without blocking, and the next listener is
  // found after the retry time.
  for (int i = 0; i < 20; ++i) log("dropped " + std::to_string(i));
  dev_log third;
  if (third.fd < 0) return "binding /dev/log a third time failed";
  log("not yet");
  if (!third.received().empty()) return "a line reached the third listener before the retry time";
  fake_now += 1'000'000'000;
  log("back");
  std::vector<std::string> got = third.received();
  if (got.size() != 1 || !got[0].ends_with(": back")) return "after the second retry time: " + joined(got);

  // Byte for byte what syslog(3) sends for the same line under the same name, but for the
  // time stamp, which may have crossed a second between the two.
  const std::string text = "compared line, 100% of it";
  syslog(LOG_WARNING, "%s", text.c_str());
  klog::report_event(klog::warning, text);
  got = third.received();
  if (got.size() != 2) return "expected syslog(3)'s datagram and ours: " + joined(got);
  const std::string theirs = got[0], ours = got[1];
  const std::size_t stamp = std::strlen("<28>");
  if (ours.size() != theirs.size() || ours.size() < stamp + 15) return "sizes differ: " + joined(got);
  const std::regex stamp_form("[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]");
  if (!std::regex_match(ours.substr(stamp, 15), stamp_form)) return "time stamp: " + ours;
  if (ours.substr(0, stamp) != theirs.substr(0, stamp) || ours.substr(stamp + 15) != theirs.substr(stamp + 15))
    return "syslog(3) sent " + theirs + ", we sent " + ours;
  return {};
}

// Runs `scenario` in a child process of its own (it changes the process's mount namespace
// and log facility): the child exits 0 when it found what it expected, else 1 with a message.
void expect_in_child(std::string (*scenario)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = scenario();
        if (!failure.empty()) dprintf(report_fd, "%s\n", failure.c_str());
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Syslog, ReconnectsOnceASecondAndSendsWhatSyslog3Sends) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  expect_in_child(&run_with_listener_coming_and_going);
}

TEST(Syslog, PrioritiesIdentAndThrottleBypass) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  expect_in_child(&run_in_private_dev);
}

}  // namespace
