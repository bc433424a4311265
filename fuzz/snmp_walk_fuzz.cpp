// snmpwalk's output as a printer's agent may make it: any bytes, read as the page count, the
// supply numbers and the supply descriptions of the SNMP supply probe.
//
// Checked on every input: a number read lies in the range asked for and is the value of the
// text's first digits (a model written here); a supply's index is the number of its line
// (counted here from the line feeds); its name holds no quote, carriage return or upper-case
// letter and contains its colour's word, and no earlier word of the colour table; the level
// from any two numbers is IPP's: the negative level itself, -2 for no capacity, else 0-100.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "snmp.h"

namespace {

constexpr const char* words[] = {"black", "yellow", "magenta", "cyan"};
constexpr const char* colors[] = {"#000000", "#FFFF00", "#FF00FF", "#00FFFF"};

[[noreturn]] void fail() { std::abort(); }

// The model of the number reading: white space, a sign, then the decimal digits.
std::optional<long double> model_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  long double value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return negative ? -value : value;
}

void check_number(std::string_view text, std::int64_t lower, std::int64_t upper) {
  const auto got = olvane::snmp::parse_number(text, lower, upper);
  const auto model = model_number(text);
  const bool fits = model && *model >= static_cast<long double>(lower) && *model <= static_cast<long double>(upper);
  if (got.has_value() != fits) fail();
  if (got && static_cast<long double>(*got) != *model) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check_number(text, 0, 0xFFFFFFFFll);
  check_number(text, -0x80000000ll, 0x7FFFFFFFll);

  // Two numbers from the first two lines, as capacity and level.
  const std::size_t eol = text.find('\n');
  const auto capacity = olvane::snmp::parse_number(text, -0x80000000ll, 0x7FFFFFFFll);
  const auto level = eol == std::string_view::npos
                         ? std::nullopt
                         : olvane::snmp::parse_number(text.substr(eol + 1), -0x80000000ll, 0x7FFFFFFFll);
  if (capacity && level) {
    const auto c = static_cast<std::int32_t>(*capacity);
    const auto l = static_cast<std::int32_t>(*level);
    const std::int32_t percent = olvane::snmp::level_percent(c, l);
    if (l < 0 && percent != l) fail();
    if (l >= 0 && c <= 0 && percent != -2) fail();
    if (l >= 0 && c > 0 && (percent < 0 || percent > 100)) fail();
  }

  std::uint32_t previous = 0;
  for (const auto& s : olvane::snmp::parse_supplies(text)) {
    // The line's number: one more than the line feeds before it.
    std::size_t start = 0;
    std::uint32_t line = 1;
    while (line < s.index) {
      start = text.find('\n', start);
      if (start == std::string_view::npos) fail();
      ++start;
      ++line;
    }
    if (start >= text.size() || s.index <= previous) fail();
    previous = s.index;
    for (char c : s.name) {
      if (c == '"' || c == '\r' || (c >= 'A' && c <= 'Z')) fail();
    }
    bool matched = false;
    for (std::size_t w = 0; w < 4 && !matched; ++w) {
      if (s.name.find(words[w]) == std::string::npos) continue;
      if (s.color != colors[w]) fail();
      matched = true;
    }
    if (!matched) fail();
  }
  return 0;
}
