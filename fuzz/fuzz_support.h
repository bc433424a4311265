#pragma once
// What the fuzz targets share: an expectation that, when it fails, names its place and
// aborts, so that libFuzzer keeps the input and the finding explains itself; and a reader
// that turns the fuzzer's bytes into choices for the targets that generate their input.
//
// Include it after every other header: `require` is a macro.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// Calls `check` with a JSON value, then with each of its elements and members, so that the
// scalars and arrays a parser turns away at the top get their turn as the parts of an object.
template <class Value, class Check>
void with_each_part(const Value& value, Check check) {
  check(value);
  for (const auto& element : value) check(element);
  for (const auto& [key, member] : value.members()) check(member);
}

inline void require_at(bool condition, const char* file, int line) {
  if (!condition) {
    std::fprintf(stderr, "%s:%d: expectation failed\n", file, line);
    std::abort();
  }
}

// Reads choices off the input; past its end every choice is 0, so that every input,
// however short, still makes a whole case.
class bytes_reader {
public:
  bytes_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A choice in [0, n); 0 when n is 0.
  std::uint32_t pick(std::uint32_t n) { return n ? byte() % n : 0; }
  bool empty() const { return at_ >= size_; }
  // Up to n of the next bytes, as text.
  std::string text(std::size_t n) {
    const std::size_t take = n < size_ - at_ ? n : size_ - at_;
    std::string out(reinterpret_cast<const char*>(data_ + at_), take);
    at_ += take;
    return out;
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace fuzz

#define require(condition) ::fuzz::require_at((condition), __FILE__, __LINE__)
