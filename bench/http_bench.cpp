// Small HTTP responses over loopback: our HTTP server (an acceptor handing its sockets to
// kavrone::http::server, one binding answering GET /ping with "pong" as text/plain) against
// nginx (Debian's nginx-light, one worker, access log off, one location answering the same
// path with the same body and type), measured from outside with wrk.
//
// Like with like: each server is a process of its own pinned to the same core, wrk runs with
// two threads pinned to two other cores, and the rounds alternate (ours, nginx, ours, ...)
// after a warm-up, at 50 and 400 connections, keep-alive and "Connection: close". For each
// load it prints the median ratio of requests per second (ours / nginx: above 1 is faster),
// of the 99th-percentile latency (below 1 is lower) and of the CPU time each request cost
// the server's process (from /proc; below 1 is cheaper, and steadier than the rate on a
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
// connections.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// The servers' core and wrk's two: three different ones (bench::core wraps round on a
// machine with fewer, and then the figures say little).
struct cores {
  int server = bench::core(0);
  int load_a = bench::core(1);
  int load_b = bench::core(2);
};

// The CPU time (user and system) the process has used, in seconds.
double cpu_seconds(pid_t pid) {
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
  raise_file_limit();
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
  std::string folder;   // nginx's
};

bool answering(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// Runs `args` (a bench::on_core command line) in this child; never returns.
[[noreturn]] void exec_args(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

std::optional<server_process> start_ours(const char* self, int cpu) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::fcntl(fds[1], F_SETFD, 0);
    exec_args(bench::on_core(cpu, {self, "--serve", std::to_string(fds[1])}));
  }
  ::close(fds[1]);
  if (pid < 0) return std::nullopt;
  char text[16] = {};
  const ssize_t n = ::read(fds[0], text, sizeof text - 1);
  ::close(fds[0]);
  if (n <= 0) return std::nullopt;
  server_process s{"ours", pid, pid, static_cast<std::uint16_t>(std::atoi(text)), ""};
  return s;
}

// A port the system considers free now (nothing reserves it until nginx binds it).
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

std::optional<server_process> start_nginx(int cpu) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) {
    std::fprintf(stderr, "nginx is not installed (Debian's nginx-light)\n");
    return std::nullopt;
  }
  char folder_template[] = "/tmp/olvane-nginx-XXXXXX";
  const char* made = ::mkdtemp(folder_template);
  if (made == nullptr) return std::nullopt;
  server_process s{"nginx", -1, -1, free_port(), made};
  {
    std::ofstream conf(s.folder + "/nginx.conf");
    conf << "worker_processes 1;\n"
         << "worker_rlimit_nofile 19000;\n"
         << "pid " << s.folder << "/nginx.pid;\n"
         << "error_log " << s.folder << "/error.log;\n"
         << "events { worker_connections 16000; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << s.folder << "/body;\n"
         << "  proxy_temp_path " << s.folder << "/proxy;\n"
         << "  fastcgi_temp_path " << s.folder << "/fastcgi;\n"
         << "  uwsgi_temp_path " << s.folder << "/uwsgi;\n"
         << "  scgi_temp_path " << s.folder << "/scgi;\n"
         << "  keepalive_requests 1000000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << s.port << " backlog=511;\n"
         << "    location = /ping { default_type text/plain; return 200 '" << body << "'; }\n"
         << "  }\n"
         << "}\n";
  }
  s.pid = ::fork();
  if (s.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The worker inherits the master's core.
    exec_args(bench::on_core(cpu, {"/usr/sbin/nginx", "-p", s.folder, "-c", s.folder + "/nginx.conf", "-g",
                                   "daemon off;"}));
  }
  if (s.pid < 0) return std::nullopt;
  for (int i = 0; i < 100 && !answering(s.port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The worker is the master's only child.
  std::ifstream children("/proc/" + std::to_string(s.pid) + "/task/" + std::to_string(s.pid) + "/children");
  children >> s.measured;
  if (s.measured <= 0 || !answering(s.port)) return std::nullopt;
  return s;
}

void stop(server_process& s) {
  if (s.pid > 0) {
    ::kill(s.pid, s.name == "nginx" ? SIGQUIT : SIGTERM);
    int status = 0;
    ::waitpid(s.pid, &status, 0);
  }
  if (!s.folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(s.folder, ignored);
  }
}

// ---------------------------------------------------------------------------------------
// wrk

struct result {
  double requests_per_second = 0;
  double p99_ms = 0;
  double cpu_us_per_request = 0;
  std::uint64_t requests = 0;
  bool ok = false;
  std::string note;
};

double to_ms(const std::string& number, const std::string& unit) {
  const double v = std::stod(number);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

result run_wrk(const server_process& server, int connections, bool close, int seconds, const cores& on) {
  const std::uint16_t port = server.port;
  std::ostringstream command;
  command << "/usr/bin/taskset -c " << on.load_a << ',' << on.load_b << " /usr/bin/wrk -t2 -c" << connections
          << " -d" << seconds << "s --latency";
  if (close) command << " -H 'Connection: close'";
  command << " http://127.0.0.1:" << port << "/ping 2>&1";
  std::string output;
  const double cpu_before = cpu_seconds(server.measured);
  if (FILE* pipe = ::popen(command.str().c_str(), "r")) {
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    ::pclose(pipe);
  }
  const double cpu_used = cpu_seconds(server.measured) - cpu_before;
  result r;
  std::smatch m;
  if (std::regex_search(output, m, std::regex(R"(([0-9]+) requests in)"))) r.requests = std::stoull(m[1]);
  if (r.requests > 0) r.cpu_us_per_request = cpu_used * 1e6 / static_cast<double>(r.requests);
  if (std::regex_search(output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.requests_per_second = std::stod(m[1]);
    if (std::regex_search(output, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) r.p99_ms = to_ms(m[1], m[2]);
    r.ok = output.find("Non-2xx") == std::string::npos && r.p99_ms > 0;
    if (std::regex_search(output, m, std::regex(R"(Socket errors:[^\n]*)"))) r.note = m[0];
  }
  if (!r.ok) std::fprintf(stderr, "wrk said:\n%s\n", output.c_str());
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
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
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
  ::signal(SIGPIPE, SIG_IGN);
  raise_file_limit();
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    std::fprintf(stderr, "wrk is not installed (Debian's wrk)\n");
    return 1;
  }
  const cores on;
  if (on.server == on.load_a || on.server == on.load_b || on.load_a == on.load_b) {
    std::fprintf(stderr, "three cores are needed\n");
    return 1;
  }
  const int rounds = env_int("HTTP_BENCH_ROUNDS", 5);
  const int seconds = std::max(1, env_int("HTTP_BENCH_SECONDS", 3));
  const int idle = env_int("HTTP_BENCH_IDLE", 10000);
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
      std::printf("  req/s          ours %9.0f  nginx %9.0f  %s\n", figures[0].ours, figures[0].reference,
                  bench::describe(figures[0]).c_str());
      std::printf("  p99 ms         ours %9.2f  nginx %9.2f  %s\n", figures[1].ours, figures[1].reference,
                  bench::describe(figures[1]).c_str());
      std::printf("  CPU us/request ours %9.1f  nginx %9.1f  %s\n", figures[2].ours, figures[2].reference,
                  bench::describe(figures[2]).c_str());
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
