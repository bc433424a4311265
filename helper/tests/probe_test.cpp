// The printer probe of lookup_printer: connections that name no network host, and real
// peers in a network namespace of the test's own: ippeveprinter on 631, an eSCL stand-in on
// 8080, snmpd on 161, a listener that never answers, and a step that hangs for the watchdog.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "child_support.h"
#include "ippeve.h"
#include "kavrone/application.h"
#include "kavrone/log.h"
#include "log_capture.h"
#include "loop_support.h"
#include "snmp_agent.h"
#include "probe_support.h"
#include "tasks.h"

namespace {

using kavrone::test::pump_until;

std::string attributes_file() {
  return OLVANE_SOURCE_DIR "/libipp/tests/data/printer_attributes.conf";
}

using helper_test::probed;
using helper_test::start_probe;

// The probe to its end; the watchdog bounds it, so an end is always expected.
probed& run_probe(std::unique_ptr<probed>& p) {
  pump_until([&] { return p->done; }, std::chrono::seconds(120));
  return *p;
}

std::string last_step(const olvane::lookup_printer& t) { return t.steps().empty() ? "" : t.steps().back(); }

bool flags_are(const olvane::print::printer& d, bool ipp, bool airprint, bool airscan, bool snmp) {
  return d.ipp == ipp && d.airprint == airprint && d.airscan == airscan && d.snmp == snmp;
}

TEST(probe, connections_without_a_network_host_end_at_once) {
  for (const char* connection : {"win://LPT1", "usb://", "nul://", "lpd://printer/queue", "dnssd://no-service-type",
                                 "net://"}) {
    auto p = start_probe(connection, {});
    EXPECT_TRUE(p->done) << connection;
    EXPECT_EQ(p->task->steps(), (std::vector<std::string>{"resolve connection", "resolve connection error"}))
        << connection;
    EXPECT_TRUE(flags_are(p->task->description(), false, false, false, false)) << connection;
  }
}

TEST(probe, ipp_time_out_from_the_command_line) {
  const struct {
    const char* text;  // nullptr: the option not given
    std::uint32_t expected;
  } rows[] = {{nullptr, 3000}, {"500", 500}, {"0", 0},          {"2147483647", 2147483647},
              {"2147483648", 3000}, {"-5", 3000}, {"12ms", 3000}, {"", 3000},
              {"abc", 3000}};
  for (const auto& r : rows) {
    std::vector<const char*> argv{"olvaned_helper"};
    if (r.text) {
      argv.push_back("--airprint-probe-timeout");
      argv.push_back(r.text);
    }
    ASSERT_TRUE(kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ(olvane::lookup_printer::default_probe_timing().ipp_timeout, r.expected) << (r.text ? r.text : "none");
    EXPECT_EQ(olvane::lookup_printer::default_probe_timing().watchdog, 30000u);
    EXPECT_EQ(olvane::lookup_printer::default_probe_timing().grace, 5000u);
  }
}

TEST(probe, printer_scanner_and_supplies) {
  kavrone::test::in_child(true, [] {
    CHILD_EXPECT(kavrone::test::loopback_up());
    helper_test::ippeveprinter printer({"-a", attributes_file()});
    CHILD_EXPECT(printer.ready());
    auto scanner = helper_test::loopback_server("escl", 8080);
    ::setenv("OLVANE_SNMP_COMMUNITY", "s3cret", 1);
    helper_test::snmp_agent agent(helper_test::colour_printer_table(), "s3cret");
    CHILD_EXPECT(agent.ready());

    auto p = start_probe("net://127.0.0.1", {});
    const auto& d = run_probe(p).task->description();
    CHILD_EXPECT(p->done);
    CHILD_EXPECT(flags_are(d, true, true, true, true));
    // Markers from IPP win over SNMP's; the page count is SNMP's.
    CHILD_EXPECT(d.markers.size() == 3 && d.markers[0].name == "Black Toner" && d.markers[1].name == "Cyan Ink");
    CHILD_EXPECT(d.page_count == 12345);
    CHILD_EXPECT(p->task->steps() == (std::vector<std::string>{"resolve connection", "probe airprint", "probe airscan",
                                                               "probe snmp", "resolve (ok)"}));
    // The host found by name, through the "ipp" scheme as well.
    auto by_name = start_probe("ipp://localhost/ipp/print", {});
    CHILD_EXPECT(flags_are(run_probe(by_name).task->description(), true, true, true, true));
    return std::string();
  });
}

TEST(probe, scanner_only_and_unknown_host) {
  kavrone::test::in_child(true, [] {
    CHILD_EXPECT(kavrone::test::loopback_up());
    auto scanner = helper_test::loopback_server("escl", 8080);
    // 631 refuses: IPP fails for a reason other than time, so eSCL and SNMP still run.
    auto p = start_probe("net://127.0.0.1", {});
    CHILD_EXPECT(flags_are(run_probe(p).task->description(), false, false, true, false));
    CHILD_EXPECT(last_step(*p->task) == "resolve (ok)");

    // A name that does not resolve is a connection failure: nothing is sent.
    auto unknown = start_probe("net://no-such-printer.invalid", {});
    CHILD_EXPECT(flags_are(run_probe(unknown).task->description(), false, false, false, false));
    CHILD_EXPECT(last_step(*unknown->task) == "resolve connection error");
    return std::string();
  });
}

TEST(probe, silent_printer_times_out_and_skips_the_rest) {
  kavrone::test::in_child(true, [] {
    CHILD_EXPECT(kavrone::test::loopback_up());
    auto silent = helper_test::loopback_server("silent", 631);
    auto scanner = helper_test::loopback_server("escl", 8080);
    // The watchdog far away: only the IPP time-out can end this probe early.
    auto p = start_probe("net://127.0.0.1", {500, 600000, 5000});
    CHILD_EXPECT(run_probe(p).done);
    CHILD_EXPECT(flags_are(p->task->description(), false, false, false, false));
    CHILD_EXPECT(p->task->steps() ==
                 (std::vector<std::string>{"resolve connection", "probe airprint", "resolve probe error"}));
    return std::string();
  });
}

TEST(probe, watchdog_reports_a_hung_step_and_ends_the_probe) {
  kavrone::test::in_child(true, [] {
    CHILD_EXPECT(kavrone::test::loopback_up());
    // IPP's port swallows the request and the IPP time-out is far away: the probe hangs in
    // "probe airprint" until the watchdog ends it.
    auto silent = helper_test::loopback_server("silent", 631);
    kavrone::test::log_capture log;
    kavrone::log::set_remote_uri("wss://127.0.0.1:9/logger");
    auto p = start_probe("net://127.0.0.1", {600000, 300, 200});
    CHILD_EXPECT(run_probe(p).done);
    CHILD_EXPECT(flags_are(p->task->description(), false, false, false, false));
    CHILD_EXPECT(p->task->steps() == (std::vector<std::string>{"resolve connection", "probe airprint"}));
    // One set for the collector: "resolving hung lookup", "begin stack", a "stack: ..." line
    // per step, "end stack".
    CHILD_EXPECT(kavrone::log::remote_queue_size() == 5);
    // A task gone before its late results arrive takes them with it.
    p->task.reset();
    kavrone::test::pump_for(std::chrono::milliseconds(200));
    return std::string();
  });
}

}  // namespace
