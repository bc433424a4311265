// Conductor calls per second through olvane::stub and conductor::bind, one call at a time on
// loopback over msgpackrpc+wss and jsonrpc+wss: `noop` and `update_object` with a 1 KiB
// service record. The reference is a method bound directly on the RPC manager that takes
// and answers the same values (the token text and the record; the two integers), called with
// send_request, so the ratio (ours / reference) is what the table-driven stub and binding
// cost: the token check (decrypting the token), the typed conversions and the callbacks.
// Client and server share the process and its loop. Rounds alternate ours and the
// reference after a warm-up; the median ratio is printed with its range.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "loop_bench.h"
#include "rpc_front.h"
#include "kavrone/connection.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "libolvane/conductor.h"
#include "test_conductor.h"

namespace {

using kavrone::any;
using error_t = kavrone::error_t;
namespace rpc = kavrone::rpc;

constexpr int calls = 5000;
constexpr int rounds = 5;

kavrone::runloop& loop() { return kavrone::runloop::shared(); }

using bench::sequential_rate;

any service_record() {
  any record = olvane::test::test_conductor::make_service(1234, "bench-printer").to_any();
  const std::size_t size = kavrone::json::deflate(record).size();
  if (size < 1024) record["note"] = std::string(1024 - size - 10, 'x');
  return record;
}

}  // namespace

int main() {
  kavrone::log::set_level(kavrone::log::error);
  static olvane::test::test_conductor impl;
  impl.quiet_updates = true;
  olvane::conductor::bind(&impl, dns::dname("_olvane-master._tcp"), 9629);
  auto& m = rpc::manager::shared();
  m.bind_request("*", "/reference/noop", 0, [](const any&, rpc::reply_function reply) {
    any response;
    reply(response, false);
  });
  m.bind_request("*", "/reference/update_object", 2, [](const any& params, rpc::reply_function reply) {
    any response;
    response["result"].push_back(params[1]["oid"].to_uint64());
    response["result"].push_back(3);
    reply(response, false);
  });
  const bench::rpc_front front(true);
  if (!front.listening()) return 1;
  const std::string port = std::to_string(front.port());
  const olvane::auth_token token = impl.token_for(42, false);
  const std::string token_text = token.to_string();
  const any record = service_record();
  std::printf("record %zu bytes of JSON; %d calls per round, %d paired rounds\n",
              kavrone::json::deflate(record).size(), calls, rounds);
  std::printf("%-10s %-14s %12s %12s %8s %17s\n", "encoding", "method", "ours/s", "reference/s", "ratio", "range");

  bool ok = true;
  for (const bool binary : {true, false}) {
    const std::string uri = std::string(binary ? "msgpackrpc+wss" : "jsonrpc+wss") + "://127.0.0.1:" + port +
                            (binary ? "/msgpackrpc" : "/jsonrpc");
    auto connection = std::dynamic_pointer_cast<rpc::connection>(kavrone::connection::factory::build(kavrone::uri(uri)));
    // The stub shares the reference's connection, so both pay the same transport.
    auto c = olvane::conductor::create(connection);
    for (const bool update : {false, true}) {
      const auto ours = [&](std::function<void(bool)> done) {
        if (update) {
          c->update_object(token, record, [done](kavrone::error_t e, const std::uint64_t& oid, const std::uint64_t&) {
            done(e == kavrone::error_t::ok && oid == 1234);
          });
        } else {
          c->noop([done](kavrone::error_t e) { done(e == kavrone::error_t::ok); });
        }
      };
      const auto reference = [&](std::function<void(bool)> done) {
        if (update) {
          connection->send_request("/reference/update_object", {any(token_text), record},
                                   [done](kavrone::error_t e, const std::string&, const any& result) {
                                     done(e == kavrone::error_t::ok && result[0].to_uint64() == 1234 && result[1].to_uint64() == 3);
                                   });
        } else {
          connection->send_request("/reference/noop", {},
                                   [done](kavrone::error_t e, const std::string&, const any&) { done(e == kavrone::error_t::ok); });
        }
      };
      // Warm-up: connects, handshakes and fills the caches.
      ok = ok && sequential_rate(ours, 200) > 0 && sequential_rate(reference, 200) > 0;
      std::vector<double> ours_rates, reference_rates, ratios;
      for (int r = 0; r < rounds && ok; ++r) {
        const double a = sequential_rate(ours, calls);
        const double b = sequential_rate(reference, calls);
        ok = ok && a > 0 && b > 0;
        ours_rates.push_back(a);
        reference_rates.push_back(b);
        ratios.push_back(b > 0 ? a / b : 0);
      }
      if (!ok) break;
      const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
      std::printf("%-10s %-14s %12.0f %12.0f %8.2f    [%5.2f, %5.2f]\n", binary ? "msgpack" : "json",
                  update ? "update_object" : "noop", bench::median(ours_rates), bench::median(reference_rates),
                  bench::median(ratios), *low, *high);
    }
    c.reset();
    loop().run(kavrone::runloop::nowait);
  }
  if (!ok) std::fprintf(stderr, "a call failed\n");
  return ok ? 0 : 1;
}
