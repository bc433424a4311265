// The TLS filter: its pending lists, two filters talking over memory, certificate digests and
// pinned clients, the certificate it makes (checked with the openssl tool), the installation's
// identity file, installed chains, failures, and real peers (openssl s_client and s_server,
// gnutls-cli) over loopback.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/ktls_filter.h"
#include "kavrone/log.h"
#include "kavrone/tls.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "tcp_support.h"

namespace {

using kavrone::buffer;
using kavrone::error_t;
using kavrone::tls::role_t;
using kavrone::tls::tls_filter_impl;
using state_t = kavrone::stream::filter::state_t;
using namespace std::chrono_literals;
namespace test = kavrone::test;

std::string as_text(const buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
std::string joined(const std::vector<buffer>& list) {
  std::string s;
  for (const auto& b : list) s += as_text(b);
  return s;
}

// The tests' folders, removed with their contents.
struct temp_dir : test::temp_dir {
  temp_dir() : test::temp_dir("kavrone-tls-") {}
};

void write_file(const std::string& file, const std::string& bytes) {
  std::ofstream f(file, std::ios::binary);
  f << bytes;
}
std::string read_file(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
buffer file_buffer(const std::string& file) { return buffer(read_file(file)); }

// Every test process starts with its identity file in a folder of its own.
class identity_environment : public ::testing::Environment {
public:
  void SetUp() override {
    dir_ = std::make_unique<temp_dir>();
    kavrone::tls::set_identity_file(dir_->path() + "/default/identity.pem");
  }
  void TearDown() override { dir_.reset(); }

private:
  std::unique_ptr<temp_dir> dir_;
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new identity_environment);

// A program run with an argument vector, standard input given, standard output and error
// collected, stopped after a time-out so that a test never hangs on a peer.
struct peer_result {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string output;
};

class peer {
public:
  explicit peer(std::vector<std::string> args, std::string input = {}, bool close_input = true) {
    const test::spawned child = test::spawn(std::move(args), true, true);
    pid_ = child.pid;
    input_fd_ = child.input;
    if (!input.empty()) (void)!::write(input_fd_, input.data(), input.size());
    if (close_input) close_input_now();
    reader_ = std::thread([this, fd = child.output] {
      test::read_until_end(fd, [this](std::string_view chunk) {
        std::lock_guard lock(mutex_);
        output_ += chunk;
      });
      ::close(fd);
      status_ = test::wait_status(pid_);
      done_ = true;
    });
  }
  ~peer() {
    if (!done_) ::kill(pid_, SIGKILL);
    reader_.join();
    close_input_now();
  }
  void close_input_now() {
    if (input_fd_ >= 0) ::close(input_fd_);
    input_fd_ = -1;
  }
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }
  bool done() const { return done_; }
  // Pumps the run loop until the program exits; kills it after the limit.
  peer_result wait(std::chrono::milliseconds limit = 60s) {
    if (!test::pump_until([this] { return done_.load(); }, limit, kavrone::runloop::nowait)) ::kill(pid_, SIGKILL);
    while (!done_) std::this_thread::sleep_for(1ms);
    return {status_, output()};
  }
  void stop() {
    if (!done_) ::kill(pid_, SIGTERM);
  }

private:
  pid_t pid_ = 0;
  int input_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string output_;
  std::atomic<bool> done_{false};
  std::atomic<int> status_{-1};
};

// Two filters over memory: each call's output goes straight to the other side.
struct memory_pair {
  std::unique_ptr<kavrone::tls::filter> client = kavrone::tls::filter::create(role_t::client, kavrone::tls::verify::none());
  std::unique_ptr<kavrone::tls::filter> server = kavrone::tls::filter::create(role_t::server, kavrone::tls::verify::none());
  std::string client_got, server_got;
  state_t last_client = state_t::connected, last_server = state_t::connected;

  // Hands `bytes` to one side; its output travels back and forth until nothing moves.
  void deliver(bool to_server, buffer bytes) {
    while (bytes.size() > 0) {
      auto& f = to_server ? *server : *client;
      std::vector<buffer> in;
      in.push_back(std::move(bytes));
      buffer out;
      std::vector<buffer> delivered;
      (to_server ? last_server : last_client) = f.recv(in, out, delivered);
      (to_server ? server_got : client_got) += joined(delivered);
      bytes = std::move(out);
      to_server = !to_server;
    }
  }
  void send(bool from_client, const std::string& text) {
    buffer in(text);
    buffer out;
    (from_client ? last_client : last_server) = (from_client ? *client : *server).send(in, out);
    deliver(from_client, std::move(out));
  }
};

// ---------------------------------------------------------------------------------------
// pending lists

TEST(TlsPendingList, ConsumedByteByByte) {
  tls_filter_impl::list_t list;
  std::uint8_t bytes[10];
  for (int i = 0; i < 10; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  list.emplace_back(bytes, 10, 10);
  for (std::uint64_t k = 1; k < 10; ++k) {
    tls_filter_impl::consume_front(list, 1);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list.front().size(), 10 - k);
    EXPECT_EQ(list.front().capacity(), 10u);
    for (std::uint64_t i = 0; i < 10 - k; ++i) EXPECT_EQ(list.front().data()[i], i + k);
  }
  tls_filter_impl::consume_front(list, 1);
  EXPECT_TRUE(list.empty());
}

TEST(TlsPendingList, BufferValidity) {
  test::log_capture log;
  const buffer ten(std::string(10, 'x'));
  const buffer empty;
  const buffer allocated_but_empty(std::uint64_t{16});
  struct {
    const buffer* b;
    bool valid;
  } cases[] = {{nullptr, false}, {&empty, false}, {&allocated_but_empty, false}, {&ten, true}};
  for (const auto& c : cases) EXPECT_EQ(tls_filter_impl::is_buffer_valid("m_pending_read_list", c.b), c.valid);
  EXPECT_EQ(log.errors().size(), 3u);
  EXPECT_TRUE(log.contains("caught bad buffer in m_pending_read_list ("));
  EXPECT_EQ(tls_filter_impl::pending_write_list_name(), "m_pending_write_list");
  EXPECT_EQ(tls_filter_impl::pending_read_list_name(), "m_pending_read_list");
}

// ---------------------------------------------------------------------------------------
// two filters over memory

TEST(TlsMemory, EmptyInputsProduceNothing) {
  auto f = kavrone::tls::filter::create(role_t::client, kavrone::tls::verify::none());
  EXPECT_EQ(f->name(), "tls");
  buffer in, out;
  EXPECT_EQ(f->send(in, out), state_t::connected);
  EXPECT_EQ(out.size(), 0u);
  std::vector<buffer> list(3), delivered;
  EXPECT_EQ(f->recv(list, out, delivered), state_t::connected);
  EXPECT_EQ(out.size(), 0u);
  EXPECT_TRUE(delivered.empty());
  // Nothing sent yet: an idle client is not a stalled handshake.
  EXPECT_EQ(f->state(), state_t::connected);
}

TEST(TlsMemory, RequestWaitsForTheHandshake) {
  memory_pair p;
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  buffer in(request), hello;
  EXPECT_EQ(p.client->send(in, hello), state_t::connected);
  // A handshake record (22), TLS major version 3, and nothing of the request in clear.
  ASSERT_GT(hello.size(), 5u);
  EXPECT_EQ(hello.data()[0], 22);
  EXPECT_EQ(hello.data()[1], 3);
  EXPECT_EQ(as_text(hello).find("GET"), std::string::npos);
  EXPECT_EQ(p.client->state(), state_t::handshaking);

  // The server's answer completes the handshake; the request leaves in that same call.
  std::vector<buffer> in_list;
  in_list.push_back(std::move(hello));
  buffer server_flight;
  std::vector<buffer> delivered;
  EXPECT_EQ(p.server->recv(in_list, server_flight, delivered), state_t::connected);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(p.server->state(), state_t::handshaking);
  p.deliver(false, std::move(server_flight));
  EXPECT_EQ(p.server_got, request);
  EXPECT_EQ(p.client->state(), state_t::connected);
  EXPECT_EQ(p.server->state(), state_t::connected);

  p.send(false, "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(p.client_got, "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(p.last_client, state_t::connected);
  EXPECT_EQ(p.last_server, state_t::connected);
}

TEST(TlsMemory, LargeTransfersAndReset) {
  memory_pair p;
  const std::string big = test::generated_bytes(1 << 20);
  p.send(true, big);
  EXPECT_EQ(p.server_got, big);
  p.send(false, big);
  EXPECT_EQ(p.client_got, big);

  // After a reset both start a fresh handshake.
  p.client->reset();
  p.server->reset();
  EXPECT_EQ(p.client->state(), state_t::connected);  // until its next send
  EXPECT_EQ(p.server->state(), state_t::handshaking);
  p.server_got.clear();
  p.send(true, "again");
  EXPECT_EQ(p.server_got, "again");
}

TEST(TlsMemory, ServersPresentOneCertificate) {
  const std::string first = kavrone::tls::server_certificate_pem();
  ASSERT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos);
  auto a = kavrone::tls::filter::create(role_t::server, kavrone::tls::verify::none());
  auto b = kavrone::tls::filter::create(role_t::server, kavrone::tls::verify::none());
  EXPECT_EQ(kavrone::tls::server_certificate_pem(), first);
}

// ---------------------------------------------------------------------------------------
// certificate digests and pins

// What the openssl tool and sha256sum make of a PEM certificate: the DER's SHA-256 in hex,
// and its end of validity in seconds since 1970.
struct tool_view {
  std::string sha256;
  std::int64_t not_after = 0;
};
tool_view tool_view_of(const temp_dir& dir, const std::string& pem) {
  const std::string pem_file = dir.path() + "/viewed.pem", der_file = dir.path() + "/viewed.der";
  write_file(pem_file, pem);
  test::run_peer({"openssl", "x509", "-in", pem_file, "-outform", "DER", "-out", der_file});
  tool_view v;
  v.sha256 = test::run_peer({"sha256sum", der_file}).substr(0, 64);
  const std::string end = test::run_peer({"openssl", "x509", "-in", pem_file, "-noout", "-enddate"});
  std::tm tm{};
  if (::strptime(end.c_str(), "notAfter=%b %d %H:%M:%S %Y GMT", &tm) != nullptr) v.not_after = ::timegm(&tm);
  return v;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(TlsDigest, Sha256HexAndPinNormalisation) {
  EXPECT_EQ(kavrone::tls::sha256_hex(buffer()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(kavrone::tls::sha256_hex(buffer(std::string("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct {
    std::string given;
    std::string kept;
  } cases[] = {
      {digest, digest},
      {upper(digest), digest},
      {"", ""},
      {digest.substr(1), ""},
      {digest + "0", ""},
      {"g" + digest.substr(1), ""},
      {digest.substr(0, 63) + " ", ""},
  };
  for (const auto& c : cases) {
    const auto v = kavrone::tls::verify::pinned(c.given);
    EXPECT_EQ(v.mode, kavrone::tls::verify::mode_t::pinned) << c.given;
    EXPECT_EQ(v.sha256, c.kept) << c.given;
  }
  EXPECT_EQ(kavrone::tls::verify::none().mode, kavrone::tls::verify::mode_t::none);
}

TEST(TlsDigest, BothEndsNameTheServersCertificate) {
  temp_dir dir;
  const tool_view tool = tool_view_of(dir, kavrone::tls::server_certificate_pem());
  ASSERT_EQ(tool.sha256.size(), 64u);
  EXPECT_EQ(kavrone::tls::server_certificate_sha256(), tool.sha256);

  memory_pair p;
  for (const auto* f : {p.client.get(), p.server.get()}) {
    EXPECT_EQ(f->peer_certificate_sha256(), "");
    EXPECT_EQ(f->own_certificate_sha256(), "");
    EXPECT_EQ(f->peer_certificate().size(), 0u);
    EXPECT_EQ(f->peer_certificate_not_after(), 0);
  }
  p.send(true, "hello");
  ASSERT_EQ(p.server_got, "hello");
  EXPECT_EQ(p.client->peer_certificate_sha256(), tool.sha256);
  EXPECT_EQ(p.server->own_certificate_sha256(), tool.sha256);
  EXPECT_EQ(kavrone::tls::sha256_hex(p.client->peer_certificate()), tool.sha256);
  EXPECT_EQ(p.client->peer_certificate_not_after(), tool.not_after);
  // Clients present no certificate, and a client presents none of its own.
  EXPECT_EQ(p.server->peer_certificate_sha256(), "");
  EXPECT_EQ(p.client->own_certificate_sha256(), "");
  EXPECT_FALSE(p.client->pin_refused());

  p.client->reset();
  p.server->reset();
  EXPECT_EQ(p.client->peer_certificate_sha256(), "");
  EXPECT_EQ(p.client->peer_certificate().size(), 0u);
  EXPECT_EQ(p.server->own_certificate_sha256(), "");
}

TEST(TlsDigest, PinnedClientOverMemory) {
  temp_dir dir;
  const tool_view tool = tool_view_of(dir, kavrone::tls::server_certificate_pem());
  const std::string wrong = kavrone::tls::sha256_hex(buffer(std::string("another certificate")));
  struct {
    const char* name;
    std::string pin;
    bool accepted;
    const char* pinned_shown;  // in the warning; null: the pin itself
  } cases[] = {
      {"right", tool.sha256, true, nullptr},
      {"right in upper case", upper(tool.sha256), true, nullptr},
      {"wrong", wrong, false, nullptr},
      {"malformed", "not a digest", false, "(no valid digest)"},
      {"empty", "", false, "(no valid digest)"},
  };
  const std::string request = "GET /secret HTTP/1.1\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::log_capture log;
    memory_pair p;
    p.client = kavrone::tls::filter::create(role_t::client, kavrone::tls::verify::pinned(c.pin));
    // Queued before the handshake: it may leave only once the server is the pinned one.
    p.send(true, request);
    EXPECT_EQ(p.client->pin_refused(), !c.accepted);
    // What the handshake met is known either way.
    EXPECT_EQ(kavrone::tls::sha256_hex(p.client->peer_certificate()), tool.sha256);
    EXPECT_EQ(p.client->peer_certificate_not_after(), tool.not_after);
    if (c.accepted) {
      EXPECT_EQ(p.server_got, request);
      EXPECT_EQ(p.client->state(), state_t::connected);
      EXPECT_EQ(p.client->peer_certificate_sha256(), tool.sha256);
      p.send(false, "answer");
      EXPECT_EQ(p.client_got, "answer");
      EXPECT_TRUE(log.texts(kavrone::log::warning).empty());
      EXPECT_TRUE(log.errors().empty());
      continue;
    }
    EXPECT_EQ(p.server_got, "");
    EXPECT_EQ(p.client->state(), state_t::error);
    EXPECT_EQ(p.last_client, state_t::error);
    EXPECT_EQ(p.client->peer_certificate_sha256(), "");  // the handshake never finished
    const auto warnings = log.texts(kavrone::log::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings.front().find("TLS peer certificate " + tool.sha256 + " does not match the pinned " +
                                    (c.pinned_shown ? c.pinned_shown : c.pin)),
              std::string::npos)
        << warnings.front();
    // The refusal is the client's only line; the server reads our alert.
    for (const auto& e : log.errors()) EXPECT_NE(e.find("alert bad certificate"), std::string::npos) << e;
    buffer more("more"), out;
    EXPECT_EQ(p.client->send(more, out), state_t::error);
    EXPECT_EQ(out.size(), 0u);

    // A reset forgets the refusal and what was met.
    p.client->reset();
    EXPECT_FALSE(p.client->pin_refused());
    EXPECT_EQ(p.client->peer_certificate().size(), 0u);
    EXPECT_EQ(p.client->peer_certificate_not_after(), 0);
  }
}

TEST(TlsDigest, ServerRoleIgnoresAPin) {
  test::log_capture log;
  memory_pair p;
  p.server = kavrone::tls::filter::create(role_t::server, kavrone::tls::verify::pinned(std::string(64, 'a')));
  EXPECT_EQ(log.errors().size(), 1u);
  EXPECT_TRUE(log.contains("its pinned mode is ignored"));
  p.send(true, "hello");
  EXPECT_EQ(p.server_got, "hello");
}

// A session keeps naming the certificate it presented, while the process has moved on.
TEST(TlsDigest, SessionKeepsItsCertificateAcrossAnInstall) {
  const std::string before = kavrone::tls::server_certificate_sha256();
  ASSERT_EQ(before.size(), 64u);
  memory_pair old_session;
  auto made = kavrone::tls::make_certificate(2048, 30);
  ASSERT_TRUE(made);
  const std::string installed = kavrone::tls::sha256_hex(made.get().chain.front());
  ASSERT_NE(installed, before);
  ASSERT_EQ(kavrone::tls::use_server_cert(made.get().chain, made.get().key), error_t::ok);
  EXPECT_EQ(kavrone::tls::server_certificate_sha256(), installed);

  old_session.send(true, "hello");
  ASSERT_EQ(old_session.server_got, "hello");
  EXPECT_EQ(old_session.server->own_certificate_sha256(), before);
  EXPECT_EQ(old_session.client->peer_certificate_sha256(), before);

  memory_pair new_session;
  new_session.send(true, "hello");
  EXPECT_EQ(new_session.server->own_certificate_sha256(), installed);
  EXPECT_EQ(new_session.client->peer_certificate_sha256(), installed);

  // Forgetting the installed chain brings the installation's identity back.
  kavrone::tls::forget_server_identity();
  EXPECT_EQ(kavrone::tls::server_certificate_sha256(), before);
}

// ---------------------------------------------------------------------------------------
// failures

TEST(TlsFailure, GarbageIsFatalOnceWithAnAlert) {
  test::log_capture log;
  auto server = kavrone::tls::filter::create(role_t::server, kavrone::tls::verify::none());
  // A handshake record whose message is of no known type.
  const std::uint8_t garbage[] = {22, 3, 1, 0, 4, 99, 0, 0, 0};
  std::vector<buffer> in;
  in.emplace_back(garbage, sizeof garbage, sizeof garbage);
  buffer out;
  std::vector<buffer> delivered;
  EXPECT_EQ(server->recv(in, out, delivered), state_t::error);
  EXPECT_TRUE(delivered.empty());
  ASSERT_GT(out.size(), 0u);
  EXPECT_EQ(out.data()[0], 21);  // an alert record
  EXPECT_EQ(server->state(), state_t::error);
  in.clear();
  in.emplace_back(std::string("more"));
  EXPECT_EQ(server->recv(in, out, delivered), state_t::error);
  buffer more("data");
  EXPECT_EQ(server->send(more, out), state_t::error);
  EXPECT_EQ(log.errors().size(), 1u);
  EXPECT_TRUE(log.contains("TLS read failed"));
  EXPECT_TRUE(log.contains("unexpected message"));

  server->reset();
  EXPECT_EQ(server->state(), state_t::handshaking);
}

TEST(TlsFailure, ClientGetsAnAlertInsteadOfAServerHello) {
  test::log_capture log;
  auto client = kavrone::tls::filter::create(role_t::client, kavrone::tls::verify::none());
  buffer request("hello"), hello;
  client->send(request, hello);
  // A fatal handshake_failure alert.
  const std::uint8_t alert[] = {21, 3, 3, 0, 2, 2, 40};
  std::vector<buffer> in;
  in.emplace_back(alert, sizeof alert, sizeof alert);
  buffer out;
  std::vector<buffer> delivered;
  EXPECT_EQ(client->recv(in, out, delivered), state_t::error);
  EXPECT_EQ(client->state(), state_t::error);
  EXPECT_EQ(log.errors().size(), 1u);
  EXPECT_TRUE(log.contains("alert"));
}

TEST(TlsFailure, HalfAHandshakeStaysHandshaking) {
  memory_pair p;
  buffer in("x"), hello;
  p.client->send(in, hello);
  std::vector<buffer> list;
  // Only part of the ClientHello arrives.
  list.emplace_back(hello.data(), hello.size() / 2, hello.size() / 2);
  buffer out;
  std::vector<buffer> delivered;
  EXPECT_EQ(p.server->recv(list, out, delivered), state_t::connected);
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(p.server->state(), state_t::handshaking);
}

// ---------------------------------------------------------------------------------------
// sockets over loopback

// Accepted sockets push a server filter and echo what they receive; `close_after_echo`
// closes each after its first echo has been written.
struct tls_echo_server {
  explicit tls_echo_server(bool close_after_echo = false) {
    listener.on_accept = [this, close_after_echo](kavrone::ip::tcp::socket& s) {
      s.push(kavrone::tls::filter::create(role_t::server, kavrone::tls::verify::none()));
      s.set_raw_recv_handler([this](error_t, buffer& b) { raw_bytes += b.size(); });
      s.set_recv_handler([this, &s, close_after_echo](error_t status, buffer& b) {
        if (status == error_t::eof) {
          ++eofs;
          s.close();
          return;
        }
        s.send(b, [&s, close_after_echo](error_t) {
          if (close_after_echo) s.close();
        });
      });
    };
  }
  std::string port() const { return std::to_string(listener.endpoint().port); }
  test::listener listener;
  int eofs = 0;
  std::uint64_t raw_bytes = 0;
};

TEST(TlsSocket, OurClientAgainstOurServer) {
  tls_echo_server server;
  kavrone::ip::tcp::socket client;
  ASSERT_EQ(test::connect(client, server.listener.endpoint()), error_t::ok);
  client.push(kavrone::tls::filter::create(role_t::client, kavrone::tls::verify::none()));
  test::received got;
  client.set_recv_handler(got.handler());
  const std::string payload = test::generated_bytes(300000);
  client.send(buffer(payload), nullptr);
  ASSERT_TRUE(test::pump_until([&] { return got.bytes.size() >= payload.size(); }));
  EXPECT_EQ(got.bytes, payload);
  EXPECT_EQ(client.find_filter("tls")->state(), state_t::connected);
  client.close();
  EXPECT_TRUE(test::pump_until([&] { return server.eofs == 1; }));
}

TEST(TlsSocket, GarbageEndsTheStream) {
  test::log_capture log;
  tls_echo_server server;
  kavrone::ip::tcp::socket client;
  ASSERT_EQ(test::connect(client, server.listener.endpoint()), error_t::ok);
  test::received got;
  client.set_recv_handler(got.handler());
  client.send(buffer(std::string("GET / HTTP/1.0\r\n\r\n")), nullptr);
  ASSERT_TRUE(test::pump_until([&] { return server.eofs == 1; }));
  ASSERT_EQ(server.listener.accepted.size(), 1u);
  EXPECT_EQ(log.count_ending("no engine error"), 0u);
  EXPECT_EQ(log.errors().size(), 1u);
  // No answer to a plain HTTP request: the server just closed.
  EXPECT_TRUE(test::pump_until([&] { return got.eofs == 1; }));
  EXPECT_TRUE(got.bytes.empty());
}

TEST(TlsSocket, ClientLeavingMidHandshake) {
  test::log_capture log;
  tls_echo_server server;
  kavrone::ip::tcp::socket client;
  ASSERT_EQ(test::connect(client, server.listener.endpoint()), error_t::ok);
  auto helper = kavrone::tls::filter::create(role_t::client, kavrone::tls::verify::none());
  buffer in("x"), hello;
  helper->send(in, hello);
  client.send(buffer(hello.data(), hello.size() / 2, hello.size() / 2), nullptr);
  ASSERT_TRUE(test::pump_until([&] { return server.raw_bytes == hello.size() / 2; }));
  auto& accepted = *server.listener.accepted.front();
  EXPECT_EQ(accepted.find_filter("tls")->state(), state_t::handshaking);
  client.close();  // no close notification
  EXPECT_TRUE(test::pump_until([&] { return server.eofs == 1; }));
  EXPECT_TRUE(log.errors().empty());
}

// ---------------------------------------------------------------------------------------
// certificates

// The certificate as PEM in `dir`, converted from DER by the openssl tool.
std::string certificate_pem_file(const temp_dir& dir, const buffer& der, const std::string& name) {
  const std::string der_file = dir.path() + "/" + name + ".der";
  write_file(der_file, as_text(der));
  const std::string pem = dir.path() + "/" + name + ".pem";
  test::run_peer({"openssl", "x509", "-inform", "DER", "-in", der_file, "-out", pem});
  return pem;
}

TEST(TlsCertificate, MadeCertificateAsTheToolSeesIt) {
  temp_dir dir;
  auto made = kavrone::tls::make_certificate(2048, 3650);
  ASSERT_TRUE(made);
  ASSERT_EQ(made.get().chain.size(), 1u);
  const std::string pem = certificate_pem_file(dir, made.get().chain.front(), "made");
  EXPECT_NE(test::run_peer({"openssl", "verify", "-CAfile", pem, pem}).find(": OK"), std::string::npos);
  const std::string text = test::run_peer({"openssl", "x509", "-in", pem, "-noout", "-text"});
  for (const char* field : {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
                            "Issuer: C = US, O = Olvane, CN = Olvane Server",
                            "Subject: C = US, O = Olvane, CN = Olvane Server", "Public-Key: (2048 bit)",
                            "Exponent: 65537 (0x10001)", "X509v3 Basic Constraints: critical", "CA:TRUE",
                            "X509v3 Key Usage: critical", "Certificate Sign, CRL Sign", "X509v3 Subject Key Identifier"}) {
    EXPECT_NE(text.find(field), std::string::npos) << field;
  }
  // Valid for 3650 days: still valid in 3649, no longer in 3651.
  test::run_peer({"openssl", "x509", "-in", pem, "-noout", "-checkend", std::to_string(3649 * 86400)});
  EXPECT_THROW(test::run_peer({"openssl", "x509", "-in", pem, "-noout", "-checkend", std::to_string(3651 * 86400)}),
               std::runtime_error);

  // Another one has another serial.
  auto second = kavrone::tls::make_certificate(2048, 1);
  ASSERT_TRUE(second);
  auto serial = [&](const std::string& file) {
    return test::run_peer({"openssl", "x509", "-in", file, "-noout", "-serial"});
  };
  EXPECT_NE(serial(pem), serial(certificate_pem_file(dir, second.get().chain.front(), "second")));
}

TEST(TlsCertificate, UseServerCertRefusals) {
  test::log_capture log;
  const std::string before = kavrone::tls::server_certificate_pem();
  auto made = kavrone::tls::make_certificate(2048, 30);
  auto other = kavrone::tls::make_certificate(2048, 30);
  ASSERT_TRUE(made && other);
  const auto& good = made.get();
  buffer corrupt_cert = good.chain.front();
  corrupt_cert.size(corrupt_cert.size() / 2);
  buffer corrupt_key = good.key;
  corrupt_key.size(20);
  struct {
    std::vector<buffer> chain;
    buffer key;
    const char* logged;
  } cases[] = {
      {{}, good.key, "no certs in chain"},
      {{good.chain.front(), corrupt_cert}, good.key, "d2i_x509() failed"},
      {{buffer()}, good.key, "d2i_x509() failed"},
      {good.chain, corrupt_key, "d2i_RSAPrivateKey() failed"},
      {good.chain, buffer(), "d2i_RSAPrivateKey() failed"},
      {good.chain, other.get().key, "private key does not match the certificate"},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(kavrone::tls::use_server_cert(c.chain, c.key), error_t::invalid_params) << c.logged;
    EXPECT_TRUE(log.logged(c.logged)) << c.logged;
    EXPECT_EQ(kavrone::tls::server_certificate_pem(), before);
  }
}

// ---------------------------------------------------------------------------------------
// the identity file

TEST(TlsIdentity, GeneratedOnceThenLoaded) {
  temp_dir dir;
  const kavrone::path saved = kavrone::tls::identity_file();
  const std::string file = dir.path() + "/state/olvane/tls/identity.pem";
  kavrone::tls::forget_server_identity();
  kavrone::tls::set_identity_file(file);
  const std::string presented = kavrone::tls::server_certificate_pem();
  ASSERT_FALSE(presented.empty());

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/state/olvane/tls").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string contents = read_file(file);
  EXPECT_NE(contents.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(contents.find(presented), std::string::npos);
  EXPECT_EQ(test::run_peer({"openssl", "x509", "-in", file, "-noout", "-subject"}),
            "subject=C = US, O = Olvane, CN = Olvane Server\n");

  // A restart loads the same identity.
  kavrone::tls::forget_server_identity();
  EXPECT_EQ(kavrone::tls::server_certificate_pem(), presented);
  EXPECT_EQ(read_file(file), contents);

  // One that does not parse is replaced, with an error logged.
  test::log_capture log;
  write_file(file, "-----BEGIN PRIVATE KEY-----\nnonsense\n");
  kavrone::tls::forget_server_identity();
  const std::string renewed = kavrone::tls::server_certificate_pem();
  EXPECT_NE(renewed, presented);
  EXPECT_TRUE(log.contains("does not parse"));
  EXPECT_NE(read_file(file).find(renewed), std::string::npos);
  kavrone::tls::set_identity_file(saved);
}

TEST(TlsIdentity, DefaultFileIsInTheStateDirectory) {
  temp_dir dir;
  const kavrone::path saved = kavrone::tls::identity_file();
  ::setenv("STATE_DIRECTORY", dir.path().c_str(), 1);
  kavrone::tls::set_identity_file("");
  EXPECT_EQ(kavrone::tls::identity_file().string(), dir.path() + "/olvane/tls/identity.pem");
  ::unsetenv("STATE_DIRECTORY");
  kavrone::tls::set_identity_file(saved);
}

// Processes that start together with no identity file (a service and its helpers after an
// installation) must all present the one identity that ends up saved.
TEST(TlsIdentity, ProcessesStartingTogetherShareOne) {
  constexpr int processes = 6;
  for (int round = 0; round < 2; ++round) {
    temp_dir dir;
    const std::string file = dir.path() + "/state/tls/identity.pem";
    std::vector<test::spawned> children;
    for (int i = 0; i < processes; ++i) {
      children.push_back(test::spawn({std::string(KAVRONE_PEER_DIR) + "/kavrone_tls_identity_peer", file}, true));
    }
    // Their standard input ends for all of them at once: that is their start.
    for (auto& child : children) ::close(child.input);
    std::vector<std::string> presented;
    for (auto& child : children) {
      std::string out;
      test::read_until_end(child.output, [&](std::string_view chunk) { out += chunk; });
      ::close(child.output);
      EXPECT_EQ(test::wait_status(child.pid), 0);
      presented.push_back(out);
    }
    ASSERT_FALSE(presented.front().empty());
    for (const auto& pem : presented) EXPECT_EQ(pem, presented.front()) << "round " << round;
    EXPECT_NE(read_file(file).find(presented.front()), std::string::npos);
    // Every temporary file went.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/state/tls")) {
      names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"identity.pem"});
  }
}

// Links planted where the key goes, and folders that others control: the key never reaches a
// file outside our own private folder.
TEST(TlsIdentity, NeverWrittenThroughLinksNorIntoSharedFolders) {
  const kavrone::path saved = kavrone::tls::identity_file();
  const bool root = ::geteuid() == 0;
  struct identity_case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& elsewhere)> plant;
    bool saved;  // a file of ours is at the name afterwards
    const char* logged;
  };
  const identity_case cases[] = {
      {"symbolic link at the name",
       [](const std::string& folder, const std::string& elsewhere) {
         ::mkdir(folder.c_str(), 0700);
         ::symlink((elsewhere + "/bait").c_str(), (folder + "/identity.pem").c_str());
       },
       true, "is a symbolic link"},
      {"hard link at the name",
       [](const std::string& folder, const std::string& elsewhere) {
         ::mkdir(folder.c_str(), 0700);
         ::link((elsewhere + "/bait").c_str(), (folder + "/identity.pem").c_str());
       },
       true, "does not parse"},
      {"folder readable by others",
       [](const std::string& folder, const std::string&) {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0755);
       },
       true, nullptr},
      {"folder is a symbolic link",
       [](const std::string& folder, const std::string& elsewhere) { ::symlink(elsewhere.c_str(), folder.c_str()); },
       false, "it is a symbolic link"},
      {"folder writable by others",
       [](const std::string& folder, const std::string&) {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0777);
       },
       false, "others may write in it"},
      {"folder writable by its group",
       [](const std::string& folder, const std::string&) {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0770);
       },
       false, "others may write in it"},
      {"folder of another user",
       [](const std::string& folder, const std::string&) {
         ::mkdir(folder.c_str(), 0700);
         (void)!::chown(folder.c_str(), 65534, 65534);
       },
       false, "not to us"},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "folder of another user" && !root) continue;  // needs root to give it away
    temp_dir dir;
    const std::string elsewhere = dir.path() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    write_file(elsewhere + "/bait", "not yours\n");
    const std::string folder = dir.path() + "/tls";
    c.plant(folder, elsewhere);
    const std::string file = folder + "/identity.pem";

    test::log_capture log;
    kavrone::tls::forget_server_identity();
    kavrone::tls::set_identity_file(file);
    const std::string presented = kavrone::tls::server_certificate_pem();
    EXPECT_FALSE(presented.empty()) << c.name;  // a refused folder still leaves one to serve
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << c.name;
    }
    EXPECT_EQ(read_file(elsewhere + "/bait"), "not yours\n") << c.name;
    std::vector<std::string> elsewhere_names;
    for (const auto& entry : std::filesystem::directory_iterator(elsewhere)) {
      elsewhere_names.push_back(entry.path().filename());
    }
    EXPECT_EQ(elsewhere_names, std::vector<std::string>{"bait"}) << c.name;
    struct stat st {};
    if (c.saved) {
      ASSERT_EQ(::lstat(file.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
      EXPECT_EQ(st.st_nlink, 1u) << c.name;
      EXPECT_NE(read_file(file).find(presented), std::string::npos) << c.name;
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    } else {
      EXPECT_TRUE(log.contains("lasts until the process ends")) << c.name;
      if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        EXPECT_NE(::lstat(file.c_str(), &st), 0) << c.name;
      }
    }
  }
  kavrone::tls::forget_server_identity();
  kavrone::tls::set_identity_file(saved);
}

// ---------------------------------------------------------------------------------------
// real peers

// A CA and a leaf signed by it, made by the openssl tool; the leaf's key as PKCS#1 DER.
struct tool_chain {
  explicit tool_chain(const temp_dir& dir) {
    const std::string d = dir.path() + "/";
    test::run_peer({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
                    d + "ca.pem", "-days", "2", "-subj", "/CN=Tool Test CA"});
    test::run_peer({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "leaf.key", "-out",
                    d + "leaf.csr", "-subj", "/CN=Tool Test Leaf"});
    test::run_peer({"openssl", "x509", "-req", "-in", d + "leaf.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                    "-CAcreateserial", "-days", "2", "-out", d + "leaf.pem"});
    test::run_peer({"openssl", "x509", "-in", d + "leaf.pem", "-outform", "DER", "-out", d + "leaf.der"});
    test::run_peer({"openssl", "x509", "-in", d + "ca.pem", "-outform", "DER", "-out", d + "ca.der"});
    test::run_peer({"openssl", "rsa", "-in", d + "leaf.key", "-traditional", "-outform", "DER", "-out",
                    d + "leaf.key.der"});
    chain = {file_buffer(d + "leaf.der"), file_buffer(d + "ca.der")};
    key = file_buffer(d + "leaf.key.der");
    ca_pem = d + "ca.pem";
  }
  std::vector<buffer> chain;
  buffer key;
  std::string ca_pem;
};

TEST(TlsPeers, OpensslClient) {
  tls_echo_server server(true);
  {
    peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + server.port(), "-quiet", "-tls1_2"},
                "hello over tls 1.2\n", false);
    const auto r = client.wait();
    EXPECT_NE(r.output.find("hello over tls 1.2"), std::string::npos) << r.output;
  }
  {
    peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + server.port(), "-quiet", "-tls1_3"},
                "hello over tls 1.3\n", false);
    const auto r = client.wait();
    EXPECT_NE(r.output.find("hello over tls 1.3"), std::string::npos) << r.output;
  }
  // TLS 1.1 is refused.
  test::log_capture log;
  peer old({"openssl", "s_client", "-connect", "127.0.0.1:" + server.port(), "-tls1_1", "-cipher",
            "DEFAULT:@SECLEVEL=0"},
           "", true);
  const auto r = old.wait();
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("alert protocol version"), std::string::npos) << r.output;
  EXPECT_TRUE(test::pump_until([&] { return server.eofs >= 1; }));
  EXPECT_TRUE(log.contains("TLS read failed"));
}

// A static RSA key exchange would let whoever gets the server's key later read every recorded
// session; those suites are refused, and of two forward-secret ones the server's choice wins.
TEST(TlsPeers, ServerTakesForwardSecretSuitesInItsOwnOrder) {
  tls_echo_server server;
  for (const char* suite : {"AES128-SHA256", "AES256-GCM-SHA384", "AES128-SHA", "DHE-RSA-AES128-GCM-SHA256"}) {
    peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + server.port(), "-tls1_2", "-cipher", suite}, "",
                true);
    const auto r = client.wait();
    EXPECT_NE(r.status, 0) << suite << r.output;
    EXPECT_NE(r.output.find("handshake failure"), std::string::npos) << suite << r.output;
    EXPECT_EQ(r.output.find("Cipher is " + std::string(suite)), std::string::npos) << suite << r.output;
  }
  for (const char* offered : {"ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384",
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"}) {
    peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + server.port(), "-tls1_2", "-cipher", offered},
                "Q\n", false);
    const auto r = client.wait();
    EXPECT_NE(r.output.find("Cipher is ECDHE-RSA-AES256-GCM-SHA384"), std::string::npos) << offered << r.output;
  }
  // Other clients held to TLS 1.2 still agree on a suite with us: our first choice.
  const std::string node_script =
      "const s = require('tls').connect({host: '127.0.0.1', port: " + server.port() +
      ", rejectUnauthorized: false, maxVersion: 'TLSv1.2'}, () => { console.log('suite ' + s.getCipher().name); "
      "s.end(); }); s.on('error', e => { console.log(String(e)); process.exit(1); });";
  struct tls12_peer {
    std::vector<std::string> args;
    const char* shows;
  };
  const tls12_peer others[] = {
      {{"curl", "-sk", "-v", "--tlsv1.2", "--tls-max", "1.2", "--max-time", "5", "https://127.0.0.1:" + server.port()},
       "SSL connection using TLSv1.2 / ECDHE-RSA-AES256-GCM-SHA384"},
      {{"node", "-e", node_script}, "suite ECDHE-RSA-AES256-GCM-SHA384"},
      {{"gnutls-cli", "--insecure", "--priority", "NORMAL:-VERS-TLS1.3", "-p", server.port(), "127.0.0.1"},
       "(TLS1.2-X.509)-(ECDHE-X25519)"},
  };
  for (const auto& other : others) {
    peer client(other.args, "", true);
    const auto r = client.wait();
    EXPECT_NE(r.output.find(other.shows), std::string::npos) << other.args.front() << ": " << r.output;
  }
}

TEST(TlsPeers, GnutlsClient) {
  temp_dir dir;
  const std::string ca = dir.path() + "/ours.pem";
  write_file(ca, kavrone::tls::server_certificate_pem());
  tls_echo_server server(true);
  // Verified against our certificate given as its CA, no host name check needed for an IP.
  peer client({"gnutls-cli", "--x509cafile", ca, "--verify-hostname", "Olvane Server", "-p", server.port(),
               "127.0.0.1"},
              "hello gnutls\n", false);
  const auto r = client.wait();
  EXPECT_NE(r.output.find("hello gnutls"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("*** Verifying server certificate failed"), std::string::npos) << r.output;
}

TEST(TlsPeers, InstalledChainIsSentWhole) {
  temp_dir dir;
  tool_chain tools(dir);
  ASSERT_EQ(kavrone::tls::use_server_cert(tools.chain, tools.key), error_t::ok);
  tls_echo_server server(true);
  peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + server.port(), "-showcerts", "-CAfile",
               tools.ca_pem, "-verify_return_error"},
              "Q\n", false);
  const auto r = client.wait();
  EXPECT_NE(r.output.find("CN = Tool Test Leaf"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("CN = Tool Test CA"), std::string::npos) << r.output;
  std::size_t certs = 0;
  for (std::size_t at = r.output.find("BEGIN CERTIFICATE"); at != std::string::npos;
       at = r.output.find("BEGIN CERTIFICATE", at + 1)) {
    ++certs;
  }
  EXPECT_EQ(certs, 2u);
  EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
  kavrone::tls::forget_server_identity();
}

TEST(TlsPeers, OurClientFetchesFromOpensslServer) {
  temp_dir dir;
  auto made = kavrone::tls::make_certificate(2048, 2);
  ASSERT_TRUE(made);
  write_file(dir.path() + "/cert.der", as_text(made.get().chain.front()));
  write_file(dir.path() + "/key.der", as_text(made.get().key));
  // A free port: bound, read and let go.
  std::uint16_t port = 0;
  {
    test::listener probe;
    port = probe.endpoint().port;
  }
  peer server({"openssl", "s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
               dir.path() + "/cert.der", "-certform", "DER", "-key", dir.path() + "/key.der", "-keyform", "DER"},
              "", false);
  kavrone::ip::tcp::socket client;
  error_t connected = error_t::network_error;
  for (int attempt = 0; attempt < 100 && connected != error_t::ok; ++attempt) {
    connected = test::connect(client, kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), port));
    if (connected != error_t::ok) test::pump_for(50ms);
  }
  ASSERT_EQ(connected, error_t::ok) << server.output();
  client.push(kavrone::tls::filter::create(role_t::client, kavrone::tls::verify::none()));
  test::received got;
  client.set_recv_handler(got.handler());
  client.send(buffer(std::string("GET / HTTP/1.0\r\n\r\n")), nullptr);
  test::log_capture log;
  // The page ends with a close notification, which is no failure: the whole page arrives,
  // then the stream ends (s_server waits for our answering notification, then closes:
  // a second eof).
  EXPECT_TRUE(test::pump_until([&] { return got.eofs > 0; }, 20s)) << got.bytes << server.output();
  EXPECT_NE(got.bytes.find("</HTML>"), std::string::npos) << got.bytes;
  EXPECT_EQ(client.find_filter("tls")->state(), state_t::disconnected);
  EXPECT_TRUE(log.errors().empty());
  EXPECT_EQ(got.bytes.rfind("HTTP/1.0 200 ok", 0), 0u) << got.bytes;
  EXPECT_NE(got.bytes.find("Ciphers"), std::string::npos);
  client.close();
  server.stop();
  server.wait();
}

// The pin against a certificate our code never made, checked with digests the tools work out.
TEST(TlsPeers, PinnedClientAgainstOpensslServer) {
  temp_dir dir;
  const std::string cert = dir.path() + "/peer.pem", key = dir.path() + "/peer.key";
  test::run_peer({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                  "2", "-subj", "/CN=Pinned Peer"});
  const tool_view tool = tool_view_of(dir, read_file(cert));
  ASSERT_EQ(tool.sha256.size(), 64u);
  struct {
    const char* name;
    std::string pin;
    bool accepted;
  } cases[] = {{"right pin", tool.sha256, true}, {"wrong pin", std::string(64, '0'), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    {
      test::listener probe;
      port = probe.endpoint().port;
    }
    // One connection, then it exits; what it reads it prints.
    peer server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key,
                 "-naccept", "1"},
                "", false);
    // Its output arrives on another thread, which does not wake the loop.
    ASSERT_TRUE(test::pump_until(
        [&] { return server.output().find("ACCEPT") != std::string::npos || server.done(); }, 60s,
        kavrone::runloop::nowait))
        << server.output();
    kavrone::ip::tcp::socket client;
    ASSERT_EQ(test::connect(client, kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), port)), error_t::ok)
        << server.output();
    auto filter = kavrone::tls::filter::create(role_t::client, kavrone::tls::verify::pinned(c.pin));
    const kavrone::tls::filter* tls = filter.get();
    client.push(std::move(filter));
    test::received got;
    client.set_recv_handler(got.handler());
    test::log_capture log;
    client.send(buffer(std::string("hello pinned peer\n")), nullptr);
    if (c.accepted) {
      EXPECT_TRUE(test::pump_until(
          [&] { return server.output().find("hello pinned peer") != std::string::npos; }, 60s, kavrone::runloop::nowait))
          << server.output();
      EXPECT_EQ(tls->state(), state_t::connected);
      EXPECT_EQ(tls->peer_certificate_sha256(), tool.sha256);
    } else {
      EXPECT_TRUE(test::pump_until([&] { return tls->state() == state_t::error; })) << server.output();
      EXPECT_TRUE(tls->pin_refused());
      EXPECT_EQ(log.count_ending("does not match the pinned " + c.pin, kavrone::log::warning), 1u);
    }
    EXPECT_EQ(kavrone::tls::sha256_hex(tls->peer_certificate()), tool.sha256);
    EXPECT_EQ(tls->peer_certificate_not_after(), tool.not_after);
    client.close();
    const auto r = server.wait();
    if (!c.accepted) {
      EXPECT_EQ(r.output.find("hello pinned peer"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("alert bad certificate"), std::string::npos) << r.output;
    }
  }
}

}  // namespace
