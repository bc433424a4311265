#pragma once
// A program version of three numbers. Its record form is the array [major, minor, micro];
// its text form (log lines, printf) is "major.minor.micro".

#include <compare>
#include <cstdint>
#include <iosfwd>

namespace kavrone {
class any;
}

namespace olvane {

struct version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t micro = 0;

  constexpr version() = default;
  constexpr version(std::uint32_t major_, std::uint32_t minor_, std::uint32_t micro_)
      : major(major_), minor(minor_), micro(micro_) {}
  // From a record: 0.0.0 unless it is an array of exactly three elements; then each number is
  // that element's low 32 bits when it is an integer, else 0.
  explicit version(const kavrone::any& record);

  // This program's version, 2.5.3707.
  static const version& current() noexcept;

  // Makes `target` an array when it is not one (an array keeps its elements) and appends
  // major, minor and micro as integers.
  void to_any(kavrone::any& target) const;

  // Ordered by major, then minor, then micro.
  friend constexpr auto operator<=>(const version&, const version&) = default;
};

std::ostream& operator<<(std::ostream& os, const version& v);

}  // namespace olvane
