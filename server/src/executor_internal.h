#pragma once
// What the executor's two source files share; nothing outside them includes it.

#include <chrono>
#include <cstdint>
#include <system_error>

#include "executor.h"
#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "kavrone/promise.h"

namespace server::executor_detail {

inline executor::time_point now() {
  return std::chrono::time_point_cast<kavrone::database::ticks>(std::chrono::system_clock::now());
}

// Whole seconds since 1970, truncated, as revision and archive rows keep them.
inline std::int64_t seconds(executor::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A request's "oid": an integer as it is, a decimal text converted, anything else 0.
inline std::uint64_t request_oid(const kavrone::any& request) { return request["oid"].to_uint64(); }

inline kavrone::promise<kavrone::any> rejected(kavrone::error_t code) {
  kavrone::promise<kavrone::any> p;
  p.reject(kavrone::make_error_code(code));
  return p;
}

inline kavrone::promise<kavrone::any> resolved(kavrone::any record) {
  kavrone::promise<kavrone::any> p;
  p.resolve(std::move(record));
  return p;
}

// A patch as log lines may show it: the value of an operation whose path ends in a member
// named like a secret is "***" (the member name sits in the path, where the record form's
// own hiding does not see it).
kavrone::any loggable_patch(const kavrone::any& patch);

}  // namespace server::executor_detail
