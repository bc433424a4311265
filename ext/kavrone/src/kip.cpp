/*
 * Turns IPv4 and IPv6 addresses and endpoints from text, socket structures and variant arrays into
 * one form, and back into text and arrays. An address is a family tag plus sixteen bytes in the
 * order they are written; IPv4 uses the first four, and code that scans all sixteen relies on the
 * other twelve being zero. The text constructor picks a parser by looking for a colon, and
 * to_string picks a printer by the family tag. Word access goes through word_of and set_word,
 * which must agree on byte order.
 */
#include "kavrone/ip.h"

#include <cstring>
#include <ostream>

#include "kavrone/log.h"

namespace kavrone::ip {

namespace {

using bytes_t = address::bytes_t;

std::uint32_t word_of(const bytes_t& bytes, std::size_t index) noexcept {
  const std::size_t at = index * 4;
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Dotted quad: exactly four decimal octets of at most 255, no leading zeros, nothing else.
bool parse_v4(std::string_view text, bytes_t& out) noexcept {
  std::size_t octets = 0;  // finished octets
  unsigned value = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (octets == 4) return false;
      // A lone "0" passes, since the check runs only when another digit follows it: "01" and "00"
      // fail here.
      if (digits == 1 && value == 0) return false;  // leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Tested after each digit, so value never grows past 2559 and a long run of digits cannot
      // overflow it.
      if (value > 255) return false;
      ++digits;
    } else if (c == '.') {
      // No digits means a leading dot or two in a row. Refusing a fourth dot keeps the index below
      // within 0 to 2.
      if (digits == 0 || octets >= 3) return false;
      out[octets++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // The last octet has no dot behind it, so a full address ends with three octets stored and the
  // fourth still in value.
  if (digits == 0 || octets != 3) return false;
  out[3] = static_cast<std::uint8_t>(value);
  return true;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex groups separated by ':', at most one "::" gap that stands for at least one zero group.
// A group may carry any number of leading zeros as long as its value fits 16 bits.
bool parse_v6(std::string_view text, bytes_t& out) noexcept {
  bytes_t bytes{};
  std::size_t count = 0;        // bytes stored so far
  std::size_t gap = SIZE_MAX;   // where the "::" stands, in bytes
  std::uint32_t value = 0;
  bool in_group = false;

  std::size_t i = 0;
  if (!text.empty() && text[0] == ':') {
    // The first colon of a leading "::" only opens it; the second one marks the gap below.
    if (text.size() < 2 || text[1] != ':') return false;
    i = 1;
  }
  // Appends the finished group, high byte first, and resets for the next one. It fails once
  // sixteen bytes are held, which stops a ninth group from writing past the array.
  const auto store = [&]() noexcept {
    if (count >= 16) return false;
    bytes[count++] = static_cast<std::uint8_t>(value >> 8);
    bytes[count++] = static_cast<std::uint8_t>(value);
    value = 0;
    in_group = false;
    return true;
  };
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      if (in_group) {
        // A single colon at the end, as in "1:", is refused. In "1::" the first colon has another
        // behind it, so it stores the group and the second one sets the gap.
        if (i + 1 == text.size()) return false;
        if (!store()) return false;
      } else {
        // A colon with no group before it is the second of a pair. A gap already set means another
        // "::" or a run such as ":::".
        if (gap != SIZE_MAX) return false;
        gap = count;
      }
      continue;
    }
    const int digit = hex_value(c);
    if (digit < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
    // The value is at most 0xFFFF before each shift, so the 32-bit shift cannot overflow however
    // many digits come.
    if (value > 0xFFFF) return false;
    in_group = true;
  }
  if (in_group && !store()) return false;

  if (gap == SIZE_MAX) {
    if (count != 16) return false;
    out = bytes;
    return true;
  }
  // With a gap, at least one group must be left for it to fill, so at most seven groups (14 bytes)
  // may be written out.
  if (count > 14) return false;
  // Groups after the gap move to the end; the gap is zero-filled.
  out.fill(0);
  // For "1::2", count is 4 and gap is 2: bytes 0 and 1 stay in front, the tail of 2 lands in bytes
  // 14 and 15, and the rest stays zero.
  std::memcpy(out.data(), bytes.data(), gap);
  const std::size_t tail = count - gap;
  std::memcpy(out.data() + 16 - tail, bytes.data() + gap, tail);
  return true;
}

void print_v4(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
}

std::string print_v6(const bytes_t& b) {
  std::array<unsigned, 8> groups{};
  for (std::size_t g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(b[2 * g]) << 8 | b[2 * g + 1];

  // Longest run of zero groups, the first on a tie; a lone zero group stays as it is.
  std::size_t best_at = 0;
  std::size_t best_len = 0;
  for (std::size_t g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    std::size_t end = g;
    while (end < 8 && groups[end] == 0) ++end;
    // Strictly greater, so that the first of two equally long runs is kept.
    if (end - g > best_len) {
      best_at = g;
      best_len = end - g;
    }
    g = end;
  }
  if (best_len < 2) best_len = 0;

  // ::a.b.c.d and ::ffff:a.b.c.d keep the IPv4 address readable.
  const bool dotted_tail = best_len != 0 && best_at == 0 && (best_len == 6 || (best_len == 5 && groups[5] == 0xFFFF));
  // A run of exactly six or five groups is needed, so ::1, whose run is seven long, is still
  // printed in hex.
  const std::size_t last_group = dotted_tail ? 6 : 8;

  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(45);
  for (std::size_t g = 0; g < last_group; ++g) {
    if (best_len != 0 && g >= best_at && g < best_at + best_len) {
      // Writes just one colon of the "::". The group or dotted tail that follows puts its own in
      // front; when the run reaches the end, the branch after the loop adds the second.
      if (g == best_at) out += ':';
      continue;
    }
    if (g != 0) out += ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = groups[g] >> shift & 0xF;
      // Skips leading zeros but never the last digit, so a zero group outside the run prints as
      // "0".
      if (leading && nibble == 0 && shift != 0) continue;
      leading = false;
      out += hex[nibble];
    }
  }
  if (dotted_tail) {
    out += ':';
    print_v4(out, b.data() + 12);
  } else if (best_len != 0 && best_at + best_len == 8) {
    out += ':';
  }
  return out;
}

}  // namespace

// Parses into a local array and takes it over only on success, so half-parsed bytes never reach
// the object.
address::address(std::string_view text) noexcept {
  bytes_t bytes{};
  if (text.find(':') != std::string_view::npos) {
    if (parse_v6(text, bytes)) {
      type_ = type_t::v6;
      bytes_ = bytes;
    }
  } else if (parse_v4(text, bytes)) {
    type_ = type_t::v4;
    bytes_ = bytes;
  }
}

// s_addr is in network byte order, so a plain copy puts the first octet in byte 0.
address::address(const in_addr& v4) noexcept : type_(type_t::v4) {
  std::memcpy(bytes_.data(), &v4.s_addr, 4);
}

address::address(const in6_addr& v6) noexcept : type_(type_t::v6) {
  std::memcpy(bytes_.data(), v6.s6_addr, 16);
}

// Reads one word as IPv4, four elements as octets or words, and sixteen as IPv6 bytes. A value
// that is no array, or has another size, sets nothing.
address::address(const any& value) noexcept {
  if (!value.is_array()) return;
  // Non-integers read as 0 (to_uint32 is strict about kinds).
  const auto element = [&](std::size_t i) noexcept { return value[i].to_uint32(); };
  switch (value.size()) {
    case 1:
      type_ = type_t::v4;
      set_word(0, element(0));
      break;
    case 4: {
      bool bytes_only = true;
      // One element above 255 is enough to make all four count as IPv6 words. Four small ones are
      // IPv4 octets, except 0, 0, 0, 1, which is taken as ::1 and not 0.0.0.1.
      for (std::size_t i = 0; i < 4; ++i) bytes_only = bytes_only && element(i) <= 255;
      if (!bytes_only) {
        type_ = type_t::v6;
        for (std::size_t i = 0; i < 4; ++i) set_word(i, element(i));
      } else if (element(0) == 0 && element(1) == 0 && element(2) == 0 && element(3) == 1) {
        *this = v6_loopback();
      } else {
        type_ = type_t::v4;
        for (std::size_t i = 0; i < 4; ++i) bytes_[i] = static_cast<std::uint8_t>(element(i));
      }
      break;
    }
    case 16:
      type_ = type_t::v6;
      for (std::size_t i = 0; i < 16; ++i) bytes_[i] = static_cast<std::uint8_t>(element(i));
      break;
    default:
      break;
  }
}

// The inverse of word_of: 0x0100007F at index 0 stores 127, 0, 0, 1.
void address::set_word(std::size_t index, std::uint32_t word) noexcept {
  const std::size_t at = index * 4;
  bytes_[at] = static_cast<std::uint8_t>(word);
  bytes_[at + 1] = static_cast<std::uint8_t>(word >> 8);
  bytes_[at + 2] = static_cast<std::uint8_t>(word >> 16);
  bytes_[at + 3] = static_cast<std::uint8_t>(word >> 24);
}

const address& address::v4_any() {
  static const address value(type_t::v4, bytes_t{});
  return value;
}

const address& address::v4_loopback() {
  static const address value(type_t::v4, bytes_t{127, 0, 0, 1});
  return value;
}

const address& address::v6_any() {
  static const address value(type_t::v6, bytes_t{});
  return value;
}

const address& address::v6_loopback() {
  static const address value(type_t::v6, bytes_t{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return value;
}

bool address::is_unspecified() const noexcept {
  if (!is_v4() && !is_v6()) return true;
  for (const auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

bool address::is_loopback_v4() const noexcept {
  return is_v4() && bytes_[0] == 127 && bytes_[1] == 0 && bytes_[2] == 0 && bytes_[3] == 1;
}

bool address::is_loopback_v6() const noexcept {
  if (!is_v6() || bytes_[15] != 1) return false;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

bool address::is_link_local_v4() const noexcept { return is_v4() && bytes_[0] == 169 && bytes_[1] == 254; }

// The prefix fe80::/10: the mask keeps the top two bits of the second byte, so fe80 through febf
// match.
bool address::is_link_local_v6() const noexcept { return is_v6() && bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80; }

// The index counts bytes over the whole array whatever the family, so 4 to 15 are accepted for
// IPv4 as well.
std::uint8_t address::to_uint8(std::size_t index) const {
  if (index >= bytes_.size()) {
    KLOG_WARNING("index (%) out of bounds", index);
    return 0;
  }
  return bytes_[index];
}

std::uint32_t address::to_uint32(std::size_t index) const {
  if (index >= 4) {
    KLOG_WARNING("index (%) out of bounds", index);
    return 0;
  }
  return word_of(bytes_, index);
}

std::string address::to_string() const {
  switch (type_) {
    case type_t::v4: {
      std::string out;
      print_v4(out, bytes_.data());
      return out;
    }
    case type_t::v6:
      return print_v6(bytes_);
    default:
      return {};
  }
}

std::string address::to_reverse_string() const {
  if (!is_v4()) return {};
  const std::uint8_t reversed[4] = {bytes_[3], bytes_[2], bytes_[1], bytes_[0]};
  std::string out;
  print_v4(out, reversed);
  return out;
}

any address::to_any() const {
  std::size_t n = 0;
  if (is_v4()) {
    n = 4;
  } else if (is_v6()) {
    n = 16;
  } else {
    return any();
  }
  any out = any::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(bytes_[i]);
  return out;
}

bool address::integrity_check(const any& value) {
  if (!value.is_array()) {
    KLOG_ERROR("ip address is not an array");
    return false;
  }
  const std::size_t size = value.size();
  if (size != 1 && size != 4 && size != 16) {
    KLOG_ERROR("ip address array size is %, should be 1, 4 or 16", size);
    return false;
  }
  // Goes on after a bad element, so that one call logs every element of the wrong type.
  bool ok = true;
  for (std::size_t i = 0; i < size; ++i) {
    if (!value[i].is_integer()) {
      KLOG_ERROR("ip address array element [%] is type %, should be an integer", i,
                 static_cast<int>(value[i].type()));
      ok = false;
    }
  }
  return ok;
}

address address::operator&(const address& mask) const {
  if (type_ != mask.type_) {
    KLOG_WARNING("address type mismatch: % -> %", *this, mask);
    return v4_any();
  }
  address out(type_, bytes_t{});
  for (std::size_t i = 0; i < 16; ++i) out.bytes_[i] = bytes_[i] & mask.bytes_[i];
  return out;
}

bool operator<(const address& a, const address& b) noexcept {
  if (a.type_ != b.type_) return static_cast<std::int32_t>(a.type_) < static_cast<std::int32_t>(b.type_);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint32_t x = word_of(a.bytes_, i);
    const std::uint32_t y = word_of(b.bytes_, i);
    if (x != y) return x < y;
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, const address& a) { return os << a.to_string(); }

endpoint::endpoint(const any& value) noexcept : address(value["address"]) {
  const any& p = value["port"];
  // A port that is not an integer becomes 0 and does not make the endpoint fail.
  port = p.is_integer() ? static_cast<std::uint16_t>(p.to_uint32()) : 0;
}

std::string endpoint::to_string() const { return address.to_string() + ':' + std::to_string(port); }

any endpoint::to_any() const {
  any out = any::object();
  out["address"] = address.to_any();
  out["port"] = port;
  return out;
}

std::ostream& operator<<(std::ostream& os, const endpoint& e) { return os << e.to_string(); }

}  // namespace kavrone::ip
