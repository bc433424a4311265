// The helper program's cost per task as the server pays it: olvaned_helper
// --lookup-system-user root from exec to exit, against `id root` from exec to exit (the same
// NSS look-ups of the account and its groups, printed), each pinned to the same core, in
// alternating pairs after a warm-up. Prints the median times and the median ratio ours / id
// (above 1 is slower) with its range over the pairs.
//
// What ours does that id does not: it sets up the object layer's in-memory database and its
// classes, registers its RPC bindings, reads the machine's description and helper.json, and
// writes the user as a JSON record with a machine-scoped guid.
//
// HELPER_BENCH_ROUNDS (default 15) sets the measured pairs.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process_support.h"

int main() {
  const int rounds = bench::env_int("HELPER_BENCH_ROUNDS", 15);
  bench::spawn_options options;
  options.quiet = true;
  options.cpu = bench::core(0);
  const std::vector<std::string> ours{OLVANED_HELPER_PATH, "--lookup-system-user", "root"};
  const std::vector<std::string> reference{"id", "root"};
  if (bench::timed_exit(ours, options) < 0 || bench::timed_exit(reference, options) < 0) {
    std::fprintf(stderr, "helper_bench: a program failed to run\n");
    return 1;
  }
  const auto result = bench::paired_rounds(
      rounds, 3, [&] { return bench::timed_exit(ours, options); }, [&] { return bench::timed_exit(reference, options); });
  const bench::paired& p = result.at(0);
  std::printf("helper --lookup-system-user root: %.2f ms, id root: %.2f ms, %s\n", p.ours * 1e3,
              p.reference * 1e3, bench::describe(p).c_str());
  return 0;
}
