// The binder finding the conductor peer as its master, each test in a forked child inside a
// network namespace of its own (lo up, multicast routed over lo), so that no query or
// connect reaches the machine's real interfaces. The peer listens on the master's default
// port there. Needs root (skipped otherwise).

#include "libolvane/binder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "child_support.h"
#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::in_child;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using olvane::binder;
using olvane::discover_method_t;

bool run(std::vector<std::string> args) {
  try {
    kavrone::test::run_peer(std::move(args));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// lo carries the multicast group; k0 (10.9.0.1/24) is one end of a veth pair whose other
// end has no address, so nothing there answers 10.9.0.2: a connect to it hears nothing.
std::string set_up_network() {
  const std::vector<std::vector<std::string>> commands = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "set", "lo", "multicast", "on"},
      {"ip", "route", "add", "224.0.0.0/4", "dev", "lo"},
      {"ip", "link", "add", "k0", "type", "veth", "peer", "name", "k1"},
      {"ip", "link", "set", "k1", "up"},
      {"ip", "addr", "add", "10.9.0.1/24", "dev", "k0"},
      {"ip", "link", "set", "k0", "up"},
  };
  for (const auto& c : commands) {
    if (!run(c)) return "failed: " + c[0] + " " + c[1] + " " + c[2];
  }
  return {};
}

// The platform resolver of this child (and only its) sees `line` as its hosts file.
std::string mount_hosts(const std::string& line) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make / private";
  const std::string path = "/tmp/olvane-binder-hosts-" + std::to_string(::getpid());
  std::ofstream(path) << "127.0.0.1 localhost\n" << line << "\n";
  const bool mounted = ::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  // The mount holds the file; its name would outlive the test.
  ::unlink(path.c_str());
  return mounted ? std::string() : "cannot mount the hosts file";
}

// Answers the multicast queries at once (A 127.0.0.1, AAAA none), so that a round of
// discovery without a master ends quickly instead of at the end of the resolver's retries.
std::unique_ptr<program_peer> start_responder() {
  auto responder = std::make_unique<program_peer>(
      std::vector<std::string>{"/usr/bin/python3", std::string(OLVANE_TEST_DIR) + "/master_responder.py"}, false, true);
  return responder->next("READY").empty() ? nullptr : std::move(responder);
}

std::unique_ptr<program_peer> start_master() {
  auto peer = std::make_unique<program_peer>(
      std::vector<std::string>{std::string(OLVANE_PEER_DIR) + "/olvane_conductor_peer", "--port", "9629"}, true);
  return peer->port() == 9629 ? std::move(peer) : nullptr;
}

// Records the hooks, with the getters that had run when each came.
class test_binder : public binder {
public:
  test_binder() : binder("", dns::dname("_olvane-master._tcp")) { set_retry_delay(300ms); }
  std::vector<std::string> hosts;
  std::vector<std::string> events;
  int getters_run = 0;

protected:
  std::vector<std::string> direct_hosts() override { return hosts; }
  void on_binder_ok() override {
    binder::on_binder_ok();
    events.push_back("ok after " + std::to_string(getters_run));
  }
  void on_binder_disconnected() override {
    binder::on_binder_disconnected();
    events.push_back("disconnected");
  }
};

// Two getters before any connection; both must run in order with a working stub.
std::string connect_and_noop(test_binder& b) {
  std::vector<std::string> answers;
  for (const std::string label : {"first", "second"}) {
    b.get([&, label](olvane::conductor& c, const olvane::site&) {
      ++b.getters_run;
      answers.push_back(label + " ran");
      c.noop([&, label](error_t code) { answers.push_back(label + " " + std::to_string(static_cast<int>(code))); });
    });
  }
  CHILD_EXPECT(b.state() == binder::state_t::discovery);
  CHILD_EXPECT(pump_until([&] { return answers.size() == 4; }));
  CHILD_EXPECT(answers[0] == "first ran" && answers[1] == "second ran");
  CHILD_EXPECT(std::count(answers.begin(), answers.end(), "first 0") == 1);
  CHILD_EXPECT(std::count(answers.begin(), answers.end(), "second 0") == 1);
  CHILD_EXPECT(b.events == std::vector<std::string>{"ok after 2"});
  CHILD_EXPECT(b.state() == binder::state_t::ok);
  CHILD_EXPECT(b.endpoint() == kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 9629));
  return {};
}

class binder_netns : public ::testing::TestWithParam<discover_method_t> {};

TEST_P(binder_netns, connects_to_the_master_by_each_method_alone) {
  const discover_method_t method = GetParam();
  in_child(true, [method]() -> std::string {
    if (auto failure = set_up_network(); !failure.empty()) return failure;
    test_binder b;
    std::unique_ptr<program_peer> responder;
    switch (method) {
      case discover_method_t::direct:
        b.hosts = {"127.0.0.1"};
        break;
      case discover_method_t::udns:
        // The binder asks for the absolute name, which glibc's hosts file matches as written.
        if (auto failure = mount_hosts("127.0.0.1 master.server.dnssd.olvane."); !failure.empty()) {
          std::fprintf(stderr, "%s\n", failure.c_str());
          ::_exit(kavrone::test::skip_exit_code);
        }
        break;
      case discover_method_t::mdns:
        responder = start_responder();
        CHILD_EXPECT(responder);
        break;
    }
    const auto master = start_master();
    CHILD_EXPECT(master);
    if (auto failure = connect_and_noop(b); !failure.empty()) return failure;
    CHILD_EXPECT(b.discover_method() == method);
    return {};
  });
}

INSTANTIATE_TEST_SUITE_P(methods, binder_netns,
                         ::testing::Values(discover_method_t::direct, discover_method_t::udns, discover_method_t::mdns),
                         [](const auto& info) { return std::string(olvane::to_text(info.param)); });

TEST(binder_netns_life, reconnects_after_the_master_stops_and_comes_back) {
  in_child(true, []() -> std::string {
    if (auto failure = set_up_network(); !failure.empty()) return failure;
    kavrone::connection::set_connect_timeout(1s);
    const auto responder = start_responder();
    CHILD_EXPECT(responder);
    test_binder b;
    // A silent address first: it must not hold the attempt.
    b.hosts = {"10.9.0.2", "127.0.0.1"};
    auto master = start_master();
    CHILD_EXPECT(master);
    if (auto failure = connect_and_noop(b); !failure.empty()) return failure;

    master->kill();
    CHILD_EXPECT(master->wait_done());
    master.reset();
    CHILD_EXPECT(pump_until([&] { return b.state() != binder::state_t::ok; }));
    CHILD_EXPECT(b.events.size() >= 2 && b.events[1] == "disconnected");
    CHILD_EXPECT(b.endpoint() == kavrone::ip::endpoint());
    // A getter queued while the master is away waits for it.
    std::optional<error_t> answer;
    b.get([&](olvane::conductor& c, const olvane::site&) { c.noop([&](error_t code) { answer = code; }); });
    master = start_master();
    CHILD_EXPECT(master);
    CHILD_EXPECT(pump_until([&] { return answer.has_value(); }, 30s));
    CHILD_EXPECT(*answer == error_t::ok);
    CHILD_EXPECT(b.state() == binder::state_t::ok);
    return {};
  });
}

TEST(binder_netns_life, without_a_master_it_warns_and_keeps_retrying) {
  in_child(true, []() -> std::string {
    if (auto failure = set_up_network(); !failure.empty()) return failure;
    kavrone::test::log_capture log;
    const auto responder = start_responder();
    CHILD_EXPECT(responder);
    test_binder b;
    bool ran = false;
    b.get([&](olvane::conductor&, const olvane::site&) { ran = true; });
    const std::string warning = "unable to discover instance of _olvane-master._tcp.";
    const auto warnings = [&] {
      const auto lines = log.texts(kavrone::log::warning);
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(warning) != std::string::npos; });
    };
    CHILD_EXPECT(pump_until([&] { return warnings() >= 2; }, 30s));
    CHILD_EXPECT(!ran);
    CHILD_EXPECT(b.events.size() >= 2 && b.events[0] == "disconnected" && b.events[1] == "disconnected");
    CHILD_EXPECT(b.queued() == 1);
    return {};
  });
}

TEST(binder_netns_life, a_connect_to_a_silent_address_gives_up_after_the_connect_timeout) {
  in_child(true, []() -> std::string {
    if (auto failure = set_up_network(); !failure.empty()) return failure;
    kavrone::test::log_capture log;
    kavrone::log::enable_markers("libolvane.application.peer", true);
    kavrone::connection::set_connect_timeout(300ms);
    std::optional<int> code;
    binder::try_connect({kavrone::ip::address("10.9.0.2")}, 9629)
        .then([&](binder::socket&&) { code = 0; }, [&](std::error_code e) { code = e.value(); });
    CHILD_EXPECT(pump_until([&] { return code.has_value(); }));
    CHILD_EXPECT(*code == ENOTCONN);
    // Our time-out ended it, not the system's own neighbour discovery giving up (3 s), which
    // fails the connect with the same code but logs no time-out.
    CHILD_EXPECT(log.contains("connect to 10.9.0.2:9629 timed out", kavrone::log::info));
    return {};
  });
}

}  // namespace
