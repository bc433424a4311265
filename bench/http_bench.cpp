// Small HTTP responses over loopback: our HTTP server (an acceptor handing its sockets to
// kavrone::http::server, one binding answering GET /ping with "pong" as text/plain) against
// nginx (Debian's nginx-light, one worker, access log off, one location answering the same
// path with the same body and type), measured from outside with wrk.
//
// Like with like: each server is a process of its own pinned to the same core, wrk runs with
// two threads pinned to two other cores, and the rounds alternate (ours, nginx, ours, ...)
// after a warm-up, at 50 and 400 connections, keep-alive and "Connection: close". For each
// load it prints the median ratio of requests per second (ours / nginx: above 1 is faster)
// and of the 99th-percentile latency (below 1 is lower), each with its range over the rounds.
//
// Then memory: 10,000 keep-alive connections, each after one answered request, left idle;
// the servers' resident memory (ours: our process; nginx: its worker) per connection beyond
// what they held before, and what stays once the clients have closed.
//
// What nginx does that ours does not: it keeps no per-connection bookkeeping beyond its
// pools (ours registers every connection for close events and by id), and its answer is a
// fixed string where ours builds a message through the binding.
//
// HTTP_BENCH_ROUNDS (default 5; 0 measures memory only) and HTTP_BENCH_SECONDS (default 3)
// set the rounds and the length of each wrk run; HTTP_BENCH_IDLE (default 10000) the idle
// connections.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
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

bool pin_to(pid_t pid, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return ::sched_setaffinity(pid, sizeof set, &set) == 0;
}

// Three CPUs of the allowed set on three different cores (hyperthread siblings are
// skipped where the topology says so): the servers' and wrk's two.
std::optional<std::vector<int>> choose_cpus() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  std::vector<int> chosen;
  std::vector<std::string> cores;
  for (int c = 0; c < CPU_SETSIZE && chosen.size() < 3; ++c) {
    if (!CPU_ISSET(c, &allowed)) continue;
    std::ifstream siblings("/sys/devices/system/cpu/cpu" + std::to_string(c) + "/topology/thread_siblings_list");
    std::string core;
    std::getline(siblings, core);
    if (!core.empty() && std::find(cores.begin(), cores.end(), core) != cores.end()) continue;
    cores.push_back(core);
    chosen.push_back(c);
  }
  // Keep off CPU 0 when there is room: it takes most interrupts.
  if (chosen.size() == 3 && chosen[0] == 0 && CPU_COUNT(&allowed) > 3) {
    for (int c = chosen.back() + 1; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed)) {
        chosen.erase(chosen.begin());
        chosen.push_back(c);
        break;
      }
    }
  }
  if (chosen.size() < 3) return std::nullopt;
  return chosen;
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

std::optional<server_process> start_ours(const char* self, int cpu) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::fcntl(fds[1], F_SETFD, 0);
    const std::string fd = std::to_string(fds[1]);
    ::execl(self, self, "--serve", fd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) return std::nullopt;
  char text[16] = {};
  const ssize_t n = ::read(fds[0], text, sizeof text - 1);
  ::close(fds[0]);
  if (n <= 0) return std::nullopt;
  pin_to(pid, {cpu});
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
    const std::string conf = s.folder + "/nginx.conf";
    ::execl("/usr/sbin/nginx", "nginx", "-p", s.folder.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (s.pid < 0) return std::nullopt;
  for (int i = 0; i < 100 && !answering(s.port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The worker is the master's only child.
  std::ifstream children("/proc/" + std::to_string(s.pid) + "/task/" + std::to_string(s.pid) + "/children");
  children >> s.measured;
  if (s.measured <= 0 || !answering(s.port)) return std::nullopt;
  pin_to(s.pid, {cpu});
  pin_to(s.measured, {cpu});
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
  bool ok = false;
  std::string note;
};

double to_ms(const std::string& number, const std::string& unit) {
  const double v = std::stod(number);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

result run_wrk(std::uint16_t port, int connections, bool close, int seconds, const std::vector<int>& cpus) {
  std::ostringstream command;
  command << "/usr/bin/taskset -c " << cpus[1] << ',' << cpus[2] << " /usr/bin/wrk -t2 -c" << connections << " -d"
          << seconds << "s --latency";
  if (close) command << " -H 'Connection: close'";
  command << " http://127.0.0.1:" << port << "/ping 2>&1";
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

struct spread {
  double median = 0, low = 0, high = 0;
};

spread of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  const std::size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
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
  const auto cpus = choose_cpus();
  if (!cpus) {
    std::fprintf(stderr, "three CPUs on different cores are needed\n");
    return 1;
  }
  const int rounds = env_int("HTTP_BENCH_ROUNDS", 5);
  const int seconds = std::max(1, env_int("HTTP_BENCH_SECONDS", 3));
  const int idle = env_int("HTTP_BENCH_IDLE", 10000);
  // This process only waits; it stays off the servers' core.
  pin_to(0, {(*cpus)[1], (*cpus)[2]});

  auto ours = start_ours("/proc/self/exe", (*cpus)[0]);
  auto nginx = start_nginx((*cpus)[0]);
  if (!ours || !nginx) {
    std::fprintf(stderr, "a server did not start\n");
    if (ours) stop(*ours);
    if (nginx) stop(*nginx);
    return 1;
  }

  std::printf("GET /ping answered \"pong\": each server on CPU %d, wrk -t2 on CPUs %d,%d; %d alternating rounds of %d s\n",
              (*cpus)[0], (*cpus)[1], (*cpus)[2], rounds, seconds);
  std::printf("%-26s %14s %14s %22s %22s\n", "load", "ours req/s", "nginx req/s", "req/s ours/nginx", "p99 ours/nginx");
  bool all_ok = true;
  for (const bool close : {false, true}) {
    for (const int connections : {50, 400}) {
      if (rounds == 0) break;
      // Warm-up: the first run of either side pays for its caches and the kernel's.
      run_wrk(ours->port, connections, close, 1, *cpus);
      run_wrk(nginx->port, connections, close, 1, *cpus);
      std::vector<double> rate_ratios, p99_ratios, our_rates, their_rates;
      std::string notes;
      for (int round = 0; round < rounds; ++round) {
        const result a = run_wrk(ours->port, connections, close, seconds, *cpus);
        const result b = run_wrk(nginx->port, connections, close, seconds, *cpus);
        if (!a.ok || !b.ok) {
          all_ok = false;
          continue;
        }
        if (!a.note.empty()) notes += "    ours:  " + a.note + "\n";
        if (!b.note.empty()) notes += "    nginx: " + b.note + "\n";
        our_rates.push_back(a.requests_per_second);
        their_rates.push_back(b.requests_per_second);
        rate_ratios.push_back(a.requests_per_second / b.requests_per_second);
        p99_ratios.push_back(a.p99_ms / b.p99_ms);
      }
      const spread r = of(rate_ratios), p = of(p99_ratios);
      const std::string load = std::to_string(connections) + " connections, " + (close ? "close" : "keep-alive");
      std::printf("%-26s %14.0f %14.0f %8.2f (%.2f-%.2f) %8.2f (%.2f-%.2f)\n", load.c_str(), of(our_rates).median,
                  of(their_rates).median, r.median, r.low, r.high, p.median, p.low, p.high);
      std::fputs(notes.c_str(), stdout);
    }
  }

  std::printf("\nmemory with %d idle keep-alive connections (resident set; nginx: its worker)\n", idle);
  print_memory("ours", idle_memory(*ours, idle));
  print_memory("nginx", idle_memory(*nginx, idle));
  stop(*ours);
  stop(*nginx);
  return all_ok ? 0 : 1;
}
