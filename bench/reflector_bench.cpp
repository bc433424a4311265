// The repeater's multicast DNS reflectors against the same registrations made straight through
// libavahi-client, on the same avahi-daemon in the same run. Avahi's own reflector forwards
// packets and ours registers what the database and the rules allow, so there is no
// packets-per-second ratio: N printers (100, then 500) are allowed in one rule write, and the
// time until `avahi-browse` on the client's link lists all N is measured, against
// reflector_reference registering the same services (two interfaces, "_ipp._tcp" and
// "_ipps._tcp" with the "_universal" subtype) and the hosts' A records, timed the same way.
//
// In network namespaces of the benchmark's own (server/tests/repeater_netns.py): the master on
// one link, `olvaned --repeater` between the two with a bus and an avahi-daemon of its own, the
// client's avahi-daemon and avahi-browse on the other link; the scenario is reflector_bench.py
// beside this file. Pairs alternate after a warm-up; prints the times, registrations per second
// and the median ratio repeater/reference with its range, and what the reference leaves out.
//
// REFLECTOR_BENCH_ROUNDS (default 3) sets the measured pairs for each N, REFLECTOR_BENCH_COUNTS
// (default "100,500") the values of N. The administrator logs in at r with the factory password.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process_support.h"

int main() {
  if (::geteuid() != 0) {
    std::printf("reflector_bench: skipped, network namespaces need root\n");
    return 0;
  }
  for (const char* tool : {"/usr/bin/python3", "/usr/bin/unshare", "/usr/bin/nsenter", "/usr/sbin/avahi-daemon",
                           "/usr/bin/avahi-browse", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send"}) {
    if (::access(tool, X_OK) != 0) {
      std::printf("reflector_bench: skipped, %s is not installed\n", tool);
      return 0;
    }
  }
  const int rounds = bench::env_int("REFLECTOR_BENCH_ROUNDS", 3);
  const char* counts_setting = std::getenv("REFLECTOR_BENCH_COUNTS");
  const std::string counts = counts_setting != nullptr && *counts_setting != '\0' ? counts_setting : "100,500";
  bench::temp_folder state("olvane-reflector-bench");
  if (!state.made()) return 1;

  ::setenv("OLVANE_SITE_KEY", "reflector-bench-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "reflector-bench-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "reflector-bench-database-key", 1);
  std::printf("reflector_bench: printers allowed by one rule write until avahi-browse on the client's link lists "
              "them, through olvaned --repeater against the same registrations through libavahi-client\n");
  std::fflush(stdout);
  const std::vector<std::string> command = {"unshare",
                                            "-n",
                                            "/usr/bin/python3",
                                            BENCH_DIR "/reflector_bench.py",
                                            OLVANED_PATH,
                                            REFLECTOR_REFERENCE_PATH,
                                            OLVANE_DNSSD_DIR,
                                            state.path(),
                                            counts,
                                            std::to_string(rounds)};
  const pid_t child = bench::spawn(command);
  int status = 1;
  if (child > 0) ::waitpid(child, &status, 0);
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
