/*
 * Turns attribute values, lists of values and collections into readable text, and status codes
 * into short phrases. The stream operators start at depth 0 and hand over to three helpers that
 * call one another: a value may hold a collection, a collection's members are lists, and a list's
 * items are values again. Depth grows only on the step from a collection to its members, and the
 * nesting limit is checked there, which ends the recursion. Status codes are looked up in a fixed
 * table, and a code not in it is printed as hex.
 */
#include <cstdio>
#include <ios>
#include <ostream>
#include <sstream>

#include "libipp/value.h"

namespace ipp {

namespace {

// Declared ahead because lists, collections and values print each other recursively.
void write_value(std::ostream& os, const value& v, std::size_t depth);

// A single value is written bare and any other count goes in brackets: 1 and 2 give "[1, 2]", an
// empty list gives "[]".
void write_values(std::ostream& os, const values_t& values, std::size_t depth) {
  if (values.size() == 1) {
    write_value(os, values.front(), depth);
    return;
  }
  os << '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) os << ", ";
    // Depth is passed on unchanged, since a list does not count as a nesting level.
    write_value(os, values[i], depth);
  }
  os << ']';
}

void write_collection(std::ostream& os, const collection_t& c, std::size_t depth) {
  // The heading comes before the limit check, so a collection that is cut off still shows as one,
  // followed by the dots.
  os << "collection:\n";
  // Past the nesting limit the members are left out rather than walked.
  if (depth >= limits().max_depth) {
    os << "...\n";
    return;
  }
  // Members come out in the map's key order, not in the order they were added. A nested collection
  // already ends its last line, so the newline after it leaves a blank line.
  for (const auto& [name, values] : c) {
    os << name << " = ";
    write_values(os, values, depth + 1);
    os << '\n';
  }
}

void write_value(std::ostream& os, const value& v, std::size_t depth) {
  switch (v.type()) {
    // The base is a sticky stream setting, so each case that prints numbers through the stream
    // sets decimal itself instead of relying on what the caller left.
    case value::type_t::integer: os << std::dec << v.integer(); break;
    case value::type_t::char_string: os << v.text; break;
    case value::type_t::octet_string: {
      os << "( ";
      // Room for "0x", two digits and the terminating null: the octet 10 becomes "0x0a".
      char hex[5];
      for (std::size_t i = 0; i < v.octets.size(); ++i) {
        if (i > 0) os << ", ";
        std::snprintf(hex, sizeof hex, "0x%02x", v.octets[i]);
        os << hex;
      }
      os << " )" << std::dec;
      break;
    }
    case value::type_t::datetime: {
      const datetime_t& d = v.datetime;
      // A decoded date keeps the fields it arrived with. Otherwise the instant is moved by its
      // offset first, so that both ways print wall-clock time at that offset.
      const std::tm f = d.fields_valid ? d.fields : to_fields(d.time + d.offset);
      // std::tm counts years from 1900 and months from 0. Nothing is padded: year 124, month 2,
      // day 5 at 09:07:00 with offset 19800 prints as "2024-3-5,9:7:0.0,5:30".
      os << std::dec << f.tm_year + 1900 << '-' << f.tm_mon + 1 << '-' << f.tm_mday << ',' << f.tm_hour << ':'
         << f.tm_min << ':' << f.tm_sec << ".0," << d.offset / 3600 << ':' << (d.offset % 3600) / 60;
      break;
    }
    case value::type_t::resolution:
      os << std::dec << v.resolution.x << '/' << v.resolution.y << '/';
      if (v.resolution.units == 3) {
        os << "dpi";
      } else if (v.resolution.units == 4) {
        os << "dpcm";
      } else {
        // Without the cast a byte-sized number would be printed as a character.
        os << "units-" << static_cast<int>(v.resolution.units);
      }
      break;
    case value::type_t::localized_string: os << v.localized.language << '/' << v.localized.text; break;
    case value::type_t::range_of_integer: os << std::dec << v.range.lower << " to " << v.range.upper; break;
    case value::type_t::collection: write_collection(os, v.collection, depth); break;
    case value::type_t::no_value: os << "(no value)"; break;
  }
}

struct status_text {
  std::uint16_t code;
  const char* text;
};

// Searched from the top for an exact code, so the order of rows does not affect the result, but
// for a repeated code only the first row would be found.
constexpr status_text statuses[] = {
    {0x0000, "ok"},
    {0x0001, "ok, ignored or substituted attributes"},
    {0x0002, "ok, conflicting attributes"},
    {0x0003, "ok, ignored subscriptions"},
    {0x0004, "ok, ignored notifications"},
    {0x0005, "ok, too many events"},
    {0x0006, "ok, but cancel subscription"},
    {0x0007, "ok, events complete"},
    {0x0200, "ok, redirection other site"},
    {0x0280, "cups see other"},
    {0x0400, "bad request"},
    {0x0401, "forbidden"},
    {0x0402, "not authenticated"},
    {0x0403, "not authorized"},
    {0x0404, "not possible"},
    {0x0405, "timeout"},
    {0x0406, "not found"},
    {0x0407, "gone"},
    {0x0408, "request entity"},
    {0x0409, "request value"},
    {0x040A, "document format"},
    {0x040B, "attributes"},
    {0x040C, "uri scheme"},
    {0x040D, "charset"},
    {0x040E, "conflict"},
    {0x040F, "compression not supported"},
    {0x0410, "compression error"},
    {0x0411, "document format error"},
    {0x0412, "document access error"},
    {0x0413, "attributes not settable"},
    {0x0414, "ignored all subscriptions"},
    {0x0415, "too many subscriptions"},
    {0x0416, "ignored all notifications"},
    {0x0417, "print support file not found"},
    {0x0500, "internal error"},
    {0x0501, "operation not supported"},
    {0x0502, "service unavailable"},
    {0x0503, "version not supported"},
    {0x0504, "device error"},
    {0x0505, "temporary error"},
    {0x0506, "not accepting"},
    {0x0507, "printer busy"},
    {0x0508, "error job canceled"},
    {0x0509, "multiple jobs not supported"},
    {0x050A, "printer is deactivated"},
    {0x1000, "authentication canceled"},
    {0x1001, "pki error"},
    {0x1002, "upgrade required"},
};

}  // namespace

// There is no default case, so a compiler that checks enum switches can point out a kind added
// later without a name here.
std::string to_string(value::type_t kind) {
  switch (kind) {
    case value::type_t::integer: return "integer";
    case value::type_t::char_string: return "char-string";
    case value::type_t::octet_string: return "octet-string";
    case value::type_t::datetime: return "datetime";
    case value::type_t::resolution: return "resolution";
    case value::type_t::localized_string: return "localized string";
    case value::type_t::range_of_integer: return "range-of-integer";
    case value::type_t::collection: return "collection";
    case value::type_t::no_value: return "no-value";
  }
  return "";
}

std::ostream& operator<<(std::ostream& os, const value& v) {
  write_value(os, v, 0);
  return os;
}

std::ostream& operator<<(std::ostream& os, const values_t& values) {
  write_values(os, values, 0);
  return os;
}

std::ostream& operator<<(std::ostream& os, const collection_t& collection) {
  write_collection(os, collection, 0);
  return os;
}

// An unlisted code such as 0x0123 gives "unknown error (0x123)". The stream is left in decimal
// afterwards, whatever base it had before.
std::ostream& status_to_string(std::ostream& os, std::uint16_t status) {
  for (const auto& s : statuses) {
    if (s.code == status) return os << s.text;
  }
  return os << "unknown error (0x" << std::hex << status << std::dec << ')';
}

std::string status_to_string(std::uint16_t status) {
  std::ostringstream os;
  status_to_string(os, status);
  return os.str();
}

}  // namespace ipp
