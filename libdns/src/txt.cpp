#include "libdns/txt.h"

#include <algorithm>
#include <cstdint>

#include "libdns/stream.h"

namespace dns {

std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over continuation bytes to the lead byte of the character the cut falls in;
  // the whole character goes when its last byte lies beyond the limit. A run of
  // continuation bytes longer than a character is not UTF-8 and is cut where it is.
  std::size_t back = end;
  while (back > 0 && end - back < 4 && (static_cast<std::uint8_t>(text[back]) & 0xC0) == 0x80) --back;
  if (back != end && (static_cast<std::uint8_t>(text[back]) & 0xC0) == 0xC0) end = back;
  return text.substr(0, end);
}

kavrone::buffer make_txt_record(const std::vector<std::string>& entries, std::size_t capacity) {
  capacity = std::min<std::size_t>(capacity, 0xFFFF);
  stream out(static_cast<std::uint16_t>(capacity), false);
  for (const auto& entry : entries) {
    const std::string_view text = cut_utf8(entry);
    if (out.written() + 1 + text.size() > capacity) continue;
    out.write_character_string(std::string(text));
  }
  if (out.written() == 0 && capacity > 0) out << std::uint8_t{0};
  return out.detach();
}

}  // namespace dns
