#pragma once
// What the RPC test peer programs share once their methods are bound: the WebSocket RPC
// endpoints, the port on standard output (the test reads it first), and a run that ends with
// the test, which closes the peer's standard input when it goes.
//
//   kavrone::test::bind_rpc_endpoints([] { return true; });
//   kavrone::test::http_listener front(endpoint);
//   kavrone::test::serve_until_input_ends(front);

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "http_listener.h"
#include "kavrone/error.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/tls.h"

namespace kavrone::test {

// The peer's log under its own name, never throttled (a test reads every line), with INFO
// lines of `markers` when any are named.
inline void start_peer_log(const char* name, const std::string& markers) {
  log::init(name);
  log::set_throttle_rate(0);
  if (!markers.empty()) {
    log::set_level(log::info);
    log::enable_markers(markers, true);
  }
}

// A server identity of the peer's own, so that nothing is written to the user's data folder.
// False, with a line on standard error, when none could be made.
inline bool use_own_server_cert() {
  auto id = tls::make_certificate(2048, 1);
  if (!id || tls::use_server_cert(id.get().chain, id.get().key) != error_t::ok) {
    std::fprintf(stderr, "no server certificate\n");
    return false;
  }
  return true;
}

// "/jsonrpc" and, with `msgpack`, "/msgpackrpc" on the shared HTTP server; `ready` says
// whether an upgrade may go ahead.
inline void bind_rpc_endpoints(const std::function<bool()>& ready, bool msgpack = true) {
  auto& server = http::server::instance();
  server.bind(http::method_t::get, "/jsonrpc", "*", rpc::make_websocket_endpoint(false, ready));
  if (msgpack) server.bind(http::method_t::get, "/msgpackrpc", "*", rpc::make_websocket_endpoint(true, ready));
}

// Prints the front door's port and runs the shared loop until standard input ends, then ends
// the process: connections may still be open, and no clean-up of process-wide state is owed
// to anyone. Status 2 when the front door does not listen.
[[noreturn]] inline void serve_until_input_ends(const http_listener& front) {
  if (front.status() != error_t::ok) {
    std::fprintf(stderr, "unable to listen\n");
    std::fflush(stderr);
    ::_exit(2);
  }
  std::printf("%u\n", static_cast<unsigned>(front.port()));
  std::fflush(stdout);
  auto& loop = runloop::shared();
  std::thread watcher([&loop] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    loop.dispatch([&loop] { loop.stop(); });
  });
  loop.run();
  watcher.join();
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace kavrone::test
