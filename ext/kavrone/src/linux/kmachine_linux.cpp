#include "kmachine_linux.h"

#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "kavrone/log.h"
#include "kmachine_watch_linux.h"
#include "kerrno_linux.h"

namespace kavrone {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (c == '\\' && i + 1 < value.size()) {
        const char next = value[i + 1];
        if (next == '\\' || next == '"' || next == '$' || next == '`') {
          out += next;
          ++i;
          continue;
        }
      }
      out += c;
    }
    return out;
  }
  return std::string(value);
}

std::string host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return {};
  return buffer;
}

// The resolver's settings: its name servers (port 53) and the machine's one DNS domain,
// which is the empty text when the machine has none. False when the file cannot be read.
bool read_resolv_conf(const std::string& file, std::vector<ip::endpoint>& servers, std::string& domain) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword;
    std::string value;
    if (!(words >> keyword >> value)) continue;
    if (keyword == "nameserver") {
      // A link-local server carries its interface ("fe80::1%eth0"); the address is enough.
      value = value.substr(0, value.find('%'));
      servers.emplace_back(ip::address(value), 53);
    } else if (keyword == "domain" || keyword == "search") {
      // resolv.conf(5): the last of the two keywords wins; the first search entry is the
      // machine's own domain.
      domain = value == "." ? std::string() : value;
    }
  }
  return true;
}

struct ifaddrs_deleter {
  void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

// What the link layer says about an interface, by name.
struct link_info {
  mac::address mac;
  std::uint32_t index = 0;
};

std::uint32_t nif_flags(unsigned int ifa_flags) {
  std::uint32_t flags = 0;
  // IFF_RUNNING is the operational state; IFF_UP alone is only what was asked for.
  if ((ifa_flags & IFF_UP) && (ifa_flags & IFF_RUNNING)) flags |= machine::nif::up;
  if (ifa_flags & IFF_LOOPBACK) flags |= machine::nif::loopback;
  if (ifa_flags & IFF_POINTOPOINT) flags |= machine::nif::point_to_point;
  if (ifa_flags & IFF_MULTICAST) flags |= machine::nif::multicast;
  return flags;
}

ip::address address_of(const sockaddr* sa) {
  if (!sa) return ip::address();
  if (sa->sa_family == AF_INET) return ip::address(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6) return ip::address(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return ip::address();
}

// One record per IPv4 and IPv6 address in the order the system lists them, link-local
// addresses left out. An address label such as "eth0:1" belongs to the link "eth0".
bool read_interfaces(std::vector<machine::nif>& nifs) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    KLOG_ERROR("getifaddrs() failed: %", describe_errno(errno));
    return false;
  }
  const std::unique_ptr<ifaddrs, ifaddrs_deleter> list(raw);

  std::map<std::string, link_info> links;
  for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    link_info& info = links[entry->ifa_name];
    info.index = static_cast<std::uint32_t>(ll->sll_ifindex);
    if (ll->sll_halen == 6) info.mac = mac::address(ll->sll_addr, 6);
  }

  for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_name) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;

    machine::nif record;
    record.ip_address = address_of(entry->ifa_addr);
    if (record.ip_address.is_link_local_v4() || record.ip_address.is_link_local_v6()) continue;

    const std::string label = entry->ifa_name;
    const std::string link = label.substr(0, label.find(':'));
    record.name = link;
    record.display_name = label;
    record.flags = nif_flags(entry->ifa_flags);
    // The mask is in the address's own family; an IPv6 mask is a real IPv6 mask.
    const ip::address mask = address_of(entry->ifa_netmask);
    if (mask.type() == record.ip_address.type()) record.ip_netmask = mask;
    if (auto found = links.find(link); found != links.end()) {
      record.mac_address = found->second.mac;
      record.index = found->second.index;
    } else {
      record.index = ::if_nametoindex(link.c_str());
    }
    nifs.push_back(std::move(record));
  }
  return true;
}

}  // namespace

namespace detail {

std::string read_env_file_value(const std::string& file, std::string_view key) {
  std::ifstream in(file);
  if (!in) return {};
  std::string result;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || trim(text.substr(0, eq)) != key) continue;
    result = unquote(trim(text.substr(eq + 1)));
  }
  return result;
}

}  // namespace detail

machine_linux::machine_linux(std::string root) : root_(std::move(root)) { machine_linux::refresh(); }

machine_linux::machine_linux(std::string root, watch mode) : root_(std::move(root)) {
  if (mode == watch::on) watch_changes();
  machine_linux::refresh();
}

void machine_linux::refresh() {
  name_servers_.clear();
  nifs_.clear();
  domains_.clear();

  const std::string host = host_name();
  name_ = host.empty() ? "localhost" : host;
  display_name_ = name_;

  // The pretty host name, spaces and all, stands for what people call the machine on the
  // local link; without one, the host name's first label.
  std::string mdns = detail::read_env_file_value(root_ + "/etc/machine-info", "PRETTY_HOSTNAME");
  if (mdns.empty()) mdns = host.substr(0, host.find('.'));
  mdnsname_ = mdns + ".local.";

  std::string product = detail::read_env_file_value(root_ + "/etc/os-release", "PRETTY_NAME");
  if (product.empty()) product = detail::read_env_file_value(root_ + "/usr/lib/os-release", "PRETTY_NAME");
  // os-release(5)'s own default.
  description_ = product.empty() ? "Linux" : product;

  memory_ = uv_get_total_memory();

  std::string domain;
  if (read_resolv_conf(root_ + "/etc/resolv.conf", name_servers_, domain)) {
    if (domain.empty() && host.find('.') != std::string::npos) domain = host.substr(host.find('.') + 1);
    domains_.push_back(domain);
  }

  read_interfaces(nifs_);
}

machine& machine::self() {
  // Built once, even when the first calls race; lives until the process ends.
  static machine_linux instance({}, machine_linux::watch::on);
  return instance;
}

}  // namespace kavrone
