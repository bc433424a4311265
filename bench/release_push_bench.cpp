// A held job released to a printer of another agent: the agent pushes the spool file to that
// agent ("/ipp/send_document" in 64000-byte chunks over its TLS RPC link), against curl
// uploading the same file over TLS to nginx-light (a WebDAV PUT), in the same run.
//
// In a network and mount namespace of the benchmark's own: `olvaned --master`,
// `olvaned --agent --print-provider --vesper-queue`, and the python3 stand-in of another agent
// that the release tests use (server/tests/agent_release_stand_in.py: it logs in at the
// master, stores its agent service and a printer of its own, and keeps what is pushed to it in a
// file, hashing it). Each round holds a copy of the document through POST "/hold-job" as the
// catch-all queue's backend does, then times its owner's "/ipp/release_job" to the stand-in's
// printer until the answer, which comes once the last chunk is taken; the reference times
// `curl -T` of the same file to nginx. The sender (the agent, curl) and the receiver (the
// stand-in, nginx) have a core each; the pairs alternate after a warm-up. Prints bytes/s of
// each and the median ratio agent/curl with its range.
//
// RELEASE_PUSH_BENCH_ROUNDS (default 5) sets the measured pairs, RELEASE_PUSH_BENCH_MB (default
// 100) the document's size. The scenario is release_push_bench.py beside this file; this
// program also makes the records it needs that only the site's code can make (a user, the
// owner's token).

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kavrone/json.h"
#include "libipp/job.h"
#include "libolvane/auth_token.h"
#include "libolvane/user.h"
#include "process_support.h"

namespace {

// For the scenario: the user record the bench creates at the master, and the release's options.
int print_records() {
  const olvane::user alice("Bench", "", "alice", "alice", "bench-guid-alice");
  std::printf("%s\n%s\n", kavrone::json::deflate(alice.to_any()).c_str(),
              kavrone::json::deflate(ipp::job::options().deflate()).c_str());
  return 0;
}

// For the scenario: a token of the site's for user `oid`, valid for a day.
int print_token(const char* oid) {
  const auto expiry = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                          (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch())
                          .count();
  const olvane::auth_token token(std::strtoull(oid, nullptr, 10), false, kavrone::ip::address::v4_any(),
                                 kavrone::ip::address::v4_any(), expiry);
  std::printf("%s\n", token.to_string().c_str());
  return 0;
}

bool python_has(const char* modules) {
  const std::string command = std::string("/usr/bin/python3 -c 'import ") + modules + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "records") return print_records();
  if (argc == 3 && std::string(argv[1]) == "token") return print_token(argv[2]);

  if (::geteuid() != 0) {
    std::printf("release_push_bench: skipped, network namespaces need root\n");
    return 0;
  }
  for (const char* tool : {bench::nginx_program, "/usr/bin/curl", "/usr/bin/openssl", "/usr/bin/python3",
                           "/usr/bin/unshare", "/usr/bin/taskset"}) {
    if (::access(tool, X_OK) != 0) {
      std::printf("release_push_bench: skipped, %s is not installed\n", tool);
      return 0;
    }
  }
  if (!python_has("websockets, msgpack")) {
    std::printf("release_push_bench: skipped, python3's websockets or msgpack is not installed\n");
    return 0;
  }
  const int rounds = bench::env_int("RELEASE_PUSH_BENCH_ROUNDS", 5);
  const int megabytes = bench::env_int("RELEASE_PUSH_BENCH_MB", 100);
  bench::temp_folder state("olvane-release-push-bench");
  if (!state.made()) return 1;
  // nginx's worker (nobody) reaches its folder through this one.
  ::chmod(state.path().c_str(), 0755);
  const std::string nginx = state.path() + "/nginx";
  std::filesystem::create_directories(nginx + "/up");
  ::chmod(nginx.c_str(), 0755);
  ::chmod((nginx + "/up").c_str(), 0777);
  bench::nginx_settings settings;
  settings.http = "  server {\n"
                  "    listen 127.0.0.1:8443 ssl;\n"
                  "    ssl_certificate " + nginx + "/server.crt;\n"
                  "    ssl_certificate_key " + nginx + "/server.key;\n"
                  "    client_max_body_size 0;\n"
                  "    root " + nginx + ";\n"
                  "    location /up/ { dav_methods PUT; }\n"
                  "  }\n";
  if (!bench::write_nginx_conf(nginx, settings)) return 1;

  ::setenv("OLVANE_SITE_KEY", "release-push-bench-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "release-push-bench-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "release-push-bench-database-key", 1);
  ::setenv("OLVANE_API_KEY", "cmVsZWFzZS1wdXNoLWJlbmNoLWFwaS1rZXk=", 1);
  std::printf("release_push_bench: a held job pushed by olvaned --agent to another agent against curl to nginx, "
              "both over TLS on loopback\n");
  std::fflush(stdout);
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  std::vector<std::string> command = {"unshare", "-n", "-m", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                      "/usr/bin/python3", BENCH_DIR "/release_push_bench.py", self, OLVANED_PATH,
                                      state.path(), std::to_string(rounds), std::to_string(megabytes)};
  for (const std::string& word : bench::nginx_command(nginx)) command.push_back(word);
  const pid_t child = bench::spawn(command);
  int status = 1;
  if (child > 0) ::waitpid(child, &status, 0);
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
