#pragma once
// The exact functions of the C maths library that the helper's code calls (rounding to an
// integer and the floating-point rounding mode), written out so that the program need not load
// libm at every start (math_library.cpp). Each gives the result the C standard fixes for it:
// there is nothing to approximate. Plain bit operations only: a call of the library function
// (or a builtin that becomes one) would defeat the purpose.

#include <bit>
#include <cstdint>

namespace olvane::exact_math {

// The largest integer not above x; x itself when integral, infinite or NaN (quieted); keeps
// the sign of zero (floor(-0.25) is -1, floor(0.25) is +0).
inline double floor_of(double x) noexcept {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  const bool negative = (bits >> 63) != 0;
  if (exponent == 1024) return x + x;  // infinity or NaN
  if (exponent >= 52) return x;        // no fraction bits left
  if (exponent < 0) {                  // |x| < 1
    if ((bits << 1) == 0) return x;    // a zero keeps its sign
    return negative ? -1.0 : 0.0;
  }
  const std::uint64_t fraction = (std::uint64_t{1} << (52 - exponent)) - 1;
  if ((bits & fraction) == 0) return x;
  // A negative value goes down in magnitude's other direction: one more unit, whose carry
  // into the exponent is the right result too.
  if (negative) bits += fraction + 1;
  return std::bit_cast<double>(bits & ~fraction);
}

// The smallest integer not below x (ceil(-0.25) is -0).
inline double ceil_of(double x) noexcept { return -floor_of(-x); }

// x rounded to the nearest integer, halves away from zero, as an integral double.
inline double round_of(double x) noexcept {
  const bool negative = std::bit_cast<std::uint64_t>(x) >> 63 != 0;
  const double magnitude = negative ? -x : x;
  if (!(magnitude < 4503599627370496.0)) return x;  // 2^52 and above are integral; NaN
  double whole = floor_of(magnitude);
  // Exact below 2^52: no sum x + 0.5 that could round up a value just under a half.
  if (magnitude - whole >= 0.5) whole += 1.0;
  return negative ? -whole : whole;
}

// round_of as a long. Out of its range (and NaN) the result is what the processor's
// conversion gives (the lowest long), as the library's own functions do; the standard leaves
// it unspecified.
inline long lround_of(double x) noexcept {
  const double r = round_of(x);
  if (r >= -9223372036854775808.0 && r < 9223372036854775808.0) return static_cast<long>(r);
  return static_cast<long>(std::uint64_t{1} << 63);
}

#if defined(__x86_64__)
// The rounding direction of the x87 unit, as FE_TONEAREST... give it (bits 10-11 of its
// control word); the SSE unit is kept in step by set_rounding.
inline int rounding() noexcept {
  std::uint16_t control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  return control & 0xc00;
}

// Sets both units' rounding direction; non-zero (and nothing changes) for a value that is not
// one of the four directions.
inline int set_rounding(int direction) noexcept {
  if ((direction & ~0xc00) != 0) return 1;
  std::uint16_t control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  control = static_cast<std::uint16_t>((control & ~0xc00) | direction);
  __asm__ volatile("fldcw %0" : : "m"(control));
  std::uint32_t status = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(status));
  status = (status & ~0x6000u) | (static_cast<std::uint32_t>(direction) << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(status));
  return 0;
}
#endif

}  // namespace olvane::exact_math
