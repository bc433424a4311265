#include "kavrone/tcp.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../src/ksocket_libuv.h"
#include "kavrone/promise.h"
#include "kavrone/proxy.h"
#include "kavrone/resolve.h"
#include "kavrone/sockaddr.h"
#include "tcp_support.h"

namespace {

using namespace kavrone;
using kavrone::error_t;
using namespace kavrone::test;
using kavrone::ip::tcp::socket;
using state_t = stream::filter::state_t;

// A filter whose effect is visible on the wire: send puts its tag in front of each
// buffer, recv takes it off again. It can also hold bytes back, answer a chosen state,
// write a reply of its own when bytes arrive, and open the stream with bytes of its own.
class tag_filter : public stream::filter {
public:
  tag_filter(std::string name, char tag) : name_(std::move(name)), tag_(tag) {}

  const std::string& name() const override { return name_; }
  state_t state() const override { return answer; }
  state_t send(buffer& in, buffer& out) override {
    if (in.size() == 0) {
      out = buffer(opening);
      return answer;
    }
    if (hold) {
      held += text(in);
      return answer;
    }
    std::string tagged = std::string(1, tag_) + text(in);
    out = buffer(tagged);
    return answer;
  }
  state_t recv(std::vector<buffer>& in, buffer& out, std::vector<buffer>& delivered) override {
    for (auto& b : in) {
      std::string t = text(b);
      if (!t.empty() && t[0] == tag_) t.erase(0, 1);
      if (split) {
        for (char c : t) delivered.emplace_back(std::string(1, c));
      } else {
        delivered.emplace_back(t);
      }
    }
    if (!reply.empty()) out = buffer(reply);
    return answer;
  }
  void reset() override { ++resets; }

  state_t answer = state_t::connected;
  bool hold = false;
  bool split = false;  // deliver each byte as a buffer of its own
  std::string held;
  std::string reply;
  std::string opening;
  int resets = 0;

private:
  std::string name_;
  char tag_;
};

std::unique_ptr<tag_filter> make_tag(const std::string& name, char tag) {
  return std::make_unique<tag_filter>(name, tag);
}

// A plain blocking client, so that the test controls exactly what the peer does.
class raw_peer {
public:
  explicit raw_peer(const ip::endpoint& to, bool small_buffer = true) {
    sockaddr_storage where;
    ip::to_sockaddr(to, where);
    fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    const socklen_t length = where.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&where), length), 0);
    // Small buffers, so that a peer that does not read fills up quickly.
    const int small = 4096;
    if (small_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~raw_peer() {
    if (fd >= 0) ::close(fd);
  }
  // Closes with a reset instead of an orderly end.
  void reset() {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    fd = -1;
  }
  int fd = -1;
};

// A client socket connected to a listener whose accepted side records what arrives raw.
class TcpPair : public ::testing::Test {
protected:
  void SetUp() override {
    loop().run(runloop::nowait);
    server = std::make_unique<listener>();
    ASSERT_EQ(server->bind_status, error_t::ok);
    server->on_accept = [this](socket& s) { s.set_recv_handler(at_server.handler()); };
  }
  void TearDown() override { proxy::manager::instance().clear(); }

  // Connects `client` and waits for the server side to exist.
  void connect_client() {
    ASSERT_EQ(connect(client, server->endpoint()), error_t::ok);
    ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
  }
  socket& accepted() { return *server->accepted.front(); }

  void server_sends(const std::string& bytes) {
    bool done = false;
    accepted().send(buffer(bytes), [&](error_t status) {
      EXPECT_EQ(status, error_t::ok);
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done; }));
  }

  log_capture logs;
  std::unique_ptr<listener> server;
  received at_server;
  received at_client;
  socket client;
};

// --- connecting, both directions, closing ---------------------------------------------

class TcpFamilies : public ::testing::TestWithParam<const char*> {};

TEST_P(TcpFamilies, ConnectsEchoesAndAnnouncesEachCloseOnce) {
  close_events closes;
  listener server{ip::address(GetParam())};
  ASSERT_EQ(server.bind_status, error_t::ok);
  received at_server;
  server.on_accept = [&](socket& s) {
    EXPECT_EQ(s.state(), state_t::connected);
    EXPECT_TRUE(s.is_open());
    s.set_recv_handler([&at_server, &s](error_t status, buffer& b) {
      at_server.handler()(status, b);
      if (status == error_t::ok) s.send(std::move(b), nullptr);  // echo
    });
  };

  socket client;
  received at_client;
  client.set_recv_handler(at_client.handler());
  ASSERT_EQ(connect(client, server.endpoint()), error_t::ok);
  EXPECT_EQ(client.state(), state_t::connected);
  EXPECT_EQ(client.peer(), server.endpoint());
  ASSERT_TRUE(pump_until([&] { return server.accepted.size() == 1; }));
  socket& accepted = *server.accepted.front();
  EXPECT_EQ(accepted.name(), server.endpoint());
  EXPECT_EQ(accepted.peer(), client.name());
  EXPECT_NE(accepted.serial(), client.serial());

  client.send(buffer("hello, "), nullptr);
  client.send(buffer("world"), nullptr);
  ASSERT_TRUE(pump_until([&] { return at_client.bytes == "hello, world"; })) << at_client.bytes;
  EXPECT_EQ(at_server.bytes, "hello, world");

  // The end of the stream reaches the handler once; the socket stays as it was.
  client.close();
  EXPECT_FALSE(client.is_open());
  EXPECT_EQ(client.state(), state_t::disconnected);
  ASSERT_TRUE(pump_until([&] { return at_server.eofs == 1; }));
  pump_for(50ms);
  EXPECT_EQ(at_server.eofs, 1);
  EXPECT_TRUE(accepted.is_open());
  EXPECT_EQ(accepted.state(), state_t::connected);

  accepted.close();
  accepted.close();
  client.close();
  ASSERT_TRUE(pump_until([&] { return closes.total >= 2; }));
  pump_for(20ms);
  EXPECT_EQ(closes.total, 2);
  EXPECT_EQ(closes.null_payloads, 2);
  EXPECT_EQ(at_client.eofs, 0) << "a closed socket's handler is cleared";
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpFamilies, ::testing::Values("127.0.0.1", "::1"));

TEST(Tcp, ConnectsByNameToListenersOfBothFamiliesOnOnePort) {
  listener v4;
  ASSERT_EQ(v4.bind_status, error_t::ok);
  // The v6 side takes the same port: possible only because it is bound v6-only.
  listener v6{ip::address::v6_loopback(), v4.endpoint().port};
  EXPECT_EQ(v6.bind_status, error_t::ok);

  std::vector<ip::address> found;
  bool resolved = false;
  ip::address::resolve("localhost").then(
      [&](std::vector<ip::address>&& list) {
        found = std::move(list);
        resolved = true;
      },
      [&](std::error_code ec) {
        ADD_FAILURE() << ec.message();
        resolved = true;
      });
  ASSERT_TRUE(pump_until([&] { return resolved; }));
  ASSERT_FALSE(found.empty());

  for (const auto& a : found) {
    SCOPED_TRACE(a.to_string());
    if (a.is_v6() && v6.bind_status != error_t::ok) continue;
    socket client;
    received echo;
    client.set_recv_handler(echo.handler());
    ASSERT_EQ(connect(client, ip::endpoint(a, v4.endpoint().port)), error_t::ok);
    listener& side = a.is_v4() ? v4 : v6;
    ASSERT_TRUE(pump_until([&] { return !side.accepted.empty(); }));
    side.accepted.back()->send(buffer("by name"), nullptr);
    EXPECT_TRUE(pump_until([&] { return echo.bytes == "by name"; }));
    side.accepted.clear();
  }
}

TEST_F(TcpPair, ReadsThatWouldBlockAreNotTheEndOfTheStream) {
  // A read that fills libuv's 64 KiB buffer exactly makes it read again, find nothing and
  // report a read of 0 bytes: the stream goes on.
  raw_peer peer(server->endpoint());
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
  const std::string block(65536, 'b');
  ASSERT_EQ(::send(peer.fd, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
  ASSERT_TRUE(pump_until([&] { return at_server.bytes.size() >= block.size() || at_server.eofs > 0; }));
  pump_for(20ms);
  EXPECT_EQ(at_server.eofs, 0);
  ASSERT_EQ(::send(peer.fd, "end", 3, 0), 3);
  ASSERT_TRUE(pump_until([&] { return at_server.bytes.size() == block.size() + 3; }));
  EXPECT_EQ(at_server.bytes, block + "end");
  EXPECT_EQ(at_server.eofs, 0);
}

// Our descriptor connected to the raw peer, found by its remote address: -1 when none is.
int descriptor_facing(const raw_peer& peer) {
  sockaddr_storage wanted{};
  socklen_t wanted_length = sizeof wanted;
  if (::getsockname(peer.fd, reinterpret_cast<sockaddr*>(&wanted), &wanted_length) != 0) return -1;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    if (fd == peer.fd || ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) continue;
    if (length == wanted_length && std::memcmp(&remote, &wanted, length) == 0) found = fd;
  }
  ::closedir(fds);
  return found;
}

// The events an epoll set of this process waits for on `fd` (its fdinfo's "tfd:" line); 0
// when no set holds it.
unsigned epoll_events_of(int fd) {
  DIR* fds = ::opendir("/proc/self/fdinfo");
  if (fds == nullptr) return 0;
  unsigned events = 0;
  while (const dirent* entry = ::readdir(fds)) {
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    for (std::string line; std::getline(info, line);) {
      std::istringstream fields(line);
      std::string tfd, name;
      int target = -1;
      fields >> tfd >> target >> name;
      if (tfd == "tfd:" && target == fd && name == "events:") fields >> std::hex >> events;
    }
  }
  ::closedir(fds);
  return events;
}

TEST_F(TcpPair, ReadabilityIsReportedByArrivalWhileReadsDrainTheirStream) {
  raw_peer peer(server->endpoint());
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
  const int ours = descriptor_facing(peer);
  ASSERT_GE(ours, 0);
  // Room for more than one read's buffer, whatever the system's default.
  const int room = 1 << 20;
  ::setsockopt(ours, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  std::size_t expected = 0;
  const auto peer_sends = [&](const std::string& bytes) {
    ASSERT_EQ(::send(peer.fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    expected += bytes.size();
    ASSERT_TRUE(pump_until([&] { return at_server.bytes.size() == expected; }));
  };
  const auto by_arrival = [&] { return (epoll_events_of(ours) & EPOLLET) != 0; };
  // A connection that carries one exchange is left as libuv registered it.
  peer_sends("first");
  EXPECT_FALSE(by_arrival());
  ASSERT_NE(epoll_events_of(ours) & EPOLLIN, 0u);
  peer_sends("second");
  EXPECT_TRUE(by_arrival());
  // A read that fills its buffer may leave bytes unread, which only the level report
  // brings back once libuv stops reading: the report goes back to it until two reads
  // have drained the stream again.
  peer_sends(std::string(65536 + 5, 'x'));
  EXPECT_FALSE(by_arrival());
  peer_sends("third");
  peer_sends("fourth");
  EXPECT_TRUE(by_arrival());
  // Writes that wait for the peer make libuv register the stream anew, and the reads
  // still come.
  std::string big(1024 * 1024, 'w');
  bool sent = false;
  accepted().send(buffer(big), [&](error_t status) {
    EXPECT_EQ(status, error_t::ok);
    sent = true;
  });
  std::string echoed;
  char chunk[65536];
  ASSERT_TRUE(pump_until([&] {
    for (ssize_t n; (n = ::recv(peer.fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
      echoed.append(chunk, static_cast<std::size_t>(n));
    }
    return sent && echoed.size() == big.size();
  }, 10s, runloop::nowait));
  peer_sends("fifth");
  peer_sends("sixth");
  EXPECT_TRUE(by_arrival());
  EXPECT_EQ(at_server.bytes.substr(at_server.bytes.size() - 10), "fifthsixth");
  // Bytes and the peer's end, both waiting before the one report: the read takes the bytes,
  // and the end is still seen.
  ASSERT_TRUE(by_arrival());
  ASSERT_EQ(::send(peer.fd, "last", 4, 0), 4);
  ASSERT_EQ(::shutdown(peer.fd, SHUT_WR), 0);
  EXPECT_TRUE(pump_until([&] { return at_server.eofs == 1; }));
  EXPECT_EQ(at_server.bytes.substr(at_server.bytes.size() - 4), "last");
}

// A client's first bytes, there before its connection is accepted, are read in the turn that
// accepts it, before the stream is registered with the poller; whatever follows them (more
// bytes, the end, a reset) arrives as it would have.
TEST_F(TcpPair, BytesWaitingAtTheAcceptAreReadBeforeThePollerIsAsked) {
  struct row {
    const char* what;
    std::string before;  // sent before the loop accepts
    bool end_before;
    bool reset_before;
    bool registered_at_first_read;
  };
  const row rows[] = {
      {"bytes", "early", false, false, false},
      {"bytes and the end", "early", true, false, false},
      {"a reset", "", false, true, false},
      {"nothing yet", "", false, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    received got;
    std::optional<unsigned> events_at_first_read;
    raw_peer peer(server->endpoint());
    const std::size_t accepted_before = server->accepted.size();
    server->on_accept = [&](socket& s) {
      s.set_recv_handler([&, record = got.handler()](error_t status, buffer& bytes) {
        if (bytes.size() > 0 && !events_at_first_read) events_at_first_read = epoll_events_of(descriptor_facing(peer));
        record(status, bytes);
      });
    };
    if (!r.before.empty()) {
      ASSERT_EQ(::send(peer.fd, r.before.data(), r.before.size(), 0), static_cast<ssize_t>(r.before.size()));
    }
    if (r.end_before) {
      ASSERT_EQ(::shutdown(peer.fd, SHUT_WR), 0);
    }
    if (r.reset_before) peer.reset();
    ASSERT_TRUE(pump_until([&] { return server->accepted.size() == accepted_before + 1; }));
    std::string expected = r.before;
    if (!r.reset_before) {
      if (r.before.empty()) {
        ASSERT_EQ(::send(peer.fd, "late", 4, 0), 4);
        expected = "late";
      }
      ASSERT_TRUE(pump_until([&] { return got.bytes == expected; }));
      ASSERT_TRUE(events_at_first_read.has_value());
      EXPECT_EQ(*events_at_first_read != 0, r.registered_at_first_read);
      if (!r.end_before) {
        ASSERT_EQ(::send(peer.fd, "more", 4, 0), 4);
        ASSERT_TRUE(pump_until([&] { return got.bytes == expected + "more"; }));
        ASSERT_EQ(::shutdown(peer.fd, SHUT_WR), 0);
      }
    }
    ASSERT_TRUE(pump_until([&] { return got.eofs == 1; }));
    pump_for(20ms);
    EXPECT_EQ(got.eofs, 1);
    EXPECT_FALSE(logs.contains("recv error"));
  }
}

TEST_F(TcpPair, LargeTransferArrivesWhole) {
  std::string payload(4 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  connect_client();
  for (std::size_t at = 0; at < payload.size(); at += 65536) client.send(buffer(payload.substr(at, 65536)), nullptr);
  ASSERT_TRUE(pump_until([&] { return at_server.bytes.size() >= payload.size() || at_server.eofs > 0; }));
  EXPECT_EQ(at_server.eofs, 0);
  EXPECT_TRUE(at_server.bytes == payload);
}

TEST_F(TcpPair, ReconnectAnnouncesTheOldConnectionAndResetsTheFilters) {
  close_events closes;
  connect_client();
  auto* f = make_tag("t", 'T').release();
  client.push(std::unique_ptr<stream::filter>(f));
  ASSERT_EQ(connect(client, server->endpoint()), error_t::ok);
  EXPECT_EQ(f->resets, 1);
  EXPECT_EQ(client.find_filter("t"), f);
  ASSERT_TRUE(pump_until([&] { return closes.total == 1 && server->accepted.size() == 2; }));
  ASSERT_TRUE(pump_until([&] { return at_server.eofs == 1; }));
}

// --- the chain ----------------------------------------------------------------------

TEST_F(TcpPair, BytesPassTheChainInOrderBothWays) {
  connect_client();
  client.push(make_tag("a", 'A'));  // front, nearest the wire
  client.push(make_tag("b", 'B'));
  client.set_recv_handler(at_client.handler());

  client.send(buffer("x"), nullptr);
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "ABx"; })) << at_server.bytes;

  server_sends("ABy");
  ASSERT_TRUE(pump_until([&] { return at_client.bytes == "y"; })) << at_client.bytes;
  EXPECT_EQ(at_client.calls, 1);
}

TEST_F(TcpPair, ReplyOfAFilterGoesOutThroughTheFiltersInFrontOnly) {
  connect_client();
  client.push(make_tag("a", 'A'));
  auto b = make_tag("b", 'B');
  b->reply = "pong";
  client.push(std::move(b));
  client.push(make_tag("c", 'C'));
  client.set_recv_handler(at_client.handler());
  server_sends("ABCping");
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "Apong"; })) << at_server.bytes;
  EXPECT_EQ(at_client.bytes, "ping");
}

// What a filter makes itself (a WebSocket ping) goes out below it, like its replies; a
// filter of another chain sends nothing.
TEST_F(TcpPair, SendBelowAFilterSkipsItAndTheFiltersAboveIt) {
  connect_client();
  client.push(make_tag("a", 'A'));
  auto b = make_tag("b", 'B');
  const tag_filter& origin = *b;
  client.push(std::move(b));
  client.push(make_tag("c", 'C'));
  error_t status = error_t::internal_error;
  client.send_below(origin, buffer("ping"), [&](error_t s) { status = s; });
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "Aping"; })) << at_server.bytes;
  EXPECT_EQ(status, error_t::ok);

  const auto stranger = make_tag("b", 'B');
  client.send_below(*stranger, buffer("lost"), [&](error_t s) { status = s; });
  EXPECT_EQ(status, error_t::internal_error);
  pump_for(20ms);
  EXPECT_EQ(at_server.bytes, "Aping");
}

// A filter that answers disconnected ends the stream in order: what it delivered still
// goes up first.
TEST_F(TcpPair, AFilterThatStopsTheStreamGivesOneEofAndItsState) {
  for (const state_t answer : {state_t::error, state_t::disconnected, state_t::handshaking}) {
    SCOPED_TRACE(static_cast<int>(answer));
    const bool in_order = answer == state_t::disconnected;
    socket c;
    received got;
    ASSERT_EQ(connect(c, server->endpoint()), error_t::ok);
    ASSERT_TRUE(pump_until([&] { return !server->accepted.empty(); }));
    auto f = make_tag("stop", 'S');
    f->answer = answer;
    c.push(std::move(f));
    c.push(make_tag("above", 'U'));
    c.set_recv_handler(got.handler());
    server->accepted.back()->send(buffer("SUdata"), nullptr);
    ASSERT_TRUE(pump_until([&] { return got.calls > 0; }));
    pump_for(20ms);
    EXPECT_EQ(got.eofs, 1);
    EXPECT_EQ(got.calls, in_order ? 2 : 1);
    EXPECT_EQ(got.bytes, in_order ? "data" : "");
    EXPECT_EQ(c.state(), answer);
    EXPECT_TRUE(c.is_open());
    server->accepted.clear();
  }
}

TEST_F(TcpPair, SendsThatTheChainKeepsBackOrCannotDeliverComplete) {
  // Nothing to write to: "eof" at once.
  socket never;
  error_t status = error_t::internal_error;
  never.send(buffer("x"), [&](error_t s) { status = s; });
  EXPECT_EQ(status, error_t::eof);

  // A filter keeps the bytes back: ok at once, and nothing reaches the wire.
  connect_client();
  auto holding = make_tag("hold", 'H');
  holding->hold = true;
  auto* h = holding.get();
  client.push(std::move(holding));
  status = error_t::internal_error;
  client.send(buffer("kept"), [&](error_t s) { status = s; });
  EXPECT_EQ(status, error_t::ok);
  EXPECT_EQ(h->held, "kept");
  pump_for(50ms);
  EXPECT_EQ(at_server.bytes, "");

  // A filter that has failed: the send is not reported as a success.
  h->answer = stream::filter::state_t::error;
  status = error_t::internal_error;
  client.send(buffer("lost"), [&](error_t s) { status = s; });
  EXPECT_EQ(status, error_t::write_failed);
}

TEST_F(TcpPair, PushOpensTheStreamThroughTheFiltersAlreadyPresent) {
  // Without a connection the filter is only appended.
  auto early = make_tag("early", 'E');
  early->opening = "never sent";
  client.push(std::move(early));
  connect_client();
  client.push(make_tag("a", 'A'));
  auto opener = make_tag("ws", 'W');
  opener->opening = "hello";
  client.push(std::move(opener));
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "EAhello"; })) << at_server.bytes;
}

TEST(Tcp, FindFilterTakesTheOneNearestTheWire) {
  socket s;
  auto first = make_tag("same", '1');
  auto* expected = first.get();
  s.push(std::move(first));
  s.push(make_tag("same", '2'));
  s.push(make_tag("other", '3'));
  EXPECT_EQ(s.find_filter("same"), expected);
  EXPECT_EQ(s.find_filter("other")->name(), "other");
  EXPECT_EQ(s.find_filter("Same"), nullptr);
}

// --- handlers that move, close or destroy the socket ----------------------------------

TEST_F(TcpPair, RawHandlerThatPushesAFilterHasItSeeTheSameBuffer) {
  server->on_accept = [this](socket& s) {
    s.set_recv_handler(at_server.handler());
    s.set_raw_recv_handler([&s](error_t, buffer& b) {
      if (s.find_filter("tls") == nullptr && b.size() > 0 && b.data()[0] == 'T') s.push(make_tag("tls", 'T'));
    });
  };
  connect_client();
  client.send(buffer("Tsecret"), nullptr);
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "secret"; })) << at_server.bytes;
}

TEST_F(TcpPair, RawHandlerThatMovesTheSocketHasTheBytesFollowIt) {
  std::unique_ptr<socket> moved;
  server->on_accept = [&](socket& s) {
    s.set_recv_handler(at_server.handler());
    s.set_raw_recv_handler([&moved, &s](error_t, buffer&) {
      if (!moved) moved = std::make_unique<socket>(std::move(s));
    });
  };
  connect_client();
  client.send(buffer("first"), nullptr);
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "first"; })) << at_server.bytes;
  ASSERT_TRUE(moved);
  EXPECT_FALSE(accepted().is_open());
  EXPECT_TRUE(moved->is_open());
  client.send(buffer(" second"), nullptr);
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "first second"; })) << at_server.bytes;
}

TEST_F(TcpPair, HandlersThatCloseOrDestroyTheirSocketStopTheDelivery) {
  // The raw handler closes: the buffer in hand goes nowhere.
  server->on_accept = [this](socket& s) {
    s.set_recv_handler(at_server.handler());
    s.set_raw_recv_handler([&s](error_t, buffer&) { s.close(); });
  };
  connect_client();
  client.send(buffer("dropped"), nullptr);
  ASSERT_TRUE(pump_until([&] { return !accepted().is_open(); }));
  EXPECT_EQ(at_server.calls, 0);

  // A receive handler destroys its socket while the chain has more buffers for it.
  socket second;
  ASSERT_EQ(connect(second, server->endpoint()), error_t::ok);
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 2; }));
  auto owned = std::make_unique<socket>(std::move(*server->accepted.back()));
  auto splitter = make_tag("split", 'S');
  splitter->split = true;
  owned->set_raw_recv_handler(nullptr);
  owned->push(std::move(splitter));
  int calls = 0;
  owned->set_recv_handler([&](error_t, buffer&) {
    ++calls;
    owned.reset();
  });
  second.send(buffer("Sabc"), nullptr);
  ASSERT_TRUE(pump_until([&] { return calls > 0; }));
  pump_for(20ms);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(owned);
}

// --- sockets without a connection ------------------------------------------------------

TEST(Tcp, MovedFromAndUnconnectableSockets) {
  log_capture logs;
  listener server;
  socket a;
  ASSERT_EQ(connect(a, server.endpoint()), error_t::ok);
  socket b(std::move(a));
  EXPECT_TRUE(b.is_open());
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(a.state(), state_t::disconnected);
  EXPECT_EQ(a.peer().address.type(), ip::address::type_t::none);
  EXPECT_TRUE(logs.errors().empty());
  EXPECT_EQ(a.name().address.type(), ip::address::type_t::none);
  EXPECT_TRUE(logs.contains("m_handle"));
  EXPECT_NE(a.set_keepalive(true), 0);
  EXPECT_EQ(b.set_keepalive(true), 0);
  EXPECT_EQ(b.set_keepalive(false), 0);

  // An address that did not parse: refused at once, before connect returns.
  socket c;
  error_t status = error_t::ok;
  c.connect(ip::endpoint(ip::address("not an address"), 80), [&](error_t s) { status = s; });
  EXPECT_EQ(status, error_t::network_error);
  EXPECT_TRUE(logs.contains("uv_tcp_connect() to"));

  // Nobody listens: refused by the peer.
  const auto port = ip::tcp::find_free_port();
  ASSERT_NE(port, 0);
  socket d;
  EXPECT_EQ(connect(d, ip::endpoint(ip::address::v4_loopback(), port)), error_t::network_error);
  EXPECT_EQ(d.state(), state_t::disconnected);
}

TEST(Tcp, MoveAssignmentEndsTheTargetsConnectionAndAnnouncesIt) {
  close_events closes;
  listener server;
  socket a;
  socket b;
  ASSERT_EQ(connect(a, server.endpoint()), error_t::ok);
  ASSERT_EQ(connect(b, server.endpoint()), error_t::ok);
  ASSERT_TRUE(pump_until([&] { return server.accepted.size() == 2; }));
  const auto a_name = a.name();
  b = std::move(a);
  EXPECT_EQ(b.name(), a_name);
  ASSERT_TRUE(pump_until([&] { return closes.total == 1; }));
  pump_for(20ms);
  EXPECT_EQ(closes.total, 1);
}

TEST(Tcp, ConnectOverAPendingConnectCompletesBothAttempts) {
  listener server;
  socket s;
  std::vector<error_t> first, second;
  s.connect(server.endpoint(), [&](error_t status) { first.push_back(status); });
  s.connect(server.endpoint(), [&](error_t status) { second.push_back(status); });
  ASSERT_TRUE(pump_until([&] { return first.size() + second.size() == 2; }));
  EXPECT_EQ(first, std::vector<error_t>{error_t::network_error});
  EXPECT_EQ(second, std::vector<error_t>{error_t::ok});
  EXPECT_EQ(s.state(), state_t::connected);
}

TEST(Tcp, FindFreePortGivesABindablePort) {
  const auto port = ip::tcp::find_free_port();
  ASSERT_NE(port, 0);
  listener server{ip::address::v4_loopback(), port};
  EXPECT_EQ(server.bind_status, error_t::ok);
  EXPECT_EQ(server.endpoint().port, port);
}

// --- the SOCKS proxy seam -------------------------------------------------------------

TEST_F(TcpPair, SocksProxyIsBypassedForTheLocalHostAndUsedOtherwise) {
  proxy::manager::instance().set_proxy(uri("socks://" + server->endpoint().to_string()));

  // 127.0.0.1 goes direct even with a SOCKS proxy set.
  listener direct;
  socket to_local;
  ASSERT_EQ(connect(to_local, direct.endpoint()), error_t::ok);
  EXPECT_EQ(to_local.find_filter("socks5-proxy"), nullptr);
  ASSERT_TRUE(pump_until([&] { return direct.accepted.size() == 1; }));

  // Any other destination goes through the proxy: our listener plays it. The socket greets
  // the proxy itself and completes the connect only once the tunnel is up.
  client.push(make_tag("tls", 'T'));
  client.set_recv_handler(at_client.handler());
  const ip::endpoint far{ip::address("127.0.0.2"), 4242};
  bool connected = false;
  error_t connect_status = error_t::internal_error;
  client.connect(far, [&](error_t status) {
    EXPECT_FALSE(connected) << "completed twice";
    connected = true;
    connect_status = status;
  });
  ASSERT_TRUE(pump_until([&] { return at_server.bytes.size() == 3; }));
  EXPECT_EQ(at_server.bytes, std::string("\x05\x01\x00", 3));
  EXPECT_FALSE(connected);
  EXPECT_EQ(client.peer(), server->endpoint());
  ASSERT_NE(client.find_filter("socks5-proxy"), nullptr);
  at_server.bytes.clear();
  server_sends(std::string("\x05\x00", 2));
  const std::string request("\x05\x01\x00\x01\x7f\x00\x00\x02\x10\x92", 10);
  ASSERT_TRUE(pump_until([&] { return at_server.bytes.size() >= request.size(); }));
  EXPECT_EQ(at_server.bytes.substr(0, request.size()), request);
  EXPECT_FALSE(connected);
  at_server.bytes.clear();
  // Sent before the tunnel is up: held by the proxy filter.
  client.send(buffer("hi"), nullptr);
  server_sends(std::string("\x05\x00\x00\x01\x7f\x00\x00\x02\x10\x92", 10) + "Tback");
  ASSERT_TRUE(pump_until([&] { return connected; }));
  EXPECT_EQ(connect_status, error_t::ok);
  // The held bytes pass the filter pushed before the proxy's, which sits in front of it.
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "Thi"; })) << at_server.bytes;
  ASSERT_TRUE(pump_until([&] { return at_client.bytes == "back"; })) << at_client.bytes;
}

// A connect through a proxy whose tunnel is not up yet ends with "network error", once,
// when the socket is closed, connects again or the proxy hangs up (the receive handler
// then gets its eof); a destroyed socket drops it.
TEST_F(TcpPair, ConnectThroughAProxyCutShortFailsOnce) {
  proxy::manager::instance().set_proxy(uri("socks://" + server->endpoint().to_string()));
  enum class cut { close, reconnect, proxy_hangs_up, destroy };
  for (const cut how : {cut::close, cut::reconnect, cut::proxy_hangs_up, cut::destroy}) {
    SCOPED_TRACE(static_cast<int>(how));
    server->accepted.clear();
    at_server = received{};
    auto s = std::make_unique<socket>();
    received at_socket;
    s->set_recv_handler(at_socket.handler());
    int calls = 0;
    error_t status = error_t::internal_error;
    s->connect(ip::endpoint{ip::address("127.0.0.2"), 4242}, [&](error_t st) {
      ++calls;
      status = st;
    });
    ASSERT_TRUE(pump_until([&] { return at_server.bytes.size() == 3; }));  // the greeting
    // Moved before the cut: the pending completion follows the socket.
    auto moved = std::make_unique<socket>(std::move(*s));
    s.reset();
    switch (how) {
      case cut::close: moved->close(); break;
      case cut::reconnect: moved->connect(server->endpoint(), nullptr); break;
      case cut::proxy_hangs_up: server->accepted.front()->close(); break;
      case cut::destroy: moved.reset(); break;
    }
    if (how == cut::destroy) {
      pump_for(50ms);
      EXPECT_EQ(calls, 0);
      continue;
    }
    ASSERT_TRUE(pump_until([&] { return calls > 0; }));
    pump_for(20ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, error_t::network_error);
    if (how == cut::proxy_hangs_up) {
      EXPECT_EQ(at_socket.eofs, 1);
    }
    // The earlier attempt's proxy filter does not stay in the chain of a direct connection.
    if (how == cut::reconnect) {
      EXPECT_EQ(moved->find_filter("socks5-proxy"), nullptr);
    }
  }
}

// A filter still handshaking at the deadline ends the connection: a WARNING, the error
// state and one eof. One that finishes in time is left alone. The deadline is set per
// socket, or for every socket by the default (here on the accepted side, where a stalled
// TLS client would otherwise hold a server connection for ever).
TEST_F(TcpPair, HandshakeDeadline) {
  struct deadline_case {
    const char* what;
    bool per_socket;
    bool finishes;
    bool starts_on_send;  // idle at the push, handshaking from its first send on
  };
  const deadline_case cases[] = {
      {"client, own deadline, stalls", true, false, false},
      {"client, own deadline, finishes", true, true, false},
      {"server, default deadline, stalls", false, false, false},
      {"client, handshake starts with the first send, stalls", true, false, true},
  };
  const auto default_before = socket::default_handshake_timeout();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    server->accepted.clear();
    at_server = received{};
    socket s;
    received at_socket;
    s.set_recv_handler(at_socket.handler());
    ASSERT_EQ(connect(s, server->endpoint()), error_t::ok);
    ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
    socket& side = c.per_socket ? s : accepted();
    received& at_side = c.per_socket ? at_socket : at_server;
    // Long enough that a loaded machine's pause between the push and the handshake's end
    // does not reach it.
    if (c.per_socket) {
      side.set_handshake_timeout(1s);
    } else {
      socket::set_default_handshake_timeout(1s);
    }
    auto filter = make_tag("tls", 'T');
    filter->answer = c.starts_on_send ? state_t::connected : state_t::handshaking;
    tag_filter* f = filter.get();
    side.push(std::move(filter));
    if (c.starts_on_send) {
      pump_for(1500ms);
      EXPECT_EQ(at_side.eofs, 0) << "an idle stream has no handshake to bound";
      f->answer = state_t::handshaking;
      side.send(buffer("hello"), nullptr);
    }
    if (c.finishes) f->answer = state_t::connected;
    if (c.finishes) {
      pump_for(1500ms);
      EXPECT_EQ(at_side.eofs, 0);
      EXPECT_EQ(side.state(), state_t::connected);
    } else {
      ASSERT_TRUE(pump_until([&] { return at_side.eofs == 1; }));
      EXPECT_EQ(side.state(), state_t::error);
      EXPECT_TRUE(logs.contains("not finished within 1000 ms", log::warning));
    }
    socket::set_default_handshake_timeout(default_before);
  }
}

// --- bad peers ----------------------------------------------------------------------

TEST_F(TcpPair, PeerResetReachesTheHandlerAsOneEof) {
  raw_peer peer(server->endpoint());
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
  ASSERT_EQ(::send(peer.fd, "abc", 3, 0), 3);
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "abc"; }));
  peer.reset();
  ASSERT_TRUE(pump_until([&] { return at_server.eofs == 1; }));
  pump_for(20ms);
  EXPECT_EQ(at_server.eofs, 1);
  EXPECT_FALSE(logs.contains("recv error")) << "a reset is an end of stream, not a failure";
}

// Closing right after the last answer while bytes of the peer still wait unread: the
// system would answer them with a reset, which may destroy the answer at the peer. The
// close ends in order instead: the peer reads the answer, then the end of the stream.
TEST_F(TcpPair, CloseWithUnreadInputEndsInOrder) {
  raw_peer peer(server->endpoint());
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
  socket& s = accepted();
  bool answered = false;
  s.set_recv_handler([&](error_t status, buffer&) {
    if (status != error_t::ok || answered) return;
    answered = true;
    s.send(buffer(std::string("answer")), [&s](error_t) { s.close(); });
  });
  // More than one read takes, so that part of it is still unread when the answer closes.
  const std::string request(256 * 1024, 'r');
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(peer.fd, request.data() + sent, request.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ASSERT_GT(sent, 128u * 1024);
  ASSERT_TRUE(pump_until([&] { return answered && !s.is_open(); }));
  // The orderly end needs a turn or two of the loop; the peer then reads without it.
  for (int i = 0; i < 3; ++i) loop().run(runloop::nowait);

  const timeval wait{5, 0};
  ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  ssize_t n = 0;
  char chunk[4096];
  while ((n = ::recv(peer.fd, chunk, sizeof chunk, 0)) > 0) got.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "answer");
  EXPECT_EQ(n, 0) << "not the end of the stream: " << std::strerror(errno);
}

// A close after the peer ended its side needs no linger: the connection goes at once (its
// descriptor with it), as a close without unread input does.
TEST_F(TcpPair, CloseAfterThePeersEndIsImmediate) {
  raw_peer peer(server->endpoint());
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
  socket& s = accepted();
  bool ended = false;
  s.set_recv_handler([&](error_t status, buffer&) {
    if (status == error_t::ok) return;
    ended = true;
    s.close();
  });
  ASSERT_EQ(::send(peer.fd, "last", 4, MSG_NOSIGNAL), 4);
  ASSERT_EQ(::shutdown(peer.fd, SHUT_WR), 0);
  ASSERT_TRUE(pump_until([&] { return ended; }));
  pump_for(100ms);
  // No descriptor of this process is the accepted side any more: on the listener's port,
  // only the listener itself.
  const std::uint16_t port = server->endpoint().port;
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_storage name{};
    socklen_t name_size = sizeof name;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &name_size) != 0) continue;
    ip::endpoint local;
    ip::from_sockaddr(name, local);
    if (local.port != port) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
    EXPECT_EQ(listening, 1) << "descriptor " << fd << " is still open";
  }
}

// A peer that never ends its side: the lingering close drops what it sends for a while (no
// reset), then ends the connection for good, whose next bytes the system then resets. Two
// lingering connections begun apart both end, the second after the first.
TEST_F(TcpPair, LingeringClosesEndWhenThePeerNeverDoes) {
  raw_peer first(server->endpoint());
  raw_peer second(server->endpoint());
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 2; }));
  // A peer whose send of one byte, then of another a little later, fails: it was reset.
  const auto reset = [](int fd) {
    if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return true;
    pump_for(50ms);
    return ::send(fd, "y", 1, MSG_NOSIGNAL) != 1;
  };
  // Closed with no word from the peers: neither asked for the close.
  server->accepted[0]->close();
  pump_for(300ms);
  server->accepted[1]->close();
  pump_for(300ms);
  EXPECT_FALSE(reset(first.fd));
  EXPECT_FALSE(reset(second.fd));
  // Each lingers 2 s from its close.
  pump_for(2500ms);
  EXPECT_TRUE(reset(first.fd));
  EXPECT_TRUE(reset(second.fd));
}

TEST_F(TcpPair, PeerThatResetsDuringOurWritesFailsThem) {
  raw_peer peer(server->endpoint());
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
  std::vector<error_t> results;
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 16; ++i) accepted().send(buffer(chunk), [&](error_t s) { results.push_back(s); });
  char some[1024];
  ASSERT_GT(::recv(peer.fd, some, sizeof some, 0), 0);
  peer.reset();
  ASSERT_TRUE(pump_until([&] { return results.size() == 16; }));
  EXPECT_NE(std::count(results.begin(), results.end(), error_t::network_error), 0);
  EXPECT_EQ(results.back(), error_t::network_error);
  ASSERT_TRUE(pump_until([&] { return at_server.eofs == 1; }));
}

// Straight writes: only with nothing before the bytes, whole or with the rest left to send,
// and the stream the peer reads is the bytes in order.
TEST_F(TcpPair, SendIfTakenWholeWritesOnlyWhatNothingStandsBefore) {
  socket unconnected;
  buffer one("x");
  EXPECT_FALSE(unconnected.send_if_taken_whole(one));
  EXPECT_EQ(text(one), "x");

  // A usual receive buffer: behind a small one the sender would probe a closed window for
  // the rest, slowly.
  raw_peer peer(server->endpoint(), false);
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
  socket& s = accepted();
  std::string expected;
  buffer hello("hello");
  EXPECT_TRUE(s.send_if_taken_whole(hello));
  EXPECT_EQ(hello.size(), 0u);
  expected += "hello";

  // More than the system buffers for a peer that does not read: it takes a part at once.
  std::string big(16 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 251);
  buffer rest(big);
  EXPECT_FALSE(s.send_if_taken_whole(rest));
  ASSERT_GT(rest.size(), 0u);
  ASSERT_LT(rest.size(), big.size()) << "the system took nothing";
  EXPECT_TRUE(text(rest) == big.substr(big.size() - rest.size()));
  expected += big;
  bool done = false;
  s.send(std::move(rest), [&](error_t status) {
    EXPECT_EQ(status, error_t::ok);
    done = true;
  });
  // Queued before it now: nothing goes straight.
  ASSERT_GT(s.pending_output(), 0u);
  buffer later("later");
  EXPECT_FALSE(s.send_if_taken_whole(later));
  EXPECT_EQ(text(later), "later");

  std::string got;
  char piece[65536];
  ASSERT_TRUE(pump_until([&] {
    const ssize_t n = ::recv(peer.fd, piece, sizeof piece, MSG_DONTWAIT);
    if (n > 0) got.append(piece, static_cast<std::size_t>(n));
    return done && got.size() >= expected.size();
  }, std::chrono::seconds(60), runloop::nowait));
  EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();

  // A filter may hold or change the bytes: they go by send().
  s.push(make_tag("t", 'T'));
  buffer filtered("f");
  EXPECT_FALSE(s.send_if_taken_whole(filtered));
  EXPECT_EQ(text(filtered), "f");
}

// Sends from a file: to a peer that stops reading, the system is left with no more than the
// mark unsent (not the megabytes of its send buffer, whose transmission would fall to the
// processing of the peer's acknowledgements); the peer then gets the file whole, the end of
// the file is told apart, and a filter sends the caller to send().
TEST_F(TcpPair, SendsFromAFileLeaveLittleUnsentAndArriveWhole) {
  std::string content(8 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  ASSERT_EQ(std::fflush(file), 0);
  const int from = ::fileno(file);

  raw_peer peer(server->endpoint(), false);
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
  socket& s = accepted();
  const int ours = descriptor_facing(peer);
  ASSERT_GE(ours, 0);
  std::uint64_t offset = 0;
  auto outcome = socket::file_send_t::taken;
  while (outcome == socket::file_send_t::taken) outcome = s.send_file_if_taken(from, offset, content.size() - offset);
  ASSERT_EQ(outcome, socket::file_send_t::full);
  ASSERT_GT(offset, 0u);
  ASSERT_LT(offset, content.size());
  int unsent = -1;
  ASSERT_EQ(::ioctl(ours, SIOCOUTQNSD, &unsent), 0);
  // One segment's worth past the mark: the system checks it before each one it fills.
  EXPECT_LE(unsent, 2 * socket::file_unsent_mark) << "sent " << offset;

  std::string got;
  char piece[65536];
  ASSERT_TRUE(pump_until([&] {
    const ssize_t n = ::recv(peer.fd, piece, sizeof piece, MSG_DONTWAIT);
    if (n > 0) got.append(piece, static_cast<std::size_t>(n));
    if (offset < content.size()) {
      outcome = s.send_file_if_taken(from, offset, content.size() - offset);
      EXPECT_NE(outcome, socket::file_send_t::unsupported);
    }
    return got.size() >= content.size();
  }, std::chrono::seconds(60), runloop::nowait));
  EXPECT_TRUE(got == content) << got.size() << " bytes of " << content.size();
  EXPECT_EQ(s.send_file_if_taken(from, offset, 1), socket::file_send_t::end_of_file);

  s.push(make_tag("t", 'T'));
  std::uint64_t start = 0;
  EXPECT_EQ(s.send_file_if_taken(from, start, 1), socket::file_send_t::unsupported);
  EXPECT_EQ(start, 0u);
  std::fclose(file);
}

TEST_F(TcpPair, PeerThatNeverReadsHitsTheCapAndIsClosed) {
  close_events closes;
  raw_peer peer(server->endpoint());
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
  socket& s = accepted();
  EXPECT_EQ(s.max_pending_output(), socket::default_max_pending_output);
  s.set_max_pending_output(1 << 20);
  const std::string chunk(64 * 1024, 'x');
  std::vector<error_t> results;
  int sent = 0;
  // Each turn of the loop lets the kernel take what it will; the queue then only grows.
  while (s.is_open() && sent < 4096) {
    s.send(buffer(chunk), [&](error_t status) { results.push_back(status); });
    ++sent;
    loop().run(runloop::nowait);
    EXPECT_LE(s.pending_output(), (1u << 20) + chunk.size());
  }
  EXPECT_FALSE(s.is_open());
  ASSERT_TRUE(pump_until([&] { return static_cast<int>(results.size()) == sent && closes.total == 1; }));
  EXPECT_EQ(std::count(results.begin(), results.end(), error_t::write_failed), 1);
  // What was still queued when the connection closed did not reach the peer.
  EXPECT_NE(std::count(results.begin(), results.end(), error_t::network_error), 0);
}

TEST_F(TcpPair, DestroyingASocketWithWritesInFlightDropsTheirCompletions) {
  raw_peer peer(server->endpoint());
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
  int completions = 0;
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) accepted().send(buffer(chunk), [&completions](error_t) { ++completions; });
  server->accepted.clear();
  pump_for(50ms);
  EXPECT_EQ(completions, 0);
}

}  // namespace
