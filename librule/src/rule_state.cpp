// Rule states: one administrator rule's defrule and switch in CLIPS.
#include "librule/rule_state.h"

#include <sstream>
#include <utility>

#include "kavrone/log.h"
#include "librule/log_categories.h"
#include "librule/rule_engine.h"

namespace rule {

namespace {

namespace categories = rule::log::categories;

clips_env& env() { return rule_engine::instance().env; }

}  // namespace

rule_state::rule_state(std::uint64_t oid_, const olvane::rule& rule, std::uint64_t revision_)
    : rule_state(oid_, rule_spec(rule), revision_) {}

rule_state::rule_state(std::uint64_t oid_, const rule_spec& spec, std::uint64_t revision_)
    : rule_spec(spec), oid(oid_), revision(revision_) {
  make_rule_id();
  generate_text();
}

void rule_state::make_rule_id() { rule_id = clips_name + "_" + std::to_string(oid) + "_" + std::to_string(revision); }

void rule_state::generate_text() {
  std::ostringstream out;
  text = generate(out, rule_id) ? out.str() : std::string();
}

bool rule_state::load_rule() { return build_rule() && make_switch(); }

bool rule_state::build_rule() {
  loaded = true;
  KLOG_CAT(categories::update_rules, "loading rule %", name);
  KLOG_CAT(categories::constructs, "rule text: %", text);
  // A switch without its defrule would only stand in working memory; the rule is not loaded.
  if (text.empty() || !env().build(text)) {
    KLOG_ERROR("error loading rule %", name);
    loaded = false;
  }
  return loaded;
}

bool rule_state::make_switch() {
  const std::string instance = " ( [" + rule_id + "] of rule-switch ( active " + (enabled ? " TRUE )) " : " FALSE )) ");
  if (env().make_instance(instance) != nullptr) {
    KLOG_CAT(categories::constructs, "created switch instance for rule %: %", name, instance);
  } else {
    KLOG_ERROR("create switch instance for rule % failed", name);
    env().undefrule(rule_id);
    loaded = false;
  }
  return loaded;
}

void rule_state::toggle_enabled() {
  const char* from = enabled ? "TRUE" : "FALSE";
  const char* to = enabled ? "FALSE" : "TRUE";
  KLOG_CAT(categories::update_rules, "rule %(%) toggle enabled state from % to %", name, rule_id, from, to);
  if (env().send_message(rule_id, "put-active", to)) {
    enabled = !enabled;
  } else {
    KLOG_ERROR("send_message failed: name %, msg %, param %", rule_id, "put-active", to);
  }
}

void rule_state::unload_rule() { unload_rule(name, rule_id); }

void rule_state::unload_rule(const std::string& name, const std::string& rule_id) {
  env().send_message(rule_id, "put-active", "ZOMBIE");
  if (env().undefrule(rule_id)) {
    KLOG_CAT(categories::update_rules, "rule % unloaded", name);
  } else {
    KLOG_ERROR("unload rule % failed", name);
  }
}

bool rule_state::update_rule(const rule_spec& next) {
  if (next == static_cast<const rule_spec&>(*this)) {
    KLOG_CAT(categories::update_rules, "update for rule % ignored, no change", name);
    return true;
  }
  if (only_enabled_differs(next)) {
    KLOG_CAT(categories::update_rules, "updating rule %, toggling state from %", name,
             enabled ? "active to inactive" : "inactive to active");
    toggle_enabled();
    return true;
  }
  KLOG_CAT(categories::update_rules, "updating rule %, before update: %", name, text);
  rule_state previous = *this;
  static_cast<rule_spec&>(*this) = next;
  ++revision;
  make_rule_id();
  generate_text();
  if (!load_rule()) {
    KLOG_ERROR("updating rule %, load rule failed", name);
    // The previous revision never stopped running: the state goes back to it, so that later
    // toggles, updates and deletes reach the rule that is in CLIPS.
    *this = std::move(previous);
    return false;
  }
  // The new revision's proposals are made while the previous revision's still stand, so
  // that a service both allow is never withdrawn.
  if (enabled) rule_engine::instance().run(false);
  unload_rule(previous.name, previous.rule_id);
  KLOG_CAT(categories::update_rules, "updating rule %", name);
  KLOG_CAT(categories::constructs, "rule % after update: %", name, text);
  return true;
}

}  // namespace rule
