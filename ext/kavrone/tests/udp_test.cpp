/*
 * Exercises the UDP socket over loopback: exchange, port sharing, failures, moves, destruction
 * while work is pending, and a reply that dig accepts. Results come back through completions that
 * the run loop delivers, so a test starts an operation, pumps the loop until its optional is
 * filled, then checks the value. The bind and send helpers wrap that pattern, and the receiver
 * type adds a bound socket that collects datagrams. Where a test checks a result without pumping,
 * it is asserting that the completion ran inside the call.
 */
#include "kavrone/udp.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"

namespace {

using namespace kavrone;
using kavrone::error_t;
using namespace kavrone::test;
using kavrone::ip::udp::socket;
using membership_t = socket::membership_t;

std::string text(const buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// One call of the receive handler. The status is kept beside the bytes so that a test can tell an
// error report from a datagram.
struct datagram {
  error_t status;
  ip::endpoint from;
  std::string bytes;
};

// Binds and waits for the completion; the completion never runs inside the call.
error_t bind_and_wait(socket& s, const ip::endpoint& local) {
  // Empty means not completed yet, which is how the check right after the call tells a completion
  // that ran too early from one delivered by the loop.
  std::optional<error_t> result;
  s.bind(local, [&](error_t status) { result = status; });
  EXPECT_FALSE(result.has_value()) << "bind completed inside the call";
  EXPECT_TRUE(pump_until([&] { return result.has_value(); }));
  // If the pump gave up waiting, the optional is still empty and the caller gets internal_error,
  // so a comparison with ok or network_error fails instead of reading an empty optional.
  return result.value_or(error_t::internal_error);
}

// A bound socket that records what it receives.
struct receiver {
  // The handler captures this, so a receiver must stay at the address where it was built; a
  // container has to hold it by pointer. It is installed before the bind, so no datagram can
  // arrive while the socket has no handler.
  explicit receiver(const std::string& host) {
    sock.set_recv_handler([this](error_t status, const ip::endpoint& from, buffer bytes) {
      got.push_back({status, from, text(bytes)});
    });
    EXPECT_EQ(bind_and_wait(sock, ip::endpoint(ip::address(host), 0)), error_t::ok);
  }
  socket sock;
  std::vector<datagram> got;
};

// Unlike the bind helper, this one accepts a completion that runs inside the call, because a send
// may fail at once.
error_t send_and_wait(socket& s, const std::string& bytes, const ip::endpoint& to) {
  std::optional<error_t> result;
  s.send(buffer(bytes), to, [&](error_t status) { result = status; });
  EXPECT_TRUE(pump_until([&] { return result.has_value(); }));
  return result.value_or(error_t::internal_error);
}

class udp_exchange : public ::testing::TestWithParam<const char*> {};

TEST_P(udp_exchange, datagrams_arrive_with_their_sender_and_replies_go_back) {
  const std::string host = GetParam();
  receiver a(host), b(host);
  const ip::endpoint a_at = a.sock.name(), b_at = b.sock.name();
  EXPECT_EQ(a_at.address, ip::address(host));
  EXPECT_NE(a_at.port, 0) << "port 0 gives the port the system chose";
  EXPECT_NE(a_at.port, b_at.port);

  ASSERT_EQ(send_and_wait(a.sock, "ping", b_at), error_t::ok);
  ASSERT_TRUE(pump_until([&] { return !b.got.empty(); }));
  EXPECT_EQ(b.got[0].status, error_t::ok);
  EXPECT_EQ(b.got[0].bytes, "ping");
  EXPECT_EQ(b.got[0].from, a_at);

  // The reply goes to the recorded sender and not to a_at, which shows that the endpoint given to
  // the handler works as a destination.
  ASSERT_EQ(send_and_wait(b.sock, "pong", b.got[0].from), error_t::ok);
  ASSERT_TRUE(pump_until([&] { return !a.got.empty(); }));
  EXPECT_EQ(a.got[0].bytes, "pong");
  EXPECT_EQ(a.got[0].from, b_at);
}

// Runs the exchange once over IPv4 and once over IPv6.
INSTANTIATE_TEST_SUITE_P(families, udp_exchange, ::testing::Values("127.0.0.1", "::1"));

TEST(udp_socket, large_datagrams_arrive_whole_and_empty_ones_reach_nobody) {
  receiver a("127.0.0.1"), b("127.0.0.1");
  // 60000 bytes stays under the largest UDP payload over IPv4, 65535 - 20 - 8 = 65507.
  const std::string big = generated_bytes(60000);
  // The empty send reports ok although nothing is delivered for it. It goes first, so if it were
  // delivered it would be expected as got[0] and the comparison with the big datagram would fail.
  ASSERT_EQ(send_and_wait(a.sock, "", b.sock.name()), error_t::ok);
  ASSERT_EQ(send_and_wait(a.sock, big, b.sock.name()), error_t::ok);
  ASSERT_EQ(send_and_wait(a.sock, "after", b.sock.name()), error_t::ok);
  ASSERT_TRUE(pump_until([&] { return b.got.size() >= 2; }));
  // Two datagrams already satisfied the wait; this extra time lets a wrongly delivered third one
  // show up before the exact count is checked.
  pump_for(std::chrono::milliseconds(50));
  ASSERT_EQ(b.got.size(), 2u);
  EXPECT_EQ(b.got[0].bytes, big);
  EXPECT_EQ(b.got[1].bytes, "after");
}

TEST(udp_socket, a_known_port_is_shared_and_a_chosen_one_is_the_sockets_own) {
  // Sockets bound to a port named by the caller share it (listeners of a multicast group).
  ip::endpoint known;
  {
    // The probe lives just long enough to learn a port that the system had free. It is closed at
    // the end of the block, so the binds below name the port themselves.
    receiver probe("127.0.0.1");
    known = probe.sock.name();
  }
  socket first, second;
  ASSERT_EQ(bind_and_wait(first, known), error_t::ok);
  EXPECT_EQ(bind_and_wait(second, known), error_t::ok);
  EXPECT_EQ(second.name(), known);

  // A port the system chose is never handed to another socket, nor taken by a later bind,
  // so that replies to it cannot reach someone else.
  std::vector<std::unique_ptr<receiver>> chosen;
  // A set drops duplicates, so its size matches the 200 receivers only if no port was given out
  // twice.
  std::set<std::uint16_t> ports;
  for (int i = 0; i < 200; ++i) {
    // All receivers stay open until the test ends, so their ports are in use at the same time. The
    // pointers keep each one in place while the vector grows.
    chosen.push_back(std::make_unique<receiver>("127.0.0.1"));
    ports.insert(chosen.back()->sock.name().port);
  }
  EXPECT_EQ(ports.size(), chosen.size());
  socket intruder;
  EXPECT_EQ(bind_and_wait(intruder, chosen.front()->sock.name()), error_t::network_error);
}

TEST(udp_socket, without_a_handler_a_datagram_is_dropped_with_a_warning_naming_the_sender) {
  log_capture log;
  socket silent;
  ASSERT_EQ(bind_and_wait(silent, ip::endpoint(ip::address("127.0.0.1"), 0)), error_t::ok);
  // Bound, so that its address and port are known and the exact warning can be built from them.
  receiver sender("127.0.0.1");
  ASSERT_EQ(send_and_wait(sender.sock, "hello?", silent.name()), error_t::ok);
  const std::string warning = "received message from " + sender.sock.name().to_string() + " but have no recv handler for it.";
  EXPECT_TRUE(pump_until([&] { return log.logged(warning, log::warning); }));
}

TEST(udp_socket, bind_and_send_failures_report_network_error) {
  log_capture log;
  socket s;
  // Not an address of this machine: the system refuses the bind, nothing is sent.
  EXPECT_EQ(bind_and_wait(s, ip::endpoint(ip::address("192.0.2.1"), 0)), error_t::network_error);
  EXPECT_TRUE(log.contains("uv_udp_bind() to 192.0.2.1:0 failed"));

  socket t;
  EXPECT_EQ(bind_and_wait(t, ip::endpoint(ip::address("not an address"), 0)), error_t::network_error);

  // A destination without an address fails inside the call.
  std::optional<error_t> sent;
  t.send(buffer("x"), ip::endpoint(ip::address(), 53), [&](error_t status) { sent = status; });
  // The loop is not pumped between the send and this check, so the value can only have been set
  // during the call.
  EXPECT_EQ(sent, error_t::network_error);
  EXPECT_TRUE(log.contains("uv_udp_send() to"));
  EXPECT_TRUE(log.contains("send failed ("));
}

TEST(udp_socket, membership_failures_and_broadcast_complete_later_from_the_loop) {
  log_capture log;
  receiver r("127.0.0.1");
  struct step {
    const char* name;
    std::function<void(socket&, socket::completion_t)> call;
    error_t expected;
  };
  const std::vector<step> steps = {
      {"broadcast on", [](socket& s, socket::completion_t c) { s.set_broadcast(true, std::move(c)); }, error_t::ok},
      {"broadcast off", [](socket& s, socket::completion_t c) { s.set_broadcast(false, std::move(c)); }, error_t::ok},
      // Not a group address: refused by the system, no traffic.
      {"join a unicast address",
       [](socket& s, socket::completion_t c) {
         s.set_membership(ip::address("127.0.0.1"), ip::address("127.0.0.1"), membership_t::join, std::move(c));
       },
       error_t::network_error},
      {"leave a group never joined",
       [](socket& s, socket::completion_t c) {
         s.set_membership(ip::address("239.255.42.42"), ip::address("127.0.0.1"), membership_t::leave, std::move(c));
       },
       error_t::network_error},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    // Cleared for each step, so the check after the loop sees just what the last step, the leave,
    // logged.
    log.clear();
    std::optional<error_t> result;
    st.call(r.sock, [&](error_t status) { result = status; });
    // Refusals by the system are also reported from the loop, not inside the call.
    EXPECT_FALSE(result.has_value());
    ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
    EXPECT_EQ(*result, st.expected);
  }
  // Only the join logs; a failed leave is quiet.
  EXPECT_TRUE(log.errors().empty());
}

TEST(udp_socket, failed_join_names_the_group) {
  log_capture log;
  receiver r("127.0.0.1");
  std::optional<error_t> result;
  r.sock.set_membership(ip::address("127.0.0.1"), ip::address(), membership_t::join, [&](error_t s) { result = s; });
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  EXPECT_EQ(*result, error_t::network_error);
  EXPECT_TRUE(log.contains("uv_udp_set_membership() to 127.0.0.1 failed"));
}

TEST(udp_socket, a_moved_from_socket_fails_everything_at_once) {
  log_capture log;
  socket original;
  socket taker(std::move(original));
  EXPECT_FALSE(original.has_handle());
  EXPECT_TRUE(taker.has_handle());

  struct op {
    const char* name;
    std::function<void(socket::completion_t)> call;
    const char* logged;
  };
  const ip::endpoint somewhere(ip::address("127.0.0.1"), 9);
  // The operations hold the moved-from socket by reference, so each one runs on an object that no
  // longer has a handle.
  const std::vector<op> ops = {
      {"bind", [&](socket::completion_t c) { original.bind(somewhere, std::move(c)); }, "m_handle"},
      {"send", [&](socket::completion_t c) { original.send(buffer("x"), somewhere, std::move(c)); },
       "m_handle is a null pointer"},
      {"set_broadcast", [&](socket::completion_t c) { original.set_broadcast(true, std::move(c)); }, "m_handle"},
      {"set_membership",
       [&](socket::completion_t c) {
         original.set_membership(ip::address("239.1.1.1"), ip::address(), membership_t::join, std::move(c));
       },
       "m_handle"},
  };
  for (const auto& o : ops) {
    SCOPED_TRACE(o.name);
    log.clear();
    std::optional<error_t> result;
    o.call([&](error_t status) { result = status; });
    // Checked without pumping: with no handle the completion runs inside the call, and with
    // internal_error, where a refusal by the system gives network_error.
    EXPECT_EQ(result, error_t::internal_error);
    EXPECT_TRUE(log.logged(o.logged));
  }
  log.clear();
  EXPECT_EQ(original.name(), ip::endpoint(ip::address(), 0));
  EXPECT_TRUE(log.logged("m_handle"));
}

TEST(udp_socket, moves_carry_handle_handler_serial_and_pending_completions) {
  socket a;
  socket b;
  // Distinct serials to begin with make the later comparison prove that the move carried a's
  // serial over b's own.
  EXPECT_NE(a.serial(), b.serial());
  const auto serial = a.serial();
  std::vector<std::string> got;
  a.set_recv_handler([&](error_t, const ip::endpoint&, buffer bytes) { got.push_back(text(bytes)); });
  std::optional<error_t> bound;
  a.bind(ip::endpoint(ip::address("127.0.0.1"), 0), [&](error_t s) { bound = s; });
  // Moved before the bind completion runs: it follows the handle to the new owner.
  b = std::move(a);
  EXPECT_EQ(b.serial(), serial);
  ASSERT_TRUE(pump_until([&] { return bound.has_value(); }));
  EXPECT_EQ(*bound, error_t::ok);

  socket c(std::move(b));
  // The datagram goes to the third owner, yet must reach the handler that was set on the first.
  receiver sender("127.0.0.1");
  ASSERT_EQ(send_and_wait(sender.sock, "moved", c.name()), error_t::ok);
  ASSERT_TRUE(pump_until([&] { return !got.empty(); }));
  EXPECT_EQ(got[0], "moved");
}

TEST(udp_socket, destroyed_sockets_drop_their_completions_and_may_die_in_their_handler) {
  // Destroyed before the bind completion runs: it never runs.
  bool ran = false;
  {
    socket s;
    s.bind(ip::endpoint(ip::address("127.0.0.1"), 0), [&](error_t) { ran = true; });
  }
  pump_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran);

  // Destroyed from inside its own receive handler, with datagrams still queued behind.
  auto victim = std::make_unique<socket>();
  int calls = 0;
  victim->set_recv_handler([&](error_t, const ip::endpoint&, buffer bytes) {
    ++calls;
    EXPECT_EQ(text(bytes), "1");
    // Kept as the last statement, since it destroys the socket whose handler is running.
    victim.reset();
  });
  ASSERT_EQ(bind_and_wait(*victim, ip::endpoint(ip::address("127.0.0.1"), 0)), error_t::ok);
  const ip::endpoint at = victim->name();
  receiver sender("127.0.0.1");
  // The loop is not pumped between the sends, so all three are issued before the handler can run.
  // Nobody waits for their completions, hence the null ones.
  for (const char* d : {"1", "2", "3"}) sender.sock.send(buffer(std::string(d)), at, nullptr);
  ASSERT_TRUE(pump_until([&] { return victim == nullptr; }));
  // Gives datagrams 2 and 3 time to reach the handler if destruction had not stopped them.
  pump_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls, 1);
}

// A DNS answer built by hand: the query's id and question, one A record for it.
std::optional<std::string> answer_a_query(const std::string& query, const std::string& rdata) {
  // A DNS header is 12 bytes; anything shorter has no question to copy.
  if (query.size() < 12) return std::nullopt;
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) at += 1 + static_cast<std::uint8_t>(query[at]);
  // After the name come its zero byte, two bytes of type and two of class. For
  // printer.example.test the walk goes 12, 20, 28, 33, so the query needs 38 bytes and the
  // question copied is 26 long.
  if (at + 5 > query.size()) return std::nullopt;
  const std::string question = query.substr(12, at + 5 - 12);
  std::string reply = query.substr(0, 2);
  // The explicit length is needed because the literal holds zero bytes, at which the plain
  // constructor would stop.
  reply += std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 10);
  reply += question;
  reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04", 12);
  // Must be exactly four bytes, the size of the IPv4 address in an A record.
  reply += rdata;
  return reply;
}

TEST(udp_socket, answers_dig) {
  if (::access("/usr/bin/dig", X_OK) != 0) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
  socket responder;
  int queries = 0;
  responder.set_recv_handler([&](error_t status, const ip::endpoint& from, buffer bytes) {
    if (status != error_t::ok) return;
    ++queries;
    if (auto reply = answer_a_query(text(bytes), std::string("\xc0\x00\x02\x37", 4))) {
      responder.send(buffer(*reply), from, nullptr);
    }
  });
  ASSERT_EQ(bind_and_wait(responder, ip::endpoint(ip::address("127.0.0.1"), 0)), error_t::ok);
  const std::string port = std::to_string(responder.name().port);

  std::atomic<bool> finished{false};
  std::string output, failure;
  // dig blocks until it is answered, so it runs on a thread of its own while this one pumps the
  // loop that answers it.
  std::thread peer([&] {
    try {
      // A single try keeps the query count at one, and its five seconds end well before the 30
      // second pump.
      output = run_peer({"dig", "@127.0.0.1", "-p", port, "+tries=1", "+time=5", "+noedns", "printer.example.test", "A"});
    } catch (const std::exception& e) {
      // An exception leaving the thread would end the whole program, so its text is handed over
      // instead.
      failure = e.what();
    }
    // Through the loop's queue, which also wakes a turn blocked waiting for events.
    loop().dispatch([&finished] { finished = true; });
  });
  const bool done = pump_until([&] { return finished.load(); }, std::chrono::seconds(30));
  // Joined before the first ASSERT, which returns on failure and would destroy a joinable thread,
  // ending the program. The join also makes output and failure ready to read here.
  peer.join();
  ASSERT_TRUE(done);
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(queries, 1);
  EXPECT_NE(output.find("status: NOERROR"), std::string::npos) << output;
  EXPECT_NE(output.find("printer.example.test.\t3600\tIN\tA\t192.0.2.55"), std::string::npos) << output;
}

}  // namespace
