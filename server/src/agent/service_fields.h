#pragma once
// Small steps the agent's writes of service objects share: each marks the service changed
// only when a value changes, so that an unchanged service compares equal to the stored one.

#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/machine.h"
#include "kavrone/promise.h"
#include "libolvane/service.h"

namespace server::agent_fields {

// The service stored locally under `oid`.
inline std::optional<olvane::service> stored_service(std::uint64_t oid) {
  std::optional<olvane::service> found;
  olvane::service::find_by_oid(oid, [&found](const olvane::service& s) { found = s; });
  return found;
}

// No location has been set: all three coordinates exactly 0.
inline bool unknown_location(const kavrone::location& l) {
  return l.latitude == 0.0 && l.longitude == 0.0 && l.altitude == 0.0;
}

// Marks the service as managed by the agent `own`.
inline void claim(olvane::service& s, std::uint64_t own) {
  if (s.agent == own) return;
  s.agent = own;
  s.changed = true;
}

// The service writes report the master's refusal as their value; a step of a set-up run
// fails on it, as on a rejection.
inline kavrone::promise<kavrone::error_t> failing_on_code(kavrone::promise<kavrone::error_t> step) {
  kavrone::promise<kavrone::error_t> out;
  step.then(
      [out](kavrone::error_t&& e) mutable {
        if (e == kavrone::error_t::ok) {
          out.resolve(kavrone::error_t::ok);
        } else {
          out.reject(kavrone::make_error_code(e));
        }
      },
      [out](std::error_code ec) mutable { out.reject(ec); });
  return out;
}

// The steps of a set-up run together: ok once every step is, else the first failure, whether
// a step rejected or reported the master's refusal as its value. No steps: ok at once.
inline kavrone::promise<kavrone::error_t> all_ok(std::vector<kavrone::promise<kavrone::error_t>> steps) {
  for (auto& step : steps) step = failing_on_code(std::move(step));
  kavrone::promise<kavrone::error_t> out;
  kavrone::promise<kavrone::error_t>::all(std::move(steps))
      .then([out](std::vector<kavrone::error_t>&&) mutable { out.resolve(kavrone::error_t::ok); },
            [out](std::error_code ec) mutable { out.reject(ec); });
  return out;
}

}  // namespace server::agent_fields
