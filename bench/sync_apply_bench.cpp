// One sync reply of 10,000 service records applied to the process's in-memory object
// database (olvane::sync::apply: each entry read, the service built from its record,
// deflated to msgpack again, bound and stored with the insert-or-rewrite statement, its
// change event queued; one transaction for the reply), against bare SQLite inserts of the
// same rows, values read back from our table, through one prepared statement in one
// transaction on a connection of its own with the same schema. The reference neither reads
// records, nor encodes them, nor raises change events. Our side is timed twice: to the
// commit, and until the 10,000 change events have been delivered on the loop. Pairs
// alternate after a warm-up; printed: each side's median time and the ratio ours / bare
// (below 1 would mean faster). The conductor round trip is not part of it.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/service.h"
#include "libolvane/sync.h"
#include "sqlite_reference.h"
#include "sync_records.h"

namespace {

namespace db = kavrone::database;
using kavrone::any;

constexpr int records = 10000;
constexpr int rounds = 7;

any make_reply() {
  any events = any::array();
  for (int i = 1; i <= records; ++i) events.push_back(bench::service_insert_entry(i));
  return events;
}

std::size_t delivered = 0;

void pump_until_delivered(std::size_t count) {
  while (delivered < count) kavrone::runloop::shared().run(kavrone::runloop::nowait);
}

// Seconds to the commit and to the last delivered event.
std::vector<double> measure_ours(const any& reply) {
  auto& manager = db::manager::instance();
  const auto stored = olvane::object::count("service");
  delivered = 0;
  manager.exec("DELETE FROM service;");
  pump_until_delivered(stored ? static_cast<std::size_t>(stored.get()) : 0);  // the deletes' events
  delivered = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto result = olvane::sync::apply(reply);
  const double committed = bench::since(start);
  pump_until_delivered(records);
  const double published = bench::since(start);
  delivered = 0;
  if (result.error != kavrone::error_t::ok || result.applied != records) std::fprintf(stderr, "apply failed\n");
  return {committed, published};
}

std::vector<double> measure_bare(const std::string& ddl, const std::vector<bench::service_row>& rows) {
  const bench::bare_inserts bare = bench::insert_bare(ddl, rows);
  if (bare.refused != 0) std::fprintf(stderr, "%d bare inserts failed\n", bare.refused);
  // The same figure against both of ours.
  return {bare.seconds, bare.seconds};
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(kavrone::log::warning);
  const std::string where = bench::pin_main_thread();
  auto& manager = db::manager::instance();
  if (!manager.open(":memory:") || olvane::setup_database() != kavrone::error_t::ok) return 1;
  kavrone::scoped_operation subscription;
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), 0, olvane::database_change_event,
      [](const any&) {
        ++delivered;
        return true;
      },
      [&](kavrone::scoped_operation handle) { subscription = std::move(handle); });

  const any reply = make_reply();
  measure_ours(reply);
  const std::vector<bench::service_row> rows = bench::read_service_rows();
  if (rows.size() != static_cast<std::size_t>(records)) return 1;
  const std::string ddl = bench::service_schema();

  const auto pairs = bench::paired_rounds(
      rounds, 1, [&] { return measure_ours(reply); }, [&] { return measure_bare(ddl, rows); });
  std::printf("one sync reply of %d service records, in-memory database, one thread%s\n", records, where.c_str());
  std::printf("(median of %d alternating pairs after a warm-up; time ours / bare SQLite inserts of the same rows):\n",
              rounds);
  std::printf("  applied and committed:  %7.1f ms (bare %6.1f ms), %s\n", pairs[0].ours * 1e3,
              pairs[0].reference * 1e3, bench::describe(pairs[0]).c_str());
  std::printf("  and events delivered:   %7.1f ms (bare %6.1f ms), %s\n", pairs[1].ours * 1e3,
              pairs[1].reference * 1e3, bench::describe(pairs[1]).c_str());
  return 0;
}
