#pragma once
// The value model of the IPP library: one attribute value as it travels on the wire
// (`ipp::value`), the values of one attribute (`ipp::values_t`), nested collections
// (`ipp::collection_t`), their typed read-out, the body encoding of every value, and the
// buffered writer / reader through which every IPP byte passes.
//
//   ipp::values_t copies{ipp::value(ipp::tags::integer, 2, 4)};
//   if (auto n = ipp::as_integer(copies)) use(n.get());
//
// Tags are RFC 8010's 8-bit numbers. A value's kind (type_t) is chosen from its tag and
// decides which payload member means something; the others stay empty or zero.
//
// Everything here runs on the run-loop thread; nothing is locked.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/expected.h"

namespace ipp {

using tag_t = std::uint8_t;
using bytes_t = std::vector<std::uint8_t>;

namespace tags {
inline constexpr tag_t operation_attributes = 0x01;
inline constexpr tag_t job_attributes = 0x02;
inline constexpr tag_t end_of_attributes = 0x03;
inline constexpr tag_t printer_attributes = 0x04;
inline constexpr tag_t unsupported_attributes = 0x05;
inline constexpr tag_t unsupported = 0x10;
inline constexpr tag_t unknown = 0x12;
inline constexpr tag_t no_value = 0x13;
inline constexpr tag_t integer = 0x21;
inline constexpr tag_t boolean = 0x22;
inline constexpr tag_t enum_ = 0x23;
inline constexpr tag_t octet_string = 0x30;
inline constexpr tag_t datetime = 0x31;
inline constexpr tag_t resolution = 0x32;
inline constexpr tag_t range_of_integer = 0x33;
inline constexpr tag_t begin_collection = 0x34;
inline constexpr tag_t text_with_language = 0x35;
inline constexpr tag_t name_with_language = 0x36;
inline constexpr tag_t end_collection = 0x37;
inline constexpr tag_t text = 0x41;
inline constexpr tag_t name = 0x42;
inline constexpr tag_t keyword = 0x44;
inline constexpr tag_t uri = 0x45;
inline constexpr tag_t uri_scheme = 0x46;
inline constexpr tag_t charset = 0x47;
inline constexpr tag_t natural_language = 0x48;
inline constexpr tag_t mime_media_type = 0x49;
inline constexpr tag_t member_attr_name = 0x4A;
}  // namespace tags

// The wire's value-length and name-length fields have 16 bits: a longer payload or name
// cannot be written (it is refused, never cut).
inline constexpr std::size_t max_wire_length = 0xFFFF;

// Bounds on what the library builds from outside input and walks recursively. The parser
// marks a message malformed past any of them; writing, equality and the text forms never
// descend more than max_depth collections. Process-wide settings, run-loop thread only.
struct limits_t {
  // Bytes of a message's header and attribute part (everything before the document).
  std::size_t max_attribute_bytes = 1024 * 1024;
  // Value records in the attribute part, collection members and delimiters included.
  std::size_t max_values = 16384;
  // Collections open inside one another.
  std::size_t max_depth = 32;
};
const limits_t& limits() noexcept;
void set_limits(const limits_t& limits) noexcept;

// RFC 8010 dateTime. `time` is the instant (seconds since 1970-01-01 UTC); `fields` are the
// wall-clock fields at `offset` seconds east of UTC, i.e. the calendar time of
// time + offset. Values compare by instant.
struct datetime_t {
  std::int64_t time = 0;
  std::int64_t offset = 0;
  std::tm fields{};
  bool fields_valid = false;
};

struct resolution_t {
  std::int32_t x = 0;
  std::int32_t y = 0;
  // 3 dots per inch, 4 dots per centimetre.
  std::uint8_t units = 0;
};

struct range_of_integer_t {
  std::int32_t lower = 0;
  std::int32_t upper = 0;
};

struct localized_string_t {
  std::string text;
  std::string language;
};

class value;
using values_t = std::vector<value>;

// A member path into nested collections: the names from `position` on are looked up one
// level at a time.
struct path_t {
  std::vector<std::string> names;
  std::size_t position = 0;
};

// Members in byte-wise name order, which is also their order on the wire and in text.
class collection_t : public std::map<std::string, values_t> {
public:
  // Appends to the member's values, creating the member.
  void add(const std::string& name, const value& v);
  // The member's collection when it holds exactly one collection value; else null.
  collection_t* nested(const std::string& name);
  const collection_t* nested(const std::string& name) const;
  // nested(name), or a new empty collection value that replaces the member's values.
  collection_t& make_nested(const std::string& name);
  // The values at the path; null when a name is absent or a step is not a single
  // collection value.
  const values_t* find(const path_t& path) const;
  // Replaces (or creates) the values at the path, creating the collections on the way.
  void assign(const path_t& path, const values_t& values);
};

// Error kinds of the typed getters; results only record that there is no value.
class value_type_exception : public std::exception {
public:
  value_type_exception(int actual, int wanted) : actual(actual), wanted(wanted) {}
  const char* what() const noexcept override { return ""; }
  int actual;
  int wanted;
};
class multivalue_exception : public std::exception {
public:
  const char* what() const noexcept override { return ""; }
};

class writebuf;

class value {
public:
  enum class type_t : std::int32_t {
    integer = 0,
    char_string = 1,
    octet_string = 2,
    datetime = 3,
    resolution = 4,
    localized_string = 5,
    range_of_integer = 6,
    collection = 7,
    no_value = 8,
  };

  // Tag 0, kind char_string, empty text.
  value() = default;
  // The tag with every payload empty: out-of-band values and endCollection.
  explicit value(tag_t tag) : tag(tag) {}
  // A char_string payload.
  value(tag_t tag, std::string text) : tag(tag), text(std::move(text)) {}
  value(tag_t tag, const char* text) : tag(tag), text(text ? text : "") {}
  // An integer-kind payload of `width` bytes (1, 2, anything else 4), big-endian.
  value(tag_t tag, std::int32_t number, std::int32_t width);
  // One byte, 1 or 0.
  value(tag_t tag, bool flag);
  value(tag_t tag, const range_of_integer_t& range) : tag(tag), range(range) {}
  value(tag_t tag, const resolution_t& resolution) : tag(tag), resolution(resolution) {}
  value(tag_t tag, const localized_string_t& localized) : tag(tag), localized(localized) {}
  value(tag_t tag, const datetime_t& datetime) : tag(tag), datetime(datetime) {}
  explicit value(const collection_t& collection) : tag(tags::begin_collection), collection(collection) {}
  // Decodes the value bytes of one wire record by the tag's kind; never fails (short
  // bodies give the defaults of each kind).
  value(tag_t tag, const std::uint8_t* bytes, std::size_t count);

  static type_t type_of(tag_t tag) noexcept;
  type_t type() const noexcept { return type_of(tag); }

  // The integer bytes as a signed number: 1 byte sign-extended, 2 or 4 big-endian; any
  // other count reads 0.
  std::int32_t integer() const noexcept;
  void set_integer(std::int32_t number);

  // The value-length on the wire; over max_wire_length for a payload that cannot be written.
  std::size_t length() const noexcept;
  // Writes value-length and body (a collection continues with its member records and the
  // endCollection record). Refuses, writing nothing of the value, a payload or member name
  // over max_wire_length (error_t::limit) and collections nested past limits().max_depth
  // (error_t::limit); the writebuf is then marked failed, since the stream has a hole.
  kavrone::error_t write(writebuf& out) const;

  // Same kind, then the kind's payload (tags are not compared: an enum equals an integer
  // with the same bytes). Collections nested past limits().max_depth compare unequal.
  friend bool operator==(const value& a, const value& b);

  tag_t tag = 0;
  std::int32_t width = 0;
  std::string text;
  datetime_t datetime;
  bytes_t integer_bytes;
  resolution_t resolution;
  localized_string_t localized;
  range_of_integer_t range;
  bytes_t octets;
  collection_t collection;
};

// Same count and pairwise equal.
bool equal(const values_t& a, const values_t& b);

// The process-wide endCollection value written after every collection's members.
const value& end_collection_value();

value make_name(const std::string& text);
value make_range(std::int32_t lower, std::int32_t upper);
value make_resolution(std::int32_t units, std::int32_t x, std::int32_t y);

// The broken-down fields as UTC calendar time, in seconds since 1970 (the month is
// normalised first); and the reverse.
std::int64_t to_seconds(const std::tm& fields) noexcept;
std::tm to_fields(std::int64_t seconds) noexcept;

// Typed getters: the payload of the only value when it has the wanted kind; otherwise a
// result without value (a value_type_exception or multivalue_exception).
kavrone::expected<value> single(const values_t& values, value::type_t wanted);
kavrone::expected<std::int32_t> as_integer(const values_t& values);
kavrone::expected<std::string> as_string(const values_t& values);
kavrone::expected<bytes_t> as_octets(const values_t& values);
kavrone::expected<datetime_t> as_datetime(const values_t& values);
kavrone::expected<resolution_t> as_resolution(const values_t& values);
kavrone::expected<range_of_integer_t> as_range(const values_t& values);
kavrone::expected<localized_string_t> as_localized_string(const values_t& values);

// The buffered writer: bytes collect in a 512-byte buffer that goes to the sink whenever it
// is full and on flush. The sink returns a negative number on failure; from then on
// nothing more reaches it. On destruction: a flush, then one call with (nullptr, 0) that
// tells the sink the data has ended.
class writebuf {
public:
  using sink_t = std::function<std::int32_t(const std::uint8_t* bytes, std::size_t count)>;
  static constexpr std::size_t capacity = 512;

  explicit writebuf(sink_t sink) : sink_(std::move(sink)) {}
  ~writebuf();
  writebuf(const writebuf&) = delete;
  writebuf& operator=(const writebuf&) = delete;

  void put(std::uint8_t byte) {
    if (length_ == capacity) flush();
    buffer_[length_++] = byte;
  }
  void put16(std::uint16_t n) {
    put(static_cast<std::uint8_t>(n >> 8));
    put(static_cast<std::uint8_t>(n));
  }
  void put32(std::uint32_t n) {
    put16(static_cast<std::uint16_t>(n >> 16));
    put16(static_cast<std::uint16_t>(n));
  }
  void put_bytes(const void* bytes, std::size_t count);
  void put_bytes(std::string_view text) { put_bytes(text.data(), text.size()); }
  void put_bytes(const bytes_t& bytes) { put_bytes(bytes.data(), bytes.size()); }

  // Hands the buffered bytes to the sink (unless failed); the buffer is empty afterwards.
  void flush();
  // Copies the file to the sink in 512-byte reads, flushing first. Stops at the first
  // failed write and returns write_failed; internal_error when the file cannot be opened
  // or read (logged).
  kavrone::error_t write_file(const std::string& path);

  // Marks the writer failed and drops what it holds: the sink sees nothing more.
  void fail() noexcept {
    failed_ = true;
    length_ = 0;
  }
  bool failed() const noexcept { return failed_; }
  std::size_t length() const noexcept { return length_; }

private:
  sink_t sink_;
  std::uint8_t buffer_[capacity];
  std::size_t length_ = 0;
  bool failed_ = false;
};

// The reading counterpart: the source fills up to 512 bytes and returns the count; 0 or
// less ends the data for good.
class readbuf {
public:
  using source_t = std::function<std::int32_t(std::uint8_t* area, std::size_t size)>;
  static constexpr std::size_t capacity = 512;
  static constexpr int end = -1;

  explicit readbuf(source_t source) : source_(std::move(source)) {}
  // The next byte (0-255), or end.
  int get();

private:
  source_t source_;
  std::uint8_t buffer_[capacity];
  std::size_t position_ = 0;
  std::size_t available_ = 0;
  bool end_ = false;
};

// ---- text forms ------------------------------------------------------------------------

// "integer", "char-string" ...; "" for a number outside the nine kinds.
std::string to_string(value::type_t kind);
std::ostream& operator<<(std::ostream& os, const value& v);
std::ostream& operator<<(std::ostream& os, const values_t& values);
std::ostream& operator<<(std::ostream& os, const collection_t& collection);
// The RFC 8011 keyword text of an IPP status code ("ok", "bad request" ...).
std::ostream& status_to_string(std::ostream& os, std::uint16_t status);
std::string status_to_string(std::uint16_t status);

}  // namespace ipp
