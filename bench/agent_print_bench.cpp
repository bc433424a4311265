// Printing through an agent against printing to cupsd directly, in network namespaces of the
// benchmark's own: `olvaned --master`, `olvaned --agent --print-provider`, a cupsd of its own
// with the raw queue "Office" to ippeveprinter, and a client namespace behind a veth pair
// (agent 10.77.0.1, client 10.77.0.2) where the client prints as a guest. Every server and the
// client run on cores of their own; the pairs alternate after a warm-up.
//
// 1. One-page PDFs: jobs/s of `ipptool -i 0.001 -n 50` with print-job.test through the agent's
//    printer service (ipp://10.77.0.1:9631/services/<oid>) against the same to cupsd's queue
//    (ipp://10.77.0.1:8631/printers/Office), median ratio with its range; the answer times
//    (p50, p99) of each, timed per request by a client of the bench's own. Target: through the
//    agent at least 0.5 of cupsd's jobs/s. ippeveprinter runs /bin/true for a job instead of
//    its simulated print (seconds of sleep), and the queue is purged between runs, once the
//    agent's helpers that follow the jobs are gone: no run inherits a backlog.
// 2. Bytes/s of 5 Print-Jobs of a 64 MB PDF (print_bench's document) each way, to the queue
//    stopped, so that no backend competes.
// 3. The helper's start: `olvaned_helper --start-system-job` on a raw queue of the same cupsd
//    from exec to its first line (its first report, after Create-Job), against `lpstat -r`
//    from exec to exit, on the same core. Target: within 3x.
//
// What the agent adds to a job: a login, a job made at the master and updated with the
// helper's first report (two sync waits), a helper process, and a second upload. The scenario
// is python3 (agent_print_bench.py beside this file, on the scenario support of the server's
// tests); it needs root for the namespaces and the veth pair.
//
// AGENT_PRINT_BENCH_ROUNDS (default 7) sets the measured pairs of part 1; AGENT_PRINT_BENCH_MB
// (default 64) the large document's size.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "process_support.h"

int main() {
  if (::geteuid() != 0) {
    std::printf("agent_print_bench: skipped, network namespaces and a veth pair need root\n");
    return 0;
  }
  for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/ippeveprinter", "/usr/bin/ipptool", "/usr/bin/dbus-daemon",
                           "/usr/bin/curl", "/usr/bin/jq"}) {
    if (::access(tool, X_OK) != 0) {
      std::printf("agent_print_bench: skipped, %s is not installed\n", tool);
      return 0;
    }
  }
  const int rounds = bench::env_int("AGENT_PRINT_BENCH_ROUNDS", 7);
  const int megabytes = bench::env_int("AGENT_PRINT_BENCH_MB", 64);
  bench::temp_folder state("olvane-agent-print-bench");
  if (!state.made()) return 1;
  ::setenv("OLVANE_SITE_KEY", "agent-print-bench-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "agent-print-bench-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "agent-print-bench-database-key", 1);
  ::setenv("OLVANE_API_KEY", "YWdlbnQtcHJpbnQtYmVuY2gtYXBpLWtleQ==", 1);
  std::printf("agent_print_bench: printing through olvaned --agent against cupsd, client 10.77.0.2 in a namespace "
              "of its own\n");
  std::fflush(stdout);
  // Debian's interpreter, inside a network and mount namespace whose loopback is up.
  const pid_t child = bench::spawn({"unshare", "-n", "-m", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                    "/usr/bin/python3", BENCH_DIR "/agent_print_bench.py", OLVANED_PATH,
                                    OLVANED_HELPER_PATH, state.path(), std::to_string(rounds),
                                    std::to_string(megabytes)});
  int status = 1;
  if (child > 0) ::waitpid(child, &status, 0);
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
