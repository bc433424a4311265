// Password logins per second on a demonstration master (--demo, in-memory database, built in
// this process), one at a time, against the test directory of olvane_conductor_peer over
// msgpackrpc+wss on loopback: with quick logins (every login after the first repeats the last
// full one and asks no directory) and with --no-quick-login (every login asks the directory
// and writes its last login). The reference is the directory stub's authenticate_user round
// trip alone, on one connection kept open; a login also opens a connection (TLS handshake
// included) per directory it asks, looks the user up, writes its last login through the
// executor and makes a token, which the reference does not.
//
// Runs in a network namespace of its own (needs root): the master opens listeners on every
// interface. Rounds alternate reference, quick, full after a warm-up; the median ratio of
// each (ours / reference) is printed with its range.
//
//   login_bench            LOGIN_BENCH_CALLS (default 300) logins per side and round

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "child_support.h"
#include "kavrone/application.h"
#include "kavrone/log.h"
#include "libolvane/directory.h"
#include "libolvane/service_type.h"
#include "loop_support.h"
#include "master/master.h"
#include "peer_process.h"
#include "process_support.h"
#include "program_peer.h"

// glibc declares a global error_t of its own.
using status_t = kavrone::error_t;

namespace {

using namespace std::chrono_literals;
using kavrone::ip::address;

constexpr int rounds = 5;

// `calls` operations one after the other; each is started by `start` with the callable that
// ends it. Operations per second, or 0 when one failed or did not end.
template <class Start>
double sequential(int calls, Start start) {
  int finished = 0;
  bool failed = false;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < calls && !failed; ++i) {
    bool done = false;
    start([&](bool ok) {
      done = true;
      failed = failed || !ok;
    });
    if (!kavrone::test::pump_until([&] { return done; }, 60s)) return 0;
    ++finished;
  }
  return failed ? 0 : finished / bench::since(begin);
}

void reparse(bool quick) {
  std::vector<const char*> argv{"olvaned", "--master", "--demo"};
  if (!quick) argv.push_back("--no-quick-login");
  kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  bench::steady_heap();
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || !kavrone::test::loopback_up()) {
    std::printf("login_bench: needs root for a network namespace of its own; not run\n");
    return 0;
  }
  const int calls = bench::env_int("LOGIN_BENCH_CALLS", 300);
  kavrone::test::temp_dir state("olvane-login-bench-");
  ::setenv("STATE_DIRECTORY", state.path().c_str(), 1);
  ::setenv("OLVANE_SITE_KEY", "login-bench-site-key-0123456789", 1);
  reparse(true);
  kavrone::log::set_level(kavrone::log::error);
  auto* master = new server::master();  // kept, as the entry point keeps its role
  if (master->construction_status() != status_t::ok) {
    std::fprintf(stderr, "login_bench: the master did not start\n");
    return 1;
  }

  kavrone::test::program_peer peer({CONDUCTOR_PEER_PATH}, true);
  kavrone::test::pump_until([&] { return peer.first_line.has_value() || peer.done; }, 30s);
  if (!peer.first_line) {
    std::fprintf(stderr, "login_bench: the conductor peer did not start\n%s\n", peer.output.c_str());
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(*peer.first_line));
  olvane::service provider(0, "local@bench", olvane::service_types::directory_provider_type(), port);
  provider.addresses = {address::v4_loopback()};
  provider["plugin"]["name"] = "local";
  bool stored = false;
  master->save_object(provider, true).then([&](kavrone::any&&) { stored = true; }, [](std::error_code) {});
  if (!stored) {
    std::fprintf(stderr, "login_bench: the provider service was not stored\n");
    return 1;
  }

  auto stub = olvane::make_directory_stub(
      kavrone::uri("msgpackrpc+wss", "127.0.0.1", port, "/msgpackrpc"));
  const address from("10.0.0.1");
  const auto reference = [&] {
    return sequential(calls, [&](auto done) {
      stub->authenticate_user("local", "alice", "alice-pw",
                              [done](status_t e, const olvane::user&) { done(e == status_t::ok); });
    });
  };
  const auto logins = [&](bool quick) {
    reparse(quick);
    return sequential(calls, [&](auto done) {
      master->maybe_login("alice", "alice-pw", "", from, address::v4_any(),
                          [done](status_t e, const olvane::auth_token&, const olvane::user&) { done(e == status_t::ok); });
    });
  };

  reference();
  logins(true);
  logins(false);
  std::vector<double> quick_ratios, full_ratios;
  double reference_rate = 0, quick_rate = 0, full_rate = 0;
  for (int r = 0; r < rounds; ++r) {
    reference_rate = reference();
    quick_rate = logins(true);
    full_rate = logins(false);
    if (reference_rate == 0 || quick_rate == 0 || full_rate == 0) {
      std::fprintf(stderr, "login_bench: a call failed or did not end\n");
      return 1;
    }
    quick_ratios.push_back(quick_rate / reference_rate);
    full_ratios.push_back(full_rate / reference_rate);
  }
  std::printf("login_bench: %d sequential calls per side, %d rounds (last round: reference %.0f/s)\n", calls, rounds,
              reference_rate);
  std::printf("  quick login on : median ratio %.3f (range %.3f-%.3f), last %.0f logins/s\n", median(quick_ratios),
              *std::min_element(quick_ratios.begin(), quick_ratios.end()),
              *std::max_element(quick_ratios.begin(), quick_ratios.end()), quick_rate);
  std::printf("  quick login off: median ratio %.3f (range %.3f-%.3f), last %.0f logins/s\n", median(full_ratios),
              *std::min_element(full_ratios.begin(), full_ratios.end()),
              *std::max_element(full_ratios.begin(), full_ratios.end()), full_rate);
  std::printf("  (ratio = ours / the stub's authenticate_user round trip on one open connection)\n");
  std::fflush(stdout);
  ::_exit(0);
}
