// The role's front door as users meet it: GET /ping on the installed program (olvaned
// --master, its own listeners, first-bytes choice of plain or TLS, its bindings), against
// nginx (Debian's nginx-light, one worker, access log off, keepalive_timeout 0, the same TLS
// identity file, the same backlog), measured from outside with wrk.
//
// Our /ping closes its connection after the answer, so every request is a connection of its
// own on both sides: nginx closes after each answer as well. Each server is a process of its
// own pinned to the same core, wrk runs with two threads on two other cores, and the rounds
// come in pairs (ours first, then nginx first, ...) after a warm-up, at 50 and 400
// connections, over http and https. For each load it prints the median ratio of requests per
// second (ours / nginx: above 1 is faster; the target is 0.8), of the 99th-percentile latency
// (below 1 is lower) and of the CPU time each request cost the server (our process; nginx: its
// worker), with their range over the pairs. The CPU time moves least when the machine is busy.
//
// Then start-up: from exec to the first "pong" over plain HTTP, for the program (its TLS
// identity already made, so that key generation is not counted) and for nginx.
//
// What ours does that nginx does not: it waits for a connection's first bytes before choosing
// plain or TLS, keeps it under a silence limit until then, routes through a binding table and
// builds the answer as a message; at start-up it opens its object database and data folders.
//
// FRONT_BENCH_ROUNDS (default 5) and FRONT_BENCH_SECONDS (default 3) set the rounds and the
// length of each wrk run; OLVANED the program (default: the one built beside this benchmark).

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process_support.h"
#include "wrk_support.h"

namespace {

// The backlog our listeners ask for; nginx gets the same.
constexpr int backlog = 125;

struct server_process {
  std::string name;
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Whether GET /ping over plain HTTP answers "pong" now.
bool pongs(std::uint16_t port) {
  const int fd = bench::connect_loopback(port);
  if (fd < 0) return false;
  bool ok = false;
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string got;
    char chunk[1024];
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) got.append(chunk, static_cast<std::size_t>(n));
    ok = got.size() >= 4 && got.compare(got.size() - 4, 4, "pong") == 0;
  }
  ::close(fd);
  return ok;
}

// Starts `args` on `cpu` and waits for its first pong on `port`; with `startup`, the seconds
// from the fork to that pong.
std::optional<server_process> start_server(const std::string& name, const std::vector<std::string>& args,
                                           std::vector<std::string> env, std::uint16_t port, int cpu,
                                           double* startup) {
  const auto start = std::chrono::steady_clock::now();
  bench::spawn_options options;
  options.env = std::move(env);
  options.quiet = true;
  options.die_with_parent = true;
  server_process s{name, bench::spawn(bench::on_core(cpu, args), options), port};
  if (s.pid < 0 || !bench::wait_until([&] { return pongs(port); }, start, std::chrono::seconds(30),
                                      std::chrono::milliseconds(2))) {
    bench::end_process(s.pid, SIGKILL);
    return std::nullopt;
  }
  if (startup != nullptr) *startup = bench::since(start);
  return s;
}

void stop(server_process& s, int sig) {
  bench::end_process(s.pid, sig);
  s.pid = -1;
}

struct ours_setup {
  std::string program;
  std::string state;  // STATE_DIRECTORY: its data folder and TLS identity
  std::uint16_t port = 0;
};

std::optional<server_process> start_ours(const ours_setup& o, int cpu, double* startup = nullptr) {
  return start_server("ours", {o.program, "--master", "--port", std::to_string(o.port)},
                      {"STATE_DIRECTORY=" + o.state}, o.port, cpu, startup);
}

std::string nginx_folder;

bool write_nginx_conf(std::uint16_t http_port, std::uint16_t https_port, const std::string& identity) {
  bench::nginx_settings settings;
  settings.worker_connections = 16000;
  settings.worker_rlimit_nofile = 19000;
  std::ostringstream lines;
  lines << "  keepalive_timeout 0;\n"
        << "  ssl_protocols TLSv1.2 TLSv1.3;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << http_port << " backlog=" << backlog << ";\n"
        << "    listen 127.0.0.1:" << https_port << " ssl backlog=" << backlog << ";\n"
        << "    ssl_certificate " << identity << ";\n"
        << "    ssl_certificate_key " << identity << ";\n"
        << "    location = /ping { default_type text/plain; return 200 'pong'; }\n"
        << "  }\n";
  settings.http = lines.str();
  return bench::write_nginx_conf(nginx_folder, settings);
}

std::optional<server_process> start_nginx(std::uint16_t port, int cpu, double* startup = nullptr) {
  return start_server("nginx", bench::nginx_command(nginx_folder), {}, port, cpu, startup);
}

std::string default_program(const char* self) {
#ifdef OLVANED_PATH
  (void)self;
  return OLVANED_PATH;
#else
  return std::filesystem::path(self).parent_path().parent_path().string() + "/server/olvaned";
#endif
}

}  // namespace

int main(int, char** argv) {
  const bench::load_cores on;
  if (!bench::ready_to_load(on)) return 1;
  if (::access(bench::nginx_program, X_OK) != 0) {
    std::fprintf(stderr, "nginx is not installed (Debian's nginx-light)\n");
    return 1;
  }
  const int rounds = bench::env_int("FRONT_BENCH_ROUNDS", 5);
  const int seconds = std::max(1, bench::env_int("FRONT_BENCH_SECONDS", 3));
  bench::pin_thread(on.load_a);

  ours_setup o;
  const char* program = std::getenv("OLVANED");
  o.program = program != nullptr && *program != '\0' ? program : default_program(argv[0]);
  const bench::temp_folder state("olvane-front-bench");
  const bench::temp_folder nginx_home("olvane-front-nginx");
  if (!state.made() || !nginx_home.made()) return 1;
  o.state = state.path();
  nginx_folder = nginx_home.path();
  o.port = bench::free_port();
  const std::uint16_t nginx_http = bench::free_port();
  const std::uint16_t nginx_https = bench::free_port();

  // The first start makes the installation's identity, which nginx then presents too.
  auto ours = start_ours(o, on.server);
  const std::string identity = o.state + "/olvane/tls/identity.pem";
  if (!ours || ::access(identity.c_str(), R_OK) != 0 || !write_nginx_conf(nginx_http, nginx_https, identity)) {
    std::fprintf(stderr, "%s did not start (or made no identity)\n", o.program.c_str());
    return 1;
  }
  auto nginx = start_nginx(nginx_http, on.server);
  if (!nginx) {
    std::fprintf(stderr, "nginx did not start\n");
    stop(*ours, SIGTERM);
    return 1;
  }

  // nginx's requests are served, and its CPU time spent, by its worker.
  const pid_t nginx_worker = bench::only_child(nginx->pid);
  std::printf("GET /ping, a connection per request: each server on core %d, wrk -t2 on cores %d,%d; "
              "%d paired rounds of %d s\n",
              on.server, on.load_a, on.load_b, rounds, seconds);
  bool all_ok = true;
  for (const bool tls : {false, true}) {
    for (const int connections : {50, 400}) {
      std::string notes;
      const auto measure = [&](const std::string& name, const std::string& url, pid_t measured) {
        const double cpu_before = bench::cpu_seconds(measured);
        bench::wrk_result r = bench::run_wrk(on, connections, seconds, url);
        if (!r.ok) r = bench::run_wrk(on, connections, seconds, url);
        if (!r.ok) all_ok = false;
        if (!r.note.empty()) notes += "    " + name + ": " + r.note + "\n";
        const double cpu_used = bench::cpu_seconds(measured) - cpu_before;
        const double cpu_us = r.requests > 0 ? cpu_used * 1e6 / static_cast<double>(r.requests) : 0;
        return std::vector<double>{r.requests_per_second, r.p99_ms, cpu_us};
      };
      const std::string scheme = tls ? "https" : "http";
      const std::string our_url = scheme + "://127.0.0.1:" + std::to_string(o.port) + "/ping";
      const std::string their_url =
          scheme + "://127.0.0.1:" + std::to_string(tls ? nginx_https : nginx_http) + "/ping";
      const auto figures = bench::paired_rounds(
          rounds, 1, [&] { return measure("ours", our_url, ours->pid); },
          [&] { return measure("nginx", their_url, nginx_worker); });
      std::printf("%s, %d connections\n", scheme.c_str(), connections);
      if (figures.size() < 2) {
        std::printf("  no run succeeded\n");
        continue;
      }
      bench::print_row(7, "req/s", 0, figures[0]);
      bench::print_row(7, "p99 ms", 2, figures[1]);
      bench::print_row(7, "CPU us", 1, figures[2]);
      std::fputs(notes.c_str(), stdout);
    }
  }
  stop(*ours, SIGTERM);
  stop(*nginx, SIGQUIT);

  // Start-up: exec to the first pong, each side started afresh in every pair.
  const auto startup = bench::paired_rounds(
      std::max(rounds, 3), 1,
      [&] {
        double took = 0;
        if (auto s = start_ours(o, on.server, &took)) stop(*s, SIGTERM);
        return took * 1000;
      },
      [&] {
        double took = 0;
        if (auto s = start_nginx(nginx_http, on.server, &took)) stop(*s, SIGQUIT);
        return took * 1000;
      });
  if (!startup.empty()) {
    std::printf("exec to first pong\n");
    bench::print_row(7, "ms", 1, startup[0]);
  }

  return all_ok ? 0 : 1;
}
