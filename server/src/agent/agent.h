#pragma once
// The agent: the role on a machine with printers and users. It keeps one provider service per
// provider definition (the helper program as "System", plug-ins named in agent.conf), a
// configurator service per tool it has, answers the directory and beacon methods for the
// site, and takes IPP for its printers.
//
// Every write goes to the master (olvane::application); the agent learns the outcome when
// the row comes back by synchronisation. Everything runs on the run-loop thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon.h"
#include "kavrone/any.h"
#include "kavrone/arp.h"
#include "kavrone/error.h"
#include "kavrone/http_connection.h"
#include "kavrone/promise.h"
#include "kavrone/runloop.h"
#include "kavrone/scoped_operation.h"
#include "libdns/dname.h"
#include "libdns/discovery.h"
#include "libolvane/beacon.h"
#include "libolvane/directory.h"
#include "libolvane/host.h"
#include "libipp/resource.h"
#include "libolvane/auth_token.h"
#include "libolvane/print.h"
#include "libolvane/print_job.h"
#include "libolvane/print_printer.h"
#include "libolvane/service.h"
#include "libolvane/user.h"
#include "agent/plugins.h"
#include "agent/urf_to_pdf.h"

namespace server {

class agent : public daemon, public olvane::directory::provider, public olvane::beacon::configurator {
public:
  using promise_t = kavrone::promise<kavrone::error_t>;
  using directory_plugin = plugins::directory_plugin;
  using print_plugin = plugins::print_plugin;
  using provider_printer = olvane::print::printer;

  // The priorities of provider services: the built-in "System" ones after the configured ones.
  static constexpr std::int32_t default_internal_plugin_priority = 50;
  static constexpr std::int32_t default_external_plugin_priority = 40;
  // The configurator services' priority.
  static constexpr std::int32_t configurator_priority = 50;

  class factory : public daemon::factory {
  public:
    factory() : daemon::factory("--agent") {}
    maker_t make() override;
  };

  static option& agent_option();
  static option& directory_provider_option();
  static option& print_provider_option();
  static option& vesper_queue_option();

  // The service types the agent keeps for its providers and configurators.
  static const dns::dname& directory_provider_type();
  static const dns::dname& print_provider_type();
  static const dns::dname& dns_configurator_type();
  static const dns::dname& beacon_configurator_type();
  // The beacon tool: the setting OLVANE_BEACON_TOOL, else its standard place.
  static std::string beacon_tool();

  agent();
  ~agent() override;

  type_t type() const override { return type_t::agent; }

  // --- application hooks ---------------------------------------------------------------
  // The sync token comes from the master's create_sync_token, once logged in.
  void create_sync_token(const std::string& text, sync_token_completion completion) override;
  // A role logs in with its site proof: nobody is asked for credentials.
  void request_credentials(const olvane::site& s, credentials_completion completion) override;
  void request_token(const olvane::site& s, token_completion completion) override;
  void sync_did_finish(std::uint32_t count) override;

  // --- daemon overrides --------------------------------------------------------------------
  void artifact_is_ready() override;
  void setup_complete_bindings() override;
  void conf_folder_did_change(const std::string& path, std::int32_t events) override;
  void network_did_change() override;
  void service_was_created(const olvane::service& created) override;
  void service_was_updated(const olvane::service& previous, const olvane::service& current) override;
  void service_was_deleted(const olvane::service& deleted) override;

  // --- start-up and set-up (agent.cpp) -------------------------------------------------------
  // agent.conf in the configuration folder; made 0600 holding "{}" when missing.
  void setup_filesystem();
  const std::string& configuration_file() const noexcept { return configuration_file_; }
  // The own _olvane-agent._tcp service, then setup_services.
  void setup_service(std::function<void(kavrone::error_t)> completion);
  using daemon::setup_service;
  // Configurators, providers, catch-all queue, in that order. One run at a time: a call
  // while one runs makes one more run after it, and both promises settle with that run.
  promise_t setup_services();
  // The number of completed setup_services runs (tests).
  std::uint64_t setup_runs() const noexcept { return setup_runs_; }
  promise_t setup_configurators();
  // The type-enumeration browse whose results become meta-service proposals.
  void setup_meta_services();

  // --- printer discovery (agent_discovery.cpp) ----------------------------------------------
  using discovery_completion = std::function<void(kavrone::error_t)>;
  // The period of the discovery timer: the setting OLVANE_PRINTER_DISCOVERY_PERIOD_MS, else
  // ten minutes.
  static std::uint64_t printer_discovery_period_ms();
  // The timer and the subscription to the machine's printer changes, once.
  void setup_printer_discovery();
  void schedule_printer_discovery_timer();
  void reset_printer_discovery_timer();
  void teardown_printer_discovery();
  bool printer_discovery_set_up() const noexcept { return discovery_timer_ != nullptr; }
  // Requests a run of the print providers of this machine; the completion (may be empty)
  // hears the result of the run's offline writes, once. One run at a time: requests during a
  // run are answered by one run after it.
  void discover_printers(discovery_completion completion);
  // Reserves, fills and creates the service of a printer seen for the first time.
  void create_printer(const provider_printer& p, write_completion completion);
  // Brings a stored printer service up to date with what its provider reported.
  void maybe_update_printer(const olvane::service& stored, provider_printer p, write_completion completion);
  // A service of this machine: one of its MAC addresses, or its name in the system's zone as host.
  static bool is_on_this_machine(const olvane::service& s);
  // Managed here: this agent's oid, or no agent's (0) on this machine.
  bool is_managed_here(const olvane::service& s);
  // The pure part of what a provider's value goes through: every string inside its
  // "markers" member with bytes below 0x20, from 0x80 up and '"' made '_'.
  static void sanitize_printer_markers(kavrone::any& value);
  // The printer a provider's value describes, its provider the value's non-empty
  // "provider" text, else `definition_name`.
  static provider_printer read_provider_printer(const kavrone::any& value, const std::string& definition_name);

  // --- browsing (agent_browse.cpp) -------------------------------------------------------------
  // The services that devices announce on the local link, brought into the database by type:
  // a type seen on the link is proposed as a meta service (disabled); while a meta service is
  // enabled (status 0) its type is browsed and each instance kept as one service of this agent.
  using browse_completion = std::function<void(kavrone::error_t)>;
  using browse_event = dns::discovery::browse_event;
  // Process-wide: the types never proposed, then the one whose proposal is on its way.
  static std::vector<dns::dname>& excluded_types();
  // Two labels whose second is four bytes long ("_tcp") or a protocol label, a comma and a
  // subtype list ("_tcp,_printer"); or "_services._dns-sd._udp".
  static bool is_service_type(const dns::dname& name);
  // Every label non-empty and made of letters, digits, '-' and '_' only: what a proposed type
  // must be, since its name reaches every role's DNS answers.
  static bool has_plain_labels(const dns::dname& name);
  // Exactly two labels, the second "local".
  static bool valid_mdns_hostname(const dns::dname& host);
  // Starts (stops) browsing `type`; the completion hears 0 before the call returns. The
  // internal types are never browsed, and _ipp._tcp. is printer discovery's.
  virtual void start_discovery(const dns::dname& type, browse_completion completion);
  virtual void stop_discovery(const dns::dname& type, browse_completion completion);
  bool is_browsing(const dns::dname& type) const { return browses_.contains(type); }
  // The callback of the type enumeration that setup_meta_services starts: proposals.
  void meta_service_event(browse_event event, const std::string& name, const dns::dname& type,
                          const dns::dname& domain);
  // The callback of the browse of `browsed`: arrivals (add, update) and removals.
  void browse_event_received(const dns::dname& browsed, browse_event event, const std::string& name,
                             const dns::dname& type, const dns::dname& domain, const dns::dname& host,
                             std::uint16_t port, const dns::discovery::address_list& addresses,
                             const kavrone::buffer& text_record);
  // What the browses and the MAC look-ups go through: the process-wide objects unless a test
  // hands in stand-ins (which must outlive the agent).
  void use_discovery(dns::discovery* d) noexcept { discovery_ = d; }
  void use_arp(kavrone::arp* a) noexcept { arp_ = a; }
  dns::discovery& discovery();
  kavrone::arp& arp();

  // --- catch-all queue and demo services (agent_vesper.cpp) ---------------------------------
  static const std::string& vesper_queue_name();
  // A printer service whose `printer` is the catch-all queue's.
  static bool is_vesper_queue(const olvane::service& s);
  // With --vesper-queue, the catch-all queue's service unless one is stored.
  promise_t setup_vesper_queue();
  // With --demo: the sample services, created and not awaited.
  void setup_demo_services();

  // --- printer access (agent_acl.cpp) -------------------------------------------------------
  // 0 when the user may print to the service, permission denied otherwise.
  static kavrone::error_t check_acl(const olvane::service& s, const olvane::user& u);

  // --- provider services (agent_plugins.cpp) ------------------------------------------------
  promise_t setup_plugins();
  promise_t setup_directory_plugins(kavrone::any definitions);
  promise_t setup_print_plugins(kavrone::any definitions);
  promise_t setup_plugins(const kavrone::any& definitions, const dns::dname& type);
  // The definitions of `type` this agent holds: the built-in one (when its option is set)
  // and those that agent.conf gave at the last set-up, as JSON objects.
  const std::vector<kavrone::any>& own_definitions(const dns::dname& type) const;
  // The held definition that runs for `plugin` (a provider row's "plugin" property, or a
  // definition the agent was handed): null, after the ERROR "plugin % is not this agent's own",
  // when the agent holds none like it.
  const kavrone::any* own_definition(const dns::dname& type, const kavrone::any& plugin) const;
  // Runs a command of the definition in `provider`'s `plugin` property: only when that
  // definition is one this agent holds itself (a service row names the program every agent
  // would run as root). Refused: ERROR "plugin % is not this agent's own" and -32008 through
  // on_end; an absent command: -32016; PowerShell programs: -32014. on_end runs exactly once.
  void run_plugin_command(const olvane::service& provider, const std::string& command,
                          const std::vector<std::string>& arguments, helper::input_source input,
                          helper::value_callback on_value, helper::end_callback on_end);

  // --- service writes (agent_services.cpp) -------------------------------------------------
  promise_t create_service(olvane::service s, const olvane::host& host);
  promise_t update_service(olvane::service s, const olvane::host& host);
  void update_bonjour_service(olvane::service stored, const olvane::service& browsed);
  void update_text_record(olvane::service& s, const ipp::printer& p);

  // --- beacons (agent_beacons.cpp) ----------------------------------------------------------
  void discover_beacons(devices_callback cb) override;
  void configure_beacon(const olvane::beacon::device& d, const olvane::service& s, done_callback cb) override;
  promise_t setup_configurator(const dns::dname& type, bool enabled);

  // --- directory provider (agent_directory.cpp) -------------------------------------------------
  void create_user(const std::string& provider, const olvane::user& u, done_callback cb) override;
  void delete_user(const std::string& provider, const olvane::user& u, done_callback cb) override;
  void lookup_users(const std::string& provider, users_callback cb) override;
  void lookup_groups(const std::string& provider, groups_callback cb) override;
  void lookup_user(const std::string& provider, const std::string& name, user_callback cb) override;
  void authenticate_user(const std::string& provider, const std::string& name, const std::string& password,
                         user_callback cb) override;
  void authenticate_user_with_address(const std::string& provider, const kavrone::ip::address& address,
                                      user_callback cb) override;
  void authenticate_user_with_pin(const std::string& provider, const std::string& pin, user_callback cb) override;

  // --- held jobs and their release (agent_hold.cpp) --------------------------------------------
  // POST "/hold-job": a document spooled on this machine becomes a held job on the catch-all
  // queue. Replies exactly once.
  void hold_job(kavrone::http::message& request, kavrone::http::connection::reply_t reply);
  // The IPP server's release-job handler: starts a held job here or pushes it to the agent
  // that owns the destination.
  void release_job(const kavrone::uri& job_uri, const kavrone::uri& destination, const ipp::job::options& options,
                   const kavrone::ip::endpoint& peer, ipp::resource::done_callback cb);
  // The stored user a hold names (letter case aside), else the directory's "System" user of
  // that name, created through the master.
  void find_user_for_held_job(const std::string& name, user_callback reply);
  // One push of a released job's spool file to another agent; send_file sends the chunk at
  // `offset` and the rest after it, one request in flight.
  struct file_push;
  void send_file(const std::shared_ptr<file_push>& push, std::uint64_t offset);
  // The print plug-in named `provider` of a provider service of this machine, when it is a
  // definition this agent holds.
  std::optional<print_plugin> held_job_plugin(const std::string& provider);

  // --- who asks for jobs (agent_callers.cpp) ---------------------------------------------------
  // A role: an accepted, unexpired administrator token whose user is the oid of a stored host
  // (the machine tokens the master issues to agents and repeaters).
  static bool is_role(const olvane::auth_token& token);
  // Whether the RPC request being dispatched may read a job's document: a role's connection,
  // or a peer on this machine. Outside an RPC request the call comes from this process and is
  // allowed. A refusal logs a WARNING naming the peer.
  bool may_get_document();
  // Whether the RPC request being dispatched may cancel `j`: the job's owner (the token's
  // user is its source) or an administrator (a role's token is one). Outside an RPC request (IPP's
  // Cancel-Job, whose owner check the IPP server has made, or this process) allowed. A refusal
  // logs a WARNING naming the peer.
  bool may_cancel_job(const olvane::print::job& j);

  // --- job documents (agent_documents.cpp) -----------------------------------------------------
  using job_completion = std::function<void(kavrone::error_t, const olvane::print::job&)>;
  using file_completion = std::function<void(kavrone::error_t)>;
  // A slice of a job's spool file for another agent (the IPP server's get-document).
  void get_document(const kavrone::uri& job_uri, std::uint64_t offset, std::uint64_t size,
                    ipp::resource::document_callback reply);
  // Makes sure the job's spool file is here, fetching it from the agent that accepted the job.
  void maybe_get_file(const olvane::print::job& j, file_completion reply);
  // One fetch of a spool file from another agent; really_get_file runs one round of it.
  struct file_fetch;
  void really_get_file(const std::shared_ptr<file_fetch>& fetch, std::uint64_t offset, std::uint64_t size);
  // --- job status and cancellation (agent_jobs.cpp) --------------------------------------------
  // A job's IPP status (Get-Job-Attributes and "/ipp/get_job_attributes"); id 0: from the URI.
  void get_job(const kavrone::uri& job_uri, std::uint64_t id, ipp::resource::job_callback reply);
  // Cancels a job at the master, then at its print provider when one took it.
  void cancel_job(const kavrone::uri& job_uri, const ipp::job& unused, ipp::resource::done_callback reply);

  // --- IPP job intake (intake.cpp) -----------------------------------------------------------
  // The printer of a service (Get-Printer-Attributes, and the IPP server's look-up before
  // every printer operation).
  void get_printer(const kavrone::uri& printer_uri, ipp::resource::printer_callback reply);
  // Whether the client may print to the printer: single sign-on by address, else its user name
  // and password; then the printer's access list. Answers the credential text (a token).
  void validate_job(const kavrone::uri& printer_uri, const ipp::printer& p, const std::string& user,
                    const std::string& password, const kavrone::ip::endpoint& peer,
                    ipp::resource::text_callback reply);
  // A job whose document follows by send_document (relayed by a repeater or another agent).
  void create_job(const kavrone::uri& printer_uri, const std::string& credential, const ipp::job::options& options,
                  const kavrone::ip::endpoint& peer, ipp::resource::job_callback reply);
  // Appends a chunk of a created job's document; the last one starts (or holds) the job.
  void send_document(const kavrone::uri& job_uri, const kavrone::buffer& data, bool last,
                     ipp::resource::done_callback reply);
  // The whole road of a Print-Job whose document the IPP server has spooled as `spool_file`.
  void print_job(const kavrone::uri& printer_uri, const ipp::printer& p, const std::string& credential,
                 const std::string& spool_file, ipp::job::options options, const kavrone::ip::endpoint& peer,
                 ipp::resource::job_callback reply);
  // The owner name a credential text (a token validate_job answered) stands for, in the form
  // jobs store it ("name" or "name@domain"); empty when the token is refused or names no stored
  // user. IPP's Cancel-Job compares it with the job's owner.
  static std::string credential_owner(const std::string& credential);
  // Creates the job object through the master and answers once it is stored here.
  void really_create_job(const print_plugin& plugin, const olvane::print::source& from, std::uint64_t service_oid,
                         bool hold, const ipp::job::options& options, const std::string& spool_file,
                         job_completion reply);

  // --- starting and following a job (agent_start_job.cpp) ------------------------------------
  // Runs the plug-in's start_job command for the job and writes each change it reports to the
  // master; `reply` is called once, on the run-loop thread.
  void start_job(const print_plugin& plugin, const olvane::print::source& from, const provider_printer& dest,
                 const olvane::print::job& j, job_completion reply);
  // As start_job, for a job still being made at the master: the provider starts at once on
  // `provisional` (the job as it is being made, without its oid), and what it reports waits
  // until the returned call names the job made. Named with a failure instead, the provider's
  // own job is cancelled there once it reports one, and `reply` is never called.
  job_completion start_job_ahead(const print_plugin& plugin, const olvane::print::source& from,
                                 const provider_printer& dest, const olvane::print::job& provisional,
                                 job_completion reply);
  // Runs the cancel_job command of the job's print provider for a job it has taken.
  void cancel_at_provider(const olvane::print::job& j, ipp::resource::done_callback reply);

  // --- URF documents ----------------------------------------------------------------------------
  // Turns a URF spool file into PDF on a worker thread; `done` runs on the run-loop thread.
  void urf_to_pdf(const std::string& path, ipp::job::options options, urf_to_pdf_completion done);

  // The spool folder the IPP server writes into.
  const std::string& spool() const noexcept { return spool_folder; }

private:
  // One job followed from its provider's start (agent_start_job.cpp).
  struct job_follow;
  void follow_provider(const print_plugin& plugin, const olvane::print::source& from, const provider_printer& dest,
                       const olvane::print::job& j, const std::shared_ptr<job_follow>& state);
  // The host the agent's services go on: the stored own host, else one made from the
  // machine's description.
  olvane::host own_host();
  // One setup_services run and what waits for the next.
  void run_setup_services();
  // Deletes a service of this machine that a set-up no longer wants; one already gone counts
  // as deleted (a run may start before the previous run's deletion came back by
  // synchronisation).
  promise_t delete_unwanted(const olvane::service& s);

  std::string configuration_file_;
  std::shared_ptr<void> meta_service_browse_;
  // Set-up runs: the one under way, and the promises of the run queued behind it.
  bool setup_running_ = false;
  std::vector<promise_t> setup_waiting_;
  std::vector<promise_t> setup_current_;
  std::uint64_t setup_runs_ = 0;
  // The definitions held, by provider type: built-ins and agent.conf's, as the last set-up
  // of that type read them.
  std::vector<kavrone::any> own_directory_definitions_;
  std::vector<kavrone::any> own_print_definitions_;
  // Callbacks that may outlive the agent (discovery runs and its timer, followed jobs) hold it
  // weakly: none reaches a destroyed agent.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  // The jobs whose document is whole (intake.cpp): their last chunk came, or the IPP server
  // spooled it in one piece for Print-Job. Kept in memory for the process's life: the stored job
  // has no field for it, and its state cannot tell (a started job stays pending until its
  // provider reports, a held one is held before and after its last chunk).
  std::unordered_set<std::uint64_t> whole_documents_;
  std::size_t whole_documents_sweep_ = 4096;
  void remember_whole_document(std::uint64_t oid);
  bool takes_chunks(const olvane::print::job& j) const;

  // Printer discovery state (agent_discovery.cpp).
  kavrone::runloop::event* discovery_timer_ = nullptr;
  kavrone::scoped_operation printer_change_subscription_;
  bool discovery_running_ = false;
  std::vector<discovery_completion> discovery_waiting_;
  // The own oid and host, read once per run rather than once per printer.
  std::uint64_t run_oid_ = 0;
  std::optional<olvane::host> run_host_;
  std::uint64_t discovery_oid();
  olvane::host discovery_host();
  // Bumped by each set-up and teardown: a subscription handle that arrives for an older one
  // is dropped.
  std::uint64_t discovery_generation_ = 0;
  struct discovery_state;
  struct discovery_run;
  // A run for the completions `completions` (empty ones included).
  void start_discovery_run(std::vector<discovery_completion> completions);
  void discover_printers(const olvane::service& provider, const std::string& definition_name,
                         const std::shared_ptr<discovery_run>& run);
  void discovered_printer(kavrone::any value, const std::string& definition_name,
                          const std::shared_ptr<discovery_run>& run);
  void end_discovery_run(const std::shared_ptr<discovery_state>& state);
  void finish_discovery_request(const std::shared_ptr<discovery_state>& state, kavrone::error_t status);

  // Browsing state (agent_browse.cpp).
  dns::discovery* discovery_ = nullptr;
  kavrone::arp* arp_ = nullptr;
  // Type to its running browse; dropping a handle ends that browse. Each browse has a number
  // of its own: an arrival whose MAC look-ups outlast its browse is dropped.
  struct browse_entry {
    std::shared_ptr<void> handle;
    std::uint64_t generation = 0;
  };
  std::unordered_map<dns::dname, browse_entry> browses_;
  std::uint64_t browse_generation_ = 0;
  bool browse_current(const dns::dname& type, std::uint64_t generation) const;
  // The latest event of each instance (type and name) that is on the link, by number: an
  // arrival still waiting on ARP when a later event of its instance comes is dropped, so that
  // its write cannot overtake the later event's.
  std::unordered_map<std::string, std::uint64_t> instance_events_;
  std::uint64_t instance_event_count_ = 0;
  // Events that came before the own service existed, the latest per instance (type, name),
  // in order of arrival; replayed once the own oid is known.
  struct held_event {
    dns::dname browsed;
    std::uint64_t generation = 0;
    bool removal = false;
    std::string name;
    dns::dname host;
    std::uint16_t port = 0;
    dns::discovery::address_list addresses;
    kavrone::buffer text_record;
  };
  std::vector<held_event> held_events_;
  struct arrival;
  bool arrival_current(const arrival& a) const;
  void propose(const dns::dname& candidate);
  void hold_event(held_event e);
  void replay_held_events();
  void arrival_received(const dns::dname& browsed, const std::string& name, const dns::dname& host,
                        std::uint16_t port, const dns::discovery::address_list& addresses,
                        const kavrone::buffer& text_record);
  void removal_received(const dns::dname& browsed, const std::string& name);
  void resolve_next_mac(const std::shared_ptr<arrival>& a);
  void match_arrival(const std::shared_ptr<arrival>& a);
  void create_browsed(const std::shared_ptr<arrival>& a);
  void printer_was_updated(const olvane::service& current);
};

}  // namespace server
