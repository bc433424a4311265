// Browse and service answers of the wide-area DNS-SD server, in process, with the real rule
// engine on a small object database: DNS-SD names and subnet labels, browse domains, type
// enumeration, rule-engine browses per subnet, SRV/TXT/LOC, the long-lived-query server
// records, names matched as themselves, and the limit on new subnets named by clients.
// Long-lived queries on the wire, dig and Avahi are in wab_browse_netns_test.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/class_setup.h"
#include "libolvane/host.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/vocabulary.h"
#include "librule/rule_engine.h"
#include "log_capture.h"
#include "loop_support.h"
#include "wab/answer_cache.h"
#include "wab/wab.h"

namespace {

using kavrone::error_t;
using kavrone::machine;
using kavrone::ip::address;
using olvane::service;

// One record as a single line: name, type and TTL, then whatever typed data the record holds, each
// part after a space. A TXT record without strings ends at its TTL, as
// "Back_Office._ipp._tcp.dnssd.olvane. TXT 60" in the table below.
std::string text_of(const dns::resource& r) {
  std::ostringstream os;
  os << r.name.to_string() << " " << dns::type_name(r.type) << " " << r.ttl;
  if (const auto* a = r.address()) os << " " << a->to_string();
  if (const auto* t = r.target()) os << " " << t->to_string();
  if (const auto* s = r.srv()) os << " " << s->priority << " " << s->weight << " " << s->port << " " << s->target;
  if (const auto* l = r.loc()) os << " " << l->latitude << " " << l->longitude;
  if (r.type == dns::type_t::txt) {
    for (const auto& s : r.txt_strings()) os << " " << s;
  }
  return os.str();
}

// Sorts the formatted records before joining them with commas, so a test compares content and not
// the order in which the server put them. An empty section gives "", which the tests use to say
// that nothing was answered.
std::string section(const std::vector<std::shared_ptr<dns::resource>>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(text_of(*r));
  std::sort(out.begin(), out.end());
  std::string joined;
  for (const auto& t : out) joined += (joined.empty() ? "" : ",") + t;
  return joined;
}

// Builds the JSON of an enabled rule whose leaves are all operands of one compound condition. The
// leaf {0, "_ipp._tcp."} becomes an operand with subject 0, operator 4 and that text as
// parameter_value. Values go in unescaped, so they must hold no quotes or backslashes.
std::string rule_body(const std::vector<std::pair<int, std::string>>& leaves) {
  std::string operands;
  for (const auto& [subject, value] : leaves) {
    if (!operands.empty()) operands += ",";
    operands += R"({"class":"condition_spec","subject":)" + std::to_string(subject) +
                R"(,"operator":4,"parameter_value":")" + value + R"("})";
  }
  return R"({"condition":{"class":"compound_condition_spec","logical_operator":0,"operands":[)" + operands +
         R"(]},"action":0,"enabled":true})";
}

// The leading 2 marks the address as locally administered, so it cannot collide with a
// manufacturer's. Only the last byte tells the test machines apart: mac_of(1) is
// 02:00:00:00:00:01.
kavrone::mac::address mac_of(std::uint8_t last) {
  const std::uint8_t bytes[6] = {2, 0, 0, 0, 0, last};
  return kavrone::mac::address(bytes, 6);
}

// An interface that is up and has a MAC address chosen by the caller. SetUp gives the local host
// number 1, and the "rep" service carries the same number.
machine::nif nif_with_mac(const char* ip, std::uint8_t mac) {
  machine::nif n;
  n.name = n.display_name = "eth0";
  n.ip_address = address(ip);
  n.flags = machine::nif::up;
  n.mac_address = mac_of(mac);
  return n;
}

// Gives each test a fresh in-memory database with two subnets, two rules, printers and repeaters,
// and the real rule engine running on it. Database, engine, vocabulary and the local host id are
// process-wide, so what SetUp fills TearDown must undo before the next test.
class WabBrowse : public ::testing::Test {
protected:
  // The static initialiser makes the folder once per process, even if the suite is set up again.
  // mkdtemp writes the final name into its argument, which is why the pattern is a local array and
  // not a string literal.
  static void SetUpTestSuite() {
    static std::string folder = [] {
      char pattern[] = "/tmp/olvane-wab-browse-XXXXXX";
      return std::string(::mkdtemp(pattern));
    }();
    ::setenv("STATE_DIRECTORY", folder.c_str(), 1);
  }

  // Everything the rules are to find is stored before the engine is initialised. The database must
  // be open and set up before the first insert.
  void SetUp() override {
    ASSERT_TRUE(kavrone::database::manager::instance().open(":memory:"));
    ASSERT_EQ(olvane::setup_database(), error_t::ok);
    settle();
    machine self("srv");
    self.set_nifs({nif_with_mac("10.0.0.1", 1)});
    olvane::host h(self);
    h.modified_logical = 1;
    ASSERT_EQ(h.insert(), error_t::ok);
    // Read after the insert and kept in a static that outlives the fixture, hence the reset to 0
    // in TearDown.
    olvane::host::local_oid = h.oid;

    for (const auto& t : service::internal_types()) store_meta(t.to_string(true));
    store_meta("_ipp._tcp.");
    store_meta("_airplay._tcp.");
    // Status -1 marks a type that is not in use; the type enumeration test expects it to be left
    // out.
    store_meta("_smb._tcp.", -1);
    store_rule("Floor 1 printers", {{0, "_ipp._tcp."}, {7, "subnet:192.168.0.1"}, {6, "floor1"}});
    store_rule("Floor 2 printers", {{0, "_ipp._tcp."}, {7, "subnet:192.168.1.1"}, {6, "floor2"}});
    // Both subnets are stored beforehand, so browses for them do not count towards the limit on
    // unknown subnets.
    store_subnet("192.168.0.1");
    store_subnet("192.168.1.1");

    kavrone::location where;
    where.latitude = 52.5;
    where.longitude = 13.25;
    // The one printer with an IPv4 and an IPv6 address, TXT strings and a location, so that its
    // SRV answer brings TXT, A and AAAA additionals and its LOC question has something to return.
    store_service("Front Desk", "_ipp._tcp.", "pc1.dnssd.olvane.", {"10.1.0.5", "2001:db8::5"}, "floor1",
                  {"rp=ipp/print", "ty=Front"}, where);
    store_service("Back_Office", "_ipp._tcp.", "pc2.dnssd.olvane.", {"10.1.0.6"}, "floor1", {});
    store_service("Upstairs", "_ipp._tcp.", "pc3.dnssd.olvane.", {"10.1.1.7"}, "floor2", {});
    // Matches the floor1 rule by type and tag like the two printers above, but is held for
    // release. The expected browse answers do not list it.
    store_service("Held", "_ipp._tcp.", "pc4.dnssd.olvane.", {"10.1.0.8"}, "floor1", {}, {}, true);
    // Two repeaters that differ in MAC address, host and address: "rep" has the local host's MAC,
    // "rep2" another. The _dns-llq question must name only srv.dnssd.olvane., and with port 5352
    // although both are stored with 631.
    store_service("rep", "_olvane-repeater._tcp", "srv.dnssd.olvane.", {"10.0.0.1"}, "", {}, {}, false, 1);
    store_service("rep2", "_olvane-repeater._tcp", "far.dnssd.olvane.", {"10.0.0.9"}, "", {}, {}, false, 9);

    rule::rule_engine::instance().initialize();
    settle();
  }
  // The connection goes first, while the engine still exists, because releasing a request ends its
  // query there. The loop then runs once more before the database closes.
  // ClosingTheDatabaseDropsWhatWasKept has by now destroyed the engine and closed the database
  // itself, so both calls must bear being made twice.
  void TearDown() override {
    connection_.reset();
    rule::rule_engine::destroy();
    olvane::meta_service_set::unload_vocabulary();
    settle();
    kavrone::database::manager::instance().close();
    olvane::host::local_oid = 0;
  }

  // Runs several passes without blocking, since work done in one pass may queue more for the next.
  // It does not wait for timers or for work elsewhere; a test that needs a condition to come true
  // uses pump_until instead.
  static void settle() {
    for (int i = 0; i < 8; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
  }
  // A meta service is stored as a service whose instance name is the announced type and whose own
  // type is the meta service type. Status 0 means in use.
  static void store_meta(const std::string& type, std::int32_t status = 0) {
    service s(type, service::meta_service_type(), 0);
    s.status = status;
    s.created_logical = s.modified_logical = 1;
    EXPECT_EQ(s.insert(), error_t::ok) << type;
  }
  static void store_rule(const std::string& name, const std::vector<std::pair<int, std::string>>& leaves) {
    olvane::rule r(name);
    r.attributes = kavrone::json::inflate(rule_body(leaves));
    r.created_logical = r.modified_logical = 1;
    EXPECT_EQ(r.insert(), error_t::ok) << name;
  }
  static void store_subnet(const std::string& a) {
    olvane::subnet s{address(a)};
    s.created_logical = s.modified_logical = 1;
    EXPECT_EQ(s.insert(), error_t::ok) << a;
  }
  // Stores a service on port 631 with priority 1 and weight 2, which is where the "1 2 631" of the
  // expected SRV answers comes from. An empty tag, an empty TXT list and a MAC number of 0 each
  // leave that part unset.
  static service store_service(const std::string& name, const std::string& type, const std::string& host,
                               const std::vector<std::string>& addresses, const std::string& tag,
                               const std::vector<std::string>& txt, const kavrone::location& where = {},
                               bool release = false, std::uint8_t mac = 0) {
    service s(name, dns::dname(type), 631);
    s.host = dns::dname(host);
    for (const auto& a : addresses) s.addresses.emplace_back(a);
    s.priority = 1;
    s.weight = 2;
    // The service holds the index of the tag in the vocabulary, not its text, so the index has to
    // come from the same vocabulary the rules use.
    if (!tag.empty()) s.tags.set(olvane::tag_vocabulary::instance().add(tag).index);
    std::string bytes;
    // TXT data is a run of strings, each behind one length byte: "rp=ipp/print" is preceded by 12.
    // A string must therefore stay within 255 bytes.
    for (const auto& t : txt) bytes += static_cast<char>(t.size()) + t;
    // Without strings no TXT record is set at all, and the SRV answers of such printers carry no
    // TXT additional.
    if (!bytes.empty()) s.set_txt_record(kavrone::buffer(std::string_view(bytes)));
    s.set_location(where);
    if (mac != 0) s.mac_addresses = {mac_of(mac)};
    if (release) s.extra = kavrone::json::inflate(R"({"printer":{"name":"Held","release":true}})");
    s.created_logical = s.modified_logical = 1;
    EXPECT_EQ(s.insert(), error_t::ok) << name;
    return s;
  }
  // The reply to one question and the query id it reported.
  dns::message ask(const std::string& name, dns::type_t type, std::uint64_t* query_id = nullptr) {
    auto r = std::make_shared<wab::request>();
    r->message.id = 0x1234;
    r->message.questions.push_back(std::make_shared<dns::question>(dns::dname(name), type));
    int replies = 0;
    // As a listener's reply does: the request holds the query from now on.
    connection_->process(r, [&, weak = std::weak_ptr<wab::request>(r)](std::uint64_t id) {
      // The callback holds the request weakly, so that it does not itself keep the request, and
      // with it the query, alive after ask has returned.
      ++replies;
      if (const auto held = weak.lock()) held->query_id = id;
      if (query_id != nullptr) *query_id = id;
    });
    settle();
    EXPECT_EQ(replies, 1) << name;
    // Only the message is moved out. The request is released on return and its rule query ends
    // with it, so one question leaves no query running for the next.
    return std::move(r->message);
  }

  std::shared_ptr<wab::connection> connection_ = std::make_shared<wab::connection>();
};

TEST(WabDnssdNames, SplitAndSubnetLabels) {
  kavrone::test::log_capture log;
  struct row {
    const char* name;
    bool ok;
    const char* instance;
    const char* type;
    const char* domain;
    const char* subnet;
  };
  const row rows[] = {
      {"_ipp._tcp.1.0.168.192.dnssd.olvane", true, "", "_ipp._tcp.", "dnssd.olvane.", "192.168.0.1"},
      {"Front Desk._ipp._tcp.dnssd.olvane", true, "Front Desk", "_ipp._tcp.", "dnssd.olvane.", "0.0.0.0"},
      {"_universal._sub._ipp._tcp.1.0.168.192.dnssd.olvane", true, "", "_ipp._tcp.", "dnssd.olvane.", "192.168.0.1"},
      {"_color._sub._ipp._tcp.dnssd.olvane", true, "", "_color._sub._ipp._tcp.", "dnssd.olvane.", "0.0.0.0"},
      {"_x._sub._http._tcp.dnssd.olvane", true, "", "_http._tcp.", "dnssd.olvane.", "0.0.0.0"},
      {"_services._dns-sd._udp.0.0.10.10.dnssd.olvane", true, "", "_dns-meta-service._udp.", "dnssd.olvane.",
       "10.10.0.0"},
      {"db._dns-sd._udp.server.olvane", true, "db", "_dns-sd._udp.", "server.olvane.", "0.0.0.0"},
      // A domain of another length carries no subnet.
      {"_ipp._tcp.1.0.168.dnssd.olvane", true, "", "_ipp._tcp.", "1.0.168.dnssd.olvane.", "0.0.0.0"},
      {"dnssd.olvane", false, "", "", "", ""},
      {"_sub._ipp._tcp.dnssd.olvane", false, "", "", "", ""},
      {"a.b._ipp._tcp.dnssd.olvane", false, "", "", "", ""},
      {"_ipp._tcp.256.0.168.192.dnssd.olvane", false, "", "", "", ""},
      {"_ipp._tcp.1.0.x.192.dnssd.olvane", false, "", "", "", ""},
      {"_ipp._tcp.-1.0.168.192.dnssd.olvane", false, "", "", "", ""},
      {"_ipp._tcp.1000.0.168.192.dnssd.olvane", false, "", "", "", ""},
  };
  for (const auto& r : rows) {
    std::string instance;
    dns::dname type, domain;
    address subnet;
    const bool ok = wab::connection::to_dnssd(dns::dname(r.name), instance, type, domain, subnet);
    EXPECT_EQ(ok, r.ok) << r.name;
    // If the two disagree, the check above has already failed and there are no parts worth
    // comparing.
    if (!ok || !r.ok) continue;
    EXPECT_EQ(instance, r.instance) << r.name;
    EXPECT_EQ(type.to_string(), r.type) << r.name;
    EXPECT_EQ(domain.to_string(), r.domain) << r.name;
    // An unspecified address is written the same way here whatever its family, so the table needs
    // one spelling only.
    EXPECT_EQ(subnet.is_unspecified() ? std::string("0.0.0.0") : subnet.to_string(), r.subnet) << r.name;
  }
  // The split is logged once, for the _color row: a subtype of _ipp other than _universal is kept
  // in the type, while _universal and the _x of _http are dropped.
  EXPECT_EQ(log.count_ending("instance_name: , type: _color._sub._ipp._tcp., domain: dnssd.olvane."), 1u);
}

TEST(WabDnssdNames, ParseDoubleAndTypeAliases) {
  kavrone::test::log_capture log;
  // The entry is the key "la=" followed by the eight bytes of the double, highest byte first, 11
  // bytes in all. 48.125 has the bits 0x4048100000000000, so it begins 40 48 10. It is exact in
  // binary, which allows comparing with ==.
  std::string entry = "la=";
  const auto bits = std::bit_cast<std::uint64_t>(48.125);
  for (int shift = 56; shift >= 0; shift -= 8) entry += static_cast<char>((bits >> shift) & 0xff);
  EXPECT_EQ(wab::connection::parse_double(entry), 48.125);
  // One byte short and one byte long both give 0.0. Since 0.0 is also a valid coordinate, only the
  // logged error tells a bad entry from a real zero.
  EXPECT_EQ(wab::connection::parse_double(entry.substr(0, 10)), 0.0);
  EXPECT_EQ(wab::connection::parse_double(entry + "x"), 0.0);
  EXPECT_EQ(log.errors().size(), 2u);
  EXPECT_EQ(log.count_ending("bad value length (10) for key 'la='"), 1u);
  EXPECT_EQ(log.count_ending("bad value length (12) for key 'la='"), 1u);
  // Printers are stored as _ipp._tcp, so a question for _ipps._tcp has to be looked up under that
  // type. Other types pass through unchanged.
  EXPECT_EQ(wab::connection::map_service_type(dns::dname("_ipps._tcp")).to_string(), "_ipp._tcp.");
  EXPECT_EQ(wab::connection::map_service_type(dns::dname("_http._tcp")).to_string(), "_http._tcp.");
}

TEST(WabDnssdNames, NewSubnetsPassAtTheirRate) {
  wab::subnet_rate rate(2);
  // Starting an hour past the clock's epoch keeps a time one minute earlier than t0 after the
  // epoch too.
  const auto t0 = wab::subnet_rate::clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(rate.allow(t0));
  EXPECT_TRUE(rate.allow(t0 + std::chrono::seconds(1)));
  // At 59 seconds the passes at 0 and 1 both still lie in the window of a minute, which holds two.
  EXPECT_FALSE(rate.allow(t0 + std::chrono::seconds(59)));
  // A minute after the first, one more may pass; then the window is full again.
  EXPECT_TRUE(rate.allow(t0 + std::chrono::seconds(60)));
  // The pass at 0 has left the window, and those at 1 and 60 fill it. The refusal at 59 was not
  // counted, or the pass at 60 just above would have been refused as well.
  EXPECT_FALSE(rate.allow(t0 + std::chrono::seconds(60)));
}

// name, type, rcode, answers, additionals (each sorted).
struct answer_row {
  const char* name;
  dns::type_t type;
  dns::rcode_t rcode;
  // Null leaves the answers of a row unchecked; the type enumeration has a test of its own.
  const char* answers;
  const char* additionals;
};

// No row changes the database, so the rows do not depend on each other. An _ipps question finds
// the stored _ipp printer, but owner and target keep the type that was asked.
TEST_F(WabBrowse, AnswersTable) {
  kavrone::test::log_capture log;
  const answer_row rows[] = {
      // Each subnet browses what its rules give it, named without the subnet labels.
      {"_ipp._tcp.1.0.168.192.dnssd.olvane", dns::type_t::ptr, dns::rcode_t::ok,
       "_ipp._tcp.1.0.168.192.dnssd.olvane. PTR 60 Back_Office._ipp._tcp.dnssd.olvane.,"
       "_ipp._tcp.1.0.168.192.dnssd.olvane. PTR 60 Front Desk._ipp._tcp.dnssd.olvane.",
       ""},
      {"_ipp._tcp.1.1.168.192.dnssd.olvane", dns::type_t::ptr, dns::rcode_t::ok,
       "_ipp._tcp.1.1.168.192.dnssd.olvane. PTR 60 Upstairs._ipp._tcp.dnssd.olvane.", ""},
      {"_universal._sub._ipp._tcp.1.1.168.192.dnssd.olvane", dns::type_t::ptr, dns::rcode_t::ok,
       "_universal._sub._ipp._tcp.1.1.168.192.dnssd.olvane. PTR 60 Upstairs._ipp._tcp.dnssd.olvane.", ""},
      {"_ipps._tcp.1.1.168.192.dnssd.olvane", dns::type_t::ptr, dns::rcode_t::ok,
       "_ipps._tcp.1.1.168.192.dnssd.olvane. PTR 60 Upstairs._ipps._tcp.dnssd.olvane.", ""},
      // Not in a DNS-SD zone.
      {"_ipp._tcp.server.olvane", dns::type_t::ptr, dns::rcode_t::nxdomain, "", ""},
      // Type enumeration: the meta services in use, without asking the rules.
      {"_services._dns-sd._udp.1.0.168.192.dnssd.olvane", dns::type_t::ptr, dns::rcode_t::ok, nullptr, ""},
      // Browse domains.
      {"db._dns-sd._udp.1.0.168.192.dnssd.olvane", dns::type_t::ptr, dns::rcode_t::ok,
       "db._dns-sd._udp.1.0.168.192.dnssd.olvane. PTR 3600 1.0.168.192.dnssd.olvane.", ""},
      {"db._dns-sd._udp.server.olvane", dns::type_t::ptr, dns::rcode_t::ok,
       "db._dns-sd._udp.server.olvane. PTR 3600 server.olvane.", ""},
      {"b._dns-sd._udp.server.olvane", dns::type_t::ptr, dns::rcode_t::ok, "", ""},
      {"lb._dns-sd._udp.dnssd.olvane", dns::type_t::ptr, dns::rcode_t::ok,
       "lb._dns-sd._udp.dnssd.olvane. PTR 3600 dnssd.olvane.", ""},
      {"r._dns-sd._udp.dnssd.olvane", dns::type_t::ptr, dns::rcode_t::nxdomain, "", ""},
      // SRV with both addresses and the TXT record; the case of the instance does not matter.
      {"front desk._ipp._tcp.dnssd.olvane", dns::type_t::srv, dns::rcode_t::ok,
       "front desk._ipp._tcp.dnssd.olvane. SRV 3600 1 2 631 pc1.dnssd.olvane.",
       "front desk._ipp._tcp.dnssd.olvane. TXT 60 rp=ipp/print ty=Front,pc1.dnssd.olvane. A 60 10.1.0.5,"
       "pc1.dnssd.olvane. AAAA 60 2001:db8::5"},
      {"Upstairs._ipps._tcp.dnssd.olvane", dns::type_t::srv, dns::rcode_t::ok,
       "Upstairs._ipps._tcp.dnssd.olvane. SRV 3600 1 2 631 pc3.dnssd.olvane.", "pc3.dnssd.olvane. A 60 10.1.1.7"},
      // "_" and "%" in a name are no wildcards.
      {"Back%._ipp._tcp.dnssd.olvane", dns::type_t::srv, dns::rcode_t::nxdomain, "", ""},
      {"Back_Offic_._ipp._tcp.dnssd.olvane", dns::type_t::srv, dns::rcode_t::nxdomain, "", ""},
      {"Back_Office._ipp._tc%.dnssd.olvane", dns::type_t::srv, dns::rcode_t::nxdomain, "", ""},
      {"Back_Office._ipp._tcp.dnssd.olvane", dns::type_t::srv, dns::rcode_t::ok,
       "Back_Office._ipp._tcp.dnssd.olvane. SRV 3600 1 2 631 pc2.dnssd.olvane.", "pc2.dnssd.olvane. A 60 10.1.0.6"},
      {"Nobody._ipp._tcp.dnssd.olvane", dns::type_t::srv, dns::rcode_t::nxdomain, "", ""},
      {"Front Desk._color._sub._ipp._tcp.dnssd.olvane", dns::type_t::srv, dns::rcode_t::nxdomain, "", ""},
      {"Front Desk._color._sub._ipp._tcp.dnssd.olvane", dns::type_t::txt, dns::rcode_t::nxdomain, "", ""},
      {"_ipp._tcp._sub.dnssd.olvane", dns::type_t::srv, dns::rcode_t::nxdomain, "", ""},
      {"Front Desk._ipp._tcp.dnssd.olvane", dns::type_t::txt, dns::rcode_t::ok,
       "Front Desk._ipp._tcp.dnssd.olvane. TXT 60 rp=ipp/print ty=Front", ""},
      {"Back_Office._ipp._tcp.dnssd.olvane", dns::type_t::txt, dns::rcode_t::ok,
       "Back_Office._ipp._tcp.dnssd.olvane. TXT 60", ""},
      {"Front Desk._ipp._tcp.dnssd.olvane", dns::type_t::loc, dns::rcode_t::ok,
       "Front Desk._ipp._tcp.dnssd.olvane. LOC 3600 52.5 13.25", ""},
      {"Nobody._ipp._tcp.dnssd.olvane", dns::type_t::loc, dns::rcode_t::nxdomain, "", ""},
      // The long-lived-query server: this machine's repeater only.
      {"_dns-llq._tcp.dnssd.olvane", dns::type_t::srv, dns::rcode_t::ok,
       "_dns-llq._tcp.dnssd.olvane. SRV 3600 1 2 5352 srv.dnssd.olvane.", "srv.dnssd.olvane. A 60 10.0.0.1"},
  };
  for (const auto& r : rows) {
    const dns::message m = ask(r.name, r.type);
    EXPECT_EQ(m.rcode, r.rcode) << r.name;
    // Refusals must be authoritative replies too, so this is checked for the NXDOMAIN rows as
    // well.
    EXPECT_TRUE(m.qr && m.aa) << r.name;
    if (r.answers != nullptr) {
      EXPECT_EQ(section(m.answers), r.answers) << r.name;
    }
    EXPECT_EQ(section(m.additionals), r.additionals) << r.name;
  }
  // Comes from the rows that put _color before _sub: such a subtype is no service to look up, and
  // they are answered with NXDOMAIN.
  EXPECT_TRUE(log.contains("expecting to see '_universal' as first label but received _color instead"));
}

TEST_F(WabBrowse, TypeEnumerationListsTheTypesInUseWithoutARuleQuery) {
  // Starts at a value the reply must overwrite, so that the 0 checked below is known to come from
  // the reply. An id of 0 means that no rule query was made.
  std::uint64_t id = 99;
  const dns::message m = ask("_services._dns-sd._udp.1.0.168.192.dnssd.olvane", dns::type_t::ptr, &id);
  EXPECT_EQ(id, 0u);
  // Looks for single records instead of comparing the whole section, because SetUp also stores the
  // engine's internal types and their list is not spelled out here.
  const std::string all = section(m.answers);
  const std::string owner = "_services._dns-sd._udp.1.0.168.192.dnssd.olvane. PTR 60 ";
  EXPECT_NE(all.find(owner + "_ipp._tcp.1.0.168.192.dnssd.olvane."), std::string::npos) << all;
  EXPECT_NE(all.find(owner + "_airplay._tcp.1.0.168.192.dnssd.olvane."), std::string::npos) << all;
  // Status -1: not in use.
  EXPECT_EQ(all.find("_smb._tcp"), std::string::npos) << all;
  EXPECT_EQ(all.find("_dns-meta-service"), std::string::npos) << all;
}

TEST_F(WabBrowse, RequestReleaseEndsItsQuery) {
  auto& engine = rule::rule_engine::instance();
  std::uint64_t id = 0;
  ask("_ipp._tcp.1.0.168.192.dnssd.olvane", dns::type_t::ptr, &id);
  // A nonzero id shows that the browse really went to the rule engine; otherwise the two checks
  // below would prove nothing.
  ASSERT_NE(id, 0u);
  settle();
  // The request went with its reply, and its query with it.
  EXPECT_FALSE(engine.query_instances.contains(id));
  EXPECT_FALSE(engine.dispatcher.visitors.contains(id));
}

// A browse whose request is gone (its connection closed before the query was recorded in
// it) ends its query at the engine's next result instead of answering nobody for ever.
TEST_F(WabBrowse, ResultForAReleasedRequestEndsItsQuery) {
  auto& engine = rule::rule_engine::instance();
  auto r = std::make_shared<wab::request>();
  r->message.id = 7;
  const dns::dname name("_ipp._tcp.1.0.168.192.dnssd.olvane");
  r->message.questions.push_back(std::make_shared<dns::question>(name, dns::type_t::ptr));
  // on_rule_query is called directly below, so the request's parts of the name are filled in here
  // first.
  ASSERT_TRUE(wab::connection::to_dnssd(name, r->instance_name, r->type, r->domain, r->subnet));
  std::uint64_t id = 0;
  int replies = 0;
  // The id goes to a local and, unlike in ask, not into the request. Releasing the request
  // therefore cannot end the query, which is the state this test needs.
  connection_->on_rule_query(wab::connection::zones()[1], r, [&](std::uint64_t q) {
    id = q;
    ++replies;
  });
  // Checked without running the loop: the first reply is made before on_rule_query returns.
  ASSERT_EQ(replies, 1);
  ASSERT_TRUE(engine.dispatcher.visitors.contains(id));
  r.reset();
  // A change of the answer: a floor-1 printer goes offline.
  olvane::service::select_by_name_and_type("Back_Office", dns::dname("_ipp._tcp."), [](const service& found) {
    service changed = found;
    changed.set_status(-1);
    ++changed.modified_logical;
    EXPECT_EQ(changed.update_cache(), error_t::ok);
  });
  EXPECT_TRUE(kavrone::test::pump_until([&] { return !engine.dispatcher.visitors.contains(id); }));
  // The later result ended the query without calling the reply callback a second time.
  EXPECT_EQ(replies, 1);
}

TEST_F(WabBrowse, UnknownSubnetsNamedByClientsAreLimited) {
  // The limit is read once per process: this test assumes the default, 10 a minute.
  kavrone::test::log_capture log;
  for (int i = 0; i < 12; ++i) ask("_ipp._tcp." + std::to_string(i) + ".9.9.10.dnssd.olvane", dns::type_t::ptr);
  // A stored subnet is not counted.
  ask("_ipp._tcp.1.0.168.192.dnssd.olvane", dns::type_t::ptr);
  EXPECT_EQ(log.count_ending("goes without subnet 10.9.9.10", kavrone::log::warning), 1u);
  EXPECT_EQ(log.count_ending("goes without subnet 10.9.9.11", kavrone::log::warning), 1u);
  EXPECT_EQ(log.contains("goes without subnet 192.168.0.1", kavrone::log::warning), false);
  // A refused subnet does not refuse the question: the browse goes on with the unspecified
  // address.
  EXPECT_TRUE(log.contains("subnet=0.0.0.0", kavrone::log::info));
}

namespace wab_cache_tests {

using kavrone::error_t;
using olvane::service;

// Changes a stored service as its writers do: a new row version, its change event to follow.
void change_service(const std::string& name, const std::function<void(service&)>& change) {
  // Guards against a name that matches nothing: the callback would not run, and the test would go
  // on with an unchanged database.
  bool found = false;
  service::select_by_name_and_type(name, dns::dname("_ipp._tcp."), [&](const service& s) {
    found = true;
    service changed = s;
    change(changed);
    ++changed.modified_logical;
    EXPECT_EQ(changed.update_cache(), error_t::ok) << name;
  });
  EXPECT_TRUE(found) << name;
}

// Walks all rules and changes the one with this name. The version is raised as for a service, so
// that the change counts as a newer row.
void change_rule(const std::string& name, bool enabled) {
  olvane::object::for_each<olvane::rule>([&](const olvane::rule& r) {
    if (r.name != name) return;
    olvane::rule changed = r;
    changed.attributes["enabled"] = enabled;
    ++changed.modified_logical;
    EXPECT_EQ(changed.update_cache(), error_t::ok) << name;
  });
}

}  // namespace wab_cache_tests

// Repeated questions are answered from what was answered before, without a rule query, but
// never after anything they were computed from changed: each change below is followed by
// the same questions, which must give the new answer.
TEST_F(WabBrowse, RepeatedQuestionsFollowEveryChange) {
  using namespace wab_cache_tests;
  const std::string browse = "_ipp._tcp.1.0.168.192.dnssd.olvane";
  const std::string owner = browse + ". PTR 60 ";
  const std::string front = owner + "Front Desk._ipp._tcp.dnssd.olvane.";
  const std::string back = owner + "Back_Office._ipp._tcp.dnssd.olvane.";
  const std::string srv = "Front Desk._ipp._tcp.dnssd.olvane";

  std::uint64_t id = 0;
  EXPECT_EQ(section(ask(browse, dns::type_t::ptr, &id).answers), back + "," + front);
  // The first browse has nothing kept to draw on, so it must have made a rule query.
  EXPECT_NE(id, 0u);
  // The same browse again: the same answer, without a rule query.
  EXPECT_EQ(section(ask(browse, dns::type_t::ptr, &id).answers), back + "," + front);
  EXPECT_EQ(id, 0u);
  // Another subnet and another letter case are other questions.
  EXPECT_EQ(section(ask("_ipp._tcp.1.1.168.192.dnssd.olvane", dns::type_t::ptr).answers),
            "_ipp._tcp.1.1.168.192.dnssd.olvane. PTR 60 Upstairs._ipp._tcp.dnssd.olvane.");
  // The answer repeats the type in the asker's spelling, so an answer kept for _ipp cannot serve
  // _IPP even though both find the same printers.
  EXPECT_EQ(section(ask("_IPP._tcp.1.0.168.192.dnssd.olvane", dns::type_t::ptr).answers),
            "_IPP._tcp.1.0.168.192.dnssd.olvane. PTR 60 Back_Office._IPP._tcp.dnssd.olvane.,"
            "_IPP._tcp.1.0.168.192.dnssd.olvane. PTR 60 Front Desk._IPP._tcp.dnssd.olvane.");
  // Puts the SRV and TXT answers into the cache before the first change, so that the steps below
  // also show whether those are dropped when they should be.
  ask(srv, dns::type_t::srv);
  ask(srv, dns::type_t::txt);

  struct step {
    const char* change;
    std::function<void()> make;
    std::string browsed;
    std::string srv_answer;
    std::string txt_answer;
  };
  const std::string front_srv = srv + ". SRV 3600 1 2 631 pc1.dnssd.olvane.";
  const std::string front_txt = srv + ". TXT 60 rp=ipp/print ty=Front";
  // The steps build on each other, so their order matters. Back_Office stays held after its step,
  // for example, which is why switching the rule back on gives only Front Desk.
  const step steps[] = {
      {"a printer goes offline", [] { change_service("Back_Office", [](service& s) { s.set_status(-1); }); }, front,
       front_srv, front_txt},
      {"it comes back", [] { change_service("Back_Office", [](service& s) { s.set_status(0); }); },
       back + "," + front, front_srv, front_txt},
      {"a printer's tag moves it to another floor",
       [] {
         change_service("Front Desk", [](service& s) {
           // A new vector of the same size clears the old tags; setting floor2 alone would leave
           // the printer on both floors.
           s.tags = olvane::bit_vector(s.tags.size());
           s.tags.set(olvane::tag_vocabulary::instance().add("floor2").index);
         });
       },
       back, front_srv, front_txt},
      {"and back",
       [] {
         change_service("Front Desk", [](service& s) {
           s.tags = olvane::bit_vector(s.tags.size());
           s.tags.set(olvane::tag_vocabulary::instance().add("floor1").index);
         });
       },
       back + "," + front, front_srv, front_txt},
      {"a printer is held for release",
       [] {
         change_service("Back_Office",
                        [](service& s) { s.extra = kavrone::json::inflate(R"({"printer":{"release":true}})"); });
       },
       front, front_srv, front_txt},
      {"the rule is switched off", [] { change_rule("Floor 1 printers", false); }, "", front_srv, front_txt},
      {"and on", [] { change_rule("Floor 1 printers", true); }, front, front_srv, front_txt},
      {"the printer's port and TXT record change",
       [] {
         change_service("Front Desk", [](service& s) {
           s.port = 8631;
           // The escape is the length byte, 5 for "ty=Up". It ends there because the t that
           // follows is not a hexadecimal digit.
           s.set_txt_record(kavrone::buffer(std::string_view("\x05ty=Up")));
         });
       },
       front, srv + ". SRV 3600 1 2 8631 pc1.dnssd.olvane.", srv + ". TXT 60 ty=Up"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.change);
    s.make();
    // Asked before the engine has heard of the change (answered once, as a listener does,
    // and let go), then after: the second must not be an answer kept from the first.
    {
      auto early = std::make_shared<wab::request>();
      early->message.id = 0x4321;
      early->message.questions.push_back(std::make_shared<dns::question>(dns::dname(browse), dns::type_t::ptr));
      int replies = 0;
      // The loop is not run between the change and this question. Only the count of replies is
      // checked, since the engine may still answer from the state before the change.
      connection_->process(early, [&](std::uint64_t) { ++replies; });
      EXPECT_EQ(replies, 1);
    }
    settle();
    EXPECT_EQ(section(ask(browse, dns::type_t::ptr).answers), s.browsed);
    // Asked twice on purpose: the first may be computed anew, and the second must give the same
    // from what was kept.
    EXPECT_EQ(section(ask(browse, dns::type_t::ptr).answers), s.browsed);
    EXPECT_EQ(section(ask(srv, dns::type_t::srv).answers), s.srv_answer);
    EXPECT_EQ(section(ask(srv, dns::type_t::txt).answers), s.txt_answer);
  }
}

// A change that is rolled back never happened: an answer computed while it stood is not kept.
TEST_F(WabBrowse, RolledBackChangesAreNotKept) {
  using namespace wab_cache_tests;
  const std::string srv = "Front Desk._ipp._tcp.dnssd.olvane";
  const std::string before = srv + ". SRV 3600 1 2 631 pc1.dnssd.olvane.";
  // Leaves an answer with port 631 in the cache before the transaction starts, so the next
  // question also shows that an uncommitted change displaces it.
  EXPECT_EQ(section(ask(srv, dns::type_t::srv).answers), before);
  auto& db = kavrone::database::manager::instance();
  ASSERT_EQ(db.begin_transaction(), error_t::ok);
  change_service("Front Desk", [](service& s) { s.port = 9999; });
  // The transaction's own reader sees its change.
  EXPECT_EQ(section(ask(srv, dns::type_t::srv).answers), srv + ". SRV 3600 1 2 9999 pc1.dnssd.olvane.");
  ASSERT_EQ(db.rollback_transaction(), error_t::ok);
  // The answer with port 9999 was computed inside the transaction. Had it been kept, it would come
  // back here although the row holds 631 again.
  EXPECT_EQ(section(ask(srv, dns::type_t::srv).answers), before);
}

// Closing the database takes the cache's hooks with it: nothing kept from one database is
// served from another.
TEST_F(WabBrowse, ClosingTheDatabaseDropsWhatWasKept) {
  auto& cache = wab::answer_cache::instance();
  ask("Front Desk._ipp._tcp.dnssd.olvane", dns::type_t::srv);
  EXPECT_TRUE(cache.watching());
  dns::question q(dns::dname("Front Desk._ipp._tcp.dnssd.olvane"), dns::type_t::srv);
  dns::message m;
  // Shows that the answer is kept under this key, so that the null after closing means it was
  // dropped and not that it was never there.
  EXPECT_NE(cache.answer(wab::answer_cache::reply_key(q), m), nullptr);
  // The engine works on the database, so it goes before the database is closed, in the same order
  // as in TearDown.
  rule::rule_engine::destroy();
  ASSERT_TRUE(kavrone::database::manager::instance().close());
  EXPECT_FALSE(cache.watching());
  EXPECT_EQ(cache.answer(wab::answer_cache::reply_key(q), m), nullptr);
}

// The kept wire form of an answer is what the encoder writes for each message answered
// from it, whatever its id and header bits; a message carrying records of its own (such as
// the OPT of its question) is encoded afresh.
TEST(WabAnswerCache, WireFormMatchesTheEncoder) {
  wab::kept_reply entry;
  const dns::dname owner("Front Desk._ipp._tcp.dnssd.olvane");
  dns::srv_rdata srv;
  srv.port = 631;
  srv.target = dns::dname("pc1.dnssd.olvane");
  entry.answers.push_back(std::make_shared<dns::resource>(owner, dns::type_t::srv, dns::class_in, 3600, srv));
  entry.additionals.push_back(std::make_shared<dns::resource>(dns::dname("pc1.dnssd.olvane"), dns::type_t::a,
                                                              dns::class_in, 60, address("10.1.0.5")));
  // Builds a reply that shares the entry's records and varies only in id and header bits, with ra
  // following rd. With opt set, a record of its own stands ahead of the kept additionals, so the
  // message is no longer the entry's alone.
  const auto message = [&](std::uint16_t id, bool rd, bool tc, bool opt) {
    dns::message m;
    m.id = id;
    m.rd = rd;
    m.ra = rd;
    m.tc = tc;
    m.qr = m.aa = true;
    m.questions.push_back(std::make_shared<dns::question>(owner, dns::type_t::srv));
    if (opt) {
      m.additionals.push_back(std::make_shared<dns::resource>(dns::dname("own.example"), dns::type_t::a,
                                                              dns::class_in, 60, address("10.9.9.9")));
    }
    m.answers = entry.answers;
    m.additionals.insert(m.additionals.end(), entry.additionals.begin(), entry.additionals.end());
    return m;
  };
  // The ids 0x1234, 0xbeef and 9 share one header form with rd set, 7 has neither bit and 8 has tc
  // alone. That makes three forms to keep; the repeats must be served with their own id in place.
  const struct {
    std::uint16_t id;
    bool rd, tc, opt;
  } cases[] = {{0x1234, true, false, false}, {0xbeef, true, false, false}, {7, false, false, false},
               {8, false, true, false},      {0x1234, true, false, true},  {9, true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    dns::message kept = message(c.id, c.rd, c.tc, c.opt);
    // A separate but equal message goes straight to the encoder, so the expected bytes owe nothing
    // to the cache.
    dns::message fresh = message(c.id, c.rd, c.tc, c.opt);
    const kavrone::buffer expected = dns::to_buffer(fresh, false);
    const kavrone::buffer got = wab::answer_cache::wire(entry, kept, 0, [&] { return dns::to_buffer(kept, false); });
    // Stops here on a difference, because the memcmp below reads as many bytes from both buffers
    // as the first one holds.
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size()), 0);
  }
  // Three header variants were encoded; the message with a record of its own was not kept.
  EXPECT_EQ(entry.wire.size(), 3u);
}

}  // namespace
