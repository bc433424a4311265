// The master's executor writing services into a keyed (encrypted) data file, against bare
// SQLCipher prepared statements on a keyed file of the same schema, in the same run: creates
// (duplicate test, insert), object-form updates and single patches (stored row read, record
// diffed, row and revision written), and batches of 100 patches, one transaction per write
// (per batch for the batches) on both sides. The bare side binds records our side stored,
// prepares its statements once and writes the row and a revision row per update; it reads
// nothing back, decodes and diffs no record, checks nothing and publishes no change events,
// so the ratio ours / bare (above 1 would mean faster) is what all of that costs.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "executor.h"
#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "sqlite_reference.h"

namespace {

namespace db = kavrone::database;
using kavrone::any;

// Each round does 300 creates, 300 updates, 300 patches and 10 * 100 = 1000 batched patches.
// batch_size must not exceed writes, because the batches reuse the first batch_size oids made by
// the create loop.
constexpr int writes = 300;
constexpr int batches = 10;
constexpr int batch_size = 100;
constexpr int rounds = 3;
constexpr const char* key = "executor-bench-key";

// Each figure is a count of writes divided by the wall-clock seconds of its phase. best_of lists
// these members by pointer, so a new rate has to be added there as well.
struct rates {
  double creates = 0;
  double updates = 0;
  double patches = 0;
  double batched = 0;  // elements per second
};

// The folder is made on the first call and shared by both sides afterwards. mkdtemp fills in the X
// characters of the array in place, which is why name is not a const string; if it fails, the
// files go straight into /tmp.
std::string folder() {
  static const std::string path = [] {
    char name[] = "/tmp/olvane-executor-bench-XXXXXX";
    return std::string(::mkdtemp(name) ? name : "/tmp");
  }();
  return path;
}

// Called after every write and inside the timed loops, so whatever the executor left queued on the
// shared loop is charged to our side.
void drain() {
  for (int i = 0; i < 4; ++i) kavrone::runloop::shared().run(kavrone::runloop::nowait);
}

// The index makes each name distinct within a round, so the duplicate test of a create has no
// earlier record of that name to find.
any service_record(int i) {
  any r = any::object();
  r["table"] = "service";
  r["name"] = "printer " + std::to_string(i);
  any type = any::array();
  type.push_back("_ipp");
  type.push_back("_tcp");
  r["type"] = type;
  r["port"] = 631;
  return r;
}

// Builds one element for update_objects: a record address plus a JSON Patch list with a single
// replace. Callers pass a port the record does not hold yet, so there is a change to store each
// time. Service 5, for example, goes from 631 to 705 in the updates, to 1005 in the patches, then
// through 2000 to 2009 in the batches.
any patch_of(std::uint64_t oid, int port) {
  any op = any::object();
  op["op"] = "replace";
  op["path"] = "/port";
  op["value"] = port;
  any e = any::object();
  e["table"] = "service";
  e["oid"] = oid;
  e["patches"] = any::array();
  e["patches"].push_back(op);
  return e;
}

// Filled by the first measure_ours round and read by measure_bare, which takes indexes modulo the
// row count and so needs at least one row.
std::vector<bench::service_row> stored_rows;
std::string schema;

rates measure_ours() {
  const std::string path = folder() + "/ours";
  // Every round starts from an empty file, so table size and oids do not carry over from the round
  // before.
  std::remove(path.c_str());
  auto& manager = db::manager::instance();
  manager.close();
  manager.open(path, key);
  olvane::setup_database();
  // The clock belongs to the process and outlives each round's file, so it is set again for every
  // new one.
  kavrone::logical_clock::instance().force_reinitialize(1);
  server::executor ex;
  rates r;
  // Later phases look up service i as oids[i], so each create's callback must have run, in order,
  // by the time the create loop ends.
  std::vector<std::uint64_t> oids;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < writes; ++i) {
    ex.create_object(service_record(i), [&](kavrone::error_t s, std::uint64_t oid, std::uint64_t) {
      if (s != kavrone::error_t::ok) std::fprintf(stderr, "create failed\n");
      oids.push_back(oid);
    });
    drain();
  }
  r.creates = writes / bench::since(start);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < writes; ++i) {
    any record = service_record(i);
    record["oid"] = oids[static_cast<std::size_t>(i)];
    record["port"] = 700 + i;
    ex.update_object(record, [](kavrone::error_t s, std::uint64_t, std::uint64_t) {
      if (s != kavrone::error_t::ok) std::fprintf(stderr, "update failed\n");
    });
    drain();
  }
  r.updates = writes / bench::since(start);
  start = std::chrono::steady_clock::now();
  // An array of one patch per call keeps this phase at one transaction per write; the batch phase
  // below differs only in how many elements it passes.
  for (int i = 0; i < writes; ++i) {
    any updates = any::array();
    updates.push_back(patch_of(oids[static_cast<std::size_t>(i)], 1000 + i));
    ex.update_objects(updates, [](kavrone::error_t s, const any&) {
      if (s != kavrone::error_t::ok) std::fprintf(stderr, "patch failed\n");
    });
    drain();
  }
  r.patches = writes / bench::since(start);
  start = std::chrono::steady_clock::now();
  for (int b = 0; b < batches; ++b) {
    any updates = any::array();
    for (int i = 0; i < batch_size; ++i) updates.push_back(patch_of(oids[static_cast<std::size_t>(i)], 2000 + b));
    ex.update_objects(updates, [](kavrone::error_t s, const any&) {
      if (s != kavrone::error_t::ok) std::fprintf(stderr, "batch failed\n");
    });
    drain();
  }
  r.batched = batches * batch_size / bench::since(start);
  // Done once, after the last timed phase and before the close, since the rows and schema are read
  // from the open database.
  if (stored_rows.empty()) {
    stored_rows = bench::read_service_rows();
    schema = bench::service_schema();
  }
  manager.close();
  return r;
}

rates measure_bare() {
  const std::string path = folder() + "/bare";
  std::remove(path.c_str());
  sqlite3* conn = nullptr;
  sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_key_v2(conn, "main", key, static_cast<int>(std::string(key).size()));
  // SQLite keeps this setting per connection, and ignores it inside a transaction.
  sqlite3_exec(conn, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
  sqlite3_exec(conn, schema.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  // Parameters start at ?2 so that each number equals its column position. The NULL in the first
  // column lets SQLite assign the oid, which runs 1, 2, 3 and so on in a fresh table; the update
  // loops count from 1 for that reason.
  sqlite3_prepare_v2(conn, "INSERT INTO service VALUES(NULL, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);", -1,
                     &insert, nullptr);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(conn, "UPDATE service SET deflated = ?1, modified_logical = ?2 WHERE oid = ?3;", -1, &update,
                     nullptr);
  sqlite3_stmt* revision = nullptr;
  sqlite3_prepare_v2(conn, "INSERT INTO service_rev VALUES(NULL, ?1, 0, ?2, ?3);", -1, &revision, nullptr);
  const std::string diffs = R"([{"op":"replace","path":"/port","value":631},{"op":"replace","path":"/modified_logical","value":1}])";
  // Advanced before each use and never reset between phases, so the first insert stores 2 and
  // every later write gets a higher value.
  std::int64_t clock = 1;
  // The reset lets the same prepared statement run again; its bindings stay until they are
  // replaced.
  const auto step = [](sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::fprintf(stderr, "bare write failed\n");
    sqlite3_reset(s);
  };
  // Writes the row and its revision but opens no transaction: the caller does, which lets the same
  // code serve single writes and batches. Oid 1 takes stored row 0, and with 300 stored rows oid
  // 300 takes row 299.
  const auto write_update = [&](std::int64_t oid) {
    const bench::service_row& row = stored_rows[static_cast<std::size_t>(oid - 1) % stored_rows.size()];
    // SQLITE_STATIC makes SQLite use the buffer without copying it, which holds because
    // stored_rows is left unchanged while the statements run.
    sqlite3_bind_blob(update, 1, row.deflated.data(), static_cast<int>(row.deflated.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, ++clock);
    sqlite3_bind_int64(update, 3, oid);
    step(update);
    sqlite3_bind_int64(revision, 1, 1700000000);
    sqlite3_bind_int64(revision, 2, oid);
    sqlite3_bind_text(revision, 3, diffs.data(), static_cast<int>(diffs.size()), SQLITE_STATIC);
    step(revision);
  };
  rates r;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < writes; ++i) {
    const bench::service_row& row = stored_rows[static_cast<std::size_t>(i) % stored_rows.size()];
    sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(insert, 2, row.deflated.data(), static_cast<int>(row.deflated.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, ++clock);
    // Reuses the value the line above advanced to, so a new row carries the same number in both
    // clock columns.
    sqlite3_bind_int64(insert, 4, clock);
    sqlite3_bind_text(insert, 5, row.tags.data(), static_cast<int>(row.tags.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, row.mac_addresses.data(), static_cast<int>(row.mac_addresses.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, row.name.data(), static_cast<int>(row.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 8, row.type.data(), static_cast<int>(row.type.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 9, row.host.data(), static_cast<int>(row.host.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 10, row.priority);
    sqlite3_bind_int64(insert, 11, row.weight);
    sqlite3_bind_int64(insert, 12, row.status);
    step(insert);
    sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  }
  r.creates = writes / bench::since(start);
  // The bare side has no separate patch form, so the same loop is timed twice, once for each
  // figure.
  for (double* rate : {&r.updates, &r.patches}) {
    start = std::chrono::steady_clock::now();
    for (int i = 1; i <= writes; ++i) {
      sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr);
      write_update(i);
      sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
    }
    *rate = writes / bench::since(start);
  }
  start = std::chrono::steady_clock::now();
  for (int b = 0; b < batches; ++b) {
    // One commit covers 100 row updates and 100 revision inserts, so its cost is spread over the
    // batch.
    sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 1; i <= batch_size; ++i) write_update(i);
    sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  }
  r.batched = batches * batch_size / bench::since(start);
  // Statements are finalized first because sqlite3_close_v2 would otherwise keep the connection
  // alive until the last one is gone.
  sqlite3_finalize(insert);
  sqlite3_finalize(update);
  sqlite3_finalize(revision);
  sqlite3_close_v2(conn);
  return r;
}

rates best_of(const std::function<rates()>& measure) {
  return bench::best_of<rates>(rounds, measure, {&rates::creates, &rates::updates, &rates::patches, &rates::batched});
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(kavrone::log::error);
  // Ours first: the bare side writes the records ours stored.
  const rates ours = best_of(measure_ours);
  const rates bare = best_of(measure_bare);
  std::printf("%d services into a keyed data file, one transaction per write; %d batches of %d patches, "
              "best of %d rounds\n",
              writes, batches, batch_size, rounds);
  std::printf("  bare SQLCipher: %9.0f creates/s %9.0f updates/s %9.0f patches/s %9.0f batched/s\n", bare.creates,
              bare.updates, bare.patches, bare.batched);
  std::printf("  executor      : %9.0f creates/s %9.0f updates/s %9.0f patches/s %9.0f batched/s\n", ours.creates,
              ours.updates, ours.patches, ours.batched);
  // Each column is ours divided by bare: 500 creates/s against 2000 would print 0.25.
  std::printf("  ratio         : %9.2f           %9.2f           %9.2f           %9.2f\n",
              ours.creates / bare.creates, ours.updates / bare.updates, ours.patches / bare.patches,
              ours.batched / bare.batched);
  std::printf("  (the bare side reads no row back, diffs and checks nothing, publishes no change events)\n");
  const std::string dir = folder();
  // rmdir removes only an empty folder, so both data files go first.
  std::remove((dir + "/ours").c_str());
  std::remove((dir + "/bare").c_str());
  ::rmdir(dir.c_str());
  return 0;
}
