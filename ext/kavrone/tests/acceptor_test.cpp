/*
 * Runs an acceptor against real loopback sockets on an event loop that the tests turn themselves.
 * A bind on a live acceptor reports through its handler only once the loop runs, so tests set a
 * flag there and pump until it changes, while failed listens and calls on a moved-from acceptor
 * report before returning. The later tests then connect clients and follow the accepted sockets
 * through moves, drops and the end of the acceptor.
 */
#include "kavrone/acceptor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tcp_support.h"

namespace {

using namespace kavrone;
using namespace kavrone::test;
using kavrone::error_t;
using kavrone::ip::tcp::acceptor;
using kavrone::ip::tcp::socket;
using state_t = stream::filter::state_t;

TEST(Acceptor, BindsToTheChosenPortAndCompletesOnlyLater) {
  for (const auto* where : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(where);
    acceptor a;
    EXPECT_EQ(a.name().address.type(), ip::address::type_t::none);
    bool done = false;
    // Starts as a failure, so the ok expected below can only have come from the completion.
    error_t status = error_t::internal_error;
    // Port 0 asks the system for a free port, which is why the name must show a nonzero one after
    // the bind.
    a.bind(ip::endpoint(ip::address(where), 0), [&](error_t s) {
      status = s;
      done = true;
    });
    EXPECT_FALSE(done) << "the completion ran inside bind";
    ASSERT_TRUE(pump_until([&] { return done; }));
    EXPECT_EQ(status, error_t::ok);
    EXPECT_EQ(a.name().address, ip::address(where));
    EXPECT_NE(a.name().port, 0);
  }
}

TEST(Acceptor, APortInUseFailsTheBindLaterAndTheListenAtOnce) {
  log_capture logs;
  listener first;
  ASSERT_EQ(first.bind_status, error_t::ok);

  acceptor second;
  bool done = false;
  error_t status = error_t::ok;
  // The first listener still holds this exact address and port, so the second bind has to collide.
  second.bind(first.endpoint(), [&](error_t s) {
    status = s;
    done = true;
  });
  EXPECT_FALSE(done);
  ASSERT_TRUE(pump_until([&] { return done; }));
  EXPECT_EQ(status, error_t::network_error);
  EXPECT_TRUE(logs.contains("uv_tcp_bind() to"));
  EXPECT_EQ(second.name().port, 0);

  // Listening on it fails too, and the handler hears of it before accept returns.
  std::vector<error_t> handed;
  second.accept(acceptor::default_backlog, [&](error_t s, socket sock) {
    handed.push_back(s);
    EXPECT_FALSE(sock.is_open());
  });
  // Comparing the whole list also checks that the handler ran exactly once, with no pumping in
  // between.
  EXPECT_EQ(handed, std::vector<error_t>{error_t::network_error});
  EXPECT_TRUE(logs.contains("uv_listen() on"));
}

TEST(Acceptor, MovedFromAcceptorFailsAtOnce) {
  log_capture logs;
  acceptor a;
  const auto serial = a.serial();
  acceptor b(std::move(a));
  EXPECT_EQ(b.serial(), serial);

  error_t status = error_t::ok;
  a.bind(ip::endpoint(ip::address::v4_loopback(), 0), [&](error_t s) { status = s; });
  // No pump here: without a handle the failure arrives inside the call, unlike the queued
  // completion of a live acceptor.
  EXPECT_EQ(status, error_t::internal_error);
  std::vector<error_t> handed;
  a.accept(acceptor::default_backlog, [&](error_t s, socket sock) {
    handed.push_back(s);
    EXPECT_FALSE(sock.is_open());
  });
  EXPECT_EQ(handed, std::vector<error_t>{error_t::internal_error});
  // Drops the lines logged by the failed bind and accept, so the match below must come from
  // name().
  logs.clear();
  EXPECT_EQ(a.name().address.type(), ip::address::type_t::none);
  EXPECT_TRUE(logs.contains("m_handle"));

  // The handle moved on works.
  bool done = false;
  b.bind(ip::endpoint(ip::address::v4_loopback(), 0), [&](error_t s) {
    status = s;
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done; }));
  EXPECT_EQ(status, error_t::ok);
}

TEST(Acceptor, QueuedBindCompletionFollowsTheHandleOrIsDropped) {
  // Moved while the completion is queued: it reaches the new owner.
  auto a = std::make_unique<acceptor>();
  int runs = 0;
  a->bind(ip::endpoint(ip::address::v4_loopback(), 0), [&](error_t) { ++runs; });
  acceptor b(std::move(*a));
  // Destroys the moved-from object before the loop turns, so a completion still tied to it would
  // be lost or touch freed memory.
  a.reset();
  ASSERT_TRUE(pump_until([&] { return runs == 1; }));
  EXPECT_NE(b.name().port, 0);

  // Destroyed while it is queued: the completion never runs (ASan sees any late use).
  auto c = std::make_unique<acceptor>();
  bool ran = false;
  c->bind(ip::endpoint(ip::address::v4_loopback(), 0), [&](error_t) { ran = true; });
  c.reset();
  // A completion that must not run gives nothing to wait for, so the loop gets a fixed time in
  // which it could have.
  pump_for(20ms);
  EXPECT_FALSE(ran);
}

TEST(Acceptor, HandsOverConnectedReadingSocketsThatFollowTheirNewOwner) {
  close_events closes;
  listener server;
  std::vector<std::unique_ptr<received>> got;
  server.on_accept = [&](socket& s) {
    EXPECT_EQ(s.state(), state_t::connected);
    EXPECT_TRUE(s.is_open());
    EXPECT_EQ(s.find_filter("tls"), nullptr);
    // Held by pointer so that each receiver stays at its address when the vector grows.
    got.push_back(std::make_unique<received>());
    s.set_recv_handler(got.back()->handler());
  };

  std::vector<std::unique_ptr<socket>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<socket>());
    // Each connect finishes before the next begins, so accepted socket i belongs to client i, as
    // the index comparisons below need.
    ASSERT_EQ(connect(*clients.back(), server.endpoint()), error_t::ok);
  }
  ASSERT_TRUE(pump_until([&] { return server.accepted.size() == 3; }));
  // Move every accepted socket once more: reads must reach the final objects.
  std::vector<socket> final_owners;
  // Room for all three up front, so growth adds no further moves of the sockets.
  final_owners.reserve(3);
  for (auto& s : server.accepted) final_owners.push_back(std::move(*s));
  for (int i = 0; i < 3; ++i) clients[i]->send(buffer("client " + std::to_string(i)), nullptr);
  ASSERT_TRUE(pump_until([&] {
    return got[0]->bytes == "client 0" && got[1]->bytes == "client 1" && got[2]->bytes == "client 2";
  }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(final_owners[i].peer(), clients[i]->name());
  EXPECT_EQ(closes.total, 0);
}

TEST(Acceptor, HandlerThatKeepsNothingClosesTheConnection) {
  close_events closes;
  acceptor a;
  bool bound = false;
  a.bind(ip::endpoint(ip::address::v4_loopback(), 0), [&](error_t) { bound = true; });
  ASSERT_TRUE(pump_until([&] { return bound; }));
  int accepted = 0;
  // The unnamed socket parameter dies when the handler returns, and that closes the connection;
  // the client sees it as an end of stream.
  a.accept(acceptor::default_backlog, [&](error_t status, socket) {
    EXPECT_EQ(status, error_t::ok);
    ++accepted;
  });
  socket client;
  received at_client;
  client.set_recv_handler(at_client.handler());
  ASSERT_EQ(connect(client, a.name()), error_t::ok);
  ASSERT_TRUE(pump_until([&] { return at_client.eofs == 1; }));
  EXPECT_EQ(accepted, 1);
  ASSERT_TRUE(pump_until([&] { return closes.total == 1; }));
}

TEST(Acceptor, DestroyingItStopsListening) {
  auto server = std::make_unique<listener>();
  // Copied out first, because the listener is gone by the time the client needs the address.
  const auto where = server->endpoint();
  server.reset();
  pump_for(10ms);
  socket client;
  EXPECT_EQ(connect(client, where), error_t::network_error);
}

}  // namespace
