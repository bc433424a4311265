#pragma once
// Running part of a test in a forked child, optionally in a network namespace of its own, so
// that the test process's run loop, machine description and network stay untouched. The
// child reports a failure as text (CHILD_EXPECT), which becomes the test's failure.

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace kavrone::test {

// The child's exit code for "cannot run here": the test is skipped.
inline constexpr int skip_exit_code = 77;

// Brings the loopback interface up: in a new network namespace it starts down. Whether it is up.
inline bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

// Runs `body` in a forked child, in a new network namespace when `own_network` (which needs
// root: skipped otherwise). A child that hangs is killed after a minute rather than waited on.
inline void in_child(bool own_network, const std::function<std::string()>& body) {
  if (own_network && ::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (own_network && ::unshare(CLONE_NEWNET) != 0) ::_exit(skip_exit_code);
    const std::string failure = body();
    if (!failure.empty()) std::fprintf(stderr, "in the child: %s\n", failure.c_str());
    std::fflush(nullptr);
    ::_exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the child did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child died";
  if (WEXITSTATUS(status) == skip_exit_code) GTEST_SKIP() << "cannot run here: see the child's output above";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's output above";
}

}  // namespace kavrone::test

// In a child's body: returns the failed condition, with its place, as the child's failure.
#define CHILD_EXPECT(cond)                                                                  \
  do {                                                                                      \
    if (!(cond)) return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond; \
  } while (false)
