#pragma once
// A growable set of bit positions, kept as 64-bit words (bit n is bit n % 64 of word n / 64,
// least significant first). Words past the end read as zero, so sets of different lengths
// compare and combine as if the shorter one were padded. Tag sets and meta-service sets are
// bit_vectors over a vocabulary (vocabulary.h) that gives each name its position.
//
//   olvane::bit_vector tags;
//   tags.set(tag_vocabulary::instance().add("lobby").index);
//   if (tags.is_subset_of(allowed)) ...

#include <cstddef>
#include <cstdint>
#include <vector>

namespace olvane {

class bit_vector {
public:
  using word = std::uint64_t;

  bit_vector() = default;
  // A set of `words` zero words.
  explicit bit_vector(std::size_t words) : words_(words, 0) {}

  // Grow with zero words as needed, then set or clear bit n.
  void set(std::uint64_t n);
  void reset(std::uint64_t n);
  // False for a bit past the end.
  bool test(std::uint64_t n) const noexcept;
  // Number of set bits.
  std::size_t count() const noexcept;
  bool none() const noexcept { return count() == 0; }

  // Equal over the longer length, missing words as zero.
  friend bool operator==(const bit_vector& a, const bit_vector& b) noexcept;

  // New sets as long as the longer operand.
  friend bit_vector operator&(const bit_vector& a, const bit_vector& b);
  friend bit_vector operator|(const bit_vector& a, const bit_vector& b);
  // a AND NOT b.
  friend bit_vector operator-(const bit_vector& a, const bit_vector& b);
  // Over this set's own words; the length stays.
  bit_vector& operator&=(const bit_vector& other) noexcept;
  // The other's further words are appended.
  bit_vector& operator|=(const bit_vector& other);
  // Over the words both sets have.
  bit_vector& operator-=(const bit_vector& other) noexcept;

  // Every set bit of this set is set in `other`; an empty set is a subset of anything.
  bool is_subset_of(const bit_vector& other) const noexcept;
  // No bit is set in both.
  bool disjoint(const bit_vector& other) const noexcept;

  // The words, for callers that walk them (names_of, the rule engine).
  const std::vector<word>& words() const noexcept { return words_; }
  std::size_t size() const noexcept { return words_.size(); }

private:
  word at(std::size_t i) const noexcept { return i < words_.size() ? words_[i] : 0; }
  void grow_to(std::size_t words) {
    if (words_.size() < words) words_.resize(words, 0);
  }

  std::vector<word> words_;
};

}  // namespace olvane
