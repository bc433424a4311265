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

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kavrone/buffer.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "libolvane/application.h"
#include "libolvane/service.h"
#include "loop_bench.h"
#include "rpc_front.h"
#include "sqlite_reference.h"
#include "sync_records.h"
#include "test_conductor.h"

namespace {

namespace db = kavrone::database;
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
    for (int i = b * per_reply + 1; i <= (b + 1) * per_reply; ++i) events.push_back(bench::service_insert_entry(i));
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

double measure_bare(const std::string& ddl, const std::vector<bench::service_row>& rows) {
  const bench::bare_inserts bare = bench::insert_bare(ddl, rows);
  if (bare.refused != 0) failed = true;
  return bare.seconds;
}

}  // namespace

int main() {
  kavrone::log::set_level(kavrone::log::error);
  static sync_master master;
  master.batches = make_batches();
  // Under a type of its own, so that nothing finds it in-process: every call crosses the wire.
  olvane::conductor::bind(&master, dns::dname("_olvane-bench._tcp"), 9629);
  const bench::rpc_front front;
  if (!front.listening()) return 1;
  auto stub = olvane::conductor::create(front.connect_msgpack());

  measure_ours(master, *stub);
  const std::vector<bench::service_row> rows = bench::read_service_rows();
  if (failed || rows.size() != static_cast<std::size_t>(records)) {
    std::fprintf(stderr, "the synchronisation did not store the %d records\n", records);
    return 1;
  }
  const std::string ddl = bench::service_schema();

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
