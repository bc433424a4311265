/*
 * Converts DNS questions and resource records between wire bytes, C++ objects, kavrone::any values
 * and printed text. The record type picks the shape of the rdata variant through empty_rdata, and
 * the reading, writing and value code then visits whichever alternative is present, so a new shape
 * needs a branch in each of those visitors. Wire errors are kept in the stream, so whoever builds
 * an object from a stream has to check its code() afterwards.
 */
#include "libdns/record.h"

#include <chrono>
#include <cmath>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "libdns/stream.h"

namespace dns {

namespace {

// Pairs a numeric type code with its printed name; type_name scans the table from the front, so
// the entries need no particular order.
struct type_entry {
  std::uint16_t code;
  const char* name;
};

constexpr type_entry type_names[] = {
    {1, "A"},         {2, "NS"},        {3, "MD"},         {4, "MF"},        {5, "CNAME"},     {6, "SOA"},
    {7, "MB"},        {8, "MG"},        {9, "MR"},         {10, "NULL"},     {11, "WKS"},      {12, "PTR"},
    {13, "HINFO"},    {14, "MINFO"},    {15, "MX"},        {16, "TXT"},      {17, "RP"},       {18, "AFSDB"},
    {19, "X25"},      {20, "ISDN"},     {21, "RT"},        {22, "NSAP"},     {23, "NSAP-PTR"}, {24, "SIG"},
    {25, "KEY"},      {26, "PX"},       {27, "GPOS"},      {28, "AAAA"},     {29, "LOC"},      {30, "NXT"},
    {31, "EID"},      {32, "NIMLOC"},   {33, "SRV"},       {34, "ATMA"},     {35, "NAPTR"},    {36, "KX"},
    {37, "CERT"},     {38, "A6"},       {39, "DNAME"},     {40, "SINK"},     {41, "OPT"},      {42, "APL"},
    {43, "DS"},       {44, "SSHFP"},    {45, "IPSECKEY"},  {46, "RRSIG"},    {47, "NSEC"},     {48, "DNSKEY"},
    {49, "DHCID"},    {50, "NSEC3"},    {51, "NSEC3PARAM"}, {52, "TLSA"},    {58, "TALINK"},   {99, "SPF"},
    {100, "UINFO"},   {101, "UID"},     {102, "GID"},      {103, "UNSPEC"},  {250, "TSIG"},    {251, "IXFR"},
    {252, "AXFR"},    {253, "MAILB"},   {254, "MAILA"},    {255, "ANY"},     {32769, "DLV"},
};

// The empty rdata of a type's shape.
rdata_t empty_rdata(type_t type) {
  // The alternative chosen here decides how read_rdata and the constructor from kavrone::any
  // interpret their input. TXT starts as a null pointer, which is not the same as an empty buffer,
  // and a type without a case is carried as raw bytes.
  switch (type) {
    case type_t::a: return kavrone::ip::address::v4_any();
    case type_t::aaaa: return kavrone::ip::address::v6_any();
    case type_t::ns:
    case type_t::cname:
    case type_t::ptr: return dname();
    case type_t::soa: return soa_rdata{};
    case type_t::txt: return std::shared_ptr<kavrone::buffer>();
    case type_t::loc: return kavrone::location{};
    case type_t::srv: return srv_rdata{};
    case type_t::opt: return opt_rdata{};
    default: return kavrone::buffer();
  }
}

// LOC sizes: a mantissa in the high and a power of ten in the low nibble, scaled by 200.
double loc_size_from(std::uint8_t byte) {
  // For 0x12 the mantissa is 1 and the exponent 2, which gives 100 / 200 = 0.5.
  return static_cast<double>(byte >> 4) * std::pow(10.0, byte & 0xF) / 200.0;
}

// Inverse of loc_size_from, with the mantissa rounded to a whole number: 0.5 gives y = 100,
// exponent 2 and mantissa 1, so 0x12.
std::uint8_t loc_size_to(double x) {
  const double y = x * 200.0;
  // Written as a negated comparison because comparing with NaN yields false; negative sizes take
  // this exit too.
  if (!(y >= 0.5)) return 0x00;  // NaN included
  // Just below 1 the logarithm turns negative, which the exponent nibble cannot hold, so the value
  // is stored as 1 times 10 to the power 0.
  if (y <= 1.0) return 0x10;
  const int e = static_cast<int>(std::floor(std::log10(y)));
  const long m = std::lround(y / std::pow(10.0, e));
  return static_cast<std::uint8_t>(((m & 0xF) << 4) | (e & 0xF));
}

// Rounds to the nearest integer and goes through a signed 64-bit value, since casting a negative
// double straight to an unsigned type is undefined: -1.0 becomes 4294967295. Infinity and NaN
// become 0.
std::uint32_t to_u32(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(std::llround(v)));
}

// Latitude and longitude travel as unsigned numbers offset by 2^31, in units of 1/3600000 degree:
// 45 degrees is 162000000 + 2147483648 = 2309483648.
constexpr double two31 = 2147483648.0;

// Reads the fields into locals in wire order first, so a record that ends early leaves loc as it
// was.
void read_loc(stream& is, kavrone::location& loc) {
  std::uint8_t version = 0, size = 0, horizontal = 0, vertical = 0;
  std::uint32_t latitude = 0, longitude = 0, altitude = 0;
  is >> version >> size >> horizontal >> vertical >> latitude >> longitude >> altitude;
  if (is.code() != rcode_t::ok) return;
  loc.size = loc_size_from(size);
  loc.horizontal_accuracy = loc_size_from(horizontal);
  loc.vertical_accuracy = loc_size_from(vertical);
  loc.latitude = (static_cast<double>(latitude) - two31) / 3600000.0;
  loc.longitude = (static_cast<double>(longitude) - two31) / 3600000.0;
  // The raw altitude counts hundredths from 100000 below zero: 10000000 reads as 0 and 10001000 as
  // 10.
  loc.altitude = static_cast<double>(altitude) / 100.0 - 100000.0;
}

// Field order, scales and offsets have to stay in step with read_loc. Latitude, longitude and
// altitude of 0 are written as 2147483648, 2147483648 and 10000000.
void write_loc(stream& os, const kavrone::location& loc) {
  os << std::uint8_t{0} << loc_size_to(loc.size) << loc_size_to(loc.horizontal_accuracy)
     << loc_size_to(loc.vertical_accuracy) << to_u32(loc.latitude * 3600000.0 + two31)
     << to_u32(loc.longitude * 3600000.0 + two31) << to_u32(loc.altitude * 100.0 + 10000000.0);
}

// The fixed fields of an LLQ option.
constexpr std::size_t llq_fixed_size = 18;

void read_opt(stream& is, opt_rdata& opt) {
  // Goes on until the enclosing rdata window is used up. Afterwards opt.code is the code of the
  // last option read, while opt.options holds the decoded options of code 1; other payloads are
  // left unread for end_window to pass.
  while (is.gleft() > 0 && is.code() == rcode_t::ok) {
    std::uint16_t code = 0, length = 0;
    is >> code >> length;
    if (is.code() != rcode_t::ok) return;
    // An option may not claim more bytes than its record has left; otherwise its window could
    // reach into the data that follows.
    if (length > is.gleft()) {
      is.fail();
      return;
    }
    const auto* outer = is.begin_window(length);
    opt.code = code;
    if (code == 1) {
      llq_option llq;
      // The fixed part is three 16-bit fields, a 64-bit id and a 32-bit lease: 6 + 8 + 4 = 18
      // bytes. The check also keeps the subtraction below from wrapping around.
      if (length < llq_fixed_size) is.fail();
      else {
        is >> llq.version >> llq.opcode >> llq.error >> llq.id >> llq.lease;
        // This system's strings follow; RFC 8764's form has none.
        is.read_character_strings(llq.strings, length - llq_fixed_size);
      }
      // An option whose strings did not decode is not stored, and the failed stream then ends the
      // loop.
      if (is.code() == rcode_t::ok) opt.options.push_back(std::move(llq));
    }
    is.end_window(outer);
  }
}

// The TXT bytes of a window that must hold whole character-strings.
std::shared_ptr<kavrone::buffer> read_txt(stream& is, std::size_t length) {
  // Copies the bytes and then just checks their structure; the strings stay in wire form, length
  // bytes included. For length 4, 03 61 62 63 passes, while 05 61 62 63 fails because 0 + 1 + 5
  // exceeds 4. The buffer is returned even after a failure, so the stream's code tells whether it
  // is usable.
  auto bytes = std::make_shared<kavrone::buffer>(length);
  bytes->size(length);
  if (!is.read(bytes->data(), length)) return bytes;
  for (std::size_t at = 0; at < length; at += 1 + std::size_t{bytes->data()[at]}) {
    if (at + 1 + bytes->data()[at] > length) {
      is.fail();
      break;
    }
  }
  return bytes;
}

// Needs r.type to be set already, since it selects the alternative to fill. The TXT and raw
// branches use length themselves; the others read their fields and rely on the caller's window as
// the limit.
void read_rdata(stream& is, resource& r, std::size_t length) {
  r.rdata = empty_rdata(r.type);
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, kavrone::ip::address>) {
          is >> value;
        } else if constexpr (std::is_same_v<T, dname>) {
          is >> value;
        } else if constexpr (std::is_same_v<T, soa_rdata>) {
          is >> value.mname >> value.rname >> value.serial >> value.refresh >> value.retry >> value.expire >>
              value.minimum;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<kavrone::buffer>>) {
          value = read_txt(is, length);
        } else if constexpr (std::is_same_v<T, kavrone::location>) {
          read_loc(is, value);
        } else if constexpr (std::is_same_v<T, srv_rdata>) {
          is >> value.priority >> value.weight >> value.port >> value.target;
        } else if constexpr (std::is_same_v<T, opt_rdata>) {
          read_opt(is, value);
        } else if constexpr (std::is_same_v<T, kavrone::buffer>) {
          value = kavrone::buffer(length);
          value.size(length);
          // A failed raw read leaves empty rdata instead of a full-length buffer whose contents
          // were not read.
          if (!is.read(value.data(), length)) value.size(0);
        }
      },
      r.rdata);
}

// A value that is not a string counts as empty text, so a wrongly typed field raises no error
// here.
std::string any_text(const kavrone::any& v) { return v.is_string() ? std::string(v.text()) : std::string(); }

std::string printable(const dname& name) { return name.to_string(true); }

// Writes the strings unquoted, each followed by a space, and skips empty ones. The bytes need not
// have passed through read_txt, so a length that runs past the end stops the loop.
void write_character_strings_of(std::ostream& os, const kavrone::buffer& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = bytes.data()[at];
    if (at + 1 + n > bytes.size()) break;
    if (n) os.write(reinterpret_cast<const char*>(bytes.data() + at + 1), static_cast<std::streamsize>(n)) << ' ';
    at += 1 + n;
  }
}

}  // namespace

// Wall-clock time in steps of 100 nanoseconds since the clock's epoch, so one second is 10000000.
// The system clock can be set back, so the difference of two readings may be negative.
std::int64_t now_ticks() noexcept {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

// Returns a literal and never null. The table also covers types without an rdata shape of their
// own, such as MX, whose rdata stays raw.
const char* type_name(type_t type) noexcept {
  for (const auto& e : type_names) {
    if (e.code == static_cast<std::uint16_t>(type)) return e.name;
  }
  return "Unknown";
}

// Codes without a name come out as decimal digits, so 2 gives "2".
std::string class_name(std::uint16_t klass) {
  switch (klass) {
    case 0: return "R0";
    case 1: return "IN";
    case 3: return "CH";
    case 4: return "HS";
    case 254: return "NONE";
    case 255: return "ANY";
    default: return std::to_string(klass);
  }
}

// Matches lower-case names exactly; anything else, "TXT" and "cname" included, falls back to type
// a.
type_t type_from_text(std::string_view text) noexcept {
  if (text == "ns") return type_t::ns;
  if (text == "ptr") return type_t::ptr;
  if (text == "txt") return type_t::txt;
  if (text == "aaaa") return type_t::aaaa;
  if (text == "srv") return type_t::srv;
  return type_t::a;
}

std::string option_code_name(std::uint16_t code) {
  return code == 1 ? std::string("LLQ") : "UNKNOWN (" + std::to_string(code) + ")";
}

const char* llq_opcode_name(std::uint16_t opcode) noexcept {
  switch (opcode) {
    case 1: return "SETUP";
    case 2: return "REFRESH";
    case 3: return "EVENT";
    default: return "";
  }
}

const char* llq_error_name(std::uint16_t error) noexcept {
  static constexpr const char* names[] = {"OK", "SERVER FULL", "STATIC", "FORMAT ERROR", "NO SUCH LLQ", "BAD VERSION",
                                          "UNKNOWN"};
  // The error value is the index into the table, so 2 gives STATIC; values from 7 up have no entry
  // and give an empty string.
  return error < std::size(names) ? names[error] : "";
}

// --- question ------------------------------------------------------------------------------

question::question(stream& is) { is >> name >> type >> klass; }

// Reads back the object that to_any builds. The type is cast unchecked, so a number outside
// type_t's enumerators is kept as it is.
question::question(const kavrone::any& value) {
  name = dname(any_text(value["name"]));
  type = static_cast<type_t>(value["type"].to_uint16());
  klass = value["klass"].to_uint16();
}

kavrone::any question::to_any() const {
  kavrone::any out = kavrone::any::object();
  out["name"] = name.to_string(true);
  out["type"] = static_cast<std::uint16_t>(type);
  out["klass"] = klass;
  return out;
}

stream& operator<<(stream& os, const question& q) { return os << q.name << q.type << q.klass; }

std::ostream& operator<<(std::ostream& os, const question& q) {
  // The columns line up with those of a resource, where 45 for the name and 10 for the ttl make up
  // the 55 used here. Unlike setw, std::left persists on the stream, so std::right is put back at
  // the end.
  return os << ';' << std::left << std::setw(55) << printable(q.name) << std::setw(10) << class_name(q.klass)
            << std::setw(10) << type_name(q.type) << std::right;
}

// --- resource ------------------------------------------------------------------------------

resource::resource(stream& is) {
  // The rdata length is used only after the fixed fields were read without error, and the window
  // then keeps rdata decoding within those bytes. A record that failed still gets a time but may
  // have no usable rdata.
  std::uint16_t length = 0;
  is >> name >> type >> klass >> ttl >> length;
  time = now_ticks();
  if (is.code() != rcode_t::ok) return;
  const auto* outer = is.begin_window(length);
  if (is.code() != rcode_t::ok) return;
  read_rdata(is, *this, length);
  is.end_window(outer);
}

// The target is stored only if the rdata of type t is a name, as for ns, cname and ptr; with
// another type it is dropped and the empty shape stays.
resource::resource(dname n, type_t t, std::uint16_t k, std::uint32_t l, const dname& target)
    : record(std::move(n), t, k), time(now_ticks()), ttl(l), rdata(empty_rdata(t)) {
  if (auto* p = std::get_if<dname>(&rdata)) *p = target;
}

// Stored for types a and aaaa, without comparing the address family to the type, so the caller has
// to pair them correctly.
resource::resource(dname n, type_t t, std::uint16_t k, std::uint32_t l, const kavrone::ip::address& address)
    : record(std::move(n), t, k), time(now_ticks()), ttl(l), rdata(empty_rdata(t)) {
  if (auto* p = std::get_if<kavrone::ip::address>(&rdata)) *p = address;
}

// Here and in the constructors below that take finished rdata, the variant follows the argument
// and not t, so the caller must pass a matching type.
resource::resource(dname n, type_t t, std::uint16_t k, std::uint32_t l, soa_rdata soa)
    : record(std::move(n), t, k), time(now_ticks()), ttl(l), rdata(std::move(soa)) {}

resource::resource(dname n, type_t t, std::uint16_t k, std::uint32_t l, srv_rdata srv)
    : record(std::move(n), t, k), time(now_ticks()), ttl(l), rdata(std::move(srv)) {}

resource::resource(dname n, type_t t, std::uint16_t k, std::uint32_t l, const kavrone::location& loc)
    : record(std::move(n), t, k), time(now_ticks()), ttl(l), rdata(loc) {}

resource::resource(dname n, type_t t, std::uint16_t k, std::uint32_t l, llq_option llq)
    : record(std::move(n), t, k), time(now_ticks()), ttl(l) {
  opt_rdata opt;
  // Code 1 is the value that read_opt and option_code_name treat as LLQ.
  opt.code = 1;
  opt.options.push_back(std::move(llq));
  rdata = std::move(opt);
}

// The buffer is shared with other holders of the pointer: if they change its bytes, this record
// changes too.
resource::resource(dname n, type_t t, std::uint16_t k, std::uint32_t l, std::shared_ptr<kavrone::buffer> txt)
    : record(std::move(n), t, k), time(now_ticks()), ttl(l), rdata(std::move(txt)) {}

// Builds TXT rdata in wire form through a scratch stream of size 768. If the strings overflow it,
// rdata stays a null pointer and *ok, when given, is false.
resource::resource(dname n, type_t t, std::uint16_t k, std::uint32_t l, const std::vector<std::string>& strings,
                   bool* ok)
    : record(std::move(n), t, k), time(now_ticks()), ttl(l), rdata(std::shared_ptr<kavrone::buffer>()) {
  stream os(768, false);
  for (const auto& s : strings) os.write_character_string(s);
  // TXT rdata has to hold at least one character-string, so an empty list is written as a single
  // empty one, which is one zero byte.
  if (strings.empty()) os << std::uint8_t{0};
  // A list that does not fit is refused whole rather than cut after some string.
  if (ok) *ok = !os.overflowed();
  if (!os.overflowed()) rdata = std::make_shared<kavrone::buffer>(os.detach());
}

resource::resource(dname n, type_t t, std::uint16_t k, std::uint32_t l, kavrone::buffer raw)
    : record(std::move(n), t, k), time(now_ticks()), ttl(l), rdata(std::move(raw)) {}

// Null covers two cases: rdata of another kind, and TXT rdata whose pointer is null.
const kavrone::buffer* resource::txt() const noexcept {
  const auto* p = std::get_if<std::shared_ptr<kavrone::buffer>>(&rdata);
  return p && *p ? p->get() : nullptr;
}

// Decodes the wire bytes afresh on each call, and gives an empty list when txt() is null.
std::vector<std::string> resource::txt_strings() const {
  std::vector<std::string> out;
  if (const auto* bytes = txt()) {
    stream is(bytes->data(), static_cast<std::size_t>(bytes->size()), false);
    is.read_character_strings(out, static_cast<std::size_t>(bytes->size()));
  }
  return out;
}

stream& operator<<(stream& os, const resource& r) {
  os << r.name << r.type << r.klass << r.ttl;
  // The length stands before the rdata but is known only after it, so the slot is opened here and
  // completed once the visitor has written everything.
  stream::length_slot slot(os);
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, kavrone::ip::address> || std::is_same_v<T, dname>) {
          os << value;
        } else if constexpr (std::is_same_v<T, soa_rdata>) {
          os << value.mname << value.rname << value.serial << value.refresh << value.retry << value.expire
             << value.minimum;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<kavrone::buffer>>) {
          if (value) os << *value;
        } else if constexpr (std::is_same_v<T, kavrone::location>) {
          write_loc(os, value);
        } else if constexpr (std::is_same_v<T, srv_rdata>) {
          os << value.priority << value.weight << value.port;
          // An SRV target is written without name compression, as RFC 2782 asks; the earlier
          // setting is restored so that later names in the message can be compressed again.
          const bool compress = os.compress();
          os.set_compress(false);
          os << value.target;
          os.set_compress(compress);
        } else if constexpr (std::is_same_v<T, opt_rdata>) {
          for (const auto& llq : value.options) {
            // Options go out as code 1 whatever value.code holds, each with its own length nested
            // inside the record's, so the inner slot is completed before the outer one.
            os << std::uint16_t{1};
            stream::length_slot option(os);
            os << llq.version << llq.opcode << llq.error << llq.id << llq.lease;
            for (const auto& s : llq.strings) os.write_character_string(s);
            option.complete();
          }
        } else if constexpr (std::is_same_v<T, kavrone::buffer>) {
          os << value;
        }
      },
      r.rdata);
  slot.complete();
  return os;
}

// The ttl and the SOA numbers are printed as signed, so a ttl of 0xFFFFFFFF shows as -1. Of an OPT
// record just the first option appears, and location or raw rdata adds nothing after the type
// column.
std::ostream& operator<<(std::ostream& os, const resource& r) {
  os << ';' << std::left << std::setw(45) << printable(r.name) << std::setw(10) << static_cast<std::int32_t>(r.ttl)
     << std::setw(10) << class_name(r.klass) << std::setw(10) << type_name(r.type) << std::right;
  if (const auto* a = r.address()) os << a->to_string();
  else if (const auto* t = r.target()) os << printable(*t);
  else if (const auto* soa = r.soa()) {
    os << printable(soa->mname) << ' ' << printable(soa->rname) << ' ' << static_cast<std::int32_t>(soa->serial) << ' '
       << static_cast<std::int32_t>(soa->refresh) << ' ' << static_cast<std::int32_t>(soa->retry) << ' '
       << static_cast<std::int32_t>(soa->expire) << ' ' << static_cast<std::int32_t>(soa->minimum);
  } else if (r.type == type_t::txt) {
    if (const auto* bytes = r.txt()) write_character_strings_of(os, *bytes);
  } else if (const auto* srv = r.srv()) {
    os << srv->priority << ' ' << srv->weight << ' ' << srv->port << ' ' << printable(srv->target);
  } else if (const auto* opt = r.opt()) {
    os << option_code_name(opt->code) << ' ';
    if (!opt->options.empty()) {
      const auto& llq = opt->options.front();
      os << llq.version << ' ' << llq_opcode_name(llq.opcode) << ' ' << llq_error_name(llq.error) << ' ' << llq.id
         << ' ' << llq.lease << ' ';
    }
  }
  return os;
}

// --- value form ----------------------------------------------------------------------------

kavrone::any resource::to_any() const {
  using kavrone::any;
  // Most rdata becomes an array in wire field order, which the constructor from kavrone::any reads
  // back by index: an SRV record gives [priority, weight, port, target]. TXT differs in being one
  // value made from the whole buffer.
  any out = any::object();
  out["name"] = name.to_string(true);
  out["type"] = static_cast<std::uint16_t>(type);
  out["klass"] = klass;
  out["ttl"] = ttl;
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        any rd = any::array();
        if constexpr (std::is_same_v<T, kavrone::ip::address>) {
          rd.push_back(value.to_string());
        } else if constexpr (std::is_same_v<T, dname>) {
          rd.push_back(value.to_string(true));
        } else if constexpr (std::is_same_v<T, soa_rdata>) {
          rd.push_back(value.mname.to_string(true));
          rd.push_back(value.rname.to_string(true));
          for (std::uint32_t v : {value.serial, value.refresh, value.retry, value.expire, value.minimum}) rd.push_back(v);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<kavrone::buffer>>) {
          // Leaving the visitor here skips the assignment of the rdata key, which keeps a null TXT
          // pointer distinct from an empty buffer.
          if (!value) return;
          rd = any(*value);
        } else if constexpr (std::is_same_v<T, kavrone::location>) {
          rd.push_back(value.to_any());
        } else if constexpr (std::is_same_v<T, srv_rdata>) {
          rd.push_back(value.priority);
          rd.push_back(value.weight);
          rd.push_back(value.port);
          rd.push_back(value.target.to_string(true));
        } else if constexpr (std::is_same_v<T, opt_rdata>) {
          rd.push_back(value.code);
          for (const auto& llq : value.options) {
            any option = any::array();
            option.push_back(llq.version);
            option.push_back(llq.opcode);
            option.push_back(llq.error);
            option.push_back(llq.id);
            option.push_back(llq.lease);
            for (const auto& s : llq.strings) option.push_back(s);
            rd.push_back(std::move(option));
          }
        } else {
          return;  // raw and empty rdata have no value form
        }
        out["rdata"] = std::move(rd);
      },
      rdata);
  return out;
}

resource::resource(const kavrone::any& value) {
  name = dname(any_text(value["name"]));
  type = static_cast<type_t>(value["type"].to_uint16());
  klass = value["klass"].to_uint16();
  ttl = value["ttl"].to_uint32();
  // The type has to be set first: it selects the alternative and with it the way rd is indexed
  // below.
  rdata = empty_rdata(type);
  const kavrone::any& rd = value["rdata"];
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, kavrone::ip::address>) {
          const kavrone::ip::address parsed(any_text(rd[0]));
          // An address of the other family is ignored, which leaves the unspecified address from
          // empty_rdata in place.
          if (parsed.type() == v.type()) v = parsed;
        } else if constexpr (std::is_same_v<T, dname>) {
          v = dname(any_text(rd[0]));
        } else if constexpr (std::is_same_v<T, soa_rdata>) {
          v.mname = dname(any_text(rd[0]));
          v.rname = dname(any_text(rd[1]));
          v.serial = rd[2].to_uint32();
          v.refresh = rd[3].to_uint32();
          v.retry = rd[4].to_uint32();
          v.expire = rd[5].to_uint32();
          v.minimum = rd[6].to_uint32();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<kavrone::buffer>>) {
          // The bytes are taken over without adding length bytes, so they should already be in
          // character-string form. A value that is neither blob nor string leaves the pointer
          // null.
          if (rd.is_blob()) v = std::make_shared<kavrone::buffer>(rd.bytes());
          else if (rd.is_string()) v = std::make_shared<kavrone::buffer>(rd.text());
        } else if constexpr (std::is_same_v<T, kavrone::location>) {
          v = kavrone::location(rd[0]);
        } else if constexpr (std::is_same_v<T, srv_rdata>) {
          v.priority = rd[0].to_uint16();
          v.weight = rd[1].to_uint16();
          v.port = rd[2].to_uint16();
          v.target = dname(any_text(rd[3]));
        } else if constexpr (std::is_same_v<T, opt_rdata>) {
          v.code = rd[0].to_uint16();
          // Element 0 is the option code, so options start at 1. Inside an option the five fixed
          // fields come first and the strings start at index 5.
          for (std::size_t i = 1; i < rd.size(); ++i) {
            const kavrone::any& o = rd[i];
            llq_option llq;
            llq.version = o[0].to_uint16();
            llq.opcode = o[1].to_uint16();
            llq.error = o[2].to_uint16();
            llq.id = o[3].is_integer() ? o[3].to_uint64() : 0;
            llq.lease = o[4].to_uint32();
            for (std::size_t j = 5; j < o.size(); ++j) llq.strings.push_back(any_text(o[j]));
            v.options.push_back(std::move(llq));
          }
        }
      },
      rdata);
}

// --- equality ------------------------------------------------------------------------------

bool operator==(const resource& a, const resource& b) {
  // ttl and time do not take part, so a refreshed copy of a record equals the older one.
  if (a.name != b.name || a.type != b.type || a.klass != b.klass) return false;
  // With equal indexes, the std::get on b.rdata below cannot throw.
  if (a.rdata.index() != b.rdata.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.rdata);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, soa_rdata>) {
          return x.mname == y.mname && x.rname == y.rname && x.serial == y.serial && x.refresh == y.refresh &&
                 x.retry == y.retry && x.expire == y.expire && x.minimum == y.minimum;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<kavrone::buffer>>) {
          // Two null pointers are equal and one null differs from a buffer; otherwise the bytes
          // decide, not the pointers.
          if (!x || !y) return x == y;
          return *x == *y;
        } else if constexpr (std::is_same_v<T, kavrone::location>) {
          // Size and accuracy are left out: two locations at the same point are equal however
          // precise they are.
          return x.latitude == y.latitude && x.longitude == y.longitude && x.altitude == y.altitude;
        } else if constexpr (std::is_same_v<T, srv_rdata>) {
          return x.priority == y.priority && x.weight == y.weight && x.port == y.port && x.target == y.target;
        } else if constexpr (std::is_same_v<T, opt_rdata>) {
          return x.code == y.code && x.options == y.options;
        } else {
          return x == y;
        }
      },
      a.rdata);
}

}  // namespace dns
