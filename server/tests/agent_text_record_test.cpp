// A printer service's DNS-SD TXT record as the agent sets it (agent::update_text_record, which
// hands its own port to set_printer_txt_record): the record is read back by dnspython's TXT
// parser, as a browsing client would, and the URI the record describes is checked beside it.
// The agent's own call is exercised against a running master in agent_services_netns_test.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/printer_txt.h"
#include "kavrone/json.h"
#include "libdns/txt.h"
#include "libipp/printer.h"
#include "libolvane/service.h"
#include "log_capture.h"
#include "peer_process.h"

namespace {

// Each argument is one record's RDATA as hex. Each record gives one output line holding a JSON
// array, and json.dumps escapes newlines, so a string cannot split its own line.
const std::string dnspython_reader = R"(
import sys, json, dns.rdata, dns.rdataclass, dns.rdatatype
for text in sys.argv[1:]:
    wire = bytes.fromhex(text)
    rdata = dns.rdata.from_wire(dns.rdataclass.IN, dns.rdatatype.TXT, wire, 0, len(wire))
    print(json.dumps([s.decode("utf-8") for s in rdata.strings]))
)";

// Hex carries the record through the peer's argument list, where a raw zero byte would end the
// argument. A byte 0x0a becomes "0a", and an empty buffer gives an empty string.
std::string hex(const kavrone::buffer& b) {
  std::string out;
  char two[3];
  for (std::uint64_t i = 0; i < b.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x", b.data()[i]);
    out += two;
  }
  return out;
}

// The character strings of each record, as dnspython reads them.
std::vector<std::vector<std::string>> read_back(const std::vector<kavrone::buffer>& records) {
  // With -c, Python puts "-c" itself in sys.argv[0], so the script's argv[1:] starts at the first
  // record.
  std::vector<std::string> args = {"/usr/bin/python3", "-c", dnspython_reader};
  for (const auto& r : records) args.push_back(hex(r));
  const std::string out = kavrone::test::run_peer(args);
  std::vector<std::vector<std::string>> all;
  std::size_t start = 0;
  // A line counts only once its newline has been found. If the script stops at a record it cannot
  // parse, fewer lines come back and the caller's size check fails.
  for (std::size_t eol = out.find('\n'); eol != std::string::npos; start = eol + 1, eol = out.find('\n', start)) {
    std::vector<std::string> strings;
    for (const auto& s : kavrone::json::inflate(out.substr(start, eol - start))) strings.push_back(s.to_string());
    all.push_back(std::move(strings));
  }
  return all;
}

const std::string formats = "pdl=application/pdf,image/jpeg,image/png,image/urf";

// 24 bits per pixel is what the expected Color=T rests on. The sides stay at the printer's
// defaults, for which the test expects Duplex=T.
ipp::printer laser() {
  ipp::printer p;
  p.uuid = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  p.make_and_model = "Acme Laser 5";
  p.note = "Room 4";
  p.bpp = 24;
  return p;
}

// The opposite of laser(): 8 bits per pixel and one side only. The empty make and model is
// expected to drop the product and ty entries, while the empty note still yields "note=".
ipp::printer plain_mono() {
  ipp::printer p;
  p.uuid = "6f0c8a52-1e8b-4d21-9a3c-55e3a1c0b7d4";
  p.make_and_model.clear();
  p.note.clear();
  p.bpp = 8;
  p.side_supported = {ipp::printer::one_sided};
  return p;
}

// The addresses go straight into the service, in order, because the URI is built from the first.
// Clearing changed last means a later true can come only from the call under test.
olvane::service printer_service(std::vector<const char*> addresses) {
  olvane::service s(100, "Office", olvane::service::airprint_type(), 9631);
  for (const char* a : addresses) s.addresses.emplace_back(a);
  s.changed = false;
  return s;
}

struct txt_case {
  const char* what;
  std::vector<const char*> addresses;
  ipp::printer printer;
  std::string uri;
  std::vector<std::string> entries;
};

// The cases built on laser() differ only in the air entry, so the caller passes that one whole and
// the rest is written once.
std::vector<std::string> laser_entries(const char* air) {
  return {"txtvers=1", "qtotal=1", "priority=0", "Color=T", "Duplex=T", "Copies=T",
          "UUID=1b4e28ba-2fa1-41d2-883f-0016d3cca427", "qp=N", "product=(Acme Laser 5)", "ty=Acme Laser 5",
          "URF=W8,DM3,SRGB24,CP255,RS300-600", formats, "rp=services/100", "TLS=1.2", air, "note=Room 4"};
}

TEST(AgentTextRecord, EntriesInOrderAsADnsSdClientReadsThem) {
  ipp::printer secure = laser();
  secure.secure = true;
  ipp::printer strict = laser();
  strict.strict = true;
  const std::vector<txt_case> cases = {
      {"an IPv4 agent", {"192.168.1.20"}, laser(), "ipp://192.168.1.20:9631/services/100", laser_entries("air=none")},
      {"an IPv6 first address", {"fd00::1", "192.168.1.20"}, laser(), "ipp://[fd00::1]:9631/services/100",
       laser_entries("air=none")},
      {"a secure printer", {"192.168.1.20"}, secure, "ipp://192.168.1.20:9631/services/100",
       laser_entries("air=username,password")},
      {"a strict printer", {"192.168.1.20"}, strict, "ipp://192.168.1.20:9631/services/100",
       laser_entries("air=username,password")},
      {"monochrome, one-sided, no make and model",
       {"10.0.0.7"},
       plain_mono(),
       "ipp://10.0.0.7:9631/services/100",
       {"txtvers=1", "qtotal=1", "priority=0", "Color=F", "Duplex=F", "Copies=T",
        "UUID=6f0c8a52-1e8b-4d21-9a3c-55e3a1c0b7d4", "qp=N", "URF=W8,SRGB24,CP255,RS300-600", formats,
        "rp=services/100", "TLS=1.2", "air=none", "note="}},
  };
  std::vector<kavrone::buffer> records;
  for (const auto& c : cases) {
    olvane::service s = printer_service(c.addresses);
    // The IPv6 case expects brackets around the address, since its colons would otherwise run into
    // the port.
    EXPECT_EQ(server::printer_uri(s, 9631).to_string(), c.uri) << c.what;
    kavrone::test::log_capture capture;
    EXPECT_TRUE(server::set_printer_txt_record(s, c.printer, 9631)) << c.what;
    EXPECT_TRUE(capture.errors().empty()) << c.what;
    EXPECT_TRUE(s.changed) << c.what;
    records.push_back(s.text_record());

    // The same bytes again leave the service unchanged.
    s.changed = false;
    server::set_printer_txt_record(s, c.printer, 9631);
    EXPECT_FALSE(s.changed) << c.what;
  }
  // One Python process reads all the records, so results are matched to cases by position.
  const auto read = read_back(records);
  // This must stop the test on a mismatch, because the loop below indexes read by case number.
  ASSERT_EQ(read.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(read[i], cases[i].entries) << cases[i].what;
}

TEST(AgentTextRecord, AServiceWithoutAddressKeepsItsRecord) {
  // Runs once with no record and once with an old one: a refused update must neither create a
  // record nor clear one.
  for (const bool had_one : {false, true}) {
    olvane::service s = printer_service({});
    const kavrone::buffer before = had_one ? dns::make_txt_record({"rp=services/7"}) : kavrone::buffer();
    if (had_one) s.set_txt_record(before);
    s.changed = false;
    kavrone::test::log_capture capture;
    EXPECT_FALSE(server::set_printer_txt_record(s, laser(), 9631));
    EXPECT_EQ(capture.errors().size(), 1u);
    EXPECT_TRUE(capture.logged("service Office has no addresses"));
    // Comparing hex rather than buffers makes a failure print readable bytes.
    EXPECT_EQ(hex(s.text_record()), hex(before));
    EXPECT_FALSE(s.changed);
    EXPECT_EQ(server::printer_uri(s, 9631).to_string(), "");
  }
}

}  // namespace
