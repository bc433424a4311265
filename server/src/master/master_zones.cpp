// The master's forward lookup zones: the zone names listed in "forward_lookup_zones.conf" of
// the configuration folder, served by the wide-area DNS-SD server after its built-in zones.
// Read at construction and again whenever the configuration folder watch reports that file.
//
// Run-loop thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "../markers.h"
#include "../wab/wab.h"
#include "kavrone/fs.h"
#include "kavrone/json.h"
#include "kavrone/limits.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "libdns/dname.h"
#include "master.h"

namespace server {

namespace {

// What a zones file gives: the names, or nothing when the file must leave the zones as they
// are (missing, unreadable or not a list of names; the reason is logged here).
bool read_zones(const std::string& path, std::vector<dns::dname>& zones) {
  const auto& fs = kavrone::fs::instance();
  const kavrone::path file(path);
  // A missing file is the normal case: no forward lookup zones were ever configured.
  if (!fs.exists(file)) return false;
  const auto stream = fs.is_directory(file) ? kavrone::fs::stream_t() : fs.open(file, "rb");
  if (!stream) {
    KLOG_ERROR("cannot open %", path);
    return false;
  }
  std::string text;
  bool too_large = false;
  fs.read_all(stream, [&](const std::uint8_t* bytes, std::size_t size) {
    if (too_large) return;
    if (text.size() + size > kavrone::max_document_size()) {
      too_large = true;
      return;
    }
    text.append(reinterpret_cast<const char*>(bytes), size);
  });
  const kavrone::any value = too_large ? kavrone::any() : kavrone::json::inflate(text);
  if (!value.is_array()) {
    KLOG_ERROR("bad format %", static_cast<int>(value.type()));
    return false;
  }
  for (const auto& element : value) {
    const std::string name = element.to_string();
    dns::dname zone(name);
    // An empty text would make the root a zone and claim every name outside the built-in
    // zones; a name that cannot be written to the wire can never be asked for.
    if (zone.empty() || !zone.fits_wire()) {
      KLOG_ERROR("bad zone name '%' in %: the forward lookup zones stay as they are", name, path);
      return false;
    }
    zones.push_back(std::move(zone));
  }
  return true;
}

}  // namespace

void master::setup_forward_lookup_zones() {
  m_forward_lookup_zones_file = (kavrone::path(conf_folder) + "forward_lookup_zones.conf").string();
  KLOG_CAT(markers::master, "setting up forward lookup zones...");
  std::vector<dns::dname> zones;
  if (!read_zones(m_forward_lookup_zones_file, zones)) return;
  for (const auto& zone : zones) KLOG_CAT(markers::master, "setting up forward lookup zone '%'", zone.to_string(false));
  wab::connection::set_forward_lookup_zones(zones);
}

void master::conf_folder_did_change(const std::string& path, std::int32_t events) {
  daemon::conf_folder_did_change(path, events);
  if (!m_forward_lookup_zones_file.empty() && path == m_forward_lookup_zones_file) setup_forward_lookup_zones();
}

}  // namespace server
