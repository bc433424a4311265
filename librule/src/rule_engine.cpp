// The rule engine: its instance, initialisation, rule loading and runs.
#include "librule/rule_engine.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/log.h"
#include "conductor_access.h"
#include "kavrone/runloop.h"
#include "libolvane/meta_service_set.h"
#include "libolvane/object.h"
#include "libolvane/statistics.h"
#include "libolvane/tag.h"
#include "libolvane/vocabulary.h"
#include "librule/base_program.h"
#include "librule/clips_text.h"
#include "librule/log_categories.h"
#include "librule/message_channel_router.h"
#include "librule/types.h"

namespace rule {

namespace {

namespace categories = rule::log::categories;

rule_engine* engine = nullptr;
// Tells a run posted by one engine from the engine made after it at the same address.
std::uint64_t generation = 0;
// What facts_serial() reports; never reset, so that no value recurs with another engine.
std::uint64_t facts = 0;

const condition_spec* leaf(const predicate_ptr& node) { return dynamic_cast<const condition_spec*>(node.get()); }

}  // namespace

rule_engine& rule_engine::instance() {
  if (engine == nullptr) {
    engine = new rule_engine();  // owned by the pointer until destroy()
    ++generation;
  }
  return *engine;
}

void rule_engine::destroy() {
  delete engine;
  engine = nullptr;
}

rule_engine::rule_engine() {
  env.set_query_results(dispatcher.sink());
  facts_changed();
}

std::uint64_t rule_engine::facts_serial() noexcept { return facts; }

void rule_engine::facts_changed() noexcept { ++facts; }

rule_engine::~rule_engine() = default;

void rule_engine::initialize() {
  if (initialized_) {
    KLOG_WARNING("rule engine initialize called again; ignored");
    return;
  }
  initialized_ = true;
  facts_changed();
  if (detail::application_type() == olvane::role::master) {
    master_initialize();
  } else {
    olvane::meta_service_set::load_vocabulary();
    load_service_types();
  }
  if (!message_channel_router::instance().attach(env)) KLOG_ERROR("add_message_router failed");
  env.increment_gc_locks();
  load_initial_constructs();
  env.reset();
  if (categories::tags.enabled() && kavrone::log::level() >= kavrone::log::info) {
    auto& tags = olvane::tag_vocabulary::instance();
    std::string text;
    for (const auto& name : tags.keys()) {
      if (!tags.known().contains(name)) continue;
      if (!text.empty()) text += ", ";
      text += name + "(" + bitset_text(tags.add(name).bits) + ")";
    }
    KLOG_CAT(categories::tags, "tag set values: %", text);
  }
  init_load_rules();
  rules_fired = 0;
  load_services();
  env.decrement_gc_locks();
  setup_change_listeners();
}

void rule_engine::load_initial_constructs() {
  const std::size_t built = build_initial_constructs(env);
  KLOG_CAT(categories::constructs, "load_initial_constructs loaded % constructs", built);
}

bool rule_engine::init_load_rules() {
  const auto expected = olvane::object::count(olvane::rule::table_name());
  const std::int64_t expected_count = expected ? expected.get() : 0;
  std::int64_t loaded = 0;
  const auto count_load = [&](const std::string& name, bool ok) {
    if (ok) {
      ++loaded;
      KLOG_CAT(categories::init_rules, "loaded rule %", name);
    } else {
      KLOG_ERROR("error loading rule % during initialize", name);
    }
  };
  // Every defrule is built before any switch is made. Building a defrule sends every
  // instance already in working memory through CLIPS's whole object pattern network, which
  // grows with each rule: with a switch made after each defrule, loading n rules costs n³
  // (at 1,000 rules, sixteen times what building them takes).
  std::vector<std::uint64_t> built;
  // Many rules share a type: each is read from the database once.
  const service_type_memo types;
  const std::size_t attempted = for_each_rule([&](std::uint64_t oid, const rule_spec& spec) {
    auto [at, inserted] = rule_states.try_emplace(oid, oid, spec);
    if (!inserted) {
      count_load(spec.name, true);
    } else if (at->second.build_rule()) {
      built.push_back(oid);
    } else {
      finish_load(at, false);
      count_load(spec.name, false);
    }
  });
  for (const auto oid : built) {
    const auto at = rule_states.find(oid);
    const std::string name = at->second.name;
    count_load(name, finish_load(at, at->second.make_switch()));
  }
  if (!expected || loaded < expected_count) {
    KLOG_ERROR("loaded % rules from database of % attempted, expected %", loaded, attempted, expected_count);
    return false;
  }
  KLOG_CAT(categories::init_rules, "loaded % rules from database", loaded);
  return true;
}

bool rule_engine::load(std::uint64_t oid, const rule_spec& spec) {
  facts_changed();
  auto [at, inserted] = rule_states.try_emplace(oid, oid, spec);
  if (!inserted) return true;
  return finish_load(at, at->second.load_rule());
}

bool rule_engine::finish_load(std::unordered_map<std::uint64_t, rule_state>::iterator at, bool loaded) {
  if (loaded) {
    KLOG_CAT(categories::update_rules, "loaded rule % ", at->second.name);
    return true;
  }
  KLOG_ERROR("error loading rule % ", at->second.name);
  rule_states.erase(at);
  return false;
}

void rule_engine::run(bool force) {
  run_statistics stats;
  const std::int64_t fired = force ? env.run(firing_limit, stats) : env.run_if_dirty(firing_limit, stats);
  if (fired >= firing_limit) {
    // The answers of this run are not complete yet.
    facts_changed();
    KLOG_WARNING("rule engine reached rule firing limit for an event; possible logic error");
    // What the limit left on the agenda is finished by a run of its own, not left waiting
    // for the next unrelated change.
    if (env.has_activations()) post_run();
  }
  if (categories::performance.enabled()) {
    rules_fired += static_cast<std::uint64_t>(fired);
    olvane::statistics::instance().set_counter("rules-fired-count", static_cast<std::int64_t>(rules_fired));
    const double seconds = stats.end_time - stats.start_time;
    const double rate = seconds > 0 ? static_cast<double>(fired) / seconds : 0;
    KLOG_CAT(categories::performance, "run: % rules fired, % microseconds, % rules/sec, % MBytes", fired,
             static_cast<std::int64_t>(seconds * 1e6), rate,
             static_cast<double>(static_cast<std::int32_t>(env.memory_used())) / 1048576.0);
  }
}

void rule_engine::run_and_dispatch(bool force) {
  run(force);
  const auto start = std::chrono::steady_clock::now();
  KLOG_CAT(categories::performance, "rule engine dispatch start");
  visit_changes();
  KLOG_CAT(categories::performance, "rule engine dispatch elapsed time % microseconds",
           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

void rule_engine::visit_changes() { dispatcher.visit_changes(termination_requests); }

void rule_engine::post_run() {
  if (run_posted_) return;
  run_posted_ = true;
  kavrone::runloop::shared().dispatch([made = generation] {
    if (engine == nullptr || generation != made) return;
    engine->run_posted_ = false;
    engine->run_and_dispatch(true);
  });
}

bool rule_engine::create_attribute(bool make, const std::string& entity, const std::string& class_name,
                                   const std::string& attribute_name, const std::string& value) {
  if (!make) return true;
  const std::string text = " ( of " + class_name + " ( entity-name [" + entity + "] ) ( attribute-name " +
                           attribute_name + " ) ( value " + value + " ) ) ";
  KLOG_CAT(categories::constructs, "generated attribute: %", text);
  if (env.make_instance(text) == nullptr) {
    KLOG_ERROR("creation of % attribute for [%] failed", attribute_name, entity);
    return false;
  }
  return true;
}

std::string rule_engine::location_string(const kavrone::location& l) {
  std::string out;
  for (double v : {l.latitude, l.longitude, l.altitude, l.size, l.horizontal_accuracy, l.vertical_accuracy}) {
    // CLIPS has no literal for NaN or infinity ("nan" reads as a symbol, and the instance
    // holding it could not be made): such a value is written as 0, no position.
    if (!std::isfinite(v)) v = 0;
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.17f", v);
    if (!out.empty()) out += ' ';
    out += buffer;
  }
  return out;
}

std::uint64_t rule_engine::next_query_id() { return query_id_counter++; }

bool rule_engine::is_default_mDNS_rule(const std::string& type, const olvane::rule& rule) {
  if (rule.name != service_type_display_name(type) + " (mDNS)") return false;
  const rule_spec spec(rule);
  const auto* root = dynamic_cast<const compound_condition_spec*>(spec.condition.get());
  if (root == nullptr || root->operands.size() != 2) return false;
  const auto* type_leaf = leaf(root->operands[0]);
  const auto* tag_leaf = leaf(root->operands[1]);
  return type_leaf != nullptr && tag_leaf != nullptr && type_leaf->subject == subject::service_type &&
         type_leaf->op == op::equal_to && type_leaf->parameter_value == type && tag_leaf->subject == subject::query_tags &&
         tag_leaf->op == op::equal_to && tag_leaf->parameter_value == olvane::tag::mDNS_subnet_tag().value;
}

const std::vector<condition_template>& rule_engine::condition_templates() { return condition_definition::templates(); }

std::size_t rule_engine::for_each_rule(const std::function<void(std::uint64_t, const rule_spec&)>& f) {
  const auto visited = olvane::object::for_each<olvane::rule>([&](const olvane::rule& r) { f(r.oid, rule_spec(r)); });
  if (visited.failed()) KLOG_ERROR("reading the rules failed: %", visited.error);
  return visited.delivered;
}

}  // namespace rule
