// The tag manager's counts, its start from the stored objects and its change listeners.
//
// A stored tag is found by its exact value through a bound parameter: a LIKE match would
// take another tag for it ("a_b" would find "axb" or "A_B") and delete a tag still in use when
// the name's count falls to zero. Rules are counted by the same function at the start and in
// their events, so that a count never drifts between the two.
//
// Change events reach their listeners on a later turn of the loop than the write. The
// master's start writes before the loop runs (upgrades, the integrity pass, the tidies), so
// events of changes that initialize has already read from the tables would arrive after it
// and count them twice, or release a name another object still holds. The listeners
// therefore ignore what was published before the counting read the tables: a task queued
// right after the read, behind those deliveries, opens them.

#include "tag_manager.h"

#include <array>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "../daemon.h"
#include "../markers.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/query.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"
#include "librule/stored_rule.h"

namespace server {

namespace {

executor* writer = nullptr;
// Whether the listeners count; `generation` tells the opening task of the latest initialize
// from that of an earlier one.
bool counting = false;
std::uint64_t generation = 0;
// Created: rule, service, user, subnet; updated: rule, user, service, subnet; deleted: rule,
// user, service, subnet.
std::array<std::shared_ptr<olvane::listener_base>, 12> listeners;

// "{ a, b }".
std::string set_text(const std::set<std::string>& names) {
  std::ostringstream out;
  out << "{ ";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out << ", ";
    out << name;
    first = false;
  }
  out << " }";
  return out.str();
}

std::vector<std::string> names_of(const olvane::bit_vector& set) {
  return olvane::tag_vocabulary::instance().names_of(set);
}

std::set<std::string> name_set(const olvane::bit_vector& set) {
  const auto names = names_of(set);
  return {names.begin(), names.end()};
}

// Saves a tag with the writer; its failure is the writer's to log.
void save(olvane::tag& tag) {
  if (writer == nullptr) {
    KLOG_ERROR("tag manager has no writer: tag '%' not saved", tag.value);
    return;
  }
  writer->save_object(tag, false).then([](kavrone::any&&) {}, [](std::error_code) {});
}

// The names of `current` missing from `previous` are counted first, so that a name that
// replaces another exists before the other one goes.
void count_difference(const olvane::bit_vector& previous, const olvane::bit_vector& current) {
  for (const auto& name : names_of(current - previous)) tag_manager::increment_refcount(name);
  for (const auto& name : names_of(previous - current)) tag_manager::decrement_refcount(name);
}

// The tag sets of every stored T that has tags, as T's construction reads them.
template <class T>
olvane::query_result read_tag_sets(std::vector<olvane::bit_vector>& sets) {
  return olvane::object::for_each<T>([&](const T& object) {
    if (!object.tags.none()) sets.push_back(object.tags);
  });
}

// A stored row's "tags" alone, read as an object's construction reads them.
struct stored_tags {
  olvane::bit_vector tags;
  stored_tags(std::uint64_t, const kavrone::any& record)
      : tags(olvane::tag_vocabulary::instance().from_any(record["tags"])) {}
};

// A service takes its tags from its record's "tags" as every object does and adds none of its
// own, so the rows are read without building their services: a site's many printers would
// otherwise each have their names, addresses and location parsed only to be dropped.
template <>
olvane::query_result read_tag_sets<olvane::service>(std::vector<olvane::bit_vector>& sets) {
  return olvane::query::every_row<stored_tags>("SELECT oid,deflated FROM " + olvane::service::table_name() + ";", {},
                                               [&](const stored_tags& row) {
                                                 if (!row.tags.none()) sets.push_back(row.tags);
                                               });
}

// The tag set of every stored T, counted; the union is logged under `label`.
template <class T>
void count_table(const char* object_label, const char* table_label) {
  std::vector<olvane::bit_vector> sets;
  const auto read = read_tag_sets<T>(sets);
  if (read.failed()) KLOG_ERROR("reading the % table failed, status %", T::table_name(), read.error);
  std::set<std::string> all;
  for (const auto& set : sets) {
    for (const auto& name : names_of(set)) {
      KLOG_CAT(markers::tag_manager, "% tag '%'", object_label, name);
      tag_manager::increment_refcount(name);
      all.insert(name);
    }
  }
  KLOG_CAT(markers::tag_manager, "tag refs in all %: %", table_label, set_text(all));
}

void count_rules() {
  std::vector<olvane::rule> rules;
  const auto read = olvane::object::for_each<olvane::rule>([&](const olvane::rule& r) { rules.push_back(r); });
  if (read.failed()) KLOG_ERROR("reading the rule table failed, status %", read.error);
  std::set<std::string> all;
  for (const auto& r : rules) {
    std::set<std::string> from_spec;
    rule::rule_spec(r).collect_tags(from_spec);
    const std::set<std::string> counted = name_set(tag_manager::rule_condition_tags(r));
    KLOG_CAT(markers::tag_manager, "tag refs in rule %: %", r.name, set_text(from_spec));
    if (from_spec != counted)
      KLOG_ERROR("tag refs in rule % don't match integrity check -- from spec: %, check: %", r.name,
                 set_text(from_spec), set_text(counted));
    // Counted as the rule's events count it, so that its deletion releases exactly these.
    for (const auto& name : counted) tag_manager::increment_refcount(name);
    all.insert(counted.begin(), counted.end());
  }
  KLOG_CAT(markers::tag_manager, "tag refs in all rules: %", set_text(all));
}

template <class T>
void listen_tag_sets(std::size_t created, std::size_t updated, std::size_t deleted) {
  listeners[created] = olvane::listen_create<T>([](const T& object) {
    if (!counting) return;
    for (const auto& name : names_of(object.tags)) tag_manager::increment_refcount(name);
  });
  listeners[updated] = olvane::listen_update<T>([](const T& previous, const T& current) {
    if (counting) count_difference(previous.tags, current.tags);
  });
  listeners[deleted] = olvane::listen_delete<T>([](const T& object) {
    if (!counting) return;
    for (const auto& name : names_of(object.tags)) tag_manager::decrement_refcount(name);
  });
}

}  // namespace

std::unordered_map<std::string, tag_manager::refcount_entry>& tag_manager::refcounts() {
  static std::unordered_map<std::string, refcount_entry> table;
  return table;
}

const std::vector<olvane::tag>& tag_manager::predefined_tags() {
  static const std::vector<olvane::tag> tags = [] {
    std::vector<olvane::tag> list;
    const olvane::tag& dna = olvane::tag::do_not_advertise();
    list.emplace_back(dna.value, false, true);
    list.emplace_back(std::string(daemon::administrators_group));
    list.emplace_back(std::string(daemon::guest_tag));
    list.emplace_back(olvane::tag::mDNS_subnet_tag().value);
    return list;
  }();
  return tags;
}

std::optional<olvane::tag> tag_manager::find_stored_tag(const std::string& value) {
  std::optional<olvane::tag> found;
  const auto result = olvane::query::first_row<olvane::tag>(
      "SELECT oid,deflated FROM " + olvane::tag::table_name() + " WHERE value = ? ORDER BY oid LIMIT 1;", {value},
      [&](const olvane::tag& t) { found = t; });
  if (result.failed()) {
    KLOG_ERROR("looking up tag '%' failed, status %", value, result.error);
    return std::nullopt;
  }
  return found;
}

olvane::bit_vector tag_manager::rule_condition_tags(const olvane::rule& r) {
  auto& vocabulary = olvane::tag_vocabulary::instance();
  olvane::bit_vector set = vocabulary.make_set();
  const kavrone::any& body = r.attributes;
  if (!body.is_object() || !body.is_member("condition")) return set;
  std::set<std::string> names;
  rule::compound_condition_spec(body["condition"]).collect_tags(names);
  for (const auto& name : names) set |= vocabulary.add(name).bits;
  return set;
}

void tag_manager::initialize(executor& w) {
  writer = &w;
  counting = false;
  const std::uint64_t opened = ++generation;
  KLOG_CAT(markers::tag_manager, "initializing tag manager");
  remove_duplicates();

  std::set<std::string> predefined;
  for (const auto& tag : predefined_tags()) {
    KLOG_CAT(markers::tag_manager, "predefined tag '%'", tag.value);
    init_tag(tag);
    predefined.insert(tag.value);
  }
  KLOG_CAT(markers::tag_manager, "predefined tags: %", set_text(predefined));

  count_rules();
  count_table<olvane::service>("service", "services");
  count_table<olvane::user>("user", "users");
  count_table<olvane::subnet>("subnet", "subnets");
  // Every change committed before the reads above was published by their first statement.
  kavrone::runloop::shared().dispatch([opened] {
    if (opened == generation) counting = true;
  });

  if (markers::tag_manager.enabled()) {
    olvane::object::for_each<olvane::tag>([](const olvane::tag& t) {
      KLOG_CAT(markers::tag_manager, "tag '%'(destructible=%)", t.value, t.destructible);
    });
  }

  listeners[0] = olvane::listen_create<olvane::rule>([](const olvane::rule& r) {
    if (!counting) return;
    for (const auto& name : names_of(rule_condition_tags(r))) increment_refcount(name);
  });
  listeners[4] = olvane::listen_update<olvane::rule>([](const olvane::rule& previous, const olvane::rule& current) {
    if (counting) count_difference(rule_condition_tags(previous), rule_condition_tags(current));
  });
  listeners[8] = olvane::listen_delete<olvane::rule>([](const olvane::rule& r) {
    if (!counting) return;
    for (const auto& name : names_of(rule_condition_tags(r))) decrement_refcount(name);
  });
  listen_tag_sets<olvane::service>(1, 6, 10);
  listen_tag_sets<olvane::user>(2, 5, 9);
  listen_tag_sets<olvane::subnet>(3, 7, 11);
}

void tag_manager::init_tag(const olvane::tag& tag) {
  auto& table = refcounts();
  if (const auto found = table.find(tag.value); found != table.end()) {
    found->second.destructible = tag.destructible;
    found->second.refcount = 1;
    return;
  }
  KLOG_CAT(markers::tag_manager, "tag '%', destructible=%, visible=%", tag.value, tag.destructible, tag.visible);
  table.emplace(tag.value, refcount_entry{tag.value, tag.destructible, 1});
  if (auto stored = find_stored_tag(tag.value)) {
    if (stored->destructible != tag.destructible || stored->visible != tag.visible) {
      stored->destructible = tag.destructible;
      stored->visible = tag.visible;
      stored->changed = true;
    }
    save(*stored);
    return;
  }
  olvane::tag created = tag;
  created.oid = 0;
  created.changed = true;
  save(created);
}

void tag_manager::increment_refcount(const std::string& name) {
  auto& table = refcounts();
  if (const auto found = table.find(name); found != table.end()) {
    if (!found->second.destructible) {
      KLOG_CAT(markers::tag_manager, "non-destructible tag '%' refcount not incremented", name);
      return;
    }
    ++found->second.refcount;
    KLOG_CAT(markers::tag_manager, "tag '%' refcount incremented to %", name, found->second.refcount);
    return;
  }
  olvane::tag fresh(name);
  table.emplace(name, refcount_entry{name, fresh.destructible, 1});
  KLOG_CAT(markers::tag_manager, "tag '%' added to refcounts", name);
  if (auto stored = find_stored_tag(name)) {
    if (stored->destructible != fresh.destructible || stored->visible != fresh.visible) {
      KLOG_WARNING(
          "tag in database '%'(destructible=%, visible=%) does not match incremented tag '%'(destructible=%, "
          "visible=%), overwriting database",
          stored->value, stored->destructible, stored->visible, fresh.value, fresh.destructible, fresh.visible);
      stored->destructible = fresh.destructible;
      stored->visible = fresh.visible;
      stored->changed = true;
      save(*stored);
    }
    KLOG_CAT(markers::tag_manager, "tag '%' already in database", name);
    return;
  }
  save(fresh);
  KLOG_CAT(markers::tag_manager, "tag '%' added to database", name);
}

void tag_manager::decrement_refcount(const std::string& name) {
  auto& table = refcounts();
  const auto found = table.find(name);
  if (found == table.end()) {
    KLOG_ERROR("tag '%' not in refcounts", name);
    return;
  }
  if (!found->second.destructible) return;
  if (--found->second.refcount != 0) {
    KLOG_CAT(markers::tag_manager, "tag '%' refcount decremented to %", name, found->second.refcount);
    return;
  }
  KLOG_CAT(markers::tag_manager, "tag '%' refcount at zero", name);
  table.erase(found);
  const auto stored = find_stored_tag(name);
  if (!stored || stored->oid == 0) {
    KLOG_ERROR("tag '%' not found in database", name);
    return;
  }
  if (writer == nullptr) {
    KLOG_ERROR("tag manager has no writer: tag '%' not deleted", name);
    return;
  }
  if (const kavrone::error_t e = writer->delete_row(olvane::tag::table_name(), stored->oid);
      e != kavrone::error_t::ok) {
    KLOG_ERROR("deleting tag '%' (oid %) failed, status %", name, stored->oid, e);
    return;
  }
  KLOG_CAT(markers::tag_manager, "tag '%' expunged", name);
}

void tag_manager::remove_duplicates() {
  std::vector<std::pair<std::uint64_t, std::string>> rows;
  const auto read = olvane::query::every_row<olvane::tag>(
      "SELECT oid,deflated FROM " + olvane::tag::table_name() + " ORDER BY oid;", {},
      [&](const olvane::tag& t) { rows.emplace_back(t.oid, t.value); });
  if (read.failed()) KLOG_ERROR("reading the tag table failed, status %", read.error);
  std::set<std::string> seen;
  std::vector<std::uint64_t> doomed;
  for (const auto& [oid, value] : rows) {
    if (seen.insert(value).second) continue;
    KLOG_WARNING("duplicate tag '%'(%) found in database, removing", value, oid);
    doomed.push_back(oid);
  }
  if (doomed.empty()) return;
  if (writer == nullptr) {
    KLOG_ERROR("tag manager has no writer: % duplicate tags left", doomed.size());
    return;
  }
  for (const std::uint64_t oid : doomed) {
    const kavrone::error_t e = writer->delete_row(olvane::tag::table_name(), oid);
    if (e != kavrone::error_t::ok) KLOG_ERROR("deleting duplicate tag % failed, status %", oid, e);
  }
}

void tag_manager::reset() {
  counting = false;
  ++generation;
  for (auto& handle : listeners) handle.reset();
  refcounts().clear();
  writer = nullptr;
}

}  // namespace server
