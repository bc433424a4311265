#pragma once
// A printing system of the test's own for the printer lookup and the catch-all queue: a
// network namespace of the test process (only loopback), a private D-Bus (ippeveprinter wants
// a bus even with DNS-SD off, and must never reach the machine's Avahi), cupsd with its own
// folders, socket and ServerBin (the system's ipp backend and cups-exec, stub usb and socket
// backends), and optionally ippeveprinter as an AirPrint printer on 127.0.0.1:631, where the
// probe looks. Needs root and the CUPS programs; skipped otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_support.h"
#include "cups_scheduler.h"
#include "helper_run.h"

namespace lookup_test {

using namespace std::chrono_literals;

inline std::string output_of(const std::vector<std::string>& args) {
  std::string command;
  for (const auto& a : args) command += "'" + a + "' ";
  command += "2>&1";
  std::string text;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  char chunk[4096];
  while (pipe && std::fgets(chunk, sizeof chunk, pipe.get())) text += chunk;
  return text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Waits, bounded far beyond the normal time, for `done`.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A script file written for the test and removed with the object.
struct temp_script {
  std::string path;
  temp_script(std::string where, const std::string& text) : path(std::move(where)) { std::ofstream(path) << text; }
  ~temp_script() { ::unlink(path.c_str()); }
};

// The backend program the build puts beside olvaned_helper.
inline std::string backend_path() {
  const std::string helper = OLVANED_HELPER_PATH;
  return helper.substr(0, helper.rfind('/')) + "/olvane";
}

// A process of the test's own, ended and reaped with the object.
struct child_process {
  pid_t pid = -1;
  explicit child_process(const std::vector<std::string>& args, const std::string& log = "/dev/null") {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~child_process() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    helper_test::reap(pid);
  }
};

class cups_system : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/ippeveprinter", "/usr/bin/dbus-daemon",
                             "/usr/lib/cups/backend/ipp", "/usr/lib/cups/daemon/cups-exec"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    // Each test runs in a process of its own (ctest), so the namespace is the test's alone.
    static const bool isolated = ::unshare(CLONE_NEWNET) == 0 && kavrone::test::loopback_up();
    ASSERT_TRUE(isolated) << "no network namespace of our own";
    bus_pid_ = cups_test::private_bus();
    ASSERT_GT(bus_pid_, 0) << "no private D-Bus bus";

    char pattern[] = "/tmp/olvane-serverbin-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    serverbin_ = pattern;
    ::chmod(serverbin_.c_str(), 0755);
    for (const char* sub : {"/backend", "/daemon", "/filter"}) ::mkdir((serverbin_ + sub).c_str(), 0755);
    ::symlink("/usr/lib/cups/backend/ipp", (serverbin_ + "/backend/ipp").c_str());
    ::symlink("/usr/lib/cups/daemon/cups-exec", (serverbin_ + "/daemon/cups-exec").c_str());
    for (const char* stub : {"usb", "socket"}) {
      const std::string path = serverbin_ + "/backend/" + stub;
      std::ofstream(path) << "#!/bin/sh\nexit 0\n";
      ::chmod(path.c_str(), 0755);
    }
    cups_ = std::make_unique<cups_test::scheduler>("ServerBin " + serverbin_ + "\n" + files_extra(), "");
    ASSERT_TRUE(cups_->start()) << read_file(cups_->folder() + "/log/error_log");
    // libcups in this process (job states) asks the same scheduler.
    ::setenv("CUPS_SERVER", cups_->socket().c_str(), 1);
  }

  void TearDown() override {
    printer_.reset();
    cups_.reset();
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    if (!serverbin_.empty()) cups_test::run({"rm", "-rf", serverbin_});
  }

  // More lines for cups-files.conf (where cupsd 2.4 takes SetEnv).
  virtual std::string files_extra() const { return {}; }

  // ippeveprinter as an AirPrint printer (it lists image/urf) on port 631.
  void start_printer() {
    printer_ = std::make_unique<child_process>(
        std::vector<std::string>{"ippeveprinter", "-f", "application/pdf,image/jpeg,image/pwg-raster,image/urf", "-d",
                                 cups_->folder() + "/tmp", "-p", "631", "-r", "off", "-n", "localhost",
                                 "Olvane Lookup Printer"},
        cups_->folder() + "/log/ippeveprinter");
    ASSERT_TRUE(eventually([] { return port_open(631); })) << read_file(cups_->folder() + "/log/ippeveprinter");
  }

  // lpadmin, tried again after a pause like the scheduler's own add_queue; `extra` are more
  // lpadmin arguments.
  bool add_queue(const std::string& name, const std::string& device, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"lpadmin", "-h", cups_->socket(), "-p", name, "-E", "-v", device};
    args.insert(args.end(), extra.begin(), extra.end());
    return eventually([&] { return cups_test::run(args); }, 30s);
  }

  std::vector<std::string> env() const {
    return {"CUPS_SERVER=" + cups_->socket(), "CUPS_SERVERBIN=" + serverbin_};
  }

  std::unique_ptr<cups_test::scheduler> cups_;
  std::unique_ptr<child_process> printer_;
  std::string serverbin_;
  pid_t bus_pid_ = -1;
};

}  // namespace lookup_test
