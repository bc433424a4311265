// The library's CLIPS functions: bit sets (against olvane::bit_vector), geodist, match-regex,
// and the text form of bit sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "clips_fixture.h"
#include "libolvane/bit_vector.h"
#include "librule/base_program.h"
#include "librule/clips_text.h"

namespace {

using olvane::bit_vector;
using UserFunctions = rule::test::clips_fixture;

// CLIPS integers are signed and have 64 bits, so bit 63 alone is written as the lowest negative
// number. Each word has a space in front, which lets the text follow create$ directly. Bit 200 is
// bit 8 of word 3, since 3 * 64 + 8 = 200, and so gives 256 after three zero words.
TEST(BitsetText, SignedWordsOfTheWholeWidth) {
  // A vector made with 1 has a word even while no bit is set and is written as " 0", whereas a
  // default one has no words and gives an empty text.
  bit_vector empty(1);
  bit_vector five(1);
  five.set(0);
  five.set(2);
  bit_vector top(1);
  top.set(63);
  bit_vector second;
  second.set(64);
  // Sparse: only word 3 is stored, yet all four words are written.
  bit_vector sparse;
  sparse.set(200);
  // The set is held by reference. The temporary in the last row lives as long as the array,
  // because it is bound while the braces initialize the aggregate.
  const struct {
    const bit_vector& set;
    const char* text;
  } cases[] = {
      {empty, " 0"},
      {five, " 5"},
      {top, " -9223372036854775808"},
      {second, " 0 1"},
      {sparse, " 0 0 0 256"},
      {bit_vector(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rule::bitset_text(c.set), c.text);
}

// The backslash must be doubled before the quote gets its own; in the other order the backslash
// added for the quote would be doubled too and the string would end early.
TEST(ClipsStringLiteral, EscapesBackslashThenQuoteAndRefusesWhatClipsLoses) {
  EXPECT_EQ(rule::clips_string_literal("plain"), "\"plain\"");
  EXPECT_EQ(rule::clips_string_literal("a\\\"b"), "\"a\\\\\\\"b\"");
  EXPECT_EQ(rule::clips_string_literal("ends in \\"), "\"ends in \\\\\"");
  // The length is given because the constructor would otherwise stop at the NUL and the text would
  // be a plain "nul".
  EXPECT_EQ(rule::clips_string_literal(std::string("nul\0", 4)), std::nullopt);
  EXPECT_EQ(rule::clips_string_literal("back\bspace"), std::nullopt);
}

TEST_F(UserFunctions, LiteralsReadBackByteForByte) {
  // Slot n is there to detect a text that breaks out of its string. The first text below would
  // close the literal and set n to 5 if its backslash and quote were written unchanged.
  ASSERT_TRUE(env.build("(defclass holder (is-a USER) (role concrete) (slot s (type STRING)) (slot n (type INTEGER) (default 0)))"));
  for (const std::string text : {"\\\") (n 5", "\\", "x\\\\\"", "line\nfeed\ttab\r", "\xc3\xa9\xff", ""}) {
    const auto literal = rule::clips_string_literal(text);
    ASSERT_TRUE(literal);
    // The instance has the same name each time; CLIPS replaces the earlier one, so the slots read
    // next belong to the current text.
    ASSERT_NE(env.make_instance("([h] of holder (s " + *literal + "))"), nullptr) << text;
    EXPECT_EQ(eval("(send [h] get-s)"), text);
    EXPECT_EQ(eval("(send [h] get-n)"), "0") << "the text stayed inside its string";
  }
}

// An empty vector gives "(create$)", which CLIPS evaluates to a multifield of length zero.
std::string create(const std::vector<std::int64_t>& words) {
  std::string out = "(create$";
  for (auto w : words) out += " " + std::to_string(w);
  return out + ")";
}

// Writes a set the way CLIPS prints a multifield. The width comes from the caller because a
// bit_vector does not tell how many zero words the CLIPS value has at its end.
std::string words_text(const bit_vector& set, std::size_t width) {
  std::string out = "(";
  for (std::size_t i = 0; i < width; ++i) out += (i ? " " : "") + std::to_string(static_cast<std::int64_t>(set.word_at(i)));
  return out + ")";
}

// Builds each random set twice, as words for CLIPS and as a bit_vector, and expects the same
// answer from both sides.
TEST_F(UserFunctions, BitsetFunctionsAgreeWithBitVector) {
  // The seed is fixed and the standard defines the numbers of this generator, so a failing round
  // can be repeated.
  std::mt19937_64 random(20240611);
  const auto make = [&](std::vector<std::int64_t>& words, bit_vector& set) {
    // 0 to 4 words: lengths differ, empty sets occur; now and then 15 to 18, on both sides of
    // the width the functions read without allocating.
    words.assign(random() % 8 == 0 ? 15 + random() % 4 : random() % 5, 0);
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Sparse words, so that subsets and disjoint sets happen; bit 63 included.
      const int bits = static_cast<int>(random() % 4);
      for (int b = 0; b < bits; ++b) {
        // Half of the bits fall into the lowest four places of a word. With places drawn from all
        // 64 alone, two sets would seldom meet and the intersection tests would see mostly one
        // answer.
        const unsigned bit = random() % 2 == 0 ? static_cast<unsigned>(random() % 4) : static_cast<unsigned>(random() % 64);
        // The shift is done on an unsigned value and converted afterwards, so bit 63 becomes the
        // negative word that CLIPS uses for it. A bit drawn twice changes nothing.
        words[i] |= static_cast<std::int64_t>(std::uint64_t{1} << bit);
        set.set(i * 64 + bit);
      }
    }
  };
  const auto truth = [](bool b) { return std::string(b ? "TRUE" : "FALSE"); };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::int64_t> a, b;
    bit_vector sa, sb;
    make(a, sa);
    make(b, sb);
    // The text includes the closing parenthesis, so the calls below open one that this string
    // closes.
    const std::string args = " " + create(a) + " " + create(b) + ")";
    SCOPED_TRACE(args);
    EXPECT_EQ(eval("(bitset-empty " + create(a) + ")"), truth(sa.count() == 0));
    EXPECT_EQ(eval("(bitset-empty-intersection" + args), truth(sa.disjoint(sb)));
    EXPECT_EQ(eval("(bitset-non-empty-intersection" + args), truth(!sa.disjoint(sb)));
    EXPECT_EQ(eval("(bitset-subset" + args), truth(sa.is_subset_of(sb)));
    // The union keeps the length of the longer operand even where its last words are zero, so the
    // width is taken from the vectors and not from the sets.
    EXPECT_EQ(eval("(bitset-union" + args), words_text(sa | sb, std::max(a.size(), b.size())));
  }
  // The cases the random sets may miss.
  EXPECT_EQ(eval("(bitset-subset (create$) (create$))"), "TRUE");
  // The value 4 occurs in both sets, but as word 1 in the first and word 0 in the second, so they
  // share no bit.
  EXPECT_EQ(eval("(bitset-empty-intersection (create$ 0 4) (create$ 4))"), "TRUE");
  // The first words give 1 | 2 = 3, and the words the shorter operand lacks count as zero.
  EXPECT_EQ(eval("(bitset-union (create$ 1) (create$ 2 0 8))"), "(3 0 8)");
  // The words are read as bits and not as numbers: the lowest integer is bit 63 alone, and -1 has
  // all 64 bits set.
  EXPECT_EQ(eval("(bitset-subset (create$ -9223372036854775808) (create$ -1))"), "TRUE");
}

// Two kinds of refusal are kept apart. A multifield with a wrong element is reported by the
// function itself, which then answers FALSE, while a wrong count or argument type makes the whole
// evaluation fail.
TEST_F(UserFunctions, BitsetFunctionsRefuseWhatIsNotAWordSet) {
  log.clear();
  EXPECT_EQ(eval("(bitset-empty (create$ 1.5))"), "FALSE");
  EXPECT_TRUE(log.contains("expects multifields of INTEGER words"));
  // A missing argument or one that is no multifield is CLIPS's evaluation error.
  log.clear();
  EXPECT_EQ(eval("(bitset-subset (create$ 1))"), "<error>");
  EXPECT_TRUE(log.contains("CLIPS_werror: [ARGACCES4] Function bitset-subset expected exactly 2 argument(s)"));
  log.clear();
  EXPECT_EQ(eval("(bitset-empty 7)"), "<error>");
  EXPECT_TRUE(log.contains("CLIPS_werror: [ARGACCES5] Function bitset-empty expected argument #1 to be of type multifield"));
}

// A place is six numbers, of which the tests vary the first two. Seventeen significant digits
// bring a double back unchanged from its text.
std::string location(double lat, double lon) {
  char text[96];
  std::snprintf(text, sizeof text, "%.17g %.17g 0.0 0.0 0.0 0.0", lat, lon);
  return text;
}

// A failed evaluation becomes NaN, which compares unequal to everything, so the expectation of the
// caller fails instead of passing by chance.
double geodist(rule::clips_env& env, const std::string& args) {
  return std::stod(env.eval("(geodist " + args + ")").value_or("nan"));
}

// The pair 0, 0 means that a place is unknown. The distance is then 1e37, far above the 300 metres
// that a location condition allows, so an unknown place is not near anything.
TEST_F(UserFunctions, GeodistUnknownPlacesAndCounts) {
  EXPECT_EQ(geodist(env, location(0, 0) + " " + location(48.1, 11.5)), 1e37);
  EXPECT_EQ(geodist(env, location(48.1, 11.5) + " " + location(0, 0)), 1e37);
  EXPECT_EQ(geodist(env, location(48.1, 11.5) + " " + location(48.1, 11.5)), 0);
  // Latitude 0 alone is a place.
  EXPECT_GT(geodist(env, location(0, 10) + " " + location(0, 11)), 100000);
  log.clear();
  // Cutting the second place at its last space removes one number, which leaves 11 of the 12
  // arguments. A wrong count gives the same distance as an unknown place and adds a log line.
  EXPECT_EQ(geodist(env, location(1, 1) + " " + location(2, 2).substr(0, location(2, 2).rfind(' '))), 1e37);
  EXPECT_TRUE(log.logged("wrong number of arguments in geodist: 11, expected 12"));
}

// The expected value comes from a separate haversine computation with the same radius of 6371009
// metres, so python3 must be on the path of the test machine.
TEST_F(UserFunctions, GeodistAgreesWithPythonOnTheSameSphere) {
  const double lat1 = 52.516272, lon1 = 13.377722, lat2 = -33.856784, lon2 = 151.215297;
  char command[512];
  std::snprintf(command, sizeof command,
                "python3 -c 'from math import *\n"
                "p1,l1,p2,l2=map(radians,(%.17g,%.17g,%.17g,%.17g))\n"
                "a=sin((p2-p1)/2)**2+cos(p1)*cos(p2)*sin((l2-l1)/2)**2\n"
                "print(repr(2*atan2(sqrt(a),sqrt(1-a))*6371009))'",
                lat1, lon1, lat2, lon2);
  FILE* python = ::popen(command, "r");
  ASSERT_NE(python, nullptr);
  char out[64] = {};
  ASSERT_NE(std::fgets(out, sizeof out, python), nullptr);
  ASSERT_EQ(::pclose(python), 0);
  const double expected = std::stod(out);
  // The tolerance is relative to the distance, as the rounding error grows with it.
  EXPECT_NEAR(geodist(env, location(lat1, lon1) + " " + location(lat2, lon2)), expected, expected * 1e-12);
  // Calls the formula without CLIPS. If only the line above fails, the fault lies in passing the
  // arguments or the result.
  EXPECT_NEAR(rule::haversine_distance(lat1, lon1, lat2, lon2), expected, expected * 1e-12);
}

// The pattern has to cover the whole value, so "b" does not match "abc". A pattern that cannot be
// compiled also answers FALSE, and only the log line tells the two apart.
TEST_F(UserFunctions, MatchRegexIsAnchored) {
  const struct {
    const char* value;
    const char* pattern;
    const char* result;
    bool error;
  } cases[] = {
      {"abc", "b", "FALSE", false},
      {"abc", "a.c", "TRUE", false},
      {"Office Printer", "Office.*", "TRUE", false},
      {"abc", "(", "FALSE", true},
      {"abc", "[", "FALSE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    log.clear();
    EXPECT_EQ(eval(std::string("(match-regex \"") + c.value + "\" \"" + c.pattern + "\")"), c.result);
    const std::string line = std::string("regex syntax error in pattern \"") + c.pattern + "\"";
    std::size_t errors = 0;
    // Adds one for each matching line, so a bad pattern reported twice would fail as well.
    for (const auto& text : log.errors()) errors += text.find(line) != std::string::npos;
    EXPECT_EQ(errors, c.error ? 1u : 0u);
  }
}

TEST_F(UserFunctions, MatchRegexStaysPolynomialAndBounded) {
  // A backtracking matcher takes 2^40 steps here; the run loop must not stall on it.
  EXPECT_EQ(eval("(match-regex \"" + std::string(40, 'a') + "\" \"(a*)*b\")"), "FALSE");
  // This pattern can split the value in many ways too, but it has a match, so the matcher must
  // find the answer and not just give up on ambiguous patterns.
  EXPECT_EQ(eval("(match-regex \"" + std::string(40, 'a') + "\" \"(a|aa)*\")"), "TRUE");
  log.clear();
  // The pattern fits this value, so FALSE comes from the limit and not from the comparison. A rule
  // then treats the value as not matching.
  EXPECT_EQ(eval("(match-regex \"" + std::string(5000, 'a') + "\" \"a*\")"), "FALSE");
  EXPECT_TRUE(log.contains("regex match refused"));
}

// The functions the rules make their answers with: each instance holds what make-instance of
// the same slots would, and a call with other arguments makes nothing.
TEST_F(UserFunctions, MakeFunctionsMakeWhatMakeInstanceMakes) {
  for (const auto& text : rule::base_constructs()) ASSERT_TRUE(env.build(text)) << text;
  // Reads the first instance of the class that CLIPS finds, so the answer is certain only while
  // there is a single one.
  const auto slots_of = [&](const char* cls, const char* slot) {
    return eval("(send (nth$ 1 (find-all-instances ((?i " + std::string(cls) + ")) TRUE)) get-" + slot + ")");
  };
  ASSERT_NE(eval("(make-proposal [r] [q] [s] 7 \"Lab \\\"1\\\"\")"), "<error>");
  ASSERT_NE(eval("(make-block [r] [q] [s])"), "<error>");
  const struct {
    const char* cls;
    const char* slot;
    const char* value;
  } cases[] = {
      {"proposed-advertisement", "rule-id", "r"},  {"proposed-advertisement", "query-id", "q"},
      {"proposed-advertisement", "service-id", "s"}, {"proposed-advertisement", "service-oid", "7"},
      {"proposed-advertisement", "service-name", "Lab \"1\""}, {"rule-block", "rule-id", "r"},
      {"rule-block", "query-id", "q"},  {"rule-block", "service-id", "s"},
  };
  for (const auto& c : cases) EXPECT_EQ(slots_of(c.cls, c.slot), c.value) << c.cls << " " << c.slot;
  // The query for instances also returns those of subclasses, so the class itself is asked for.
  EXPECT_EQ(eval("(class (nth$ 1 (find-all-instances ((?i rule-block)) TRUE)))"), "rule-block");

  // One call has an argument too few and the next one too many. The counts afterwards must still
  // be 1, so a refused call leaves no instance behind.
  EXPECT_EQ(eval("(make-block [r] [q])"), "<error>");
  EXPECT_EQ(eval("(make-proposal [r] [q] [s] 7 \"Lab\" 8)"), "<error>");
  EXPECT_EQ(eval("(length$ (find-all-instances ((?i rule-block)) TRUE))"), "1");
  EXPECT_EQ(eval("(length$ (find-all-instances ((?i proposed-advertisement)) TRUE))"), "1");
  // No entity of either name: nothing is reported for the pair.
  EXPECT_EQ(take_results(), std::vector<std::string>{});
}

// A pair is advertised while it has a proposal and no block, whichever way they are made and
// deleted: reported once, when the counts settle, with the query's tag and the service's name
// and oid, taken back once with the same, and never for a pair whose entities were not there.
TEST_F(UserFunctions, PairsAreAdvertisedWhileProposedAndNotBlocked) {
  for (const auto& text : rule::base_constructs()) ASSERT_TRUE(env.build(text)) << text;
  ASSERT_NE(env.make_instance("([q] of query-entity (query-tag 3))"), nullptr);
  ASSERT_NE(env.make_instance("([s] of service-entity (service-name \"Lab\") (service-oid 7))"), nullptr);
  const auto count = [&](const char* cls) {
    return eval("(length$ (find-all-instances ((?i " + std::string(cls) + ")) TRUE))");
  };
  // Deletes an instance whose name the test does not know, which is the case for those made by the
  // make functions. With no instance left, the result is not TRUE and the caller fails.
  const auto delete_first = [&](const char* cls) {
    return eval("(send (nth$ 1 (find-all-instances ((?i " + std::string(cls) + ")) TRUE)) delete)");
  };
  const std::vector<std::string> added{"add 3 Lab 7"}, removed{"remove 3 Lab 7"}, none{};
  // The steps build on each other and must keep their order. The pair goes to two proposals, then
  // to one and two blocks, back to no block and at last to no proposal. A report comes only when
  // the pair starts or stops having a proposal without a block, so a second proposal or a second
  // block is silent.
  const struct {
    const char* what;
    std::string expression;
    std::vector<std::string> heard;
    const char* has_results;
  } steps[] = {
      {"a proposal by the function", "(make-proposal [r] [q] [s] 7 \"Lab\")", added, "TRUE"},
      {"a second proposal of the pair", "(make-instance [p2] of proposed-advertisement (query-id [q]) (service-id [s]))",
       none, "TRUE"},
      {"a block by the function", "(make-block [r] [q] [s])", removed, "FALSE"},
      {"a second block", "(make-instance [b2] of rule-block (query-id [q]) (service-id [s]))", none, "FALSE"},
      {"one block deleted", "(send [b2] delete)", none, "FALSE"},
      {"the last block deleted", "", added, "TRUE"},
      {"one proposal deleted", "(send [p2] delete)", none, "TRUE"},
      {"the last proposal deleted", "", removed, "FALSE"},
      {"a proposal of a service that is not there",
       "(make-instance [p4] of proposed-advertisement (query-id [q]) (service-id [gone]))", none, "FALSE"},
      {"a proposal of a query that is not there", "(make-instance [p3] of proposed-advertisement (query-id [other]) (service-id [s]))",
       none, "FALSE"},
      {"counts that never went up", "(note-proposal [q] [s] -1)", none, "FALSE"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    const std::string& expression = st.expression;
    // An empty expression means deleting the first remaining instance, and the wording of the step
    // selects the class: "block" in it stands for rule-block, otherwise a proposal is deleted.
    // Rewording a step can therefore change what it does.
    if (expression.empty()) {
      ASSERT_EQ(delete_first(std::string(st.what).find("block") != std::string::npos ? "rule-block"
                                                                                      : "proposed-advertisement"),
                "TRUE");
    } else {
      ASSERT_NE(eval(expression), "<error>");
    }
    EXPECT_EQ(take_results(), std::vector<std::string>{}) << "nothing before the counts settle";
    env.settle();
    EXPECT_EQ(take_results(), st.heard);
    EXPECT_EQ(eval("(has-results [q])"), st.has_results);
  }
  EXPECT_EQ(count("rule-block"), "0");
  // Two proposals still exist here, but each names an entity that is missing, so they do not count
  // as advertised. The proposal made next must be advertised at the first attempt, which also
  // shows that the earlier -1 did not leave the pair below zero.
  EXPECT_EQ(env.advertised_count(), 0u);
  // A pair advertised when the environment is reset is taken back with it.
  ASSERT_NE(eval("(make-proposal [r] [q] [s] 7 \"Lab\")"), "<error>");
  // has-results settles first.
  EXPECT_EQ(eval("(has-results [q])"), "TRUE");
  EXPECT_EQ(env.advertised_count(), 1u);
  EXPECT_EQ(take_results(), added);
  // No settle call follows: the reset reports the removal itself. It also deletes the entities, so
  // the service and the query have to be made again below.
  env.reset();
  EXPECT_EQ(take_results(), removed);
  EXPECT_EQ(env.advertised_count(), 0u);
  // A query made again under the same name is answered with its own tag.
  ASSERT_NE(env.make_instance("([s] of service-entity (service-name \"Lab\") (service-oid 7))"), nullptr);
  for (const char* tag : {"4", "5"}) {
    SCOPED_TRACE(tag);
    ASSERT_NE(env.make_instance("([q] of query-entity (query-tag " + std::string(tag) + "))"), nullptr);
    ASSERT_NE(eval("(make-instance [p] of proposed-advertisement (query-id [q]) (service-id [s]))"), "<error>");
    env.settle();
    EXPECT_EQ(take_results(), std::vector<std::string>{"add " + std::string(tag) + " Lab 7"});
    // The proposal and the query are both gone before the counts settle, yet the removal must
    // carry the old tag. It therefore has to come from what was advertised and not from the query
    // instance.
    ASSERT_EQ(eval("(send [p] delete)"), "TRUE");
    ASSERT_EQ(eval("(send [q] delete)"), "TRUE");
    env.settle();
    EXPECT_EQ(take_results(), std::vector<std::string>{"remove " + std::string(tag) + " Lab 7"});
  }
  // The message after the check is evaluated only when it fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

}  // namespace
