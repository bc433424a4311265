// The repeater's multicast DNS reflectors through the installed program, in the namespaces of
// repeater_netns.py with a bus and an avahi-daemon of their own in r, a and c, and a name server
// in c that r's resolv.conf names (repeater_reflectors_netns.py). `olvaned --repeater` in r finds
// our DNS-SD library beside the build's olvaned and registers through r's avahi-daemon; what
// links A and B see is read with avahi-browse, avahi-resolve, ippfind and a legacy unicast mDNS
// question. One case per road, each on namespaces of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "repeater_stage.h"

namespace {

using namespace std::chrono_literals;
using findings = std::vector<std::pair<std::string, std::string>>;
using kavrone::test::temp_dir;

// The folder of our DNS-SD library in the build that made olvaned.
std::string dnssd_folder() {
  return (std::filesystem::path(OLVANED_PATH).parent_path().parent_path() / "libdns" / "dnssd").string();
}

void run_case(const std::string& name, const findings& expected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!std::filesystem::exists(dnssd_folder() + "/libolvane-dnssd.so.1"))
    GTEST_SKIP() << "the DNS-SD library is not built (target olvane_dnssd)";
  server::test::use_scenario_keys("repeater-reflectors-" + name);
  temp_dir state("olvane-repeater-reflectors-");
  const auto run =
      server::test::run_repeater_scenario("repeater_reflectors_netns.py", state.path(), {dnssd_folder(), name}, 1200s);
  ASSERT_TRUE(run);
  server::test::expect_findings(*run, expected);
}

TEST(RepeaterReflectorsProgram, AdvertisesWhatTheRulesAllowOnEachLink) {
  run_case("reflect", {
      {"stage", "True"},
      {"own service", "0"},
      // Both links once the wide-area name server is NXDOMAIN; never loopback.
      {"reflectors", "True True True False"},
      {"login through r", "True"},
      // The block rule on link A, the agent service, P, Q and R.
      {"writes", "True [0, 0, 0, 0, 0]"},
      {"c lists", "['P'] ['P']"},
      // Once, at "<sha1 of the service host>.local", with the stored address, port and TXT.
      {"c entry", "1 True True 10.0.1.2 9631"},
      {"c txt", "True"},
      // The host's records: its link-A address, never 127.0.0.1.
      {"c host addresses", "10.0.1.2 ['10.0.1.2']"},
      {"ippfind", "True"},
      // The repeater's own host name: its address on each link, as each link asks.
      {"own host", "10.0.2.1 ['10.0.2.1'] 10.0.1.3"},
      // Link A: P blocked there; a's own Stray seen in a and never in c, where P is.
      {"link A", "[] True False True"},
      // A rule on link B withdraws P; deleting it lists P again, once. Offline withdraws it too.
      {"rule on B", "0 True 0 1"},
      {"offline", "0 True 0 1"},
      // A host update reconciles: no new reflector, no new query.
      {"second reconcile", "0 True True 0 0"},
      // eth1 down tears its reflector down; a new interface gets one; eth1 back brings P back.
      {"interfaces", "True 1 True True 1"},
      {"repeater up", "True"},
      {"asan", "False False"},
  });
}

TEST(RepeaterReflectorsProgram, GoWhenTheWideAreaZoneAnswers) {
  run_case("wide", {
      {"stage", "True"},
      {"reflectors r", "True True"},
      {"listed", "1"},
      // rcode 0 without an answer counts as no zone: nothing torn down, P still listed.
      {"empty answer", "True 0 1"},
      // The name server answering: both reflectors go and P leaves c.
      {"zone answers", "True True"},
      // A host event then sets nothing up.
      {"host event", "0 True 2 2"},
      {"secure reflection", "True 0 \"wss://10-0-2-1.check.example:9630/msgpackrpc\""},
      {"secure refused", "True -32014 \"\""},
      {"repeater up", "True"},
      {"asan", "False False"},
  });
}

TEST(RepeaterReflectorsProgram, OutlastHostileRecordsFastRulesAndARestartedResponder) {
  run_case("hostile", {
      {"stage", "True"},
      {"reflectors r", "True True"},
      {"listed", "1"},
      // Each: in r's copy, r up, P listed once in c.
      {"hostile", R"([["5000 addresses", true, true, 1], ["63-byte name", true, true, 1], )"
                  R"(["TXT past its end", true, true, 1], ["9000-byte TXT", true, true, 1], )"
                  R"(["printer a string", true, true, 1], ["printer 100 deep", true, true, 1]])"},
      // Blocked after 99 toggles, listed once after the 100th.
      {"toggled", "0 {0} True 1 True"},
      // Registered again with the restarted responder (on both of r's links), and so listed in
      // c again.
      {"avahi restarted", "True 2 1 True"},
      {"asan", "False False"},
  });
}

TEST(RepeaterReflectorsProgram, TwoRepeatersOnTheSameLinksNeitherLoopNorDuplicate) {
  run_case("loops", {
      {"stage", "True"},
      {"own service", "0"},
      {"reflectors r", "True True"},
      {"reflectors s", "True True"},
      {"listed", "1"},
      // Both advertise P and T; c on link B and a on link A list each once.
      {"both advertise", "True [('P', 'eth0'), ('T', 'eth0')] [('P', 'eth0'), ('T', 'eth0')]"},
      {"packet windows", "True True"},
      // Nothing advertised came back as a service; c still lists each once.
      {"a minute later", "True [('P', 'eth0'), ('T', 'eth0')]"},
      {"repeaters up", "True"},
      {"asan", "False False"},
  });
}

}  // namespace
