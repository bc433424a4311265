// The daemon's base reactions to changes of the object database and of its configuration
// folder: the own host's network, the configured location, and the spool documents of jobs
// that have ended. Roles override them and call these from their own.
//
// Run-loop thread only.

#include <utility>

#include "daemon.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "markers.h"

namespace server {

using kavrone::error_t;

void daemon::setup_change_handlers() {
  change_listeners.push_back(olvane::listen_create<olvane::configuration>(
      [this](const olvane::configuration& c) { configuration_was_created(c); }));
  change_listeners.push_back(olvane::listen_update<olvane::configuration>(
      [this](const olvane::configuration& previous, const olvane::configuration& current) {
        configuration_was_updated(previous, current);
      }));
  change_listeners.push_back(olvane::listen_update<olvane::print::job>(
      [this](const olvane::print::job& previous, const olvane::print::job& current) {
        job_was_updated(previous, current);
      }));
  change_listeners.push_back(
      olvane::listen_delete<olvane::print::job>([this](const olvane::print::job& j) { job_was_deleted(j); }));
  setup_user_listeners();
}

void daemon::host_was_created(const olvane::host& h) {
  KLOG_CAT(markers::daemon, "%", h.name());
  if (!(h == kavrone::machine::self())) return;
  queue_network_setup(h, [this, h](error_t status) {
    if (status != error_t::ok) KLOG_WARNING("setup_network() did not complete successfully (%)", status);
    maybe_update_internal_services(h, [](error_t e) {
      if (e != error_t::ok) KLOG_WARNING("maybe_update_internal_services() failed (%)", e);
    });
  });
  // The master reports its own host's creation again at each login of its own: the update
  // work starts once.
  if (host_update_ && !std::exchange(host_update_->initial_dispatched, true)) handle_initial_state(h);
}

void daemon::host_was_updated(const olvane::host& previous, const olvane::host& current) {
  if (!(current == kavrone::machine::self())) return;
  maybe_setup_network(previous, current, [this, current](error_t status) {
    if (status != error_t::ok) KLOG_WARNING("maybe_setup_network() did not complete successfully (%)", status);
    maybe_update_internal_services(current, [](error_t e) {
      if (e != error_t::ok) KLOG_WARNING("maybe_update_internal_services() failed (%)", e);
    });
  });
  maybe_handle_state_change(previous, current);
}

void daemon::configuration_was_created(const olvane::configuration& c) {
  KLOG_CAT(markers::daemon, "%", c.site_id);
  // Services set up from now on take this location.
  kavrone::machine::self().set_location(c.default_location);
}

void daemon::configuration_was_updated(const olvane::configuration&, const olvane::configuration& current) {
  KLOG_CAT(markers::daemon, "%", current.site_id);
  kavrone::machine::self().set_location(current.default_location);
}

void daemon::conf_folder_did_change(const std::string& path, std::int32_t events) {
  KLOG_CAT(markers::daemon, "filename: %, events: %", path, events);
}

void daemon::job_was_updated(const olvane::print::job&, const olvane::print::job& current) {
  if (static_cast<std::int32_t>(current.state()) > 6) remove_spool_document(current);
}

void daemon::job_was_deleted(const olvane::print::job& deleted) { remove_spool_document(deleted); }

void daemon::remove_spool_document(const olvane::print::job& j) {
  // Without a spool folder a bare name would be taken relative to the working folder.
  if (spool_folder.empty()) return;
  const kavrone::path folder(spool_folder);
  // The name comes from whoever wrote the job: only a document inside the folder counts,
  // never a path that leads out of it or a link that points out of it.
  if (!j.open_document(folder, "rb")) return;
  KLOG_CAT(markers::daemon, "trying to unlink %", j.absolute_path(folder));
  j.remove_document(folder);
}

}  // namespace server
