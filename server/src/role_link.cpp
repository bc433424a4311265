#include "role_link.h"

#include <utility>
#include <vector>

#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/runloop.h"
#include "kavrone/tls.h"
#include "kavrone/ws.h"
#include "markers.h"

namespace server::role_link {

using kavrone::error_t;

kavrone::uri endpoint_of(const olvane::service& s) {
  const std::string host = s.addresses.empty() ? std::string("127.0.0.1") : s.addresses.front().to_string();
  const bool v6 = host.find(':') != std::string::npos;
  return kavrone::uri("msgpackrpc+wss", v6 ? "[" + host + "]" : host, s.port, "/msgpackrpc");
}

link_t connect_pinned(const kavrone::uri& destination, const std::string& certificate_sha256) {
  // The connection factory's client chain (TLS under a binary WebSocket), with the pin in the
  // TLS filter from the start: its handshake is the first thing the connection sends.
  auto link = std::make_shared<kavrone::mpack::rpc::connection>(destination);
  link->socket().push(
      kavrone::tls::filter::create(kavrone::tls::role_t::client, kavrone::tls::verify::pinned(certificate_sha256)));
  link->socket().push(kavrone::ws::filter::create_client(destination, true));
  return link;
}

bool pin_refused(const kavrone::connection& link) {
  const auto* tls = dynamic_cast<const kavrone::tls::filter*>(link.socket().find_filter("tls"));
  return tls != nullptr && tls->pin_refused();
}

void open(const olvane::service& peer, const olvane::auth_token& token, opened_t done) {
  const std::string label = peer.name + "." + peer.type.to_string(true);
  const std::string pin = peer.certificate_sha256();
  if (pin.empty()) {
    KLOG_WARNING("no link to %: its certificate is not known", label);
    done(error_t::permission_denied, nullptr);
    return;
  }
  link_t link = connect_pinned(endpoint_of(peer), pin);
  KLOG_CAT(markers::daemon, "opening link to % at %", label, link->destination().log_text());
  const std::vector<kavrone::any> params{kavrone::any(token.to_string()), kavrone::machine::self().to_any()};
  link->send_request("/conductor/login_token", params,
                     [link, label, done = std::move(done)](error_t code, const std::string&, const kavrone::any&) {
                       if (code == error_t::ok) {
                         KLOG_CAT(markers::daemon, "link to % logged in", label);
                         done(error_t::ok, link);
                         return;
                       }
                       // The filter has logged a refused certificate as a WARNING.
                       if (pin_refused(*link)) code = error_t::permission_denied;
                       KLOG_CAT(markers::daemon, "link to % not opened (%)", label, code);
                       // This may run inside the link's own close: it ends on a later turn.
                       kavrone::runloop::shared().dispatch([link] { link->close(); });
                       done(code, nullptr);
                     });
}

}  // namespace server::role_link
