/*
 * Checks the JSON code from both ends: what deflate writes, what the readers accept, and whether a
 * value survives the trip between them. Most cases are tables of input and exact expected text, so
 * a change in spacing, digits or escapes shows up here. The reading tests use json::parser, which
 * takes text in chunks, assigns each finished array or object to its target and then calls the
 * handler, and the one-shot inflate and inflate_buffer, which want a whole document. Later tests
 * cover hiding secrets in logged text and agreement with python3's json module.
 */
#include "kavrone/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/format.h"
#include "kavrone/limits.h"
#include "kavrone/log.h"
#include "document_limit.h"
#include "log_capture.h"
#include "peer_process.h"

namespace {

using kavrone::any;
namespace json = kavrone::json;

// The parser's process() is compared as a plain int, with 0 for success, so the enumerator is cast
// once here.
constexpr int parse_error = static_cast<int>(kavrone::error_t::parse_error);

// Pushes elements one by one so that a single element still gives an array of one. A braced any
// holding one any may be taken as a copy by some compilers, which would lose a level of nesting.
any array_of(std::initializer_list<any> elements) {
  any a = any::array();
  for (const any& e : elements) a.push_back(e);
  return a;
}

// The innermost array is empty, so the depth equals the number of opening brackets: 3 gives
// [[[]]].
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// --- writing -------------------------------------------------------------------------

TEST(JsonWrite, TopLevelScalarsAreWrittenRaw) {
  kavrone::buffer bytes;
  // The length is passed explicitly because the first byte is zero and would end a C string at
  // once.
  bytes.append("\x00\x01", 2);
  const struct {
    any value;
    const char* text;
  } cases[] = {
      {any(), ""},          {any(true), "true"}, {any(-5), "-5"},
      {any(2.5), "2.500000"}, {any("a\"b"), "a\"b"}, {any(bytes), "AAE="},
  };
  // At the top level a string gets neither quotes nor escapes and a real has six decimals, unlike
  // the same values inside a container. The pretty flag changes nothing here, not even by adding a
  // final newline.
  for (const auto& c : cases) {
    EXPECT_EQ(json::deflate(c.value), c.text);
    EXPECT_EQ(json::deflate(c.value, true), c.text);
  }
}

TEST(JsonWrite, CompactAndPrettyLayout) {
  any doc;
  doc["b"] = array_of({1, 2});
  EXPECT_EQ(json::deflate(doc), R"({"b":[1,2]})");
  EXPECT_EQ(json::deflate(doc, true), "{\n    \"b\": [\n        1,\n        2\n    ]\n}\n");

  // Two members come out in the object's own order, with the separators between them.
  doc["a"] = 1;
  const std::string pretty = json::deflate(doc, true);
  // Either member order passes, so the test fixes where commas and line breaks go without
  // depending on how an object orders its keys.
  EXPECT_TRUE(pretty == "{\n    \"a\": 1,\n    \"b\": [\n        1,\n        2\n    ]\n}\n" ||
              pretty == "{\n    \"b\": [\n        1,\n        2\n    ],\n    \"a\": 1\n}\n")
      << pretty;
  const std::string compact = json::deflate(doc);
  EXPECT_TRUE(compact == R"({"a":1,"b":[1,2]})" || compact == R"({"b":[1,2],"a":1})") << compact;

  EXPECT_EQ(json::deflate(any::object()), "{}");
  // An empty container in pretty form still gets its opening and closing line breaks, which leaves
  // a blank line between the brackets. The nested case below shows that the blank line carries no
  // indentation.
  EXPECT_EQ(json::deflate(any::object(), true), "{\n\n}\n");
  EXPECT_EQ(json::deflate(any::array()), "[]");
  EXPECT_EQ(json::deflate(any::array(), true), "[\n\n]\n");
  EXPECT_EQ(json::deflate(array_of({any::object()}), true), "[\n    {\n\n    }\n]\n");
}

// The expected texts carry up to twenty significant digits: 1e19 has exactly twenty and is written
// out in full, while 1e20 would need twenty-one and turns to exponent form. A whole number gets
// ".0" so that it reads back as a real and not as an integer.
TEST(JsonWrite, RealsInsideContainers) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.5, "[2.5]"},
      {3.0, "[3.0]"},
      {0.1, "[0.10000000000000000555]"},
      {-0.0, "[-0.0]"},
      {1e19, "[10000000000000000000.0]"},
      {1e20, "[1e+20]"},
      {0.00001, "[1.0000000000000000818e-05]"},
      // Not JSON numbers: null keeps the text valid.
      {std::nan(""), "[null]"},
      {inf, "[null]"},
      {-inf, "[null]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::deflate(array_of({c.value})), c.text) << c.value;

  any member;
  member["x"] = std::nan("");
  EXPECT_EQ(json::deflate(member), R"({"x":null})");
  // Reading the pretty text back proves that the null put in place of NaN leaves a document the
  // reader accepts.
  EXPECT_EQ(json::inflate(json::deflate(member, true))["x"].type(), any::type_t::null);
}

TEST(JsonWrite, StringEscapesAndUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    // A std::string and not a char pointer, so that the case holding a zero byte keeps its length.
    // The literal "a\xFF" "b" is split because a hex escape would otherwise swallow the b as
    // another digit.
    std::string bytes;
    std::string written;  // between the quotation marks
  } cases[] = {
      {"\x01/", "\\u0001/"},
      {"\x1F\x7F", "\\u001F\x7F"},
      {std::string("\0", 1), "\\u0000"},
      {"\"\\\b\f\n\r\t", "\\\"\\\\\\b\\f\\n\\r\\t"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Ill-formed UTF-8: one U+FFFD per maximal ill-formed subpart.
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC3", fffd},
      {"\xE2\x82x", fffd + "x"},
      {"\xC0\x80", fffd + fffd},              // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},   // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
  };
  // Each case runs as an array element and as a member name, since keys need the same escaping and
  // repair as values. The number of replacements depends on how far a sequence was still possible:
  // E2 82 is a valid beginning and yields one, whereas ED cannot be followed by A0, so ED A0 80
  // yields three.
  for (const auto& c : cases) {
    EXPECT_EQ(json::deflate(array_of({c.bytes})), "[\"" + c.written + "\"]") << c.bytes;
    any keyed;
    keyed[c.bytes] = 1;
    EXPECT_EQ(json::deflate(keyed), "{\"" + c.written + "\":1}") << c.bytes;
  }
  EXPECT_FALSE(json::is_valid_utf8("\xED\xA0\x80"));
  // F4 8F BF BF encodes U+10FFFF, the last code point, so this is the upper edge of what is
  // accepted.
  EXPECT_TRUE(json::is_valid_utf8("plain \xF4\x8F\xBF\xBF"));
}

TEST(JsonWrite, BlobIsBase64AndReadsBackAsString) {
  kavrone::buffer bytes;
  bytes.append("\x00\x01", 2);
  const any doc = array_of({any(bytes)});
  EXPECT_EQ(json::deflate(doc), R"(["AAE="])");
  // The kind is not kept: nothing in the text marks a blob, so it comes back as its base64 string.
  EXPECT_EQ(json::inflate(json::deflate(doc)), array_of({"AAE="}));
}

TEST(JsonWrite, NestingBeyondTheLimitBecomesNull) {
  // Starts from one empty array and wraps it depth - 1 times, so nest(3) is [[[]]] and matches
  // nested_arrays(3). A depth of 0 would still give one array.
  auto nest = [](std::size_t depth) {
    any v = any::array();
    for (std::size_t i = 1; i < depth; ++i) v = array_of({v});
    return v;
  };
  // The limit is inclusive for writer and reader alike: a value of exactly this depth is written
  // whole and reads back equal.
  const any deepest = nest(kavrone::max_nesting_depth);
  EXPECT_EQ(json::deflate(deepest), nested_arrays(kavrone::max_nesting_depth));
  EXPECT_EQ(json::inflate(json::deflate(deepest)), deepest);

  const std::size_t d = kavrone::max_nesting_depth;
  // The array at level d + 1 is replaced by null as a whole, so d brackets remain on each side.
  // Whatever lies below it goes too, which is why d + 5 gives the same text as d + 1.
  const std::string expected = std::string(d, '[') + "null" + std::string(d, ']');
  EXPECT_EQ(json::deflate(nest(d + 1)), expected);
  EXPECT_EQ(json::deflate(nest(d + 5)), expected);
}

// --- reading -------------------------------------------------------------------------

TEST(JsonRead, NumbersAndLiterals) {
  const any v = json::inflate("[1, 2.5, 1e3, -0, 9223372036854775807, -9223372036854775807, true, false, null, 1e-400]");
  ASSERT_EQ(v.size(), 10u);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 2.5);
  EXPECT_EQ(v[2], 1000.0);
  // Without a fraction or exponent -0 is read as an integer and loses its sign. The writer's
  // "-0.0" for a negative zero avoids this.
  EXPECT_TRUE(v[3].is_integer());
  EXPECT_EQ(v[3], 0);
  EXPECT_EQ(v[4], INT64_MAX);
  // The lowest integer the reader takes; one less, though it fits in 64 bits, is among the refused
  // texts of the syntax error test.
  EXPECT_EQ(v[5], -INT64_MAX);
  EXPECT_EQ(v[6], true);
  EXPECT_EQ(v[7], false);
  EXPECT_TRUE(v[8].is_null());
  EXPECT_TRUE(v[9].is_real());  // underflow is accepted as strtod gives it
}

TEST(JsonRead, StringsAreDecoded) {
  const any v = json::inflate(R"(["a\u0000b", "\u00e9\ud83d\ude00", "\"\\\/\b\f\n\r\t"])");
  // The decoded string contains a zero byte, so the expected one needs its length of 3 or it would
  // stop after the a.
  EXPECT_EQ(v[0], std::string("a\0b", 3));
  EXPECT_EQ(v[1], "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v[2], "\"\\/\b\f\n\r\t");
}

TEST(JsonRead, SyntaxErrorsFailAndResetTheStream) {
  const char* bad[] = {
      "[9223372036854775808]", "[-9223372036854775808]", "[1e999]", "[1] // note", "[\"\xFF\"]",
      "[1,]",                  "{\"a\"}",                 "{1:2}",   "[01]",         "[nul]",
  };
  for (const char* text : bad) {
    any target = array_of({"before"});
    json::parser reader(target);
    // The same parser is used again after the error without a call to reset(), so process() itself
    // must have cleared its state.
    EXPECT_EQ(reader.process(text), parse_error) << text;
    // Nothing half-read survives: the next chunk starts a fresh value.
    EXPECT_EQ(reader.process("[2]"), 0) << text;
    EXPECT_EQ(target, array_of({2})) << text;
    EXPECT_TRUE(json::inflate(text).is_null()) << text;
  }
}

TEST(JsonRead, FirstDuplicateKeyWins) {
  // The inner object repeats the check one level down, where the later value is null and the kept
  // one is an array: a duplicate must neither replace nor clear the first.
  const any v = json::inflate(R"({"a":1,"a":2,"b":{"c":[1],"c":null}})");
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v["a"], 1);
  EXPECT_EQ(v["b"]["c"], array_of({1}));
  // A first occurrence holding null still wins.
  EXPECT_TRUE(json::inflate(R"({"a":null,"a":2})")["a"].is_null());
}

TEST(JsonRead, NestingIsBounded) {
  const std::size_t limit = kavrone::max_nesting_depth;
  EXPECT_FALSE(json::inflate(nested_arrays(limit)).is_null());
  EXPECT_TRUE(json::inflate(nested_arrays(limit + 1)).is_null());
  // Objects count towards the same depth as arrays: with the limit used up by arrays, the first
  // object is already one level too deep.
  EXPECT_TRUE(json::inflate(std::string(limit, '[') + "{\"a\":{}}" + std::string(limit, ']')).is_null());

  // A megabyte of opening brackets is refused early, in one chunk or many.
  any target;
  json::parser reader(target);
  const std::string flood(1 << 20, '[');
  EXPECT_EQ(reader.process(flood), parse_error);
  int result = 0;
  // Stops at the first error, which must come within 4096 single bytes. If the nesting limit were
  // raised to 4096 or more, this loop would have to grow with it.
  for (std::size_t i = 0; i < 4096 && result == 0; ++i) result = reader.process(flood.data() + i, 1);
  EXPECT_EQ(result, parse_error);
  EXPECT_TRUE(target.is_null());
}

// A document past the limit fails like a syntax error, in its text or in what it builds,
// however the text is cut into chunks, and the parser starts afresh.
TEST(JsonRead, DocumentsPastTheSizeLimitFail) {
  const kavrone::test::document_limit limit(200);
  // Builds an array of n zeros, so zeros(3) is [0,0,0]. The text takes 2n + 1 bytes, which keeps
  // it far below the limit while the number of values grows.
  auto zeros = [](std::size_t n) {
    std::string text = "[0";
    for (std::size_t i = 1; i < n; ++i) text += ",0";
    return text + "]";
  };
  // Each escape stands for one letter A, so the text takes 6n + 4 bytes: 196 for 32 escapes, which
  // fits in 200, and 202 for 33, which does not.
  auto escapes = [](std::size_t n) {
    std::string text = "[\"";
    for (std::size_t i = 0; i < n; ++i) text += "\\u0041";
    return text + "\"]";
  };
  const struct {
    std::string text;
    bool fits;
  } cases[] = {
      {R"({"a":[1,2]})", true},
      // Text: exactly the limit, then one byte more (white space inside the value counts).
      {"[" + std::string(197, ' ') + "1]", true},
      {"[" + std::string(198, ' ') + "1]", false},
      // Text that decodes to little: six bytes of escape for each byte of the string.
      {escapes(32), true},
      {escapes(33), false},
      // One string larger than the limit.
      {"[\"" + std::string(190, 'x') + "\"]", false},
      // Many small values: little text, but each element holds a whole value.
      {zeros(5), true},
      {zeros(7), false},
      {R"({"a":0,"b":0,"c":0})", false},
  };
  // Some refused cases are short enough as text: the string of 190 letters makes 194 bytes and
  // zeros(7) only 15. They fail on the size of the value being built, so both measures are needed.
  for (const auto& c : cases) {
    for (std::size_t chunk : {c.text.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(c.text + " in chunks of " + std::to_string(chunk));
      any target;
      json::parser reader(target);
      int result = 0;
      // Must stop at the first error: the parser starts afresh after one, so the remaining chunks
      // would be read as a new document and overwrite the result.
      for (std::size_t at = 0; at < c.text.size() && result == 0; at += chunk) {
        result = reader.process(c.text.data() + at, std::min(chunk, c.text.size() - at));
      }
      EXPECT_EQ(result, c.fits ? 0 : parse_error);
      EXPECT_EQ(target.is_null(), !c.fits);
      EXPECT_EQ(reader.process("[2]"), 0);
      EXPECT_EQ(target, array_of({2}));
    }
    EXPECT_EQ(json::inflate(c.text).is_null(), !c.fits) << c.text;
  }
}

TEST(JsonRead, TheLimitHoldsForEachDocumentOfAStream) {
  const kavrone::test::document_limit limit(100);
  any target;
  json::parser reader(target);
  int delivered = 0;
  reader.handler = [&](any&) { ++delivered; };
  // Many small documents together far past the limit are fine.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(reader.process("[1] "), 0);
  EXPECT_EQ(delivered, 1000);

  // One string fed a few bytes at a time is refused once it passes the limit, long before
  // it ends: what the tokeniser buffers of it stays bounded.
  ASSERT_EQ(reader.process("[\""), 0);
  int result = 0;
  std::size_t fed = 0;
  // The step also runs after the failing chunk, so fed includes it. With the two opening bytes,
  // the tenth chunk brings the text to 102 bytes, past the limit of 100.
  for (; fed < 1'000'000 && result == 0; fed += 10) result = reader.process("xxxxxxxxxx");
  EXPECT_EQ(result, parse_error);
  EXPECT_LE(fed, 100u);
  // The same for a run of top-level scalars' text and for white space between documents.
  for (std::string piece : {"1111111111", "          "}) {
    result = 0;
    for (fed = 0; fed < 1'000'000 && result == 0; fed += 10) result = reader.process(piece);
    EXPECT_EQ(result, parse_error) << piece;
    // No opening bytes precede these pieces, so ten chunks reach exactly 100 and the eleventh is
    // the first past the limit, hence 110.
    EXPECT_LE(fed, 110u) << piece;
  }
  EXPECT_EQ(reader.process("[3]"), 0);
  EXPECT_EQ(target, array_of({3}));
  // Only the last [3] was added to the count: the refused texts never reached the handler.
  EXPECT_EQ(delivered, 1001);
}

// --- the streaming parser ------------------------------------------------------------

const char* const sample_stream =
    R"({"oid": 17, "name": "Printer \u00e9 3", "enabled": true, "speed": 12.5, "media": ["a4", "letter"],)"
    R"( "caps": {"color": false, "res": [[600, 600], [1200, 1200]], "none": null}} [] {"next": -1})";

TEST(JsonParser, ChunksOfAnySizeBuildTheSameValues) {
  std::vector<any> expected;
  {
    any target;
    json::parser reader(target);
    // Copies each value, because the parser assigns the next one to the same target.
    reader.handler = [&](any& v) { expected.push_back(v); };
    ASSERT_EQ(reader.process(sample_stream), 0);
    // Two objects with an empty array between them. The checks on the contents make sure the
    // reference itself is right before other runs are compared with it.
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(expected[0]["caps"]["res"][1][0], 1200);
    EXPECT_EQ(expected[0]["name"], "Printer \xC3\xA9 3");
  }
  const std::string text = sample_stream;
  // Small chunks cut through escapes, literals, numbers and keys, so a token has to be carried
  // over from one call to the next.
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
    std::vector<any> got;
    any target;
    json::parser reader(target);
    reader.handler = [&](any& v) { got.push_back(v); };
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      ASSERT_EQ(reader.process(text.data() + at, std::min(chunk, text.size() - at)), 0) << chunk;
    }
    EXPECT_EQ(got, expected) << "chunk " << chunk;
    EXPECT_EQ(target, expected.back());
  }
}

TEST(JsonParser, ValueCompletesOnTheChunkThatClosesIt) {
  // Starts with a recognisable value to show that the target is left alone until the outermost
  // bracket closes, and holds no partial object meanwhile.
  any target = "untouched";
  json::parser reader(target);
  int calls = 0;
  reader.handler = [&](any&) { ++calls; };
  EXPECT_EQ(reader.process(R"({"a":)"), 0);
  EXPECT_EQ(target, "untouched");
  EXPECT_EQ(reader.process("1}"), 0);
  EXPECT_EQ(target["a"], 1);
  EXPECT_EQ(calls, 1);

  // Two values in one chunk: the handler sees both, the target keeps the last.
  EXPECT_EQ(reader.process("{}[]"), 0);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(target, any::array());
}

TEST(JsonParser, TopLevelScalarsNeverReachTheTarget) {
  any target = array_of({1});
  json::parser reader(target);
  int calls = 0;
  reader.handler = [&](any&) { ++calls; };
  // The space after 17 ends the number; at the end of a chunk its digits could still go on in the
  // next one.
  EXPECT_EQ(reader.process(R"("abc" true null 17 )"), 0);
  EXPECT_EQ(target, array_of({1}));
  EXPECT_EQ(calls, 0);
}

TEST(JsonParser, ResetDropsWhatIsHalfRead) {
  any target;
  json::parser reader(target);
  // Leaves three containers and a pending key open. Had any of them survived the reset, [3] would
  // be added inside it and not delivered as a document of its own.
  EXPECT_EQ(reader.process(R"([1, {"k": [2, )"), 0);
  reader.reset();
  EXPECT_EQ(reader.process("[3]"), 0);
  EXPECT_EQ(target, array_of({3}));

  // After an error the same holds: the open containers and keys are gone.
  EXPECT_EQ(reader.process(R"({"a": [1, )"), 0);
  // The brace does not match the innermost open container, an array, so this is an error in the
  // middle of a document. The size check below shows that the member "a" did not leak into the
  // next object.
  EXPECT_EQ(reader.process("}"), parse_error);
  EXPECT_EQ(reader.process(R"({"b": 2})"), 0);
  EXPECT_EQ(target.size(), 1u);
  EXPECT_EQ(target["b"], 2);
}

TEST(JsonParser, HandlerMayThrowOrResetOrFeedAgain) {
  any target;
  json::parser reader(target);

  reader.handler = [](any&) { throw std::runtime_error("handler"); };
  // The exception passes through process() to the caller. The target already holds [1], so it is
  // assigned before the handler runs, and [2] in the same chunk is not delivered.
  EXPECT_THROW(reader.process("[1] [2]"), std::runtime_error);
  EXPECT_EQ(target, array_of({1}));
  reader.handler = nullptr;
  EXPECT_EQ(reader.process("[3]"), 0);
  EXPECT_EQ(target, array_of({3}));

  // reset() from the handler drops the rest of the chunk once the handler returns.
  int calls = 0;
  reader.handler = [&](any&) {
    ++calls;
    reader.reset();
  };
  // Dropping the rest is not an error, so the result is 0. If the unfinished [5 had been kept, the
  // [6] fed next would end up inside it.
  EXPECT_EQ(reader.process("[4] [5"), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reader.process("[6]"), 0);
  EXPECT_EQ(target, array_of({6}));

  // Feeding the parser from its own handler is refused, not run inside yajl.
  int inner = 0;
  reader.handler = [&](any&) { inner = reader.process("[7]"); };
  EXPECT_EQ(reader.process("[8]"), 0);
  // Only the inner call fails. The outer one still returns 0 and its value [8] stays in the
  // target, so the refusal does not disturb the parse in progress.
  EXPECT_EQ(inner, parse_error);
  EXPECT_EQ(target, array_of({8}));
}

// --- the one-shot readers ------------------------------------------------------------

TEST(JsonInflate, NeedsExactlyOneArrayOrObject) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},     {" [1, 2] \n", true}, {"[1,2", false},      {"{\"a\":", false},
      {"17", false},    {"\"abc\"", false},   {"true", false},      {"", false},
      {"  ", false},    {"{}{}", false},      {"{} []", false},     {"{} 17", false},
      {"[1] x", false}, {"[1] //", false},
  };
  // Stricter than the streaming parser, which skips top-level scalars and takes several documents:
  // here only white space may surround the one value. On failure the old content of the target is
  // replaced by null, so a caller cannot mistake it for a result.
  for (const auto& c : cases) {
    any target = array_of({"old"});
    EXPECT_EQ(json::inflate_buffer(target, c.text), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(target.is_null()) << c.text;
    }
    EXPECT_EQ(json::inflate(c.text).is_null(), !c.ok) << c.text;
  }
}

TEST(JsonInflate, RoundTripKeepsEveryKind) {
  any doc;
  doc["int"] = INT64_MAX;
  doc["neg"] = -42;
  doc["real"] = 0.1;
  // The smallest positive double, and below it the largest finite one: both ends of the range must
  // survive being written in decimal.
  doc["tiny"] = 5e-324;
  doc["big"] = 1.7976931348623157e308;
  // The length 12 counts the zero byte and the two bytes of the last letter; without it the string
  // would end after "nul".
  doc["text"] = std::string("tab\t nul\0 \xC3\xA9", 12);
  doc["list"] = array_of({true, false, any(), any::object(), any::array(), -0.0});
  doc["nested"]["deeper"]["deepest"] = "x";
  EXPECT_EQ(json::inflate(json::deflate(doc)), doc);
  EXPECT_EQ(json::inflate(json::deflate(doc, true)), doc);
}

// --- the stream inserter and hidden secrets ------------------------------------------

TEST(JsonLogText, InserterWritesPrettyText) {
  any doc;
  doc["list"] = array_of({1, "two"});
  // Equal here only because no member name counts as secret; with such a name the inserter's text
  // differs from what deflate gives.
  EXPECT_EQ(kavrone::to_string(doc), json::deflate(doc, true));
  std::ostringstream os;
  kavrone::printf(os, "value: %", doc);
  EXPECT_EQ(os.str(), "value: " + json::deflate(doc, true));
  EXPECT_EQ(kavrone::to_string(any("raw")), "raw");
}

TEST(JsonLogText, SecretNames) {
  const char* secret[] = {"password", "Password", "user_password", "PASSWORD2", "secret", "clientSecret",
                          "token",    "accessToken", "refresh-tokens", "key",   "api_key", "apiKey",
                          "APIKey",   "private-key", "keys",        "PIN",       "pin_code", "simPin",
                          "key2"};
  const char* plain[] = {"name", "monkey", "keyboard", "keynote", "spinner", "shipping", "typing",
                         "pinned", "turkey", "", "oid", "hotkeys"};
  // Together the two lists ask for whole words, not substrings: a word may be set off by an
  // underscore, a hyphen, a capital or a digit, as in api_key, clientSecret and key2, while monkey
  // and keyboard merely contain one.
  for (const char* name : secret) EXPECT_TRUE(json::is_secret_name(name)) << name;
  for (const char* name : plain) EXPECT_FALSE(json::is_secret_name(name)) << name;
}

TEST(JsonLogText, SecretsAreHiddenFromLogsButNotFromTheWire) {
  any message;
  message["method"] = "login";
  message["params"]["user"] = "ann";
  message["params"]["password"] = "hunter2";
  // One null element, which the indexing below turns into an object. This puts a secret inside an
  // array, so hiding has to descend through arrays as well as objects.
  message["params"]["devices"] = array_of({any()});
  message["params"]["devices"][0]["apiKey"] = "k-123";
  message["params"]["devices"][0]["session"]["token"] = any::object();
  message["params"]["devices"][0]["session"]["token"]["value"] = "t-456";

  const std::string logged = kavrone::to_string(message);
  for (const char* hidden : {"hunter2", "k-123", "t-456"}) EXPECT_EQ(logged.find(hidden), std::string::npos) << logged;
  const any shown = json::inflate(logged);
  EXPECT_EQ(shown["params"]["password"], "***");
  EXPECT_EQ(shown["params"]["devices"][0]["apiKey"], "***");
  // A secret name hides its whole value, even an object: the member "value" inside it has a
  // harmless name and would be shown otherwise.
  EXPECT_EQ(shown["params"]["devices"][0]["session"]["token"], "***");
  EXPECT_EQ(shown["params"]["user"], "ann");

  EXPECT_EQ(json::inflate(json::deflate(message)), message);
  EXPECT_EQ(json::inflate(json::deflate(message, true)), message);

  // The same through a log line, as a sink receives it.
  std::string line;
  {
    // Lives only in this block, while the collected text is kept outside it and checked after the
    // sink has gone.
    kavrone::test::log_capture logs;
    KLOG_INFO("request %", message);
    for (const auto& text : logs.texts()) line += text;
  }
  // Looks for the mask as well as for the missing password, since the second check alone would
  // also pass if nothing had been logged.
  EXPECT_NE(line.find("\"***\""), std::string::npos) << line;
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// --- against python3's json module ---------------------------------------------------

const char* const python_check = R"(
import json, sys
mode, path = sys.argv[1], sys.argv[2]
text = open(path, 'rb').read().decode('utf-8')
doc = {"name": "Printer \u00e9 \u20ac \U0001F600", "esc": "q\"b\\s/\b\f\n\r\t\u0001",
       "ints": [0, -1, 9007199254740993, -9223372036854775807], "reals": [0.1, -2.5e-300, 1e300, 3.0],
       "flags": [True, False, None], "nested": {"a": [{"b": {"c": []}}], "d": {}}}
if mode == 'make':
    sys.stdout.write(json.dumps(doc) + '\n' + json.dumps(doc, ensure_ascii=False))
elif mode == 'pretty':
    sys.stdout.write(json.dumps(json.loads(text), indent=4, ensure_ascii=False) + '\n')
else:
    sys.stdout.write('equal' if json.loads(text) == doc else 'different')
)";

TEST(JsonPeer, Python3ReadsWhatWeWriteAndWeReadWhatItWrites) {
  using kavrone::test::run_peer;
  using kavrone::test::temp_file;
  const temp_file script(python_check);
  // The script opens its path argument in every mode, so even "make", which ignores the content,
  // needs a file that exists.
  const temp_file empty("");
  const std::string made = run_peer({"python3", script.path(), "make", empty.path()});
  // The script writes the document twice, with escapes and then as raw UTF-8. Line breaks inside
  // strings are escaped, so the first newline is the one between the two.
  const std::size_t newline = made.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const any ascii = json::inflate(made.substr(0, newline));
  const any utf8 = json::inflate(made.substr(newline + 1));
  ASSERT_TRUE(ascii.is_object());
  EXPECT_EQ(ascii, utf8);
  // This is 2^53 + 1, which a double cannot hold, so equality shows that integers are not read by
  // way of a real.
  EXPECT_EQ(ascii["ints"][2], 9007199254740993);
  EXPECT_EQ(ascii["reals"][0], 0.1);

  for (bool pretty : {false, true}) {
    const temp_file ours(json::deflate(ascii, pretty));
    // Python compares parsed values, so member order and spacing do not matter here, only whether
    // both layouts mean the same document.
    EXPECT_EQ(run_peer({"python3", script.path(), "compare", ours.path()}), "equal") << pretty;
  }

  // The pretty layout is the usual four-space one: python lays out our own compact text
  // (keeping our member order) the same way, for a document without reals and empty
  // containers, where the two writers' conventions differ.
  any plain;
  plain["name"] = ascii["name"];
  plain["ints"] = ascii["ints"];
  plain["flags"] = ascii["flags"];
  plain["nested"]["a"] = array_of({array_of({1, "x"})});
  const temp_file compact(json::deflate(plain));
  // A comparison of exact text. It works because Python keeps the member order it reads, and the
  // script turns off ASCII escapes and adds the final newline that our pretty form has.
  EXPECT_EQ(run_peer({"python3", script.path(), "pretty", compact.path()}), json::deflate(plain, true));
}

}  // namespace
