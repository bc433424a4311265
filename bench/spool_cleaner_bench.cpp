// The spool cleaner's stall of the run loop: the time one cleaning holds the loop thread (the
// active jobs' names read through the object layer, the worker started, its end handed back),
// over 100,000 stored jobs of which 1,000 are active and a spool folder of 10,000 files. The
// reference, in the same run on the same database, is one bare prepared statement stepping
// the active rows by the indexed state column and copying their stored blobs: it decodes no
// record and starts no thread, so the ratio is what reading the names as jobs costs the loop.
// The worker's own time (listing and removing files) is printed beside it; it runs off the
// loop.

#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kavrone/buffer.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/print_job.h"
#include "libolvane/user.h"
#include "spool_cleaner.h"

namespace {

namespace db = kavrone::database;
namespace fs = std::filesystem;

constexpr int jobs = 100'000;
constexpr int active = 1'000;
constexpr int files = 10'000;
constexpr int rounds = 7;

// The jobs go to a file, which the reference opens on a connection of its own.
void store_jobs(const std::string& file) {
  auto& manager = db::manager::instance();
  manager.open(file);
  olvane::object::create_table(olvane::user::table_info());
  olvane::print::job::create_tables();
  olvane::user sender("system", "", "alice", "Alice", "guid-alice");
  sender.created_logical = sender.modified_logical = 1;
  sender.insert();
  manager.begin_transaction();
  for (int i = 1; i <= jobs; ++i) {
    olvane::print::job j(static_cast<std::uint64_t>(i), "system", olvane::host(kavrone::machine("printhost")), 9631,
                         {sender, kavrone::ip::address("10.0.0.9")}, 7, ipp::job::options(),
                         "spool-" + std::to_string(i) + ".pdf");
    j.source_oid = sender.oid;
    j.created_logical = j.modified_logical = static_cast<std::uint64_t>(i);
    // Every hundredth job is still printing; the rest have completed.
    j.state(i % (jobs / active) == 0 ? ipp::job::state_t::processing : ipp::job::state_t::completed);
    if (j.insert_cache() != kavrone::error_t::ok) std::fprintf(stderr, "job insert failed\n");
  }
  manager.end_transaction();
}

// Old spool files: the active jobs' documents and orphans up to `files`.
void fill_folder(const std::string& folder) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (int i = 1; i <= files; ++i) {
    const int n = i <= active ? i * (jobs / active) : jobs + i;
    const std::string path = folder + "/spool-" + std::to_string(n) + ".pdf";
    std::ofstream(path) << "%PDF";
    fs::last_write_time(path, old);
  }
}

struct times {
  double loop = 0;
  double worker = 0;
};

times measure_ours(const std::string& folder) {
  fill_folder(folder);
  server::spool_cleaner cleaner(folder);
  bool finished = false;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = bench::thread_seconds();
  auto done = cleaner.run_once();
  double loop = bench::thread_seconds() - cpu_start;
  done.then([&](server::spool_cleaner::outcome&&) { finished = true; }, [&](std::error_code) { finished = true; });
  while (!finished) {
    const double turn = bench::thread_seconds();
    kavrone::runloop::shared().run(kavrone::runloop::once);
    loop += bench::thread_seconds() - turn;
  }
  return {loop, bench::since(start)};
}

double measure_bare(sqlite3* conn) {
  const double start = bench::thread_seconds();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn, "SELECT oid,deflated FROM job WHERE state < ?1;", -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, 7);
  std::vector<std::vector<unsigned char>> blobs;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 1));
    blobs.emplace_back(bytes, bytes + sqlite3_column_bytes(stmt, 1));
  }
  sqlite3_finalize(stmt);
  const double took = bench::thread_seconds() - start;
  if (blobs.size() != static_cast<std::size_t>(active)) std::fprintf(stderr, "bare read %zu rows\n", blobs.size());
  return took;
}

}  // namespace

int main() {
  bench::steady_heap();
  const std::string pinned = bench::pin_main_thread();
  kavrone::log::set_level(kavrone::log::error);
  const fs::path folder = fs::temp_directory_path() / ("olvane-spool-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder / "spool");
  const std::string file = (folder / "jobs.db").string();
  store_jobs(file);
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", file.c_str());
    return 1;
  }

  double worker = 0;
  const auto pairs = bench::paired_rounds(
      rounds, 1,
      [&] {
        const times t = measure_ours((folder / "spool").string());
        worker = t.worker;
        return t.loop;
      },
      [conn] { return measure_bare(conn); });
  sqlite3_close(conn);
  db::manager::instance().close();
  fs::remove_all(folder);

  const bench::paired& p = pairs.front();
  std::printf("spool cleaner%s: %d jobs (%d active), %d spool files, %d paired rounds\n", pinned.c_str(), jobs, active,
              files, p.rounds);
  std::printf("  run-loop time of one cleaning : %8.3f ms (median)\n", p.ours * 1e3);
  std::printf("  bare statement by state index : %8.3f ms (median; copies the blobs, decodes nothing)\n",
              p.reference * 1e3);
  std::printf("  ratio ours / bare             : %8.2f (range %.2f - %.2f)\n", p.ratio, p.low, p.high);
  std::printf("  worker thread, last round     : %8.3f ms wall (lists %d files, removes the orphans)\n", worker * 1e3,
              files);
  return 0;
}
