// The application's whole synchronisation of 10,000 service records: a new agent-type
// application logs in (login_root), start obtains its sync token (create_sync_token) and the
// sync loop asks for the changes, ten replies of 1,000 service inserts, each applied in one
// transaction before the next request goes out, until the request after the last reply shows
// that all are stored. Its conductor is a stub over msgpackrpc+wss on loopback to a test
// conductor bound in the same process, so every request and reply crosses the wire and the
// codecs. The reference is bare SQLite: the same rows (read back from our table) inserted
// through one prepared statement in one transaction, on a connection of its own with the
// same schema. Pairs alternate after a warm-up; printed: each side's median time and the
// ratio ours / bare.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "http_listener.h"
#include "kavrone/buffer.h"
#include "kavrone/connection.h"
#include "kavrone/database.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "libolvane/application.h"
#include "libolvane/service.h"
#include "loop_bench.h"
#include "test_conductor.h"

namespace {

namespace db = kavrone::database;
namespace http = kavrone::http;
namespace rpc = kavrone::rpc;
using kavrone::any;

constexpr int records = 10000;
constexpr int per_reply = 1000;
constexpr int replies = records / per_reply;
constexpr int rounds = 9;

// Serves the replies in order: "s0" (from create_sync_token) gets the first, "bK" the next;
// the request after the last is held, as a master without changes holds it.
class sync_master : public olvane::test::test_conductor {
public:
  std::vector<any> batches;
  bool caught_up = false;
  std::optional<sync_callback> held;

  void create_sync_token(const olvane::auth_token&, const std::vector<std::string>&, const kavrone::ip::address&,
                         const kavrone::location&, text_callback cb) override {
    cb(kavrone::error_t::ok, "s0");
  }
  void sync(const olvane::auth_token&, const std::string& sync_token, sync_callback cb) override {
    const std::size_t next = sync_token == "s0" ? 0 : std::stoul(sync_token.substr(1));
    if (next >= batches.size()) {
      caught_up = true;
      held = std::move(cb);
      return;
    }
    cb(kavrone::error_t::ok, "b" + std::to_string(next + 1), batches[next]);
  }
};

std::vector<any> make_batches() {
  std::vector<any> out;
  for (int b = 0; b < replies; ++b) {
    any events = any::array();
    for (int i = b * per_reply + 1; i <= (b + 1) * per_reply; ++i) {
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
    out.push_back(std::move(events));
  }
  return out;
}

class bench_app : public olvane::application {
public:
  explicit bench_app(olvane::conductor* c) : olvane::application("sync_bench", c) {}
  type_t type() const override { return olvane::role::agent; }
  void create_sync_token(const std::string&, sync_token_completion completion) override {
    get([completion](olvane::conductor& c, const olvane::auth_token& t) {
      c.create_sync_token(t, {}, kavrone::ip::address::v4_any(), kavrone::location(),
                          [completion](kavrone::error_t, const std::string& text) { completion(text); });
    });
  }
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion) override {}
};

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

bool failed = false;

// Seconds from a new application's start to the request after the last reply.
double measure_ours(sync_master& master, olvane::conductor& stub) {
  master.caught_up = false;
  master.held.reset();
  auto app = std::make_unique<bench_app>(&stub);
  // The application takes its log level from the command line; the class set-up of each
  // round warns that the change-event handlers are already installed.
  kavrone::log::set_level(kavrone::log::error);
  // The master's form sets up no database; a fresh one per round, as an agent starts.
  if (app->setup_database() != kavrone::error_t::ok) failed = true;
  const auto start = std::chrono::steady_clock::now();
  app->start();
  if (!bench::run_until([&] { return master.caught_up; }, std::chrono::seconds(300))) failed = true;
  const double seconds = bench::since(start);
  const auto stored = olvane::object::count("service");
  if (!stored || stored.get() != records) failed = true;
  master.held.reset();
  return seconds;
}

double measure_bare(const std::string& ddl, const std::vector<row>& rows) {
  sqlite3* conn = nullptr;
  sqlite3_open_v2(":memory:", &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_exec(conn, ddl.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(conn, "INSERT INTO service VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);", -1,
                     &insert, nullptr);
  int refused = 0;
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
    if (sqlite3_step(insert) != SQLITE_DONE) ++refused;
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
  }
  sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
  const double seconds = bench::since(start);
  sqlite3_finalize(insert);
  sqlite3_close(conn);
  if (refused != 0) failed = true;
  return seconds;
}

}  // namespace

int main() {
  kavrone::log::set_level(kavrone::log::error);
  static sync_master master;
  master.batches = make_batches();
  // Under a type of its own, so that nothing finds it in-process: every call crosses the wire.
  olvane::conductor::bind(&master, dns::dname("_olvane-bench._tcp"), 9629);
  auto& server = http::server::instance();
  server.bind(http::method_t::get, "/msgpackrpc", "*", rpc::make_websocket_endpoint(true, [] { return true; }));
  kavrone::test::http_listener front;
  if (front.status() != kavrone::error_t::ok) {
    std::fprintf(stderr, "cannot listen on loopback\n");
    return 1;
  }
  const std::string uri = "msgpackrpc+wss://127.0.0.1:" + std::to_string(front.port()) + "/msgpackrpc";
  auto connection = std::dynamic_pointer_cast<rpc::connection>(kavrone::connection::factory::build(kavrone::uri(uri)));
  auto stub = olvane::conductor::create(connection);

  measure_ours(master, *stub);
  const std::vector<row> rows = read_rows();
  if (failed || rows.size() != static_cast<std::size_t>(records)) {
    std::fprintf(stderr, "the synchronisation did not store the %d records\n", records);
    return 1;
  }
  const std::string ddl = schema();

  const auto pairs = bench::paired_rounds(
      rounds, 1, [&] { return measure_ours(master, *stub); }, [&] { return measure_bare(ddl, rows); });
  if (failed) {
    std::fprintf(stderr, "a round failed\n");
    return 1;
  }
  std::printf("login_root, start and the sync of %d service records (%d replies of %d) over msgpackrpc+wss on "
              "loopback\n",
              records, replies, per_reply);
  std::printf("(median of %d alternating pairs after a warm-up; time ours / bare SQLite inserts of the same rows):\n",
              rounds);
  std::printf("  until all are stored:  %7.1f ms (bare %6.1f ms), %s\n", pairs[0].ours * 1e3, pairs[0].reference * 1e3,
              bench::describe(pairs[0]).c_str());
  return 0;
}
