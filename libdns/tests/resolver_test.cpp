// The resolver's network path against knotd (a real authoritative server on loopback), a
// python3 sender that forges replies, and name servers of our own that stay silent, answer
// garbage or answer well.

#include "../src/resolver_impl.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/notification.h"
#include "kavrone/udp.h"
#include "libdns/stream.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace dns;
using kavrone::ip::address;
using kavrone::ip::endpoint;
using kavrone::test::loop;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using clock_type = std::chrono::steady_clock;

const std::string test_dir = DNS_TEST_DIR;

struct outcome {
  std::optional<message> reply;
  clock_type::time_point at;
};

// Starts query_internal and returns the slot its reply lands in.
std::shared_ptr<outcome> ask(resolver& r, const std::string& name, type_t type = type_t::a) {
  auto out = std::make_shared<outcome>();
  r.query_internal(dname(name), type, class_in, flags_t::none, [out](const message& m) {
    EXPECT_FALSE(out->reply.has_value()) << "reply called twice";
    out->reply = m;
    out->at = clock_type::now();
  });
  return out;
}

bool wait(const std::shared_ptr<outcome>& o, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return pump_until([&] { return o->reply.has_value(); }, limit);
}

std::string first_address(const message& m) {
  for (const auto& r : m.answers) {
    if (const auto* a = r->address()) return a->to_string();
  }
  return "";
}

// A name server of our own on loopback: records every query and answers through
// `respond` (nothing when it gives nothing).
class fake_server {
public:
  using respond_t = std::function<std::optional<kavrone::buffer>(message& query, std::size_t nth)>;

  explicit fake_server(respond_t respond = nullptr, const char* at = "127.0.0.1") : respond_(std::move(respond)) {
    socket_.set_recv_handler([this](kavrone::error_t status, const endpoint& from, kavrone::buffer bytes) {
      if (status != kavrone::error_t::ok) return;
      stream is(bytes.data(), static_cast<std::size_t>(bytes.size()), false);
      message q(is);
      queries.push_back(q);
      if (!respond_) return;
      if (auto reply = respond_(q, queries.size())) socket_.send(std::move(*reply), from, nullptr);
    });
    std::optional<kavrone::error_t> bound;
    socket_.bind(endpoint(address(at), 0), [&](kavrone::error_t e) { bound = e; });
    pump_until([&] { return bound.has_value(); });
    EXPECT_EQ(bound, kavrone::error_t::ok);
  }
  endpoint where() const { return socket_.name(); }

  std::vector<message> queries;

private:
  respond_t respond_;
  kavrone::ip::udp::socket socket_;
};

kavrone::buffer reply_to(const message& q, const char* addr, bool tc = false) {
  message r;
  r.id = q.id;
  r.qr = r.rd = r.ra = true;
  r.tc = tc;
  r.questions = q.questions;
  r.answers.push_back(
      std::make_shared<resource>(q.questions.front()->name, type_t::a, class_in, 60, address(addr)));
  return to_buffer(r, false);
}

fake_server::respond_t answer_with(const char* addr) {
  return [addr](message& q, std::size_t) -> std::optional<kavrone::buffer> { return reply_to(q, addr); };
}

std::shared_ptr<resolver_impl> make(const std::vector<endpoint>& servers) {
  return std::make_shared<resolver_impl>(servers);
}

// knotd serving a zone of its own on 127.0.0.1 and ::1 at a free high port.
class knot_fixture : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // A port that looked free may be taken for TCP, or by the time knotd binds it: try
    // again on another.
    for (int attempt = 0; attempt < 5 && !start_knotd(); ++attempt) {
    }
  }
  static bool start_knotd() {
    delete knotd_;
    knotd_ = nullptr;
    delete dir_;
    dir_ = new kavrone::test::temp_dir("olvane-knot-");
    port_ = free_port();
    std::ofstream(dir_->path() + "/knot.conf")
        << "server:\n    rundir: \"" << dir_->path() << "\"\n    listen: [ 127.0.0.1@" << port_ << ", ::1@" << port_
        << " ]\n    udp-workers: 1\n    tcp-workers: 1\n    background-workers: 1\n"
        << "database:\n    storage: \"" << dir_->path() << "\"\n"
        << "log:\n  - target: stderr\n    any: warning\n"
        << "zone:\n  - domain: test.olvane.\n    storage: \"" << dir_->path()
        << "\"\n    file: \"test.olvane.zone\"\n    semantic-checks: off\n";
    std::ofstream zone(dir_->path() + "/test.olvane.zone");
    zone << "$ORIGIN test.olvane.\n$TTL 300\n@ SOA ns admin 1 3600 600 86400 60\n@ NS ns\nns A 127.0.0.1\n"
         << "host A 192.0.2.10\nhost AAAA 2001:db8::10\n";
    // Eight strings of 100 bytes: far past the 512 bytes of a plain UDP answer.
    for (int i = 0; i < 8; ++i) zone << "big TXT \"" << i << std::string(99, 'x') << "\"\n";
    zone.close();
    knotd_ = new program_peer({"/usr/sbin/knotd", "-c", dir_->path() + "/knot.conf"}, false, true);
    // Ready once it answers on both families and both transports.
    for (int i = 0; i < 30; ++i) {
      try {
        bool all = true;
        for (const char* server : {"@127.0.0.1", "@::1"}) {
          for (const char* transport : {"+notcp", "+tcp"}) {
            all = all && !kavrone::test::run_peer({"kdig", server, "-p", std::to_string(port_), "+short", "+time=1",
                                                   transport, "host.test.olvane", "A"})
                              .empty();
          }
        }
        if (all) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static void TearDownTestSuite() {
    delete knotd_;
    knotd_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static std::uint16_t free_port() {
    kavrone::ip::udp::socket probe;
    std::optional<kavrone::error_t> bound;
    probe.bind(endpoint(address("127.0.0.1"), 0), [&](kavrone::error_t e) { bound = e; });
    pump_until([&] { return bound.has_value(); });
    return probe.name().port;
  }

  static inline kavrone::test::temp_dir* dir_ = nullptr;
  static inline program_peer* knotd_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(knot_fixture, answers_over_udp_and_tcp_on_both_families) {
  for (const char* server : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(server);
    auto r = make({endpoint(address(server), port_)});

    auto host = ask(*r, "host.test.olvane");
    ASSERT_TRUE(wait(host));
    EXPECT_EQ(host->reply->rcode, rcode_t::ok);
    EXPECT_EQ(first_address(*host->reply), "192.0.2.10");
    // The round trip replaced the initial estimate.
    EXPECT_LT(r->name_servers().front().rtt, resolver_impl::initial_rtt);

    // Truncated over UDP, whole over TCP.
    auto big = ask(*r, "big.test.olvane", type_t::txt);
    ASSERT_TRUE(wait(big));
    EXPECT_EQ(big->reply->rcode, rcode_t::ok);
    EXPECT_FALSE(big->reply->tc);
    ASSERT_EQ(big->reply->answers.size(), 8u);
    std::set<std::string> strings;
    for (const auto& a : big->reply->answers) {
      for (const auto& s : a->txt_strings()) strings.insert(s);
    }
    EXPECT_EQ(strings.size(), 8u);
    EXPECT_EQ(strings.begin()->size(), 100u);

    auto missing = ask(*r, "nowhere.test.olvane");
    ASSERT_TRUE(wait(missing));
    EXPECT_EQ(missing->reply->rcode, rcode_t::nxdomain);
  }
}

TEST_F(knot_fixture, query_reports_code_and_answers_not_from_cache) {
  auto r = make({endpoint(address("127.0.0.1"), port_)});
  std::optional<rcode_t> code;
  records_t records;
  bool from_cache = true;
  r->query(dname("host.test.olvane"), type_t::aaaa, class_in, flags_t::none,
           [&](rcode_t c, const records_t& got, bool cached) {
             code = c;
             records = got;
             from_cache = cached;
           });
  ASSERT_TRUE(pump_until([&] { return code.has_value(); }));
  EXPECT_EQ(*code, rcode_t::ok);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front()->address()->to_string(), "2001:db8::10");
  EXPECT_FALSE(from_cache);
}

TEST(resolver, silent_server_times_out_on_the_schedule_and_is_held_down) {
  fake_server silent;
  auto r = make({silent.where()});
  const auto start = clock_type::now();
  auto q = ask(*r, "silent.example");
  ASSERT_TRUE(wait(q, std::chrono::seconds(25)));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(q->at - start).count();
  EXPECT_EQ(q->reply->rcode, rcode_t::timed_out);
  EXPECT_TRUE(q->reply->qr);
  EXPECT_NEAR(took, 17588, 800);
  EXPECT_EQ(silent.queries.size(), 5u);
  // Every attempt used one id.
  for (const auto& m : silent.queries) EXPECT_EQ(m.id, silent.queries.front().id);
  const auto& entry = r->name_servers().front();
  EXPECT_EQ(entry.rtt, resolver_impl::unreachable_rtt);
  EXPECT_GT(entry.retry_after, now_ticks() + resolver_impl::hold_down - 10'000'000);
}

TEST(resolver, replies_that_do_not_answer_the_query_are_ignored) {
  program_peer spoofer({"/usr/bin/python3", test_dir + "/dns_spoofer.py", "spoof"}, false);
  const std::string ready = spoofer.next("READY ");
  ASSERT_FALSE(ready.empty());
  auto r = make({endpoint(address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(ready.substr(6))))});
  auto q = ask(*r, "victim.example");
  ASSERT_TRUE(wait(q));
  // Another id, another question and another sender came first, each naming 6.6.6.x.
  EXPECT_EQ(first_address(*q->reply), "192.0.2.1");
  EXPECT_EQ(spoofer.count_prefix("QUERY"), 1u);
}

TEST(resolver, ids_are_random_distinct_and_never_zero) {
  fake_server silent;
  auto r = make({silent.where()});
  constexpr std::size_t n = 64;
  for (std::size_t i = 0; i < n; ++i) ask(*r, "id" + std::to_string(i) + ".example");
  ASSERT_TRUE(pump_until([&] { return silent.queries.size() == n; }));
  std::set<std::uint16_t> ids;
  std::size_t ascending = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ids.insert(silent.queries[i].id);
    if (i > 0 && silent.queries[i].id == silent.queries[i - 1].id + 1) ++ascending;
  }
  EXPECT_EQ(ids.size(), n);
  EXPECT_EQ(ids.count(0), 0u);
  EXPECT_LT(ascending, 3u);
  r->cancel_all(false);
  EXPECT_EQ(r->pending(), 0u);
}

TEST(resolver, attempts_rotate_and_estimates_follow_the_server_that_answered) {
  fake_server silent;
  fake_server good(answer_with("192.0.2.7"));
  auto r = make({silent.where(), good.where()});
  r->set_schedule({200, 3, 5, 30000, 2});

  // First attempt to the first server, which stays silent; the second goes to the other.
  auto first = ask(*r, "rotate.example");
  ASSERT_TRUE(wait(first));
  EXPECT_EQ(first_address(*first->reply), "192.0.2.7");
  EXPECT_EQ(silent.queries.size(), 1u);
  EXPECT_EQ(good.queries.size(), 1u);
  ASSERT_EQ(r->name_servers().size(), 2u);
  // The estimate of the server that answered moved; the silent one kept its own.
  for (const auto& s : r->name_servers()) {
    if (s.endpoint == good.where()) {
      EXPECT_LT(s.rtt, resolver_impl::initial_rtt);
    } else {
      EXPECT_EQ(s.rtt, resolver_impl::initial_rtt);
    }
  }
  // Now the answering server sorts first.
  auto second = ask(*r, "rotate2.example");
  ASSERT_TRUE(wait(second, std::chrono::milliseconds(150)));
  EXPECT_EQ(silent.queries.size(), 1u);
  EXPECT_EQ(r->name_servers().front().endpoint, good.where());
}

TEST(resolver, a_timed_out_server_sorts_last) {
  fake_server silent;
  fake_server good(answer_with("192.0.2.8"));
  auto r = make({silent.where(), good.where()});
  // One attempt per query: the first query reaches only the first server.
  r->set_schedule({100, 1, 1, 30000, 2});
  auto lost = ask(*r, "lost.example");
  ASSERT_TRUE(wait(lost));
  EXPECT_EQ(lost->reply->rcode, rcode_t::timed_out);
  EXPECT_EQ(good.queries.size(), 0u);

  auto next = ask(*r, "next.example");
  ASSERT_TRUE(wait(next));
  EXPECT_EQ(first_address(*next->reply), "192.0.2.8");
  EXPECT_EQ(silent.queries.size(), 1u);
  EXPECT_EQ(r->name_servers().back().endpoint, silent.where());
  EXPECT_EQ(r->name_servers().back().rtt, resolver_impl::unreachable_rtt);
}

TEST(resolver, a_reply_that_does_not_decode_fails_the_attempt_at_once) {
  // The first reply breaks off inside its answer; the next attempt gets a good one.
  fake_server broken([](message& q, std::size_t nth) -> std::optional<kavrone::buffer> {
    kavrone::buffer whole = reply_to(q, "192.0.2.9");
    if (nth == 1) whole.size(whole.size() - 3);
    return whole;
  });
  auto r = make({broken.where()});
  const auto start = clock_type::now();
  auto q = ask(*r, "broken.example");
  ASSERT_TRUE(wait(q));
  EXPECT_EQ(q->reply->rcode, rcode_t::ok);
  EXPECT_EQ(first_address(*q->reply), "192.0.2.9");
  EXPECT_EQ(broken.queries.size(), 2u);
  // Well before the first attempt's second of waiting.
  EXPECT_LT(q->at - start, std::chrono::milliseconds(800));
}

TEST(resolver, a_tcp_server_that_never_answers_times_out) {
  program_peer peer({"/usr/bin/python3", test_dir + "/dns_spoofer.py", "tc-silent"}, false);
  const std::string ready = peer.next("READY ");
  ASSERT_FALSE(ready.empty());
  auto r = make({endpoint(address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(ready.substr(6))))});
  r->set_schedule({1000, 3, 5, 300, 2});
  const auto start = clock_type::now();
  auto q = ask(*r, "tc.example");
  ASSERT_TRUE(wait(q));
  EXPECT_EQ(q->reply->rcode, rcode_t::timed_out);
  EXPECT_GE(q->at - start, std::chrono::milliseconds(600));
  EXPECT_LT(q->at - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(peer.count_prefix("TCP"), 2u);
}

TEST(resolver, pending_queries_are_capped) {
  fake_server silent;
  auto r = make({silent.where()});
  r->set_max_pending(2);
  ask(*r, "one.example");
  ask(*r, "two.example");
  auto third = ask(*r, "three.example");
  ASSERT_TRUE(third->reply.has_value());  // before query_internal returned
  EXPECT_EQ(third->reply->rcode, rcode_t::server_failure);
  EXPECT_EQ(r->pending(), 2u);
  r->cancel_all(false);
}

TEST(resolver, without_name_servers_every_query_fails_at_once) {
  auto r = make({});
  auto q = ask(*r, "none.example");
  ASSERT_TRUE(q->reply.has_value());
  EXPECT_EQ(q->reply->rcode, rcode_t::server_failure);

  EXPECT_EQ(&resolver::instance(), &resolver::instance());
}

TEST(resolver, sleep_event_completes_pending_queries_and_empties_the_cache) {
  fake_server silent;
  auto r = make({silent.where()});
  r->cache().main().add(question(dname("cached.example"), type_t::a), rcode_t::nxdomain, {}, now_ticks() + 1'000'000'000);
  auto a = ask(*r, "a.example");
  auto b = ask(*r, "b.example");
  ASSERT_TRUE(pump_until([&] { return silent.queries.size() == 2; }));
  kavrone::notification::shared().publish(kavrone::notification::local_resource(), 0, 0, "process_sleep_event",
                                          kavrone::any::null());
  ASSERT_TRUE(wait(a));
  ASSERT_TRUE(wait(b));
  EXPECT_EQ(a->reply->rcode, rcode_t::network_failure);
  EXPECT_EQ(b->reply->rcode, rcode_t::network_failure);
  EXPECT_EQ(r->pending(), 0u);
  EXPECT_EQ(r->cache().main().size(), 0u);

  // Still usable afterwards.
  fake_server good(answer_with("192.0.2.11"));
  r->set_name_servers({good.where()});
  auto after = ask(*r, "after.example");
  ASSERT_TRUE(wait(after));
  EXPECT_EQ(first_address(*after->reply), "192.0.2.11");
}

TEST(resolver, a_reply_may_end_its_own_query_state_and_resolver) {
  fake_server good(answer_with("192.0.2.12"));
  fake_server silent;
  // The reply changes the servers, starts a new query and then drops the last reference to
  // the resolver: all inside the receive handler of the socket its query state owns.
  auto r = make({good.where()});
  bool replied = false;
  r->set_schedule({5000, 3, 5, 30000, 2});
  r->query_internal(dname("own.example"), type_t::a, class_in, flags_t::none, [&](const message& m) {
    EXPECT_EQ(first_address(m), "192.0.2.12");
    r->set_name_servers({silent.where()});
    ask(*r, "late.example");
    r.reset();
    replied = true;
  });
  ASSERT_TRUE(pump_until([&] { return replied; }));
  kavrone::test::pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(r, nullptr);
}

}  // namespace
