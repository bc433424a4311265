// Small HTTP responses over loopback: our HTTP server (an acceptor handing its sockets to
// kavrone::http::server, one binding answering GET /ping with "pong" as text/plain) against
// nginx (Debian's nginx-light, one worker, access log off, one location answering the same
// path with the same body and type), measured from outside with wrk.
//
// Like with like: each server is a process of its own pinned to the same core, wrk runs with
// two threads pinned to two other cores, and the rounds come in pairs (ours first, then nginx
// first, ...) after a warm-up, at 50 and 400 connections, keep-alive and "Connection: close".
// For each load it prints the median ratio of requests per second (ours / nginx: above 1 is
// faster), of the 99th-percentile latency (below 1 is lower) and of the CPU time each request
// cost the server's process (from /proc; below 1 is cheaper, and steadier than the rate on a
// shared machine), each with its range over the pairs.
//
// Then memory: 10,000 keep-alive connections, each after one answered request, left idle;
// the servers' resident memory (ours: our process; nginx: its worker) per connection beyond
// what they held before, and what stays once the clients have closed.
//
// What nginx does that ours does not: it keeps no per-connection bookkeeping beyond its
// pools (ours registers every connection by id), and its answer is a fixed string where
// ours builds a message through the binding.
//
// HTTP_BENCH_ROUNDS (default 5; 0 measures memory only) and HTTP_BENCH_SECONDS (default 3)
// set the rounds and the length of each wrk run; HTTP_BENCH_IDLE (default 10000) the idle
// connections; HTTP_BENCH_LOADS ("keep-alive" or "close"; default both) the kind of load.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "process_support.h"
#include "wrk_support.h"
#include "kavrone/acceptor.h"
#include "kavrone/http.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "kavrone/tcp.h"

namespace {

namespace ip = kavrone::ip;
namespace http = kavrone::http;

const char* const body = "pong";

// The machine's load average over the last minute: other work on the machine moves the rates
// and p99 far more than CPU time per request, so the figures are printed beside it.
std::string load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one;
  loadavg >> one;
  return one.empty() ? "unknown" : one;
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// our server, in a child process: "http_bench --serve FD" writes its port to FD and serves

int serve(int port_fd) {
  kavrone::log::set_level(kavrone::log::error);
  bench::raise_file_limit();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  auto& server = http::server::instance();
  server.bind(http::method_t::get, "/ping", "*", [](http::message& request, http::connection::reply_t reply) {
    http::message response(request, http::code_t::ok);
    response << body;
    reply(response, false);
    return 0;
  });
  ip::tcp::acceptor acceptor;
  bool bound = false;
  acceptor.bind(ip::endpoint(ip::address::v4_loopback(), 0), [&](kavrone::error_t) { bound = true; });
  while (!bound) kavrone::runloop::shared().run(kavrone::runloop::once);
  acceptor.accept(ip::tcp::acceptor::default_backlog, [](kavrone::error_t status, ip::tcp::socket s) {
    if (status == kavrone::error_t::ok) http::server::instance().adopt(std::move(s), nullptr);
  });
  const std::string port = std::to_string(acceptor.name().port) + "\n";
  if (::write(port_fd, port.data(), port.size()) != static_cast<ssize_t>(port.size())) return 1;
  ::close(port_fd);
  kavrone::runloop::shared().run();
  return 0;
}

// ---------------------------------------------------------------------------------------
// the two servers as child processes

struct server_process {
  std::string name;
  pid_t pid = -1;       // what we started (nginx: its master)
  pid_t measured = -1;  // whose memory counts (nginx: its worker)
  std::uint16_t port = 0;
  std::unique_ptr<bench::temp_folder> folder;  // nginx's
};

std::optional<server_process> start_ours(const char* self, int cpu) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::fcntl(fds[1], F_SETFD, 0);
    bench::exec_child(bench::on_core(cpu, {self, "--serve", std::to_string(fds[1])}));
  }
  ::close(fds[1]);
  if (pid < 0) return std::nullopt;
  char text[16] = {};
  const ssize_t n = ::read(fds[0], text, sizeof text - 1);
  ::close(fds[0]);
  if (n <= 0) return std::nullopt;
  return server_process{"ours", pid, pid, static_cast<std::uint16_t>(std::atoi(text)), nullptr};
}

std::optional<server_process> start_nginx(int cpu) {
  if (::access(bench::nginx_program, X_OK) != 0) {
    std::fprintf(stderr, "nginx is not installed (Debian's nginx-light)\n");
    return std::nullopt;
  }
  auto folder = std::make_unique<bench::temp_folder>("olvane-nginx");
  if (!folder->made()) return std::nullopt;
  bench::nginx_settings settings;
  settings.worker_connections = 16000;
  settings.worker_rlimit_nofile = 19000;
  const std::uint16_t port = bench::free_port();
  std::ostringstream lines;
  lines << "  keepalive_requests 1000000;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port << " backlog=511;\n"
        << "    location = /ping { default_type text/plain; return 200 '" << body << "'; }\n"
        << "  }\n";
  settings.http = lines.str();
  bench::write_nginx_conf(folder->path(), settings);
  server_process s{"nginx", -1, -1, port, std::move(folder)};
  bench::spawn_options options;
  options.die_with_parent = true;
  // The worker inherits the master's core.
  s.pid = bench::spawn(bench::on_core(cpu, bench::nginx_command(s.folder->path())), options);
  if (s.pid < 0) return std::nullopt;
  bench::wait_until([&] { return bench::answering(s.port); }, std::chrono::steady_clock::now(),
                    std::chrono::seconds(5), std::chrono::milliseconds(50));
  s.measured = bench::only_child(s.pid);  // nginx's worker
  if (s.measured <= 0 || !bench::answering(s.port)) return std::nullopt;
  return s;
}

void stop(server_process& s) {
  bench::end_process(s.pid, s.name == "nginx" ? SIGQUIT : SIGTERM);
  s.folder.reset();
}

// ---------------------------------------------------------------------------------------
// wrk

struct result : bench::wrk_result {
  double cpu_us_per_request = 0;
};

result run_wrk(const server_process& server, int connections, bool close, int seconds, const bench::load_cores& on) {
  const std::string target =
      std::string(close ? "-H 'Connection: close' " : "") + "http://127.0.0.1:" + std::to_string(server.port) + "/ping";
  const double cpu_before = bench::cpu_seconds(server.measured);
  result r{bench::run_wrk(on, connections, seconds, target)};
  const double cpu_used = bench::cpu_seconds(server.measured) - cpu_before;
  if (r.requests > 0) r.cpu_us_per_request = cpu_used * 1e6 / static_cast<double>(r.requests);
  return r;
}

// ---------------------------------------------------------------------------------------
// idle connections

struct memory_figure {
  std::uint64_t before_kib = 0, idle_kib = 0, after_kib = 0;
  int connections = 0;
};

memory_figure idle_memory(const server_process& s, int count) {
  memory_figure f;
  f.before_kib = rss_kib(s.measured);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    const int fd = bench::connect_loopback(s.port);
    if (fd < 0) break;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      break;
    }
    // The whole answer ends with the body.
    std::string got;
    char chunk[1024];
    while (got.find(body) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    fds.push_back(fd);
  }
  f.connections = static_cast<int>(fds.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.idle_kib = rss_kib(s.measured);
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  f.after_kib = rss_kib(s.measured);
  return f;
}

void print_memory(const char* name, const memory_figure& f) {
  const double per = f.connections > 0 ? (static_cast<double>(f.idle_kib) - static_cast<double>(f.before_kib)) *
                                             1024.0 / f.connections
                                       : 0;
  std::printf("  %-5s: %6.1f MB before, %6.1f MB with %d idle, %6.1f MB after they closed; %7.0f bytes each\n", name,
              f.before_kib / 1024.0, f.idle_kib / 1024.0, f.connections, f.after_kib / 1024.0, per);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(std::atoi(argv[2]));
  kavrone::log::set_level(kavrone::log::error);
  const bench::load_cores on;
  if (!bench::ready_to_load(on)) return 1;
  const int rounds = bench::env_int("HTTP_BENCH_ROUNDS", 5);
  const int seconds = std::max(1, bench::env_int("HTTP_BENCH_SECONDS", 3));
  const int idle = bench::env_int("HTTP_BENCH_IDLE", 10000);
  const char* const loads_setting = std::getenv("HTTP_BENCH_LOADS");
  const std::string loads = loads_setting ? loads_setting : "";
  // This process only waits; it stays off the servers' core.
  bench::pin_thread(on.load_a);

  // Our own path, not /proc/self/exe: the child runs it through taskset.
  std::error_code unknown;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", unknown).string();
  auto ours = start_ours(self.empty() ? argv[0] : self.c_str(), on.server);
  auto nginx = start_nginx(on.server);
  if (!ours || !nginx) {
    std::fprintf(stderr, "a server did not start\n");
    if (ours) stop(*ours);
    if (nginx) stop(*nginx);
    return 1;
  }

  std::printf("GET /ping answered \"pong\": each server on core %d, wrk -t2 on cores %d,%d; %d paired rounds of %d s\n",
              on.server, on.load_a, on.load_b, rounds, seconds);
  std::printf("load average %s at the start (CPU time per request is the steadier figure on a busy machine)\n",
              load_average().c_str());
  bool all_ok = true;
  for (const bool close : {false, true}) {
    if (!loads.empty() && loads != (close ? "close" : "keep-alive")) continue;
    for (const int connections : {50, 400}) {
      if (rounds == 0) break;
      std::string notes;
      // Rate, p99 and CPU time per request of one run (zeros when wrk failed twice).
      const auto measure = [&](const server_process& s, int length) {
        result r = run_wrk(s, connections, close, length, on);
        // One more try: paired_rounds needs a figure of each side in every pair.
        if (!r.ok) r = run_wrk(s, connections, close, length, on);
        if (!r.ok) all_ok = false;
        if (!r.note.empty()) notes += "    " + s.name + ": " + r.note + "\n";
        return std::vector<double>{r.requests_per_second, r.p99_ms, r.cpu_us_per_request};
      };
      // The warm-up pair pays for the first run's caches, the kernel's among them.
      const auto figures = bench::paired_rounds(
          rounds, 1, [&] { return measure(*ours, seconds); }, [&] { return measure(*nginx, seconds); });
      const std::string load = std::to_string(connections) + " connections, " + (close ? "close" : "keep-alive");
      std::printf("%s\n", load.c_str());
      if (figures.size() < 3) {
        std::printf("  no run succeeded\n");
        continue;
      }
      bench::print_row(14, "req/s", 0, figures[0]);
      bench::print_row(14, "p99 ms", 2, figures[1]);
      bench::print_row(14, "CPU us/request", 1, figures[2]);
      std::fputs(notes.c_str(), stdout);
    }
  }

  std::printf("load average %s after the rates\n", load_average().c_str());
  std::printf("\nmemory with %d idle keep-alive connections (resident set; nginx: its worker)\n", idle);
  print_memory("ours", idle_memory(*ours, idle));
  print_memory("nginx", idle_memory(*nginx, idle));
  stop(*ours);
  stop(*nginx);
  return all_ok ? 0 : 1;
}
