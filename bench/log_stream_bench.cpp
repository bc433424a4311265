// Log streams through the program: lines a second that olvaned --master logs (one INFO line
// per RPC call of a pipelining client) with 1 and 5 streams read by python3 websockets clients,
// as a ratio to the same master with none, in paired rounds; and the resident memory of a
// master whose one stream reads nothing after 100,000 lines, as a ratio to a master with no
// stream, in the same run. The scenario is log_stream_bench.py beside this file, in a network
// namespace of the benchmark's own; it prints the figures.
//
// LOG_STREAM_BENCH_LINES (default 20000) sets the lines of a throughput round,
// LOG_STREAM_BENCH_ROUNDS (default 3) the paired rounds, and LOG_STREAM_BENCH_OLVANED another
// build of the program to measure.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process_support.h"

int main() {
  const char* other = std::getenv("LOG_STREAM_BENCH_OLVANED");
  const std::string program = other != nullptr && *other != '\0' ? other : OLVANED_PATH;
  const std::string lines = std::to_string(bench::env_int("LOG_STREAM_BENCH_LINES", 20000));
  const std::string rounds = std::to_string(bench::env_int("LOG_STREAM_BENCH_ROUNDS", 3));
  bench::temp_folder state("olvane-log-stream-bench");
  bench::spawn_options options;
  options.die_with_parent = true;
  options.env = {"OLVANE_SITE_KEY=log-stream-bench-site-key-0123456789", "OLVANE_TOKEN_KEY=log-stream-bench-token",
                 "OLVANE_DATABASE_KEY=log-stream-bench-database-key"};
  const pid_t child = bench::spawn({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                    "/usr/bin/python3", BENCH_DIR "/log_stream_bench.py", program, state.path(), lines,
                                    rounds},
                                   options);
  int status = 1;
  if (child <= 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "log_stream_bench: the scenario failed\n");
    return 1;
  }
  return 0;
}
