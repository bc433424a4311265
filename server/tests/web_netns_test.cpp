// The web application of the installed program, in network namespaces of the test's own: a
// headless browser, a second namespace behind a veth pair, the hosts file, the reflected
// secure resource and a document root with a FIFO, a device and a socket in it (web_netns.py
// runs the scenario).

#include <gtest/gtest.h>

#include <string>

#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

TEST(WebProgram, ServesBrowsersAndRedirectsOtherMachines) {
  temp_dir state("olvane-web-ns-");
  program_peer peer({"/usr/bin/unshare", "-n", "/usr/bin/python3", SERVER_TEST_DIR "/web_netns.py", OLVANED_PATH,
                     state.path(), SERVER_TEST_DIR "/../web"},
                    false, true);
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 600s)) << peer.output;
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  for (const char* line : {
           "up True True",
           "dom True True",
           "plain HTTP/1.1 301 Moved Permanently ['Location: https://10.78.0.1:9629/console?tab=1']",
           "tls True",
           "http10 ['Location: https://10.78.0.1:9629/app.js']",
           "http11 no host HTTP/1.1 400 Bad Request",
           "remote mothership HTTP/1.1 403 Forbidden True",
           "mothership {\"error\":0} ['10.78.0.2']",
           "moved ['10.78.0.9', 'master.example']",
           "reflect v4 wss://127-0-0-1.reflect.example:9629/msgpackrpc False",
           "reflect v6 -32602 True",
           "outside /../secret 404 True",
           "outside /%2e%2e/secret 404 True",
           "outside /console/..%2f..%2fsecret 404 True",
           "outside /link 404 True",
           "outside /console/../../secret 404 True",
           "root console True",
           "special fifo.js 404 ping 200",
           "special zero.js 404",
           "special device.js 404",
           "special socket.js 404",
           "sigterm stops True",
       }) {
    EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
  }
}

}  // namespace
