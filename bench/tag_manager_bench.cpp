// The master's tag manager on a keyed data file of 10,000 services carrying 3 of 200 tag
// names each, 1,000 users and 100 rules, against bare SQLCipher prepared statements on the
// same file, in the same run:
//  - start: initialize (duplicates, predefined tags, every rule, service, user and subnet
//    read, decoded and counted, the 200 tags created) against reading the same tables' tag
//    columns with one prepared statement each and counting the names in a hash map;
//  - 10,000 service tag updates (one name replaced), each written by the executor, its change
//    event delivered and counted, against a prepared UPDATE of the row and a revision INSERT
//    per update with the counts kept in a hash map; the executor's own updates without the
//    tag manager listening are measured too, so that the tag manager's share shows apart.
// The bare side decodes no record, creates and deletes no tag rows and publishes no change
// events. Rates, best of 3 rounds; a ratio above 1 would mean ours is faster.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "process_support.h"
#include "executor.h"
#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"
#include "master/tag_manager.h"

namespace {

namespace db = kavrone::database;
using kavrone::any;

constexpr int services = 10'000;
constexpr int users = 1'000;
constexpr int rules = 100;
constexpr int names = 200;
constexpr int updates = 10'000;
constexpr int rounds = 3;
constexpr const char* key = "tag-manager-bench-key";
// Both sides skip the disk flush of each commit: what is compared is the work, not the disk.
constexpr const char* no_sync = "PRAGMA synchronous = OFF;";

struct rates {
  double starts = 0;          // initialize (or the bare read) per second
  double updates = 0;         // with the tag manager
  double updates_without = 0; // the executor alone
};

std::string data_path() {
  static const bench::temp_folder folder("olvane-tag-manager-bench");
  return folder.path() + "/data";
}

// The change events of the writes so far, delivered (on later turns of the loop).
void drain() {
  for (int turn = 0; turn < 4; ++turn) kavrone::runloop::shared().run(kavrone::runloop::nowait);
}

std::string name_of(std::size_t i) { return "tag " + std::to_string(i % names); }

any names_any(std::initializer_list<std::size_t> picks) {
  any out = any::array();
  for (const auto p : picks) out.push_back(any(name_of(p)));
  return out;
}

any rule_record(int i) {
  any leaf = any::object();
  leaf["class"] = "condition_spec";
  leaf["subject"] = 6;
  leaf["operator"] = 4;
  leaf["parameter_value"] = name_of(static_cast<std::size_t>(i) * 7);
  any condition = any::object();
  condition["class"] = "compound_condition_spec";
  condition["logical_operator"] = 0;
  condition["operands"] = any::array();
  condition["operands"].push_back(leaf);
  any r = any::object();
  r["table"] = "rule";
  r["name"] = "rule " + std::to_string(i);
  r["condition"] = condition;
  r["action"] = 0;
  r["enabled"] = true;
  return r;
}

// A fresh keyed file with the objects; the tag manager is not listening while it is filled.
std::vector<olvane::service> fill() {
  std::remove(data_path().c_str());
  auto& manager = db::manager::instance();
  manager.close();
  manager.open(data_path(), key);
  manager.exec(no_sync);
  olvane::setup_database();
  kavrone::logical_clock::instance().force_reinitialize(1);
  auto& vocabulary = olvane::tag_vocabulary::instance();
  std::mt19937 random(7);
  std::vector<olvane::service> made;
  db::transaction tx(manager);
  for (int i = 0; i < services; ++i) {
    olvane::service s("printer " + std::to_string(i), dns::dname("_ipp._tcp."), 631);
    const auto first = random();
    s.tags = vocabulary.from_any(names_any({first, first + 1, first + 2}));
    s.created_logical = s.modified_logical = static_cast<std::uint64_t>(i + 1);
    s.insert();
    made.push_back(s);
  }
  for (int i = 0; i < users; ++i) {
    olvane::user u("System", "", "user " + std::to_string(i), "User", "guid " + std::to_string(i));
    u.tags = vocabulary.from_any(names_any({random(), random()}));
    u.insert();
  }
  for (int i = 0; i < rules; ++i) {
    olvane::rule r(0, rule_record(i));
    r.insert();
  }
  tx.commit();
  drain();
  return made;
}

// The service's next tag set: its first name replaced by the one after its last.
void next_tags(olvane::service& s, int step) {
  auto list = olvane::tag_vocabulary::instance().names_of(s.tags);
  list.erase(list.begin());
  list.push_back(name_of(static_cast<std::size_t>(step) * 13 + 5));
  any a = any::array();
  for (const auto& n : list) a.push_back(any(n));
  s.tags = olvane::tag_vocabulary::instance().from_any(a);
  s.changed = true;
}

rates measure_ours() {
  std::vector<olvane::service> made = fill();
  server::executor writer;
  server::tag_manager::reset();
  rates r;
  auto start = std::chrono::steady_clock::now();
  server::tag_manager::initialize(writer);
  drain();
  r.starts = 1 / bench::since(start);

  const auto run_updates = [&](int offset) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < updates; ++i) {
      olvane::service& s = made[static_cast<std::size_t>(i) % made.size()];
      next_tags(s, i + offset);
      writer.save_object(s, false).then([](any&&) {}, [](std::error_code) { std::fprintf(stderr, "save failed\n"); });
      drain();
    }
    return updates / bench::since(begin);
  };
  r.updates = run_updates(0);
  server::tag_manager::reset();
  r.updates_without = run_updates(updates);
  db::manager::instance().close();
  return r;
}

std::vector<std::string> split(const unsigned char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string current;
  for (const unsigned char* p = text; *p != 0; ++p) {
    if (*p == ';') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(*p));
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

rates measure_bare() {
  fill();
  db::manager::instance().close();
  sqlite3* conn = nullptr;
  sqlite3_open_v2(data_path().c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_key_v2(conn, "main", key, static_cast<int>(std::string(key).size()));
  sqlite3_exec(conn, no_sync, nullptr, nullptr, nullptr);
  rates r;
  std::unordered_map<std::string, std::uint32_t> counts;
  auto start = std::chrono::steady_clock::now();
  for (const char* sql : {"SELECT tags FROM service;", "SELECT tags FROM user;", "SELECT tags FROM subnet;"}) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (auto& n : split(sqlite3_column_text(stmt, 0))) ++counts[n];
    }
    sqlite3_finalize(stmt);
  }
  // Rules' names live in their records: read, not decoded.
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn, "SELECT deflated FROM rule;", -1, &stmt, nullptr);
  std::size_t rule_bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) rule_bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
  sqlite3_finalize(stmt);
  r.starts = 1 / bench::since(start);
  if (counts.empty() || rule_bytes == 0) std::fprintf(stderr, "bare read found nothing\n");

  // Updates: the row's record and tag column, a revision, the counts.
  std::vector<std::pair<std::vector<unsigned char>, std::string>> rows;
  sqlite3_prepare_v2(conn, "SELECT deflated, tags FROM service ORDER BY oid;", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
    rows.emplace_back(std::vector<unsigned char>(blob, blob + sqlite3_column_bytes(stmt, 0)),
                      reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  }
  sqlite3_finalize(stmt);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(conn, "UPDATE service SET deflated = ?1, tags = ?2, modified_logical = ?3 WHERE oid = ?4;", -1,
                     &update, nullptr);
  sqlite3_stmt* revision = nullptr;
  sqlite3_prepare_v2(conn, "INSERT INTO service_rev VALUES(NULL, ?1, 0, ?2, ?3);", -1, &revision, nullptr);
  const std::string diffs = R"([{"op":"replace","path":"/tags/2","value":"tag 1"}])";
  std::int64_t clock = services + 1;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < updates; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) % rows.size();
    auto& [deflated, tags] = rows[at];
    auto list = split(reinterpret_cast<const unsigned char*>(tags.c_str()));
    if (!list.empty()) {
      if (--counts[list.front()] == 0) counts.erase(list.front());
      list.erase(list.begin());
    }
    list.push_back(name_of(static_cast<std::size_t>(i) * 13 + 5));
    ++counts[list.back()];
    tags.clear();
    for (const auto& n : list) tags += (tags.empty() ? "" : ";") + n;
    sqlite3_exec(conn, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(update, 1, deflated.data(), static_cast<int>(deflated.size()), SQLITE_STATIC);
    sqlite3_bind_text(update, 2, tags.data(), static_cast<int>(tags.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update, 3, ++clock);
    sqlite3_bind_int64(update, 4, static_cast<std::int64_t>(at + 1));
    if (sqlite3_step(update) != SQLITE_DONE) std::fprintf(stderr, "bare update failed\n");
    sqlite3_reset(update);
    sqlite3_bind_int64(revision, 1, 1700000000);
    sqlite3_bind_int64(revision, 2, static_cast<std::int64_t>(at + 1));
    sqlite3_bind_text(revision, 3, diffs.data(), static_cast<int>(diffs.size()), SQLITE_STATIC);
    if (sqlite3_step(revision) != SQLITE_DONE) std::fprintf(stderr, "bare revision failed\n");
    sqlite3_reset(revision);
    sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  }
  r.updates = r.updates_without = updates / bench::since(start);
  sqlite3_finalize(update);
  sqlite3_finalize(revision);
  sqlite3_close_v2(conn);
  return r;
}

rates best_of(const std::function<rates()>& measure) {
  return bench::best_of<rates>(rounds, measure, {&rates::starts, &rates::updates, &rates::updates_without});
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(kavrone::log::error);
  const rates ours = best_of(measure_ours);
  const rates bare = best_of(measure_bare);
  std::printf("%d services with 3 of %d tags, %d users, %d rules in a keyed data file; %d service tag updates, "
              "one transaction each, no disk flush on either side; best of %d rounds\n",
              services, names, users, rules, updates, rounds);
  std::printf("  bare SQLCipher : %9.3f starts/s %9.0f updates/s\n", bare.starts, bare.updates);
  std::printf("  tag manager    : %9.3f starts/s %9.0f updates/s (executor alone: %.0f updates/s)\n", ours.starts,
              ours.updates, ours.updates_without);
  std::printf("  ratio          : %9.3f          %9.3f           (tag manager's share: %.3f)\n",
              ours.starts / bare.starts, ours.updates / bare.updates, ours.updates / ours.updates_without);
  std::printf("  (the bare side decodes no record, writes no tag row and publishes no change events)\n");
  return 0;
}
