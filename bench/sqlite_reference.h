#pragma once
// The bare SQLite reference of the benchmarks that store service records: the rows our
// object layer stored, read back as SQLite holds them, inserted again on a connection of
// its own with the same schema through one prepared statement in one transaction. It takes
// none of our paths (no records read, nothing encoded, no change events), so the ratio
// against it is what all of those cost.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kavrone/buffer.h"
#include "kavrone/database.h"

namespace bench {

// One stored service row as SQLite gives it back.
struct service_row {
  std::int64_t oid, created_logical, modified_logical, priority, weight, status;
  kavrone::buffer deflated;
  std::string tags, mac_addresses, name, type, host;
};

// The service table of the process's database, in oid order.
inline std::vector<service_row> read_service_rows() {
  namespace db = kavrone::database;
  std::vector<service_row> out;
  auto stmt = db::manager::instance().select("SELECT * FROM service ORDER BY oid;");
  while (stmt && stmt->advance() == db::statement::step_result::row) {
    out.push_back({stmt->column_int64(0), stmt->column_int64(2), stmt->column_int64(3), stmt->column_int64(9),
                   stmt->column_int64(10), stmt->column_int64(11), stmt->column_blob(1), stmt->column_text(4),
                   stmt->column_text(5), stmt->column_text(6), stmt->column_text(7), stmt->column_text(8)});
  }
  return out;
}

// The service tables' schema as our set-up made it, indexes and triggers included, so that
// the reference pays for the same ones.
inline std::string service_schema() {
  namespace db = kavrone::database;
  std::string out;
  auto stmt = db::manager::instance().select(
      "SELECT sql FROM sqlite_schema WHERE tbl_name IN ('service', 'service_rev') AND sql IS NOT NULL ORDER BY rowid;");
  while (stmt && stmt->advance() == db::statement::step_result::row) out += stmt->column_text(0) + ";\n";
  return out;
}

struct bare_inserts {
  double seconds = 0;  // BEGIN to COMMIT; opening the connection and the schema are not counted
  int refused = 0;
};

// `rows` inserted into a fresh in-memory database made from `ddl`.
inline bare_inserts insert_bare(const std::string& ddl, const std::vector<service_row>& rows) {
  sqlite3* conn = nullptr;
  sqlite3_open_v2(":memory:", &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_exec(conn, ddl.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(conn, "INSERT INTO service VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);", -1,
                     &insert, nullptr);
  bare_inserts out;
  const auto start = std::chrono::steady_clock::now();
  sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr);
  for (const service_row& r : rows) {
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
    if (sqlite3_step(insert) != SQLITE_DONE) ++out.refused;
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
  }
  sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  out.seconds = bench::since(start);
  sqlite3_finalize(insert);
  sqlite3_close(conn);
  return out;
}

}  // namespace bench
