// System authentications per second as the agent's directory provider runs them, under the
// NSS and PAM test doubles (libnss-wrapper, libpam-wrapper with pam_matrix): olvaned_helper
// --authenticate-system-user alice started through the launcher with the password line on its
// standard input, its JSON read and turned into the user with its group tags. The reference is
// `pamtester olvaned alice authenticate` under the same doubles, started through the same
// launcher with the same line, its exit status the answer. One at a time, in alternating
// rounds after a warm-up; prints both rates and the median ratio ours / pamtester (below 1 is
// slower) with its range.
//
// What ours does that pamtester does not: after PAM's check it reads the account and its
// groups through NSS, sets up the helper's object layer, prints the user as JSON with a
// machine-scoped guid, and the agent parses it and builds the user's group tags. Not measured
// here: the choice of the provider service (one database query) and the RPC around it.
//
//   DIRECTORY_BENCH_CALLS (default 20) authentications per side and round,
//   DIRECTORY_BENCH_ROUNDS (default 7) measured rounds.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/directory_replies.h"
#include "bench_support.h"
#include "kavrone/log.h"
#include "loop_bench.h"
#include "loop_support.h"
#include "peer_process.h"
#include "process_support.h"

namespace {

using namespace std::chrono_literals;
namespace dr = server::directory_replies;
using status_t = kavrone::error_t;

constexpr const char* wrappers = "/usr/lib/x86_64-linux-gnu";
constexpr const char* matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The doubles' files in `folder`, and the environment that makes every child use them.
void set_up_doubles(const std::string& folder) {
  write(folder + "/passwd",
        "root:x:0:0:root:/root:/bin/sh\nalice:x:1001:1001:Alice Liddell:/home/alice:/bin/sh\n");
  write(folder + "/group", "root:x:0:\nalice:x:1001:\nstaff:x:50:alice\nprinting:x:2000:alice\n");
  write(folder + "/passdb", "alice:wonderland:olvaned\n");
  ::mkdir((folder + "/pam.d").c_str(), 0755);
  write(folder + "/pam.d/olvaned", std::string("auth required ") + matrix + "\naccount required " + matrix + "\n");
  std::string asan = "verify_asan_link_order=0";
  if (const char* more = std::getenv("ASAN_OPTIONS"); more && *more) asan = std::string(more) + ":" + asan;
  ::setenv("LD_PRELOAD", "libpam_wrapper.so:libnss_wrapper.so", 1);
  ::setenv("PAM_WRAPPER", "1", 1);
  ::setenv("PAM_WRAPPER_SERVICE_DIR", (folder + "/pam.d").c_str(), 1);
  ::setenv("PAM_MATRIX_PASSWD", (folder + "/passdb").c_str(), 1);
  ::setenv("NSS_WRAPPER_PASSWD", (folder + "/passwd").c_str(), 1);
  ::setenv("NSS_WRAPPER_GROUP", (folder + "/group").c_str(), 1);
  ::setenv("NSS_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
}

double ours(int calls) {
  const server::plugins::command system{OLVANED_HELPER_PATH, {"--authenticate-system-user"}};
  return bench::sequential_rate([&](std::function<void(bool)> end) {
    dr::launch(system, "", {"alice"}, dr::secret_input("wonderland"),
               dr::authentication_run(dr::secret_kind::password, "System", "alice", false,
                                      [end](status_t code, const olvane::user& u) {
                                        end(code == status_t::ok && u.name() == "alice" && !u.tags.none());
                                      }));
  }, calls);
}

double pamtester(int calls) {
  const server::plugins::command reference{"/usr/bin/pamtester", {"olvaned", "alice", "authenticate"}};
  return bench::sequential_rate([&](std::function<void(bool)> end) {
    dr::run r{[](const kavrone::any&) {}, [end](std::int32_t status) { end(status == 0); }};
    dr::launch(reference, "", {}, dr::secret_input("wonderland"), std::move(r));
  }, calls);
}

}  // namespace

int main() {
  for (const std::string lib : {"libnss_wrapper.so", "libpam_wrapper.so"}) {
    if (::access((std::string(wrappers) + "/" + lib).c_str(), F_OK) != 0) {
      std::printf("directory_bench: %s is not installed: skipped\n", lib.c_str());
      return 0;
    }
  }
  if (::access("/usr/bin/pamtester", X_OK) != 0) {
    std::printf("directory_bench: pamtester is not installed: skipped\n");
    return 0;
  }
  kavrone::log::set_level(0);
  kavrone::test::temp_dir folder("olvane-directory-bench-");
  set_up_doubles(folder.path());
  const int calls = bench::env_int("DIRECTORY_BENCH_CALLS", 20);
  const int rounds = bench::env_int("DIRECTORY_BENCH_ROUNDS", 7);
  if (ours(1) <= 0 || pamtester(1) <= 0) {
    std::fprintf(stderr, "directory_bench: an authentication failed under the doubles\n");
    return 1;
  }
  const auto result =
      bench::paired_rounds(rounds, 1, [&] { return ours(calls); }, [&] { return pamtester(calls); });
  const bench::paired& p = result.at(0);
  std::printf("System authentications: %.1f/s, pamtester: %.1f/s, %s\n", p.ours, p.reference,
              bench::describe(p).c_str());
  return 0;
}
