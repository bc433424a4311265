// ARP resolution through kavrone::arp::resolve.
//
// Every test forks and runs its body in the child, on the child's own run loop, so that
// the parent never touches the loop or the machine description and each child starts
// fresh. The network tests need root: the child leaves the machine's network namespace
// for one of its own (A) and a grandchild holds a second one (B), joined by a veth pair,
// so that not one ARP packet reaches the machine's real interfaces. Without root they are
// skipped; the local tests send nothing at all.

#include "kavrone/arp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/machine.h"
#include "log_capture.h"
#include "child_support.h"
#include "loop_support.h"
#include "peer_process.h"

namespace {

using namespace kavrone;
using kavrone::error_t;
using namespace kavrone::test;

// Runs a program with an argument vector; its standard output when it exits with 0.
std::optional<std::string> run(std::vector<std::string> args) {
  try {
    return run_peer(std::move(args));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::string joined(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += a + " ";
  return line;
}

// The word after `key` in `text`, or empty.
std::string word_after(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word == key && in >> word) return word;
  }
  return {};
}


struct reply {
  error_t status = error_t::ok;
  mac::address mac;
};

// Starts a request and reports whether its reply ran inside resolve; the reply lands in
// `into` later.
bool start(const ip::address& target, std::optional<reply>& into) {
  auto returned = std::make_shared<bool>(false);
  auto early = std::make_shared<bool>(false);
  arp::instance().resolve(target, [&into, returned, early](error_t status, const mac::address& mac) {
    if (!*returned) *early = true;
    into = reply{status, mac};
  });
  *returned = true;
  return *early;
}

std::optional<reply> resolve_now(const ip::address& target, std::string& failure) {
  std::optional<reply> got;
  if (start(target, got)) failure = "the reply ran inside resolve";
  if (!pump_until([&] { return got.has_value(); }, std::chrono::seconds(20))) failure = "no reply";
  return got;
}

bool is_zero(const mac::address& mac) { return mac.bytes() == mac::address::bytes_t{}; }

TEST(arp, own_addresses_are_answered_from_the_description_without_traffic) {
  in_child(false, []() -> std::string {
    auto& self = machine::self();
    // An address nobody could answer for on the network: only the description knows it.
    machine::nif invented;
    invented.name = "invented0";
    invented.ip_address = ip::address("198.51.100.9");
    const std::uint8_t bytes[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    invented.mac_address = mac::address(bytes, 6);
    auto nifs = self.nifs();
    nifs.push_back(invented);
    self.set_nifs(nifs);

    bool saw_loopback = false;
    for (const auto& nif : self.nifs()) {
      std::string failure;
      const auto got = resolve_now(nif.ip_address, failure);
      CHILD_EXPECT(failure.empty());
      CHILD_EXPECT(got->status == error_t::ok);
      CHILD_EXPECT(got->mac.bytes() == nif.mac_address.bytes());
      if (nif.ip_address.is_loopback_v4()) {
        saw_loopback = true;
        CHILD_EXPECT(is_zero(got->mac));
      }
    }
    CHILD_EXPECT(saw_loopback);

    // Two requests at once, each with its own reply.
    std::optional<reply> first, second;
    CHILD_EXPECT(!start(invented.ip_address, first));
    CHILD_EXPECT(!start(invented.ip_address, second));
    CHILD_EXPECT(pump_until([&] { return first && second; }));
    CHILD_EXPECT(first->mac.to_string('-') == "02-00-5e-10-20-30");
    CHILD_EXPECT(second->mac.to_string('-') == "02-00-5e-10-20-30");
    return {};
  });
}

TEST(arp, targets_that_no_neighbour_answers_fail_without_traffic) {
  in_child(false, []() -> std::string {
    log_capture log;
    const std::vector<std::string> targets = {"",          "2001:db8::1",     "255.255.255.255",
                                              "224.0.0.1", "239.255.255.250", "0.0.0.0",
                                              "0.1.2.3",   "127.0.0.2"};
    for (const auto& text : targets) {
      std::string failure;
      const auto got = resolve_now(ip::address(text), failure);
      if (!failure.empty()) return "'" + text + "': " + failure;
      if (got->status != error_t::internal_error || !is_zero(got->mac)) return "'" + text + "' was answered";
    }
    CHILD_EXPECT(log.errors().size() == targets.size());
    return {};
  });
}

// Namespace A (this child) holds k0 at 192.0.2.1/24; namespace B (a grandchild that only
// waits) holds its peer k1 at 192.0.2.2/24 with a fixed MAC, and routes nothing further.
// 203.0.113.0/24 is routed through B, so its hosts are not on A's link.
constexpr const char* peer_mac = "02:00:5e:10:00:02";

class two_namespaces {
public:
  two_namespaces() {
    int ready[2];
    if (::pipe(ready) != 0) {
      failure_ = "pipe";
      return;
    }
    holder_ = ::fork();
    if (holder_ == 0) {
      // Ends with its parent, whatever way that goes, and keeps no test output open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, 1);
      ::dup2(null, 2);
      char byte = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      static_cast<void>(::write(ready[1], &byte, 1));
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 'n';
    if (holder_ < 0 || ::read(ready[0], &byte, 1) != 1 || byte != 'y') failure_ = "second namespace";
    ::close(ready[0]);
    if (!failure_.empty()) return;

    const std::string in_b = "--net=/proc/" + std::to_string(holder_) + "/ns/net";
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "k0", "type", "veth", "peer", "name", "k1"},
        {"ip", "link", "set", "k1", "netns", std::to_string(holder_)},
        {"nsenter", in_b, "ip", "link", "set", "k1", "address", peer_mac},
        {"nsenter", in_b, "ip", "addr", "add", "192.0.2.2/24", "dev", "k1"},
        {"nsenter", in_b, "ip", "link", "set", "k1", "up"},
        {"ip", "addr", "add", "192.0.2.1/24", "dev", "k0"},
        {"ip", "link", "set", "k0", "up"},
        {"ip", "route", "add", "203.0.113.0/24", "via", "192.0.2.2"},
    };
    for (const auto& c : commands) {
      if (!run(c)) {
        failure_ = "failed: " + joined(c);
        return;
      }
    }
    // Probes sent before the link has a carrier are lost.
    for (int i = 0; i < 500; ++i) {
      const auto link = run({"ip", "-o", "link", "show", "k0"});
      if (link && link->find("LOWER_UP") != std::string::npos) {
        machine::self().refresh();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    failure_ = "k0 has no carrier";
  }
  ~two_namespaces() {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
  }
  two_namespaces(const two_namespaces&) = delete;
  two_namespaces& operator=(const two_namespaces&) = delete;

  const std::string& failure() const { return failure_; }

private:
  pid_t holder_ = -1;
  std::string failure_;
};

TEST(arp, a_neighbour_resolves_to_the_mac_the_neighbour_table_shows) {
  in_child(true, []() -> std::string {
    two_namespaces network;
    if (!network.failure().empty()) return network.failure();
    const ip::address peer("192.0.2.2");

    // Two requests at once go to the network each on their own and agree.
    std::optional<reply> first, second;
    CHILD_EXPECT(!start(peer, first));
    CHILD_EXPECT(!start(peer, second));
    CHILD_EXPECT(pump_until([&] { return first && second; }));
    CHILD_EXPECT(first->status == error_t::ok);
    CHILD_EXPECT(second->status == error_t::ok);
    CHILD_EXPECT(first->mac.to_string(':') == peer_mac);
    CHILD_EXPECT(second->mac.bytes() == first->mac.bytes());

    const auto table = run({"ip", "neigh", "show", "192.0.2.2", "dev", "k0"});
    CHILD_EXPECT(table.has_value());
    if (word_after(*table, "lladdr") != first->mac.to_string(':')) return "ip neigh shows: " + *table;

    // The machine's own address on the link is still answered from the description.
    std::string failure;
    const auto own = resolve_now(ip::address("192.0.2.1"), failure);
    CHILD_EXPECT(failure.empty());
    CHILD_EXPECT(own->status == error_t::ok);
    CHILD_EXPECT(!is_zero(own->mac));
    CHILD_EXPECT(own->mac.bytes() != first->mac.bytes());
    return {};
  });
}

TEST(arp, hosts_that_cannot_answer_end_with_an_internal_error) {
  in_child(true, []() -> std::string {
    two_namespaces network;
    if (!network.failure().empty()) return network.failure();
    log_capture log;
    const struct {
      const char* target;
      const char* why;
    } cases[] = {
        {"192.0.2.77", "on the link but silent: the system gives up after its own retries"},
        {"203.0.113.5", "behind a router: never in the neighbour table"},
        {"198.51.100.1", "no route at all"},
    };
    for (const auto& c : cases) {
      std::string failure;
      const auto got = resolve_now(ip::address(c.target), failure);
      if (!failure.empty()) return std::string(c.target) + ": " + failure;
      if (got->status != error_t::internal_error || !is_zero(got->mac)) {
        return std::string(c.target) + " was answered (" + c.why + ")";
      }
      bool logged = false;
      for (const auto& line : log.errors()) logged = logged || line.find(c.target) != std::string::npos;
      if (!logged) return std::string(c.target) + ": no error logged";
    }
    return {};
  });
}

}  // namespace
