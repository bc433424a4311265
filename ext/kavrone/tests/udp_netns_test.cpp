// Multicast and broadcast exchanges, each inside a network namespace of its own so that not
// one packet reaches the machine's real interfaces. Needs root (skipped otherwise).
//
// Each test forks; the child leaves the parent's network namespace, sets up `lo` and a
// veth pair with `ip`, and runs the exchange on its own run loop. The parent never
// touches the run loop, so every child starts with a fresh one.

#include "kavrone/udp.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_support.h"
#include "loop_support.h"
#include "peer_process.h"

namespace {

using namespace kavrone;
using kavrone::error_t;
using namespace kavrone::test;
using kavrone::ip::udp::socket;
using membership_t = socket::membership_t;

// Runs a program with an argument vector; true when it exits with status 0.
bool run(std::vector<std::string> args) {
  try {
    run_peer(std::move(args));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The namespace's network: lo with multicast, and a veth pair k0/k1 (both ends inside the
// namespace) with k0 at 192.0.2.1/24 carrying the multicast route. What goes out of k0
// reaches only k1; what is addressed to this host (including looped-back multicast and
// broadcast) is delivered locally.
std::string set_up_network() {
  const std::vector<std::vector<std::string>> commands = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "set", "lo", "multicast", "on"},
      {"ip", "link", "add", "k0", "type", "veth", "peer", "name", "k1"},
      {"ip", "link", "set", "k1", "up"},
      {"ip", "link", "set", "k0", "multicast", "on"},
      {"ip", "addr", "add", "192.0.2.1/24", "broadcast", "192.0.2.255", "dev", "k0"},
      {"ip", "link", "set", "k0", "up"},
      {"ip", "route", "add", "224.0.0.0/4", "dev", "k0"},
  };
  for (const auto& c : commands) {
    if (!run(c)) {
      std::string line;
      for (const auto& a : c) line += a + " ";
      return "failed: " + line;
    }
  }
  return {};
}

// Runs `body` in a child inside a new network namespace set up by set_up_network.
void in_namespace(const std::function<std::string()>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  in_child(true, [&body]() -> std::string {
    std::string failure = set_up_network();
    return failure.empty() ? body() : failure;
  });
}

std::string text(const buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
std::string name_of(error_t e) { return std::to_string(static_cast<int>(e)); }

// Waits for a completion of one of the socket's operations.
error_t wait_for(const std::function<void(socket::completion_t)>& call) {
  std::optional<error_t> result;
  call([&](error_t status) { result = status; });
  if (!pump_until([&] { return result.has_value(); })) return error_t::internal_error;
  return *result;
}

struct received {
  ip::endpoint from;
  std::string bytes;
};

TEST(udp_netns, multicast_group_join_exchange_and_leave) {
  in_namespace([]() -> std::string {
    const ip::address group("239.255.77.1");
    const ip::address k0("192.0.2.1");
    socket listener;
    std::vector<received> got;
    listener.set_recv_handler([&](error_t status, const ip::endpoint& from, buffer bytes) {
      if (status == error_t::ok) got.push_back({from, text(bytes)});
    });
    CHILD_EXPECT(wait_for([&](auto c) { listener.bind(ip::endpoint(ip::address("0.0.0.0"), 0), c); }) == error_t::ok);
    const ip::endpoint to(group, listener.name().port);
    CHILD_EXPECT(to.port != 0);
    CHILD_EXPECT(wait_for([&](auto c) { listener.set_membership(group, k0, membership_t::join, c); }) == error_t::ok);
    // The same group twice on the same interface is refused.
    CHILD_EXPECT(wait_for([&](auto c) { listener.set_membership(group, k0, membership_t::join, c); }) ==
              error_t::network_error);

    socket speaker;
    CHILD_EXPECT(wait_for([&](auto c) { speaker.bind(ip::endpoint(k0, 0), c); }) == error_t::ok);
    CHILD_EXPECT(wait_for([&](auto c) { speaker.send(buffer("to the group"), to, c); }) == error_t::ok);
    CHILD_EXPECT(pump_until([&] { return !got.empty(); }));
    CHILD_EXPECT(got[0].bytes == "to the group");
    CHILD_EXPECT(got[0].from == speaker.name());

    // The listener hears its own transmissions to the group.
    CHILD_EXPECT(wait_for([&](auto c) { listener.send(buffer("own echo"), to, c); }) == error_t::ok);
    CHILD_EXPECT(pump_until([&] { return got.size() >= 2; }));
    CHILD_EXPECT(got[1].bytes == "own echo");

    CHILD_EXPECT(wait_for([&](auto c) { listener.set_membership(group, k0, membership_t::leave, c); }) == error_t::ok);
    CHILD_EXPECT(wait_for([&](auto c) { listener.set_membership(group, k0, membership_t::leave, c); }) ==
              error_t::network_error);
    return {};
  });
}

TEST(udp_netns, broadcast_needs_permission_then_reaches_a_wildcard_listener) {
  in_namespace([]() -> std::string {
    socket listener;
    std::vector<received> got;
    listener.set_recv_handler([&](error_t status, const ip::endpoint& from, buffer bytes) {
      if (status == error_t::ok) got.push_back({from, text(bytes)});
    });
    CHILD_EXPECT(wait_for([&](auto c) { listener.bind(ip::endpoint(ip::address("0.0.0.0"), 0), c); }) == error_t::ok);
    const ip::endpoint to(ip::address("192.0.2.255"), listener.name().port);

    socket speaker;
    CHILD_EXPECT(wait_for([&](auto c) { speaker.bind(ip::endpoint(ip::address("192.0.2.1"), 0), c); }) == error_t::ok);
    const error_t refused = wait_for([&](auto c) { speaker.send(buffer("too early"), to, c); });
    if (refused != error_t::network_error) return "send before set_broadcast gave " + name_of(refused);

    CHILD_EXPECT(wait_for([&](auto c) { speaker.set_broadcast(true, c); }) == error_t::ok);
    CHILD_EXPECT(wait_for([&](auto c) { speaker.send(buffer("to everyone"), to, c); }) == error_t::ok);
    CHILD_EXPECT(pump_until([&] { return !got.empty(); }));
    CHILD_EXPECT(got[0].bytes == "to everyone");
    CHILD_EXPECT(got[0].from == speaker.name());
    return {};
  });
}

}  // namespace
