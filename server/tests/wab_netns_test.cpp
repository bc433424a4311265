// The wide-area DNS-SD server on a fixture (olvane_wab_peer), asked by dig, kdig and
// dnspython inside a network namespace of the test's own (loopback and a veth pair): the
// listeners and their rebuild, one table of answers through both tools, TCP connection
// lifetimes, truncation, the private multicast endpoint, bad input, and port 53 held by
// knotd. The scenario lies beside this file (wab_netns.py).

#include <gtest/gtest.h>

#include <string>

#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

const std::string soa_dnssd = "SOA ns1.dnssd.olvane. admin.dnssd.olvane. 1 3600 600 86400 3600";
const std::string soa_top = "SOA ns1.olvane. admin.olvane. 1 3600 600 86400 3600";
const std::string ns_addresses = "A 10.53.0.1,AAAA fd00:53::1";

// What both tools must see: name, type, status, then answers|authority|additional.
const char* const tool_table[][4] = {
    {"ns1.server.olvane.", "A", "NOERROR", "A 10.53.0.1||"},
    {"master.server.olvane.", "A", "NOERROR", "A 10.9.1.3,A 10.9.1.2,A 10.9.1.1||"},
    {"lab.dnssd.olvane.", "A", "NOERROR", "A 10.9.0.7||"},
    {"lab.corp.example.", "AAAA", "NOERROR", "AAAA 2001:db8::7||"},
    // Negative answers name the zone's SOA; a name outside the zones is refused.
    {"nobody.dnssd.olvane.", "A", "NXDOMAIN", "negative"},
    {"www.example.com.", "A", "REFUSED", "||"},
    {"x.lab.dnssd.olvane.", "A", "NXDOMAIN", "negative"},
    {"dnssd.olvane.", "A", "NXDOMAIN", "negative"},
    {"lab.dnssd.olvane.", "MX", "NOERROR", "negative"},
    {"dnssd.olvane.", "SOA", "NOERROR", nullptr},
    {"x.dnssd.olvane.", "SOA", "NOERROR", nullptr},
    {"server.olvane.", "NS", "NOERROR", nullptr},
};

std::string tool_sections(const char* const row[4]) {
  if (row[3] != nullptr && std::string(row[3]) == "negative") return "|" + soa_dnssd + "|";
  if (row[3] != nullptr) return row[3];
  const std::string name = row[0];
  if (name == "dnssd.olvane.") return soa_dnssd + "||" + ns_addresses;
  if (name == "x.dnssd.olvane.") return "|" + soa_dnssd + "|" + ns_addresses;
  return "NS ns1.server.olvane.||" + ns_addresses;
}

TEST(WabNetns, RealClientsInTheTestsOwnNamespace) {
  temp_dir scratch("olvane-wab-ns-");
  program_peer peer({"/usr/bin/unshare", "-n", "/usr/bin/python3", std::string(SERVER_TEST_DIR) + "/wab_netns.py",
                     WAB_PEER_PATH, scratch.path()},
                    false, true);
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 900s)) << peer.output;
  EXPECT_TRUE(peer.exit_ok) << peer.output;

  std::vector<std::string> expected = {
      "setup 0",
      // Port 53 only on the listen addresses, never on loopback; 5352 on loopback too; one
      // multicast listener, also after the second set-up.
      "listeners tcp/10.53.0.1:53 tcp/10.53.0.1:5352 tcp/127.0.0.1:5352 tcp/::1:5352 tcp/fd00:53::1:53 "
      "tcp/fd00:53::1:5352 udp/10.53.0.1:53 udp/10.53.0.1:5352 udp/127.0.0.1:5352 udp/224.0.0.251:5335 "
      "udp/::1:5352 udp/fd00:53::1:53 udp/fd00:53::1:5352",
      "kdig-keepopen A 10.53.0.1,A 10.9.0.7",
      "kdig-axfr " + soa_top + ",NS ns1.olvane.," + ns_addresses + "," + soa_top,
      // dnspython merges the closing SOA into the first: four record sets.
      "axfr-tcp NOERROR notc q1 a4 nora",
      // A transfer needs TCP: over UDP only the question, with TC.
      "axfr-udp NOERROR tc q1 a0",
      // Id 0 is an id like any other.
      "id0 NOERROR notc q1 a1",
      "formerr-two FORMERR notc q2 a0",
      "formerr-answer FORMERR notc q1 a1",
      // A lone EDNS record is not echoed; the reply carries the server's own, over UDP as
      // over TCP.
      "edns-udp 0 768",
      "edns-tcp 0 768",
      // Without EDNS at most 512 bytes, cut after the last whole answer that fits (dnspython
      // counts record sets).
      "big-udp NOERROR tc q1 a1 512",
      "big-tcp NOERROR notc q1 a1",
      "multicast 10.9.1.1,10.9.1.2,10.9.1.3",
      "bad loop udp-next-answered True tcp-closed True",
      "bad cut udp-next-answered True tcp-closed True",
      "bad rdlength udp-next-answered True tcp-closed True",
      "bad rcode udp-next-answered True tcp-closed True",
      "bad zero-frame tcp-closed True",
      "after-bad NOERROR notc q1 a1",
      "two-on-one NOERROR notc q1 a1 NOERROR notc q1 a1",
      "freed-on-close True",
      "resetup setup 0",
      "multicast-again 10.9.1.1,10.9.1.2,10.9.1.3",
      "removed False False False True 1",
      "without setup 0",
      "without listeners tcp/127.0.0.1:5352 tcp/::1:5352 tcp/fd00:53::1:53 tcp/fd00:53::1:5352 "
      "udp/127.0.0.1:5352 udp/224.0.0.251:5335 udp/::1:5352 udp/fd00:53::1:53 udp/fd00:53::1:5352",
      "removed True True False",
      "narrow setup 0",
      "narrow listeners tcp/fd00:53::1:53 udp/fd00:53::1:53",
      "idle-closed True",
      "knotd-up True",
      "held setup -32010",
      "held-log True True",
  };
  for (const char* tool : {"dig", "kdig"}) {
    for (const auto& row : tool_table) {
      expected.push_back(std::string(tool) + " " + row[0] + " " + row[1] + " " + row[2] + " " + tool_sections(row));
    }
  }
  for (const auto& line : expected) EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
}

}  // namespace
