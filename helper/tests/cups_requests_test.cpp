// The helper's own requests to cupsd without a scheduler: where it finds one, how it reads an
// answer (and refuses a broken one), and that the program does not load libcups to start.
// The requests against a real cupsd, beside libcups reading the same, are in lookup_cups_test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "linux/cups_requests.h"

namespace {

using olvane::cups::answer;
using olvane::cups::decode_answer;
using olvane::cups::parse_server;

TEST(CupsServer, TextsAsCupsServerGivesThem) {
  const struct {
    const char* text;
    const char* socket;
    const char* host;
    int port;
  } cases[] = {
      {"/run/cups/cups.sock", "/run/cups/cups.sock", "", 631},
      {"/tmp/a:b/cups.sock", "/tmp/a:b/cups.sock", "", 631},
      {"print.example", "", "print.example", 631},
      {"print.example:8631", "", "print.example", 8631},
      {"print.example:8631/version=1.1", "", "print.example", 8631},
      {"[::1]", "", "::1", 631},
      {"[::1]:8631", "", "::1", 8631},
      {"[fe80::1", "", "[fe80::1", 631},
      {"print.example:0", "", "print.example", 631},
      {"print.example:99999", "", "print.example", 631},
      {"", "", "", 631},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = parse_server(c.text, 631);
    EXPECT_EQ(a.socket, c.socket);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
}

std::string u16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

std::string value(std::uint8_t tag, const std::string& name, const std::string& bytes) {
  return std::string(1, static_cast<char>(tag)) + u16(name.size()) + name + u16(bytes.size()) + bytes;
}

// An answer with status 0x0406, a status message, two printer groups (the second with a
// collection, a text with a language, a range, an out-of-band value and a second value).
std::string sample() {
  std::string s = std::string("\x02\x00", 2) + u16(0x0406) + std::string("\x00\x00\x00\x07", 4);
  s += '\x01';
  s += value(0x47, "attributes-charset", "utf-8");
  s += value(0x41, "status-message", "No such queue");
  s += '\x04';
  s += value(0x42, "printer-name", "One");
  s += value(0x23, "printer-state", std::string("\x00\x00\x00\x05", 4));
  s += '\x04';
  s += value(0x42, "printer-name", "Two");
  s += value(0x34, "media-col-default", "");
  s += value(0x4A, "", "media-size");
  s += value(0x34, "", "");
  s += value(0x4A, "", "x-dimension");
  s += value(0x21, "", std::string("\x00\x00\x52\x08", 4));
  s += value(0x37, "", "");
  s += value(0x37, "", "");
  s += value(0x35, "printer-info", u16(2) + "de" + u16(5) + "B\xc3\xbcro");
  s += value(0x33, "copies-supported", std::string("\x00\x00\x00\x01\x00\x00\x03\xe7", 8));
  s += value(0x13, "printer-location", "");
  s += value(0x44, "sides-supported", "one-sided");
  s += value(0x44, "", "two-sided-long-edge");
  s += value(0x22, "color-supported", std::string(1, '\x01'));
  s += '\x03';
  return s;
}

TEST(CupsAnswer, ReadsGroupsValuesAndSkipsCollections) {
  answer a;
  ASSERT_TRUE(decode_answer(sample(), a));
  EXPECT_EQ(a.status, 0x0406);
  EXPECT_EQ(a.message, "No such queue");
  ASSERT_EQ(a.attributes.size(), 11u);
  EXPECT_EQ(a.attributes[2].name, "printer-name");
  EXPECT_EQ(a.attributes[2].group, olvane::cups::printer_group);
  EXPECT_NE(a.attributes[2].group_number, a.attributes[4].group_number);
  EXPECT_EQ(a.attributes[4].group_number, a.attributes[5].group_number);
  EXPECT_EQ(a.attributes[3].values.at(0).number, 5);
  EXPECT_EQ(a.attributes[5].name, "media-col-default");
  EXPECT_TRUE(a.attributes[5].values.empty());
  EXPECT_EQ(a.attributes[6].name, "printer-info");
  EXPECT_EQ(a.attributes[6].values.at(0).text, "B\xc3\xbcro");
  EXPECT_EQ(a.attributes[7].tag, olvane::cups::range_tag);
  EXPECT_EQ(a.attributes[7].values.at(0).number, 1);
  EXPECT_EQ(a.attributes[7].values.at(0).upper, 999);
  EXPECT_EQ(a.attributes[8].name, "printer-location");
  EXPECT_TRUE(a.attributes[8].values.empty());
  ASSERT_EQ(a.attributes[9].values.size(), 2u);
  EXPECT_EQ(a.attributes[9].values[1].text, "two-sided-long-edge");
  EXPECT_EQ(a.attributes[10].values.at(0).number, 1);
  EXPECT_EQ(olvane::cups::status_text(a.status), "client-error-not-found");
  EXPECT_EQ(olvane::cups::status_text(0x0abc), "0x0abc");
}

TEST(CupsAnswer, RefusesBrokenAnswers) {
  const std::string good = sample();
  std::string long_value = good;
  // printer-name "One": its value length, two bytes before the value, now runs past the end.
  const std::size_t one = long_value.find("One");
  long_value[one - 2] = '\x7f';
  std::string unclosed = good;
  unclosed.erase(unclosed.rfind(std::string("\x37\x00\x00\x00\x00", 5)), 5);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only, no end", good.substr(0, 8)},
      {"cut inside a value", good.substr(0, good.size() / 2)},
      {"no end tag", good.substr(0, good.size() - 1)},
      {"value length past the end", long_value},
      {"collection never closed", unclosed},
      {"first value without a name", std::string("\x02\x00\x00\x00\x00\x00\x00\x01\x04", 9) + value(0x42, "", "x") + '\x03'},
  };
  for (const auto& c : cases) {
    answer a;
    EXPECT_FALSE(decode_answer(c.bytes, a)) << c.what;
  }
}

TEST(CupsAnswer, RequestsReadBackAsTheyWereMade) {
  const std::string request = olvane::cups::encode_request(olvane::cups::get_printer_attributes,
                                                           "ipp://localhost/printers/Q", {"printer-name", "media-ready"});
  answer a;
  ASSERT_TRUE(decode_answer(request, a));
  EXPECT_EQ(a.status, olvane::cups::get_printer_attributes);  // the operation sits where a status would
  ASSERT_EQ(a.attributes.size(), 4u);
  EXPECT_EQ(a.attributes[0].name, "attributes-charset");
  EXPECT_EQ(a.attributes[1].values.at(0).text, "en");
  EXPECT_EQ(a.attributes[2].values.at(0).text, "ipp://localhost/printers/Q");
  ASSERT_EQ(a.attributes[3].values.size(), 2u);
  EXPECT_EQ(a.attributes[3].values[1].text, "media-ready");
}

// libcups and the thirty libraries behind it are opened by the tasks that print, never at start.
TEST(CupsLibrary, TheProgramDoesNotLinkLibcups) {
  FILE* pipe = ::popen("readelf -d '" OLVANED_HELPER_PATH "'", "r");
  ASSERT_NE(pipe, nullptr);
  std::string dynamic;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe)) dynamic += chunk;
  ::pclose(pipe);
  ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("libcups"), std::string::npos) << dynamic;
}

}  // namespace
