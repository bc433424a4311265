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

#include <sqlite3.h>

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

namespace {

namespace db = kavrone::database;
using kavrone::any;

constexpr int records = 10000;
constexpr int rounds = 7;

any make_reply() {
  any events = any::array();
  for (int i = 1; i <= records; ++i) {
    olvane::service s(static_cast<std::uint64_t>(i), "printer " + std::to_string(i), dns::dname("_ipp._tcp."),
                      static_cast<std::uint16_t>(631));
    s.created_logical = s.modified_logical = static_cast<std::uint64_t>(i);
    s.priority = 10;
    s.weight = 20;
    any entry = any::object();
    entry["action"] = 0;
    entry["scope"] = "service";
    entry["oid"] = i;
    entry["value"] = s.to_any();
    events.push_back(std::move(entry));
  }
  return events;
}

// One stored row as SQLite gives it back.
struct row {
  std::int64_t oid, created_logical, modified_logical, priority, weight, status;
  kavrone::buffer deflated;
  std::string tags, mac_addresses, name, type, host;
};

std::vector<row> read_rows() {
  std::vector<row> out;
  auto stmt = db::manager::instance().select("SELECT * FROM service ORDER BY oid;");
  while (stmt && stmt->advance() == db::statement::step_result::row) {
    out.push_back({stmt->column_int64(0), stmt->column_int64(2), stmt->column_int64(3), stmt->column_int64(9),
                   stmt->column_int64(10), stmt->column_int64(11), stmt->column_blob(1), stmt->column_text(4),
                   stmt->column_text(5), stmt->column_text(6), stmt->column_text(7), stmt->column_text(8)});
  }
  return out;
}

std::string schema() {
  std::string out;
  auto stmt = db::manager::instance().select(
      "SELECT sql FROM sqlite_schema WHERE tbl_name IN ('service', 'service_rev') AND sql IS NOT NULL ORDER BY rowid;");
  while (stmt && stmt->advance() == db::statement::step_result::row) out += stmt->column_text(0) + ";\n";
  return out;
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

std::vector<double> measure_bare(const std::string& ddl, const std::vector<row>& rows) {
  sqlite3* conn = nullptr;
  sqlite3_open_v2(":memory:", &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_exec(conn, ddl.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(conn, "INSERT INTO service VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);", -1,
                     &insert, nullptr);
  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr);
  for (const row& r : rows) {
    sqlite3_bind_int64(insert, 1, r.oid);
    sqlite3_bind_blob(insert, 2, r.deflated.data(), static_cast<int>(r.deflated.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, r.created_logical);
    sqlite3_bind_int64(insert, 4, r.modified_logical);
    sqlite3_bind_text(insert, 5, r.tags.data(), static_cast<int>(r.tags.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, r.mac_addresses.data(), static_cast<int>(r.mac_addresses.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 8, r.type.data(), static_cast<int>(r.type.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 9, r.host.data(), static_cast<int>(r.host.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 10, r.priority);
    sqlite3_bind_int64(insert, 11, r.weight);
    sqlite3_bind_int64(insert, 12, r.status);
    if (sqlite3_step(insert) != SQLITE_DONE) ++failed;
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
  }
  sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  const double seconds = bench::since(start);
  sqlite3_finalize(insert);
  sqlite3_close(conn);
  if (failed != 0) std::fprintf(stderr, "%d bare inserts failed\n", failed);
  // The same figure against both of ours.
  return {seconds, seconds};
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(kavrone::log::warning);
  const int cpu = bench::core(0);
  const bool pinned = bench::pin_thread(cpu);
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
  const std::vector<row> rows = read_rows();
  if (rows.size() != static_cast<std::size_t>(records)) return 1;
  const std::string ddl = schema();

  const auto pairs = bench::paired_rounds(
      rounds, 1, [&] { return measure_ours(reply); }, [&] { return measure_bare(ddl, rows); });
  std::printf("one sync reply of %d service records, in-memory database, one thread%s%s\n", records,
              pinned ? " on core " : " (not pinned)", pinned ? std::to_string(cpu).c_str() : "");
  std::printf("(median of %d alternating pairs after a warm-up; time ours / bare SQLite inserts of the same rows):\n",
              rounds);
  std::printf("  applied and committed:  %7.1f ms (bare %6.1f ms), %s\n", pairs[0].ours * 1e3,
              pairs[0].reference * 1e3, bench::describe(pairs[0]).c_str());
  std::printf("  and events delivered:   %7.1f ms (bare %6.1f ms), %s\n", pairs[1].ours * 1e3,
              pairs[1].reference * 1e3, bench::describe(pairs[1]).c_str());
  return 0;
}
