// Wide-area DNS-SD browsing through the rule engine, asked by real clients in a network and
// mount namespace of the test's own: dig's answers per subnet, long-lived queries by
// dnspython (first reply, pushes, REFRESH, limits, close), and avahi-daemon resolving the
// printers of a subnet's browse domain. The scenario lies beside this file
// (wab_browse_netns.py); olvane_wab_peer serves a fixture of printers, meta services,
// subnet-tag rules and its own repeater.

#include <gtest/gtest.h>

#include <string>

#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

const std::string front = "Front\\032Desk._ipp._tcp.dnssd.olvane.";

TEST(WabBrowseNetns, RealClientsBrowseWhatTheRulesGive) {
  temp_dir scratch("olvane-wab-browse-");
  program_peer peer({"/usr/bin/unshare", "-n", "-m", "/usr/bin/python3",
                     std::string(SERVER_TEST_DIR) + "/wab_browse_netns.py", WAB_PEER_PATH, scratch.path()},
                    false, true);
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 900s)) << peer.output;
  EXPECT_TRUE(peer.exit_ok) << peer.output;

  const std::string browse = "_ipp._tcp.1.0.168.192.dnssd.olvane.";
  const std::string lines[] = {
      "setup 0",
      // Each subnet its own printers, TTL 60, named without the subnet labels; the held
      // printer and the offline one are left out.
      "dig " + browse + " PTR NOERROR " + browse + " 60 PTR Back\\032Office._ipp._tcp.dnssd.olvane.," + browse +
          " 60 PTR " + front + "|",
      "dig _ipp._tcp.1.1.168.192.dnssd.olvane. PTR NOERROR _ipp._tcp.1.1.168.192.dnssd.olvane. 60 PTR "
      "Upstairs._ipp._tcp.dnssd.olvane.|",
      "dig _ipp._tcp.9.9.9.10.dnssd.olvane. PTR NOERROR |",
      "dig _services._dns-sd._udp.1.0.168.192.dnssd.olvane. PTR NOERROR "
      "_services._dns-sd._udp.1.0.168.192.dnssd.olvane. 60 PTR _airplay._tcp.1.0.168.192.dnssd.olvane.,"
      "_services._dns-sd._udp.1.0.168.192.dnssd.olvane. 60 PTR _ipp._tcp.1.0.168.192.dnssd.olvane.,"
      "_services._dns-sd._udp.1.0.168.192.dnssd.olvane. 60 PTR _olvane-repeater._tcp.1.0.168.192.dnssd.olvane.|",
      "dig _universal._sub._ipp._tcp.1.1.168.192.dnssd.olvane. PTR NOERROR "
      "_universal._sub._ipp._tcp.1.1.168.192.dnssd.olvane. 60 PTR Upstairs._ipp._tcp.dnssd.olvane.|",
      // Another subtype of IPP is asked as it stands: no such type, no answer.
      "dig _color._sub._ipp._tcp.1.1.168.192.dnssd.olvane. PTR NOERROR |",
      "dig _ipps._tcp.1.1.168.192.dnssd.olvane. PTR NOERROR _ipps._tcp.1.1.168.192.dnssd.olvane. 60 PTR "
      "Upstairs._ipps._tcp.dnssd.olvane.|",
      "dig db._dns-sd._udp.1.0.168.192.dnssd.olvane. PTR NOERROR db._dns-sd._udp.1.0.168.192.dnssd.olvane. 3600 "
      "PTR 1.0.168.192.dnssd.olvane.|",
      "dig db._dns-sd._udp.server.olvane. PTR NOERROR db._dns-sd._udp.server.olvane. 3600 PTR server.olvane.|",
      "dig b._dns-sd._udp.server.olvane. PTR NOERROR |",
      "dig r._dns-sd._udp.dnssd.olvane. PTR NXDOMAIN |",
      // One SRV answer, three additionals (address and TXT; dig shows TXT first by name).
      "dig Front Desk._ipp._tcp.dnssd.olvane. SRV NOERROR " + front +
          " 3600 SRV 0 0 631 pc1.dnssd.olvane.|" + front +
          " 60 TXT \"rp=ipp/print\" \"ty=Front Desk\",pc1.dnssd.olvane. 60 A 10.1.0.5",
      "dig front desk._ipps._tcp.dnssd.olvane. SRV NOERROR front\\032desk._ipps._tcp.dnssd.olvane. 3600 SRV 0 0 "
      "631 pc1.dnssd.olvane.|front\\032desk._ipps._tcp.dnssd.olvane. 60 TXT \"rp=ipp/print\" \"ty=Front Desk\","
      "pc1.dnssd.olvane. 60 A 10.1.0.5",
      "dig Front Desk._ipp._tcp.dnssd.olvane. TXT NOERROR " + front + " 60 TXT \"rp=ipp/print\" \"ty=Front Desk\"|",
      "dig Front Desk._ipp._tcp.dnssd.olvane. LOC NOERROR " + front +
          " 3600 LOC 52 30 0.000 N 13 15 0.000 E 0.00m 0.00m 0.00m 0.00m|",
      "dig Front Desk._color._sub._ipp._tcp.dnssd.olvane. SRV NXDOMAIN |",
      "dig _dns-llq._tcp.dnssd.olvane. SRV NOERROR _dns-llq._tcp.dnssd.olvane. 3600 SRV 0 0 5352 "
      "srv.dnssd.olvane.|srv.dnssd.olvane. 60 A 10.53.0.1",
      // Names that are no DNS-SD names, and subnet labels that are no address.
      "dig dnssd.olvane. PTR NXDOMAIN |",
      "dig _sub._ipp._tcp.dnssd.olvane. PTR NXDOMAIN |",
      "dig _ipp._tcp.1.0.300.192.dnssd.olvane. PTR NXDOMAIN |",
      // Long-lived queries.
      "llq-first 4242 NOERROR Back\\032Office._ipp._tcp.dnssd.olvane./60,Front\\032Desk._ipp._tcp.dnssd.olvane./60 "
      "opcode 1 lease 7200 id-set True locs 2 opt-first True",
      "status Spare 0",
      "llq-add 4242 Spare._ipp._tcp.dnssd.olvane./60 opcode 3 same-id True locs 1 question " + browse,
      "status Spare -1",
      "llq-remove 4242 Spare._ipp._tcp.dnssd.olvane./4294967295 opcode 3 same-id True",
      "llqs 1 1",
      "llq-context Back\\032Office._ipp._tcp.dnssd.olvane./60,Front\\032Desk._ipp._tcp.dnssd.olvane./60",
      "context-order True",
      "llq-refresh 4243 answers 0 opcode 2 lease 0 same-id True",
      "after-refresh llqs 1 1",
      "closed-logged True",
      "after-close llqs 0 0",
      "llq-udp 99 Back\\032Office._ipp._tcp.dnssd.olvane./60,Front\\032Desk._ipp._tcp.dnssd.olvane./60 opcode 1 "
      "id-set True",
      "udp-after llqs 0 0",
      "llq-types _airplay._tcp.1.0.168.192.dnssd.olvane./60,_ipp._tcp.1.0.168.192.dnssd.olvane./60,"
      "_olvane-repeater._tcp.1.0.168.192.dnssd.olvane./60 llqs 0 0",
      "llq-limit 100 error 0 answers 2",
      "llq-limit 101 error 0 answers 2",
      "llq-limit 102 error 1 answers 2",
      "after-limit llqs 2 2",
      "avahi Back Office@10.1.0.6:631,Front Desk@10.1.0.5:631",
      "done",
  };
  for (const auto& line : lines) EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
}

}  // namespace
