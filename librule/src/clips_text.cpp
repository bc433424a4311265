#include "librule/clips_text.h"

#include <cstdint>

namespace rule {

std::string bitset_text(const olvane::bit_vector& set) {
  std::string out;
  out.reserve(set.size() * 4);
  // The stored words are sparse; every position up to size() is written, zero or not.
  for (std::size_t i = 0; i < set.size(); ++i) {
    out += ' ';
    out += std::to_string(static_cast<std::int64_t>(set.word_at(i)));
  }
  return out;
}

std::optional<std::string> clips_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    if (c == '\0' || c == '\b') return std::nullopt;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace rule
