// A printer's TXT record advertised through our DNS-SD library on Avahi, as the Avahi tools,
// ippfind and a plain multicast DNS query see it. Runs in a child run of this program inside
// a network namespace with a bus and an avahi-daemon of the test's own (avahi_namespace.h).
// Needs root.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "avahi_namespace.h"
#include "libdns/discovery.h"
#include "libdns/stream.h"
#include "libipp/printer.h"
#include "loop_support.h"

namespace {

using namespace std::chrono_literals;
using avahi_test::ran_in_child;
using avahi_test::run;
using dns::dname;
using dns::discovery;
using kavrone::test::pump_until;

const std::string instance_name = "Olvane-Office";

// The printer of printer_test's TXT case: every one of the 16 entries present.
ipp::printer office_printer() {
  ipp::printer p(kavrone::any::object());
  p.bpp = 24;
  p.side_supported = {0, 1};
  p.uuid = "urn:uuid:2ef06bcb-a7da-4154-b142-8cf10e33964a";
  p.make_and_model = "Acme LaserPro 9";
  p.document_formats = {"application/pdf", "image/urf"};
  p.strict = true;
  p.note = "Room 4";
  return p;
}

const std::vector<std::string> office_entries = {
    "txtvers=1", "qtotal=1", "priority=0", "Color=T", "Duplex=T", "Copies=T",
    "UUID=urn:uuid:2ef06bcb-a7da-4154-b142-8cf10e33964a", "qp=N", "product=(Acme LaserPro 9)", "ty=Acme LaserPro 9",
    "URF=W8,DM3,SRGB24,CP255,RS300-600", "pdl=application/pdf,image/urf", "rp=printer/office", "TLS=1.2",
    "air=username,password", "note=Room 4"};

// The quoted strings of avahi-browse's parsable TXT field, in the order printed.
std::vector<std::string> quoted_strings(const std::string& field) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = field.find('"', at)) != std::string::npos) {
    const auto end = field.find('"', at + 1);
    if (end == std::string::npos) break;
    out.push_back(field.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

// The TXT field of avahi-browse's resolved ("=") IPv4 line of our instance on v0, if listed.
// Without -k the type column is the type's description, so it is not matched.
std::string browse_txt_field(const std::string& listing) {
  std::size_t at = listing.find("=;v0;IPv4;" + instance_name + ";");
  if (at == std::string::npos) return {};
  const std::string line = listing.substr(at, listing.find('\n', at) - at);
  // Host, address and port are fields 7 to 9; the TXT strings follow the ninth ';'.
  at = 0;
  for (int i = 0; i < 9 && at != std::string::npos; ++i) at = line.find(';', i == 0 ? 0 : at + 1);
  return at == std::string::npos ? std::string() : line.substr(at + 1);
}

// What the daemon sends on the wire: a legacy unicast TXT query (from a port other than 5353,
// so the answer comes back to it) multicast on v0, its answer's strings one per line.
const char* const wire_query_script = R"(
import socket, sys, dns.message, dns.rdatatype
query = dns.message.make_query(sys.argv[1], dns.rdatatype.TXT)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('10.77.0.1', 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('10.77.0.1'))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.settimeout(30)
s.sendto(query.to_wire(), ('224.0.0.251', 5353))
while True:
    data, source = s.recvfrom(9000)
    answer = dns.message.from_wire(data)
    if answer.id != query.id:
        continue
    for rrset in answer.answer:
        if rrset.rdtype == dns.rdatatype.TXT:
            for rdata in rrset:
                for text in rdata.strings:
                    print(text.decode('utf-8'))
    break
)";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0, end = 0;
  while ((end = text.find('\n', at)) != std::string::npos) {
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> txt_entries(const kavrone::buffer& record) {
  dns::stream in{kavrone::buffer(record)};
  std::vector<std::string> out;
  EXPECT_TRUE(in.read_character_strings(out, record.size()));
  return out;
}

TEST(printer_avahi, the_txt_record_reaches_avahi_browse_ippfind_and_the_wire_in_order) {
  if (ran_in_child()) return;
  avahi_test::avahi_network net;
  CHECK_SETUP(net);

  const kavrone::uri addressed("ipp://192.0.2.7:9631/printer/office");
  const kavrone::buffer record = office_printer().txt_record(addressed);
  ASSERT_EQ(txt_entries(record), office_entries);

  auto& d = discovery::instance();
  std::vector<kavrone::error_t> advertised;
  auto advertisement = d.advertise(instance_name, dname("_ipp._tcp"), 0, dname(), 9631, kavrone::buffer(record),
                                   [&](kavrone::error_t s) { advertised.push_back(s); });
  ASSERT_TRUE(advertisement);
  ASSERT_TRUE(pump_until([&] { return !advertised.empty(); }));
  ASSERT_EQ(advertised[0], kavrone::error_t::ok);

  // Avahi keeps the order: on the wire the daemon answers with the strings as we gave them.
  EXPECT_EQ(lines_of(kavrone::test::run_peer(
                {"/usr/bin/python3", "-c", wire_query_script, instance_name + "._ipp._tcp.local."})),
            office_entries);

  // Resolved back through our library, the record is the same bytes (it came back reversed
  // while the library wrote the resolver's string list with avahi_string_list_serialize).
  std::string resolved_txt;
  auto resolving = d.resolve(instance_name, dname("_ipp._tcp"), dname("local"), 0,
                             [&](discovery::browse_event e, const std::string&, const dname&, const dname&, const dname&,
                                 std::uint16_t, const discovery::address_list&, kavrone::buffer txt) {
                               if (e == discovery::browse_event::add && resolved_txt.empty())
                                 resolved_txt.assign(reinterpret_cast<const char*>(txt.data()), txt.size());
                             });
  ASSERT_TRUE(resolving);
  ASSERT_TRUE(pump_until([&] { return !resolved_txt.empty(); }));
  EXPECT_EQ(resolved_txt, std::string(reinterpret_cast<const char*>(record.data()), record.size()));

  // avahi-browse lists all 16 entries but prints them last first: the client library hands
  // resolvers the strings first to last, and avahi-browse prints the list as one stored last
  // first. Only the printing is reversed, not the published record (above).
  {
    auto [ok, out] = run({"avahi-browse", "-rpt", "_ipp._tcp"});
    EXPECT_TRUE(ok);
    const std::vector<std::string> printed = quoted_strings(browse_txt_field(out));
    const std::vector<std::string> reversed(office_entries.rbegin(), office_entries.rend());
    EXPECT_EQ(printed, reversed) << out;
  }

  // ippfind finds the printer by its rp key, and reads the other keys from the same record.
  {
    auto [ok, out] = run({"ippfind", "-T", "5", "_ipp._tcp", "--txt-rp", "^printer/office$", "-s", "-x", "/bin/echo",
                          "{txt_ty}|{txt_pdl}|{txt_note}|{txt_UUID}", ";"});
    EXPECT_TRUE(ok) << out;
    EXPECT_NE(out.find(instance_name + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Acme LaserPro 9|application/pdf,image/urf|Room 4|urn:uuid:2ef06bcb-a7da-4154-b142-8cf10e33964a\n"),
              std::string::npos)
        << out;
    auto [missed, none] = run({"ippfind", "-T", "3", "_ipp._tcp", "--txt-rp", "^ipp/print$", "-s"});
    EXPECT_FALSE(missed) << "no printer has that rp";
    EXPECT_EQ(none.find(instance_name), std::string::npos) << none;
  }
}

}  // namespace
