// The master's network set-up: after the daemon's front door, the wide-area DNS-SD server
// listens on the same host's addresses.
//
// Run-loop thread only.

#include <cstdint>
#include <utility>
#include <vector>

#include "../markers.h"
#include "../wab/wab.h"
#include "kavrone/log.h"
#include "master.h"

namespace server {

void master::setup_network(const olvane::host& host, reply_t reply) {
  daemon::setup_network(host, [host, reply = std::move(reply)](kavrone::error_t status) {
    if (status != kavrone::error_t::ok) {
      KLOG_ERROR("daemon::setup_network() failed (%)", status);
      reply(status);
      return;
    }
    KLOG_CAT(markers::master, "setting up wide area bonjour...");
    // Masters of several groups on one machine cannot all own port 53.
    std::vector<std::uint16_t> ports;
    if (!group_option().is_set()) ports.push_back(53);
    wab::manager::instance().setup_network(host, ports, true, reply);
  });
}

}  // namespace server
