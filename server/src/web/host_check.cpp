// The Host check against DNS rebinding, and which of the application's files it guards.

#include "web/host_check.h"

#include <algorithm>
#include <cctype>

#include "kavrone/machine.h"
#include "libolvane/configuration.h"
#include "libolvane/zones.h"

namespace server::web {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters because std::tolower is undefined for the negative values
  // that bytes above 127 take where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lower case, without the one trailing "." of an absolute name.
std::string name_form(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return lower(name);
}

bool is_port(std::string_view digits) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow. Leading zeros
  // pass, "00080" being 80, while "0" and "65536" fail the range test at the end.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// ::ffff:a.b.c.d is a.b.c.d.
kavrone::ip::address unmapped(const kavrone::ip::address& a) {
  if (!a.is_v6()) return a;
  const auto& b = a.bytes();
  // The mapped prefix is ten zero bytes and then two of 0xff; the last four bytes are the IPv4
  // address, rebuilt through its dotted text.
  if (!std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) || b[10] != 0xff || b[11] != 0xff)
    return a;
  return kavrone::ip::address(std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
                              std::to_string(b[15]));
}

bool is_own_address(const kavrone::ip::address& literal, const machine_names& names) {
  const kavrone::ip::address a = unmapped(literal);
  if (a.type() == kavrone::ip::address::type_t::none || a.is_unspecified()) return false;
  // The loopback interface answers the whole of 127.0.0.0/8, whatever address it lists.
  if ((a.is_v4() && a.bytes()[0] == 127) || a.is_loopback_v6()) return true;
  return std::any_of(names.addresses.begin(), names.addresses.end(),
                     [&a](const kavrone::ip::address& own) { return unmapped(own) == a; });
}

// Expects name already in name_form, because the comparison at the end is exact. For the host name
// "Box.corp.example." and the domain "lan" the accepted names include "box.corp.example", "box",
// "box.local" and "box.lan".
bool is_own_name(const std::string& name, const machine_names& names) {
  std::vector<std::string> own = {"localhost"};
  const std::string host = name_form(names.host_name);
  if (!host.empty()) {
    own.push_back(host);
    const std::string first = host.substr(0, host.find('.'));
    own.push_back(first);
    own.push_back(first + ".local");
    for (const auto& domain : names.domains)
      if (const std::string d = name_form(domain); !d.empty()) own.push_back(first + "." + d);
  }
  own.push_back(name_form(names.mdns_name));
  if (const std::string domain = name_form(names.public_domain); !domain.empty()) {
    for (const auto& address : names.addresses) {
      const kavrone::ip::address a = unmapped(address);
      if (!a.is_v4() || a.is_unspecified()) continue;
      const auto& b = a.bytes();
      own.push_back(std::to_string(b[0]) + "-" + std::to_string(b[1]) + "-" + std::to_string(b[2]) + "-" +
                    std::to_string(b[3]) + "." + domain);
    }
  }
  own.push_back(name_form(names.site_host));
  // Names the machine lacks were added as empty strings, and the emptiness test keeps them from
  // matching.
  return std::any_of(own.begin(), own.end(), [&name](const std::string& o) { return !o.empty() && o == name; });
}

}  // namespace

// Takes a bracketed IPv6 literal, an IPv4 literal or a name, each with an optional port. An IPv6
// literal without brackets fails: in "::1" the first colon is read as the port separator, and ":1"
// is no port.
bool host_names_machine(std::string_view host, const machine_names& names) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    // After the bracket only nothing or a valid port may follow, as in "[::1]:8080"; "[::1]x" is
    // refused.
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return false;
    std::string_view literal = host.substr(1, close - 1);
    // A zone ("%25eth0") says which link, not which address.
    literal = literal.substr(0, literal.find('%'));
    const kavrone::ip::address address(literal);
    if (address.is_v6()) return is_own_address(address, names);
    // The mapped form with a dotted tail, which a client may send as it was typed.
    const std::string mapped = lower(literal.substr(0, 7));
    // The prefix is seven characters long, so once it matches, the literal has at least that many
    // and the substr(7) below cannot throw.
    if (mapped != "::ffff:") return false;
    const kavrone::ip::address tail(literal.substr(7));
    return tail.is_v4() && is_own_address(tail, names);
  }
  std::string_view name = host;
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    if (!is_port(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  const std::string form = name_form(name);
  if (form.empty()) return false;
  // Parsed after the trailing dot is gone, so "127.0.0.1." is judged as an address. An IPv4
  // literal is decided by the addresses alone and never reaches the name list.
  const kavrone::ip::address address(form);
  if (address.is_v4()) return is_own_address(address, names);
  return is_own_name(form, names);
}

machine_names this_machine(bool with_site) {
  const kavrone::machine& self = kavrone::machine::self();
  machine_names names;
  names.host_name = self.name();
  names.domains = self.domains();
  names.mdns_name = self.mdnsname();
  for (const auto& nif : self.nifs()) names.addresses.push_back(nif.ip_address);
  names.public_domain = olvane::zones::public_domain();
  // Without with_site or a public domain, site_host stays empty and the configuration is not read.
  if (with_site && !names.public_domain.empty())
    olvane::configuration::instance([&names](const olvane::configuration& c) { names.site_host = c.site_url.host; });
  return names;
}

bool host_names_this_machine(std::string_view host) {
  if (host_names_machine(host, this_machine(false))) return true;
  // Only a name under the public domain can be the site's, which takes a database read.
  const std::string domain = name_form(olvane::zones::public_domain());
  // A cheap filter only: the domain may stand anywhere in the host, so "example.com.other" gets
  // past it for example.com, but the second check still demands an exact match.
  if (domain.empty() || lower(host).find(domain) == std::string::npos) return false;
  return host_names_machine(host, this_machine(true));
}

// Resolves the path before judging its first segment, so "/app/../console/x" and "//./console/x"
// both count as console. A ".." with nothing left to remove is ignored, which keeps the result at
// the root.
bool is_administrative_path(std::string_view file_path) {
  std::vector<std::string_view> segments;
  while (!file_path.empty()) {
    const auto slash = file_path.find('/');
    const std::string_view segment = file_path.substr(0, slash);
    // The last segment has no slash after it, and the path must then be emptied by hand: npos + 1
    // wraps to 0, so substr would return the same text and the loop would never end.
    file_path = slash == std::string_view::npos ? std::string_view() : file_path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  // Paths such as "/" or "app/.." leave no segment, and front() on an empty vector is undefined.
  if (segments.empty()) return false;
  return segments.front() == "console" || segments.front() == "status" || segments.front() == "admin";
}

}  // namespace server::web
