// The server program's start and stop: olvaned from exec to its READY=1 on $NOTIFY_SOCKET
// (constructed, front door bound) and from SIGTERM to its exit, against nginx (Debian's
// nginx-light, one worker, a configuration of its own in a temporary folder) from exec to
// its port answering and from SIGTERM to its exit.
//
// Like with like: both run pinned to the same core, inside one network namespace that the
// benchmark makes for itself (only a loopback there, so both bind only loopback addresses),
// and the rounds come in pairs (ours first, then nginx first, ...) after a warm-up. The master
// runs twice: with its data file (created by the warm-up, opened and checked on every later
// start) and with --demo (objects in memory, no file). It prints the median times and the
// median ratio ours / nginx (below 1 is quicker) with its range over the pairs.
//
// What ours does that nginx does not: it opens and checks an encrypted database (with the
// key derivation that takes), sets up its object classes, its data folders and a TLS
// identity, and reports readiness to the service manager; nginx only parses its
// configuration and forks its worker.
//
// DAEMON_START_BENCH_ROUNDS (default 9) sets the measured pairs.

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct timings {
  double start = 0;  // seconds from exec to ready
  double stop = 0;   // seconds from SIGTERM to the exit
};

// Starts `args` pinned to `cpu` with `env` added; the child's pid. Their warnings (no
// printer list here, only loopback to listen on) are not the figures.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, int cpu) {
  bench::spawn_options options;
  options.env = env;
  options.quiet = true;
  options.cpu = cpu;
  return bench::spawn(args, options);
}

double stop_and_time(pid_t pid) {
  const auto begun = clock_type::now();
  bench::end_process(pid, SIGTERM);
  return bench::since(begun);
}

class notify_socket {
public:
  explicit notify_socket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::perror("bind");
  }
  ~notify_socket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Waits up to two minutes for a datagram holding `state`.
  bool wait_for(const char* state) {
    const auto deadline = clock_type::now() + std::chrono::minutes(2);
    while (clock_type::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char text[512];
      const ssize_t n = ::recv(fd_, text, sizeof text - 1, 0);
      if (n <= 0) continue;
      text[n] = '\0';
      if (std::strstr(text, state)) return true;
    }
    return false;
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
  int fd_ = -1;
};

timings run_ours(const std::string& folder, notify_socket& notify, bool demo, int cpu) {
  std::vector<std::string> args{OLVANED_PATH, "--scm", "--master", "--port", "9629"};
  if (demo) args.push_back("--demo");
  timings t;
  const auto begun = clock_type::now();
  const pid_t pid = start(args, {"NOTIFY_SOCKET=" + notify.path(), "STATE_DIRECTORY=" + folder}, cpu);
  if (!notify.wait_for("READY=1")) std::fprintf(stderr, "olvaned did not report READY=1\n");
  t.start = bench::since(begun);
  t.stop = stop_and_time(pid);
  return t;
}

timings run_nginx(const std::string& folder, std::uint16_t port, int cpu) {
  timings t;
  const auto begun = clock_type::now();
  const pid_t pid = start(bench::nginx_command(folder), {}, cpu);
  if (!bench::wait_until([&] { return bench::answering(port); }, begun, std::chrono::seconds(60),
                         std::chrono::microseconds(200))) {
    std::fprintf(stderr, "nginx did not answer\n");
  }
  t.start = bench::since(begun);
  t.stop = stop_and_time(pid);
  return t;
}

void write_nginx_conf(const std::string& folder, std::uint16_t port) {
  bench::nginx_settings settings;
  settings.http = "  server { listen 127.0.0.1:" + std::to_string(port) + "; location = /ping { return 200 'pong'; } }\n";
  bench::write_nginx_conf(folder, settings);
}

// A network namespace with only a loopback: both servers bind there and nothing else sees
// them. False where the system refuses (the benchmark then runs on the machine's network).
bool own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const pid_t pid = start({"/usr/sbin/ip", "link", "set", "lo", "up"}, {}, bench::core(0));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  bench::steady_heap();
  if (::access(bench::nginx_program, X_OK) != 0) {
    std::fprintf(stderr, "nginx is not installed (Debian's nginx-light)\n");
    return 1;
  }
  if (!own_network()) std::fprintf(stderr, "no network namespace of its own: running on the machine's network\n");
  const char* rounds_text = std::getenv("DAEMON_START_BENCH_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 9;
  const int cpu = bench::core(0);

  const bench::temp_folder home("olvane-start-bench");
  if (!home.made()) return 1;
  const std::string& folder = home.path();
  const std::uint16_t nginx_port = 8629;
  write_nginx_conf(folder, nginx_port);
  notify_socket notify(folder + "/notify");

  std::printf("olvaned --master from exec to READY=1 and from SIGTERM to exit, against nginx from exec to\n"
              "its port answering and from SIGTERM to exit (ratio ours / nginx: below 1 is quicker)\n");
  for (const bool demo : {false, true}) {
    const std::string state = folder + (demo ? "/demo" : "/file");
    std::filesystem::create_directories(state);
    const auto figures = bench::paired_rounds(
        rounds, 1,
        [&] {
          const timings t = run_ours(state, notify, demo, cpu);
          return std::vector<double>{t.start, t.stop};
        },
        [&] {
          const timings t = run_nginx(folder, nginx_port, cpu);
          return std::vector<double>{t.start, t.stop};
        });
    const char* what = demo ? "--demo" : "data file";
    std::printf("\n%s\n", what);
    std::printf("  start ms  ours %8.1f  nginx %8.1f  %s\n", figures[0].ours * 1e3, figures[0].reference * 1e3,
                bench::describe(figures[0]).c_str());
    std::printf("  stop ms   ours %8.1f  nginx %8.1f  %s\n", figures[1].ours * 1e3, figures[1].reference * 1e3,
                bench::describe(figures[1]).c_str());
  }
  return 0;
}
