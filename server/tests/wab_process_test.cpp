// Request processing of the wide-area DNS-SD server on a small object database: the request
// checks, the zone table, address answers for roles, the name server and hosts, the zone apex
// and the transfer. The wire and the listeners are tested with real clients in
// wab_netns_test.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kavrone/database.h"
#include "libdns/stream.h"
#include "libolvane/class_setup.h"
#include "libolvane/host.h"
#include "libolvane/service.h"
#include "libolvane/zones.h"
#include "log_capture.h"
#include "wab/wab.h"

namespace {

using kavrone::machine;
using kavrone::ip::address;

machine::nif make_nif(const char* name, const char* ip, std::uint32_t flags = machine::nif::up) {
  machine::nif n;
  n.name = name;
  n.display_name = name;
  n.ip_address = address(ip);
  n.flags = flags;
  return n;
}

std::string text_of(const dns::resource& r) {
  std::ostringstream os;
  os << r.name.to_string() << " " << dns::type_name(r.type) << " " << r.ttl;
  if (const auto* a = r.address()) os << " " << a->to_string();
  if (const auto* t = r.target()) os << " " << t->to_string();
  if (const auto* s = r.soa()) {
    os << " " << s->mname.to_string() << " " << s->rname.to_string() << " " << s->serial << " " << s->refresh << " "
       << s->retry << " " << s->expire << " " << s->minimum;
  }
  return os.str();
}

std::vector<std::string> texts(const std::vector<std::shared_ptr<dns::resource>>& section) {
  std::vector<std::string> out;
  for (const auto& r : section) out.push_back(text_of(*r));
  return out;
}

class WabProcess : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(kavrone::database::manager::instance().open(":memory:"));
    ASSERT_EQ(olvane::setup_database(), kavrone::error_t::ok);
    machine self("srv");
    self.set_nifs({make_nif("eth0", "10.0.0.1"), make_nif("eth0", "fe80::1"), make_nif("eth0", "2001:db8::1"),
                   make_nif("lo", "127.0.0.1", machine::nif::up | machine::nif::loopback),
                   make_nif("lo", "::1", machine::nif::up | machine::nif::loopback), make_nif("eth1", "192.168.9.9", 0),
                   make_nif("eth2", "169.254.3.3"), make_nif("eth3", "0.0.0.0")});
    olvane::host::local_oid = store(olvane::host(self));
    machine lab("lab");
    lab.set_nifs(
        {make_nif("eth0", "10.0.0.7"), make_nif("lo", "127.0.0.1", machine::nif::up | machine::nif::loopback)});
    store(olvane::host(lab));
    struct role {
      const char* name;
      std::uint16_t priority, weight;
      std::int32_t status;
      std::vector<const char*> addresses;
    };
    for (const role& r : std::vector<role>{{"m1", 2, 1, 0, {"10.0.1.2"}},
                                           {"m2", 1, 1, 0, {"10.0.1.1", "2001:db8::11"}},
                                           {"m3", 1, 9, 0, {"127.0.0.1", "10.0.1.3"}},
                                           {"m4", 0, 0, -32019, {"10.0.1.4"}}}) {
      olvane::service s(r.name, olvane::service::master_type(), 9629);
      s.host = dns::dname(std::string(r.name) + ".dnssd.olvane.");
      for (const char* a : r.addresses) s.addresses.emplace_back(a);
      s.priority = r.priority;
      s.weight = r.weight;
      s.status = r.status;
      s.modified_logical = 1;
      ASSERT_EQ(s.insert(), kavrone::error_t::ok);
    }
    wab::connection::set_forward_lookup_zones({dns::dname("corp.example"), dns::dname("lab.server.olvane")});
  }
  void TearDown() override {
    kavrone::database::manager::instance().close();
    olvane::host::local_oid = 0;
    wab::connection::set_forward_lookup_zones({});
  }

  static std::uint64_t store(olvane::host h) {
    h.modified_logical = 1;
    EXPECT_EQ(h.insert(), kavrone::error_t::ok);
    return h.oid;
  }

  // The reply to one question; `change` may alter the request first.
  dns::message ask(const std::string& name, dns::type_t type,
                   const std::function<void(dns::message&)>& change = nullptr) {
    auto r = std::make_shared<wab::request>();
    r->message.id = 0x1234;
    r->message.rd = true;
    r->message.questions.push_back(std::make_shared<dns::question>(dns::dname(name), type));
    if (change) change(r->message);
    int replies = 0;
    connection_->process(r, [&](std::uint64_t) { ++replies; });
    EXPECT_EQ(replies, 1) << name;
    return std::move(r->message);
  }

  std::shared_ptr<wab::connection> connection_ = std::make_shared<wab::connection>();
};

TEST_F(WabProcess, MalformedRequestsGetAFormatErrorWithTheirQuestion) {
  kavrone::test::log_capture log;
  const auto question = std::make_shared<dns::question>(dns::dname("ns1.server.olvane"), dns::type_t::a);
  const auto record =
      std::make_shared<dns::resource>(dns::dname("x.olvane"), dns::type_t::a, 1, 60, address("1.2.3.4"));
  struct {
    const char* why;
    std::function<void(dns::message&)> change;
    const char* logged;
    std::size_t questions;
  } cases[] = {
      {"two questions", [&](dns::message& m) { m.questions.push_back(question); },
       "request.message.questions.size() == 1", 2},
      {"no question", [](dns::message& m) { m.questions.clear(); }, "request.message.questions.size() == 1", 0},
      {"an answer", [&](dns::message& m) { m.answers.push_back(record); }, "request.message.answers.size() == 0", 1},
      {"an authority", [&](dns::message& m) { m.authorities.push_back(record); }, nullptr, 1},
  };
  for (const auto& c : cases) {
    log.clear();
    const dns::message m = ask("ns1.server.olvane", dns::type_t::a, c.change);
    EXPECT_EQ(m.rcode, dns::rcode_t::format_error) << c.why;
    EXPECT_TRUE(m.qr && m.aa && !m.ra && m.rd) << c.why;
    EXPECT_EQ(m.questions.size(), c.questions) << c.why;
    if (c.logged) EXPECT_TRUE(log.logged(c.logged)) << c.why;
    else EXPECT_TRUE(log.errors().empty()) << c.why;
  }
}

TEST_F(WabProcess, AnswersByZoneAndName) {
  kavrone::test::log_capture log;
  struct {
    const char* name;
    dns::type_t type;
    dns::rcode_t rcode;
    std::vector<std::string> answers;
  } cases[] = {
      // The server's own usable addresses: no loopback, link-local, down or unspecified ones.
      {"ns1.server.olvane", dns::type_t::a, dns::rcode_t::ok, {"ns1.server.olvane. A 3600 10.0.0.1"}},
      {"ns1.server.olvane", dns::type_t::aaaa, dns::rcode_t::ok, {"ns1.server.olvane. AAAA 3600 2001:db8::1"}},
      {"ns1.olvane", dns::type_t::a, dns::rcode_t::ok, {"ns1.olvane. A 3600 10.0.0.1"}},
      // Masters in service: priority, then weight descending; loopback and offline left out.
      {"master.server.olvane", dns::type_t::a, dns::rcode_t::ok,
       {"master.server.olvane. A 3600 10.0.1.3", "master.server.olvane. A 3600 10.0.1.1",
        "master.server.olvane. A 3600 10.0.1.2"}},
      {"master.server.olvane", dns::type_t::aaaa, dns::rcode_t::ok, {"master.server.olvane. AAAA 3600 2001:db8::11"}},
      {"agent.server.olvane", dns::type_t::a, dns::rcode_t::ok, {}},
      // Hosts directly under the DNS-SD zone and under a forward lookup zone.
      {"lab.dnssd.olvane", dns::type_t::a, dns::rcode_t::ok, {"lab.dnssd.olvane. A 3600 10.0.0.7"}},
      {"lab.corp.example", dns::type_t::a, dns::rcode_t::ok, {"lab.corp.example. A 3600 10.0.0.7"}},
      {"lab.dnssd.olvane", dns::type_t::aaaa, dns::rcode_t::ok, {}},
      {"ns1.dnssd.olvane", dns::type_t::a, dns::rcode_t::nxdomain, {}},
      // Resolvers vary the letter case of zones and names alike.
      {"LaB.DNSSD.Olvane", dns::type_t::a, dns::rcode_t::ok, {"LaB.DNSSD.Olvane. A 3600 10.0.0.7"}},
      {"NS1.Server.OLVANE", dns::type_t::a, dns::rcode_t::ok, {"NS1.Server.OLVANE. A 3600 10.0.0.1"}},
      // A name matches only itself: LIKE's wildcards are escaped.
      {"l_b.dnssd.olvane", dns::type_t::a, dns::rcode_t::nxdomain, {}},
      {"%.dnssd.olvane", dns::type_t::a, dns::rcode_t::nxdomain, {}},
      // No host, no zone (the root neither), two labels below, the apex.
      {"nobody.dnssd.olvane", dns::type_t::a, dns::rcode_t::nxdomain, {}},
      {"www.example.com", dns::type_t::a, dns::rcode_t::refused, {}},
      {"", dns::type_t::a, dns::rcode_t::refused, {}},
      {"", dns::type_t::soa, dns::rcode_t::refused, {}},
      {"", dns::type_t::ns, dns::rcode_t::refused, {}},
      {"com", dns::type_t::soa, dns::rcode_t::refused, {}},
      {"x.lab.dnssd.olvane", dns::type_t::a, dns::rcode_t::nxdomain, {}},
      {"dnssd.olvane", dns::type_t::a, dns::rcode_t::nxdomain, {}},
      // A forward zone under the server zone is the server zone's.
      {"ns1.lab.server.olvane", dns::type_t::a, dns::rcode_t::ok, {"ns1.lab.server.olvane. A 3600 10.0.0.1"}},
      // Other types: no error, no answers.
      {"lab.dnssd.olvane", static_cast<dns::type_t>(15), dns::rcode_t::ok, {}},
  };
  for (const auto& c : cases) {
    const dns::message m = ask(c.name, c.type);
    EXPECT_EQ(m.rcode, c.rcode) << c.name;
    EXPECT_EQ(texts(m.answers), c.answers) << c.name;
    EXPECT_TRUE(m.qr) << c.name;
  }
  EXPECT_EQ(log.count_ending("bad name: x.lab.dnssd.olvane., zone = dnssd.olvane.", kavrone::log::warning), 1u);
  EXPECT_EQ(log.count_ending("bad name: dnssd.olvane., zone = dnssd.olvane.", kavrone::log::warning), 1u);
}

TEST_F(WabProcess, HeaderOfAnswersAndNameErrors) {
  dns::message m = ask("lab.dnssd.olvane", dns::type_t::a);
  EXPECT_TRUE(m.aa);
  EXPECT_TRUE(m.ra);  // a copy of rd
  m = ask("lab.dnssd.olvane", dns::type_t::a, [](dns::message& q) { q.rd = false; });
  EXPECT_FALSE(m.ra);
  // Outside every zone: refused, nothing claimed, whatever the request's bits said.
  m = ask("www.example.com", dns::type_t::a, [](dns::message& q) {
    q.ra = true;
    q.aa = true;
  });
  EXPECT_EQ(m.rcode, dns::rcode_t::refused);
  EXPECT_TRUE(m.qr);
  EXPECT_FALSE(m.aa);
  EXPECT_FALSE(m.ra);
  EXPECT_EQ(m.questions.size(), 1u);
  // Id 0 is an id like any other.
  m = ask("lab.dnssd.olvane", dns::type_t::a, [](dns::message& q) { q.id = 0; });
  EXPECT_EQ(m.rcode, dns::rcode_t::ok);
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.answers.size(), 1u);
}

// A response is never answered, whatever it holds: answering answers lets two servers, or
// a server and a spoofed copy of its own address, bounce one datagram for ever. The log
// hears of them once a minute at most.
TEST_F(WabProcess, ResponsesAreNeverAnswered) {
  kavrone::test::log_capture log;
  const std::uint64_t before = wab::connection::responses_dropped();
  const std::function<void(dns::message&)> changes[] = {
      [](dns::message&) {},
      [](dns::message& m) { m.id = 0; },
      [](dns::message& m) { m.rcode = dns::rcode_t::nxdomain; },
      [](dns::message& m) { m.op = dns::opcode_t::notify; },
      [](dns::message& m) { m.questions.clear(); },
  };
  for (const auto& change : changes) {
    for (const dns::type_t type : {dns::type_t::a, dns::type_t::soa, dns::type_t::ptr, dns::type_t::axfr}) {
      auto r = std::make_shared<wab::request>();
      r->message.id = 0x4321;
      r->message.qr = true;
      r->message.questions.push_back(std::make_shared<dns::question>(dns::dname("ns1.server.olvane"), type));
      change(r->message);
      int replies = 0;
      connection_->process(r, [&](std::uint64_t) { ++replies; });
      EXPECT_EQ(replies, 0);
    }
  }
  EXPECT_EQ(wab::connection::responses_dropped(), before + 20);
  std::size_t lines = 0;
  for (const auto& text : log.texts(kavrone::log::warning)) {
    lines += text.find("DNS responses received and dropped so far") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(log.errors().empty());
}

// Only QUERY is implemented: every other opcode gets NOTIMP with its question and no
// records, whatever it carried (an UPDATE's records, a NOTIFY's SOA).
TEST_F(WabProcess, OtherOpcodesAreNotImplemented) {
  const auto record =
      std::make_shared<dns::resource>(dns::dname("lab.dnssd.olvane"), dns::type_t::a, 1, 60, address("1.2.3.4"));
  for (const unsigned op : {1u, 2u, 3u, 4u, 5u, 6u, 15u}) {
    SCOPED_TRACE(op);
    const dns::message m = ask("dnssd.olvane", dns::type_t::soa, [&](dns::message& q) {
      q.op = static_cast<dns::opcode_t>(op);
      q.answers.push_back(record);
      q.authorities.push_back(record);
    });
    EXPECT_EQ(m.rcode, dns::rcode_t::not_implemented);
    EXPECT_EQ(static_cast<unsigned>(m.op), op);
    EXPECT_TRUE(m.qr);
    EXPECT_FALSE(m.aa);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions.front()->name.to_string(), "dnssd.olvane.");
    EXPECT_TRUE(m.answers.empty() && m.authorities.empty() && m.additionals.empty());
  }
}

TEST_F(WabProcess, ZoneApexAndTransfer) {
  kavrone::test::log_capture log;
  const std::string soa = " SOA 3600 ns1.dnssd.olvane. admin.dnssd.olvane. 1 3600 600 86400 3600";
  const std::vector<std::string> ns_addresses = {"ns1.dnssd.olvane. A 60 10.0.0.1",
                                                 "ns1.dnssd.olvane. AAAA 60 2001:db8::1"};
  dns::message m = ask("dnssd.olvane", dns::type_t::soa);
  EXPECT_EQ(m.rcode, dns::rcode_t::ok);
  EXPECT_EQ(texts(m.answers), std::vector<std::string>{"dnssd.olvane." + soa});
  EXPECT_EQ(texts(m.additionals), ns_addresses);

  m = ask("lab.dnssd.olvane", dns::type_t::soa);
  EXPECT_EQ(m.rcode, dns::rcode_t::ok);
  EXPECT_TRUE(m.answers.empty());
  EXPECT_EQ(texts(m.authorities), std::vector<std::string>{"dnssd.olvane." + soa});

  m = ask("server.olvane", dns::type_t::ns);
  EXPECT_EQ(texts(m.answers), std::vector<std::string>{"server.olvane. NS 3600 ns1.server.olvane."});
  EXPECT_EQ(texts(m.additionals),
            (std::vector<std::string>{"ns1.server.olvane. A 60 10.0.0.1", "ns1.server.olvane. AAAA 60 2001:db8::1"}));
  EXPECT_EQ(ask("x.server.olvane", dns::type_t::ns).rcode, dns::rcode_t::nxdomain);
  // Apex names ignore letter case too.
  EXPECT_EQ(ask("Server.OLVANE", dns::type_t::ns).answers.size(), 1u);

  m = ask("olvane", dns::type_t::axfr);
  EXPECT_EQ(m.rcode, dns::rcode_t::ok);
  EXPECT_FALSE(m.ra);
  const std::string top_soa = "olvane. SOA 3600 ns1.olvane. admin.olvane. 1 3600 600 86400 3600";
  EXPECT_EQ(texts(m.answers), (std::vector<std::string>{top_soa, "olvane. NS 3600 ns1.olvane.",
                                                         "ns1.olvane. A 60 10.0.0.1", "ns1.olvane. AAAA 60 2001:db8::1",
                                                         top_soa}));
  for (const char* name : {"server.olvane", "dnssd.olvane"}) {
    EXPECT_EQ(ask(name, dns::type_t::axfr).rcode, dns::rcode_t::nxdomain) << name;
    EXPECT_TRUE(log.contains(std::string("bad name: ") + name + "., zone = " + name + ".", kavrone::log::warning));
  }
}

// A reply as its datagram carries it: at most 512 bytes without EDNS, else the client's
// size up to 768, cut at a record boundary; the server's OPT record for an EDNS client; the
// zone's SOA in the authority section of a negative answer.
TEST_F(WabProcess, DatagramsFitTheClientAndCarryWhatResolversNeed) {
  for (int i = 0; i < 50; ++i) {
    olvane::service s("a" + std::to_string(i), olvane::service::agent_type(), 9629);
    s.addresses.emplace_back("10.2.0." + std::to_string(i + 1));
    s.modified_logical = 1;
    ASSERT_EQ(s.insert(), kavrone::error_t::ok);
  }
  struct datagram {
    std::size_t size = 0;
    dns::message m;
    const dns::resource* opt = nullptr;
  };
  // `edns`: the client's payload size, or -1 for a request without an OPT record.
  const auto send = [&](const std::string& name, dns::type_t type, int edns, std::uint8_t version = 0) {
    auto r = std::make_shared<wab::request>();
    r->message.id = 0x2222;
    r->message.questions.push_back(std::make_shared<dns::question>(dns::dname(name), type));
    if (edns >= 0) {
      auto opt = std::make_shared<dns::resource>();
      opt->type = dns::type_t::opt;
      opt->klass = static_cast<std::uint16_t>(edns);
      opt->ttl = std::uint32_t{version} << 16;
      opt->rdata = dns::opt_rdata{};
      r->message.additionals.push_back(opt);
    }
    // As the listener does: the client's OPT record is read, then not echoed.
    wab::connection::note_edns(*r);
    r->message.additionals.clear();
    connection_->process(r, [](std::uint64_t) {});
    const kavrone::buffer bytes = wab::connection::udp_wire(*r);
    datagram d;
    d.size = bytes.size();
    dns::stream is(bytes.data(), bytes.size(), false);
    d.m = dns::message(is);
    EXPECT_EQ(is.code(), dns::rcode_t::ok) << name;
    for (const auto& a : d.m.additionals) {
      if (a->type == dns::type_t::opt) d.opt = a.get();
    }
    return d;
  };

  // 50 agents do not fit: cut, TC set, as many whole answers as the size allows.
  const struct {
    int edns;
    std::size_t limit;
  } sizes[] = {{-1, 512}, {100, 512}, {512, 512}, {700, 700}, {4096, 768}};
  std::size_t previous = 0;
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.edns);
    const datagram d = send("agent.server.olvane", dns::type_t::a, c.edns);
    EXPECT_LE(d.size, c.limit);
    EXPECT_GT(d.size + 16, c.limit);  // one more answer would not have fitted
    EXPECT_TRUE(d.m.tc);
    EXPECT_GE(d.m.answers.size(), previous);
    previous = d.m.answers.size();
    EXPECT_LT(d.m.answers.size(), 50u);
    EXPECT_GT(d.m.answers.size(), 20u);
    ASSERT_EQ(d.opt != nullptr, c.edns >= 0);
    if (d.opt) {
      EXPECT_EQ(d.opt->klass, 768);
      EXPECT_EQ(d.opt->ttl, 0u);
      EXPECT_EQ(d.m.additionals.back().get(), d.opt);
    }
  }
  // What fits goes whole, with the OPT record only for a client that sent one.
  datagram d = send("master.server.olvane", dns::type_t::a, -1);
  EXPECT_FALSE(d.m.tc);
  EXPECT_EQ(d.m.answers.size(), 3u);
  EXPECT_TRUE(d.m.additionals.empty());
  d = send("master.server.olvane", dns::type_t::a, 1232);
  EXPECT_FALSE(d.m.tc);
  EXPECT_EQ(d.m.answers.size(), 3u);
  ASSERT_NE(d.opt, nullptr);
  EXPECT_EQ(d.m.additionals.size(), 1u);

  // Negative answers name the zone's SOA, for min(TTL, MINIMUM) = 3600 s; positive and
  // refused ones do not.
  const std::string soa = " SOA 3600 ns1.dnssd.olvane. admin.dnssd.olvane. 1 3600 600 86400 3600";
  const struct {
    const char* name;
    dns::type_t type;
    dns::rcode_t rcode;
    std::vector<std::string> authorities;
  } negatives[] = {
      {"nobody.dnssd.olvane", dns::type_t::a, dns::rcode_t::nxdomain, {"dnssd.olvane." + soa}},
      {"dnssd.olvane", dns::type_t::a, dns::rcode_t::nxdomain, {"dnssd.olvane." + soa}},
      {"lab.dnssd.olvane", dns::type_t::aaaa, dns::rcode_t::ok, {"dnssd.olvane." + soa}},
      {"lab.dnssd.olvane", static_cast<dns::type_t>(15), dns::rcode_t::ok, {"dnssd.olvane." + soa}},
      {"x.dnssd.olvane", dns::type_t::soa, dns::rcode_t::ok, {"dnssd.olvane." + soa}},
      {"nobody._ipp._tcp.dnssd.olvane", dns::type_t::srv, dns::rcode_t::nxdomain, {"dnssd.olvane." + soa}},
      {"x.server.olvane", dns::type_t::ns, dns::rcode_t::nxdomain,
       {"server.olvane. SOA 3600 ns1.server.olvane. admin.server.olvane. 1 3600 600 86400 3600"}},
      {"lab.corp.example", dns::type_t::aaaa, dns::rcode_t::ok,
       {"corp.example. SOA 3600 ns1.corp.example. admin.corp.example. 1 3600 600 86400 3600"}},
      {"ns1.server.olvane", dns::type_t::a, dns::rcode_t::ok, {}},
      {"www.example.com", dns::type_t::a, dns::rcode_t::refused, {}},
  };
  for (const auto& c : negatives) {
    for (const int edns : {-1, 1232}) {
      d = send(c.name, c.type, edns);
      EXPECT_EQ(d.m.rcode, c.rcode) << c.name;
      EXPECT_EQ(texts(d.m.authorities), c.authorities) << c.name << " " << edns;
      EXPECT_EQ(d.opt != nullptr, edns >= 0) << c.name;
    }
  }

  // EDNS beyond version 0: BADVERS (16), its upper bits in the OPT record.
  d = send("ns1.server.olvane", dns::type_t::a, 1232, 1);
  EXPECT_EQ(d.m.rcode, dns::rcode_t::ok);  // the header's low four bits
  ASSERT_NE(d.opt, nullptr);
  EXPECT_EQ(d.opt->ttl >> 24, 1u);
  EXPECT_TRUE(d.m.answers.empty());

  // Additionals that do not fit are left out, without TC: the answer itself is whole.
  olvane::host::with_local([&](const olvane::host& h) {
    olvane::host changed(h);
    std::vector<machine::nif> nifs;
    for (int i = 0; i < 45; ++i) nifs.push_back(make_nif("eth0", ("10.7.0." + std::to_string(i + 1)).c_str()));
    static_cast<machine&>(changed).set_nifs(nifs);
    ASSERT_EQ(changed.update_cache(), kavrone::error_t::ok);
  });
  d = send("server.olvane", dns::type_t::ns, -1);
  EXPECT_FALSE(d.m.tc);
  EXPECT_EQ(d.m.answers.size(), 1u);
  EXPECT_GT(d.m.additionals.size(), 10u);
  EXPECT_LT(d.m.additionals.size(), 45u);
  EXPECT_LE(d.size, 512u);
}

TEST_F(WabProcess, OwnAddressesFollowTheStoredHostAndItsListenAddresses) {
  // A host row that lists its listen addresses narrows what the name server answers.
  olvane::host::with_local([&](const olvane::host& h) {
    olvane::host changed(h);
    std::vector<machine::nif> listen;
    for (const auto& n : h.nifs()) {
      if (n.ip_address == address("2001:db8::1")) listen.push_back(n);
    }
    changed.set_listen_addresses(listen);
    ASSERT_EQ(changed.update_cache(), kavrone::error_t::ok);
  });
  EXPECT_TRUE(ask("ns1.server.olvane", dns::type_t::a).answers.empty());
  EXPECT_EQ(texts(ask("ns1.server.olvane", dns::type_t::aaaa).answers),
            std::vector<std::string>{"ns1.server.olvane. AAAA 3600 2001:db8::1"});
}

TEST_F(WabProcess, HostAnswersFollowEveryChangeOfTheHostTable) {
  const auto ask_new = [&] {
    const dns::message m = ask("new.dnssd.olvane", dns::type_t::a);
    return std::string(dns::to_text(m.rcode)) + (m.answers.empty() ? "" : " " + text_of(*m.answers.front()));
  };
  EXPECT_EQ(ask_new(), "nxdomain");
  machine m("new");
  m.set_nifs({make_nif("eth0", "10.0.0.50")});
  olvane::host h(m);
  h.modified_logical = 1;
  ASSERT_EQ(h.insert(), kavrone::error_t::ok);
  EXPECT_EQ(ask_new(), "ok new.dnssd.olvane. A 3600 10.0.0.50");
  m.set_nifs({make_nif("eth0", "10.0.0.51")});
  olvane::host moved(h.oid, h.to_any());
  moved = m;
  ASSERT_EQ(moved.update_cache(), kavrone::error_t::ok);
  EXPECT_EQ(ask_new(), "ok new.dnssd.olvane. A 3600 10.0.0.51");
  ASSERT_EQ(kavrone::database::manager::instance().exec("DELETE FROM host WHERE oid = " + std::to_string(h.oid) + ";"),
            kavrone::error_t::ok);
  EXPECT_EQ(ask_new(), "nxdomain");
}

TEST_F(WabProcess, ForwardLookupZonesFollowTheBuiltInOnes) {
  wab::connection::set_forward_lookup_zones({dns::dname("a.example"), dns::dname("b.example")});
  std::vector<std::string> names;
  for (const auto& z : wab::connection::zones()) names.push_back(z.name.to_string() + (z.dnssd ? " dnssd" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"server.olvane.", "dnssd.olvane. dnssd", "olvane.", "a.example. dnssd",
                                             "b.example. dnssd"}));
  EXPECT_EQ(wab::connection::to_zone(dns::dname("x.b.example")).name.to_string(), "b.example.");
  EXPECT_TRUE(wab::connection::to_zone(dns::dname("example")).name.empty());
}

}  // namespace
