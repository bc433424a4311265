#pragma once
// How a role names resources for its peers: a resource identifier rewritten to reach a host's
// RPC endpoint by address, the secure WebSocket URI a browser can reach this role under, and
// whether a DNS-SD service type is switched on.
//
// Everything here runs on the run-loop thread (the lookups read the object database).

#include <functional>

#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/uri.h"
#include "libdns/dname.h"

namespace server::web {

// A copy of `rid` with the path "/msgpackrpc" and, when its host is "<host>." + the system's
// DNS-SD zone and a stored host of that name has an active IPv4 address, that address as host.
// Scheme and port stay. Never fails: a host it cannot resolve is kept ("bad format for host %"
// or "bad host %" at ERROR).
kavrone::uri fixup_rid(const kavrone::uri& rid);

// The reply of reflect_secure_resource: ok and the URI, or a failure and the empty URI.
using reflect_reply_t = std::function<void(kavrone::error_t, const kavrone::uri&)>;

// "wss://a-b-c-d." + public_domain() + ":port/msgpackrpc" for the IPv4 endpoint a.b.c.d:port
// a client reached. invalid_params for an IPv6 endpoint ("can only reflect IPv4 addresses"),
// not_configured while no public wildcard domain is set.
void reflect_secure_resource(const kavrone::ip::endpoint& local, const reflect_reply_t& reply);

// Whether the meta service of `type` exists and has status 0.
bool is_service_type_enabled(const dns::dname& type);

}  // namespace server::web
