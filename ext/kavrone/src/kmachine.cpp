/*
 * Describes a machine, with its location and network interfaces, and converts that description
 * from and to a generic value. The constructors read members by key, and the to_any methods write
 * under the same keys, so a key changed on one side must change on the other. Each to_any comes in
 * two forms: one fills a value the caller supplies, the other starts a new object and passes it to
 * the first. Comparison goes by hardware address before name.
 */
#include "kavrone/machine.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace kavrone {
namespace {

// Gives -1 for a character that is no hex digit, which lets the caller reject a pair with a sign
// test.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "00-1c-42-0d-2e-12" or "00:1c:42:0d:2e:12".
std::optional<std::array<std::uint8_t, 6>> parse_mac_text(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < 6; ++i) {
    // A pair and its separator take three characters: for i = 2 the digits are at 6 and 7 and the
    // separator at 8.
    const std::size_t at = i * 3;
    const int hi = hex_digit(text[at]);
    const int lo = hex_digit(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The last pair has no separator: for i = 5, at + 2 would be 17, one past the text. Each
    // position is checked alone, so dashes and colons may be mixed.
    if (i < 5 && text[at + 2] != '-' && text[at + 2] != ':') return std::nullopt;
    // "1c" becomes 1 * 16 + 12 = 28.
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return bytes;
}

// Accepts an address as a blob, as separated hex text or as base64. Hex text is tried first and
// whatever fails it is decoded as base64: "ABxCDS4S" gives the same six bytes as
// "00-1c-42-0d-2e-12". The length check stays with the mac::address constructor.
mac::address read_mac(const any& value) {
  if (value.is_blob()) return mac::address(value.bytes());
  if (value.is_string()) {
    if (auto bytes = parse_mac_text(value.text())) return mac::address(bytes->data(), bytes->size());
    return mac::address(buffer::from_base64(value.text()));
  }
  // Any other kind is no MAC bytes at all: the constructor logs the wrong length.
  return mac::address(buffer());
}

// No conversion is tried: a real or a numeric string gives 0, like a missing member.
std::uint32_t low_32_bits_if_integer(const any& value) { return value.is_integer() ? value.to_uint32() : 0; }

// An all-zero address counts as having none when machines are compared.
bool is_zero(const mac::address& mac) {
  const auto& b = mac.bytes();
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Writes the list under `key` when it has elements; otherwise removes an earlier one.
template <class T>
void write_list(any& out, const char* key, const std::vector<T>& list) {
  if (list.empty()) {
    if (out.is_member(key)) out.erase(key);
    return;
  }
  any array = any::array();
  for (const auto& element : list) {
    // Strings go into the array as they are; other element types must offer a to_any() that
    // returns a value.
    if constexpr (std::is_same_v<T, std::string>) {
      array.push_back(element);
    } else {
      array.push_back(element.to_any());
    }
  }
  out[key] = std::move(array);
}

}  // namespace

// --- location ---------------------------------------------------------------------------

location::location(const any& value)
    : latitude(value["latitude"].to_real()),
      longitude(value["longitude"].to_real()),
      altitude(value["altitude"].to_real()),
      size(value["size"].to_real()),
      horizontal_accuracy(value["horizontal_accuracy"].to_real()),
      vertical_accuracy(value["vertical_accuracy"].to_real()) {}

void location::to_any(any& out) const {
  out["latitude"] = latitude;
  out["longitude"] = longitude;
  out["altitude"] = altitude;
  out["size"] = size;
  out["horizontal_accuracy"] = horizontal_accuracy;
  out["vertical_accuracy"] = vertical_accuracy;
}

any location::to_any() const {
  any out = any::object();
  to_any(out);
  return out;
}

// --- nif ---------------------------------------------------------------------------------

machine::nif::nif(const any& value)
    : name(value["name"].to_string()),
      display_name(value["display_name"].to_string()),
      ip_address(value["ip_address"]),
      ip_netmask(value["ip_netmask"]),
      index(low_32_bits_if_integer(value["index"])),
      flags(low_32_bits_if_integer(value["flags"])) {
  // An absent or empty address is left out here, since read_mac would pass it on and have a wrong
  // length logged for an interface that just has none.
  const any& mac = value["mac_address"];
  if (!mac.is_null() && mac.size() > 0) mac_address = read_mac(mac);
}

void machine::nif::to_any(any& out) const {
  out["name"] = name;
  out["display_name"] = display_name;
  // Written as raw bytes, which read_mac takes back through its blob branch without parsing text.
  out["mac_address"] = mac_address.to_any();
  out["ip_address"] = ip_address.to_any();
  out["ip_netmask"] = ip_netmask.to_any();
  out["index"] = index;
  out["flags"] = flags;
}

any machine::nif::to_any() const {
  any out = any::object();
  to_any(out);
  return out;
}

// --- machine -----------------------------------------------------------------------------

machine::machine(const any& value)
    : name_(value["name"].to_string()),
      display_name_(value["display_name"].to_string()),
      mdnsname_(value["mdnsname"].to_string()),
      description_(value["description"].to_string()),
      location_(value["location"]),
      memory_(value["memory"].to_uint64()),
      cores_(value.is_object() && value["cores"].is_integer() ? value["cores"].to_uint16() : 0) {
  for (const any& element : value["name_servers"]) name_servers_.emplace_back(element);
  for (const any& element : value["domains"]) domains_.push_back(element.to_string());
  for (const any& element : value["nifs"]) nifs_.emplace_back(element);
}

// Takes over the descriptive data but not name_server_hook_, so get_name_servers() on the copy
// does not go through the source's hook. A new data field must be added by hand here and in the
// three members that follow.
machine::machine(const machine& other)
    : name_(other.name_),
      display_name_(other.display_name_),
      mdnsname_(other.mdnsname_),
      description_(other.description_),
      location_(other.location_),
      name_servers_(other.name_servers_),
      domains_(other.domains_),
      memory_(other.memory_),
      nifs_(other.nifs_),
      cores_(other.cores_) {}

// Leaves name_server_hook_ behind as the copy does.
machine::machine(machine&& other) noexcept
    : name_(std::move(other.name_)),
      display_name_(std::move(other.display_name_)),
      mdnsname_(std::move(other.mdnsname_)),
      description_(std::move(other.description_)),
      location_(other.location_),
      name_servers_(std::move(other.name_servers_)),
      domains_(std::move(other.domains_)),
      memory_(other.memory_),
      nifs_(std::move(other.nifs_)),
      cores_(other.cores_) {}

// The target keeps its own name_server_hook_; only the data is replaced.
machine& machine::operator=(const machine& other) {
  if (this == &other) return *this;
  name_ = other.name_;
  display_name_ = other.display_name_;
  mdnsname_ = other.mdnsname_;
  description_ = other.description_;
  location_ = other.location_;
  name_servers_ = other.name_servers_;
  domains_ = other.domains_;
  memory_ = other.memory_;
  nifs_ = other.nifs_;
  cores_ = other.cores_;
  return *this;
}

machine& machine::operator=(machine&& other) noexcept {
  // Without this check a move onto itself could empty the strings and lists.
  if (this == &other) return *this;
  name_ = std::move(other.name_);
  display_name_ = std::move(other.display_name_);
  mdnsname_ = std::move(other.mdnsname_);
  description_ = std::move(other.description_);
  location_ = other.location_;
  name_servers_ = std::move(other.name_servers_);
  domains_ = std::move(other.domains_);
  memory_ = other.memory_;
  nifs_ = std::move(other.nifs_);
  cores_ = other.cores_;
  return *this;
}

machine::~machine() = default;

// One shared non-zero address makes two machines equal, even under different names. If both have
// addresses but share none, they differ even under the same name. The name decides only when at
// least one side has no address. Equality is therefore not transitive: a machine without addresses
// equals two others of its name that differ from each other by address.
bool machine::operator==(const machine& other) const {
  bool this_has_mac = false;
  bool other_has_mac = false;
  for (const nif& mine : nifs_) {
    if (is_zero(mine.mac_address)) continue;
    this_has_mac = true;
    for (const nif& theirs : other.nifs_) {
      if (is_zero(theirs.mac_address)) continue;
      // Reached only when this machine has an address itself; that is enough, as the test after
      // the loops needs both flags.
      other_has_mac = true;
      if (mine.mac_address.bytes() == theirs.mac_address.bytes()) return true;
    }
  }
  if (this_has_mac && other_has_mac) return false;
  return name_ == other.name_;
}

void machine::to_any(any& out) const {
  out["name"] = name_;
  out["display_name"] = display_name_;
  out["mdnsname"] = mdnsname_;
  out["description"] = description_;
  location_.to_any(out["location"]);
  out["memory"] = memory_;
  out["cores"] = cores_;
  // Empty lists leave no key behind, whereas the strings and numbers above are written even when
  // empty or zero.
  write_list(out, "name_servers", name_servers_);
  write_list(out, "domains", domains_);
  write_list(out, "nifs", nifs_);
}

any machine::to_any() const {
  any out = any::object();
  to_any(out);
  return out;
}

// With a hook set, the current lists and the handler go to it, and calling the handler is then up
// to the hook. Without one the handler runs before this method returns. An empty handler ends the
// call before the hook is asked.
void machine::get_name_servers(name_servers_handler handler) {
  if (!handler) return;
  if (name_server_hook_) {
    name_server_hook_(name_servers_, domains_, std::move(handler));
    return;
  }
  handler(name_servers_, domains_);
}

void machine::refresh() {}

}  // namespace kavrone
