#pragma once
// What the fuzz targets share: an expectation that, when it fails, names its place and
// aborts, so that libFuzzer keeps the input and the finding explains itself.
//
// Include it after every other header: `require` is a macro.

#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void require_at(bool condition, const char* file, int line) {
  if (!condition) {
    std::fprintf(stderr, "%s:%d: expectation failed\n", file, line);
    std::abort();
  }
}

}  // namespace fuzz

#define require(condition) ::fuzz::require_at((condition), __FILE__, __LINE__)
