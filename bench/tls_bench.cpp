// TLS through our filter against the openssl tool, on loopback, in the same run:
// - handshakes per second: `openssl s_time -new` against our server filter (accepted
//   sockets that push a server-role filter), then against `openssl s_server`;
// - bulk throughput: 64 MiB from a client filter to a server filter over loopback sockets,
//   then the same amount downloaded by `curl -k` from `openssl s_server -WWW` (see
//   openssl_bulk_mb_per_second for why that reference).
// Both sides use the same certificate and key. Ratios are ours / openssl; above 1 would
// mean faster.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/acceptor.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "kavrone/tcp.h"
#include "kavrone/tls.h"

extern char** environ;

namespace {

using kavrone::buffer;
using kavrone::error_t;
namespace ip = kavrone::ip;
namespace tls = kavrone::tls;

constexpr int handshake_seconds = 5;
constexpr std::uint64_t bulk_bytes = 64 * 1024 * 1024;
constexpr std::uint64_t chunk_size = 64 * 1024;

kavrone::runloop& loop() { return kavrone::runloop::shared(); }

// A child with its standard output (and error) read on a thread of its own; the loop keeps
// turning on this thread meanwhile.
class child {
public:
  // Without `stdin_fd` the child reads a pipe that stays open, silent, until the child is
  // destroyed: s_server ends its session at the end of its standard input, so the
  // benchmark's own (a terminal, /dev/null) must not reach it.
  // `dir`, when given, is the child's working directory.
  explicit child(std::vector<std::string> args, int stdin_fd = -1, const std::string& dir = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    if (stdin_fd < 0) {
      int in[2];
      if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
      stdin_fd = in[0];
      idle_stdin_ = in[1];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (idle_stdin_ >= 0) ::close(stdin_fd);
    reader_ = std::thread([this, fd = out[0]] {
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes_ += static_cast<std::uint64_t>(n);
        if (keep_text_) text_.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      done_ = true;
    });
  }
  ~child() {
    if (!done_) ::kill(pid_, SIGKILL);
    reader_.join();
    if (idle_stdin_ >= 0) ::close(idle_stdin_);
  }
  void stop() {
    if (!done_) ::kill(pid_, SIGTERM);
  }
  // Turns the loop until the child has exited (a minute at most).
  void wait() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done_ && std::chrono::steady_clock::now() < limit) loop().run(kavrone::runloop::nowait);
    if (!done_) ::kill(pid_, SIGKILL);
    while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool done() const { return done_; }
  std::uint64_t bytes() const { return bytes_; }
  const std::string& text() const { return text_; }  // after wait()
  void discard_text() { keep_text_ = false; }

private:
  pid_t pid_ = 0;
  int idle_stdin_ = -1;  // the write end of a silent standard input
  std::thread reader_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> keep_text_{true};
  std::string text_;
};

// Accepted sockets push a server filter and count what arrives.
struct tls_server {
  tls_server() {
    bool bound = false;
    acceptor.bind(ip::endpoint(ip::address::v4_loopback(), 0), [&](error_t) { bound = true; });
    while (!bound) loop().run(kavrone::runloop::once);
    acceptor.accept(ip::tcp::acceptor::default_backlog, [this](error_t status, ip::tcp::socket s) {
      if (status != error_t::ok) return;
      auto owned = std::make_shared<ip::tcp::socket>(std::move(s));
      owned->push(tls::filter::create(tls::role_t::server));
      std::weak_ptr<ip::tcp::socket> weak = owned;
      owned->set_recv_handler([this, weak](error_t st, buffer& b) {
        if (st == error_t::ok) {
          if (received == 0) {
            first_arrival = std::chrono::steady_clock::now();
            first_size = b.size();
          }
          received += b.size();
          return;
        }
        if (auto s = weak.lock()) {
          s->close();
          sockets.erase(s.get());
        }
      });
      sockets.emplace(owned.get(), owned);
    });
  }
  std::uint16_t port() const { return acceptor.name().port; }
  ip::tcp::acceptor acceptor;
  std::map<ip::tcp::socket*, std::shared_ptr<ip::tcp::socket>> sockets;
  std::uint64_t received = 0;
  // When the first plaintext arrived, and how much: the rate counts from there, so that
  // neither side's connection set-up nor handshake is part of its bulk figure.
  std::chrono::steady_clock::time_point first_arrival;
  std::uint64_t first_size = 0;
};

std::uint16_t free_port() {
  tls_server probe;
  return probe.port();
}

double handshakes_per_second(std::uint16_t port) {
  child timer({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port), "-new", "-time",
               std::to_string(handshake_seconds)});
  timer.wait();
  std::smatch m;
  const std::string& text = timer.text();
  if (!std::regex_search(text, m, std::regex(R"((\d+) connections in (\d+) real seconds)"))) {
    std::fprintf(stderr, "s_time said:\n%s\n", text.c_str());
    return 0;
  }
  return std::stod(m[1].str()) / std::max(1.0, std::stod(m[2].str()));
}

// Waits until something listens on the port.
void wait_for_listener(std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    ip::tcp::socket probe;
    bool done = false;
    error_t result = error_t::network_error;
    probe.connect(ip::endpoint(ip::address::v4_loopback(), port), [&](error_t s) {
      result = s;
      done = true;
    });
    while (!done) loop().run(kavrone::runloop::once);
    if (result == error_t::ok) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

double our_bulk_mb_per_second() {
  tls_server server;
  ip::tcp::socket client;
  bool connected = false;
  client.connect(ip::endpoint(ip::address::v4_loopback(), server.port()), [&](error_t) { connected = true; });
  while (!connected) loop().run(kavrone::runloop::once);
  client.push(tls::filter::create(tls::role_t::client));
  client.set_recv_handler([](error_t, buffer&) {});
  std::vector<std::uint8_t> chunk(chunk_size);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::uint64_t sent = 0;
  while (server.received < bulk_bytes) {
    // Keeps a bounded amount in flight.
    while (sent < bulk_bytes && sent - server.received < 4 * 1024 * 1024) {
      client.send(buffer(chunk.data(), chunk.size(), chunk.size()), nullptr);
      sent += chunk.size();
    }
    loop().run(kavrone::runloop::once);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - server.first_arrival).count();
  client.close();
  return (server.received - server.first_size) / 1e6 / seconds;
}

// The reference: `openssl s_server -WWW` serves a file of bulk_bytes from the identity's
// folder and `curl -k` downloads it to /dev/null. Both ends then move full 16 KiB records,
// as our filters do; `s_client` fed from a pipe was no fair reference, since it reads its
// input 8 KiB at a time and writes a record for each read. The download runs server to
// client, the opposite way to ours; the record work is the same both ways. curl's own
// first-byte and end times give the rate, so that set-up and handshake stay out of it as
// in ours. Two downloads, the better one counts.
double openssl_bulk_mb_per_second(const std::string& dir, const std::string& identity) {
  const std::string file = dir + "/bulk.bin";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    std::vector<char> chunk(chunk_size, 'x');
    for (std::uint64_t done = 0; done < bulk_bytes; done += chunk_size) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    }
    ::close(fd);
  }
  const std::uint16_t port = free_port();
  child server({"openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                identity, "-key", identity},
               -1, dir);
  server.discard_text();
  wait_for_listener(port);
  double best = 0;
  for (int run = 0; run < 2; ++run) {
    child client({"curl", "-sk", "--max-time", "10", "-o", "/dev/null", "-w",
                  "%{size_download} %{time_starttransfer} %{time_total}\n",
                  "https://127.0.0.1:" + std::to_string(port) + "/bulk.bin"});
    client.wait();
    std::smatch m;
    const std::string& text = client.text();
    if (!std::regex_search(text, m, std::regex(R"((\d+) ([\d.]+) ([\d.]+))"))) {
      std::fprintf(stderr, "curl said:\n%s\n", text.c_str());
      continue;
    }
    const double got = std::stod(m[1].str());
    const double seconds = std::stod(m[3].str()) - std::stod(m[2].str());
    if (got < bulk_bytes) {
      std::fprintf(stderr, "curl received %.0f of %llu bytes\n", got, static_cast<unsigned long long>(bulk_bytes));
    }
    if (seconds > 0) best = std::max(best, got / 1e6 / seconds);
  }
  server.stop();
  ::unlink(file.c_str());
  return best;
}

}  // namespace

int main() {
  // A reference child that goes away mid-transfer must not take the benchmark with it.
  ::signal(SIGPIPE, SIG_IGN);
  char dir[] = "/tmp/olvane-tls-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string identity = std::string(dir) + "/identity.pem";
  tls::set_identity_file(identity);
  if (tls::server_certificate_pem().empty()) return 1;  // writes the identity file

  double ours_hs = 0, openssl_hs = 0;
  {
    tls_server server;
    ours_hs = handshakes_per_second(server.port());
  }
  {
    const std::uint16_t port = free_port();
    child server({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                  identity, "-key", identity});
    server.discard_text();
    wait_for_listener(port);
    openssl_hs = handshakes_per_second(port);
    server.stop();
  }
  const double ours_bulk = our_bulk_mb_per_second();
  const double openssl_bulk = openssl_bulk_mb_per_second(dir, identity);

  std::printf("\nTLS over loopback, our filter against the openssl tool (ratio = ours / openssl):\n");
  std::printf("  %-22s ours %9.1f /s,   openssl %9.1f /s,   ratio %.2f\n", "handshakes", ours_hs, openssl_hs,
              openssl_hs > 0 ? ours_hs / openssl_hs : 0.0);
  if (openssl_bulk >= 0.1) {
    std::printf("  %-22s ours %9.1f MB/s, openssl %9.1f MB/s, ratio %.2f\n", "bulk (64 MiB)", ours_bulk,
                openssl_bulk, ours_bulk / openssl_bulk);
  } else {
    std::printf("  %-22s ours %9.1f MB/s, openssl reference carried nothing (no ratio)\n", "bulk (64 MiB)", ours_bulk);
  }
  std::printf("  (s_server answers the handshake timer in its own process; ours shares the run loop\n"
              "   with the timer's peer only through the socket)\n");
  ::unlink(identity.c_str());
  ::rmdir(dir);
  return 0;
}
