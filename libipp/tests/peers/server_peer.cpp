// The IPP server with in-memory handlers (server_handlers.h) behind a front door on
// 127.0.0.1 that takes http and https on one port, and "/jsonrpc" for the "/ipp/" methods.
// Prints its port on a line of its own, then "job <id> <spool file>" for each accepted
// Print-Job; serves until its standard input ends.
//
//   ipp_server_peer [--port N] [--spool DIR] [--secure] [--strict] [--release]
//                   [--user NAME:PASSWORD] [--bare] [--log-markers LIST]
//
// The printer is "/printers/test". --bare attaches no handlers at all.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_listener.h"
#include "peer_main.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "kavrone/tls.h"
#include "libipp/server.h"
#include "server_handlers.h"

using namespace kavrone;

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string markers;
  bool bare = false;
  static ipp::test::server_handlers handlers;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const bool has_value = i + 1 < argc;
    if (name == "--port" && has_value) {
      port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (name == "--spool" && has_value) {
      handlers.spool = argv[++i];
    } else if (name == "--log-markers" && has_value) {
      markers = argv[++i];
    } else if (name == "--user" && has_value) {
      const std::string text = argv[++i];
      const auto colon = text.find(':');
      handlers.user = text.substr(0, colon);
      handlers.password = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    } else if (name == "--secure") {
      handlers.secure = true;
    } else if (name == "--strict") {
      handlers.strict = true;
    } else if (name == "--release") {
      handlers.release = true;
    } else if (name == "--bare") {
      bare = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  kavrone::test::start_peer_log("ipp_server_peer", markers);

  if (!kavrone::test::use_own_server_cert()) return 2;

  auto& ipp_server = ipp::server::instance();
  if (!bare) {
    handlers.on_job = [](const ipp::job& j, const std::string& file) {
      std::printf("job %u %s\n", static_cast<unsigned>(j.id()), file.c_str());
      std::fflush(stdout);
    };
    handlers.attach(ipp_server);
  }
  test::bind_rpc_endpoints([] { return true; }, false);

  test::http_listener front(ip::endpoint(ip::address::v4_loopback(), port));
  test::serve_until_input_ends(front);
}
