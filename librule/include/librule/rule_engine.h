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
// Working memory (services, users, subnets and their listeners) and queries are added to it
// by their own sources; initialize leaves their steps to them.
//
// Everything runs on the run-loop thread; nothing locks.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libolvane/rule.h"
#include "librule/condition_definition.h"
#include "librule/rule_engine_linkage.h"
#include "librule/rule_spec.h"
#include "librule/rule_state.h"

namespace rule {

class rule_engine {
public:
  // Firings of one run.
  static constexpr std::int64_t firing_limit = 10'000;

  // The engine, made on first use; nothing is loaded then.
  static rule_engine& instance();
  // Deletes the engine; the next instance() makes a fresh one. Runs it posted are dropped.
  static void destroy();

  virtual ~rule_engine();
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
  virtual std::uint64_t next_query_id();

  // Whether `rule` is, unchanged, the generated multicast-DNS rule of `type` (with its
  // trailing dot): named "<display name> (mDNS)", with exactly the two conditions type equal
  // to `type`, then query tags equal to "subnet:224.0.0.251".
  static bool is_default_mDNS_rule(const std::string& type, const olvane::rule& rule);
  // The condition templates the master stores for the web application.
  static const std::vector<condition_template>& condition_templates();
  // Every stored rule as (oid, condition tree); the number of rows visited.
  static std::size_t for_each_rule(const std::function<void(std::uint64_t, const rule_spec&)>& f);

  clips_env env;
  std::unordered_map<std::uint64_t, rule_state> rule_states;
  // Rules fired since initialisation, counted while librule.performance is on.
  std::uint64_t rules_fired = 0;
  std::uint64_t query_id_counter = 1;

private:
  rule_engine() = default;
  // Where the query result dispatcher visits its queries after a run.
  void visit_changes();
  // A run on the loop for the activations a run left at the limit.
  void post_run();
  // Logs how loading the state at `at` went, and drops the state when it did not load.
  // Returns `loaded`.
  bool finish_load(std::unordered_map<std::uint64_t, rule_state>::iterator at, bool loaded);

  bool initialized_ = false;
  bool run_posted_ = false;
};

}  // namespace rule
