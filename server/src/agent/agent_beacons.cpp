// The agent as a beacon configurator: the beacon tool lists the devices it reaches, and the
// agent keeps one configurator service per tool on its machine so that repeaters know whom to
// ask. Configuring a beacon is not something an agent does.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/service_fields.h"
#include "helper/helper.h"
#include "kavrone/json.h"  // the inserter that shows a value in a log line
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "markers.h"

namespace server {

using kavrone::error_t;

namespace {

std::string type_text(const dns::dname& type) { return type.to_string(true); }

}  // namespace

void agent::discover_beacons(devices_callback cb) {
  KLOG_CAT(markers::agent, "in discover_beacons");
  auto devices = std::make_shared<std::vector<olvane::beacon::device>>();
  helper::launch(
      beacon_tool(), {"getinfo"}, {}, std::string(), nullptr,
      [devices](const kavrone::any& value) {
        KLOG_CAT(markers::agent, "root: %", value);
        devices->emplace_back(value);
      },
      [devices, cb = std::move(cb)](std::int32_t status) {
        KLOG_CAT(markers::agent, "exit code: %", status);
        cb(static_cast<error_t>(status), *devices);
      });
}

void agent::configure_beacon(const olvane::beacon::device&, const olvane::service&, done_callback cb) {
  // A caller waiting on an answer that never comes holds its request until its own time-out.
  cb(error_t::not_implemented);
}

agent::promise_t agent::setup_configurator(const dns::dname& type, bool enabled) {
  const kavrone::machine& self = kavrone::machine::self();
  olvane::service wanted(self.display_name(), type, port());
  std::vector<olvane::service> existing;
  const olvane::query_result found = olvane::service::for_each_of_type_on_machine(
      type, self, [&existing](const olvane::service& s) { existing.push_back(s); });
  KLOG_CAT(markers::agent, "looking for %.%...", wanted.name, type_text(type));
  if (found.failed()) {
    KLOG_ERROR("unable to look for %.% (%)", wanted.name, type_text(type), found.error);
    promise_t failed;
    failed.reject(kavrone::make_error_code(found.error));
    return failed;
  }

  std::vector<promise_t> steps;
  if (enabled) {
    const olvane::host host = own_host();
    if (existing.empty()) {
      KLOG_CAT(markers::agent, "creating %.%...", wanted.name, type_text(type));
      wanted.priority = configurator_priority;
      wanted.weight = 0;
      wanted.set_status(0);
      steps.push_back(create_service(std::move(wanted), host));
    } else {
      KLOG_CAT(markers::agent, "updating %.%...", wanted.name, type_text(type));
      for (auto& s : existing) steps.push_back(update_service(std::move(s), host));
    }
  } else {
    for (const auto& s : existing) steps.push_back(delete_unwanted(s));
  }

  return agent_fields::all_ok(std::move(steps));
}

}  // namespace server
