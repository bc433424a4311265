#include "libolvane/bit_vector.h"

#include <algorithm>
#include <bit>

namespace olvane {

void bit_vector::set(std::uint64_t n) {
  grow_to(static_cast<std::size_t>(n / 64) + 1);
  words_[n / 64] |= word{1} << (n % 64);
}

void bit_vector::reset(std::uint64_t n) {
  grow_to(static_cast<std::size_t>(n / 64) + 1);
  words_[n / 64] &= ~(word{1} << (n % 64));
}

bool bit_vector::test(std::uint64_t n) const noexcept { return (at(static_cast<std::size_t>(n / 64)) >> (n % 64)) & 1; }

std::size_t bit_vector::count() const noexcept {
  std::size_t total = 0;
  for (word w : words_) total += static_cast<std::size_t>(std::popcount(w));
  return total;
}

bool operator==(const bit_vector& a, const bit_vector& b) noexcept {
  const std::size_t n = std::max(a.words_.size(), b.words_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.at(i) != b.at(i)) return false;
  }
  return true;
}

bit_vector operator&(const bit_vector& a, const bit_vector& b) {
  bit_vector out = a;
  out.grow_to(std::max(a.size(), b.size()));
  out &= b;
  return out;
}

bit_vector operator|(const bit_vector& a, const bit_vector& b) {
  bit_vector out = a;
  out |= b;
  return out;
}

bit_vector operator-(const bit_vector& a, const bit_vector& b) {
  bit_vector out = a;
  out.grow_to(std::max(a.size(), b.size()));
  out -= b;
  return out;
}

bit_vector& bit_vector::operator&=(const bit_vector& other) noexcept {
  for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= other.at(i);
  return *this;
}

bit_vector& bit_vector::operator|=(const bit_vector& other) {
  grow_to(other.words_.size());
  for (std::size_t i = 0; i < other.words_.size(); ++i) words_[i] |= other.words_[i];
  return *this;
}

bit_vector& bit_vector::operator-=(const bit_vector& other) noexcept {
  const std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t i = 0; i < n; ++i) words_[i] &= ~other.words_[i];
  return *this;
}

bool bit_vector::is_subset_of(const bit_vector& other) const noexcept {
  for (std::size_t i = 0; i < words_.size(); ++i) {
    if (words_[i] & ~other.at(i)) return false;
  }
  return true;
}

bool bit_vector::disjoint(const bit_vector& other) const noexcept {
  const std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (words_[i] & other.words_[i]) return false;
  }
  return true;
}

}  // namespace olvane
