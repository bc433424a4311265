#pragma once
// What the benchmarks share.

#include <algorithm>
#include <chrono>
#include <initializer_list>

namespace bench {

inline double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of `rounds` runs of `measure`, field by field (a rate: higher is better). This
// machine is shared, and the best run is the least disturbed.
template <class Rates, class Measure>
Rates best_of(int rounds, Measure measure, std::initializer_list<double Rates::*> fields) {
  Rates best{};
  for (int i = 0; i < rounds; ++i) {
    const Rates r = measure();
    for (auto field : fields) best.*field = std::max(best.*field, r.*field);
  }
  return best;
}

}  // namespace bench
