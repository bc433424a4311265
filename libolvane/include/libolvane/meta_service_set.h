#pragma once
// A set of the service types the system deals in. Each type is a stored meta-service (a
// service of type "_dns-meta-service._udp." whose name is the type, "_ipp._tcp"); the
// process's id vocabulary gives each meta-service oid a bit position, and a set is a
// bit_vector over those positions. Positions are this process's own, so a set leaves it
// only as an array of type names and is rebuilt from names in the other process.
//
//   olvane::meta_service_set covered(record["types"]);   // ["_ipp._tcp", "_airplay._tcp"]
//   record["types"] = covered.to_any();
//
// Runs on the run-loop thread, which owns the database and the vocabulary.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/any.h"
#include "libolvane/bit_vector.h"

namespace olvane {

class meta_service_set {
public:
  // The empty set, as many words as a full set needs now (at least one).
  meta_service_set();
  // The set of the one meta-service `id` (added to the vocabulary when new).
  explicit meta_service_set(std::uint64_t id);
  // The types named in an array, each looked up as a meta-service by name; names that no
  // meta-service has are skipped, and anything but an array gives the empty set.
  explicit meta_service_set(const kavrone::any& names);

  // The set of the meta-service named `name`; the empty set (logged at ERROR) when there is
  // none.
  static meta_service_set create_from_service_type_name(std::string_view name);

  // The ids of the set bits in ascending position; 0 for a position whose meta-service was
  // removed from the vocabulary.
  std::vector<std::uint64_t> ids() const;
  // type_name of each of ids().
  std::vector<std::string> types() const;
  // An array of types(); [] for the empty set.
  kavrone::any to_any() const;

  const bit_vector& bits() const noexcept { return bits_; }
  // Same types, whatever the lengths of the two bit sets.
  friend bool operator==(const meta_service_set& a, const meta_service_set& b) noexcept {
    return a.bits_ == b.bits_;
  }

  // The oid of the meta-service named `name` (letter case ignored); 0 when there is none or
  // the database fails.
  static std::uint64_t find_type_id(std::string_view name);
  // The type name of meta-service `id`: "invalid_0" for 0, the name cached for it, else the
  // name of the stored service `id` (then cached for good), else "invalid_" + id.
  static std::string type_name(std::uint64_t id);
  // type_name(id) + "(" + id + ")": "_ipp._tcp(7)".
  static std::string type_label(std::uint64_t id);
  // Whether `id` is a stored meta-service (the name cache first, then the service table).
  static bool contains(std::uint64_t id);

  // Adds every stored meta-service to the vocabulary and its name to the name cache, and
  // keeps both in step from then on: a created meta-service is added, a renamed one takes
  // its new name, a deleted one is removed (a delete or rename of a type the cache did not
  // hold is logged at ERROR). Called again, it replaces the listeners it installed before.
  static void load_vocabulary();
  // Removes the listeners load_vocabulary installed.
  static void unload_vocabulary();

private:
  bit_vector bits_;
};

}  // namespace olvane
