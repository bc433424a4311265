// The wide-area DNS-SD server (olvane_wab_peer) as outside resolvers meet it, inside a
// network namespace of the test's own: responses never answered (a datagram spoofed from the
// server to itself, two servers pointed at each other), opcodes, questions outside the
// zones, negative answers, id 0, datagram sizes with kdig and dnspython, and the private
// multicast listener. The scenario lies beside this file (wab_rfc_netns.py).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

TEST(WabRfcNetns, OutsideResolversInTheTestsOwnNamespace) {
  temp_dir scratch("olvane-wab-rfc-");
  program_peer peer({"/usr/bin/unshare", "-n", "/usr/bin/python3", std::string(SERVER_TEST_DIR) + "/wab_rfc_netns.py",
                     WAB_PEER_PATH, scratch.path()},
                    false, true);
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 900s)) << peer.output;
  EXPECT_TRUE(peer.exit_ok) << peer.output;

  const std::string soa_dnssd = "dnssd.olvane. 3600 SOA ns1.dnssd.olvane. admin.dnssd.olvane. 1 3600 600 86400 3600";
  std::vector<std::string> expected = {
      "setup setup 0",
      // The multicast listener is bound to its group, not to every address.
      "listeners tcp/10.53.0.1:53 udp/10.53.0.1:53 udp/224.0.0.251:5335",
      // A query from the server's own address to itself is answered once; the answer, a
      // response, ends there: counted, logged once, no second reply, no CPU burnt.
      "self-dropped True",
      "after-self NOERROR notc q1 a1",
      "self-still dropped 1",
      "self-cpu-flat True",
      "self-sent-once 1",
      "response-dropped True",
      "tcp-response-unanswered True dropped 3",
      "drop-lines 1",
      "opcode-tcp 4 NOTIMP notc q1 a0",
      "tcp-negative NXDOMAIN notc q1 a0 dnssd.olvane. 3600 SOA 0 768",
      "id0 0 NOERROR notc q1 a1",
      // Without EDNS: 512 bytes, cut with TC (a record of 600 bytes cannot go whole), and the
      // client retries over TCP; with EDNS the smaller of its size and 768, and an OPT record.
      "kdig +noedns +ignore tc a0 opt- UDP fits",
      "kdig +noedns notc a1 opt- TCP fits",
      "kdig +edns +ignore notc a1 opt768 UDP fits",
      "kdig +bufsize=600 +ignore tc a0 opt768 UDP fits",
      "kdig +bufsize=700 +ignore notc a1 opt768 UDP fits",
      "kdig +bufsize=100 +ignore tc a0 opt768 UDP fits",
      "python noedns NOERROR tc q1 a0 len<=512 -1 -",
      "python edns1232 NOERROR notc q1 a1 len<=768 0 768",
      "python edns512 NOERROR tc q1 a0 len<=512 0 768",
      "python fallback NOERROR notc q1 a1 tcp 597",
      "python edns-version1 BADVERS 0",
      // Only datagrams sent to the group: unicast to port 5335 finds no socket.
      "multicast NOERROR notc q1 a1 refused refused",
      "group setup setup 0",
      "group listeners udp/224.0.0.251:5335",
      "group multicast NOERROR notc q1 a1 refused",
      "pair setup setup 0 setup 0",
      "pair-dropped True",
      "pair-still dropped 1 dropped 0",
      "pair-sent 0 1",
      "pair-cpu-flat True",
  };
  for (const int op : {1, 2, 3, 4, 5, 6, 15}) {
    // The question goes back as it came, nothing else.
    expected.push_back("opcode " + std::to_string(op) + " NOTIMP notc q1 a0 " + std::to_string(op) +
                       " noaa qr True");
  }
  // Questions outside the zones are refused with no records; negative answers name the
  // zone's SOA with TTL min(3600, MINIMUM 3600).
  const char* const zones[][3] = {
      {". SOA", "REFUSED", "|"},
      {". NS", "REFUSED", "|"},
      {"www.example.com. A", "REFUSED", "|"},
      {"com. NS", "REFUSED", "|"},
      {"nobody.dnssd.olvane. A", "NXDOMAIN", "dnssd"},
      {"lab.dnssd.olvane. MX", "NOERROR", "dnssd"},
      {"x.server.olvane. NS", "NXDOMAIN",
       "|server.olvane. 3600 SOA ns1.server.olvane. admin.server.olvane. 1 3600 600 86400 3600"},
      {"nobody.corp.example. A", "NXDOMAIN",
       "|corp.example. 3600 SOA ns1.corp.example. admin.corp.example. 1 3600 600 86400 3600"},
      {"lab.dnssd.olvane. A", "NOERROR", "lab.dnssd.olvane. 3600 A 10.9.0.7|"},
  };
  for (const char* tool : {"dig", "kdig"}) {
    for (const auto& row : zones) {
      const std::string sections = std::string(row[2]) == "dnssd" ? "|" + soa_dnssd : row[2];
      expected.push_back(std::string(tool) + " " + row[0] + " " + row[1] + " " + sections);
    }
  }
  for (const auto& line : expected) EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
}

}  // namespace
