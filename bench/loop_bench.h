#pragma once
// What the benchmarks that drive the shared run loop share.

#include <chrono>
#include <functional>

#include "bench_support.h"
#include "kavrone/runloop.h"

namespace bench {

// Runs the shared loop until done() or the limit (two minutes unless told); false at the limit.
inline bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    kavrone::runloop::shared().run(kavrone::runloop::once);
  }
  return true;
}

// Issues `n` calls one after the other through `call` (which calls its argument once the
// reply is in, with false on failure); calls per second, 0 on failure or after two minutes.
inline double sequential_rate(const std::function<void(std::function<void(bool)>)>& call, int n) {
  int done = 0;
  bool failed = false;
  std::function<void()> next = [&] {
    call([&](bool ok) {
      failed = failed || !ok;
      if (++done < n && !failed) next();
    });
  };
  const auto start = std::chrono::steady_clock::now();
  next();
  if (!run_until([&] { return done == n || failed; }) || failed) return 0;
  return n / since(start);
}

}  // namespace bench
