// Objects written and found through the object layer against bare SQLite C API calls on the
// same schema, in the same run: inserts and updates through the class statements (each one
// deflating the object to its record, encoding it as msgpack and binding the shared and own
// columns), and look-ups by name (LIKE with escaping, a statement prepared per call, the row
// decoded into an object) in a table of 10,000 rows. The bare side binds a record encoded
// once and prepares its statements once, so the ratio is the whole cost of the layer.
// Print jobs go the same way (inserts and updates binding their three own columns, source,
// dest and state, beside the shared ones), against bare calls on the same job table with its
// foreign key to a user row. In-memory databases, one transaction per batch. Prints each rate
// and the ratio ours / bare (above 1 would mean faster).

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "bench_support.h"
#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "libolvane/object.h"
#include "libolvane/print_job.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"

namespace {

namespace db = kavrone::database;

// Both sides write this many rows per pass. It is also the modulus in target_of and the clock
// offset of the update passes: inserts use modified_logical 1 to 10000, updates 10001 to 20000.
constexpr int rows = 10000;
constexpr int lookups = 500;
constexpr int rounds = 3;

// The row type measured on our side. table_info, deflate, bind and the record constructor have to
// agree on the names "name" and "size": deflate writes the keys that the constructor reads back,
// and bind fills the columns that table_info declares.
class item : public olvane::persistent<item> {
public:
  // The function-local static is built on the first call and shared by later ones. measure_bare
  // spells out the same columns by hand, with an index on name and none on size, so a change here
  // needs the same change there, or the two sides no longer do equal work.
  static olvane::class_table& table_info() {
    static olvane::class_table info{"item", {{"name", "TEXT", true}, {"size", "INTEGER", false}}};
    return info;
  }
  item() = default;
  // Rebuilds an item from a stored row's decoded record; the base class takes the oid and the same
  // record.
  item(std::uint64_t oid, const kavrone::any& record)
      : persistent(oid, record), name(record["name"].to_string()), size(record["size"].to_int64()) {}
  // Adds the two own fields to what object::deflate puts in the record. measure_bare also calls
  // this, once, to get the blob it binds for each row.
  void deflate(kavrone::any& value) const override {
    object::deflate(value);
    value["name"] = name;
    value["size"] = size;
  }
  // The parameter names are the column names with @ in front; the chained calls end in one error
  // code for the caller.
  kavrone::error_t bind(db::statement& stmt) const override {
    return olvane::column_binder(stmt).text("@name", name).int64("@size", size).error();
  }
  std::string name;
  std::int64_t size = 0;
};

// All figures are per second. best_of picks them by member pointer, so a new field must be added
// to its list too.
struct rates {
  double inserts = 0;
  double updates = 0;
  double lookups = 0;
  double job_inserts = 0;
  double job_updates = 0;
};

using bench::since;

std::string name_of(int i) { return "printer on floor " + std::to_string(i); }
// Spread over the table, so that a scan finds them at every depth.
int target_of(int k) { return 1 + (k * 7919) % rows; }

// Called inside the timed loops, so building the object and adding its two tags count towards our
// time. The oid is left for the caller to set, which only the update pass does.
item make_item(int i) {
  auto& tags = olvane::tag_vocabulary::instance();
  item it;
  it.name = name_of(i);
  it.size = i;
  it.created_logical = static_cast<std::uint64_t>(i);
  it.modified_logical = static_cast<std::uint64_t>(i);
  it.tags.set(tags.add("lobby").index);
  it.tags.set(tags.add("guest").index);
  return it;
}

// Builds job i with its oid given outright, as the bare statements do with ?1. Like make_item, it
// runs inside the timed loops.
olvane::print::job make_job(int i, std::uint64_t sender) {
  kavrone::machine m("printhost");
  olvane::print::job j(static_cast<std::uint64_t>(i), "system", olvane::host(m), 9631,
                       {olvane::user("system", "", "alice", "Alice", "guid-alice"), kavrone::ip::address("10.0.0.9")},
                       7, ipp::job::options(), "spool-" + std::to_string(i) + ".pdf");
  // The user handed to the constructor was made on the spot and never inserted, so the oid of the
  // stored sender is put in here.
  j.source_oid = sender;
  j.created_logical = static_cast<std::uint64_t>(i);
  j.modified_logical = static_cast<std::uint64_t>(i);
  return j;
}

// One full round in a new in-memory database. The order of the passes matters: updates need the
// inserted rows, the look-ups read the updated sizes, and the jobs need the sender's row.
rates measure_ours() {
  auto& manager = db::manager::instance();
  manager.open(":memory:");
  olvane::object::create_table(item::table_info());
  rates r;

  auto start = std::chrono::steady_clock::now();
  manager.begin_transaction();
  for (int i = 1; i <= rows; ++i) {
    item it = make_item(i);
    // A failed write is reported but does not stop the pass, and the rate still counts all the
    // rows, so figures printed after such a message mean nothing.
    if (it.insert() != kavrone::error_t::ok) std::fprintf(stderr, "insert failed\n");
  }
  // The transaction ends before the clock is read, so the commit is part of the rate.
  manager.end_transaction();
  r.inserts = rows / since(start);

  start = std::chrono::steady_clock::now();
  manager.begin_transaction();
  for (int i = 1; i <= rows; ++i) {
    item it = make_item(i);
    // The inserted objects are gone, so each is made again and given its oid by position. This
    // relies on the new table having numbered its rows 1, 2, 3 and so on: item 7 gets size 14 and
    // modified_logical 10007.
    it.oid = static_cast<std::uint64_t>(i);
    it.size = i * 2;
    it.modified_logical = static_cast<std::uint64_t>(rows + i);
    if (it.update_cache() != kavrone::error_t::ok) std::fprintf(stderr, "update failed\n");
  }
  manager.end_transaction();
  r.updates = rows / since(start);

  // Adds up the sizes found, so that the results are used. Sizes start at 2 after the updates, so
  // a sum of 0 means that no look-up found a row.
  std::int64_t sum = 0;
  start = std::chrono::steady_clock::now();
  for (int k = 0; k < lookups; ++k) {
    olvane::object::find_like<item>("name", name_of(target_of(k)), [&](const item& it) { sum += it.size; });
  }
  r.lookups = lookups / since(start);
  if (sum == 0) std::fprintf(stderr, "the look-ups found nothing\n");

  // Tables and statements only, as for the items: change events have their own benchmark.
  olvane::object::create_table(olvane::user::table_info());
  olvane::print::job::create_tables();
  olvane::user sender("system", "", "alice", "Alice", "guid-alice");
  sender.created_logical = sender.modified_logical = 1;
  // Must come before the job loops, which take sender.oid for the source of each job. It stays
  // outside the timed span.
  sender.insert();
  start = std::chrono::steady_clock::now();
  manager.begin_transaction();
  for (int i = 1; i <= rows; ++i) {
    if (make_job(i, sender.oid).insert_cache() != kavrone::error_t::ok) std::fprintf(stderr, "job insert failed\n");
  }
  manager.end_transaction();
  r.job_inserts = rows / since(start);

  start = std::chrono::steady_clock::now();
  manager.begin_transaction();
  for (int i = 1; i <= rows; ++i) {
    olvane::print::job j = make_job(i, sender.oid);
    // Changes the state column as well as the clock, as the bare update does when it binds 9, the
    // IPP value for completed.
    j.state(ipp::job::state_t::completed);
    j.modified_logical = static_cast<std::uint64_t>(rows + i);
    if (j.update_cache() != kavrone::error_t::ok) std::fprintf(stderr, "job update failed\n");
  }
  manager.end_transaction();
  r.job_updates = rows / since(start);

  // An in-memory database goes with its connection, so the next round starts with empty tables and
  // oids from 1 again.
  manager.close();
  return r;
}

// The same passes in the same order as measure_ours, with the encoding and the preparing of
// statements done before the clock starts.
rates measure_bare() {
  sqlite3* conn = nullptr;
  // FULLMUTEX asks for serialized mode, in which SQLite locks the connection's mutex in its calls;
  // that small cost is part of the bare rates.
  sqlite3_open_v2(":memory:", &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_exec(conn,
               "CREATE TABLE item(oid INTEGER PRIMARY KEY AUTOINCREMENT, deflated BLOB, created_logical INTEGER, "
               "modified_logical INTEGER, tags TEXT, name TEXT, size INTEGER);"
               "CREATE INDEX item_created_logical_idx ON item(created_logical);"
               "CREATE INDEX item_modified_logical_idx ON item(modified_logical);"
               "CREATE INDEX item_name_idx ON item(name);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* find = nullptr;
  // The NULL oid lets SQLite number the rows from 1, which the update's WHERE oid=?7 counts on.
  // With no column list, the values follow the order of CREATE TABLE.
  sqlite3_prepare_v2(conn, "INSERT INTO item VALUES(NULL, ?1, ?2, ?3, ?4, ?5, ?6);", -1, &insert, nullptr);
  sqlite3_prepare_v2(conn,
                     "UPDATE item SET deflated=?1, created_logical=?2, modified_logical=?3, tags=?4, name=?5, "
                     "size=?6 WHERE oid=?7;",
                     -1, &update, nullptr);
  // LIKE ignores ASCII case by default, so the plain index on name cannot serve it and the table
  // is scanned. The names hold only letters, digits and spaces, so they are bound as they are,
  // with nothing to escape.
  sqlite3_prepare_v2(conn, "SELECT oid,deflated FROM item WHERE name LIKE ?1 ESCAPE '\\';", -1, &find, nullptr);
  kavrone::any record;
  // The last item stands for all: every bare row stores this one blob, while the columns beside it
  // vary by row.
  make_item(rows).deflate(record);
  const kavrone::buffer blob = kavrone::mpack::deflate(record);
  const std::string tags = "lobby;guest";
  rates r;

  auto start = std::chrono::steady_clock::now();
  sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr);
  for (int i = 1; i <= rows; ++i) {
    const std::string name = name_of(i);
    sqlite3_bind_blob(insert, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, i);
    sqlite3_bind_int64(insert, 3, i);
    sqlite3_bind_text(insert, 4, tags.data(), static_cast<int>(tags.size()), SQLITE_STATIC);
    // SQLITE_STATIC makes SQLite keep the pointer without copying. The name must therefore live
    // until the step is done, and clear_bindings drops the pointer before the string goes at the
    // end of the iteration.
    sqlite3_bind_text(insert, 5, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 6, i);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
  }
  sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  r.inserts = rows / since(start);

  start = std::chrono::steady_clock::now();
  sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr);
  for (int i = 1; i <= rows; ++i) {
    const std::string name = name_of(i);
    sqlite3_bind_blob(update, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, i);
    sqlite3_bind_int64(update, 3, rows + i);
    sqlite3_bind_text(update, 4, tags.data(), static_cast<int>(tags.size()), SQLITE_STATIC);
    sqlite3_bind_text(update, 5, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update, 6, i * 2);
    sqlite3_bind_int64(update, 7, i);
    sqlite3_step(update);
    sqlite3_reset(update);
    sqlite3_clear_bindings(update);
  }
  sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  r.updates = rows / since(start);

  std::size_t bytes = 0;
  start = std::chrono::steady_clock::now();
  for (int k = 0; k < lookups; ++k) {
    const std::string name = name_of(target_of(k));
    sqlite3_bind_text(find, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    // One step only: the scan ends at the first match, so its cost grows with the row's depth,
    // about 7920 rows for k = 1. The blob's length is read but nothing is decoded.
    if (sqlite3_step(find) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(find, 1));
    sqlite3_reset(find);
  }
  r.lookups = lookups / since(start);
  if (bytes == 0) std::fprintf(stderr, "the bare look-ups found nothing\n");

  sqlite3_exec(conn,
               "CREATE TABLE user(oid INTEGER PRIMARY KEY AUTOINCREMENT, deflated BLOB);"
               "INSERT INTO user VALUES(1, NULL);"
               "CREATE TABLE job(oid INTEGER PRIMARY KEY AUTOINCREMENT, deflated BLOB, created_logical INTEGER, "
               "modified_logical INTEGER, tags TEXT, source INTEGER, dest INTEGER, state INTEGER, "
               "FOREIGN KEY(source) REFERENCES user(oid) ON DELETE CASCADE);"
               "CREATE INDEX job_created_logical_idx ON job(created_logical);"
               "CREATE INDEX job_modified_logical_idx ON job(modified_logical);"
               "CREATE INDEX job_state_idx ON job(state);"
               "PRAGMA foreign_keys = ON;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* job_insert = nullptr;
  sqlite3_stmt* job_update = nullptr;
  sqlite3_prepare_v2(conn, "INSERT INTO job VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);", -1, &job_insert, nullptr);
  // Numbered to match the insert, with ?1 as the oid in both, so that write_jobs can bind either
  // statement with the same code.
  sqlite3_prepare_v2(conn,
                     "UPDATE job SET deflated=?2, created_logical=?3, modified_logical=?4, tags=?5, source=?6, "
                     "dest=?7, state=?8 WHERE oid=?1;",
                     -1, &job_update, nullptr);
  kavrone::any job_record;
  make_job(rows, 1).deflate(job_record);
  const kavrone::buffer job_blob = kavrone::mpack::deflate(job_record);
  // Writes all jobs in one transaction through either statement. The offset is 0 for inserts and
  // 10000 for updates, so job 5 gets modified_logical 5 and later 10005.
  const auto write_jobs = [&](sqlite3_stmt* stmt, int state, int clock_offset) {
    sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 1; i <= rows; ++i) {
      sqlite3_bind_int64(stmt, 1, i);
      sqlite3_bind_blob(stmt, 2, job_blob.data(), static_cast<int>(job_blob.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 3, i);
      sqlite3_bind_int64(stmt, 4, clock_offset + i);
      // Jobs from make_job carry no tags; a non-null pointer with length 0 binds an empty text,
      // not NULL.
      sqlite3_bind_text(stmt, 5, "", 0, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 6, 1);
      sqlite3_bind_int64(stmt, 7, 7);
      sqlite3_bind_int(stmt, 8, state);
      if (sqlite3_step(stmt) != SQLITE_DONE) std::fprintf(stderr, "bare job write failed\n");
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
    sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  };
  start = std::chrono::steady_clock::now();
  write_jobs(job_insert, 3, 0);
  r.job_inserts = rows / since(start);
  start = std::chrono::steady_clock::now();
  write_jobs(job_update, 9, rows);
  r.job_updates = rows / since(start);

  // Statements go before the connection: sqlite3_close_v2 would otherwise keep the database alive
  // until the last one is finalized.
  sqlite3_finalize(job_insert);
  sqlite3_finalize(job_update);
  sqlite3_finalize(insert);
  sqlite3_finalize(update);
  sqlite3_finalize(find);
  sqlite3_close_v2(conn);
  return r;
}

// Each round calls measure afresh, and both measuring functions open and close their own database,
// so no rows carry over.
rates best_of(const std::function<rates()>& measure) {
  return bench::best_of<rates>(rounds, measure,
                               {&rates::inserts, &rates::updates, &rates::lookups, &rates::job_inserts, &rates::job_updates});
}

}  // namespace

int main() {
  // Set before any measuring, so that messages below error level do not add to the timed loops.
  kavrone::log::set_level(kavrone::log::error);
  const rates bare = best_of(measure_bare);
  const rates ours = best_of(measure_ours);
  std::printf("%d rows, %d look-ups by name, best of %d rounds, in-memory databases\n", rows, lookups, rounds);
  std::printf("  bare SQLite : %10.0f inserts/s %10.0f updates/s %10.0f look-ups/s\n", bare.inserts, bare.updates,
              bare.lookups);
  std::printf("  object layer: %10.0f inserts/s %10.0f updates/s %10.0f look-ups/s\n", ours.inserts, ours.updates,
              ours.lookups);
  // With 50000 inserts/s for ours and 200000 for bare the ratio is 0.25: a row takes four times as
  // long through the object layer.
  std::printf("  ratio       : %10.2f           %10.2f           %10.2f\n", ours.inserts / bare.inserts,
              ours.updates / bare.updates, ours.lookups / bare.lookups);
  std::printf("print jobs, %d rows: three own columns (source, dest, state) bound beside the shared ones\n", rows);
  std::printf("  bare SQLite : %10.0f inserts/s %10.0f updates/s\n", bare.job_inserts, bare.job_updates);
  std::printf("  object layer: %10.0f inserts/s %10.0f updates/s\n", ours.job_inserts, ours.job_updates);
  std::printf("  ratio       : %10.2f           %10.2f\n", ours.job_inserts / bare.job_inserts,
              ours.job_updates / bare.job_updates);
  return 0;
}
