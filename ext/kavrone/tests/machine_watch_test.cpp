// The live machine description follows the kernel's address and link changes. Each test
// forks a child that moves into a network namespace of its own, so the changes it makes
// with `ip` touch no real interface. Needs root (skipped otherwise).
//
// The parent never builds machine::self() nor touches the run loop, so every child starts
// with fresh ones.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "../src/linux/kmachine_watch_linux.h"
#include "kavrone/machine.h"
#include "kavrone/notification.h"
#include "child_support.h"
#include "cups_scheduler.h"
#include "loop_support.h"

extern char** environ;

namespace {

using namespace kavrone;
using namespace kavrone::test;

constexpr const char* network_event = "machine_network_change_event";

bool run(std::vector<std::string> args, const std::string& input = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // What the tools say on success is noise here; their complaints go to stderr.
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!input.empty()) {
    if (::pipe(pipe_fds) != 0) return false;
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    ::posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  }
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (!input.empty()) {
    ::close(pipe_fds[0]);
    if (spawned == 0) {
      const ssize_t written = ::write(pipe_fds[1], input.data(), input.size());
      (void)written;
    }
    ::close(pipe_fds[1]);
  }
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct child_options {
  bool new_network = true;
};

// lo up, and a veth pair k0/k1 left down: a down link gets no IPv6 link-local address and
// no carrier changes, so the kernel speaks only when the test changes something.
std::string set_up_network() {
  for (const char* knob : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    std::ofstream(knob) << "1\n";
  }
  const std::vector<std::vector<std::string>> commands = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "k0", "type", "veth", "peer", "name", "k1"},
  };
  for (const auto& c : commands) {
    if (!run(c)) return "failed: " + c[1] + " " + c[2] + " " + c[3];
  }
  return {};
}

// Runs `body` as root in a child, by default in a network namespace of its own set up by
// set_up_network.
void in_namespace(const std::function<std::string()>& body, child_options options = {}) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  in_child(options.new_network, [&]() -> std::string {
    std::string failure = options.new_network ? set_up_network() : std::string();
    return failure.empty() ? body() : failure;
  });
}

// The events the live description publishes, read back through the value form.
struct event_log {
  explicit event_log(const char* event = network_event) {
    notification::shared().subscribe(
        notification::local_resource(), 0, event,
        [this](const any& payload) {
          events.emplace_back(payload);
          return true;
        },
        [this](scoped_operation op) { subscription = std::move(op); });
  }

  // Pumps until the latest event satisfies `holds`.
  bool wait_for(const std::function<bool(const machine&)>& holds) {
    return pump_until([&] { return !events.empty() && holds(events.back()); });
  }

  std::vector<machine> events;
  scoped_operation subscription;
};

// Events without a payload worth keeping: only their number.
struct event_counter {
  explicit event_counter(const char* event) {
    notification::shared().subscribe(
        notification::local_resource(), 0, event,
        [this](const any& payload) {
          if (payload.is_null()) ++count;
          return true;
        },
        [this](scoped_operation op) { subscription = std::move(op); });
  }
  int count = 0;
  scoped_operation subscription;
};

const machine::nif* find_address(const machine& m, const std::string& address) {
  const ip::address wanted(address);
  const auto& nifs = m.nifs();
  const auto found = std::find_if(nifs.begin(), nifs.end(), [&](const machine::nif& n) { return n.ip_address == wanted; });
  return found == nifs.end() ? nullptr : &*found;
}

bool has_link(const machine& m, const std::string& name) {
  return std::any_of(m.nifs().begin(), m.nifs().end(), [&](const machine::nif& n) { return n.name == name; });
}

TEST(machine_watch, address_and_link_changes_publish_the_refreshed_description) {
  in_namespace([]() -> std::string {
    machine& self = machine::self();
    event_log log;
    CHILD_EXPECT(find_address(self, "192.0.2.77") == nullptr);

    CHILD_EXPECT(run({"ip", "addr", "add", "192.0.2.77/24", "dev", "k0"}));
    CHILD_EXPECT(log.wait_for([](const machine& m) { return find_address(m, "192.0.2.77") != nullptr; }));
    // The payload is the description after its refresh, and the live one says the same.
    const machine::nif* added = find_address(log.events.back(), "192.0.2.77");
    CHILD_EXPECT(added->name == "k0");
    CHILD_EXPECT(added->ip_netmask == ip::address("255.255.255.0"));
    CHILD_EXPECT(added->index != 0);
    CHILD_EXPECT(find_address(self, "192.0.2.77") != nullptr);
    CHILD_EXPECT(log.events.back().name() == self.name());

    CHILD_EXPECT(run({"ip", "addr", "del", "192.0.2.77/24", "dev", "k0"}));
    CHILD_EXPECT(log.wait_for([](const machine& m) { return find_address(m, "192.0.2.77") == nullptr; }));
    CHILD_EXPECT(find_address(self, "192.0.2.77") == nullptr);

    // A link that goes away takes its addresses with it.
    CHILD_EXPECT(run({"ip", "addr", "add", "198.51.100.5/24", "dev", "k1"}));
    CHILD_EXPECT(log.wait_for([](const machine& m) { return has_link(m, "k1"); }));
    CHILD_EXPECT(run({"ip", "link", "del", "k0"}));
    CHILD_EXPECT(log.wait_for([](const machine& m) { return !has_link(m, "k0") && !has_link(m, "k1"); }));
    CHILD_EXPECT(find_address(self, "127.0.0.1") != nullptr);
    return {};
  });
}

// Ten addresses added while the loop is busy reach the socket as ten kernel messages, and
// make one event; the next change makes the next one.
TEST(machine_watch, a_burst_of_kernel_messages_makes_one_event) {
  in_namespace([]() -> std::string {
    machine::self();
    event_log log;
    std::string batch;
    for (int i = 1; i <= 10; ++i) batch += "addr add 192.0.2." + std::to_string(i) + "/24 dev k0\n";
    CHILD_EXPECT(run({"ip", "-batch", "-"}, batch));
    CHILD_EXPECT(log.wait_for([](const machine& m) { return find_address(m, "192.0.2.10") != nullptr; }));
    for (int i = 1; i <= 10; ++i) CHILD_EXPECT(find_address(log.events.back(), "192.0.2." + std::to_string(i)));
    CHILD_EXPECT(log.events.size() == 1);

    CHILD_EXPECT(run({"ip", "addr", "add", "192.0.2.200/24", "dev", "k0"}));
    CHILD_EXPECT(log.wait_for([](const machine& m) { return find_address(m, "192.0.2.200") != nullptr; }));
    CHILD_EXPECT(log.events.size() == 2);
    return {};
  });
}

// ---- the CUPS scheduler's queues

// IPP bodies and HTTP replies as a scheduler would send them.
void put_u16(std::string& out, std::size_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

std::string ipp_reply(std::uint16_t status, const std::vector<std::string>& names, bool end = true) {
  std::string out = {'\x02', '\x00'};
  put_u16(out, status);
  out += std::string("\x00\x00\x00\x07", 4);
  out += '\x01';
  for (auto [name, value] : {std::pair<std::string, std::string>{"attributes-charset", "utf-8"}}) {
    out += '\x47';
    put_u16(out, name.size());
    out += name;
    put_u16(out, value.size());
    out += value;
  }
  for (const auto& n : names) {
    out += '\x04';  // printer-attributes group
    out += '\x42';
    put_u16(out, 12);
    out += "printer-name";
    put_u16(out, n.size());
    out += n;
    out += '\x44';  // a value of another attribute
    put_u16(out, 10);
    out += "some-thing";
    put_u16(out, 3);
    out += "xyz";
  }
  if (end) out += '\x03';
  return out;
}

std::string http(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string chunked(const std::string& body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size() - 5);
  return "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n" + std::string(size) + "\r\n" +
         body.substr(0, body.size() - 5) + "\r\n5\r\n" + body.substr(body.size() - 5) + "\r\n0\r\n\r\n";
}

TEST(printer_watch, reads_the_queue_names_of_a_reply) {
  using names = std::set<std::string>;
  const std::string two = ipp_reply(0, {"office", "lab printer"});
  struct {
    const char* what;
    std::string reply;
    std::optional<names> expected;
  } const cases[] = {
      {"content-length", http(two), names{"office", "lab printer"}},
      {"chunked", chunked(two), names{"office", "lab printer"}},
      {"to the end of the connection", "HTTP/1.0 200 OK\r\n\r\n" + two, names{"office", "lab printer"}},
      {"no queue at all", http(ipp_reply(0x0406, {})), names{}},
      {"successful with no queue", http(ipp_reply(0, {})), names{}},
      {"IPP error", http(ipp_reply(0x0401, {"office"})), std::nullopt},
      {"HTTP error", http(two, "401 Unauthorized"), std::nullopt},
      {"no end tag", http(ipp_reply(0, {"office"}, false)), std::nullopt},
      {"body shorter than its length", http(two).substr(0, http(two).size() - 3), std::nullopt},
      {"value running past the end", http(two.substr(0, two.size() - 10)), std::nullopt},
      {"chunk running past the end", chunked(two).substr(0, 60), std::nullopt},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", std::nullopt},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n" + two, std::nullopt},
      {"no head end", "HTTP/1.1 200 OK\r\n", std::nullopt},
      {"not HTTP", "hello", std::nullopt},
      {"short IPP header", http("\x02\x00\x00"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kavrone::detail::parse_get_printers_reply(c.reply), c.expected) << c.what;
  }
  // The request names the operation and asks for the names only.
  const std::string request = kavrone::detail::get_printers_request(9);
  EXPECT_TRUE(request.starts_with("POST / HTTP/1.1\r\n"));
  const std::string ipp = request.substr(request.find("\r\n\r\n") + 4);
  EXPECT_EQ(ipp.substr(0, 8), std::string("\x02\x00\x40\x02\x00\x00\x00\x09", 8));
  EXPECT_NE(ipp.find("requested-attributes"), std::string::npos);
  EXPECT_EQ(ipp.back(), '\x03');
}

// lpadmin against a real cupsd: each queue added or deleted publishes one printer event from
// the live description, and the watch picks the scheduler up again after a restart.
TEST(printer_watch, follows_a_real_scheduler_across_a_restart) {
  if (::access("/usr/sbin/cupsd", X_OK) != 0) GTEST_SKIP() << "cupsd is not installed";
  in_namespace(
      []() -> std::string {
        cups_test::scheduler cups;
        CHILD_EXPECT(cups.start());
        ::setenv("CUPS_SERVER", cups.socket().c_str(), 1);
        machine::self();
        event_counter events("machine_printer_change_event");
        // The first read is the starting point, not a change.
        pump_for(std::chrono::milliseconds(100));
        CHILD_EXPECT(events.count == 0);

        CHILD_EXPECT(cups.add_queue("olvane_watch_a"));
        CHILD_EXPECT(pump_until([&] { return events.count == 1; }));
        CHILD_EXPECT(cups.delete_queue("olvane_watch_a"));
        CHILD_EXPECT(pump_until([&] { return events.count == 2; }));

        cups.stop();
        CHILD_EXPECT(cups.start());
        CHILD_EXPECT(cups.add_queue("olvane_watch_b"));
        CHILD_EXPECT(pump_until([&] { return events.count == 3; }));
        CHILD_EXPECT(cups.delete_queue("olvane_watch_b"));
        return {};
      },
      child_options{.new_network = false});
}

}  // namespace
