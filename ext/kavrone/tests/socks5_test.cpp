// The SOCKS5 filter against scripted proxy bytes, then end to end through a real SOCKS5
// server (microsocks) with kavrone's TCP socket, compared with a direct connection and
// with curl.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/proxy.h"
#include "kavrone/runloop.h"
#include "kavrone/tcp.h"
#include "loop_support.h"
#include "peer_process.h"

extern char** environ;

namespace {

using kavrone::buffer;
using kavrone::ip::address;
using kavrone::ip::endpoint;
using kavrone::proxy::manager;
using kavrone::proxy::socks5_proxy;
using state_t = kavrone::stream::filter::state_t;
using bytes = std::vector<std::uint8_t>;

bytes to_bytes(const buffer& b) { return bytes(b.data(), b.data() + b.size()); }
buffer from_bytes(const bytes& v) { return v.empty() ? buffer() : buffer(v.data(), v.size(), v.size()); }
buffer text(const std::string& s) { return buffer(s); }

// Drives one filter as the socket does: sends from above, receives single buffers.
struct driver {
  explicit driver(const endpoint& destination) : filter(destination) {}

  bytes send(const std::string& data) {
    buffer in = text(data);
    buffer out;
    last_state = filter.send(in, out);
    return to_bytes(out);
  }
  bytes recv(const bytes& data) {
    std::vector<buffer> in;
    in.push_back(from_bytes(data));
    buffer out;
    delivered.clear();
    last_state = filter.recv(in, out, delivered);
    return to_bytes(out);
  }
  std::string delivered_text() const {
    std::string s;
    for (const auto& b : delivered) s.append(reinterpret_cast<const char*>(b.data()), b.size());
    return s;
  }

  socks5_proxy filter;
  std::vector<buffer> delivered;
  state_t last_state = state_t::handshaking;
};

const endpoint doc_destination(address("192.0.2.10"), 8080);
const bytes doc_connect = {0x05, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x02, 0x0A, 0x1F, 0x90};
const bytes v4_reply = {0x05, 0x00, 0x00, 0x01, 10, 0, 0, 1, 0x04, 0x38};

class Socks5Filter : public ::testing::Test {
 protected:
  void SetUp() override {
    manager::instance().clear();
    manager::instance().clear_credentials();
  }
  void TearDown() override { manager::instance().clear_credentials(); }
};

TEST_F(Socks5Filter, GreetingQueuesTheFirstBytes) {
  driver plain(doc_destination);
  EXPECT_EQ(plain.filter.name(), "socks5-proxy");
  EXPECT_EQ(plain.filter.state(), state_t::handshaking);
  EXPECT_EQ(plain.send("GET /"), (bytes{0x05, 0x01, 0x00}));
  EXPECT_EQ(plain.last_state, state_t::connected);
  // Later sends are held too, and no second greeting goes out.
  EXPECT_TRUE(plain.send(" HTTP/1.1").empty());

  manager::instance().set_credentials("u", "p");
  driver with_credentials(doc_destination);
  EXPECT_EQ(with_credentials.send("x"), (bytes{0x05, 0x02, 0x00, 0x02}));
}

TEST_F(Socks5Filter, ConnectRequests) {
  EXPECT_EQ(to_bytes(socks5_proxy::connect_request(doc_destination)), doc_connect);
  // IPv6 goes as address type 4 with all sixteen bytes.
  const bytes v6 = to_bytes(socks5_proxy::connect_request(endpoint(address("2001:db8::7"), 443)));
  const bytes expected_v6 = {0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0x07, 0x01, 0xBB};
  EXPECT_EQ(v6, expected_v6);
  EXPECT_EQ(socks5_proxy::connect_request(endpoint(address("not an address"), 1)).size(), 0u);
}

TEST_F(Socks5Filter, AuthenticationRequests) {
  EXPECT_EQ(to_bytes(socks5_proxy::authentication_request("u", "p")), (bytes{0x01, 0x01, 'u', 0x01, 'p'}));
  EXPECT_EQ(to_bytes(socks5_proxy::authentication_request("", "")), (bytes{0x01, 0x00, 0x00}));
  const bytes cut = to_bytes(socks5_proxy::authentication_request(std::string(300, 'a'), std::string(256, 'b')));
  ASSERT_EQ(cut.size(), 3u + 255u + 255u);
  EXPECT_EQ(cut[1], 255);
  EXPECT_EQ(cut[2 + 255], 255);
}

// The whole exchange without credentials, with every reply cut into single bytes: replies
// are gathered across reads, and the held data leaves with the completed CONNECT reply.
TEST_F(Socks5Filter, RepliesGatheredAcrossReads) {
  driver d(doc_destination);
  d.send("hello");
  EXPECT_TRUE(d.recv({0x05}).empty());
  EXPECT_EQ(d.recv({0x00}), doc_connect);
  EXPECT_TRUE(d.send(" world").empty());
  for (std::size_t i = 0; i + 1 < v4_reply.size(); ++i) {
    EXPECT_TRUE(d.recv({v4_reply[i]}).empty()) << i;
    EXPECT_EQ(d.last_state, state_t::connected);
    EXPECT_TRUE(d.delivered.empty());
  }
  const bytes held = d.recv({v4_reply.back()});
  EXPECT_EQ(std::string(held.begin(), held.end()), "hello world");
  // The tunnel is up: bytes pass through both ways, unchanged.
  EXPECT_EQ(d.send("more"), (bytes{'m', 'o', 'r', 'e'}));
  EXPECT_TRUE(d.recv({'o', 'k'}).empty());
  EXPECT_EQ(d.delivered_text(), "ok");
}

// Bytes that follow the CONNECT reply in the same read come from the destination: they go
// up, whatever the bound address type, and the bound address never does.
TEST_F(Socks5Filter, BoundAddressConsumedAndFollowingBytesDelivered) {
  const bytes v6_bound = {0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50};
  const bytes name_bound = {0x05, 0x00, 0x00, 0x03, 4, 'h', 'o', 's', 't', 0x00, 0x50};
  const bytes empty_name_bound = {0x05, 0x00, 0x00, 0x03, 0, 0x00, 0x50};
  for (const bytes& reply : {v4_reply, v6_bound, name_bound, empty_name_bound}) {
    SCOPED_TRACE(reply.size());
    for (const std::size_t split : {std::size_t{1}, std::size_t{4}, std::size_t{5}, reply.size()}) {
      SCOPED_TRACE(split);
      driver d(doc_destination);
      d.send("q");
      d.recv({0x05, 0x00});
      bytes first(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(split));
      bytes second(reply.begin() + static_cast<std::ptrdiff_t>(split), reply.end());
      second.push_back('Z');
      const bool complete_at_once = split == reply.size();
      EXPECT_EQ(d.recv(first), complete_at_once ? bytes{'q'} : bytes{});
      EXPECT_EQ(d.recv(second), complete_at_once ? bytes{} : bytes{'q'});
      EXPECT_EQ(d.last_state, state_t::connected);
      EXPECT_EQ(d.delivered_text(), "Z");
    }
  }
}

// The credentials reach the proxy as they were set: a ":" in the user name (RFC 1929 allows
// it) stays in the user name, and only what passes 255 bytes is cut.
TEST_F(Socks5Filter, AuthenticationExchange) {
  struct auth_case {
    std::string user;
    std::string password;
    bytes request;
  };
  const std::string long_user = "do:main\\" + std::string(300, 'u');
  const std::string long_password(256, ':');
  bytes long_request = {0x01, 0xFF};
  long_request.insert(long_request.end(), long_user.begin(), long_user.begin() + 255);
  long_request.push_back(0xFF);
  long_request.insert(long_request.end(), long_password.begin(), long_password.begin() + 255);
  const auth_case cases[] = {
      {"u", "p", {0x01, 0x01, 'u', 0x01, 'p'}},
      {"u:v", "p:q", {0x01, 0x03, 'u', ':', 'v', 0x03, 'p', ':', 'q'}},
      {":", "", {0x01, 0x01, ':', 0x00}},
      {long_user, long_password, long_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.substr(0, 10));
    manager::instance().set_credentials(c.user, c.password);
    driver d(doc_destination);
    EXPECT_EQ(d.send("x"), (bytes{0x05, 0x02, 0x00, 0x02}));
    EXPECT_EQ(d.recv({0x05, 0x02}), c.request);
    EXPECT_EQ(d.recv({0x01, 0x00}), doc_connect);
    EXPECT_EQ(d.recv(v4_reply), (bytes{'x'}));
  }

  // A proxy that asks for credentials although none were offered gets empty ones.
  manager::instance().clear_credentials();
  driver unasked(doc_destination);
  unasked.send("x");
  EXPECT_EQ(unasked.recv({0x05, 0x02}), (bytes{0x01, 0x00, 0x00}));
}

// Refusals and malformed replies end in the error state, which sticks: nothing more is
// written, held or delivered.
TEST_F(Socks5Filter, RefusalsAndMalformedReplies) {
  struct refusal {
    const char* what;
    std::vector<bytes> replies;
  };
  const refusal cases[] = {
      {"no acceptable method", {{0x05, 0xFF}}},
      {"wrong version", {{0x04, 0x00}}},
      {"unknown method", {{0x05, 0x01}}},
      {"authentication failed", {{0x05, 0x02}, {0x01, 0x01}}},
      {"wrong authentication version", {{0x05, 0x02}, {0x05, 0x00}}},
      {"connection refused", {{0x05, 0x00}, {0x05, 0x05, 0x00, 0x01}}},
      {"general failure in one read", {{0x05, 0x00}, {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}},
      {"bad reply version", {{0x05, 0x00}, {0x00, 0x00, 0x00, 0x01}}},
      {"unknown address type", {{0x05, 0x00}, {0x05, 0x00, 0x00, 0x09, 1, 2, 3, 4, 5, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver d(doc_destination);
    d.send("held");
    for (const auto& reply : c.replies) d.recv(reply);
    EXPECT_EQ(d.last_state, state_t::error);
    EXPECT_EQ(d.filter.state(), state_t::error);
    EXPECT_TRUE(d.recv(v4_reply).empty());
    EXPECT_TRUE(d.delivered.empty());
    EXPECT_EQ(d.last_state, state_t::error);
    EXPECT_TRUE(d.send("dropped").empty());
  }
  // A proxy that speaks before it was greeted is not following the protocol.
  driver early(doc_destination);
  early.recv({0x05, 0x00});
  EXPECT_EQ(early.last_state, state_t::error);
  // A destination that cannot be put into a CONNECT request.
  driver nowhere(endpoint(address(), 80));
  nowhere.send("x");
  nowhere.recv({0x05, 0x00});
  EXPECT_EQ(nowhere.last_state, state_t::error);
}

TEST_F(Socks5Filter, ResetLeavesTheExchangeAlone) {
  driver d(doc_destination);
  d.send("x");
  d.filter.reset();
  EXPECT_EQ(d.recv({0x05, 0x00}), doc_connect);
}

// ---- End to end: kavrone's TCP socket through microsocks ----

using kavrone::runloop;

using kavrone::test::loop;
using kavrone::test::pump_until;

// A socket address for an IPv4 or IPv6 literal and a port.
socklen_t socket_address(const std::string& ip, std::uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  return sizeof(sockaddr_in);
}

// A port that was free a moment ago on that address.
std::uint16_t free_port(const std::string& ip) {
  sockaddr_storage sa;
  socklen_t len = socket_address(ip, 0, sa);
  const int fd = ::socket(sa.ss_family, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool can_connect(const std::string& ip, std::uint16_t port) {
  sockaddr_storage sa;
  const socklen_t len = socket_address(ip, port, sa);
  const int fd = ::socket(sa.ss_family, SOCK_STREAM, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A destination on loopback, served by its own thread with plain blocking sockets: each
// connection's request (up to an empty line) is answered with the same response, then the
// connection is closed.
class destination_server {
 public:
  destination_server(const std::string& ip, std::string response) : response_(std::move(response)) {
    sockaddr_storage sa;
    socklen_t len = socket_address(ip, 0, sa);
    fd_ = ::socket(sa.ss_family, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "cannot listen on " << ip;
      return;
    }
    port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~destination_server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  destination_server(const destination_server&) = delete;
  destination_server& operator=(const destination_server&) = delete;

  std::uint16_t port = 0;
  std::atomic<int> served{0};

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char chunk[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      std::size_t done = 0;
      while (done < response_.size()) {
        const ssize_t n = ::send(c, response_.data() + done, response_.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      // Counted before the close: the client checks the count as soon as it sees the end.
      ++served;
      ::close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// microsocks on 127.0.0.1, started with an argument vector and stopped with its test.
class socks_server {
 public:
  explicit socks_server(const std::string& user = "", const std::string& password = "") {
    port = free_port("127.0.0.1");
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      ADD_FAILURE() << "cannot start microsocks";
      return;
    }
    for (int i = 0; i < 200 && !can_connect("127.0.0.1", port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~socks_server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  socks_server(const socks_server&) = delete;
  socks_server& operator=(const socks_server&) = delete;

  std::string uri(const std::string& userinfo = "") const {
    return "socks://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port);
  }

  std::uint16_t port = 0;

 private:
  pid_t pid_ = 0;
};

struct fetched {
  kavrone::error_t connect_status = kavrone::error_t::internal_error;
  std::string bytes;
  bool eof = false;
  state_t state = state_t::disconnected;
  bool through_proxy = false;
};

// One request over kavrone's socket, as far as the connection goes.
fetched fetch(const endpoint& to, const std::string& request) {
  fetched r;
  bool connected = false;
  kavrone::ip::tcp::socket s;
  s.set_recv_handler([&r](kavrone::error_t status, buffer& b) {
    if (status == kavrone::error_t::ok) {
      r.bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      r.eof = true;
    }
  });
  s.connect(to, [&](kavrone::error_t status) {
    r.connect_status = status;
    connected = true;
    if (status == kavrone::error_t::ok) s.send(buffer(request), [](kavrone::error_t) {});
  });
  EXPECT_TRUE(pump_until([&] { return r.eof || (connected && r.connect_status != kavrone::error_t::ok); },
                         std::chrono::seconds(15)));
  r.state = s.state();
  r.through_proxy = s.find_filter("socks5-proxy") != nullptr;
  s.close();
  loop().run(runloop::nowait);
  return r;
}

const std::string request_text = "GET / HTTP/1.0\r\n\r\n";

std::string response_body() { return kavrone::test::generated_bytes(300000); }
std::string response_text() {
  const std::string body = response_body();
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Socks5EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    manager::instance().clear();
    manager::instance().clear_credentials();
    loop().run(runloop::nowait);
  }
  void TearDown() override {
    manager::instance().clear();
    manager::instance().clear_credentials();
  }
};

// Through the proxy, with and without credentials, to an IPv4 and an IPv6 destination:
// the bytes are those of a direct connection, and curl's body through the same proxy.
TEST_F(Socks5EndToEnd, BytesMatchADirectConnectionAndCurl) {
  struct tunnel_case {
    const char* destination;
    const char* user;
    const char* password;
  };
  const tunnel_case cases[] = {
      {"127.0.0.2", "", ""},
      {"::1", "", ""},
      {"127.0.0.2", "olvane", "p@ss:word"},
      {"::1", "olvane", "p@ss:word"},
      // A user name with ":" reaches the proxy whole, or microsocks would refuse it.
      {"127.0.0.2", "ol:vane", "p@ss:word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.destination) + " user '" + c.user + "'");
    destination_server target(c.destination, response_text());
    socks_server proxy(c.user, c.password);
    const endpoint to(address(c.destination), target.port);

    manager::instance().clear();
    const fetched direct = fetch(to, request_text);
    ASSERT_EQ(direct.connect_status, kavrone::error_t::ok);
    EXPECT_FALSE(direct.through_proxy);
    EXPECT_EQ(direct.bytes, response_text());

    const std::string userinfo =
        *c.user ? kavrone::uri::escape(c.user) + ":" + kavrone::uri::escape(c.password) : "";
    manager::instance().set_proxy(kavrone::uri(proxy.uri(userinfo)));
    if (!*c.user) manager::instance().clear_credentials();
    const fetched tunnelled = fetch(to, request_text);
    ASSERT_EQ(tunnelled.connect_status, kavrone::error_t::ok);
    EXPECT_TRUE(tunnelled.through_proxy);
    EXPECT_TRUE(tunnelled.eof);
    EXPECT_EQ(tunnelled.bytes.size(), direct.bytes.size());
    EXPECT_TRUE(tunnelled.bytes == direct.bytes);
    EXPECT_EQ(target.served.load(), 2);

    const std::string host = std::string(c.destination).find(':') != std::string::npos
                                 ? "[" + std::string(c.destination) + "]"
                                 : std::string(c.destination);
    // curl decodes the proxy's user information, so a ":" in the user name can be given.
    std::vector<std::string> curl = {"curl", "-s", "--max-time", "20", "-x",
                                     "socks5://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" +
                                         std::to_string(proxy.port)};
    curl.push_back("http://" + host + ":" + std::to_string(target.port) + "/");
    const std::string body = kavrone::test::run_peer(curl);
    EXPECT_TRUE(body == response_body());
    EXPECT_TRUE(tunnelled.bytes.size() > body.size() &&
                tunnelled.bytes.compare(tunnelled.bytes.size() - body.size(), body.size(), body) == 0);
  }
}

// What the proxy refuses fails the connect and ends the stream: "network error" to the
// connect, "eof" to the receive handler, no bytes, and the socket in the error state.
TEST_F(Socks5EndToEnd, RefusalsBecomeErrors) {
  destination_server target("127.0.0.2", response_text());
  socks_server proxy("olvane", "right");
  struct refusal_case {
    const char* what;
    const char* userinfo;  // "" offers no credentials
    std::uint16_t port;
  };
  const std::uint16_t closed_port = free_port("127.0.0.2");
  const refusal_case cases[] = {
      {"wrong password", "olvane:wrong", target.port},
      {"no credentials offered", "", target.port},
      {"destination refuses", "olvane:right", closed_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manager::instance().clear();
    manager::instance().clear_credentials();
    manager::instance().set_proxy(kavrone::uri(proxy.uri(c.userinfo)));
    const fetched r = fetch(endpoint(address("127.0.0.2"), c.port), request_text);
    EXPECT_EQ(r.connect_status, kavrone::error_t::network_error);
    EXPECT_TRUE(r.eof);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(r.state, state_t::error);
  }
  EXPECT_EQ(target.served.load(), 0);
}

// The bypass: 127.0.0.1 goes direct even with a SOCKS proxy set.
TEST_F(Socks5EndToEnd, LoopbackBypassesTheProxy) {
  destination_server target("127.0.0.1", response_text());
  manager::instance().set_proxy(kavrone::uri("socks://127.0.0.1:9"));  // nothing listens there
  const fetched r = fetch(endpoint(address("127.0.0.1"), target.port), request_text);
  EXPECT_EQ(r.connect_status, kavrone::error_t::ok);
  EXPECT_FALSE(r.through_proxy);
  EXPECT_EQ(r.bytes, response_text());
}

}  // namespace
