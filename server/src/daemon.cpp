/*
 * Runs one server role as a process: it picks the role from the switches that were set, constructs
 * it and drives the run loop until that stops. Construction settles the instance name, port, web
 * application, TLS and folders in that order, and keeps the first failure, which launch() checks
 * before it runs the role. Once ready, the role turns on the rule engine, telemetry, the spool
 * cleaner and the conf folder watch. Network changes pass through a queue that runs one listener
 * set-up at a time, and the stored host and service records are brought in line by separate
 * asynchronous updates.
 */
#include "daemon.h"

#include <optional>
#include <utility>

#include "folders.h"
#include "front_door.h"
#include "kavrone/fs.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/notification.h"
#include "kavrone/tls.h"
#include "libolvane/await.h"
#include "libolvane/expression.h"
#include "librule/rule_engine.h"
#include "linux/service.h"
#include "log_streams.h"
#include "markers.h"
#include "options.h"

namespace server {

namespace {

using registry_t = std::unordered_map<std::string, daemon::factory*>;

// Built on first use, so a factory that is a static object in another source file can register
// whatever the initialization order, and never destroyed, so it outlasts them at exit. It holds
// raw pointers: a factory must stay alive while lookups can happen. The constructor registers with
// emplace, so a second factory for the same switch leaves the first in place.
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

// A result of 0 means that no port could be had; construct() gives up on it.
std::uint16_t daemon::get_port(type_t type) { return options::port_for(type); }

// --- factories ------------------------------------------------------------------------------

daemon::factory::factory(std::string role_switch) { factories().emplace(std::move(role_switch), this); }

// The first set option that has a factory wins, in the order of the option registry. Set options
// without a factory, such as a plain setting, are passed over.
daemon::factory::maker_t daemon::factory::build() {
  for (const auto& [name, registered] : kavrone::application::option::registry()) {
    if (!registered->is_set()) continue;
    const auto found = factories().find(name);
    if (found != factories().end()) return found->second->make();
  }
  // An empty maker means that no role was asked for; launch() has to test it before the call.
  return {};
}

// The names come in the hash table's order, which is unspecified; sort them if the order matters.
std::vector<std::string> daemon::factory::role_switches() {
  std::vector<std::string> names;
  for (const auto& entry : factories()) names.push_back(entry.first);
  return names;
}

// Blocks for the life of the role, because role.run() returns once the run loop has stopped.
// Without a role switch it calls started and returns ok at once.
kavrone::error_t daemon::launch(std::function<void()> started) {
  const factory::maker_t maker = factory::build();
  if (!maker) {
    if (started) started();
    return kavrone::error_t::ok;
  }
  // Never deleted: the process ends with the role alive.
  daemon& role = maker();
  // A failed construction returns here, before started is called and before the loop runs, so the
  // caller learns of it from the return value alone.
  if (role.construction_status() != kavrone::error_t::ok) return role.construction_status();
  // A role that is ready once constructed (the master) is ready for the service manager
  // once its own host's handler has opened the port; one that cannot listen anywhere does
  // not run.
  kavrone::error_t network = kavrone::error_t::ok;
  // Then the TLS identity that front::setup_tls left on its file is read, ahead of the first
  // client's handshake (which would read it itself).
  const auto answered = [started] {
    if (started) started();
    kavrone::tls::server_certificate_pem();
  };
  // With a network set-up ahead or already done, started waits for the first network result; any
  // other role reports at once. The hook writes to the local network variable by reference, which
  // holds because this frame stays in place while role.run() blocks.
  if (role.network_set_up_ || role.is_ready()) {
    role.first_network_hook_ = [answered, &network](kavrone::error_t status) {
      network = status;
      if (status != kavrone::error_t::ok) {
        // Stopping the loop makes role.run() return, so that launch() can hand the network failure
        // back; started is not called on this path.
        kavrone::runloop::shared().stop();
        return;
      }
      answered();
    };
  } else {
    answered();
  }
  kavrone::error_t result = kavrone::error_t::ok;
  role.run([&result](kavrone::error_t status) { result = status; });
  // The network failure goes first: after it the loop ends in an orderly way, and result alone
  // could read ok.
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

// The watch's callback holds this, so it is cancelled before the members it uses go away.
daemon::~daemon() {
  if (conf_folder_watch) kavrone::runloop::shared().cancel(conf_folder_watch);
}

// Shared by both constructors. A failure can't be returned from here, so it is stored through
// fail_construction() and the remaining steps are skipped; the object exists but must not be run.
void daemon::construct() {
  // type() is still olvane::application's while the base is being built: the role's type
  // comes from the name the role handed to it.
  const auto& group = group_option();
  // The first value of the group option names the instance when it is set. The same value selects
  // the data folder in data_folder_for(), so two groups on one machine differ in both.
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
  open_web_application();
  setup_tls();
  if (const kavrone::error_t status = setup_filesystem(); status != kavrone::error_t::ok) {
    // A role without its folders would spool, clean and write beside whatever the working
    // folder is: it does not start.
    KLOG_ERROR("setup_filesystem() failed (%)", status);
    fail_construction(status);
    return;
  }
  setup_host_state();
  setup_bootstrap_bindings();
  log_streams::bind();
  setup_listeners();
}

// Keeps the first failure: if internal_error is stored and another status follows,
// construction_status() still gives internal_error, the cause nearest the root.
void daemon::fail_construction(kavrone::error_t status) noexcept {
  if (construction_status_ == kavrone::error_t::ok) construction_status_ = status;
}

// The completion is called before run() returns, which launch() relies on when it collects the
// status by reference. finish_host_update() comes after the loop has ended, and its failure turns
// an otherwise normal stop into component_failure.
void daemon::run(kavrone::application::completion_t completion) {
  KLOG_CAT(markers::daemon, "running...");
  kavrone::runloop::shared().run();
  KLOG_CAT(markers::daemon, "shutting down...");
  completion(finish_host_update() ? kavrone::error_t::ok : kavrone::error_t::component_failure);
}

// --- data folders ---------------------------------------------------------------------------

kavrone::path daemon::data_folder_for(const kavrone::path& root) {
  const auto& group = group_option();
  return folders::data(root, group.is_set() ? group.string_at_index(0) : std::string());
}

// Builds the folder tree from the top: data comes first because conf, spool and updates lie in it.
// Each path member is set only once its folder is there, so a member that is still empty means
// that the step was not reached; watch_conf_folder() tests conf_folder for that. Any folder that
// can't be had ends the start.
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
  // The lock is taken on the app data root, not on the group's data folder, and is kept in a
  // member so that it is held as long as the role lives. Without it the start ends here, before
  // the conf, spool and updates folders are touched.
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
  // An agent.conf lying directly in the data folder is moved to conf. This happens during
  // construction, ahead of the conf folder watch that artifact_is_ready() starts, so the move is
  // not taken for an edit.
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
  hosts_path = (data + web::hosts_file_name).string();
  // The callback repeats setup_static_hosts() later on; the direct call below does the first load,
  // so static_hosts does not depend on a change to the file.
  hosts_watch = std::make_unique<web::hosts_file_watch>(data_folder, hosts_path, [this] { setup_static_hosts(); });
  setup_static_hosts();
  return kavrone::error_t::ok;
}

// May be called repeatedly: it does nothing while a watch exists. If the watch can't be created
// the member stays null, and a later call tries again.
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

std::vector<std::string> daemon::direct_hosts() { return static_hosts; }

// --- readiness and network ------------------------------------------------------------------

namespace {

using kavrone::error_t;

// Compares position by position, so order counts: the lists A, B and B, A are different, and
// maybe_setup_network() then sets the listeners up again. The size test comes first because the
// loop indexes both lists by the length of x.
bool same_listen_addresses(const olvane::host& a, const olvane::host& b) {
  const auto& x = a.listen_addresses();
  const auto& y = b.listen_addresses();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!(x[i].to_any() == y[i].to_any())) return false;
  return true;
}

// The precondition of a network change's host update: any of the names or the interface
// list differs from the stored record.
kavrone::any host_differs(const kavrone::any& record) {
  // One test for each member, joined by "or". If just nifs has changed, one of the four tests is
  // true and the update goes through; if none is, the update ends in update_conflict, which
  // network_did_change() treats as nothing to do.
  std::vector<kavrone::any> tests;
  for (const char* member : {"name", "display_name", "mdnsname", "nifs"}) {
    olvane::expression e;
    tests.push_back(e.key(member).differs(record[member]));
  }
  olvane::expression any_of;
  return any_of.any_of(std::move(tests));
}

// A mutator that sets each of `members` to its value in `record`, one step after the other.
kavrone::any assign_members(const kavrone::any& record, std::initializer_list<const char*> members) {
  // Given host, mac_addresses and addresses, this yields three assignment steps in that order.
  // Members that are not listed get no step, so the mutator leaves them as stored.
  kavrone::any steps = kavrone::any::array();
  for (const char* member : members) {
    olvane::expression e;
    steps.push_back(e.key(member).assign(record[member]));
  }
  kavrone::any mutator = kavrone::any::object();
  mutator["element"] = std::int64_t{11};
  mutator["steps"] = std::move(steps);
  return mutator;
}

std::string type_text(const olvane::service& s) { return s.type.to_string(true); }

}  // namespace

void daemon::find_own_host(const std::function<void(const olvane::host&)>& f) { olvane::host::with_local(f); }

// Runs its body once. The flag is set before anything else, so a call that arrives during the
// steps below returns at once instead of subscribing and starting everything twice.
void daemon::artifact_is_ready() {
  if (ready) return;
  ready = true;
  // Stamping the host state and subscribing to network changes wait for a later turn of the run
  // loop; the steps after this block run first, within the current call. The subscription handle
  // is stored in a member because it has to outlive the callback that delivers it.
  kavrone::runloop::shared().dispatch([this] {
    stamp_host_state();
    kavrone::notification::shared().subscribe(
        kavrone::notification::local_resource(), 0, "machine_network_change_event",
        [this](const kavrone::any&) {
          KLOG_CAT(markers::daemon, "received network change notification");
          network_did_change();
          return true;
        },
        [this](kavrone::scoped_operation handle) { network_change_subscription_ = std::move(handle); });
  });
  setup_rule_engine();
  setup_complete_bindings();
  schedule_telemetry();
  setup_spool_cleaner();
  watch_conf_folder();
}

void daemon::setup_rule_engine() { rule::rule_engine::instance().initialize(); }

// Needs spool_folder, which setup_filesystem() has filled in by the time a role gets ready. The
// early return keeps a single cleaner per role.
void daemon::setup_spool_cleaner() {
  if (spool_cleaner_) return;
  spool_cleaner_ = std::make_unique<server::spool_cleaner>(spool_folder);
  spool_cleaner_->start();
}

// The machine's location is refreshed from the configuration after each sync, but only a count of
// 1 can make the role ready, and only if it is not ready yet.
void daemon::sync_did_finish(std::uint32_t count) {
  olvane::configuration::instance(
      [](const olvane::configuration& c) { kavrone::machine::self().set_location(c.default_location); });
  if (count == 1 && !ready) artifact_is_ready();
}

// The lambda takes reply by reference and moves it on, so it relies on find_own_host() calling
// back before it returns.
void daemon::setup_network(reply_t reply) {
  find_own_host([this, &reply](const olvane::host& own) { queue_network_setup(own, std::move(reply)); });
}

// The steps without the queue; callers go through queue_network_setup() so that two never overlap.
// The host is not used here. The reply waits for setup_http() to finish, since the acceptors are
// judged by what it leaves behind, and the host state is marked as listening only if there is at
// least one.
void daemon::setup_network(const olvane::host&, reply_t reply) {
  setup_http([this, reply = std::move(reply)] {
    if (!acceptors.empty()) host_state_listening();
    reply(front::listeners_result(acceptors));
  });
}

// Requests that arrive during a set-up share one waiting slot. If A is running and B and then C
// arrive, the slot ends up holding C's host and both replies; after A, a single set-up for C
// answers B and C. A null reply is allowed.
void daemon::queue_network_setup(const olvane::host& host, reply_t reply) {
  if (network_busy_) {
    // Two set-ups at once would bind the same addresses twice or drop each other's
    // listeners: the next one runs after this one, with the newest host.
    pending_network_host_ = std::make_unique<olvane::host>(host);
    pending_network_replies_.push_back(std::move(reply));
    return;
  }
  network_busy_ = true;
  // The reply is called while network_busy_ is still true. If it asks for another set-up, that
  // request is parked and then picked up by network_setup_finished(), rather than started inside
  // this one.
  setup_network(host, [this, reply = std::move(reply)](error_t status) {
    if (reply) reply(status);
    network_setup_finished();
  });
}

// The busy flag has to be cleared first, or queue_network_setup() would park the waiting request
// again and nothing would be left to start it.
void daemon::network_setup_finished() {
  network_busy_ = false;
  if (!pending_network_host_) return;
  // The slot and its replies are emptied before the next set-up starts, so requests that arrive
  // during it collect in a fresh slot and are not answered by a set-up that used an older host.
  const olvane::host next = *std::exchange(pending_network_host_, nullptr);
  auto replies = std::exchange(pending_network_replies_, {});
  queue_network_setup(next, [replies = std::move(replies)](error_t status) {
    for (const auto& r : replies)
      if (r) r(status);
  });
}

// Skips the work when listeners are open and the addresses are unchanged. With no acceptors it
// goes ahead even for equal addresses, which gives a start that opened nothing another try. Unlike
// the queue, this calls reply without a test, so it must not be null.
void daemon::maybe_setup_network(const olvane::host& previous, const olvane::host& current, reply_t reply) {
  if (!acceptors.empty() && same_listen_addresses(previous, current)) {
    reply(error_t::ok);
    return;
  }
  KLOG_CAT(markers::daemon, "setting up network");
  queue_network_setup(current, [reply = std::move(reply)](error_t status) {
    if (status != error_t::ok) KLOG_ERROR("setup_network() failed: %", status);
    reply(status);
  });
}

// Lays the machine's current values over a copy of the stored host and uses that copy twice: for
// new listeners, set up without comparing addresses, and for the stored record. The record is
// written only after noop() has succeeded, and does not wait for the listeners.
void daemon::network_did_change() {
  find_own_host([this](const olvane::host& own) {
    olvane::host h = own;
    h = kavrone::machine::self();
    queue_network_setup(h, nullptr);
    const kavrone::any record = h.to_any();
    noop([this, record](error_t status) {
      if (status != error_t::ok) {
        KLOG_ERROR("noop() failed (%)", status);
        return;
      }
      olvane::expression replace;
      update_object(record, host_differs(record), replace.assign(record),
                    [](error_t result, const std::uint64_t&, const std::uint64_t&) {
                      if (result == error_t::update_conflict) {
                        KLOG_CAT(markers::daemon, "host update unnecessary, precondition evaluated false");
                      } else if (result != error_t::ok) {
                        KLOG_ERROR("unable to update host with new network configuration (%)", result);
                      } else {
                        KLOG_CAT(markers::daemon, "host update completed");
                      }
                    });
    });
  });
}

void daemon::maybe_update_internal_services(const olvane::host& host, reply_t reply) {
  // Nothing the port answers waits for the internal services to follow the host: the scan
  // of the service table runs on a later turn, after a start has reported its readiness. A
  // host that changes again before then (a start writes its own several times) joins the
  // waiting pass, which writes the newest host's values once and answers every caller.
  if (waiting_internal_pass) {
    waiting_internal_pass->host = host;
    waiting_internal_pass->replies.push_back(std::move(reply));
    return;
  }
  // The dispatched turn gets only a weak pointer, with the member as the owner. If the role is
  // destroyed first, the lock fails and the turn ends without touching this.
  waiting_internal_pass = std::make_shared<internal_services_pass>(internal_services_pass{host, {std::move(reply)}});
  kavrone::runloop::shared().dispatch([this, weak = std::weak_ptr<internal_services_pass>(waiting_internal_pass)] {
    const auto pass = weak.lock();
    if (!pass) return;
    // Emptied before the work begins: a host change from here on opens a new pass instead of
    // joining one whose host has already been read. The local pointer, and then the copy inside
    // reply, keep the pass alive until its callers are answered.
    waiting_internal_pass.reset();
    const olvane::host& host = pass->host;
    const reply_t reply = [pass](error_t status) {
      for (const auto& r : pass->replies)
        if (r) r(status);
    };
    // Without an active address there is nothing useful to write into the services, so the callers
    // get ok; a master carries on regardless.
    if (host.active_address_count() == 0 && type() != type_t::master) {
      reply(error_t::ok);
      return;
    }
    // Copies are gathered during the scan and the updates start after it, so no update is issued
    // from inside the walk over the table.
    std::vector<olvane::service> found;
    const std::vector<dns::dname> types(olvane::service::internal_types().begin(),
                                        olvane::service::internal_types().end());
    olvane::service::for_each_of_types_on_machine(types, host,
                                                  [&found](const olvane::service& s) { found.push_back(s); });
    if (found.empty()) {
      reply(error_t::ok);
      return;
    }
    struct pending_updates {
      std::size_t left = 0;
      error_t result = error_t::ok;
      reply_t reply;
    };
    auto pending = std::make_shared<pending_updates>();
    // The full count is set before the first update goes out. Counting up inside the loop could
    // reach zero early if an update answered at once, and reply would then run more than once.
    pending->left = found.size();
    pending->reply = std::move(reply);
    for (auto& s : found) {
      s.update_from_host(host);
      const kavrone::any record = s.to_any();
      olvane::expression always;
      // The condition is constant, so the write does not depend on the stored values. Only the
      // three address members are assigned; other members of the stored service stay as they are,
      // even if this copy is out of date.
      update_object(record, always.constant(true), assign_members(record, {"host", "mac_addresses", "addresses"}),
                    [pending](error_t status, const std::uint64_t&, const std::uint64_t&) {
                      if (status != error_t::ok && status != error_t::update_conflict) {
                        KLOG_ERROR("unable to update service (%)", status);
                        pending->result = status;
                      }
                      // The last answer to arrive sends the reply. With three services answering
                      // ok, a failure and update_conflict, the count goes 3, 2, 1, 0 and the
                      // callers get the failure, because a conflict does not count as one and a
                      // later ok does not clear it.
                      if (--pending->left == 0) pending->reply(pending->result);
                    });
    }
  });
}

// Brings the service record of this type on this machine up to date, or creates it. Either way ok
// is sent only after the written object has been seen to come back, so a caller can rely on
// finding it; a failed write is answered at once, without that wait.
void daemon::setup_service(const dns::dname& type, reply_t reply) {
  const std::string machine_name = kavrone::machine::self().name();
  const std::string type_name = type.to_string(true);
  KLOG_CAT(markers::daemon, "checking for service type % on host %...", type_name, machine_name);
  std::optional<olvane::service> existing;
  olvane::service::find_on_machine(type, kavrone::machine::self(), [&existing](const olvane::service& s) {
    existing = s;
    return true;
  });
  if (existing) {
    olvane::service s = *existing;
    KLOG_CAT(markers::daemon, "found %.% (%) on host %", s.name, type_text(s), s.oid, machine_name);
    find_own_host([&s](const olvane::host& own) { s.update_from_host(own); });
    s.set_location(kavrone::machine::self().location());
    // The port can differ from the one stored by an earlier run. Assigning it is paired with
    // setting changed by hand, and an equal port leaves the flag alone.
    if (s.port != port_) {
      s.port = port_;
      s.changed = true;
    }
    const std::vector<std::uint8_t> txt = make_txt_record();
    s.set_txt_record(kavrone::buffer(txt.data(), txt.size(), txt.size()));
    s.set_status(0);
    KLOG_CAT(markers::daemon, "updating service type % on %...", type_name, machine_name);
    update_object(s.to_any(), [s, type_name, machine_name, reply = std::move(reply)](
                                  error_t status, const std::uint64_t& oid, const std::uint64_t& clock) {
      if (status != error_t::ok) {
        KLOG_ERROR("unable to update service for % on host %", type_name, s.host.to_string(true));
        reply(status);
        return;
      }
      KLOG_CAT(markers::daemon, "updated service %.% (%) on %", s.name, type_name, s.oid, machine_name);
      // An answer with oid 0 falls back to the oid of the record that was found. The clock is
      // passed too, because the object existed before: its mere presence would not show that this
      // update has arrived. One of the two callbacks gives the reply, so both hold a copy.
      olvane::await_update<olvane::service>(
          oid != 0 ? oid : s.oid, clock, service_echo_timeout_ms, [reply](const olvane::service&) { reply(error_t::ok); },
          [reply](error_t e) { reply(e); });
    });
    return;
  }
  KLOG_CAT(markers::daemon, "service type % does not exist on %", type_name, machine_name);
  olvane::service s(instance_name_, type, port_);
  find_own_host([&s](const olvane::host& own) {
    kavrone::any artifact = kavrone::any::object();
    // The artifact ties the service to its host by oid and starts the load figures at zero. Only a
    // new service gets it; the update path above leaves an existing artifact alone.
    artifact["host"] = own.oid;
    artifact["cpu"] = 0.0;
    artifact["memory"] = 0.0;
    artifact["network"] = 0.0;
    s["artifact"] = std::move(artifact);
    s.update_from_host(own);
  });
  const std::vector<std::uint8_t> txt = make_txt_record();
  s.set_txt_record(kavrone::buffer(txt.data(), txt.size(), txt.size()));
  KLOG_CAT(markers::daemon, "creating service type % on %...", type_name, machine_name);
  create_object(s.to_any(), [s, type_name, machine_name, reply = std::move(reply)](
                                error_t status, const std::uint64_t& oid, const std::uint64_t&) {
    if (status != error_t::ok) {
      KLOG_ERROR("unable to create service for % on host %", type_name, s.host.to_string(true));
      reply(status);
      return;
    }
    KLOG_CAT(markers::daemon, "created service %.% (%) on %", s.name, type_name, oid, machine_name);
    // Here the oid comes from the answer, as the local copy was made before the object had one. No
    // clock is needed: the object is new, so its appearance is proof enough.
    olvane::await_create<olvane::service>(
        oid, service_echo_timeout_ms, [reply](const olvane::service&) { reply(error_t::ok); },
        [reply](error_t e) { reply(e); });
  });
}

}  // namespace server
