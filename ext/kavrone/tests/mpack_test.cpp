/*
 * Checks the msgpack writer and reader against literal bytes, against each other and against
 * Python's msgpack module. Most tests loop over a table whose rows spell bytes as hex text, which
 * hex turns into input and to_hex turns back from output, while array_of, object_of, blob_of and
 * nested build large or deep values. A failed read ends in one of two ways: bytes without a
 * complete value give parse_error and leave the target alone, while a complete value with a bad
 * map key gives internal_error and leaves the part read so far. Tests that check log lines use the
 * fixture mpack_log.
 */
#include "kavrone/mpack.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kavrone/json.h"  // operator<< of any, for failure messages
#include "kavrone/limits.h"
#include "kavrone/log.h"
#include "document_limit.h"
#include "log_capture.h"
#include "peer_process.h"
#include "read_file.h"

namespace {

using kavrone::any;
using kavrone::buffer;
using kavrone::error_t;
namespace mpack = kavrone::mpack;

// "81 A1 61" -> the three bytes.
std::string hex(std::string_view text) {
  std::string out;
  // Splitting at whitespace means each byte must stand apart: "81 A1" gives two bytes, while
  // "81A1" would be parsed as one number and cut down to a single char. Text that is no hex number
  // makes std::stoi throw.
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

// The limit counts bytes, not characters, so a test can compare just the header of a large output.
std::string to_hex(const buffer& b, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size() && i < limit; ++i) {
    // A space goes before each byte but the first, so n bytes give 3n - 1 characters; the writer
    // test relies on this to get the byte count back from a prefix.
    if (!out.empty()) out += ' ';
    out += digits[b.data()[i] >> 4];
    out += digits[b.data()[i] & 15];
  }
  return out;
}

buffer bytes_of(const std::string& s) { return buffer(std::string_view(s)); }

// The bytes must depend on n alone and match what generated(n) computes in the Python script,
// because the exchange test compares the two blob for blob.
any blob_of(std::size_t n) { return any(buffer(std::string_view(kavrone::test::generated_bytes(n)))); }

// The elements count up from 0, so the encoded size can be worked out: values 0 to 127 take one
// byte, 128 to 255 take two, and 256 to 65535 take three.
any array_of(std::size_t n) {
  any a = any::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<std::int64_t>(i));
  return a;
}

// Members are named k0, k1 and so on, each holding its own index, as in the dictionaries of the
// Python script.
any object_of(std::size_t n) {
  any o = any::object();
  for (std::size_t i = 0; i < n; ++i) o["k" + std::to_string(i)] = static_cast<std::int64_t>(i);
  return o;
}

// An array of one element (any{x} of an any would copy x).
any array_with(any element) {
  any a = any::array();
  a.push_back(std::move(element));
  return a;
}

// Arrays nested `levels` deep around `innermost`.
any nested(std::size_t levels, any innermost) {
  any v = std::move(innermost);
  // Each turn wraps the value once more and then assigns v anew, so the moved-from v is never
  // read. nested(2, any(1)) gives [[1]], and zero levels give the innermost value itself.
  for (std::size_t i = 0; i < levels; ++i) {
    any outer = any::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

class mpack_log : public ::testing::Test {
protected:
  kavrone::test::log_capture logs;
};

TEST(mpack, writes_the_shortest_form_of_each_family) {
  const std::string s31(31, 'x'), s32(32, 'x'), s255(255, 'x'), s256(256, 'x'), s65535(65535, 'x'),
      s65536(65536, 'x');
  struct case_t {
    any value;
    std::string prefix;  // the whole output when size is 0
    std::size_t size = 0;
  };
  // Rows sit on both sides of each length or range where the format needs a wider header, such as
  // 31 and 32 for strings or 15 and 16 for containers. The sizes of the large arrays add up header
  // and elements: for 65535 elements that is 3 for the header, 128 one-byte values, 128 two-byte
  // values and 65279 three-byte values.
  const case_t cases[] = {
      {any(), "C0"},
      {any(true), "C3"},
      {any(false), "C2"},
      {any(0), "00"},
      {any(127), "7F"},
      {any(128), "CC 80"},
      {any(255), "CC FF"},
      {any(256), "CD 01 00"},
      {any(65535), "CD FF FF"},
      {any(65536), "CE 00 01 00 00"},
      {any(std::int64_t{4294967295}), "CE FF FF FF FF"},
      {any(std::int64_t{4294967296}), "CF 00 00 00 01 00 00 00 00"},
      {any(std::numeric_limits<std::int64_t>::max()), "CF 7F FF FF FF FF FF FF FF"},
      {any(-1), "FF"},
      {any(-32), "E0"},
      {any(-33), "D0 DF"},
      {any(-128), "D0 80"},
      {any(-129), "D1 FF 7F"},
      {any(-32768), "D1 80 00"},
      {any(-32769), "D2 FF FF 7F FF"},
      {any(std::int64_t{-2147483648}), "D2 80 00 00 00"},
      {any(std::int64_t{-2147483649}), "D3 FF FF FF FF 7F FF FF FF"},
      {any(std::numeric_limits<std::int64_t>::min()), "D3 80 00 00 00 00 00 00 00"},
      {any(1.0), "CB 3F F0 00 00 00 00 00 00"},
      {any(0.5), "CB 3F E0 00 00 00 00 00 00"},
      // Never float 32, and never an integer form for a real without a fraction.
      {any(0.0f), "CB 00 00 00 00 00 00 00 00"},
      {any(-0.0), "CB 80 00 00 00 00 00 00 00"},
      {any(-3.0), "CB C0 08 00 00 00 00 00 00"},
      {any(1e19), "CB 43 E1 58 E4 60 91 3D 00"},
      {any(""), "A0"},
      {any(s31), "BF 78", 32},
      {any(s32), "D9 20 78", 34},
      {any(s255), "D9 FF", 257},
      {any(s256), "DA 01 00", 259},
      {any(s65535), "DA FF FF", 65538},
      {any(s65536), "DB 00 01 00 00", 65541},
      {any(std::string_view("\xFF\xFE\0", 3)), "A3 FF FE 00"},  // bytes as they are
      {blob_of(0), "C4 00"},
      {blob_of(255), "C4 FF", 257},
      {blob_of(256), "C5 01 00", 259},
      {blob_of(65535), "C5 FF FF", 65538},
      {blob_of(65536), "C6 00 01 00 00", 65541},
      {any::array(), "90"},
      {array_of(15), "9F 00 01", 16},
      {array_of(16), "DC 00 10 00", 19},
      {array_of(65535), "DC FF FF", 3 + 128 + 2 * 128 + 3 * (65535 - 256)},
      {array_of(65536), "DD 00 01 00 00", 5 + 128 + 2 * 128 + 3 * (65536 - 256)},
      {any::object(), "80"},
      {any{{"a", 1}}, "81 A1 61 01"},
      {object_of(15), "8F", 0},
      {object_of(16), "DE 00 10", 0},
      {object_of(65536), "DF 00 01 00 00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const buffer out = mpack::deflate(c.value);
    // Undoes the spacing of the hex text: "CC 80" has 5 characters, and (5 + 1) / 3 gives 2 bytes.
    const std::size_t prefix_bytes = (c.prefix.size() + 1) / 3;
    EXPECT_EQ(to_hex(out, prefix_bytes), c.prefix);
    // Without a size the prefix must be the whole output. Objects with more than one member are
    // exempt, because their rows give only the header and leave the length unchecked.
    if (c.size != 0) {
      EXPECT_EQ(out.size(), c.size);
    } else if (c.value.type() != any::type_t::object || c.value.size() <= 1) {
      EXPECT_EQ(out.size(), prefix_bytes);
    }
    // Reading back covers what the prefix leaves out, such as the members of the large objects.
    EXPECT_EQ(mpack::inflate(out), c.value);
  }
}

TEST(mpack, reads_every_form_of_every_family) {
  struct case_t {
    std::string bytes;
    any expected;
  };
  // The same value appears in several widths, since a reader must accept forms the writer does not
  // choose. A float 32 is widened to a double: C0 20 00 00 has the sign set, an exponent of 1 and
  // a fraction of 1.25, which gives -2.5. The extension rows inside containers also show that type
  // byte and payload are consumed whole, or the bytes after them would be read as values.
  const case_t cases[] = {
      {"C0", any()},
      {"C2", any(false)},
      {"C3", any(true)},
      {"05", any(5)},
      {"E0", any(-32)},
      // Longer forms than needed, and int forms holding values >= 0.
      {"CC 05", any(5)},
      {"CD 00 05", any(5)},
      {"CE 00 00 00 05", any(5)},
      {"CF 00 00 00 00 00 00 00 05", any(5)},
      {"D0 05", any(5)},
      {"D1 FF FE", any(-2)},
      {"D2 FF FF FF FE", any(-2)},
      {"D3 FF FF FF FF FF FF FF FE", any(-2)},
      {"D3 00 00 00 01 00 00 00 00", any(std::int64_t{4294967296})},
      // A uint 64 above the signed range keeps its bits.
      {"CF FF FF FF FF FF FF FF FF", any(-1)},
      {"CF 80 00 00 00 00 00 00 00", any(std::numeric_limits<std::int64_t>::min())},
      {"CA 3F 80 00 00", any(1.0)},
      {"CA C0 20 00 00", any(-2.5)},
      {"CB 3F E0 00 00 00 00 00 00", any(0.5)},
      {"A3 61 62 63", any("abc")},
      {"D9 03 61 62 63", any("abc")},
      {"DA 00 03 61 62 63", any("abc")},
      {"DB 00 00 00 03 61 62 63", any("abc")},
      {"D9 00", any("")},
      {"A2 FF C0", any(std::string_view("\xFF\xC0"))},  // not UTF-8, kept
      {"C4 02 00 FF", any(buffer(std::string_view("\0\xFF", 2)))},
      {"C5 00 02 00 FF", any(buffer(std::string_view("\0\xFF", 2)))},
      {"C6 00 00 00 02 00 FF", any(buffer(std::string_view("\0\xFF", 2)))},
      {"C4 00", any(buffer())},
      {"92 01 A1 78", any{1, "x"}},
      {"DC 00 02 01 A1 78", any{1, "x"}},
      {"DD 00 00 00 02 01 A1 78", any{1, "x"}},
      {"DC 00 00", any::array()},
      {"81 A1 61 01", any{{"a", 1}}},
      {"DE 00 01 A1 61 01", any{{"a", 1}}},
      {"DF 00 00 00 01 A1 61 01", any{{"a", 1}}},
      {"DE 00 00", any::object()},
      {"82 A1 61 01 A1 61 02", any{{"a", 1}}},  // the first of equal keys wins
      {"82 A0 C0 A1 62 90", any{{"", any()}, {"b", any::array()}}},
      // Extensions of every size read as null, at the top and inside containers.
      {"D4 01 00", any()},
      {"D5 01 00 00", any()},
      {"D6 01 00 00 00 00", any()},
      {"D7 FF 00 00 00 00 00 00 00 00", any()},
      {"D8 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", any()},
      {"C7 00 05", any()},
      {"C7 02 05 01 02", any()},
      {"C8 00 01 05 00", any()},
      {"C9 00 00 00 01 05 00", any()},
      {"91 D4 01 00", array_with(any())},
      {"81 A1 65 C7 01 05 00", any{{"e", any()}}},
      // Only the first value counts.
      {"C0 C3", any()},
      {"01 C1", any(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string bytes = hex(c.bytes);
    // The target starts as a string that no row expects, so a read that reports ok without storing
    // anything fails the comparison.
    any target = "before";
    EXPECT_EQ(mpack::read_value(target, bytes.data(), bytes.size()), error_t::ok);
    EXPECT_EQ(target, c.expected);
    EXPECT_EQ(mpack::inflate(bytes_of(bytes)), c.expected);
  }
}

TEST(mpack, every_value_reads_back_equal) {
  any v = any::object();
  v["null"] = any();
  v["bools"] = any{true, false};
  v["ints"] = any{0, -1, 127, 128, -33, 65536, std::numeric_limits<std::int64_t>::min(),
                  std::numeric_limits<std::int64_t>::max()};
  v["reals"] = any{0.1, -0.0, 1e308, -5e-324, std::numeric_limits<double>::infinity()};
  // The literal is split after 9F because the letter e is a hex digit and would otherwise be taken
  // into the escape.
  v["text"] = "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93";
  // The length is passed explicitly because the text holds a zero byte, at which a plain C string
  // would end: C3 28 FF 00 and the letter x make 5.
  v["not utf-8"] = std::string("\xC3\x28\xFF\0x", 5);
  v["blob"] = blob_of(1000);
  v["empty"] = any{any::array(), any::object(), buffer(), ""};
  v[""] = object_of(40);
  // The outer object is one level and object_of(2) another, which leaves max_nesting_depth - 2 for
  // the arrays between them. With a limit of 127 that is 1 + 125 + 1.
  v["deep"] = nested(kavrone::max_nesting_depth - 2, object_of(2));  // the deepest that fits
  EXPECT_EQ(mpack::inflate(mpack::deflate(v)), v);

  // NaN is unequal to itself, so inside v it would make the comparison of the whole value fail; it
  // gets a round trip of its own.
  const any nan = std::numeric_limits<double>::quiet_NaN();
  const any back = mpack::inflate(mpack::deflate(nan));
  ASSERT_TRUE(back.is_real());
  // Only NaN differs from itself, so this inequality is the proof that NaN came back.
  EXPECT_NE(back.to_real(), back.to_real());
}

TEST_F(mpack_log, a_key_that_is_no_str_fails_and_keeps_what_was_read) {
  struct case_t {
    std::string bytes;
    int kind;  // msgpack-c's type number in the log line
    any partial;
    std::vector<std::string> enclosing;  // one line per container around the failing map
  };
  // Reading stops at the first bad key. In 83 A1 61 01 01 02 A1 62 02 the member a is stored, the
  // integer key 1 fails, and b is never reached, so the partial result is {"a": 1}. The enclosing
  // lines run from the innermost container outwards: the last row fails in a map within an array
  // within a map within an array, and so expects the array line, the map line and the array line
  // again.
  const case_t cases[] = {
      {"81 01 02", 2, any::object(), {}},
      {"81 C4 01 61 01", 8, any::object(), {}},
      {"81 C0 01", 0, any::object(), {}},
      {"81 C3 01", 1, any::object(), {}},
      {"81 D0 05 01", 2, any::object(), {}},
      {"81 FF 01", 3, any::object(), {}},
      {"81 CA 3F 80 00 00 01", 4, any::object(), {}},
      {"81 CB 3F F0 00 00 00 00 00 00 01", 4, any::object(), {}},
      {"81 91 01 01", 6, any::object(), {}},
      {"81 80 01", 7, any::object(), {}},
      {"81 D4 01 00 01", 9, any::object(), {}},
      {"83 A1 61 01 01 02 A1 62 02", 2, any{{"a", 1}}, {}},
      // The failing element is not added; every container around it logs a line.
      {"93 01 81 01 02 03", 2, any{1}, {"unable to inflate msgpack element"}},
      {"82 A1 61 01 A1 62 81 C0 01", 0, any{{"a", 1}}, {"unable to inflate element"}},
      {"91 81 A1 78 91 81 01 02", 2, any::array(),
       {"unable to inflate msgpack element", "unable to inflate element", "unable to inflate msgpack element"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The exact count of errors below holds only if nothing from the previous row is left.
    logs.clear();
    const std::string bytes = hex(c.bytes);
    any target = "before";
    EXPECT_EQ(mpack::read_value(target, bytes.data(), bytes.size()), error_t::internal_error);
    EXPECT_EQ(target, c.partial);
    // This must be an ASSERT, since the lines below index into the errors and would read past the
    // end if one were missing. The log is checked before the inflate calls further down read the
    // same bytes again.
    ASSERT_EQ(logs.errors().size(), 1 + c.enclosing.size());
    EXPECT_TRUE(logs.errors()[0].ends_with("type mismatch for key: " + std::to_string(c.kind))) << logs.errors()[0];
    for (std::size_t i = 0; i < c.enclosing.size(); ++i) {
      EXPECT_TRUE(logs.errors()[i + 1].ends_with(c.enclosing[i])) << logs.errors()[i + 1];
    }

    // The value forms never pass a part off as the whole; the target forms keep the part.
    EXPECT_TRUE(mpack::inflate(bytes_of(bytes)).is_null());
    EXPECT_TRUE(mpack::inflate(bytes).is_null());
    // Each overload gets a fresh target, so a part left by one cannot pass for the result of the
    // other.
    any into_buffer, into_string;
    EXPECT_FALSE(mpack::inflate(into_buffer, bytes_of(bytes)));
    EXPECT_FALSE(mpack::inflate(into_string, bytes));
    EXPECT_EQ(into_buffer, c.partial);
    EXPECT_EQ(into_string, c.partial);
  }
}

TEST_F(mpack_log, bytes_that_hold_no_complete_value_leave_the_target_alone) {
  // Rows are either cut short, as 92 01 with one of two elements, or contain C1, a byte the format
  // never assigns. In 82 01 02 C1 the integer key alone would give internal_error, but the bad
  // byte behind it makes the whole input unparsable, so parse_error is expected and nothing is
  // logged.
  std::vector<std::string> cases = {
      "C1",
      "92 01",
      "91 C1",
      "CB 3F F0",
      "A2 61",
      "C4 05 00",
      "D7 00 00",
      "82 A1 61 01",
      // The whole value is parsed before anything counts: the bad key is never reported.
      "82 01 02 C1",
      "82 01 02 A1",
      // Lengths the input cannot hold fail at once, without allocating for them.
      "DD FF FF FF FF",
      "DF FF FF FF FF",
      "DC FF FF 01 02 03",
      "DE 00 03 A1 61 01 A1 62 02",
      "DB FF FF FF FF 61",
      "C6 FF FF FF FF 00",
      "C9 FF FF FF FF 05",
      "91 91 DD 7F FF FF FF C0",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    logs.clear();
    const std::string bytes = hex(c);
    any target{{"kept", 1}};
    EXPECT_EQ(mpack::read_value(target, bytes.data(), bytes.size()), error_t::parse_error);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(target, (any{{"kept", 1}}));
    EXPECT_TRUE(logs.errors().empty());
    EXPECT_FALSE(mpack::inflate(target, bytes_of(bytes)));
    EXPECT_FALSE(mpack::inflate(target, bytes));
    EXPECT_EQ(target, (any{{"kept", 1}}));
    EXPECT_TRUE(mpack::inflate(bytes_of(bytes)).is_null());
    EXPECT_TRUE(mpack::inflate(bytes).is_null());
  }
  any target = 7;
  // No bytes at all count as an incomplete value here, even with a null pointer.
  EXPECT_EQ(mpack::read_value(target, nullptr, 0), error_t::parse_error);
  EXPECT_EQ(target, 7);
}

TEST(mpack, empty_input_by_overload) {
  any target = 7;
  // The two target forms disagree on empty input: an empty buffer reports success and an empty
  // string reports failure, yet both leave the target as it was. Callers that pass a buffer
  // therefore cannot take true to mean that a value was stored.
  EXPECT_TRUE(mpack::inflate(target, buffer()));
  EXPECT_EQ(target, 7);
  EXPECT_FALSE(mpack::inflate(target, std::string()));
  EXPECT_EQ(target, 7);
  EXPECT_TRUE(mpack::inflate(buffer()).is_null());
  EXPECT_TRUE(mpack::inflate(std::string()).is_null());

  // A success replaces the target whatever it held.
  EXPECT_TRUE(mpack::inflate(target, bytes_of(hex("91 C0"))));
  EXPECT_EQ(target, array_with(any()));
  EXPECT_TRUE(mpack::inflate(target, hex("C3")));
  EXPECT_EQ(target, true);
}

TEST(mpack, nesting_is_bounded_in_both_directions) {
  const std::size_t limit = kavrone::max_nesting_depth;
  // Both strings open a container with exactly one entry, an array and a map with the empty key,
  // so repeating them nests without needing any closing bytes.
  for (const std::string level : {"91", "81 A0"}) {
    SCOPED_TRACE(level);
    const std::string one_level = hex(level);
    auto deep = [&](std::size_t levels) {
      std::string bytes;
      for (std::size_t i = 0; i < levels; ++i) bytes += one_level;
      // The nil in the middle fills the last container and is no level itself, so deep(n) has
      // exactly n levels.
      return bytes + hex("C0");
    };
    any target;
    const std::string deepest = deep(limit), too_deep = deep(limit + 1);
    EXPECT_EQ(mpack::read_value(target, deepest.data(), deepest.size()), error_t::ok);
    EXPECT_EQ(mpack::read_value(target, too_deep.data(), too_deep.size()), error_t::parse_error);
    // Far too deep for the stack if anything recursed per level.
    const std::string abyss = deep(1'000'000);
    EXPECT_EQ(mpack::read_value(target, abyss.data(), abyss.size()), error_t::parse_error);
  }

  // Empty containers count as a level too.
  std::string deepest_empty;
  // These are limit open arrays, and the empty container appended below becomes level limit + 1.
  // This differs from the nil above, which fits at the same place.
  for (std::size_t i = 0; i < limit; ++i) deepest_empty += hex("91");
  any target;
  EXPECT_EQ(mpack::read_value(target, (deepest_empty + hex("90")).data(), deepest_empty.size() + 1),
            error_t::parse_error);
  EXPECT_EQ(mpack::read_value(target, (deepest_empty + hex("80")).data(), deepest_empty.size() + 1),
            error_t::parse_error);
}

// The size limit bounds what a read builds, as it does for JSON: every value counts
// sizeof(any), every member its key and node, every string and blob its bytes. A value past
// it fails like bytes that hold no value, and the target stays as it was.
TEST(mpack, values_past_the_size_limit_fail) {
  const kavrone::test::document_limit limit(200);
  // The rows stand at the edge of 200 bytes, with sizeof(any) being 32. Five nils and their array
  // make 6 * 32 = 192 and fit, while seven nils make 256. A lone string of 168 bytes reaches 32 +
  // 168 = 200 exactly and fits, and 169 does not; inside an array the second value leaves room for
  // only 136. A different sizeof(any) would shift these edges.
  const struct {
    std::string bytes;
    bool fits;
  } cases[] = {
      {hex("95 C0 C0 C0 C0 C0"), true},
      // Seven bytes of input, 256 bytes of values.
      {hex("97 C0 C0 C0 C0 C0 C0 C0"), false},
      {hex("82 A1 61 00 A1 62 00"), true},
      {hex("83 A1 61 00 A1 62 00 A1 63 00"), false},
      // A lone string counts like one inside a container.
      {hex("D9 A8") + std::string(168, 'x'), true},
      {hex("D9 A9") + std::string(169, 'x'), false},
      {hex("91 C4 88") + std::string(136, 'b'), true},
      {hex("91 C4 89") + std::string(137, 'b'), false},
      {hex("C4 A9") + std::string(169, 'b'), false},
  };
  for (const auto& c : cases) {
    // Four bytes are enough to tell the rows apart without printing the long payloads.
    SCOPED_TRACE(to_hex(bytes_of(c.bytes), 4));
    any target{{"kept", 1}};
    EXPECT_EQ(mpack::read_value(target, c.bytes.data(), c.bytes.size()), c.fits ? error_t::ok : error_t::parse_error);
    if (!c.fits) {
      EXPECT_EQ(target, (any{{"kept", 1}}));
    }
    // No fitting row holds a bare nil, so a null result here can only mean failure.
    EXPECT_EQ(mpack::inflate(c.bytes).is_null(), !c.fits);
  }
}

TEST_F(mpack_log, the_writer_replaces_what_readers_would_refuse_by_nil) {
  const std::size_t limit = kavrone::max_nesting_depth;
  // A scalar is no level, so exactly limit arrays around the 1 are still written in full.
  const any fits = nested(limit, any(1));
  EXPECT_EQ(mpack::inflate(mpack::deflate(fits)), fits);
  EXPECT_TRUE(logs.errors().empty());

  // The containers beyond the limit become nil; the rest of the value stays readable.
  any too_deep = any::object();
  // The object already takes one level, which leaves limit - 1 arrays. The next array inside them
  // is written as nil together with all it holds, so the innermost 1 is lost and nested(limit - 1,
  // any()) comes back.
  too_deep["deep"] = nested(limit + 2, any(1));
  too_deep["other"] = nested(limit + 5, any(2));
  too_deep["fine"] = "yes";
  const any back = mpack::inflate(mpack::deflate(too_deep));
  EXPECT_EQ(back["deep"], nested(limit - 1, any()));
  EXPECT_EQ(back["other"], nested(limit - 1, any()));
  EXPECT_EQ(back["fine"], "yes");
  // Two members were cut, yet one line is expected for the whole deflate call. The text below
  // spells out 127, so it has to change together with max_nesting_depth.
  ASSERT_EQ(logs.errors().size(), 1u);
  EXPECT_TRUE(logs.errors()[0].ends_with("value nested deeper than 127 levels, written as nil")) << logs.errors()[0];
}

// The python3-msgpack module of the system, not whatever python3 comes first on PATH.
constexpr const char* system_python = "/usr/bin/python3";

// Our bytes read by Python and compared with its own list of the same values, and Python's
// bytes of that list (and float 32 forms, which we never write) read by us.
constexpr const char* exchange_script = R"PY(
import sys, msgpack

def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b

def generated(n):
    out = bytearray(n)
    x = 0x9E3779B9 ^ n
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)

ints = [0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1,
        -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63]
expected = [
    None, True, False, ints,
    [0.5, 1.0, -0.0, 1e308, -5e-324, 0.1],
    ["", "x" * 31, "x" * 32, "x" * 255, "x" * 256, "x" * 65535, "x" * 65536,
     "gr\u00fc\u00dfe \u2713", b"\xc3\x28\xff".decode("utf-8", "surrogateescape")],
    [generated(0), generated(255), generated(256), generated(65536)],
    [[], list(range(15)), list(range(16)), list(range(65536))],
    [{}, {"a": 1}, {"k%d" % i: i for i in range(16)}, {"k%d" % i: i for i in range(65536)},
     {"": {"nested": [{"x": [None]}]}}],
]

with open(sys.argv[1], "rb") as f:
    ours = msgpack.unpackb(f.read(), raw=False, unicode_errors="surrogateescape")
if not same(ours, expected):
    for i, (a, b) in enumerate(zip(ours, expected)):
        if not same(a, b):
            print(("element %d differs: %r" % (i, a))[:300])
    sys.exit(0)
with open(sys.argv[2], "wb") as f:
    f.write(msgpack.packb(expected, use_bin_type=True, unicode_errors="surrogateescape"))
with open(sys.argv[3], "wb") as f:
    f.write(msgpack.packb([1.5, -0.25, 3.4028234663852886e38, {"f": 2.0}], use_single_float=True))
print("ok")
)PY";


TEST(mpack, exchanges_values_with_python_msgpack) {
  // Only the interpreter is checked for here; if it runs but lacks the msgpack module, the test
  // fails at the verdict instead of being skipped.
  if (::access(system_python, X_OK) != 0) GTEST_SKIP() << "no " << system_python;

  // Braces on any itself would not do: a single element would be copied instead of wrapped, and a
  // key and value pair would become an object. This always builds an array.
  auto list = [](std::initializer_list<any> items) {
    any a = any::array();
    for (const auto& item : items) a.push_back(item);
    return a;
  };
  any ints = any::array();
  // The order must follow the ints list of the script, because both sides compare lists position
  // by position.
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{1}, std::int64_t{127}, std::int64_t{128}, std::int64_t{255},
                         std::int64_t{256}, std::int64_t{65535}, std::int64_t{65536}, std::int64_t{4294967295},
                         std::int64_t{4294967296}, std::numeric_limits<std::int64_t>::max(), std::int64_t{-1},
                         std::int64_t{-32}, std::int64_t{-33}, std::int64_t{-128}, std::int64_t{-129},
                         std::int64_t{-32768}, std::int64_t{-32769}, std::int64_t{-2147483648},
                         std::int64_t{-2147483649}, std::numeric_limits<std::int64_t>::min()}) {
    ints.push_back(i);
  }
  any nested_member = any::object();
  nested_member[""]["nested"] = list({any{{"x", list({any()})}}});
  // Mirrors the expected list in the script element by element, so a change to one needs the same
  // change to the other. The string that is not UTF-8 survives the trip because Python's
  // surrogateescape maps the bad bytes to surrogates and back.
  const any expected = list({
      any(),
      true,
      false,
      ints,
      list({0.5, 1.0, -0.0, 1e308, -5e-324, 0.1}),
      list({"", std::string(31, 'x'), std::string(32, 'x'), std::string(255, 'x'), std::string(256, 'x'),
            std::string(65535, 'x'), std::string(65536, 'x'), "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93",
            std::string_view("\xC3\x28\xFF")}),
      list({blob_of(0), blob_of(255), blob_of(256), blob_of(65536)}),
      list({any::array(), array_of(15), array_of(16), array_of(65536)}),
      list({any::object(), any{{"a", 1}}, object_of(16), object_of(65536), nested_member}),
  });

  const buffer ours = mpack::deflate(expected);
  const kavrone::test::temp_file ours_file(std::string_view(reinterpret_cast<const char*>(ours.data()), ours.size()));
  // The two empty files only provide paths for the script to write to, and as locals they last
  // until their contents are read at the end.
  const kavrone::test::temp_file theirs_file("");
  const kavrone::test::temp_file singles_file("");
  std::string verdict;
  try {
    // With -c, Python puts the arguments after the script text into sys.argv from index 1 on, so
    // the order here must be our bytes, then its own encoding, then the float 32 forms.
    verdict = kavrone::test::run_peer(
        {system_python, "-c", exchange_script, ours_file.path(), theirs_file.path(), singles_file.path()});
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  // On a mismatch the script prints the differing elements and still exits with 0, so they show up
  // in this comparison. Stopping here matters, because the other two files are then still empty.
  ASSERT_EQ(verdict, "ok\n");

  EXPECT_EQ(mpack::inflate(bytes_of(kavrone::test::read_file(theirs_file.path()))), expected);
  // These reals are all exact in float 32, the largest finite one included, so widening them to
  // double gives equal values; 0.1 would not compare equal.
  EXPECT_EQ(mpack::inflate(bytes_of(kavrone::test::read_file(singles_file.path()))),
            (any{1.5, -0.25, 3.4028234663852886e38, any{{"f", 2.0}}}));
}

}  // namespace
