// --arp PEER across a veth pair between two network namespaces of the test's own: the MAC
// address the kernel's neighbour table holds for the peer, as "aa-bb-cc-dd-ee-ff"; an
// address that nobody answers for gives no line and 255.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sched.h>
#include <string>
#include <vector>

#include "child_support.h"
#include "helper_run.h"
#include "peer_process.h"

namespace {

// Runs the lookup in a child process against a neighbour made of a second forked process, which
// does nothing but keep its own network namespace open. The two wrappers around the peer commands
// turn an exception into false or an empty string, so a failing `ip` call ends as a failure text
// and the holder is still killed and reaped. The stages share that text: each runs only while it
// is empty, and it is returned as the child's verdict.
bool run_ok(std::vector<std::string> args) {
  try {
    kavrone::test::run_peer(std::move(args));
    return true;
  } catch (...) {
    return false;
  }
}

// An empty result holds no "lladdr " or "link/ether ", so a failed command shows up below as an
// address of the wrong length.
std::string output_of(std::vector<std::string> args) {
  try {
    return kavrone::test::run_peer(std::move(args));
  } catch (...) {
    return {};
  }
}

TEST(ArpTask, WritesThePeersMacFromTheNeighbourTable) {
  kavrone::test::in_child(true, [] {
    CHILD_EXPECT(kavrone::test::loopback_up());
    // The peer's namespace: a child that only holds it.
    int ready[2];
    CHILD_EXPECT(::pipe(ready) == 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    // Starts at 0, so a read that delivers nothing counts as a failed unshare.
    char ok = 0;
    // Waits until the holder has left the shared namespace. Before that, /proc/<pid>/ns/net still
    // names the test's own, and p0 would land beside v0.
    [[maybe_unused]] auto r = ::read(ready[0], &ok, 1);
    CHILD_EXPECT(ok == 1);
    const std::string peer_ns = "--net=/proc/" + std::to_string(holder) + "/ns/net";
    // The link must come first: it creates both ends and puts p0 straight into the holder's
    // namespace, where only nsenter can configure it.
    const bool set_up =
        run_ok({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "p0", "netns", std::to_string(holder)}) &&
        run_ok({"ip", "addr", "add", "10.88.0.1/24", "dev", "v0"}) && run_ok({"ip", "link", "set", "v0", "up"}) &&
        run_ok({"nsenter", peer_ns, "ip", "addr", "add", "10.88.0.2/24", "dev", "p0"}) &&
        run_ok({"nsenter", peer_ns, "ip", "link", "set", "p0", "up"});
    std::string failure;
    if (!set_up) failure = "setting up the veth pair failed";

    if (failure.empty()) {
      const auto found = helper_test::run({"--arp", "10.88.0.2"});
      // What the kernel learned: "10.88.0.2 dev v0 lladdr 5a:..:.. REACHABLE".
      const std::string neigh = output_of({"ip", "neigh", "show", "10.88.0.2", "dev", "v0"});
      // "lladdr " is 7 characters long, and a MAC is 17: six pairs of digits and five colons.
      const auto at = neigh.find("lladdr ");
      std::string mac = at == std::string::npos ? "" : neigh.substr(at + 7, 17);
      std::replace(mac.begin(), mac.end(), ':', '-');
      // "... link/ether 5a:..:.. brd ff:ff:ff:ff:ff:ff ..."
      const std::string link = output_of({"nsenter", peer_ns, "ip", "-o", "link", "show", "p0"});
      const auto ether = link.find("link/ether ");
      std::string peer_mac = ether == std::string::npos ? "" : link.substr(ether + 11, 17);
      std::replace(peer_mac.begin(), peer_mac.end(), ':', '-');
      if (found.status != 0) failure = "--arp 10.88.0.2 ended with " + std::to_string(found.status) + ": " + found.err;
      else if (mac.size() != 17 || found.out != mac + "\n") failure = "wrote '" + found.out + "', ip neigh: " + neigh;
      else if (peer_mac != mac)
        failure = "the peer's own address is " + peer_mac;
    }
    if (failure.empty()) {
      // Inside the /24 of v0, so the kernel asks for it on the link, but neither end owns it.
      const auto nobody = helper_test::run({"--arp", "10.88.0.99"});
      if (nobody.status != 255 || !nobody.out.empty())
        failure = "--arp 10.88.0.99 ended with " + std::to_string(nobody.status) + " and wrote '" + nobody.out + "'";
    }
    if (failure.empty()) {
      const auto bad = helper_test::run({"--arp", "not-an-address"});
      if (bad.status != 255 || !bad.out.empty()) failure = "--arp not-an-address ended with " + std::to_string(bad.status);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return failure;
  });
}

}  // namespace
