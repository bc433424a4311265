/*
 * Finds an instance of a service type and holds a conductor for it, starting over when the
 * connection closes. change_state() drives the cycle: discovery takes a local conductor if there
 * is one, else it races direct, uDNS and mDNS attempts. The winning socket goes to connected(),
 * which builds the conductor, runs the queued getters and enters ok. A close event or a failed
 * discovery enters disconnected, whose timer leads back to discovery. The discovery, close and
 * retry callbacks hold self_ weakly, so they do nothing once the binder is gone.
 */
#include "libolvane/binder.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "kavrone/buffer.h"
#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/resolve.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/tls.h"
#include "kavrone/ws.h"
#include "libdns/parser.h"
#include "libdns/rcode.h"
#include "libdns/resolver.h"
#include "libolvane/log_categories.h"
#include "libolvane/zones.h"

namespace olvane {

namespace {

using kavrone::promise;
using kavrone::ip::address;
using socket_t = binder::socket;

// Declared with the library's tree: declaring them again here would switch off markers that
// the command line had switched on.
kavrone::log::marker& peer_log() { return log::categories::application_peer; }
kavrone::log::marker& binder_log() { return log::categories::binder; }

std::error_code generic(std::errc e) { return std::make_error_code(e); }

const dns::dname master_type("_olvane-master._tcp");
const dns::dname agent_type("_olvane-agent._tcp");

// The attempt's outcome under its method, or its error.
promise<binder::found> tagged(promise<socket_t> connecting, discover_method_t method) {
  // Copies of a promise share one outcome, so settling the copy inside a lambda settles the one
  // returned here. The functions below rely on this too.
  promise<binder::found> out;
  connecting.then([out, method](socket_t&& s) mutable { out.resolve(binder::found(method, std::move(s))); },
                  [out](std::error_code e) mutable { out.reject(e); });
  return out;
}

// The addresses' connect under the method once the look-up delivers them.
promise<binder::found> connect_resolved(promise<std::vector<address>> lookup, std::uint16_t port,
                                        discover_method_t method, const char* what) {
  // A null what drops the log line. Otherwise it is kept as a bare pointer until the look-up ends,
  // so it must be a string that lives that long, such as a literal. An empty address list needs no
  // check here, as try_connect() rejects it.
  promise<binder::found> out;
  lookup.then(
      [out, port, method, what](std::vector<address>&& addresses) mutable {
        if (what) KLOG_CAT(peer_log(), "% query returned % addresses", what, addresses.size());
        tagged(binder::try_connect(addresses, port), method).then(
            [out](binder::found&& f) mutable { out.resolve(std::move(f)); },
            [out](std::error_code e) mutable { out.reject(e); });
      },
      [out](std::error_code e) mutable { out.reject(e); });
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  // One final dot is dropped from each side and case is ignored, so "Agent.Example." matches
  // "agent.example".
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return kavrone::case_insensitive_equal(a, b);
}

// The role name's addresses from the platform resolver. Without the final dot glibc also
// tries the search domains (first, when the name has fewer dots than resolv.conf's ndots;
// else once the name alone proved unknown), so that answer counts only when the resolver
// gives it under the name asked for. The absolute name is never widened. An ignored answer
// is worth a warning only when the absolute name failed too: a DNS alias of the role name is
// found that way, with no need to warn.
promise<std::vector<address>> resolve_role_name(const dns::dname& name) {
  // Shared by both look-ups. pending counts those not yet finished: when both fail it goes 2, 1, 0
  // and the second error becomes the result. Once one has succeeded, out is resolved and a failure
  // that comes later changes nothing.
  struct lookups {
    promise<std::vector<address>> out;
    int pending = 2;
    std::string ignored;
  };
  const auto state = std::make_shared<lookups>();
  const std::string bare = name.to_string(false);
  const auto failed = [state, bare](std::error_code e) {
    if (--state->pending > 0 || state->out.is_resolved()) return;
    if (!state->ignored.empty()) {
      KLOG_WARNING("% resolved as %: ignored (a hosts line must name it first)", bare, state->ignored);
    }
    state->out.reject(e);
  };
  const auto succeeded = [state](std::vector<address>&& addresses) {
    --state->pending;
    // Both look-ups may succeed; the first answer is used and the second dropped.
    if (!state->out.is_resolved() && !state->out.is_rejected()) state->out.resolve(std::move(addresses));
  };
  kavrone::ip::resolve_with_canonical_name(bare).then(
      [state, bare, failed, succeeded](kavrone::ip::named_addresses&& found) {
        if (same_name(found.canonical_name, bare)) {
          succeeded(std::move(found.addresses));
          return;
        }
        // Stored before failed() is called, because whichever look-up fails last reads it for the
        // warning.
        state->ignored = found.canonical_name.empty() ? std::string("no name") : found.canonical_name;
        failed(generic(std::errc::no_such_device_or_address));
      },
      failed);
  address::resolve(name.to_string(true)).then(succeeded, failed);
  return state->out;
}

}  // namespace

std::string_view to_text(discover_method_t method) noexcept {
  switch (method) {
    case discover_method_t::direct:
      return "direct";
    case discover_method_t::udns:
      return "uDNS";
    case discover_method_t::mdns:
      return "mDNS";
  }
  // Reached by a value that the switch does not name.
  return "";
}

std::string_view to_text(binder::state_t state) noexcept {
  switch (state) {
    case binder::state_t::ok:
      return "ok";
    case binder::state_t::discovery:
      return "discovery";
    case binder::state_t::disconnected:
      return "disconnected";
  }
  return "";
}

binder::binder(std::string group, dns::dname type) : group_(std::move(group)), type_(std::move(type)) {}

// The deleter does nothing, so the caller keeps ownership and own must live as long as this binder
// uses it. The state starts at ok, with no discovery needed.
binder::binder(conductor* own) : conductor_(own, [](conductor*) {}), state_(state_t::ok) {}

binder::~binder() {
  // Releasing the handle first keeps the close of our own stub from reaching a dead binder.
  close_subscription_.reset();
  conductor_.reset();
}

// The old conductor is let go while conductor_ is empty, so code that runs during its teardown
// does not meet the new one. c may be null, which just leaves the binder without a conductor.
void binder::hold(conductor::pointer c) {
  conductor_.reset();
  conductor_ = std::move(c);
}

void binder::run_queued(conductor& c, const site& s) {
  while (!queue_.empty()) {
    // Taken off the queue before it runs, so a getter that changes the queue does not pull itself
    // away. One added meanwhile is served by this same loop.
    getter g = std::move(queue_.front());
    queue_.pop_front();
    g(c, s);
  }
}

void binder::change_state(state_t s) {
  // Entering the current state again does nothing, so a repeated close event starts no second
  // retry timer.
  if (s == state_) return;
  KLOG_CAT(peer_log(), "changing state from % to %", to_text(state_), to_text(s));
  // Set before the handler runs, because handlers change the state themselves: with a local
  // conductor, on_binder_discovery() enters ok before it returns.
  state_ = s;
  switch (s) {
    case state_t::ok:
      on_binder_ok();
      break;
    case state_t::discovery:
      on_binder_discovery();
      break;
    case state_t::disconnected:
      on_binder_disconnected();
      break;
  }
}

// With an empty list try_direct() rejects at once, which leaves the result to uDNS and mDNS.
std::vector<std::string> binder::direct_hosts() { return {}; }

std::string binder::rpc_path() { return "/msgpackrpc"; }

void binder::on_binder_ok() {
  KLOG_CAT(peer_log(), "connected to % (%)", endpoint_.to_string(), to_text(method_));
}

void binder::on_binder_discovery() {
  // Numbers this discovery so that a late result can be recognised. If number 1 is still running
  // when number 2 starts, its result finds discovery_ at 2, current() gives null and the result is
  // dropped.
  const std::uint64_t number = ++discovery_;
  // When no local conductor is found, conductor_ stays empty and the search goes on to the
  // network.
  hold(conductor::find_local(type_));
  if (conductor_) {
    run_queued(*conductor_, site_);
    change_state(state_t::ok);
    return;
  }
  const std::weak_ptr<binder*> weak = self_;
  const auto current = [weak, number]() -> binder* {
    const auto self = weak.lock();
    if (!self) return nullptr;
    binder* b = *self;
    return b->discovery_ == number && b->state_ == state_t::discovery ? b : nullptr;
  };
  discover(direct_hosts(), type_, rpc_path())
      .then(
          [current](discovered&& d) {
            binder* b = current();
            // Dropping the socket closes it: a newer discovery or the owner took over.
            if (!b) return;
            auto& [method, s, u] = d;
            b->connected(method, std::move(s), std::move(u));
          },
          [current](std::error_code e) {
            binder* b = current();
            if (!b) return;
            KLOG_WARNING("unable to discover instance of % (%)", b->type_.to_string(), e.message());
            b->change_state(state_t::disconnected);
          });
}

void binder::connected(discover_method_t method, socket&& s, kavrone::uri u) {
  KLOG_CAT(peer_log(), "connected to %", u.log_text());
  // The socket already carries the TLS and WebSocket filters that discover() pushed. The scheme
  // changes from wss so that the factory builds an RPC connection over it instead of a plain one.
  u.scheme = "msgpackrpc+wss";
  auto c = std::dynamic_pointer_cast<kavrone::rpc::connection>(kavrone::connection::factory::build(u, std::move(s)));
  if (!c) {
    // A stub without a connection fails every call: better to try again.
    KLOG_WARNING("unable to discover instance of % (no RPC connection for %)", type_.to_string(), u.log_text());
    change_state(state_t::disconnected);
    return;
  }
  hold(conductor::create(c));
  endpoint_ = kavrone::ip::endpoint(address(u.host), static_cast<std::uint16_t>(u.port));

  const std::weak_ptr<binder*> weak = self_;
  close_subscription_.reset();
  // Bound to c's own source oid, so that another connection closing does not disturb this binder.
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), c->source_oid(), kavrone::connection::close_event,
      [weak](const kavrone::any&) {
        if (const auto self = weak.lock()) {
          binder* b = *self;
          KLOG_CAT(binder_log(), "got close event to %.%", b->site_.name, b->type_.to_string(false));
          b->change_state(state_t::disconnected);
        }
        return false;
      },
      [this](kavrone::scoped_operation op) { close_subscription_ = std::move(op); });

  // The waiting getters run before the move to ok, so they are served ahead of anything
  // on_binder_ok() does. method_ must be set by then too, as on_binder_ok() logs it.
  run_queued(*conductor_, site_);
  method_ = method;
  change_state(state_t::ok);
}

void binder::on_binder_disconnected() {
  KLOG_CAT(peer_log(), "handling disconnected state");
  // Also reached after a failed discovery, when there may be nothing to release. The subscription
  // goes first, so that the conductor's teardown is not reported back as a close.
  close_subscription_.reset();
  conductor_.reset();
  endpoint_ = kavrone::ip::endpoint();
  const std::weak_ptr<binder*> weak = self_;
  kavrone::runloop::shared().schedule_oneshot_timer(static_cast<std::uint64_t>(retry_delay_.count()),
                                                    [weak](kavrone::runloop::event*) {
                                                      const auto self = weak.lock();
                                                      if (!self) return;
                                                      binder* b = *self;
                                                      // If something else has restarted the discovery by
                                                      // the time the timer fires, the state is no longer
                                                      // disconnected and this retry lapses.
                                                      if (b->state_ == state_t::disconnected) {
                                                        b->change_state(state_t::discovery);
                                                      }
                                                    });
}

// A type other than the master and agent ones counts as a repeater, so a new role must be added
// here or it is looked up as "repeater" on port 9630. For agent_type the result is "agent."
// followed by server_zone, with port 9631.
std::pair<dns::dname, std::uint16_t> binder::type_to_name_and_port(const dns::dname& type) {
  const auto name = [](const char* role) { return dns::dname(std::string(role) + "." + std::string(zones::server_zone)); };
  if (type == master_type) return {name("master"), 9629};
  if (type == agent_type) return {name("agent"), 9631};
  return {name("repeater"), 9630};
}

promise<binder::discovered> binder::discover(const std::vector<std::string>& hosts, const dns::dname& type,
                                             const std::string& path) {
  const auto role = type_to_name_and_port(type);
  const dns::dname& name = role.first;
  const std::uint16_t port = role.second;
  std::vector<promise<found>> attempts;
  // The methods run side by side, with A and AAAA asked for separately over mDNS. One that fails
  // does not end the discovery while another may still succeed.
  attempts.push_back(try_direct(hosts, port));
  attempts.push_back(try_udns(name, port));
  attempts.push_back(try_mdns(name, dns::type_t::a, port));
  attempts.push_back(try_mdns(name, dns::type_t::aaaa, port));

  promise<discovered> out;
  promise<found>::any_resolved(std::move(attempts))
      .then(
          [out, port, path](found&& f) mutable {
            auto& [method, s] = f;
            // Names the peer by the address that answered, not by the role name, since connected()
            // reads the host back as an address. For a master with the default path this gives
            // scheme wss, port 9629 and path /msgpackrpc.
            const kavrone::uri u("wss", s.peer().address.to_string(), port, path);
            // In wss the WebSocket traffic runs inside TLS, so the TLS filter has to go on before
            // the WebSocket one.
            s.push(kavrone::tls::filter::create(kavrone::tls::role_t::client, kavrone::tls::verify::none()));
            s.push(kavrone::ws::filter::create_client(u, true));
            out.resolve(discovered(method, std::move(s), u));
          },
          [out](std::error_code e) mutable { out.reject(e); });
  return out;
}

promise<binder::found> binder::try_direct(const std::vector<std::string>& hosts, std::uint16_t port) {
  // No host means no attempt that could settle the result, so it is rejected here.
  if (hosts.empty()) {
    promise<found> out;
    out.reject(generic(std::errc::no_such_file_or_directory));
    return out;
  }
  // Every host may still succeed after another failed, so the first success decides.
  std::vector<promise<found>> each;
  each.reserve(hosts.size());
  for (const auto& host : hosts) {
    KLOG_CAT(peer_log(), "host: %", host);
    each.push_back(connect_resolved(address::resolve(host), port, discover_method_t::direct, nullptr));
  }
  return promise<found>::any_resolved(std::move(each));
}

promise<binder::found> binder::try_udns(const dns::dname& name, std::uint16_t port) {
  KLOG_CAT(peer_log(), "starting uDNS query for %", name.to_string());
  return connect_resolved(resolve_role_name(name), port, discover_method_t::udns, "uDNS");
}

promise<binder::found> binder::try_mdns(const dns::dname& name, dns::type_t qtype, std::uint16_t port) {
  const char* type_name = qtype == dns::type_t::aaaa ? "AAAA" : "A";
  auto resolver = dns::resolver::create({dns::multicast_endpoint});
  KLOG_CAT(peer_log(), "starting mDNS % query for %", type_name, name.to_string());
  promise<found> out;
  dns::resolver* r = resolver.get();
  // The callback holds the resolver, which keeps it alive after this function has returned.
  r->query(name, qtype, dns::class_in, dns::flags_t::none,
           [out, port, type_name, resolver](dns::rcode_t rcode, const dns::records_t& records, bool) mutable {
             KLOG_CAT(peer_log(), "mDNS % query returned % addresses (%)", type_name, records.size(),
                      dns::to_text(rcode));
             // The resolver is still inside this call: it goes on a later turn.
             kavrone::runloop::shared().dispatch([held = std::move(resolver)] {});
             std::vector<address> addresses;
             for (const auto& record : records) {
               // Null records and those without an address are skipped, so even an ok reply can
               // leave the list empty; it is then rejected like a failed query.
               if (!record) continue;
               if (const address* a = record->address()) addresses.push_back(*a);
             }
             if (rcode != dns::rcode_t::ok || addresses.empty()) {
               out.reject(generic(std::errc::connection_refused));
               return;
             }
             tagged(try_connect(addresses, port), discover_method_t::mdns)
                 .then([out](found&& f) mutable { out.resolve(std::move(f)); },
                       [out](std::error_code e) mutable { out.reject(e); });
           });
  return out;
}

promise<binder::socket> binder::try_connect(const std::vector<address>& addresses, std::uint16_t port) {
  if (addresses.empty()) {
    promise<socket> out;
    out.reject(generic(std::errc::not_connected));
    return out;
  }
  struct attempt {
    socket s;
    promise<socket> result;
    kavrone::ip::endpoint endpoint;
  };
  std::vector<promise<socket>> each;
  each.reserve(addresses.size());
  const auto limit = kavrone::connection::connect_timeout();
  for (const auto& a : addresses) {
    // The addresses are tried side by side, each with its own deadline, so one that does not
    // answer holds up none of the others.
    auto one = std::make_shared<attempt>();
    one->endpoint = kavrone::ip::endpoint(a, port);
    each.push_back(one->result);
    KLOG_CAT(peer_log(), "attempting to connect to %", one->endpoint.to_string());
    // The completion holds the attempt; the deadline only looks at it, so that a socket
    // that answered is not kept for the rest of the time-out.
    const std::weak_ptr<attempt> weak = one;
    kavrone::runloop::shared().schedule_oneshot_timer(static_cast<std::uint64_t>(limit.count()),
                                                      [weak](kavrone::runloop::event*) {
                                                        const auto late = weak.lock();
                                                        if (!late || late->result.is_resolved() ||
                                                            late->result.is_rejected()) {
                                                          return;
                                                        }
                                                        KLOG_CAT(peer_log(), "connect to % timed out",
                                                                 late->endpoint.to_string());
                                                        // Rejected before the close, because the close
                                                        // completes the connect: the completion then finds
                                                        // the result settled and leaves it alone.
                                                        late->result.reject(generic(std::errc::not_connected));
                                                        // Completes the connect with network error.
                                                        late->s.close();
                                                      });
    attempt* raw = one.get();
    raw->s.connect(one->endpoint, [one](kavrone::error_t status) mutable {
      KLOG_CAT(peer_log(), "connect to % returned (%)", one->endpoint.to_string(), static_cast<int>(status));
      if (one->result.is_resolved() || one->result.is_rejected()) return;
      if (status == kavrone::error_t::ok) {
        // The socket moves out with the result, so it outlives the attempt that opened it.
        one->result.resolve(std::move(one->s));
      } else {
        one->result.reject(generic(std::errc::not_connected));
      }
    });
  }
  return promise<socket>::any_resolved(std::move(each));
}

}  // namespace olvane
