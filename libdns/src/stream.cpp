/*
 * Reads and writes DNS messages in wire format over one byte range. Reads move read_ towards
 * limit_, the end of the current window, and writes move write_ towards end_. Failures are not
 * thrown: a bad read sets code_, a write without room sets overflow_, and neither stops later
 * calls, so the state has to be checked after a chain of operators. Names tie the two halves
 * together: writing records suffix offsets in compression_ and emits pointers to them, reading
 * follows such pointers from start_.
 */
#include "libdns/stream.h"

#include <cstring>
#include <utility>

#include "kavrone/log.h"

namespace dns {

namespace {

// A failed read: the condition's text at ERROR under the reading function's name, as the
// check macros write it, then the format error.
#define DNS_READ_CHECK(cond, function)                                               \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      ::kavrone::log::check_failed(__FILE__, function, __LINE__, #cond);             \
      code_ = rcode_t::format_error;                                                 \
      return false;                                                                  \
    }                                                                                \
  } while (0)

constexpr std::uint16_t load16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void store16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

// With tcp, writing starts two bytes in, leaving room for the length prefix that detach() fills. A
// capacity of 0 still allocates one byte, so start_ is never null here.
stream::stream(std::uint16_t capacity, bool tcp) : owns_(true), tcp_(tcp) {
  start_ = new std::uint8_t[capacity ? capacity : 1];
  read_ = start_;
  write_ = start_ + (tcp && capacity >= 2 ? 2 : 0);
  end_ = start_ + capacity;
  limit_ = end_;
  compression_.reserve(8);
}

// With `owns` the destructor applies delete[], so the data must then come from new[]; otherwise
// the caller keeps it alive as long as the stream.
stream::stream(const std::uint8_t* data, std::size_t length, bool owns)
    : start_(const_cast<std::uint8_t*>(data)), read_(data), write_(start_), end_(data + length), limit_(end_),
      owns_(owns) {}

stream::stream(kavrone::buffer bytes) : owned_(std::move(bytes)) {
  start_ = owned_.data();
  read_ = start_;
  write_ = start_;
  end_ = start_ + owned_.size();
  limit_ = end_;
}

stream::~stream() {
  if (owns_) delete[] start_;
}

// --- reading -------------------------------------------------------------------------------

bool stream::read_fixed(void* destination, std::size_t length) {
  // The message names the value's size as the check macros print it.
  if (gleft() < length) {
    ::kavrone::log::check_failed(__FILE__, "dns::stream::operator >>", __LINE__, "gleft() >= sizeof( val )");
    code_ = rcode_t::format_error;
    return false;
  }
  std::memcpy(destination, read_, length);
  read_ += length;
  return true;
}

stream& stream::operator>>(std::uint8_t& value) {
  read_fixed(&value, 1);
  return *this;
}

stream& stream::operator>>(std::uint16_t& value) {
  std::uint8_t b[2];
  // On a short read the value keeps what it held before; code_ is the only sign of failure.
  if (read_fixed(b, 2)) value = load16(b);
  return *this;
}

stream& stream::operator>>(std::uint32_t& value) {
  std::uint8_t b[4];
  if (read_fixed(b, 4)) {
    // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would
    // not fit after << 24.
    value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  return *this;
}

stream& stream::operator>>(std::uint64_t& value) {
  std::uint8_t b[8];
  if (read_fixed(b, 8)) {
    std::uint64_t v = 0;
    for (std::uint8_t byte : b) v = (v << 8) | byte;
    value = v;
  }
  return *this;
}

stream& stream::operator>>(kavrone::ip::address& value) {
  // The wire carries no address family, so the one `value` already holds selects 4 or 16 bytes;
  // callers set it before reading.
  if (value.is_v4()) {
    in_addr a{};
    if (gleft() < sizeof a) {
      ::kavrone::log::check_failed(__FILE__, "dns::stream::operator >>", __LINE__, "gleft() >= sizeof( b )");
      code_ = rcode_t::format_error;
      return *this;
    }
    std::memcpy(&a, read_, sizeof a);
    read_ += sizeof a;
    value = kavrone::ip::address(a);
  } else {
    in6_addr a{};
    if (gleft() < sizeof a) {
      ::kavrone::log::check_failed(__FILE__, "dns::stream::operator >>", __LINE__, "gleft() >= sizeof( b )");
      code_ = rcode_t::format_error;
      return *this;
    }
    std::memcpy(&a, read_, sizeof a);
    read_ += sizeof a;
    value = kavrone::ip::address(a);
  }
  return *this;
}

stream& stream::operator>>(dname& value) {
  value = dname();
  const std::uint8_t* p = read_;
  // Until the first pointer the stream's own position advances, inside the window; after
  // it a private cursor does, anywhere in the message.
  bool jumped = false;
  const std::uint8_t* bound = limit_;
  std::size_t wire = 1;
  unsigned loop = 0;
  const auto fail = [this](const char* condition, int line) -> stream& {
    ::kavrone::log::check_failed(__FILE__, "dns::stream::read_domain_name", line, condition);
    code_ = rcode_t::format_error;
    return *this;
  };
  for (;;) {
    // A pointer target past the end makes bound - p negative, so this test catches it as well as a
    // name that simply runs out.
    if (p < start_ || bound - p < 1) return fail("( m_end - *pgptr ) >= 1", __LINE__);
    const std::uint8_t c = *p++;
    if (!jumped) read_ = p;
    // After a jump read_ still stands just behind the first pointer, which is where the field
    // after the name begins.
    if (c == 0) return *this;
    if (c >= 64 && c <= 191) {
      KLOG_INFO("bad label size: %", static_cast<unsigned>(c));
      code_ = rcode_t::format_error;
      return *this;
    }
    if (c >= 192) {
      // Ends pointer loops: a pointer to itself adds no label and so never reaches the size cap,
      // but the 256th jump fails.
      if (++loop >= 256) return fail("++loop < 256", __LINE__);
      if (bound - p < 1) return fail("( m_end - *pgptr ) >= 1", __LINE__);
      const std::uint8_t d = *p++;
      if (!jumped) read_ = p;
      jumped = true;
      // The target usually lies before the current record's window, so from here on the whole
      // message is the bound.
      bound = end_;
      // The low 14 bits are an offset from start_: bytes C0 0C give 0xC00C & 0x3FFF = 12. start_
      // must therefore be the first byte of the message.
      p = start_ + (((std::size_t{c} << 8) | d) & 0x3FFF);
      continue;
    }
    if (static_cast<std::size_t>(bound - p) < c) return fail("( m_end - *pgptr ) >= len", __LINE__);
    // The wire form of a name is at most 255 bytes (RFC 1035): without this cap a chain of
    // pointers turns one datagram into a name of a hundred thousand labels.
    wire += 1 + std::size_t{c};
    // `wire` starts at 1 for the closing zero byte. Three labels of 63 bytes bring it to 193, so a
    // fourth may have at most 61.
    if (wire > dname::max_wire_size) return fail("wire size <= dname::max_wire_size", __LINE__);
    value.push_back(std::string(reinterpret_cast<const char*>(p), c));
    p += c;
    if (!jumped) read_ = p;
  }
}

bool stream::read(void* destination, std::size_t length) {
  DNS_READ_CHECK(gleft() >= length, "dns::stream::read");
  if (length) std::memcpy(destination, read_, length);
  read_ += length;
  return true;
}

bool stream::skip(std::size_t length) {
  DNS_READ_CHECK(gleft() >= length, "dns::stream::read");
  read_ += length;
  return true;
}

// Consumes exactly `total` bytes of length-prefixed strings and appends them. Empty strings are
// passed over. On an error the strings read so far stay in the vector and read_ stays at the bad
// one.
bool stream::read_character_strings(std::vector<std::string>& strings, std::size_t total) {
  if (total > gleft()) {
    code_ = rcode_t::format_error;
    return false;
  }
  const std::uint8_t* const field_end = read_ + total;
  while (read_ < field_end) {
    const std::size_t n = *read_;
    // The length byte counts too: with 4 bytes left, a length of 3 fits and a length of 4 fails.
    if (n + 1 > static_cast<std::size_t>(field_end - read_)) {
      code_ = rcode_t::format_error;
      return false;
    }
    if (n) strings.emplace_back(reinterpret_cast<const char*>(read_ + 1), n);
    read_ += n + 1;
  }
  return true;
}

// Narrows reading to the next `length` bytes and returns the old limit, which the caller hands to
// end_window(); windows can nest that way. On failure the limit is unchanged and only code_ tells,
// so end_window() would then skip to the end of the enclosing window.
const std::uint8_t* stream::begin_window(std::size_t length) {
  const std::uint8_t* previous = limit_;
  if (gleft() < length) {
    ::kavrone::log::check_failed(__FILE__, "dns::stream::read", __LINE__, "gleft() >= len");
    code_ = rcode_t::format_error;
    return previous;
  }
  limit_ = read_ + length;
  return previous;
}

void stream::end_window(const std::uint8_t* previous) {
  // Skips whatever the reader left unread, so the next field starts at the right place.
  read_ = limit_;
  limit_ = previous;
}

// --- writing -------------------------------------------------------------------------------

bool stream::write(const void* bytes, std::size_t length) {
  // All or nothing: a value that does not fit leaves no partial bytes. A shorter one may still fit
  // afterwards, so the output is complete only if overflow_ is unset at the end.
  if (static_cast<std::size_t>(end_ - write_) < length) {
    overflow_ = true;
    return false;
  }
  if (length) std::memcpy(write_, bytes, length);
  write_ += length;
  return true;
}

stream& stream::operator<<(std::uint8_t value) {
  write(&value, 1);
  return *this;
}

stream& stream::operator<<(std::uint16_t value) {
  std::uint8_t b[2];
  store16(b, value);
  write(b, 2);
  return *this;
}

stream& stream::operator<<(std::uint32_t value) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  write(b, 4);
  return *this;
}

stream& stream::operator<<(std::uint64_t value) {
  std::uint8_t b[8];
  for (int i = 7; i >= 0; --i, value >>= 8) b[i] = static_cast<std::uint8_t>(value);
  write(b, 8);
  return *this;
}

stream& stream::operator<<(const kavrone::ip::address& value) {
  if (value.is_v4()) write(value.bytes().data(), 4);
  else if (value.is_v6()) write(value.bytes().data(), 16);
  return *this;
}

stream& stream::operator<<(const kavrone::buffer& value) {
  write(value.data(), static_cast<std::size_t>(value.size()));
  return *this;
}

stream& stream::operator<<(const dname& value) {
  // A label over 63 bytes would be written with a length byte that reads back as a pointer
  // or a reserved type, and an empty one would end the name early: refuse the name whole.
  if (!value.fits_wire()) {
    overflow_ = true;
    return *this;
  }
  std::string key;
  for (const auto& label : value) {
    key += label;
    key += '.';
  }
  std::size_t key_at = 0;
  for (const auto& label : value) {
    std::string suffix = key.substr(key_at);
    if (compress_) {
      const auto found = compression_.find(suffix);
      // A pointer ends the name, so no zero byte follows it.
      if (found != compression_.end()) return *this << found->second;
    }
    // Pointers count from the DNS message, not from the TCP length prefix before it.
    const std::size_t offset = static_cast<std::size_t>(write_ - start_) - (tcp_ ? 2 : 0);
    // A pointer has 14 bits for the offset, so later positions are not recorded. Offset 12 is
    // stored as 0xC00C, ready to write.
    if (offset < 16384) compression_.insert_or_assign(std::move(suffix), static_cast<std::uint16_t>(0xC000 | offset));
    *this << static_cast<std::uint8_t>(label.size());
    write(label.data(), label.size());
    key_at += label.size() + 1;
  }
  return *this << std::uint8_t{0};
}

void stream::write_character_string(const std::string& text) {
  if (text.size() > 255) {
    overflow_ = true;
    return;
  }
  *this << static_cast<std::uint8_t>(text.size());
  write(text.data(), text.size());
}

// Reserves two bytes for a length not yet known. Their content is undefined until complete() runs,
// and without room at_ is null and complete() does nothing.
stream::length_slot::length_slot(stream& s) : stream_(s), at_(s.write_) {
  if (static_cast<std::size_t>(s.end_ - s.write_) < 2) {
    s.overflow_ = true;
    at_ = nullptr;
    return;
  }
  s.write_ += 2;
}

void stream::length_slot::complete() {
  if (!at_) return;
  // Counts from behind the slot to the current position, so call it right after the field's last
  // byte: slot at 20, write_ at 26 gives 4.
  store16(at_, static_cast<std::uint16_t>(stream_.write_ - (at_ + 2)));
}

void stream::clear_compression() {
  compression_.clear();
  // clear() alone may keep a bucket table grown by a large message.
  compression_.rehash(8);
}

void stream::rewind() {
  // The recorded offsets refer to bytes about to be overwritten; kept, they would make new names
  // point at unrelated data.
  clear_compression();
  overflow_ = false;
  write_ = start_ + (tcp_ ? 2 : 0);
}

// Hands the written bytes to the caller and leaves the stream empty. A stream that does not own
// its array, or was already detached, gives an empty buffer. overflow_ is not consulted, so check
// it first.
kavrone::buffer stream::detach() {
  if (!start_ || !owns_) return kavrone::buffer();
  const std::size_t length = static_cast<std::size_t>(write_ - start_);
  // The prefix does not count itself: 33 bytes written give a length of 31.
  if (tcp_ && length >= 2) store16(start_, static_cast<std::uint16_t>(length - 2));
  // An empty release hands the new[] array to the buffer for good.
  kavrone::buffer out(start_, length, length, kavrone::buffer::release_fn{});
  // The buffer owns the array now; clearing the pointers and owns_ keeps the destructor from
  // deleting it a second time.
  start_ = nullptr;
  read_ = write_ = nullptr;
  end_ = limit_ = nullptr;
  owns_ = false;
  return out;
}

}  // namespace dns
