// The DNS-SD discovery as the repeater pays for it: `olvaned_helper --discover
// dnssd://127.0.0.1` against a dnspython stand-in offering 50 shares, from exec to exit,
// against discover_bench.py, a python3 dnspython client asking the same questions one after
// another, from exec to exit. Both are pinned to one core and the stand-in to another, in
// alternating pairs after a warm-up, inside a network namespace of the benchmark's own (root).
// Prints the median times and the median ratio ours / reference (above 1 is slower).
//
// What ours does that the reference does not: it sets up the object layer, reads the machine's
// description, builds each share as a service object with its host moved into the system's
// zone and writes it as a JSON record. What the reference does that ours does not: nothing in
// parallel; ours asks each share's questions at the same time.
//
// DISCOVER_BENCH_ROUNDS (default 15) sets the measured pairs.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "netns_support.h"
#include "process_support.h"

namespace {

// Quiet, on the core given.
double timed_run(const std::vector<std::string>& args, int cpu) {
  bench::spawn_options options;
  options.quiet = true;
  options.cpu = cpu;
  return bench::timed_exit(args, options);
}

// The stand-in answers once its socket is bound: wait until a question gets a reply.
bool standin_ready(int cpu) {
  const std::vector<std::string> probe{"/usr/bin/python3", "-c",
                                       "import dns.message, dns.query; dns.query.udp(dns.message.make_query("
                                       "'_services._dns-sd._udp.local.', 'PTR'), '127.0.0.1', port=5353, timeout=1)"};
  for (int i = 0; i < 100; ++i)
    if (timed_run(probe, cpu) >= 0) return true;
  return false;
}

}  // namespace

int main() {
  if (::unshare(CLONE_NEWNET) != 0 || !bench::loopback_up()) {
    std::printf("discover_bench: skipped, needs root for a network namespace of its own\n");
    return 0;
  }
  const int rounds = bench::env_int("DISCOVER_BENCH_ROUNDS", 15);
  const int cpu = bench::core(0), standin_cpu = bench::core(1);
  bench::spawn_options standin_options;
  standin_options.quiet = true;
  standin_options.die_with_parent = true;
  standin_options.cpu = standin_cpu;
  const pid_t standin = bench::spawn({"/usr/bin/python3", DISCOVER_STANDIN, "127.0.0.1", "50"}, standin_options);
  if (!standin_ready(cpu)) {
    std::fprintf(stderr, "discover_bench: the stand-in does not answer\n");
    bench::end_process(standin, SIGTERM);
    return 1;
  }
  const std::vector<std::string> ours{OLVANED_HELPER_PATH, "--discover", "dnssd://127.0.0.1"};
  const std::vector<std::string> reference{"/usr/bin/python3", DISCOVER_REFERENCE, "127.0.0.1"};
  if (timed_run(ours, cpu) < 0 || timed_run(reference, cpu) < 0) {
    std::fprintf(stderr, "discover_bench: a program failed to run\n");
    bench::end_process(standin, SIGTERM);
    return 1;
  }
  const auto result = bench::paired_rounds(
      rounds, 3, [&] { return timed_run(ours, cpu); }, [&] { return timed_run(reference, cpu); });
  const bench::paired& p = result.at(0);
  std::printf("helper --discover of 50 shares: %.2f ms, python3 dnspython client: %.2f ms, %s\n", p.ours * 1e3,
              p.reference * 1e3, bench::describe(p).c_str());
  bench::end_process(standin, SIGTERM);
  return 0;
}
