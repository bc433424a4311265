/*
 * Keeps one process-wide set of named counters and writes them, with figures taken at that moment,
 * into a record. Counters live in values_ until exit; ages, memory in use and object counts are
 * worked out anew at each deflate().
 */
#include "libolvane/statistics.h"

#include <chrono>

#include "kavrone/machine.h"
#include "kavrone/process.h"
#include "libolvane/object.h"
#include "libolvane/service.h"

namespace olvane {

namespace {

using kavrone::database::ticks;
using kavrone::database::time_point;

time_point now() { return std::chrono::time_point_cast<ticks>(std::chrono::system_clock::now()); }

// Rounds toward zero: 1.9 seconds give 1.
std::int64_t whole_seconds(ticks t) { return std::chrono::duration_cast<std::chrono::seconds>(t).count(); }

// A count that failed is reported as 0, so a reader of the record can't tell it from an empty
// table.
std::int64_t or_zero(const kavrone::expected<std::int64_t>& count) { return count ? count.get() : 0; }

}  // namespace

statistics& statistics::instance() {
  static statistics* const shared = new statistics();  // never freed: counters are written until exit
  return *shared;
}

statistics::statistics() : created_(now()), values_(kavrone::any::object()) {
  values_["memory_total"] = kavrone::machine::self().memory();
}

// Counters are copied last, so one named like a computed member, "created" for instance, replaces
// it.
void statistics::deflate(kavrone::any& record) const {
  if (!record.is_object()) record = kavrone::any::object();
  record["created"] = whole_seconds(created_.time_since_epoch());
  record["duration"] = whole_seconds(now() - created_);
  record["memory_used"] = kavrone::process::resident_memory();
  record["service_count"] = or_zero(service::count_non_meta());
  record["user_count"] = or_zero(object::count("user"));
  record["rule_count"] = or_zero(object::count("rule"));
  for (const auto& [name, value] : values_.members()) record[std::string_view(name)] = value;
}

void statistics::set_counter(std::string_view name, std::int64_t value) { values_[name] = value; }

// A member that holds no integer starts from 0; 5 with a delta of -2 becomes 3, which is both
// stored and returned.
std::int64_t statistics::add_to_counter(std::string_view name, std::int64_t delta) {
  kavrone::any& member = values_[name];
  const std::int64_t total = (member.is_integer() ? member.to_int64() : 0) + delta;
  member = total;
  return total;
}

}  // namespace olvane
