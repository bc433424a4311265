// The role's front door as users meet it: GET /ping on the installed program (olvaned
// --master, its own listeners, first-bytes choice of plain or TLS, its bindings), against
// nginx (Debian's nginx-light, one worker, access log off, keepalive_timeout 0, the same TLS
// identity file, the same backlog), measured from outside with wrk.
//
// Our /ping closes its connection after the answer, so every request is a connection of its
// own on both sides: nginx closes after each answer as well. Each server is a process of its
// own pinned to the same core, wrk runs with two threads on two other cores, and the rounds
// alternate (ours, nginx, ours, ...) after a warm-up, at 50 and 400 connections, over http
// and https. For each load it prints the median ratio of requests per second (ours / nginx:
// above 1 is faster; the target is 0.8) and of the 99th-percentile latency (below 1 is lower),
// with their range over the pairs.
//
// Then start-up: from exec to the first "pong" over plain HTTP, for the program (its TLS
// identity already made, so that key generation is not counted) and for nginx.
//
// What ours does that nginx does not: it waits for a connection's first bytes before choosing
// plain or TLS, arms a silence timer per connection, routes through a binding table and builds
// the answer as a message; at start-up it opens its object database and data folders.
//
// FRONT_BENCH_ROUNDS (default 5) and FRONT_BENCH_SECONDS (default 3) set the rounds and the
// length of each wrk run; OLVANED the program (default: the one built beside this benchmark).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const int v = std::atoi(text);
  return v >= 0 ? v : fallback;
}

void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct cores {
  int server = bench::core(0);
  int load_a = bench::core(1);
  int load_b = bench::core(2);
};

// The backlog our listeners ask for; nginx gets the same.
constexpr int backlog = 125;

struct server_process {
  std::string name;
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// A port the system considers free now.
std::uint16_t free_port() {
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

// Whether GET /ping over plain HTTP answers "pong" now.
bool pongs(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string got;
      char chunk[1024];
      ssize_t n = 0;
      while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) got.append(chunk, static_cast<std::size_t>(n));
      ok = got.size() >= 4 && got.compare(got.size() - 4, 4, "pong") == 0;
    }
  }
  ::close(fd);
  return ok;
}

[[noreturn]] void exec_args(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 1);
  ::dup2(null, 2);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    exec_args(args);
  }
  return pid;
}

// Seconds from the fork to the first "pong", or 0 when none came within 30 s.
double wait_for_pong(std::uint16_t port, std::chrono::steady_clock::time_point start) {
  while (bench::since(start) < 30) {
    if (pongs(port)) return bench::since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

void stop(server_process& s, int sig) {
  if (s.pid <= 0) return;
  ::kill(s.pid, sig);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  s.pid = -1;
}

struct ours_setup {
  std::string program;
  std::string state;  // STATE_DIRECTORY: its data folder and TLS identity
  std::uint16_t port = 0;
};

std::optional<server_process> start_ours(const ours_setup& o, int cpu, double* startup = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  server_process s{"ours", spawn(bench::on_core(cpu, {o.program, "--master", "--port", std::to_string(o.port)}),
                                 {"STATE_DIRECTORY=" + o.state}),
                   o.port};
  const double took = wait_for_pong(s.port, start);
  if (s.pid < 0 || took == 0) {
    stop(s, SIGKILL);
    return std::nullopt;
  }
  if (startup != nullptr) *startup = took;
  return s;
}

std::string nginx_folder;

bool write_nginx_conf(std::uint16_t http_port, std::uint16_t https_port, const std::string& identity) {
  std::ofstream conf(nginx_folder + "/nginx.conf");
  conf << "worker_processes 1;\n"
       << "worker_rlimit_nofile 19000;\n"
       << "pid " << nginx_folder << "/nginx.pid;\n"
       << "error_log " << nginx_folder << "/error.log;\n"
       << "events { worker_connections 16000; }\n"
       << "http {\n"
       << "  access_log off;\n"
       << "  client_body_temp_path " << nginx_folder << "/body;\n"
       << "  proxy_temp_path " << nginx_folder << "/proxy;\n"
       << "  fastcgi_temp_path " << nginx_folder << "/fastcgi;\n"
       << "  uwsgi_temp_path " << nginx_folder << "/uwsgi;\n"
       << "  scgi_temp_path " << nginx_folder << "/scgi;\n"
       << "  keepalive_timeout 0;\n"
       << "  ssl_protocols TLSv1.2 TLSv1.3;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << http_port << " backlog=" << backlog << ";\n"
       << "    listen 127.0.0.1:" << https_port << " ssl backlog=" << backlog << ";\n"
       << "    ssl_certificate " << identity << ";\n"
       << "    ssl_certificate_key " << identity << ";\n"
       << "    location = /ping { default_type text/plain; return 200 'pong'; }\n"
       << "  }\n"
       << "}\n";
  return static_cast<bool>(conf);
}

std::optional<server_process> start_nginx(std::uint16_t port, int cpu, double* startup = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  server_process s{"nginx",
                   spawn(bench::on_core(cpu, {"/usr/sbin/nginx", "-p", nginx_folder, "-c", nginx_folder + "/nginx.conf",
                                              "-g", "daemon off;"})),
                   port};
  const double took = wait_for_pong(port, start);
  if (s.pid < 0 || took == 0) {
    stop(s, SIGKILL);
    return std::nullopt;
  }
  if (startup != nullptr) *startup = took;
  return s;
}

// ---------------------------------------------------------------------------------------
// wrk

struct result {
  double requests_per_second = 0;
  double p99_ms = 0;
  bool ok = false;
  std::string note;
};

double to_ms(const std::string& number, const std::string& unit) {
  const double v = std::stod(number);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

result run_wrk(const std::string& url, int connections, int seconds, const cores& on) {
  std::ostringstream command;
  command << "/usr/bin/taskset -c " << on.load_a << ',' << on.load_b << " /usr/bin/wrk -t2 -c" << connections
          << " -d" << seconds << "s --latency " << url << " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.str().c_str(), "r")) {
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    ::pclose(pipe);
  }
  result r;
  std::smatch m;
  if (std::regex_search(output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.requests_per_second = std::stod(m[1]);
    if (std::regex_search(output, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) r.p99_ms = to_ms(m[1], m[2]);
    r.ok = output.find("Non-2xx") == std::string::npos && r.p99_ms > 0;
    if (std::regex_search(output, m, std::regex(R"(Socket errors:[^\n]*)"))) r.note = m[0];
  }
  if (!r.ok) std::fprintf(stderr, "wrk said:\n%s\n", output.c_str());
  return r;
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
  ::signal(SIGPIPE, SIG_IGN);
  raise_file_limit();
  for (const char* tool : {"/usr/bin/wrk", "/usr/sbin/nginx"}) {
    if (::access(tool, X_OK) != 0) {
      std::fprintf(stderr, "%s is not installed (Debian's wrk and nginx-light)\n", tool);
      return 1;
    }
  }
  const cores on;
  if (on.server == on.load_a || on.server == on.load_b || on.load_a == on.load_b) {
    std::fprintf(stderr, "three cores are needed\n");
    return 1;
  }
  const int rounds = env_int("FRONT_BENCH_ROUNDS", 5);
  const int seconds = std::max(1, env_int("FRONT_BENCH_SECONDS", 3));
  bench::pin_thread(on.load_a);

  ours_setup o;
  const char* program = std::getenv("OLVANED");
  o.program = program != nullptr && *program != '\0' ? program : default_program(argv[0]);
  char state_template[] = "/tmp/olvane-front-bench-XXXXXX";
  char nginx_template[] = "/tmp/olvane-front-nginx-XXXXXX";
  if (::mkdtemp(state_template) == nullptr || ::mkdtemp(nginx_template) == nullptr) return 1;
  o.state = state_template;
  nginx_folder = nginx_template;
  o.port = free_port();
  const std::uint16_t nginx_http = free_port();
  const std::uint16_t nginx_https = free_port();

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

  std::printf("GET /ping, a connection per request: each server on core %d, wrk -t2 on cores %d,%d; "
              "%d paired rounds of %d s\n",
              on.server, on.load_a, on.load_b, rounds, seconds);
  bool all_ok = true;
  for (const bool tls : {false, true}) {
    for (const int connections : {50, 400}) {
      std::string notes;
      const auto measure = [&](const std::string& name, const std::string& url) {
        result r = run_wrk(url, connections, seconds, on);
        if (!r.ok) r = run_wrk(url, connections, seconds, on);
        if (!r.ok) all_ok = false;
        if (!r.note.empty()) notes += "    " + name + ": " + r.note + "\n";
        return std::vector<double>{r.requests_per_second, r.p99_ms};
      };
      const std::string scheme = tls ? "https" : "http";
      const std::string our_url = scheme + "://127.0.0.1:" + std::to_string(o.port) + "/ping";
      const std::string their_url =
          scheme + "://127.0.0.1:" + std::to_string(tls ? nginx_https : nginx_http) + "/ping";
      const auto figures = bench::paired_rounds(
          rounds, 1, [&] { return measure("ours", our_url); }, [&] { return measure("nginx", their_url); });
      std::printf("%s, %d connections\n", scheme.c_str(), connections);
      if (figures.size() < 2) {
        std::printf("  no run succeeded\n");
        continue;
      }
      std::printf("  req/s   ours %9.0f  nginx %9.0f  %s\n", figures[0].ours, figures[0].reference,
                  bench::describe(figures[0]).c_str());
      std::printf("  p99 ms  ours %9.2f  nginx %9.2f  %s\n", figures[1].ours, figures[1].reference,
                  bench::describe(figures[1]).c_str());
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
    std::printf("exec to first pong\n  ms      ours %9.1f  nginx %9.1f  %s\n", startup[0].ours, startup[0].reference,
                bench::describe(startup[0]).c_str());
  }

  std::error_code ignored;
  std::filesystem::remove_all(o.state, ignored);
  std::filesystem::remove_all(nginx_folder, ignored);
  return all_ok ? 0 : 1;
}
