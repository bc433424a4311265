#pragma once
// A role's RPC link to another role's service: msgpack-RPC over WebSocket over TLS that
// accepts only the certificate the master keeps with that service (certificate_sha256), and
// logged in there with "/conductor/login_token" before anything else is asked.
//
//   server::role_link::open(agent, own_token, [](kavrone::error_t status, auto link) {
//     if (status != kavrone::error_t::ok) return;  // no certificate known, another one, refused
//     link->send_request("/ipp/get_job_attributes", {...}, handler);
//   });
//
// Whose token: a role that calls for itself logs in with its own machine token; a relay
// logs in with its client's own token, on a link of its own per client, since a link lends
// its peer no trust of its own.
//
// Run-loop thread only.

#include <functional>
#include <memory>
#include <string>

#include "kavrone/error.h"
#include "kavrone/rpc.h"
#include "kavrone/uri.h"
#include "libolvane/auth_token.h"
#include "libolvane/service.h"

namespace server::role_link {

using link_t = std::shared_ptr<kavrone::rpc::connection>;
using opened_t = std::function<void(kavrone::error_t, link_t)>;

// "msgpackrpc+wss://<address>:<port>/msgpackrpc" with the service's first address (127.0.0.1
// when it lists none: a service of this machine).
kavrone::uri endpoint_of(const olvane::service& s);

// A msgpack-RPC connection to `destination` whose TLS handshake accepts only a server leaf
// certificate whose SHA-256 is `certificate_sha256` (hex): another one fails the handshake
// before a byte of a request leaves (the TLS filter logs the WARNING). It connects on the
// first send and lives as long as the caller holds it.
link_t connect_pinned(const kavrone::uri& destination, const std::string& certificate_sha256);

// Whether the connection's handshake failed because its certificate was not the pinned one.
bool pin_refused(const kavrone::connection& link);

// Opens a pinned link to `peer` and logs in there with `token`. `done` is called once: ok with
// the logged-in link, or without one:
//   permission_denied  the service records no certificate (a WARNING, before open returns:
//                      nothing is connected), or the peer presented another one;
//   the login's refusal (bad_token, expired ...) or the connection's failure (network
//   error, timeout).
void open(const olvane::service& peer, const olvane::auth_token& token, opened_t done);

}  // namespace server::role_link
