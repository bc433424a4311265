/*
 * Fixed lookup tables turn a service group's name into its number, give the types a group covers,
 * and give a service type its display name. Rule generation accepts a group condition through
 * name_to_type and then takes the bits from media_sharing_types. The tables are function statics,
 * built at the first call and handed out by reference.
 */
#include "librule/types.h"

#include "kavrone/log.h"

namespace rule {

// The match is exact, case included; for an unknown name out keeps the value it had.
bool service_group::name_to_type(const std::string& name, int& out) {
  static const std::unordered_map<std::string, int> names = {{"Media Sharing", media_sharing}};
  if (auto found = names.find(name); found != names.end()) {
    out = found->second;
    return true;
  }
  KLOG_ERROR("unknown service group name %", name);
  return false;
}

std::string service_group::name_of(int) { return "Media Sharing"; }

const std::set<int>& service_group::groups() {
  static const std::set<int> all = {media_sharing};
  return all;
}

const olvane::meta_service_set& service_group::media_sharing_types() {
  static olvane::meta_service_set types;
  // An empty set is built again at the next call, so a call made before the meta services can be
  // found does not fix the set as empty.
  if (types.bits().count() == 0) {
    // Meta services are named by the type with its trailing dot.
    kavrone::any names = kavrone::any::array();
    for (const char* name : {"_airplay._tcp.", "_raop._tcp.", "_googlecast._tcp."}) names.push_back(kavrone::any(name));
    types = olvane::meta_service_set(names);
  }
  return types;
}

const std::unordered_map<std::string, std::string>& service_type_friendly_names() {
  static const std::unordered_map<std::string, std::string> names = {
      {"_ipp._tcp.", "Printer Sharing"},
      {"_airplay._tcp.", "AirPlay"},
      {"_home-sharing._tcp.", "Home Sharing"},
      {"_odisk._tcp.", "CD/DVD Sharing"},
      {"_smb._tcp.", "Samba File Sharing"},
      {"_sftp-ssh._tcp.", "Secure FTP"},
      {"_workstation._tcp.", "Workgroup Manager"},
      {"_raop._tcp.", "AirTunes"},
      {"_ssh._tcp.", "Secure Shell"},
      {"_airport._tcp.", "AirPort Base Station"},
      {"_http._tcp.", "Web Sharing"},
      {"_https._tcp.", "Secure Web Sharing"},
      {"_presence._tcp.", "iChat AV"},
      {"_afpovertcp._tcp.", "Apple File Sharing"},
      {"_rfb._tcp.", "Screen Sharing"},
      {"_wildcard._udp.", "Any Service Type"},
  };
  return names;
}

// "_ipp._tcp." gives "Printer Sharing"; a type the table lacks comes back unchanged, so the result
// can be shown either way.
std::string service_type_display_name(const std::string& type) {
  const auto& names = service_type_friendly_names();
  if (auto found = names.find(type); found != names.end()) return found->second;
  return type;
}

}  // namespace rule
