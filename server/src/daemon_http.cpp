// The daemon's front door: its TLS identity, its listeners on the role port and the bindings
// that answer on them. The mechanics live in front_door.cpp; this file hands them the daemon.

#include <utility>

#include "daemon.h"
#include "front_door.h"
#include "kavrone/machine.h"
#include "libolvane/configuration.h"
#include "libolvane/version.h"
#include "markers.h"

namespace server {

namespace {

// Connects the daemon to the front-door functions, which see it through a view of callbacks
// instead of the class itself. The bootstrap and complete bindings each get a fresh view, whose
// callbacks read type, readiness and state when called, not when bound. They hold references to
// the daemon and its host list, so both must outlive the bindings. Listeners opened by the network
// set-up collect in the shared acceptors, and whether that list is empty decides the result given
// to the first-network hook.
front::daemon_view view_of(daemon& d, const std::vector<std::string>& static_hosts) {
  front::daemon_view view;
  view.type = [&d] { return static_cast<std::int32_t>(d.type()); };
  view.ready = [&d] { return d.is_ready(); };
  view.status = [&d, &static_hosts] {
    kavrone::any binder = kavrone::any::object();
    binder["target"] = d.endpoint().address.to_string();
    binder["method"] = static_cast<std::int64_t>(d.discover_method());
    binder["state"] = static_cast<std::int64_t>(d.state());
    return front::status_document(static_hosts, binder, static_cast<std::int32_t>(d.type()));
  };
  view.site_identity = [] {
    // Stays a default value if no configuration reaches the lambda below.
    kavrone::any identity;
    olvane::configuration::instance([&identity](const olvane::configuration& c) {
      identity = front::site_identity(c, olvane::version::current());
    });
    return identity;
  };
  return view;
}

}  // namespace

void daemon::setup_tls() { front::setup_tls(); }

void daemon::listen_http(std::shared_ptr<kavrone::ip::tcp::acceptor> acceptor, const kavrone::ip::endpoint& where,
                         reply_t done) {
  front::listen_http(acceptors, std::move(acceptor), where, std::move(done));
}

void daemon::setup_http(std::function<void()> done) {
  // Read before the flag is set, and the flag is set before the listeners open, so a second call
  // made while the first is still opening does not count as first.
  const bool first = !network_set_up_;
  network_set_up_ = true;
  front::open_listeners(acceptors, port_, kavrone::machine::self().nifs(), [this, first, done = std::move(done)] {
    // The set-up's own result (and its log lines) first, then whoever waits for the first one.
    if (done) done();
    if (!first || !first_network_hook_) return;
    // The member is emptied before the call, so the hook runs at most once even if it leads back
    // into this method.
    const auto hook = std::exchange(first_network_hook_, nullptr);
    // One open acceptor is enough for ok; only an empty list gives internal_error.
    hook(acceptors.empty() ? kavrone::error_t::internal_error : kavrone::error_t::ok);
  });
}

void daemon::setup_bootstrap_bindings() {
  front::bind_bootstrap(view_of(*this, static_hosts));
  setup_web_bindings();
  // Must exist before bind_lists, which is handed this same shared object.
  m_document_relays = std::make_shared<rest::document_relays>();
  rest::bind_lists({spool_folder, m_document_relays});
}

void daemon::setup_complete_bindings() { front::bind_complete(view_of(*this, static_hosts)); }

// Handlers are appended to change_listeners, so a second call would register a second set and each
// change would be handled twice.
void daemon::setup_listeners() {
  // The configuration and job rows are the object change handlers' (daemon_handlers.cpp),
  // the user rows the logins'; the service rows are here.
  KLOG_CAT(markers::daemon, "daemon::setup_listeners...");
  setup_change_handlers();
  change_listeners.push_back(
      olvane::listen_create<olvane::service>([this](const olvane::service& s) { service_was_created(s); }));
  change_listeners.push_back(olvane::listen_update<olvane::service>(
      [this](const olvane::service& previous, const olvane::service& current) {
        service_was_updated(previous, current);
      }));
  change_listeners.push_back(
      olvane::listen_delete<olvane::service>([this](const olvane::service& s) { service_was_deleted(s); }));
}

void daemon::service_was_created(const olvane::service& s) {
  KLOG_CAT(markers::daemon, "%.%", s.name, s.type.to_string(true));
}
void daemon::service_was_updated(const olvane::service&, const olvane::service& current) {
  KLOG_CAT(markers::daemon, "%.%", current.name, current.type.to_string(true));
}
void daemon::service_was_deleted(const olvane::service& s) {
  KLOG_CAT(markers::daemon, "%.%", s.name, s.type.to_string(true));
}

void daemon::gestalt(std::function<void(kavrone::error_t, type_t)> reply) { reply(kavrone::error_t::ok, type()); }

// The record comes back empty when there is no configuration to fill it from.
std::vector<std::uint8_t> daemon::make_txt_record() {
  std::vector<std::uint8_t> record;
  olvane::configuration::instance([&record](const olvane::configuration& c) {
    front::make_txt_record(c, olvane::version::current(), record);
  });
  return record;
}

}  // namespace server
