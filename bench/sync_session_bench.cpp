// A repeater's service sync sessions holding their clients' syncs: 10,000 sessions on the real
// rule engine (one rule lets every client see every printer), each with a sync held, then one
// printer is stored. Two figures, each against the data sync manager holding 10,000 data syncs
// (scope "service") on the same database for the same insert, in the same process:
//   answered  the time from the insert until every held sync has its reply;
//   memory    the heap each held sync takes, measured from before the sessions (or the data
//             syncs) are made until all are held.
// Alternating paired rounds after a warm-up, each side on a fresh database; printed: each
// side's median and the median ratio ours / reference with its range (lower is better for both).
//
// What the reference does not do: keep a rule-engine query per client (the engine decides
// once per query which printers each client may see), a session timer and a hold timer per
// client, or a per-client view that it stages; it answers every held request with the same
// rows since the token's clock. OLVANE_BENCH_SCALE (a fraction) shrinks the count.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SYNC_SESSION_BENCH_ASAN 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include "bench_support.h"
#include "data_sync.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/application.h"
#include "libolvane/class_setup.h"
#include "libolvane/meta_service_set.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "librule/rule_engine.h"
#include "sync_session.h"
#include "test_conductor.h"

namespace {

using kavrone::any;
using status = kavrone::error_t;

int client_count() {
  const char* v = std::getenv("OLVANE_BENCH_SCALE");
  const double parsed = v != nullptr ? std::atof(v) : 1.0;
  const double scale = parsed > 0 && parsed <= 1 ? parsed : 1.0;
  return static_cast<int>(10'000 * scale);
}

std::size_t heap_in_use() {
#if defined(SYNC_SESSION_BENCH_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

class bench_app : public olvane::application {
public:
  explicit bench_app(olvane::conductor* own) : olvane::application("sync-session-bench", own) {}
  type_t type() const override { return olvane::role::repeater; }
  void create_sync_token(const std::string&, sync_token_completion) override {}
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion) override {}
};

void turn() { kavrone::runloop::shared().run(kavrone::runloop::nowait); }

// A fresh database with the printer type and one rule that offers every printer; the oid of
// the type.
std::uint64_t set_up_database() {
  auto& db = kavrone::database::manager::instance();
  db.close();
  if (!db.open(":memory:")) std::abort();
  if (olvane::setup_database() != status::ok) std::abort();
  for (int i = 0; i < 4; ++i) turn();
  olvane::service meta("_ipp._tcp.", olvane::service::meta_service_type(), 0);
  meta.created_logical = meta.modified_logical = 1;
  if (meta.insert() != status::ok) std::abort();
  olvane::rule printers("Printers");
  printers.attributes = kavrone::json::inflate(
      R"({"condition":{"class":"compound_condition_spec","logical_operator":0,"operands":[)"
      R"({"class":"condition_spec","subject":0,"operator":4,"parameter_value":"_ipp._tcp."}]},)"
      R"("action":0,"enabled":true})");
  printers.created_logical = printers.modified_logical = 1;
  if (printers.insert() != status::ok) std::abort();
  for (int i = 0; i < 8; ++i) turn();
  return meta.oid;
}

// Stores the printer and pumps the loop until `answered` reaches `count`; the seconds taken.
double insert_and_wait(const std::function<int()>& answered, int count) {
  olvane::service printer("Printer", dns::dname("_ipp._tcp."), 631);
  printer.created_logical = printer.modified_logical = 2;
  const auto start = std::chrono::steady_clock::now();
  if (printer.insert() != status::ok) std::abort();
  for (long spins = 0; answered() < count; ++spins) {
    if (spins > 100'000'000) std::abort();
    turn();
  }
  return bench::since(start);
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(kavrone::log::error);
  olvane::test::test_conductor conductor;
  conductor.quiet_updates = true;
  bench_app app(&conductor);
  kavrone::log::set_level(kavrone::log::error);
  server::sync_session::set_issuer_source([] { return server::sync_session::issuer{true, 1}; });
  const int count = client_count();

  const auto ours = [&]() -> std::vector<double> {
    rule::rule_engine::destroy();
    olvane::meta_service_set::unload_vocabulary();
    const std::uint64_t ipp = set_up_database();
    olvane::meta_service_set::load_vocabulary();
    auto& engine = rule::rule_engine::instance();
    engine.initialize();
    for (int i = 0; i < 8; ++i) turn();

    int answered = 0;
    const auto reply = [&answered](status code, const std::string&, const any& events) {
      if (code != status::ok || events.size() != 1) std::abort();
      ++answered;
    };
    std::vector<std::shared_ptr<server::sync_session>> sessions;
    sessions.reserve(static_cast<std::size_t>(count));
    const std::size_t before = heap_in_use();
    for (int i = 0; i < count; ++i) {
      auto s = std::make_shared<server::sync_session>(kavrone::location{}, 0, olvane::bit_vector{},
                                                      kavrone::ip::address::v4_any(), olvane::meta_service_set(ipp));
      if (s->status() != status::ok || !server::sync_session::add_sync_session(s)) std::abort();
      s->sync(std::make_shared<server::service_sync_token>(1, s->id(), 0, s->service_types(), nullptr), reply);
      sessions.push_back(std::move(s));
    }
    for (int i = 0; i < 8; ++i) turn();
    const double per_sync = static_cast<double>(heap_in_use() - before) / count;
    for (const auto& s : sessions) {
      if (s->current_state_vector() != server::sync_session::pending_sync) std::abort();
    }

    const double seconds = insert_and_wait([&answered] { return answered; }, count);
    for (auto& s : sessions) s->terminate();
    sessions.clear();
    for (int i = 0; i < 8; ++i) turn();
    return {seconds, per_sync};
  };

  const auto reference = [&]() -> std::vector<double> {
    rule::rule_engine::destroy();
    olvane::meta_service_set::unload_vocabulary();
    set_up_database();
    int answered = 0;
    double seconds = 0, per_sync = 0;
    {
      server::data_sync_manager manager(std::chrono::milliseconds(600'000));
      manager.setup_data_sync_subscription();
      const auto reply = [&answered](status code, const std::string&, const any& events) {
        if (code != status::ok || events.size() != 1) std::abort();
        ++answered;
      };
      const std::size_t before = heap_in_use();
      for (int i = 0; i < count; ++i) {
        manager.data_sync(std::make_shared<server::data_sync_token>(std::set<std::string>{"service"}, 1), reply);
      }
      for (int i = 0; i < 8; ++i) turn();
      per_sync = static_cast<double>(heap_in_use() - before) / count;
      if (manager.pending_count() != static_cast<std::size_t>(count)) std::abort();
      seconds = insert_and_wait([&answered] { return answered; }, count);
    }
    for (int i = 0; i < 8; ++i) turn();
    return {seconds, per_sync};
  };

  const auto results = bench::paired_rounds(5, 1, ours, reference);
  std::printf("sync sessions: %d clients each holding a sync, one printer stored\n", count);
  std::printf("  all answered   ours %.4f s, data sync manager %.4f s, %s\n", results[0].ours, results[0].reference,
              bench::describe(results[0]).c_str());
  std::printf("  heap per sync  ours %.0f B, data sync manager %.0f B, %s\n", results[1].ours, results[1].reference,
              bench::describe(results[1]).c_str());
  std::printf("  (lower is better; the reference keeps no rule-engine query, timers or per-client view)\n");
  return 0;
}
