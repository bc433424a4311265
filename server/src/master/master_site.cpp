// The master's site set-up: the stored configuration and its defaults, the administrator
// password, the options that end the start early, the static meta services, the hosts file,
// the conductor's four11 and the operations the master refuses, and its reactions to changes
// of its own host, of the configuration and of services.
//
// The administrator password is never stored, only its digest; every change of it reports
// the outcome of its write. No change leaves the digest empty, which a start would take for a
// site without a password and replace by the factory one; wrong current passwords count
// against the caller's address (password_attempts.h). Run-loop thread only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../front_door.h"
#include "../markers.h"
#include "../password_attempts.h"
#include "kavrone/buffer.h"
#include "kavrone/database.h"
#include "kavrone/fs.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/proxy.h"
#include "kavrone/uuid.h"
#include "libolvane/settings.h"
#include "libolvane/version.h"
#include "master.h"

namespace server {

using kavrone::error_t;

namespace {

[[maybe_unused]] const bool registered = [] {
  master::reset_admin_password_option();
  master::set_proxy_option();
  master::no_run_option();
  master::advertise_wan_address_option();
  return true;
}();

// The outcome of a write whose promise the executor settles before returning.
error_t written(kavrone::promise<kavrone::any> write) {
  error_t outcome = error_t::internal_error;
  write.then([&outcome](kavrone::any&&) { outcome = error_t::ok; },
             [&outcome](std::error_code ec) { outcome = kavrone::to_error_t(ec); });
  return outcome;
}

std::string type_text(const olvane::service& s) { return s.type.to_string(true); }

// Builds below this one predate the update check's current form.
constexpr std::uint32_t first_current_build = 2496;

}  // namespace

// --- options ---------------------------------------------------------------------------------

daemon::option& master::reset_admin_password_option() {
  static option& o = *new option("--reset-admin-password", 0);
  return o;
}
daemon::option& master::set_proxy_option() {
  static option& o = *new option("--set-proxy", 1);
  return o;
}
daemon::option& master::no_run_option() {
  static option& o = *new option("--no-run", 0);
  return o;
}
daemon::option& master::advertise_wan_address_option() {
  static option& o = *new option("--advertise-wan-address", 0);
  return o;
}

void master::setup_site() {
  if (reset_admin_password_option().is_set()) {
    if (const error_t status = reset_admin_password(*this); status != error_t::ok) {
      // An administrator who reads no notice knows the old password still holds.
      KLOG_ERROR("unable to update configuration object, status %", status);
      std::cerr << "Administrator password not reset: the configuration could not be written (" << status << ")"
                << std::endl;
      std::exit(1);
    }
    std::cout << "Administrator password reset to factory default" << std::endl;
    std::exit(0);
  }
  if (set_proxy_option().is_set() && no_run_option().is_set()) std::exit(0);
  if (setup_static_meta_services() != error_t::ok) KLOG_WARNING("m_status == status_t::ok");
  write_address_file();
}

// --- configuration and password --------------------------------------------------------------

void master::setup_configuration() {
  // Unknown (-1) when the table cannot be read: a second configuration must not come of it.
  std::int64_t stored = -1;
  {
    auto count = kavrone::database::manager::instance().select("SELECT COUNT(*) FROM %;",
                                                                olvane::configuration::table_name());
    if (count && count->advance() == kavrone::database::statement::step_result::row) stored = count->column_int64(0);
  }
  if (stored < 0) KLOG_ERROR("unable to count configuration objects");
  if (stored == 0) {
    olvane::configuration fresh;
    fresh.changed = true;
    if (written(save_object(fresh, true)) != error_t::ok) KLOG_ERROR("unable to update configuration object");
  }
  olvane::configuration::instance([this](const olvane::configuration& found) {
    olvane::configuration c = found;
    if (c.site_id.empty()) {
      c.site_id = kavrone::uuid().to_string("-");
      c.changed = true;
    }
    if (c.admin_password_hash.empty()) c.set_admin_password(olvane::settings::default_admin_password());
    const kavrone::location& at = c.default_location;
    const bool located = at.latitude != 0.0 || at.longitude != 0.0 || at.altitude != 0.0;
    // Written before the location is asked for: the answer comes on a later turn, if at all.
    if (written(save_object(c, true)) != error_t::ok) KLOG_ERROR("unable to update configuration object");
    if (!located) look_up_default_location();
  });
}

bool master::acceptable_admin_password(std::string_view password) {
  return !password.empty() && password.size() <= max_admin_password_size &&
         password.find('\0') == std::string_view::npos;
}

error_t master::change_admin_password(executor& writer, const std::string* current, const std::string& password) {
  KLOG_CAT(markers::master, "setting admin password");
  if (!acceptable_admin_password(password)) return error_t::invalid_params;
  error_t status = error_t::ok;
  olvane::configuration::instance([&](const olvane::configuration& stored) {
    if (current != nullptr && !stored.check_admin_password(*current)) {
      status = error_t::permission_denied;
      return;
    }
    olvane::configuration c = stored;
    c.set_admin_password(password);
    status = written(writer.save_object(c, true));
  });
  return status;
}

error_t master::reset_admin_password(executor& writer) {
  return change_admin_password(writer, nullptr, olvane::settings::default_admin_password());
}

// --- meta services and the hosts file --------------------------------------------------------

const std::vector<dns::dname>& master::static_meta_service_types() {
  static const std::vector<dns::dname> types = [] {
    using s = olvane::service;
    std::vector<dns::dname> made = {s::master_type(),
                                    s::legacy_type(),
                                    s::repeater_type(),
                                    s::agent_type(),
                                    s::directory_provider_type(),
                                    s::print_provider_type(),
                                    s::dns_configurator_type(),
                                    s::beacon_configurator_type(),
                                    s::airprint_type(),
                                    s::airplay_type(),
                                    dns::dname("_raop._tcp"),
                                    dns::dname("_googlecast._tcp"),
                                    s::http_type(),
                                    dns::dname("_https._tcp")};
    for (const auto& type : made) type.to_string();
    return made;
  }();
  return types;
}

error_t master::setup_static_meta_services() {
  KLOG_CAT(markers::master, "setting up static meta services...");
  for (const dns::dname& type : static_meta_service_types()) {
    const std::string name = type.to_string(true);
    const olvane::query_result found = olvane::service::select_by_name_and_type(
        name, olvane::service::meta_service_type(), [](const olvane::service&) {});
    if (found.failed()) {
      // Unknown is not missing: the next start looks again.
      KLOG_ERROR("looking up meta service % failed, status %", name, found.error);
      continue;
    }
    if (found.delivered > 0) continue;
    olvane::service meta(name, olvane::service::meta_service_type(), 0);
    meta.set_status(0);
    meta.changed = true;
    create_object(olvane::auth_token(), meta.to_any(), [name](error_t status, std::uint64_t, std::uint64_t) {
      if (status != error_t::ok) KLOG_ERROR("create_service failed, status % (%)", status, name);
    });
  }
  return error_t::ok;
}

namespace {

// Whether `path` is already the private file that a write of `text` would leave: a regular
// file (not a link, no other name for it), the process's own, mode 0600, holding exactly those
// bytes. Reads at most one byte more than `text`.
bool holds_exactly(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  bool same = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
              status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0600 &&
              status.st_size == static_cast<off_t>(text.size());
  if (same) {
    std::string found(text.size() + 1, '\0');
    const ssize_t n = ::pread(fd, found.data(), found.size(), 0);
    same = n == static_cast<ssize_t>(text.size()) && std::string_view(found.data(), text.size()) == text;
  }
  ::close(fd);
  return same;
}

}  // namespace

void master::write_address_file() {
  kavrone::any addresses = kavrone::any::array();
  addresses.push_back("127.0.0.1");
  const std::string text = kavrone::json::deflate(addresses) + "\n";
  // A file that already holds it stays: writing it again would cost two flushes to the disk
  // on every start and wake the daemon's watch of the folder for nothing.
  if (holds_exactly(hosts_path, text)) return;
  // A whole new file put in place at once: the daemon's reader never sees half of one.
  if (kavrone::fs::instance().write_private(kavrone::path(hosts_path), text, kavrone::fs::publish_t::replace) !=
      kavrone::fs::written_t::written)
    KLOG_ERROR("unable to write %", hosts_path);
}

// --- reactions to changes --------------------------------------------------------------------

void master::follow_own_proxy(const olvane::host& h) {
  // Whoever may write hosts steers the master's outgoing connections through this.
  if (h == kavrone::machine::self()) kavrone::proxy::manager::instance().set_proxy(h.proxy());
}

void master::flag_old_version(executor& writer, const olvane::host& current) {
  if (current.state() != olvane::host::state_t::check_for_update) return;
  if (current.version().micro >= first_current_build) return;
  KLOG_CAT(markers::master, "detected old version of component (%)", current.version().micro);
  olvane::host told = current;
  told.set_state(olvane::host::state_t::update_available);
  told.changed = true;
  // Its own update comes back here with update_available, which ends it.
  if (const error_t status = written(writer.save_object(told, false)); status != error_t::ok)
    KLOG_ERROR("unable to save host %, status %", told.name(), status);
}

void master::follow_site_name(executor& writer, const olvane::configuration& previous,
                              const olvane::configuration& current) {
  if (previous.site_name() == current.site_name()) return;
  std::vector<std::uint8_t> bytes;
  if (front::make_txt_record(current, olvane::version::current(), bytes) != error_t::ok) return;
  const kavrone::buffer txt(bytes.data(), bytes.size(), bytes.size());
  // Read before any is written: the writes change the rows being walked.
  std::vector<olvane::service> services;
  for (const dns::dname& type : olvane::service::role_types())
    olvane::service::select_by_type(type, [&services](const olvane::service& s) { services.push_back(s); });
  for (auto& s : services) {
    s.set_txt_record(txt);
    if (const error_t status = written(writer.save_object(s, false)); status != error_t::ok)
      KLOG_ERROR("unable to save service %,%, status %", s.name, type_text(s), status);
  }
}

void master::host_was_created(const olvane::host& h) {
  daemon::host_was_created(h);
  follow_own_proxy(h);
}

void master::host_was_updated(const olvane::host& previous, const olvane::host& current) {
  daemon::host_was_updated(previous, current);
  follow_own_proxy(current);
  flag_old_version(*this, current);
}

void master::configuration_was_updated(const olvane::configuration& previous, const olvane::configuration& current) {
  daemon::configuration_was_updated(previous, current);
  follow_site_name(*this, previous, current);
}

void master::service_was_created(const olvane::service& created) {
  daemon::service_was_created(created);
  KLOG_CAT(markers::master, "%.%", created.name, type_text(created));
  follow_repeater(nullptr, created);
}

void master::service_was_deleted(const olvane::service& deleted) {
  daemon::service_was_deleted(deleted);
  KLOG_CAT(markers::master, "%.%", deleted.name, type_text(deleted));
  follow_repeater(nullptr, deleted);
}

// --- conductor -------------------------------------------------------------------------------

void master::four11(four11_callback cb) {
  olvane::configuration::instance([&cb](const olvane::configuration& c) {
    cb(error_t::ok, c.site_id, c.site_name(), c.site_url, c.default_location, olvane::version::current());
  });
}

void master::set_admin_password(const olvane::auth_token&, const std::string& password, done_callback cb) {
  cb(change_admin_password(*this, nullptr, password));
}

void master::set_admin_password2(const olvane::auth_token&, const std::string& current, const std::string& password,
                                 done_callback cb) {
  auto& attempts = password_attempts::shared();
  const kavrone::ip::address from = password_attempts::caller();
  if (!attempts.admit(from)) {
    cb(error_t::permission_denied);
    return;
  }
  // A new password that would be refused anyway is no reason to check the current one.
  if (!acceptable_admin_password(password)) {
    cb(error_t::invalid_params);
    return;
  }
  const error_t status = change_admin_password(*this, &current, password);
  if (status == error_t::permission_denied) attempts.failed(from);
  cb(status);
}

// What the master does not serve: the other roles' name look-ups, subscriptions, change
// feeds, rendezvous and discovery are refused; tunnels and locations are not implemented
// here, and say so rather than leave the caller to its time-out.

namespace {
constexpr auto refused = error_t::permission_denied;
constexpr auto not_served = error_t::not_implemented;
}  // namespace

void master::nslookup(const olvane::auth_token&, const dns::dname&, addresses_callback cb) { cb(refused, {}); }
void master::subscribe(const olvane::auth_token&, const std::vector<std::string>&, const std::string&,
                       identifier_callback cb) {
  cb(refused, 0);
}
void master::unsubscribe(const olvane::auth_token&, const std::uint64_t&, done_callback cb) { cb(refused); }
void master::changes(const olvane::auth_token&, const std::string&, const std::string&, const kavrone::any&,
                     identifier_callback cb) {
  cb(refused, 0);
}
void master::cancel_changes(const olvane::auth_token&, const std::uint64_t&, done_callback cb) { cb(refused); }
void master::rendezvous(const olvane::auth_token&, const std::string&, const std::string&, rendezvous_callback cb) {
  cb(refused, std::string(), olvane::service());
}
void master::discover(const olvane::auth_token&, const kavrone::uri&, services_callback cb) { cb(not_served, {}); }
void master::register_tunnel_provider(const olvane::auth_token&, const std::string&, done_callback cb) {
  cb(not_served);
}
void master::unregister_tunnel_provider(const olvane::auth_token&, const std::string&, done_callback cb) {
  cb(not_served);
}
void master::tunnel_notification(const olvane::auth_token&, const std::string&, const kavrone::any&,
                                 done_callback cb) {
  cb(not_served);
}
void master::tunnel_request(const olvane::auth_token&, const std::string&, const kavrone::any&, value_callback cb) {
  cb(not_served, {});
}
void master::update_location(const olvane::auth_token&, const kavrone::location&, done_callback cb) {
  cb(not_served);
}

}  // namespace server
