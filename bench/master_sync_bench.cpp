// The master's answer to held syncs: from a create_object reply to the insert reaching each
// of 100 held "/conductor/sync" requests (msgpackrpc+wss on loopback, olvaned --master
// --demo in a network namespace of the benchmark's own), p50 and p99 in milliseconds, and
// the ratio of that p99 to the p99 of noop round trips on the same connections in the same
// run (the cost of one request and reply on a connection). The client is python3's
// websockets and msgpack (master_sync_bench.py beside this file).
//
// MASTER_SYNC_BENCH_WRITES (default 200) sets the measured writes.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main() {
  const char* writes = std::getenv("MASTER_SYNC_BENCH_WRITES");
  char state[] = "/tmp/olvane-master-sync-bench-XXXXXX";
  if (::mkdtemp(state) == nullptr) return 1;
  ::setenv("OLVANE_SITE_KEY", "master-sync-bench-site-key", 1);
  std::printf("master_sync_bench: create_object reply to insert at 100 held syncs (ms)\n");
  std::fflush(stdout);
  // Debian's interpreter: it has the msgpack and websockets modules the client needs.
  std::vector<std::string> args = {"unshare", "-n", "/usr/bin/python3", BENCH_DIR "/master_sync_bench.py",
                                   OLVANED_PATH, state, "100", writes != nullptr ? writes : "200"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(argv[0], argv.data());
    std::perror("master_sync_bench: unshare");
    ::_exit(127);
  }
  if (child > 0) ::waitpid(child, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(state, ignored);
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
