/*
 * Represents a set of service types as bits, one for each position in a shared id vocabulary, and
 * translates between those bits, service ids and type names. Ids come from looking up stored
 * services by name; names come from a cache beside the vocabulary, with the database as fallback.
 * load_vocabulary fills both and installs listeners that follow later writes, while
 * unload_vocabulary releases just the listeners. Vocabulary, cache and listeners are shared by the
 * sets, not owned by one.
 */
#include "libolvane/meta_service_set.h"

#include <memory>
#include <utility>

#include "kavrone/log.h"
#include "libolvane/class_setup.h"
#include "libolvane/service.h"
#include "libolvane/vocabulary.h"

namespace olvane {

namespace {

id_vocabulary& ids_vocabulary() { return id_vocabulary::instance(); }

// "init.metatypes", declared with the library's other categories, off until asked for.
kavrone::log::marker& metatypes_category =
    kavrone::log::declare_category(kavrone::log::declare_category(kavrone::log::marker::root(), "init"), "metatypes");

// The listeners load_vocabulary installs; releasing them ends the subscriptions.
struct vocabulary_listeners {
  std::shared_ptr<object_create_event_listener<service>> created;
  std::shared_ptr<object_update_event_listener<service>> updated;
  std::shared_ptr<object_delete_event_listener<service>> deleted;
};

vocabulary_listeners& installed() {
  static vocabulary_listeners* const shared = new vocabulary_listeners();  // never freed: used until exit
  return *shared;
}

std::string invalid_name(std::uint64_t id) { return "invalid_" + std::to_string(id); }

}  // namespace

meta_service_set::meta_service_set() : bits_(ids_vocabulary().make_set()) {}

meta_service_set::meta_service_set(std::uint64_t id) : meta_service_set() { bits_.set(ids_vocabulary().add(id).index); }

// Anything but an array gives an empty set, and a name that matches no stored type is skipped
// without a log entry, unlike in create_from_service_type_name.
meta_service_set::meta_service_set(const kavrone::any& names) : meta_service_set() {
  if (!names.is_array()) return;
  for (const auto& name : names) {
    const std::uint64_t id = find_type_id(name.to_string());
    if (id != 0) bits_.set(ids_vocabulary().add(id).index);
  }
}

meta_service_set meta_service_set::create_from_service_type_name(std::string_view name) {
  const std::uint64_t id = find_type_id(name);
  if (id != 0 && contains(id)) return meta_service_set(id);
  KLOG_ERROR("type name % is not a valid service name", name);
  return meta_service_set();
}

std::vector<std::uint64_t> meta_service_set::ids() const {
  const auto& by_position = ids_vocabulary().keys();
  std::vector<std::uint64_t> out;
  const auto& words = bits_.words();
  for (std::size_t w = 0; w < words.size(); ++w) {
    // The bound on bit is tested before the shift, as shifting a 64-bit word by 64 is undefined;
    // the second test ends the word once no higher bits remain. Bit 3 of word 1 gives position 1 *
    // 64 + 3 = 67.
    for (unsigned bit = 0; bit < 64 && (words[w] >> bit) != 0; ++bit) {
      if (((words[w] >> bit) & 1) == 0) continue;
      const std::size_t position = w * 64 + bit;
      // Only the vocabulary sets bits, so a position past its end is a foreign set's: gone.
      out.push_back(position < by_position.size() ? by_position[position] : 0);
    }
  }
  return out;
}

std::vector<std::string> meta_service_set::types() const {
  std::vector<std::string> out;
  for (std::uint64_t id : ids()) out.push_back(type_name(id));
  return out;
}

kavrone::any meta_service_set::to_any() const {
  kavrone::any out = kavrone::any::array();
  for (auto& name : types()) out.push_back(kavrone::any(std::move(name)));
  return out;
}

std::uint64_t meta_service_set::find_type_id(std::string_view name) {
  std::uint64_t id = 0;
  // Each match overwrites id, so with several the last one visited wins; with none it stays 0,
  // which callers take for not found.
  service::select_by_name_and_type(name, service::meta_service_type(), [&](const service& s) { id = s.oid; });
  return id;
}

std::string meta_service_set::type_name(std::uint64_t id) {
  if (id == 0) return invalid_name(0);
  auto& names = ids_vocabulary().meta_service_names();
  if (auto cached = names.find(id); cached != names.end()) return cached->second;
  std::string name;
  bool found = false;
  service::find_by_oid(id, [&](const service& s) {
    name = s.name;
    found = true;
  });
  // A miss is not cached, so a type stored later under this id can still be found by the next
  // call.
  if (!found) return invalid_name(id);
  names.emplace(id, name);
  return name;
}

std::string meta_service_set::type_label(std::uint64_t id) { return type_name(id) + "(" + std::to_string(id) + ")"; }

bool meta_service_set::contains(std::uint64_t id) { return service::in_meta_vocabulary(id, ids_vocabulary()); }

void meta_service_set::load_vocabulary() {
  auto& names = ids_vocabulary().meta_service_names();
  service::select_by_type(service::meta_service_type(), [&names](const service& s) {
    ids_vocabulary().add(s.oid);
    // Cached before the log line, since type_label reads this cache and would otherwise query the
    // database from inside this select.
    names[s.oid] = s.name;
    KLOG_CAT(metatypes_category, "type % added to meta-service set", type_label(s.oid));
  });
  // The name cache is the symbol table of the types: it follows creations, renames and
  // deletions, so that a set never names a type by a name it no longer has.
  auto& listeners = installed();
  // Assigning over a listener from an earlier load drops that one, so loading twice does not leave
  // two subscriptions.
  listeners.created = listen_create<service>([](const service& s) {
    if (s.type != service::meta_service_type()) return;
    ids_vocabulary().add(s.oid);
    auto& known = ids_vocabulary().meta_service_names();
    // A look-up between the write and its event may have learned the name already.
    if (auto [at, inserted] = known.emplace(s.oid, s.name); !inserted && at->second != s.name) {
      KLOG_ERROR("inserted object already exists in symbol map");
    }
  });
  listeners.updated = listen_update<service>([](const service& previous, const service& current) {
    auto& known = ids_vocabulary().meta_service_names();
    if (current.type != service::meta_service_type()) {
      // A service that leaves the meta type loses its cached name; an update of a service that had
      // another type before and after is ignored.
      if (previous.type == service::meta_service_type()) known.erase(current.oid);
      return;
    }
    auto at = known.find(current.oid);
    if (at == known.end()) {
      KLOG_ERROR("updated object not found in symbol map");
      known.emplace(current.oid, current.name);
    } else if (at->second != current.name) {
      at->second = current.name;
    }
  });
  listeners.deleted = listen_delete<service>([](const service& s) {
    if (s.type != service::meta_service_type()) return;
    ids_vocabulary().remove(s.oid);
    if (ids_vocabulary().meta_service_names().erase(s.oid) == 0) KLOG_ERROR("removed object not found in symbol map");
  });
}

// Ids and cached names stay in place but stop following changes until load_vocabulary runs again.
void meta_service_set::unload_vocabulary() { installed() = vocabulary_listeners(); }

}  // namespace olvane
