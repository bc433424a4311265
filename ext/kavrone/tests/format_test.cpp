/*
 * Checks the formatter, in which a single % takes the next argument whatever its type and %%
 * writes a percent sign. A table covers placeholders, escapes and argument counts that do not
 * match, and other tests cover how arguments are printed, to_string, and the splitting of text at
 * a separator.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/format.h"

namespace {

// The two mismatches are told apart by exception type: too few arguments throw a runtime_error,
// too many a logic_error.
enum class outcome { ok, missing, extra };

struct format_case {
  const char* format;
  std::vector<int> args;
  // Expected even when the call throws. Output goes to the stream as the format is read and is not
  // taken back, so "x %" without arguments leaves "x " behind.
  const char* written;
  outcome result;
};

// Expands the argument list of a case into a real variadic call.
void run(std::ostream& os, const format_case& c) {
  // The number of variadic arguments is fixed at compile time while the table's is known only at
  // run time, so each count needs a call of its own.
  switch (c.args.size()) {
    case 0: kavrone::printf(os, c.format); break;
    case 1: kavrone::printf(os, c.format, c.args[0]); break;
    case 2: kavrone::printf(os, c.format, c.args[0], c.args[1]); break;
    default: FAIL() << "too many arguments in table";
  }
}

// Escapes are read from the left. In "%%%" the first two bytes make a percent sign and the third
// is a placeholder: with 5 the result is "%5", and without arguments "%" is written before the
// exception.
TEST(Printf, PlaceholdersEscapesAndArgumentCounts) {
  const format_case cases[] = {
      {"", {}, "", outcome::ok},
      {"100%%", {}, "100%", outcome::ok},
      {"%", {5}, "5", outcome::ok},
      {"%", {}, "", outcome::missing},
      {"%d", {7}, "7d", outcome::ok},  // the byte after a placeholder is plain text
      {"a%b%c", {1, 2}, "a1b2c", outcome::ok},
      {"%%%%", {}, "%%", outcome::ok},
      {"%%%", {}, "%", outcome::missing},
      {"%%%", {5}, "%5", outcome::ok},
      {"%%", {5}, "%", outcome::extra},  // an escape takes no argument
      {"x %", {}, "x ", outcome::missing},
      {"x", {1}, "x", outcome::extra},
      {"%%", {}, "%", outcome::ok},
      {"%%d", {}, "%d", outcome::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::ostringstream os;
    switch (c.result) {
      case outcome::ok: EXPECT_NO_THROW(run(os, c)); break;
      case outcome::missing:
        // Written out instead of using EXPECT_THROW so that the message can be compared too.
        try {
          run(os, c);
          ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "invalid format string: missing arguments");
        }
        break;
      case outcome::extra:
        try {
          run(os, c);
          ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "extra arguments provided to printf");
        }
        break;
    }
    EXPECT_EQ(os.str(), c.written);
  }
}

TEST(Printf, ArgumentsUseTheirInserters) {
  std::ostringstream os;
  const std::int64_t lowest = INT64_MIN;
  const std::uint64_t highest = UINT64_MAX;
  const std::int16_t small = -7;
  kavrone::printf(os, "%|%|%|%|%|%|%", 'A', lowest, highest, small, std::string("s"), "c-string",
                  kavrone::error_t::no_memory);
  EXPECT_EQ(os.str(), "A|-9223372036854775808|18446744073709551615|-7|s|c-string|out of memory");

  // Texts raw, without quotes or escaping.
  EXPECT_EQ(kavrone::to_string(std::vector<std::string>{"a", "b \"q\""}), "{ a, b \"q\" }");
  // The opening and closing braces each bring their own space, so an empty list shows two.
  EXPECT_EQ(kavrone::to_string(std::vector<std::string>{}), "{  }");
}

TEST(Printf, ToStringMatchesAPlaceholder) {
  for (auto e : {kavrone::error_t::limit, kavrone::error_t::unknown_user, kavrone::error_t::ok}) {
    std::ostringstream os;
    kavrone::printf(os, "%", e);
    EXPECT_EQ(kavrone::to_string(e), os.str());
  }
  EXPECT_EQ(kavrone::to_string(-42), "-42");
}

TEST(Split, DropsEmptyPieces) {
  using v = std::vector<std::string>;
  EXPECT_EQ(kavrone::split("a..b.", '.'), (v{"a", "b"}));
  EXPECT_EQ(kavrone::split("", '.'), v{});
  EXPECT_EQ(kavrone::split("...", '.'), v{});
  EXPECT_EQ(kavrone::split(".kavrone.socket", '.'), (v{"kavrone", "socket"}));
  EXPECT_EQ(kavrone::split("one", ','), v{"one"});
}

}  // namespace
