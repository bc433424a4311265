// A conductor server process for the conductor tests: the test conductor (test_conductor.h)
// bound with conductor::bind under "_olvane-master._tcp", and the test directory and print
// providers (test_providers.h) and the test beacon configurator (test_beacons.h) bound
// beside it, served on "/jsonrpc" and "/msgpackrpc" of a front door on 127.0.0.1 that takes
// plain and TLS connections on one port. Prints its port on a line of its own, then one line "call <operation line>" per call
// of the implementation; serves until its standard input ends.
//
//   olvane_conductor_peer [--port N] [--token-seconds N] [--log-markers LIST]
//
// --token-seconds sets the lifetime of the tokens that logins hand out (so that a test can
// see them expire); --log-markers switches those log markers on, with every line of INFO and
// above on standard error.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_listener.h"
#include "peer_main.h"
#include "kavrone/http.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "kavrone/tls.h"
#include "libolvane/conductor.h"
#include "test_beacons.h"
#include "test_conductor.h"
#include "test_providers.h"

using namespace kavrone;

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  long token_seconds = 3600;
  std::string markers;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--port") {
      port = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (name == "--token-seconds") {
      token_seconds = std::strtol(argv[i + 1], nullptr, 10);
    } else if (name == "--log-markers") {
      markers = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  kavrone::test::start_peer_log("olvane_conductor_peer", markers);

  if (!kavrone::test::use_own_server_cert()) return 2;

  static olvane::test::test_conductor impl;
  impl.token_lifetime = std::chrono::seconds(token_seconds);
  impl.on_call = [](const std::string& line) {
    std::printf("call %s\n", line.c_str());
    std::fflush(stdout);
  };
  olvane::conductor::bind(&impl, dns::dname("_olvane-master._tcp"), 9629);
  static olvane::test::test_directory directory;
  static olvane::test::test_printers printers;
  directory.on_call = impl.on_call;
  printers.on_call = impl.on_call;
  olvane::directory::provider::bind(&directory);
  olvane::print::provider::bind(&printers);
  static olvane::test::test_beacons beacons;
  beacons.on_call = impl.on_call;
  olvane::beacon::configurator::bind(&beacons);

  test::bind_rpc_endpoints([] { return true; });

  test::http_listener front(ip::endpoint(ip::address::v4_loopback(), port));
  test::serve_until_input_ends(front);
}
