// Objects written and found through the object layer against bare SQLite C API calls on the
// same schema, in the same run: inserts and updates through the class statements (each one
// deflating the object to its record, encoding it as msgpack and binding the shared and own
// columns), and look-ups by name (LIKE with escaping, a statement prepared per call, the row
// decoded into an object) in a table of 10,000 rows. The bare side binds a record encoded
// once and prepares its statements once, so the ratio is the whole cost of the layer.
// In-memory databases, one transaction per batch. Prints each rate and the ratio ours / bare
// (above 1 would mean faster).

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
#include "libolvane/vocabulary.h"

namespace {

namespace db = kavrone::database;

constexpr int rows = 10000;
constexpr int lookups = 500;
constexpr int rounds = 3;

class item : public olvane::persistent<item> {
public:
  static olvane::class_table& table_info() {
    static olvane::class_table info{"item", {{"name", "TEXT", true}, {"size", "INTEGER", false}}};
    return info;
  }
  item() = default;
  item(std::uint64_t oid, const kavrone::any& record)
      : persistent(oid, record), name(record["name"].to_string()), size(record["size"].to_int64()) {}
  void deflate(kavrone::any& value) const override {
    object::deflate(value);
    value["name"] = name;
    value["size"] = size;
  }
  kavrone::error_t bind(db::statement& stmt) const override {
    return olvane::binder(stmt).text("@name", name).int64("@size", size).error();
  }
  std::string name;
  std::int64_t size = 0;
};

struct rates {
  double inserts = 0;
  double updates = 0;
  double lookups = 0;
};

using bench::since;

std::string name_of(int i) { return "printer on floor " + std::to_string(i); }
// Spread over the table, so that a scan finds them at every depth.
int target_of(int k) { return 1 + (k * 7919) % rows; }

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

rates measure_ours() {
  auto& manager = db::manager::instance();
  manager.open(":memory:");
  olvane::object::create_table(item::table_info());
  rates r;

  auto start = std::chrono::steady_clock::now();
  manager.begin_transaction();
  for (int i = 1; i <= rows; ++i) {
    item it = make_item(i);
    if (it.insert() != kavrone::error_t::ok) std::fprintf(stderr, "insert failed\n");
  }
  manager.end_transaction();
  r.inserts = rows / since(start);

  start = std::chrono::steady_clock::now();
  manager.begin_transaction();
  for (int i = 1; i <= rows; ++i) {
    item it = make_item(i);
    it.oid = static_cast<std::uint64_t>(i);
    it.size = i * 2;
    it.modified_logical = static_cast<std::uint64_t>(rows + i);
    if (it.update_cache() != kavrone::error_t::ok) std::fprintf(stderr, "update failed\n");
  }
  manager.end_transaction();
  r.updates = rows / since(start);

  std::int64_t sum = 0;
  start = std::chrono::steady_clock::now();
  for (int k = 0; k < lookups; ++k) {
    olvane::object::find_like<item>("name", name_of(target_of(k)), [&](const item& it) { sum += it.size; });
  }
  r.lookups = lookups / since(start);
  if (sum == 0) std::fprintf(stderr, "the look-ups found nothing\n");

  manager.close();
  return r;
}

rates measure_bare() {
  sqlite3* conn = nullptr;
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
  sqlite3_prepare_v2(conn, "INSERT INTO item VALUES(NULL, ?1, ?2, ?3, ?4, ?5, ?6);", -1, &insert, nullptr);
  sqlite3_prepare_v2(conn,
                     "UPDATE item SET deflated=?1, created_logical=?2, modified_logical=?3, tags=?4, name=?5, "
                     "size=?6 WHERE oid=?7;",
                     -1, &update, nullptr);
  sqlite3_prepare_v2(conn, "SELECT oid,deflated FROM item WHERE name LIKE ?1 ESCAPE '\\';", -1, &find, nullptr);
  kavrone::any record;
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
    if (sqlite3_step(find) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(find, 1));
    sqlite3_reset(find);
  }
  r.lookups = lookups / since(start);
  if (bytes == 0) std::fprintf(stderr, "the bare look-ups found nothing\n");

  sqlite3_finalize(insert);
  sqlite3_finalize(update);
  sqlite3_finalize(find);
  sqlite3_close_v2(conn);
  return r;
}

rates best_of(const std::function<rates()>& measure) {
  return bench::best_of<rates>(rounds, measure, {&rates::inserts, &rates::updates, &rates::lookups});
}

}  // namespace

int main() {
  kavrone::log::set_level(kavrone::log::error);
  const rates bare = best_of(measure_bare);
  const rates ours = best_of(measure_ours);
  std::printf("%d rows, %d look-ups by name, best of %d rounds, in-memory databases\n", rows, lookups, rounds);
  std::printf("  bare SQLite : %10.0f inserts/s %10.0f updates/s %10.0f look-ups/s\n", bare.inserts, bare.updates,
              bare.lookups);
  std::printf("  object layer: %10.0f inserts/s %10.0f updates/s %10.0f look-ups/s\n", ours.inserts, ours.updates,
              ours.lookups);
  std::printf("  ratio       : %10.2f           %10.2f           %10.2f\n", ours.inserts / bare.inserts,
              ours.updates / bare.updates, ours.lookups / bare.lookups);
  return 0;
}
