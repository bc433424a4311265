#pragma once
// What the JSON-RPC and msgpack-RPC connections share apart from their encoding: the two
// makers the connection factory calls, the registries that keep each connection alive until
// its close event has been delivered, and the dispatch of one decoded message.

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/tls.h"
#include "kavrone/ws.h"

namespace kavrone::rpc::detail {

// Defined beside each kind's factory registration. The library is static: krpc.cpp takes
// their addresses so that a program using RPC links both registrations in.
void link_json_rpc();
void link_msgpack_rpc();

using registry_t = std::unordered_map<const kavrone::connection*, std::shared_ptr<kavrone::connection>>;

// Holds the connection in the registry until the connection's close event arrives; the
// subscription ends with that one delivery.
inline void hold_until_closed(registry_t& registry, const std::shared_ptr<kavrone::connection>& c,
                              const uri& destination, const log::marker& marker, const char* kind) {
  const kavrone::connection* key = c.get();
  notification::shared().subscribe(
      notification::local_resource(), c->source_oid(), kavrone::connection::close_event,
      [&registry, &marker, key, destination, kind](const any&) {
        KLOG_CAT(marker, "close event");
        if (registry.erase(key) == 0) {
          KLOG_WARNING("unable to lookup % connection for resource '%'", kind, destination.log_text());
        }
        return false;
      },
      {});
  KLOG_CAT(marker, "storing connection % in map", destination.log_text());
  registry.emplace(key, c);
}

// The client maker: TLS (for the secure scheme) under a WebSocket client in the encoding's
// frame kind.
template <class Connection>
std::shared_ptr<kavrone::connection> make_client(const uri& destination, const std::string& secure_scheme, bool binary,
                                                 registry_t& registry, const log::marker& marker, const char* kind) {
  KLOG_CAT(marker, "resource: %", destination.log_text());
  const bool secure = destination.scheme == secure_scheme;
  KLOG_CAT(marker, "secure: %", secure);
  auto c = std::make_shared<Connection>(destination);
  if (secure) {
    KLOG_CAT(marker, "pushing tls filter");
    c->socket().push(tls::filter::create(tls::role_t::client, kavrone::tls::verify::none()));
  }
  if (destination.scheme.find("+ws") != std::string::npos) {
    KLOG_CAT(marker, "pushing ws filter");
    c->socket().push(ws::filter::create_client(destination, binary));
  }
  std::shared_ptr<kavrone::connection> result = std::move(c);
  hold_until_closed(registry, result, destination, marker, kind);
  return result;
}

// The server maker: the accepted socket keeps the filters its owner pushed.
template <class Connection>
std::shared_ptr<kavrone::connection> make_server(const uri& destination, ip::tcp::socket&& accepted,
                                                 const std::string& secure_scheme, registry_t& registry,
                                                 const log::marker& marker, const char* kind) {
  KLOG_CAT(marker, "resource: %", destination.log_text());
  KLOG_CAT(marker, "secure: %", destination.scheme == secure_scheme);
  std::shared_ptr<kavrone::connection> result = std::make_shared<Connection>(std::move(accepted));
  hold_until_closed(registry, result, destination, marker, kind);
  return result;
}

// Registers a kind's schemes "<prefix>+ws" and "<prefix>+wss" (TLS) with the connection
// factory, with the kind's two registries. One static object per kind. The marker comes
// through a function: categories are set up at dynamic initialisation, possibly after this.
template <class Connection>
class registration {
public:
  using marker_fn = const log::marker& (*)();

  registration(const std::string& prefix, bool binary, marker_fn marker, const char* kind)
      : factory_(
            {prefix + "+ws", prefix + "+wss"},
            [secure = prefix + "+wss"](const uri& destination) { return destination.scheme == secure; },
            [secure = prefix + "+wss", binary, marker, kind](const uri& destination) {
              return make_client<Connection>(destination, secure, binary, clients(), marker(), kind);
            },
            [secure = prefix + "+wss", marker, kind](const uri& destination, ip::tcp::socket&& accepted) {
              return make_server<Connection>(destination, std::move(accepted), secure, servers(), marker(), kind);
            }) {}

private:
  // Never destroyed: close events may still arrive during exit.
  static registry_t& clients() {
    static auto* const registry = std::make_unique<registry_t>().release();
    return *registry;
  }
  static registry_t& servers() {
    static auto* const registry = std::make_unique<registry_t>().release();
    return *registry;
  }

  kavrone::connection::factory factory_;
};

// Dispatches one decoded message with this connection as its origin; replies go back
// through a sender that holds the connection weakly.
inline void dispatch_from(const std::shared_ptr<rpc::connection>& self, any& message) {
  manager::origin from;
  from.sender = make_connection_sender(self);
  from.connection = std::static_pointer_cast<kavrone::connection>(self);
  from.peer = self->socket().peer();
  dispatch_sender sender = from.sender;
  manager::shared().dispatch("*", message, std::move(sender), std::move(from));
}

}  // namespace kavrone::rpc::detail
