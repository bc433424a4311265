// --probe in a network namespace of the test's own: a cupsd of its own with queues on
// ippeveprinter (loopback, with an eSCL stand-in on port 8080 and a DNS-SD stand-in on
// 5353), on a host that accepts connections and never answers (127.0.0.2), and on
// /dev/null; the software list against dpkg-query itself.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_support.h"
#include "cups_scheduler.h"
#include "dnssd_standin.h"
#include "helper_run.h"
#include "ippeve.h"
#include "kavrone/json.h"
#include "peer_process.h"

namespace {

using namespace std::chrono_literals;

std::string output_of(std::vector<std::string> args) {
  try {
    return kavrone::test::run_peer(std::move(args));
  } catch (...) {
    return {};
  }
}

// Reads the program's output until `text` shows.
bool wait_for(const helper_test::background& program, const std::string& text) {
  std::string seen;
  char chunk[512];
  while (seen.find(text) == std::string::npos) {
    const ssize_t n = ::read(program.output(), chunk, sizeof chunk);
    if (n <= 0) return false;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Accepts on 631 and 8080 and reads DNS questions on 5353 of 127.0.0.2, and answers nothing.
constexpr const char* silent_host = R"(
import select, socket
tcp = []
for port in (631, 8080):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('127.0.0.2', port)); s.listen(16); tcp.append(s)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.2', 5353))
held = []
print('READY', flush=True)
while True:
    r, _, _ = select.select(tcp + [u], [], [])
    for s in r:
        if s is u: s.recvfrom(4096)
        else: held.append(s.accept()[0])
)";

helper_test::result probe(const cups_test::scheduler& cups) {
  return helper_test::run({"--probe"}, {"CUPS_SERVER=" + cups.socket()});
}

// In a child in a network namespace of its own, with a cupsd whose one queue prints to /dev/null.
class network_probe : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/ippeveprinter", "/usr/bin/dbus-daemon"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  static void with_scheduler(const std::function<std::string(cups_test::scheduler&)>& body) {
    kavrone::test::in_child(true, [&body] {
      CHILD_EXPECT(kavrone::test::loopback_up());
      cups_test::scheduler cups;
      CHILD_EXPECT(cups.start());
      CHILD_EXPECT(cups.add_queue("Nul", "file:///dev/null"));
      return body(cups);
    });
  }
};

TEST_F(network_probe, MachineAndSoftwareWithoutNetworkQueues) {
  with_scheduler([](cups_test::scheduler& cups) {
    // No network queue: no device.
    const auto empty = probe(cups);
    CHILD_EXPECT(empty.status == 0);
    CHILD_EXPECT(!empty.out.empty() && empty.out.back() == '}');
    const kavrone::any first = kavrone::json::inflate(empty.out);
    CHILD_EXPECT(kavrone::json::deflate(first["printers"]) == "[]");
    CHILD_EXPECT(first["machine"].is_member("name") && first["machine"].is_member("os"));
    CHILD_EXPECT(first["software"].is_array() && first["software"].size() > 0);
    const std::string bash_version = output_of({"dpkg-query", "-W", "-f=${Version}", "bash"});
    bool bash_listed = false;
    for (const auto& entry : first["software"]) {
      if (entry["name"].text() != "bash") continue;
      bash_listed = entry["version"].text() == bash_version && !entry["publisher"].text().empty();
    }
    CHILD_EXPECT(bash_listed);
    return std::string();
  });
}

TEST_F(network_probe, PrintersAreAskedWithinBounds) {
  with_scheduler([](cups_test::scheduler& cups) {
    helper_test::ippeveprinter printer({"-f", "application/pdf,image/urf", "-M", "Olvane", "-m", "Probe One"});
    CHILD_EXPECT(printer.ready());
    helper_test::background escl = helper_test::loopback_server("escl", 8080);
    helper_test::background silent({"/usr/bin/python3", "-u", "-c", silent_host});
    helper_test::dnssd_standin mdns({"127.0.0.1", "1"});
    CHILD_EXPECT(wait_for(silent, "READY") && mdns.ready());
    CHILD_EXPECT(cups.add_queue("Office", "ipp://127.0.0.1:631/ipp/print"));
    CHILD_EXPECT(cups.add_queue("Office_Copy", "ipp://127.0.0.1/ipp/print"));
    CHILD_EXPECT(cups.add_queue("Silent", "ipp://127.0.0.2:631/ipp/print"));

    const auto full = probe(cups);
    CHILD_EXPECT(full.status == 0);
    CHILD_EXPECT(!full.out.empty() && full.out.back() == '}');
    const kavrone::any all = kavrone::json::inflate(full.out);
    // One device per host, in address order; the silent host is given up after each bound.
    CHILD_EXPECT(all["printers"].size() == 2);
    const kavrone::any& office = all["printers"][0];
    CHILD_EXPECT(office["name"].text() == "Olvane Probe One");
    CHILD_EXPECT(office["ipp"] == true);
    CHILD_EXPECT(office["airprint"] == true);
    CHILD_EXPECT(office.is_member("driver"));
    CHILD_EXPECT(office["airscan"] == true);
    CHILD_EXPECT(office["mdns"] == true);
    CHILD_EXPECT(office["srv"]["host"].text() == "standin.local.");
    CHILD_EXPECT(office["srv"]["port"].to_int64() == 631);
    // "k=v" sets k, "k=" and "k" give "", "a=b=c" is skipped, "=x" has the one part "x".
    const kavrone::any& txt = office["txt"];
    CHILD_EXPECT(txt.size() == 4);
    CHILD_EXPECT(txt["rp"].text() == "ipp/print" && txt["note"] == "" && txt["duplex"] == "" && txt["x"] == "");
    const kavrone::any& unanswered = all["printers"][1];
    CHILD_EXPECT(unanswered["name"].text() == "Silent");
    CHILD_EXPECT(unanswered["ipp"] == false && unanswered["airprint"] == false);
    CHILD_EXPECT(unanswered["airscan"] == false && unanswered["mdns"] == false);
    return std::string();
  });
}

TEST(NetworkProbe, UnreachableSchedulerFails) {
  const auto r = helper_test::run({"--probe"}, {"CUPS_SERVER=/nonexistent/cups.sock"});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
