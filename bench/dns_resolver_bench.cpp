// The resolver's network path: uncached queries per second to knotd on loopback, with 1 and
// 50 queries outstanding, against dnsperf sending the same number of queries with the same
// number outstanding to the same server. knotd runs on a core of its own; our loop thread
// and dnsperf take turns on another. Median of alternating pairs after a warm-up pair
// (higher is better; 1.00 is dnsperf). dnsperf reuses one socket for every query; ours binds
// a socket of its own per query and keeps a retry timer per query, as the resolver must.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "kavrone/udp.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"
#include "resolver_impl.h"

namespace {

constexpr int rounds = 5;
constexpr std::size_t queries = 5000;

std::uint16_t free_port() {
  kavrone::ip::udp::socket probe;
  bool bound = false;
  probe.bind(kavrone::ip::endpoint(kavrone::ip::address("127.0.0.1"), 0), [&](kavrone::error_t) { bound = true; });
  kavrone::test::pump_until([&] { return bound; });
  return probe.name().port;
}

double ours(resolver_impl& r, std::size_t outstanding) {
  std::size_t started = 0, done = 0, failed = 0;
  const dns::dname name("host.test.olvane");
  std::function<void()> next = [&] {
    ++started;
    r.query_internal(name, dns::type_t::a, dns::class_in, dns::flags_t::none, [&](const dns::message& m) {
      ++done;
      if (m.rcode != dns::rcode_t::ok || m.answers.empty()) {
        if (!failed) std::printf("  (first failure: rcode %d)\n", static_cast<int>(m.rcode));
        ++failed;
      }
      if (started < queries) next();
    });
  };
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < outstanding && started < queries; ++i) next();
  while (done < queries) kavrone::runloop::shared().run(kavrone::runloop::once);
  const double seconds = bench::since(start);
  if (failed) std::printf("  (%zu of our queries failed)\n", failed);
  return static_cast<double>(queries) / seconds;
}

double dnsperf(const std::string& data, std::uint16_t port, std::size_t outstanding, int cpu) {
  const std::string out = kavrone::test::run_peer(
      bench::on_core(cpu, {"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", data, "-n", "1", "-c", "1",
                           "-T", "1", "-q", std::to_string(outstanding), "-t", "5"}));
  const auto at = out.find("Queries per second:");
  if (at == std::string::npos) return 0;
  return std::stod(out.substr(at + 19));
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(0);
  const int cpu = bench::core(0);
  const int server_cpu = bench::core(1);
  kavrone::test::temp_dir dir("olvane-knot-bench-");
  std::ofstream(dir.path() + "/test.olvane.zone")
      << "$ORIGIN test.olvane.\n$TTL 300\n@ SOA ns admin 1 3600 600 86400 60\n@ NS ns\nns A 127.0.0.1\n"
      << "host A 192.0.2.10\n";
  {
    std::ofstream data(dir.path() + "/queries");
    for (std::size_t i = 0; i < queries; ++i) data << "host.test.olvane A\n";
  }
  // A port that looked free may be taken by the time knotd binds it: start again on another.
  std::uint16_t port = 0;
  std::unique_ptr<kavrone::test::program_peer> knotd;
  bool ready = false;
  for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
    knotd.reset();
    port = free_port();
    std::ofstream(dir.path() + "/knot.conf")
        << "server:\n    rundir: \"" << dir.path() << "\"\n    listen: [ 127.0.0.1@" << port
        << " ]\n    udp-workers: 1\n    tcp-workers: 1\n    background-workers: 1\n"
        << "database:\n    storage: \"" << dir.path() << "\"\nlog:\n  - target: stderr\n    any: error\n"
        << "zone:\n  - domain: test.olvane.\n    storage: \"" << dir.path()
        << "\"\n    file: \"test.olvane.zone\"\n    semantic-checks: off\n";
    auto knotd_args = bench::on_core(server_cpu, {"/usr/sbin/knotd", "-c", dir.path() + "/knot.conf"});
    knotd_args.front() = "/usr/bin/taskset";  // the peer runner wants a path
    knotd = std::make_unique<kavrone::test::program_peer>(knotd_args, false, true);
    // A fixed pause let the warm-up race knotd's start: wait until it answers.
    for (int i = 0; i < 30 && !ready; ++i) {
      try {
        ready = !kavrone::test::run_peer({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+short", "+time=1",
                                          "+notcp", "host.test.olvane", "A"})
                     .empty();
      } catch (const std::exception&) {
      }
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!ready) {
    std::printf("knotd did not answer on port %u\n", static_cast<unsigned>(port));
    return 1;
  }
  const bool pinned = bench::pin_thread(cpu);

  resolver_impl r({kavrone::ip::endpoint(kavrone::ip::address("127.0.0.1"), port)});
  std::printf("Resolver, uncached queries per second to knotd (core %d), %zu queries per round, ours%s%s "
              "(1.00 is dnsperf, same core, same counts):\n",
              server_cpu, queries, pinned ? " on core " : " (not pinned)", pinned ? std::to_string(cpu).c_str() : "");
  for (const std::size_t outstanding : {1u, 50u}) {
    const auto result = bench::paired_rounds(
        rounds, 1, [&] { return ours(r, outstanding); },
        [&] { return dnsperf(dir.path() + "/queries", port, outstanding, cpu); });
    std::printf("  %2zu outstanding  %6.2fx (%.2f-%.2f) ours %9.0f/s dnsperf %9.0f/s\n", outstanding, result[0].ratio,
                result[0].low, result[0].high, result[0].ours, result[0].reference);
    std::fflush(stdout);
  }
  return 0;
}
