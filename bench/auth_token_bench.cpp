// What the token signature costs: auth_token::accept of a signed token (decrypt, parse, and
// the HMAC-SHA256 check of its "mac") against the same text read without the check (the
// constructor from text, the user and the expiry: what accept did before tokens were signed),
// in alternating rounds of the same run; the median ratio is printed with its range. The
// check's absolute cost is then set against one conductor `noop` round trip over
// msgpackrpc+wss on loopback, measured in the same run (client and server share the process,
// as in conductor_bench): a signature must stay well under a tenth of a round trip.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "loop_bench.h"
#include "rpc_front.h"
#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "libolvane/auth_token.h"
#include "libolvane/conductor.h"
#include "test_conductor.h"

namespace {

constexpr int reads = 20000;
constexpr int rounds = 7;
constexpr int noops = 2000;

// CPU seconds of this thread per call of `read` over `reads` calls (on a shared machine wall
// time would also count the waits for a core); -1 when a read failed.
double seconds_per_read(const std::function<bool()>& read) {
  int kept = 0;
  const double start = bench::thread_seconds();
  for (int i = 0; i < reads; ++i) kept += read() ? 1 : 0;
  const double each = (bench::thread_seconds() - start) / reads;
  return kept == reads ? each : -1;
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(kavrone::log::error);
  static olvane::test::test_conductor impl;
  const std::string text = impl.token_for(42, true).to_string();

  const auto signed_read = [&] {
    olvane::auth_token token;
    return olvane::auth_token::accept(text, token) == kavrone::error_t::ok;
  };
  const auto unchecked_read = [&] {
    const olvane::auth_token token(text);
    return token.user != 0 && !token.is_expired();
  };
  for (int i = 0; i < 2000; ++i) signed_read(), unchecked_read();  // warm-up
  std::vector<double> checked, unchecked, ratios;
  for (int r = 0; r < rounds; ++r) {
    const double a = seconds_per_read(signed_read);
    const double b = seconds_per_read(unchecked_read);
    if (a <= 0 || b <= 0) {
      std::fprintf(stderr, "a token was refused\n");
      return 1;
    }
    checked.push_back(a);
    unchecked.push_back(b);
    ratios.push_back(a / b);
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  const double signature = bench::median(checked) - bench::median(unchecked);
  std::printf("%d reads per round, %d paired rounds\n", reads, rounds);
  std::printf("%-22s %12s\n", "read", "us/read");
  std::printf("%-22s %12.2f\n", "accept (signed)", bench::median(checked) * 1e6);
  std::printf("%-22s %12.2f\n", "unchecked (reference)", bench::median(unchecked) * 1e6);
  std::printf("ratio accept/unchecked %.2f [%.2f, %.2f]; the signature check %.2f us\n", bench::median(ratios), *low,
              *high, signature * 1e6);

  // One noop round trip on the same machine, in the same run.
  olvane::conductor::bind(&impl, dns::dname("_olvane-master._tcp"), 9629);
  const bench::rpc_front front(true);
  if (!front.listening()) return 1;
  auto connection = std::dynamic_pointer_cast<kavrone::rpc::connection>(kavrone::connection::factory::build(
      kavrone::uri("msgpackrpc+wss://127.0.0.1:" + std::to_string(front.port()) + "/msgpackrpc")));
  auto c = olvane::conductor::create(connection);
  const auto noop = [&](std::function<void(bool)> done) {
    c->noop([done](kavrone::error_t e) { done(e == kavrone::error_t::ok); });
  };
  if (bench::sequential_rate(noop, 200) <= 0) return 1;
  std::vector<double> trips;
  for (int r = 0; r < rounds; ++r) {
    const double rate = bench::sequential_rate(noop, noops);
    if (rate <= 0) return 1;
    trips.push_back(1 / rate);
  }
  const double trip = bench::median(trips);
  const double share = signature / trip;
  std::printf("noop round trip %.1f us (msgpackrpc+wss, loopback); the signature check is %.4f of it, accept whole "
              "%.4f (limit 0.1): %s\n",
              trip * 1e6, share, bench::median(checked) / trip, share < 0.1 ? "ok" : "TOO SLOW");
  c.reset();
  kavrone::runloop::shared().run(kavrone::runloop::nowait);
  return share < 0.1 ? 0 : 1;
}
