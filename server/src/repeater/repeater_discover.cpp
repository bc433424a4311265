// What the repeater answers from its own machine rather than relaying to the master: the shares
// it can find at an address its clients name (the helper program's discover task), and the
// beacons of every beacon configurator in the database.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "helper/helper.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/multi_result_holder.h"
#include "kavrone/runloop.h"
#include "markers.h"
#include "repeater/repeater.h"
#include "role_link.h"

namespace server {

using kavrone::error_t;

namespace {

// A discovered type is wanted when an administrator enabled it: its meta service exists and is
// in service. A failed lookup counts as not wanted.
bool type_accepted(const dns::dname& type) {
  bool accepted = false;
  const olvane::query_result r = olvane::service::select_by_name_and_type(
      type.to_string(true), olvane::service::meta_service_type(),
      [&accepted](const olvane::service& meta) { accepted = meta.status == 0; });
  if (r.failed()) KLOG_ERROR("unable to look for meta service % (%)", type.to_string(true), r.error);
  return accepted && !r.failed();
}

// Whether the system already knows the service by its name and type. The lookup binds both as
// values, so a "%" or "_" in a discovered name matches only itself; a failed lookup keeps the
// service out rather than offering what may exist.
bool already_known(const olvane::service& s) {
  bool known = false;
  const olvane::query_result r = olvane::service::select_by_name_and_type(
      s.name, s.type, [&known](const olvane::service&) { known = true; });
  if (r.failed()) KLOG_ERROR("unable to look for %.% (%)", s.name, s.type.to_string(true), r.error);
  return known || r.failed();
}

// The services new to the system, of types it manages, placed where this repeater is. Nothing
// is written: the caller decides what to create.
std::vector<olvane::service> keep_new(const std::vector<olvane::service>& found) {
  std::vector<olvane::service> kept;
  for (const auto& s : found) {
    if (!type_accepted(s.type) || already_known(s)) continue;
    kept.push_back(s);
    kept.back().set_location(kavrone::machine::self().location());
  }
  return kept;
}

}  // namespace

// --- discover ---------------------------------------------------------------------------------

void repeater::discover(const olvane::auth_token& token, const kavrone::uri& uri, services_callback cb) {
  // The task makes this machine contact whatever address the caller names.
  if (!token.administrator) {
    KLOG_ERROR("discover refused: user % is no administrator", token.user);
    cb(error_t::permission_denied, {});
    return;
  }
  KLOG_CAT(markers::repeater, "discovering %...", uri.log_text());
  auto found = std::make_shared<std::vector<olvane::service>>();
  launch_discover(
      uri,
      [found](const kavrone::any& value) {
        if (!value.is_object()) return;
        found->emplace_back(value["oid"].to_uint64(), value);
      },
      [found, cb = std::move(cb)](std::int32_t status) {
        const std::vector<olvane::service> kept = keep_new(*found);
        KLOG_CAT(markers::repeater, "discover ended (%): % found, % new", status, found->size(), kept.size());
        cb(static_cast<error_t>(status), kept);
      });
}

void repeater::launch_discover(const kavrone::uri& resource, std::function<void(const kavrone::any&)> on_value,
                               std::function<void(std::int32_t)> on_end) {
  helper::instance().launch({"--discover", resource.to_string()}, {}, nullptr, std::move(on_value), std::move(on_end));
}

// --- beacon configurator ----------------------------------------------------------------------

void repeater::discover_beacons(devices_callback cb) {
  auto devices = std::make_shared<std::vector<olvane::beacon::device>>();
  // Answers once the last configurator's call has let go of it, with the failure stored last.
  auto all = kavrone::multi_result_holder<error_t>::make(
      error_t::ok, [devices, cb = std::move(cb)](error_t status) { cb(status, *devices); });

  std::vector<olvane::service> configurators;
  const olvane::query_result r = olvane::service::select_by_type(
      olvane::service::beacon_configurator_type(),
      [&configurators](const olvane::service& s) { configurators.push_back(s); });
  if (r.failed()) {
    KLOG_ERROR("unable to read the beacon configurators (%)", r.error);
    all->set(r.error);
  }

  for (const auto& s : configurators) {
    if (s.addresses.empty()) continue;
    // The stub owns the connection whose callback this is: it goes on a later turn, never
    // inside its own connection's reply.
    auto held = std::make_shared<std::shared_ptr<olvane::beacon::stub>>(
        olvane::beacon::make_stub(role_link::endpoint_of(s)));
    olvane::beacon::stub& stub = **held;
    stub.discover_beacons([all, devices, held](error_t status, const std::vector<olvane::beacon::device>& found) {
      devices->insert(devices->end(), found.begin(), found.end());
      if (status != error_t::ok) all->set(status);
      kavrone::runloop::shared().dispatch([gone = std::exchange(*held, nullptr)] {});
    });
  }
}

// The repeater configures no beacons; saying so spares the caller waiting for its time-out.
void repeater::configure_beacon(const olvane::beacon::device&, const olvane::service&,
                                olvane::beacon::configurator::done_callback cb) {
  cb(error_t::not_implemented);
}

}  // namespace server
