// The helper's own rounding functions (which stand for libm's in the program) against the C
// library's, over the values where a hand-written rounding goes wrong: zeros of both signs,
// halves, the last values below a half, the edge of the fraction bits, infinities and NaN.

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "linux/exact_math.h"

namespace {

namespace em = olvane::exact_math;

// Bit-for-bit, so that -0.0 differs from +0.0; every NaN counts as the same.
void expect_same(double ours, double reference, double x, const char* what) {
  if (std::isnan(reference)) {
    EXPECT_TRUE(std::isnan(ours)) << what << "(" << x << ")";
    return;
  }
  EXPECT_EQ(std::bit_cast<std::uint64_t>(ours), std::bit_cast<std::uint64_t>(reference))
      << what << "(" << x << ") = " << ours << ", expected " << reference;
}

TEST(ExactMath, RoundsAsTheCLibrary) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double below_half = std::nextafter(0.5, 0.0);
  const double two52 = 4503599627370496.0;
  const double values[] = {0.0,         -0.0,         0.25,         -0.25,         0.5,
                           -0.5,        below_half,   -below_half,  1.0,           -1.0,
                           1.5,         -1.5,         2.5,          -2.5,          2.4999999999,
                           -2.50000001, 123456.789,   -123456.789,  two52 - 0.5,   -two52 + 0.5,
                           two52,       -two52,       two52 + 1,    1e300,         -1e300,
                           5e-324,      -5e-324,      1e-300,       9.2e18,        -9.2e18,
                           inf,         -inf,         std::nan("")};
  for (const double x : values) {
    expect_same(em::floor_of(x), std::floor(x), x, "floor");
    expect_same(em::ceil_of(x), std::ceil(x), x, "ceil");
    expect_same(em::round_of(x), std::round(x), x, "round");
    // Out of a long's range the result is unspecified; NaN and the infinities are left out too.
    if (std::isfinite(x) && std::fabs(x) < 9.2e18) {
      EXPECT_EQ(em::lround_of(x), std::lround(x)) << "lround(" << x << ")";
    }
  }
}

TEST(ExactMath, RoundingModeMatchesFenv) {
  const int saved = std::fegetround();
  for (const int mode : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
    ASSERT_EQ(em::set_rounding(mode), 0);
    EXPECT_EQ(em::rounding(), mode);
    EXPECT_EQ(std::fegetround(), mode);
    // The SSE unit follows too, seen on quotients that are not exact: the nearest double to
    // 1/3 lies below it and the nearest to 1/10 above it.
    volatile double one = 1.0, three = 3.0, ten = 10.0;
    const double third = one / three, tenth = one / ten;
    ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
    const double nearest_third = one / three, nearest_tenth = one / ten;
    EXPECT_EQ(third > nearest_third, mode == FE_UPWARD) << mode;
    EXPECT_EQ(tenth < nearest_tenth, mode == FE_DOWNWARD || mode == FE_TOWARDZERO) << mode;
  }
  // Not a direction: refused, and the mode stays.
  EXPECT_NE(em::set_rounding(0x1234), 0);
  EXPECT_EQ(em::rounding(), FE_TONEAREST);
  std::fesetround(saved);
}

}  // namespace
