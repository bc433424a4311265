// Bit sets, the tag and id vocabularies, and the version record.
#include "libolvane/vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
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

// Tests a bit set that stores its occupied words sparsely, the two vocabularies that give names
// and ids their bit positions, and the version triple. A vocabulary turns a list of names into a
// bit set with from_any, learning unknown names on the way, and back into a list with to_any, so
// bits have meaning only within one vocabulary. Most tests use a local vocabulary to know which
// bit comes next. The bit-set operations are also run against a plain std::set of positions with
// random input.
any parse(const std::string& text) { return kavrone::json::inflate(text); }

// The words argument is a starting length, not a limit: bits({1, 63}, 4) is four words long with
// one occupied, and a higher position still extends the set.
bit_vector bits(std::initializer_list<std::uint64_t> positions, std::size_t words = 0) {
  bit_vector set(words);
  for (auto n : positions) set.set(n);
  return set;
}

TEST(BitVector, GrowsOnSetAndReadsZeroPastTheEnd) {
  bit_vector set;
  set.set(130);
  // The length follows the highest position touched: 130 / 64 is 2, so there are three words.
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.test(130));
  EXPECT_FALSE(set.test(129));
  EXPECT_FALSE(set.test(200));
  EXPECT_EQ(set.size(), 3u);  // testing does not grow
  // Clearing extends the length just as setting does, although no bit is there: 300 / 64 is 4,
  // which gives five words.
  set.reset(300);
  EXPECT_EQ(set.size(), 5u);
  EXPECT_EQ(set.count(), 1u);
  set.reset(130);
  EXPECT_TRUE(set.none());
}

TEST(BitVector, SetsOfDifferentLengthsCombineAsIfPadded) {
  const bit_vector short_set = bits({1, 63});
  // The same bits with a length of four words instead of one. Equality disregards the length,
  // while size reports it.
  const bit_vector long_set = bits({1, 63}, 4);
  EXPECT_EQ(short_set, long_set);
  EXPECT_EQ((short_set | long_set).size(), 4u);

  const bit_vector a = bits({0, 70});
  const bit_vector b = bits({0, 5});
  EXPECT_EQ(a & b, bits({0}));
  // Position 70 lies in the second word, so a is two words long and b one. The result keeps the
  // longer length even though its second word is empty.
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
  // Position 200 lies beyond the two words of the left side and has nothing to clear there.
  in_place -= bits({5, 200});
  EXPECT_EQ(in_place, bits({0}));
}

TEST(BitVector, SubsetAndDisjoint) {
  const bit_vector empty;
  EXPECT_TRUE(empty.is_subset_of(bits({3})));
  EXPECT_TRUE(empty.is_subset_of(empty));
  // The left set is longer, but its extra words are empty and do not count. In the next line bit
  // 100 lies past the end of the right set, where bits read as zero, so it is no subset.
  EXPECT_TRUE(bits({3}, 3).is_subset_of(bits({3, 4})));
  EXPECT_FALSE(bits({3, 100}).is_subset_of(bits({3, 4})));
  // Bits 100 and 101 share a word, so the comparison has to go down to the bits.
  EXPECT_TRUE(bits({1, 100}).disjoint(bits({2, 101})));
  EXPECT_FALSE(bits({1, 100}).disjoint(bits({2, 100})));
  EXPECT_TRUE(empty.disjoint(bits({1})));
}

// Every operation against a model of the same sets as sorted positions, on sets that mix
// dense runs, lone far bits and empty ones, so that the stored-word merges meet every overlap.
TEST(BitVector, OperationsAgreeWithAModelOfPositions) {
  using model = std::set<std::uint64_t>;
  // A fixed seed gives the same sets in every run, so the round number from SCOPED_TRACE is enough
  // to find a failing case again.
  std::mt19937_64 random(29);
  auto make = [&](model& positions, std::size_t& length) {
    // About a third of the sets start with a random length and no bits, which makes the length
    // independent of the highest bit.
    bit_vector set(random() % 3 == 0 ? static_cast<std::size_t>(random() % 40) : 0);
    length = set.size();
    const int kind = static_cast<int>(random() % 4);
    const int n = kind == 0 ? 0 : static_cast<int>(random() % 40);
    for (int i = 0; i < n; ++i) {
      // Within two words, spread over a few dozen, or in far clusters.
      const std::uint64_t p = kind == 1   ? random() % 130
                              : kind == 2 ? random() % 2000
                                          : (random() % 8) * 100000 + random() % 70;
      set.set(p);
      positions.insert(p);
      length = std::max<std::size_t>(length, p / 64 + 1);
    }
    return set;
  };
  auto positions_of = [](const bit_vector& set) {
    model out;
    set.for_each_bit([&](std::uint64_t n) { out.insert(n); });
    return out;
  };
  // Asks keep about each position in either set; one in both is asked about twice, but the set
  // holds it once. Positions in neither are not asked about, so this suits operations that give
  // nothing for two absent bits.
  auto combine = [](const model& a, const model& b, auto keep) {
    model out;
    for (auto p : a) if (keep(true, b.count(p) != 0)) out.insert(p);
    for (auto p : b) if (keep(a.count(p) != 0, true)) out.insert(p);
    return out;
  };
  for (int round = 0; round < 2000; ++round) {
    model pa, pb;
    std::size_t la = 0, lb = 0;
    const bit_vector a = make(pa, la);
    const bit_vector b = make(pb, lb);
    SCOPED_TRACE(round);
    ASSERT_EQ(positions_of(a), pa);
    EXPECT_EQ(a.size(), la);
    EXPECT_EQ(a.count(), pa.size());
    EXPECT_EQ(a.none(), pa.empty());
    // 63 and 64 sit on either side of a word edge, and 100005 falls into a far cluster.
    for (std::uint64_t probe : {std::uint64_t{0}, std::uint64_t{63}, std::uint64_t{64}, std::uint64_t{100005}}) {
      EXPECT_EQ(a.test(probe), pa.count(probe) != 0);
    }
    EXPECT_EQ(a == b, pa == pb);
    const model both = combine(pa, pb, [](bool x, bool y) { return x && y; });
    const model either = combine(pa, pb, [](bool x, bool y) { return x || y; });
    const model only_a = combine(pa, pb, [](bool x, bool y) { return x && !y; });
    EXPECT_EQ(positions_of(a & b), both);
    EXPECT_EQ(positions_of(a | b), either);
    EXPECT_EQ(positions_of(a - b), only_a);
    EXPECT_EQ((a & b).size(), std::max(la, lb));
    EXPECT_EQ((a | b).size(), std::max(la, lb));
    EXPECT_EQ((a - b).size(), std::max(la, lb));
    bit_vector x = a;
    x &= b;
    EXPECT_EQ(positions_of(x), both);
    // The in-place forms differ from the binary ones in length: &= and -= keep the left side's,
    // while |= takes the longer of the two.
    EXPECT_EQ(x.size(), la);
    x = a;
    x |= b;
    EXPECT_EQ(positions_of(x), either);
    EXPECT_EQ(x.size(), std::max(la, lb));
    x = a;
    x -= b;
    EXPECT_EQ(positions_of(x), only_a);
    EXPECT_EQ(x.size(), la);
    // The model gives both answers: a is a subset when nothing is left after taking b away, and
    // the two are disjoint when they share no position.
    EXPECT_EQ(a.is_subset_of(b), only_a.empty());
    EXPECT_EQ(a.disjoint(b), both.empty());
    // Cleared bits leave nothing behind: equal to a set that never had them.
    x = a;
    // Clearing the last bit of a word must also drop the stored word, which the check on stored()
    // below confirms.
    for (auto p : pa) x.reset(p);
    EXPECT_EQ(x, bit_vector());
    EXPECT_EQ(x.stored().size(), 0u);
  }
}

TEST(BitVector, WordsReadByPositionAndCostOnlyWhatIsSet) {
  bit_vector set(100000);
  EXPECT_EQ(set.heap_bytes(), 0u);
  // 6,400,000 / 64 is exactly 100,000, so the bit opens word 100,000 and the length becomes
  // 100,001. Bit 3 is set last, so its word has to go in front of one already stored.
  set.set(6'400'000);
  set.set(6'400'001);
  set.set(3);
  EXPECT_EQ(set.size(), 100001u);
  EXPECT_EQ(set.stored().size(), 2u);
  // Two words are stored; the limit of four leaves room for spare capacity.
  EXPECT_LE(set.heap_bytes(), 4 * sizeof(bit_vector::stored_word));
  const auto words = set.words();
  EXPECT_EQ(words.size(), 100001u);
  // Bit 3 alone gives 8, and bits 0 and 1 of the far word give 3. An index past the end reads as
  // 0.
  EXPECT_EQ(words[0], 8u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[100000], 3u);
  EXPECT_EQ(words[200000], 0u);
}

TEST(TagVocabulary, NamesKeepTheirBitsAndSetsGrowPast64) {
  olvane::tag_vocabulary vocabulary;
  EXPECT_EQ(vocabulary.width(), 0u);
  EXPECT_EQ(vocabulary.make_set().size(), 1u);
  // The width is the number of names / 64 + 1 once there is a name: 63 names give 1, and the 64th
  // already gives 2, one word ahead of need.
  for (int i = 0; i < 63; ++i) vocabulary.add("t" + std::to_string(i));
  EXPECT_EQ(vocabulary.width(), 1u);
  // The reference is kept while many more names are added. The address comparison below requires
  // that entries do not move as the vocabulary grows.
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
  // Names come out in the order of their bits, not in the order of the list they were read from.
  EXPECT_EQ(vocabulary.names_of(set), (std::vector<std::string>{"t0", "t64", "t199"}));
}

// A record of 170,000 distinct names (1.1 MB of msgpack) once took over 2 GB: every name's
// one-bit set and every set read afterwards was as wide as the whole vocabulary.
TEST(TagVocabulary, MemoryFollowsTheNamesHeld) {
  constexpr int names = 170000;
  olvane::tag_vocabulary vocabulary;
  any record = any::array();
  for (int i = 0; i < names; ++i) record.push_back(any("tag-" + std::to_string(i)));
  const bit_vector all = vocabulary.from_any(record);
  EXPECT_EQ(all.count(), static_cast<std::size_t>(names));
  // 170,000 / 64 is 2656, so the set is 2657 words long.
  EXPECT_EQ(all.size(), names / 64 + 1u);
  // Dense: one stored word per 64 names.
  EXPECT_LE(all.heap_bytes(), 2 * (names / 64 + 1) * sizeof(bit_vector::stored_word));
  // Each name's own set is one word, the last one's as well as the first one's.
  const auto& last = *vocabulary.find("tag-169999");
  EXPECT_EQ(last.bits.size(), names / 64 + 1u);
  EXPECT_EQ(last.bits.heap_bytes(), sizeof(bit_vector::stored_word));
  // Taken before the reads below, so that the later comparison shows whether they made the
  // vocabulary grow.
  const std::size_t vocabulary_bytes = vocabulary.heap_bytes();
  // 48 MiB over 170,000 names allows about 296 bytes for each.
  EXPECT_LT(vocabulary_bytes, std::size_t{48} << 20) << vocabulary_bytes;
  EXPECT_GT(vocabulary_bytes, names * sizeof(std::string));  // the estimate counts the names

  // Sets read later hold only their own names, however wide the vocabulary has grown.
  EXPECT_EQ(vocabulary.make_set().heap_bytes(), 0u);
  const bit_vector one = vocabulary.from_any(parse(R"(["tag-169998"])"));
  EXPECT_EQ(one.heap_bytes(), sizeof(bit_vector::stored_word));
  EXPECT_EQ(vocabulary.names_of(one), std::vector<std::string>{"tag-169998"});
  EXPECT_TRUE(one.is_subset_of(all));
  EXPECT_EQ(vocabulary.heap_bytes(), vocabulary_bytes);  // nothing new learned

  // Names already known, listed in reverse: the same set, built at the same cost.
  any reversed = any::array();
  for (int i = names - 1; i >= 0; --i) reversed.push_back(any("tag-" + std::to_string(i)));
  EXPECT_EQ(vocabulary.from_any(reversed), all);
  EXPECT_EQ(vocabulary.to_any(all).size(), static_cast<std::size_t>(names));
}

TEST(TagVocabulary, ResetForTestingStartsAgainFromNothing) {
  olvane::tag_vocabulary vocabulary;
  // An empty vocabulary may already hold some memory, so later figures are compared with this one
  // and not with zero.
  const std::size_t empty_bytes = vocabulary.heap_bytes();
  for (int i = 0; i < 1000; ++i) vocabulary.add("n" + std::to_string(i));
  EXPECT_GT(vocabulary.heap_bytes(), empty_bytes + 1000 * sizeof(std::string));
  vocabulary.reset_for_testing();
  EXPECT_EQ(vocabulary.heap_bytes(), empty_bytes);
  EXPECT_EQ(vocabulary.width(), 0u);
  EXPECT_TRUE(vocabulary.known().empty());
  EXPECT_EQ(vocabulary.find("n5"), nullptr);
  // Numbering starts again at 0. A bit set made before the reset would now stand for other names.
  EXPECT_EQ(vocabulary.add("n5").index, 0u);
}

TEST(TagVocabulary, SetsTravelAsNamesBetweenVocabulariesOfDifferentOrder) {
  olvane::tag_vocabulary here;
  olvane::tag_vocabulary there;
  for (const char* name : {"lobby", "guest", "floor-2"}) here.add(name);
  for (const char* name : {"floor-2", "admin", "guest", "lobby"}) there.add(name);
  // In here, guest and floor-2 are bits 1 and 2; in there they are bits 2 and 0. The list of names
  // is what carries the set across.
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
  // Six elements give four names: the repeated "a" counts once, and null and the nested list both
  // become the empty name.
  EXPECT_EQ(vocabulary.names_of(set), (std::vector<std::string>{"a", "true", "12", ""}));
  // A value that is not a list gives an empty set and no error, even when it is text that could be
  // a name.
  EXPECT_TRUE(vocabulary.from_any(parse(R"({"a": 1})")).none());
  EXPECT_TRUE(vocabulary.from_any(any("a")).none());
  EXPECT_EQ(kavrone::json::deflate(vocabulary.to_any(bit_vector())), "[]");
}

TEST(TagVocabulary, BitWithoutANameThrowsOutOfRangeButPrints) {
  olvane::tag_vocabulary vocabulary;
  vocabulary.add("only");
  EXPECT_THROW(vocabulary.names_of(bits({0, 5})), std::out_of_range);
  // The stream operator gets no vocabulary, so it looks names up in the shared one, and the name
  // has to be added there. A bit without a name is printed as # and its position.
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
  // The text element is dropped and 5 is learned as a new id with bit 2, so the ids come back in
  // bit order as 17 and 5.
  const bit_vector set = vocabulary.from_any(parse(R"([17, "x", 5])"));
  EXPECT_EQ(kavrone::json::deflate(vocabulary.to_any(set)), "[17,5]");
  // This map is keyed by the id itself, here 17, and not by the bit position, which is 1.
  vocabulary.meta_service_names()[17] = "_ipp._tcp.";
  EXPECT_EQ(vocabulary.meta_service_names().at(17), "_ipp._tcp.");
  EXPECT_EQ(&olvane::id_vocabulary::instance(), &olvane::id_vocabulary::instance());
}

TEST(Version, FromRecord) {
  struct row {
    const char* record;
    olvane::version expected;
  };
  // A record that is not a list of exactly three gives all zeros. Within a list of three, an
  // element that is not an integer becomes 0 by itself, so 1.5 is not cut to 1. Too large a number
  // keeps its low 32 bits: 4294967297 is 2^32 + 1 and gives 1.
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
  // to_any appends to a list that is already there, whereas null or text is replaced by a new
  // list. A caller that wants just the version must not pass a filled list.
  any one = parse("[1]");
  current.to_any(one);
  EXPECT_EQ(kavrone::json::deflate(one), "[1,2,5,3707]");
  any text("x");
  current.to_any(text);
  EXPECT_EQ(kavrone::json::deflate(text), "[2,5,3707]");
  std::ostringstream os;
  os << current;
  EXPECT_EQ(os.str(), "2.5.3707");
  // The first number that differs decides: 4 is less than 5, so the larger 9999 behind it does not
  // matter.
  EXPECT_LT((olvane::version{2, 4, 9999}), current);
}

}  // namespace
