#pragma once
// The frame every role of the server program shares: its port, data folders, front door and
// run, and the factories through which the entry point picks the role.
//
// A role module registers its factory at static initialisation; the entry point parses the
// command line and calls launch(), which builds the role chosen by its switch and runs the
// loop until a signal or the service manager stops it.
//
// Everything here runs on the run-loop thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavrone/acceptor.h"
#include "kavrone/application.h"
#include "kavrone/error.h"
#include "kavrone/expected.h"
#include "kavrone/ip.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/scoped_operation.h"
#include "kavrone/tcp.h"
#include "kavrone/zip.h"
#include "libdns/dname.h"
#include "libolvane/application.h"
#include "libolvane/auth_token.h"
#include "libolvane/conductor.h"
#include "libolvane/configuration.h"
#include "libolvane/directory.h"
#include "libolvane/host.h"
#include "libolvane/print.h"
#include "libolvane/print_job.h"
#include "libolvane/service.h"
#include "libolvane/user.h"
#include "kavrone/promise.h"
#include "host_state.h"
#include "rest.h"
#include "spool_cleaner.h"
#include "web/resources.h"
#include "web/static_hosts.h"
#include "web/web_app.h"

namespace server {

class daemon : public olvane::application {
public:
  using reply_t = std::function<void(kavrone::error_t)>;
  using option = kavrone::application::option;

  // The tag of the users an administrator login accepts, and the tag of guest users.
  static constexpr std::string_view administrators_group = olvane::auth_token::administrators_tag;
  static constexpr std::string_view guest_tag = olvane::print::guest_tag;

  // Picks and creates a role. A factory registers itself under its role switch when it is
  // constructed (at static initialisation, as a static object of the role's module) and
  // stays registered for the life of the process.
  class factory {
  public:
    // Creates the role object; it is never destroyed while the process runs.
    using maker_t = std::function<daemon&()>;

    explicit factory(std::string role_switch);
    virtual ~factory() = default;
    factory(const factory&) = delete;
    factory& operator=(const factory&) = delete;

    virtual maker_t make() = 0;

    // The maker of the role whose switch is set, empty when none is. Callers make sure that
    // at most one role switch is set (the entry point refuses two).
    static maker_t build();
    // Every role switch with a factory, in no particular order.
    static std::vector<std::string> role_switches();
  };

  // The daemon's options, registered at static initialisation so that the parser knows them.
  static option& install_option();
  static option& remove_option();
  static option& restart_option();
  static option& start_option();
  static option& stop_option();
  static option& tidy_option();
  static option& port_option();
  static option& document_root_option();
  static option& no_quick_login_option();
  static option& demo_option();

  // The role's port: a free port chosen by the system with --group, else --port, else the
  // type's default. The entry point has already refused a --port outside 1-65535.
  static std::uint16_t get_port(type_t type);

  // Builds the role whose switch is set, calls `started` (when given) once it is
  // constructed and runs it until the loop stops. Without a role switch only `started`
  // runs. Returns the role's result: ok, or the failure that ended its construction.
  static kavrone::error_t launch(std::function<void()> started = {});

  // Logs "running...", runs the loop until it is stopped, logs "shutting down..." and calls
  // the completion once with ok.
  void run(kavrone::application::completion_t completion) override;

  ~daemon() override = 0;

  // Construction stops at the first step that leaves the role unable to run (the data
  // folder, the master's data file); the entry point then exits with status 1 instead of
  // running it.
  kavrone::error_t construction_status() const noexcept { return construction_status_; }

  const std::string& instance_name() const noexcept { return instance_name_; }
  std::uint16_t port() const noexcept { return port_; }
  bool is_ready() const noexcept { return ready; }

  // --- front door (daemon_http.cpp) ---------------------------------------------------------

  // Installs the TLS identity the front door presents.
  virtual void setup_tls();
  // Binds `acceptor` to `where`, keeps it in `acceptors` and starts accepting; `done` gets
  // ok or the bind's failure.
  void listen_http(std::shared_ptr<kavrone::ip::tcp::acceptor> acceptor, const kavrone::ip::endpoint& where,
                   reply_t done);
  // The listener step of setup_network: keeps the loopback listeners, drops the others and
  // opens one per usable interface address, one after the other; `done` runs after the last.
  void setup_http(std::function<void()> done);
  // The bindings a role serves from construction on, and those it adds once it is ready.
  void setup_bootstrap_bindings();
  virtual void setup_complete_bindings();
  // Subscribes the object-change listeners (kept in change_listeners).
  void setup_listeners();
  // Answers ok and the role's type.
  void gestalt(std::function<void(kavrone::error_t, type_t)> reply);
  // The role's DNS-SD TXT record, as wire bytes.
  std::vector<std::uint8_t> make_txt_record();

  // --- readiness and network -------------------------------------------------------------

  // Calls `f` once, before returning, with this machine's host: the stored one (cached oid,
  // else the first whose machine is this one), else one made from the machine description
  // with oid 0 and not stored.
  void find_own_host(const std::function<void(const olvane::host&)>& f);
  // Rebuilds the listeners; ok unless no listener could be opened at all. Callers go through
  // queue_network_setup, which runs one set-up at a time; the second form passes the own host.
  virtual void setup_network(const olvane::host& host, reply_t reply);
  virtual void setup_network(reply_t reply);
  // Runs setup_network(host) now, or, while one runs, once after it with the newest host
  // asked for meanwhile; every reply hears the result of the set-up that served it.
  void queue_network_setup(const olvane::host& host, reply_t reply);
  // Rebuilds the listeners unless they exist and the listen addresses did not change.
  void maybe_setup_network(const olvane::host& previous, const olvane::host& current, reply_t reply);
  // The machine's addresses changed: rebuilds the listeners and pushes the own host's new
  // names and interfaces to the master when they differ from the stored ones.
  virtual void network_did_change();
  // Points the system's own services of this machine at the host's names and addresses;
  // the last failure other than update_conflict, or ok.
  void maybe_update_internal_services(const olvane::host& host, reply_t reply);
  // Makes sure a service of `type` exists for this machine and is up to date, and replies
  // once the master's write has come back: ok, the write's failure, or timeout after
  // service_echo_timeout_ms.
  virtual void setup_service(const dns::dname& type, reply_t reply);
  static constexpr std::uint64_t service_echo_timeout_ms = 30'000;

  // The role has what it needs to serve: marks it ready, follows the machine's network
  // changes, adds the complete bindings, starts the spool cleaner and watches the
  // configuration folder. The front door is opened by the own host's handlers.
  virtual void artifact_is_ready();
  // Loads the rule engine once the role has what it needs from the master (step 3 of
  // artifact_is_ready).
  virtual void setup_rule_engine();
  // Copies the configured default location into the machine's, and makes the role ready
  // after its first synchronisation.
  void sync_did_finish(std::uint32_t count) override;
  // Starts the spool cleaner on the spool folder: one run now, the next a period after each.
  void setup_spool_cleaner();

  // --- log streams (log_streams.cpp) and telemetry (telemetry.cpp) -------------------------

  // Registers `sink` as a log stream under a new name and answers ok and the name.
  void start_logging(kavrone::log::sink_t sink, std::function<void(kavrone::error_t, const std::string&)> done);
  // Removes the log stream of that name when there is one (never another sink); answers ok.
  void stop_logging(const std::string& name, reply_t done);
  // With OLVANE_TELEMETRY_HOST set, arms the next report from telemetry.json (a minute when
  // the file holds no due time in the future); unset, does nothing at all.
  void schedule_telemetry();
  // One report: the helper's probe posted to the telemetry host. Resolved on a 200, rejected
  // otherwise (and without a probe value, nothing posted); telemetry.json then holds a day
  // from now either way.
  kavrone::promise<void> start_telemetry();

  // --- object change handlers (daemon_handlers.cpp), called with copies ------------------

  // The own host: network set-up, then the internal services.
  void host_was_created(const olvane::host& h) override;
  void host_was_updated(const olvane::host& previous, const olvane::host& current) override;
  // A file of the configuration folder changed (path, runloop::renamed / changed bits).
  virtual void conf_folder_did_change(const std::string& path, std::int32_t events);
  // The configuration's default location becomes the machine's.
  virtual void configuration_was_created(const olvane::configuration& created);
  virtual void configuration_was_updated(const olvane::configuration& previous, const olvane::configuration& current);
  // Service changes from the change listeners (copies): an INFO line "name.type" each.
  virtual void service_was_created(const olvane::service& created);
  virtual void service_was_updated(const olvane::service& previous, const olvane::service& current);
  virtual void service_was_deleted(const olvane::service& deleted);
  // A job that has ended (state above 6) or is deleted loses its spool document.
  virtual void job_was_updated(const olvane::print::job& previous, const olvane::print::job& current);
  virtual void job_was_deleted(const olvane::print::job& deleted);

  // --- host state and self-update (host_state.cpp) ----------------------------------------
  // The own host's update state changes only through the master; each change that comes back
  // calls the slot the transition table names (host_transitions()).

  // Through the own host: logs the change, sets the state and the given fields and sends the
  // host (maybe_update_host).
  void change_host_state(host_state_t state);
  void change_host_state(host_state_t state, const kavrone::path& update_path);
  void change_host_state(host_state_t state, const olvane::version& update_version,
                         const kavrone::uri& update_resource);
  // Sends the host to the master when it is modified, with the time of the change; nothing
  // otherwise. A failed write is only logged.
  void maybe_update_host(olvane::host h);
  // The own host came back changed: the slot of (previous state, new state), if any.
  void maybe_handle_state_change(const olvane::host& previous, const olvane::host& current);
  // The own host was created: the slot of its state, as reached from its usual predecessor.
  void handle_initial_state(const olvane::host& h);
  // Fetches the update feed (OLVANE_UPDATE_SERVER + update::feed_path, verified https):
  // ok and the feed object, or network_error and an empty object.
  void appcast(std::function<void(kavrone::error_t, const kavrone::any&)> callback);
  // The start-up stamp: the running version and check-for-update (install-update-failure
  // after a start that rolled an update back).
  void stamp_host_state();
  // The handler slots, called with (previous, new).
  virtual void on_online(host_state_t previous, host_state_t current);
  virtual void on_check_for_update(host_state_t previous, host_state_t current);
  virtual void on_check_for_update_failure(host_state_t previous, host_state_t current);
  virtual void on_update_available(host_state_t previous, host_state_t current);
  virtual void on_download(host_state_t previous, host_state_t current);
  virtual void on_download_failure(host_state_t previous, host_state_t current);
  virtual void on_ready_to_install(host_state_t previous, host_state_t current);
  virtual void on_install_update(host_state_t previous, host_state_t current);
  virtual void on_update_installed(host_state_t previous, host_state_t current);
  virtual void on_install_update_failure(host_state_t previous, host_state_t current);
  virtual void on_updating(host_state_t previous, host_state_t current);
  virtual void on_offline(host_state_t previous, host_state_t current);
  virtual void on_bad_transition(host_state_t previous, host_state_t current);
  const std::string& updates() const noexcept { return updates_folder; }

  // --- logins and users (logins.cpp) ------------------------------------------------------
  // A login turns a name and password, a PIN or the client's address into a stored user and
  // a token. Each answers exactly once: 0 with the token and the user, or a failure with an
  // empty token and user (a refused guest creation carries the guest it built).

  using login_completion = std::function<void(kavrone::error_t, const olvane::auth_token&, const olvane::user&)>;
  using login_pair = std::pair<olvane::auth_token, olvane::user>;
  // How long a login's token is valid.
  static constexpr std::chrono::seconds login_token_lifetime{14 * 24 * 3600};
  // How recent a full login must be for a quick login.
  static constexpr std::chrono::seconds quick_login_window{5};
  // How long a login waits for its user's write to come back.
  static constexpr std::uint64_t user_arrival_timeout_ms = 30'000;
  // The built-in administrator: the same GUID on every installation (stored data names it).
  static constexpr std::string_view admin_guid = "6F1C2A9E-3B47-4D58-9E21-8C0B7A4D5E36";

  // This role's machine token, for the links it opens to other roles' services: the one the
  // master issued at this role's login (f waits for the login as every call to the master
  // does); the master makes its own.
  virtual void with_machine_token(std::function<void(const olvane::auth_token&)> f);
  // A directory stub on a link to `provider`'s agent logged in with this role's machine token
  // (the "/directory/" methods answer only a role's login): pinned to the certificate the
  // master keeps with the provider service, else with the agent service it names or that
  // shares its host. `done` hears the link's failure (no certificate known, refused) instead.
  using directory_opened = std::function<void(kavrone::error_t, std::shared_ptr<olvane::directory::stub>)>;
  void open_directory(const olvane::service& provider, directory_opened done);

  // By address: a loopback client is the administrator; others ask the directories. Rejects
  // with generic error 13 (permission denied) when nobody accepts.
  kavrone::promise<login_pair> maybe_login(const kavrone::ip::address& address, const kavrone::ip::address& subnet);
  // By name and password (an empty name logs in the address's guest).
  void maybe_login(const std::string& user_name, const std::string& password, const std::string& domain,
                   const kavrone::ip::address& address, const kavrone::ip::address& subnet,
                   login_completion completion);
  // By PIN.
  void maybe_login(const std::string& pin, const kavrone::ip::address& address, const kavrone::ip::address& subnet,
                   login_completion completion);
  // A repeat of this process's last full login of the user from the same address, with the
  // same password, less than quick_login_window ago: no directory is asked. unknown_user
  // otherwise (and always with --no-quick-login).
  void maybe_quick_login(const std::string& login_name, const std::string& password, const std::string& domain,
                         const kavrone::ip::address& address, const kavrone::ip::address& subnet,
                         login_completion completion);
  // The stored user with `u`'s guid brought up to date (names, "group:" tags, last login),
  // or `u` created through the master; answers once the row is in the local database.
  void maybe_create_user_then_reply(const olvane::user& u, const kavrone::ip::address& address,
                                    const kavrone::ip::address& subnet, login_completion completion);
  void maybe_create_guest_user_then_reply(const std::string& name, bool user_name_given,
                                          const kavrone::ip::address& address, const kavrone::ip::address& subnet,
                                          login_completion completion);
  // Writes the user's last login through the master; a non-guest then removes the guests
  // of that address that no job names.
  void update_last_login(const olvane::user& u, const kavrone::ip::address& address,
                         const kavrone::ip::address& subnet, login_completion completion);
  // Makes the administrator "admin" of the built-in directory unless it exists.
  void setup_admin_user();
  // The administrator password's digest (olvane::hash_password).
  static std::string hash_password(std::string_view password);
  // "Guest (" + address + ")".
  static std::string generate_guest_name(const kavrone::ip::address& address);

  // User changes from the change listeners (copies): an INFO line with the name each.
  virtual void user_was_created(const olvane::user& created);
  virtual void user_was_updated(const olvane::user& previous, const olvane::user& current);
  virtual void user_was_deleted(const olvane::user& deleted);

  // --- who is calling (daemon_callers.cpp) -----------------------------------------------
  // Each RPC connection keeps the login accepted on it: a role's login_root that passed, a
  // user's login (the maybe_login forms above, when an RPC request runs them), or a token
  // presented with "/conductor/login_token". Handlers of methods that carry no token ask
  // caller() who is on the other end. The record goes with the connection's close; a
  // request without a connection of its own (a POST to "/rpcbridge") has no caller.

  // Records `token` as the caller of the connection that carried `from`; a later login on the
  // same connection replaces it. Nothing for an origin without a connection, or one closed.
  void remember_caller(const kavrone::rpc::manager::origin& from, const olvane::auth_token& token);
  // The token accepted on the connection that carried `from` (or on the request being
  // dispatched): nothing without one, for a connection without a login, and once the token
  // has expired.
  std::optional<olvane::auth_token> caller(const kavrone::rpc::manager::origin& from) const;
  std::optional<olvane::auth_token> caller(const kavrone::rpc::manager::origin* from) const {
    return from != nullptr ? caller(*from) : std::nullopt;
  }
  // Connections with a caller recorded (tests).
  std::size_t caller_count() const noexcept { return callers_.size(); }
  // A login by token: olvane::auth_token::accept, and on ok the token becomes the caller of
  // the request being dispatched. What a role's "/conductor/login_token" runs.
  kavrone::error_t accept_login_token(std::string_view text, olvane::auth_token& accepted);
  // "/conductor/login_token" (token text, machine) of a role that serves no conductor: the
  // login above, answered with [the token, its user ({} when none is stored here)], or the
  // refusal's code. A role binds it with its complete bindings, once it has the tokens' users
  // to answer with; the master serves its own conductor's login instead, and a role that
  // binds a conductor later replaces it with its own login.
  void bind_token_login();
  // "/daemon/whoami", no parameters: [the caller's user oid, its administrator flag], or
  // permission denied (-32008) without a caller. A probe of the record for tests, which bind
  // it themselves: no role serves it.
  void bind_whoami();

  // The spool cleaner, once the role is ready; null before.
  const server::spool_cleaner* cleaner() const noexcept { return spool_cleaner_.get(); }

  // --- web application, static hosts and resources (web/daemon_web.cpp) ------------------

  // Opens the built-in archive, or takes --document-root instead (web_app).
  void open_web_application();
  // The bootstrap rows of the web application, POST "/mothership" and the RPC method
  // "/daemon/reflect_secure_resource".
  void setup_web_bindings();
  // Answers a GET bound under `base` with the web application (web::application::handle).
  void really_handle_html_request(const std::string& base, kavrone::http::message& request,
                                  const kavrone::http::connection::reply_t& reply);
  static void redirect_to_https(const kavrone::http::message& request, kavrone::http::message& response,
                                kavrone::uri target) {
    web::redirect_to_https(request, response, std::move(target));
  }
  static bool is_browser_compatible(std::string_view user_agent) { return web::is_browser_compatible(user_agent); }
  // Reads the hosts file into static_hosts.
  void setup_static_hosts();
  // One change event of the hosts file.
  void static_hosts_did_change();
  // POST "/mothership" (web::set_mothership_address).
  void set_mothership_address(kavrone::http::message& request, const kavrone::http::connection::reply_t& reply);
  kavrone::uri fixup_rid(const kavrone::uri& rid) { return web::fixup_rid(rid); }
  // The URI of "/daemon/reflect_secure_resource" for the endpoint a client reached; a role may
  // answer only when its own checks allow it.
  virtual void reflect_secure_resource(const kavrone::ip::endpoint& local, web::reflect_reply_t reply);
  bool is_service_type_enabled(const dns::dname& type) { return web::is_service_type_enabled(type); }
  const std::vector<std::string>& current_static_hosts() const noexcept { return static_hosts; }

  // --- data folders ----------------------------------------------------------------------

  // The data folder of a role: "olvane", then the --group value, under `root`.
  static kavrone::path data_folder_for(const kavrone::path& root);

protected:
  // The agent and repeater form: the binder looks for the master under `master_type`.
  daemon(type_t type, const dns::dname& master_type);
  // The master's form: its own conductor answers the binder.
  daemon(type_t type, olvane::conductor* conductor);

  // Makes the data folder and its folders; a folder that cannot be made fails the start.
  kavrone::error_t setup_filesystem();
  void watch_conf_folder();
  // Records the failure that leaves the role unable to run (the first one counts).
  void fail_construction(kavrone::error_t status) noexcept;

  // Hosts the binder tries directly: the addresses read from the hosts file.
  std::vector<std::string> direct_hosts() override;

  // Members, in the order the front door and the later set-ups expect them.
  std::vector<std::shared_ptr<void>> change_listeners;
  std::string data_folder;
  std::string conf_folder;
  kavrone::runloop::event* conf_folder_watch = nullptr;
  // maybe_update_internal_services's pass waiting for its turn of the loop: the newest host
  // it was asked for and everyone who asked. The dispatched work holds it weakly, so a pass
  // of a daemon that is gone does nothing.
  struct internal_services_pass {
    olvane::host host;
    std::vector<reply_t> replies;
  };
  std::shared_ptr<internal_services_pass> waiting_internal_pass;
  std::string spool_folder;
  std::string updates_folder;
  std::string telemetry_path;
  std::unique_ptr<web::hosts_file_watch> hosts_watch;
  std::string hosts_path;
  std::vector<std::string> static_hosts;
  std::vector<std::shared_ptr<kavrone::ip::tcp::acceptor>> acceptors;
  // The relays of job documents held by agents (rest.h).
  std::shared_ptr<rest::document_relays> m_document_relays;
  std::string instance_name_;
  std::uint16_t port_ = 0;
  bool ready = false;
  std::shared_ptr<kavrone::zip> web_archive;
  // Serves the web application from web_archive or --document-root.
  std::shared_ptr<web::application> web_app;

private:
  void construct();

  // Held while the role runs, so that --tidy does not remove the folder under it.
  std::shared_ptr<void> running_lock_;

  kavrone::error_t construction_status_ = kavrone::error_t::ok;

  // The update state machine (host_state.cpp): built with the table, then an earlier update's
  // marker is looked at (which may roll it back and execute the previous programs).
  std::shared_ptr<host_update> host_update_;
  void setup_host_state();
  // The first network set-up has listeners: an update that brought this start is confirmed.
  void host_state_listening();
  // After the run: executes the new programs when an install ended it; false when that exec
  // failed.
  bool finish_host_update();

  // Whether a network set-up has started, and what hears the first one's result once its
  // listeners are bound or have all failed: launch() reports readiness to the service
  // manager then, and ends the run when no listener could open (daemon_http.cpp).
  bool network_set_up_ = false;
  std::function<void(kavrone::error_t)> first_network_hook_;

  // Subscribes the handlers of configuration and job changes (daemon_handlers.cpp).
  void setup_change_handlers();
  // Removes a job's spool document when there is one inside the spool folder.
  void remove_spool_document(const olvane::print::job& j);
  void network_setup_finished();

  // Network set-ups run one at a time: while one runs, the newest host asked for and the
  // replies waiting for the next one.
  bool network_busy_ = false;
  std::unique_ptr<olvane::host> pending_network_host_;
  std::vector<reply_t> pending_network_replies_;
  kavrone::scoped_operation network_change_subscription_;
  std::unique_ptr<server::spool_cleaner> spool_cleaner_;

  // Subscribes the user change handlers (logins.cpp).
  void setup_user_listeners();
  // Quick logins: a salted digest of the password of each user's last full login per
  // client address, kept in this process only (logins.cpp).
  void remember_full_login(const olvane::user& u, const kavrone::ip::address& address, const std::string& password);
  bool matches_full_login(const olvane::user& u, const kavrone::ip::address& address,
                          const std::string& password) const;
  std::unordered_map<std::string, std::string> full_logins_;
  // A login's completion that, when the login runs inside an RPC request, records the
  // accepted token as that connection's caller first (logins.cpp).
  login_completion remembering_caller(login_completion completion);

  // The caller of each RPC connection with a login, by the connection's source oid, and the
  // subscription to its close that removes the entry (daemon_callers.cpp).
  struct caller_entry {
    olvane::auth_token token;
    kavrone::scoped_operation close_subscription;
  };
  std::unordered_map<std::uint64_t, caller_entry> callers_;
};

}  // namespace server
