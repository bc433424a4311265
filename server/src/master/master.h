#pragma once
// The master role: the daemon that owns the shared object database. Its objects live in the
// encrypted file "data" of its data folder (in memory with --demo), and its own conductor
// answers the binder instead of a remote one. Its executor writes every object: the
// conductor's object methods and history queries forward to it once the caller may make the
// write (the site's own records need an administrator), and only an administrator reads
// secrets in what they and the sync return (master_access.cpp).
//
// Run-loop thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../daemon.h"
#include "../data_sync.h"
#include "../executor.h"
#include "libolvane/application.h"
#include "libolvane/conductor.h"
#include "libolvane/configuration.h"
#include "libolvane/host.h"
#include "libolvane/service.h"
#include "libolvane/trash.h"
#include "kavrone/ip.h"
#include "kavrone/machine.h"
#include "kavrone/rpc.h"
#include "kavrone/scoped_operation.h"
#include "pdns.h"

namespace server {

// While it lives, a batch of at least roomy_batch_rows rows has the data file's page cache
// of the start instead of the settled one (master_database.cpp).
class batch_page_cache {
public:
  static constexpr std::size_t roomy_batch_rows = 256;
  explicit batch_page_cache(std::size_t rows);
  ~batch_page_cache();
  batch_page_cache(const batch_page_cache&) = delete;
  batch_page_cache& operator=(const batch_page_cache&) = delete;

private:
  bool roomy_ = false;
};

class master : public daemon, public olvane::conductor, public executor, public data_sync_manager {
public:
  // The schema version this program writes; 11 to 13 are upgraded, others refused.
  static constexpr int database_version = 14;

  class factory : public daemon::factory {
  public:
    factory() : daemon::factory("--master") {}
    maker_t make() override;
  };

  static option& master_option();

  // The conductor's and the executor's name the same type.
  using time_point = olvane::conductor::time_point;

  // The phrase that unlocks the data file: the setting OLVANE_DATABASE_KEY, else the
  // built-in 33-character phrase. The same in every operation that opens a data file.
  static std::string database_key();

  master();
  ~master() override;

  type_t type() const override { return type_t::master; }

  // Opens the data file "data" (with --demo an in-memory database) under an exclusive lock
  // of the data folder: validates an existing file (versions 11 to 13 are upgraded to 14,
  // then the integrity pass), or creates a clean one. A file that fails the quick check or
  // is older than 11 is copied to "data.postmortem.<local time>" and replaced by a clean one;
  // the validation's status is returned then. A file that does not open or unlock, is newer
  // than 14, or cannot be copied, and a clean set-up that fails, stop the start
  // (construction_status) with the file as it was.
  kavrone::error_t setup_database() override;
  // The daemon's, then the conductor's methods on the RPC manager under the master's type.
  void setup_complete_bindings() override;
  // The daemon's listeners, then the wide-area DNS-SD server's on the host's addresses:
  // port 53 (none with --group) and the private multicast endpoint (master_network.cpp).
  void setup_network(const olvane::host& host, reply_t reply) override;
  using daemon::setup_network;

  // Every class table's integrity check (executor::integrity_check_order): reservations
  // never finalised and rows that fail their class's check are removed. internal_error when
  // a table has no check.
  static kavrone::error_t run_integrity_checks();

  // The master's role operations do nothing: it is its own source of objects.
  void create_sync_token(const std::string& text, sync_token_completion completion) override;
  void request_credentials(const olvane::site& s, credentials_completion completion) override;
  void request_token(const olvane::site& s, token_completion completion) override;

  // --- conductor: the object methods and the history queries are the executor's; four11
  // and the password methods are the site set-up's (master_site.cpp), which also refuses
  // what the master does not serve.

  void four11(four11_callback cb) override;
  void login(const std::string& name, const std::string& password, const std::string& extra,
             const kavrone::machine& machine, login_callback cb) override;
  void login(const std::string& pin, const kavrone::machine& machine, login_callback cb) override;
  void login(const kavrone::machine& machine, login_callback cb) override;
  void login(const olvane::auth_token& token, const kavrone::machine& machine, login_callback cb) override;
  void login(const olvane::role& role, const std::string& text, const olvane::version& version,
             const kavrone::machine& machine, login_callback cb) override;
  void nslookup(const olvane::auth_token& token, const dns::dname& host, addresses_callback cb) override;
  void set_admin_password(const olvane::auth_token& token, const std::string& password, done_callback cb) override;
  void set_admin_password2(const olvane::auth_token& token, const std::string& current, const std::string& password,
                           done_callback cb) override;
  void subscribe(const olvane::auth_token& token, const std::vector<std::string>& events, const std::string& method,
                 identifier_callback cb) override;
  void unsubscribe(const olvane::auth_token& token, const std::uint64_t& id, done_callback cb) override;
  void changes(const olvane::auth_token& token, const std::string& table, const std::string& method,
               const kavrone::any& value, identifier_callback cb) override;
  void cancel_changes(const olvane::auth_token& token, const std::uint64_t& id, done_callback cb) override;
  void register_tunnel_provider(const olvane::auth_token& token, const std::string& provider, done_callback cb) override;
  void unregister_tunnel_provider(const olvane::auth_token& token, const std::string& provider,
                                  done_callback cb) override;
  void tunnel_notification(const olvane::auth_token& token, const std::string& provider, const kavrone::any& message,
                           done_callback cb) override;
  void tunnel_request(const olvane::auth_token& token, const std::string& provider, const kavrone::any& request,
                      value_callback cb) override;
  void create_sync_token(const olvane::auth_token& token, const std::vector<std::string>& scopes,
                         const kavrone::ip::address& address, const kavrone::location& location,
                         text_callback cb) override;
  void sync(const olvane::auth_token& token, const std::string& sync_token, sync_callback cb) override;
  void update_sync_token(const olvane::auth_token& token, const std::string& sync_token, const bool& add,
                         const std::string& scope, const kavrone::ip::address& address,
                         const kavrone::location& location, text_callback cb) override;
  void create_object(const olvane::auth_token& token, const kavrone::any& object, write_callback cb) override;
  void reserve_object(const olvane::auth_token& token, const std::string& table, write_callback cb) override;
  void update_object(const olvane::auth_token& token, const kavrone::any& object, const kavrone::any& second,
                     const kavrone::any& third, write_callback cb) override;
  void update_object(const olvane::auth_token& token, const kavrone::any& object, write_callback cb) override;
  void update_objects(const olvane::auth_token& token, const kavrone::any& updates, value_callback cb) override;
  void delete_object(const olvane::auth_token& token, const kavrone::any& object, done_callback cb) override;
  kavrone::promise<std::vector<kavrone::any>> archives(const olvane::auth_token& token, const std::string& table,
                                                       const std::uint64_t& oid, const time_point& since) override;
  kavrone::promise<std::vector<olvane::revision>> revs(const olvane::auth_token& token, const std::string& table,
                                                       const std::uint64_t& head, const time_point& since) override;
  void update_location(const olvane::auth_token& token, const kavrone::location& location, done_callback cb) override;
  void rendezvous(const olvane::auth_token& token, const std::string& rendezvous_token, const std::string& path,
                  rendezvous_callback cb) override;
  void discover(const olvane::auth_token& token, const kavrone::uri& uri, services_callback cb) override;
  void noop(done_callback cb) override;

  // The application's object requests, not the conductor's.
  using olvane::application::create_object;
  using olvane::application::create_sync_token;
  using olvane::application::delete_object;
  using olvane::application::login;
  using olvane::application::reserve_object;
  using olvane::application::sync;
  using olvane::application::update_object;

  // Finds the host object of `machine` (the first stored host with the same machine) and
  // brings it up to date, or creates it; writes its oid to `oid`. `role_type` and `text` are
  // the login's (1 and empty at start-up); `listen_addresses` and `proxy` are the legacy
  // values of an upgraded data file, empty otherwise; `force` writes the host even when
  // nothing changed. Returns 0.
  kavrone::error_t setup_host(olvane::application_type_t role_type, const std::string& text,
                              const olvane::version& version, const kavrone::machine& machine, std::uint64_t& oid,
                              const std::vector<kavrone::ip::address>& listen_addresses, const kavrone::uri& proxy,
                              bool force);

  // The token of a machine login for host `oid`: that user, administrator, both addresses
  // 0.0.0.0, valid for machine_token_lifetime from now. Returns 0.
  static kavrone::error_t make_auth_token(std::uint64_t oid, const kavrone::any& ignored, olvane::auth_token& token);
  // A machine token of its own host, made here: the master logs in nowhere.
  void with_machine_token(std::function<void(const olvane::auth_token&)> f) override;
  static constexpr std::chrono::hours machine_token_lifetime{14 * 24};

  // The trash hook: stamps the deleted record's "__deleted_logical" with the next clock
  // value and queues its trash entry, which the delete's own transaction writes
  // (deleted_rows_written). Returns true.
  bool trash_deleted_object(kavrone::any& record);

  // The services of `type` on `machine` (by the MAC address of each interface in turn,
  // then by host name), offered to `f` until it returns true; whether one did.
  static bool find_machine_services(const dns::dname& type, const kavrone::machine& machine,
                                    const std::function<bool(olvane::service&)>& f);

  // Machine logins whose connection is still open (tests, statistics).
  std::size_t connection_count() const noexcept { return m_connections.size(); }

  // The certificate digest (64 lower-case hex digits) that the role login of the request's
  // connection named as the role's own (Dc of its proof); empty when that connection carried
  // no role login that passed, or one that named none.
  std::string login_certificate(const kavrone::rpc::manager::origin* origin) const;
  // For a write of a service record (create, or update in the object form) before the
  // executor takes it: on a connection whose role login named a certificate, a service of
  // that role's type offered by the logged-in machine records it as "certificate_sha256";
  // any other write keeps the stored record's digest (or none) whatever the request says.
  // Records of other tables are left alone.
  void apply_login_certificate(kavrone::any& record) const;

  // --- the site's own records (master_access.cpp) -----------------------------------------
  // Any valid token may write objects, but the site's own records need an administrator: the
  // configuration, the rules, the meta services (before and after the write), a user's
  // secret members (password, PIN ...) and a user's administrators tag. Each check answers
  // permission_denied for such a write by a caller who is no administrator, ok otherwise;
  // whatever else is wrong with the write is the executor's to refuse.

  // An administrator's token, or a call from inside this process (its own roles' calls carry
  // the zero token; the binding admits no token without a user).
  static bool is_administrator(const olvane::auth_token& token) noexcept;
  static kavrone::error_t check_create(const olvane::auth_token& token, const kavrone::any& record);
  static kavrone::error_t check_reserve(const olvane::auth_token& token, const std::string& table);
  static kavrone::error_t check_update(const olvane::auth_token& token, const kavrone::any& record);
  static kavrone::error_t check_mutation(const olvane::auth_token& token, const kavrone::any& key,
                                         const kavrone::any& mutator);
  static kavrone::error_t check_patches(const olvane::auth_token& token, const kavrone::any& updates);
  static kavrone::error_t check_delete(const olvane::auth_token& token, const kavrone::any& key);
  // The oid of a stored configuration row other than `oid` (a reservation counts); 0 when
  // there is none: the site has one configuration.
  static std::uint64_t other_configuration(std::uint64_t oid);
  // What a caller who is no administrator reads: every non-null member whose name is a
  // secret's (kavrone::json::is_secret_name) becomes "***", at any depth; in revision diffs
  // also the values of operations whose path names such a member.
  static void hide_secrets(kavrone::any& value);
  static void hide_secrets(olvane::revision& revision);
  // The reason a delete of the configuration is refused (invalid_params), told in the
  // error's message.
  static constexpr std::string_view configuration_delete_refusal = "the site configuration cannot be deleted";

  // --- housekeeping (master_housekeeping.cpp) ---------------------------------------------
  // The start-up tidies run inside setup_database; the timed checks follow the role services.
  // Every delete goes through delete_row (or a transaction that writes its trash entries
  // before it commits), so that clients hear of it.

  // Marks every stored host offline (written only when it was not offline yet).
  void tidy_hosts();
  // Deletes the master services other than this master's own, now and whenever one is
  // created later.
  void prune_masters();
  // Queues the service tidy (agent, repeater and legacy services offline, saved forced),
  // tidies the trash now and every trash_tidy_period.
  void tidy_services();
  // Deletes trash entries created more than trash_max_age ago.
  void tidy_trash();
  // Deletes print jobs not modified for job_max_age.
  void tidy_jobs();
  // Starts the job tidy every job_tidy_period.
  void setup_recurring_tasks();

  // After agent_status_check_delay: the services an offline agent shares go offline. Only
  // for an agent service whose status is not 0 (else an ERROR line); replaces a pending one.
  void schedule_agent_status_check(const olvane::service& agent);
  void cancel_agent_status_check(std::uint64_t oid);
  // After artifact_reaper_delay: an offline agent's or repeater's service is deleted, an
  // agent's services are disowned, a repeater's offline "_olvane._tcp" twin is deleted.
  void schedule_artifact_reaper(const olvane::service& artifact);
  void cancel_artifact_reaper(std::uint64_t oid);
  bool agent_status_check_pending(std::uint64_t oid) const { return m_agent_status_checks.count(oid) != 0; }
  bool artifact_reaper_pending(std::uint64_t oid) const { return m_artifact_reapers.count(oid) != 0; }

  // OLVANE_AGENT_STATUS_CHECK_DELAY_MS (30,000 unless set) and OLVANE_ARTIFACT_REAPER_DELAY_MS
  // (300,000 unless set); a value that is not a positive decimal number counts as unset.
  static std::chrono::milliseconds agent_status_check_delay();
  static std::chrono::milliseconds artifact_reaper_delay();
  static constexpr std::chrono::milliseconds job_tidy_period{3'600'000};
  static constexpr std::chrono::milliseconds trash_tidy_period{86'400'000};
  static constexpr std::chrono::seconds job_max_age{86'400};
  static constexpr std::chrono::minutes trash_max_age{1440};

  // Readiness, once, at the end of construction: the daemon's (rule engine, complete
  // bindings), the tag manager, the condition templates, the data sync subscription, the
  // master's own service, then a reaper (and for agents a status check) for every role
  // service that is not at 0.
  void artifact_is_ready() override;
  // The daemon's line, then a reaper (and for agents a status check) when an agent's or a
  // repeater's service goes from 0 to offline.
  void service_was_updated(const olvane::service& previous, const olvane::service& current) override;


  // --dump <file>: the records of the file's configuration, host, service, tag, user,
  // subnet and trash tables as pretty JSON on standard error (secrets as "***"), read
  // before any set-up, without a lock, creating nothing; not_exist, database_error (the file
  // does not open with the key, or a table cannot be read) after an ERROR line.
  static option& dump_option();
  static kavrone::error_t dump(const std::string& path);

  // --- tags and rules at start (master_tags.cpp) -------------------------------------------
  // Run while an existing file is validated, after the integrity pass; removals go through
  // `writer`'s delete_row, so that clients hear of them.

  // Deletes the stored rule "Printer Sharing (mDNS)" when it is still exactly the
  // multicast-DNS printer rule that older versions generated; a changed one stays.
  static void kill_mDNS_print_rule(executor& writer);
  // Deletes stored tags with an empty value and brings the flags of the others to those of
  // the predefined tags or, for any other value, to those its name implies (saved forced,
  // with a revision row).
  static void force_tag_integrity(executor& writer);
  // At readiness: replaces the stored condition templates by the rule engine's, with new
  // oids, in one transaction (the old ones stay when it fails).
  void setup_condition_templates();

  // --- site set-up (master_site.cpp) ------------------------------------------------------
  // The configuration's defaults, the administrator password, the static meta services, the
  // hosts file and the reactions to changes of the own host, the configuration and services.
  // The static forms take the executor that writes, so that they work on any database.

  // --reset-admin-password: the factory password, then the process ends (0, or 1 when the
  // configuration could not be written).
  static option& reset_admin_password_option();
  // --set-proxy <value>: with --no-run the process ends after the database set-up; the value
  // is not read.
  static option& set_proxy_option();
  static option& no_run_option();
  // --advertise-wan-address: the WAN address goes into the public DNS name.
  static option& advertise_wan_address_option();

  // Construction steps 7, 8, 10 and 11: the options that end the process, the static meta
  // services and the hosts file.
  void setup_site();

  // A stored configuration (one is created when there is none) with a site id, an
  // administrator password and a default location, saved forced.
  void setup_configuration();
  // The configuration's administrator password becomes `password`: unless `current` is null
  // (an administrator's own change), only when `current` is the present password
  // (check_admin_password: an empty digest matches nothing). permission_denied, or the
  // status of the forced save.
  static kavrone::error_t change_admin_password(executor& writer, const std::string* current,
                                                const std::string& password);
  // An administrator password is 1 to max_admin_password_size bytes without a NUL; any
  // other is refused (invalid_params) by every change, before a current one is checked.
  static constexpr std::size_t max_admin_password_size = 1024;
  static bool acceptable_admin_password(std::string_view password);
  // The factory password (settings::default_admin_password) in the configuration, which is
  // created when missing; the status of the forced save.
  static kavrone::error_t reset_admin_password(executor& writer);

  // The types that get a static meta service, in order of creation.
  static const std::vector<dns::dname>& static_meta_service_types();
  // Creates the missing static meta services (type "_dns-meta-service._udp.", named by
  // their type's text with the trailing dot) through the master's own conductor. Returns 0.
  kavrone::error_t setup_static_meta_services();
  // The daemon's hosts file ("hosts.json") replaced by ["127.0.0.1"] and a line break.
  void write_address_file();

  // When `h` is this machine's host, its proxy becomes the process's proxy.
  static void follow_own_proxy(const olvane::host& h);
  // A host that asks for an update (state check_for_update) while running a build below
  // 2496 is told that one is available (state update_available, saved).
  static void flag_old_version(executor& writer, const olvane::host& current);
  // When the site name changed, every stored service of a role type takes the TXT record
  // made from `current`; only services whose record differs are written.
  static void follow_site_name(executor& writer, const olvane::configuration& previous,
                               const olvane::configuration& current);

  // --- forward lookup zones (master_zones.cpp) --------------------------------------------
  // Reads "forward_lookup_zones.conf" of the configuration folder (a JSON array of zone
  // names) into the wide-area DNS-SD server. A missing file changes nothing, silently; a
  // file that cannot be read, is no JSON array or names no usable zone changes nothing
  // after an ERROR line.
  void setup_forward_lookup_zones();
  // The daemon's line; a change of the zones file reads it again, any other changes nothing.
  void conf_folder_did_change(const std::string& path, std::int32_t events) override;
  const std::string& forward_lookup_zones_file() const noexcept { return m_forward_lookup_zones_file; }

  // --- public address, location and public DNS (master_public.cpp) ------------------------
  // Outside services, each an installation setting that is empty (off) unless set:
  // OLVANE_WAN_ADDRESS_SERVICE and OLVANE_LOCATION_SERVICE (https base URLs) and the zone
  // servers (pdns.h). Every request is https, checked against the certificate authorities; a
  // setting that is no https URL is refused with an ERROR line naming it.

  using wan_address_reply = std::function<void(const kavrone::ip::address&)>;
  using location_reply = std::function<void(kavrone::error_t, const kavrone::location&)>;
  using public_dns_completion = std::function<void(kavrone::error_t)>;

  // GET <service>/?format=json; the member "ip" of the JSON object answered. `reply` runs
  // once: with that IPv4 address, or with 0.0.0.0 when the service is off, fails (an ERROR
  // line) or names no IPv4 address.
  static void get_wan_address(wan_address_reply reply);
  // GET <service>/json with User-Agent "curl/7.54.0"; the member "loc" of the JSON object
  // answered, "latitude,longitude" (each read as the C library's atof reads it in the "C"
  // locale). `reply` runs once: ok and that position, or the failure (not_configured when
  // the service is off) and fallback_location().
  static void discover_default_location(location_reply reply);
  static const kavrone::location& fallback_location();

  // Points the public name (the host of the configuration's site URL, in the zone of
  // pdns.h) at the WAN address, when the configuration or --advertise-wan-address asks for
  // it, and at the IPv4 addresses of every repeater service but 127.0.0.1, in row order. No
  // address withdraws the name, unless the WAN address was to go in and its look-up failed:
  // then nothing is sent. Nothing without a site URL or with the zone servers off. Runs one
  // at a time: a request during a run makes one more run after it, from the rows then
  // stored. `completion` (may be empty) gets ok once the run that covers it has ended; the
  // zone's outcome is only logged.
  void update_public_dns(public_dns_completion completion);
  // Withdraws the public name's addresses (in turn with the updates); nothing without a site
  // URL or with the zone servers off.
  void clear_public_dns();
  // The addresses an update sends: `wan` first when `advertise` and it is not 0.0.0.0, then
  // the repeaters' as above.
  static std::vector<kavrone::ip::address> public_addresses(const kavrone::ip::address& wan, bool advertise);

  void host_was_created(const olvane::host& h) override;
  void host_was_updated(const olvane::host& previous, const olvane::host& current) override;
  void configuration_was_updated(const olvane::configuration& previous,
                                 const olvane::configuration& current) override;
  void service_was_created(const olvane::service& created) override;
  void service_was_deleted(const olvane::service& deleted) override;

protected:
  kavrone::error_t deleted_rows_written() override;
private:
  // Held while the master lives: a second master in the same data folder does not start.
  std::shared_ptr<void> data_lock_;

  // Marks the role service of a logged-in machine (and a repeater's _olvane._tcp service)
  // with `status`, and with the login's certificate digest when one is given, and saves it
  // forced; the oid of the role service, 0 when none was found.
  std::uint64_t mark_role_services(const dns::dname& type, const kavrone::machine& machine, std::int32_t status,
                                   bool opened, const std::string* certificate_sha256);
  // Installs the trash hook and the fallback for deletes made outside delete_row.
  void setup_trash_handler();

  struct connection_entry {
    kavrone::scoped_operation subscription;
    olvane::auth_token token;
    // The connection that carried the login (its source oid), the certificate digest the
    // role's proof named, and the role service type and machine the login named.
    std::uint64_t connection = 0;
    std::string certificate_sha256;
    dns::dname role_service_type;
    kavrone::machine machine;
  };
  std::unordered_map<std::string, connection_entry> m_connections;
  // The entry of the role login that the origin's connection carried; null for none.
  const connection_entry* login_of(const kavrone::rpc::manager::origin* origin) const;

  // Trash entries of deletions whose transaction has not ended yet.
  std::vector<olvane::trash> m_pending_trash;
  kavrone::scoped_operation m_trash_transactions;

  // Runs `deletes` in one transaction with the trash entries they ask for; inside a batch,
  // in a savepoint of the batch's transaction.
  kavrone::error_t delete_with_trash(const std::function<kavrone::error_t()>& deletes);
  // Runs `steps` in one transaction, so that a batch of writes pays for one commit; the
  // commit's outcome (ok when no transaction could begin and each step committed alone;
  // `what` names the batch in that ERROR line).
  kavrone::error_t in_batch(std::string_view what, const std::function<void()>& steps);
  // Runs one step of a batch in a savepoint of its own: its failure undoes that step alone
  // (with the trash entries it queued) and the batch goes on. Outside a batch, as it is.
  kavrone::error_t batch_step(const std::function<kavrone::error_t()>& step);
  // The pending timed checks, one per service oid (master_housekeeping.cpp).
  struct pending_timer;
  std::unordered_map<std::uint64_t, std::shared_ptr<pending_timer>> m_agent_status_checks;
  std::unordered_map<std::uint64_t, std::shared_ptr<pending_timer>> m_artifact_reapers;
  // The timed checks whose timers fired in this turn of the loop, run together right after
  // it (run_fired_checks), so that one read of the service table serves them all.
  struct service_index;
  std::vector<std::function<void(service_index&)>> m_fired_checks;
  void fire_check(std::function<void(service_index&)> check);
  void run_fired_checks();
  std::shared_ptr<void> m_master_service_listener;
  // Machine-login connections still open per role service oid: the service goes offline
  // when the last of them closes.
  std::unordered_map<std::uint64_t, std::size_t> m_open_role_connections;
  // The full path of the zones file, so that the folder watch can tell its changes apart.
  std::string m_forward_lookup_zones_file;

  // The public name's updates (master_public.cpp): one run at a time, and at most one
  // queued behind it, the latest request's kind; the completions of the requests it covers.
  enum class public_dns_run { none, update, clear };
  pdns m_pdns;
  bool m_public_dns_running = false;
  public_dns_run m_public_dns_next = public_dns_run::none;
  std::vector<public_dns_completion> m_public_dns_waiting;
  void request_public_dns(public_dns_run run, public_dns_completion completion);
  void start_public_dns(public_dns_run run);
  void publish_public_addresses(std::function<void()> done);
  void withdraw_public_addresses(std::function<void()> done);
  // A repeater service created, deleted (previous null), or updated with other addresses
  // (any update while --advertise-wan-address is set) queues an update on a later turn.
  void follow_repeater(const olvane::service* previous, const olvane::service& current);
  // At database set-up, for a configuration without a default location: asks the location
  // service and stores what it answers as the default location of the configuration as it
  // is stored then (a failure stores nothing, so that the next start asks again).
  void look_up_default_location();
};

}  // namespace server
