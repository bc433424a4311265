// The repeater's relays against the same calls sent straight to their destination, in the same
// run: "/conductor/update_object_2" with a false precondition (-32801, nothing written) through
// `olvaned --repeater` to `olvaned --master` against the master itself, and
// "/ipp/get_job_attributes" and a document sent with "/ipp/send_document" in 64,000-byte chunks
// through the repeater to ipp_resource_peer standing in for an agent, against the peer itself.
//
// In network namespaces of the benchmark's own (server/tests/repeater_netns.py): the master,
// the peer and the repeater on one link, the client (python3 websockets and msgpack) on the
// repeater's other link, so that every call crosses the repeater's machine either way; the
// scenario is repeater_relay_bench.py beside this file. Each call is timed on a connection kept
// open, the pairs alternate after a warm-up; prints p50 and p99 of both sides and the median
// ratio through-the-repeater/straight with its range.
//
// REPEATER_RELAY_BENCH_CALLS (default 400) sets the measured pairs of single calls,
// REPEATER_RELAY_BENCH_DOCUMENTS (default 5) the pairs of documents, REPEATER_RELAY_BENCH_MB
// (default 10) the document's size. The program also makes the token the client needs, which
// only the site's code can seal.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/ip.h"
#include "libolvane/auth_token.h"
#include "process_support.h"

int main(int argc, char** argv) {
  // For the scenario: the site's token of its administrator (user 1), valid for a day.
  if (argc == 2 && std::string(argv[1]) == "admin-token") {
    kavrone::any record = kavrone::any::object();
    record["user"] = 1;
    record["administrator"] = true;
    record["address"] = kavrone::ip::address::v4_any().to_any();
    record["subnet"] = kavrone::ip::address::v4_any().to_any();
    record["expiration_date"] = static_cast<std::int64_t>(std::time(nullptr) + 24 * 3600);
    olvane::auth_token token;
    token.inflate(record);
    std::printf("%s\n", token.to_string().c_str());
    return 0;
  }
  if (::geteuid() != 0) {
    std::printf("repeater_relay_bench: skipped, network namespaces need root\n");
    return 0;
  }
  for (const char* tool : {"/usr/bin/python3", "/usr/bin/unshare", "/usr/bin/nsenter", IPP_RESOURCE_PEER_PATH}) {
    if (::access(tool, X_OK) != 0) {
      std::printf("repeater_relay_bench: skipped, %s is not installed\n", tool);
      return 0;
    }
  }
  const int calls = bench::env_int("REPEATER_RELAY_BENCH_CALLS", 400);
  const int documents = bench::env_int("REPEATER_RELAY_BENCH_DOCUMENTS", 5);
  const int megabytes = bench::env_int("REPEATER_RELAY_BENCH_MB", 10);
  bench::temp_folder state("olvane-repeater-relay-bench");
  if (!state.made()) return 1;

  ::setenv("OLVANE_SITE_KEY", "repeater-relay-bench-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "repeater-relay-bench-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "repeater-relay-bench-database-key", 1);
  std::printf("repeater_relay_bench: calls through olvaned --repeater against the same calls straight to the master "
              "and to ipp_resource_peer as the agent\n");
  std::fflush(stdout);
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  const std::vector<std::string> command = {"unshare",
                                            "-n",
                                            "/usr/bin/python3",
                                            BENCH_DIR "/repeater_relay_bench.py",
                                            self,
                                            OLVANED_PATH,
                                            IPP_RESOURCE_PEER_PATH,
                                            state.path(),
                                            std::to_string(calls),
                                            std::to_string(documents),
                                            std::to_string(megabytes)};
  const pid_t child = bench::spawn(command);
  int status = 1;
  if (child > 0) ::waitpid(child, &status, 0);
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
