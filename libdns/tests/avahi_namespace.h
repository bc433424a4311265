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
#include <functional>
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
// and gives true; in that child gives false. `limit` bounds how long a failing child may hang.
inline bool ran_in_child(std::chrono::seconds limit = 180s) {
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
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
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
// `prepare`, when given, runs in the child before the program starts (between fork and
// exec: system calls only, no allocation).
class daemon_process {
public:
  daemon_process(std::vector<std::string> args, const std::string& log, const std::function<bool()>& prepare = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (prepare && !prepare()) ::_exit(126);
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
  pid_t pid() const noexcept { return pid_; }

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

  // A second avahi-daemon, in the second namespace behind p0 and p1 (10.77.0.2, 10.77.1.2):
  // a responder on the link as a printer is one, publishing the static service files of
  // `services` (read at its start and on reload_peer()). It needs no bus for that. Empty when
  // it runs, else what failed.
  std::string start_peer_avahi(const std::string& services) {
    const std::string peer_ns = "/proc/" + std::to_string(peer_) + "/ns/net";
    const std::vector<std::vector<std::string>> commands = {
        {"nsenter", "--net=" + peer_ns, "ip", "addr", "add", "10.77.0.2/24", "dev", "p0"},
        {"nsenter", "--net=" + peer_ns, "ip", "addr", "add", "10.77.1.2/24", "dev", "p1"},
        {"nsenter", "--net=" + peer_ns, "ip", "-6", "addr", "add", "fd77::2/64", "dev", "p0", "nodad"},
        {"nsenter", "--net=" + peer_ns, "ip", "-6", "addr", "add", "fd77:1::2/64", "dev", "p1", "nodad"},
    };
    for (const auto& c : commands) {
      if (!run_quietly(c)) return "failed: " + c[2] + " " + c[3] + " " + c[4] + " " + c[5] + " " + c[6];
    }
    const std::string conf = dir_.path() + "/peer-avahi-daemon.conf";
    write_file(conf,
               "[server]\nhost-name=olvane-peer\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=yes\n"
               "allow-interfaces=p0,p1\nenable-dbus=no\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
               "[wide-area]\nenable-wide-area=no\n"
               "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
               "[reflector]\n[rlimits]\n");
    // Its own mounts, so that its pid file and service folder are not ours.
    const int ns = ::open(peer_ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return "opening the second namespace";
    const std::string source = services;
    peer_avahi_ = std::make_unique<daemon_process>(
        std::vector<std::string>{"avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot", "--no-rlimits",
                                 "--no-proc-title"},
        dir_.path() + "/peer-avahi.log", [ns, &source] {
          return ::setns(ns, CLONE_NEWNET) == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                 ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 ::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, nullptr) == 0 &&
                 ::mount(source.c_str(), "/etc/avahi/services", nullptr, MS_BIND, nullptr) == 0;
        });
    ::close(ns);
    return {};
  }
  // The peer reads its service files again: new ones are announced, changed ones announced
  // anew, removed ones withdrawn.
  void reload_peer() {
    if (peer_avahi_) ::kill(peer_avahi_->pid(), SIGHUP);
  }
  // A command run in the second namespace (an address change of the peer, say).
  bool in_peer(std::vector<std::string> command) {
    command.insert(command.begin(), {"nsenter", "--net=/proc/" + std::to_string(peer_) + "/ns/net"});
    return run_quietly(std::move(command));
  }

  ~avahi_network() {
    peer_avahi_.reset();
    avahi_.reset();
    bus_.reset();
    if (peer_ > 0) {
      ::kill(peer_, SIGKILL);
      ::waitpid(peer_, nullptr, 0);
    }
  }

  std::string log_path() const { return dir_.path() + "/avahi.log"; }
  // The process that holds the second namespace ("/proc/<pid>/ns/net" enters it).
  pid_t peer_pid() const noexcept { return peer_; }

private:
  kavrone::test::temp_dir dir_{"olvane-avahi-"};
  pid_t peer_ = -1;
  std::unique_ptr<daemon_process> bus_;
  std::unique_ptr<daemon_process> avahi_;
  std::unique_ptr<daemon_process> peer_avahi_;
};

}  // namespace avahi_test

// Sets the namespaces up, or fails the test with what failed.
#define CHECK_SETUP(net)                     \
  do {                                       \
    const std::string failure = net.start(); \
    ASSERT_EQ(failure, "");                  \
  } while (false)
