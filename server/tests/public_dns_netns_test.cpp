// The master's public presence through the installed program, in a network namespace of the
// test's own: two pdns_server (sqlite3 zone "sites.test." made with pdnsutil) behind stunnel4
// with a test certificate authority, python https stand-ins for the address and location
// services, and a python3 client (websockets, msgpack) that writes the configuration and the
// repeater services (public_dns_netns.py). kdig reads what the zone servers answer.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>

#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

const std::string scenario = std::string(SERVER_TEST_DIR) + "/public_dns_netns.py";

void run_phase(const char* phase, std::initializer_list<std::pair<const char*, std::string>> expected) {
  ::setenv("OLVANE_SITE_KEY", "public-dns-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "public-dns-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "public-dns-test-database-key", 1);
  temp_dir state(std::string("olvane-public-dns-") + phase + "-");
  program_peer run({"/usr/bin/unshare", "-n", "/usr/bin/python3", scenario, OLVANED_PATH, state.path(), phase}, false,
                   true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 1800s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
}

const std::string zeros = "[0.0, 0.0, 0.0, 0.0, 0.0, 0.0]";

TEST(PublicDns, OffUnlessConfigured) {
  run_phase("off", {
                       {"off location", zeros},
                       // created, updated, deleted: three runs that stop at once, no look-up
                       {"off runs", "True 0"},
                       {"no key", "True"},
                       {"off requests", "0 0 NXDOMAIN NXDOMAIN"},
                   });
}

TEST(PublicDns, LocationAtSetUp) {
  run_phase("location", {
                            {"located", "True [1.5, 2.25, 0.0, 0.0, 0.0, 0.0]"},
                            {"location request", "1 GET /json curl/7.54.0"},
                            // none at the second start, one at the third (only the size was set)
                            {"asked again", "2 [1.5, 2.25, 0.0, 0.0, 0.0, 0.0]"},
                            // each once, its ERROR line once, nothing stored
                            {"failed 500", "1 1 " + zeros},
                            {"after failure", "2 [-33.5, 151.25, 0.0, 0.0, 0.0, 0.0]"},
                            {"failed closed", "1 1 " + zeros},
                            {"failed array", "1 1 " + zeros},
                            {"failed empty", "1 1 " + zeros},
                            {"failed no comma", "1 1 " + zeros},
                            {"atof", "[1.5, -2.25, 0.0, 0.0, 0.0, 0.0]"},
                            {"meanwhile", "Written Meanwhile [3.5, 4.5, 0.0, 0.0, 0.0, 0.0]"},
                            {"http location", "True 0 " + zeros},
                            {"untrusted location", "True True 0 " + zeros},
                        });
}

TEST(PublicDns, WanAddressAndTheZone) {
  const std::string two = "10.1.2.3/60,10.1.2.4/60";
  const std::string three = "10.1.2.3/60,10.1.2.4/60,192.0.2.7/60";
  run_phase("public",
            {
                {"wan request", "GET /?format=json 1"},
                {"first", "['10.1.2.3'] 10.1.2.3/60 10.1.2.3/60"},
                // the offline repeater counts
                {"second", "10.1.2.3,10.1.2.4 " + two + " " + two},
                {"advertised", "192.0.2.7,10.1.2.3,10.1.2.4 " + three + " " + three},
                {"wan empty", "[True] 10.1.2.3,10.1.2.4"},
                {"wan missing", "[True] 10.1.2.3,10.1.2.4"},
                {"wan array", "[True] 10.1.2.3,10.1.2.4"},
                {"wan 500", "[True] 10.1.2.3,10.1.2.4"},
                {"wan ipv6", "[] 10.1.2.3,10.1.2.4"},
                {"both off", "1 10.1.2.3,10.1.2.4 " + two + " " + two},
                {"option", "True " + three + " " + three},
                {"nothing else", "2 2 10.1.2.3,10.1.2.4,10.1.2.6,10.1.2.5"},
            });
}

TEST(PublicDns, OneRunAtATimeWithdrawalAndVerification) {
  const std::string all = "10.1.3.1/60,10.1.3.2/60,10.1.3.3/60";
  run_phase("mends", {
                         {"back to back", all + " " + all + " 10.1.3.1,10.1.3.2,10.1.3.3 True"},
                         {"withdrawn", "True NXDOMAIN NXDOMAIN"},
                         // the repeaters' addresses go out without the WAN address
                         {"wan failed", "10.1.3.4/60 10.1.3.4/60"},
                         {"kept", "True 10.1.3.4/60 10.1.3.4/60 True"},
                         {"sending", "True False"},
                         {"http", "True 0 10.1.3.5/60 10.1.3.5/60"},
                         {"untrusted", "True 1 0 0 10.1.3.6/60 10.1.3.5/60"},
                         {"key logged", "False"},
                     });
}

}  // namespace
