// Bit sets, the tag and id vocabularies, and the version record.
#include "libolvane/vocabulary.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "libolvane/version.h"

using kavrone::any;
using olvane::bit_vector;

namespace {

any parse(const std::string& text) { return kavrone::json::inflate(text); }

bit_vector bits(std::initializer_list<std::uint64_t> positions, std::size_t words = 0) {
  bit_vector set(words);
  for (auto n : positions) set.set(n);
  return set;
}

TEST(BitVector, GrowsOnSetAndReadsZeroPastTheEnd) {
  bit_vector set;
  set.set(130);
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.test(130));
  EXPECT_FALSE(set.test(129));
  EXPECT_FALSE(set.test(200));
  EXPECT_EQ(set.size(), 3u);  // testing does not grow
  set.reset(300);
  EXPECT_EQ(set.size(), 5u);
  EXPECT_EQ(set.count(), 1u);
  set.reset(130);
  EXPECT_TRUE(set.none());
}

TEST(BitVector, SetsOfDifferentLengthsCombineAsIfPadded) {
  const bit_vector short_set = bits({1, 63});
  const bit_vector long_set = bits({1, 63}, 4);
  EXPECT_EQ(short_set, long_set);
  EXPECT_EQ((short_set | long_set).size(), 4u);

  const bit_vector a = bits({0, 70});
  const bit_vector b = bits({0, 5});
  EXPECT_EQ(a & b, bits({0}));
  EXPECT_EQ((a & b).size(), 2u);
  EXPECT_EQ(a | b, bits({0, 5, 70}));
  EXPECT_EQ(a - b, bits({70}));
  EXPECT_EQ(b - a, bits({5}));

  bit_vector in_place = b;
  in_place |= a;
  EXPECT_EQ(in_place, bits({0, 5, 70}));
  in_place &= b;  // over its own two words
  EXPECT_EQ(in_place, bits({0, 5}));
  EXPECT_EQ(in_place.size(), 2u);
  in_place -= bits({5, 200});
  EXPECT_EQ(in_place, bits({0}));
}

TEST(BitVector, SubsetAndDisjoint) {
  const bit_vector empty;
  EXPECT_TRUE(empty.is_subset_of(bits({3})));
  EXPECT_TRUE(empty.is_subset_of(empty));
  EXPECT_TRUE(bits({3}, 3).is_subset_of(bits({3, 4})));
  EXPECT_FALSE(bits({3, 100}).is_subset_of(bits({3, 4})));
  EXPECT_TRUE(bits({1, 100}).disjoint(bits({2, 101})));
  EXPECT_FALSE(bits({1, 100}).disjoint(bits({2, 100})));
  EXPECT_TRUE(empty.disjoint(bits({1})));
}

TEST(TagVocabulary, NamesKeepTheirBitsAndSetsGrowPast64) {
  olvane::tag_vocabulary vocabulary;
  EXPECT_EQ(vocabulary.width(), 0u);
  EXPECT_EQ(vocabulary.make_set().size(), 1u);
  for (int i = 0; i < 63; ++i) vocabulary.add("t" + std::to_string(i));
  EXPECT_EQ(vocabulary.width(), 1u);
  const auto& sixty_fourth = vocabulary.add("t63");
  EXPECT_EQ(sixty_fourth.index, 63u);
  EXPECT_EQ(vocabulary.width(), 2u);
  const auto& sixty_fifth = vocabulary.add("t64");
  EXPECT_EQ(sixty_fifth.index, 64u);
  EXPECT_EQ(sixty_fifth.bits.size(), 2u);
  EXPECT_EQ(sixty_fifth.bits, bits({64}));
  // Again, and after more names: the same entry.
  for (int i = 65; i < 200; ++i) vocabulary.add("t" + std::to_string(i));
  EXPECT_EQ(&vocabulary.add("t63"), &sixty_fourth);
  EXPECT_EQ(vocabulary.add("t63").index, 63u);
  EXPECT_EQ(vocabulary.add("T63").index, 200u);  // case counts
  EXPECT_EQ(vocabulary.known().size(), 201u);

  const any names = parse(R"(["t199", "t0", "t64"])");
  const bit_vector set = vocabulary.from_any(names);
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(vocabulary.names_of(set), (std::vector<std::string>{"t0", "t64", "t199"}));
}

TEST(TagVocabulary, SetsTravelAsNamesBetweenVocabulariesOfDifferentOrder) {
  olvane::tag_vocabulary here;
  olvane::tag_vocabulary there;
  for (const char* name : {"lobby", "guest", "floor-2"}) here.add(name);
  for (const char* name : {"floor-2", "admin", "guest", "lobby"}) there.add(name);
  const bit_vector sent = here.from_any(parse(R"(["guest", "floor-2"])"));
  const any wire = here.to_any(sent);
  EXPECT_EQ(kavrone::json::deflate(wire), R"(["guest","floor-2"])");
  const bit_vector received = there.from_any(wire);
  EXPECT_NE(received, sent);  // different bits...
  EXPECT_EQ(there.names_of(received), (std::vector<std::string>{"floor-2", "guest"}));  // ...same names
  EXPECT_EQ(here.from_any(there.to_any(received)), sent);
}

TEST(TagVocabulary, ElementsAreTakenAsTheirText) {
  olvane::tag_vocabulary vocabulary;
  const bit_vector set = vocabulary.from_any(parse(R"(["a", true, 12, null, [1], "a"])"));
  EXPECT_EQ(vocabulary.names_of(set), (std::vector<std::string>{"a", "true", "12", ""}));
  EXPECT_TRUE(vocabulary.from_any(parse(R"({"a": 1})")).none());
  EXPECT_TRUE(vocabulary.from_any(any("a")).none());
  EXPECT_EQ(kavrone::json::deflate(vocabulary.to_any(bit_vector())), "[]");
}

TEST(TagVocabulary, BitWithoutANameThrowsOutOfRangeButPrints) {
  olvane::tag_vocabulary vocabulary;
  vocabulary.add("only");
  EXPECT_THROW(vocabulary.names_of(bits({0, 5})), std::out_of_range);
  auto& shared = olvane::tag_vocabulary::instance();
  const auto index = shared.add("print-me").index;
  std::ostringstream os;
  os << bits({index, 100000});
  EXPECT_EQ(os.str(), "print-me #100000");
}

TEST(IdVocabulary, KeysKeepTheirBitsAndTravelAsIds) {
  olvane::id_vocabulary vocabulary;
  EXPECT_EQ(vocabulary.add(900).index, 0u);
  EXPECT_EQ(vocabulary.add(17).index, 1u);
  EXPECT_EQ(vocabulary.add(900).index, 0u);
  const bit_vector set = vocabulary.from_any(parse(R"([17, "x", 5])"));
  EXPECT_EQ(kavrone::json::deflate(vocabulary.to_any(set)), "[17,5]");
  vocabulary.meta_service_names()[17] = "_ipp._tcp.";
  EXPECT_EQ(vocabulary.meta_service_names().at(17), "_ipp._tcp.");
  EXPECT_EQ(&olvane::id_vocabulary::instance(), &olvane::id_vocabulary::instance());
}

TEST(Version, FromRecord) {
  struct row {
    const char* record;
    olvane::version expected;
  };
  const row rows[] = {
      {"[2, 5, 3707]", {2, 5, 3707}},
      {"[2, 5]", {0, 0, 0}},
      {"[2, 5, 3707, 1]", {0, 0, 0}},
      {R"(["2", 5, 3707])", {0, 5, 3707}},
      {"[4294967297, 1.5, null]", {1, 0, 0}},
      {R"({"major": 2})", {0, 0, 0}},
  };
  for (const auto& r : rows) EXPECT_EQ(olvane::version(parse(r.record)), r.expected) << r.record;
}

TEST(Version, RecordAndTextForms) {
  const auto& current = olvane::version::current();
  EXPECT_EQ(current, (olvane::version{2, 5, 3707}));
  any empty;
  current.to_any(empty);
  EXPECT_EQ(kavrone::json::deflate(empty), "[2,5,3707]");
  any one = parse("[1]");
  current.to_any(one);
  EXPECT_EQ(kavrone::json::deflate(one), "[1,2,5,3707]");
  any text("x");
  current.to_any(text);
  EXPECT_EQ(kavrone::json::deflate(text), "[2,5,3707]");
  std::ostringstream os;
  os << current;
  EXPECT_EQ(os.str(), "2.5.3707");
  EXPECT_LT((olvane::version{2, 4, 9999}), current);
}

}  // namespace
