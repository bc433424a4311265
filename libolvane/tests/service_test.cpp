// The service record: its stored form through both codecs and the table, equality, name
// fix-up, the host-derived fields, the checks; then its queries by name, type, MAC, machine
// and tag on the project's SQLCipher, and tidy.
#include "libolvane/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kavrone/json.h"
#include "kavrone/mpack.h"
#include "libolvane/host.h"
#include "libolvane/zones.h"
#include "log_capture.h"
#include "loop_support.h"

using kavrone::any;
using kavrone::machine;
using kavrone::ip::address;
using olvane::service;
namespace db = kavrone::database;

namespace {

// Addresses differ in the last byte only, so mac(0x12) prints as 00-1c-42-0d-2e-12 and the tests
// can name an address by one number.
kavrone::mac::address mac(std::uint8_t last) {
  const std::uint8_t bytes[6] = {0x00, 0x1c, 0x42, 0x0d, 0x2e, last};
  return kavrone::mac::address(bytes, 6);
}

// Builds one interface entry. A mac_last of 0 leaves the MAC at its default, which stands for an
// interface without one; flags default to up, and passing 0 makes the interface down.
machine::nif make_nif(const std::string& name, const char* ip, std::uint8_t mac_last = 0,
                      std::uint32_t flags = machine::nif::up) {
  machine::nif n;
  n.name = name;
  n.display_name = name;
  n.ip_address = address(ip);
  // The mask has to be of the same family as the address: /24 for IPv4, /64 for IPv6.
  n.ip_netmask = address(address(ip).is_v4() ? "255.255.255.0" : "ffff:ffff:ffff:ffff::");
  if (mac_last != 0) n.mac_address = mac(mac_last);
  n.flags = flags;
  return n;
}

// Goes through a string_view so that the length comes from the string and a NUL byte inside the
// record doesn't end it.
kavrone::buffer txt(const std::string& bytes) { return kavrone::buffer(std::string_view(bytes)); }

// A service with every field set away from its default.
service full_service() {
  // The quotes and the percent sign in the name would show up any place where it is pasted into
  // SQL or used as a pattern.
  service s(7, "Office \"A\" 50%", service::airprint_type(), 631);
  // One bit above the low 32: an agent id cut to 32 bits would come back as 1.
  s.agent = 0x1'0000'0001ULL;
  s.host = dns::dname("lab.dnssd.olvane.");
  s.addresses = {address("192.168.1.10"), address("2001:db8::10")};
  s.mac_addresses = {mac(0x12), mac(0x13)};
  // The length is given because the literal contains a NUL. It has 12 characters, and the 13th
  // byte is the literal's own terminator.
  s.set_txt_record(txt(std::string("\x05txtvers=1\x00\xff", 13)));
  kavrone::location l;
  l.latitude = 47.5;
  l.longitude = 8.25;
  l.altitude = 400.0;
  l.size = 3.0;
  s.set_location(l);
  // 300 doesn't fit in 8 bits and 65535 is the largest 16-bit value, so a narrower or signed field
  // along the way would change one of them.
  s.priority = 300;
  s.weight = 65535;
  s.status = -32019;
  // Members set through the index operator are extras, which have no field of their own but are
  // stored with the record.
  s["printer"]["make"] = "Acme";
  s["plugin"] = 3;
  return s;
}

// Compares two services field by field where operator== isn't enough. The type is checked against
// a fixed text, so this helper suits only services made by full_service().
void expect_same_fields(const service& r, const service& s) {
  EXPECT_TRUE(r == s);
  // Fields equality leaves out.
  EXPECT_EQ(r.status, s.status);
  EXPECT_EQ(r.location().size, s.location().size);
  // Fields whose equality could hide a narrowing.
  EXPECT_EQ(r.priority, s.priority);
  EXPECT_EQ(r.weight, s.weight);
  EXPECT_EQ(r.agent, s.agent);
  // Compared as text, because equality of DNS names ignores letter case.
  EXPECT_EQ(r.type.to_string(), "_ipp._tcp.");
}

}  // namespace

TEST(ServiceRecord, RoundTripsThroughBothCodecs) {
  const service s = full_service();
  const any record = s.to_any();
  EXPECT_EQ(record["table"].text(), "service");
  // The type is stored as a list of labels, not as the dotted name.
  EXPECT_EQ(kavrone::json::deflate(record["type"]), "[\"_ipp\",\"_tcp\"]");
  EXPECT_TRUE(record["text_record"].is_blob());
  EXPECT_TRUE(record["mac_addresses"][0].is_blob());
  EXPECT_EQ(record["priority"].to_int64(), 300);
  EXPECT_EQ(record["printer"]["make"].text(), "Acme");

  // msgpack keeps blobs; JSON carries them as base64 text, which reads back as bytes.
  const any through_mpack = kavrone::mpack::inflate(kavrone::mpack::deflate(record));
  const any through_json = kavrone::json::inflate(kavrone::json::deflate(record));
  ASSERT_TRUE(through_json["text_record"].is_string());
  // The untouched record is read as well, so a fault in reading can be told from a fault in one of
  // the codecs.
  for (const any* r : {&record, &through_mpack, &through_json}) {
    const service back(7, *r);
    expect_same_fields(back, s);
    EXPECT_EQ(back.text_record(), s.text_record());
    // The second address is checked to show that the list keeps its order and not just its first
    // element.
    EXPECT_EQ(back.mac_addresses[1].to_string('-'), "00-1c-42-0d-2e-13");
    // Reading a record is no edit; a service that came back marked as changed would look as if it
    // needed saving.
    EXPECT_FALSE(back.changed);
  }
  const service copy(s);
  EXPECT_TRUE(copy == s);
  EXPECT_EQ(copy["printer"]["make"].text(), "Acme");
}

TEST(ServiceRecord, ReadsLenientlyAndKeepsUnknownKeys) {
  kavrone::test::log_capture log;
  // Almost every member here is of a wrong kind or out of range. Reading must still give a usable
  // service, and refusing the record is left to integrity_check().
  const any record = kavrone::json::inflate(
      R"({"oid":3,"table":"service","path":"/services/3","name":"x","type":null,"port":"80",
          "priority":70000,"status":4294967295,"agent":"12","custom":{"k":[1,2]},
          "mac_addresses":[{"no":"bytes"}],"text_record":5})");
  const service s(3, record);
  EXPECT_TRUE(s.type.empty());
  EXPECT_TRUE(log.contains("bad service in database: ", kavrone::log::info));
  EXPECT_EQ(s.port, 0) << "a port that is not an integer";
  // Only the low 16 bits are kept: 70000 - 65536 = 4464.
  EXPECT_EQ(s.priority, 70000 & 0xffff);
  // 4294967295 has all 32 bits set, which read as a signed 32-bit number is -1.
  EXPECT_EQ(s.status, -1);
  // An id given as text is converted, unlike the port, where the text "80" reads as 0.
  EXPECT_EQ(s.agent, 12u);
  EXPECT_EQ(s.text_record().size(), 0u);
  ASSERT_EQ(s.mac_addresses.size(), 1u) << "an element without six bytes reads as the zero address";
  EXPECT_EQ(s.mac_addresses[0].to_string('-'), "00-00-00-00-00-00");
  EXPECT_TRUE(s.extra.is_member("custom"));
  EXPECT_FALSE(s.extra.is_member("path"));
  // A known key stays out of the extras even when its value was unusable; otherwise the bad "80"
  // would be kept beside the real field.
  EXPECT_FALSE(s.extra.is_member("port"));

  const any out = s.to_any();
  EXPECT_EQ(out["custom"], record["custom"]);
  EXPECT_TRUE(out["type"].is_null());
  // The unreadable type is written back as null, so the record that was read leniently is refused
  // by the check.
  EXPECT_FALSE(service::integrity_check(out));
  EXPECT_TRUE(log.contains("failed type check"));

  // No lists: the keys are left out, and reading that back gives empty lists.
  service bare("b", service::http_type(), 80);
  const any b = bare.to_any();
  EXPECT_FALSE(b.is_member("mac_addresses"));
  EXPECT_FALSE(b.is_member("addresses"));
  const service back(1, b);
  EXPECT_TRUE(back.addresses.empty());
  EXPECT_TRUE(back.mac_addresses.empty());

  // An extra member never rewrites the identity.
  bare["table"] = "user";
  // The value set through the index operator went to the extras, and to_any() still writes the
  // real table name.
  EXPECT_EQ(bare.to_any()["table"].text(), "service");
}

TEST(ServiceRecord, DefaultHasAFreshNameAndTheNullType) {
  const service a, b;
  EXPECT_NE(a.name, b.name);
  // Three hyphens divide the generated name into four groups.
  EXPECT_EQ(std::count(a.name.begin(), a.name.end(), '-'), 3);
  EXPECT_EQ(a.type, dns::dname("_null._tcp"));
  EXPECT_EQ(a.oid, 0u);
}

TEST(ServiceRecord, EqualityLeavesOutStatusTagsAclAndClocks) {
  const service base = full_service();
  // One edit and whether the service should still equal the original. The lambdas capture nothing,
  // which lets them convert to a plain function pointer.
  struct change {
    const char* what;
    void (*apply)(service&);
    bool equal;
  };
  const change changes[] = {
      {"status", [](service& s) { s.status = 0; }, true},
      {"tags", [](service& s) { s.tags = olvane::tag_vocabulary::instance().from_any(any{"queue"}); }, true},
      {"clocks", [](service& s) { s.modified_logical = 99; }, true},
      {"location size", [](service& s) {
         auto l = s.location();
         // Moves the latitude to 48.5 first, so that the second set_location() below also carries
         // a new position and not merely a new size.
         l.latitude += 1;
         s.set_location(l);
         // Back to 47.5: the service ends up differing from the original in size only, 9 against
         // 3.
         l.latitude -= 1;
         l.size = 9;
         s.set_location(l);
       }, true},
      {"type case", [](service& s) { s.type = dns::dname("_IPP._TCP"); }, true},
      {"name", [](service& s) { s.name += "!"; }, false},
      {"type", [](service& s) { s.type = service::http_type(); }, false},
      {"agent", [](service& s) { s.agent = 1; }, false},
      {"latitude", [](service& s) {
         auto l = s.location();
         l.latitude = 1;
         s.set_location(l);
       }, false},
      {"txt", [](service& s) { s.set_txt_record(txt("x")); }, false},
      {"mac order", [](service& s) { std::swap(s.mac_addresses[0], s.mac_addresses[1]); }, false},
      {"address", [](service& s) { s.addresses.pop_back(); }, false},
      {"extra", [](service& s) { s["plugin"] = 4; }, false},
      {"port", [](service& s) { s.port = 1; }, false},
      {"host", [](service& s) { s.host = dns::dname("other.dnssd.olvane"); }, false},
  };
  for (const auto& c : changes) {
    // A fresh copy for each row keeps the edits from adding up.
    service other = base;
    c.apply(other);
    EXPECT_EQ(other == base, c.equal) << c.what;
  }
}

TEST(ServiceRecord, SettersMarkOnlyRealChanges) {
  // Built from a record, so it starts unmarked and the first change can be seen.
  service s(1, full_service().to_any());
  ASSERT_FALSE(s.changed);
  auto l = s.location();
  l.horizontal_accuracy = 12;
  s.set_location(l);
  EXPECT_FALSE(s.changed) << "accuracy alone";
  s.set_txt_record(s.text_record());
  EXPECT_FALSE(s.changed);
  // The differing byte lies behind the NUL, so a comparison that stops at the NUL would miss it.
  s.set_txt_record(txt(std::string("\x05txtvers=1\x00\xfe", 13)));
  EXPECT_TRUE(s.changed) << "one byte differs";
  s.changed = false;
  // The altitude goes from 400 to NaN, which compares unequal to any number and so counts as a
  // change.
  l.altitude = std::numeric_limits<double>::quiet_NaN();
  s.set_location(l);
  EXPECT_TRUE(s.changed);
}

// The role's certificate digest travels as an extra member, so it survives the stored
// form and a sync; setting it again marks nothing, and clearing it leaves "" behind, so that
// a record written over an older one loses the digest too.
TEST(ServiceRecord, CertificateDigestIsAnExtraMemberThatSurvivesTheRecord) {
  service s(1, full_service().to_any());
  EXPECT_EQ(s.certificate_sha256(), "");
  // No digest and an empty digest mean the same, so this call has nothing to change.
  s.set_certificate_sha256("");
  EXPECT_FALSE(s.changed);
  // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal characters.
  const std::string digest(64, 'a');
  s.set_certificate_sha256(digest);
  EXPECT_TRUE(s.changed);
  s.changed = false;
  s.set_certificate_sha256(digest);
  EXPECT_FALSE(s.changed);
  const service read(1, s.to_any());
  EXPECT_EQ(read.certificate_sha256(), digest);
  EXPECT_EQ(read.extra["certificate_sha256"].to_string(), digest);
  // As an extra member the digest takes part in equality, so two services that differ only in it
  // are not equal.
  EXPECT_FALSE(read == service(1, full_service().to_any()));

  kavrone::any stored = s.to_any();
  s.set_certificate_sha256("");
  EXPECT_TRUE(s.changed);
  // Writes over a record that still holds the old digest, as happens when a stored service is
  // saved again. Had clearing merely dropped the member, the old value would remain in it.
  s.deflate(stored);
  EXPECT_EQ(service(1, stored).certificate_sha256(), "");
  // A member of another kind is no digest.
  stored["certificate_sha256"] = 7;
  EXPECT_EQ(service(1, stored).certificate_sha256(), "");
}

TEST(ServiceRecord, FixupName) {
  const std::string e_acute = "\xc3\xa9";
  const std::string emoji = "\xf0\x9f\x96\xa8";
  struct row {
    std::string in;
    std::string out;
  };
  // The limit is 63 bytes, not characters. 62 letters and a two-byte character make 64, so the
  // character goes and 62 bytes are left; 61 letters and the same character make exactly 63 and
  // stay. Trailing blanks go, leading ones stay, and a name of blanks alone is left as it is.
  const row rows[] = {
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(63, 'a'), std::string(63, 'a')},
      {"a\\b  ", "a/b"},
      {"Office \t", "Office"},
      {"  lead", "  lead"},
      {" \t ", " \t "},
      {"", ""},
      // A character that would straddle byte 63 goes whole.
      {std::string(62, 'a') + e_acute, std::string(62, 'a')},
      {std::string(61, 'a') + e_acute + "z", std::string(61, 'a') + e_acute},
      {std::string(60, 'a') + emoji, std::string(60, 'a')},
      {std::string(59, 'a') + emoji + "zz", std::string(59, 'a') + emoji},
      // Not UTF-8 at all: cut at the byte limit.
      {std::string(70, '\x80'), std::string(63, '\x80')},
  };
  for (const auto& r : rows) {
    service s(1, "x", service::http_type(), 80);
    s.name = r.in;
    // Cleared after the name is set, so the flag checked below can come only from fixup_name().
    s.changed = false;
    s.fixup_name();
    EXPECT_EQ(s.name, r.out) << r.in;
    // The flag has to follow the outcome: a name that needed no fixing must not mark the service.
    EXPECT_EQ(s.changed, r.in != r.out) << r.in;
  }
}

TEST(ServiceRecord, UpdateFromHost) {
  machine m("lab");
  kavrone::location where;
  where.latitude = 47.5;
  m.set_location(where);
  // Each interface covers one rule: an address of each family on one MAC, link-local addresses, an
  // interface that is down, one without a MAC, and loopback. The IPv6 address comes first to show
  // that the result is reordered.
  m.set_nifs({
      make_nif("eth0", "2001:db8::10", 0x12),
      make_nif("eth0", "192.168.1.10", 0x12),
      make_nif("eth1", "fe80::1", 0x13),
      make_nif("eth1", "169.254.3.3", 0x13),
      make_nif("eth2", "10.0.0.5", 0x14, 0),  // down
      make_nif("wg0", "10.9.0.1"),            // no MAC
      make_nif("lo", "127.0.0.1", 0, machine::nif::up | machine::nif::loopback),
      make_nif("lo", "::1", 0, machine::nif::up | machine::nif::loopback),
  });
  const olvane::host h(m);

  service s(0, "Office", service::airprint_type(), 631, h);
  EXPECT_EQ(s.host.to_string(), "lab." + std::string(olvane::zones::dnssd_zone));
  EXPECT_EQ(s.location().latitude, 47.5);
  // eth2 is down, yet its MAC counts: a MAC identifies the machine whether or not the interface is
  // in use. eth0 appears twice in the list but gives one entry.
  ASSERT_EQ(s.mac_addresses.size(), 3u) << "each MAC once, zero skipped";
  EXPECT_EQ(s.mac_addresses[0].to_string('-'), "00-1c-42-0d-2e-12");
  EXPECT_EQ(s.mac_addresses[2].to_string('-'), "00-1c-42-0d-2e-14");
  // IPv4 comes before IPv6. Link-local and loopback addresses and that of the interface that is
  // down are left out, while wg0 counts although it has no MAC.
  EXPECT_EQ(s.addresses, (std::vector<address>{address("192.168.1.10"), address("10.9.0.1"), address("2001:db8::10")}));

  // A position already set stays; the flag is set even when nothing differs.
  kavrone::location own;
  own.longitude = 1.0;
  s.set_location(own);
  s.changed = false;
  s.update_from_host(h);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.location().longitude, 1.0);
  // The host's latitude of 47.5 is not mixed in: a position that is already set is kept as a
  // whole.
  EXPECT_EQ(s.location().latitude, 0.0);

  // No active address: the service is reached on loopback.
  machine lonely("lonely");
  lonely.set_nifs({make_nif("lo", "127.0.0.1", 0, machine::nif::up | machine::nif::loopback)});
  s.changed = false;
  s.update_from_host(olvane::host(lonely));
  EXPECT_EQ(s.addresses, std::vector<address>{address::v4_loopback()});
  // The three MACs from the first host are gone, so the lists are replaced on an update and not
  // added to.
  EXPECT_TRUE(s.mac_addresses.empty());
  EXPECT_TRUE(s.changed);
}

TEST(ServiceRecord, IntegrityCheckReportsTheFirstFault) {
  kavrone::test::log_capture log;
  // The intact record has to pass first, or the refusals below would say nothing about the spoiled
  // member.
  const any good = service("n", service::http_type(), 80).to_any();
  EXPECT_TRUE(service::integrity_check(good));
  struct row {
    const char* what;
    void (*spoil)(any&);
    const char* logged;
  };
  // A type has to be a list with labels in it: the dotted text is refused just like an empty list.
  // The name has to be a string that isn't empty.
  const row rows[] = {
      {"other table", [](any& r) { r["table"] = "host"; }, "failed base integrity check"},
      {"no clocks", [](any& r) { r.erase("created_logical"); }, "failed base integrity check"},
      {"empty name", [](any& r) { r["name"] = ""; }, "failed name check"},
      {"name not a string", [](any& r) { r["name"] = 5; }, "failed name check"},
      {"empty type", [](any& r) { r["type"] = any::array(); }, "failed type check"},
      {"type text", [](any& r) { r["type"] = "_ipp._tcp"; }, "failed type check"},
  };
  for (const auto& r : rows) {
    any record = good;
    r.spoil(record);
    EXPECT_FALSE(service::integrity_check(record)) << r.what;
    EXPECT_TRUE(log.contains(r.logged)) << r.what;
  }
}

// --- the table and its queries ------------------------------------------------------------

class ServiceTable : public ::testing::Test {
protected:
  // Opens a new in-memory database for each test and lets the service class set up its own table,
  // so tests start without rows and with the columns the queries rely on.
  void SetUp() override {
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database({{"olvane::service", &service::initialize_class}}), kavrone::error_t::ok);
  }
  void TearDown() override { manager.close(); }

  // Takes the service by value, so the caller's object keeps its old oid and the new one is handed
  // back.
  std::uint64_t store(service s) {
    s.modified_logical = 1;
    EXPECT_EQ(s.insert(), kavrone::error_t::ok) << s.name;
    return s.oid;
  }
  // A service of a machine's own, as a role makes it.
  std::uint64_t store_on(const machine& m, const std::string& name, const dns::dname& type) {
    // The host fills in the host name, addresses and MACs, which the machine queries later match
    // against.
    return store(service(0, name, type, 1, olvane::host(m)));
  }
  // Runs a query and collects the names it delivers. The caller passes a function that receives
  // the recording callable, so queries with different arguments can all go through here.
  template <class Query>
  std::vector<std::string> names(Query query) {
    std::vector<std::string> out;
    const olvane::query_result r = query([&](const service& s) { out.push_back(s.name); });
    // An empty list is also what a failed statement would give, so failure is ruled out here for
    // the callers.
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.delivered, out.size());
    return out;
  }

  db::manager& manager = db::manager::instance();
};

TEST_F(ServiceTable, ColumnsUniquenessAndReadBack) {
  service s = full_service();
  // full_service() has oid 7; with 0 the service goes in as a new row and the table picks the oid.
  s.oid = 0;
  const std::uint64_t oid = store(s);
  auto stmt = manager.select("SELECT mac_addresses, name, type, host, priority, weight, status FROM service;");
  ASSERT_TRUE(stmt->step());
  // The column holds the addresses as text, joined by commas in list order, which lets a query
  // look for a single one.
  EXPECT_EQ(stmt->column_text(0), "00-1c-42-0d-2e-12,00-1c-42-0d-2e-13");
  EXPECT_EQ(stmt->column_text(1), s.name) << "bound as it is: quotes and % unharmed";
  EXPECT_EQ(stmt->column_text(2), "_ipp._tcp.");
  EXPECT_EQ(stmt->column_text(3), "lab.dnssd.olvane.");
  EXPECT_EQ(stmt->column_int64(4), 300);
  EXPECT_EQ(stmt->column_int64(5), 65535);
  EXPECT_EQ(stmt->column_int64(6), -32019);
  // Lets go of the statement before the writes below and before TearDown closes the manager.
  stmt.reset();

  service found;
  ASSERT_TRUE(service::find_by_oid(oid, [&](const service& f) { found = f; }));
  // store() worked on a copy, so the original has to take over the new oid before the two are
  // compared.
  s.oid = oid;
  expect_same_fields(found, s);
  EXPECT_EQ(found.text_record(), s.text_record());

  // (name, type) is unique; the same name of another type is another service.
  service twin(s.name, service::airprint_type(), 1);
  twin.modified_logical = 1;
  EXPECT_NE(twin.insert(), kavrone::error_t::ok);
  EXPECT_NE(store(service(s.name, service::http_type(), 80)), 0u);
  // The refused twin left no row: the first service and its http namesake are the two counted.
  EXPECT_EQ(olvane::object::count("service").get(), 2);
}

TEST_F(ServiceTable, NameLookupsMatchOnlyTheNameItself) {
  const std::vector<std::string> stored = {"O'Brien", "50%", "a_b", "a-b", "x\\y", "Office"};
  std::vector<std::uint64_t> oids;
  for (const auto& n : stored) oids.push_back(store(service(n, service::airprint_type(), 631)));
  // A decoy: it has a name that is looked up below, but under another type, so a look-up that
  // ignores the type would find one row too many.
  store(service("Office", service::http_type(), 80));

  struct row {
    std::string asked;
    int index;  // into stored; -1 for none
  };
  // Taken as patterns, "a%" would match a_b and a-b, and "x_y" would match x\y. A shortened name
  // or one with an extra blank doesn't match either; only letter case is ignored.
  const row rows[] = {{"O'Brien", 0}, {"50%", 1},    {"5%", -1},    {"a_b", 2},     {"a-b", 3},
                      {"a%", -1},     {"x\\y", 4},   {"x_y", -1},   {"office", 5},  {"OFFICE", 5},
                      {"Offic", -1},  {"Office ", -1}};
  for (const auto& r : rows) {
    // find_oid() gives 0 for a name that isn't there, which differs from the error it gives when
    // the statement fails.
    const std::uint64_t want = r.index < 0 ? 0 : oids[r.index];
    EXPECT_EQ(service::find_oid(service::airprint_type(), r.asked).get(), want) << r.asked;
    std::vector<std::uint64_t> got;
    // The type is asked for in another letter case, since DNS names are compared without regard to
    // it.
    const auto result = service::select_by_name_and_type(r.asked, dns::dname("_IPP._tcp"),
                                                         [&](const service& s) { got.push_back(s.oid); });
    EXPECT_FALSE(result.failed());
    EXPECT_EQ(got, want ? std::vector<std::uint64_t>{want} : std::vector<std::uint64_t>{}) << r.asked;
  }
  EXPECT_EQ(service::find_oid(dns::dname("_ipp._tcp."), "Office").get(), oids[5]) << "the dot makes no difference";
}

TEST_F(ServiceTable, ByTypeAndMacAddresses) {
  service s("p", service::airprint_type(), 631);
  s.mac_addresses = {mac(0x21), mac(0x22)};
  const std::uint64_t oid = store(s);
  // A service without any MAC, which must not turn up for an empty list or for the zero address.
  store(service("q", service::airprint_type(), 631));

  auto find = [&](std::vector<kavrone::mac::address> macs, const dns::dname& type = service::airprint_type()) {
    std::vector<std::uint64_t> got;
    const auto r = service::find_by_type_and_mac_addresses(type, macs, [&](const service& f) { got.push_back(f.oid); });
    EXPECT_FALSE(r.failed());
    return got;
  };
  EXPECT_TRUE(find({}).empty());
  EXPECT_EQ(find({mac(0x99), mac(0x22)}), std::vector<std::uint64_t>{oid}) << "found through the second";
  EXPECT_TRUE(find({mac(0x22)}, service::http_type()).empty());
  // The zero address stands for "no MAC", so it must not match services that have none.
  EXPECT_TRUE(find({kavrone::mac::address()}).empty());
}

TEST_F(ServiceTable, OnMachineTriesEveryInterfaceThenTheHostOfTheType) {
  machine m("lab");
  m.set_nifs({make_nif("eth0", "192.168.1.10", 0x12), make_nif("eth1", "192.168.2.10", 0x13)});

  // A printer known by the second interface's MAC only, a provider by the host name only.
  service by_mac("printer", service::airprint_type(), 631);
  by_mac.mac_addresses = {mac(0x13)};
  store(by_mac);
  service by_host("provider", service::print_provider_type(), 1);
  by_host.host = dns::dname("lab" + service::host_suffix());
  store(by_host);
  service other_host("elsewhere", service::print_provider_type(), 1);
  // "lab" is the beginning of "lab2", so a comparison by prefix would wrongly count this service
  // as the machine's own.
  other_host.host = dns::dname("lab2" + service::host_suffix());
  store(other_host);
  service plain("plain", service::http_type(), 80);
  // Same host but another type: it would slip in if the host statement forgot to check the type.
  plain.host = by_host.host;
  store(plain);

  auto accepted = [&](const dns::dname& type, const machine& on, auto accept) {
    std::vector<std::string> offered;
    const auto r = service::find_on_machine(type, on, [&](const service& s) {
      offered.push_back(s.name);
      return accept(s);
    });
    EXPECT_FALSE(r.failed());
    if (r.delivered == 0) offered.push_back("<none>");
    return offered;
  };
  auto yes = [](const service&) { return true; };
  auto no = [](const service&) { return false; };
  EXPECT_EQ(accepted(service::airprint_type(), m, yes), std::vector<std::string>{"printer"});
  EXPECT_EQ(accepted(service::print_provider_type(), m, yes), std::vector<std::string>{"provider"});
  // The refused printer is offered once, and the search then ends without a delivery, which is not
  // a failure.
  EXPECT_EQ(accepted(service::airprint_type(), m, no), (std::vector<std::string>{"printer", "<none>"}));

  // Every row of the first statement with rows; the host statement keeps its type.
  EXPECT_EQ(names([&](auto f) { return service::for_each_of_type_on_machine(service::airprint_type(), m, f); }),
            std::vector<std::string>{"printer"});
  EXPECT_EQ(names([&](auto f) {
              return service::for_each_of_types_on_machine({service::print_provider_type(), service::agent_type()}, m,
                                                           f);
            }),
            std::vector<std::string>{"provider"});
  const auto both = names([&](auto f) {
    return service::for_each_of_types_on_machine({service::airprint_type(), service::print_provider_type()}, m, f);
  });
  // The host name is a fallback for the whole call, not for each type: one row found by MAC is
  // enough to leave the provider out.
  EXPECT_EQ(both, std::vector<std::string>{"printer"}) << "the MAC statement had rows: no host statement";

  // Interfaces without a MAC: only the host statement runs.
  machine no_macs("lab");
  no_macs.set_nifs({make_nif("wg0", "10.9.0.1")});
  // The printer is known by its MAC only, so a machine without MACs can't find it.
  EXPECT_TRUE(names([&](auto f) { return service::for_each_of_type_on_machine(service::airprint_type(), no_macs, f); })
                  .empty());
  EXPECT_EQ(names([&](auto f) { return service::for_each_of_type_on_machine(service::http_type(), no_macs, f); }),
            std::vector<std::string>{"plain"});

  const auto empty = service::for_each_of_types_on_machine({}, m, [](const service&) {});
  // Asking for no types is a mistake by the caller and is reported as such, not as an empty
  // result.
  EXPECT_EQ(empty.error, kavrone::error_t::invalid_params);
}

TEST_F(ServiceTable, MachineServicesAsARoleStoresThem) {
  machine m("lab");
  m.set_nifs({make_nif("eth0", "192.168.1.10", 0x12)});
  store_on(m, "lab agent", service::agent_type());
  machine other("lab2");
  other.set_nifs({make_nif("eth0", "192.168.1.11", 0x31)});
  store_on(other, "lab2 agent", service::agent_type());
  EXPECT_EQ(names([&](auto f) { return service::for_each_of_type_on_machine(service::agent_type(), m, f); }),
            std::vector<std::string>{"lab agent"});
  // The machine's interface changed: its services are still found by its host name.
  m.set_nifs({make_nif("eth0", "192.168.1.10", 0x77)});
  // The stored service still has the MAC ending in 12 while the machine now has 77, so the MAC
  // statement finds nothing and the host name decides.
  EXPECT_EQ(names([&](auto f) { return service::for_each_of_type_on_machine(service::agent_type(), m, f); }),
            std::vector<std::string>{"lab agent"});
}

TEST_F(ServiceTable, TagMatchesWholeNamesOnly) {
  auto& vocabulary = olvane::tag_vocabulary::instance();
  auto tagged = [&](const std::string& name, std::vector<std::string> tags) {
    service s(name, service::airprint_type(), 631);
    any list = any::array();
    for (const auto& t : tags) list.push_back(t);
    s.tags = vocabulary.from_any(list);
    store(s);
  };
  tagged("queue", {"$vesper_queue"});
  tagged("with others", {"floor:2", "$vesper_queue", "o'clock"});
  // The tag that is looked up is the beginning of this one, and the next service's tag is the end
  // of it; a plain text search would return one or both.
  tagged("longer", {"$vesper_queue2"});
  tagged("shorter", {"vesper_queue"});
  tagged("quote", {"o'clock"});
  service http("http", service::http_type(), 80);
  // The right tag on the wrong type, to show that both conditions apply.
  http.tags = vocabulary.from_any(any{"$vesper_queue"});
  store(http);

  auto with_tag = [&](const std::string& tag) {
    auto got = names([&](auto f) { return service::for_each_of_type_with_tag(service::airprint_type(), tag, f); });
    // Sorted because the test doesn't depend on the order in which the query delivers.
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(with_tag("$vesper_queue"), (std::vector<std::string>{"queue", "with others"}));
  EXPECT_EQ(with_tag("o'clock"), (std::vector<std::string>{"quote", "with others"}));
  EXPECT_TRUE(with_tag("vesper").empty());
  // A lone wildcard would match any list of tags if it weren't taken literally.
  EXPECT_TRUE(with_tag("%").empty());
}

TEST_F(ServiceTable, ByTypeAndByPriority) {
  auto ranked = [&](const std::string& name, std::uint16_t priority, std::uint16_t weight) {
    service s(name, service::directory_provider_type(), 1);
    s.priority = priority;
    s.weight = weight;
    store(s);
  };
  // Stored out of order, so the expected sequence can't come from the order of insertion.
  ranked("late", 300, 5);
  ranked("first", 10, 1);
  ranked("heavy", 20, 9);
  ranked("light", 20, 2);
  store(service("printer", service::airprint_type(), 631));
  // The lowest priority number comes first. Of the two with priority 20 the one with the greater
  // weight, 9 against 2, goes ahead.
  EXPECT_EQ(names([](auto f) { return service::select_by_priority(service::directory_provider_type(), f); }),
            (std::vector<std::string>{"first", "heavy", "light", "late"}));
  EXPECT_EQ(names([](auto f) { return service::select_by_type(service::airprint_type(), f); }),
            std::vector<std::string>{"printer"});
}

TEST_F(ServiceTable, CountNonMetaAndMetaVocabulary) {
  store(service("printer", service::airprint_type(), 631));
  // A meta service carries a service type as its name, and its own type marks it as meta.
  const std::uint64_t meta = store(service("_ipp._tcp.", service::meta_service_type(), 0));
  const std::uint64_t printer = service::find_oid(service::airprint_type(), "printer").get();
  EXPECT_EQ(service::count_non_meta().get(), 1);

  olvane::id_vocabulary vocabulary;
  // Filled in by hand for an id without a row, so a positive answer can come only from the map.
  vocabulary.meta_service_names()[500] = "_known._tcp";
  EXPECT_TRUE(service::in_meta_vocabulary(500, vocabulary)) << "from the map; there is no row 500";
  EXPECT_FALSE(service::in_meta_vocabulary(501, vocabulary));
  EXPECT_FALSE(service::in_meta_vocabulary(printer, vocabulary)) << "a printer is no meta type";
  // The two look-ups that said no added nothing to the map; only a confirmed meta type is
  // remembered.
  EXPECT_EQ(vocabulary.meta_service_names().size(), 1u);
  EXPECT_TRUE(service::in_meta_vocabulary(meta, vocabulary));
  // The look-up that had to read the row also entered its name in the map under its oid.
  EXPECT_EQ(vocabulary.meta_service_names().at(meta), "_ipp._tcp.");
}

TEST_F(ServiceTable, TidyTakesRoleServicesOtherThanTheMasterOffline) {
  store(service("agent", service::agent_type(), 1));
  service gone("repeater", service::repeater_type(), 1);
  // Already has the status that tidy sets, so it is delivered but must not be marked as changed.
  gone.status = -32019;
  store(gone);
  // The older type in capitals shows that the types are matched without regard to letter case.
  store(service("legacy", dns::dname("_OLVANE._TCP"), 1));
  store(service("master", service::master_type(), 1));
  store(service("printer", service::airprint_type(), 631));
  store(service("provider", service::print_provider_type(), 1));

  std::vector<std::string> saved;
  const auto r = service::tidy([&](const service& s) {
    EXPECT_EQ(s.status, -32019);
    EXPECT_EQ(s.changed, s.name != "repeater") << s.name;
    saved.push_back(s.name);
  });
  // Agent, repeater and legacy are delivered; the master, the printer and the provider are left
  // alone.
  EXPECT_EQ(r.delivered, 3u);
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{"agent", "legacy", "repeater"}));
}

TEST_F(ServiceTable, WritesReachTheTypedChannels) {
  std::vector<std::string> seen;
  auto c = olvane::listen_create<service>([&](const service& s) { seen.push_back("create " + s.name); });
  // An update hands over the service both before and after the write, so a listener can see what
  // changed: here port 631 to 8631.
  auto u = olvane::listen_update<service>([&](const service& before, const service& after) {
    seen.push_back("update " + std::to_string(before.port) + "->" + std::to_string(after.port));
  });
  auto d = olvane::listen_delete<service>([&](const service& s) { seen.push_back("delete " + s.name); });
  service s("printer", service::airprint_type(), 631);
  s.modified_logical = 1;
  ASSERT_EQ(s.insert(), kavrone::error_t::ok);
  s.port = 8631;
  s.modified_logical = 2;
  ASSERT_EQ(s.update_cache(), kavrone::error_t::ok);
  // Deleted with plain SQL and not through a service object, and the listener still receives the
  // whole record, name included.
  ASSERT_EQ(manager.exec("DELETE FROM service;"), kavrone::error_t::ok);
  // The events are delivered by the loop and not during the writes, so it has to run until all
  // three have arrived.
  ASSERT_TRUE(kavrone::test::pump_until([&] { return seen.size() >= 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"create printer", "update 631->8631", "delete printer"}));
}

TEST(ServiceQueries, AFailedStatementIsAnErrorNotAnEmptyResult) {
  auto& manager = db::manager::instance();
  // Opened without the fixture, so that no service table is created and each query below has to
  // fail.
  ASSERT_TRUE(manager.open(":memory:"));  // no service table
  machine m("lab");
  // The machine has a MAC, so its queries have something to look for and really reach the
  // database.
  m.set_nifs({make_nif("eth0", "192.168.1.10", 0x12)});
  bool called = false;
  auto f = [&](const service&) { called = true; };
  EXPECT_TRUE(service::select_by_name_and_type("x", service::http_type(), f).failed());
  EXPECT_TRUE(service::find_by_type_and_mac_addresses(service::http_type(), {mac(1)}, f).failed());
  EXPECT_TRUE(service::find_on_machine(service::http_type(), m, [](const service&) { return true; }).failed());
  EXPECT_TRUE(service::for_each_of_type_on_machine(service::http_type(), m, f).failed());
  EXPECT_TRUE(service::for_each_of_type_with_tag(service::http_type(), "t", f).failed());
  EXPECT_TRUE(service::tidy(f).failed());
  // The result itself is false here. For a name that merely isn't stored, find_oid() gives a
  // result holding 0.
  EXPECT_FALSE(service::find_oid(service::http_type(), "x"));
  EXPECT_FALSE(service::count_non_meta());
  EXPECT_FALSE(called);
  // There is no TearDown in this test, so the shared manager has to be closed here for the tests
  // that follow.
  manager.close();
}
