#include "libolvane/vocabulary.h"

#include <ostream>
#include <stdexcept>

#include "kavrone/any.h"

namespace olvane {

template <class Key>
const typename vocabulary<Key>::entry& vocabulary<Key>::add(const Key& key) {
  if (auto found = entries_.find(key); found != entries_.end()) return found->second;
  const std::uint64_t index = keys_.size();
  keys_.push_back(key);
  width_ = keys_.size() / 64 + 1;
  entry made{index, bit_vector(static_cast<std::size_t>(index / 64) + 1)};
  made.bits.set(index);
  known_.insert(key);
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
  keys_[static_cast<std::size_t>(found->second.index)] = Key{};
  entries_.erase(found);
  known_.erase(key);
}

template <class Key>
std::vector<Key> vocabulary<Key>::keys_of(const bit_vector& set) const {
  std::vector<Key> out;
  out.reserve(set.count());
  const auto& words = set.words();
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (unsigned bit = 0; bit < 64 && (words[w] >> bit) != 0; ++bit) {
      if ((words[w] >> bit) & 1) out.push_back(keys_.at(w * 64 + bit));
    }
  }
  return out;
}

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
  bit_vector set = make_set();
  for (const auto& element : names) set.set(add(element.to_string()).index);
  return set;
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

bit_vector id_vocabulary::from_any(const kavrone::any& ids) {
  bit_vector set = make_set();
  for (const auto& element : ids) {
    if (element.is_integer()) set.set(add(element.to_uint64()).index);
  }
  return set;
}

std::ostream& operator<<(std::ostream& os, const bit_vector& set) {
  const auto& names = tag_vocabulary::instance().keys();
  bool first = true;
  for (std::size_t w = 0; w < set.words().size(); ++w) {
    const auto word = set.words()[w];
    for (unsigned bit = 0; bit < 64 && (word >> bit) != 0; ++bit) {
      if (!((word >> bit) & 1)) continue;
      const std::size_t n = w * 64 + bit;
      if (!first) os << ' ';
      first = false;
      if (n < names.size()) {
        os << names[n];
      } else {
        os << '#' << n;
      }
    }
  }
  return os;
}

}  // namespace olvane
