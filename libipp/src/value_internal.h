#pragma once
// What the message encoder and the parser share with the value code: the kind of every tag
// by table, and the encoder that writes a whole message or value into one contiguous area
// before any of it reaches a writebuf, so that a refused message leaves no partial record
// behind without a separate checking pass over the table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "libipp/value.h"

namespace ipp::detail {

constexpr value::type_t classify(tag_t tag) noexcept {
  if (tag >= 0x20 && tag <= 0x2F) return value::type_t::integer;
  if (tag == 0x30 || (tag >= 0x37 && tag <= 0x3F)) return value::type_t::octet_string;
  if (tag == 0x31) return value::type_t::datetime;
  if (tag == 0x32) return value::type_t::resolution;
  if (tag == 0x33) return value::type_t::range_of_integer;
  if (tag == 0x34) return value::type_t::collection;
  if (tag == 0x35 || tag == 0x36) return value::type_t::localized_string;
  if (tag >= 0x10 && tag <= 0x1F) return value::type_t::no_value;
  return value::type_t::char_string;
}

// classify() for every tag, computed at compile time: value::type_of and the hot paths
// look the kind up instead of branching.
inline constexpr std::array<value::type_t, 256> kind_by_tag = [] {
  std::array<value::type_t, 256> table{};
  for (std::size_t tag = 0; tag < table.size(); ++tag) table[tag] = classify(static_cast<tag_t>(tag));
  return table;
}();
inline value::type_t kind_of(tag_t tag) noexcept { return kind_by_tag[tag]; }

// A growing byte area written through raw pointers: room(n) makes n bytes writable at the
// end, the store helpers fill them, advance() takes the end pointer back.
class encoder {
public:
  std::uint8_t* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void advance(const std::uint8_t* end) noexcept { size_ = static_cast<std::size_t>(end - data_.get()); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  void clear() noexcept { size_ = 0; }
  // Gives a large area back once a large message has gone through.
  void trim() noexcept;

private:
  void grow(std::size_t n);

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

inline std::uint8_t* store16(std::uint8_t* p, std::uint16_t n) noexcept {
  p[0] = static_cast<std::uint8_t>(n >> 8);
  p[1] = static_cast<std::uint8_t>(n);
  return p + 2;
}
inline std::uint8_t* store32(std::uint8_t* p, std::uint32_t n) noexcept {
  p[0] = static_cast<std::uint8_t>(n >> 24);
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  return p + 4;
}
inline std::uint8_t* store(std::uint8_t* p, const void* bytes, std::size_t count) noexcept {
  if (count > 0) std::memcpy(p, bytes, count);
  return p + count;
}

// The encoder of the calling thread, empty. Not re-entrant: one message or value at a time.
encoder& scratch_encoder();

// Appends value-length and body (a collection's member records and endCollection with it).
// False, with the encoder's contents then meaningless, for a payload or member name over
// max_wire_length or a collection at `depth` >= limits().max_depth.
bool encode(const value& v, encoder& out, std::size_t depth);

}  // namespace ipp::detail
