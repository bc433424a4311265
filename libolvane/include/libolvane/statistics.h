#pragma once
// How the server is doing, as one record: when it started and how long it has run, the
// memory it uses now and the machine's total, how many services (meta-service entries
// left out), users and rules are stored, and named counters that other parts keep up to
// date ("dns-request-count", "rules-fired-count").
//
//   olvane::statistics::instance().add_to_counter("dns-request-count", 1);
//   kavrone::any record;
//   olvane::statistics::instance().deflate(record);
//
// The instance is made once, safely against concurrent first use; everything else runs on
// the run-loop thread, which owns the database connection (the record has no lock).

#include <cstdint>
#include <string_view>

#include "kavrone/any.h"
#include "kavrone/database.h"

namespace olvane {

class statistics {
public:
  // The process's instance, made on first use and never destroyed.
  static statistics& instance();

  // Made now, with "memory_total" (the machine's physical memory in bytes) in values().
  statistics();
  statistics(const statistics&) = delete;
  statistics& operator=(const statistics&) = delete;
  virtual ~statistics() = default;

  // Writes into `record` (made an object): "created" and "duration" (whole seconds since
  // 1970 and since construction), "memory_used" (resident memory now, in bytes),
  // "service_count" (services other than meta-service entries), "user_count",
  // "rule_count", then every member of values(), overwriting members of the same name. A
  // count the database cannot give (no table, a failed query) is 0.
  virtual void deflate(kavrone::any& record) const;

  // Stores `value` under `name`, replacing what was there.
  void set_counter(std::string_view name, std::int64_t value);
  // Adds `delta` to the integer under `name` (a missing or non-integer member counts as 0)
  // and returns the new value.
  std::int64_t add_to_counter(std::string_view name, std::int64_t delta);

  kavrone::database::time_point created() const noexcept { return created_; }
  // The named values (an object); other parts may add or overwrite members.
  kavrone::any& values() noexcept { return values_; }
  const kavrone::any& values() const noexcept { return values_; }

private:
  kavrone::database::time_point created_;
  kavrone::any values_;
};

}  // namespace olvane
