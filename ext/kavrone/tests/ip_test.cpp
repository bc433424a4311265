/*
 * Checks IP address and endpoint values from every side the program uses them: text, raw bytes and
 * words, system structures, any values, masks, ordering, hashing and the JSON and msgpack codecs.
 * Expected results come from hand-written tables, from inet_pton and inet_ntop, from python3's
 * ipaddress module and from fixture files, so the implementation is not measured only against
 * itself. Random inputs use fixed seeds, which makes a failure repeatable. The test fixture
 * captures log output, and many tests check it beside the result: bad text must stay silent, while
 * a bad index or mismatched mask must log one warning.
 */
#include "kavrone/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "log_capture.h"
#include "peer_process.h"
#include "read_file.h"

namespace klog = kavrone::log;
using kavrone::any;
using kavrone::ip::address;
using kavrone::ip::endpoint;

namespace {

// gtest builds a new fixture object for each TEST_F, so log lines captured in one test are not
// counted in the next.
class Ip : public ::testing::Test {
protected:
  // True when exactly one line was logged, at that level, ending in that text.
  bool logged_once(klog::level_t level, const std::string& text) const {
    const auto lines = logs.lines();
    // The size test comes first so that lines[0] is not touched when nothing was logged. Matching
    // the end of the text leaves room for a prefix in front of the message.
    return lines.size() == 1 && lines[0].level == level && lines[0].text.ends_with(text);
  }

  // Lines accumulate until clear(), so a test that provokes several messages has to clear between
  // checks or logged_once sees more than one line.
  kavrone::test::log_capture logs;
};

// An any array of integers.
any ints(std::initializer_list<long long> values) {
  any out = any::array();
  // On 64-bit Linux std::int64_t is long, a type distinct from long long, so the cast fixes which
  // integer type push_back receives.
  for (const long long v : values) out.push_back(static_cast<std::int64_t>(v));
  return out;
}

// Hex runs longer than four digits are a form the system reads and inet_pton does not.
bool has_long_hex_run(const std::string& text) {
  std::size_t run = 0;
  for (const char c : text) {
    // Any character that is not a hex digit resets the run: 1234:5678 peaks at 4 and passes,
    // 12345:: reaches 5 and is reported. The unsigned char cast matters because isxdigit is
    // undefined for negative char values.
    run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run > 4) return true;
  }
  return false;
}

// Valid addresses printed by inet_ntop, then damaged one character at a time: near-misses
// of every rule of the grammar. Deterministic.
std::vector<std::string> generated_texts() {
  // The standard fixes the output of mt19937, and the code takes plain remainders instead of
  // library distributions, so both tests that call this get the same 6000 texts.
  std::mt19937 rng(20240611);
  std::vector<std::string> texts;
  // Colons and dots fill 7 of the 31 places, so edits hit the separators more often than an even
  // draw would. The g and % make texts that are wrong because of a single character.
  const std::string alphabet = "0123456789abcdefABCDEF:.:..::g%";
  for (int n = 0; n < 3000; ++n) {
    char text[INET6_ADDRSTRLEN] = {};
    if (n % 3 == 0) {
      std::uint8_t b[4];
      // About a quarter of the octets are forced into 0 to 2, so zeros and one-digit octets turn
      // up far more often than in uniform bytes.
      for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 3 : rng());
      inet_ntop(AF_INET, b, text, sizeof text);
    } else {
      std::uint8_t b[16];
      for (int g = 0; g < 8; ++g) {
        // Half of the groups are zero, which produces several zero runs in one address, including
        // runs of equal length, and so exercises the choice of where "::" goes.
        const bool zero = rng() % 2 == 0;
        // A zero high byte in a non-zero group gives text of one or two digits, which covers the
        // dropping of leading zeros.
        b[2 * g] = zero ? 0 : static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng());
        b[2 * g + 1] = zero ? 0 : static_cast<std::uint8_t>(rng());
      }
      inet_ntop(AF_INET6, b, text, sizeof text);
    }
    std::string s = text;
    // The undamaged text is kept as well, so each round adds one valid address and one copy with
    // zero, one or two edits.
    texts.push_back(s);
    const int edits = static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      // The position may equal the length, which lets an insertion append at the end. Erasing and
      // replacing have no character there, so those cases test the position first and leave the
      // text as it is.
      const std::size_t at = rng() % (s.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: s.insert(at, 1, c); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        default: if (at < s.size()) s[at] = c; break;
      }
    }
    texts.push_back(s);
  }
  return texts;
}

using kavrone::test::read_file;

// Through the JSON text and the msgpack bytes and back. The codecs carry arrays and objects
// at the top, so the value travels inside a one-element array.
void expect_codecs_keep(const any& value) {
  any wrapped = any::array();
  wrapped.push_back(value);
  EXPECT_EQ(kavrone::json::inflate(kavrone::json::deflate(wrapped)), wrapped);
  EXPECT_EQ(kavrone::mpack::inflate(kavrone::mpack::deflate(wrapped)), wrapped);
}

}  // namespace

TEST_F(Ip, ParsesAndPrintsTheTable) {
  struct row {
    const char* text;
    address::type_t type;
    const char* printed;  // for the empty state ""
  };
  using t = address::type_t;
  // The rows pin the edges of the grammar. The longest zero run becomes "::" (1:0:0:2:0:0:0:3
  // prints as 1:0:0:2::3), the first one wins a tie, and a lone zero group stays 0. On input "::"
  // may stand for one group, as in 1:2:3:4:5:6:7::, but not for none, as in 1:2:3:4:5:6:7::8.
  // Leading zeros are refused in IPv4 octets yet accepted at any tested length in IPv6 groups. The
  // twenty-digit octet does not fit in 64 bits, so a parser that let its sum wrap could accept it.
  const row rows[] = {
      // IPv4
      {"0.0.0.0", t::v4, "0.0.0.0"},
      {"255.255.255.255", t::v4, "255.255.255.255"},
      {"192.168.1.20", t::v4, "192.168.1.20"},
      {"10.0.0.10", t::v4, "10.0.0.10"},
      {"", t::none, ""},
      {"abc", t::none, ""},
      {"256.1.1.1", t::none, ""},
      {"1.2.3.256", t::none, ""},
      {"1.2.3.1000", t::none, ""},
      {"1.2.3", t::none, ""},
      {"1.2.3.4.5", t::none, ""},
      {"01.2.3.4", t::none, ""},
      {"1.2.3.00", t::none, ""},
      {"1.2.3.4.", t::none, ""},
      {".1.2.3.4", t::none, ""},
      {"1..2.3", t::none, ""},
      {" 1.2.3.4", t::none, ""},
      {"1.2.3.4 ", t::none, ""},
      {"1.2.3.-4", t::none, ""},
      {"1.2.3.4:80", t::none, ""},
      {"99999999999999999999.1.1.1", t::none, ""},
      // IPv6
      {"::", t::v6, "::"},
      {"::1", t::v6, "::1"},
      {"FE80::A", t::v6, "fe80::a"},
      {"1:0:0:2:0:0:0:3", t::v6, "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", t::v6, "1::2:0:0:3:4"},
      {"1:0:2:3:4:5:6:7", t::v6, "1:0:2:3:4:5:6:7"},
      {"1::", t::v6, "1::"},
      {"1:2:3:4:5:6:7::", t::v6, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", t::v6, "0:2:3:4:5:6:7:8"},
      {"0:0:0:0:0:0:0:0", t::v6, "::"},
      {"::ffff:a01:203", t::v6, "::ffff:10.1.2.3"},
      {"::a01:203", t::v6, "::10.1.2.3"},
      {"::102", t::v6, "::102"},
      {"::fffe:a01:203", t::v6, "::fffe:a01:203"},
      {"0:0:0:0:1:ffff:a01:203", t::v6, "::1:ffff:a01:203"},
      {"00001::", t::v6, "1::"},
      {"0000000000000ffff::", t::v6, "ffff::"},
      {"2001:DB8:0:0:1:0:0:1", t::v6, "2001:db8::1:0:0:1"},
      {"fe80::1:2:3:4", t::v6, "fe80::1:2:3:4"},
      {":1", t::none, ""},
      {":", t::none, ""},
      {":::", t::none, ""},
      {"1:", t::none, ""},
      {"::1:", t::none, ""},
      {"1::2::3", t::none, ""},
      {"1:2:3:4:5:6:7:8:9", t::none, ""},
      {"1:2:3:4:5:6:7:8::", t::none, ""},
      {"1:2:3:4:5:6:7::8", t::none, ""},
      {"1:2:3:4:5:6:7", t::none, ""},
      {"12345::", t::none, ""},
      {"fe80::1%3", t::none, ""},
      {"fe80::1%eth0", t::none, ""},
      {"::ffff:10.1.2.3", t::none, ""},
      {"[::1]", t::none, ""},
      {"::g", t::none, ""},
      {" ::1", t::none, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const address a(r.text);
    EXPECT_EQ(a.type(), r.type);
    EXPECT_EQ(a.to_string(), r.printed);
    EXPECT_EQ(address(std::string(r.text)), a);
    std::ostringstream os;
    os << a;
    EXPECT_EQ(os.str(), r.printed);
    if (r.type == t::none) {
      // A failed parse leaves no trace of the text: the result equals a default address and its
      // value form is null.
      EXPECT_EQ(a, address());
      EXPECT_FALSE(a.is_v4() || a.is_v6());
      EXPECT_TRUE(a.to_any().is_null());
    } else if (std::string(r.printed).find('.') == std::string::npos || r.type == t::v4) {
      EXPECT_EQ(address(a.to_string()), a);  // every printed form but the dotted tail reads back
    }
  }
  // The cast picks the const char* constructor, where a null pointer gives the empty state just as
  // unreadable text does.
  EXPECT_TRUE(address(static_cast<const char*>(nullptr)).type() == address::type_t::none);
  EXPECT_TRUE(logs.lines().empty());  // failed parses are silent
}

TEST_F(Ip, V4HoldsOnlyItsFourBytes) {
  const address a("10.1.2.3");
  for (std::size_t i = 4; i < 16; ++i) EXPECT_EQ(a.bytes()[i], 0);
  // The first byte lands in the lowest bits: 0a 01 02 03 reads as 0x0302010A.
  EXPECT_EQ(a.to_uint32(0), 0x0302010Au);
}

// glibc's inet_pton/inet_ntop follow the same printing rules (RFC 5952 text with the
// "::a.b.c.d" and "::ffff:a.b.c.d" tails); they read no group longer than four digits and
// do read dotted tails, which this grammar refuses.
TEST_F(Ip, AgreesWithInetPtonAndInetNtop) {
  for (const std::string& text : generated_texts()) {
    SCOPED_TRACE(text);
    // The family is judged by the presence of a colon, since inet_pton must be told which one to
    // parse. An IPv4 text that gained a colon through an edit therefore counts as IPv6, and is
    // skipped below if it still has a dot.
    const bool six = text.find(':') != std::string::npos;
    if (six && (text.find('.') != std::string::npos || has_long_hex_run(text))) continue;
    std::uint8_t peer[16] = {};
    const bool peer_ok = inet_pton(six ? AF_INET6 : AF_INET, text.c_str(), peer) == 1;
    const address a(text);
    // Acceptance must agree in both directions: a text refused by inet_pton has to give the empty
    // state, and one it reads has to give an address.
    ASSERT_EQ(a.is_v4() || a.is_v6(), peer_ok);
    if (!peer_ok) continue;
    EXPECT_TRUE(std::equal(peer, peer + (six ? 16 : 4), a.bytes().begin()));
    char printed[INET6_ADDRSTRLEN] = {};
    inet_ntop(six ? AF_INET6 : AF_INET, peer, printed, sizeof printed);
    EXPECT_EQ(a.to_string(), printed);
  }

  // The second half starts from raw bytes instead of text, so printing is compared even for
  // addresses whose dotted text the parser refuses.
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    in6_addr raw{};
    for (int g = 0; g < 8; ++g) {
      // Skipped groups keep the zero from the initializer, so about half of all groups are zero.
      if (rng() % 2) continue;
      raw.s6_addr[2 * g] = static_cast<std::uint8_t>(rng() % 2 ? 0 : rng());
      raw.s6_addr[2 * g + 1] = static_cast<std::uint8_t>(rng());
    }
    // Clearing the first 12 bytes leaves the drawn values in the last four. Then n = 5 gives the
    // compatible form, with nothing in front of the tail, and n = 10 gives the mapped form with
    // ffff before it.
    if (n % 5 == 0) {  // IPv4-mapped and -compatible forms
      std::fill(raw.s6_addr, raw.s6_addr + 12, 0);
      if (n % 10 == 0) raw.s6_addr[10] = raw.s6_addr[11] = 0xFF;
    }
    char printed[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &raw, printed, sizeof printed);
    const address a(raw);
    ASSERT_EQ(a.to_string(), printed);
    // Dotted output is left out of the read-back because the parser does not take it.
    if (std::string(printed).find('.') == std::string::npos) {
      ASSERT_EQ(address(std::string(printed)), a);
    }
  }
}

// python3's ipaddress module (3.11) prints the IPv4 tails in hex (::ffff:a01:203), where this
// system and glibc print them dotted; it also reads scope suffixes. Everything else agrees.
TEST_F(Ip, AgreesWithPythonIpaddress) {
  std::vector<std::string> texts;
  for (const std::string& text : generated_texts()) {
    const bool six = text.find(':') != std::string::npos;
    if (text.find('%') != std::string::npos) continue;
    // Python's module also refuses groups of more than four digits and reads dotted tails, so the
    // texts skipped for inet_pton are skipped here too.
    if (six && (text.find('.') != std::string::npos || has_long_hex_run(text))) continue;
    texts.push_back(text);
  }
  std::string input;
  // One text goes on each line, and two deletions can turn "::" into an empty text. The script
  // drops only the piece after the last newline, so "::" followed by an empty text is sent as two
  // lines and answered by two verdicts, which keeps verdicts and texts in step.
  for (const auto& t : texts) input += t + "\n";
  const kavrone::test::temp_file file(input);
  const char* script =
      "import ipaddress, sys\n"
      "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
      "    try:\n"
      "        print(ipaddress.ip_address(line).compressed)\n"
      "    except ValueError:\n"
      "        print('-')\n";
  std::string output;
  try {
    output = kavrone::test::run_peer({"python3", "-c", script, file.path()});
  } catch (const std::exception& e) {
    // A machine on which the peer cannot be run skips the comparison instead of failing it.
    GTEST_SKIP() << "python3 not available: " << e.what();
  }
  std::istringstream in(output);
  std::string verdict;
  // The counter outlives the loop so that the last check fails if python stopped early and printed
  // fewer verdicts than there are texts.
  std::size_t i = 0;
  for (; std::getline(in, verdict) && i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const address a(texts[i]);
    if (verdict == "-") {
      EXPECT_EQ(a.type(), address::type_t::none);
    } else if (a.to_string().find('.') != std::string::npos && a.is_v6()) {
      EXPECT_EQ(address(verdict), a);  // the hex tail python prints reads as the same address
    } else {
      EXPECT_EQ(a.to_string(), verdict);
    }
  }
  EXPECT_EQ(i, texts.size());
}

TEST_F(Ip, Classifies) {
  struct row {
    const char* text;
    bool loop4, loop6, link4, link6;
  };
  const row rows[] = {
      {"127.0.0.1", true, false, false, false},  {"127.0.0.2", false, false, false, false},
      {"::1", false, true, false, false},        {"::2", false, false, false, false},
      {"1::1", false, false, false, false},      {"169.254.0.1", false, false, true, false},
      {"169.253.0.1", false, false, false, false}, {"fe80::1", false, false, false, true},
      {"febf::1", false, false, false, true},    {"fec0::1", false, false, false, false},
      {"fe40::1", false, false, false, false},   {"", false, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const address a(r.text);
    EXPECT_EQ(a.is_loopback_v4(), r.loop4);
    EXPECT_EQ(a.is_loopback_v6(), r.loop6);
    EXPECT_EQ(a.is_link_local_v4(), r.link4);
    EXPECT_EQ(a.is_link_local_v6(), r.link6);
  }
  EXPECT_EQ(address::v4_any(), address("0.0.0.0"));
  EXPECT_EQ(address::v4_loopback(), address("127.0.0.1"));
  EXPECT_EQ(address::v6_any(), address("::"));
  EXPECT_EQ(address::v6_loopback(), address("::1"));
  // These hold the same zero bytes, so the type has to take part in equality; the next line asks
  // the same of the empty state.
  EXPECT_NE(address::v4_any(), address::v6_any());
  EXPECT_NE(address::v4_any(), address());
}

TEST_F(Ip, SystemStructures) {
  in_addr v4{};
  ASSERT_EQ(inet_pton(AF_INET, "192.168.1.20", &v4), 1);
  EXPECT_EQ(address(v4), address("192.168.1.20"));
  sockaddr_in6 scoped{};
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &scoped.sin6_addr), 1);
  scoped.sin6_scope_id = 3;
  // Only the 16 address bytes are handed over, so the scope id set above has no way into the
  // value.
  const address a(scoped.sin6_addr);
  EXPECT_EQ(a, address("fe80::1"));  // the scope is not part of the value
  EXPECT_EQ(a.to_string(), "fe80::1");
}

TEST_F(Ip, WordsBytesAndBounds) {
  const address lo("127.0.0.1");
  // to_uint32 counts in words from 0 to 3 and to_uint8 in bytes from 0 to 15. Word 3 of the second
  // address covers its last bytes 0c 0d 0e 0f and so reads as 0x0F0E0D0C.
  EXPECT_EQ(lo.to_uint32(0), 0x0100007Fu);
  EXPECT_EQ(lo.to_uint8(0), 127);
  EXPECT_EQ(lo.to_uint8(3), 1);
  const address six("1:203:405:607:809:a0b:c0d:e0f");
  EXPECT_EQ(six.to_uint32(3), 0x0F0E0D0Cu);
  EXPECT_EQ(six.to_uint8(15), 0x0F);
  EXPECT_TRUE(logs.lines().empty());

  // The first index past the end returns 0 and logs a warning, so a caller cannot tell this result
  // from a real zero by the value alone.
  EXPECT_EQ(lo.to_uint8(16), 0);
  EXPECT_TRUE(logged_once(klog::warning, "index (16) out of bounds"));
  logs.clear();
  EXPECT_EQ(lo.to_uint32(4), 0u);
  EXPECT_TRUE(logged_once(klog::warning, "index (4) out of bounds"));
}

TEST_F(Ip, ReverseString) {
  // Octets come out last to first, the order used in reverse DNS names. The other two states give
  // an empty string.
  EXPECT_EQ(address("192.168.1.20").to_reverse_string(), "20.1.168.192");
  EXPECT_EQ(address("::1").to_reverse_string(), "");
  EXPECT_EQ(address().to_reverse_string(), "");
}

TEST_F(Ip, ValueForms) {
  struct row {
    any value;
    const char* printed;  // "" for the empty state
  };
  any object = any::object();
  object["0"] = 127;
  // The array size selects the reading. One element is a 32-bit word, lowest byte first, so
  // 0x0100007F is 7f 00 00 01. Sixteen elements are bytes, cut to their low 8 bits, so 0x1FE
  // counts as fe. Four elements are IPv4 octets while they fit in 0 to 255; with a value outside
  // that range they are four IPv6 words. Thus 33022, which is 0x80FE, gives the bytes fe 80 00 00,
  // and the final 1 gives 01 00 00 00, printed as fe80::100:0.
  const row rows[] = {
      {ints({127, 0, 0, 1}), "127.0.0.1"},
      {ints({0, 0, 0, 1}), "::1"},  // the one 4-byte form that is read as IPv6
      {ints({0, 0, 0, 2}), "0.0.0.2"},
      {ints({169, 254, 0, 1}), "169.254.0.1"},
      {ints({255, 255, 255, 255}), "255.255.255.255"},
      {ints({33022, 0, 0, 1}), "fe80::100:0"},
      {ints({-1, 0, 0, 0}), "ffff:ffff::"},
      {ints({256, 0, 0, 0}), "1::"},  // 0x100 is the bytes 00 01 00 00
      {ints({0x0100007F}), "127.0.0.1"},
      {ints({0x1FFFFFFFFLL}), "255.255.255.255"},  // low 32 bits only
      {ints({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3}), "::ffff:10.1.2.3"},
      {ints({0x1FE, 0x180, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x101}), "fe80::1"},  // low bytes
      {any{any("x"), 2, 3, 4}, "0.2.3.4"},  // non-integers count as 0
      {any{1.5, any::array(), 0, 1}, "::1"},
      {ints({1, 2, 3}), ""},
      {ints({}), ""},
      {ints({1, 2, 3, 4, 5}), ""},
      {object, ""},
      {any("127.0.0.1"), ""},
      {any(), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.printed);
    const address a(r.value);
    EXPECT_EQ(a.to_string(), r.printed);
  }
  EXPECT_TRUE(address(ints({127, 0, 0, 1})).is_loopback_v4());
  EXPECT_TRUE(address(ints({0, 0, 0, 1})).is_loopback_v6());
  EXPECT_TRUE(address(ints({169, 254, 0, 1})).is_link_local_v4());
  EXPECT_TRUE(address(ints({33022, 0, 0, 1})).is_link_local_v6());

  EXPECT_EQ(address("10.1.2.3").to_any(), ints({10, 1, 2, 3}));
  EXPECT_EQ(address("::1").to_any(), ints({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(address().to_any().is_null());
  for (const char* text : {"10.1.2.3", "0.0.0.0", "255.0.0.1", "::", "::1", "fe80::a", "::ffff:a01:203"}) {
    EXPECT_EQ(address(address(text).to_any()), address(text)) << text;
  }
  // The documented exception to the round trip.
  EXPECT_EQ(address(address("0.0.0.1").to_any()), address("::1"));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Ip, IntegrityCheckReportsEveryFault) {
  EXPECT_TRUE(address::integrity_check(ints({1})));
  // 400 passes because the check covers the array size and the element types, not their range;
  // four elements may also be 32-bit words.
  EXPECT_TRUE(address::integrity_check(ints({1, 2, 3, 400})));
  EXPECT_TRUE(address::integrity_check(ints({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})));
  EXPECT_TRUE(logs.lines().empty());

  EXPECT_FALSE(address::integrity_check(any::object()));
  EXPECT_TRUE(logged_once(klog::error, "ip address is not an array"));
  logs.clear();
  EXPECT_FALSE(address::integrity_check(any()));
  EXPECT_TRUE(logged_once(klog::error, "ip address is not an array"));
  logs.clear();

  EXPECT_FALSE(address::integrity_check(ints({1, 2, 3})));
  EXPECT_TRUE(logged_once(klog::error, "ip address array size is 3, should be 1, 4 or 16"));
  logs.clear();
  EXPECT_FALSE(address::integrity_check(any::array()));
  EXPECT_TRUE(logged_once(klog::error, "ip address array size is 0, should be 1, 4 or 16"));
  logs.clear();

  // The check goes on after the first fault and logs one line per bad element. Element 1 is an
  // integer and stays silent, while 2.0 is reported although its value is whole.
  EXPECT_FALSE(address::integrity_check(any{any("a"), 1, 2.0, any()}));
  const auto lines = logs.lines();
  // This has to stop the test on a wrong count, since the loop below indexes three lines.
  ASSERT_EQ(lines.size(), 3u);
  const char* expected[] = {"ip address array element [0] is type 4, should be an integer",
                            "ip address array element [2] is type 3, should be an integer",
                            "ip address array element [3] is type 0, should be an integer"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].level, klog::error);
    EXPECT_TRUE(lines[i].text.ends_with(expected[i])) << lines[i].text;
  }
}

TEST_F(Ip, Masks) {
  // The mask is applied bit by bit. In the second row 16 & 240 is 16, so that octet survives; in
  // the fourth the group 00ab loses its low byte to ff00 and becomes zero.
  EXPECT_EQ(address("10.1.2.3") & address("255.255.255.0"), address("10.1.2.0"));
  EXPECT_EQ(address("172.16.200.9") & address("255.240.0.0"), address("172.16.0.0"));
  EXPECT_EQ(address("fe80::1:2:3:4") & address("ffff:ffff:ffff:ffff::"), address("fe80::"));
  EXPECT_EQ(address("2001:db8:ab:cd::1") & address("ffff:ffff:ff00::"), address("2001:db8::"));
  EXPECT_EQ(address() & address(), address());
  EXPECT_TRUE(logs.lines().empty());

  EXPECT_EQ(address("10.1.2.3") & address("ffff::"), address::v4_any());
  EXPECT_TRUE(logged_once(klog::warning, "address type mismatch: 10.1.2.3 -> ffff::"));
  logs.clear();
  EXPECT_EQ(address("::1") & address(), address::v4_any());
  EXPECT_TRUE(logged_once(klog::warning, "address type mismatch: ::1 -> "));
}

TEST_F(Ip, OrderIsTotalAndWordWise) {
  // The words are little-endian, so the last byte of each word weighs most.
  const std::vector<address> sorted = {
      address(""),         address("0.0.0.0"),   address("10.0.0.2"),  address("9.0.0.3"),
      address("0.0.0.4"),  address("255.255.255.255"), address("::"), address("::1"),
      address("100::"),    address("1::"),       address("fe80::1"),
  };
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      // Running over all pairs checks both directions and, where i equals j, that no address is
      // less than itself.
      EXPECT_EQ(sorted[i] < sorted[j], i < j) << sorted[i] << " vs " << sorted[j];
    }
  }
  // Strict weak order consistent with equality over a random population.
  std::mt19937 rng(3);
  std::vector<address> population;
  for (int n = 0; n < 300; ++n) {
    any v = any::array();
    const int size = (n % 3 == 0) ? 4 : 16;
    // Values from 0 to 2 make duplicates certain: 100 four-element arrays are drawn from only 81
    // combinations.
    for (int i = 0; i < size; ++i) v.push_back(static_cast<int>(rng() % 3));
    population.emplace_back(v);
  }
  std::set<address> unique(population.begin(), population.end());
  std::unordered_set<address> hashed(population.begin(), population.end());
  // The set finds duplicates through operator<, the unordered_set through the hash and operator==.
  // Different sizes would mean that the two notions of equality disagree.
  EXPECT_EQ(unique.size(), hashed.size());
  for (const auto& a : population) {
    EXPECT_EQ(unique.count(a), 1u);
    EXPECT_FALSE(a < a);
  }
  // An IPv4 address hashes as its first word alone.
  EXPECT_EQ(std::hash<address>{}(address("127.0.0.1")), std::hash<std::uint32_t>{}(0x0100007Fu));
}

TEST_F(Ip, Endpoints) {
  const endpoint none;
  EXPECT_EQ(none.to_string(), "0.0.0.0:0");
  EXPECT_TRUE(none.address.is_v4());

  const endpoint loop6(address("::1"), 80);
  // No brackets are put around an IPv6 address, so this text also reads as a bare address. The
  // form to read back is the one from to_any.
  EXPECT_EQ(loop6.to_string(), "::1:80");
  std::ostringstream os;
  os << endpoint(address("10.0.0.5"), 9631);
  EXPECT_EQ(os.str(), "10.0.0.5:9631");

  const any value = loop6.to_any();
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.size(), 2u);
  EXPECT_EQ(value["address"], ints({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(value["port"], 80);
  EXPECT_EQ(endpoint(value), loop6);

  struct row {
    any value;
    const char* printed;
  };
  any big;
  big["address"] = ints({10, 0, 0, 1});
  big["port"] = 70000;
  any text_port;
  text_port["address"] = ints({10, 0, 0, 1});
  text_port["port"] = "80";
  any no_address;
  no_address["port"] = 53;
  any negative;
  negative["address"] = ints({10, 0, 0, 1});
  negative["port"] = -1;
  // The port keeps its low 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. A port that is
  // text counts as 0, even when it spells a number.
  const row rows[] = {
      {big, "10.0.0.1:4464"},
      {text_port, "10.0.0.1:0"},
      {no_address, ":53"},
      {negative, "10.0.0.1:65535"},
      {any(), ":0"},
      {ints({1, 2}), ":0"},
  };
  for (const auto& r : rows) EXPECT_EQ(endpoint(r.value).to_string(), r.printed);

  EXPECT_LT(endpoint(address("10.0.0.1"), 80), endpoint(address("10.0.0.1"), 81));
  // The address outweighs the port, and IPv4 sorts before IPv6, so port 9999 still comes first
  // here.
  EXPECT_LT(endpoint(address("10.0.0.1"), 9999), endpoint(address("::"), 1));
  EXPECT_NE(endpoint(address("10.0.0.1"), 80), endpoint(address("10.0.0.1"), 81));
  EXPECT_TRUE(logs.lines().empty());
}

// The stored forms, pinned by fixtures written outside this code (python's ipaddress for the
// bytes, a hand-made msgpack writer for the binary copy) and compared as parsed values.
TEST_F(Ip, StoredFormsMatchTheFixtures) {
  const any doc = kavrone::json::inflate(read_file(KAVRONE_TEST_DATA "/ip_values.json"));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(kavrone::mpack::inflate(read_file(KAVRONE_TEST_DATA "/ip_values.msgpack")), doc);
  // Fixed counts, here and for the other two lists, keep a loop over a missing or emptied list
  // from passing without checking anything.
  ASSERT_EQ(doc["addresses"].size(), 12u);

  for (const any& record : doc["addresses"]) {
    const std::string text = record["text"].to_string();
    SCOPED_TRACE(text);
    const address a(text);
    EXPECT_EQ(a.to_string(), record["printed"].to_string());
    EXPECT_EQ(a.to_any(), record["value"]);
    EXPECT_EQ(address(record["value"]), a);
    // The empty state is stored as null, which integrity_check rejects with an error line; calling
    // it would also break the check for an empty log at the end.
    if (!record["value"].is_null()) {
      EXPECT_TRUE(address::integrity_check(record["value"]));
    }
    expect_codecs_keep(a.to_any());
    any wrapped = any::array();
    wrapped.push_back(a.to_any());
    EXPECT_EQ(address(kavrone::json::inflate(kavrone::json::deflate(wrapped))[0]), a);
    EXPECT_EQ(address(kavrone::mpack::inflate(kavrone::mpack::deflate(wrapped))[0]), a);
  }
  ASSERT_EQ(doc["mapped"].size(), 3u);
  // These records are checked in the reading direction only: the value must be well formed and
  // print as stated, and to_any is not compared with it.
  for (const any& record : doc["mapped"]) {
    SCOPED_TRACE(record["printed"].to_string());
    EXPECT_TRUE(address::integrity_check(record["value"]));
    EXPECT_EQ(address(record["value"]).to_string(), record["printed"].to_string());
  }
  ASSERT_EQ(doc["endpoints"].size(), 5u);
  for (const any& record : doc["endpoints"]) {
    SCOPED_TRACE(record["printed"].to_string());
    const endpoint e(record["value"]);
    EXPECT_EQ(e.to_string(), record["printed"].to_string());
    EXPECT_EQ(e.to_any(), record["value"]);
    expect_codecs_keep(e.to_any());
    // An endpoint's value form is an object, so it can go through the codecs at the top level
    // without the array that addresses need.
    EXPECT_EQ(endpoint(kavrone::json::inflate(kavrone::json::deflate(e.to_any()))), e);
    EXPECT_EQ(endpoint(kavrone::mpack::inflate(kavrone::mpack::deflate(e.to_any()))), e);
  }
  EXPECT_TRUE(logs.lines().empty());
}

// Every address but 0.0.0.1 survives its value form through both codecs.
TEST_F(Ip, ValueFormsSurviveTheCodecs) {
  std::mt19937 rng(11);
  for (int n = 0; n < 500; ++n) {
    any value = any::array();
    const int size = n % 2 ? 4 : 16;
    // Values stay in 0 to 255, so four elements are read as IPv4 octets and not as words. The
    // extra zeros make short and compressed addresses common.
    for (int i = 0; i < size; ++i) value.push_back(static_cast<int>(rng() % 4 == 0 ? 0 : rng() % 256));
    const address a(value);
    // The constructor has already turned a drawn 0, 0, 0, 1 into ::1, so that case is passed over,
    // while ::1 drawn as 16 elements stays in.
    if (a == address("::1") && size == 4) continue;
    // The cast keeps the low 16 bits of the draw, so ports cover the whole range.
    const endpoint e(a, static_cast<std::uint16_t>(rng()));
    const endpoint through_json(kavrone::json::inflate(kavrone::json::deflate(e.to_any())));
    const endpoint through_mpack(kavrone::mpack::inflate(kavrone::mpack::deflate(e.to_any())));
    ASSERT_EQ(through_json, e) << e;
    ASSERT_EQ(through_mpack, e) << e;
  }
}
