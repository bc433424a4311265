// TLS through our filter against OpenSSL on its own, on loopback, in the same run, in
// alternating paired rounds (ours, reference, ours, ...) after a warm-up pair; the median
// ratio of the pairs (ours / openssl) is printed with its range; above 1 would mean faster.
// - handshakes per second: `openssl s_time -new` against our server filter (accepted
//   sockets that push a server-role filter), then against `openssl s_server`; either server
//   on the same one core, s_time on another;
// - bulk throughput: 64 MiB from a client filter to a server filter over a loopback
//   connection, both ends on one thread on one core, against the same transfer done by a
//   single-threaded loop of bare OpenSSL of the same shape on the same core (see
//   openssl_bulk_mb_per_second).
// Both sides use the same certificate, key, protocol and suites.

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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

#include "bench_support.h"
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

constexpr int handshake_seconds = 2;
constexpr int handshake_rounds = 5;
constexpr int bulk_rounds = 9;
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
      loop().dispatch([] {});  // wakes wait()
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
  // Turns the loop until the child has exited (a minute at most). It blocks between events
  // rather than polling: a polling wait took half the core that s_server shares with it.
  void wait() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The timer outlives this call: it wakes the loop at the limit and flags a shared bool.
    auto late = std::make_shared<bool>(false);
    loop().schedule_oneshot_timer(60 * 1000, [late](kavrone::runloop::event*) { *late = true; });
    while (!done_ && !*late && std::chrono::steady_clock::now() < limit) loop().run(kavrone::runloop::once);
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
      owned->push(tls::filter::create(tls::role_t::server, kavrone::tls::verify::none()));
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
  child timer(bench::on_core(bench::core(1), {"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port),
                                               "-new", "-time", std::to_string(handshake_seconds)}));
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
  client.push(tls::filter::create(tls::role_t::client, kavrone::tls::verify::none()));
  client.set_recv_handler([](error_t, buffer&) {});
  std::vector<std::uint8_t> chunk(chunk_size);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::uint64_t sent = 0;
  while (server.received < bulk_bytes) {
    // Keeps a bounded amount in flight.
    while (sent < bulk_bytes && sent - server.received < 4 * 1024 * 1024) {
      // Borrowed, not copied, as the reference's SSL_write reads it in place.
      client.send(buffer(chunk.data(), chunk.size(), chunk.size(), buffer::no_delete), nullptr);
      sent += chunk.size();
    }
    loop().run(kavrone::runloop::once);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - server.first_arrival).count();
  client.close();
  return (server.received - server.first_size) / 1e6 / seconds;
}

// --- the bulk reference: OpenSSL on its own ---------------------------------------------

// The same shape as ours with nothing of ours in it: two OpenSSL connections on memory
// BIOs, pumped through one non-blocking loopback TCP connection by a poll() loop on this
// thread, 64 KiB plaintext writes with at most 4 MiB in flight, reads of 64 KiB from the
// socket. What ours does and this does not: the event loop, the socket and filter objects,
// the plaintext handed over in a buffer of its own per read.

struct unique_fd {
  explicit unique_fd(int f = -1) : fd(f) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

struct ssl_ctx_free {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct ssl_free {
  void operator()(SSL* s) const { SSL_free(s); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free>;

class openssl_end {
public:
  openssl_end(SSL_CTX* ctx, int fd, bool server) : fd_(fd), ssl_(SSL_new(ctx)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);  // the connection owns both
    if (server) {
      SSL_set_accept_state(ssl_.get());
    } else {
      SSL_set_connect_state(ssl_.get());
    }
    read_buffer_.resize(chunk_size);
  }
  SSL* ssl() const { return ssl_.get(); }
  int fd() const { return fd_.fd; }
  bool has_output() const { return sent_ < outgoing_.size() || BIO_ctrl_pending(out_) > 0; }

  // The cipher text the connection made, to the socket until it would block.
  bool flush() {
    bool progress = false;
    for (;;) {
      if (sent_ == outgoing_.size()) {
        outgoing_.clear();
        sent_ = 0;
        const std::size_t pending = BIO_ctrl_pending(out_);
        if (pending == 0) return progress;
        outgoing_.resize(pending);
        const int n = BIO_read(out_, outgoing_.data(), static_cast<int>(pending));
        outgoing_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      }
      const ssize_t n = ::send(fd_.fd, outgoing_.data() + sent_, outgoing_.size() - sent_, MSG_NOSIGNAL);
      if (n <= 0) return progress;
      sent_ += static_cast<std::size_t>(n);
      progress = true;
    }
  }

  // What the socket holds, into the connection, and the plaintext out of it (counted).
  bool fill() {
    bool progress = false;
    for (;;) {
      const ssize_t n = ::recv(fd_.fd, read_buffer_.data(), read_buffer_.size(), 0);
      if (n <= 0) break;
      BIO_write(in_, read_buffer_.data(), static_cast<int>(n));
      progress = true;
      int r = 0;
      while ((r = SSL_read(ssl_.get(), read_buffer_.data(), static_cast<int>(read_buffer_.size()))) > 0) {
        if (received == 0) {
          first_arrival = std::chrono::steady_clock::now();
          first_size = static_cast<std::uint64_t>(r);
        }
        received += static_cast<std::uint64_t>(r);
      }
    }
    return progress;
  }

  std::uint64_t received = 0;
  std::chrono::steady_clock::time_point first_arrival;
  std::uint64_t first_size = 0;

private:
  unique_fd fd_;
  std::unique_ptr<SSL, ssl_free> ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::vector<char> outgoing_;
  std::size_t sent_ = 0;
  std::vector<char> read_buffer_;
};

// Waits until either end can move on.
void wait_for(const openssl_end& a, const openssl_end& b) {
  pollfd fds[2] = {{a.fd(), static_cast<short>(POLLIN | (a.has_output() ? POLLOUT : 0)), 0},
                   {b.fd(), static_cast<short>(POLLIN | (b.has_output() ? POLLOUT : 0)), 0}};
  ::poll(fds, 2, 1000);
}

// A connected pair of non-blocking loopback TCP sockets (client, server).
bool loopback_pair(int& client, int& server) {
  unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof where;
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listener.fd, 1) != 0 || ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    return false;
  }
  client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return false;
  server = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (server < 0) return false;
  return ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK) == 0;
}

struct openssl_contexts {
  ctx_ptr client{SSL_CTX_new(TLS_client_method())};
  ctx_ptr server{SSL_CTX_new(TLS_server_method())};
  bool ok = false;

  // As our filter's contexts: TLS 1.2 at least, the library's default TLS 1.3 suites, the
  // server's TLS 1.2 suites in its own order, no verification of the peer.
  explicit openssl_contexts(const std::string& identity) {
    if (!client || !server) return;
    for (SSL_CTX* c : {client.get(), server.get()}) {
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    }
    SSL_CTX_set_cipher_list(server.get(), "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES:!aNULL:!eNULL");
    SSL_CTX_set_options(server.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    ok = SSL_CTX_use_certificate_chain_file(server.get(), identity.c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(server.get(), identity.c_str(), SSL_FILETYPE_PEM) == 1;
  }
};

std::string reference_suite;  // what the reference negotiated, for the report

double openssl_bulk_mb_per_second(const openssl_contexts& contexts) {
  int client_fd = -1, server_fd = -1;
  if (!contexts.ok || !loopback_pair(client_fd, server_fd)) {
    if (client_fd >= 0) ::close(client_fd);
    return 0;
  }
  openssl_end client(contexts.client.get(), client_fd, false);
  openssl_end server(contexts.server.get(), server_fd, true);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!SSL_is_init_finished(client.ssl()) || !SSL_is_init_finished(server.ssl())) {
    if (std::chrono::steady_clock::now() > limit) return 0;
    SSL_do_handshake(client.ssl());
    SSL_do_handshake(server.ssl());
    bool progress = client.flush();
    progress = server.fill() || progress;
    progress = server.flush() || progress;
    progress = client.fill() || progress;
    if (!progress) wait_for(client, server);
  }
  reference_suite = SSL_get_cipher_name(client.ssl());
  std::vector<std::uint8_t> chunk(chunk_size);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::uint64_t sent = 0;
  while (server.received < bulk_bytes) {
    if (std::chrono::steady_clock::now() > limit) return 0;
    bool progress = false;
    while (sent < bulk_bytes && sent - server.received < 4 * 1024 * 1024) {
      if (SSL_write(client.ssl(), chunk.data(), static_cast<int>(chunk.size())) <= 0) return 0;
      sent += chunk.size();
      progress = true;
    }
    progress = client.flush() || progress;
    progress = server.fill() || progress;
    progress = server.flush() || progress;
    progress = client.fill() || progress;
    if (!progress) wait_for(client, server);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - server.first_arrival).count();
  return (server.received - server.first_size) / 1e6 / seconds;
}

}  // namespace

int main() {
  bench::steady_heap();
  // A reference child that goes away mid-transfer must not take the benchmark with it.
  ::signal(SIGPIPE, SIG_IGN);
  char dir[] = "/tmp/olvane-tls-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string identity = std::string(dir) + "/identity.pem";
  tls::set_identity_file(identity);
  if (tls::server_certificate_pem().empty()) return 1;  // writes the identity file

  // Our servers and both bulk transfers run on this thread, on the first core; s_server
  // gets that core too and s_time the second (children inherit this thread's core unless
  // told otherwise, which on_core does).
  const int cpu = bench::core(0);
  const bool pinned = bench::pin_thread(cpu);

  bench::paired handshakes;
  {
    tls_server ours;
    const std::uint16_t port = free_port();
    child reference(bench::on_core(cpu, {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", identity, "-key", identity}));
    reference.discard_text();
    wait_for_listener(port);
    handshakes = bench::paired_rounds(
                     handshake_rounds, 1, [&] { return handshakes_per_second(ours.port()); },
                     [&] { return handshakes_per_second(port); })
                     .front();
    reference.stop();
  }
  const openssl_contexts contexts(identity);
  const bench::paired bulk =
      bench::paired_rounds(bulk_rounds, 1, our_bulk_mb_per_second, [&] { return openssl_bulk_mb_per_second(contexts); })
          .front();

  std::printf("\nTLS over loopback, our filter against OpenSSL alone%s%s\n", pinned ? ", servers on core " : " (not pinned)",
              pinned ? std::to_string(cpu).c_str() : "");
  std::printf("(median of alternating paired rounds after a warm-up pair; ratio = ours / openssl, above 1 is faster):\n");
  std::printf("  %-16s ours %9.1f /s,   openssl s_server %9.1f /s,   %s\n", "handshakes", handshakes.ours,
              handshakes.reference, bench::describe(handshakes).c_str());
  if (bulk.reference >= 0.1) {
    std::printf("  %-16s ours %9.1f MB/s, openssl loop     %9.1f MB/s, %s\n", "bulk (64 MiB)", bulk.ours, bulk.reference,
                bench::describe(bulk).c_str());
  } else {
    std::printf("  %-16s ours %9.1f MB/s, openssl reference carried nothing (no ratio)\n", "bulk (64 MiB)", bulk.ours);
  }
  std::printf("  (handshakes: s_time on core %d; s_server answers it in its own process, ours on the run loop.\n"
              "   bulk: both ends of each side on one thread; the reference negotiated %s and does no event loop,\n"
              "   no socket or filter objects, no buffer per read)\n",
              bench::core(1), reference_suite.empty() ? "nothing" : reference_suite.c_str());
  ::unlink(identity.c_str());
  ::rmdir(dir);
  return 0;
}
