// The printer probe of a "dnssd" connection against a real avahi-daemon in namespaces of the
// test's own (libdns/tests/avahi_namespace.h): a published instance resolves to its
// addresses, and an instance nobody publishes hangs the resolve until the watchdog, whose
// delays are shortened below Avahi's 5 s resolver time-out, reports it and ends the probe.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "avahi_namespace.h"
#include "kavrone/log.h"
#include "log_capture.h"
#include "loop_support.h"
#include "probe_support.h"
#include "tasks.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::pump_until;

using helper_test::probed;
using helper_test::start_probe;

TEST(probe_avahi, a_published_instance_resolves_to_its_addresses) {
  if (avahi_test::ran_in_child()) return;
  avahi_test::avahi_network net;
  CHECK_SETUP(net);
  avahi_test::daemon_process publisher({"avahi-publish", "-s", "Probe Printer", "_ipp._tcp", "631", "rp=ipp/print"},
                                       net.log_path() + ".publish");
  // IPP refused on every address (nothing listens): the probe goes on and ends well.
  auto p = start_probe("dnssd://Probe%20Printer._ipp._tcp.local", {3000, 60000, 5000});
  ASSERT_TRUE(pump_until([&] { return p->done; }, 120s));
  const auto& steps = p->task->steps();
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[1], "probe airprint");
  EXPECT_EQ(steps.back(), "resolve (ok)");
  EXPECT_FALSE(p->task->description().ipp);
}

TEST(probe_avahi, an_unpublished_instance_ends_through_the_watchdog) {
  if (avahi_test::ran_in_child()) return;
  avahi_test::avahi_network net;
  CHECK_SETUP(net);
  kavrone::test::log_capture log;
  kavrone::log::set_remote_uri("wss://127.0.0.1:9/logger");
  auto p = start_probe("dnssd://Nobody%20Here._ipp._tcp.local", {3000, 1000, 500});
  ASSERT_TRUE(pump_until([&] { return p->done; }, 120s));
  EXPECT_EQ(p->task->steps(), std::vector<std::string>{"resolve connection"});
  // "resolving hung lookup", "begin stack", "stack: resolve connection", "end stack".
  EXPECT_EQ(kavrone::log::remote_queue_size(), 4u);
  const auto& d = p->task->description();
  EXPECT_FALSE(d.ipp || d.airprint || d.airscan || d.snmp);
}

}  // namespace
