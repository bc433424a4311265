// Listing a machine's printers as the print provider does: olvaned_helper --lookup-printers
// from exec to exit over 20 queues to /dev/null (one child helper per queue, one after the
// other), against `lpstat -l -p` from exec to exit (the same queues and their attributes from
// the same cupsd), each pinned to the same core, in alternating pairs after a warm-up. Prints
// the median times and the median ratio ours / lpstat (above 1 is slower) with its range.
//
// What ours does that lpstat does not: it starts a helper process per queue, one after the
// other (its application and options; no libcups, which only the printing tasks open, nor
// OpenSSL or PAM, which only TLS links and password checks open), hands each child its queue's
// record from the parent's one request to cupsd (in the child's environment), runs the printer
// probe (which ends at once for a /dev/null queue) and writes a JSON line per printer that the
// parent parses and writes again. lpstat loads libcups and its libraries once and asks cupsd
// once.
//
// LOOKUP_BENCH_ROUNDS (default 7) sets the measured pairs; LOOKUP_BENCH_QUEUES (default 20)
// the queues.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cups_scheduler.h"
#include "process_support.h"

int main() {
  const int rounds = bench::env_int("LOOKUP_BENCH_ROUNDS", 7);
  const int queues = bench::env_int("LOOKUP_BENCH_QUEUES", 20);
  if (::access("/usr/sbin/cupsd", X_OK) != 0) {
    std::printf("lookup_bench: skipped, cupsd is not installed\n");
    return 0;
  }
  cups_test::scheduler cups;
  if (!cups.start()) {
    std::fprintf(stderr, "lookup_bench: cupsd did not start\n");
    return 1;
  }
  for (int i = 0; i < queues; ++i) {
    if (!cups.add_queue("bench_" + std::to_string(i))) {
      std::fprintf(stderr, "lookup_bench: cannot add queue %d\n", i);
      return 1;
    }
  }
  bench::spawn_options options;
  options.quiet = true;
  options.cpu = bench::core(1);
  options.env = {"CUPS_SERVER=" + cups.socket()};
  const std::vector<std::string> ours{OLVANED_HELPER_PATH, "--lookup-printers"};
  const std::vector<std::string> reference{"lpstat", "-h", cups.socket(), "-l", "-p"};
  if (bench::timed_exit(ours, options) < 0 || bench::timed_exit(reference, options) < 0) {
    std::fprintf(stderr, "lookup_bench: a program failed to run\n");
    return 1;
  }
  const auto result = bench::paired_rounds(
      rounds, 1, [&] { return bench::timed_exit(ours, options); }, [&] { return bench::timed_exit(reference, options); });
  const bench::paired& p = result.at(0);
  std::printf("%d /dev/null queues: helper --lookup-printers %.1f ms, lpstat -l -p %.1f ms, %s\n", queues,
              p.ours * 1e3, p.reference * 1e3, bench::describe(p).c_str());
  return 0;
}
