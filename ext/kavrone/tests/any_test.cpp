/*
 * Exercises the dynamic value kavrone::any through its public interface: how construction picks a
 * kind, how reads and writes may change it in place, and what copies, moves and assignments do to
 * the payload. Constness decides much of the behaviour, since non-const subscripts, integer reads
 * of strings and to_blob can replace the payload, while the const forms leave the value alone.
 * Many tests walk a table of rows and use SCOPED_TRACE to name the row that failed. The C library
 * is the reference for reading integers and printing reals. Expected values are mostly compared
 * with the type's own operator==, so a failure in the equality test casts doubt on the rest.
 */
#include "kavrone/any.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kavrone {
// Readable failure messages: the kind and the text form.
void PrintTo(const any& value, std::ostream* os) {
  *os << value.type() << "(" << value.to_string() << ", size " << value.size() << ")";
}
}  // namespace kavrone

namespace {

using kavrone::any;
using kavrone::buffer;
using type_t = kavrone::any::type_t;

// Every message and stored object moves through vectors of values: a throwing move would
// make every growth copy the whole tree.
static_assert(std::is_nothrow_move_constructible_v<any>);
// Inserting or erasing in the middle of a vector shifts elements by assignment, so that must not
// throw either.
static_assert(std::is_nothrow_move_assignable_v<any>);

// Goes through the stream inserter, so it also works for numbers that are no enumerator, as the
// inserter test relies on.
std::string name_of(type_t kind) {
  std::ostringstream os;
  os << kind;
  return os.str();
}

TEST(AnyTest, ConstructionGivesTheKindOfThePlainType) {
  // The size counts characters, bytes or elements, so null, booleans and numbers expect 0. Arrays
  // and objects have no text form here and expect an empty string.
  struct row {
    any value;
    type_t kind;
    std::size_t size;
    std::string text;
  };
  const row rows[] = {
      {any(), type_t::null, 0, ""},
      {any(true), type_t::boolean, 0, "true"},
      {any(false), type_t::boolean, 0, "false"},
      {any(std::int8_t{-5}), type_t::integer, 0, "-5"},   // sign-extended
      {any(std::uint8_t{255}), type_t::integer, 0, "255"},  // zero-extended
      {any('A'), type_t::integer, 0, "65"},
      {any(std::numeric_limits<std::int64_t>::min()), type_t::integer, 0, "-9223372036854775808"},
      // Above the signed range: stored bit for bit, printed signed.
      {any(std::numeric_limits<std::uint64_t>::max()), type_t::integer, 0, "-1"},
      {any(1.5f), type_t::real, 0, "1.500000"},
      {any(0.5), type_t::real, 0, "0.500000"},
      {any("abc"), type_t::string, 3, "abc"},
      {any(std::string("a\0b", 3)), type_t::string, 3, std::string("a\0b", 3)},
      {any(std::string_view("xy")), type_t::string, 2, "xy"},
      {any(static_cast<const char*>(nullptr)), type_t::string, 0, ""},
      {any(buffer(std::string_view("hi"))), type_t::blob, 2, "aGk="},
      {any(std::vector<std::string>{"a", "b"}), type_t::array, 2, ""},
      {any(std::vector<std::string>{}), type_t::array, 0, ""},
      {any::array(), type_t::array, 0, ""},
      {any::object(), type_t::object, 0, ""},
  };
  for (const auto& r : rows) {
    // The printer defined above is found through the namespace of any, so the trace shows kind,
    // text and size.
    SCOPED_TRACE(::testing::PrintToString(r.value));
    EXPECT_EQ(r.value.type(), r.kind);
    EXPECT_EQ(r.value.size(), r.size);
    EXPECT_EQ(r.value.to_string(), r.text);
    // Each predicate adds 0 or 1. A sum of 1 shows that exactly one kind test matches, so no two
    // kinds overlap, such as integer with real or string with blob.
    const int tests = r.value.is_null() + r.value.is_bool() + r.value.is_integer() + r.value.is_real() +
                      r.value.is_string() + r.value.is_blob() + r.value.is_array() + r.value.is_object();
    EXPECT_EQ(tests, 1);
  }
  // All 64 bits are set: read unsigned that is 2^64 - 1, read signed it is -1. Neither accessor
  // loses a bit.
  const any big(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(big.to_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(big.to_int64(), -1);
  EXPECT_EQ(any(std::vector<std::string>{"a", "b"})[1], "b");
}

TEST(AnyTest, ListConstructorDeducesArrayOrObject) {
  // A list becomes an object when its items are all two-item lists that begin with a string; plain
  // strings do not qualify, so this stays an array.
  const any strings{"a", "b", "c"};
  ASSERT_TRUE(strings.is_array());
  EXPECT_EQ(strings.size(), 3u);
  EXPECT_EQ(strings[2], "c");

  const any pairs{{"a", 7}, {"b", 8}, {"c", 9}};
  ASSERT_TRUE(pairs.is_object());
  EXPECT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs["b"], 8);

  // The empty list is spelled out because any{} would call the default constructor and give null
  // instead of an array.
  EXPECT_TRUE(any(std::initializer_list<any>{}).is_array());
  EXPECT_EQ(any(std::initializer_list<any>{}).size(), 0u);

  const any duplicate{{"a", 1}, {"a", 2}};  // the first pair wins
  ASSERT_TRUE(duplicate.is_object());
  EXPECT_EQ(duplicate.size(), 1u);
  EXPECT_EQ(duplicate["a"], 1);

  // One item that is not a pair is enough to keep the whole list an array, and {"a", 1} then stays
  // an ordinary two-element array.
  const any mixed{{"a", 1}, 2};
  ASSERT_TRUE(mixed.is_array());
  EXPECT_TRUE(mixed[0].is_array());
  // The first item of a pair has to be a string, since it becomes the member name.
  const any number_first{{1, "a"}};
  ASSERT_TRUE(number_first.is_array());
  EXPECT_EQ(number_first[0][1], "a");
  const any three{{"a", 1, 2}};
  EXPECT_TRUE(three.is_array());

  // Each inner list consists of pairs and becomes an object. Those two objects are not pairs
  // themselves, so the outer list is an array.
  const any nested{{{"a", 7}, {"b", 8}, {"c", 9}}, {{"a", 10}, {"b", 11}, {"c", 12}}};
  ASSERT_TRUE(nested.is_array());
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_TRUE(nested[0].is_object());
  EXPECT_EQ(nested[0]["b"], 8);
  EXPECT_EQ(nested[1]["c"], 12);

  // Deduction works from the inside out: {{"inner", true}} is already an object when it becomes
  // the second item of the pair named "outer".
  const any member_object{{"outer", {{"inner", true}}}};
  EXPECT_EQ(member_object["outer"]["inner"], true);

  // Braces mean a list even around one value, unless that value is itself an any: clang
  // reads that as a copy, GCC as a one-element array. Such an array is made from an array_t,
  // and a copy with parentheses or "=".
  const any one_number{7}, one_text{"a"};
  EXPECT_EQ(one_number[0], 7);
  EXPECT_EQ(one_text[0], "a");
  const any listed(any::array_t{pairs});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], pairs);
  const any copied(pairs);
  EXPECT_EQ(copied, pairs);
}

TEST(AnyTest, AccessorsAreStrict) {
  const any one(1), three(3), big(std::int64_t{4294967297}), three_hundred(300), t(true), real(2.5), text("true");
  EXPECT_FALSE(one.to_bool());
  EXPECT_FALSE(text.to_bool());
  EXPECT_TRUE(t.to_bool());
  // Integers and reals are not converted into each other: the wrong accessor returns zero, so 3
  // reads as 0.0 and 2.5 reads as 0.
  EXPECT_EQ(three.to_real(), 0.0);
  EXPECT_EQ(real.to_real(), 2.5);
  EXPECT_EQ(real.to_int64(), 0);
  EXPECT_EQ(t.to_int32(), 0);
  // Narrow accessors keep the low bits. 4294967297 is 2^32 + 1 and gives 1, 300 is 256 + 44 and
  // gives 44, and 70000 is 65536 + 4464 and gives 4464.
  EXPECT_EQ(big.to_uint32(), 1u);
  EXPECT_EQ(big.to_int32(), 1);
  EXPECT_EQ(three_hundred.to_uint8(), 44u);
  EXPECT_EQ(any(70000).to_uint16(), 4464u);
  EXPECT_EQ(any(-1).to_uint32(), 0xffffffffu);
  // Only bit 31 is set, which is the sign bit once the value is cut to 32 bits, hence the minimum.
  EXPECT_EQ(any(std::int64_t{0x80000000}).to_int32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(any("5").to_int32(), 0);  // only to_int64/to_uint64 read strings

  const any null_value;
  EXPECT_FALSE(null_value.to_bool());
  EXPECT_EQ(null_value.to_int64(), 0);
  EXPECT_EQ(null_value.to_string(), "");
  EXPECT_EQ(null_value.text(), "");
  EXPECT_EQ(null_value.bytes().size(), 0u);
}

TEST(AnyTest, StringsConvertToIntegersInPlace) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  // A row that does not convert expects the read to return 0 and the string to stay as it was.
  struct row {
    std::string text;
    bool converts;
    std::uint64_t value;  // bit pattern of the result
  };
  // The rows at the limits differ by one: 9223372036854775807 still fits, while
  // 9223372036854775808 fails as a whole and gives 0, not the nearest value that fits.
  const row signed_rows[] = {
      {"-7", true, static_cast<std::uint64_t>(-7)},
      {"  \t+42", true, 42},
      {"12abc", true, 12},
      {"-9223372036854775808", true, 0x8000000000000000u},
      {"9223372036854775807", true, 0x7fffffffffffffffu},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" - 1", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const auto& r : signed_rows) {
    SCOPED_TRACE(r.text);
    const any as_const(r.text);
    EXPECT_EQ(static_cast<std::uint64_t>(as_const.to_int64()), r.value);
    EXPECT_TRUE(as_const.is_string());  // a const value is read, never changed

    // On a non-const value a successful read also replaces the payload: "12abc" returns 12 and
    // leaves the integer 12, with the trailing letters gone.
    any v(r.text);
    EXPECT_EQ(static_cast<std::uint64_t>(v.to_int64()), r.value);
    if (r.converts) {
      EXPECT_TRUE(v.is_integer());
      EXPECT_EQ(v, static_cast<std::int64_t>(r.value));
    } else {
      // After a failed read the text is still there, so a caller can tell a real 0 from a failure
      // by the kind.
      EXPECT_EQ(v, r.text);
    }
  }

  // A minus sign is accepted and negates modulo 2^64: "-1" gives 2^64 - 1, and
  // "-18446744073709551615" wraps round to 1.
  const row unsigned_rows[] = {
      {"42", true, 42},
      {"12abc", true, 12},
      {"-1", true, u64max},
      {"18446744073709551615", true, u64max},
      {"-18446744073709551615", true, 1},
      {"18446744073709551616", false, 0},
      {"abc", false, 0},
      {"+", false, 0},
  };
  for (const auto& r : unsigned_rows) {
    SCOPED_TRACE(r.text);
    any v(r.text);
    EXPECT_EQ(v.to_uint64(), r.value);
    EXPECT_EQ(v.is_integer(), r.converts);
    if (r.converts) {
      // This second read meets an integer, not a string. It shows that a value above the signed
      // range survives being stored bit for bit.
      EXPECT_EQ(v.to_uint64(), r.value);  // reads back unchanged
    }
  }
}

// The C library's strtoll/strtoull read decimal text the same way: white space, one sign,
// digits, and a failure on overflow or when there are no digits.
TEST(AnyTest, IntegerReadingAgreesWithTheCLibrary) {
  // The fixed seed makes each run produce the same texts, so a failure can be repeated.
  std::mt19937_64 random(7);
  // Joined at random, the pieces give doubled and misplaced signs, leading zeros, and numbers
  // exactly at or one past the limits of both integer types.
  const std::string pieces[] = {"", " ", "\t", "+", "-", "0", "1", "9", "18446744073709551615",
                                "18446744073709551616", "9223372036854775807", "9223372036854775808",
                                "x", "00", "42"};
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    // k starts between 0 and 3 and counts down to 0, so one to four pieces are joined. An empty
    // text is still possible because one piece is empty.
    for (int k = random() % 4; k >= 0; --k) text += pieces[random() % std::size(pieces)];
    SCOPED_TRACE("\"" + text + "\"");

    char* end = nullptr;
    // The C library sets errno on overflow but does not clear it on success, so a stale value
    // would make a good number look like a failure.
    errno = 0;
    const long long s = std::strtoll(text.c_str(), &end, 10);
    // An end pointer still at the start means no digits were read. On overflow strtoll returns the
    // nearest limit, whereas any returns 0, which is why the expected value depends on this flag.
    const bool s_ok = end != text.c_str() && errno == 0;
    any sv(text);
    EXPECT_EQ(sv.to_int64(), s_ok ? s : 0);
    EXPECT_EQ(sv.is_integer(), s_ok);

    errno = 0;
    const unsigned long long u = std::strtoull(text.c_str(), &end, 10);
    const bool u_ok = end != text.c_str() && errno == 0;
    // A second value is needed: after a successful to_int64 the first one holds an integer and
    // would no longer test the reading of a string.
    any uv(text);
    EXPECT_EQ(uv.to_uint64(), u_ok ? u : 0);
    EXPECT_EQ(uv.is_integer(), u_ok);
  }
}

// "%f" of the C library is the reference for the text of a real.
TEST(AnyTest, RealTextMatchesPrintfFixed) {
  // Chosen for the edges of six-decimal output: a negative zero, -1e-7 that rounds to zero but
  // keeps its sign, 0.0000005 and 0.0000015 next to a rounding tie, very long numbers, infinities
  // and NaN.
  std::vector<double> values = {0.0,     -0.0,    0.5,     1.0 / 3, -2.25,   1e20, 1e300, -1e-7, 5e-324,
                                0.0000005, 0.0000015, std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> exponent(-30, 30);
  // Drawing the exponent instead of the number spreads the samples evenly over magnitudes from
  // 1e-30 to 1e30. Odd indexes are negative.
  for (int i = 0; i < 500; ++i) values.push_back(std::pow(10.0, exponent(random)) * (i % 2 ? -1 : 1));
  for (double d : values) {
    // The largest double has 309 digits before the point. With a sign, the point, six decimals and
    // the terminator that makes 318 bytes, so nothing is cut off.
    char expected[512];
    std::snprintf(expected, sizeof expected, "%f", d);
    // Texts are compared, so NaN can be checked as well, although it is not equal to itself as a
    // number.
    EXPECT_EQ(any(d).to_string(), expected) << d;
  }
}

TEST(AnyTest, StringDecodesToBlobInPlace) {
  any v("aGk=");
  // The text is Base64 for the two bytes 0x68 and 0x69. The call replaces the string by the
  // decoded blob and returns a pointer into it.
  const std::uint8_t* bytes = v.to_blob();
  ASSERT_NE(bytes, nullptr);
  EXPECT_TRUE(v.is_blob());
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(bytes[0], 0x68);
  EXPECT_EQ(bytes[1], 0x69);
  EXPECT_EQ(v.to_string(), "aGk=");
  EXPECT_EQ(v.to_blob(), bytes);  // already a blob: the same bytes

  // Elements of an initializer list are const, so each is copied to be able to call the non-const
  // to_blob. Kinds without bytes return a null pointer and must stay unchanged.
  for (any other : {any(), any(5), any(1.0), any::array(), any::object()}) {
    const any before = other;
    EXPECT_EQ(other.to_blob(), nullptr);
    EXPECT_EQ(other, before);
  }
  any empty("");
  // A null pointer alone does not mean that decoding failed: this value did become a blob, of size
  // 0. The kind tells the two cases apart.
  EXPECT_EQ(empty.to_blob(), nullptr);
  EXPECT_TRUE(empty.is_blob());
  EXPECT_EQ(empty.size(), 0u);
}

TEST(AnyTest, WritingSubscriptsCoerceAndConstOnesNeverChange) {
  any v(5);
  const any& as_const = v;
  // Comparing addresses shows that a const subscript hands out the shared null and does not build
  // a temporary or an entry.
  EXPECT_EQ(&as_const["a"], &any::null());
  EXPECT_EQ(&as_const[0], &any::null());
  EXPECT_EQ(v, 5);

  // The same subscript on the non-const value throws away the 5, makes an object and inserts a
  // null member. Merely looking up a key this way therefore changes the value.
  EXPECT_TRUE(v["a"].is_null());
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), 1u);
  EXPECT_TRUE(v.is_member("a"));
  EXPECT_FALSE(v.is_member("b"));
  EXPECT_FALSE(any("a").is_member("a"));
  const std::string key = "b";
  v[key] = 2;
  v[std::string("c")] = 3;
  v[std::string_view("d")] = 4;
  EXPECT_EQ(as_const[key], 2);
  EXPECT_EQ(as_const[std::string_view("c")], 3);
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(&as_const["missing"], &any::null());
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(as_const["A"], any());  // keys are case-sensitive

  any list = any::array();
  // std::as_const selects the reading overload, for which an index past the end or below zero is
  // no error.
  EXPECT_EQ(&std::as_const(list)[3], &any::null());
  EXPECT_EQ(&std::as_const(list)[-1], &any::null());
  // Writing at index 3 grows the empty array to four elements, and the gap is filled with nulls.
  list[3] = "x";
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list[0].is_null() && list[1].is_null() && list[2].is_null());
  EXPECT_EQ(list[3], "x");
  // An index no array can reach is a clear error, never a wrapped-around resize.
  EXPECT_THROW(list[std::numeric_limits<std::size_t>::max()], std::length_error);
  // A negative index is refused in the same way, and the size check below shows that the failed
  // calls left the array as it was.
  EXPECT_THROW(list[-1], std::length_error);
  EXPECT_EQ(list.size(), 4u);

  any object{{"a", 1}};
  object[0] = true;  // an object indexed by position becomes an array
  ASSERT_TRUE(object.is_array());
  EXPECT_EQ(object.size(), 1u);

  any text("y");
  // The old text is discarded, not kept as a first element, so the size is 1 afterwards.
  text.push_back("x");
  ASSERT_TRUE(text.is_array());
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0], "x");
  text.push_back(any{{"k", 1}});
  text.push_back(std::vector<std::string>{"p"});
  EXPECT_EQ(text[1]["k"], 1);
  EXPECT_EQ(text[2][0], "p");
}

// Callers may hold a reference to a member while adding others. Both a direct and a nested member
// are held here, and their addresses must not change as the object grows.
TEST(AnyTest, MemberReferencesSurviveInsertions) {
  any v = any::object();
  any& first = v["first"];
  first = "kept";
  any* nested = &v["nested"]["deep"];
  *nested = 1;
  for (int i = 0; i < 5000; ++i) v[std::to_string(i)] = i;  // many rehashes
  EXPECT_EQ(first, "kept");
  EXPECT_EQ(*nested, 1);
  EXPECT_EQ(&v["first"], &first);
}

TEST(AnyTest, MembersAreIterableAndWritableInPlace) {
  any v{{"a", 1}, {"b", 2}, {"c", 3}};
  std::int64_t sum = 0;
  for (auto& [key, value] : v.members()) {
    // The number is read before it is overwritten with the key, so the sum is 1 + 2 + 3 and each
    // member ends up holding its own name.
    sum += value.to_int64();
    value = key;
  }
  EXPECT_EQ(sum, 6);
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the commas
  // inside the braces.
  EXPECT_EQ(v, (any{{"a", "a"}, {"b", "b"}, {"c", "c"}}));

  const any& as_const = v;
  int seen = 0;
  for (const auto& member : as_const.members()) seen += member.second.is_string();
  EXPECT_EQ(seen, 3);

  // Iteration never changes the kind.
  any list{1, 2};
  // Unlike a writing subscript, asking an array for its members gives an empty range and does not
  // turn it into an object.
  EXPECT_TRUE(list.members().empty());
  EXPECT_TRUE(list.is_array());
  EXPECT_TRUE(std::as_const(list).members().empty());
  any moved_out = any::object();
  moved_out["x"] = 1;
  any taker(std::move(moved_out));
  EXPECT_TRUE(moved_out.members().empty());

  std::int64_t total = 0;
  for (any& e : list) {
    total += e.to_int64();
    e = 0;
  }
  EXPECT_EQ(total, 3);
  EXPECT_EQ(list, (any{0, 0}));
  int visits = 0;
  for (const any& e : std::as_const(v)) visits += !e.is_null();  // objects have no elements
  EXPECT_EQ(visits, 0);
}

TEST(AnyTest, EqualityIsDeepAndKindStrict) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct row {
    any a, b;
    bool equal;
  };
  // Kinds are compared before contents, so 1, 1.0 and "1" all differ. The order of members does
  // not matter but the order of elements does, and a member holding null is not the same as a
  // missing one.
  const row rows[] = {
      {any(), any(), true},
      {any(1), any(1.0), false},
      {any("1"), any(1), false},
      {any(false), any(0), false},
      {any(), any(0), false},
      {any(0.0), any(-0.0), true},
      {any(nan), any(nan), false},
      {any(std::uint64_t{0xffffffffffffffffu}), any(-1), true},
      {any("ab"), any("abc"), false},
      {any(buffer(std::string_view("ab"))), any(buffer(std::string_view("ab"))), true},
      {any(buffer(std::string_view("ab"))), any("ab"), false},
      {any::array(), any::object(), false},
      {any{1, 2}, any{2, 1}, false},
      {any{1, 2}, any{1, 2, 3}, false},
      {any{{"a", 1}, {"b", {1, "x"}}}, any{{"b", {1, "x"}}, {"a", 1}}, true},
      {any{{"a", 1}, {"b", 2}}, any{{"a", 1}, {"c", 2}}, false},
      {any{{"a", 1}}, any{{"a", 1.0}}, false},
      {any{{"a", any()}}, any::object(), false},
      {any(any::array_t{any{nan}}), any(any::array_t{any{nan}}), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.a) + " vs " + ::testing::PrintToString(r.b));
    // Both directions are tried to show that the relation is symmetric, and != has to be the exact
    // opposite even for NaN.
    EXPECT_EQ(r.a == r.b, r.equal);
    EXPECT_EQ(r.b == r.a, r.equal);
    EXPECT_EQ(r.a != r.b, !r.equal);
  }

  const any n(nan);
  EXPECT_TRUE(n == n);  // the very same value
  const any copy = n;
  EXPECT_FALSE(copy == n);

  // Blobs compare their bytes, whatever their capacity.
  buffer roomy(std::string_view("ab"));
  roomy.capacity(64);
  EXPECT_EQ(any(std::move(roomy)), any(buffer(std::string_view("ab"))));

  // Plain values compare as the value they construct.
  EXPECT_TRUE(any(7) == 7);
  EXPECT_TRUE(7 == any(7));
  EXPECT_FALSE(any(7.0) == 7);
  EXPECT_FALSE(any("7") == 7);
  EXPECT_TRUE(any(7.5) == 7.5);
  EXPECT_TRUE(any("abc") == "abc");
  EXPECT_TRUE(any("abc") == std::string("abc"));
  EXPECT_FALSE(any("abc") != std::string_view("abc"));
  // The bool constructs a boolean value, not the integer 1, so the kinds differ.
  EXPECT_FALSE(any(1) == true);
  EXPECT_TRUE(any(true) == true);
  EXPECT_TRUE(any(-1) == std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE((any{"a", "b"}) == (std::vector<std::string>{"a", "b"}));
}

TEST(AnyTest, CopiesAreDeepAndMovesLeaveTheKindEmpty) {
  any source{{"list", {1, 2, {{"deep", "x"}}}}, {"text", "abc"}};
  any copy = source;
  // The write goes through an object, an array and another object. If any of these levels were
  // shared, the source would change too.
  copy["list"][2]["deep"] = "changed";
  copy["text"] = "changed";
  EXPECT_EQ(source["list"][2]["deep"], "x");
  EXPECT_EQ(source["text"], "abc");

  // Strings, blobs, arrays and objects keep their kind but lose their content when moved from,
  // while null, booleans and numbers keep their value.
  struct row {
    any value;
    any after_move;
  };
  const row rows[] = {
      {any("text"), any("")},
      {any(41), any(41)},
      {any(true), any(true)},
      {any(2.5), any(2.5)},
      {any{1, 2}, any::array()},
      {any{{"a", 1}}, any::object()},
      {any(buffer(std::string_view("xyz"))), any(buffer())},
      {any(), any()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.value));
    any constructed_from = r.value;
    any target(std::move(constructed_from));
    EXPECT_EQ(target, r.value);
    EXPECT_EQ(constructed_from, r.after_move);
    EXPECT_EQ(constructed_from.type(), r.value.type());

    any assigned_from = r.value;
    // The target starts as an integer, so most rows also make the move assignment change the kind.
    any assigned(3);
    assigned = std::move(assigned_from);
    EXPECT_EQ(assigned, r.value);
    EXPECT_EQ(assigned_from, r.after_move);

    // A moved-from value is fully usable: copied, written, compared, destroyed.
    any again = constructed_from;
    // push_back turns whatever kind was left into an array. A moved-from array is already empty,
    // so the size is 1 for every row.
    again.push_back(1);
    EXPECT_EQ(again.size(), 1u);
  }
}

// Short strings live inside the value and longer ones on the heap (pooled up to a size):
// every pair of lengths around those limits copies, moves, assigns, shrinks into its own
// storage and sanitizes alike, embedded NUL bytes included.
TEST(AnyTest, StringsKeepTheirBytesAcrossTheInlineLimit) {
  const std::size_t lengths[] = {0, 1, 15, 16, 29, 30, 31, 32, 100, 511, 512, 513, 4000};
  // The cycle of 23 characters makes shifted or cut copies visible, and the NUL in the middle
  // catches code that measures length as for a C string. Seeds 'a' and 'A' keep old and new
  // letters apart.
  auto text_of = [](std::size_t n, char seed) {
    std::string t(n, seed);
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>(seed + i % 23);
    if (n > 3) t[n / 2] = '\0';
    return t;
  };
  for (const std::size_t from : lengths) {
    for (const std::size_t to : lengths) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      const std::string a = text_of(from, 'a');
      const std::string b = text_of(to, 'A');
      any v(a);
      EXPECT_EQ(v.size(), from);
      EXPECT_EQ(v, a);
      any copy = v;
      any moved(std::move(copy));
      EXPECT_EQ(moved, a);
      EXPECT_EQ(copy, "");
      v = b;
      EXPECT_EQ(v, b);
      EXPECT_EQ(v.to_string(), b);
      // The source bytes belong to the string being replaced, so they must be read before they are
      // overwritten or released. For 100 characters the first 33 are dropped and the remaining 67
      // move to the front.
      v = v.text().substr(to / 3);  // a view into its own storage
      EXPECT_EQ(v, b.substr(to / 3));
      moved = std::move(v);
      EXPECT_EQ(moved, b.substr(to / 3));
      any target = 7;
      target = moved;
      EXPECT_EQ(target, moved);
    }
    any dirty(std::string(from, '"'));
    dirty.sanitize();
    EXPECT_EQ(dirty, std::string(from, '_'));
  }
  // Base64 text decodes in place from either storage.
  for (const std::size_t n : {3u, 22u, 23u, 90u}) {
    const buffer bytes(std::string_view(text_of(n, 'x')));
    any encoded(bytes.to_base64());
    ASSERT_NE(encoded.to_blob(), nullptr);
    EXPECT_EQ(encoded.bytes(), bytes);
  }
}

TEST(AnyTest, BlobsCopyIntoOwnedStorageOfTheirSize) {
  static int releases = 0;
  // The counter is static because the callback captures nothing. Resetting it keeps the test
  // correct when it is repeated within one process.
  releases = 0;
  static std::uint8_t storage[16] = {'a', 'b', 'c'};
  {
    buffer wrapped(storage, 3, sizeof storage, [](std::uint8_t*) { ++releases; });
    any taken(std::move(wrapped));  // handed over as it is: the callback still owns the storage
    // The same address proves that moving the buffer in took over its storage without copying the
    // bytes.
    EXPECT_EQ(taken.to_blob(), storage);

    any copy = taken;
    EXPECT_NE(copy.bytes().data(), storage);
    // A copy allocates for the 3 bytes in use, not for the 16 the source has room for.
    EXPECT_EQ(copy.bytes().capacity(), 3u);
    EXPECT_EQ(copy, taken);
    copy.to_blob()[0] = 'z';
    EXPECT_EQ(storage[0], 'a');

    const buffer roomy(storage, 3, 10);
    any copied_in(roomy);
    EXPECT_EQ(copied_in.bytes().capacity(), 3u);
    // The copies own storage of their own, and the value that took the buffer over is still alive,
    // so nothing has been released yet.
    EXPECT_EQ(releases, 0);
  }
  EXPECT_EQ(releases, 1);  // only the value that took the buffer over let go of it
}

// Assigning a value from inside itself must copy or take the source out before the old
// payload is released (ASan reports the use after free otherwise).
TEST(AnyTest, AssignmentFromInsideItselfIsSafe) {
  const any tree{{"x", {{"y", {1, "two", {{"z", 3.5}}}}}}, {"s", "a long string well past any small buffer"}};

  any v = tree;
  any& same = v;  // through a reference, as generic code meets it
  v = same;
  EXPECT_EQ(v, tree);
  // Self-move has to keep the content, which is more than the standard containers promise for
  // their own move assignment.
  v = std::move(same);
  EXPECT_EQ(v, tree);
  v.swap(v);
  EXPECT_EQ(v, tree);

  // The source is a member of the payload being replaced, and each of the next steps goes one
  // level deeper into the tree in the same way.
  v = v["x"];
  EXPECT_EQ(v, tree["x"]);
  v = tree;
  v = std::move(v["x"]["y"]);
  EXPECT_EQ(v, tree["x"]["y"]);
  v = v[2];
  EXPECT_EQ(v, (any{{"z", 3.5}}));
  v = std::move(v["z"]);
  EXPECT_EQ(v, 3.5);

  v = tree;
  // The member receives the old tree, including the old "x", so the result is one level deeper and
  // does not contain itself.
  v["x"] = v;  // a copy of the whole value, made before the member changes
  EXPECT_EQ(v["x"], tree);
  EXPECT_EQ(v["s"], tree["s"]);

  v = tree;
  v = v["s"].text();  // a view into a member's own string
  EXPECT_EQ(v, tree["s"]);
  // Characters 2 to 5 of "a long string" are "long".
  v = v.text().substr(2, 4);  // a view into the value's own string
  EXPECT_EQ(v, "long");
  v = tree;
  v = v["s"].to_string();
  EXPECT_EQ(v, tree["s"]);

  v = tree;
  v.push_back(v["s"]);  // coercion releases the member the argument came from
  ASSERT_TRUE(v.is_array());
  EXPECT_EQ(v[0], tree["s"]);
  v = tree;
  v.push_back(std::move(v["x"]));
  EXPECT_EQ(v[0], tree["x"]);
  // With x for the moved member, v is [x]. Pushing a copy of itself gives [x, [x]], and pushing
  // its first element gives [x, [x], x], so v[1][0] and v[2] both equal x.
  v.push_back(v);
  v.push_back(v[0]);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1][0], tree["x"]);
  EXPECT_EQ(v[2], tree["x"]);
  // The three elements are taken out before the push, so v ends up with one element that is the
  // former array: [[x, [x], x]].
  v.push_back(std::move(v));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0][2], tree["x"]);

  // A key that lives in the payload a coercing subscript releases.
  v = any{"key", {{"inner key", 1}}};
  // v is an array here, so a string subscript replaces it by an object and releases the element
  // the key points into. The key has to be copied before that happens.
  v[v[0].text()] = 1;
  EXPECT_EQ(v, (any{{"key", 1}}));
  v = any(any::array_t{any{{"a long member key past the small buffer", 1}}});
  // This reference dangles once the next statement has replaced the array, so the expected key is
  // written out again.
  const std::string& member_key = v[0].members().begin()->first;
  v[member_key] = 2;
  EXPECT_EQ(v, (any{{"a long member key past the small buffer", 2}}));
  v = "a long string used as its own key, past the small buffer";
  v[v.text()] = true;
  EXPECT_EQ(v, (any{{"a long string used as its own key, past the small buffer", true}}));

  any list{any{1, 2}, "b"};
  list = list[0];
  EXPECT_EQ(list, (any{1, 2}));
  list[1] = list[0];
  EXPECT_EQ(list, (any{1, 1}));

  any a = tree, b{1};
  // The unqualified call finds the overload through the namespace of its arguments, as generic
  // code does.
  swap(a, b);
  EXPECT_EQ(a, (any{1}));
  EXPECT_EQ(b, tree);
}

TEST(AnyTest, AssignmentFromPlainValuesReplacesTheKind) {
  any v{{"a", 1}};
  v = 5;
  EXPECT_EQ(v, 5);
  v = "text";
  EXPECT_EQ(v, "text");
  v = std::string("other");
  EXPECT_EQ(v, "other");
  v = 1.25;
  EXPECT_EQ(v, 1.25);
  v = false;
  EXPECT_EQ(v, false);
  v = buffer(std::string_view("b"));
  EXPECT_TRUE(v.is_blob());
  v = std::vector<std::string>{"x"};
  EXPECT_EQ(v, (any{"x"}));
  // A braced list on the right follows the same deduction as the list constructor, so a single
  // pair makes an object.
  v = {{"k", 1}};
  EXPECT_EQ(v, (any{{"k", 1}}));
  // Clearing goes back to null and does not keep an empty object.
  v.clear();
  EXPECT_TRUE(v.is_null());
}

TEST(AnyTest, SetTypeGivesEveryKindAUsableEmptyPayload) {
  const struct {
    type_t kind;
    any empty;
  } rows[] = {
      {type_t::null, any()},          {type_t::boolean, any(false)}, {type_t::integer, any(0)},
      {type_t::real, any(0.0)},       {type_t::string, any("")},     {type_t::blob, any(buffer())},
      {type_t::array, any::array()}, {type_t::object, any::object()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(name_of(r.kind));
    // Starting from a filled object gives each switch a payload to release, and any remains of it
    // would show up in the comparison below.
    any v{{"a", {1, 2}}};
    v.set_type(r.kind);
    EXPECT_EQ(v.type(), r.kind);
    EXPECT_EQ(v, r.empty);
    EXPECT_EQ(v.size(), 0u);
    any copy = v;
    EXPECT_EQ(copy, v);
    EXPECT_EQ(copy.to_string(), r.kind == type_t::boolean ? "false"
                                : r.kind == type_t::integer ? "0"
                                : r.kind == type_t::real    ? "0.000000"
                                                            : "");
  }
  any v(3);
  // The number 9 is no kind, and the value falls back to null instead of keeping the 3.
  v.set_type(static_cast<type_t>(9));
  EXPECT_TRUE(v.is_null());
}

TEST(AnyTest, Inserters) {
  // Ties each number to its name, so reordering the enumerators fails here. Numbers past the last
  // kind must still print something.
  const std::pair<int, const char*> names[] = {{0, "null"},   {1, "boolean"}, {2, "integer"}, {3, "real"},
                                               {4, "string"}, {5, "blob"},    {6, "array"},   {7, "object"},
                                               {8, "unknown"}, {9, "unknown"}, {255, "unknown"}};
  for (const auto& [number, name] : names) EXPECT_EQ(name_of(static_cast<type_t>(number)), name);
}

TEST(AnyTest, SharedNullIsOneValueForAllThreads) {
  std::vector<const any*> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the first thread starts, so the references stay valid, and
  // each thread writes only its own slot, so no lock is needed.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &any::null(); });
  for (auto& t : threads) t.join();
  for (const any* p : seen) EXPECT_EQ(p, &any::null());
  EXPECT_TRUE(any::null().is_null());
}

}  // namespace
