#pragma once
// A growable set of bit positions over 64-bit words (bit n is bit n % 64 of word n / 64,
// least significant first). Words past the end read as zero, so sets of different lengths
// compare and combine as if the shorter one were padded. Tag sets and meta-service sets are
// bit_vectors over a vocabulary (vocabulary.h) that gives each name its position.
//
//   olvane::bit_vector tags;
//   tags.set(tag_vocabulary::instance().add("lobby").index);
//   if (tags.is_subset_of(allowed)) ...
//
// The length (size()) is only a number: a set keeps just its words that have a bit set, so
// that its memory follows the bits it holds, not the highest position. A vocabulary of
// 170,000 names hands out one-bit sets of one stored word each, and an object tagged with
// its last name costs one word, not 2,700. Every operation walks the stored words only.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace olvane {

class bit_vector {
public:
  using word = std::uint64_t;

  // A word that has a bit set, at word position `at`.
  struct stored_word {
    std::uint64_t at;
    word bits;
    friend bool operator==(const stored_word&, const stored_word&) = default;
  };

  // Word i of the set by position, zero where no bit is set; size() is the set's length.
  // Each read is a binary search: walk stored() or for_each_bit() to visit a whole set.
  class word_view {
  public:
    explicit word_view(const bit_vector& set) noexcept : set_(set) {}
    std::size_t size() const noexcept { return set_.size(); }
    word operator[](std::size_t i) const noexcept { return set_.word_at(i); }

  private:
    const bit_vector& set_;
  };

  bit_vector() = default;
  // A set of `words` zero words (which take no memory).
  explicit bit_vector(std::size_t words) : length_(words) {}

  // Grow with zero words as needed, then set or clear bit n.
  void set(std::uint64_t n);
  void reset(std::uint64_t n);
  // False for a bit past the end.
  bool test(std::uint64_t n) const noexcept;
  // Number of set bits.
  std::size_t count() const noexcept;
  bool none() const noexcept { return stored_.empty(); }

  // Equal over the longer length, missing words as zero.
  friend bool operator==(const bit_vector& a, const bit_vector& b) noexcept { return a.stored_ == b.stored_; }

  // New sets as long as the longer operand.
  friend bit_vector operator&(const bit_vector& a, const bit_vector& b);
  friend bit_vector operator|(const bit_vector& a, const bit_vector& b);
  // a AND NOT b.
  friend bit_vector operator-(const bit_vector& a, const bit_vector& b);
  // Over this set's own words; the length stays.
  bit_vector& operator&=(const bit_vector& other);
  // The other's further words are appended.
  bit_vector& operator|=(const bit_vector& other);
  // Over the words both sets have.
  bit_vector& operator-=(const bit_vector& other);

  // Every set bit of this set is set in `other`; an empty set is a subset of anything.
  bool is_subset_of(const bit_vector& other) const noexcept;
  // No bit is set in both.
  bool disjoint(const bit_vector& other) const noexcept;

  // Word i, zero past the end or where no bit is set.
  word word_at(std::size_t i) const noexcept;
  // The words by position, for callers that index them (meta_service_set::ids).
  word_view words() const noexcept { return word_view(*this); }
  // The words that have a bit set, in ascending position: the way to walk a set.
  const std::vector<stored_word>& stored() const noexcept { return stored_; }
  // f(n) for every set bit n, in ascending order.
  template <class F>
  void for_each_bit(F&& f) const {
    for (const auto& w : stored_) {
      for (word rest = w.bits; rest != 0; rest &= rest - 1) {
        f(w.at * 64 + static_cast<unsigned>(std::countr_zero(rest)));
      }
    }
  }
  // The length in words.
  std::size_t size() const noexcept { return length_; }
  // Bytes of memory the set holds beyond the object itself.
  std::size_t heap_bytes() const noexcept { return stored_.capacity() * sizeof(stored_word); }

private:
  // Where word position `at` is, or would go, in stored_.
  std::vector<stored_word>::iterator locate(std::uint64_t at);
  void grow_to(std::uint64_t words) noexcept {
    if (length_ < words) length_ = static_cast<std::size_t>(words);
  }

  // Ascending by position, no zero words: equal sets have equal vectors.
  std::vector<stored_word> stored_;
  std::size_t length_ = 0;
};

}  // namespace olvane
