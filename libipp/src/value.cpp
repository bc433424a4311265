/*
 * Decodes values from wire bytes, encodes them back, compares them, and reads or changes them
 * inside nested collections. The tag gives a value its kind, and the kind decides which of its
 * members counts. Encoding is staged in a per-thread scratch buffer, so write hands over either a
 * whole value or none of it. One set of limits bounds the recursion of encoding and comparison.
 * Dates are converted by plain arithmetic on 64-bit seconds, with no use of the local time zone.
 * The typed getters share one check of count and kind.
 */
#include "libipp/value.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "kavrone/log.h"
#include "libipp/log_categories.h"
#include "value_internal.h"

namespace ipp {

namespace log_categories {

using kavrone::log::declare_category;
using kavrone::log::marker;

// Declared here rather than in a file of their own: a static library links only the objects
// a program refers to, and every user of the library refers to this one. A parent is
// declared before its children, as definitions in one file initialise in order.
marker& libipp = declare_category(marker::root(), "libipp");
marker& job = declare_category(libipp, "job");
marker& printer = declare_category(libipp, "printer");
marker& server = declare_category(libipp, "server");

}  // namespace log_categories

namespace {

// Shared by every thread and not locked, so set_limits must not run while another thread encodes,
// compares or prints.
limits_t current_limits;

// Reads four bytes, highest first. They are joined as unsigned because shifting into the sign bit
// is best kept out of signed arithmetic; the final cast brings the sign back, so FF FF FF FE gives
// -2.
std::int32_t be32(const std::uint8_t* p) noexcept {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}

// Floor division, so that years before 1 still count days the proleptic way.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  // C++ division rounds towards zero, so an inexact quotient of operands with different signs is
  // one too high: -1 / 4 gives 0, corrected here to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool leap(std::int64_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days of the year that lie before each month, with row 1 for leap years and months counted from
// 0. March, index 2, has 59 or 60 days before it.
constexpr int days_before_month[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

// Past this the scratch area is given back after use rather than kept for the next message.
constexpr std::size_t kept_scratch_bytes = 64 * 1024;

}  // namespace

namespace detail {

// Makes room for n more bytes by moving to a larger buffer. Pointers into the old buffer are
// invalid afterwards, which is why encode asks for a new one before each stretch it writes.
void encoder::grow(std::size_t n) {
  // Starts at 4096 and doubles until the free part holds n: with 4000 bytes used and 200 wanted,
  // 96 free bytes are too few and the capacity becomes 8192.
  std::size_t capacity = capacity_ ? capacity_ : 4096;
  while (capacity - size_ < n) capacity *= 2;
  // The new bytes are left uninitialised, so only the first size_ of them may be read.
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

// Empties the encoder. A buffer of up to 64 KiB is kept for reuse, so one very large value does
// not hold its memory for the life of the thread.
void encoder::trim() noexcept {
  size_ = 0;
  if (capacity_ > kept_scratch_bytes) {
    data_.reset();
    capacity_ = 0;
  }
}

encoder& scratch_encoder() {
  // One per thread: the library runs on the run-loop thread, but nothing here needs it to.
  thread_local encoder scratch;
  // Every call on a thread returns the same object, emptied, so bytes from an earlier call must
  // have been used by then.
  scratch.clear();
  return scratch;
}

// Appends the two-byte length and the content of a value, but not its own tag or name. On false,
// out may already hold part of a collection, so the caller has to discard what was staged.
bool encode(const value& v, encoder& out, std::size_t depth) {
  std::uint8_t* p;
  switch (kind_of(v.tag)) {
    case value::type_t::integer: {
      const std::size_t n = v.integer_bytes.size();
      // Checked before the length is narrowed to 16 bits, so that a long value is refused rather
      // than written with a wrong length.
      if (n > max_wire_length) return false;
      p = out.room(2 + n);
      p = store(store16(p, static_cast<std::uint16_t>(n)), v.integer_bytes.data(), n);
      break;
    }
    case value::type_t::char_string: {
      const std::size_t n = v.text.size();
      if (n > max_wire_length) return false;
      p = out.room(2 + n);
      p = store(store16(p, static_cast<std::uint16_t>(n)), v.text.data(), n);
      break;
    }
    case value::type_t::octet_string: {
      const std::size_t n = v.octets.size();
      if (n > max_wire_length) return false;
      p = out.room(2 + n);
      p = store(store16(p, static_cast<std::uint16_t>(n)), v.octets.data(), n);
      break;
    }
    case value::type_t::datetime: {
      const datetime_t& d = v.datetime;
      const std::tm f = d.fields_valid ? d.fields : to_fields(d.time + d.offset);
      const int year = f.tm_year + 1900;
      // Two length bytes and eleven of content. The year goes high byte first, so 2024 is 07 E8,
      // and tenths of a second are written as 0. The sign of the offset has its own byte, hence
      // the absolute values after it: -12600 becomes '-', 3, 30.
      p = store16(out.room(13), 11);
      *p++ = static_cast<std::uint8_t>(year >> 8);
      *p++ = static_cast<std::uint8_t>(year);
      *p++ = static_cast<std::uint8_t>(f.tm_mon + 1);
      *p++ = static_cast<std::uint8_t>(f.tm_mday);
      *p++ = static_cast<std::uint8_t>(f.tm_hour);
      *p++ = static_cast<std::uint8_t>(f.tm_min);
      *p++ = static_cast<std::uint8_t>(f.tm_sec);
      *p++ = 0;
      *p++ = d.offset < 0 ? '-' : '+';
      *p++ = static_cast<std::uint8_t>(std::llabs(d.offset / 3600));
      *p++ = static_cast<std::uint8_t>(std::llabs((d.offset % 3600) / 60));
      break;
    }
    case value::type_t::resolution:
      p = store16(out.room(11), 9);
      p = store32(p, static_cast<std::uint32_t>(v.resolution.x));
      p = store32(p, static_cast<std::uint32_t>(v.resolution.y));
      *p++ = v.resolution.units;
      break;
    case value::type_t::range_of_integer:
      p = store16(out.room(10), 8);
      p = store32(p, static_cast<std::uint32_t>(v.range.lower));
      p = store32(p, static_cast<std::uint32_t>(v.range.upper));
      break;
    case value::type_t::localized_string: {
      const std::string& language = v.localized.language;
      const std::string& text = v.localized.text;
      // The 4 covers the two inner length fields: "en" with "hi" makes 2 + 2 + 4 = 8, and 10 bytes
      // with the outer length.
      const std::size_t n = language.size() + text.size() + 4;
      if (n > max_wire_length) return false;
      p = store16(out.room(2 + n), static_cast<std::uint16_t>(n));
      p = store(store16(p, static_cast<std::uint16_t>(language.size())), language.data(), language.size());
      p = store(store16(p, static_cast<std::uint16_t>(text.size())), text.data(), text.size());
      break;
    }
    case value::type_t::collection:
      // The outermost value is at depth 0, so a limit of 2 allows a collection inside a collection
      // and refuses a third level.
      if (depth >= current_limits.max_depth) return false;
      // The collection's own length is 0, as its members follow as separate entries. Each piece is
      // committed with advance at once, because the recursive call below appends to the same
      // encoder.
      out.advance(store16(out.room(2), 0));
      for (const auto& [name, values] : v.collection) {
        if (name.size() > max_wire_length) return false;
        // One tag byte, an empty name length and the length of the name, five bytes in all, then
        // the name itself. The member's name travels as the content of this entry.
        p = out.room(5 + name.size());
        *p++ = tags::member_attr_name;
        p = store16(store16(p, 0), static_cast<std::uint16_t>(name.size()));
        out.advance(store(p, name.data(), name.size()));
        // Each value of the member follows under its own tag with an empty name, and the recursive
        // call adds length and content. Several values in a row therefore belong to the last name
        // written.
        for (const auto& member : values) {
          p = out.room(3);
          *p++ = member.tag;
          out.advance(store16(p, 0));
          if (!encode(member, out, depth + 1)) return false;
        }
      }
      // The end marker is a tag with zero name length and zero value length, the two written as
      // one 32-bit zero.
      p = out.room(5);
      *p++ = tags::end_collection;
      p = store32(p, 0);
      break;
    case value::type_t::no_value: p = store16(out.room(2), 0); break;
    default: return false;
  }
  // Commits what the chosen case wrote last; for a collection that is just the end marker.
  out.advance(p);
  return true;
}

}  // namespace detail

namespace {

bool equal_at(const value& a, const value& b, std::size_t depth);

// Order matters: the same values in a different sequence are not equal.
bool equal_values_at(const values_t& a, const values_t& b, std::size_t depth) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!equal_at(a[i], b[i], depth)) return false;
  }
  return true;
}

// Compares kinds, not tags, so two values with different tags of the same kind are equal if their
// content is.
bool equal_at(const value& a, const value& b, std::size_t depth) {
  const auto kind = a.type();
  if (kind != b.type()) return false;
  switch (kind) {
    // Compares the stored bytes, so the number 1 held in one byte differs from 1 held in four.
    case value::type_t::integer: return a.integer_bytes == b.integer_bytes;
    case value::type_t::char_string: return a.text == b.text;
    case value::type_t::octet_string: return a.octets == b.octets;
    // Only the instant counts: 10:00 at +2:00 equals 08:00 at +0:00.
    case value::type_t::datetime: return a.datetime.time == b.datetime.time;
    case value::type_t::resolution:
      return a.resolution.x == b.resolution.x && a.resolution.y == b.resolution.y &&
             a.resolution.units == b.resolution.units;
    case value::type_t::localized_string:
      return a.localized.language == b.localized.language && a.localized.text == b.localized.text;
    case value::type_t::range_of_integer: return a.range.lower == b.range.lower && a.range.upper == b.range.upper;
    case value::type_t::collection: {
      // At the nesting limit the answer is false without looking further, which bounds the
      // recursion.
      if (depth >= current_limits.max_depth) return false;
      if (a.collection.size() != b.collection.size()) return false;
      auto i = a.collection.begin();
      auto j = b.collection.begin();
      // Both maps are sorted by name and equal in size, so walking them in step pairs up the
      // members, and j needs no end check.
      for (; i != a.collection.end(); ++i, ++j) {
        if (i->first != j->first || !equal_values_at(i->second, j->second, depth + 1)) return false;
      }
      return true;
    }
    case value::type_t::no_value: return true;
  }
  return false;
}

template <typename T, typename Pick>
kavrone::expected<T> get_as(const values_t& values, value::type_t wanted, Pick pick) {
  if (values.size() != 1) return multivalue_exception{};
  const value& v = values.front();
  if (v.type() != wanted) return value_type_exception(static_cast<int>(v.type()), static_cast<int>(wanted));
  return pick(v);
}

}  // namespace

const limits_t& limits() noexcept { return current_limits; }
void set_limits(const limits_t& limits) noexcept { current_limits = limits; }

// ---- calendar ------------------------------------------------------------------------

std::int64_t to_seconds(const std::tm& fields) noexcept {
  std::int64_t year = std::int64_t{fields.tm_year} + 1900;
  std::int64_t month = fields.tm_mon;
  // Brings the month into 0 to 11 and moves the rest to the year, since it indexes a table below.
  // A month of -1 becomes 11 of the year before.
  year += floor_div(month, 12);
  month -= floor_div(month, 12) * 12;
  const std::int64_t y = year - 1;
  // Days from 1970-01-01 to the start of the year, counted over the y full years before it. For
  // 1970, y is 1969 and 718685 + 492 - 19 + 4 - 719162 gives 0.
  const std::int64_t days_to_year = y * 365 + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) - 719162;
  const std::int64_t days =
      days_to_year + days_before_month[leap(year) ? 1 : 0][month] + std::int64_t{fields.tm_mday} - 1;
  // Day and time are simply added, so values out of range carry over: second 60 is the first
  // second of the next minute.
  return days * 86400 + std::int64_t{fields.tm_hour} * 3600 + std::int64_t{fields.tm_min} * 60 + fields.tm_sec;
}

std::tm to_fields(std::int64_t seconds) noexcept {
  // Days to civil date over 400-year eras (the proleptic Gregorian calendar).
  std::int64_t days = floor_div(seconds, 86400);
  // Floor division keeps this within 0 to 86399 for times before 1970 too: -1 is day -1 with rest
  // 86399, thus 23:59:59.
  const std::int64_t rest = seconds - days * 86400;
  std::tm f{};
  f.tm_hour = static_cast<int>(rest / 3600);
  f.tm_min = static_cast<int>(rest % 3600 / 60);
  f.tm_sec = static_cast<int>(rest % 60);
  // A remainder that is never negative: day -5 gives -1 + 7 = 6, a Saturday.
  f.tm_wday = static_cast<int>(floor_div(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  // Moves day 0 to 1 March of year 0. With years starting in March, the leap day is the last day
  // of its year and does not shift the months.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out of the day of the era before dividing by 365. For 1970-01-01, z is
  // 719468, era 4 and doe 135080, which gives yoe 369 and doy 306.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March as 0, where each five-month run has 153 days. With doy 306, mp is 10
  // and the day is 306 - 306 + 1 = 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the March-based year before, hence the 1: 369 + 1600 + 1
  // = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  f.tm_year = static_cast<int>(year - 1900);
  f.tm_mon = static_cast<int>(month - 1);
  f.tm_mday = static_cast<int>(day);
  f.tm_yday = days_before_month[leap(year) ? 1 : 0][month - 1] + static_cast<int>(day) - 1;
  f.tm_isdst = 0;
  return f;
}

// ---- value ---------------------------------------------------------------------------

value::value(tag_t tag, std::int32_t number, std::int32_t width) : tag(tag), width(width) { set_integer(number); }

value::value(tag_t tag, bool flag) : tag(tag), width(1), integer_bytes{static_cast<std::uint8_t>(flag ? 1 : 0)} {}

// Decodes content whose length field has already been removed. Content too short for its kind
// leaves the member at its initial state instead of reporting an error.
value::value(tag_t tag, const std::uint8_t* bytes, std::size_t count) : tag(tag) {
  switch (type()) {
    // The bytes are kept as received, even in a length integer() cannot read, so that writing the
    // value gives the same bytes again.
    case type_t::integer: integer_bytes.assign(bytes, bytes + count); break;
    case type_t::char_string: text.assign(reinterpret_cast<const char*>(bytes), count); break;
    case type_t::octet_string: octets.assign(bytes, bytes + count); break;
    case type_t::datetime:
      if (count >= 11) {
        std::tm& f = datetime.fields;
        f.tm_year = bytes[0] * 256 + bytes[1] - 1900;
        f.tm_mon = bytes[2] - 1;
        f.tm_mday = bytes[3];
        f.tm_hour = bytes[4];
        f.tm_min = bytes[5];
        f.tm_sec = bytes[6];
        f.tm_isdst = 0;
        // Minutes past 59 carry into the hours; past what one hours byte can say again the
        // offset is cut there, so that every decoded value can be written back as it reads.
        const std::int64_t magnitude = std::min<std::int64_t>(std::int64_t{bytes[9]} * 60 + bytes[10], 255 * 60 + 59) * 60;
        // Any direction byte other than '+' counts as minus. For '+', 2, 0 the offset is 7200, and
        // fields that say 10:00 give the instant 08:00 UTC.
        datetime.offset = bytes[8] == '+' ? magnitude : -magnitude;
        // The fields are wall-clock time at the offset: the instant lies offset before them.
        datetime.time = to_seconds(f) - datetime.offset;
        datetime.fields_valid = true;
      }
      break;
    case type_t::resolution:
      resolution.units = 3;
      if (count >= 9) {
        resolution.x = be32(bytes);
        resolution.y = be32(bytes + 4);
        resolution.units = bytes[8];
      }
      break;
    case type_t::range_of_integer:
      if (count >= 8) {
        range.lower = be32(bytes);
        range.upper = be32(bytes + 4);
      }
      break;
    case type_t::localized_string: {
      std::size_t at = 0;
      auto read = [&](std::string& into) {
        // Both checks compare with what is left, and at never passes count, so the subtraction
        // cannot wrap around.
        if (count - at < 2) return false;
        const std::size_t n = (std::size_t{bytes[at]} << 8) | bytes[at + 1];
        at += 2;
        if (count - at < n) return false;
        into.assign(reinterpret_cast<const char*>(bytes + at), n);
        at += n;
        return true;
      };
      // The two parts stand or fall together: if the text is cut short, the language already read
      // is dropped as well.
      if (!read(localized.language) || !read(localized.text)) localized = {};
      break;
    }
    case type_t::collection:
    // The bytes are not looked at here, so a collection starts without members.
    case type_t::no_value: break;
  }
}

value::type_t value::type_of(tag_t tag) noexcept { return detail::kind_of(tag); }

// The signed casts extend the sign of short forms: FF in one byte is -1, FF FE in two is -2.
// Lengths other than 1, 2 and 4 read as 0.
std::int32_t value::integer() const noexcept {
  const auto& b = integer_bytes;
  switch (b.size()) {
    case 1: return static_cast<std::int8_t>(b[0]);
    case 2: return static_cast<std::int16_t>((b[0] << 8) | b[1]);
    case 4: return be32(b.data());
    default: return 0;
  }
}

void value::set_integer(std::int32_t number) {
  const auto n = static_cast<std::uint32_t>(number);
  integer_bytes.clear();
  // Widths other than 1 and 2 are stored in four bytes. A number too large for its width keeps
  // only its low bytes: 300 in width 1 is stored as 2C and reads back as 44.
  if (width == 1) {
    integer_bytes.push_back(static_cast<std::uint8_t>(n));
  } else if (width == 2) {
    integer_bytes = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  } else {
    integer_bytes = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  }
}

// Size of the content alone, without the two length bytes encode puts before it. It is 0 for a
// collection, matching the length written there.
std::size_t value::length() const noexcept {
  switch (type()) {
    case type_t::integer: return integer_bytes.size();
    case type_t::char_string: return text.size();
    case type_t::octet_string: return octets.size();
    case type_t::datetime: return 11;
    case type_t::resolution: return 9;
    case type_t::range_of_integer: return 8;
    case type_t::localized_string: return localized.text.size() + localized.language.size() + 4;
    case type_t::collection:
    case type_t::no_value: return 0;
  }
  return 0;
}

// Encodes into the scratch buffer first, so a refusal deep inside a collection leaves no partial
// value in out, which is then marked as failed.
kavrone::error_t value::write(writebuf& out) const {
  detail::encoder& staged = detail::scratch_encoder();
  const bool fits = detail::encode(*this, staged, 0);
  if (!fits) {
    staged.trim();
    KLOG_ERROR("value of tag % refused: longer than % bytes or nested deeper than %", static_cast<int>(tag),
               max_wire_length, current_limits.max_depth);
    out.fail();
    return kavrone::error_t::limit;
  }
  // The bytes must be handed over before trim, which may free the buffer they are in.
  out.put_bytes(staged.data(), staged.size());
  staged.trim();
  return kavrone::error_t::ok;
}

bool operator==(const value& a, const value& b) { return equal_at(a, b, 0); }

bool equal(const values_t& a, const values_t& b) { return equal_values_at(a, b, 0); }

const value& end_collection_value() {
  // Built on first use, which C++ makes thread-safe, and shared by all callers afterwards.
  static const value v(tags::end_collection);
  return v;
}

value make_name(const std::string& text) { return value(tags::name, text); }
value make_range(std::int32_t lower, std::int32_t upper) {
  return value(tags::range_of_integer, range_of_integer_t{lower, upper});
}
// The units come first here but last in resolution_t, and they are cut to one byte.
value make_resolution(std::int32_t units, std::int32_t x, std::int32_t y) {
  return value(tags::resolution, resolution_t{x, y, static_cast<std::uint8_t>(units)});
}

// ---- collections ---------------------------------------------------------------------

void collection_t::add(const std::string& name, const value& v) { (*this)[name].push_back(v); }

// Returns null unless the member holds exactly one value and that one is a collection. The pointer
// leads into the member's list, so it is no longer valid once that list is replaced or
// reallocated.
collection_t* collection_t::nested(const std::string& name) {
  // The map's own find has to be named in full, because the find that takes a path hides it.
  const auto it = this->std::map<std::string, values_t>::find(name);
  if (it == end() || it->second.size() != 1 || it->second.front().tag != tags::begin_collection) return nullptr;
  return &it->second.front().collection;
}

const collection_t* collection_t::nested(const std::string& name) const {
  // The cast is sound because the other overload changes nothing.
  return const_cast<collection_t*>(this)->nested(name);
}

// Whatever the member held, if it was not a single collection, is replaced by one empty
// collection.
collection_t& collection_t::make_nested(const std::string& name) {
  if (collection_t* existing = nested(name)) return *existing;
  values_t& values = (*this)[name];
  values.assign(1, value(collection_t{}));
  return values.front().collection;
}

// Follows the path from its current position. Each name before the last must lead to a single
// collection, and the last may hold any values. A path with no names left finds nothing.
const values_t* collection_t::find(const path_t& path) const {
  const collection_t* at = this;
  for (std::size_t i = path.position; i < path.names.size(); ++i) {
    const auto it = at->std::map<std::string, values_t>::find(path.names[i]);
    if (it == at->end()) return nullptr;
    if (i + 1 == path.names.size()) return &it->second;
    if (it->second.size() != 1 || it->second.front().tag != tags::begin_collection) return nullptr;
    at = &it->second.front().collection;
  }
  return nullptr;
}

// Unlike find, this creates missing levels on the way, and a member that blocks the path is
// replaced by a collection. With no names left nothing changes.
void collection_t::assign(const path_t& path, const values_t& values) {
  collection_t* at = this;
  for (std::size_t i = path.position; i < path.names.size(); ++i) {
    if (i + 1 == path.names.size()) {
      (*at)[path.names[i]] = values;
      return;
    }
    at = &at->make_nested(path.names[i]);
  }
}

// ---- typed getters -------------------------------------------------------------------

kavrone::expected<value> single(const values_t& values, value::type_t wanted) {
  return get_as<value>(values, wanted, [](const value& v) { return v; });
}
// An integer stored in an unusual number of bytes passes the kind check and comes back as 0, not
// as an error.
kavrone::expected<std::int32_t> as_integer(const values_t& values) {
  return get_as<std::int32_t>(values, value::type_t::integer, [](const value& v) { return v.integer(); });
}
kavrone::expected<std::string> as_string(const values_t& values) {
  return get_as<std::string>(values, value::type_t::char_string, [](const value& v) { return v.text; });
}
kavrone::expected<bytes_t> as_octets(const values_t& values) {
  return get_as<bytes_t>(values, value::type_t::octet_string, [](const value& v) { return v.octets; });
}
kavrone::expected<datetime_t> as_datetime(const values_t& values) {
  return get_as<datetime_t>(values, value::type_t::datetime, [](const value& v) { return v.datetime; });
}
kavrone::expected<resolution_t> as_resolution(const values_t& values) {
  return get_as<resolution_t>(values, value::type_t::resolution, [](const value& v) { return v.resolution; });
}
kavrone::expected<range_of_integer_t> as_range(const values_t& values) {
  return get_as<range_of_integer_t>(values, value::type_t::range_of_integer, [](const value& v) { return v.range; });
}
// Language and text are returned together. A plain character string is not converted and fails the
// kind check.
kavrone::expected<localized_string_t> as_localized_string(const values_t& values) {
  return get_as<localized_string_t>(values, value::type_t::localized_string,
                                    [](const value& v) { return v.localized; });
}

}  // namespace ipp
