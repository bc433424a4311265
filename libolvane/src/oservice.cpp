/*
 * Keeps network services as database rows and matches them to hosts and machines. A record is read
 * member by member into fields, with unknown members held in extra, and deflate writes both back.
 * The setters compare first and set changed only on a real difference, while update_from_host
 * refreshes what depends on the machine. The lookups rely on the text that bind puts into the
 * columns, so the pattern functions have to format types, hosts and MAC addresses exactly as bind
 * does. initialize_class must run before the queries, since it creates their table.
 */
#include "libolvane/service.h"

#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "kavrone/uuid.h"
#include "libolvane/host.h"
#include "libolvane/log_categories.h"
#include "libolvane/zones.h"

namespace olvane {

// Vectors of services grow by moving them: a copy of each name, label and member map would
// cost a service's worth of allocations.
static_assert(std::is_nothrow_move_constructible_v<service>);

namespace {

using kavrone::any;
using kavrone::ip::address;

constexpr std::size_t max_name_bytes = 63;

// The labels as an array of strings; null for the root, as the stored form has it.
any labels_to_any(const dns::dname& name) {
  // labels_from_any turns the null back into an empty name, so the root survives a round trip.
  if (name.empty()) return any();
  any out = any::array();
  for (const auto& label : name) out.push_back(label);
  return out;
}

// Only an array carries labels; the system writes nothing else there.
dns::dname labels_from_any(const any& value) {
  dns::dname name;
  if (!value.is_array()) return name;
  for (std::size_t i = 0; i < value.size(); ++i) name.push_back(value[i].to_string());
  return name;
}

// A blob as it is, a string as base64 text; anything else has no bytes.
kavrone::buffer bytes_of(const any& value) {
  if (value.is_blob()) return value.bytes();
  if (value.is_string()) return kavrone::buffer::from_base64(value.text());
  return {};
}

// Wraps instead of clamping: 65537 becomes 1 and -1 becomes 65535. A value that is no integer
// gives 0.
std::uint16_t u16_or_zero(const any& value) {
  return value.is_integer() ? static_cast<std::uint16_t>(value.to_int64() & 0xffff) : 0;
}

// In UTF-8 the bytes after the first one of a character have the form 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// All three values must be exactly zero, so a place on the equator with a longitude still counts
// as set.
bool position_unset(const kavrone::location& l) { return l.latitude == 0.0 && l.longitude == 0.0 && l.altitude == 0.0; }

bool usable_v4(const address& a) {
  return a.is_v4() && a != address::v4_any() && !a.is_link_local_v4() && a != address::v4_loopback();
}

bool usable_v6(const address& a) {
  return a.is_v6() && a != address::v6_any() && !a.is_link_local_v6() && a != address::v6_loopback();
}

bool same_mac(const kavrone::mac::address& a, const kavrone::mac::address& b) { return a.bytes() == b.bytes(); }

bool is_zero(const kavrone::mac::address& a) { return a.bytes() == kavrone::mac::address::bytes_t{}; }

constexpr std::string_view certificate_member = "certificate_sha256";

}  // namespace

class_table& service::table_info() {
  // The columns are spelled out again in initialize_class, and bind has a parameter for each; a
  // change to one needs the same change in the others.
  static class_table info{"service",
                          {{"mac_addresses", "TEXT", true},
                           {"name", "TEXT", true},
                           {"type", "TEXT", true},
                           {"host", "TEXT", true},
                           {"priority", "INTEGER", true},
                           {"weight", "INTEGER", true},
                           {"status", "INTEGER", true}}};
  return info;
}


member_rules service::record_rules() {
  using form = member_rule::form;
  static constexpr member_rule rules[] = {
      {"agent", form::integer, 0},
      {"port", form::integer, 0, 0xffff},
      {"priority", form::integer, 0, 0xffff},
      {"weight", form::integer, 0, 0xffff},
      {"status", form::integer, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
      {"type", form::labels},
      {"host", form::labels},
      {"text_record", form::bytes},
      {"mac_addresses", form::array},
      {"addresses", form::array},
  };
  return rules;
}

std::string service::host_suffix() { return "." + std::string(zones::dnssd_zone); }

// The uuid text gives a new service a name of its own, as integrity_check refuses an empty one.
service::service() : name(kavrone::uuid().to_string("-")), type("_null._tcp") {}

service::service(std::string name_, dns::dname type_, std::uint16_t port_)
    : name(std::move(name_)), type(std::move(type_)), port(port_) {}

service::service(std::uint64_t oid_, std::string name_, dns::dname type_, std::uint16_t port_)
    : persistent(oid_), name(std::move(name_)), type(std::move(type_)), port(port_) {}

service::service(std::uint64_t oid_, std::string name_, dns::dname type_, std::uint16_t port_,
                 const olvane::host& from)
    : service(oid_, std::move(name_), std::move(type_), port_) {
  // Fills in host, location, MAC addresses and IP addresses, and leaves the service marked as
  // changed.
  update_from_host(from);
}

// Members missing from the record keep their defaults, and a list that is not an array is passed
// over. A record that is no object leaves the fields at their defaults.
service::service(std::uint64_t oid_, const any& record) : persistent(oid_, record) {
  if (record.is_object()) {
    for (const auto& [member, value] : record.members()) {
      // Compared as views: a length that differs settles it without a byte compared, and a
      // master reads every service of the table this way.
      const std::string_view key = member;
      if (key == "agent") {
        agent = value.to_uint64();
      } else if (key == "name") {
        name = value.to_string();
      } else if (key == "type") {
        type = labels_from_any(value);
      } else if (key == "host") {
        host = labels_from_any(value);
      } else if (key == "port") {
        port = u16_or_zero(value);
      } else if (key == "location") {
        location_ = kavrone::location(value);
      } else if (key == "mac_addresses") {
        if (!value.is_array()) continue;
        for (std::size_t i = 0; i < value.size(); ++i) mac_addresses.emplace_back(bytes_of(value[i]));
      } else if (key == "addresses") {
        if (!value.is_array()) continue;
        for (std::size_t i = 0; i < value.size(); ++i) addresses.emplace_back(value[i]);
      } else if (key == "text_record") {
        text_record_ = bytes_of(value);
      } else if (key == "priority") {
        priority = u16_or_zero(value);
      } else if (key == "weight") {
        weight = u16_or_zero(value);
      } else if (key == "status") {
        // Keeps the low 32 bits, so a status stored as 4294967295 is read as -1.
        status = value.is_integer() ? static_cast<std::int32_t>(value.to_int64() & 0xffffffff) : 0;
      } else if (!is_base_key(key)) {
        // Unknown members are held here for deflate to write back, so storing the service again
        // does not lose them.
        extra[member] = value;
      }
    }
  }
  // The service is still built; a caller that needs a type has to check for it.
  if (type.empty()) KLOG_INFO("bad service in database: %", record);
}

void service::deflate(any& value) const {
  object::deflate(value);
  value["agent"] = agent;
  value["name"] = name;
  value["type"] = labels_to_any(type);
  value["host"] = labels_to_any(host);
  value["port"] = port;
  value["location"] = location_.to_any();
  // An empty list is left out; an earlier value of the key must not claim otherwise.
  if (mac_addresses.empty()) {
    if (value.is_member("mac_addresses")) value.erase("mac_addresses");
  } else {
    any macs = any::array();
    for (const auto& mac : mac_addresses) macs.push_back(mac.to_any());
    value["mac_addresses"] = std::move(macs);
  }
  if (addresses.empty()) {
    if (value.is_member("addresses")) value.erase("addresses");
  } else {
    any list = any::array();
    for (const auto& a : addresses) list.push_back(a.to_any());
    value["addresses"] = std::move(list);
  }
  value["text_record"] = text_record_;
  value["priority"] = priority;
  value["weight"] = weight;
  value["status"] = status;
  // Written after the fields, so an entry under a field's key would replace that field's value.
  // The record constructor puts no such key into extra.
  for (const auto& [key, member] : extra.members()) {
    if (!is_base_key(key)) value[key] = member;
  }
}

// The MAC addresses share one text column, joined by commas and with dashes inside each.
// mac_pattern searches that text, so both must keep the same separator.
kavrone::error_t service::bind(kavrone::database::statement& stmt) const {
  std::string macs;
  for (const auto& mac : mac_addresses) {
    if (!macs.empty()) macs += ',';
    macs += mac.to_string('-');
  }
  return column_binder(stmt)
      .text("@mac_addresses", macs)
      .text("@name", name)
      .text("@type", type.to_string(true))
      .text("@host", host.to_string(true))
      .int64("@priority", priority)
      .int64("@weight", weight)
      .int64("@status", status)
      .error();
}

// Lists are compared in order, so the same addresses listed differently make two services unequal.
// A NaN in a location makes it unequal even to itself.
bool operator==(const service& a, const service& b) {
  auto same_position = [](const kavrone::location& x, const kavrone::location& y) {
    return x.latitude == y.latitude && x.longitude == y.longitude && x.altitude == y.altitude;
  };
  auto same_macs = [](const std::vector<kavrone::mac::address>& x, const std::vector<kavrone::mac::address>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_mac(x[i], y[i])) return false;
    }
    return true;
  };
  // Of the persistent base only the oid is compared here; a differing modification time alone does
  // not make a difference.
  return a.oid == b.oid && a.agent == b.agent && a.name == b.name && a.type == b.type &&
         same_position(a.location_, b.location_) && a.weight == b.weight && a.priority == b.priority &&
         a.host == b.host && a.port == b.port && a.text_record_ == b.text_record_ && a.addresses == b.addresses &&
         same_macs(a.mac_addresses, b.mac_addresses) && a.extra == b.extra;
}

// A missing digest and one that is not a string both read as empty.
std::string service::certificate_sha256() const {
  const any& value = extra[certificate_member];
  return value.is_string() ? value.to_string() : std::string();
}

void service::set_certificate_sha256(std::string value) {
  // Setting an empty digest where there is none changes nothing, so no empty member is added.
  if (certificate_sha256() == value) return;
  // An emptied digest stays as "", so that a record written over an older one loses it.
  extra[certificate_member] = std::move(value);
  changed = true;
}

void service::set_location(const kavrone::location& value) {
  // Written as "all equal" so that a NaN on either side counts as a difference.
  const bool same = value.latitude == location_.latitude && value.longitude == location_.longitude &&
                    value.altitude == location_.altitude;
  if (same) return;
  location_ = value;
  changed = true;
}

void service::set_txt_record(kavrone::buffer value) {
  if (value == text_record_) return;
  text_record_ = std::move(value);
  changed = true;
}

// Drops trailing blanks, turns backslashes into slashes and limits the length in bytes. A name
// made up of blanks alone is not trimmed.
void service::fixup_name() {
  std::string fixed = name;
  const auto last = fixed.find_last_not_of(" \t");
  if (last != std::string::npos) fixed.erase(last + 1);
  for (auto& c : fixed) {
    if (c == '\\') c = '/';
  }
  if (fixed.size() > max_name_bytes) {
    // Back off to the start of the character that crosses the limit; a UTF-8 character has
    // at most three continuation bytes, so text that is not UTF-8 is cut at the limit.
    std::size_t cut = max_name_bytes;
    while (cut > max_name_bytes - 3 && is_continuation(static_cast<unsigned char>(fixed[cut]))) --cut;
    // With a three-byte character at offsets 62 to 64, the byte at 63 is a continuation, cut moves
    // to 62 and the whole character goes, leaving 62 bytes. If the byte at 60 is still a
    // continuation, the text is not UTF-8 and 63 bytes stay.
    if (is_continuation(static_cast<unsigned char>(fixed[cut]))) cut = max_name_bytes;
    fixed.erase(cut);
  }
  if (fixed == name) return;
  name = std::move(fixed);
  changed = true;
}

// The host name always follows the machine, but a location is taken over only while the service
// has none, so one set earlier is kept.
void service::update_from_host(const olvane::host& from) {
  dns::dname own(from.name() + host_suffix());
  if (own != host) host = std::move(own);
  if (position_unset(location_)) set_location(from.location());

  // Built anew from the interfaces, including those that are down. Zero addresses are left out and
  // repeated ones listed once.
  mac_addresses.clear();
  for (const auto& n : from.nifs()) {
    if (is_zero(n.mac_address)) continue;
    bool listed = false;
    for (const auto& mac : mac_addresses) listed = listed || same_mac(mac, n.mac_address);
    if (!listed) mac_addresses.push_back(n.mac_address);
  }

  addresses.clear();
  // A host without active addresses gets the IPv4 loopback as its only entry. With active ones
  // that all fail the filter, the list stays empty.
  if (from.active_address_count() != 0) {
    // One pass for each family puts the IPv4 addresses ahead of the IPv6 ones, whatever the order
    // of the interfaces.
    for (auto usable : {usable_v4, usable_v6}) {
      for (const auto& n : from.nifs()) {
        if ((n.flags & kavrone::machine::nif::up) != 0 && usable(n.ip_address) && from.enabled(n, false)) {
          addresses.push_back(n.ip_address);
        }
      }
    }
  } else {
    addresses.push_back(address::v4_loopback());
  }
  // Set even if the rebuilt lists equal the old ones, unlike in the setters.
  changed = true;
}

// Beyond the base check only the table, a name and at least one type label are required; port,
// host and the lists are not examined.
bool service::integrity_check(const any& record) {
  if (!base_integrity_check(record) || record["table"].to_string() != table_name()) {
    KLOG_ERROR("object % failed base integrity check", record);
    return false;
  }
  const any& n = record["name"];
  if (!n.is_string() || n.size() == 0) {
    KLOG_ERROR("object % failed name check", record);
    return false;
  }
  const any& t = record["type"];
  if (!t.is_array() || t.size() == 0) {
    KLOG_ERROR("object % failed type check", record);
    return false;
  }
  return true;
}

bool service::initialize_class() {
  // The base creates the table without table constraints; made here first, the base's
  // CREATE TABLE IF NOT EXISTS finds it and the unique pair stays.
  auto& db = kavrone::database::manager::instance();
  const kavrone::error_t created =
      db.exec("CREATE TABLE IF NOT EXISTS service(oid INTEGER PRIMARY KEY AUTOINCREMENT, deflated BLOB, "
              "created_logical INTEGER, modified_logical INTEGER, tags TEXT, mac_addresses TEXT, name TEXT, "
              "type TEXT, host TEXT, priority INTEGER, weight INTEGER, status INTEGER, UNIQUE (name,type));");
  // Runs even if the statement above failed, and the result is true only if both succeeded.
  const bool rest = olvane::initialize_class<service>();
  return created == kavrone::error_t::ok && rest;
}

// Three outcomes to keep apart: the oid of a match, 0 if there is none, and an error if the query
// failed.
kavrone::expected<std::uint64_t> service::find_oid(const dns::dname& type, std::string_view name) {
  statement_ptr stmt;
  // The wildcards are escaped, yet LIKE still ignores ASCII case. The unique pair does not, so
  // Printer and printer can both exist, and the first row delivered is taken.
  const kavrone::error_t prepared = query::detail::prepare(
      "SELECT oid FROM " + table_name() + " WHERE type LIKE ? ESCAPE '\\' AND name LIKE ? ESCAPE '\\';",
      {type_pattern(type), like_escape(name)}, stmt);
  if (prepared != kavrone::error_t::ok) return std::runtime_error("find_oid");
  switch (stmt->advance()) {
    case kavrone::database::statement::step_result::row:
      return row_oid(*stmt);
    case kavrone::database::statement::step_result::done:
      return std::uint64_t{0};
    default:
      return std::runtime_error("find_oid");
  }
}

// Counts the services whose type is not the meta service type. A failed query gives an error, so 0
// really means none.
kavrone::expected<std::int64_t> service::count_non_meta() {
  statement_ptr stmt;
  const kavrone::error_t prepared =
      query::detail::prepare("SELECT COUNT(*) FROM " + table_name() + " WHERE type NOT LIKE ? ESCAPE '\\';",
                             {type_pattern(meta_service_type())}, stmt);
  if (prepared != kavrone::error_t::ok) return std::runtime_error("count_non_meta");
  switch (stmt->advance()) {
    case kavrone::database::statement::step_result::row:
      return stmt->column_int64(0);
    case kavrone::database::statement::step_result::done:
      return std::int64_t{0};
    default:
      return std::runtime_error("count_non_meta");
  }
}

// Answers from the vocabulary if it can, otherwise reads the row and remembers its name. A miss is
// not remembered, so a later call looks again.
bool service::in_meta_vocabulary(std::uint64_t key, id_vocabulary& vocabulary) {
  auto& names = vocabulary.meta_service_names();
  if (names.count(key) != 0) return true;
  bool found = false;
  find_by_oid(key, [&](const service& s) {
    // A row with this oid but another type is no meta service and must not enter the vocabulary.
    if (s.type != meta_service_type()) return;
    names[key] = s.name;
    found = true;
  });
  return found;
}

// Service types often contain underscores, which LIKE would take for any character; _ipp becomes
// \_ipp. The query therefore needs the backslash as its ESCAPE character.
std::string service::type_pattern(const dns::dname& type) { return like_escape(type.to_string(true)); }

// The percent signs let the address match anywhere in the joined list, whether it comes first,
// last or alone.
std::string service::mac_pattern(const kavrone::mac::address& mac) { return "%" + mac.to_string('-') + "%"; }

// As update_from_host writes it, so that both agree on odd machine names.
std::string service::host_pattern(const kavrone::machine& m) {
  return like_escape(dns::dname(m.name() + host_suffix()).to_string(true));
}

// One shared MAC address is enough, even if the names differ; the host name is compared only when
// none is shared.
bool service::is_on_machine(const kavrone::machine& m) const {
  for (const auto& mac : machine_macs(m))
    for (const auto& own : mac_addresses)
      if (same_mac(own, mac)) return true;
  // A machine without a name is matched by MAC address alone, since the suffix by itself
  // identifies no machine.
  return !m.name().empty() && host == dns::dname(m.name() + host_suffix());
}

// Leaves out zero and repeated addresses just as update_from_host does, so both sides of a
// comparison follow one rule. The order of the interfaces is kept.
std::vector<kavrone::mac::address> service::machine_macs(const kavrone::machine& m) {
  std::vector<kavrone::mac::address> macs;
  for (const auto& n : m.nifs()) {
    if (is_zero(n.mac_address)) continue;
    bool listed = false;
    for (const auto& mac : macs) listed = listed || same_mac(mac, n.mac_address);
    if (!listed) macs.push_back(n.mac_address);
  }
  return macs;
}

// Two types give two LIKE terms joined by OR, with the brackets keeping them together beside other
// conditions. types must not be empty, as a bare pair of brackets is no SQL condition.
std::string service::types_condition(const std::vector<dns::dname>& types, std::vector<sql_param>& params) {
  std::string condition = "(";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i != 0) condition += " OR ";
    condition += "type LIKE ? ESCAPE '\\'";
    // Appended in step with the question marks, so parameters for earlier parts of the query must
    // already be in params and those for later parts must follow.
    params.emplace_back(type_pattern(types[i]));
  }
  return condition + ")";
}

}  // namespace olvane
