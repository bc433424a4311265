// The binder finding the conductor peer as its master, each test in a forked child inside a
// network namespace of its own (lo up, multicast routed over lo), so that no query or
// connect reaches the machine's real interfaces. The peer listens on the master's default
// port there. The uDNS cases also give the child a hosts file and resolver configuration of
// its own (a mount namespace), and check them against glibc's getent. Needs root (skipped
// otherwise).

#include "libolvane/binder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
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

// Nothing listens there in the child's network, so a DNS query is refused at once.
const std::string no_name_server = "nameserver 127.0.0.1\n";

// The platform resolver of this child (and only its) reads `hosts` as its hosts file and
// `resolv_conf` as its configuration; the programs it starts see them too.
std::string mount_resolver_files(const std::string& hosts, const std::string& resolv_conf = no_name_server) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make / private";
  const std::pair<const char*, std::string> files[] = {{"/etc/hosts", "127.0.0.1 localhost\n" + hosts + "\n"},
                                                       {"/etc/resolv.conf", resolv_conf}};
  for (const auto& [target, contents] : files) {
    const std::string path = "/tmp/olvane-binder-resolver-" + std::to_string(::getpid());
    std::ofstream(path) << contents;
    const bool mounted = ::mount(path.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
    // The mount holds the file; its name would outlive the test.
    ::unlink(path.c_str());
    if (!mounted) return std::string("cannot mount over ") + target;
  }
  return {};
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
        // As administrators write it: without the final dot.
        if (auto failure = mount_resolver_files("127.0.0.1 master.server.olvane"); !failure.empty()) {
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

// A port that takes connections: the kernel completes them, nobody reads.
class open_port {
public:
  open_port(const char* address, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    const int one = 1;
    ok_ = fd_ >= 0 && ::inet_pton(AF_INET, address, &where.sin_addr) == 1 &&
          ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
          ::bind(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 && ::listen(fd_, 16) == 0;
  }
  ~open_port() {
    if (fd_ >= 0) ::close(fd_);
  }
  open_port(const open_port&) = delete;
  open_port& operator=(const open_port&) = delete;
  bool ok() const { return ok_; }

private:
  int fd_;
  bool ok_ = false;
};

const std::string role_name = "master.server.olvane";

// The uDNS attempt for the master's name: the address it connected to, or "refused".
std::string udns_outcome() {
  std::optional<std::string> outcome;
  binder::try_udns(binder::type_to_name_and_port(dns::dname("_olvane-master._tcp")).first, 9629)
      .then(
          [&](binder::found&& f) {
            auto& [method, s] = f;
            outcome = method == discover_method_t::udns ? s.peer().address.to_string() : "another method";
          },
          [&](std::error_code) { outcome = "refused"; });
  return pump_until([&] { return outcome.has_value(); }) ? *outcome : "no outcome";
}

// glibc's own answer, as getent asks it (with AI_CANONNAME): the first line, "" when the name
// is unknown.
std::string getent(const std::string& name) {
  try {
    const std::string out = kavrone::test::run_peer({"getent", "ahosts", name});
    return out.substr(0, out.find('\n'));
  } catch (const std::runtime_error&) {
    return {};
  }
}

TEST(binder_netns_udns, finds_the_role_name_in_a_hosts_line_of_either_form) {
  const struct {
    const char* line;
    bool bare_known;  // to glibc, as getent shows
    bool absolute_known;
    const char* outcome;
  } cases[] = {
      {"127.0.0.1 master.server.olvane", true, false, "127.0.0.1"},
      {"127.0.0.1 master.server.olvane.", false, true, "127.0.0.1"},
      {"127.0.0.1 MASTER.Server.olvane", true, false, "127.0.0.1"},
      // The resolver reports a line's first name only, so an alias looks like a widened name.
      {"127.0.0.1 box master.server.olvane", true, false, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    in_child(true, [&c]() -> std::string {
      if (auto failure = set_up_network(); !failure.empty()) return failure;
      if (auto failure = mount_resolver_files(c.line); !failure.empty()) return failure;
      kavrone::test::log_capture log;
      const open_port master("127.0.0.1", 9629);
      CHILD_EXPECT(master.ok());
      CHILD_EXPECT(!getent(role_name).empty() == c.bare_known);
      CHILD_EXPECT(!getent(role_name + ".").empty() == c.absolute_known);
      const std::string outcome = udns_outcome();
      if (outcome != c.outcome) return "outcome " + outcome;
      const bool warned = log.contains(role_name + " resolved as box: ignored", kavrone::log::warning);
      CHILD_EXPECT(warned == (std::string(c.outcome) == "refused"));
      return {};
    });
  }
}

TEST(binder_netns_udns, a_search_domain_never_widens_the_role_name) {
  const struct {
    const char* mode;
    int ndots;
    bool exact;  // the name server also knows the role name itself
    const char* widened_to;
    const char* outcome;
  } cases[] = {
      {"a", 1, false, "master.server.olvane.corp.example", "refused"},
      {"cname", 1, false, "box.corp.example", "refused"},
      // More dots wanted than the name has: the search domain is asked before the name alone.
      {"a", 5, true, "master.server.olvane.corp.example", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " ndots " + std::to_string(c.ndots));
    in_child(true, [&c]() -> std::string {
      if (auto failure = set_up_network(); !failure.empty()) return failure;
      const std::string resolv_conf =
          "nameserver 127.0.0.1\nsearch corp.example\noptions ndots:" + std::to_string(c.ndots) + "\n";
      if (auto failure = mount_resolver_files("", resolv_conf); !failure.empty()) return failure;
      std::vector<std::string> args = {"/usr/bin/python3", std::string(OLVANE_TEST_DIR) + "/search_domain_responder.py",
                                       c.mode};
      if (c.exact) args.push_back("exact");
      program_peer name_server(args, false, true);
      CHILD_EXPECT(!name_server.next("READY").empty());
      kavrone::test::log_capture log;
      // A widened answer would find a master there.
      const open_port master("127.0.0.1", 9629), impostor("127.0.0.3", 9629);
      CHILD_EXPECT(master.ok() && impostor.ok());
      // glibc does widen the name: the wildcard's address under the widened name.
      const std::string seen = getent(role_name);
      if (seen.find("127.0.0.3") == std::string::npos || seen.find(c.widened_to) == std::string::npos)
        return "getent: " + seen;
      const std::string outcome = udns_outcome();
      if (outcome != c.outcome) return "outcome " + outcome;
      const bool warned =
          log.contains(role_name + " resolved as " + c.widened_to + ": ignored", kavrone::log::warning);
      CHILD_EXPECT(warned == (std::string(c.outcome) == "refused"));
      return {};
    });
  }
}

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
