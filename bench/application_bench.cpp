// olvane::application::create_object per second, one call at a time, while the application is
// connected and logged in: its conductor is a stub over msgpackrpc+wss on loopback to the
// test conductor bound in the same process. The reference is the same create_object called
// on that stub directly with the same token and record, so the ratio (ours / reference) is
// what the application adds: the getter wrapping and the token check of get(). Rounds
// alternate ours and the reference after a warm-up; the median ratio is printed with its
// range.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "bench_support.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "libolvane/application.h"
#include "loop_bench.h"
#include "rpc_front.h"
#include "test_conductor.h"

namespace {

using kavrone::any;
namespace rpc = kavrone::rpc;

constexpr int calls = 5000;
constexpr int rounds = 5;

// A role bound to the stub it is given, as the master's form binds its own conductor.
class bench_app : public olvane::application {
public:
  explicit bench_app(olvane::conductor* c) : olvane::application("application_bench", c) {}
  type_t type() const override { return olvane::role::agent; }
  void create_sync_token(const std::string&, sync_token_completion) override {}
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion) override {}
};

}  // namespace

int main() {
  kavrone::log::set_level(kavrone::log::error);
  static olvane::test::test_conductor impl;
  // Under a type of its own, so that nothing finds it in-process: every call crosses the wire.
  olvane::conductor::bind(&impl, dns::dname("_olvane-bench._tcp"), 9629);
  const bench::rpc_front front;
  if (!front.listening()) return 1;
  auto stub = olvane::conductor::create(front.connect_msgpack());
  bench_app app(stub.get());

  any record;
  record["table"] = "job";
  record["oid"] = 0;
  record["name"] = "bench-job";

  // Log in once: the first call waits for login_root, later calls run at once.
  bool logged_in = false;
  app.noop([&](kavrone::error_t e) { logged_in = e == kavrone::error_t::ok; });
  if (!bench::run_until([&] { return logged_in; }, std::chrono::seconds(30)) || !app.has_token()) {
    std::fprintf(stderr, "the application did not log in\n");
    return 1;
  }
  const olvane::auth_token token = app.token();

  bool ok = true;
  const auto created = [&ok](std::function<void(bool)> done) {
    return [done, &ok](kavrone::error_t e, const std::uint64_t& oid, const std::uint64_t&) {
      ok = ok && e == kavrone::error_t::ok && oid == 100;
      done(e == kavrone::error_t::ok);
    };
  };
  const auto ours = [&] {
    impl.calls.clear();
    return bench::sequential_rate([&](std::function<void(bool)> done) { app.create_object(record, created(done)); },
                                  calls);
  };
  const auto reference = [&] {
    impl.calls.clear();
    return bench::sequential_rate(
        [&](std::function<void(bool)> done) { stub->create_object(token, record, created(done)); }, calls);
  };
  const auto result = bench::paired_rounds(rounds, 1, ours, reference);
  if (!ok || result.empty() || result[0].ours <= 0 || result[0].reference <= 0) {
    std::fprintf(stderr, "a call failed\n");
    return 1;
  }
  std::printf("create_object over msgpackrpc+wss, %d calls per round, %d paired rounds\n", calls, rounds);
  std::printf("%-34s %12s %12s %8s %17s\n", "", "ours/s", "reference/s", "ratio", "range");
  std::printf("%-34s %12.0f %12.0f %8.2f    [%5.2f, %5.2f]\n", "application vs stub", result[0].ours,
              result[0].reference, result[0].ratio, result[0].low, result[0].high);
  return 0;
}
