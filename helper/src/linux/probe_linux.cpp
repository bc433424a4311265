// The network probe's sources on Linux: the installed Debian packages from dpkg-query, and
// the network printers that cupsd's queues print to (one device per IPv4 host of their
// device URIs). There is no WSD record of earlier searches on Linux, and a live search
// would send multicast, so WSD devices are not listed.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../network_probe.h"
#include "../tasks.h"
#include "cups_queues.h"
#include "kavrone/buffer.h"
#include "kavrone/log.h"
#include "kavrone/process.h"

namespace olvane {

namespace {

constexpr const char* dpkg_query = "/usr/bin/dpkg-query";
// A package database of tens of thousands of packages lists in well under this.
constexpr std::chrono::seconds dpkg_timeout{60};
constexpr std::size_t max_dpkg_output = 64u << 20;

}  // namespace

kavrone::promise<kavrone::any> probe_linux::installed_software() {
  kavrone::promise<kavrone::any> result;
  auto output = std::make_shared<std::string>();
  auto too_long = std::make_shared<bool>(false);
  std::int32_t pid = 0;
  kavrone::process::create(
      dpkg_query, {"-W", "-f=${db:Status-Status}\\t${Package}\\t${Maintainer}\\t${Version}\\n"},
      {{"LC_ALL", "C.UTF-8"}}, "", pid, nullptr,
      [output, too_long](const kavrone::buffer& chunk) {
        if (output->size() + chunk.size() > max_dpkg_output) {
          *too_long = true;
          return;
        }
        output->append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(chunk.size()));
      },
      [result, output, too_long](std::int32_t code) mutable {
        if (code != 0 || *too_long) {
          KLOG_ERROR("dpkg-query -W failed (%)", *too_long ? std::string("output too long") : std::to_string(code));
          result.reject(kavrone::make_error_code(kavrone::error_t::internal_error));
          return;
        }
        result.resolve(network_probe::software_from_dpkg(*output));
      },
      dpkg_timeout);
  return result;
}

kavrone::promise<probe::device_map> probe_linux::network_printers() {
  kavrone::promise<device_map> result;
  std::vector<cups::queue> queues;
  std::string error;
  if (!cups::list_queues(queues, error)) {
    KLOG_ERROR("cannot list the print queues: %", error);
    result.reject(kavrone::make_error_code(kavrone::error_t::internal_error));
    return result;
  }
  device_map devices;
  for (const auto& q : queues) {
    if (q.device_uri.empty()) continue;
    const kavrone::uri connection = cups::connection_of(q.device_uri);
    if (connection.scheme != "net") continue;
    const kavrone::ip::address address(connection.host);
    if (!address.is_v4() || address.is_unspecified()) continue;
    devices.emplace(address, std::make_pair(q.name, q.make_and_model));
  }
  result.resolve(std::move(devices));
  return result;
}

}  // namespace olvane
