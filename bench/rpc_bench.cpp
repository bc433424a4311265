// Round trips per second of a small RPC call on loopback, one call at a time: JSON-RPC
// ("jsonrpc+ws", "/jsonrpc") and msgpack-RPC ("msgpackrpc+ws", "/msgpackrpc") through the
// manager, the connections and the endpoints, against a bare WebSocket echo of a message of
// the same size over the same filters (plain, then with TLS under the WebSocket). Client and
// server share the process and its loop, as the reference does. Prints each rate and the
// ratio call / echo (1 would mean that RPC costs nothing above the transport).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http_listener.h"
#include "bench_support.h"
#include "loop_bench.h"
#include "kavrone/connection.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/tls.h"
#include "kavrone/ws.h"

namespace {

using kavrone::any;
using kavrone::buffer;
using kavrone::error_t;
namespace http = kavrone::http;
namespace rpc = kavrone::rpc;

constexpr int calls = 20000;
constexpr int rounds = 3;

kavrone::runloop& loop() { return kavrone::runloop::shared(); }

using bench::since;

// Runs the loop until done() or a minute has gone; false then.
bool run_until(const std::function<bool()>& done) {
  return bench::run_until(done, std::chrono::seconds(60));
}

// The reference's client: a WebSocket that sends the next message when the previous one
// has come back.
class echo_client : public kavrone::connection {
public:
  echo_client(const kavrone::uri& target, bool tls) : connection(target) {
    if (tls) socket().push(kavrone::tls::filter::create(kavrone::tls::role_t::client, kavrone::tls::verify::none()));
    socket().push(kavrone::ws::filter::create_client(target, true));
  }
  bool process(buffer& bytes) override {
    received_bytes += bytes.size();
    ++received;
    if (received < wanted) send(payload, [](error_t) {});
    return true;
  }

  buffer payload;
  int wanted = 0;
  int received = 0;
  std::size_t received_bytes = 0;
};

// Echo round trips per second; 0 when the echo broke down.
double measure_echo(const std::string& base, bool tls, std::size_t size) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    auto client = std::make_shared<echo_client>(kavrone::uri(base + "/echo"), tls);
    client->payload = buffer(std::string(size, 'x'));
    // Once to connect and handshake, outside the measured time.
    client->wanted = 1;
    client->send(client->payload, [](error_t) {});
    if (!run_until([&] { return client->received == 1; })) return 0;
    client->received = 0;
    client->wanted = calls;
    const auto start = std::chrono::steady_clock::now();
    client->send(client->payload, [](error_t) {});
    if (!run_until([&] { return client->received == calls; })) return 0;
    best = std::max(best, calls / since(start));
    client->close();
    loop().run(kavrone::runloop::nowait);
  }
  return best;
}

// Call round trips per second of "/bench/echo" [42]; 0 when a call failed.
double measure_calls(const std::string& uri) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    auto base = kavrone::connection::factory::build(kavrone::uri(uri));
    auto peer = std::dynamic_pointer_cast<rpc::connection>(base);
    if (!peer) {
      std::fprintf(stderr, "no connection for %s\n", uri.c_str());
      return 0;
    }
    int done = 0;
    bool failed = false;
    std::function<void()> next;
    int wanted = 1;
    next = [&] {
      peer->send_request("/bench/echo", {any(42)}, [&](error_t code, const std::string&, const any&) {
        if (code != error_t::ok) {
          if (!failed) std::fprintf(stderr, "call failed: %d\n", static_cast<int>(code));
          failed = true;
        }
        if (++done < wanted && !failed) next();
      });
    };
    next();  // connects and handshakes, outside the measured time
    if (!run_until([&] { return done == 1 || failed; }) || failed) return 0;
    done = 0;
    wanted = calls;
    const auto start = std::chrono::steady_clock::now();
    next();
    if (!run_until([&] { return done == calls || failed; }) || failed) return 0;
    best = std::max(best, calls / since(start));
    peer->close();
    loop().run(kavrone::runloop::nowait);
  }
  return best;
}

// The encoded size of the call's request, for the echo's message.
std::size_t request_size(const std::string& uri) {
  auto peer = std::dynamic_pointer_cast<rpc::connection>(kavrone::connection::factory::build(kavrone::uri(uri)));
  any request;
  request["jsonrpc"] = "2.0";
  request["method"] = "/bench/echo";
  request["params"].push_back(any(42));
  request["id"] = 12345;
  return peer ? peer->encode(request).size() : 64;
}

}  // namespace

int main() {
  kavrone::log::set_level(kavrone::log::error);

  rpc::manager::shared().bind_request("*", "/bench/echo", 1, [](const any& params, rpc::reply_function reply) {
    any response;
    response["result"] = params[0];
    reply(response, false);
  });
  auto& server = http::server::instance();
  server.bind(http::method_t::get, "/jsonrpc", "*", rpc::make_websocket_endpoint(false, [] { return true; }));
  server.bind(http::method_t::get, "/msgpackrpc", "*", rpc::make_websocket_endpoint(true, [] { return true; }));
  server.bind(http::method_t::get, "/echo", "*", [](http::message&, http::connection::reply_t) {
    auto active = http::server::instance().active_connection();
    if (active) {
      active->upgrade_to_websocket(true, [](buffer& bytes, http::connection::send_back_t send_back) {
        send_back(std::move(bytes), false);
      });
    }
    return 0;
  });

  kavrone::test::http_listener front;
  if (front.status() != kavrone::error_t::ok) {
    std::fprintf(stderr, "cannot listen on loopback\n");
    return 1;
  }
  const std::string port = std::to_string(front.port());

  std::printf("%-10s %-8s %14s %14s %8s\n", "transport", "encoding", "calls/s", "echoes/s", "ratio");
  bool ok = true;
  for (const bool tls : {false, true}) {
    const std::string ws = tls ? "wss" : "ws";
    for (const bool binary : {false, true}) {
      const std::string uri = std::string(binary ? "msgpackrpc+" : "jsonrpc+") + ws + "://127.0.0.1:" + port +
                              (binary ? "/msgpackrpc" : "/jsonrpc");
      const double call_rate = measure_calls(uri);
      const double echo_rate = measure_echo(ws + "://127.0.0.1:" + port, tls, request_size(uri));
      ok = ok && call_rate > 0 && echo_rate > 0;
      std::printf("%-10s %-8s %14.0f %14.0f %8.2f\n", ws.c_str(), binary ? "msgpack" : "json", call_rate,
                  echo_rate, echo_rate > 0 ? call_rate / echo_rate : 0.0);
    }
  }
  return ok ? 0 : 1;
}
