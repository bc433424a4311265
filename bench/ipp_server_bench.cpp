// Requests per second of the IPP server against ippeveprinter (CUPS, run with -c /bin/true),
// a connection per request: Get-Printer-Attributes with requested-attributes "all", and a
// Print-Job carrying a 1 MB document. Ours is ipp::server with the in-memory test handlers
// (server_handlers.h) behind the test front door, in a forked child; both servers sit on one
// core of their own, the client's threads on another, and everything runs in a user and
// network namespace of its own (loopback only), so nothing reaches the machine's
// interfaces. Each figure comes from paired rounds (ours, ippeveprinter, ...) at 1 and 50
// clients in flight; the output gives each median rate and the median ratio ours / theirs.
//
// What the reference does that ours does not: ippeveprinter runs /bin/true on every job and
// keeps a job history; our handlers take the job at once and delete its spool file.
//
//   ipp_server_bench [seconds-per-round]

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "http_listener.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libipp/server.h"
#include "server_handlers.h"

namespace {

constexpr int rounds = 5;
constexpr int warm_up = 1;
constexpr std::size_t document_size = 1 << 20;

void put_attribute(std::string& out, std::uint8_t tag, const std::string& name, const std::string& value) {
  out += static_cast<char>(tag);
  out += static_cast<char>(name.size() >> 8);
  out += static_cast<char>(name.size() & 0xFF);
  out += name;
  out += static_cast<char>(value.size() >> 8);
  out += static_cast<char>(value.size() & 0xFF);
  out += value;
}

// A whole HTTP request asking for a close after the answer.
std::string make_request(std::uint16_t port, const std::string& path, std::uint16_t op, bool with_document) {
  const std::string uri = "ipp://localhost:" + std::to_string(port) + path;
  std::string body = {2, 0, static_cast<char>(op >> 8), static_cast<char>(op & 0xFF), 0, 0, 0, 1, 1};
  put_attribute(body, 0x47, "attributes-charset", "utf-8");
  put_attribute(body, 0x48, "attributes-natural-language", "en");
  put_attribute(body, 0x45, "printer-uri", uri);
  put_attribute(body, 0x42, "requesting-user-name", "bench");
  if (with_document) {
    put_attribute(body, 0x42, "job-name", "bench");
    put_attribute(body, 0x49, "document-format", "application/pdf");
  } else {
    put_attribute(body, 0x44, "requested-attributes", "all");
  }
  body += '\x03';
  if (with_document) {
    std::string document = "%PDF-1.4\n";
    document.resize(document_size, 'x');
    body += document;
  }
  return "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
         "\r\nContent-Type: application/ipp\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One exchange on a fresh connection: true when the answer is HTTP 200 with IPP status 0.
bool exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A peer that stops answering fails the request instead of holding its client.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  for (std::size_t at = 0; ok && at < request.size();) {
    const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) ok = false;
    else at += static_cast<std::size_t>(n);
  }
  // ippeveprinter keeps the connection open despite "Connection: close": the answer ends
  // by its framing, and the client closes.
  std::string answer;
  char chunk[16384];
  std::size_t end = std::string::npos;
  while (ok) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
    const std::size_t head = answer.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    if (end == std::string::npos) {
      const std::size_t length = answer.find("Content-Length: ");
      if (length < head) end = head + 4 + std::strtoull(answer.c_str() + length + 16, nullptr, 10);
    }
    if (end != std::string::npos ? answer.size() >= end : answer.find("\r\n0\r\n\r\n", head) != std::string::npos) {
      break;
    }
  }
  ::close(fd);
  if (!ok || answer.compare(0, 12, "HTTP/1.1 200") != 0) return false;
  const std::size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return false;
  // A chunked answer starts with its first size line.
  std::size_t at = body + 4;
  if (answer.find("chunked") < body) at = answer.find("\r\n", at) + 2;
  return answer.size() >= at + 4 && answer[at + 2] == 0 && answer[at + 3] == 0;
}

// Completed requests per second of `clients` threads looping for `seconds`.
double rate(std::uint16_t port, const std::string& request, int clients, double seconds, int& failures) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (exchange(port, request)) ++done;
        else ++failed;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  failures += static_cast<int>(failed.load());
  return static_cast<double>(done.load()) / bench::since(start);
}

bool answers(std::uint16_t port, const std::string& request) {
  for (int i = 0; i < 200; ++i) {
    if (exchange(port, request)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Ours, in a forked child on `cpu`: writes its port into the pipe and serves until killed.
pid_t start_ours(int cpu, const std::string& spool, std::uint16_t& port) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    bench::pin_thread(cpu);
    kavrone::log::set_level(0);
    static ipp::test::server_handlers handlers;
    handlers.spool = spool;
    // The test printer is done with a job at once; its document goes.
    handlers.on_job = [spool](const ipp::job&, const std::string& file) {
      std::filesystem::remove(std::filesystem::path(spool) / file);
    };
    handlers.attach(ipp::server::instance());
    kavrone::test::http_listener front;
    const std::uint16_t p = front.status() == kavrone::error_t::ok ? front.port() : 0;
    if (::write(fds[1], &p, sizeof p) != sizeof p || p == 0) ::_exit(2);
    ::close(fds[1]);
    kavrone::runloop::shared().run();
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0 || ::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(fds[0]);
  return pid;
}

pid_t start_theirs(int cpu, const std::string& spool, std::uint16_t port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::vector<std::string> args = bench::on_core(
        cpu, {"ippeveprinter", "-r", "off", "-n", "localhost", "-p", std::to_string(port), "-d", spool, "-c", "/bin/true",
              "-f", "application/pdf", "-M", "Olvane", "-m", "Bench Printer", "Bench"});
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Standard output of a program run to its end (argument vector, no shell).
std::string output_of(std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char chunk[256];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// ippeveprinter will not start without a D-Bus bus even with DNS-SD off ("-r off"): a
// private session bus stands in for both. Returns the bus's pid, or 0.
pid_t private_bus() {
  const std::string info =
      output_of({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"});
  const std::size_t eol = info.find('\n');
  if (eol == std::string::npos) return 0;
  const std::string address = info.substr(0, eol);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  return static_cast<pid_t>(std::atoi(info.c_str() + eol + 1));
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Inside the new network namespace, loopback starts down (and IPv6 may be off).
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  // ippeveprinter refuses to start without an IPv6 listener.
  if (FILE* v6 = std::fopen("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "w")) {
    std::fputs("0", v6);
    std::fclose(v6);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bench::steady_heap();
  const char* inside = std::getenv("OLVANE_IN_NETNS");
  if (inside == nullptr || std::strcmp(inside, "1") != 0) {
    ::setenv("OLVANE_IN_NETNS", "1", 1);
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-rn")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    std::perror("unshare");
    return 2;
  }
  if (!loopback_up()) {
    std::fprintf(stderr, "cannot bring loopback up in the namespace\n");
    return 2;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  const int server_core = bench::core(1);
  const int client_core = bench::core(2);

  char ours_dir[] = "/tmp/olvane-ipp-bench-ours.XXXXXX";
  char theirs_dir[] = "/tmp/olvane-ipp-bench-eve.XXXXXX";
  if (::mkdtemp(ours_dir) == nullptr || ::mkdtemp(theirs_dir) == nullptr) return 2;

  std::uint16_t ours_port = 0;
  const pid_t ours = start_ours(server_core, ours_dir, ours_port);
  const std::uint16_t theirs_port = 8631;
  const pid_t bus = private_bus();
  const pid_t theirs = start_theirs(server_core, theirs_dir, theirs_port);
  bench::pin_thread(client_core);

  struct workload {
    const char* name;
    std::string ours, theirs;
  };
  const workload loads[] = {
      {"Get-Printer-Attributes \"all\"", make_request(ours_port, "/printers/test", 0x000B, false),
       make_request(theirs_port, "/ipp/print", 0x000B, false)},
      {"Print-Job, 1 MB document", make_request(ours_port, "/printers/test", 0x0002, true),
       make_request(theirs_port, "/ipp/print", 0x0002, true)},
  };
  int status = 0;
  const bool ours_up = ours_port != 0 && answers(ours_port, loads[0].ours);
  const bool theirs_up = ours_up && answers(theirs_port, loads[0].theirs);
  if (!ours_up || !theirs_up) {
    std::fprintf(stderr, "%s did not answer (port %u)\n", ours_up ? "ippeveprinter" : "our server", ours_up ? theirs_port : ours_port);
    status = 2;
  } else {
    std::printf("IPP server vs ippeveprinter -c /bin/true: requests/s, a connection per request, "
                "%.2f s rounds, servers on core %d, clients on core %d\n",
                seconds, server_core, client_core);
    for (const workload& w : loads) {
      for (const int clients : {1, 50}) {
        int failures = 0;
        const auto r = bench::paired_rounds(
            rounds, warm_up, [&] { return rate(ours_port, w.ours, clients, seconds, failures); },
            [&] { return rate(theirs_port, w.theirs, clients, seconds, failures); });
        std::printf("  %-30s %2d clients: ours %8.0f/s  ippeveprinter %8.0f/s  %s%s\n", w.name, clients,
                    r[0].ours, r[0].reference, bench::describe(r[0]).c_str(),
                    failures ? "  (some requests failed)" : "");
      }
    }
  }
  stop(ours);
  stop(theirs);
  // The bus forked itself away: it is no child of ours to wait for.
  if (bus > 0) ::kill(bus, SIGTERM);
  std::filesystem::remove_all(ours_dir);
  std::filesystem::remove_all(theirs_dir);
  return status;
}
