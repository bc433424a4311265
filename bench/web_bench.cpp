// The web application as browsers load it: GET /index.html (from the archive built into the
// program) and GET of a 1 MiB asset (from --document-root), on keep-alive connections, over
// http and https, against nginx (Debian's nginx-light, one worker, access log off) serving the
// same files from the unpacked folder with the same TLS identity, measured from outside with
// wrk. Each server is a process of its own pinned to the same core; wrk runs with two threads
// on two other cores; the rounds come in pairs (ours first, then nginx first, ...) after a
// warm-up, at 50 and 400 connections. It prints the median ratio ours / nginx of requests per
// second (above 1 is faster), of the 99th-percentile latency and of the server's CPU time per
// request (below 1 is lower), with their range over the pairs. Below each row of the asset,
// the resident memory of our process at its start and at its peak so far, and the peak of
// nginx's worker: flat means no copy of the file per download.
//
// What nginx does that ours does not: it answers conditional and range requests, and reads
// files through its own output buffers (this configuration leaves sendfile at nginx's default,
// off). What ours does that nginx does not: it inflates the archive entry into memory for every
// request, checks the path against the folder through the file system on each open, and routes
// through a binding table; a file of the document root from 64 KiB on goes out with sendfile
// over http, in 64 KiB blocks read from the file over https.
//
// WEB_BENCH_ROUNDS (default 5) and WEB_BENCH_SECONDS (default 3) set the rounds and the length
// of each wrk run; OLVANED the program (default: the one built beside this benchmark).

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process_support.h"
#include "wrk_support.h"

namespace {

constexpr int backlog = 125;
constexpr std::size_t asset_size = 1 << 20;

struct server_process {
  pid_t pid = -1;
};

// Whether GET `path` over plain HTTP answers 200 now.
bool answers_ok(std::uint16_t port, const std::string& path) {
  const int fd = bench::connect_loopback(port);
  if (fd < 0) return false;
  bool ok = false;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char head[16] = {};
    ok = ::recv(fd, head, 12, MSG_WAITALL) == 12 && std::string(head, 12) == "HTTP/1.1 200";
  }
  ::close(fd);
  return ok;
}

std::optional<server_process> start_server(const std::vector<std::string>& args, std::vector<std::string> env,
                                           std::uint16_t port, const std::string& probe, int cpu) {
  const auto start = std::chrono::steady_clock::now();
  bench::spawn_options options;
  options.env = std::move(env);
  options.quiet = true;
  options.die_with_parent = true;
  server_process s{bench::spawn(bench::on_core(cpu, args), options)};
  if (s.pid < 0 || !bench::wait_until([&] { return answers_ok(port, probe); }, start, std::chrono::seconds(60),
                                      std::chrono::milliseconds(5))) {
    bench::end_process(s.pid, SIGKILL);
    return std::nullopt;
  }
  return s;
}

// A figure of /proc/<pid>/status in MiB: "VmRSS" now, "VmHWM" the peak so far; 0 when unknown.
double memory_mib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return 0;
}

std::string default_program(const char* self) {
#ifdef OLVANED_PATH
  (void)self;
  return OLVANED_PATH;
#else
  return std::filesystem::path(self).parent_path().parent_path().string() + "/server/olvaned";
#endif
}

std::string pages_folder() {
#ifdef OLVANE_WEB_PAGES
  return OLVANE_WEB_PAGES;
#else
  return "server/web";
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
  const int rounds = bench::env_int("WEB_BENCH_ROUNDS", 5);
  const int seconds = std::max(1, bench::env_int("WEB_BENCH_SECONDS", 3));
  bench::pin_thread(on.load_a);

  const char* program_env = std::getenv("OLVANED");
  const std::string program = program_env != nullptr && *program_env != '\0' ? program_env : default_program(argv[0]);
  const bench::temp_folder state("olvane-web-bench");
  const bench::temp_folder nginx_home("olvane-web-nginx");
  const bench::temp_folder unpacked("olvane-web-pages");
  if (!state.made() || !nginx_home.made() || !unpacked.made()) return 1;
  // The unpacked folder: the application's pages and the 1 MiB asset, readable by nginx's
  // worker, which runs as another user when the benchmark runs as root.
  std::filesystem::permissions(unpacked.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  std::error_code copied;
  std::filesystem::copy(pages_folder(), unpacked.path(), std::filesystem::copy_options::recursive, copied);
  if (copied) {
    std::fprintf(stderr, "cannot copy %s: %s\n", pages_folder().c_str(), copied.message().c_str());
    return 1;
  }
  {
    std::string asset(asset_size, '\0');
    for (std::size_t i = 0; i < asset.size(); ++i) asset[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(unpacked.path() + "/asset.png", std::ios::binary) << asset;
  }

  const std::uint16_t port = bench::free_port();
  const std::uint16_t nginx_http = bench::free_port();
  const std::uint16_t nginx_https = bench::free_port();
  const std::vector<std::string> env = {"STATE_DIRECTORY=" + state.path()};
  const std::vector<std::string> from_archive = {program, "--master", "--port", std::to_string(port)};
  std::vector<std::string> from_folder = from_archive;
  from_folder.insert(from_folder.end(), {"--document-root", unpacked.path()});

  // The first start makes the installation's identity, which nginx then presents too.
  auto ours = start_server(from_archive, env, port, "/index.html", on.server);
  const std::string identity = state.path() + "/olvane/tls/identity.pem";
  if (!ours || ::access(identity.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "%s did not start (or made no identity)\n", program.c_str());
    return 1;
  }
  bench::nginx_settings settings;
  settings.worker_connections = 16000;
  settings.worker_rlimit_nofile = 19000;
  std::ostringstream lines;
  lines << "  ssl_protocols TLSv1.2 TLSv1.3;\n"
        << "  keepalive_requests 1000000;\n"
        << "  default_type application/octet-stream;\n"
        << "  types { text/html html; image/png png; application/javascript js; text/css css; }\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << nginx_http << " backlog=" << backlog << ";\n"
        << "    listen 127.0.0.1:" << nginx_https << " ssl backlog=" << backlog << ";\n"
        << "    ssl_certificate " << identity << ";\n"
        << "    ssl_certificate_key " << identity << ";\n"
        << "    root " << unpacked.path() << ";\n"
        << "  }\n";
  settings.http = lines.str();
  if (!bench::write_nginx_conf(nginx_home.path(), settings)) return 1;
  auto nginx = start_server(bench::nginx_command(nginx_home.path()), {}, nginx_http, "/index.html", on.server);
  if (!nginx) {
    std::fprintf(stderr, "nginx did not start\n");
    bench::end_process(ours->pid, SIGTERM);
    return 1;
  }
  const pid_t nginx_worker = bench::only_child(nginx->pid);

  std::printf("GET on keep-alive connections: each server on core %d, wrk -t2 on cores %d,%d; "
              "%d paired rounds of %d s\n",
              on.server, on.load_a, on.load_b, rounds, seconds);
  bool all_ok = true;
  struct asset {
    const char* path;
    const char* label;
    const std::vector<std::string>* command;
  };
  for (const asset& a : {asset{"/index.html", "index.html (archive)", &from_archive},
                         asset{"/asset.png", "1 MiB asset (document root)", &from_folder}}) {
    bench::end_process(ours->pid, SIGTERM);
    ours = start_server(*a.command, env, port, a.path, on.server);
    if (!ours) {
      std::fprintf(stderr, "%s did not start for %s\n", program.c_str(), a.path);
      all_ok = false;
      continue;
    }
    const double start_mib = memory_mib(ours->pid, "VmRSS");
    const bool large = a.command == &from_folder;
    for (const bool tls : {false, true}) {
      for (const int connections : {50, 400}) {
        std::string notes;
        const auto measure = [&](const std::string& name, const std::string& url, pid_t measured) {
          const double cpu_before = bench::cpu_seconds(measured);
          bench::wrk_result r = bench::run_wrk(on, connections, seconds, url);
          if (!r.ok) all_ok = false;
          if (!r.note.empty()) notes += "    " + name + ": " + r.note + "\n";
          const double cpu_used = bench::cpu_seconds(measured) - cpu_before;
          const double cpu_us = r.requests > 0 ? cpu_used * 1e6 / static_cast<double>(r.requests) : 0;
          return std::vector<double>{r.requests_per_second, r.p99_ms, cpu_us};
        };
        const std::string scheme = tls ? "https" : "http";
        const std::string our_url = scheme + "://127.0.0.1:" + std::to_string(port) + a.path;
        const std::string their_url =
            scheme + "://127.0.0.1:" + std::to_string(tls ? nginx_https : nginx_http) + a.path;
        const auto figures = bench::paired_rounds(
            rounds, 1, [&] { return measure("ours", our_url, ours->pid); },
            [&] { return measure("nginx", their_url, nginx_worker); });
        std::printf("%s, %s, %d connections\n", a.label, scheme.c_str(), connections);
        if (figures.size() < 3) {
          std::printf("  no run succeeded\n");
          continue;
        }
        bench::print_row(7, "req/s", 0, figures[0]);
        bench::print_row(7, "p99 ms", 2, figures[1]);
        bench::print_row(7, "CPU us", 1, figures[2]);
        if (large) {
          std::printf("  RSS MiB  ours: %.1f at start, %.1f at peak; nginx worker: %.1f at peak\n", start_mib,
                      memory_mib(ours->pid, "VmHWM"), memory_mib(nginx_worker, "VmHWM"));
        }
        std::fputs(notes.c_str(), stdout);
      }
    }
  }
  if (ours) bench::end_process(ours->pid, SIGTERM);
  bench::end_process(nginx->pid, SIGQUIT);
  return all_ok ? 0 : 1;
}
