/*
 * Implements a set of bit numbers as a list of 64-bit words, each stored with its index, so long
 * gaps take no space. The list is kept in ascending index order without duplicates or zero words;
 * the binary search and the paired walks over two sets depend on that order. length_ is tracked
 * apart from the list and counts words, including those not stored.
 */
#include "libolvane/bit_vector.h"

#include <algorithm>
#include <bit>

namespace olvane {

namespace {

using stored_word = bit_vector::stored_word;
using words_t = std::vector<stored_word>;

// Gives the first word at or after the index, or the end, so callers must still compare the index.
words_t::const_iterator find_word(const words_t& words, std::uint64_t at) noexcept {
  return std::lower_bound(words.begin(), words.end(), at,
                          [](const stored_word& w, std::uint64_t position) { return w.at < position; });
}

// The stored words of a AND b, a OR b or a AND NOT b: one merge pass over both sets.
template <class Combine>
words_t merge(const words_t& a, const words_t& b, bool keep_only_a, bool keep_only_b, Combine combine) {
  // The two flags say whether a word found on one side alone is kept. A combined word of zero is
  // left out: 0b0110 AND 0b1001 adds nothing.
  words_t out;
  // Without keep_only_b the result has no index that a lacks, so a.size() is enough.
  out.reserve(keep_only_b ? a.size() + b.size() : a.size());
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (i->at < j->at) {
      if (keep_only_a) out.push_back(*i);
      ++i;
    } else if (j->at < i->at) {
      if (keep_only_b) out.push_back(*j);
      ++j;
    } else {
      if (const auto bits = combine(i->bits, j->bits); bits != 0) out.push_back({i->at, bits});
      ++i;
      ++j;
    }
  }
  if (keep_only_a) out.insert(out.end(), i, a.end());
  if (keep_only_b) out.insert(out.end(), j, b.end());
  return out;
}

words_t intersection(const words_t& a, const words_t& b) {
  return merge(a, b, false, false, [](bit_vector::word x, bit_vector::word y) { return x & y; });
}
words_t union_of(const words_t& a, const words_t& b) {
  return merge(a, b, true, true, [](bit_vector::word x, bit_vector::word y) { return x | y; });
}
words_t difference(const words_t& a, const words_t& b) {
  return merge(a, b, true, false, [](bit_vector::word x, bit_vector::word y) { return x & ~y; });
}

}  // namespace

std::vector<stored_word>::iterator bit_vector::locate(std::uint64_t at) {
  return stored_.begin() + (find_word(stored_, at) - stored_.cbegin());
}

void bit_vector::set(std::uint64_t n) {
  // Bit 130 lies in word 2 (130 / 64) at position 2 (130 % 64).
  const std::uint64_t at = n / 64;
  const word bit = word{1} << (n % 64);
  grow_to(at + 1);
  // Sets are mostly built in ascending order (records list names in vocabulary order).
  if (stored_.empty() || stored_.back().at < at) {
    stored_.push_back({at, bit});
    return;
  }
  // The last stored index is at or above this one here, so locate() cannot return the end and the
  // result may be read.
  auto it = locate(at);
  if (it->at == at) {
    it->bits |= bit;
  } else {
    stored_.insert(it, {at, bit});
  }
}

void bit_vector::reset(std::uint64_t n) {
  const std::uint64_t at = n / 64;
  grow_to(at + 1);
  auto it = locate(at);
  if (it == stored_.end() || it->at != at) return;
  it->bits &= ~(word{1} << (n % 64));
  // A zero word left behind would make is_subset_of() fail against a set that does not store that
  // index.
  if (it->bits == 0) stored_.erase(it);
}

bool bit_vector::test(std::uint64_t n) const noexcept { return (word_at(n / 64) >> (n % 64)) & 1; }

bit_vector::word bit_vector::word_at(std::size_t i) const noexcept {
  auto it = find_word(stored_, i);
  // A word that is not stored reads as zero, also beyond the length.
  return it != stored_.end() && it->at == i ? it->bits : 0;
}

std::size_t bit_vector::count() const noexcept {
  std::size_t total = 0;
  for (const auto& w : stored_) total += static_cast<std::size_t>(std::popcount(w.bits));
  return total;
}

bit_vector operator&(const bit_vector& a, const bit_vector& b) {
  bit_vector out;
  out.length_ = std::max(a.length_, b.length_);
  out.stored_ = intersection(a.stored_, b.stored_);
  return out;
}

bit_vector operator|(const bit_vector& a, const bit_vector& b) {
  bit_vector out = a;
  out |= b;
  return out;
}

bit_vector operator-(const bit_vector& a, const bit_vector& b) {
  bit_vector out;
  out.length_ = std::max(a.length_, b.length_);
  out.stored_ = difference(a.stored_, b.stored_);
  return out;
}

bit_vector& bit_vector::operator&=(const bit_vector& other) {
  stored_ = intersection(stored_, other.stored_);
  return *this;
}

bit_vector& bit_vector::operator|=(const bit_vector& other) {
  grow_to(other.length_);
  if (other.stored_.empty()) return *this;
  // When the other set starts after this one ends, appending keeps the order and saves the merge.
  if (stored_.empty() || stored_.back().at < other.stored_.front().at) {
    stored_.insert(stored_.end(), other.stored_.begin(), other.stored_.end());
  } else {
    stored_ = union_of(stored_, other.stored_);
  }
  return *this;
}

bit_vector& bit_vector::operator-=(const bit_vector& other) {
  if (!other.stored_.empty()) stored_ = difference(stored_, other.stored_);
  return *this;
}

bool bit_vector::is_subset_of(const bit_vector& other) const noexcept {
  // Both lists ascend, so j never has to go back and one pass is enough. An empty set is a subset
  // of any other.
  auto j = other.stored_.begin();
  for (const auto& w : stored_) {
    while (j != other.stored_.end() && j->at < w.at) ++j;
    if (j == other.stored_.end() || j->at != w.at || (w.bits & ~j->bits) != 0) return false;
  }
  return true;
}

bool bit_vector::disjoint(const bit_vector& other) const noexcept {
  auto i = stored_.begin();
  auto j = other.stored_.begin();
  // Only indexes stored on both sides can share a bit, so the walk may stop when either list ends.
  while (i != stored_.end() && j != other.stored_.end()) {
    if (i->at < j->at) {
      ++i;
    } else if (j->at < i->at) {
      ++j;
    } else {
      if ((i->bits & j->bits) != 0) return false;
      ++i;
      ++j;
    }
  }
  return true;
}

}  // namespace olvane
