#pragma once
// What the benchmarks share.

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bench {

inline double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The CPU time this thread has used, in seconds. On a shared machine wall time also counts
// the moments the thread waited for a core.
inline double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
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

// The heap keeps what it has between rounds, for every side alike. Otherwise whether a round
// finds its memory still mapped or pays the kernel to fault it in afresh depends on what ran
// before it (a side that frees into a pool of its own leaves glibc's heap empty, and the
// next side then pays for every page), which swung ratios by 3x and more. Call it first in
// main, before anything is allocated.
inline void steady_heap() {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

// The cores this process may run on, highest first: core 0 takes most interrupts, so the
// first ones handed out are the quietest.
inline std::vector<int> usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
      if (CPU_ISSET(c, &set)) cores.push_back(c);
    }
  }
  if (cores.empty()) cores.push_back(0);
  return cores;
}

// The n-th core of usable_cores(), wrapping round on a machine with fewer: core(0) for the
// side under test, core(1), core(2)... for its peers. Read once, before anything is pinned,
// since pinning narrows what usable_cores() sees.
inline int core(int n) {
  static const std::vector<int> cores = usable_cores();
  return cores[static_cast<std::size_t>(n) % cores.size()];
}

// Keeps the calling thread on one core; threads it starts later inherit that. False (and
// nothing changes) where the system refuses.
inline bool pin_thread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

// For a benchmark that runs in one thread: keeps it on core(0) and returns what its heading
// says about that, " on core N" or " (not pinned)", since a figure taken on a core shared
// with interrupts or with the machine's other work reads differently.
inline std::string pin_main_thread() {
  const int cpu = core(0);
  return pin_thread(cpu) ? " on core " + std::to_string(cpu) : " (not pinned)";
}

// A command line that runs `args` on one core (through taskset, util-linux).
inline std::vector<std::string> on_core(int cpu, std::vector<std::string> args) {
  args.insert(args.begin(), {"taskset", "-c", std::to_string(cpu)});
  return args;
}

// One compared figure over paired rounds: each side's median, and the median of the ratios
// of the pairs (ours / reference) with the lowest and highest of them.
struct paired {
  double ours = 0;
  double reference = 0;
  double ratio = 0;
  double low = 0;
  double high = 0;
  int rounds = 0;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// OLVANE_BENCH_PAIRS=1 in the environment prints every measured pair on standard error.
inline bool show_pairs() {
  static const bool show = [] {
    const char* v = std::getenv("OLVANE_BENCH_PAIRS");
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  return show;
}

// Runs `ours` and `reference` in pairs, `warm_up` pairs that count for nothing and then
// `rounds` measured pairs, the side that runs first alternating from pair to pair. Each call
// returns its figure (a rate or a time, as long as both sides return the same kind), or a
// std::vector of figures, one per compared quantity; the result holds one `paired` per
// figure. A slow spell of the machine then disturbs both sides of a pair or a few pairs, not
// the median.
template <class Ours, class Reference>
std::vector<paired> paired_rounds(int rounds, int warm_up, Ours ours, Reference reference) {
  using figures = std::invoke_result_t<Ours&>;
  const auto as_vector = [](const figures& f) {
    if constexpr (std::is_arithmetic_v<figures>) {
      return std::vector<double>{static_cast<double>(f)};
    } else {
      return std::vector<double>(f.begin(), f.end());
    }
  };
  for (int i = 0; i < warm_up; ++i) {
    ours();
    reference();
  }
  std::vector<std::vector<double>> a, b, ratios;
  for (int i = 0; i < rounds; ++i) {
    // The side that runs first changes from pair to pair: a machine that speeds up or slows
    // down over the rounds would otherwise favour the same side in every pair.
    std::vector<double> x, y;
    if (i % 2 == 0) {
      x = as_vector(ours());
      y = as_vector(reference());
    } else {
      y = as_vector(reference());
      x = as_vector(ours());
    }
    const std::size_t n = std::min(x.size(), y.size());
    if (show_pairs()) {
      std::fprintf(stderr, "pair %d:", i + 1);
      for (std::size_t k = 0; k < n; ++k) std::fprintf(stderr, "  %.4g / %.4g", x[k], y[k]);
      std::fprintf(stderr, "\n");
    }
    a.resize(n);
    b.resize(n);
    ratios.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      a[k].push_back(x[k]);
      b[k].push_back(y[k]);
      if (y[k] > 0) ratios[k].push_back(x[k] / y[k]);
    }
  }
  std::vector<paired> out(a.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    out[k].ours = median(a[k]);
    out[k].reference = median(b[k]);
    out[k].ratio = median(ratios[k]);
    if (!ratios[k].empty()) {
      out[k].low = *std::min_element(ratios[k].begin(), ratios[k].end());
      out[k].high = *std::max_element(ratios[k].begin(), ratios[k].end());
    }
    out[k].rounds = static_cast<int>(ratios[k].size());
  }
  return out;
}

// "ratio 1.02 (0.97-1.08 over 9 pairs)"
inline std::string describe(const paired& p) {
  char text[96];
  std::snprintf(text, sizeof text, "ratio %.2f (%.2f-%.2f over %d pairs)", p.ratio, p.low, p.high, p.rounds);
  return text;
}

}  // namespace bench
