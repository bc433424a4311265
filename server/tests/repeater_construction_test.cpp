// The repeater as it is built, in-process: in a forked child with a network namespace of its
// own and no master, so that only construction, the start that follows the network set-up,
// the gate on secure reflection and the reactions to host events are seen. The program test
// (repeater_role_netns_test) covers the repeater between a master, an agent and a client.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_support.h"
#include "kavrone/application.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "libolvane/application.h"
#include "libolvane/host.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "repeater/repeater.h"
#include "wab/wab.h"

namespace {

using kavrone::error_t;
using kavrone::test::in_child;
using kavrone::test::pump_until;

// A repeater that notes, each time the daemon's handling asks for a network set-up, how often
// the reflector slot had run by then, and counts the set-ups that finished. Construction's own
// set-up runs the repeater's override, not this one.
class watched_repeater : public server::repeater {
public:
  using server::repeater::setup_network;
  void setup_network(const olvane::host& host, reply_t reply) override {
    slot_runs_at_setup.push_back(reflector_setups());
    server::repeater::setup_network(host, [this, reply = std::move(reply)](error_t status) {
      ++setups_finished;
      reply(status);
    });
  }
  std::vector<std::size_t> slot_runs_at_setup;
  std::size_t setups_finished = 0;
};

// A repeater under `state` with the words after "olvaned" (the application's log lines on);
// null when it did not construct. Never destroyed: the child ends with it, as the program does.
template <class R = server::repeater>
R* start_repeater(const kavrone::test::temp_dir& state, std::vector<const char*> words) {
  ::setenv("STATE_DIRECTORY", state.path().c_str(), 1);
  ::setenv("OLVANE_SITE_KEY", "repeater-construction-site-key-0123456789", 1);
  ::setenv("OLVANE_PUBLIC_DOMAIN", "reflect.example", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  words.insert(words.begin(), "olvaned");
  words.insert(words.end(), {"--log-markers", "libolvane.application,server.repeater"});
  if (!kavrone::application::parse_command_line(static_cast<int>(words.size()), words.data())) return nullptr;
  auto* r = new R();
  return r->construction_status() == error_t::ok ? r : nullptr;
}

// The index of the first line holding `part`; lines.size() when none does.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::find_if(lines.begin(), lines.end(),
                   [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
      lines.begin());
}

// The loopback stays down: no listener opens, and the start goes on all the same.
TEST(RepeaterConstruction, IsRoleTwoOnItsPortAndStartsWhenNoListenerOpens) {
  in_child(true, []() -> std::string {
    kavrone::test::log_capture capture(kavrone::log::info);
    kavrone::test::temp_dir state("olvane-repeater-construction-");
    server::repeater* r = start_repeater(state, {"--repeater"});
    if (r == nullptr) return "the repeater did not construct";
    CHILD_EXPECT(server::repeater::repeater_option().is_set());
    CHILD_EXPECT(r->type() == olvane::role::repeater);
    CHILD_EXPECT(static_cast<int>(r->type()) == 2);
    CHILD_EXPECT(r->port() == 9630);
    CHILD_EXPECT(r->binder::type() == olvane::master_service_type());
    CHILD_EXPECT(r->instance_name() == kavrone::machine::self().display_name());
    CHILD_EXPECT(r->dns_reflector_working());
    CHILD_EXPECT(!r->is_ready());

    // The code as log lines write it.
    const std::string warning = "setup_network() failed(internal error)";
    if (!pump_until([&] { return capture.logged(warning, kavrone::log::warning); }))
      return "no WARNING \"" + warning + "\"";
    // start() went on: it asked for the sync token, which waits for a master.
    const auto lines = capture.texts();
    // The daemon's failure, handed on before the wide-area listeners are tried.
    const std::string daemon_failed = "daemon::setup_network() failed (internal error)";
    CHILD_EXPECT(capture.logged(daemon_failed, kavrone::log::error));
    CHILD_EXPECT(index_of(lines, daemon_failed) < index_of(lines, warning));
    CHILD_EXPECT(index_of(lines, warning) < index_of(lines, "get..."));
    CHILD_EXPECT(index_of(lines, "get...") < lines.size());
    // Not ready: the reflectors wait for readiness.
    CHILD_EXPECT(r->reflector_setups() == 0);
    return "";
  });
}

// A repeater of a group opens no wide-area DNS-SD listener (several groups share the machine),
// and its start goes on.
TEST(RepeaterConstruction, AGroupsRepeaterOpensNoWideAreaListener) {
  in_child(true, []() -> std::string {
    if (std::system("ip link set lo up") != 0) return "no loopback";
    kavrone::test::log_capture capture(kavrone::log::info);
    kavrone::test::temp_dir state("olvane-repeater-group-");
    server::repeater* r = start_repeater(state, {"--repeater", "--group", "lab"});
    if (r == nullptr) return "the repeater did not construct";
    if (!pump_until([&] { return capture.logged("setting up wide area bonjour...", kavrone::log::info); }))
      return "no \"setting up wide area bonjour...\"";
    if (!pump_until([&] { return capture.logged("get...", kavrone::log::info); })) return "the start did not go on";
    // None at all (without --group the loopback address here would get one).
    const auto names = wab::manager::instance().listener_names();
    if (!names.empty()) return "a wide-area listener: " + names.front();
    return "";
  });
}

// While the last public DNS check failed, reflection is refused before the daemon is asked
// (which would log an ERROR for an IPv6 endpoint and answer -32602).
TEST(RepeaterConstruction, SecureReflectionIsGatedByThePublicDnsCheck) {
  in_child(true, []() -> std::string {
    kavrone::test::temp_dir state("olvane-repeater-reflect-");
    server::repeater* r = start_repeater(state, {"--repeater"});
    if (r == nullptr) return "the repeater did not construct";
    const kavrone::ip::endpoint v4(kavrone::ip::address::v4_loopback(), 9630);
    const kavrone::ip::endpoint v6(kavrone::ip::address::v6_loopback(), 9630);
    struct row {
      bool working;
      kavrone::ip::endpoint endpoint;
      error_t code;
      std::string uri;
      std::size_t errors;
    };
    const row rows[] = {
        {true, v4, error_t::ok, "wss://127-0-0-1.reflect.example:9630/msgpackrpc", 0},
        {true, v6, error_t::invalid_params, "", 1},
        {false, v4, error_t::not_configured, "", 0},
        {false, v6, error_t::not_configured, "", 0},
    };
    for (const auto& [working, endpoint, code, uri, errors] : rows) {
      kavrone::test::log_capture capture;
      r->set_dns_reflector_working(working);
      bool answered = false;
      error_t got = error_t::ok;
      kavrone::uri resource;
      r->reflect_secure_resource(endpoint, [&](error_t c, const kavrone::uri& u) {
        answered = true;
        got = c;
        resource = u;
      });
      const std::string name = std::string(working ? "working " : "failed ") + endpoint.address.to_string();
      if (!answered) return name + ": not answered at once";
      if (got != code) return name + ": code " + std::to_string(static_cast<int>(got));
      if (uri.empty() ? !(resource == kavrone::uri()) : resource.to_string() != uri)
        return name + ": uri " + resource.to_string();
      if (capture.errors().size() != errors) return name + ": " + std::to_string(capture.errors().size()) + " ERRORs";
    }
    return "";
  });
}

// A host of another machine is no business of the reflectors; this machine's host runs the
// daemon's handling (its network set-up) first, then the reflector slot.
TEST(RepeaterConstruction, OnlyThisMachinesHostEventsReachTheReflectorsAfterTheDaemon) {
  in_child(true, []() -> std::string {
    if (!kavrone::test::loopback_up()) return "no loopback";
    kavrone::test::log_capture capture(kavrone::log::info);
    kavrone::test::temp_dir state("olvane-repeater-hosts-");
    auto* r = start_repeater<watched_repeater>(state, {"--repeater"});
    if (r == nullptr) return "the repeater did not construct";
    // Construction's set-up is over once the start has asked for its token.
    if (!pump_until([&] { return capture.contains("get...", kavrone::log::info); })) return "the start did not run";

    kavrone::machine other_machine;
    other_machine.set_name("another-machine");
    const olvane::host other(other_machine);
    const olvane::host own(kavrone::machine::self());
    CHILD_EXPECT(!(other == kavrone::machine::self()));

    r->host_was_created(other);
    r->host_was_updated(other, other);
    CHILD_EXPECT(r->reflector_setups() == 0);
    CHILD_EXPECT(r->slot_runs_at_setup.empty());

    r->host_was_created(own);
    CHILD_EXPECT(r->slot_runs_at_setup == std::vector<std::size_t>{0});
    CHILD_EXPECT(r->reflector_setups() == 1);
    // One set-up at a time: the next one must not wait behind this one.
    if (!pump_until([&] { return r->setups_finished == 1; })) return "the set-up did not finish";

    // Other listen addresses than before: the daemon sets the network up again, first.
    olvane::host previous = own;
    previous.set_legacy_listen_address(kavrone::ip::address("10.9.9.9"));
    r->host_was_updated(previous, own);
    CHILD_EXPECT((r->slot_runs_at_setup == std::vector<std::size_t>{0, 1}));
    CHILD_EXPECT(r->reflector_setups() == 2);
    return "";
  });
}

}  // namespace
