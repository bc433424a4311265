/*
 * Checks how IPP values are decoded, compared, looked up and written, and how the read and write
 * buffers under them behave. Most value tests build a value directly or through decoded, pass it
 * to written, which collects a writebuf's output in a vector, and compare that with the expected
 * body behind the length added by with_length. The buffer tests use lambdas as sink and source and
 * record each call, so block sizes, failures and the end-of-data call can be checked exactly.
 */
#include "libipp/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "peer_process.h"

namespace {

using ipp::bytes_t;
using ipp::value;
namespace tags = ipp::tags;

// What the value writes: value-length and body.
bytes_t written(const value& v, kavrone::error_t* status = nullptr) {
  bytes_t out;
  {
    // The block around the buffer destroys it before out is returned, so what it hands over on
    // destruction is part of the result.
    ipp::writebuf buf([&out](const std::uint8_t* p, std::size_t n) {
      // The end-of-data call passes a null pointer and must add nothing.
      if (p) out.insert(out.end(), p, p + n);
      return static_cast<std::int32_t>(n);
    });
    const auto s = v.write(buf);
    if (status) *status = s;
  }
  return out;
}

value decoded(ipp::tag_t tag, const bytes_t& body) { return value(tag, body.data(), body.size()); }

// Puts a big-endian 16-bit length before the body: 11 octets get the prefix 0x00 0x0B. A body over
// 65535 octets would have its length cut, so expected bodies must stay below that.
bytes_t with_length(const bytes_t& body) {
  bytes_t out{static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
#if defined(__GNUC__) && !defined(__clang__)
  // GCC 12 warns falsely about an out-of-bounds memcpy inside std::vector's insert at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  out.insert(out.end(), body.begin(), body.end());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  return out;
}

TEST(ipp_value, integer_widths_and_odd_bodies) {
  struct row {
    value v;
    bytes_t body;
    std::int32_t reads;
  };
  // The third constructor argument is the width in octets, so -1 at width 2 is 0xFF 0xFF and -2 at
  // width 1 is 0xFE.
  const row rows[] = {
      {value(tags::integer, 7, 4), {0, 0, 0, 7}, 7},
      {value(tags::boolean, true), {1}, 1},
      {value(tags::integer, -1, 2), {0xFF, 0xFF}, -1},
      {value(tags::enum_, -2, 1), {0xFE}, -2},
      {decoded(tags::integer, {1, 2, 3}), {1, 2, 3}, 0},  // kept as it came, reads 0
      {decoded(tags::integer, {}), {}, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.v.integer(), r.reads);
    EXPECT_EQ(r.v.length(), r.body.size());
    EXPECT_EQ(written(r.v), with_length(r.body));
  }
}

TEST(ipp_value, kinds_by_tag) {
  using k = value::type_t;
  // The rows take the edges of each range: 0x10 and 0x1F, 0x20 and 0x2F, 0x37 and 0x3F. Tags
  // outside the ranges, 0x00 and 0xFF among them, count as character strings.
  const std::pair<int, k> rows[] = {
      {0x10, k::no_value},         {0x12, k::no_value},         {0x1F, k::no_value},   {0x20, k::integer},
      {0x2F, k::integer},          {0x30, k::octet_string},     {0x31, k::datetime},   {0x32, k::resolution},
      {0x33, k::range_of_integer}, {0x34, k::collection},       {0x35, k::localized_string},
      {0x36, k::localized_string}, {0x37, k::octet_string},     {0x3F, k::octet_string},
      {0x41, k::char_string},      {0x7F, k::char_string},      {0x00, k::char_string}, {0xFF, k::char_string},
  };
  for (const auto& [tag, kind] : rows) EXPECT_EQ(value::type_of(static_cast<ipp::tag_t>(tag)), kind) << tag;
}

TEST(ipp_value, datetime_fields_instant_and_bytes) {
  const bytes_t body{0x07, 0xE1, 0x03, 0x05, 0x0E, 0x02, 0x09, 0x00, '-', 0x05, 0x00};
  const value v = decoded(tags::datetime, body);
  ASSERT_TRUE(v.datetime.fields_valid);
  EXPECT_EQ(v.datetime.fields.tm_year + 1900, 2017);
  // Months count from 0 as in std::tm, so March is 2, while the octet in the body is 3.
  EXPECT_EQ(v.datetime.fields.tm_mon, 2);
  EXPECT_EQ(v.datetime.fields.tm_mday, 5);
  EXPECT_EQ(v.datetime.fields.tm_hour, 14);
  EXPECT_EQ(v.datetime.offset, -18000);
  // 14:02:09 at UTC-5 is 19:02:09 UTC: the instant, not the wall clock.
  EXPECT_EQ(v.datetime.time, 1488740529);
  EXPECT_EQ(written(v), with_length(body));

  // The same instant at another offset is equal; the same wall clock at another is not.
  const value same_instant =
      decoded(tags::datetime, {0x07, 0xE1, 0x03, 0x06, 0x00, 0x20, 0x09, 0x00, '+', 0x05, 0x1E});
  // The value above reads 00:32:09 on 6 March at +05:30, which is 19:02:09 UTC on 5 March. This
  // one is 14:02:09 UTC, five hours earlier.
  const value same_clock = decoded(tags::datetime, {0x07, 0xE1, 0x03, 0x05, 0x0E, 0x02, 0x09, 0x00, '+', 0, 0});
  EXPECT_TRUE(v == same_instant);
  EXPECT_FALSE(v == same_clock);

  // Built from an instant and an offset: written as the wall clock at that offset.
  ipp::datetime_t built;
  // The calendar fields are not filled in here, so the body has to come from the instant plus the
  // offset: 19:02:09 less 18000 seconds is 14:02:09.
  built.time = 1488740529;
  built.offset = -18000;
  EXPECT_EQ(written(value(tags::datetime, built)), with_length(body));

  // Too short: time 0 at offset 0, written as the epoch.
  const value short_one = decoded(tags::datetime, bytes_t(10, 0x55));
  EXPECT_FALSE(short_one.datetime.fields_valid);
  EXPECT_EQ(written(short_one), with_length({0x07, 0xB2, 1, 1, 0, 0, 0, 0, '+', 0, 0}));
}

TEST(ipp_value, calendar_matches_the_c_library) {
  // Chosen for calendar edges: the epoch, 29 February 2000, a second before midnight in 1969, the
  // last second of February 2100 (no leap year), the last second of 9999, and noon on 29 February
  // 2024. The negative one fails if division rounds toward zero.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{951782400}, std::int64_t{-86401}, std::int64_t{4107542399},
                         std::int64_t{253402300799}, std::int64_t{1709208000}}) {
    std::tm expected{};
    const std::time_t tt = static_cast<std::time_t>(t);
    ASSERT_NE(gmtime_r(&tt, &expected), nullptr);
    const std::tm f = ipp::to_fields(t);
    EXPECT_EQ(f.tm_year, expected.tm_year) << t;
    EXPECT_EQ(f.tm_mon, expected.tm_mon) << t;
    EXPECT_EQ(f.tm_mday, expected.tm_mday) << t;
    EXPECT_EQ(f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec,
              expected.tm_hour * 3600 + expected.tm_min * 60 + expected.tm_sec)
        << t;
    EXPECT_EQ(f.tm_wday, expected.tm_wday) << t;
    EXPECT_EQ(f.tm_yday, expected.tm_yday) << t;
    EXPECT_EQ(ipp::to_seconds(f), t);
  }
  // Months out of range carry into the year.
  std::tm f{};
  // Month 12 of 1970 is January 1971, which is 365 days after the epoch.
  f.tm_year = 70;
  f.tm_mon = 12;
  f.tm_mday = 1;
  EXPECT_EQ(ipp::to_seconds(f), 365 * 86400);
}

TEST(ipp_value, short_and_localized_bodies) {
  // A resolution needs nine octets and a range eight, so each body is one short. Filling them with
  // ones tells a default of 0 from a partly read number.
  const value res = decoded(tags::resolution, bytes_t(8, 1));
  EXPECT_EQ(res.resolution.x, 0);
  EXPECT_EQ(res.resolution.units, 3);
  EXPECT_EQ(decoded(tags::range_of_integer, bytes_t(7, 1)).range.upper, 0);

  const value hi = decoded(tags::text_with_language, {0, 2, 'e', 'n', 0, 2, 'h', 'i'});
  EXPECT_EQ(hi.localized.language, "en");
  EXPECT_EQ(hi.localized.text, "hi");
  EXPECT_EQ(hi.length(), 8U);
  EXPECT_EQ(written(hi), with_length({0, 2, 'e', 'n', 0, 2, 'h', 'i'}));
  // The text claims three octets but two are left. The language, though complete, is dropped too,
  // so a damaged body gives no half-filled value.
  const value cut = decoded(tags::name_with_language, {0, 2, 'e', 'n', 0, 3, 'h', 'i'});
  EXPECT_TRUE(cut.localized.language.empty() && cut.localized.text.empty());
}

// Two values are equal when their kind and payload agree; the tags may differ within a kind. The
// integer 5 in four octets still differs from 5 in two, since the body counts as well.
TEST(ipp_value, equality_by_kind) {
  EXPECT_TRUE(value(tags::integer, 5, 4) == value(tags::enum_, 5, 4));
  EXPECT_FALSE(value(tags::integer, 5, 4) == value(tags::integer, 5, 2));  // bytes differ
  EXPECT_TRUE(value(tags::keyword, "a") == ipp::make_name("a"));
  EXPECT_FALSE(value(tags::keyword, "a") == value(tags::octet_string, "a"));
  EXPECT_TRUE(value(tags::unknown) == value(tags::no_value));
  EXPECT_FALSE(ipp::make_resolution(3, 300, 300) == ipp::make_resolution(4, 300, 300));
}

TEST(ipp_value, typed_getters) {
  const ipp::values_t none;
  const ipp::values_t word{value(tags::keyword, "x")};
  const ipp::values_t two{value(tags::integer, 1, 4), value(tags::integer, 2, 4)};
  const ipp::values_t one{value(tags::integer, 9, 4)};
  // An empty list, a value of another kind and a list of two all give no integer; exactly one
  // value of the right kind is needed.
  EXPECT_FALSE(ipp::as_integer(none));
  EXPECT_FALSE(ipp::as_integer(word));
  EXPECT_FALSE(ipp::as_integer(two));
  ASSERT_TRUE(ipp::as_integer(one));
  EXPECT_EQ(ipp::as_integer(one).get(), 9);
  EXPECT_EQ(ipp::as_string(word).get(), "x");
  {
    kavrone::test::log_capture log;
    EXPECT_EQ(ipp::as_string(one).get(), "");  // the empty payload, logged
    EXPECT_TRUE(log.logged("unexpected value"));
  }
  EXPECT_TRUE(ipp::as_range(ipp::values_t{ipp::make_range(1, 2)}));
}

TEST(ipp_value, collections_paths_and_member_order) {
  ipp::collection_t c;
  c.add("b", value(tags::integer, 2, 4));
  // A path is a list of names and the index to start at. The collections a and x do not exist yet
  // and are created on the way to y.
  c.assign({{"a", "x", "y"}, 0}, {value(tags::keyword, "deep")});
  ASSERT_NE(c.find({{"a", "x", "y"}, 0}), nullptr);
  EXPECT_EQ(c.find({{"a", "x", "y"}, 0})->front().text, "deep");
  EXPECT_EQ(c.find({{"b", "z"}, 0}), nullptr);  // b is no collection
  EXPECT_EQ(c.find({{"q"}, 0}), nullptr);
  // Starting at index 1 passes over "skip", so the lookup is for b alone.
  EXPECT_EQ(c.find({{"skip", "b"}, 1})->size(), 1U);
  EXPECT_EQ(c.nested("b"), nullptr);
  c.make_nested("b");  // replaces whatever b held
  EXPECT_NE(c.nested("b"), nullptr);

  // Members are written in name order whatever the order they were added in.
  ipp::collection_t m;
  m.add("b", value(tags::integer, 1, 1));
  m.add("a", value(tags::keyword, "k"));
  // The length at the front is 0 because the members follow it as records of their own up to the
  // 0x37 that ends the collection. Each member is a name record and then a value record, both with
  // an empty attribute name.
  const bytes_t expected{0, 0,                                             // begCollection's length
                         0x4A, 0, 0, 0, 1, 'a', 0x44, 0, 0, 0, 1, 'k',     // a = k
                         0x4A, 0, 0, 0, 1, 'b', 0x21, 0, 0, 0, 1, 1,       // b = 1
                         0x37, 0, 0, 0, 0};
  EXPECT_EQ(written(value(m)), expected);
  EXPECT_EQ(written(value(ipp::collection_t{})), (bytes_t{0, 0, 0x37, 0, 0, 0, 0}));
}

TEST(ipp_value, payloads_past_the_wire_length_are_refused) {
  struct row {
    const char* what;
    value v;
  };
  // One octet more than a 16-bit length can hold. The localized row reaches the same size: 40000 +
  // 25532 + 4 octets for its two inner lengths is 65536.
  const std::string big(65536, 'x');
  ipp::collection_t member_name;
  member_name.add(big, value(tags::integer, 1, 4));
  const row rows[] = {
      {"text", value(tags::text, big)},
      // Each part fits; together with their lengths they do not.
      {"localized", value(tags::text_with_language, ipp::localized_string_t{std::string(40000, 't'),
                                                                             std::string(25532, 'l')})},
      {"member name", value(member_name)},
  };
  for (const auto& r : rows) {
    kavrone::test::log_capture log;
    kavrone::error_t status = kavrone::error_t::ok;
    // Refusal must come before the first octet goes out, so not even the length may reach the
    // sink.
    EXPECT_TRUE(written(r.v, &status).empty()) << r.what;
    EXPECT_EQ(status, kavrone::error_t::limit) << r.what;
  }
  // Starting from limit shows that write really sets ok. The 65535 octets are the longest text
  // allowed and take 65537 with the length.
  kavrone::error_t status = kavrone::error_t::limit;
  EXPECT_EQ(written(value(tags::text, std::string(65535, 'x')), &status).size(), 65537U);
  EXPECT_EQ(status, kavrone::error_t::ok);
}

TEST(ipp_value, nesting_past_the_limit_is_neither_written_nor_compared) {
  value deep(ipp::collection_t{});
  for (int i = 0; i < 40; ++i) {
    ipp::collection_t outer;
    outer.add("m", deep);
    deep = value(outer);
  }
  kavrone::test::log_capture log;
  kavrone::error_t status = kavrone::error_t::ok;
  EXPECT_TRUE(written(deep, &status).empty());
  EXPECT_EQ(status, kavrone::error_t::limit);
  // Past the nesting limit even a value compared with itself is unequal, so equality cannot be
  // relied on as reflexive there.
  EXPECT_FALSE(deep == deep);
}

TEST(ipp_writebuf, flushes_in_blocks_and_stops_after_a_failure) {
  std::vector<std::size_t> calls;
  int result = 0;
  {
    ipp::writebuf buf([&](const std::uint8_t* p, std::size_t n) {
      calls.push_back(p ? n : 0);
      // The conditional has type std::size_t, so -1 becomes a huge number first and the cast
      // brings it back to -1.
      return static_cast<std::int32_t>(result == 0 ? n : result);
    });
    // 1100 octets are two full blocks, with 76 left waiting in the buffer.
    buf.put_bytes(std::string(1100, 'a'));
    EXPECT_EQ(calls, (std::vector<std::size_t>{512, 512}));
    result = -1;
    // The waiting 76 and the first 436 of these fill a block, whose flush fails; the other 164 are
    // dropped.
    buf.put_bytes(std::string(600, 'b'));  // one failed flush, then nothing more
    EXPECT_TRUE(buf.failed());
    EXPECT_LE(buf.length(), ipp::writebuf::capacity);
    // A flush after the failure hands over no more data, as the single 512 after the first two
    // shows.
    buf.flush();
  }
  // The end-of-data call comes whatever happened before.
  EXPECT_EQ(calls, (std::vector<std::size_t>{512, 512, 512, 0}));
}

TEST(ipp_writebuf, write_file_chunks_and_failures) {
  const kavrone::test::temp_file file(kavrone::test::generated_bytes(1300));
  std::vector<std::size_t> calls;
  std::string got;
  {
    ipp::writebuf buf([&](const std::uint8_t* p, std::size_t n) {
      if (p) {
        calls.push_back(n);
        got.append(reinterpret_cast<const char*>(p), n);
      }
      return static_cast<std::int32_t>(n);
    });
    buf.put_bytes("head");
    EXPECT_EQ(buf.write_file(file.path()), kavrone::error_t::ok);
  }
  // "head" goes out on its own before the file, which then follows in its own blocks: 1300 is 512
  // + 512 + 276.
  EXPECT_EQ(calls, (std::vector<std::size_t>{4, 512, 512, 276}));
  EXPECT_EQ(got, "head" + kavrone::test::generated_bytes(1300));

  // The first failed write ends the copy with an error.
  int sink_calls = 0;
  {
    ipp::writebuf buf([&](const std::uint8_t*, std::size_t n) {
      ++sink_calls;
      // Data calls fail, while the end-of-data call, with size 0, succeeds.
      return n ? -1 : 0;
    });
    EXPECT_EQ(buf.write_file(file.path()), kavrone::error_t::write_failed);
  }
  EXPECT_EQ(sink_calls, 2);  // one chunk, then the end-of-data call

  kavrone::test::log_capture log;
  ipp::writebuf buf([](const std::uint8_t*, std::size_t n) { return static_cast<std::int32_t>(n); });
  EXPECT_EQ(buf.write_file("/nonexistent/ipp-document"), kavrone::error_t::internal_error);
  EXPECT_TRUE(log.contains("error opening file /nonexistent/ipp-document ("));
}

// The source gives 512 octets, then 3, then 0 for the end, which makes 515. Once the end is seen,
// another get must not ask the source again, so refills stays at 3.
TEST(ipp_readbuf, refills_and_ends_for_good) {
  int refills = 0;
  ipp::readbuf in([&](std::uint8_t* area, std::size_t size) -> std::int32_t {
    if (++refills > 2) return 0;
    EXPECT_EQ(size, ipp::readbuf::capacity);
    // The area is filled even when 3 is returned, so delivering octets past the returned count
    // would raise the total. The pattern holds 0xFF, which must stay distinct from the end marker
    // or counting would stop at 255.
    for (std::size_t i = 0; i < 600 && i < size; ++i) area[i] = static_cast<std::uint8_t>(i);
    return refills == 1 ? 512 : 3;
  });
  int count = 0;
  while (in.get() != ipp::readbuf::end) ++count;
  EXPECT_EQ(count, 515);
  EXPECT_EQ(in.get(), ipp::readbuf::end);
  EXPECT_EQ(refills, 3);
}

}  // namespace
