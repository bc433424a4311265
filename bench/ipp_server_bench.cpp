// Successful requests per second of the IPP server against ippeveprinter (CUPS, run with
// -c /bin/true), a connection per request: Get-Printer-Attributes with requested-attributes
// "all" and with eight attributes that both describe (answers of about one size), and a
// Print-Job carrying a 1 MB document. Ours is ipp::server with the in-memory
// test handlers (server_handlers.h) behind the test front door, in a forked child. Each
// server sits on a core of its own, the client's threads on a third, and everything runs in
// a user and network namespace of its own (loopback only), so nothing reaches the machine's
// interfaces. Each figure comes from paired rounds (ours, ippeveprinter, ...) at 1 and 50
// clients in flight; the output gives each median rate, the median ratio ours / theirs, the
// size of each side's answer, and how many requests each side answered successfully, refused
// as busy or failed (no answer, an HTTP error or an IPP error status). Only successful
// answers count towards a rate, and the exit status is 1 when any request failed.
//
// Print-Job compares like with like: ippeveprinter runs its print command on every job and
// refuses any Print-Job as server-error-busy while that command runs, so ours runs the same
// /bin/true on every spool file (one job at a time), and the clients retry a busy refusal
// after a pause. What the reference does that ours does not: it keeps every job's document
// and command output in its spool folder and the job in its history (ours keeps the job in
// the handlers' map and deletes the file); its Get-Printer-Attributes answer is far smaller
// than ours (the output gives both sizes); it keeps the connection open despite
// "Connection: close", where ours closes it.
//
//   ipp_server_bench [seconds-per-round]

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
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
#include "netns_support.h"
#include "http_listener.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libipp/server.h"
#include "server_handlers.h"

namespace {

using bench::output_of;
using bench::private_bus;

constexpr int rounds = 7;
constexpr int warm_up = 1;
constexpr int max_restarts = 3;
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

// Attributes that both printers describe, for a Get-Printer-Attributes answer of about one
// size on both sides.
const std::vector<std::string> common_attributes = {
    "printer-name",          "printer-state",         "printer-state-reasons",     "printer-is-accepting-jobs",
    "printer-uri-supported", "operations-supported", "document-format-supported", "charset-supported"};

// A whole HTTP request asking for a close after the answer. A Get-Printer-Attributes asks
// for `requested`.
std::string make_request(std::uint16_t port, const std::string& path, std::uint16_t op, bool with_document,
                         const std::vector<std::string>& requested = {"all"}) {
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
    // Further values of one attribute come with an empty name.
    for (std::size_t i = 0; i < requested.size(); ++i) {
      put_attribute(body, 0x44, i == 0 ? "requested-attributes" : "", requested[i]);
    }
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

// How one exchange on a fresh connection ended. Only a reply with a successful IPP status
// (below 0x0100) counts as done: a refusal is quick, and counted as done it looked like speed.
enum class outcome { ok, busy, failed };

constexpr unsigned server_error_busy = 0x0507;
// ippeveprinter's busy refusals come while its print command runs; an instant retry spends
// its core on uploads that it refuses again.
constexpr std::chrono::milliseconds busy_pause{5};

// `answer_bytes` receives the size of the IPP answer.
outcome exchange(std::uint16_t port, const std::string& request, std::size_t* answer_bytes = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return outcome::failed;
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
  if (!ok || answer.compare(0, 12, "HTTP/1.1 200") != 0) return outcome::failed;
  const std::size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return outcome::failed;
  // A chunked answer starts with its first size line.
  std::size_t at = body + 4;
  if (answer.find("chunked") < body) at = answer.find("\r\n", at) + 2;
  if (answer.size() < at + 8) return outcome::failed;
  if (answer_bytes != nullptr) *answer_bytes = answer.size() - at;
  const unsigned status = static_cast<unsigned>(static_cast<unsigned char>(answer[at + 2])) << 8 |
                          static_cast<unsigned char>(answer[at + 3]);
  if (status < 0x0100) return outcome::ok;
  return status == server_error_busy ? outcome::busy : outcome::failed;
}

// What one side did in a round.
struct tally {
  long done = 0;
  long busy = 0;
  long failed = 0;
};

// Successful requests per second of `clients` threads looping for `seconds`. A busy refusal
// is retried, as a printing client does, after `busy_pause`. Only answers that came within
// the time count: ippeveprinter now and then holds a request for 5 s, and waiting for that
// one in the rate turned a round's figure into a tenth of the others.
double rate(std::uint16_t port, const std::string& request, int clients, double seconds, tally& total) {
  std::atomic<long> in_time{0}, done{0}, busy{0}, failed{0};
  std::vector<std::thread> threads;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                std::chrono::duration<double>(seconds));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < deadline) {
        switch (exchange(port, request)) {
          case outcome::ok:
            ++done;
            if (std::chrono::steady_clock::now() <= deadline) ++in_time;
            break;
          case outcome::busy:
            ++busy;
            std::this_thread::sleep_for(busy_pause);
            break;
          case outcome::failed:
            ++failed;
            // A server that is gone refuses at once: the loop must not spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  total.done += done.load();
  total.busy += busy.load();
  total.failed += failed.load();
  return static_cast<double>(in_time.load()) / seconds;
}

// The size of a successful answer, waiting for the server to come up (or to finish its
// print command); 0 when none came.
std::size_t answer_size(std::uint16_t port, const std::string& request) {
  for (int i = 0; i < 200; ++i) {
    std::size_t bytes = 0;
    if (exchange(port, request, &bytes) == outcome::ok) return bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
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
    // The same print command as ippeveprinter's, run on every job's spool file. The wait
    // holds the run loop, as ippeveprinter prints one job at a time: a job that arrives
    // meanwhile waits for its turn here, where ippeveprinter refuses it as busy.
    handlers.on_job = [spool](const ipp::job&, const std::string& file) {
      const std::string path = (std::filesystem::path(spool) / file).string();
      const char* argv[] = {"/bin/true", path.c_str(), nullptr};
      pid_t child = 0;
      if (::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
        ::waitpid(child, nullptr, 0);
      }
      std::filesystem::remove(path);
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
    // OLVANE_BENCH_EVE_LOG=file keeps what ippeveprinter says, for when it stops midway.
    const char* log = std::getenv("OLVANE_BENCH_EVE_LOG");
    const int out = ::open(log != nullptr ? log : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// False, telling how it ended, once the child `name` has ended.
bool alive(pid_t pid, const char* name) {
  if (pid <= 0) return false;
  int how = 0;
  if (::waitpid(pid, &how, WNOHANG) == 0) return true;
  if (WIFSIGNALED(how)) std::fprintf(stderr, "%s was killed by signal %d\n", name, WTERMSIG(how));
  else std::fprintf(stderr, "%s exited with status %d\n", name, WEXITSTATUS(how));
  return false;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  bench::steady_heap();
  if (!bench::in_own_network(argc, argv)) return 2;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  // Each server on a core of its own: ippeveprinter's print commands from one round may
  // still run while ours is measured.
  const int ours_core = bench::core(1);
  const int theirs_core = bench::core(2);
  const int client_core = bench::core(3);

  char ours_dir[] = "/tmp/olvane-ipp-bench-ours.XXXXXX";
  char theirs_dir[] = "/tmp/olvane-ipp-bench-eve.XXXXXX";
  if (::mkdtemp(ours_dir) == nullptr || ::mkdtemp(theirs_dir) == nullptr) return 2;

  std::uint16_t ours_port = 0;
  const pid_t ours = start_ours(ours_core, ours_dir, ours_port);
  const std::uint16_t theirs_port = 8631;
  const pid_t bus = private_bus();
  pid_t theirs = start_theirs(theirs_core, theirs_dir, theirs_port);
  bench::pin_thread(client_core);

  struct workload {
    const char* name;
    std::string ours, theirs;
    // A Print-Job round is longer: ippeveprinter takes only a few jobs a second.
    double round_scale;
  };
  const workload loads[] = {
      {"Get-Printer-Attributes \"all\"", make_request(ours_port, "/printers/test", 0x000B, false),
       make_request(theirs_port, "/ipp/print", 0x000B, false), 1},
      {"Get-Printer-Attributes, 8 named", make_request(ours_port, "/printers/test", 0x000B, false, common_attributes),
       make_request(theirs_port, "/ipp/print", 0x000B, false, common_attributes), 1},
      {"Print-Job, 1 MB document", make_request(ours_port, "/printers/test", 0x0002, true),
       make_request(theirs_port, "/ipp/print", 0x0002, true), 4},
  };
  int status = 0;
  const bool ours_up = ours_port != 0 && answer_size(ours_port, loads[0].ours) != 0;
  const bool theirs_up = ours_up && answer_size(theirs_port, loads[0].theirs) != 0;
  if (!ours_up || !theirs_up) {
    std::fprintf(stderr, "%s did not answer (port %u)\n", ours_up ? "ippeveprinter" : "our server", ours_up ? theirs_port : ours_port);
    status = 2;
  } else {
    std::printf("IPP server vs ippeveprinter -c /bin/true: successful requests/s, a connection per request, "
                "%.2f s rounds (Print-Job: %.2f s), ours on core %d, ippeveprinter on core %d, clients on core %d\n"
                "  both run /bin/true on every job's spool file; ippeveprinter refuses a job as busy while its\n"
                "  command runs (retried after %lld ms), ours lets it wait; ippeveprinter keeps each job's files\n",
                seconds, seconds * loads[2].round_scale, ours_core, theirs_core, client_core,
                static_cast<long long>(busy_pause.count()));
    for (const workload& w : loads) {
      if (status == 2) break;
      std::printf("  %-31s IPP answer: ours %zu bytes, ippeveprinter %zu bytes\n", w.name,
                  answer_size(ours_port, w.ours), answer_size(theirs_port, w.theirs));
      for (const int clients : {1, 50}) {
        if (!alive(ours, "our server") || !alive(theirs, "ippeveprinter")) {
          status = 2;
          break;
        }
        tally ours_tally, theirs_tally;
        int crashes = 0;
        // ippeveprinter now and then dies of a segmentation fault under this load (CUPS
        // 2.4.2): it is started again and the round measured anew, and the output says so.
        // A round in which it died counts for nothing, its failed requests included.
        const auto theirs_round = [&] {
          for (;;) {
            tally round;
            const double r = rate(theirs_port, w.theirs, clients, seconds * w.round_scale, round);
            const bool up = alive(theirs, "ippeveprinter");
            if (up || crashes == max_restarts) {
              if (!up) theirs = 0;
              theirs_tally.done += round.done;
              theirs_tally.busy += round.busy;
              theirs_tally.failed += round.failed;
              return r;
            }
            ++crashes;
            theirs = start_theirs(theirs_core, theirs_dir, theirs_port);
            answer_size(theirs_port, loads[0].theirs);
          }
        };
        const auto r = bench::paired_rounds(
            rounds, warm_up,
            [&] { return rate(ours_port, w.ours, clients, seconds * w.round_scale, ours_tally); }, theirs_round);
        std::printf("  %-31s %2d clients: ours %8.0f/s  ippeveprinter %8.0f/s  %s\n", w.name, clients,
                    r[0].ours, r[0].reference, bench::describe(r[0]).c_str());
        std::printf("  %-31s %11s ok/busy/failed: ours %ld/%ld/%ld  ippeveprinter %ld/%ld/%ld\n", "", "",
                    ours_tally.done, ours_tally.busy, ours_tally.failed, theirs_tally.done, theirs_tally.busy,
                    theirs_tally.failed);
        if (crashes != 0) {
          std::printf("  %-31s %11s ippeveprinter stopped %d time(s): restarted, those rounds measured anew\n", "", "",
                      crashes);
        }
        if (ours_tally.failed != 0 || theirs_tally.failed != 0) status = 1;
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
