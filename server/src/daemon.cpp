#include "daemon.h"

#include <utility>

#include "folders.h"
#include "front_door.h"
#include "kavrone/fs.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "linux/service.h"
#include "markers.h"
#include "options.h"

namespace server {

namespace {

using registry_t = std::unordered_map<std::string, daemon::factory*>;

registry_t& factories() {
  static registry_t* registry = [] {
    auto* made = new registry_t(8);
    made->max_load_factor(1.0f);
    return made;
  }();
  return *registry;
}

}  // namespace

// --- options --------------------------------------------------------------------------------

daemon::option& daemon::install_option() { return options::install(); }
daemon::option& daemon::remove_option() { return options::remove(); }
daemon::option& daemon::restart_option() { return options::restart(); }
daemon::option& daemon::start_option() { return options::start(); }
daemon::option& daemon::stop_option() { return options::stop(); }
daemon::option& daemon::tidy_option() { return options::tidy(); }
daemon::option& daemon::port_option() { return options::port(); }
daemon::option& daemon::document_root_option() { return options::document_root(); }
daemon::option& daemon::no_quick_login_option() { return options::no_quick_login(); }
daemon::option& daemon::demo_option() { return options::demo(); }

std::uint16_t daemon::get_port(type_t type) { return options::port_for(type); }

// --- factories ------------------------------------------------------------------------------

daemon::factory::factory(std::string role_switch) { factories().emplace(std::move(role_switch), this); }

daemon::factory::maker_t daemon::factory::build() {
  for (const auto& [name, registered] : kavrone::application::option::registry()) {
    if (!registered->is_set()) continue;
    const auto found = factories().find(name);
    if (found != factories().end()) return found->second->make();
  }
  return {};
}

std::vector<std::string> daemon::factory::role_switches() {
  std::vector<std::string> names;
  for (const auto& entry : factories()) names.push_back(entry.first);
  return names;
}

kavrone::error_t daemon::launch(std::function<void()> started) {
  const factory::maker_t maker = factory::build();
  if (!maker) {
    if (started) started();
    return kavrone::error_t::ok;
  }
  // Never deleted: the process ends with the role alive.
  daemon& role = maker();
  if (role.construction_status() != kavrone::error_t::ok) return role.construction_status();
  // A role that opens its front door during construction (the master) is ready for the
  // service manager once the port answers; one that cannot listen anywhere does not run.
  kavrone::error_t network = kavrone::error_t::ok;
  if (role.network_set_up_) {
    role.first_network_hook_ = [started, &network](kavrone::error_t status) {
      network = status;
      if (status != kavrone::error_t::ok) {
        kavrone::runloop::shared().stop();
        return;
      }
      if (started) started();
    };
  } else if (started) {
    started();
  }
  kavrone::error_t result = kavrone::error_t::ok;
  role.run([&result](kavrone::error_t status) { result = status; });
  return network != kavrone::error_t::ok ? network : result;
}

// --- construction and run -------------------------------------------------------------------

daemon::daemon(type_t type, const dns::dname& master_type)
    : olvane::application(olvane::to_string(type), master_type) {
  construct();
}

daemon::daemon(type_t type, olvane::conductor* conductor) : olvane::application(olvane::to_string(type), conductor) {
  construct();
}

daemon::~daemon() {
  if (conf_folder_watch) kavrone::runloop::shared().cancel(conf_folder_watch);
  if (hosts_watch) kavrone::runloop::shared().cancel(hosts_watch);
}

void daemon::construct() {
  // type() is still olvane::application's while the base is being built: the role's type
  // comes from the name the role handed to it.
  const auto& group = group_option();
  instance_name_ = group.is_set() ? group.string_at_index(0) : kavrone::machine::self().display_name();
  type_t role = type_t::unknown;
  for (const type_t candidate : {type_t::master, type_t::repeater, type_t::agent})
    if (name() == olvane::to_string(candidate)) role = candidate;
  port_ = get_port(role);
  if (port_ == 0) {
    KLOG_ERROR("unable to find a free port");
    fail_construction(kavrone::error_t::internal_error);
    return;
  }
  setup_tls();
  if (const kavrone::error_t status = setup_filesystem(); status != kavrone::error_t::ok) {
    // A role without its folders would spool, clean and write beside whatever the working
    // folder is: it does not start.
    KLOG_ERROR("setup_filesystem() failed (%)", status);
    fail_construction(status);
    return;
  }
  setup_bootstrap_bindings();
  setup_listeners();
}

void daemon::fail_construction(kavrone::error_t status) noexcept {
  if (construction_status_ == kavrone::error_t::ok) construction_status_ = status;
}

void daemon::run(kavrone::application::completion_t completion) {
  KLOG_CAT(markers::daemon, "running...");
  kavrone::runloop::shared().run();
  KLOG_CAT(markers::daemon, "shutting down...");
  completion(kavrone::error_t::ok);
}

// --- data folders ---------------------------------------------------------------------------

kavrone::path daemon::data_folder_for(const kavrone::path& root) {
  const auto& group = group_option();
  return folders::data(root, group.is_set() ? group.string_at_index(0) : std::string());
}

kavrone::error_t daemon::setup_filesystem() {
  KLOG_CAT(markers::daemon, "setting up filesystem...");
  auto& fs = kavrone::fs::instance();
  const kavrone::path root = kavrone::path::app_data();
  if (root.empty()) {
    KLOG_ERROR("unable to mkdir()");
    return kavrone::error_t::internal_error;
  }
  const kavrone::path data = data_folder_for(root);
  if (!fs.private_folder(data)) {
    KLOG_ERROR("unable to mkdir()");
    return kavrone::error_t::internal_error;
  }
  data_folder = data.string();
  running_lock_ = folders::hold(root);
  if (!running_lock_) return kavrone::error_t::internal_error;
  service::set_crash_folder(data_folder);

  const kavrone::path conf = data + "conf";
  KLOG_CAT(markers::daemon, "conf folder: %", conf);
  if (!fs.private_folder(conf)) {
    KLOG_ERROR("unable to mkdir()");
    return kavrone::error_t::internal_error;
  }
  conf_folder = conf.string();
  const kavrone::path stray_conf = data + "agent.conf";
  if (fs.exists(stray_conf)) fs.move(stray_conf, conf + "agent.conf");

  const kavrone::path spool = data + "spool";
  KLOG_CAT(markers::daemon, "spool folder: %", spool);
  if (!fs.private_folder(spool)) {
    KLOG_ERROR("unable to mkdir()");
    return kavrone::error_t::internal_error;
  }
  spool_folder = spool.string();

  const kavrone::path updates = data + "updates";
  telemetry_path = (data + "telemetry.json").string();
  if (!fs.private_folder(updates)) {
    KLOG_ERROR("unable to mkdir()");
    return kavrone::error_t::internal_error;
  }
  updates_folder = updates.string();
  hosts_path = (data + "hosts.json").string();
  return kavrone::error_t::ok;
}

void daemon::watch_conf_folder() {
  if (conf_folder.empty() || conf_folder_watch) return;
  auto& loop = kavrone::runloop::shared();
  conf_folder_watch = loop.create(conf_folder);
  if (!conf_folder_watch) return;
  loop.schedule(conf_folder_watch,
                [this](kavrone::runloop::event*, const std::string& path, std::int32_t events, std::int32_t) {
                  conf_folder_did_change(path, events);
                });
}

void daemon::conf_folder_did_change(const std::string& path, std::int32_t events) {
  KLOG_CAT(markers::daemon, "conf folder change: % (%)", path, events);
}

std::vector<std::string> daemon::direct_hosts() { return static_hosts; }

// --- readiness and network ------------------------------------------------------------------

void daemon::artifact_is_ready() {
  if (ready) return;
  ready = true;
  setup_complete_bindings();
  watch_conf_folder();
  // Until the own host and its handlers exist, readiness opens the front door itself.
  setup_network([](kavrone::error_t status) {
    if (status != kavrone::error_t::ok) KLOG_ERROR("setup_network() failed: %", status);
  });
}

void daemon::sync_did_finish(std::uint32_t count) {
  if (count == 1 && !ready) artifact_is_ready();
}

void daemon::setup_network(reply_t reply) { setup_network(olvane::host(), std::move(reply)); }

void daemon::setup_network(const olvane::host&, reply_t reply) {
  setup_http([this, reply = std::move(reply)] { reply(front::listeners_result(acceptors)); });
}

}  // namespace server
