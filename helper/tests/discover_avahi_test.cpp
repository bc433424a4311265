// --discover dnssd://ADDR against a real avahi-daemon: services published with
// avahi-publish-service in a namespace of the test's own (libdns/tests/avahi_namespace.h),
// asked from the second namespace across the veth pair by unicast to port 5353. Avahi's
// replies to a PTR question carry the SRV, TXT and A records as answers too.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "avahi_namespace.h"
#include "helper_run.h"
#include "kavrone/buffer.h"
#include "kavrone/json.h"

namespace {

using namespace std::chrono_literals;

// Publishes an HTTP and an IPP service from one namespace, runs the helper in the other, and
// checks that a single JSON line describing the HTTP service comes back. Each publisher writes its
// own log, and the query starts only after both logs report success. The helper's output is then
// collected, its process reaped for the exit status, and the record checked field by field down to
// the raw TXT bytes.
bool wait_for_text(const std::string& path, const std::string& text) {
  // The file is reopened on each pass, so a log that does not exist yet just reads as empty. 3000
  // passes of 10 ms give up after about 30 seconds.
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    if (content.str().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DiscoverAvahi, PublishedServicesButIppAreShares) {
  if (avahi_test::ran_in_child()) return;
  avahi_test::avahi_network net;
  CHECK_SETUP(net);
  ASSERT_TRUE(net.in_peer({"ip", "addr", "add", "10.77.0.2/24", "dev", "p0"}));

  const std::string share_log = net.log_path() + ".share", printer_log = net.log_path() + ".printer";
  avahi_test::daemon_process share({"avahi-publish-service", "-s", "Office Share", "_http._tcp", "8080", "path=/docs",
                                    "note=first floor"},
                                   share_log);
  avahi_test::daemon_process printer({"avahi-publish-service", "-s", "Office Printer", "_ipp._tcp", "631",
                                      "rp=ipp/print"},
                                     printer_log);
  ASSERT_TRUE(wait_for_text(share_log, "Established")) << share_log;
  // Without this wait, a printer missing from the output could merely mean that it was not
  // published yet.
  ASSERT_TRUE(wait_for_text(printer_log, "Established")) << printer_log;

  const std::string peer_ns = "--net=/proc/" + std::to_string(net.peer_pid()) + "/ns/net";
  auto started = helper_test::start({"nsenter", peer_ns, OLVANED_HELPER_PATH, "--discover", "dnssd://10.77.0.1"}, {});
  ::close(started.input);
  // The number is no longer ours after the close and may be reused, so it must not stay in the
  // struct.
  started.input = -1;
  auto r = helper_test::finish(started);
  helper_test::close_all(started);
  r.status = helper_test::reap(started.pid);

  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(helper_test::count_of(r.out, "\n"), 1) << r.out;
  const kavrone::any s = kavrone::json::inflate(r.out);
  EXPECT_EQ(s["table"].text(), "service");
  EXPECT_EQ(s["name"].text(), "Office Share");
  EXPECT_EQ(kavrone::json::deflate(s["type"]), R"(["_http","_tcp"])");
  EXPECT_EQ(kavrone::json::deflate(s["host"]), R"(["olvane-ns","dnssd","olvane"])");
  EXPECT_EQ(s["port"].to_int64(), 8080);
  // A substring is enough here, as the list may hold further addresses.
  EXPECT_NE(kavrone::json::deflate(s["addresses"]).find("[10,77,0,1]"), std::string::npos) << r.out;
  // avahi-publish-service writes the TXT strings in reverse order.
  const kavrone::buffer data = kavrone::buffer::from_base64(s["text_record"].text());
  const std::string wire(reinterpret_cast<const char*>(data.data()), data.size());
  // Each TXT string follows its length byte: "path=/docs" has 10 characters, 0x0a, and "note=first
  // floor" has 16, 0x10.
  EXPECT_NE(wire.find("\x0apath=/docs"), std::string::npos) << r.out;
  EXPECT_NE(wire.find("\x10note=first floor"), std::string::npos) << r.out;
}

}  // namespace
