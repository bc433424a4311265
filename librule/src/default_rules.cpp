// Stored default rules: what the master generates for the service types and groups that no
// rule covers, and the multicast-DNS block rule of a type.
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "conductor_access.h"
#include "kavrone/log.h"
#include "libolvane/meta_service_set.h"
#include "libolvane/service.h"
#include "libolvane/service_type.h"
#include "libolvane/tag.h"
#include "librule/log_categories.h"
#include "librule/rule_engine.h"
#include "librule/types.h"

namespace rule {

namespace {

namespace categories = rule::log::categories;
using olvane::service;

// Meta services are named by the type with its trailing dot; a rule may name it without.
std::string dotted(std::string type) {
  // back() on an empty string is undefined, so emptiness is tested first. "_ipp._tcp" becomes
  // "_ipp._tcp.", while a name that already ends in a dot is returned unchanged.
  if (!type.empty() && type.back() != '.') type += '.';
  return type;
}

// A generated rule: one "and" over `conditions`, enabled.
rule_spec make_spec(std::string name, std::vector<predicate_ptr> conditions, std::uint16_t action) {
  auto root = std::make_shared<compound_condition_spec>(compound_condition_spec::logical_and, std::move(conditions));
  return rule_spec(std::move(name), std::move(root), action, true);
}

// Builds one equality test. make_spec joins such leaves under its "and", so a rule with a single
// condition still has a compound root.
predicate_ptr leaf(std::uint16_t subject, std::string value) {
  return std::make_shared<condition_spec>(subject, op::equal_to, std::move(value));
}

void log_generated(const char* heading, const rule_spec& spec) {
  // Rendering the rule is skipped unless the category is enabled.
  if (!categories::rules.enabled()) return;
  std::ostringstream text;
  spec.generate(text, "");
  KLOG_CAT(categories::rules, heading, text.str());
}

// Asks the conductor to create the rule object of `spec`; `done` receives the status.
void create_rule(const rule_spec& spec, std::function<void(kavrone::error_t)> done) {
  olvane::rule stored(spec.name);
  spec.to_any(stored.attributes);
  // The record is captured by value because the getter may run after this function has returned
  // and `spec` is gone.
  detail::with_conductor([record = stored.to_any(), done = std::move(done)](olvane::conductor& c,
                                                                            const olvane::auth_token& t) {
    c.create_object(t, record,
                    [done](kavrone::error_t status, const std::uint64_t&, const std::uint64_t&) { done(status); });
  });
}

}  // namespace

// The steps run in order: the sweep over stored rules and meta services is finished before the
// change listeners are set up. The sweep's create requests may still be under way then, which is
// why the pending set exists.
void rule_engine::master_initialize() {
  olvane::meta_service_set::load_vocabulary();
  load_service_types();
  generate_default_rules();
  setup_master_change_listeners();
}

// Sorts the stored types into covered and uncovered, then fills the gaps. Rules come first, then
// the used_in_rule marks on meta services, then group rules, and last a rule for each type still
// uncovered. The group step must precede the type step, because a new group rule takes its types
// out of `uncovered`.
void rule_engine::generate_default_rules() {
  std::set<std::string> covered;
  std::set<std::string> uncovered;
  std::set<int> covered_groups;

  // Brings the mark in line with a rule that already exists, for example when the rule was stored
  // but its type never got marked. The flag is tested first, so a type already marked is not
  // marked again.
  const auto mark_unmarked = [this](const std::string& type) {
    bool found = false;
    service::select_by_name_and_type(type, service::meta_service_type(), [&](const service& meta) {
      found = true;
      if (!meta["used_in_rule"].to_bool()) mark_meta_service_used(meta);
    });
    if (!found) KLOG_ERROR("meta service object for type % not found", type);
  };

  for_each_rule([&](std::uint64_t, const rule_spec& spec) {
    int group = 0;
    if (spec.get_service_group(group)) {
      covered_groups.insert(group);
      // A rule for any group covers the whole media sharing list, whichever group it names.
      for (const auto& type : service_group::media_sharing_types().types()) {
        covered.insert(type);
        mark_unmarked(type);
      }
      return;
    }
    std::string type;
    if (!spec.get_service_type(type)) {
      KLOG_ERROR("malformed rule % does not specify any service type", spec.name);
      return;
    }
    // `covered` is compared with meta.name, which ends in a dot. Without this, a rule for
    // "_ipp._tcp" would leave "_ipp._tcp." uncovered and a second rule would be generated.
    type = dotted(std::move(type));
    covered.insert(type);
    mark_unmarked(type);
  });

  service::select_by_type(service::meta_service_type(), [&](const service& meta) {
    if (covered.count(meta.name) != 0) return;
    // A marked type counts as covered even if no stored rule names it, so a type whose rule has
    // since been removed does not get a new default here.
    if (meta["used_in_rule"].to_bool()) {
      covered.insert(meta.name);
    } else {
      uncovered.insert(meta.name);
    }
  });

  for (const int group : service_group::groups()) {
    if (covered_groups.count(group) != 0) continue;
    const auto types = service_group::media_sharing_types().types();
    // One covered media type is enough to suppress the group rule. Because a generated group rule
    // puts the same types into `covered`, later groups in this loop are skipped too, as long as
    // the list is not empty.
    bool any_covered = false;
    for (const auto& type : types) any_covered = any_covered || covered.count(type) != 0;
    if (any_covered) continue;
    generate_service_group_rule(group);
    for (const auto& type : types) {
      // Keeps the per-type loop below from adding single rules beside the group rule.
      uncovered.erase(type);
      covered.insert(type);
    }
  }

  const auto& internal = olvane::service_types::internal_types();
  KLOG_CAT(categories::rules, "internal metatypes size: %", internal.size());
  for (const auto& type : internal) KLOG_CAT(categories::rules, "internal metatype: %", type.to_string(true));

  for (const auto& type : uncovered) {
    KLOG_CAT(categories::rules, " testing % to see if it is an internal metatype, count %", type,
             olvane::service_types::is_internal_type(dns::dname(type)) ? 1 : 0);
    if (olvane::service_types::is_internal_type(dns::dname(type))) continue;
    // Stays false when no meta service object of this name is found.
    bool usable = false;
    service::select_by_name_and_type(type, service::meta_service_type(),
                                     [&](const service& meta) { usable = meta.status == 0; });
    // A type whose meta service is not active gets its rule from the master listeners
    // when it becomes active.
    if (usable) generate_default_service_type_rule(type);
  }
}

void rule_engine::maybe_generate_default_rule(const std::string& type) {
  // The event that asked for it may be older than the database: a meta service stored
  // before the engine started announces itself after generate_default_rules covered it.
  if (olvane::service_types::is_internal_type(dns::dname(type)) || default_rules_pending_.count(type) != 0) return;
  // The pending test above closes the gap between asking for a rule and the mark being stored.
  // After that, the object itself decides: it must exist, have status 0 and be unmarked.
  bool usable = false;
  service::select_by_name_and_type(type, service::meta_service_type(), [&](const service& meta) {
    usable = meta.status == 0 && !meta["used_in_rule"].to_bool();
  });
  if (usable) generate_default_service_type_rule(type);
}

bool rule_engine::generate_default_service_type_rule(const std::string& type) {
  KLOG_CAT(categories::rules, "generating default service type rule for %", type);
  // Entered before the request goes out, so that an event arriving before the reply does not ask
  // for the same rule again.
  default_rules_pending_.insert(type);
  const rule_spec spec = make_spec(service_type_display_name(type), {leaf(subject::service_type, type)}, action::advertise);
  log_generated("generated default rule:\n%", spec);
  // The reply may come after the engine is destroyed. lock() then fails and the outcome is logged
  // without touching the engine.
  std::weak_ptr<rule_engine*> weak = self_;
  create_rule(spec, [weak, type, name = spec.name](kavrone::error_t status) {
    if (status == kavrone::error_t::ok) {
      KLOG_CAT(categories::rules, "default rule % created", name);
    } else if (status == kavrone::error_t::already_exists) {
      KLOG_CAT(categories::rules, "default rule % exists already", name);
    } else {
      // The type stays unmarked, so that the next start (or activation) tries again.
      KLOG_ERROR("default rule % create failed, status %", name, status);
      if (auto self = weak.lock()) (*self)->default_rules_pending_.erase(type);
      return;
    }
    if (auto self = weak.lock()) (*self)->mark_meta_service_used(type);
  });
  return true;
}

bool rule_engine::generate_mDNS_rule(const std::string& type) {
  // Both leaves sit under one "and", so the block applies to queries for this type that also carry
  // the mDNS subnet tag. The name suffix keeps the rule apart from the type's default rule, which
  // uses the bare display name.
  const rule_spec spec =
      make_spec(service_type_display_name(type) + " (mDNS)",
                {leaf(subject::service_type, type), leaf(subject::query_tags, olvane::tag::mDNS_subnet_tag().value)},
                action::block);
  log_generated("generated default rule:\n%", spec);
  create_rule(spec, [name = spec.name](kavrone::error_t status) {
    if (status == kavrone::error_t::ok) {
      KLOG_CAT(categories::rules, "default rule % created", name);
    } else {
      KLOG_ERROR("default rule % create failed", name);
    }
  });
  return true;
}

bool rule_engine::generate_service_group_rule(int group) {
  const std::string name = service_group::name_of(group);
  // The group's name serves both as the rule's name and as the value its condition compares with.
  const rule_spec spec = make_spec(name, {leaf(subject::service_group, name)}, action::advertise);
  log_generated("generated default service group rule:\n%", spec);
  // The group's types are covered from now on, as a type with a rule of its own is.
  const auto types = service_group::media_sharing_types().types();
  default_rules_pending_.insert(types.begin(), types.end());
  std::weak_ptr<rule_engine*> weak = self_;
  // `types` is captured so that the reply handles the same list that was made pending above.
  create_rule(spec, [weak, name, types](kavrone::error_t status) {
    auto self = weak.lock();
    if (status == kavrone::error_t::ok || status == kavrone::error_t::already_exists) {
      KLOG_CAT(categories::rules, "default rule % created", name);
      if (self) {
        for (const auto& type : types) (*self)->mark_meta_service_used(type);
      }
    } else {
      KLOG_ERROR("default rule % create failed, status %", name, status);
      if (self) {
        // After a failure each type leaves the pending set, so a later activation can ask for a
        // rule of its own.
        for (const auto& type : types) (*self)->default_rules_pending_.erase(type);
      }
    }
  });
  return true;
}

}  // namespace rule
