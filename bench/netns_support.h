#pragma once
// What the benchmarks that run ippeveprinter inside a network namespace of their own share:
// a program's output, a private D-Bus bus, and the namespace's loopback brought up.

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Standard output of a program run to its end (argument vector, no shell).
inline std::string output_of(std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char chunk[256];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// ippeveprinter will not start without a D-Bus bus even with DNS-SD off ("-r off"): a
// private session bus stands in for both. Returns the bus's pid, or 0.
inline pid_t private_bus() {
  const std::string info =
      output_of({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"});
  const std::size_t eol = info.find('\n');
  if (eol == std::string::npos) return 0;
  const std::string address = info.substr(0, eol);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  return static_cast<pid_t>(std::atoi(info.c_str() + eol + 1));
}

// Inside the new network namespace, loopback starts down (and IPv6 may be off).
inline bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  // ippeveprinter refuses to start without an IPv6 listener.
  if (FILE* v6 = std::fopen("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "w")) {
    std::fputs("0", v6);
    std::fclose(v6);
  }
  return ok;
}

// Runs this program again inside a user and network namespace of its own (unshare -rn), so
// that nothing reaches the machine's interfaces, and brings its loopback up there. Returns
// true inside the namespace once loopback is up; false, having said why, when that fails.
inline bool in_own_network(int argc, char** argv) {
  const char* inside = std::getenv("OLVANE_IN_NETNS");
  if (inside == nullptr || std::strcmp(inside, "1") != 0) {
    ::setenv("OLVANE_IN_NETNS", "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-rn")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    std::perror("unshare");
    return false;
  }
  if (!loopback_up()) {
    std::fprintf(stderr, "cannot bring loopback up in the namespace\n");
    return false;
  }
  return true;
}

}  // namespace bench
