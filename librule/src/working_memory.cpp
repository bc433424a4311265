// Working memory: services, user and subnet tags, stored rules and meta services kept in
// step with the object database through the change listeners.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conductor_access.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/expression.h"
#include "libolvane/meta_service_set.h"
#include "libolvane/vocabulary.h"
#include "librule/clips_text.h"
#include "librule/log_categories.h"
#include "librule/rule_engine.h"

namespace rule {

namespace detail {

// True means that the operation was handed to the application, not that it succeeded; its outcome
// has to be reported from inside the operation. The cast gives null both when there is no shared
// application and when it is of another class.
bool with_conductor(olvane::application::getter operation) {
  auto* app = dynamic_cast<olvane::application*>(kavrone::application::shared);
  if (app == nullptr) {
    KLOG_ERROR("no application to reach the conductor");
    return false;
  }
  app->get(std::move(operation));
  return true;
}

olvane::application_type_t application_type() {
  const auto* app = dynamic_cast<const olvane::application*>(kavrone::application::shared);
  return app == nullptr ? olvane::role::unknown : app->type();
}

}  // namespace detail

namespace {

namespace categories = rule::log::categories;
using olvane::service;

// Meta services are service records that stand for a service type: their name is the type's name.
// They get no service-entity of their own here, so the loader and the listeners test for them
// first.
bool is_meta(const service& s) { return s.type == service::meta_service_type(); }

// A tag set as wide as the vocabulary, so that an object without tags still writes its
// words (" 0") and every set of one run has the same length.
std::string tag_text(const olvane::bit_vector& tags) {
  return bitset_text(olvane::tag_vocabulary::instance().make_set() | tags);
}

// A set's words as CLIPS reads bitset_text: every position up to size(), zero or not.
std::vector<std::int64_t> words_of(const olvane::bit_vector& set) {
  std::vector<std::int64_t> out(set.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int64_t>(set.word_at(i));
  return out;
}

// The six numbers of location_string as CLIPS reads them from that text (the same rounding,
// no NaN or infinity). Most services have no position: zeros need no text.
std::array<double, 6> location_fields(const kavrone::location& l) {
  std::array<double, 6> out{};
  // Minus zero compares equal to zero, so the sign is tested too: -0.0 takes the way through the
  // text and gets whatever that text says. NaN fails the comparison and goes the same way.
  const auto zero = [](double v) { return v == 0 && !std::signbit(v); };
  if (zero(l.latitude) && zero(l.longitude) && zero(l.altitude) && zero(l.size) && zero(l.horizontal_accuracy) &&
      zero(l.vertical_accuracy)) {
    return out;
  }
  const std::string text = rule::rule_engine::location_string(l);
  const char* at = text.c_str();
  // strtod skips leading blanks and leaves end just past the number it read, so each pass starts
  // where the last one stopped: "1.5 2" gives 1.5, then 2. Where no number can be read it returns
  // 0 and does not advance, which leaves the remaining fields 0.
  for (auto& v : out) {
    char* end = nullptr;
    v = std::strtod(at, &end);
    at = end;
  }
  return out;
}

// Logs a listener's duration when librule.performance is on.
class listener_timer {
public:
  // The pointer is kept, not the characters, so what must outlive the timer; the listeners pass
  // literals. The clock is read only when the category is on.
  explicit listener_timer(const char* what) : what_(what) {
    if (categories::performance.enabled()) start_ = std::chrono::steady_clock::now();
  }
  ~listener_timer() {
    // If the category was switched on while the listener ran, start_ still has its default value
    // and there is no duration to log.
    if (!categories::performance.enabled() || start_ == std::chrono::steady_clock::time_point{}) return;
    KLOG_CAT(categories::performance, "% listener: % microseconds", what_,
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
  }
  // A copy would log the same listener a second time when it is destroyed.
  listener_timer(const listener_timer&) = delete;
  listener_timer& operator=(const listener_timer&) = delete;

private:
  const char* what_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace

// Listeners change working memory and leave the firing of rules to this posted task. The task
// holds a weak pointer, so it does nothing if the engine's self_ has gone by the time it runs.
void rule_engine::post_change_run() {
  std::weak_ptr<rule_engine*> weak = self_;
  kavrone::runloop::shared().dispatch([weak] {
    if (auto self = weak.lock()) (*self)->run_and_dispatch(false);
  });
}

// Resolves the service's type to the oid of its meta service, checks the values, then makes the
// entity and its tag attribute. The refusals before the first make_instance leave working memory
// as it was. Callers in these listeners and loaders come here only for services with status 0.
bool rule_engine::make_service_instance(const service& s) {
  const std::string type = s.type.to_string(true);
  std::uint64_t id = 0;
  if (const auto memo = meta_oids_.find(type); memo != meta_oids_.end()) {
    id = memo->second;
  } else {
    const auto found = service::find_oid(service::meta_service_type(), type);
    id = found ? found.get() : 0;
    // A failed lookup is not remembered, so a type whose meta service appears later is found then.
    // The service listeners empty this map whenever a meta service is created, updated or deleted.
    if (found) meta_oids_.emplace(type, id);
  }
  if (id == 0 || !olvane::meta_service_set::contains(id)) {
    KLOG_ERROR("service % has unknown type -- % is not a valid service type name", s.name, type);
    return false;
  }
  const olvane::meta_service_set types(id);
  // Rules select services by intersecting type sets. An empty set would match no rule, and one
  // with two bits would match rules written for another type.
  if (const auto count = types.bits().count(); count != 1) {
    KLOG_ERROR("meta service set for type % has cardinality %; should be 1", type, count);
    return false;
  }
  // The name is the one value here that comes from outside (a discovered printer, a
  // plug-in); it is put as it is, but a name that CLIPS could not read back from text is
  // refused, as it always was.
  if (!clips_string_literal(s.name)) {
    KLOG_ERROR("service % (oid %) has a name CLIPS cannot carry", type, s.oid);
    return false;
  }
  KLOG_CAT(categories::service, "making service instance: %.% - [%]", s.name, type, s.oid);
  // The service and its tag attribute are put together without the parser and enter pattern
  // matching once, complete: what make-instance of their text did, with the attribute's init
  // handler (the entity lists its attribute) done here.
  const std::string name = std::to_string(s.oid);
  // The attribute's name is drawn before either instance exists, because the entity lists the
  // attribute and the attribute names the entity.
  const std::string tags_name = env.new_instance_name();
  const std::vector<std::int64_t> type_words = words_of(types.bits());
  const std::vector<std::int64_t> tag_words = words_of(olvane::tag_vocabulary::instance().make_set() | s.tags);
  const std::array<double, 6> location = location_fields(s.location());
  using slot = clips_env::slot_value;
  using kind = slot::kind;
  const std::string attributes[] = {tags_name};
  // The instance is named by the oid in decimal, which is how the other methods find it again: oid
  // 42 becomes instance [42]. Generated rules match status-ok TRUE and service-type-set, and pass
  // service-oid and service-name on in a proposal.
  const slot service_slots[] = {
      {.slot = "attributes", .type = kind::instance_names, .names = attributes},
      {.slot = "service-type", .type = kind::string, .text = ""},
      {.slot = "service-type-set", .type = kind::integers, .integers = type_words},
      {.slot = "service-name", .type = kind::string, .text = s.name},
      {.slot = "service-oid", .type = kind::integer, .integer = static_cast<std::int64_t>(s.oid)},
      {.slot = "status-ok", .type = kind::symbol, .text = s.status == 0 ? "TRUE" : "FALSE"},
      {.slot = "service-loc", .type = kind::floats, .floats = location},
  };
  // update_service_tags later finds this instance by its attribute-name, service-tags, so the two
  // spellings must agree.
  const slot tag_slots[] = {
      {.slot = "entity-name", .type = kind::instance_name, .text = name},
      {.slot = "attribute-name", .type = kind::symbol, .text = "service-tags"},
      {.slot = "value", .type = kind::integers, .integers = tag_words},
  };
  KLOG_CAT(categories::tags, "tag set value for service oid %: (%)", s.oid, tag_text(s.tags));
  // The hold lasts until the function returns, by the failure paths too. It must come before the
  // first make_instance, or the entity would be matched once without its tags and again with them.
  const clips_env::matching_hold together(env);
  void* instance = env.make_instance("service-entity", name, service_slots);
  if (instance == nullptr) {
    KLOG_ERROR("service instance could not be constructed in clips memory for '%'", s.name);
    return false;
  }
  // When this fails the entity stays in working memory with an empty attribute list, although the
  // result is false.
  if (env.make_instance("enum-set-attribute", tags_name, tag_slots) == nullptr) {
    KLOG_ERROR("create service-tags attribute failed for %", s.name);
    // The entity must not list an attribute that is not there.
    env.put_slot(instance, {.slot = "attributes", .type = kind::instance_names});
    return false;
  }
  return true;
}

// With report false a missing instance counts as success. The listeners use it so, because a
// service that has not been active since loading has no instance to remove.
bool rule_engine::unmake_service_instance(const service& s, bool report) {
  void* instance = env.find_instance(std::to_string(s.oid));
  if (instance != nullptr) return env.unmake_instance(instance);
  if (!report) return true;
  KLOG_ERROR("expected service instance % not found in working memory", s.name);
  return false;
}

// With only an oid to go by, a missing instance is an error here, unlike in the overload above
// when report is false.
bool rule_engine::unmake_service_instance(std::uint64_t oid) {
  KLOG_CAT(categories::service, "removing service [%] from working memory", oid);
  void* instance = env.find_instance(std::to_string(oid));
  if (instance == nullptr) {
    KLOG_ERROR("expected service instance oid % not found in working memory", oid);
    return false;
  }
  return env.unmake_instance(instance);
}

// Goes from the oid to the entity, from there to its service-tags attribute, and writes the value
// slot. It needs an existing instance, so the callers use it for active services or right after
// one is made active again. True also covers the case where nothing had to be written.
bool rule_engine::update_service_tags(const service& s) {
  const std::string type = s.type.to_string(true);
  void* instance = env.find_instance(std::to_string(s.oid));
  if (instance == nullptr) {
    KLOG_ERROR("working memory instance for service %,%(%) not found", s.name, type, s.oid);
    return false;
  }
  // Put straight into the service's tag attribute, as the update rule would put it: only a
  // value that differs is written (CLIPS matches a written slot afresh even when it stays).
  void* attribute = env.find_attribute(instance, "service-tags");
  if (attribute == nullptr) {
    KLOG_ERROR("service-tags attribute for service %,%(%) not found", s.name, type, s.oid);
    return false;
  }
  // Widened to the vocabulary just as make_service_instance does it, so that unchanged tags give
  // the same words while the vocabulary keeps its width.
  const std::vector<std::int64_t> words = words_of(olvane::tag_vocabulary::instance().make_set() | s.tags);
  KLOG_CAT(categories::update, "service tags for %,%(%): (%)", s.name, type, s.oid, tag_text(s.tags));
  if (env.slot_equals(attribute, "value", words)) return true;
  if (!env.put_slot(attribute, {.slot = "value", .type = clips_env::slot_value::kind::integers, .integers = words})) {
    KLOG_ERROR("tag update for service %,%(%) refused", s.name, type, s.oid);
    return false;
  }
  KLOG_CAT(categories::update, "service tags updated for %,%(%)", s.name, type, s.oid);
  return true;
}

// Makes an update object and leaves it to the rules in CLIPS to apply it, so the new tags count
// only after the engine has run. For user 7 with the single tag word 5 the text ends in "(
// user-oid 7 ) ( attribute-name user-tags ) ( value 5 ) )"; the blank before 5 comes from
// tag_text.
bool rule_engine::update_user_tags(const olvane::user& u) {
  const std::string text = " ( of enum-set-user-attribute-update ( user-oid " + std::to_string(u.oid) +
                           " ) ( attribute-name user-tags ) ( value" + tag_text(u.tags) + " ) ) ";
  KLOG_CAT(categories::update, "make user tags attribute update instance: %", text);
  if (env.make_instance(text) == nullptr) {
    KLOG_ERROR("attribute update object creation for user %(%) tags failed", u.name(), u.oid);
    return false;
  }
  KLOG_CAT(categories::update, "attribute update object created for user %(%) tags", u.name(), u.oid);
  return true;
}

// Works as update_user_tags does: true says that the update object exists, and the next run
// applies it. The subnet is identified by its oid; the address serves the log.
bool rule_engine::update_subnet_tags(const olvane::subnet& s) {
  const std::string text = " ( of enum-set-subnet-attribute-update ( subnet-oid " + std::to_string(s.oid) +
                           " ) ( attribute-name subnet-tags ) ( value" + tag_text(s.tags) + " ) ) ";
  KLOG_CAT(categories::update, "make tags attribute update instance: %", text);
  if (env.make_instance(text) == nullptr) {
    KLOG_ERROR("attribute update object creation failed for subnet tags attribute, subnet: %", s.address().to_string());
    return false;
  }
  KLOG_CAT(categories::update, "attribute update object created for subnet tags attribute, subnet: %",
           s.address().to_string());
  return true;
}

// A service that was inactive when the engine loaded has no instance yet, so it is made now, with
// its current tags. Otherwise the kept instance is switched back on and its tags are caught up.
bool rule_engine::activate_service(const service& s) {
  const std::string name = std::to_string(s.oid);
  void* instance = env.find_instance(name);
  if (instance == nullptr) return make_service_instance(s);
  put_status(instance, true);
  // Tag changes that arrived while the service was inactive were not applied to its
  // instance; without this a service tagged "do not advertise" while inactive would be
  // advertised again when it comes back.
  return update_service_tags(s);
}

// The entity stays, with status-ok FALSE. Generated rules hold status-ok TRUE in their logical
// part, so CLIPS withdraws the proposals that rest on this service at once, and activate_service
// can later reuse the instance. False means there was no instance.
bool rule_engine::deactivate_service(std::uint64_t oid) {
  void* instance = env.find_instance(std::to_string(oid));
  if (instance == nullptr) return false;
  put_status(instance, false);
  return true;
}

// The status slot put as the put-status-ok message would, without reading its argument text.
void rule_engine::put_status(void* instance, bool ok) {
  env.put_slot(instance, {.slot = "status-ok", .type = clips_env::slot_value::kind::symbol, .text = ok ? "TRUE" : "FALSE"});
}

void rule_engine::load_services() {
  std::size_t loaded = 0;
  const auto visited = olvane::object::for_each<service>([&](const service& s) {
    KLOG_CAT(categories::init_services, "found service %, type:%, oid: % status:%", s.name, s.type.to_string(true),
             s.oid, s.status);
    // Inactive services are left out; activate_service makes their instance when their status
    // becomes 0.
    if (is_meta(s) || s.status != 0) return;
    // A service that cannot be made is logged and the loop goes on with the next.
    if (make_service_instance(s)) {
      ++loaded;
      KLOG_CAT(categories::init_services, "loaded service %, type: %, oid: %", s.name, s.type.to_string(true), s.oid);
    } else {
      KLOG_ERROR("make_service_instance failed for %, type %", s.name, s.type.to_string(true));
    }
  });
  if (visited.failed()) KLOG_ERROR("reading the services failed: %", visited.error);
  KLOG_CAT(categories::init_services, "loaded % service objects", loaded);
}

// Reads the meta services for the log and changes nothing in working memory.
void rule_engine::load_service_types() {
  const auto visited = service::select_by_type(service::meta_service_type(), [](const service& s) {
    KLOG_CAT(categories::init_metatypes, "found service type %, status:%", s.name, s.status);
    if (s["used_in_rule"].to_bool()) {
      KLOG_CAT(categories::init_metatypes, "service type % has been used in rules", s.name);
    } else {
      KLOG_CAT(categories::init_metatypes, "service type % has not been used in rules", s.name);
    }
  });
  if (visited.failed()) KLOG_ERROR("reading the service types failed: %", visited.error);
}

void rule_engine::mark_meta_service_used(const std::string& type) {
  bool found = false;
  // The callback writes to a local by reference, and found is read right after the call, so this
  // relies on the selection being finished when it returns.
  service::select_by_name_and_type(type, service::meta_service_type(), [&](const service& meta) {
    found = true;
    mark_meta_service_used(meta);
  });
  if (!found) KLOG_ERROR("meta service object for type % not found", type);
}

void rule_engine::mark_meta_service_used(const service& meta) {
  // The record and the name are copied into the closure, since the operation may run after the
  // caller's meta has gone; the completion callback takes its own copy of the name for the same
  // reason.
  detail::with_conductor([record = meta.to_any(), name = meta.name](olvane::conductor& c, const olvane::auth_token& t) {
    olvane::expression e;
    // A constant true as the condition makes the update unconditional.
    const kavrone::any always = e.constant(true);
    const kavrone::any mark = e.key("used_in_rule").assign(kavrone::any(true));
    c.update_object(t, record, always, mark, [name](kavrone::error_t status, const std::uint64_t&, const std::uint64_t&) {
      if (status == kavrone::error_t::ok) {
        KLOG_CAT(categories::update, "meta-service % marked used", name);
      } else {
        KLOG_ERROR("marking meta-service % used failed, status %", name, status);
      }
    });
  });
}

// The listeners share one order: facts_changed first, then the change to working memory, then a
// posted run. The timers therefore measure the listener's own work and not the posted run. The
// handles are kept in members of the engine.
void rule_engine::setup_change_listeners() {
  // A new user puts nothing into working memory here, so no run is posted.
  user_created_handle = olvane::listen_create<olvane::user>([](const olvane::user& u) {
    facts_changed();
    KLOG_CAT(categories::update, "inserting user %", u.name());
  });

  user_updated_handle = olvane::listen_update<olvane::user>([this](const olvane::user& previous,
                                                                   const olvane::user& current) {
    facts_changed();
    const listener_timer timer("user updated");
    // Tags are the one part of a user that is carried over here; any other change still leads to a
    // run.
    if (!(previous.tags == current.tags)) {
      KLOG_CAT(categories::update, "tags changed for user %(%)", current.name(), current.oid);
      if (!update_user_tags(current)) KLOG_ERROR("tag update for user %(%) failed", current.name(), current.oid);
    }
    post_change_run();
  });

  rule_created_handle = olvane::listen_create<olvane::rule>([this](const olvane::rule& r) {
    facts_changed();
    const listener_timer timer("rule created");
    KLOG_CAT(categories::update_rules, "rule create event, rule: %", r.to_any());
    if (!load(r.oid, rule_spec(r))) KLOG_ERROR("load rule % failed", r.name);
    post_change_run();
  });

  // The previous record is not needed: update_rule compares the new spec with the one held in the
  // rule's state.
  rule_updated_handle = olvane::listen_update<olvane::rule>([this](const olvane::rule&, const olvane::rule& current) {
    facts_changed();
    const listener_timer timer("rule updated");
    KLOG_CAT(categories::update_rules, "rule update start");
    const rule_spec spec(current);
    if (auto state = rule_states.find(current.oid); state != rule_states.end()) {
      // A spec without changes is ignored, a change of enabled alone flips the switch, and
      // anything else loads a new revision before the old one is unloaded. If the new one fails to
      // load, the state stays with the old one, so the entry in rule_states remains usable.
      state->second.update_rule(spec);
    } else {
      // A rule that failed to load has no state; an edit is its chance to load.
      KLOG_CAT(categories::update_rules, "rule % has no state in the rule state map; loading it", current.name);
      if (!load(current.oid, spec)) KLOG_ERROR("load rule % failed", current.name);
    }
    post_change_run();
  });

  rule_deleted_handle = olvane::listen_delete<olvane::rule>([this](const olvane::rule& r) {
    facts_changed();
    const listener_timer timer("rule deleted");
    if (auto state = rule_states.find(r.oid); state != rule_states.end()) {
      // The switch goes to FALSE before the defrule is removed, which takes away the support of
      // what the rule proposed. The test matters because toggling a disabled rule would switch it
      // on.
      if (state->second.enabled) state->second.toggle_enabled();
      state->second.unload_rule();
      rule_states.erase(state);
      KLOG_CAT(categories::update_rules, "rule % removed", r.name);
    } else {
      KLOG_ERROR("could not find state for rule % in rule state map", r.name);
    }
    post_change_run();
  });

  service_created_handle = olvane::listen_create<service>([this](const service& s) {
    facts_changed();
    const listener_timer timer("service created");
    if (is_meta(s)) meta_oids_.clear();
    // A service created inactive gets no instance yet; the update that brings its status to 0
    // makes it.
    if (!is_meta(s) && s.status == 0) {
      KLOG_CAT(categories::service, "inserting service %, type %", s.name, s.type.to_string(true));
      if (!make_service_instance(s)) KLOG_ERROR("error constructing new service instance for %", s.name);
    }
    post_change_run();
  });

  service_updated_handle = olvane::listen_update<service>([this](const service& previous, const service& current) {
    facts_changed();
    const listener_timer timer("service updated");
    // Both records are tested, so the cached type oids are also dropped when a record's type
    // changes to or from the meta type.
    if (is_meta(previous) || is_meta(current)) meta_oids_.clear();
    if (!is_meta(current)) service_changed(previous, current);
    post_change_run();
  });

  service_deleted_handle = olvane::listen_delete<service>([this](const service& s) {
    facts_changed();
    const listener_timer timer("service deleted");
    if (is_meta(s)) {
      meta_oids_.clear();
      KLOG_ERROR("meta-type object for service type % being removed", s.name);
    } else {
      KLOG_CAT(categories::service, "removing service %", s.name);
      if (!unmake_service_instance(s, false)) KLOG_ERROR("unmake instance for service % failed", s.name);
    }
    post_change_run();
  });

  subnet_updated_handle = olvane::listen_update<olvane::subnet>([this](const olvane::subnet& previous,
                                                                       const olvane::subnet& current) {
    facts_changed();
    const listener_timer timer("subnet updated");
    if (!(previous.tags == current.tags)) {
      KLOG_CAT(categories::update, "tags changed for subnet % from % to %", current.address().to_string(),
               previous.tags, current.tags);
      // The result is not needed here, as update_subnet_tags logs its own failure.
      update_subnet_tags(current);
    }
    post_change_run();
  });
}

// Chooses the smallest change to working memory. With other values equal, status 0 to 1
// deactivates, 1 to 0 activates, and new tags at status 0 are written in place. Any other
// difference replaces the entity.
void rule_engine::service_changed(const service& previous, const service& current) {
  if (previous == current) {
    // Only status or tags changed.
    if (current.status != 0 && previous.status == 0) {
      KLOG_CAT(categories::service, "service % going inactive", current.name);
      if (!deactivate_service(current.oid)) KLOG_ERROR("deactivation of service % failed", current.name);
    } else if (current.status == 0 && previous.status != 0) {
      KLOG_CAT(categories::service, "service % going active", current.name);
      // Activation brings the tags up to date itself.
      if (!activate_service(current)) KLOG_ERROR("activation of service % failed", current.name);
      return;
    }
    // Tags that change while the service is inactive are passed over here; activate_service
    // applies them when it returns.
    if (!(previous.tags == current.tags) && current.status == 0 && !update_service_tags(current)) {
      KLOG_ERROR("tag update for service %,%(%) failed", current.name, current.type.to_string(true), current.oid);
    }
    return;
  }
  KLOG_CAT(categories::service,
           "service %,%(%) changed values other than status and tags, replacing service entity in working memory",
           current.name, current.type.to_string(true), current.oid);
  // Looked up first because an inactive service may have no instance, and then there are no
  // dependents to run for.
  if (env.find_instance(std::to_string(current.oid)) != nullptr) {
    // The dependents of the old instance are cleaned before the new one exists.
    if (unmake_service_instance(current, false)) {
      // Run at once instead of posted, because the new instance takes the same name: what still
      // refers to [42] from the old service has to be dealt with before another [42] exists.
      run_and_dispatch(false);
    } else {
      KLOG_ERROR("unmake instance for service % failed", current.name);
    }
  }
  // With a status other than 0 the service is left without an instance, and activate_service makes
  // one later.
  if (current.status == 0 && !make_service_instance(current)) {
    KLOG_ERROR("make instance for service % failed", current.name);
  }
}

// Watches meta services alone and asks for a default rule when an unused service type is created
// active or becomes active. These listeners are separate from those of setup_change_listeners and
// do not touch service entities.
void rule_engine::setup_master_change_listeners() {
  // Posted, not run in the listener: the creation goes through the conductor, whose writes
  // raise events of their own.
  const auto post_default_rule = [this](const std::string& type) {
    KLOG_CAT(categories::rules, "generating default rule for service type %", type);
    // The type is copied and the engine held weakly, since the task runs after the listener has
    // returned.
    std::weak_ptr<rule_engine*> weak = self_;
    kavrone::runloop::shared().dispatch([weak, type] {
      if (auto self = weak.lock()) (*self)->maybe_generate_default_rule(type);
    });
  };
  master_service_created_handle = olvane::listen_create<service>([post_default_rule](const service& s) {
    if (!is_meta(s)) return;
    KLOG_CAT(categories::rules, "new service type % created, status %", s.name, s.status);
    // Gives the type its position in the id vocabulary before the default rule is posted;
    // get_service_type_set takes the bit for a rule's type from the same vocabulary.
    olvane::id_vocabulary::instance().add(s.oid);
    if (!s["used_in_rule"].to_bool() && s.status == 0) post_default_rule(s.name);
  });
  master_service_updated_handle =
      olvane::listen_update<service>([post_default_rule](const service& previous, const service& current) {
        if (!is_meta(current)) return;
        // Only the step from a nonzero status to 0 counts. An update that leaves the status at 0,
        // such as the one that sets used_in_rule, does not ask for a rule again.
        if (current.status == 0 && previous.status != 0 && !current["used_in_rule"].to_bool()) {
          post_default_rule(current.name);
        }
      });
}

}  // namespace rule
