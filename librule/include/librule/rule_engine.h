#pragma once
// rule::rule_engine: the process's one rule engine. It owns the CLIPS environment into which
// it loads the base rule program, the two built-in rules and every stored rule (as a
// rule::rule_state), and runs the rules, at most 10,000 firings a run; a run that stops at
// the limit with activations left posts the next run to the loop, so that the answer is
// completed without waiting for an unrelated change.
//
//   auto& engine = rule::rule_engine::instance();
//   engine.initialize();                 // once, after the role's first synchronisation
//   engine.run_and_dispatch(false);      // what change listeners post to the loop
//
// Working memory follows the object database through change listeners (services, user and
// subnet tags, stored rules); the master also generates the default rules of uncovered
// service types. Queries are added by their own source.
//
// Everything runs on the run-loop thread; nothing locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kavrone/ip.h"
#include "kavrone/machine.h"
#include "libolvane/class_setup.h"
#include "libolvane/conductor.h"
#include "libolvane/query_service.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/user.h"
#include "librule/condition_definition.h"
#include "librule/query_result_dispatcher.h"
#include "librule/rule_engine_linkage.h"
#include "librule/stored_rule.h"
#include "librule/rule_state.h"

namespace rule {

class rule_engine : public olvane::abstract_query_service {
public:
  // Firings of one run.
  static constexpr std::int64_t firing_limit = 10'000;

  // The engine, made on first use; nothing is loaded then.
  static rule_engine& instance();
  // Deletes the engine; the next instance() makes a fresh one. Runs it posted are dropped.
  static void destroy();

  ~rule_engine() override;
  rule_engine(const rule_engine&) = delete;
  rule_engine& operator=(const rule_engine&) = delete;

  // Attaches the output router, loads the base program and the built-in rules, resets, and
  // loads every stored rule. A second call is logged at WARNING and changes nothing.
  void initialize();
  // The base program's constructs, then the two built-in rules; a construct that does not
  // build is logged and skipped.
  void load_initial_constructs();
  // Loads every stored rule; false when fewer loaded than the rule table holds.
  bool init_load_rules();
  // Makes and loads the rule state of one rule; true without change when `oid` has one. A
  // rule that does not load keeps no state.
  bool load(std::uint64_t oid, const rule_spec& spec);
  // Runs the rules once (only when working memory changed, unless `force`).
  void run(bool force);
  // run, then hands the queries their changed results.
  void run_and_dispatch(bool force);
  // 1, 2, 3 ...
  std::uint64_t next_query_id() override;
  // Changes (for this engine and any made later) whenever what the rules may answer can
  // change: a new engine, a change listener at work, a rule loaded, a run cut short at the
  // firing limit. Queries themselves leave it alone, so that an answer computed while it
  // held one value holds for an identical query while it still does.
  static std::uint64_t facts_serial() noexcept;

  // Whether `rule` is, unchanged, the generated multicast-DNS rule of `type` (with its
  // trailing dot): named "<display name> (mDNS)", with exactly the two conditions type equal
  // to `type`, then query tags equal to "subnet:224.0.0.251".
  static bool is_default_mDNS_rule(const std::string& type, const olvane::rule& rule);
  // The condition templates the master stores for the web application.
  static const std::vector<condition_template>& condition_templates();
  // Every stored rule as (oid, condition tree); the number of rows visited.
  static std::size_t for_each_rule(const std::function<void(std::uint64_t, const rule_spec&)>& f);

  // Makes the attribute instance " ( of <class> ( entity-name [<entity>] ) ( attribute-name
  // <name> ) ( value <value> ) ) "; true without doing anything when `make` is false. A
  // failure is logged ("creation of % attribute for [%] failed") and gives false.
  bool create_attribute(bool make, const std::string& entity, const std::string& class_name,
                        const std::string& attribute_name, const std::string& value);
  // The six values of `location` in fixed notation with 17 decimals, blank-separated; a
  // NaN or infinite value (which CLIPS cannot read) is written as 0.
  static std::string location_string(const kavrone::location& location);

  // --- working memory and default rules -----------------------------------------------
  // Every ordinary service whose status is 0 is one service-entity instance named by its
  // oid ([42]) with a service-tags attribute; a service's tag changes are put into that
  // attribute, those of users and subnets go in as attribute-update instances; stored rules are followed as rule states. Each change
  // listener changes working memory and posts one run_and_dispatch(false) to the loop.

  // The instance of `s` and its service-tags attribute; false (logged) when the type has no
  // meta service, the name cannot be written as CLIPS text, or CLIPS refuses either.
  bool make_service_instance(const olvane::service& s);
  // Puts a service instance's status-ok slot (TRUE or FALSE).
  void put_status(void* instance, bool ok);
  // Removes the instance of `s`; a missing one is a failure only when `report` is set.
  bool unmake_service_instance(const olvane::service& s, bool report);
  // Removes the instance [oid]; a missing one is a failure.
  bool unmake_service_instance(std::uint64_t oid);
  // The current tags of `s` put into its instance's service-tags attribute when they differ
  // (the instance must exist).
  bool update_service_tags(const olvane::service& s);
  // An update instance carrying the current tags of `u` to every query of that user.
  bool update_user_tags(const olvane::user& u);
  // An update instance carrying the current tags of `s` to every query of that subnet.
  bool update_subnet_tags(const olvane::subnet& s);
  // Switches the existing instance of `s` on (its tags brought up to date), else makes one.
  bool activate_service(const olvane::service& s);
  // Switches the instance [oid] off; false when there is none.
  bool deactivate_service(std::uint64_t oid);
  // An instance for every stored ordinary service whose status is 0.
  void load_services();
  // Logs every meta service and whether a rule uses its type.
  void load_service_types();
  // Marks the meta service of `type` ("_ipp._tcp.") "used_in_rule" through the conductor.
  void mark_meta_service_used(const std::string& type);
  void mark_meta_service_used(const olvane::service& meta);
  // The nine listeners of every role; each handle is held by the engine.
  void setup_change_listeners();
  // The master's two listeners on meta services, which give a type that becomes usable its
  // default rule.
  void setup_master_change_listeners();

  // The master's part of initialize: symbol table, meta-service report, default rules and
  // the master listeners.
  void master_initialize();
  // Stored default rules for every service type that no rule covers (master start).
  void generate_default_rules();
  // Asks the conductor to create the default rule of `type`; its meta service is marked
  // used once the rule exists (created, or already there). True.
  bool generate_default_service_type_rule(const std::string& type);
  // Asks the conductor to create the rule of service group `group`. True.
  bool generate_service_group_rule(int group);
  // Asks the conductor to create the rule that blocks `type` for multicast-DNS queries. True.
  bool generate_mDNS_rule(const std::string& type);

  using user_listener = std::shared_ptr<olvane::object_create_event_listener<olvane::user>>;
  using user_update_listener = std::shared_ptr<olvane::object_update_event_listener<olvane::user>>;
  using rule_listener = std::shared_ptr<olvane::object_create_event_listener<olvane::rule>>;
  using rule_update_listener = std::shared_ptr<olvane::object_update_event_listener<olvane::rule>>;
  using rule_delete_listener = std::shared_ptr<olvane::object_delete_event_listener<olvane::rule>>;
  using service_listener = std::shared_ptr<olvane::object_create_event_listener<olvane::service>>;
  using service_update_listener = std::shared_ptr<olvane::object_update_event_listener<olvane::service>>;
  using service_delete_listener = std::shared_ptr<olvane::object_delete_event_listener<olvane::service>>;
  using subnet_update_listener = std::shared_ptr<olvane::object_update_event_listener<olvane::subnet>>;

  user_listener user_created_handle;
  user_update_listener user_updated_handle;
  service_listener service_created_handle;
  service_delete_listener service_deleted_handle;
  service_update_listener service_updated_handle;
  rule_listener rule_created_handle;
  rule_delete_listener rule_deleted_handle;
  rule_update_listener rule_updated_handle;
  subnet_update_listener subnet_updated_handle;
  service_listener master_service_created_handle;
  service_update_listener master_service_updated_handle;

  // --- queries --------------------------------------------------------------------------
  // A query is one query-entity instance with three attributes (user tags, subnet tags,
  // location); the rules advertise services to it, and the dispatcher hands the results to
  // the query's visitor after each run: one first answer, then additions before removals.

  using result_list = olvane::abstract_query_service::result_list;
  using query_visitor = olvane::abstract_query_service::visitor;
  using query_completion = olvane::abstract_query_service::completion;
  // Entries of a query context: a two-letter key, "=", a value ("la=" + 8 bytes ...).
  using query_context = std::vector<std::string>;
  // Who wrote a query context: a DNS client (outside) or this program itself (own). Only an
  // own context may name its user outright ("se=").
  enum class context_origin { outside, own };

  // What a query waiting for its new subnet needs to be constructed later.
  struct query_request {
    std::uint64_t id = 0;
    olvane::meta_service_set services;
    kavrone::location location;
    std::uint64_t user_oid = 0;
    olvane::bit_vector user_tags;
    query_visitor visitor;
    query_completion completion;
  };

  void add_query(std::uint64_t id, const olvane::meta_service_set& services, const kavrone::location& location,
                 std::uint64_t user_oid, const olvane::bit_vector& user_tags, const kavrone::ip::address& client,
                 query_visitor visitor, query_completion completion) override;
  // The DNS-SD form: a query for `type` ("_ipp._tcp.") described by `context`. An unknown
  // type is answered empty at once; a query abandoned later (its subnet could not be made)
  // is answered empty after its ERROR line. `domain` is not read.
  void add_query(const std::string& type, const std::string& domain, const query_context& context,
                 query_visitor visitor, context_origin origin = context_origin::outside);
  // A query for `type` from a client at `client`, without user or location. Every query
  // gets one first answer: an empty one when its type is unknown or it is abandoned.
  void add_dns_query(const std::string& type, const kavrone::ip::address& client, query_visitor visitor);
  void modify_query_service_set(std::uint64_t id, const olvane::meta_service_set& services) override;
  // Stops the visitor's calls now; the query leaves working memory in a task posted to the
  // loop (or with the next constructed query, whichever comes first). A query still waiting
  // for its subnet is dropped and never answered.
  void terminate_query(std::uint64_t id) override;

  // Makes the query's instances, registers its visitor, runs the rules (the first answer),
  // then carries out the terminations asked for.
  void construct_query(std::uint64_t id, const olvane::meta_service_set& services, const kavrone::location& location,
                       std::uint64_t user_oid, const olvane::bit_vector& user_tags, std::uint64_t subnet_oid,
                       const olvane::bit_vector& subnet_tags, query_visitor visitor);
  // The query-entity instance, or null (CLIPS's reason logged).
  void* create_query_entity(const olvane::meta_service_set& services, std::uint64_t id, std::uint64_t user_oid,
                            std::uint64_t subnet_oid);
  // Forgets the query's visitor and unmakes its instance, then runs the rules.
  void deferred_terminate_query(std::uint64_t id);
  // IPv4: the decimal 32-bit value; IPv6: four decimal words, each followed by a blank; "".
  static std::string in_addr_to_param_str(const kavrone::ip::address& address);
  // An 11-byte context entry's big-endian double after its 3-byte key; 0.0 (logged) for any
  // other length.
  static double parse_double(std::string_view value);

  // Continuations for the subnet of a new query.
  // An existing subnet: the query gets its own location, else the subnet's; a subnet
  // without one learns the query's.
  void query_subnet_resolved(const query_request& q, const olvane::subnet& s);
  // A subnet add_dns_query created has arrived.
  void query_subnet_loaded(std::uint64_t id, const olvane::meta_service_set& services, const olvane::subnet& s,
                           query_visitor visitor);
  // A subnet add_query created has arrived.
  void query_subnet_created(const query_request& q, const olvane::subnet& s);
  // Asks the conductor to create `s`; `done` gets (status, oid, clock).
  void create_query_subnet(const olvane::subnet& s, olvane::conductor::write_callback done);
  // Asks the conductor to give `s` the location `location` unless it has one already.
  void update_subnet_location(const olvane::subnet& s, const kavrone::location& location);

  std::unordered_map<std::uint64_t, std::string> query_instances;
  // Declared before env, so that it outlives the environment whose handlers report to it.
  query_result_dispatcher dispatcher;
  std::unordered_set<std::uint64_t> termination_requests;
  // Queries waiting for their new subnet.
  std::unordered_set<std::uint64_t> awaiting_subnet;

  clips_env env;
  std::unordered_map<std::uint64_t, rule_state> rule_states;
  // Rules fired since initialisation, counted while librule.performance is on.
  std::uint64_t rules_fired = 0;
  std::uint64_t query_id_counter = 1;

private:
  // Hands the result functions to the dispatcher.
  rule_engine();
  // Where the query result dispatcher visits its queries after a run.
  void visit_changes();
  // A run on the loop for the activations a run left at the limit.
  void post_run();
  // Logs how loading the state at `at` went, and drops the state when it did not load.
  // Returns `loaded`.
  bool finish_load(std::unordered_map<std::uint64_t, rule_state>::iterator at, bool loaded);

  // Working memory changed other than by a query: facts_serial() moves on.
  static void facts_changed() noexcept;
  bool initialized_ = false;
  // Posted runs and conductor completions hold it weakly: after destroy() they do nothing.
  std::shared_ptr<rule_engine*> self_ = std::make_shared<rule_engine*>(this);
  // One run_and_dispatch(false) on the loop, as every change listener ends.
  void post_change_run();
  // What the service-updated listener does to working memory for an ordinary service.
  void service_changed(const olvane::service& previous, const olvane::service& current);
  // The master listeners' default rule for `type`, unless the type is internal, its meta
  // service is gone, inactive or marked used by now, or its rule is being created already.
  void maybe_generate_default_rule(const std::string& type);
  // The meta-service oid of each type ("_ipp._tcp.") found so far. Thousands of services
  // share a few types, and the lookup is a LIKE query over every service: made once per
  // type, not once per service made or replaced. Any change to a meta service forgets them.
  std::unordered_map<std::string, std::uint64_t> meta_oids_;
  // Types whose default rule has been asked for, unless the creation failed.
  std::unordered_set<std::string> default_rules_pending_;
  bool run_posted_ = false;
  // Queries: the subnet wait of add_query and add_dns_query, and the posted terminations.
  void await_query_subnet(std::uint64_t id, kavrone::error_t status, std::uint64_t oid,
                          std::function<void(const olvane::subnet&)> arrived,
                          std::function<void(kavrone::error_t)> abandoned);
  void carry_out_terminations();
  bool terminations_posted_ = false;
};

}  // namespace rule
