#pragma once
// Driving the shared run loop from a test: pumping it until a condition holds, with a
// watchdog timer that wakes a blocking turn, so that a test never hangs.

#include <chrono>
#include <cstdint>
#include <functional>

#include "kavrone/runloop.h"

namespace kavrone::test {

inline runloop& loop() { return runloop::shared(); }

// True when `done` held before the limit passed. Each turn blocks for an event (once) or
// not (nowait). The default limit is far beyond what any awaited event takes, even under the
// sanitizers on a loaded two-core machine: it only bounds how long a failing test hangs.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                       runloop::mode_t turn = runloop::once) {
  bool expired = false;
  auto* watchdog = loop().create(static_cast<std::uint64_t>(limit.count()));
  loop().schedule(watchdog, [&expired](runloop::event*) { expired = true; });
  while (!done() && !expired) loop().run(turn);
  loop().cancel(watchdog);
  loop().run(runloop::nowait);  // the watchdog's close callback
  return done();
}

// Lets the loop run for a while, for checks that something does not happen.
inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

}  // namespace kavrone::test
