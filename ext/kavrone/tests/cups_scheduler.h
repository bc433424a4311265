#pragma once
// A CUPS scheduler (cupsd) of a test's own: configuration, spool, state and socket in a
// temporary folder, so that tests never touch the machine's own printing system. Point
// libcups and the CUPS commands at it with CUPS_SERVER=socket() or `-h socket()`.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cups_test {

// Runs a command by argument vector and tells whether it exited with 0.
inline bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A scheduler of the test's own: its configuration, spool and socket in a temporary folder.
class scheduler {
public:
  scheduler() : scheduler(std::string(), std::string()) {}
  // `files_extra` and `conf_extra`: whole lines added to cups-files.conf and cupsd.conf (a
  // ServerBin of the test's own, SetEnv lines for backends ...).
  scheduler(const std::string& files_extra, const std::string& conf_extra) {
    char pattern[] = "/tmp/olvane-cups-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder_ = pattern;
    ::chmod(folder_.c_str(), 0755);
    for (const char* sub : {"root", "spool", "cache", "state", "log"}) ::mkdir((folder_ + "/" + sub).c_str(), 0755);
    ::mkdir((folder_ + "/tmp").c_str(), 01777);
    ::chmod((folder_ + "/tmp").c_str(), 01777);
    std::ofstream(folder_ + "/root/cupsd.conf") << "Listen " << socket() << "\n"
                                                << "Browsing No\nDefaultAuthType None\nDirtyCleanInterval 0\n"
                                                << "LogLevel warn\n<Location />\n  Order allow,deny\n  Allow all\n"
                                                << "</Location>\n" << conf_extra;
    std::ofstream(folder_ + "/root/cups-files.conf")
        << "ServerRoot " << folder_ << "/root\nRequestRoot " << folder_ << "/spool\nCacheDir " << folder_
        << "/cache\nStateDir " << folder_ << "/state\nTempDir " << folder_ << "/tmp\nErrorLog " << folder_
        << "/log/error_log\nAccessLog " << folder_ << "/log/access_log\nPageLog " << folder_
        << "/log/page_log\nPrintcap " << folder_ << "/state/printcap\nFileDevice Yes\n" << files_extra;
  }
  ~scheduler() {
    stop();
    if (!folder_.empty()) run({"rm", "-rf", folder_});
  }

  std::string socket() const { return folder_ + "/cups.sock"; }
  const std::string& folder() const { return folder_; }

  // Starts cupsd in the foreground and waits (bounded) for its socket.
  bool start() {
    std::vector<std::string> args = {"cupsd", "-f", "-c", folder_ + "/root/cupsd.conf", "-s",
                                     folder_ + "/root/cups-files.conf"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    for (int i = 0; i < 3000; ++i) {
      if (run({"lpstat", "-h", socket(), "-r"})) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  // Tried again after a pause: a scheduler just restarted may answer lpstat and still drop
  // lpadmin's first connection ("Bad file descriptor") on a loaded machine. Adding a queue
  // twice is harmless.
  // A queue without a driver (raw) that sends its jobs to `device` unchanged.
  bool add_queue(const std::string& name, const std::string& device = "file:///dev/null") {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (run({"lpadmin", "-h", socket(), "-p", name, "-E", "-v", device})) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }
  bool delete_queue(const std::string& name) { return run({"lpadmin", "-h", socket(), "-x", name}); }

private:
  std::string folder_;
  pid_t pid_ = -1;
};

// A private session bus that stands in for the session and the system bus of this process and
// its children: ippeveprinter will not start without a D-Bus bus, even with DNS-SD off
// ("-r off"), and whatever browses or advertises must never reach the machine's Avahi.
// Returns the bus's pid (to end with SIGTERM), or 0 when none started.
inline pid_t private_bus() {
  std::string info;
  if (FILE* pipe = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile", "r")) {
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe)) info += chunk;
    ::pclose(pipe);
  }
  const std::size_t eol = info.find('\n');
  if (eol == 0 || eol == std::string::npos) return 0;
  const std::string address = info.substr(0, eol);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  return static_cast<pid_t>(std::atoi(info.c_str() + eol + 1));
}

}  // namespace cups_test
