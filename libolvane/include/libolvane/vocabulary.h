#pragma once
// Vocabularies that give names a bit position: objects hold their tags (and meta-service
// types) as bit_vectors, and the vocabulary turns positions back into names. A name keeps its
// position for the life of the vocabulary; positions are never reused. Sets leave the process
// as arrays of names, never as bits, since another process numbers the names its own way.
//
//   auto& tags = olvane::tag_vocabulary::instance();
//   olvane::bit_vector set = tags.from_any(record["tags"]);   // learns new names
//   record["tags"] = tags.to_any(set);                        // names in position order
//
// The process-wide vocabularies are not locked: use them on the run-loop thread only.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libolvane/bit_vector.h"

namespace kavrone {
class any;
}

namespace olvane {

// The shared machinery of both vocabularies, over names (std::string) or ids (uint64).
template <class Key>
class vocabulary {
public:
  struct entry {
    std::uint64_t index;
    // Only this entry's bit set, exactly index / 64 + 1 words long (one stored word).
    bit_vector bits;
  };

  vocabulary() = default;
  // Entries are handed out by reference: a vocabulary stays where it was made.
  vocabulary(const vocabulary&) = delete;
  vocabulary& operator=(const vocabulary&) = delete;

  // The entry of `key`, appended at the next position when it is new. The reference stays
  // valid until the key is removed.
  const entry& add(const Key& key);
  // The entry of a known key; nullptr for one never added (or removed).
  const entry* find(const Key& key) const;
  // Forgets `key` (nothing for an unknown one): its entry goes, and its position keeps a
  // default key (0, "") for good, so that sets still holding the bit read it as gone. The
  // width stays; adding the key again gives it a new position.
  void remove(const Key& key);
  // Words a full set needs: number of keys / 64 + 1; 0 before the first key.
  std::uint64_t width() const noexcept { return width_; }
  // The keys in order of arrival (position = bit index).
  const std::vector<Key>& keys() const noexcept { return keys_; }
  // Every key, for walks that do not care about the order.
  const std::unordered_set<Key>& known() const noexcept { return known_; }
  // An empty set of width() words (at least one); zero words take no memory.
  bit_vector make_set() const { return bit_vector(width_ == 0 ? 1 : static_cast<std::size_t>(width_)); }
  // The keys of the set bits in ascending bit order. A bit no key was given throws
  // std::out_of_range (sets made through add() never have one).
  std::vector<Key> keys_of(const bit_vector& set) const;
  // Bytes of memory the vocabulary holds, node overheads of its maps estimated: what a
  // test or a fuzz target compares with the input that taught it the keys.
  std::size_t heap_bytes() const noexcept;

  // Tests and fuzz targets only, which need a known start: forgets every key and gives the
  // memory back. Sets made before still hold their bits, which now name other keys or none.
  void reset_for_testing();

private:
  std::vector<Key> keys_;
  std::unordered_map<Key, entry> entries_;
  std::unordered_set<Key> known_;
  std::uint64_t width_ = 0;
};

extern template class vocabulary<std::string>;
extern template class vocabulary<std::uint64_t>;

// Tag names, compared exactly (letter case included).
class tag_vocabulary : public vocabulary<std::string> {
public:
  // The process's vocabulary, made on first use and never freed.
  static tag_vocabulary& instance();

  // The names of the set bits in ascending bit order.
  std::vector<std::string> names_of(const bit_vector& set) const { return keys_of(set); }
  // An array of those names; [] when no bit is set.
  kavrone::any to_any(const bit_vector& set) const;
  // A set of width() words with the bits of the array's elements, each taken as text (a
  // string as is, a boolean "true"/"false", a number in decimal, null, arrays and objects
  // as "") and added when new. A value that is not an array gives the empty set.
  bit_vector from_any(const kavrone::any& names);
};

// Meta-service types, keyed by the oid of the service object that stands for the type.
class id_vocabulary : public vocabulary<std::uint64_t> {
public:
  // The process's vocabulary, made on first use and never freed.
  static id_vocabulary& instance();

  // The ids of the set bits, in ascending bit order, as an array of integers.
  kavrone::any to_any(const bit_vector& set) const;
  // A set with the bits of the array's integer elements (other elements are skipped),
  // each added when new. A value that is not an array gives the empty set.
  bit_vector from_any(const kavrone::any& ids);
  // The name of the meta service behind each id, as the meta service sets learn them.
  std::unordered_map<std::uint64_t, std::string>& meta_service_names() noexcept { return names_; }

private:
  std::unordered_map<std::uint64_t, std::string> names_;
};

// The text form for log lines: the tag names of the set bits (the process's tag
// vocabulary), separated by one blank; a bit without a name is written as "#<bit>".
std::ostream& operator<<(std::ostream& os, const bit_vector& set);

}  // namespace olvane
