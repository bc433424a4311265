#include "libdns/txt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libdns/stream.h"

namespace {

std::vector<std::string> entries_of(const kavrone::buffer& record) {
  dns::stream in{kavrone::buffer(record)};
  std::vector<std::string> out;
  EXPECT_TRUE(in.read_character_strings(out, record.size()));
  return out;
}

TEST(dns_txt, cut_at_a_character_boundary) {
  const std::string e = "\xC3\xA9";            // 2 bytes
  const std::string euro = "\xE2\x82\xAC";     // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  const struct {
    std::string text;
    std::size_t limit;
    std::string cut;
  } rows[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a" + e, 2, "a"},             // the limit falls inside é
      {e + e, 2, e},                 // and just after one
      {euro + "x", 2, ""},
      {"ab" + emoji, 5, "ab"},
      {"ab" + emoji, 6, "ab" + emoji},
      {"\x80\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},  // not UTF-8: cut where the limit is
  };
  for (const auto& r : rows) EXPECT_EQ(dns::cut_utf8(r.text, r.limit), r.cut) << r.text << " " << r.limit;
}

TEST(dns_txt, record_holds_only_whole_entries) {
  EXPECT_EQ(entries_of(dns::make_txt_record({"txtvers=1", std::string(300, 'x'), "b=2"})),
            (std::vector<std::string>{"txtvers=1", std::string(255, 'x'), "b=2"}));
  // The third long entry no longer fits and goes whole; the short one after it still fits.
  const std::string long_entry(255, 'y');
  const kavrone::buffer full = dns::make_txt_record({long_entry, long_entry, "z", long_entry, "q"}, 768);
  EXPECT_EQ(entries_of(full), (std::vector<std::string>{long_entry, long_entry, "z", "q"}));
  const kavrone::buffer empty = dns::make_txt_record({});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty.data()[0], 0);
}

}  // namespace
