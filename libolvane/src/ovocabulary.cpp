/*
 * Gives each distinct tag name or id a bit position, so that a bit_vector can stand for a set of
 * them. In the template, keys_ leads from position to key, entries_ from key to position, and
 * known_ is the plain set of keys; add and remove must keep the three in step. The two shared
 * instances convert sets to and from record arrays, and reading an array adds the keys it does not
 * know yet.
 */
#include "libolvane/vocabulary.h"

#include <algorithm>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "kavrone/any.h"

namespace olvane {

namespace {

// Text beyond what fits inside the string object itself.
std::size_t key_heap_bytes(const std::string& key) noexcept {
  const auto* inside = reinterpret_cast<const char*>(&key);
  const std::less<const char*> before;
  // std::less orders pointers into unrelated objects, which plain < does not guarantee. Data
  // within the object's own bytes is the short-string buffer and costs no heap; otherwise the
  // capacity and the terminator count.
  const bool outside = before(key.data(), inside) || !before(key.data(), inside + sizeof(key));
  return outside ? key.capacity() + 1 : 0;
}
std::size_t key_heap_bytes(std::uint64_t) noexcept { return 0; }

// The bits of a record's names, set in ascending order: a set grows at its end then, however
// the record orders names the vocabulary already knows.
bit_vector set_of(bit_vector set, std::vector<std::uint64_t>& positions) {
  std::sort(positions.begin(), positions.end());
  for (std::uint64_t n : positions) set.set(n);
  return set;
}

}  // namespace

template <class Key>
const typename vocabulary<Key>::entry& vocabulary<Key>::add(const Key& key) {
  if (auto found = entries_.find(key); found != entries_.end()) return found->second;
  const std::uint64_t index = keys_.size();
  keys_.push_back(key);
  width_ = keys_.size() / 64 + 1;
  // Sized to reach the key's own bit and no further: 1 for index 63, 2 for index 64.
  entry made{index, bit_vector(static_cast<std::size_t>(index / 64) + 1)};
  made.bits.set(index);
  known_.insert(key);
  // The reference survives later additions, since unordered_map does not move its elements when it
  // grows; removing the key or resetting ends it.
  return entries_.emplace(key, std::move(made)).first->second;
}

template <class Key>
const typename vocabulary<Key>::entry* vocabulary<Key>::find(const Key& key) const {
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second;
}

template <class Key>
void vocabulary<Key>::remove(const Key& key) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return;
  // The slot is blanked, not erased, so later keys keep their positions. With three keys, removing
  // the one at 1 and adding it again gives it position 3, and a set still holding bit 1 yields an
  // empty key there.
  keys_[static_cast<std::size_t>(found->second.index)] = Key{};
  entries_.erase(found);
  known_.erase(key);
}

template <class Key>
std::vector<Key> vocabulary<Key>::keys_of(const bit_vector& set) const {
  std::vector<Key> out;
  out.reserve(set.count());
  // at() throws std::out_of_range for a bit past the end of keys_, where operator<< prints the
  // bare number.
  set.for_each_bit([&](std::uint64_t n) { out.push_back(keys_.at(static_cast<std::size_t>(n))); });
  return out;
}

template <class Key>
std::size_t vocabulary<Key>::heap_bytes() const noexcept {
  // A hash node: the next pointer, the value and (for strings) the cached hash.
  constexpr std::size_t node_extra = sizeof(void*) + sizeof(std::size_t);
  std::size_t total = keys_.capacity() * sizeof(Key);
  for (const auto& key : keys_) total += key_heap_bytes(key);
  total += entries_.bucket_count() * sizeof(void*);
  for (const auto& [key, made] : entries_) {
    total += node_extra + sizeof(std::pair<const Key, entry>) + key_heap_bytes(key) + made.bits.heap_bytes();
  }
  total += known_.bucket_count() * sizeof(void*);
  for (const auto& key : known_) total += node_extra + sizeof(Key) + key_heap_bytes(key);
  return total;
}

template <class Key>
void vocabulary<Key>::reset_for_testing() {
  // Swapped with new ones, since clear() keeps the buckets and the capacity.
  std::vector<Key>().swap(keys_);
  std::unordered_map<Key, entry>().swap(entries_);
  std::unordered_set<Key>().swap(known_);
  width_ = 0;
}

// The template bodies live in this source file, so a further key type needs its own instantiation
// here before other sources can link to it.
template class vocabulary<std::string>;
template class vocabulary<std::uint64_t>;

tag_vocabulary& tag_vocabulary::instance() {
  static tag_vocabulary* const shared = new tag_vocabulary();  // never freed: used until exit
  return *shared;
}

kavrone::any tag_vocabulary::to_any(const bit_vector& set) const {
  kavrone::any out;
  out.set_type(kavrone::any::type_t::array);
  for (auto& name : names_of(set)) out.push_back(kavrone::any(std::move(name)));
  return out;
}

bit_vector tag_vocabulary::from_any(const kavrone::any& names) {
  std::vector<std::uint64_t> positions;
  for (const auto& element : names) positions.push_back(add(element.to_string()).index);
  return set_of(make_set(), positions);
}

id_vocabulary& id_vocabulary::instance() {
  static id_vocabulary* const shared = new id_vocabulary();  // never freed: used until exit
  return *shared;
}

kavrone::any id_vocabulary::to_any(const bit_vector& set) const {
  kavrone::any out;
  out.set_type(kavrone::any::type_t::array);
  for (std::uint64_t id : keys_of(set)) out.push_back(kavrone::any(id));
  return out;
}

// With an empty vocabulary, [7, "x", 9, 7] skips "x", collects positions 0, 1, 0 and gives a set
// of bits 0 and 1.
bit_vector id_vocabulary::from_any(const kavrone::any& ids) {
  std::vector<std::uint64_t> positions;
  for (const auto& element : ids) {
    if (element.is_integer()) positions.push_back(add(element.to_uint64()).index);
  }
  return set_of(make_set(), positions);
}

// Names come from the tag vocabulary whatever the set was built with, so a set of ids would print
// unrelated tag names.
std::ostream& operator<<(std::ostream& os, const bit_vector& set) {
  const auto& names = tag_vocabulary::instance().keys();
  bool first = true;
  set.for_each_bit([&](std::uint64_t n) {
    if (!first) os << ' ';
    first = false;
    if (n < names.size()) {
      os << names[static_cast<std::size_t>(n)];
    } else {
      os << '#' << n;
    }
  });
  return os;
}

}  // namespace olvane
