// The cache's query road against a resolver whose network the test plays: what is answered
// before query returns, what is forwarded, and what a reply may store.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "libdns/cache.h"
#include "libdns/message.h"
#include "libdns/resolver.h"

namespace {

using namespace dns;
using kavrone::ip::address;

// Records what the cache forwards; the test answers each forwarded question itself.
class scripted_resolver : public resolver {
public:
  // One question the cache sent towards the network. It stays open until a test calls on_reply
  // with a message; that call is the only way a network reply reaches the cache here.
  struct forwarded {
    question q;
    flags_t flags;
    on_reply_t on_reply;
  };
  // A test's question goes straight to the cache, which gets this object as its resolver. A miss
  // therefore comes back through query_internal of the same object, and one scripted_resolver
  // plays both ends of the road.
  void query(const dname& name, type_t type, std::uint16_t klass, flags_t flags, reply_t reply) override {
    cache.query(*this, name, type, klass, flags, std::move(reply));
  }
  void set_name_servers(const std::vector<kavrone::ip::endpoint>&) override {}
  void reset() override {}
  // Keeps the question and calls nothing back, so a forwarded query is unanswered when query
  // returns. That makes sent.size() the count of forwards and a call count of 0 the mark of a
  // miss.
  void query_internal(const dname& name, type_t type, std::uint16_t klass, flags_t flags,
                      on_reply_t on_reply) override {
    sent.push_back({question(name, type, klass), flags, std::move(on_reply)});
  }

  dns_cache cache;
  std::vector<forwarded> sent;
};

struct answer {
  rcode_t code = rcode_t::ok;
  records_t records;
  bool from_cache = false;
  int calls = 0;
};

// The callback refers to a and does not copy it, so the answer has to live until the last call,
// which may come from an on_reply kept in sent long after query returned.
resolver::reply_t into(answer& a) {
  return [&a](rcode_t code, const records_t& records, bool from_cache) {
    ++a.calls;
    a.code = code;
    a.records = records;
    a.from_cache = from_cache;
  };
}

std::shared_ptr<resource> a_rec(const char* owner, const char* addr, std::uint32_t ttl = 300) {
  return std::make_shared<resource>(dname(owner), type_t::a, class_in, ttl, address(addr));
}
std::shared_ptr<resource> cname(const char* owner, const char* target, std::uint32_t ttl = 300) {
  return std::make_shared<resource>(dname(owner), type_t::cname, class_in, ttl, dname(target));
}
// Sets the two numbers that bound how long a negative answer is kept: the record's own TTL and the
// MINIMUM field in its rdata. The two names inside are filler that no test reads.
std::shared_ptr<resource> soa(const char* zone, std::uint32_t ttl, std::uint32_t minimum) {
  soa_rdata d;
  d.mname = dname("ns.test");
  d.rname = dname("admin.test");
  d.minimum = minimum;
  return std::make_shared<resource>(dname(zone), type_t::soa, class_in, ttl, d);
}

message reply_for(const char* name, type_t type, rcode_t code = rcode_t::ok) {
  message m;
  m.qr = true;
  m.rcode = code;
  m.questions.push_back(std::make_shared<question>(dname(name), type));
  return m;
}

std::vector<std::string> owners(const records_t& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r->name.to_string(false) + "/" + type_name(r->type));
  return out;
}

TEST(cache_query, a_reply_fills_the_cache_and_a_repeat_is_answered_before_query_returns) {
  scripted_resolver r;
  answer first, second;
  r.query(dname("a.test"), type_t::a, class_in, flags_t::return_intermediates, into(first));
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(first.calls, 0);
  message m = reply_for("a.test", type_t::a);
  m.answers = {cname("a.test", "b.test"), a_rec("b.test", "192.0.2.1"), a_rec("b.test", "192.0.2.2")};
  r.sent[0].on_reply(m);
  EXPECT_EQ(first.calls, 1);
  EXPECT_FALSE(first.from_cache);
  EXPECT_EQ(owners(first.records), (std::vector<std::string>{"a.test/CNAME", "b.test/A", "b.test/A"}));

  // Both passes share second, so calls is 1 after the first and 2 after the second. The question
  // is in capitals to show that the stored name matches without regard to case.
  for (const auto flags : {flags_t::none, flags_t::return_intermediates}) {
    r.query(dname("A.TEST"), type_t::a, class_in, flags, into(second));
    EXPECT_EQ(second.calls, flags == flags_t::none ? 1 : 2) << "answered inside query";
    EXPECT_TRUE(second.from_cache);
    EXPECT_EQ(second.records.back().get(), m.answers[2].get()) << "the cached record objects themselves";
    EXPECT_EQ(second.records.size(), flags == flags_t::none ? 2u : 3u);
    // The TTL handed out is what remains of 300 seconds, cut to whole seconds; a moment after
    // storing it can already read 299.
    EXPECT_LE(second.records.back()->ttl, 300u);
    EXPECT_GE(second.records.back()->ttl, 299u);
  }
  EXPECT_EQ(r.sent.size(), 1u);
}

// The stored records are checked by asking for them again with cache_only. What counts is
// reachability: the question names printer.test, its PTR names inst.printer.test, the SRV there
// names host.test, and the address of host.test ends the walk. Nothing on that path names
// bank.example, so neither its PTR nor its address may be kept.
TEST(cache_query, a_reply_cannot_plant_records_for_other_names) {
  scripted_resolver r;
  answer got;
  r.query(dname("printer.test"), type_t::ptr, class_in, flags_t::none, into(got));
  message m = reply_for("printer.test", type_t::ptr);
  m.answers = {std::make_shared<resource>(dname("printer.test"), type_t::ptr, class_in, 300, dname("inst.printer.test")),
               // same type, another owner: not on the question's chain
               std::make_shared<resource>(dname("bank.example"), type_t::ptr, class_in, 300, dname("evil.example"))};
  srv_rdata srv;
  srv.port = 631;
  srv.target = dname("host.test");
  m.additionals = {std::make_shared<resource>(dname("inst.printer.test"), type_t::srv, class_in, 300, srv),
                   a_rec("host.test", "192.0.2.7"),   // glue named by the SRV above
                   a_rec("bank.example", "192.0.2.66")};  // named by nothing
  r.sent[0].on_reply(m);
  EXPECT_EQ(owners(got.records), (std::vector<std::string>{"printer.test/PTR"}));

  struct row {
    const char* name;
    type_t type;
    bool cached;
  };
  for (const auto& c : {row{"inst.printer.test", type_t::srv, true}, row{"host.test", type_t::a, true},
                        row{"bank.example", type_t::a, false}, row{"bank.example", type_t::ptr, false}}) {
    answer hit;
    r.query(dname(c.name), c.type, class_in, flags_t::cache_only, into(hit));
    EXPECT_EQ(!hit.records.empty(), c.cached) << c.name;
  }
}

// x.test leads to y.test and back again, so following the links never meets an address. The search
// has to stop by itself and call the caller once, with code ok and no records.
TEST(cache_query, a_cname_loop_in_a_reply_ends_as_no_data) {
  scripted_resolver r;
  answer got;
  r.query(dname("x.test"), type_t::a, class_in, flags_t::none, into(got));
  message m = reply_for("x.test", type_t::a);
  m.answers = {cname("x.test", "y.test"), cname("y.test", "x.test")};
  r.sent[0].on_reply(m);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.code, rcode_t::ok);
  EXPECT_TRUE(got.records.empty());
}

TEST(cache_query, negative_answers) {
  struct row {
    const char* what;
    rcode_t code;
    // The lesser of the two is the entry's lifetime: 7200 and 600 give 600 seconds, 0 and 600 give
    // 0, which stores nothing. MINIMUM 0xFFFFFFFF counts as 0, so that row gives 0 and not 7200.
    std::uint32_t soa_ttl, minimum;
    flags_t flags;
    // Puts an NS record in the authority section in place of the SOA. With code ok and no answers
    // that is a referral to other servers: the caller gets server_failure and nothing is stored.
    bool with_ns;
    rcode_t handed;
    bool cached;  // a later cache_only query finds the negative entry
  };
  const row rows[] = {
      {"nxdomain, least of TTL and MINIMUM", rcode_t::nxdomain, 7200, 600, flags_t::none, false, rcode_t::nxdomain, true},
      {"nxdomain, TTL 0", rcode_t::nxdomain, 0, 600, flags_t::none, false, rcode_t::nxdomain, false},
      {"nxdomain, resolver's flag", rcode_t::nxdomain, 7200, 600, flags_t::do_not_cache_negative, false,
       rcode_t::nxdomain, false},
      // A TTL or MINIMUM with its top bit set counts as 0.
      {"nxdomain, SOA TTL 0x80000000", rcode_t::nxdomain, 0x80000000, 600, flags_t::none, false, rcode_t::nxdomain,
       false},
      {"no data, MINIMUM 0xFFFFFFFF", rcode_t::ok, 7200, 0xFFFFFFFF, flags_t::none, false, rcode_t::ok, false},
      {"no data with SOA", rcode_t::ok, 7200, 600, flags_t::none, false, rcode_t::ok, true},
      {"referral", rcode_t::ok, 0, 0, flags_t::none, true, rcode_t::server_failure, false},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.what);
    scripted_resolver r;
    answer got;
    r.query(dname("gone.test"), type_t::a, class_in, c.flags, into(got));
    message m = reply_for("gone.test", type_t::a, c.code);
    if (c.with_ns) {
      m.authorities.push_back(std::make_shared<resource>(dname("test"), type_t::ns, class_in, 300, dname("ns.test")));
    } else {
      m.authorities.push_back(soa("test", c.soa_ttl, c.minimum));
    }
    r.sent[0].on_reply(m);
    EXPECT_EQ(got.code, c.handed);
    EXPECT_TRUE(got.records.empty());
    answer later;
    // Asked without flags: a stored entry answers inside the call, while a miss is forwarded and
    // leaves later.calls at 0, so calls == 1 together with from_cache marks a hit.
    r.query(dname("gone.test"), type_t::a, class_in, flags_t::none, into(later));
    EXPECT_EQ(later.calls == 1 && later.from_cache, c.cached);
    if (c.cached) {
      EXPECT_EQ(later.code, c.code) << "no data reads as 0";
      const auto* e = r.cache.main().find(question(dname("gone.test"), type_t::a));
      ASSERT_NE(e, nullptr);
      // Ticks are 10,000,000 to the second. The rows marked cached all have TTL 7200 and MINIMUM
      // 600, hence one expected lifetime; the 2 seconds allow for a slow run.
      EXPECT_NEAR(static_cast<double>(e->m_expiry - now_ticks()) / 1e7, 600.0, 2.0);
    }
  }
}

TEST(cache_query, flags) {
  scripted_resolver r;
  answer got;
  // nocache: the reply's answers unchanged, nothing stored.
  r.query(dname("n.test"), type_t::a, class_in, flags_t::nocache, into(got));
  message m = reply_for("n.test", type_t::a);
  m.answers = {a_rec("other.test", "192.0.2.9")};
  r.sent[0].on_reply(m);
  EXPECT_EQ(owners(got.records), (std::vector<std::string>{"other.test/A"}));
  EXPECT_EQ(r.cache.main().size(), 0u);

  // cache_only and flush | cache_only never forward.
  r.cache.add_record_set(r.cache.main(), {a_rec("c.test", "192.0.2.3")});
  // Plain cache_only finds the record; with flush added the cached set is not used, and the caller
  // is told at once that there is nothing, still marked as from the cache.
  for (const auto flags : {flags_t::cache_only, flags_t::flush | flags_t::cache_only}) {
    answer c;
    r.query(dname("c.test"), type_t::a, class_in, flags, into(c));
    EXPECT_EQ(c.calls, 1);
    EXPECT_TRUE(c.from_cache);
    EXPECT_EQ(c.records.size(), flags == flags_t::cache_only ? 1u : 0u);
  }
  EXPECT_EQ(r.sent.size(), 1u);
}

TEST(cache_query, a_stale_tail_is_asked_alone_and_a_failed_tail_asks_the_whole_question) {
  scripted_resolver r;
  r.cache.add_each_record(r.cache.main(), {cname("a.test", "b.test")});
  auto stale = a_rec("b.test", "192.0.2.1", 1);
  // Two seconds back with a TTL of 1: the entry's expiry, one second after its time, already lies
  // a second in the past.
  stale->time -= 20'000'000;
  r.cache.main().add(question(*stale), rcode_t::ok, {stale}, stale->time + 10'000'000);
  answer got;
  r.query(dname("a.test"), type_t::a, class_in, flags_t::return_intermediates, into(got));
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].q.name, dname("b.test"));
  r.sent[0].on_reply(reply_for("b.test", type_t::a, rcode_t::server_failure));
  // The failed tail is not passed to the caller. The cache gives up the shortcut and asks for the
  // name the caller gave, and got.calls stays 0 until that second reply arrives.
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[1].q.name, dname("a.test"));
  EXPECT_EQ(got.calls, 0);
  message m = reply_for("a.test", type_t::a);
  m.answers = {cname("a.test", "b.test"), a_rec("b.test", "192.0.2.5")};
  r.sent[1].on_reply(m);
  EXPECT_EQ(owners(got.records), (std::vector<std::string>{"a.test/CNAME", "b.test/A"}));
}

// A long-lived query's server is named by its zone's SRV records and speaks for that zone
// only: it may plant nothing outside it, not even through its own SRV targets.
TEST(cache_query, an_llq_reply_stores_only_reachable_additionals_inside_its_zone) {
  scripted_resolver r;
  message m = reply_for("_ipp._tcp.llq.test", type_t::ptr);
  m.answers = {std::make_shared<resource>(dname("_ipp._tcp.llq.test"), type_t::ptr, class_in, 300,
                                          dname("p._ipp._tcp.llq.test"))};
  srv_rdata home, away;
  home.target = dname("host.llq.test");
  away.target = dname("www4.victim.example");
  m.additionals = {std::make_shared<resource>(dname("p._ipp._tcp.llq.test"), type_t::srv, class_in, 300, home),
                   std::make_shared<resource>(dname("p._ipp._tcp.llq.test"), type_t::srv, class_in, 300, away),
                   a_rec("HOST.llq.test", "192.0.2.4"), a_rec("www4.victim.example", "6.6.6.6"),
                   a_rec("elsewhere.llq.test", "192.0.2.5")};
  int seen = 0;
  r.cache.handle_llq_response(m, dname("llq.test"), [&](const message& got) {
    ++seen;
    EXPECT_EQ(got.additionals.size(), 5u) << "the reply itself is handed on whole";
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(r.cache.main().size(), 0u) << "answers are not stored";
  struct row {
    const char* name;
    type_t type;
    bool kept;
  };
  for (const auto& c : {row{"p._ipp._tcp.llq.test", type_t::srv, true}, row{"host.llq.test", type_t::a, true},
                        row{"www4.victim.example", type_t::a, false},    // reachable, another zone
                        row{"elsewhere.llq.test", type_t::a, false}}) {  // in the zone, named by nothing
    EXPECT_EQ(r.cache.additionals().find(question(dname(c.name), c.type)) != nullptr, c.kept) << c.name;
  }
}

// A TTL with its top bit set counts as 0 (RFC 2181 8): a set holding one is not kept, nor is
// an additional; a CNAME link is kept stale; the largest TTL lasts its whole span.
TEST(cache_query, a_ttl_with_its_top_bit_set_counts_as_zero) {
  for (const std::uint32_t ttl : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(ttl);
    const bool kept = ttl == 0x7FFFFFFFu;
    const std::int64_t before = now_ticks();  // the records are read after it
    scripted_resolver r;
    answer got;
    r.query(dname("a.test"), type_t::a, class_in, flags_t::none, into(got));
    message m = reply_for("a.test", type_t::a);
    // The second address's TTL, 300, is the smallest as an unsigned field but not as a TTL.
    m.answers = {cname("a.test", "b.test", ttl), a_rec("b.test", "192.0.2.1", ttl), a_rec("b.test", "192.0.2.2")};
    m.additionals = {std::make_shared<resource>(dname("b.test"), type_t::aaaa, class_in, ttl, address("2001:db8::1"))};
    r.sent[0].on_reply(m);
    EXPECT_EQ(got.records.size(), 2u) << "the reply's answer is handed on all the same";

    const auto* target = r.cache.main().find(question(dname("b.test"), type_t::a));
    ASSERT_EQ(target != nullptr, kept);
    if (kept) {
      // A set lives as long as its shortest TTL. With 0x7FFFFFFF and 300 that is 300 seconds; with
      // 0x80000000 it is 0, and the whole set is left out although one record has 300.
      EXPECT_GE(target->m_expiry, before + 300 * 10'000'000LL);
    }
    const auto* link = r.cache.main().find(question(dname("a.test"), type_t::cname));
    ASSERT_NE(link, nullptr);
    // The link is there in every round, but its expiry reaches the full 2,147,483,647 seconds only
    // in the first. The LL suffix makes the product 64 bits wide, as it does not fit in 32.
    EXPECT_EQ(link->m_expiry >= before + 0x7FFFFFFFLL * 10'000'000, kept);
    EXPECT_EQ(r.cache.additionals().find(question(dname("b.test"), type_t::aaaa)) != nullptr, kept);

    answer again;
    r.query(dname("a.test"), type_t::a, class_in, flags_t::cache_only, into(again));
    EXPECT_EQ(again.records.size(), kept ? 2u : 0u);
  }
}

}  // namespace
