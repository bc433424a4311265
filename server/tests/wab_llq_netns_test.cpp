// Long-lived queries as a client that follows RFC 8764 step by step sees them: dnspython in a
// network namespace of the test's own sets a browse up in four steps, gets events, refreshes
// and cancels it, lets leases run out, and meets the per-address limit. The scenario lies
// beside this file (wab_llq_netns.py); olvane_wab_peer serves printers and subnet-tag rules,
// with a lease minimum of 1 s so that a lease runs out within the test.

#include <gtest/gtest.h>

#include <string>

#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

TEST(WabLlqNetns, AnRfcClientSetsUpRefreshesCancelsAndLetsLeasesRunOut) {
  temp_dir scratch("olvane-wab-llq-");
  program_peer peer({"/usr/bin/unshare", "-n", "/usr/bin/python3", std::string(SERVER_TEST_DIR) + "/wab_llq_netns.py",
                     WAB_PEER_PATH, scratch.path()},
                    false, true);
  ASSERT_TRUE(pump_until([&] { return peer.done; }, 600s)) << peer.output;
  EXPECT_TRUE(peer.exit_ok) << peer.output;

  const std::string both = "Back\\032Office._ipp._tcp.dnssd.olvane.,Front\\032Desk._ipp._tcp.dnssd.olvane.";
  const std::string spare = "Spare._ipp._tcp.dnssd.olvane.";
  const std::string lines[] = {
      "setup 0",
      // Asked once and as a long-lived query, the name's subnet gives the same printers.
      "one-shot " + both,
      // The challenge already carries the answers; the acknowledgement of the challenge
      // response carries them again, and the query goes on.
      "challenge qid 100 opcode 1 error 0 lease 7200 answers " + both + " locs 2 id-set True",
      "ack qid 101 opcode 1 error 0 lease 7200 answers " + both + " locs 2 same-id True as-one-shot True",
      "llqs 1 1",
      "status Spare 0",
      "event-add qid 100 opcode 3 error 0 lease 7200 answers " + spare + " locs 1 same-id True",
      "ack-again qid 102 opcode 1 error 0 lease 7200 answers Back\\032Office._ipp._tcp.dnssd.olvane.,"
      "Front\\032Desk._ipp._tcp.dnssd.olvane.," + spare + " locs 3",
      "status Spare -1",
      "event-remove qid 100 opcode 3 error 0 lease 7200 answers " + spare + " locs 0 same-id True",
      "refresh qid 103 opcode 2 error 0 lease 3600 answers - locs 0 same-id True",
      "after-refresh llqs 1 1",
      // NO-SUCH-LLQ: the query belongs to another connection, and stays.
      "foreign qid 104 opcode 2 error 4 lease 0 answers - locs 0",
      "after-foreign llqs 1 1",
      "cancel qid 105 opcode 2 error 0 lease 0 answers - locs 0",
      "after-cancel llqs 0 0",
      "short qid 200 opcode 1 error 0 lease 1 answers " + both + " locs 2",
      "expired-logged True",
      "after-expiry llqs 0 0",
      "closed True",
      "kept qid 201 opcode 1 error 0 lease 30 answers " + both + " locs 2",
      "kept-refresh qid 202 opcode 2 error 0 lease 3600 answers - locs 0",
      "second-expired True",
      "after-second llqs 1 1",
      "kept-alive qid 204 opcode 1 error 0 lease 3600 answers " + both + " locs 2",
      "after-close llqs 0 0",
      // Three an address here: the fourth, on another connection, is refused (SERV-FULL);
      // another address is not held back, and a closed connection makes room.
      "address-1 qid 300 opcode 1 error 0 lease 7200 answers " + both + " locs 2",
      "address-2 qid 301 opcode 1 error 0 lease 7200 answers " + both + " locs 2",
      "address-3 qid 302 opcode 1 error 0 lease 7200 answers " + both + " locs 2",
      "address-4 qid 303 opcode 1 error 1 lease 7200 answers " + both + " locs 2",
      "other-address qid 304 opcode 1 error 0 lease 7200 answers " + both + " locs 2",
      "held llqs 4 4",
      "after-first llqs 2 2",
      "address-again qid 305 opcode 1 error 0 lease 7200 answers " + both + " locs 2",
      "after-all llqs 0 0",
      "done",
  };
  for (const auto& line : lines) EXPECT_TRUE(peer.has(line)) << line << "\n" << peer.output;
}

}  // namespace
