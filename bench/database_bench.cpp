// Inserts and updates per second through the database manager's prepared statements, with
// 0, 1 and 5 table listeners, against bare SQLite C API calls on the same schema, in the
// same run: in-memory databases, one transaction per batch, the same SQLite (SQLCipher)
// underneath. Our figure includes the change hook and what it hands to the run loop, which
// is drained inside the measured time. Prints each rate and the ratio ours / bare (above 1
// would mean faster).

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "kavrone/scoped_operation.h"

namespace {

namespace db = kavrone::database;

// Also the range of oids: the inserts store 1 to rows, and the updates address those same rows, so
// each batch of updates needs its batch of inserts first.
constexpr int rows = 50000;
constexpr int rounds = 3;
const char* const schema = "CREATE TABLE item(oid INTEGER PRIMARY KEY, name TEXT, value INTEGER);";

struct rates {
  double inserts = 0;
  double updates = 0;
};

using bench::since;

// Several passes that do not block, so that work queued by one pass can still run in a later one.
void drain_loop() {
  for (int i = 0; i < 4; ++i) kavrone::runloop::shared().run(kavrone::runloop::nowait);
}

rates measure_bare() {
  sqlite3* conn = nullptr;
  sqlite3_open_v2(":memory:", &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_exec(conn, schema, nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(conn, "INSERT INTO item(oid, name, value) VALUES (?1, ?2, ?3);", -1, &insert, nullptr);
  sqlite3_prepare_v2(conn, "UPDATE item SET value = ?2 WHERE oid = ?1;", -1, &update, nullptr);
  const std::string name = "printer on the third floor";

  auto start = std::chrono::steady_clock::now();
  sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr);
  for (int i = 1; i <= rows; ++i) {
    sqlite3_bind_int64(insert, 1, i);
    // SQLITE_STATIC makes SQLite keep the pointer without copying the text, so name must stay
    // alive and unchanged while it is bound.
    sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, i);
    sqlite3_step(insert);
    // A stepped statement refuses new bindings until it is reset. The reset keeps the old values,
    // so the bindings are cleared separately.
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
  }
  sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  rates r;
  r.inserts = rows / since(start);

  start = std::chrono::steady_clock::now();
  sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr);
  for (int i = 1; i <= rows; ++i) {
    sqlite3_bind_int64(update, 1, i);
    // Twice the inserted value, so every update changes its row: row 3 goes from 3 to 6.
    sqlite3_bind_int64(update, 2, i * 2);
    sqlite3_step(update);
    sqlite3_reset(update);
    sqlite3_clear_bindings(update);
  }
  sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  r.updates = rows / since(start);

  sqlite3_finalize(insert);
  sqlite3_finalize(update);
  sqlite3_close_v2(conn);
  return r;
}

// Each call opens a new in-memory database, so oids 1 to rows are free again in every round.
// Preparing the statements and adding the listeners happen before the clock starts.
rates measure_ours(int listeners) {
  auto manager = db::manager::create();
  manager->open(":memory:");
  manager->exec(schema);
  // The listeners hold this by reference, so it is declared before handles and outlives them. It
  // needs 64 bits: oids 1 to 50000 add up to 1,250,025,000 per listener and batch, and five
  // listeners over two batches would pass 12 billion.
  std::uint64_t seen = 0;
  std::vector<kavrone::scoped_operation> handles;
  for (int i = 0; i < listeners; ++i) {
    handles.push_back(manager->add_table_listener(
        "item", [&seen](db::action_t, std::uint64_t oid, const db::statement&, const db::statement&) { seen += oid; }));
  }
  auto insert = manager->prepare("INSERT INTO item(oid, name, value) VALUES (?1, ?2, ?3);");
  auto update = manager->prepare("UPDATE item SET value = ?2 WHERE oid = ?1;");
  const std::string name = "printer on the third floor";

  auto start = std::chrono::steady_clock::now();
  manager->begin_transaction();
  for (int i = 1; i <= rows; ++i) {
    // The value comes first and the parameter's number, counted from 1, second: the reverse of the
    // C API's order above.
    insert->bind_int64(i, 1);
    insert->bind_text(name, 2);
    insert->bind_int64(i, 3);
    insert->exec_prepared();
  }
  manager->end_transaction();
  // Drained before the clock is read, so that work left by the inserts is charged to them and not
  // to the updates.
  drain_loop();
  rates r;
  r.inserts = rows / since(start);

  start = std::chrono::steady_clock::now();
  manager->begin_transaction();
  for (int i = 1; i <= rows; ++i) {
    update->bind_int64(i, 1);
    update->bind_int64(i * 2, 2);
    update->exec_prepared();
  }
  manager->end_transaction();
  drain_loop();
  r.updates = rows / since(start);

  insert->finalize();
  update->finalize();
  handles.clear();
  manager->close();
  // Oids start at 1, so a sum of zero means that no listener was called at all.
  if (listeners > 0 && seen == 0) std::fprintf(stderr, "the listeners heard nothing\n");
  return r;
}

rates best_of(const std::function<rates()>& measure) {
  return bench::best_of<rates>(rounds, measure, {&rates::inserts, &rates::updates});
}

}  // namespace

int main() {
  kavrone::log::set_level(kavrone::log::error);
  // Measured once, as the divisor for all three listener counts below.
  const rates bare = best_of([] { return measure_bare(); });
  std::printf("%d rows per batch, best of %d rounds, in-memory databases\n", rows, rounds);
  std::printf("  bare SQLite        : %10.0f inserts/s %10.0f updates/s\n", bare.inserts, bare.updates);
  for (const int listeners : {0, 1, 5}) {
    const rates ours = best_of([listeners] { return measure_ours(listeners); });
    std::printf("  ours, %d listener(s): %10.0f inserts/s %10.0f updates/s   ratio %.2f / %.2f\n", listeners,
                ours.inserts, ours.updates, ours.inserts / bare.inserts, ours.updates / bare.updates);
  }
  return 0;
}
