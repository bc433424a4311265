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
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/notification.h"
#include "kavrone/udp.h"
#include "libdns/log_categories.h"
#include "libdns/stream.h"
#include "log_capture.h"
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

bool wait(const std::shared_ptr<outcome>& o, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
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

std::uint16_t free_port() {
  kavrone::ip::udp::socket probe;
  std::optional<kavrone::error_t> bound;
  probe.bind(endpoint(address("127.0.0.1"), 0), [&](kavrone::error_t e) { bound = e; });
  pump_until([&] { return bound.has_value(); });
  return probe.name().port;
}

// knotd serving one zone, test.olvane., on 127.0.0.1 and ::1 at a free high port; `records`
// follows the zone's SOA line.
class knot_server {
public:
  explicit knot_server(const std::string& records) {
    // A port that looked free may be taken for TCP, or by the time knotd binds it: try
    // again on another.
    for (int attempt = 0; attempt < 5 && !start(records); ++attempt) {
    }
  }
  std::uint16_t port() const noexcept { return port_; }

private:
  bool start(const std::string& records) {
    knotd_.reset();
    dir_ = std::make_unique<kavrone::test::temp_dir>("olvane-knot-");
    port_ = free_port();
    std::ofstream(dir_->path() + "/knot.conf")
        << "server:\n    rundir: \"" << dir_->path() << "\"\n    listen: [ 127.0.0.1@" << port_ << ", ::1@" << port_
        << " ]\n    udp-workers: 1\n    tcp-workers: 1\n    background-workers: 1\n"
        << "database:\n    storage: \"" << dir_->path() << "\"\n"
        << "log:\n  - target: stderr\n    any: warning\n"
        << "zone:\n  - domain: test.olvane.\n    storage: \"" << dir_->path()
        << "\"\n    file: \"test.olvane.zone\"\n    semantic-checks: off\n";
    std::ofstream(dir_->path() + "/test.olvane.zone")
        << "$ORIGIN test.olvane.\n$TTL 300\n@ SOA ns admin 1 3600 600 86400 60\n@ NS ns\nns A 127.0.0.1\n" << records;
    knotd_ = std::make_unique<program_peer>(
        std::vector<std::string>{"/usr/sbin/knotd", "-c", dir_->path() + "/knot.conf"}, false, true);
    // Ready once it answers on both families and both transports.
    for (int i = 0; i < 30; ++i) {
      try {
        bool all = true;
        for (const char* server : {"@127.0.0.1", "@::1"}) {
          for (const char* transport : {"+notcp", "+tcp"}) {
            all = all && !kavrone::test::run_peer({"kdig", server, "-p", std::to_string(port_), "+short", "+time=1",
                                                   transport, "ns.test.olvane", "A"})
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

  std::unique_ptr<kavrone::test::temp_dir> dir_;
  std::unique_ptr<program_peer> knotd_;
  std::uint16_t port_ = 0;
};

// CNAME chains, NXDOMAIN behind a CNAME, NODATA (the SOA's MINIMUM, 60, is the least of its
// TTLs), a delegation with glue, and a TXT set too big for UDP.
const std::string main_zone = [] {
  std::string z =
      "host A 192.0.2.10\nhost AAAA 2001:db8::10\nv4 A 192.0.2.20\nv6 AAAA 2001:db8::20\n"
      "alias CNAME alias2\nalias2 CNAME host\ndangling CNAME nowhere\n"
      "sub NS ns.sub\nns.sub A 192.0.2.53\n";
  // Eight strings of 100 bytes: far past the 512 bytes of a plain UDP answer.
  for (int i = 0; i < 8; ++i) z += "big TXT \"" + std::to_string(i) + std::string(99, 'x') + "\"\n";
  return z;
}();

class knot_fixture : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    server_ = new knot_server(main_zone);
    port_ = server_->port();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static inline knot_server* server_ = nullptr;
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

struct asked {
  std::optional<rcode_t> code;
  records_t records;
  bool from_cache = false;
  int calls = 0;
};

// Starts resolver::query; `before` tells whether it answered before returning.
std::shared_ptr<asked> ask_cached(resolver& r, const std::string& name, type_t type, flags_t flags,
                                  bool* before = nullptr) {
  auto out = std::make_shared<asked>();
  r.query(dname(name), type, class_in, flags, [out](rcode_t c, const records_t& records, bool cached) {
    ++out->calls;
    out->code = c;
    out->records = records;
    out->from_cache = cached;
  });
  if (before) *before = out->code.has_value();
  return out;
}

bool wait(const std::shared_ptr<asked>& o) {
  return pump_until([&] { return o->code.has_value(); });
}

// "owner TYPE data" for the kinds of record the zone's answers hold, without trailing dots.
std::string line_of(const resource& r) {
  std::string text = r.name.to_string(false) + " " + type_name(r.type) + " ";
  if (const auto* a = r.address()) text += a->to_string();
  if (const auto* t = r.target()) text += t->to_string(false);
  return text;
}

std::string without_dot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

struct kdig_view {
  rcode_t code = rcode_t::server_failure;
  std::vector<std::string> answers;  // line_of's form
};

kdig_view kdig(std::uint16_t port, const std::string& name, const std::string& type) {
  const std::string out = kavrone::test::run_peer(
      {"kdig", "@127.0.0.1", "-p", std::to_string(port), "+norec", "+time=2", "+noall", "+header", "+answer", name, type});
  kdig_view view;
  const auto status = out.find("status: ");
  if (status != std::string::npos) {
    const std::string word = out.substr(status + 8, out.find(';', status) - status - 8);
    view.code = word == "NOERROR" ? rcode_t::ok : word == "NXDOMAIN" ? rcode_t::nxdomain : rcode_t::server_failure;
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == ';') continue;
    std::istringstream fields(line);
    std::string owner, ttl, klass, rtype, data;
    fields >> owner >> ttl >> klass >> rtype >> data;
    view.answers.push_back(without_dot(owner) + " " + rtype + " " + without_dot(data));
  }
  return view;
}

// Our rcode and records against kdig's status and answer section, question by question:
// with return_intermediates we give what kdig shows; without it, only the end of the chain.
// The exceptions are the Part's: a referral is a server failure to us.
TEST_F(knot_fixture, answers_match_kdig_as_the_cache_shapes_them) {
  struct row {
    const char* name;
    const char* type;
    type_t our_type;
    bool referral;
  };
  const row rows[] = {
      {"host.test.olvane", "A", type_t::a, false},
      {"host.test.olvane", "AAAA", type_t::aaaa, false},
      {"alias.test.olvane", "A", type_t::a, false},          // two-link chain
      {"alias2.test.olvane", "AAAA", type_t::aaaa, false},   // one link
      {"alias.test.olvane", "TXT", type_t::txt, false},      // chain to NODATA
      {"alias.test.olvane", "CNAME", type_t::cname, false},  // the CNAME itself is the answer
      {"nowhere.test.olvane", "A", type_t::a, false},        // NXDOMAIN
      {"dangling.test.olvane", "A", type_t::a, false},       // NXDOMAIN behind a CNAME
      {"host.test.olvane", "TXT", type_t::txt, false},       // NODATA with SOA
      {"www.sub.test.olvane", "A", type_t::a, true},         // referral
  };
  for (const row& q : rows) {
    SCOPED_TRACE(std::string(q.name) + " " + q.type);
    const kdig_view theirs = kdig(port_, q.name, q.type);
    for (const flags_t flags : {flags_t::none, flags_t::return_intermediates}) {
      SCOPED_TRACE(to_text(flags));
      auto r = make({endpoint(address("127.0.0.1"), port_)});
      auto ours = ask_cached(*r, q.name, q.our_type, flags);
      ASSERT_TRUE(wait(ours));
      EXPECT_EQ(ours->calls, 1);
      if (q.referral) {
        EXPECT_EQ(theirs.code, rcode_t::ok);
        EXPECT_TRUE(theirs.answers.empty());
        EXPECT_EQ(*ours->code, rcode_t::server_failure);
        EXPECT_TRUE(ours->records.empty());
        continue;
      }
      EXPECT_EQ(*ours->code, theirs.code);
      std::vector<std::string> expected;
      const bool nodata = theirs.code == rcode_t::ok &&
                          std::none_of(theirs.answers.begin(), theirs.answers.end(), [&](const std::string& a) {
                            return a.find(std::string(" ") + q.type + " ") != std::string::npos;
                          });
      for (const auto& a : theirs.answers) {
        const bool is_cname = a.find(" CNAME ") != std::string::npos && q.our_type != type_t::cname;
        if (nodata) continue;  // no records at all for NODATA, not even the chain
        if (is_cname && theirs.code == rcode_t::ok && flags == flags_t::none) continue;
        if (is_cname && theirs.code == rcode_t::nxdomain && flags == flags_t::none) continue;
        expected.push_back(a);
      }
      std::vector<std::string> got;
      for (const auto& rec : ours->records) got.push_back(line_of(*rec));
      EXPECT_EQ(got, expected);
      EXPECT_FALSE(ours->from_cache);
    }
  }
}

// What the flags do to a second asking of the same question, and the negative TTL.
TEST_F(knot_fixture, cache_flags_and_negative_answers) {
  auto r = make({endpoint(address("127.0.0.1"), port_)});
  bool before = true;
  auto first = ask_cached(*r, "alias.test.olvane", type_t::a, flags_t::none, &before);
  EXPECT_FALSE(before);
  ASSERT_TRUE(wait(first));
  ASSERT_EQ(first->records.size(), 1u);

  // A chain from the cache answers before query returns, links first on request.
  auto again = ask_cached(*r, "alias.test.olvane", type_t::a, flags_t::return_intermediates, &before);
  EXPECT_TRUE(before);
  EXPECT_TRUE(again->from_cache);
  ASSERT_EQ(again->records.size(), 3u);
  EXPECT_EQ(line_of(*again->records[0]), "alias.test.olvane CNAME alias2.test.olvane");
  EXPECT_EQ(line_of(*again->records[2]), "host.test.olvane A 192.0.2.10");

  // nocache goes to the network and leaves the cache alone; cache_only never does.
  auto fresh = ask_cached(*r, "alias.test.olvane", type_t::a, flags_t::nocache, &before);
  EXPECT_FALSE(before);
  ASSERT_TRUE(wait(fresh));
  EXPECT_FALSE(fresh->from_cache);
  auto only = ask_cached(*r, "v4.test.olvane", type_t::a, flags_t::cache_only, &before);
  EXPECT_TRUE(before);  // a miss reads as no data
  EXPECT_EQ(*only->code, rcode_t::ok);
  EXPECT_TRUE(only->records.empty());
  EXPECT_EQ(r->pending(), 0u);
  // flush empties the cache first: the chain comes from the network again.
  auto flushed = ask_cached(*r, "alias.test.olvane", type_t::a, flags_t::flush, &before);
  EXPECT_FALSE(before);
  ASSERT_TRUE(wait(flushed));
  EXPECT_FALSE(flushed->from_cache);

  // resolver::query never caches negative answers; the cache's own query does, for the least
  // of the SOA's TTL (300), MINIMUM (60) and 3600.
  auto nx = ask_cached(*r, "nowhere.test.olvane", type_t::a, flags_t::none);
  ASSERT_TRUE(wait(nx));
  EXPECT_EQ(r->cache().main().find(question(dname("nowhere.test.olvane"), type_t::a, class_in)), nullptr);
  for (const char* name : {"nowhere.test.olvane", "host.test.olvane"}) {
    SCOPED_TRACE(name);
    const type_t type = std::string(name) == "host.test.olvane" ? type_t::txt : type_t::a;
    std::optional<rcode_t> code;
    const auto start = now_ticks();
    r->cache().query(*r, dname(name), type, class_in, flags_t::none,
                     [&](rcode_t c, const records_t&, bool) { code = c; });
    ASSERT_TRUE(pump_until([&] { return code.has_value(); }));
    const auto end = now_ticks();
    const auto* e = r->cache().main().find(question(dname(name), type, class_in));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->m_rcode, type == type_t::a ? rcode_t::nxdomain : rcode_t::no_data);
    // A minute from the answer, which came between start and end however long it took.
    constexpr auto minute = 60 * 10'000'000LL /* ticks per second */;
    EXPECT_GE(e->m_expiry, start + minute - 10'000);
    EXPECT_LE(e->m_expiry, end + minute + 10'000);
    // And then it answers from the cache, NODATA as 0.
    bool cached_before = false;
    auto hit = ask_cached(*r, name, type, flags_t::none, &cached_before);
    EXPECT_TRUE(cached_before);
    EXPECT_TRUE(hit->from_cache);
    EXPECT_EQ(*hit->code, type == type_t::a ? rcode_t::nxdomain : rcode_t::ok);
  }
}

TEST_F(knot_fixture, get_addresses_prefers_cached_then_a_then_aaaa) {
  struct row {
    const char* name;
    bool warm_aaaa;  // AAAA already cached
    std::vector<std::string> expected;
  };
  const row rows[] = {
      {"host.test.olvane", false, {"192.0.2.10"}},              // A from the network, AAAA not asked
      {"host.test.olvane", true, {"2001:db8::10"}},             // the cached AAAA alone: no network
      {"v6.test.olvane", false, {"2001:db8::20"}},              // no A: AAAA from the network
      {"alias.test.olvane", false, {"192.0.2.10"}},             // through the chain
  };
  for (const row& q : rows) {
    SCOPED_TRACE(std::string(q.name) + (q.warm_aaaa ? " warm" : ""));
    auto r = make({endpoint(address("127.0.0.1"), port_)});
    if (q.warm_aaaa) {
      ASSERT_TRUE(wait(ask_cached(*r, q.name, type_t::aaaa, flags_t::none)));
    }
    std::optional<rcode_t> code;
    records_t got;
    r->get_addresses(dname(q.name), [&](rcode_t c, records_t records) {
      code = c;
      got = std::move(records);
    });
    if (q.warm_aaaa) {
      EXPECT_TRUE(code.has_value());
    }
    ASSERT_TRUE(pump_until([&] { return code.has_value(); }));
    EXPECT_EQ(*code, rcode_t::ok);
    std::vector<std::string> addresses;
    for (const auto& rec : got) addresses.push_back(rec->address()->to_string());
    EXPECT_EQ(addresses, q.expected);
  }
  // A name with neither gives the last query's code.
  auto r = make({endpoint(address("127.0.0.1"), port_)});
  std::optional<rcode_t> code;
  r->get_addresses(dname("nowhere.test.olvane"), [&](rcode_t c, records_t) { code = c; });
  ASSERT_TRUE(pump_until([&] { return code.has_value(); }));
  EXPECT_EQ(*code, rcode_t::nxdomain);
}

// ---- long-lived queries: knotd serves the zone's SOA, its mname, the _dns-llq._tcp SRV
// records and their targets; llq_peer.py is the LLQ server at the chosen target.

struct delivery {
  rcode_t code;
  bool added;
  std::vector<std::string> records;  // line_of's form
};

class llq_setup {
public:
  // `targets`: the address records of the chosen target "llq".
  llq_setup(const char* mode, const std::string& targets)
      : peer_({"/usr/bin/python3", test_dir + "/llq_peer.py", mode}, true) {
    const std::string port = std::to_string(peer_.port());
    // Lowest priority first, then the highest weight: only 0 10 names the peer.
    server_ = std::make_unique<knot_server>("_dns-llq._tcp SRV 0 5 1 light\n_dns-llq._tcp SRV 0 10 " + port +
                                            " llq\n_dns-llq._tcp SRV 1 90 1 later\n" + targets +
                                            "light A 192.0.2.99\nlater A 192.0.2.98\n");
    resolver_ = make({endpoint(address("127.0.0.1"), server_->port())});
  }
  std::shared_ptr<void> subscribe(std::function<void(const delivery&)> also = nullptr) {
    return resolver_->subscribe(dname("printers.test.olvane"), type_t::ptr, class_in, {"a", "bc"},
                                [this, also](rcode_t code, bool added, const records_t& records) {
                                  delivery d{code, added, {}};
                                  for (const auto& r : records) d.records.push_back(line_of(*r));
                                  got.push_back(d);
                                  if (also) also(d);
                                });
  }
  bool wait_for(std::size_t n) {
    return pump_until([&] { return got.size() >= n; });
  }

  program_peer peer_;
  std::unique_ptr<knot_server> server_;
  std::shared_ptr<resolver_impl> resolver_;
  std::vector<delivery> got;
};

const std::string one = "printers.test.olvane PTR one.test.olvane";
const std::string two = "printers.test.olvane PTR two.test.olvane";

TEST(resolver_llq, setup_answer_and_pushes_arrive_as_additions_then_removals) {
  llq_setup t("ok", "llq A 127.0.0.1\n");
  auto handle = t.subscribe();
  ASSERT_TRUE(t.wait_for(1));
  EXPECT_EQ(t.peer_.next("CONN"), "CONN 1 127.0.0.1");
  // Version 1, setup, no error, id 0, lease 60, the subscriber's strings, then the loopback
  // interface's subnet: "su=" and 127 0 0 0.
  EXPECT_EQ(t.peer_.next("SETUP"), std::string("SETUP 1 ") + "0001" + "0001" + "0000" + "0000000000000000" + "0000003c" +
                                    "0161" + "026263" + "07" + "73753d" + "7f000000");
  ASSERT_EQ(t.got.size(), 1u);
  EXPECT_EQ(t.got[0].code, rcode_t::ok);
  EXPECT_TRUE(t.got[0].added);
  EXPECT_EQ(t.got[0].records, std::vector<std::string>{one});

  t.peer_.send("push");
  ASSERT_TRUE(t.wait_for(3));
  EXPECT_TRUE(t.got[1].added);
  EXPECT_EQ(t.got[1].records, std::vector<std::string>{two});
  EXPECT_FALSE(t.got[2].added);
  EXPECT_EQ(t.got[2].code, rcode_t::ok);
  EXPECT_EQ(t.got[2].records, std::vector<std::string>{one});

  // Releasing the handle ends the subscription and closes its connection.
  handle.reset();
  EXPECT_EQ(t.resolver_->subscriptions(), 0u);
  EXPECT_EQ(t.peer_.next("CLOSED"), "CLOSED 1");
  EXPECT_EQ(t.got.size(), 3u);
}

TEST(resolver_llq, releasing_the_handle_in_the_callback_still_delivers_the_removals) {
  llq_setup t("ok", "llq A 127.0.0.1\n");
  std::shared_ptr<void> handle;
  handle = t.subscribe([&](const delivery& d) {
    if (d.added && d.records == std::vector<std::string>{two}) handle.reset();
  });
  ASSERT_TRUE(t.wait_for(1));
  t.peer_.send("push");
  ASSERT_TRUE(t.wait_for(3));
  EXPECT_FALSE(t.got[2].added);
  EXPECT_EQ(t.got[2].records, std::vector<std::string>{one});
  EXPECT_EQ(t.resolver_->subscriptions(), 0u);
  EXPECT_EQ(t.peer_.next("CLOSED"), "CLOSED 1");
}

TEST(resolver_llq, a_server_failure_moves_to_the_next_address_and_drops_the_first) {
  llq_setup t("fail-first", "llq A 127.0.0.2\nllq A 127.0.0.1\n");
  auto handle = t.subscribe();
  ASSERT_TRUE(t.wait_for(1));
  EXPECT_EQ(t.got[0].code, rcode_t::ok);
  EXPECT_TRUE(t.got[0].added);
  EXPECT_EQ(t.got[0].records, std::vector<std::string>{one});
  // Two connections, to two different addresses; the failed one was closed by us.
  const std::string first = t.peer_.next("CONN 1");
  const std::string second = t.peer_.next("CONN 2");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty()) << ::testing::PrintToString(t.peer_.lines);
  EXPECT_NE(first.substr(7), second.substr(7));
  EXPECT_TRUE(pump_until([&] { return t.peer_.has("CLOSED 1"); }));
  EXPECT_FALSE(t.peer_.has("CLOSED 2"));
}

TEST(resolver_llq, a_pushed_server_failure_moves_to_the_next_address_then_fails) {
  llq_setup t("ok", "llq A 127.0.0.2\nllq A 127.0.0.1\n");
  auto handle = t.subscribe();
  ASSERT_TRUE(t.wait_for(1));
  const std::string first = t.peer_.next("CONN 1");
  ASSERT_FALSE(first.empty());

  // An established query told "server failure": a new setup at the other address, and the
  // first connection closed by us; the subscriber hears only the new setup's answer.
  t.peer_.send("fail");
  ASSERT_TRUE(t.wait_for(2));
  const std::string second = t.peer_.next("CONN 2");
  ASSERT_FALSE(second.empty()) << ::testing::PrintToString(t.peer_.lines);
  EXPECT_NE(first.substr(7), second.substr(7));
  EXPECT_FALSE(t.peer_.next("SETUP 2").empty());
  EXPECT_TRUE(pump_until([&] { return t.peer_.has("CLOSED 1"); }));
  EXPECT_EQ(t.got[1].code, rcode_t::ok);
  EXPECT_TRUE(t.got[1].added);
  EXPECT_EQ(t.got[1].records, std::vector<std::string>{one});

  // At the last address the same push ends the attempts: one (2, false, empty) call.
  t.peer_.send("fail");
  ASSERT_TRUE(t.wait_for(3));
  EXPECT_EQ(t.got[2].code, rcode_t::server_failure);
  EXPECT_FALSE(t.got[2].added);
  EXPECT_TRUE(t.got[2].records.empty());
  kavrone::test::pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(t.got.size(), 3u);
  EXPECT_EQ(t.peer_.count_prefix("CONN"), 2u);
}

// The server that a zone's SRV records name speaks for that zone only: its additionals may
// serve the reply, but the process's cache keeps none for a name outside the zone.
TEST(resolver_llq, additionals_outside_the_zone_are_not_cached) {
  llq_setup t("poison", "llq A 127.0.0.1\n");
  auto handle = t.subscribe();
  ASSERT_TRUE(t.wait_for(1));
  EXPECT_EQ(t.got[0].records, std::vector<std::string>{one});
  auto& cache = t.resolver_->cache();
  EXPECT_NE(cache.additionals().find(question(dname("one.test.olvane"), type_t::srv)), nullptr);
  EXPECT_NE(cache.additionals().find(question(dname("host.test.olvane"), type_t::a)), nullptr);
  EXPECT_EQ(cache.additionals().find(question(dname("www4.victim.example"), type_t::a)), nullptr);
  bool before = false;
  auto victim = ask_cached(*t.resolver_, "www4.victim.example", type_t::a, flags_t::cache_only, &before);
  EXPECT_TRUE(before);
  EXPECT_TRUE(victim->records.empty());
}

TEST(resolver_llq, subscription_ids_count_from_one_and_are_not_reused) {
  // Without name servers every setup fails at once; the ids show in the start lines.
  kavrone::test::log_capture log;
  log_categories::resolver_subscribe.set_enabled(true);
  auto r = make({});
  std::size_t failures = 0;
  const auto watch = [&] {
    return r->subscribe(dname("printers.test.olvane"), type_t::ptr, class_in, {},
                        [&](rcode_t, bool, const records_t&) { ++failures; });
  };
  auto a = watch();
  auto b = watch();
  a.reset();
  auto c = watch();
  ASSERT_TRUE(pump_until([&] { return failures == 3; }));
  log_categories::resolver_subscribe.set_enabled(false);
  std::vector<std::string> starts;
  for (const auto& line : log.texts()) {
    const std::string_view tail = "): start";
    if (line.find("subscribe printers.test.olvane") == std::string::npos || !line.ends_with(tail)) continue;
    const auto from = line.rfind(" (") + 2;
    starts.push_back(line.substr(from, line.size() - tail.size() - from));
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(resolver, to_soa_without_any_soa_on_the_walk_reports_no_data) {
  // Every level answers "no error" with no records: the walk asks each level once, stops
  // at the last label without asking the root, and names no zone.
  fake_server empty([](message& q, std::size_t) -> std::optional<kavrone::buffer> {
    message r;
    r.id = q.id;
    r.qr = r.rd = r.ra = true;
    r.questions = q.questions;
    return to_buffer(r, false);
  });
  auto r = make({empty.where()});
  std::optional<rcode_t> code;
  dname zone("not.reset"), server("not.reset");
  std::string where;
  r->to_soa(dname("a.b.c"), [&](rcode_t status, const dname& s, const address& at, const dname& z) {
    code = status;
    server = s;
    zone = z;
    where = at.to_string();
  });
  ASSERT_TRUE(pump_until([&] { return code.has_value(); }));
  EXPECT_EQ(*code, rcode_t::no_data);
  EXPECT_EQ(zone, dname());
  EXPECT_EQ(server, dname());
  EXPECT_EQ(where, "0.0.0.0");
  std::vector<std::string> asked;
  for (const auto& q : empty.queries) {
    EXPECT_EQ(q.questions.front()->type, type_t::soa);
    asked.push_back(q.questions.front()->name.to_string());
  }
  EXPECT_EQ(asked, (std::vector<std::string>{dname("a.b.c").to_string(), dname("b.c").to_string(),
                                             dname("c").to_string()}));
}

TEST(resolver, silent_server_times_out_on_the_schedule_and_is_held_down) {
  fake_server silent;
  auto r = make({silent.where()});
  const auto start = clock_type::now();
  const auto start_ticks = now_ticks();
  auto q = ask(*r, "silent.example");
  ASSERT_TRUE(wait(q, std::chrono::seconds(90)));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(q->at - start).count();
  EXPECT_EQ(q->reply->rcode, rcode_t::timed_out);
  EXPECT_TRUE(q->reply->qr);
  // Never before the schedule's 17.588 s (each timer may end a millisecond short). A loaded
  // machine only adds to it: the bound above is loose, to tell a wrong schedule from a slow turn.
  EXPECT_GE(took, 17588 - 10);
  EXPECT_LT(took, 17588 * 3 / 2);
  EXPECT_EQ(silent.queries.size(), 5u);
  // Every attempt used one id.
  for (const auto& m : silent.queries) EXPECT_EQ(m.id, silent.queries.front().id);
  const auto& entry = r->name_servers().front();
  EXPECT_EQ(entry.rtt, resolver_impl::unreachable_rtt);
  // Held down from the last time-out, which came after the schedule and before now.
  EXPECT_GE(entry.retry_after, start_ticks + (17588 - 10) * 10'000LL + resolver_impl::hold_down);
  EXPECT_LE(entry.retry_after, now_ticks() + resolver_impl::hold_down);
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

// RFC 2181 8: a TTL field with its top bit set counts as 0. dnspython sends the fields as
// given; the record reaches the caller as received but only the largest TTL is kept.
TEST(resolver, a_ttl_with_its_top_bit_set_is_not_kept) {
  program_peer peer({"/usr/bin/python3", test_dir + "/dns_spoofer.py", "ttl"}, false);
  const std::string ready = peer.next("READY ");
  ASSERT_FALSE(ready.empty());
  auto r = make({endpoint(address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(ready.substr(6))))});
  struct row {
    const char* field;
    std::uint32_t ttl;
    bool kept;
  };
  for (const auto& c : {row{"7fffffff", 0x7FFFFFFF, true}, row{"80000000", 0x80000000, false},
                        row{"ffffffff", 0xFFFFFFFF, false}}) {
    SCOPED_TRACE(c.field);
    const std::string name = std::string(c.field) + ".ttl.example";
    auto first = ask_cached(*r, name, type_t::a, flags_t::none);
    ASSERT_TRUE(wait(first));
    ASSERT_EQ(first->records.size(), 1u);
    EXPECT_EQ(first->records[0]->ttl, c.ttl);
    EXPECT_EQ(r->cache().main().find(question(dname(name), type_t::a)) != nullptr, c.kept);
    bool before = false;
    auto again = ask_cached(*r, name, type_t::a, flags_t::none, &before);
    EXPECT_EQ(before, c.kept) << "answered from the cache";
    ASSERT_TRUE(wait(again));
  }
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
  ASSERT_TRUE(wait(second));
  // Asked first, the silent server would have had a second query.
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
  // The first attempt would wait longer than wait() does: an answer shows it ended at once.
  r->set_schedule({120000, 3, 5, 30000, 2});
  auto q = ask(*r, "broken.example");
  ASSERT_TRUE(wait(q));
  EXPECT_EQ(q->reply->rcode, rcode_t::ok);
  EXPECT_EQ(first_address(*q->reply), "192.0.2.9");
  EXPECT_EQ(broken.queries.size(), 2u);
}

TEST(resolver, a_tcp_server_that_never_answers_times_out) {
  program_peer peer({"/usr/bin/python3", test_dir + "/dns_spoofer.py", "tc-silent"}, false);
  const std::string ready = peer.next("READY ");
  ASSERT_FALSE(ready.empty());
  auto r = make({endpoint(address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(ready.substr(6))))});
  // On the UDP schedule the query would outlast wait(): timing out at all shows the TCP one.
  r->set_schedule({120000, 3, 5, 300, 2});
  const auto start = clock_type::now();
  auto q = ask(*r, "tc.example");
  ASSERT_TRUE(wait(q));
  EXPECT_EQ(q->reply->rcode, rcode_t::timed_out);
  EXPECT_GE(q->at - start, std::chrono::milliseconds(600));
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
