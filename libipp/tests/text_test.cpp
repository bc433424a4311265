/*
 * Checks the exact text that values, value lists, kind names and status codes turn into. Values
 * are built from typed arguments or decoded from raw octets, then streamed through text_of and
 * compared whole, so a changed space or line end fails a row. Malformed bodies, deep nesting and
 * the number base left on the stream are covered as well.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "libipp/value.h"

namespace {

using ipp::value;
namespace tags = ipp::tags;

// A new stream for each call keeps format flags set by one value from changing the text of the
// next.
template <typename T>
std::string text_of(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

value decoded(ipp::tag_t tag, const ipp::bytes_t& body) { return value(tag, body.data(), body.size()); }

TEST(ipp_text, value_forms) {
  // Two values added under b become one member with a list, and a is added last yet printed first.
  ipp::collection_t c;
  c.add("b", value(tags::integer, 2, 4));
  c.add("b", value(tags::integer, 3, 4));
  c.add("a", value(tags::integer, 1, 4));
  // Bodies of the wrong length still print: three octets for an integer give 0, ten for a datetime
  // (eleven are needed) give the epoch, and eight for a resolution (nine are needed) give 0/0 in
  // dpi.
  const struct {
    value v;
    std::string text;
  } rows[] = {
      {value(tags::integer, 7, 4), "7"},
      {value(tags::boolean, true), "1"},
      {decoded(tags::integer, {1, 2, 3}), "0"},
      {value(tags::keyword, "one-sided"), "one-sided"},
      {decoded(tags::octet_string, {0x01, 0xAB}), "( 0x01, 0xab )"},
      {decoded(tags::octet_string, {}), "(  )"},
      {decoded(tags::datetime, {0x07, 0xE1, 0x03, 0x05, 0x0E, 0x02, 0x09, 0x00, '-', 0x05, 0x00}),
       "2017-3-5,14:2:9.0,-5:0"},
      {decoded(tags::datetime, ipp::bytes_t(10, 0)), "1970-1-1,0:0:0.0,0:0"},
      {ipp::make_resolution(3, 300, 300), "300/300/dpi"},
      {ipp::make_resolution(4, 118, 118), "118/118/dpcm"},
      {decoded(tags::resolution, ipp::bytes_t(8, 0)), "0/0/dpi"},
      {decoded(tags::text_with_language, {0, 2, 'e', 'n', 0, 2, 'h', 'i'}), "en/hi"},
      {ipp::make_range(1, 99), "1 to 99"},
      {value(c), "collection:\na = 1\nb = [2, 3]\n"},
      {value(tags::no_value), "(no value)"},
  };
  for (const auto& r : rows) EXPECT_EQ(text_of(r.v), r.text);

  // The octets leave the stream in decimal.
  std::ostringstream os;
  // With the hex base left set, 31 would come out as 1f.
  os << decoded(tags::octet_string, {0x1F}) << ' ' << 31;
  EXPECT_EQ(os.str(), "( 0x1f ) 31");
}

TEST(ipp_text, value_lists_and_kinds) {
  EXPECT_EQ(text_of(ipp::values_t{}), "[]");
  EXPECT_EQ(text_of(ipp::values_t{value(tags::integer, 1, 4)}), "1");
  EXPECT_EQ(text_of(ipp::values_t{value(tags::integer, 1, 4), value(tags::integer, 2, 4), value(tags::integer, 3, 4)}),
            "[1, 2, 3]");
  // The index is cast to the kind, so these names must stay in the order of the enumerators of
  // value::type_t.
  const char* names[] = {"integer",  "char-string",      "octet-string", "datetime", "resolution",
                         "localized string", "range-of-integer", "collection",   "no-value"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(ipp::to_string(static_cast<value::type_t>(i)), names[i]);
  // One step past either end of 0 to 8 gives an empty name.
  EXPECT_EQ(ipp::to_string(static_cast<value::type_t>(9)), "");
  EXPECT_EQ(ipp::to_string(static_cast<value::type_t>(-1)), "");
}

TEST(ipp_text, nesting_past_the_limit_is_cut) {
  value deep(ipp::collection_t{});
  for (int i = 0; i < 200; ++i) {
    ipp::collection_t outer;
    outer.add("m", deep);
    deep = value(outer);
  }
  const std::string text = text_of(deep);
  EXPECT_NE(text.find("...\n"), std::string::npos);
  // Uncut, 200 levels would need at least 2400 characters for their "collection:" lines alone, so
  // this bound proves that printing stopped early.
  EXPECT_LT(text.size(), 2000U);
}

TEST(ipp_text, status_codes) {
  // The last three rows have no name of their own: a gap, the code just after 0x0007, and the
  // largest 16-bit value. They print in hex without leading zeros.
  const struct {
    std::uint16_t code;
    const char* text;
  } rows[] = {
      {0x0000, "ok"},
      {0x0001, "ok, ignored or substituted attributes"},
      {0x0002, "ok, conflicting attributes"},
      {0x0003, "ok, ignored subscriptions"},
      {0x0004, "ok, ignored notifications"},
      {0x0005, "ok, too many events"},
      {0x0006, "ok, but cancel subscription"},
      {0x0007, "ok, events complete"},
      {0x0200, "ok, redirection other site"},
      {0x0280, "cups see other"},
      {0x0400, "bad request"},
      {0x0401, "forbidden"},
      {0x0402, "not authenticated"},
      {0x0403, "not authorized"},
      {0x0404, "not possible"},
      {0x0405, "timeout"},
      {0x0406, "not found"},
      {0x0407, "gone"},
      {0x0408, "request entity"},
      {0x0409, "request value"},
      {0x040A, "document format"},
      {0x040B, "attributes"},
      {0x040C, "uri scheme"},
      {0x040D, "charset"},
      {0x040E, "conflict"},
      {0x040F, "compression not supported"},
      {0x0410, "compression error"},
      {0x0411, "document format error"},
      {0x0412, "document access error"},
      {0x0413, "attributes not settable"},
      {0x0414, "ignored all subscriptions"},
      {0x0415, "too many subscriptions"},
      {0x0416, "ignored all notifications"},
      {0x0417, "print support file not found"},
      {0x0500, "internal error"},
      {0x0501, "operation not supported"},
      {0x0502, "service unavailable"},
      {0x0503, "version not supported"},
      {0x0504, "device error"},
      {0x0505, "temporary error"},
      {0x0506, "not accepting"},
      {0x0507, "printer busy"},
      {0x0508, "error job canceled"},
      {0x0509, "multiple jobs not supported"},
      {0x050A, "printer is deactivated"},
      {0x1000, "authentication canceled"},
      {0x1001, "pki error"},
      {0x1002, "upgrade required"},
      {0x0999, "unknown error (0x999)"},
      {0x0008, "unknown error (0x8)"},
      {0xFFFF, "unknown error (0xffff)"},
  };
  for (const auto& r : rows) EXPECT_EQ(ipp::status_to_string(r.code), r.text) << r.code;
  std::ostringstream os;
  // The stream form returns its stream for chaining, and the 10 after it must not print as a.
  ipp::status_to_string(os, 0x0abc) << ' ' << 10;
  EXPECT_EQ(os.str(), "unknown error (0xabc) 10");
}

}  // namespace
