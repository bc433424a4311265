// What the login proof costs a role's machine login: TCP connect, TLS handshake, WebSocket
// upgrade, a noop round trip and one "/conductor/login_root", over msgpackrpc+wss on loopback.
// Ours is the stub's role login (an empty text): it waits for the handshake with the noop,
// reads the master's certificate digest from its "tls" filter and its own server's, sends
// site_key::login_proof of them, and accepts the reply's token only when the site key signed
// it. The reference makes the same steps with the site key itself as the text, as roles did
// before: noop, login_root, the same check of the token. Client and server share the process
// and its loop (as in conductor_bench), so each login's time holds both sides' work; every
// login opens a connection of its own.
//
// The server is a conductor of the bench's own that does the same work for both forms but the
// check: for a proof it reads its session's own certificate digest (the request's connection,
// its "tls" filter, as the master does) and calls site_key::check_login_proof, for a key it
// calls site_key::matches (constant time, as the master did); then it answers with the same
// token. So the reference does nothing ours does not; ours reads three digests, computes two
// HMACs and sends a longer text. The login as it was made no noop (the key needs no
// handshake before it is sent): that round trip's CPU time on an open connection is printed
// apart.
//
// Each round makes LOGIN_PROOF_BENCH_CALLS logins of each form, interleaved one by one (which
// form opens each pair alternates from round to round), so that the machine's changing load
// touches both alike; after a warm-up round, the median of the rounds' ratios proof/key is
// printed with its range (goal: at most 1.1), of this thread's CPU time per login (the goal's
// figure: both ends run in this thread, and on a shared machine wall time also counts the
// waits for a core) and of wall time. Then the proof's parts are measured alone and set
// against one login: the digests (the client's reads of the master's and of its own server
// certificate's, the server's read of its session's; a session's first read computes and
// keeps its digest, so it is timed apart on sessions of its own) and the HMACs (login_proof
// and check_login_proof), with site_key::matches, which the proof replaces, beside them.
//
//   login_proof_bench     LOGIN_PROOF_BENCH_CALLS (default 200) logins of each form per round
//                         OLVANE_BENCH_PAIRS=1 prints each round's figures on standard error

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "loop_bench.h"
#include "process_support.h"
#include "rpc_front.h"
#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/rpc.h"
#include "kavrone/rpc_method.h"
#include "kavrone/runloop.h"
#include "kavrone/tls.h"
#include "libolvane/auth_token.h"
#include "libolvane/conductor.h"
#include "libolvane/conductor_methods.h"
#include "libolvane/site_key.h"
#include "libolvane/version.h"
#include "test_conductor.h"

namespace {

// glibc declares a global error_t of its own.
using status_t = kavrone::error_t;

constexpr int rounds = 11;
constexpr int warm_up = 1;
constexpr int part_rounds = 7;
constexpr int part_calls = 5000;
constexpr int noops = 2000;
// As a master draws it: 32 random bytes in hex.
constexpr const char* bench_site_key = "3f0c5e8a9d21b7466a0e4f93c2d815b70e6a94d3c1f28b5a7d09e3c6b4f1a287";
constexpr std::uint64_t root_oid = 45;
constexpr olvane::version role_version(2, 5, 3707);

const kavrone::tls::filter* tls_of(const kavrone::connection& connection) {
  return dynamic_cast<const kavrone::tls::filter*>(connection.socket().find_filter("tls"));
}

// The certificate digest this end presented on the connection that carried the request being
// served, as the master reads it; empty outside a request or on a link without TLS.
std::string session_own_digest() {
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  if (origin == nullptr) return {};
  const auto connection = origin->connection.lock();
  if (!connection) return {};
  const auto* tls = tls_of(*connection);
  return tls != nullptr ? tls->own_certificate_sha256() : std::string();
}

// The role's side of the proof: the master's digest as this connection's handshake met it,
// and the digest of the certificate this process's own server presents.
std::string proof_for(const kavrone::connection& connection) {
  const auto* tls = tls_of(connection);
  return olvane::site_key::login_proof(tls != nullptr ? tls->peer_certificate_sha256() : std::string(),
                                       kavrone::tls::server_certificate_sha256());
}

// The test conductor with a machine login that checks what it is sent, a proof or the key.
class bench_conductor : public olvane::test::test_conductor {
public:
  using test_conductor::login;

  // Set while the parts are measured: the session of the last proof accepted, and the time of
  // each session's first read of its own digest.
  bool keep_session = false;
  std::weak_ptr<kavrone::connection> session;
  std::vector<double>* first_reads = nullptr;

  void login(const olvane::role&, const std::string& text, const olvane::version&, const kavrone::machine&,
             login_callback cb) override {
    bool accepted = false;
    if (text.starts_with(olvane::site_key::proof_prefix)) {
      std::string own;  // the role's digest, which the master keeps
      std::string digest;
      if (first_reads == nullptr) {
        digest = session_own_digest();
      } else {
        const auto start = std::chrono::steady_clock::now();
        digest = session_own_digest();
        first_reads->push_back(bench::since(start));
      }
      accepted = olvane::site_key::check_login_proof(text, digest, own);
      if (accepted && keep_session) session = kavrone::rpc::manager::shared().current_origin()->connection;
    } else {
      accepted = olvane::site_key::matches(text);
    }
    if (!accepted) return cb(status_t::permission_denied, olvane::auth_token(), olvane::user());
    cb(status_t::ok, token_for(root_oid, true), make_user(root_oid, "root"));
  }
};

// The stub's role login after its noop, step by step with `text` in place of the proof it
// makes: login_root, then the same check of the reply's token (signed with the site key, an
// administrator's) before the reply is read. `done` receives whether the root token came back.
void send_login(const std::shared_ptr<kavrone::rpc::connection>& connection, const std::string& text,
                const std::function<void(bool)>& done) {
  namespace cm = olvane::conductor_methods;
  connection->send_request(
      cm::login_root::path(),
      cm::login_root::write_params(olvane::role::agent, text, role_version, kavrone::machine::self()),
      [done](status_t code, const std::string& message, const kavrone::any& result) {
        olvane::auth_token checked;
        if (code != status_t::ok ||
            olvane::auth_token::accept(kavrone::rpc_method::element(result, 0).text(), checked) != status_t::ok ||
            !checked.administrator) {
          return done(false);
        }
        cm::login_root::read_reply(code, message, result,
                                   [done](status_t status, const olvane::auth_token& token, const olvane::user&) {
                                     done(status == status_t::ok && token.user == root_oid);
                                   });
      });
}

// One role login on a connection of its own: connect (TLS and the WebSocket upgrade with the
// first request), noop, login_root; `done` receives whether the root token came back. The proof
// is the stub's own role login (an empty text); the key is the same steps with the key as the
// text (send_login). The stub (and with it the connection) is left in `holder`, to be dropped
// outside the loop's callbacks. With `first_reads`, the proof is made here as the stub makes
// it, its first read of the master's digest timed.
void role_login(const bench::rpc_front& front, bool proof, olvane::conductor::pointer& holder,
                std::function<void(bool)> done, std::vector<double>* first_reads = nullptr) {
  auto connection = front.connect_msgpack();
  holder = olvane::conductor::create(connection);
  if (proof && first_reads == nullptr) {
    holder->login(olvane::role::agent, "", role_version, kavrone::machine::self(),
                  [done](status_t status, const olvane::auth_token& token, const olvane::user&) {
                    done(status == status_t::ok && token.user == root_oid);
                  });
    return;
  }
  holder->noop([connection, proof, done, first_reads](status_t e) {
    if (e != status_t::ok) return done(false);
    if (first_reads != nullptr) {
      const auto start = std::chrono::steady_clock::now();
      const std::string digest = tls_of(*connection)->peer_certificate_sha256();
      first_reads->push_back(bench::since(start));
    }
    send_login(connection, proof ? proof_for(*connection) : olvane::site_key::current(), done);
  });
}

// One login on a connection of its own, waited for and closed: {this thread's CPU, wall}
// seconds; empty when it failed. With `first_reads`, as role_login.
std::vector<double> timed_login(const bench::rpc_front& front, bool proof, std::vector<double>* first_reads = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = bench::thread_seconds();
  olvane::conductor::pointer holder;
  bool finished = false, ok = false;
  role_login(
      front, proof, holder,
      [&](bool good) {
        ok = good;
        finished = true;
      },
      first_reads);
  if (!bench::run_until([&] { return finished; }) || !ok) return {};
  holder.reset();
  return {bench::thread_seconds() - cpu, bench::since(start)};
}

// One round: `n` logins of each form, interleaved one by one, `proof_first` telling which form
// opens each pair, so that a change in the machine's load touches both forms alike. Seconds
// per login {proof CPU, key CPU, proof wall, key wall}; empty when a login failed.
std::vector<double> interleaved_round(const bench::rpc_front& front, int n, bool proof_first) {
  std::vector<double> sums(4, 0.0);
  for (int i = 0; i < n; ++i) {
    for (const bool proof : {proof_first, !proof_first}) {
      const auto t = timed_login(front, proof);
      if (t.empty()) return {};
      sums[proof ? 0 : 1] += t[0];
      sums[proof ? 2 : 3] += t[1];
    }
  }
  for (double& v : sums) v /= n;
  return sums;
}

// The medians of both sides and of the rounds' ratios (ours / reference), with their range.
bench::paired summarise(const std::vector<double>& ours, const std::vector<double>& reference) {
  bench::paired p;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i) ratios.push_back(ours[i] / reference[i]);
  p.ours = bench::median(ours);
  p.reference = bench::median(reference);
  p.ratio = bench::median(ratios);
  p.low = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  p.high = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
  p.rounds = static_cast<int>(ratios.size());
  return p;
}

// This thread's CPU seconds per call of `call`, the median of part_rounds rounds.
double seconds_per_call(const std::function<void()>& call) {
  for (int i = 0; i < part_calls / 10; ++i) call();  // warm-up
  std::vector<double> each;
  for (int r = 0; r < part_rounds; ++r) {
    const double start = bench::thread_seconds();
    for (int i = 0; i < part_calls; ++i) call();
    each.push_back((bench::thread_seconds() - start) / part_calls);
  }
  return bench::median(each);
}

}  // namespace

int main() {
  bench::steady_heap();
  const std::string where = bench::pin_main_thread();
  kavrone::log::set_level(kavrone::log::error);
  olvane::site_key::use(bench_site_key);
  const int calls = std::max(1, bench::env_int("LOGIN_PROOF_BENCH_CALLS", 200));

  static bench_conductor impl;
  impl.quiet_updates = true;
  olvane::conductor::bind(&impl, dns::dname("_olvane-master._tcp"), 9629);
  const bench::rpc_front front;
  if (!front.listening()) return 1;

  // One login of each form first: both must pass.
  for (const bool proof : {true, false}) {
    if (timed_login(front, proof).empty()) {
      std::fprintf(stderr, "login_proof_bench: a %s login was refused\n", proof ? "proof" : "key");
      return 1;
    }
  }

  // A connection kept open for the parts and the noop round trips: its handshake done, its
  // server session known from a proof login on it.
  auto kept_connection = front.connect_msgpack();
  auto kept = olvane::conductor::create(kept_connection);
  bool finished = false, ok = false;
  impl.keep_session = true;
  kept->login(olvane::role::agent, "", role_version, kavrone::machine::self(),
              [&](status_t status, const olvane::auth_token&, const olvane::user&) {
                ok = status == status_t::ok;
                finished = true;
              });
  if (!bench::run_until([&] { return finished; }) || !ok) return 1;
  impl.keep_session = false;
  const auto session = impl.session.lock();
  if (!session) return 1;
  const kavrone::tls::filter* client_tls = tls_of(*kept_connection);
  const kavrone::tls::filter* server_tls = tls_of(*session);
  if (client_tls == nullptr || server_tls == nullptr) {
    std::fprintf(stderr, "login_proof_bench: a connection has no TLS filter\n");
    return 1;
  }
  // The proof must cover real digests: an empty pair is the proof of a link without TLS,
  // which would skip the digests' cost.
  const std::string ds = client_tls->peer_certificate_sha256();
  const std::string dc = kavrone::tls::server_certificate_sha256();
  if (ds.size() != 64 || dc.size() != 64 || server_tls->own_certificate_sha256() != ds) {
    std::fprintf(stderr, "login_proof_bench: the TLS filter gives no certificate digests (%zu, %zu hex digits)\n",
                 ds.size(), dc.size());
    return 1;
  }

  // Rounds of logins of both forms interleaved; the first round warms up and is not counted.
  std::vector<double> proof_cpu, key_cpu, proof_wall, key_wall;
  for (int r = 0; r < warm_up + rounds; ++r) {
    const auto t = interleaved_round(front, calls, r % 2 == 0);
    if (t.empty()) {
      std::fprintf(stderr, "login_proof_bench: a login failed or did not end\n");
      return 1;
    }
    if (bench::show_pairs()) std::fprintf(stderr, "round %d: proof %.4g / key %.4g s CPU\n", r + 1, t[0], t[1]);
    if (r < warm_up) continue;
    proof_cpu.push_back(t[0]);
    key_cpu.push_back(t[1]);
    proof_wall.push_back(t[2]);
    key_wall.push_back(t[3]);
  }
  const bench::paired p = summarise(proof_cpu, key_cpu);
  const bench::paired wall = summarise(proof_wall, key_wall);
  const double login = p.reference;

  std::vector<double> trips;
  const auto noop = [&](std::function<void(bool)> done) {
    kept->noop([done](status_t e) { done(e == status_t::ok); });
  };
  for (int r = 0; r < part_rounds; ++r) {
    const double cpu = bench::thread_seconds();
    if (bench::sequential_rate(noop, noops) <= 0) return 1;
    trips.push_back((bench::thread_seconds() - cpu) / noops);
  }
  const double trip = bench::median(trips);

  // A digest is computed on a session's first read and kept: the first reads are timed one by
  // one on sessions of their own (wall time of a single call, too short for a core switch to
  // fall in it often; the median of the sessions), the later reads in a loop.
  std::vector<double> client_first, server_first;
  impl.first_reads = &server_first;
  bool timed = true;
  for (int i = 0; i < calls && timed; ++i) timed = !timed_login(front, true, &client_first).empty();
  impl.first_reads = nullptr;
  if (!timed || client_first.empty() || server_first.empty()) {
    std::fprintf(stderr, "login_proof_bench: a login failed or did not end\n");
    return 1;
  }

  // The parts, each alone. Their results are kept where the optimiser must compute them.
  std::size_t sink = 0;
  const std::string proof = olvane::site_key::login_proof(ds, dc);
  const std::string key = olvane::site_key::current();
  std::string own;
  const double read_ds = seconds_per_call([&] { sink += client_tls->peer_certificate_sha256().size(); });
  const double read_dc = seconds_per_call([&] { sink += kavrone::tls::server_certificate_sha256().size(); });
  const double read_own = seconds_per_call([&] { sink += tls_of(*session)->own_certificate_sha256().size(); });
  const double make = seconds_per_call([&] { sink += olvane::site_key::login_proof(ds, dc).size(); });
  const double check = seconds_per_call([&] { sink += olvane::site_key::check_login_proof(proof, ds, own) ? 1 : 0; });
  const double compare = seconds_per_call([&] { sink += olvane::site_key::matches(key) ? 1 : 0; });
  if (sink == 0 || own != dc) {
    std::fprintf(stderr, "login_proof_bench: a part gave nothing\n");
    return 1;
  }
  const double first_ds = bench::median(client_first);
  const double first_own = bench::median(server_first);

  std::printf("login_proof_bench: %d logins of each form per round, interleaved; %d rounds after %d warm-up "
              "round%s%s\n",
              calls, rounds, warm_up, warm_up == 1 ? "" : "s", where.c_str());
  std::printf("a role login (connect, TLS, WebSocket, noop, login_root; msgpackrpc+wss on loopback, both ends "
              "here):\n");
  std::printf("  %-16s %8.1f us/login CPU %8.1f us/login wall\n", "proof", p.ours * 1e6, wall.ours * 1e6);
  std::printf("  %-16s %8.1f us/login CPU %8.1f us/login wall\n", "key (reference)", p.reference * 1e6,
              wall.reference * 1e6);
  std::printf("  ratio proof/key, CPU : median %.3f (range %.3f-%.3f over %d rounds; goal <= 1.10): %s\n", p.ratio,
              p.low, p.high, p.rounds, p.ratio <= 1.1 ? "ok" : "ABOVE THE GOAL");
  std::printf("  ratio proof/key, wall: median %.3f (range %.3f-%.3f over %d rounds)\n", wall.ratio, wall.low,
              wall.high, wall.rounds);
  std::printf("  the noop round trip both forms make (CPU, open connection): %.1f us, %.4f of a login; the login\n"
              "  without the proof made none\n",
              trip * 1e6, trip / login);
  std::printf("the proof's parts alone, per call, against one key login (CPU):\n");
  const auto part = [&](const char* name, double seconds) {
    std::printf("  %-58s %8.3f us  %.5f of a login\n", name, seconds * 1e6, seconds / login);
  };
  part("digest Ds, client: peer_certificate_sha256, first read (*)", first_ds);
  part("digest Ds, client: peer_certificate_sha256, later reads", read_ds);
  part("digest Dc, client: server_certificate_sha256 (kept)", read_dc);
  part("digest Ds, server: own_certificate_sha256, first read (*)", first_own);
  part("digest Ds, server: own_certificate_sha256, later reads", read_own);
  part("HMAC: login_proof", make);
  part("HMAC: check_login_proof", check);
  part("site_key::matches (the key's compare; the proof drops it)", compare);
  std::printf("  (*) wall time of the session's first call, median of %zu sessions; the server's includes the\n"
              "  lookup of the request's connection\n",
              server_first.size());
  const double digests = first_ds + read_dc + first_own;
  const double added = digests + make + check - compare;
  std::printf("  the proof adds %.3f us per login: %.5f of a login (digests %.3f us, HMACs %.3f us, less the "
              "key's compare)\n",
              added * 1e6, added / login, digests * 1e6, (make + check) * 1e6);

  kept.reset();
  kavrone::runloop::shared().run(kavrone::runloop::nowait);
  return 0;
}
