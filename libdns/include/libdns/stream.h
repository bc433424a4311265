#pragma once
// The byte-level reader and writer of the DNS wire format (RFC 1035 layout, network byte
// order). A stream built over received bytes is read with >>, a stream built with a
// capacity is written with <<. It owns name compression in both directions and the
// 2-byte TCP length prefix of a writer.
//
// DNS input is untrusted, so nothing here throws or reads or writes past its bounds:
// - a read that does not fit logs, leaves its target as it was and sets code() to format
//   error for good; later reads still run, each bounded on its own;
// - a write that does not fit writes nothing, sets overflowed() and is not logged; later
//   writes that fit are still made. Values the wire cannot carry (a name for which
//   dname::fits_wire() is false, a character-string over 255 bytes) are refused the same
//   way, so that no corrupt length byte is ever written.
//
// Reads can be narrowed to a window (a record's rdata, an option): the linear cursor then
// stops at the window's end, while compression pointers may still reach the whole message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/ip.h"
#include "libdns/dname.h"
#include "libdns/rcode.h"

namespace dns {

class stream {
public:
  // A writer of `capacity` bytes; with `tcp` the first two bytes are kept for the length
  // prefix that detach() fills in. 768 for datagrams and TXT payloads, 65535 for TCP.
  stream(std::uint16_t capacity, bool tcp);
  // A reader over `length` bytes at `data`; with `owns` the memory (from new[]) is freed
  // with the stream.
  stream(const std::uint8_t* data, std::size_t length, bool owns);
  // A reader over a buffer's used bytes, taken over by the stream.
  explicit stream(kavrone::buffer bytes);
  ~stream();
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  // --- reading ---------------------------------------------------------------------------
  stream& operator>>(std::uint8_t& value);
  stream& operator>>(std::uint16_t& value);
  stream& operator>>(std::uint32_t& value);
  stream& operator>>(std::uint64_t& value);
  // 16-bit codes (type, class, ...).
  template <typename E>
    requires(std::is_enum_v<E> && sizeof(E) == 2)
  stream& operator>>(E& value) {
    std::uint16_t raw = 0;
    if (read_fixed(&raw, sizeof raw)) value = static_cast<E>(static_cast<std::uint16_t>((raw >> 8) | (raw << 8)));
    return *this;
  }
  // 4 bytes when the target is an IPv4 address, 16 otherwise (an empty target reads IPv6).
  stream& operator>>(kavrone::ip::address& value);
  // Decompresses a name (at most 255 pointers followed and 255 bytes in its wire form).
  stream& operator>>(dname& value);
  // `length` raw bytes; false (and the format error) when they are not there.
  bool read(void* destination, std::size_t length);
  // The character-strings of a TXT-shaped field of exactly `total` bytes, appended to
  // `strings`. Every byte of the field is consumed; empty strings (a zero length byte) are
  // skipped, not appended. A string that runs past the field or the data fails.
  bool read_character_strings(std::vector<std::string>& strings, std::size_t total);
  // Moves the read position forward by `length` bytes within the window.
  bool skip(std::size_t length);

  // Narrows the linear reads to the next `length` bytes and returns the previous window's
  // end, to be handed back to end_window(). Fails (format error) when the bytes are not
  // there; the window is then what remains.
  const std::uint8_t* begin_window(std::size_t length);
  // Moves the read position to the end of the current window and restores `previous`.
  void end_window(const std::uint8_t* previous);

  rcode_t code() const noexcept { return code_; }
  // Bytes from the read position to the end of the window.
  std::size_t gleft() const noexcept { return static_cast<std::size_t>(limit_ - read_); }
  // Offset of the read position from the start.
  std::size_t goffset() const noexcept { return static_cast<std::size_t>(read_ - start_); }
  // Marks the stream as failed, for checks made by the record and message readers.
  void fail() noexcept { code_ = rcode_t::format_error; }

  // --- writing ---------------------------------------------------------------------------
  stream& operator<<(std::uint8_t value);
  stream& operator<<(std::uint16_t value);
  stream& operator<<(std::uint32_t value);
  stream& operator<<(std::uint64_t value);
  template <typename E>
    requires(std::is_enum_v<E> && sizeof(E) == 2)
  stream& operator<<(E value) {
    return *this << static_cast<std::uint16_t>(value);
  }
  // 4 or 16 bytes by the address's family; nothing for the empty address.
  stream& operator<<(const kavrone::ip::address& value);
  stream& operator<<(const kavrone::buffer& value);
  // Compressed against every name written before in this stream, unless compress is off.
  stream& operator<<(const dname& value);
  bool write(const void* bytes, std::size_t length);
  // A length byte and the bytes. Over 255 bytes nothing is written and the stream
  // overflows; when only the length byte fits it is written and the stream overflows.
  void write_character_string(const std::string& text);

  // A 16-bit length written once the bytes after it are known (rdata, options).
  class length_slot {
  public:
    explicit length_slot(stream& s);
    // Stores the number of bytes written after the slot; nothing when the slot had no room.
    void complete();

  private:
    stream& stream_;
    std::uint8_t* at_;
  };

  void set_compress(bool on) noexcept { compress_ = on; }
  bool compress() const noexcept { return compress_; }
  void clear_compression();
  bool overflowed() const noexcept { return overflow_; }
  // Starts the writer over: nothing written, no overflow, no compression entries.
  void rewind();
  // Bytes written, the TCP prefix included.
  std::size_t written() const noexcept { return static_cast<std::size_t>(write_ - start_); }

  // The written bytes (with the TCP prefix filled in); the stream is empty afterwards.
  kavrone::buffer detach();

private:
  bool read_fixed(void* destination, std::size_t length);
  std::uint8_t* start_ = nullptr;
  const std::uint8_t* read_ = nullptr;
  std::uint8_t* write_ = nullptr;
  const std::uint8_t* end_ = nullptr;    // end of the data (reader) or capacity (writer)
  const std::uint8_t* limit_ = nullptr;  // end of the current read window
  bool owns_ = false;
  rcode_t code_ = rcode_t::ok;
  bool overflow_ = false;
  std::unordered_map<std::string, std::uint16_t> compression_;
  bool compress_ = true;
  kavrone::buffer owned_;
  bool tcp_ = false;
};

}  // namespace dns
