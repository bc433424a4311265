// The portable half of paths: the UTF-8 <-> UTF-16 codec and the text operations on a path.
// The well-known folders and folder listings are in linux/kpath_linux.cpp.
#include "kavrone/path.h"

#include <algorithm>
#include <cstdint>

namespace kavrone {

namespace {

constexpr char32_t replacement = 0xFFFD;

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void put_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
  }
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The last '/' of the text, or npos.
std::size_t last_separator(const std::string& text) { return text.rfind('/'); }

}  // namespace

std::string narrow(std::u16string_view text) {
  text = text.substr(0, text.find(u'\0'));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (is_high_surrogate(u) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      put_utf8(out, cp);
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      put_utf8(out, replacement);
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

std::string narrow(const char16_t* text) { return text ? narrow(std::u16string_view(text)) : std::string(); }

std::u16string widen(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::u16string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // The number of continuation bytes and the range the first of them must fall in: the
    // narrowed ranges after E0, ED, F0 and F4 are what rule out overlong forms, surrogates
    // and code points above U+10FFFF.
    int need = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      put_utf16(out, replacement);
      ++i;
      continue;
    }
    char32_t cp = lead & (0x3F >> need);
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= text.size() || byte(j) < low || byte(j) > high) {
        complete = false;
        break;
      }
      cp = (cp << 6) | (byte(j) & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    // An incomplete sequence is replaced as a whole (its maximal subpart) and decoding goes
    // on at the byte that broke it.
    put_utf16(out, complete ? cp : replacement);
    i = j;
  }
  return out;
}

std::u16string widen(const char* text) { return text ? widen(std::string_view(text)) : std::u16string(); }

path& path::append(const path& more) {
  if (text_.empty()) {
    text_ = more.text_;
    return *this;
  }
  // A copy: `more` may be this path itself.
  const std::string tail = more.text_.substr(std::min(more.text_.find_first_not_of('/'), more.text_.size()));
  if (tail.empty()) return *this;
  // Exactly one separator between the parts; a left side made only of separators is the root.
  const auto keep = text_.find_last_not_of('/');
  text_.resize(keep == std::string::npos ? 0 : keep + 1);
  text_.push_back('/');
  text_.append(tail);
  return *this;
}

path path::filename() const {
  const auto slash = last_separator(text_);
  return path(slash == std::string::npos ? text_ : text_.substr(slash + 1));
}

std::string path::extension() const {
  const std::string name = filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

path path::directory() const {
  const auto slash = last_separator(text_);
  return path(slash == std::string::npos ? std::string() : text_.substr(0, slash + 1));
}

}  // namespace kavrone
