// Our reader and writer against libcups' ippReadIO / ippWriteIO, on a message that holds every
// value syntax and on a real Get-Printer-Attributes answer of ippeveprinter.
//
// Both sides are compared through a text listing made independently from each library's own
// view of a message (our table; libcups' getters), so that a value one side decodes
// differently from the other (a tag, a sign, a language, a date's offset) shows as a line
// that differs. The listing is in name order: we write attributes sorted, libcups keeps
// the order it read.
//
// tests/data/ippeveprinter_get_printer_attributes.bin is the raw HTTP body of
// ippeveprinter's answer to Get-Printer-Attributes (requested-attributes "all"), captured by
// tests/capture_ippeveprinter.sh in a network namespace of its own.

#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libipp/message.h"
#include "read_file.h"

namespace {

using ipp::value;
namespace tags = ipp::tags;

// IPP_TEST_DATA has to be defined by the build as a string. It names the directory without a
// closing slash, since the fixture adds "/" itself.
const std::string data_dir = IPP_TEST_DATA;

// Lets unique_ptr own a libcups message. libcups counts the references to a message used as a
// collection, so dropping our handle on a nested ipp_t leaves it alive inside its parent.
struct cups_deleter {
  void operator()(ipp_t* p) const noexcept { ippDelete(p); }
};
using cups_message = std::unique_ptr<ipp_t, cups_deleter>;

// ---- moving bytes through libcups ---------------------------------------------------------

struct memory_source {
  // Borrowed: the string has to outlive the ippReadIO call that reads through it.
  const std::string* bytes;
  // Offset of the next unread byte. It stays at or below bytes->size(), otherwise the subtraction
  // in read_memory would wrap around to a huge count.
  std::size_t at = 0;
};

// Read callback for ippReadIO. It hands out what is left, up to count: with 10 bytes, at = 8 and
// count = 4 it copies 2 and moves at to 10, and the next call returns 0, which means end of input.
ssize_t read_memory(void* context, ipp_uchar_t* buffer, size_t count) {
  auto* source = static_cast<memory_source*>(context);
  const std::size_t n = std::min(count, source->bytes->size() - source->at);
  std::memcpy(buffer, source->bytes->data() + source->at, n);
  source->at += n;
  return static_cast<ssize_t>(n);
}

// Write callback for ippWriteIO. The context is the output string itself, and the full count is
// reported back, so libcups sees no short write.
ssize_t write_memory(void* context, ipp_uchar_t* buffer, size_t count) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), count);
  return static_cast<ssize_t>(count);
}

// libcups' reading of the bytes; null when it does not reach the end of the attributes.
cups_message cups_read(const std::string& bytes) {
  cups_message m(ippNew());
  memory_source source{&bytes};
  // With blocking set to 1 a single call runs through header and attributes, and IPP_STATE_DATA is
  // the state reached after the end-of-attributes tag. On any other state the partly filled
  // message is freed by m and the caller gets null, so callers assert on the result before they
  // use it.
  if (ippReadIO(&source, read_memory, 1, nullptr, m.get()) != IPP_STATE_DATA) return nullptr;
  return m;
}

std::string cups_write(ipp_t* m) {
  std::string out;
  // ippWriteIO carries on from the state stored in the message. Back at IDLE it starts with the
  // header, even for a message that has already been read or written.
  ippSetState(m, IPP_STATE_IDLE);
  // A failed expectation does not stop the function, so the string returned may then be incomplete
  // and later comparisons fail as well.
  EXPECT_EQ(ippWriteIO(&out, write_memory, 1, nullptr, m), IPP_STATE_DATA);
  return out;
}

// ---- moving bytes through ours ------------------------------------------------------------

std::string ours_write(const ipp::message& m) {
  std::string out;
  {
    // The sink appends to out by reference, so the inner block ends buf's life before out is
    // returned. A call with a null pointer adds nothing but still reports n as taken.
    ipp::writebuf buf([&out](const std::uint8_t* p, std::size_t n) {
      if (p) out.append(reinterpret_cast<const char*>(p), n);
      return static_cast<std::int32_t>(n);
    });
    EXPECT_EQ(m.write(buf), kavrone::error_t::ok);
  }
  return out;
}

// Feeds the body in slices of at most piece bytes and then signals the end: 20 bytes in pieces of
// 7 arrive as 7, 7 and 6. piece must not be 0, or the loop would not advance. Parse errors are not
// checked here; callers ask malformed().
std::unique_ptr<ipp::message> ours_read(const std::string& bytes, std::size_t piece) {
  auto m = std::make_unique<ipp::message>();
  for (std::size_t at = 0; at < bytes.size(); at += piece) m->on_body(kavrone::buffer(bytes.substr(at, piece)));
  m->on_message_complete();
  return m;
}

// ---- the listings ------------------------------------------------------------------------

std::string hex(const void* bytes, std::size_t count) {
  // With count 0 the loop does not touch bytes, so a null pointer is fine for an empty octet
  // string.
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<const std::uint8_t*>(bytes)[i]);
    out += two;
  }
  return out;
}

// Two hex digits and a colon, as in "21:" for an integer. Each value's text starts with it, so a
// keyword and a name with the same characters still give different lines.
std::string tag_text(int tag) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x:", tag);
  return text;
}

// Lines keyed by attribute (or member) name; values of one name that appear apart are
// joined, as our table joins them.
using listing = std::map<std::string, std::string>;

// The separator follows each entry, the last one too, so a collection ends in "; }". Both sides go
// through this function, so the trailing separator cannot cause a difference.
std::string joined(const listing& lines, const char* separator) {
  std::string out;
  for (const auto& [key, text] : lines) out += key + " = " + text + separator;
  return out;
}

// Value texts start with their tag and are therefore not empty, so an empty line means that this
// is the key's first value. Adding 3 and then 4 under one name gives "21:3, 21:4".
void append(listing& lines, const std::string& key, const std::string& value_text) {
  std::string& line = lines[key];
  if (!line.empty()) line += ", ";
  line += value_text;
}

// Declared ahead because values and collections describe each other recursively.
std::string describe_ours(const value& v);

// The members pass through a listing of their own, so they come out in name order at each nesting
// level, whatever order they were added in.
std::string describe_ours(const ipp::collection_t& c) {
  listing members;
  for (const auto& [name, values] : c) {
    for (const auto& v : values) append(members, name, describe_ours(v));
  }
  return "{" + joined(members, "; ") + "}";
}

std::string describe_ours(const value& v) {
  // Out-of-band values such as no-value or unknown consist of this tag text alone, which keeps
  // them apart from one another and from an empty string.
  std::string out = tag_text(v.tag);
  switch (v.type()) {
    // Booleans and enums are of the integer kind too, so true prints as "22:1". The libcups side
    // has to print its boolean as a number to match.
    case value::type_t::integer: return out + std::to_string(v.integer());
    case value::type_t::char_string: return out + "'" + v.text + "'";
    case value::type_t::octet_string: return out + hex(v.octets.data(), v.octets.size());
    case value::type_t::datetime:
      return out + "instant " + std::to_string(v.datetime.time) + " offset " + std::to_string(v.datetime.offset);
    case value::type_t::resolution:
      return out + std::to_string(v.resolution.x) + "x" + std::to_string(v.resolution.y) + " units " +
             std::to_string(v.resolution.units);
    case value::type_t::localized_string: return out + v.localized.language + "|'" + v.localized.text + "'";
    case value::type_t::range_of_integer:
      return out + std::to_string(v.range.lower) + "-" + std::to_string(v.range.upper);
    case value::type_t::collection: return out + describe_ours(v.collection);
    case value::type_t::no_value: return out;
  }
  return out + "?";
}

// Tag and occurrence number, with a space before the attribute name: the second printer group's
// name is listed under "04.1 printer-name". Without the number, equal names from two printer
// groups would be joined on one line.
std::string group_key(int tag, int index) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x.%d ", tag, index);
  return text;
}

// The header line packs the version as major and minor byte, 0x0201 for 2.1, in the same format as
// the libcups overload, so the two strings can be compared directly.
std::string describe(const ipp::message& m) {
  listing lines;
  for (const auto& [key, values] : m.table()) {
    if (key.name.empty()) continue;  // group markers: libcups keeps no empty group
    for (const auto& v : values) append(lines, group_key(key.group.tag, key.group.index) + key.name, describe_ours(v));
  }
  char header[64];
  std::snprintf(header, sizeof header, "version %04x op %04x id %u\n", m.version, m.op, m.request_id);
  return header + joined(lines, "\n");
}

std::string describe_cups(ipp_t* c);

// Describes the value at index i of one attribute. Each branch has to produce exactly the text
// that describe_ours gives for the same syntax, so a change of format in one belongs in the other
// as well.
std::string describe_cups(ipp_attribute_t* a, int i) {
  const int tag = ippGetValueTag(a) & 0xFF;
  std::string out = tag_text(tag);
  // The same range that classify() maps to no_value. These tags carry no payload, so no getter is
  // called for them.
  if (tag >= 0x10 && tag <= 0x1F) return out;
  switch (tag) {
    case IPP_TAG_INTEGER:
    case IPP_TAG_ENUM: return out + std::to_string(ippGetInteger(a, i));
    case IPP_TAG_BOOLEAN: return out + std::to_string(ippGetBoolean(a, i));
    case IPP_TAG_STRING: {
      int length = 0;
      const void* bytes = ippGetOctetString(a, i, &length);
      return out + hex(bytes, static_cast<std::size_t>(length));
    }
    case IPP_TAG_DATE: {
      const ipp_uchar_t* d = ippGetDate(a, i);
      // Bytes 8 to 10 are the sign, hours and minutes from UTC. The sign covers the whole sum:
      // '-', 9, 30 gives -(32400 + 1800) = -34200 seconds, where negating only the hours would
      // give -30600.
      const long offset = (d[8] == '-' ? -1L : 1L) * (d[9] * 3600L + d[10] * 60L);
      return out + "instant " + std::to_string(static_cast<long long>(ippDateToTime(d))) + " offset " +
             std::to_string(offset);
    }
    case IPP_TAG_RESOLUTION: {
      ipp_res_t units;
      int y = 0;
      const int x = ippGetResolution(a, i, &y, &units);
      return out + std::to_string(x) + "x" + std::to_string(y) + " units " + std::to_string(units);
    }
    case IPP_TAG_RANGE: {
      int upper = 0;
      const int lower = ippGetRange(a, i, &upper);
      return out + std::to_string(lower) + "-" + std::to_string(upper);
    }
    // The language comes back through the third argument and is printed before the text, as on our
    // side. Null results count as empty strings.
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAMELANG: {
      const char* language = nullptr;
      const char* text = ippGetString(a, i, &language);
      return out + (language ? language : "") + "|'" + (text ? text : "") + "'";
    }
    case IPP_TAG_BEGIN_COLLECTION: return out + describe_cups(ippGetCollection(a, i));
    // The remaining tags, among them keyword, uri, charset and plain text or name, are read as
    // strings without a language.
    default: {
      const char* text = ippGetString(a, i, nullptr);
      return out + "'" + (text ? text : "") + "'";
    }
  }
}

// The iteration position is kept inside the ipp_t. A nested collection is an ipp_t of its own, so
// the recursion does not disturb the loop running here.
std::string describe_cups(ipp_t* c) {
  listing members;
  for (ipp_attribute_t* a = ippFirstAttribute(c); a; a = ippNextAttribute(c)) {
    for (int i = 0; i < ippGetCount(a); ++i) append(members, ippGetName(a), describe_cups(a, i));
  }
  return "{" + joined(members, "; ") + "}";
}

// libcups keeps a flat list of attributes, so the group numbers are rebuilt while walking it. A
// new group opens when the tag changes or after a separator: printer, separator, printer gives
// 04.0 and then 04.1.
std::string describe(ipp_t* m) {
  listing lines;
  std::map<int, int> groups_seen;
  int group = -1, index = 0;
  for (ipp_attribute_t* a = ippFirstAttribute(m); a; a = ippNextAttribute(m)) {
    const char* name = ippGetName(a);
    if (name == nullptr) {  // a separator: the next attribute opens a group
      // -1 equals no group's tag, so the next attribute opens a new group even when its tag is the
      // same as before the separator.
      group = -1;
      continue;
    }
    if (ippGetGroupTag(a) != group) {
      group = ippGetGroupTag(a);
      // The post-increment yields how often this tag has opened a group so far: 0 the first time,
      // then 1.
      index = groups_seen[group]++;
    }
    for (int i = 0; i < ippGetCount(a); ++i) append(lines, group_key(group, index) + name, describe_cups(a, i));
  }
  int minor = 0;
  const int major = ippGetVersion(m, &minor);
  char header[64];
  // Major and minor are printed as two hex digits each, so 2 and 1 give "0201", the same as our
  // single 16-bit version. The operation field holds the status code in a response, as does our
  // op.
  std::snprintf(header, sizeof header, "version %02x%02x op %04x id %u\n", major, minor,
                static_cast<unsigned>(ippGetOperation(m)) & 0xFFFF, static_cast<unsigned>(ippGetRequestId(m)));
  return header + joined(lines, "\n");
}

// ---- a message with every syntax, built on each side --------------------------------------

// 2024-02-29 23:59:58 at -09:30 and 1999-12-31 00:00:01 at +05:45, as wire bytes.
const ipp_uchar_t leap_day[11] = {0x07, 0xE8, 2, 29, 23, 59, 58, 0, '-', 9, 30};
// The year is stored high byte first: 0x07CF is 1999. The byte before the sign counts tenths of a
// second and is 0, since ours_date has no fraction to match it.
const ipp_uchar_t new_year_eve[11] = {0x07, 0xCF, 12, 31, 0, 0, 1, 0, '+', 5, 45};
// The zero byte would cut the value short if either side handled it as a C string, and the bytes
// from 0x80 up would expose a wrong sign extension.
const std::uint8_t secret[] = {0x00, 0xFF, 0x80, 0x0A, 0x7F};

ipp::datetime_t ours_date(int year, int month, int day, int hour, int minute, int second, std::int64_t offset) {
  std::tm f{};
  f.tm_year = year - 1900;
  f.tm_mon = month - 1;
  f.tm_mday = day;
  f.tm_hour = hour;
  f.tm_min = minute;
  f.tm_sec = second;
  ipp::datetime_t d;
  d.offset = offset;
  // The fields are wall-clock time at the offset, so the instant is that time minus the offset.
  // 23:59:58 on 29 February at -34200 becomes 09:29:58 UTC on 1 March.
  d.time = ipp::to_seconds(f) - offset;
  return d;
}

// Has to stay in step with every_syntax_cups: an attribute added or changed here needs its
// counterpart there, or TheTwoBuildersAgree fails.
ipp::message every_syntax_ours() {
  ipp::message m;
  m.version = 0x0201;
  m.op = 0x0002;
  m.request_id = 42;
  const ipp::group_t op = tags::operation_attributes, job = tags::job_attributes;
  m.set(op, "attributes-charset", value(tags::charset, "utf-8"));
  m.set(op, "attributes-natural-language", value(tags::natural_language, "en"));
  m.set(op, "printer-uri", value(tags::uri, "ipp://localhost:631/ipp/print"));
  for (const char* k : {"media-col", "printer-name", "job-state"}) m.add(op, "requested-attributes", value(tags::keyword, k));
  m.set(op, "document-format", value(tags::mime_media_type, "application/pdf"));
  m.set(op, "job-name", value(tags::name_with_language, ipp::localized_string_t{"Überweisung", "de"}));

  m.set(job, "copies", value(tags::integer, 3, 4));
  m.set(job, "job-priority", value(tags::integer, -7, 4));
  m.set(job, "orientation-requested", value(tags::enum_, 4, 4));
  m.set(job, "x-flag", value(tags::boolean, true));
  m.add(job, "x-flag", value(tags::boolean, false));
  m.add(job, "page-ranges", ipp::make_range(1, 5));
  // The upper bound is the largest signed 32-bit integer, so a decoder that loses the top bits or
  // the sign shows up here.
  m.add(job, "page-ranges", ipp::make_range(8, 2147483647));
  m.set(job, "printer-resolution", ipp::make_resolution(3, 600, 1200));
  m.set(job, "job-hold-until-time", value(tags::datetime, ours_date(2024, 2, 29, 23, 59, 58, -(9 * 3600 + 30 * 60))));
  m.set(job, "x-created", value(tags::datetime, ours_date(1999, 12, 31, 0, 0, 1, 5 * 3600 + 45 * 60)));
  value octets(tags::octet_string);
  octets.octets.assign(std::begin(secret), std::end(secret));
  m.set(job, "job-password", octets);
  m.set(job, "x-empty-octets", value(tags::octet_string));
  m.set(job, "job-message-from-operator", value(tags::text_with_language, ipp::localized_string_t{"prêt", "fr"}));
  m.set(job, "job-originating-user-name", value(tags::name, "olvane"));
  m.set(job, "job-description", value(tags::text, ""));
  m.set(job, "print-color-mode", value(tags::keyword, "color"));
  // Three different out-of-band tags, each without a payload. Only the tag tells them apart in the
  // listing.
  m.set(job, "job-sheets", value(tags::no_value));
  m.set(job, "finishings", value(tags::unknown));
  m.set(job, "x-unsupported", value(tags::unsupported));

  ipp::collection_t& media = m.make_collection(job, "media-col");
  // size refers to a collection inside media. It is filled completely before media receives
  // further members, and media before m receives further attributes.
  ipp::collection_t& size = media.make_nested("media-size");
  size.add("x-dimension", value(tags::integer, 21000, 4));
  size.add("y-dimension", value(tags::integer, 29700, 4));
  media.add("media-source", value(tags::keyword, "tray-1"));
  media.add("media-info", value(tags::no_value));
  media.add("x-when", value(tags::datetime, ours_date(1999, 12, 31, 0, 0, 1, 5 * 3600 + 45 * 60)));
  media.add("x-note", value(tags::text_with_language, ipp::localized_string_t{"nota", "it"}));

  // The inner collections are built first and are complete by the time they are wrapped in a
  // value. staple and punch then go under one name, which makes finishings-col an attribute with
  // two collection values.
  ipp::collection_t staple, punch, stitching;
  stitching.add("stitching-locations", value(tags::integer, 1, 4));
  stitching.add("stitching-locations", value(tags::integer, 2, 4));
  stitching.add("stitching-reference-edge", value(tags::keyword, "top"));
  staple.add("finishing-template", value(tags::keyword, "staple"));
  staple.add("stitching", value(stitching));
  punch.add("finishing-template", value(tags::keyword, "punch"));
  m.add(job, "finishings-col", value(staple));
  m.add(job, "finishings-col", value(punch));

  ipp::collection_t& deep = m.make_collection(job, "x-deep");
  deep.make_nested("a").make_nested("b").make_nested("c").add("d", value(tags::integer, 1, 4));

  m.set(ipp::group_t(tags::printer_attributes, 0), "printer-name", value(tags::name, "one"));
  m.add(ipp::group_t(tags::printer_attributes, 0), "printer-uri-supported", value(tags::uri, "ipp://a/"));
  m.add(ipp::group_t(tags::printer_attributes, 0), "printer-uri-supported", value(tags::uri, "ipps://a/"));
  m.add(ipp::group_t(tags::printer_attributes, 0), "uri-security-supported", value(tags::keyword, "none"));
  m.add(ipp::group_t(tags::printer_attributes, 0), "uri-authentication-supported", value(tags::keyword, "none"));
  m.set(ipp::group_t(tags::printer_attributes, 0), "printer-uri-schemes", value(tags::uri_scheme, "ipps"));
  // Index 1 puts this name in a second printer group, so it must not merge with "one" from index
  // 0.
  m.set(ipp::group_t(tags::printer_attributes, 1), "printer-name", value(tags::name, "two"));
  m.set(tags::unsupported_attributes, "x-unknown", value(tags::keyword, "whatever"));
  return m;
}

// owner holds the message and m is only a shorthand for calls into libcups. The result has to
// match every_syntax_ours in content, while the order of attributes may differ.
cups_message every_syntax_cups() {
  cups_message owner(ippNew());
  ipp_t* m = owner.get();
  ippSetVersion(m, 2, 1);
  ippSetOperation(m, IPP_OP_PRINT_JOB);
  ippSetRequestId(m, 42);
  const ipp_tag_t op = IPP_TAG_OPERATION, job = IPP_TAG_JOB;
  ippAddString(m, op, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
  ippAddString(m, op, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
  ippAddString(m, op, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost:631/ipp/print");
  const char* const requested[] = {"media-col", "printer-name", "job-state"};
  ippAddStrings(m, op, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, requested);
  ippAddString(m, op, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  // libcups takes the language before the text, the reverse of our localized_string_t.
  ippAddString(m, op, IPP_TAG_NAMELANG, "job-name", "de", "Überweisung");

  // Deliberately not in name order: we read them into our sorted table.
  ippAddString(m, job, IPP_TAG_KEYWORD, "print-color-mode", nullptr, "color");
  ippAddInteger(m, job, IPP_TAG_INTEGER, "copies", 3);
  ippAddInteger(m, job, IPP_TAG_INTEGER, "job-priority", -7);
  ippAddInteger(m, job, IPP_TAG_ENUM, "orientation-requested", 4);
  const char flags[] = {1, 0};
  ippAddBooleans(m, job, "x-flag", 2, flags);
  const int lower[] = {1, 8}, upper[] = {5, 2147483647};
  ippAddRanges(m, job, "page-ranges", 2, lower, upper);
  ippAddResolution(m, job, "printer-resolution", IPP_RES_PER_INCH, 600, 1200);
  ippAddDate(m, job, "job-hold-until-time", leap_day);
  ippAddDate(m, job, "x-created", new_year_eve);
  ippAddOctetString(m, job, "job-password", secret, sizeof secret);
  ippAddOctetString(m, job, "x-empty-octets", nullptr, 0);
  ippAddString(m, job, IPP_TAG_TEXTLANG, "job-message-from-operator", "fr", "prêt");
  ippAddString(m, job, IPP_TAG_NAME, "job-originating-user-name", nullptr, "olvane");
  ippAddString(m, job, IPP_TAG_TEXT, "job-description", nullptr, "");
  ippAddOutOfBand(m, job, IPP_TAG_NOVALUE, "job-sheets");
  ippAddOutOfBand(m, job, IPP_TAG_UNKNOWN, "finishings");
  ippAddOutOfBand(m, job, IPP_TAG_UNSUPPORTED_VALUE, "x-unsupported");

  // Collection members belong to no group, hence IPP_TAG_ZERO. The y dimension goes in before the
  // x, so the order of members differs from our sorted one too.
  cups_message media(ippNew()), size(ippNew());
  ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 29700);
  ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 21000);
  ippAddCollection(media.get(), IPP_TAG_ZERO, "media-size", size.get());
  ippAddString(media.get(), IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr, "tray-1");
  ippAddOutOfBand(media.get(), IPP_TAG_ZERO, IPP_TAG_NOVALUE, "media-info");
  ippAddDate(media.get(), IPP_TAG_ZERO, "x-when", new_year_eve);
  ippAddString(media.get(), IPP_TAG_ZERO, IPP_TAG_TEXTLANG, "x-note", "it", "nota");
  ippAddCollection(m, job, "media-col", media.get());

  cups_message staple(ippNew()), punch(ippNew()), stitching(ippNew());
  const int locations[] = {1, 2};
  ippAddIntegers(stitching.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "stitching-locations", 2, locations);
  ippAddString(stitching.get(), IPP_TAG_ZERO, IPP_TAG_KEYWORD, "stitching-reference-edge", nullptr, "top");
  ippAddString(staple.get(), IPP_TAG_ZERO, IPP_TAG_KEYWORD, "finishing-template", nullptr, "staple");
  ippAddCollection(staple.get(), IPP_TAG_ZERO, "stitching", stitching.get());
  ippAddString(punch.get(), IPP_TAG_ZERO, IPP_TAG_KEYWORD, "finishing-template", nullptr, "punch");
  const ipp_t* finishings[] = {staple.get(), punch.get()};
  ippAddCollections(m, job, "finishings-col", 2, finishings);

  // Each variable holds the value of the member named after the letter before it: the message d,
  // with the integer "d" in it, is the value of member "c", and so on up to a, the value of
  // x-deep.
  cups_message a(ippNew()), b(ippNew()), c(ippNew()), d(ippNew());
  ippAddInteger(d.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "d", 1);
  ippAddCollection(c.get(), IPP_TAG_ZERO, "c", d.get());
  ippAddCollection(b.get(), IPP_TAG_ZERO, "b", c.get());
  ippAddCollection(a.get(), IPP_TAG_ZERO, "a", b.get());
  ippAddCollection(m, job, "x-deep", a.get());

  ippAddString(m, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "one");
  const char* const uris[] = {"ipp://a/", "ipps://a/"};
  ippAddStrings(m, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-uri-supported", 2, nullptr, uris);
  ippAddString(m, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "uri-security-supported", nullptr, "none");
  ippAddString(m, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "uri-authentication-supported", nullptr, "none");
  ippAddString(m, IPP_TAG_PRINTER, IPP_TAG_URISCHEME, "printer-uri-schemes", nullptr, "ipps");
  // Splits the two printer groups. Without it "two" would follow "one" in the same group, and the
  // listing would show both under 04.0. The unsupported group after it needs no separator because
  // its tag differs.
  ippAddSeparator(m);
  ippAddString(m, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "two");
  ippAddString(m, IPP_TAG_UNSUPPORTED_GROUP, IPP_TAG_KEYWORD, "x-unknown", nullptr, "whatever");
  return owner;
}

// The two builders describe one message: otherwise the tests below compare unlike things.
TEST(CupsInterop, TheTwoBuildersAgree) { EXPECT_EQ(describe(every_syntax_ours()), describe(every_syntax_cups().get())); }

TEST(CupsInterop, WhatWeWriteReadsBackInLibcups) {
  const ipp::message ours = every_syntax_ours();
  const std::string bytes = ours_write(ours);
  const cups_message theirs = cups_read(bytes);
  ASSERT_TRUE(theirs) << "libcups stopped before the end of the attributes";
  EXPECT_EQ(describe(theirs.get()), describe(ours));
  // libcups' own dateTime bytes, not only the instant: the wall-clock fields at the offset.
  ipp_attribute_t* hold = ippFindAttribute(theirs.get(), "job-hold-until-time", IPP_TAG_DATE);
  // Fatal, because the next line reads the date through this pointer.
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(hex(ippGetDate(hold, 0), 11), hex(leap_day, 11));
}

TEST(CupsInterop, WhatLibcupsWritesParsesEqualInOurs) {
  const cups_message theirs = every_syntax_cups();
  const std::string bytes = cups_write(theirs.get());
  const ipp::message expected = every_syntax_ours();
  // Whole, byte by byte, and in sevens. Single bytes make the parser stop and resume inside each
  // field of more than one byte, and sevens break the message at shifting places within the
  // records.
  for (const std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const auto ours = ours_read(bytes, piece);
    ASSERT_FALSE(ours->malformed()) << ours->malformed_reason();
    EXPECT_EQ(describe(*ours), describe(theirs.get()));
    // Compares the messages themselves as well, in case they differ in something that the listing
    // does not print.
    EXPECT_TRUE(*ours == expected);
  }
  // And back: our encoding of what libcups wrote is what libcups built.
  const cups_message again = cups_read(ours_write(*ours_read(bytes, bytes.size())));
  ASSERT_TRUE(again);
  EXPECT_EQ(describe(again.get()), describe(theirs.get()));
}

// googletest builds a new fixture for each test, so the capture is read again each time and one
// test cannot affect the other's bytes.
class CapturedAnswer : public ::testing::Test {
protected:
  const std::string bytes = kavrone::test::read_file(data_dir + "/ippeveprinter_get_printer_attributes.bin");
};

TEST_F(CapturedAnswer, ParsesAsLibcupsReadsIt) {
  // An empty or badly cut capture stops the test here, before two nearly empty listings could
  // compare as equal.
  ASSERT_GT(bytes.size(), 1000u);
  const auto ours = ours_read(bytes, bytes.size());
  ASSERT_FALSE(ours->malformed()) << ours->malformed_reason();
  const cups_message theirs = cups_read(bytes);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(describe(*ours), describe(theirs.get()));
  EXPECT_EQ(ours->op, 0x0000);  // successful-ok
  EXPECT_EQ(ours->attribute(tags::printer_attributes, "printer-name").size(), 1u);
}

// Reading and writing again must change only the order of attributes, not their content, and a
// second round must change nothing at all.
TEST_F(CapturedAnswer, ReencodingReadsBackInLibcupsSortedAndIsStable) {
  const std::string first = ours_write(*ours_read(bytes, bytes.size()));
  const cups_message theirs = cups_read(first);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(describe(theirs.get()), describe(cups_read(bytes).get()));
  // Sorted by name inside each group, as libcups sees our bytes.
  std::string previous;
  int group = -1;
  for (ipp_attribute_t* a = ippFirstAttribute(theirs.get()); a; a = ippNextAttribute(theirs.get())) {
    // A new group restarts the order. The empty string sorts before any real name, so the first
    // attribute of a group passes.
    if (ippGetGroupTag(a) != group) {
      group = ippGetGroupTag(a);
      previous.clear();
    }
    const std::string name = ippGetName(a) ? ippGetName(a) : "";
    // Strictly less, so a name repeated within a group fails as well. A separator has no name,
    // becomes "" and fails too, so the captured answer must not hold two neighbouring groups with
    // the same tag.
    EXPECT_LT(previous, name);
    previous = name;
  }
  // Our encoding of our encoding is byte for byte the same.
  EXPECT_TRUE(ours_write(*ours_read(first, first.size())) == first);
  // Fed one byte at a time, the parser has to build the same table, down to the bytes written from
  // it.
  EXPECT_TRUE(ours_write(*ours_read(first, 1)) == first);
}

}  // namespace
