#pragma once
// The repeater: the role between the client devices of a network and the master. It answers
// the conductor interface for its clients (logins, subscriptions) from its own copy of the
// object database, relays their object writes to the master, forwards the "/ipp/" methods to
// the agent that owns a printer or job, and answers the synchronisation of its clients.
//
// Every write goes to the master (olvane::application); the repeater learns the outcome when
// the row comes back by synchronisation. Everything runs on the run-loop thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

#include "daemon.h"
#include "data_sync.h"
#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/machine.h"
#include "kavrone/promise.h"
#include "kavrone/rpc.h"
#include "kavrone/scoped_operation.h"
#include "kavrone/uri.h"
#include "libdns/dname.h"
#include "libdns/discovery.h"
#include "libipp/resource.h"
#include "libolvane/auth_token.h"
#include "libolvane/beacon.h"
#include "libolvane/conductor.h"
#include "libolvane/host.h"
#include "libolvane/query_service.h"
#include "libolvane/service.h"
#include "libolvane/user.h"
#include "sync_session.h"

namespace server {

class repeater : public daemon,
                 public olvane::conductor,
                 public ipp::resource,
                 public olvane::beacon::configurator,
                 public data_sync_manager {
public:
  class factory : public daemon::factory {
  public:
    factory() : daemon::factory("--repeater") {}
    maker_t make() override;
  };

  static option& repeater_option();

  // The port under which the conductor is bound: the role's default, kept for the record.
  static constexpr std::uint16_t conductor_port = 9630;

  repeater();
  ~repeater() override;

  type_t type() const override { return type_t::repeater; }

  // --- application hooks (repeater.cpp) ------------------------------------------------------
  // The sync token comes from the master's create_sync_token, once logged in: the reply's
  // text goes on whatever its code (the synchronisation's refusal starts it again).
  void create_sync_token(const std::string& text, sync_token_completion completion) override;
  // A role logs in with its site proof: nobody is asked for credentials, and these never
  // call their completions.
  void request_credentials(const olvane::site& s, credentials_completion completion) override;
  void request_token(const olvane::site& s, token_completion completion) override;

  // --- daemon overrides (repeater.cpp) -------------------------------------------------------
  // The daemon's, then the reflectors when the host is this machine's.
  void host_was_created(const olvane::host& h) override;
  void host_was_updated(const olvane::host& previous, const olvane::host& current) override;
  // -32014 with an empty URI while the last public DNS check failed, else the daemon's.
  void reflect_secure_resource(const kavrone::ip::endpoint& local, web::reflect_reply_t reply) override;
  // The daemon's, then the sync subscription for the clients, then the reflectors.
  void artifact_is_ready() override;
  // The daemon's, then the conductor, beacon and legacy methods.
  void setup_complete_bindings() override;
  // The daemon's listeners, then the wide-area DNS-SD server's on the host's addresses (port
  // wide_area_port and the private multicast endpoint; none with --group): the daemon's
  // failure, or the listeners' result.
  void setup_network(const olvane::host& host, reply_t reply) override;
  static constexpr std::uint16_t wide_area_port = 5352;
  using daemon::setup_network;

  // "setting up bootstrap bindings...": GET "/admin" (the web application) and the "/ipp/"
  // methods. The daemon's own ran in its construction.
  void setup_bootstrap_bindings();
  // The "/controller/" methods of older clients (repeater_legacy.cpp).
  virtual void setup_legacy_bindings();

  using error_completion = std::function<void(kavrone::error_t)>;

  // --- multicast DNS reflectors (repeater_reflectors.cpp) ---------------------------------------
  // A reflector forwards no packets: per usable IPv4 interface it registers with the machine's
  // mDNS responder the printers the rules allow on that interface's subnet, pointing at host
  // names whose address records it registers too. Reflectors exist only while the wide-area zone
  // is out of reach.

  // The mDNS host label of every repeater service: one fixed name in every repeater.
  static constexpr std::string_view own_host_label = "repeater-server-5C0E8A4B-2F71-4D93-B6E8-0A19C7D3F254";
  // How often the wide-area zone is probed while reflectors exist.
  static constexpr std::uint64_t wide_area_watch_period_ms = 60'000;
  // The setting OLVANE_WIDE_AREA_WATCH_MS when it is a positive number, else the default.
  static std::uint64_t wide_area_watch_period();
  // The port advertised for a printer service that stores none: the agent's default.
  static constexpr std::uint16_t default_printer_port = 9631;
  static constexpr std::uint32_t host_record_ttl_s = 3600;
  // Address records registered under one mDNS host name at most.
  static constexpr std::size_t max_host_records = 32;

  // Probes the wide-area zone; sets up the reflectors when it is absent.
  void maybe_setup_mdns_reflectors();
  // How many times maybe_setup_mdns_reflectors has run: what shows which host events reach it.
  std::size_t reflector_setups() const noexcept { return reflector_setups_; }
  // 0 when the zone's name server resolves (rcode 0 with an answer), else not_exist. Virtual so
  // that a test can answer for the resolver.
  virtual void is_wide_area_configured(error_completion completion);
  // One probe per watch period while reflectors exist; the first that finds the zone tears them
  // all down. One watch at a time.
  void watch_wide_area();
  // Reconciles the reflectors with the usable interfaces of this machine's stored host.
  void setup_mdns_reflectors();
  void setup_mdns_reflectors(const olvane::host& own);
  // Whether an interface of `own` gets a reflector: up, IPv4, neither 0.0.0.0, link-local nor
  // loopback, and enabled by the host's listen addresses.
  static bool reflects_on(const olvane::host& own, const kavrone::machine::nif& interface);
  void setup_mdns_reflector(const kavrone::machine::nif& interface);
  void teardown_mdns_reflector(std::uint32_t index);
  void teardown_mdns_reflectors();
  std::size_t mdns_reflectors_size() const noexcept { return mdns_reflectors_.size(); }
  // Registers the service's address records under its mDNS host name and returns that name: the
  // fixed label for a repeater service, else the SHA-1 of the service's host, each followed by
  // "local". A name's records are the usable addresses of every advertised service that names
  // its host (each once, at most max_host_records): a service's own addresses replace what it
  // gave before, and never another service's.
  dns::dname register_host_records(const olvane::service& s);
  // The rule engine's answer for the reflector on `index` (set up as `generation`).
  void reflector_query_answered(std::uint32_t index, std::uint64_t generation, std::uint64_t query_id,
                                const olvane::abstract_query_service::result_list& results, bool added);

  // What a test reads of the tables.
  // The registrations held for `oid` on the reflector of `index` (two per advertised service).
  std::size_t mdns_registrations(std::uint32_t index, std::uint64_t oid) const;
  // The addresses registered under an mDNS host name, in their order.
  std::vector<kavrone::ip::address> mdns_host_addresses(const dns::dname& mdns_name) const;
  std::size_t mdns_hostname_map_size() const noexcept { return hostname_map_.size(); }

  // Seams for tests: where registrations go, and the reflectors' standing queries.
  virtual dns::discovery& mdns_discovery();
  using reflector_visitor = olvane::abstract_query_service::visitor;
  virtual void add_reflector_query(const std::string& context_key, reflector_visitor visitor);
  virtual void end_reflector_query(std::uint64_t id);

  // The public DNS check, again after public_dns_check_period() seconds when it succeeded and
  // after public_dns_retry() when it failed or the resolver gave no answer (which keeps the
  // last result). Off without a public domain: no query, and the flag stays false.
  void check_dns();
  // One check: a name of four fresh random bytes under the public domain must resolve to
  // exactly that one IPv4 address. False when anything else comes back; rejected with the
  // resolver's failure, and with not_configured (no query) without a public domain.
  kavrone::promise<bool> is_public_dns_reflector_working();
  static constexpr std::uint64_t public_dns_check_period_s = 86'400;
  static constexpr std::uint64_t public_dns_retry_s = 30;
  // The settings OLVANE_PUBLIC_DNS_CHECK_PERIOD_S and OLVANE_PUBLIC_DNS_RETRY_S when they are
  // positive numbers, else the defaults above.
  static std::uint64_t public_dns_check_period();
  static std::uint64_t public_dns_retry();
  // The result of the last public DNS check.
  bool dns_reflector_working() const noexcept { return dns_reflector_working_; }
  void set_dns_reflector_working(bool working) noexcept { dns_reflector_working_ = working; }

  // --- subnets (repeater_subnets.cpp) ------------------------------------------------------
  // How long a created subnet may take to come back by synchronisation.
  static constexpr std::uint64_t subnet_arrival_timeout_ms = 30'000;
  // At most this many of a machine description's interfaces are read.
  static constexpr std::size_t max_interfaces = 32;
  // The subnet (address AND netmask) of the machine's up interface that carries `address`;
  // 0.0.0.0 when none does (an ERROR line when the machine lists interfaces).
  static kavrone::ip::address to_subnet(const kavrone::ip::address& address, const kavrone::machine& machine);
  // Creates through the master the subnets of the machine's usable IPv4 interfaces that the
  // database lacks, each once, and completes when the last one is back (0, the last
  // creation's failure, or timeout).
  void maybe_create_subnets(const kavrone::machine& machine, error_completion completion);
  // How long maybe_create_subnets waits for each creation to come back: the setting
  // OLVANE_SUBNET_ARRIVAL_TIMEOUT_MS when it is a positive number, else
  // subnet_arrival_timeout_ms.
  static std::uint64_t subnet_arrival_timeout();
  // Sends a new subnet's record to the master (olvane::application::create_object). Virtual
  // so that a test can answer in the master's place.
  virtual void create_subnet(const kavrone::any& record, write_completion completion);

  // --- logins (repeater_logins.cpp) ------------------------------------------------------------
  // Rebinds "/conductor/login_token" over the conductor's binding, so that the presented
  // token's text is checked before the login goes on.
  void bind_signed_token_login();
  // The token login's judgement of a presented token whose signature passed, at `now` (100 ns
  // ticks since 1970): -32602 without a user, -32000 once its expiry lies before `now` (the
  // expiry's own instant is still valid; 0 is long past), -32020 when this database has no
  // such user; else 0 with a token that keeps the user, the administrator flag and the expiry
  // and takes `address` and `subnet`. Each refusal has its ERROR line and an empty token and
  // user.
  static void check_token_login(const olvane::auth_token& presented, const kavrone::ip::address& address,
                                const kavrone::ip::address& subnet, olvane::auth_token::ticks now, login_callback cb);

  // --- conductor (repeater_conductor.cpp, repeater_logins.cpp, repeater_subscriptions.cpp,
  // repeater_sync.cpp, repeater_rendezvous.cpp) ----------------------------------------------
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
  // Tunnels (repeater_tunnels.cpp): a client's connection offered under a name, to which
  // others' notifications and requests are forwarded as "/tunnel/notification" and
  // "/tunnel/request". Only the registrant's user replaces or unregisters a live name
  // (permission denied); a registration over no connection gets network error; an unknown name
  // not exist.
  void register_tunnel_provider(const olvane::auth_token& token, const std::string& provider, done_callback cb) override;
  void unregister_tunnel_provider(const olvane::auth_token& token, const std::string& provider,
                                  done_callback cb) override;
  void tunnel_notification(const olvane::auth_token& token, const std::string& provider, const kavrone::any& message,
                           done_callback cb) override;
  void tunnel_request(const olvane::auth_token& token, const std::string& provider, const kavrone::any& request,
                      value_callback cb) override;
  // An administrator's names are data scopes: a data token of clock 0 (invalid params, "", for
  // a name that is none). Anyone else's are service types (none: the five defaults; unknown
  // ones logged and left out): a new sync session of the caller's user and subnet, and its
  // first token.
  void create_sync_token(const olvane::auth_token& token, const std::vector<std::string>& scopes,
                         const kavrone::ip::address& address, const kavrone::location& location,
                         text_callback cb) override;
  // A data token goes to the data sync manager (administrators only, else permission
  // denied); a service token to its session, when this repeater issued it and the session
  // lives (expired, the text, [] otherwise) and the caller is the session's user
  // (permission denied otherwise); any other text is a bad token.
  void sync(const olvane::auth_token& token, const std::string& sync_token, sync_callback cb) override;
  // Adds or removes a scope (data token, administrators only) or a service type (service
  // token, the session's user only). A service token whose session is gone is adopted by a
  // new session of the caller's, with the token's types and the caller's subnet; the change
  // asked for is not applied then.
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
  // Answers once the service at `path` ("/services/<oid>") is visible to the caller: (0, the
  // session's newest token, the service), or -32008 with the newest token once it is removed.
  // A first rendezvous (empty rendezvous_token) opens a sync session for the service's type,
  // tied to the caller's connection; a later one resumes that session with its token. One
  // undecided after rendezvous_wait() answers timeout with its newest token, with which the
  // caller may resume.
  void rendezvous(const olvane::auth_token& token, const std::string& rendezvous_token, const std::string& path,
                  rendezvous_callback cb) override;
  // The helper program's discover task at `uri` (repeater_discover.cpp), for administrators only
  // (permission denied otherwise: it makes this machine contact the address the caller names):
  // the task's status with the services it found whose type has a meta service in service and
  // that no stored service has by name and type, each at this machine's location. Nothing is
  // written.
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

  // --- beacon configurator (repeater_discover.cpp) -------------------------------------------
  // Asks every stored beacon configurator service with an address for its devices, all at once:
  // the devices in the order the replies came, with the failure stored last (0 when none
  // failed); (0, none) at once without configurators. A service without address is skipped.
  void discover_beacons(devices_callback cb) override;
  // The repeater configures no beacons: not implemented, at once.
  void configure_beacon(const olvane::beacon::device& d, const olvane::service& s,
                        olvane::beacon::configurator::done_callback cb) override;

  // --- IPP forwarding (repeater_ipp.cpp) -----------------------------------------------------
  void get_printer_attributes(const kavrone::uri& printer_uri, printer_callback cb) override;
  void validate_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                    text_callback cb) override;
  void create_job(const kavrone::uri& printer_uri, const std::string& user, const ipp::job::options& options,
                  job_callback cb) override;
  void send_document(const kavrone::uri& job_uri, const kavrone::buffer& data, const bool& last,
                     ipp::resource::done_callback cb) override;
  void release_job(const kavrone::uri& job_uri, const kavrone::uri& destination, const ipp::job::options& options,
                   ipp::resource::done_callback cb) override;
  void get_document(const kavrone::uri& job_uri, const std::uint64_t& offset, const std::uint64_t& length,
                    document_callback cb) override;
  void get_job(const kavrone::uri& job_uri, job_callback cb) override;
  void cancel_job(const kavrone::uri& job_uri, ipp::resource::done_callback cb) override;

  // Opens a link to an agent at the one address its service lists, pinned to the service's
  // certificate: logged in there with `token`, or without a login when there is none. Every
  // link to an agent starts here; virtual so that a test can stand in for the agents and see
  // where links go.
  using agent_link_opened = std::function<void(kavrone::error_t, std::shared_ptr<kavrone::rpc::connection>)>;
  virtual void connect_agent(const olvane::service& agent, const std::optional<olvane::auth_token>& token,
                             agent_link_opened done);

private:
  // Whether the last public DNS check succeeded (true until one fails).
  bool dns_reflector_working_ = true;
  std::size_t reflector_setups_ = 0;

  // --- reflectors (repeater_reflectors.cpp) ---
  // One reflector: the query's id once it has answered, the subnet it serves, a generation that
  // tells its answers from those of an earlier reflector on the same interface, and per
  // advertised service oid its mDNS host name and registrations (released with the entry).
  struct advertised_service {
    dns::dname host;
    std::vector<std::shared_ptr<void>> handles;
  };
  struct mdns_reflector {
    std::uint64_t query_id = 0;
    std::uint64_t generation = 0;
    kavrone::ip::address subnet = kavrone::ip::address::v4_any();
    std::map<std::uint64_t, advertised_service> services;
  };
  std::unordered_map<std::uint32_t, mdns_reflector> mdns_reflectors_;
  std::uint64_t reflector_generation_ = 0;
  // A service's host text to its mDNS host name.
  std::map<std::string, dns::dname> hostname_map_;
  // An mDNS host name's text to its address records, in the services' address order.
  using host_record = std::pair<kavrone::ip::address, std::shared_ptr<void>>;
  std::map<std::string, std::vector<host_record>> hostname_records_;
  // Per mDNS host name, what each service (by oid) gives it: its usable addresses, each with
  // the interface its record is registered on.
  using host_addresses = std::vector<std::pair<kavrone::ip::address, std::uint32_t>>;
  struct host_contributions {
    dns::dname name;
    std::map<std::uint64_t, host_addresses> by_service;
  };
  std::map<std::string, host_contributions> host_contributions_;
  // The repeater's own service, whose host records every reflector needs.
  std::optional<dns::dname> own_mdns_host_;
  std::uint64_t own_service_oid_ = 0;
  // Registers and withdraws the name's records until they are its contributions' union.
  void sync_host_records(const std::string& name_text);
  bool wide_area_watch_running_ = false;
  // Advertises `s` on the reflector of `index`, replacing what it held for the service.
  void advertise_on(std::uint32_t index, const olvane::service& s);
  // Drops what services no longer advertised gave the host names, and the records that go
  // with it.
  void release_unused_host_records();
  // Drawn from by the public DNS check only.
  std::mt19937_64 random_;
  // Lets callbacks that outlive the object find out.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  // --- subnets (repeater_subnets.cpp) ---

  // --- legacy controller sessions (repeater_legacy.cpp) ---
  // Older clients log in with "/controller/login_user", which keeps the token it answers in the
  // machine's secret store under the user's name; "/controller/setup_session" files that token
  // under a key that only a holder of its text can compute (SHA-1 of the text and the salt);
  // "/controller/start_session" trades the key for the text. The salt is public: the key proves
  // nothing that the token text does not.
public:
  // Answered by every setup_session, the same in every repeater.
  static constexpr std::string_view legacy_salt = "Q7mZ2pLx9VkR4tNw8cHs1bYd6F";
  // The current machine description of an old client's one: the keys of the current form, each
  // from its legacy key when that has the expected kind, else a default (upgrade_key); "domains"
  // [] and "cores" 1 always; "nifs" only when the legacy array has elements. Logs each step and
  // "legacy machine upgrade from % to %" (server.legacy).
  static kavrone::any upgrade_legacy_machine(const kavrone::any& legacy);
  // Sets upgraded[key] to legacy[legacy_key] when that is of kind `expected`, else to
  // `fallback`, and logs which (server.legacy). Never fails.
  static void upgrade_key(std::string_view record, const kavrone::any& legacy, kavrone::any& upgraded,
                          std::string_view legacy_key, std::string_view key, kavrone::any::type_t expected,
                          const kavrone::any& fallback);
  // The secret store's name of a user's stored login: "olvane://" and SHA-1 of the name in hex.
  static kavrone::uri legacy_login_key(const std::string& name);
  // What one token text and the salt make: the key a client presents to start_session.
  static std::string legacy_session_key(const std::string& token_text);

  using legacy_text_reply = std::function<void(kavrone::error_t, const std::string& text)>;
  using legacy_start_reply = std::function<void(kavrone::error_t, const std::string& token_text, bool flag)>;
  // A conductor login by name (empty domain, a machine without interfaces); an accepted token
  // naming a user is stored. (the store's result when it stored, else the login's; the token text).
  void legacy_login_user(const std::string& name, const std::string& password, legacy_text_reply reply);
  // The machine's subnets made sure of, then the name's stored login filed in the session table
  // under its key: (0, the salt); not_configured for an empty name, not_exist when nothing
  // usable is stored, each with the salt.
  void legacy_setup_session(const std::string& name, const kavrone::machine& machine, legacy_text_reply reply);
  // (0, the stored text, false) for a filed key, which stays; (not_exist, an empty token's
  // text, false) for any other.
  void legacy_start_session(const std::string& key, legacy_start_reply reply);
  std::size_t legacy_sessions_size() const noexcept { return legacy_sessions_.size(); }

private:
  // Session key to the token text exactly as it was stored: a text written anew could order
  // its members otherwise, and a client's key is made from the text it holds.
  std::map<std::string, std::string> legacy_sessions_;

  // --- logins (repeater_logins.cpp) ---
  // Where a login came from, taken while its request is dispatched: the peer's address and the
  // connection (none for a call from inside the process or one request per HTTP POST).
  struct login_origin {
    kavrone::ip::address address = kavrone::ip::address::v4_any();
    kavrone::rpc::manager::origin carrier;
  };
  static login_origin current_login_origin();
  // `cb`, which first records an accepted token as the caller of the origin's connection.
  login_callback remembering(const login_origin& from, login_callback cb);
  // The common start of the client logins: the caller's subnet, the subnets of its machine
  // made sure of, then `next` with the origin and the subnet, from a run-loop task of its own
  // (never inside the dispatch of whatever message finished the subnets).
  using after_subnets_t = std::function<void(const login_origin&, const kavrone::ip::address&)>;
  void after_subnets(const kavrone::machine& machine, after_subnets_t next);

  // --- relays (repeater_conductor.cpp) ---
  // Runs call(master's conductor, own token) once the repeater is connected and logged in
  // (olvane::application::get); the call hands the master's reply to the caller as it is.
  template <class F>
  void relay(F call);
  // The same for the histories, whose answer is a promise: settled as the master's is.
  template <class T, class F>
  kavrone::promise<T> relay_promise(F call);

  // --- discover and beacons (repeater_discover.cpp) ---
  // Runs the helper program's discover task on `resource`: each value it prints, then its
  // status. Virtual so that a test can print services in the helper's place.
  virtual void launch_discover(const kavrone::uri& resource, std::function<void(const kavrone::any&)> on_value,
                               std::function<void(std::int32_t)> on_end);

  // --- subscriptions (repeater_subscriptions.cpp) ---
  // What one subscribe or changes opened: the connection that made it (its source oid, the
  // only one that may end it) and the handles of its queries, event subscriptions and the
  // watch of that connection's close. Dropping the entry releases them all.
  struct subscription {
    std::uint64_t owner = 0;
    std::vector<kavrone::scoped_operation> handles;
  };
  // Shared by subscribe and changes; the first id is 1.
  std::uint64_t subscription_counter_ = 0;
  std::map<std::uint64_t, subscription> subscriptions_;
  // Opens a subscription for the connection of the request being handled: `open` gets what
  // sends one payload to that connection as the notification `method`, and returns the
  // handles; then the close watch, and the reply with a new id. Answers invalid request,
  // opening nothing, when the request came over no connection that could be written to later
  // (a single HTTP POST).
  using subscription_notify = std::function<void(const kavrone::any& payload)>;
  using subscription_opener = std::function<std::vector<kavrone::scoped_operation>(const subscription_notify&)>;
  void open_subscription(const std::string& method, const subscription_opener& open, identifier_callback cb);
  // Removes the entry `id` when `owner` made it; anyone else's call changes nothing.
  void end_subscription(std::uint64_t id, std::uint64_t owner);

  // --- tunnels (repeater_tunnels.cpp) ---
  // A registered name: the user who registered it, the connection that holds it (its source
  // oid), the two forwarders bound to that connection, and the watch of its close.
  struct tunnel_provider {
    std::uint64_t user = 0;
    std::uint64_t owner = 0;
    std::function<void(const kavrone::any& message)> notify;
    std::function<void(const kavrone::any& message, value_callback reply)> request;
    kavrone::scoped_operation close_watch;
  };
  std::map<std::string, tunnel_provider> tunnel_providers_;
  // The connection `owner` has closed: the name goes only while that connection holds it.
  void tunnel_provider_closed(const std::string& provider, std::uint64_t owner);
  // The name's entry; null, after WARNING "tunnel provider '%' not found", when none.
  const tunnel_provider* registered_tunnel(const std::string& provider) const;

  // --- sync sessions and rendezvous (repeater_sync.cpp, repeater_rendezvous.cpp) ---
  // The daemon's, then "count is %"; after the first synchronisation since start the repeater
  // makes sure of its two services, _olvane._tcp and _olvane-repeater._tcp, one after the
  // other without waiting (failures are logged only).
  void sync_did_finish(std::uint32_t count) override;

  // How long a new session waits for its token's user, how long a client may stay away from
  // its session, how long a session holds a sync with nothing to send, and how long a
  // rendezvous may stay undecided: the settings OLVANE_SYNC_USER_WAIT_MS,
  // OLVANE_SYNC_SESSION_TIMEOUT_MS, OLVANE_SYNC_HOLD_MS and OLVANE_RENDEZVOUS_WAIT_MS when they
  // are positive numbers, else these.
  static constexpr std::uint64_t sync_user_wait_ms = 30'000;
  static constexpr std::uint64_t rendezvous_wait_ms = 30'000;
  static std::uint64_t sync_user_wait();
  static std::uint64_t sync_session_timeout();
  static std::chrono::milliseconds sync_hold_time();
  static std::uint64_t rendezvous_wait();

  // A new session, not yet in the session table, for the token's user once that user is in
  // this database (ERROR "unable to find user oid=%" and timeout after sync_user_wait()), or
  // at once with no user and no tags for a token without one: (the session's status, the
  // session), or (the failure, none).
  using session_reply = std::function<void(kavrone::error_t, std::shared_ptr<sync_session>)>;
  void create_sync_session(const olvane::auth_token& token, const olvane::meta_service_set& types,
                           const kavrone::location& location, const kavrone::ip::address& subnet,
                           session_reply reply);
  // Only the owner's tokens drive a session: its user, or for a session a rendezvous opened,
  // the caller of that rendezvous (whichever user its login fell back to). Tokens are plain
  // JSON, so anyone could name anyone's session.
  bool answers_to(const sync_session& session, const olvane::auth_token& token) const;
  // Rendezvous sessions by id, to the user who opened them; an entry leaves with its session.
  std::map<std::uint64_t, std::uint64_t> rendezvous_owners_;

  // The login of a first rendezvous: the token itself when its user is in this database,
  // else the guest of the caller's address, on the caller token's subnet.
  void maybe_login(const olvane::auth_token& token, login_callback reply);
  using daemon::maybe_login;
  // Ties a session a first rendezvous opened to `owner` and to the disconnect event `key`: the
  // connection's close tells the session, the session's end cancels the event.
  void tie_rendezvous_session(sync_session& session, std::uint64_t key, std::uint64_t owner);
  // Synchronises the session of `rtoken` until an event about the service decides the
  // rendezvous, each step with the newest token; answers timeout with the newest token once
  // rendezvous_wait() has passed (a step waiting in the session is dropped then).
  struct rendezvous_state;
  void rendezvous_sync(const olvane::auth_token& token, const std::string& rtoken, std::uint64_t service_oid,
                       rendezvous_callback cb);
  void rendezvous_step(const std::shared_ptr<rendezvous_state>& wait);

  // Ties of rendezvous sessions to their clients' connections: an event per first
  // rendezvous, keyed from 1 up (never reused), that runs its listener once when the
  // connection that carried the rendezvous closes.
  class disconnect_event_manager {
  public:
    disconnect_event_manager();
    disconnect_event_manager(const disconnect_event_manager&) = delete;
    disconnect_event_manager& operator=(const disconnect_event_manager&) = delete;

    // A new key, watching the close of the connection of the request being dispatched (none
    // is watched for a request that came over no connection still open).
    std::uint64_t create_disconnect_event();
    // True when the key's event is live and the listener was stored; false (dropped) else.
    bool add_listener(std::uint64_t key, std::function<void()> listener);
    // Forgets the key's listeners and ends its watch; an unknown key is no error.
    void cancel_event(std::uint64_t key);

  private:
    void handle_close(std::uint64_t key);

    std::uint64_t next_key_ = 1;
    std::multimap<std::uint64_t, std::function<void()>> listeners_;
    std::multimap<std::uint64_t, kavrone::scoped_operation> events_;
    // Keys whose watch is being set up, so that a handle arriving after a cancel is dropped.
    std::set<std::uint64_t> opening_;
    // Close handlers hold this weakly.
    std::shared_ptr<disconnect_event_manager*> self_;
  };
  disconnect_event_manager disconnect_events_;

  // --- IPP forwarding (repeater_ipp.cpp) ---
  // An agent at one of its addresses: its stored service (whose certificate the link pins)
  // with that address alone.
  using agent_at = olvane::service;
  using ipp_link = std::shared_ptr<kavrone::rpc::connection>;
  using ipp_link_opened = agent_link_opened;
  // Who asks for an "/ipp/" method, read before any asynchronous step: the source of the
  // client's connection (0 without one) and the token accepted on it, if any.
  struct ipp_client {
    std::uint64_t source = 0;
    std::optional<olvane::auth_token> token;
  };
  // A client's link to one agent endpoint: open, or still logging in with `waiting` behind it.
  struct ipp_client_link {
    ipp_link link;
    std::string token_text;
    bool ready = false;
    std::vector<ipp_link_opened> waiting;
  };
  // A client connection's links by endpoint, and the subscription to its close.
  struct ipp_client_links {
    std::map<std::string, ipp_client_link> by_endpoint;
    kavrone::scoped_operation close_subscription;
  };
  std::map<std::uint64_t, ipp_client_links> ipp_links_;

  ipp_client current_ipp_client() const;
  // The stored agent service that serves the printer resource's host and port (a host in
  // the system's zone is its stored host's address); nothing, with ERROR "no agent at %",
  // for any other place, a loopback address included.
  std::optional<agent_at> direct_target(const kavrone::uri& printer_uri);
  // The agent that owns the job, once per address (loopback ones skipped), in its order;
  // rejected after an ERROR line that names what is missing. Settled before it returns.
  kavrone::promise<std::vector<agent_at>> resolve_job(const kavrone::uri& job_uri);
  // The client's link to the agent: logged in with the client's token when it has one,
  // without a login otherwise. Kept per client connection until that closes; a client
  // without a connection gets a link of its own call, let go once the call has answered.
  void open_ipp_link(const ipp_client& client, const agent_at& agent, ipp_link_opened done);
  // An opening link's outcome, for the client's waiting calls (when it still is theirs).
  void ipp_link_ready(std::uint64_t source, const std::string& key, const std::string& token_text,
                      kavrone::error_t status, const ipp_link& link);
  // The client connection has closed: its links close, its waiting calls hear network error.
  void forget_ipp_links(std::uint64_t source);
  // The direct route's link: "rid is %", the target check, then open_ipp_link; `done` hears
  // not_exist when no agent serves the resource.
  void open_direct(const ipp_client& client, const kavrone::uri& printer_uri, ipp_link_opened done);
};

}  // namespace server
