#pragma once
// Finds a server role of the system, connects to it and hands the connected conductor to the
// calls that wait for one (the getters of binder::get). It is a base of every program's
// application object.
//
//   olvane::binder b("", dns::dname("_olvane-master._tcp"));
//   b.get([](olvane::conductor& c, const olvane::site&) { c.noop([](kavrone::error_t) {}); });
//
// Nothing happens until the first getter waits: that starts discovery. Four attempts run at
// once: the direct hosts (direct_hosts()), the platform resolver for the role's name in the
// system's zone ("master.server.olvane", see try_udns), and A and AAAA queries for
// that name to 224.0.0.251 port 5335. Every address found is tried by TCP on the role's
// default port; the first socket to connect carries TLS (no certificate check), WebSocket and
// msgpack-RPC to the role's rpc_path(), and an olvane::stub on it becomes the conductor. The
// waiting getters then run in order, before on_binder_ok. A lost connection or a failed discovery enters
// `disconnected`, which releases the conductor and tries again after the retry delay; getters
// are never failed, they wait for the next connection.
//
// A binder built with a conductor of its own (the master's) is `ok` from the start and runs
// every getter at once. A conductor bound in this process under the target type
// (conductor::find_local) is used without a network attempt.
//
// Everything runs on the run-loop thread; name look-ups run on worker threads and report
// there. A discovery still running when the binder is destroyed finds it gone and drops its
// result.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kavrone/ip.h"
#include "kavrone/promise.h"
#include "kavrone/scoped_operation.h"
#include "kavrone/tcp.h"
#include "kavrone/uri.h"
#include "libdns/dname.h"
#include "libdns/record.h"
#include "libolvane/conductor.h"
#include "libolvane/site.h"

namespace olvane {

// How the current connection was found.
enum class discover_method_t : std::int32_t { direct = 0, udns = 1, mdns = 2 };

// "direct", "uDNS", "mDNS".
std::string_view to_text(discover_method_t method) noexcept;

class binder {
public:
  enum class state_t { ok = 0, discovery = 1, disconnected = 2 };
  using getter = std::function<void(conductor&, const site&)>;
  using socket = kavrone::ip::tcp::socket;
  // One attempt's outcome: how, and the connected socket (no filters yet).
  using found = std::pair<discover_method_t, socket>;
  // Discovery's outcome: the socket already carries TLS and WebSocket for the URI.
  using discovered = std::tuple<discover_method_t, socket, kavrone::uri>;

  // After every entry to `disconnected`.
  static constexpr std::chrono::milliseconds default_retry_delay{10000};

  // Aimed at a role's service type; the group is kept for the owner ("--group").
  binder(std::string group, dns::dname type);
  // Holding the program's own conductor (not owned), `ok` from the start.
  explicit binder(conductor* own);
  virtual ~binder();
  binder(const binder&) = delete;
  binder& operator=(const binder&) = delete;

  // Runs f with the conductor and the site at once when one is held; otherwise f waits at
  // the back of the queue, and the first getter of an empty queue starts discovery.
  template <class F>
  void get(F f) {
    if (conductor_) {
      f(*conductor_, site_);
      return;
    }
    const bool first = queue_.empty();
    queue_.emplace_back(std::move(f));
    if (first) change_state(state_t::discovery);
  }

  // Runs every waiting getter, oldest first; getters queued meanwhile run too.
  void run_queued(conductor& c, const site& s);

  // Enters `s` and calls its hook; asking for the state that holds does nothing.
  void change_state(state_t s);

  state_t state() const noexcept { return state_; }
  discover_method_t discover_method() const noexcept { return method_; }
  // The peer of the current connection; the empty endpoint without one.
  const kavrone::ip::endpoint& endpoint() const noexcept { return endpoint_; }
  const std::string& group() const noexcept { return group_; }
  const dns::dname& type() const noexcept { return type_; }
  const site& current_site() const noexcept { return site_; }
  std::size_t queued() const noexcept { return queue_.size(); }

  void set_retry_delay(std::chrono::milliseconds delay) noexcept { retry_delay_ = delay; }

  // The role's name in the system's zone and its default port: the master's and the agent's
  // types have their own, any other type is the repeater's.
  static std::pair<dns::dname, std::uint16_t> type_to_name_and_port(const dns::dname& type);

  // The four attempts at once; the first socket to connect, with TLS and a binary WebSocket
  // for "wss://<peer address>:<role port><path>" pushed on it. Fails only when every attempt
  // failed, with the error of the one that failed last.
  static kavrone::promise<discovered> discover(const std::vector<std::string>& hosts, const dns::dname& type,
                                               const std::string& path);
  // Every host looked up and tried at once; the first socket to connect wins, so a host
  // that does not resolve or refuses does not defeat a good one. ENOENT without hosts.
  static kavrone::promise<found> try_direct(const std::vector<std::string>& hosts, std::uint16_t port);
  // The name through the platform resolver, asked for as administrators write it in a hosts
  // file ("master.server.olvane", which glibc matches only to a line without the final
  // dot) and as the absolute name (a line with the dot, and DNS) at once. The first answer
  // wins, but an answer to the name without the dot counts only when the resolver gives it
  // under that very name: one that a search domain widened ("...olvane.corp.example"), or an
  // alias of another hosts-file name, is ignored with a WARNING when nothing else answers.
  static kavrone::promise<found> try_udns(const dns::dname& name, std::uint16_t port);
  // The name asked of 224.0.0.251 port 5335 (A or AAAA); ECONNREFUSED for an error or an
  // empty answer.
  static kavrone::promise<found> try_mdns(const dns::dname& name, dns::type_t qtype, std::uint16_t port);
  // Every address at once; the first to connect wins, the others are closed. Each connect
  // gives up after kavrone::connection::connect_timeout(). ENOTCONN without addresses or
  // when none connects.
  static kavrone::promise<socket> try_connect(const std::vector<kavrone::ip::address>& addresses, std::uint16_t port);

protected:
  // The owner's configured hosts; none by default.
  virtual std::vector<std::string> direct_hosts();
  virtual std::string rpc_path();
  // Overrides of the three hooks call the binder's own first.
  virtual void on_binder_ok();
  virtual void on_binder_discovery();
  virtual void on_binder_disconnected();

private:
  void hold(conductor::pointer c);
  void connected(discover_method_t method, socket&& s, kavrone::uri u);

  conductor::pointer conductor_{nullptr, [](conductor*) {}};
  std::string group_;
  dns::dname type_;
  discover_method_t method_ = discover_method_t::direct;
  kavrone::ip::endpoint endpoint_;
  std::deque<getter> queue_;
  state_t state_ = state_t::disconnected;
  site site_;
  std::chrono::milliseconds retry_delay_ = default_retry_delay;
  kavrone::scoped_operation close_subscription_;
  // Each discovery's number: the outcome of one that a later state change overtook is
  // dropped rather than replacing the conductor of a newer one.
  std::uint64_t discovery_ = 0;
  // Callbacks that may outlive the binder (discoveries, the retry timer) hold this weakly.
  std::shared_ptr<binder*> self_ = std::make_shared<binder*>(this);
};

// "ok", "discovery", "disconnected".
std::string_view to_text(binder::state_t state) noexcept;

}  // namespace olvane
