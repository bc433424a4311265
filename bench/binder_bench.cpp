// The time from a binder's first getter to a stub that has answered a call, with
// olvane_conductor_peer as the master on 127.0.0.1 and four direct hosts (127.0.0.2-5) where
// nothing listens on the master's port, so they refuse; the platform resolver and the
// multicast queries run beside them and find nothing. The reference is a bare TCP connect to
// the same master with TLS and a binary WebSocket pushed on it, the same stub on top and the
// same `noop`: the WebSocket handshake only completes once a message flows, so one call is
// the least that shows a usable connection, and both sides pay it. The ratio (ours /
// reference) is then what discovery costs: four attempts at once, the look-ups on worker
// threads, the refusals, the first success and the state changes.
//
// Everything runs in a network namespace of the program's own (lo up, multicast routed over
// lo), so no query or connect leaves the machine; that needs root. The peer runs on a core of
// its own, this thread on another. Rounds alternate ours and the reference after a warm-up;
// each round's figure is the mean over `connects` connections, and the median ratio is
// printed with its range.

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "loop_bench.h"
#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/tcp.h"
#include "kavrone/tls.h"
#include "kavrone/ws.h"
#include "libolvane/binder.h"
#include "libolvane/conductor.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using kavrone::error_t;
using kavrone::ip::address;

constexpr int connects = 30;
constexpr int rounds = 9;
constexpr std::uint16_t master_port = 9629;

kavrone::runloop& loop() { return kavrone::runloop::shared(); }

bool run_until(const std::function<bool()>& done) {
  return bench::run_until(done, std::chrono::seconds(20));
}

// Set once any connection failed or hung; the figures of that run mean nothing.
bool failed = false;

class bench_binder : public olvane::binder {
public:
  bench_binder() : binder("", dns::dname("_olvane-master._tcp")) {}

protected:
  // The refusing hosts come first, so that the master's connect is not simply the first
  // one started.
  std::vector<std::string> direct_hosts() override {
    return {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.1"};
  }
};

// Waits for the answer of the noop that `start` issues; seconds, or 0 (and `failed`) when
// none came.
double timed(const std::function<void(std::optional<error_t>&)>& start) {
  std::optional<error_t> answer;
  const auto begin = std::chrono::steady_clock::now();
  start(answer);
  if (!run_until([&] { return answer.has_value(); }) || *answer != error_t::ok) {
    failed = true;
    return 0;
  }
  return bench::since(begin);
}

double ours_once() {
  auto b = std::make_unique<bench_binder>();
  const double seconds = timed([&](std::optional<error_t>& answer) {
    b->get([&](olvane::conductor& c, const olvane::site&) { c.noop([&](error_t code) { answer = code; }); });
  });
  if (b->discover_method() != olvane::discover_method_t::direct) failed = true;
  b.reset();
  loop().run(kavrone::runloop::nowait);
  return seconds;
}

double reference_once() {
  kavrone::ip::tcp::socket s;
  std::shared_ptr<kavrone::rpc::connection> connection;
  olvane::conductor::pointer stub{nullptr, [](olvane::conductor*) {}};
  const double seconds = timed([&](std::optional<error_t>& answer) {
    s.connect(kavrone::ip::endpoint(address::v4_loopback(), master_port), [&](error_t status) {
      if (status != error_t::ok) {
        answer = status;
        return;
      }
      kavrone::uri u("wss", "127.0.0.1", master_port, "/msgpackrpc");
      s.push(kavrone::tls::filter::create(kavrone::tls::role_t::client, kavrone::tls::verify::none()));
      s.push(kavrone::ws::filter::create_client(u, true));
      u.scheme = "msgpackrpc+wss";
      connection = std::dynamic_pointer_cast<kavrone::rpc::connection>(kavrone::connection::factory::build(u, std::move(s)));
      if (!connection) {
        answer = error_t::network_error;
        return;
      }
      stub = olvane::conductor::create(connection);
      stub->noop([&](error_t code) { answer = code; });
    });
  });
  stub.reset();
  connection.reset();
  loop().run(kavrone::runloop::nowait);
  return seconds;
}

// Mean seconds per connection over `connects` of them.
double mean_of(double (*once)()) {
  double total = 0;
  for (int i = 0; i < connects && !failed; ++i) total += once();
  return failed ? 0 : total / connects;
}

bool run_command(std::vector<std::string> args) {
  try {
    kavrone::test::run_peer(std::move(args));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(0);
  // Before any thread exists, and before the cores are read.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::printf("needs root for a network namespace of its own; not run\n");
    return 1;
  }
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "set", "lo", "multicast", "on"},
           {"ip", "route", "add", "224.0.0.0/4", "dev", "lo"},
       }) {
    if (!run_command(command)) {
      std::printf("cannot set up the namespace's loopback\n");
      return 1;
    }
  }
  const int cpu = bench::core(0);
  const int peer_cpu = bench::core(1);
  auto peer_args = bench::on_core(peer_cpu, {OLVANE_CONDUCTOR_PEER, "--port", std::to_string(master_port)});
  peer_args.front() = "/usr/bin/taskset";  // the peer runner wants a path
  std::unique_ptr<kavrone::test::program_peer> master;
  try {
    master = std::make_unique<kavrone::test::program_peer>(peer_args, true);
    if (master->port() != master_port) throw std::runtime_error("wrong port");
  } catch (const std::exception& e) {
    std::printf("the master did not start: %s\n", e.what());
    return 1;
  }
  const bool pinned = bench::pin_thread(cpu);

  std::printf("Binder to a connected stub (one live master, four refusing hosts, resolver and multicast "
              "finding nothing)\nagainst a bare TLS + WebSocket connect with the same stub and noop; master on "
              "core %d, ours%s%s;\n%d connections per round, median of %d alternating pairs after one warm-up:\n",
              peer_cpu, pinned ? " on core " : " (not pinned)", pinned ? std::to_string(cpu).c_str() : "", connects,
              rounds);
  const auto pairs = bench::paired_rounds(rounds, 1, [] { return mean_of(ours_once); },
                                          [] { return mean_of(reference_once); });
  if (failed) {
    std::printf("a connection failed or did not answer\n");
    return 1;
  }
  // The difference as well: a transport stall common to both sides dilutes the ratio.
  std::printf("  binder %8.3f ms, bare connect %8.3f ms (discovery adds %.3f ms), %s\n", pairs[0].ours * 1e3,
              pairs[0].reference * 1e3, (pairs[0].ours - pairs[0].reference) * 1e3, bench::describe(pairs[0]).c_str());
  return 0;
}
