#pragma once
// The records a DNS message carries: questions and resource records on a common base, the
// typed record data (rdata) the system understands, and the long-lived-query option (RFC
// 8764) carried in an OPT record. Messages, the resolver and the cache share records
// through shared pointers.
//
// Reading is bounded twice: by the stream (the received bytes) and by the record's rdata
// length. Each rdata is read inside its rdata length, and the stream then moves to the end
// of the rdata whatever the typed reader consumed, so that a record whose length disagrees
// with its content cannot shift the records after it. A failed read leaves the stream's
// code at format error and the record with what was read.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/ip.h"
#include "kavrone/machine.h"
#include "libdns/dname.h"

namespace dns {

class stream;

enum class type_t : std::uint16_t {
  a = 1,
  ns = 2,
  cname = 5,
  soa = 6,
  ptr = 12,
  txt = 16,
  aaaa = 28,
  loc = 29,
  srv = 33,
  opt = 41,
  axfr = 252,
  any = 255,
};

// The class most records carry.
inline constexpr std::uint16_t class_in = 1;

// "A", "NS", ... for the 65 known codes, "Unknown" for every other.
const char* type_name(type_t type) noexcept;
// "R0", "IN", "CH", "HS", "NONE", "ANY"; any other class as its decimal number (so the
// multicast cache-flush bit makes a class print as a number).
std::string class_name(std::uint16_t klass);
// "a", "ns", "ptr", "txt", "aaaa", "srv" (lower case only); any other text gives A.
type_t type_from_text(std::string_view text) noexcept;
// 1 "LLQ"; any other "UNKNOWN (<n>)".
std::string option_code_name(std::uint16_t code);
// 1 "SETUP", 2 "REFRESH", 3 "EVENT"; "" otherwise.
const char* llq_opcode_name(std::uint16_t opcode) noexcept;
// 0 "OK" ... 6 "UNKNOWN"; "" otherwise.
const char* llq_error_name(std::uint16_t error) noexcept;

// The long-lived-query option. `strings` are this system's own character-strings after the
// standard fields (the resolver's subscriber data); an option without them is written in
// RFC 8764's 18 bytes.
struct llq_option {
  std::uint16_t version = 0;
  std::uint16_t opcode = 0;  // 1 setup, 2 refresh, 3 event
  std::uint16_t error = 0;
  std::uint64_t id = 0;
  std::uint32_t lease = 0;  // seconds
  std::vector<std::string> strings;

  friend bool operator==(const llq_option&, const llq_option&) = default;
};

struct soa_rdata {
  dname mname;
  dname rname;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
};

struct srv_rdata {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  dname target;  // never compressed on the wire (RFC 2782)
};

// An OPT record's options; only LLQ options are kept. `code` is the code of the last
// option read (1 for an LLQ option).
struct opt_rdata {
  std::uint16_t code = 0;
  std::vector<llq_option> options;
};

// The rdata shapes, selected by the record type: A and AAAA an address; NS, CNAME and PTR
// a name; TXT the shared wire bytes of its character-strings (each with its length byte);
// any type without a shape of its own the raw bytes.
using rdata_t = std::variant<std::monostate, kavrone::ip::address, dname, soa_rdata, std::shared_ptr<kavrone::buffer>,
                             kavrone::location, srv_rdata, opt_rdata, kavrone::buffer>;

struct record {
  record() = default;
  record(dname n, type_t t, std::uint16_t k) : name(std::move(n)), type(t), klass(k) {}
  record(const record&) = default;
  record& operator=(const record&) = default;
  record(record&&) = default;
  record& operator=(record&&) = default;
  virtual ~record() = default;

  virtual kavrone::any to_any() const = 0;

  dname name;
  type_t type{};
  std::uint16_t klass = 0;
};

struct question : record {
  question() = default;
  question(dname n, type_t t, std::uint16_t k = class_in) : record(std::move(n), t, k) {}
  // The name, type and class of another record (an answer, say).
  explicit question(const record& other) : record(other.name, other.type, other.klass) {}
  // Name, type, class from the wire.
  explicit question(stream& is);
  // {"name": text, "type", "klass": integers}; anything missing reads as 0 or the root.
  explicit question(const kavrone::any& value);

  kavrone::any to_any() const override;
};

stream& operator<<(stream& os, const question& q);
// ";" then the name in 55 columns, the class in 10 and the type in 10.
std::ostream& operator<<(std::ostream& os, const question& q);

struct resource : record {
  resource() = default;
  // From the wire; `time` is now.
  explicit resource(stream& is);
  // The value form (see to_any); `time` is 0. Never fails: what is missing reads as 0.
  explicit resource(const kavrone::any& value);

  // The typed constructors set `time` to now and the rdata to the empty value of the
  // type's shape before filling it.
  // NS, CNAME, PTR; any other type keeps its empty rdata.
  resource(dname name, type_t type, std::uint16_t klass, std::uint32_t ttl, const dname& target);
  // A, AAAA; any other type keeps its empty rdata.
  resource(dname name, type_t type, std::uint16_t klass, std::uint32_t ttl, const kavrone::ip::address& address);
  resource(dname name, type_t type, std::uint16_t klass, std::uint32_t ttl, soa_rdata soa);
  resource(dname name, type_t type, std::uint16_t klass, std::uint32_t ttl, srv_rdata srv);
  resource(dname name, type_t type, std::uint16_t klass, std::uint32_t ttl, const kavrone::location& loc);
  // An OPT record with one LLQ option (code 1).
  resource(dname name, type_t type, std::uint16_t klass, std::uint32_t ttl, llq_option llq);
  // TXT from its wire bytes, shared as they are.
  resource(dname name, type_t type, std::uint16_t klass, std::uint32_t ttl, std::shared_ptr<kavrone::buffer> txt);
  // TXT from strings, written as character-strings (one zero byte for an empty list). A
  // string over 255 bytes, or a list whose encoding exceeds 768 bytes, cannot be encoded:
  // the rdata then holds no buffer and `ok` (when given) is set false.
  resource(dname name, type_t type, std::uint16_t klass, std::uint32_t ttl, const std::vector<std::string>& strings,
           bool* ok = nullptr);
  // Any type, raw rdata bytes (the repeater's A and AAAA, unknown types).
  resource(dname name, type_t type, std::uint16_t klass, std::uint32_t ttl, kavrone::buffer raw);

  kavrone::any to_any() const override;

  // The rdata in the shape of its type, or nullptr when it holds another shape.
  const kavrone::ip::address* address() const noexcept { return std::get_if<kavrone::ip::address>(&rdata); }
  const dname* target() const noexcept { return std::get_if<dname>(&rdata); }
  const soa_rdata* soa() const noexcept { return std::get_if<soa_rdata>(&rdata); }
  const srv_rdata* srv() const noexcept { return std::get_if<srv_rdata>(&rdata); }
  const kavrone::location* loc() const noexcept { return std::get_if<kavrone::location>(&rdata); }
  const opt_rdata* opt() const noexcept { return std::get_if<opt_rdata>(&rdata); }
  opt_rdata* opt() noexcept { return std::get_if<opt_rdata>(&rdata); }
  // The TXT wire bytes; nullptr when there is no buffer.
  const kavrone::buffer* txt() const noexcept;
  const kavrone::buffer* raw() const noexcept { return std::get_if<kavrone::buffer>(&rdata); }
  // The character-strings of a TXT record (empty ones left out).
  std::vector<std::string> txt_strings() const;

  // Name, type and class, and equal rdata: addresses by family and bytes, names, every
  // SOA, SRV and OPT field, LOC latitude, longitude and altitude, TXT and raw rdata by their
  // bytes. TTL and time play no part.
  friend bool operator==(const resource& a, const resource& b);
  friend bool operator!=(const resource& a, const resource& b) { return !(a == b); }

  // The TTL in seconds: a field with its top bit set counts as 0 (RFC 2181 8), so that a
  // sender cannot have a record kept for up to 136 years. Whatever keeps or ages records
  // reads this; `ttl` holds the field as it came, which a long-lived query's removal
  // (0xFFFFFFFF) is told by.
  std::uint32_t ttl_seconds() const noexcept { return ttl > max_ttl ? 0 : ttl; }
  static constexpr std::uint32_t max_ttl = 0x7FFFFFFF;

  std::int64_t time = 0;  // 100-nanosecond ticks since 1970 when read or built
  std::uint32_t ttl = 0;
  rdata_t rdata;
};

// Name, type, class, TTL, rdata length and rdata.
stream& operator<<(stream& os, const resource& r);
// ";" then the name in 45 columns, the TTL in 10, class and type in 10 each, the rdata text.
std::ostream& operator<<(std::ostream& os, const resource& r);

// Now in 100-nanosecond ticks since 1970-01-01 UTC.
std::int64_t now_ticks() noexcept;

}  // namespace dns
