// The repeater's public DNS check, in-process: in a forked child with a network and mount namespace
// of its own whose /etc/resolv.conf names only repeater_dns_check_responder.py on 127.0.0.1, so
// that the system resolver the check uses asks that responder and nothing else. The responder's
// mode decides each answer; its query log shows what left the repeater.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_support.h"
#include "kavrone/application.h"
#include "kavrone/ip.h"
#include "kavrone/log.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "repeater/repeater.h"
#include "repeater_stage.h"

namespace {

using kavrone::error_t;
using kavrone::test::in_child;
using kavrone::test::pump_until;

const std::string domain = "check.example";
const std::string next_check = "next DNS check in ";
const std::string starting = "starting dns resolution check for ";

// The responder of this child's namespace, stopped with the child's body.
class responder {
public:
  responder() = default;
  responder(const responder&) = delete;
  responder& operator=(const responder&) = delete;
  ~responder() {
    if (peer_.pid <= 0) return;
    ::kill(peer_.pid, SIGTERM);
    kavrone::test::wait_status(peer_.pid);
    ::close(peer_.output);
  }

  // Gives this child a mount namespace whose /etc/resolv.conf names the responder alone, and starts
  // the responder in `mode`. Empty when all went well, else what failed.
  std::string start(const std::string& mode) {
    if (!kavrone::test::loopback_up()) return "no loopback";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "no mount namespace";
    std::ofstream(folder_.path() + "/resolv.conf") << "nameserver 127.0.0.1\noptions attempts:1 timeout:5\n";
    if (::mount((folder_.path() + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      return "resolv.conf not mounted";
    set_mode(mode);
    peer_ =
        kavrone::test::spawn({"/usr/bin/python3", SERVER_TEST_DIR "/repeater_dns_check_responder.py", folder_.path()});
    std::string said;
    char c = 0;
    while (said.find("READY\n") == std::string::npos && ::read(peer_.output, &c, 1) == 1) said += c;
    return said.find("READY\n") == std::string::npos ? "the responder did not start: " + said : "";
  }

  void set_mode(const std::string& mode) const { std::ofstream(folder_.path() + "/mode") << mode << "\n"; }

  // The questions asked so far, "TYPE name" each.
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    std::ifstream in(folder_.path() + "/queries");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

private:
  kavrone::test::temp_dir folder_{"olvane-repeater-dns-"};
  kavrone::test::spawned peer_;
};

// A repeater with the public domain `public_domain` (the state folder is the child's for good).
server::repeater* start_repeater(const std::string& public_domain) {
  static kavrone::test::temp_dir state("olvane-repeater-dns-state-");
  ::setenv("STATE_DIRECTORY", state.path().c_str(), 1);
  server::test::use_scenario_keys("repeater-dns-check");
  ::setenv("OLVANE_PUBLIC_DOMAIN", public_domain.c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  std::vector<const char*> argv = {"olvaned", "--repeater", "--log-throttle", "0"};
  if (!kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data())) return nullptr;
  auto* r = new server::repeater();
  return r->construction_status() == error_t::ok ? r : nullptr;
}

// What reflection answers a client that reached the repeater at 10.0.2.1:9630: the URI, or
// "-<code>" on a failure.
std::string reflected(server::repeater& r) {
  std::string out = "not answered";
  r.reflect_secure_resource(kavrone::ip::endpoint(kavrone::ip::address("10.0.2.1"), 9630),
                            [&](error_t code, const kavrone::uri& uri) {
                              out = code == error_t::ok ? uri.to_string() : std::to_string(static_cast<int>(code));
                            });
  return out;
}

const std::string reflected_uri = "wss://10-0-2-1." + domain + ":9630/msgpackrpc";

bool ends_with(const std::string& line, const std::string& tail) {
  return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// Waits for the `n`th "next DNS check" line. The check's lines that lead to it, from its start (the
// daemon's own lines in between left out).
std::vector<std::string> check_ended(const kavrone::test::log_capture& capture, std::size_t n) {
  if (!pump_until([&] { return count_containing(capture.texts(), next_check) >= n; })) return {};
  std::vector<std::string> lines;
  for (auto& l : capture.texts()) {
    if (l.find("dns resolution check") != std::string::npos || l.find("DNS rebinding") != std::string::npos ||
        l.find(next_check) != std::string::npos)
      lines.push_back(std::move(l));
  }
  std::size_t ends = 0, at = 0, from = 0;
  for (; at < lines.size(); ++at) {
    if (lines[at].find(starting) != std::string::npos) from = at;
    if (lines[at].find(next_check) != std::string::npos && ++ends == n) break;
  }
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(at) + 1};
}

// Each check's outcome as the responder answers, through the repeating check with the delays
// shortened by their settings (success 2 s, retry 1 s, so that the line tells which was chosen).
// Each row switches the mode once the previous check has ended and its next one is still waiting on
// its timer. A resolver error keeps the last result, whichever it was.
TEST(RepeaterDnsCheck, EachAnswerSetsTheFlagAndTheNextDelay) {
  in_child(true, []() -> std::string {
    responder dns;
    if (auto failed = dns.start("right"); !failed.empty()) return failed;
    kavrone::test::log_capture capture(kavrone::log::info);
    ::setenv("OLVANE_PUBLIC_DNS_CHECK_PERIOD_S", "2", 1);
    ::setenv("OLVANE_PUBLIC_DNS_RETRY_S", "1", 1);
    server::repeater* r = start_repeater(domain);
    if (r == nullptr) return "the repeater did not construct";

    struct row {
      std::string mode;
      std::string outcome;  // the line that follows the start of the check
      bool working;
      std::string delay;
    };
    const std::string rebinding = "detected DNS rebinding attack prevention while resolving name ";
    const std::string failed = "dns resolution check failed with error (";
    const row rows[] = {
        {"right", " succeeded", true, "2"}, {"nxdomain", failed, true, "1"}, {"wrong", rebinding, false, "1"},
        {"servfail", failed, false, "1"},   {"two", rebinding, false, "1"},  {"right", " succeeded", true, "2"},
    };
    std::set<std::string> names;
    std::size_t n = 0;
    for (const auto& [mode, outcome, working, delay] : rows) {
      dns.set_mode(mode);
      const auto lines = check_ended(capture, ++n);
      const std::string at = "check " + std::to_string(n) + " (" + mode + "): ";
      if (lines.size() != 3) return at + std::to_string(lines.size()) + " lines";
      const std::string name = lines[0].substr(lines[0].find(starting) + starting.size());
      // Four fresh bytes under the domain, and asked under that very name.
      unsigned b[4];
      char tail[64] = {};
      if (std::sscanf(name.c_str(), "%u-%u-%u-%u.%63s", &b[0], &b[1], &b[2], &b[3], tail) != 5 || tail != domain ||
          b[0] > 255 || b[1] > 255 || b[2] > 255 || b[3] > 255)
        return at + "name " + name;
      if (!names.insert(name).second) return at + "the bytes of an earlier check again: " + name;
      if (count_containing(dns.queries(), "A " + name + ".") == 0) return at + name + " never asked";
      if (lines[1].find(outcome) == std::string::npos) return at + lines[1];
      if (outcome == rebinding && !ends_with(lines[1], rebinding + name + (mode == "two" ? " (2)" : " (1)")))
        return at + lines[1];
      if (!ends_with(lines[2], next_check + delay + " seconds")) return at + lines[2];
      if (r->dns_reflector_working() != working) return at + "flag " + std::to_string(r->dns_reflector_working());
      const std::string reflection = reflected(*r);
      if (reflection != (working ? reflected_uri : "-32014")) return at + "reflected " + reflection;
    }
    const auto warnings = capture.texts(kavrone::log::warning);
    const auto errors = capture.texts(kavrone::log::error);
    CHILD_EXPECT(count_containing(warnings, rebinding) == 2);
    CHILD_EXPECT(count_containing(errors, failed) == 2);
    return "";
  });
}

// Unset, the delays are a day after a success and 30 s after a failure or a resolver error.
TEST(RepeaterDnsCheck, DefaultDelaysAreADayAndThirtySeconds) {
  in_child(true, []() -> std::string {
    responder dns;
    if (auto failed = dns.start("right"); !failed.empty()) return failed;
    kavrone::test::log_capture capture(kavrone::log::info);
    ::unsetenv("OLVANE_PUBLIC_DNS_CHECK_PERIOD_S");
    ::unsetenv("OLVANE_PUBLIC_DNS_RETRY_S");
    server::repeater* r = start_repeater(domain);
    if (r == nullptr) return "the repeater did not construct";
    const std::pair<const char*, const char*> rows[] = {
        {"right", "86400"}, {"wrong", "30"}, {"servfail", "30"}, {"right", "86400"}};
    std::size_t n = 0;
    for (const auto& [mode, delay] : rows) {
      // The constructor ran the first check; the others are started here.
      dns.set_mode(mode);
      if (n != 0) r->check_dns();
      const auto lines = check_ended(capture, ++n);
      if (lines.empty() || !ends_with(lines.back(), next_check + delay + " seconds"))
        return std::string(mode) + ": " + (lines.empty() ? "no end" : lines.back());
    }
    CHILD_EXPECT(r->dns_reflector_working());
    return "";
  });
}

// Without a public domain no query leaves the repeater (the responder hears only the test's own
// name, asked afterwards) and there is nothing to reflect.
TEST(RepeaterDnsCheck, WithoutAPublicDomainNothingIsAsked) {
  in_child(true, []() -> std::string {
    responder dns;
    if (auto failed = dns.start("right"); !failed.empty()) return failed;
    kavrone::test::log_capture capture(kavrone::log::info);
    server::repeater* r = start_repeater("");
    if (r == nullptr) return "the repeater did not construct";
    CHILD_EXPECT(capture.contains("no public domain: the public DNS check is off", kavrone::log::info));
    CHILD_EXPECT(!r->dns_reflector_working());
    CHILD_EXPECT(reflected(*r) == "-32014");

    bool rejected = false;
    r->is_public_dns_reflector_working().then([](bool&&) {},
                                              [&](std::error_code ec) { rejected = ec == error_t::not_configured; });
    CHILD_EXPECT(rejected);

    // The responder answers in order: whatever the repeater had asked comes before this. It asks
    // other names (the master's) through the same resolver, but none of the check's form.
    bool settled = false;
    kavrone::ip::address::resolve("1-2-3-4.sentinel.example.")
        .then([&](std::vector<kavrone::ip::address>&&) { settled = true; }, [&](std::error_code) { settled = true; });
    if (!pump_until([&] { return settled; })) return "the sentinel was not answered";
    const auto asked = dns.queries();
    if (count_containing(asked, "sentinel.example.") == 0) return "the sentinel never reached the responder";
    for (const auto& q : asked) {
      unsigned b[4];
      const std::string name = q.substr(q.find(' ') + 1);
      if (std::sscanf(name.c_str(), "%u-%u-%u-%u.", &b[0], &b[1], &b[2], &b[3]) == 4 &&
          name.find("sentinel.example.") == std::string::npos)
        return "asked " + q;
    }
    CHILD_EXPECT(count_containing(capture.texts(), starting) == 0);
    return "";
  });
}

}  // namespace
