// The wide-area DNS-SD server's listeners: a TCP and a UDP listener per usable address of
// the role's host and per port, and one UDP listener on the private multicast endpoint.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/acceptor.h"
#include "kavrone/log.h"
#include "kavrone/multi_result_holder.h"
#include "kavrone/notification.h"
#include "libdns/parser.h"
#include "libolvane/logger.h"
#include "markers.h"
#include "wab/wab.h"

namespace wab {

namespace {

using kavrone::error_t;
using kavrone::ip::address;
using kavrone::ip::endpoint;
using result_holder = kavrone::multi_result_holder<error_t>;

// The backlog the listeners ask for; the system may cap it lower.
constexpr int tcp_backlog = 125;

bool is_multicast(const address& a) {
  if (a.is_v4()) return (a.bytes()[0] & 0xF0) == 0xE0;
  return a.is_v6() && a.bytes()[0] == 0xFF;
}

// A participant's completion: failures overwrite the stored result.
auto store_failure(const std::shared_ptr<result_holder>& all) {
  return [all](error_t e) {
    if (e != error_t::ok) all->set(e);
  };
}

// The rest of a failed bind of a unicast listener: on port 53, most likely another DNS
// server, which the administrator sees in the web application's log.
void bind_failed(const char* transport, const endpoint& where, error_t e, result_holder& all) {
  if (where.port == 53) {
    olvane::logger::message::post(3, "Unable to create DNS endpoint %/%. Is a DNS server running on this machine?",
                                  transport, where);
  }
  KLOG_ERROR("listen on % failed (%)", where, e);
  all.set(e);
}

}  // namespace

manager& manager::instance() {
  static manager* const the = new manager();  // lives as long as the process
  return *the;
}

void manager::setup_network(const olvane::host& host, const std::vector<std::uint16_t>& ports, bool multicast,
                            completion_t reply) {
  auto all = result_holder::make(error_t::ok, std::move(reply));
  if (!ports.empty()) {
    std::string list;
    for (const auto p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
    KLOG_CAT(server::markers::wab, "setting up network on port(s) %...", list);
  }
  for (const std::uint16_t port : ports) {
    // The endpoints this host wants on the port, loopback ones included.
    std::vector<endpoint> wanted;
    for (const auto family : {address::type_t::v4, address::type_t::v6}) {
      for (const auto& nif : host.nifs()) {
        const address& a = nif.ip_address;
        if ((nif.flags & kavrone::machine::nif::up) == 0 || a.type() != family || a.is_unspecified()) continue;
        if (a.is_link_local_v4() || a.is_link_local_v6()) continue;
        // Port 53 belongs to the machine's own resolver on loopback.
        if (a.is_loopback() ? port == 53 : port == 53 && !host.enabled(nif, false)) continue;
        wanted.emplace_back(a, port);
      }
    }
    // A listener still wanted stays as it is: closing it would lose the queries of the gap
    // and reset the connections waiting in its backlog, and the system reports changes that
    // leave the addresses as they were.
    const auto still_wanted = [&wanted](const endpoint& local) {
      return std::find(wanted.begin(), wanted.end(), local) != wanted.end();
    };
    bool loopback_tcp = false;
    bool loopback_udp = false;
    std::erase_if(tcp_listeners_, [&](const std::shared_ptr<kavrone::ip::tcp::acceptor>& a) {
      const endpoint local = a->name();
      if (local.port != port) return false;
      if (local.address.is_loopback()) {
        loopback_tcp = true;
        return false;
      }
      if (still_wanted(local)) return false;
      KLOG_CAT(server::markers::daemon, "removing tcp/%", local);
      return true;
    });
    std::erase_if(udp_listeners_, [&](const std::shared_ptr<connection>& c) {
      if (c->multicast()) return false;
      const endpoint local = c->local_endpoint();
      if (local.port != port) return false;
      if (local.address.is_loopback()) {
        loopback_udp = true;
        return false;
      }
      if (still_wanted(local)) return false;
      KLOG_CAT(server::markers::daemon, "removing udp/%", local);
      return true;
    });
    for (const auto& where : wanted) {
      if (where.address.is_loopback() && (loopback_tcp || loopback_udp)) continue;
      listen(host, where, store_failure(all));
    }
  }
  if (multicast) {
    // One multicast listener: a second would answer every query twice.
    std::erase_if(udp_listeners_, [](const std::shared_ptr<connection>& c) {
      if (!c->multicast()) return false;
      KLOG_CAT(server::markers::daemon, "removing udp/%", c->local_endpoint());
      return true;
    });
    KLOG_CAT(server::markers::wab, "setting up udp/%", dns::multicast_endpoint);
    listen(host, dns::multicast_endpoint, store_failure(all));
  }
}

void manager::listen(const olvane::host& host, const endpoint& where, completion_t reply) {
  auto all = result_holder::make(error_t::ok, std::move(reply));
  if (is_multicast(where.address)) {
    auto c = std::make_shared<connection>();
    c->set_multicast(true);
    // Bound to the group itself, the socket takes only what is sent to the group: bound to
    // the unspecified address it would answer unicast on every address of the machine, also
    // where port 53 is left unbound on purpose (--group).
    const endpoint local = where;
    // The interfaces as they are now: the joins below run after the bind completes.
    std::vector<address> interfaces;
    for (const auto& nif : host.nifs()) {
      const address& a = nif.ip_address;
      if ((nif.flags & kavrone::machine::nif::up) == 0 || !a.is_v4() || a == address::v4_any() ||
          a.is_link_local_v4()) {
        continue;
      }
      interfaces.push_back(a);
    }
    c->udp_socket().bind(local, [this, c, local, where, interfaces, all](error_t e) {
      if (e != error_t::ok) {
        KLOG_ERROR("unable to create DNS endpoint %", local);
        all->set(e);
      } else {
        KLOG_CAT(server::markers::wab, "udp/% is ready", c->local_endpoint());
        udp_listeners_.push_back(c);
      }
      for (const auto& interface : interfaces) {
        c->udp_socket().set_membership(where.address, interface, kavrone::ip::udp::socket::membership_t::leave,
                                       nullptr);
        c->udp_socket().set_membership(
            where.address, interface, kavrone::ip::udp::socket::membership_t::join, [where, interface, all](error_t j) {
              if (j != error_t::ok) {
                KLOG_ERROR("set_membership % (%) failed: %", where, interface, j);
                all->set(j);
              } else {
                KLOG_CAT(server::markers::wab, "udp/% is ready (%)", where, interface);
              }
            });
      }
    });
    return;
  }

  if (where.address.is_loopback() && where.port == 53) return;
  const bool tcp_held = std::any_of(tcp_listeners_.begin(), tcp_listeners_.end(),
                                    [&where](const auto& a) { return a->name() == where; });
  const bool udp_held = std::any_of(udp_listeners_.begin(), udp_listeners_.end(), [&where](const auto& c) {
    return !c->multicast() && c->local_endpoint() == where;
  });
  if (tcp_held && udp_held) return;
  KLOG_CAT(server::markers::wab, "setting up %...", where);
  if (!tcp_held) listen_tcp(where, all);
  if (!udp_held) listen_udp(where, all);
}

void manager::listen_tcp(const endpoint& where, const std::shared_ptr<kavrone::multi_result_holder<error_t>>& all) {
  auto acceptor = std::make_shared<kavrone::ip::tcp::acceptor>();
  KLOG_CAT(server::markers::wab, "setting up tcp/%...", where);
  acceptor->bind(where, [this, acceptor, where, all](error_t e) {
    if (e != error_t::ok) {
      KLOG_ERROR("unable to create dns/tcp listener on %", where);
      bind_failed("tcp", where, e, *all);
      return;
    }
    acceptor->set_keepalive(true);
    acceptor->accept(tcp_backlog, [this](error_t status, kavrone::ip::tcp::socket s) {
      if (status != error_t::ok) {
        KLOG_ERROR("accept() failed: %", status);
        return;
      }
      accepted(std::move(s));
    });
    KLOG_CAT(server::markers::wab, "tcp/% is ready", where);
    tcp_listeners_.push_back(acceptor);
  });
}

void manager::listen_udp(const endpoint& where, const std::shared_ptr<kavrone::multi_result_holder<error_t>>& all) {
  auto c = std::make_shared<connection>();
  KLOG_CAT(server::markers::wab, "setting up udp/%...", where);
  c->udp_socket().bind(where, [this, c, where, all](error_t e) {
    if (e != error_t::ok) {
      KLOG_ERROR("unable to create DNS endpoint %", where);
      bind_failed("udp", where, e, *all);
      return;
    }
    KLOG_CAT(server::markers::wab, "udp/% is ready", c->local_endpoint());
    udp_listeners_.push_back(c);
  });
}

void manager::accepted(kavrone::ip::tcp::socket s) {
  KLOG_CAT(server::markers::wab, "accepted new connection from %", s.peer());
  auto c = std::make_shared<connection>(std::move(s));
  connection* key = c.get();
  connections_.emplace(key, std::move(c));
  auto& n = kavrone::notification::shared();
  n.subscribe(kavrone::notification::local_resource(), kavrone::notification::oid_of(key), connection::close_event,
              [this, key](const kavrone::any&) {
                forget(key);
                return false;
              },
              nullptr);
  // Every closed connection goes, whether or not it carried a long-lived query.
  n.subscribe(kavrone::notification::local_resource(), key->tcp_socket().serial(),
              kavrone::ip::tcp::socket::close_event,
              [key](const kavrone::any&) {
                key->close_llqs();
                kavrone::notification::shared().publish(kavrone::notification::local_resource(), 0,
                                                        kavrone::notification::oid_of(key), connection::close_event,
                                                        kavrone::any());
                return false;
              },
              nullptr);
}

void manager::forget(connection* c) { connections_.erase(c); }

std::vector<std::string> manager::listener_names() const {
  std::vector<std::string> out;
  for (const auto& a : tcp_listeners_) out.push_back("tcp/" + a->name().to_string());
  for (const auto& c : udp_listeners_) out.push_back("udp/" + c->local_endpoint().to_string());
  return out;
}

}  // namespace wab
