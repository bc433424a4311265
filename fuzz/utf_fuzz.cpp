// The UTF-8 <-> UTF-16 conversions, which read text from formats that carry UTF-16 and
// from whatever UTF-8 arrives from outside.
//
// Checked: UTF-8 up to its first NUL survives the trip through UTF-16 exactly when it is
// well-formed (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF), and
// whatever comes back is well-formed; UTF-16 up to its first NUL survives the trip through
// UTF-8 exactly when it has no unpaired surrogate.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kavrone/path.h"

#include "fuzz_support.h"

namespace {

std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const auto tail = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return at + k < text.size() && b(k) >= lo && b(k) <= hi;
  };
  const unsigned lead = b(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
  if (lead == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
  if (lead >= 0xE1 && lead <= 0xEF) return tail(1) && tail(2) ? 3 : 0;
  if (lead == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
  if (lead == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

bool well_formed(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = sequence_length(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

bool paired(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  const std::string back = kavrone::narrow(kavrone::widen(text));
  require(well_formed(back));
  require((back == text) == well_formed(text));

  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  const std::u16string_view wide = std::u16string_view(units).substr(0, units.find(u'\0'));
  const std::string narrowed = kavrone::narrow(wide);
  require(well_formed(narrowed));
  require((kavrone::widen(narrowed) == wide) == paired(wide));
  return 0;
}
