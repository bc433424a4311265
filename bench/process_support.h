#pragma once
// What the benchmarks that race a server program (ours against nginx) share: settings from
// the environment, ports, child processes and nginx-light with a folder of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace bench {

// A whole number from the environment; `fallback` when unset, empty or negative.
inline int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const int v = std::atoi(text);
  return v >= 0 ? v : fallback;
}

// Thousands of connections need as many descriptors, on both sides of the loopback.
inline void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A loopback port the system considers free now; nothing reserves it until a server binds
// it, which is good enough for a port handed to a program on its command line.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof where;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) == 0) {
    port = ntohs(where.sin_port);
  }
  ::close(fd);
  return port;
}

// A TCP connection to the loopback port, or -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether something accepts connections on the loopback port now.
inline bool answering(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Polls `ready` every `pause` until it holds or `limit` has passed since `start`. The pause
// is the caller's: a timed start wants a short one, a mere wait a kinder one.
template <class Ready>
bool wait_until(Ready ready, std::chrono::steady_clock::time_point start, std::chrono::duration<double> limit,
                std::chrono::microseconds pause) {
  while (!ready()) {
    if (std::chrono::steady_clock::now() - start > limit) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// How a child starts. A timed start pins the child itself (`cpu`) rather than through
// taskset, so that no exec of taskset counts in the time.
struct spawn_options {
  std::vector<std::string> env;   // added to the child's environment
  bool quiet = false;             // standard output and error to /dev/null: warnings are not figures
  bool die_with_parent = false;   // a benchmark that fails half-way leaves no server behind
  int cpu = -1;                   // pinned before exec; -1 leaves the affinity alone
  std::string output;             // when set, standard output to this file (0600), error to /dev/null
};

// In a forked child: applies `options` and runs `args` (searched on PATH); never returns.
[[noreturn]] inline void exec_child(const std::vector<std::string>& args, const spawn_options& options = {}) {
  if (options.die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (options.cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(options.cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
  }
  for (const auto& e : options.env) ::putenv(const_cast<char*>(e.c_str()));
  if (options.quiet || !options.output.empty()) {
    const int null = ::open("/dev/null", O_RDWR);
    const int out = options.output.empty() ? null : ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// Starts `args` as a child; its pid, or -1.
inline pid_t spawn(const std::vector<std::string>& args, const spawn_options& options = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(args, options);
  return pid;
}

// Seconds from the fork of `args` to its reaped exit; negative when it did not exit with 0.
inline double timed_exit(const std::vector<std::string>& args, const spawn_options& options = {}) {
  const auto begun = std::chrono::steady_clock::now();
  const pid_t pid = spawn(args, options);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = since(begun);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// Sends `sig` and waits for the exit, so that the next start finds the ports and the core free.
inline void end_process(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The CPU time (user and system) the process has used, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The fields behind the command name, which is in parentheses and may hold blanks.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) {
      stime = std::atof(field.c_str());
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The one child of `pid` (nginx's worker, of its master); -1 when there is none.
inline pid_t only_child(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  children >> child;
  return child > 0 ? child : -1;
}

// A folder of its own under /tmp, removed with everything in it when this goes.
class temp_folder {
public:
  explicit temp_folder(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~temp_folder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;

  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// Debian's nginx-light, run with -p and -c so that everything it reads and writes (its
// configuration, pid file, error log, temporary files) stays in `folder`, never in /etc or /var.
inline constexpr const char* nginx_program = "/usr/sbin/nginx";

inline std::vector<std::string> nginx_command(const std::string& folder) {
  return {nginx_program, "-p", folder, "-c", folder + "/nginx.conf", "-g", "daemon off;"};
}

// What differs between the benchmarks' nginx configurations.
struct nginx_settings {
  int worker_connections = 1024;
  int worker_rlimit_nofile = 0;  // 0 leaves nginx's default
  std::string http;              // the lines that follow the fixed ones in http { }: the server block
};

// Writes `folder`/nginx.conf: one worker, no access log, every path inside `folder`.
inline bool write_nginx_conf(const std::string& folder, const nginx_settings& settings) {
  std::ofstream conf(folder + "/nginx.conf");
  conf << "worker_processes 1;\n";
  if (settings.worker_rlimit_nofile > 0) conf << "worker_rlimit_nofile " << settings.worker_rlimit_nofile << ";\n";
  conf << "pid " << folder << "/nginx.pid;\n"
       << "error_log " << folder << "/error.log;\n"
       << "events { worker_connections " << settings.worker_connections << "; }\n"
       << "http {\n"
       << "  access_log off;\n"
       << "  client_body_temp_path " << folder << "/body;\n"
       << "  proxy_temp_path " << folder << "/proxy;\n"
       << "  fastcgi_temp_path " << folder << "/fastcgi;\n"
       << "  uwsgi_temp_path " << folder << "/uwsgi;\n"
       << "  scgi_temp_path " << folder << "/scgi;\n"
       << settings.http << "}\n";
  return static_cast<bool>(conf);
}

}  // namespace bench
