// The C maths library, kept off the helper's start. The program's code calls eight of its
// functions (rounding in the DNS and notification code, the rounding mode in the C++ library's
// number conversions, pow and log10 for DNS location records), and linking libm for them
// makes every start map it and apply its relocations: about half a millisecond of a process
// that does nothing else, and a printer lookup starts one child per queue. The exact ones are
// defined here from exact_math.h; pow and log10, whose results are the library's own
// approximations, forward to the system's libm, opened by their first call (lazy_library.h),
// which no printer or job task makes.
//
// The definitions are hidden: only the program's own code binds to them, and a library that
// a task opens later (libcups, OpenSSL) keeps binding to the system's libm.

#if defined(__x86_64__)

#include "exact_math.h"
#include "lazy_library.h"

namespace {

olvane::lazy_library libm("libm.so.6");

}  // namespace

extern "C" {

#define OLVANE_MATH_HIDDEN __attribute__((visibility("hidden")))

OLVANE_MATH_HIDDEN double floor(double x) noexcept { return olvane::exact_math::floor_of(x); }
OLVANE_MATH_HIDDEN double ceil(double x) noexcept { return olvane::exact_math::ceil_of(x); }
OLVANE_MATH_HIDDEN long lround(double x) noexcept { return olvane::exact_math::lround_of(x); }
OLVANE_MATH_HIDDEN long long llround(double x) noexcept { return olvane::exact_math::lround_of(x); }
OLVANE_MATH_HIDDEN int fegetround() noexcept { return olvane::exact_math::rounding(); }
OLVANE_MATH_HIDDEN int fesetround(int direction) noexcept { return olvane::exact_math::set_rounding(direction); }

OLVANE_MATH_HIDDEN double pow(double x, double y) noexcept {
  static const auto target = libm.function<double (*)(double, double)>("pow");
  return target(x, y);
}

OLVANE_MATH_HIDDEN double log10(double x) noexcept {
  static const auto target = libm.function<double (*)(double)>("log10");
  return target(x);
}

}  // extern "C"

#endif
