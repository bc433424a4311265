// An RPC server process for the RPC tests: the test front door on 127.0.0.1 (plain and TLS
// on one port), "/jsonrpc" and "/msgpackrpc" bound to the WebSocket endpoints, and a few
// methods. Prints its port on a line of its own, then serves until its standard input ends
// or it is sent SIGTERM.
//
//   kavrone_rpc_peer [--not-ready]
//
// Methods: "/test/echo" [x] -> x; "/test/add" [a, b] -> a + b; "/test/silent" [] never
// answers; "/test/call_back" [method, x] calls `method` [x] on the caller through the same
// connection and answers {"code", "result"} of that call.

#include <cstdio>
#include <cstring>
#include <string>

#include "http_listener.h"
#include "peer_main.h"
#include "kavrone/any.h"
#include "kavrone/http.h"
#include "kavrone/http_server.h"
#include "kavrone/rpc.h"
#include "kavrone/tls.h"

using namespace kavrone;

namespace {

void bind_methods() {
  auto& m = rpc::manager::shared();
  m.bind_request("*", "/test/echo", 1, [](const any& params, rpc::reply_function reply) {
    any response;
    response["result"] = params[0];
    reply(response, false);
  });
  m.bind_request("*", "/test/add", 2, [](const any& params, rpc::reply_function reply) {
    any response;
    response["result"] = params[0].to_int64() + params[1].to_int64();
    reply(response, false);
  });
  m.bind_request("*", "/test/silent", 0, [](const any&, rpc::reply_function) {});
  m.bind_request("*", "/test/call_back", 2, [](const any& params, rpc::reply_function reply) {
    const rpc::manager::origin* from = rpc::manager::shared().current_origin();
    auto conn = from ? from->connection.lock() : nullptr;
    if (!conn) {
      any response = rpc::make_error(kavrone::error_t::internal_error);
      reply(response, false);
      return;
    }
    rpc::dispatch_sender sender = from->sender;
    rpc::manager::shared().send_request(
        params[0].to_string(), {params[1]}, conn->id(),
        [reply](kavrone::error_t code, const std::string&, const any& result) {
          any response;
          response["result"]["code"] = static_cast<std::int64_t>(code);
          response["result"]["result"] = result;
          reply(response, false);
        },
        [sender](any& message, rpc::send_completion done) {
          sender(message, false);
          if (done) done(kavrone::error_t::ok);
        });
  });
}

}  // namespace

int main(int argc, char** argv) {
  bool ready = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--not-ready") == 0) ready = false;
  }

  if (!kavrone::test::use_own_server_cert()) return 2;

  bind_methods();
  test::bind_rpc_endpoints([ready] { return ready; });

  test::http_listener front;
  test::serve_until_input_ends(front);
}
