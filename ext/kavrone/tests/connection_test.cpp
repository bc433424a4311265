#include "kavrone/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kavrone/log_categories.h"
#include "kavrone/machine.h"
#include "kavrone/proxy.h"
#include "kavrone/sockaddr.h"
#include "../src/ksocket_libuv.h"
#include "tcp_support.h"

namespace {

using namespace kavrone;
using kavrone::error_t;
using namespace kavrone::test;
using namespace std::chrono_literals;
using state_t = stream::filter::state_t;

// What the test connections received, by connection.
struct record {
  std::string bytes;
  int calls = 0;
  bool keep = true;  // what process answers
};

// The smallest connection: process records the bytes in a record that outlives it.
class recorder : public connection {
public:
  recorder(const uri& to, std::shared_ptr<record> r) : connection(to), rec(std::move(r)) {}
  recorder(ip::tcp::socket&& s, std::shared_ptr<record> r) : connection(std::move(s)), rec(std::move(r)) {}
  recorder(connection&& other, std::shared_ptr<record> r) : connection(std::move(other)), rec(std::move(r)) {}
  bool process(buffer& bytes) override {
    ++rec->calls;
    rec->bytes += text(bytes);
    return rec->keep;
  }
  std::shared_ptr<record> rec;
};

// The record every connection built by the test scheme writes to.
std::shared_ptr<record>& built_record() {
  static auto r = std::make_shared<record>();
  return r;
}

const connection::factory test_schemes(
    {"ktest", "ktests"}, [](const uri& u) { return u.scheme == "ktests"; },
    [](const uri& u) -> std::shared_ptr<connection> { return std::make_shared<recorder>(u, built_record()); },
    [](const uri&, ip::tcp::socket&& s) -> std::shared_ptr<connection> {
      return std::make_shared<recorder>(std::move(s), built_record());
    });

uri to(const ip::endpoint& where) {
  return uri("ktest", where.address.to_string(), where.port, "/");
}

// Runs a connection operation's reply and waits for it.
struct outcome {
  bool done = false;
  error_t status = error_t::ok;
  connection::reply_t reply() {
    return [this](error_t s) {
      EXPECT_FALSE(done) << "reply called twice";
      done = true;
      status = s;
    };
  }
  bool wait() { return pump_until([this] { return done; }); }
};

// A loopback listener that never answers new connections: its backlog is filled with one
// connection that is never accepted, after which the kernel drops further SYNs, so a
// connect to it stays pending until its caller gives up. Checked on this kernel: the
// first connect completes, the next ones hang.
class silent_listener {
public:
  silent_listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port = ntohs(where.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&where), length), 0);
  }
  ~silent_listener() {
    ::close(filler_);
    ::close(fd_);
  }
  silent_listener(const silent_listener&) = delete;
  silent_listener& operator=(const silent_listener&) = delete;
  ip::endpoint endpoint() const { return ip::endpoint(ip::address::v4_loopback(), port); }
  std::uint16_t port = 0;

private:
  int fd_ = -1;
  int filler_ = -1;
};

class Connection : public ::testing::Test {
protected:
  void SetUp() override {
    loop().run(runloop::nowait);
    log::categories::connection.set_enabled(true);
    built_record() = std::make_shared<record>();
    server = std::make_unique<listener>();
    ASSERT_EQ(server->bind_status, error_t::ok);
    server->on_accept = [this](ip::tcp::socket& s) { s.set_recv_handler(at_server.handler()); };
  }
  void TearDown() override {
    log::categories::connection.set_enabled(false);
    connection::set_resolver(nullptr);
    connection::set_connect_timeout(30s);
    proxy::manager::instance().clear();
    loop().run(runloop::nowait);
  }
  // A resolver that hands out a fixed list from the loop, as the real one does, and counts
  // its lookups.
  void resolve_to(std::vector<ip::address> list) {
    connection::set_resolver([this, list](const std::string&) {
      ++lookups;
      promise<std::vector<ip::address>> p;
      loop().dispatch([p, list]() mutable { p.resolve(std::vector<ip::address>(list)); });
      return p;
    });
  }
  std::size_t logged(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& t : logs.texts(log::info)) n += t.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  log_capture logs;
  std::unique_ptr<listener> server;
  received at_server;
  int lookups = 0;
};

// --- lazy connect and the send queue ---------------------------------------------------

TEST_F(Connection, QueuedSendsGoOutInOrderAfterOneResolution) {
  auto rec = std::make_shared<record>();
  recorder c(to(server->endpoint()), rec);
  EXPECT_FALSE(c.connected());
  outcome first, second, third;
  c.send(buffer("one,"), first.reply());
  c.send(buffer("two,"), second.reply());
  EXPECT_TRUE(c.connecting());
  c.send(buffer("three"), third.reply());
  ASSERT_TRUE(third.wait());
  EXPECT_EQ(first.status, error_t::ok);
  EXPECT_EQ(second.status, error_t::ok);
  EXPECT_EQ(third.status, error_t::ok);
  EXPECT_TRUE(c.connected());
  EXPECT_FALSE(c.connecting());
  ASSERT_TRUE(pump_until([&] { return at_server.bytes.size() == 13; }));
  EXPECT_EQ(at_server.bytes, "one,two,three");
  EXPECT_EQ(logged("resolving host 127.0.0.1 (" + c.id() + ")"), 1u);
  EXPECT_EQ(logged("starting connect"), 1u);

  // Receiving started with the connection: what the server says reaches process.
  bool sent = false;
  server->accepted.front()->send(buffer("back"), [&](error_t) { sent = true; });
  ASSERT_TRUE(pump_until([&] { return rec->bytes == "back"; }));

  // Connected: the reply comes at once.
  outcome again;
  c.connect(again.reply());
  EXPECT_TRUE(again.done);
  EXPECT_EQ(again.status, error_t::ok);
  EXPECT_EQ(logged("already connected to"), 1u);
}

TEST_F(Connection, FirstAddressRefusesAndTheSecondAccepts) {
  const std::uint16_t port = server->endpoint().port;
  // Nothing listens on 127.0.0.2 at that port: refused at once.
  resolve_to({ip::address("127.0.0.2"), ip::address("127.0.0.1")});
  auto rec = std::make_shared<record>();
  recorder c(uri("ktest", "printer.test", port, "/"), rec);
  outcome sent;
  c.send(buffer("hello"), sent.reply());
  ASSERT_TRUE(sent.wait());
  EXPECT_EQ(sent.status, error_t::ok);
  EXPECT_EQ(logged("connecting to 127.0.0.2:" + std::to_string(port)), 1u);
  EXPECT_EQ(logged("connecting to 127.0.0.1:" + std::to_string(port)), 1u);
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "hello"; }));
  EXPECT_EQ(lookups, 1);
}

// Failed attempts: every queued reply gets the failure, the connection is idle again, and
// the next send starts over with a new lookup.
TEST_F(Connection, FailedAttemptsFailEveryQueuedSendAndLeaveItIdle) {
  struct failure_case {
    const char* what;
    std::vector<ip::address> addresses;
    error_t expected;
  };
  const std::uint16_t closed = ip::tcp::find_free_port();
  const failure_case cases[] = {
      {"every address refuses", {ip::address("127.0.0.2"), ip::address("127.0.0.3")}, error_t::network_error},
      {"resolution gives no address", {}, error_t::network_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lookups = 0;
    resolve_to(c.addresses);
    recorder conn(uri("ktest", "printer.test", closed, "/"), std::make_shared<record>());
    for (int round = 1; round <= 2; ++round) {
      outcome a, b;
      conn.send(buffer("a"), a.reply());
      conn.send(buffer("b"), b.reply());
      ASSERT_TRUE(b.wait());
      EXPECT_EQ(a.status, c.expected);
      EXPECT_EQ(b.status, c.expected);
      EXPECT_FALSE(conn.connected());
      EXPECT_FALSE(conn.connecting());
      EXPECT_EQ(lookups, round);
    }
  }

  // The real resolver failing.
  connection::set_resolver(nullptr);
  recorder conn(uri("ktest", "no-such-host.invalid", 80, "/"), std::make_shared<record>());
  outcome a, b;
  conn.send(buffer("a"), a.reply());
  conn.send(buffer("b"), b.reply());
  ASSERT_TRUE(b.wait());
  EXPECT_EQ(a.status, error_t::network_error);
  EXPECT_EQ(b.status, error_t::network_error);
  EXPECT_FALSE(conn.connecting());
}

TEST_F(Connection, EmptyDestinationIsRefused) {
  recorder c{uri(), std::make_shared<record>()};
  outcome r;
  c.connect(r.reply());
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.status, error_t::invalid_params);
  EXPECT_FALSE(c.connecting());
}

// A connect during an attempt starts nothing new and hears the attempt's result, as do
// sends queued behind it.
TEST_F(Connection, ConnectDuringAnAttemptGetsItsResult) {
  recorder c(to(server->endpoint()), std::make_shared<record>());
  outcome first, second, queued;
  c.connect(first.reply());
  c.connect(second.reply());
  c.send(buffer("q"), queued.reply());
  ASSERT_TRUE(queued.wait());
  EXPECT_TRUE(first.done && second.done);
  EXPECT_EQ(first.status, error_t::ok);
  EXPECT_EQ(second.status, error_t::ok);
  EXPECT_EQ(queued.status, error_t::ok);
  EXPECT_EQ(logged("resolving host"), 1u);
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "q"; }));
}

// --- time-outs ------------------------------------------------------------------------

// An address that never answers is given up at the time-out and the next one is tried;
// when it was the last, the reply gets "timeout".
TEST_F(Connection, SilentAddressTimesOutAndTheNextIsTried) {
  silent_listener silent;
  connection::set_connect_timeout(200ms);
  // The silent address alone.
  resolve_to({ip::address("127.0.0.1")});
  {
    recorder c(to(silent.endpoint()), std::make_shared<record>());
    outcome r;
    c.connect(r.reply());
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.status, error_t::timeout);
    EXPECT_FALSE(c.connecting());
    EXPECT_FALSE(c.socket().is_open());
  }
  // Silent first, live second: the addresses share the destination's port, so the live
  // listener sits on 127.0.0.3 at the silent port.
  listener live(ip::address("127.0.0.3"), silent.port);
  ASSERT_EQ(live.bind_status, error_t::ok);
  live.on_accept = [this](ip::tcp::socket& s) { s.set_recv_handler(at_server.handler()); };
  resolve_to({ip::address("127.0.0.1"), ip::address("127.0.0.3")});
  recorder c(to(silent.endpoint()), std::make_shared<record>());
  outcome sent;
  c.send(buffer("late"), sent.reply());
  ASSERT_TRUE(sent.wait());
  EXPECT_EQ(sent.status, error_t::ok);
  EXPECT_EQ(logged("connecting to 127.0.0.1:" + std::to_string(silent.port)), 2u);
  EXPECT_EQ(logged("connecting to 127.0.0.3:" + std::to_string(silent.port)), 1u);
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "late"; }));
  // The abandoned attempt's late completion changes nothing.
  pump_for(50ms);
  EXPECT_TRUE(c.connected());
}

// A SOCKS proxy that accepts and never answers holds the socket's connect for ever; the
// connection's time-out ends it and moves on.
TEST_F(Connection, ProxyThatNeverAnswersEndsAtTheTimeOut) {
  listener mute_proxy;  // accepts, reads nothing, says nothing
  proxy::manager::instance().set_proxy(uri("socks://" + mute_proxy.endpoint().to_string()));
  connection::set_connect_timeout(200ms);
  // 127.0.0.2 goes through the proxy; 127.0.0.1 is bypassed and reaches the server.
  resolve_to({ip::address("127.0.0.2"), ip::address("127.0.0.1")});
  recorder c(uri("ktest", "printer.test", server->endpoint().port, "/"), std::make_shared<record>());
  outcome sent;
  c.send(buffer("direct"), sent.reply());
  ASSERT_TRUE(sent.wait());
  EXPECT_EQ(sent.status, error_t::ok);
  EXPECT_EQ(mute_proxy.accepted.size(), 1u);
  EXPECT_EQ(logged("connecting to 127.0.0.2"), 1u);
  ASSERT_TRUE(pump_until([&] { return at_server.bytes == "direct"; }));
}

// --- lifetime --------------------------------------------------------------------------

// Destroyed while its lookup or its connect is pending: the reply gets "internal error",
// once, and nothing touches the gone connection (ASan watches).
TEST_F(Connection, DestroyedDuringAnAttemptAnswersInternalError) {
  silent_listener silent;
  struct pending_case {
    const char* what;
    bool real_lookup;
    ip::endpoint where;
  };
  const pending_case cases[] = {
      {"during the lookup", true, server->endpoint()},
      {"during the connect", false, silent.endpoint()},
  };
  for (const auto& pc : cases) {
    SCOPED_TRACE(pc.what);
    if (pc.real_lookup) {
      connection::set_resolver(nullptr);
    } else {
      resolve_to({ip::address::v4_loopback()});
    }
    auto c = std::make_unique<recorder>(to(pc.where), std::make_shared<record>());
    const std::string id = c->id();
    outcome connect_reply, send_reply;
    c->connect(connect_reply.reply());
    c->send(buffer("x"), send_reply.reply());
    if (!pc.real_lookup) {
      ASSERT_TRUE(pump_until([&] { return logged("connecting to") > 0; }));
    }
    c.reset();
    EXPECT_EQ(connection::active_connections().count(id), 0u);
    ASSERT_TRUE(connect_reply.wait());
    EXPECT_EQ(connect_reply.status, error_t::internal_error);
    EXPECT_FALSE(send_reply.done);  // queued sends go with their connection
    pump_for(100ms);                // the lookup or the connect finishing late
    logs.clear();
  }
}

TEST_F(Connection, RegistryAndIds) {
  std::string first_id;
  {
    recorder a(to(server->endpoint()), std::make_shared<record>());
    recorder b(to(server->endpoint()), std::make_shared<record>());
    EXPECT_NE(a.id(), b.id());
    EXPECT_FALSE(a.id().empty());
    EXPECT_EQ(connection::active_connections().at(a.id()), &a);
    EXPECT_EQ(connection::active_connections().at(b.id()), &b);
    first_id = a.id();
  }
  EXPECT_EQ(connection::active_connections().count(first_id), 0u);
}

// --- closing and receiving -------------------------------------------------------------

TEST_F(Connection, CloseAnnouncesEachConnectedConnectionOnce) {
  close_events events(connection::close_event);
  auto rec = std::make_shared<record>();
  {
    recorder idle(to(server->endpoint()), rec);
    idle.close();
  }
  loop().run(runloop::nowait);
  EXPECT_EQ(events.total, 0);

  recorder c(to(server->endpoint()), rec);
  // Its source is a number of its own, not its address: announcements carry sources to
  // remote peers.
  EXPECT_NE(c.source_oid(), 0u);
  EXPECT_NE(c.source_oid(), notification::oid_of(&c));
  EXPECT_NE(c.source_oid(), recorder(to(server->endpoint()), rec).source_oid());
  int mine = 0;
  scoped_operation mine_subscription;
  notification::shared().subscribe(
      notification::local_resource(), c.source_oid(), connection::close_event,
      [&mine](const any&) {
        ++mine;
        return true;
      },
      [&mine_subscription](scoped_operation op) { mine_subscription = std::move(op); });
  outcome r;
  c.connect(r.reply());
  ASSERT_TRUE(r.wait());
  c.close();
  c.close();
  EXPECT_FALSE(c.connected());
  ASSERT_TRUE(pump_until([&] { return events.total == 1; }));
  pump_for(20ms);
  EXPECT_EQ(events.total, 1);
  EXPECT_EQ(events.null_payloads, 1);
  EXPECT_EQ(mine, 1);
  ASSERT_TRUE(pump_until([&] { return at_server.eofs == 1; }));

  // Destroying a connected connection announces it too; a closed client connects again.
  {
    recorder d(to(server->endpoint()), rec);
    outcome again;
    d.connect(again.reply());
    ASSERT_TRUE(again.wait());
    ASSERT_EQ(again.status, error_t::ok);
  }
  ASSERT_TRUE(pump_until([&] { return events.total == 2; }));
  outcome again;
  c.send(buffer("again"), again.reply());
  ASSERT_TRUE(again.wait());
  EXPECT_EQ(again.status, error_t::ok);
  EXPECT_EQ(logged("resolving host"), 3u);
}

TEST_F(Connection, EndOfStreamOrProcessFailureCloses) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "peer ends the stream" : "process answers false");
    close_events events(connection::close_event);
    auto rec = std::make_shared<record>();
    rec->keep = keep;
    server->accepted.clear();
    recorder c(to(server->endpoint()), rec);
    outcome r;
    c.connect(r.reply());
    ASSERT_TRUE(r.wait());
    ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
    ip::tcp::socket& peer = *server->accepted.front();
    peer.send(buffer("data"), nullptr);
    ASSERT_TRUE(pump_until([&] { return rec->calls == 1; }));
    EXPECT_EQ(c.connected(), keep);
    if (keep) peer.close();
    ASSERT_TRUE(pump_until([&] { return !c.connected(); }));
    ASSERT_TRUE(pump_until([&] { return events.total == 1; }));
    EXPECT_EQ(logged(keep ? "closing connection (" : "closing connection (process() failed)"), 1u);
    logs.clear();
  }
}

TEST_F(Connection, RawHandlerSeesBytesBeforeProcess) {
  auto rec = std::make_shared<record>();
  recorder c(to(server->endpoint()), rec);
  std::string raw;
  c.set_raw_recv_handler([&](error_t status, buffer& b) {
    EXPECT_EQ(status, error_t::ok);
    raw += text(b);
    EXPECT_EQ(rec->calls, 0);
  });
  outcome r;
  c.connect(r.reply());
  ASSERT_TRUE(r.wait());
  ASSERT_TRUE(pump_until([&] { return server->accepted.size() == 1; }));
  server->accepted.front()->send(buffer("raw"), nullptr);
  ASSERT_TRUE(pump_until([&] { return rec->bytes == "raw"; }));
  EXPECT_EQ(raw, "raw");
}

// --- the factory and server connections ------------------------------------------------

TEST_F(Connection, FactoryBuildsByScheme) {
  auto c = connection::factory::build(uri("ktest://127.0.0.1:1/"));
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(c->destination().host, "127.0.0.1");
  EXPECT_TRUE(connection::factory::secure(uri("ktests://h/")));
  EXPECT_FALSE(connection::factory::secure(uri("ktest://h/")));
  EXPECT_FALSE(connection::factory::secure(uri("ftp://h/")));

  EXPECT_EQ(connection::factory::build(uri("ftp://h/")), nullptr);
  EXPECT_TRUE(logs.logged("unable to build connection using scheme 'ftp'"));
  ip::tcp::socket unused;
  EXPECT_EQ(connection::factory::build(uri("ftp://h/"), std::move(unused)), nullptr);

  // A later registration of a scheme replaces the earlier one.
  int first = 0, second = 0;
  const connection::factory one(
      {"kagain"}, [](const uri&) { return false; },
      [&](const uri& u) -> std::shared_ptr<connection> {
        ++first;
        return std::make_shared<recorder>(u, std::make_shared<record>());
      },
      nullptr);
  const connection::factory two(
      {"kagain"}, [](const uri&) { return true; },
      [&](const uri& u) -> std::shared_ptr<connection> {
        ++second;
        return std::make_shared<recorder>(u, std::make_shared<record>());
      },
      nullptr);
  EXPECT_NE(connection::factory::build(uri("kagain://h/")), nullptr);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(connection::factory::secure(uri("kagain://h/")));
}

TEST_F(Connection, ServerConnectionOverAnAcceptedSocketReceives) {
  std::shared_ptr<connection> served;
  listener front;
  front.on_accept = [&](ip::tcp::socket& s) {
    served = connection::factory::build(uri("ktest://ignored/"), std::move(s));
  };
  ip::tcp::socket client;
  ASSERT_EQ(connect(client, front.endpoint()), error_t::ok);
  ASSERT_TRUE(pump_until([&] { return served != nullptr; }));
  EXPECT_TRUE(served->connected());
  EXPECT_TRUE(served->destination().host.empty());
  client.send(buffer("to the server"), nullptr);
  ASSERT_TRUE(pump_until([&] { return built_record()->bytes == "to the server"; }));

  // Moved into a new connection: the socket and its receiving follow, under a new id.
  auto& first = static_cast<recorder&>(*served);
  recorder moved(std::move(static_cast<connection&>(first)), built_record());
  EXPECT_TRUE(moved.connected());
  EXPECT_FALSE(first.connected());
  EXPECT_NE(moved.id(), first.id());
  client.send(buffer("!"), nullptr);
  ASSERT_TRUE(pump_until([&] { return built_record()->bytes == "to the server!"; }));

  // The server side answers through its socket at once.
  received at_client;
  client.set_recv_handler(at_client.handler());
  outcome r;
  moved.send(buffer("answer"), r.reply());
  ASSERT_TRUE(pump_until([&] { return at_client.bytes == "answer"; }));
}

// --- local network --------------------------------------------------------------------

TEST_F(Connection, LocalNetworkOfTheCarryingInterface) {
  recorder idle(to(server->endpoint()), std::make_shared<record>());
  EXPECT_EQ(idle.local_network(), ip::address::v4_any());

  const ip::address loopback = ip::address::v4_loopback();
  bool listed = false;
  ip::address expected = ip::address::v4_any();
  for (const auto& nif : machine::self().nifs()) {
    if ((nif.flags & machine::nif::up) != 0 && nif.ip_address == loopback) {
      listed = true;
      expected = nif.ip_address & nif.ip_netmask;
      break;
    }
  }
  outcome r;
  idle.connect(r.reply());
  ASSERT_TRUE(r.wait());
  ASSERT_EQ(r.status, error_t::ok);
  if (listed) {
    EXPECT_EQ(idle.local_network(), expected);
    EXPECT_EQ(expected, ip::address("127.0.0.0")) << "lo's mask is 255.0.0.0";
  } else {
    EXPECT_EQ(idle.local_network(), ip::address::v4_any());
  }
}

}  // namespace
