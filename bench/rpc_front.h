#pragma once
// The front door of the benchmarks whose RPC calls cross the wire inside one process: client
// and server share the process and its loop, so every call still goes through the codecs,
// TLS and the sockets of loopback. Run-loop thread only.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "http_listener.h"
#include "kavrone/connection.h"
#include "kavrone/http_server.h"
#include "kavrone/rpc.h"

namespace bench {

class rpc_front {
public:
  // Binds the WebSocket endpoint "/msgpackrpc" (and "/jsonrpc" with `json`) on the process's
  // HTTP server, then listens on a free loopback port, plain or TLS by the first bytes.
  explicit rpc_front(bool json = false) : bound_(bind_endpoints(json)) {
    if (!listening()) std::fprintf(stderr, "cannot listen on loopback\n");
  }

  // False (and said on standard error) when there was no port to listen on.
  bool listening() const { return listener_.status() == kavrone::error_t::ok; }
  std::uint16_t port() const { return listener_.port(); }

  kavrone::uri msgpack_uri() const {
    return kavrone::uri("msgpackrpc+wss://127.0.0.1:" + std::to_string(port()) + "/msgpackrpc");
  }
  // A client connection over msgpackrpc+wss, as an agent reaches its master.
  std::shared_ptr<kavrone::rpc::connection> connect_msgpack() const {
    return std::dynamic_pointer_cast<kavrone::rpc::connection>(kavrone::connection::factory::build(msgpack_uri()));
  }

private:
  static bool bind_endpoints(bool json) {
    namespace http = kavrone::http;
    namespace rpc = kavrone::rpc;
    auto& server = http::server::instance();
    if (json) server.bind(http::method_t::get, "/jsonrpc", "*", rpc::make_websocket_endpoint(false, [] { return true; }));
    server.bind(http::method_t::get, "/msgpackrpc", "*", rpc::make_websocket_endpoint(true, [] { return true; }));
    return true;
  }

  [[maybe_unused]] bool bound_;  // before the listener: no connection may arrive before the endpoints exist
  kavrone::test::http_listener listener_;
};

}  // namespace bench
