// The master's start-up tidies and a reaper pass on a keyed data file of 10,000 agent services
// at status 0 and 10,000 trash entries two days old (olvaned --master in a network namespace
// of the benchmark's own, driven by master_housekeeping_bench.py beside this file): seconds
// from the end of the integrity pass to the deletion event of the last agent service, read
// from the master's log as it arrives. The reference, in the same run on a copy of the same
// file: bare SQLCipher prepared statements that read every service and trash row, rewrite
// each service offline, then delete each service and each trash entry, in two transactions.
// The reference decodes no record, writes no trash entry or revision, commits twice instead
// of once per write, logs nothing and tells no listener, so the ratio ours / bare says what
// all of that costs.
//
// MASTER_HOUSEKEEPING_BENCH_ROWS (default 10000) sets the number of rows of each kind,
// MASTER_HOUSEKEEPING_BENCH_ROUNDS (default 3) the paired rounds, and
// MASTER_HOUSEKEEPING_BENCH_OLVANED another build of the program to measure (say, the one
// before a change).

#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "process_support.h"

namespace {

constexpr const char* key = "master-housekeeping-bench-key";

// Runs the driver in a network namespace of its own; whether it ended well.
bool run_driver(const std::string& program, const std::string& state, const std::vector<std::string>& mode) {
  std::vector<std::string> args = {"/usr/bin/unshare", "-n",     "/usr/bin/python3",
                                   BENCH_DIR "/master_housekeeping_bench.py", program, OLVANE_SQLCIPHER_SHELL, state};
  args.insert(args.end(), mode.begin(), mode.end());
  bench::spawn_options options;
  options.die_with_parent = true;
  const pid_t child = bench::spawn(args, options);
  int status = 1;
  if (child <= 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct connection_closer {
  void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};
struct statement_finalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using statement = std::unique_ptr<sqlite3_stmt, statement_finalizer>;

// The reference pass on a fresh copy of `filled`: seconds from the first read to the last
// commit, or a negative number when a statement failed.
double bare_pass(const std::string& filled, const std::string& copy) {
  std::filesystem::copy_file(filled, copy, std::filesystem::copy_options::overwrite_existing);
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, connection_closer> conn(raw);
  if (opened != SQLITE_OK) return -1;
  sqlite3_key_v2(conn.get(), "main", key, static_cast<int>(std::string(key).size()));
  // The key derivation comes with the first read; ours pays it before the measured span too.
  if (sqlite3_exec(conn.get(), "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return -1;
  bool ok = true;
  const auto prepare = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(conn.get(), sql, -1, &s, nullptr) != SQLITE_OK) ok = false;
    return statement(s);
  };
  const auto write = [&](sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) ok = false;
    sqlite3_reset(s);
  };
  const auto exec = [&](const char* sql) {
    if (sqlite3_exec(conn.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) ok = false;
  };
  const auto start = std::chrono::steady_clock::now();
  const statement services = prepare("SELECT oid, deflated FROM service;");
  const statement offline = prepare("UPDATE service SET deflated = ?1, status = -32019 WHERE oid = ?2;");
  const statement remove_service = prepare("DELETE FROM service WHERE oid = ?1;");
  const statement trash = prepare("SELECT oid, deflated FROM trash;");
  const statement remove_trash = prepare("DELETE FROM trash WHERE oid = ?1;");
  if (!ok) return -1;
  std::vector<std::pair<sqlite3_int64, std::vector<unsigned char>>> rows;
  while (sqlite3_step(services.get()) == SQLITE_ROW) {
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(services.get(), 1));
    rows.emplace_back(sqlite3_column_int64(services.get(), 0),
                      std::vector<unsigned char>(blob, blob + sqlite3_column_bytes(services.get(), 1)));
  }
  std::vector<sqlite3_int64> expired;
  while (sqlite3_step(trash.get()) == SQLITE_ROW) expired.push_back(sqlite3_column_int64(trash.get(), 0));
  sqlite3_reset(services.get());
  sqlite3_reset(trash.get());
  exec("BEGIN;");
  for (const auto& [oid, blob] : rows) {
    sqlite3_bind_blob(offline.get(), 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_bind_int64(offline.get(), 2, oid);
    write(offline.get());
  }
  exec("COMMIT;");
  exec("BEGIN;");
  for (const auto& row : rows) {
    sqlite3_bind_int64(remove_service.get(), 1, row.first);
    write(remove_service.get());
  }
  for (const auto oid : expired) {
    sqlite3_bind_int64(remove_trash.get(), 1, oid);
    write(remove_trash.get());
  }
  exec("COMMIT;");
  const double seconds = bench::since(start);
  return ok ? seconds : -1;
}

double read_seconds(const std::string& path) {
  std::ifstream in(path);
  double seconds = -1;
  in >> seconds;
  return in ? seconds : -1;
}

}  // namespace

int main() {
  bench::steady_heap();
  const std::string rows = std::to_string(bench::env_int("MASTER_HOUSEKEEPING_BENCH_ROWS", 10000));
  const int rounds = std::max(1, bench::env_int("MASTER_HOUSEKEEPING_BENCH_ROUNDS", 3));
  const char* other = std::getenv("MASTER_HOUSEKEEPING_BENCH_OLVANED");
  const std::string program = other != nullptr && *other != '\0' ? other : OLVANED_PATH;
  bench::temp_folder state("olvane-master-housekeeping-bench");
  if (!state.made()) return 1;
  ::setenv("OLVANE_SITE_KEY", "master-housekeeping-bench-site-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", key, 1);
  std::printf("master_housekeeping_bench: start-up tidies and a reaper pass, %s services and %s trash rows (%s)\n",
              rows.c_str(), rows.c_str(), program.c_str());
  std::fflush(stdout);
  if (!run_driver(program, state.path(), {"prepare", rows})) {
    std::fprintf(stderr, "master_housekeeping_bench: the data file was not made\n");
    return 1;
  }
  const std::string filled = state.path() + "/filled";
  const std::string copy = state.path() + "/bare";
  // A warm-up: the file's pages in the cache for both sides.
  if (bare_pass(filled, copy) < 0) {
    std::fprintf(stderr, "master_housekeeping_bench: the bare statements failed\n");
    return 1;
  }
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const std::string result = state.path() + "/ours";
    std::filesystem::remove(result);
    if (!run_driver(program, state.path(), {"ours", rows, result})) break;
    const double ours = read_seconds(result);
    const double bare = bare_pass(filled, copy);
    if (ours <= 0 || bare <= 0) break;
    std::printf("round %d: ours %.3f s, bare %.3f s, ratio ours/bare %.1f\n", round, ours, bare, ours / bare);
    std::fflush(stdout);
    ratios.push_back(ours / bare);
  }
  if (ratios.size() != static_cast<std::size_t>(rounds)) {
    std::fprintf(stderr, "master_housekeeping_bench: round %zu failed\n", ratios.size());
    return 1;
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio ours/bare %.1f (range %.1f .. %.1f; above 1 means slower than the bare statements, "
              "which decode nothing, keep no trash or revisions, commit twice and tell nobody)\n",
              ratios[ratios.size() / 2], ratios.front(), ratios.back());
  return 0;
}
