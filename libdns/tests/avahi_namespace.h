// A network and mount namespace of a test's own, with a bus and an avahi-daemon of its own.
//
// A test calls ran_in_child() first: in the test's own run it runs that one test again in a
// child whose loader finds our DNS-SD library (OLVANE_DNSSD_DIR) first, and returns true; in
// the child it returns false and the test goes on. There avahi_network::start() unshares the
// process into a namespace where two veth interfaces lead to a second namespace, and a
// dbus-daemon and an avahi-daemon serve them; the library and the Avahi tools (avahi-publish,
// avahi-browse, avahi-resolve, ippfind) reach that bus through DBUS_SYSTEM_BUS_ADDRESS.
// Nothing reaches the machine's interfaces. Needs root.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer_process.h"

#ifndef OLVANE_DNSSD_DIR
#error "OLVANE_DNSSD_DIR names the folder of our DNS-SD library"
#endif

extern char** environ;

namespace avahi_test {

using namespace std::chrono_literals;

inline constexpr const char* child_marker = "OLVANE_AVAHI_CHILD";
inline constexpr int skip_code = 77;

// In the test's own run: runs this test again in a child whose loader finds our library,
// and gives true; in that child gives false.
inline bool ran_in_child() {
  if (std::getenv(child_marker)) return false;
  if (::geteuid() != 0) {
    std::printf("skipped: needs root for the namespaces\n");
    return true;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.emplace_back(*e);
  env.push_back(std::string("LD_LIBRARY_PATH=") + OLVANE_DNSSD_DIR);
  env.push_back(std::string(child_marker) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  const auto limit = std::chrono::steady_clock::now() + 180s;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(20ms);
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child run did not finish";
    return true;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == skip_code) {
    std::printf("skipped: cannot make the namespaces here\n");
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child run failed: see its output above";
  return true;
}

// A program that runs until stopped, its output in a file; it dies with this process.
class daemon_process {
public:
  daemon_process(std::vector<std::string> args, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~daemon_process() { stop(); }
  daemon_process(const daemon_process&) = delete;
  daemon_process& operator=(const daemon_process&) = delete;

  void stop(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

// The program's output and whether it exited with 0, for the Avahi tools.
inline std::pair<bool, std::string> run(std::vector<std::string> args) {
  const auto child = kavrone::test::spawn(std::move(args));
  std::string out;
  kavrone::test::read_until_end(child.output, [&](std::string_view chunk) { out += chunk; });
  ::close(child.output);
  return {kavrone::test::wait_status(child.pid) == 0, out};
}

inline bool run_quietly(std::vector<std::string> args) { return run(std::move(args)).first; }

inline void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The two namespaces, the bus and avahi-daemon; everything ends with the object.
class avahi_network {
public:
  // Empty when set up, else what failed.
  std::string start() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(skip_code);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
    // The daemon's pid file and socket, and no services of the machine's.
    ::mkdir("/run/avahi-daemon", 0755);
    if (::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, nullptr) != 0) return "tmpfs on /run/avahi-daemon";
    if (::mount("tmpfs", "/etc/avahi/services", "tmpfs", 0, nullptr) != 0) return "tmpfs on /etc/avahi/services";
    write_file("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
    write_file("/proc/sys/net/ipv6/conf/all/accept_dad", "0");

    // The second namespace: a child that only holds it.
    int ready[2];
    if (::pipe(ready) != 0) return "pipe";
    peer_ = ::fork();
    if (peer_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      [[maybe_unused]] auto w = ::write(ready[1], &ok, sizeof ok);
      ::pause();
      ::_exit(0);
    }
    int ok = 0;
    [[maybe_unused]] auto r = ::read(ready[0], &ok, sizeof ok);
    ::close(ready[0]);
    ::close(ready[1]);
    if (!ok) return "second namespace";
    const std::string peer_ns = "/proc/" + std::to_string(peer_) + "/ns/net";
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "p0", "netns", std::to_string(peer_)},
        {"ip", "link", "add", "v1", "type", "veth", "peer", "name", "p1", "netns", std::to_string(peer_)},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", "v0"},
        {"ip", "addr", "add", "10.77.1.1/24", "dev", "v1"},
        {"ip", "-6", "addr", "add", "fd77::1/64", "dev", "v0", "nodad"},
        {"ip", "-6", "addr", "add", "fd77:1::1/64", "dev", "v1", "nodad"},
        {"ip", "link", "set", "v0", "up"},
        {"ip", "link", "set", "v1", "up"},
        {"nsenter", "--net=" + peer_ns, "ip", "link", "set", "p0", "up"},
        {"nsenter", "--net=" + peer_ns, "ip", "link", "set", "p1", "up"},
    };
    for (const auto& c : commands) {
      if (!run_quietly(c)) return "failed: " + c[0] + " " + c[1] + " " + c[2] + " " + c[3];
    }

    const std::string bus = dir_.path() + "/system_bus_socket";
    write_file(dir_.path() + "/bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path=" +
                   bus +
                   "</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                   "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>"
                   "<allow send_type=\"method_return\"/><allow send_type=\"error\"/>"
                   "<allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
                   "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>"
                   "</policy></busconfig>\n");
    bus_ = std::make_unique<daemon_process>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + dir_.path() + "/bus.conf", "--nofork",
                                 "--nopidfile"},
        dir_.path() + "/dbus.log");
    for (int i = 0; i < 500 && ::access(bus.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);

    write_file(dir_.path() + "/avahi-daemon.conf",
               "[server]\nhost-name=olvane-ns\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=yes\n"
               "allow-interfaces=v0,v1\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
               "[wide-area]\nenable-wide-area=no\n"
               "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
               "[reflector]\n[rlimits]\n");
    return start_avahi();
  }

  std::string start_avahi() {
    ::unlink("/run/avahi-daemon/pid");
    avahi_ = std::make_unique<daemon_process>(
        std::vector<std::string>{"avahi-daemon", "-f", dir_.path() + "/avahi-daemon.conf", "--no-drop-root",
                                 "--no-chroot", "--no-rlimits", "--no-proc-title"},
        dir_.path() + "/avahi.log");
    // Running once the host name is established (server state 2).
    for (int i = 0; i < 100; ++i) {
      auto [ok, out] = run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                            "org.freedesktop.Avahi.Server.GetState"});
      if (ok && out.find("int32 2") != std::string::npos) return {};
      std::this_thread::sleep_for(100ms);
    }
    return "avahi-daemon did not start; see " + dir_.path() + "/avahi.log";
  }

  void stop_avahi() { avahi_.reset(); }

  ~avahi_network() {
    avahi_.reset();
    bus_.reset();
    if (peer_ > 0) {
      ::kill(peer_, SIGKILL);
      ::waitpid(peer_, nullptr, 0);
    }
  }

  std::string log_path() const { return dir_.path() + "/avahi.log"; }

private:
  kavrone::test::temp_dir dir_{"olvane-avahi-"};
  pid_t peer_ = -1;
  std::unique_ptr<daemon_process> bus_;
  std::unique_ptr<daemon_process> avahi_;
};

}  // namespace avahi_test

// Sets the namespaces up, or fails the test with what failed.
#define CHECK_SETUP(net)                     \
  do {                                       \
    const std::string failure = net.start(); \
    ASSERT_EQ(failure, "");                  \
  } while (false)
