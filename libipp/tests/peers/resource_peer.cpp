// An "/ipp/" resource server for the resource tests: the test resource (resource_fixture.h)
// bound with ipp::resource::bind and served on "/jsonrpc" and "/msgpackrpc" of a front door on
// 127.0.0.1 that takes ws and wss on one port. Prints its port on a line of its own, then one
// line "call <operation line>" per call of the resource; serves until its standard input
// ends.
//
//   ipp_resource_peer [--port N] [--log-markers LIST]
//
// --log-markers switches those log markers on, with every line of INFO and above on
// standard error.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_listener.h"
#include "peer_main.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "kavrone/tls.h"
#include "libipp/resource.h"
#include "resource_fixture.h"

using namespace kavrone;

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string markers;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--port") {
      port = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (name == "--log-markers") {
      markers = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  kavrone::test::start_peer_log("ipp_resource_peer", markers);

  if (!kavrone::test::use_own_server_cert()) return 2;

  static ipp::test::test_resource impl;
  impl.on_call = [](const std::string& line) {
    std::printf("call %s\n", line.c_str());
    std::fflush(stdout);
  };
  ipp::resource::bind(&impl);

  test::bind_rpc_endpoints([] { return true; });

  test::http_listener front(ip::endpoint(ip::address::v4_loopback(), port));
  test::serve_until_input_ends(front);
}
