// Subnets from the machine descriptions that clients send with their logins.
// The rules judge a client by the subnet it speaks from, so each network of a
// client's machine must exist as a subnet object before its login goes on.
// Creations go to the master; a login waits until each has come back by
// synchronisation.
//
// The description is the client's word: only its up IPv4 interfaces with a
// routable address count, each subnet is created once per call whatever the
// description repeats, and a description longer than max_interfaces is read no
// further.
//
// Run-loop thread only.

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "agent/service_fields.h"
#include "kavrone/log.h"
#include "kavrone/multi_result_holder.h"
#include "libolvane/await.h"
#include "libolvane/settings.h"
#include "libolvane/subnet.h"
#include "markers.h"
#include "repeater/repeater.h"

namespace server {

using kavrone::error_t;
using kavrone::ip::address;

namespace {

// The interfaces of `machine` that are read: the first max_interfaces.
std::size_t readable_interfaces(const kavrone::machine& machine) {
  return std::min(machine.nifs().size(), repeater::max_interfaces);
}

bool is_up(const kavrone::machine::nif& n) { return (n.flags & kavrone::machine::nif::up) != 0; }

// An interface whose network the rules may meet a client on.
bool makes_subnet(const kavrone::machine::nif& n) {
  const address& a = n.ip_address;
  return is_up(n) && a.is_v4() && !a.is_unspecified() && !a.is_loopback_v4() && !a.is_link_local_v4();
}

// The location a new subnet takes: the client's, unless it names none.
kavrone::location subnet_location(const kavrone::machine& machine) {
  return agent_fields::unknown_location(machine.location()) ? kavrone::machine::self().location() : machine.location();
}

}  // namespace

address repeater::to_subnet(const address& where, const kavrone::machine& machine) {
  address found = address::v4_any();
  const std::size_t count = readable_interfaces(machine);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& n = machine.nifs()[i];
    if (!is_up(n) || n.ip_address.is_unspecified()) continue;
    if (n.ip_address == where) {
      found = n.ip_address & n.ip_netmask;
      break;
    }
  }
  if (count > 0 && found.is_unspecified()) {
    KLOG_ERROR("unable to find subnet address for address % using machine %", where, machine.to_any());
    kavrone::debug_break();
  }
  return found;
}

std::uint64_t repeater::subnet_arrival_timeout() {
  return olvane::settings::positive_number("OLVANE_SUBNET_ARRIVAL_TIMEOUT_MS", subnet_arrival_timeout_ms);
}

void repeater::create_subnet(const kavrone::any& record, write_completion completion) {
  create_object(record, std::move(completion));
}

void repeater::maybe_create_subnets(const kavrone::machine& machine, error_completion completion) {
  auto outcome = kavrone::multi_result_holder<error_t>::make(error_t::ok, std::move(completion));
  if (machine.nifs().size() > max_interfaces) {
    KLOG_WARNING("machine % lists % interfaces: only the first % are read", machine.name(), machine.nifs().size(),
                 max_interfaces);
  }
  const std::uint64_t timeout_ms = subnet_arrival_timeout();
  std::set<address> asked;
  const std::size_t count = readable_interfaces(machine);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& n = machine.nifs()[i];
    if (!makes_subnet(n)) continue;
    const address network = n.ip_address & n.ip_netmask;
    // A description may name one network several times: one creation is enough.
    if (!asked.insert(network).second) continue;
    const olvane::query_result known = olvane::subnet::select_by_address(network, [](const olvane::subnet&) {});
    if (known) continue;
    if (known.failed()) {
      KLOG_ERROR("unable to look up subnet % (%)", network, known.error);
      outcome->set(known.error);
      continue;
    }

    olvane::subnet fresh(network);
    fresh.set_location(subnet_location(machine));
    KLOG_CAT(markers::repeater, "creating subnet %...", network);
    create_subnet(fresh.to_any(),
                  [outcome, network, timeout_ms](error_t status, const std::uint64_t& oid, const std::uint64_t&) {
                    // Another login may have created it since the look-up: the refusal names
                    // its row.
                    if (status != error_t::ok && status != error_t::already_exists) {
                      KLOG_ERROR("error creating subnet % (%)", network, status);
                      kavrone::debug_break();
                      outcome->set(status);
                      return;
                    }
                    olvane::await_create<olvane::subnet>(
                        oid, timeout_ms, [outcome](const olvane::subnet&) {},
                        [outcome, network](error_t failure) {
                          KLOG_ERROR("subnet % did not arrive (%)", network, failure);
                          outcome->set(failure);
                        });
                  });
  }
}

}  // namespace server
