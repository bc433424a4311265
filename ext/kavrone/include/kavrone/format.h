#pragma once
// The type-safe formatter: each bare "%" in the format takes the next argument, written by
// that argument's stream inserter; "%%" writes one "%". There are no conversion letters,
// widths or precisions.
//
// Never use it to put values into SQL: database statements bind their values as
// parameters. Text made here is for people (log lines, messages), not for interpreters.

#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavrone {

// "{ a, b }": the texts raw, without quotes or escaping; "{  }" when empty. Declared
// before printf so that printf finds it: argument-dependent lookup searches only std for a
// vector of strings.
std::ostream& operator<<(std::ostream& os, const std::vector<std::string>& texts);

namespace detail {

// Copies text up to the next placeholder, writing "%%" escapes as "%". Returns the
// placeholder's "%", or nullptr at the end of the format.
inline const char* copy_to_placeholder(std::ostream& os, const char* format) {
  for (;;) {
    const char* pct = std::strchr(format, '%');
    if (!pct) {
      os.write(format, static_cast<std::streamsize>(std::strlen(format)));
      return nullptr;
    }
    os.write(format, pct - format);
    if (pct[1] != '%') return pct;
    os.put('%');
    format = pct + 2;
  }
}

// Writes one value with its inserter, found as printf finds it: for a vector of strings
// too, which argument-dependent lookup alone would miss.
template <typename T>
void insert_one(std::ostream& os, const T& value) {
  os << value;
}

}  // namespace detail

// Throws std::runtime_error("invalid format string: missing arguments") at the first
// placeholder without an argument, std::logic_error("extra arguments provided to printf")
// when arguments remain at the end. What was written before the error stays written.
inline void printf(std::ostream& os, const char* format) {
  if (detail::copy_to_placeholder(os, format)) {
    throw std::runtime_error("invalid format string: missing arguments");
  }
}

template <typename T, typename... Rest>
void printf(std::ostream& os, const char* format, const T& value, const Rest&... rest) {
  const char* pct = detail::copy_to_placeholder(os, format);
  if (!pct) throw std::logic_error("extra arguments provided to printf");
  os << value;
  // The byte after the placeholder is ordinary text (or the next "%").
  printf(os, pct + 1, rest...);
}

// One value written by its stream inserter.
template <typename T>
std::string to_string(const T& value) {
  std::ostringstream os;
  os << value;
  return std::move(os).str();
}

// The non-empty pieces of text between separators, in order.
std::vector<std::string> split(const std::string& text, char separator);

}  // namespace kavrone
