// The agent's service writes and its beacon configurator against a real master
// (agent_stage.h). Every write is checked as it comes back to the agent by synchronisation,
// as the agent itself learns it. The beacon tool is a shell script.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/printer_txt.h"
#include "agent_stage.h"
#include "kavrone/json.h"
#include "kavrone/machine.h"
#include "libdns/txt.h"
#include "libolvane/expression.h"
#include "libolvane/service.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::pump_until;
using server::test::settle;
using server::test::write_file;
using server::test::agent_stage;
using server::test::settlement;

constexpr const char* inside_flag = "OLVANE_AGENT_SERVICES_INSIDE";

// --- waiting -----------------------------------------------------------------------------------

std::optional<olvane::service> stored(std::uint64_t oid) {
  // The lambda copies the row into a local that is returned straight after, so this relies on
  // find_by_oid calling back before it returns. No callback leaves the optional empty, which
  // callers take as "no such row here".
  std::optional<olvane::service> found;
  olvane::service::find_by_oid(oid, [&found](const olvane::service& s) { found = s; });
  return found;
}

// Waits until the agent's copy of the row satisfies `ok` (the write has come back).
template <class F>
std::optional<olvane::service> echoed(std::uint64_t oid, F ok) {
  // Each poll replaces the copy, so a timed-out wait leaves the last row seen, which may not
  // satisfy `ok`. The return line therefore tests again and gives nullopt for such a row. `ok`
  // runs once more on a row it has already accepted, so it has to give the same answer for the
  // same row.
  std::optional<olvane::service> found;
  pump_until([&] { return (found = stored(oid)) && ok(*found); }, 120s);
  return found && ok(*found) ? found : std::nullopt;
}

// Reads the same local copy of the services that the agent works from, so a write made through the
// master shows up here only after it has been synchronised back. Callers that have just written
// need to poll this with pump_until; a single call may still see the old state.
std::vector<olvane::service> on_this_machine(const dns::dname& type) {
  std::vector<olvane::service> found;
  olvane::service::for_each_of_type_on_machine(type, kavrone::machine::self(),
                                               [&found](const olvane::service& s) { found.push_back(s); });
  return found;
}

// Exact comparison without a tolerance: the places used here are constants that must pass through
// the master and back unchanged. Comparing with a default-constructed location is how the tests
// ask whether a place has been set at all.
bool same_place(const kavrone::location& a, const kavrone::location& b) {
  return a.latitude == b.latitude && a.longitude == b.longitude && a.altitude == b.altitude;
}

kavrone::location place(double latitude, double longitude, double altitude) {
  kavrone::location l;
  l.latitude = latitude;
  l.longitude = longitude;
  l.altitude = altitude;
  return l;
}

// What another writer does to the row at the master: each member set to its value.
void overwrite(server::agent& a, const olvane::service& s,
               const std::vector<std::pair<const char*, kavrone::any>>& members) {
  // One assignment per step, in the order given: {{"agent", 0}, {"status", offline}} becomes two
  // steps. The expression is made anew in each turn so that no step carries the key or value of
  // the one before it.
  kavrone::any steps = kavrone::any::array();
  for (const auto& [key, value] : members) {
    olvane::expression e;
    steps.push_back(e.key(key).assign(value));
  }
  kavrone::any mutator = kavrone::any::object();
  mutator["element"] = std::int64_t{11};
  mutator["steps"] = std::move(steps);
  // The condition is constantly true, so the change does not depend on what the row holds at the
  // moment.
  olvane::expression always;
  // Shared with the callback because the answer may arrive after pump_until has given up; a
  // reference to a local would then dangle.
  auto result = std::make_shared<std::optional<error_t>>();
  a.update_object(s.to_any(), always.constant(true), mutator,
                  [result](error_t status, const std::uint64_t&, const std::uint64_t&) { *result = status; });
  pump_until([result] { return result->has_value(); }, 120s);
  // No answer within the wait counts as a timeout and fails like a refusal. Success here means
  // that the update was accepted, not that the agent has seen it, so callers wait with echoed()
  // before they build on the new values.
  EXPECT_EQ(result->value_or(error_t::timeout), error_t::ok) << "overwriting " << s.name;
}

// Compares TXT records by content. The length is passed explicitly because the records are binary,
// with length bytes between the strings, and may hold zeros.
std::string bytes_of(const kavrone::buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(b.size()));
}

// Callers clear the log before the step they examine; otherwise a line from an earlier step could
// satisfy the check.
bool info_line(agent_stage& s, const std::string& text) { return s.log().contains(text, kavrone::log::info); }

// --- service writes ---------------------------------------------------------------------------

void service_writes(agent_stage& st) {
  // One row runs through the whole body: created on port 631, moved to 632, taken away from the
  // agent and claimed back twice, then given browsed values. `row` is refreshed after the steps
  // that change it and later steps start from it, so the sections cannot be reordered or run on
  // their own.
  server::agent& a = st.agent();
  const std::uint64_t own = a.oid();
  const olvane::host host = st.own_host();
  const std::string machine = kavrone::machine::self().name();
  const std::string host_name = machine + olvane::service::host_suffix();
  const dns::dname ipp_type("_ipp._tcp");
  // Three clearly different places, so that the location found on a row tells where it came from:
  // the machine at creation, another writer, or the machine at the time of an update.
  const kavrone::location first_place = place(47.37, 8.54, 408.0);
  const kavrone::location kept_place = place(-33.86, 151.21, 58.0);
  const kavrone::location machine_place = place(52.52, 13.40, 34.0);
  auto& log = st.log();

  // Creation: 0, the line, and the agent's values on the row.
  log.clear();
  olvane::service fresh("Agent Test Printer", ipp_type, 631);
  fresh.priority = 7;
  // Has to come before the creation: `fresh` has no location of its own, and the row is expected
  // to carry the machine's.
  kavrone::machine::self().set_location(first_place);
  settlement created = settle(a.create_service(fresh, host));
  EXPECT_TRUE(created.settled && !created.rejected);
  EXPECT_EQ(created.value, error_t::ok);
  // The settlement holds only a code, not the new oid, so the first lookup goes by name and type.
  // From here on the row is followed by its oid, which a second row of the same name could not
  // satisfy.
  std::optional<olvane::service> row;
  pump_until([&] { return (row = server::test::stored_service("Agent Test Printer", ipp_type)).has_value(); }, 120s);
  ASSERT_TRUE(row.has_value()) << "the created service did not come back";
  const std::uint64_t printer_oid = row->oid;
  const std::uint64_t created_logical = row->created_logical;
  EXPECT_TRUE(info_line(st, "creating Agent Test Printer._ipp._tcp. on " + host_name + "..."));
  EXPECT_TRUE(info_line(st, "created service Agent Test Printer._ipp._tcp. (" + std::to_string(printer_oid) +
                                ") on " + machine));
  // `fresh` was given neither an agent nor a host nor addresses; these checks show that
  // create_service filled them in from the agent and from the host passed to it.
  EXPECT_EQ(row->agent, own);
  EXPECT_EQ(row->host.to_string(true), host_name);
  EXPECT_EQ(row->port, 631);
  EXPECT_EQ(row->priority, 7);
  EXPECT_EQ(row->status, 0);
  EXPECT_FALSE(row->addresses.empty());
  EXPECT_TRUE(same_place(row->location(), first_place));
  EXPECT_TRUE(log.errors().empty());

  // The same name and type again: the master names the existing row, which is updated.
  log.clear();
  // Port and priority both differ from the first creation (631 and 7), so the wait for port 632
  // below cannot be met by the row as it was before.
  olvane::service again("Agent Test Printer", ipp_type, 632);
  again.priority = 9;
  settlement replaced = settle(a.create_service(again, host));
  EXPECT_TRUE(replaced.settled && !replaced.rejected);
  EXPECT_EQ(replaced.value, error_t::ok);
  EXPECT_TRUE(info_line(st, "updated service Agent Test Printer._ipp._tcp. (" + std::to_string(printer_oid) +
                                ") on " + machine));
  row = echoed(printer_oid, [](const olvane::service& s) { return s.port == 632; });
  ASSERT_TRUE(row.has_value()) << "the update of the existing row did not come back";
  EXPECT_EQ(row->priority, 9);
  EXPECT_EQ(row->agent, own);
  // It stays the row it was: not made anew.
  EXPECT_EQ(row->created_logical, created_logical);
  EXPECT_TRUE(log.errors().empty());

  // The agent keeps its printers' TXT records its own: the row as it stands once that write
  // has come back.
  row = echoed(printer_oid, [&a](const olvane::service& s) {
    // The record is recomputed on a copy and compared with the stored one. When they are equal,
    // the agent has no TXT write outstanding that could change the row underneath the next check,
    // which needs a row that stands still.
    olvane::service recomputed = s;
    a.update_text_record(recomputed, server::agent::provider_printer(s["printer"]));
    return s.port == 632 && recomputed.text_record() == s.text_record();
  });
  ASSERT_TRUE(row.has_value()) << "the printer's TXT record did not settle";

  // Equal but for the modification time: nothing to write, and no failure.
  log.clear();
  olvane::service same = *row;
  same.modified += std::chrono::hours(1);
  settlement unchanged = settle(a.update_service(same, host));
  EXPECT_TRUE(unchanged.settled && !unchanged.rejected);
  EXPECT_EQ(unchanged.value, error_t::ok);
  // The code is ok for a real write as well, so this line is what tells that nothing was written.
  EXPECT_TRUE(info_line(st, "service Agent Test Printer._ipp._tcp. (" + std::to_string(printer_oid) + ") on " +
                                machine + " was not updated, no values changed"));
  EXPECT_TRUE(log.errors().empty());

  // An update claims the row and puts it in service; the location is the machine's only when
  // the row has none.
  struct located_case {
    const char* what;
    kavrone::location written;  // by another writer before the update
    kavrone::location expected;
  };
  // The expected place follows the host handed to update_service: if that host has a location, it
  // is used, otherwise the machine's. With an unset host the second case expects 52.52, 13.40, 34.
  const kavrone::location host_place = host.location();
  const std::vector<located_case> located = {
      {"a row with a location keeps it", kept_place, kept_place},
      {"a row without one gets the machine's", kavrone::location(),
       same_place(host_place, kavrone::location()) ? machine_place : host_place},
  };
  for (const auto& c : located) {
    overwrite(a, *row, {{"agent", kavrone::any(std::uint64_t{0})},
                        {"status", kavrone::any(static_cast<std::int64_t>(error_t::offline))},
                        {"location", c.written.to_any()}});
    // The update must start from the row as the other writer left it. An older copy would still
    // show the agent as owner and status 0, and the wait after the update could then be met by the
    // row from before the overwrite.
    std::optional<olvane::service> foreign = echoed(printer_oid, [&c](const olvane::service& s) {
      return s.agent == 0 && s.status == static_cast<std::int32_t>(error_t::offline) &&
             same_place(s.location(), c.written);
    });
    ASSERT_TRUE(foreign.has_value()) << c.what << ": the other writer's change did not come back";
    // Set in both cases, so the first one also shows that a machine location at hand does not
    // displace the one on the row.
    kavrone::machine::self().set_location(machine_place);
    settlement claimed = settle(a.update_service(*foreign, host));
    EXPECT_EQ(claimed.value, error_t::ok) << c.what;
    row = echoed(printer_oid, [own](const olvane::service& s) { return s.agent == own && s.status == 0; });
    ASSERT_TRUE(row.has_value()) << c.what << ": the update did not come back";
    EXPECT_TRUE(same_place(row->location(), c.expected))
        << c.what << ": " << kavrone::json::deflate(row->location().to_any());
  }

  // Failures resolve with the master's code after their ERROR line.
  log.clear();
  // The oid is given outright and belongs to no row at the master. The failure arrives as the
  // settled value and not as a rejection, so callers of update_service and create_service have to
  // look at the code.
  olvane::service ghost(987654321, "Ghost", ipp_type, 631);
  settlement missing = settle(a.update_service(ghost, host));
  EXPECT_TRUE(missing.settled && !missing.rejected);
  EXPECT_EQ(missing.value, error_t::not_exist);
  EXPECT_TRUE(log.contains("unable to update Ghost._ipp._tcp. on host " + host_name + " ("));
  olvane::service nameless("", ipp_type, 631);
  settlement refused = settle(a.create_service(nameless, host));
  EXPECT_TRUE(refused.settled && !refused.rejected);
  // Only failure is required here; which code the master picks for an empty name is left open.
  EXPECT_NE(refused.value, error_t::ok);
  EXPECT_TRUE(log.contains("unable to create ._ipp._tcp. on host " + host_name));

  // What browsing learned replaces addresses, TXT record, priority and weight and puts the
  // row in service; its name, host and port stay.
  overwrite(a, *row, {{"status", kavrone::any(static_cast<std::int64_t>(error_t::offline))}});
  // The row was in service after the last update, so it is first taken offline; otherwise the
  // return to status 0 could not be seen.
  constexpr auto offline_status = static_cast<std::int32_t>(error_t::offline);
  std::optional<olvane::service> offline =
      echoed(printer_oid, [](const olvane::service& s) { return s.status == offline_status; });
  ASSERT_TRUE(offline.has_value());
  // Name, host and port differ from the row's on purpose: had any of them been copied over, the
  // checks at the end of this section would find "Browsed Printer", elsewhere.local. or 1234.
  olvane::service browsed("Browsed Printer", ipp_type, 1234);
  browsed.host = dns::dname("elsewhere.local.");
  browsed.addresses = {kavrone::ip::address("10.9.8.7"), kavrone::ip::address("fd00::7")};
  const std::uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
  browsed.mac_addresses = {kavrone::mac::address(mac, 6)};
  browsed.priority = 3;
  browsed.weight = 4;
  browsed.set_txt_record(dns::make_txt_record({"rp=ipp/print", "note=hall"}));
  log.clear();
  a.update_bonjour_service(*offline, browsed);
  // update_bonjour_service is given no callback and its result is not used, so the row itself is
  // the sign of completion. It goes from offline and priority 9 to status 0 and priority 3.
  row = echoed(printer_oid, [](const olvane::service& s) { return s.status == 0 && s.priority == 3; });
  ASSERT_TRUE(row.has_value()) << "the browsed values did not come back";
  EXPECT_TRUE(info_line(st, "updating service Browsed Printer..."));
  EXPECT_EQ(row->addresses, browsed.addresses);
  ASSERT_EQ(row->mac_addresses.size(), 1u);
  EXPECT_EQ(row->mac_addresses[0].bytes(), browsed.mac_addresses[0].bytes());
  EXPECT_EQ(row->weight, 4);
  EXPECT_EQ(bytes_of(row->text_record()), bytes_of(browsed.text_record()));
  EXPECT_EQ(row->agent, own);
  EXPECT_EQ(row->name, "Agent Test Printer");
  EXPECT_EQ(row->host.to_string(true), host_name);
  EXPECT_EQ(row->port, 632);
  EXPECT_TRUE(log.errors().empty());
  // A refusal is only logged.
  a.update_bonjour_service(ghost, browsed);
  // With no row to wait for, the log line is the only sign that the refusal has arrived.
  EXPECT_TRUE(pump_until([&] { return log.contains("unable to update service ("); }, 120s));

  // The agent's own TXT record call: its port in the URI, and no address leaves it alone.
  log.clear();
  ipp::printer printer;
  olvane::service with_address = *row;
  a.update_text_record(with_address, printer);
  EXPECT_EQ(bytes_of(with_address.text_record()),
            bytes_of(printer.txt_record(server::printer_uri(*row, a.port()))));
  // The row's own port is 632, yet the URI carries the port the agent listens on.
  EXPECT_EQ(server::printer_uri(*row, a.port()).port, 9631);
  olvane::service without = *row;
  without.addresses.clear();
  a.update_text_record(without, printer);
  EXPECT_TRUE(log.logged("service Agent Test Printer has no addresses"));
  EXPECT_EQ(bytes_of(without.text_record()), bytes_of(row->text_record()));
}

TEST(AgentServices, WritesGoThroughTheMasterAndComeBack) {
  server::test::run_on_stage(inside_flag, "AgentServices.WritesGoThroughTheMasterAndComeBack", "agent-services", {},
                             service_writes);
}

// --- beacons ----------------------------------------------------------------------------------

struct discovery {
  // Kept apart from `code`, whose initial value is ok: without it, a discovery that was never
  // answered would look like one that found nothing.
  bool done = false;
  error_t code = error_t::ok;
  std::vector<olvane::beacon::device> devices;
};

discovery discover(server::agent& a) {
  // Shared with the callback, which may outlive the wait. On a timeout the caller gets a copy with
  // `done` still false and must check that first.
  auto d = std::make_shared<discovery>();
  a.discover_beacons([d](error_t code, const std::vector<olvane::beacon::device>& devices) {
    d->done = true;
    d->code = code;
    d->devices = devices;
  });
  pump_until([d] { return d->done; }, 120s);
  return *d;
}

// The JSON-RPC answer of the agent's "/rpcbridge" to `request`, as curl receives it.
kavrone::any bridge(const std::string& request) {
  kavrone::test::program_peer curl({"/usr/bin/curl", "-s", "--max-time", "120", "-H", "Content-Type: application/json",
                                    "-d", request, "http://127.0.0.1:9631/rpcbridge"},
                                   false);
  if (!curl.wait_done()) return kavrone::any();
  return kavrone::json::inflate(curl.output);
}

// Anything but the single argument "getinfo" ends with 9, so the expected ok also proves how the
// tool was called. The third device is written in two pieces and without a final newline, so
// values cannot be split by line or by read.
const std::string three_devices =
    "#!/bin/sh\n"
    "[ \"$#\" = 1 ] && [ \"$1\" = getinfo ] || exit 9\n"
    "echo '{\"name\":\"Hall\",\"model\":\"BX1\",\"version\":\"1.2\",\"uuid\":\"F7826DA6-4FA2-4E98-8024-BC5B71E0893E\","
    "\"major\":1,\"minor\":2,\"url\":\"https://beacons.example/hall\",\"tx_power\":-59}'\n"
    "echo '{\"name\":\"Desk\",\"major\":3,\"minor\":4}'\n"
    "printf '{\"name\":\"Door\"'; printf ',\"minor\":6}'\n"
    "exit 0\n";

// The tool is chosen through OLVANE_BEACON_TOOL, changed while the same agent runs. three.sh is
// set again after the table and stays in force until the last step, where the first setup_services
// call depends on it.
void beacons(agent_stage& st) {
  server::agent& a = st.agent();
  auto& log = st.log();
  const std::string three = st.files() + "/three.sh";
  write_file(three, three_devices, 0755);
  write_file(st.files() + "/array.sh", "#!/bin/sh\necho '[1]'\n", 0755);
  write_file(st.files() + "/fails.sh", "#!/bin/sh\necho '{\"name\":\"Half\"}'\nexit 3\n", 0755);

  // The tool's values, in order, with its end's code.
  struct tool_case {
    const char* what;
    std::string tool;
    error_t code;
    std::vector<std::string> names;
  };
  // The way the tool ends decides the code: exit 3 is reported as authentication_failed, and the
  // device printed before it is still delivered. A value that is not an object, such as [1],
  // yields one device with an empty name. A tool that does not exist gives internal_error and no
  // devices.
  const std::vector<tool_case> tools = {
      {"three devices", three, error_t::ok, {"Hall", "Desk", "Door"}},
      {"an array", st.files() + "/array.sh", error_t::ok, {""}},
      {"exit 3", st.files() + "/fails.sh", error_t::authentication_failed, {"Half"}},
      {"no tool", st.missing_tool(), error_t::internal_error, {}},
  };
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const tool_case& c = tools[i];
    ::setenv("OLVANE_BEACON_TOOL", c.tool.c_str(), 1);
    log.clear();
    const discovery d = discover(a);
    ASSERT_TRUE(d.done) << c.what;
    EXPECT_EQ(d.code, c.code) << c.what;
    std::vector<std::string> names;
    for (const auto& device : d.devices) names.push_back(device.name);
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_TRUE(info_line(st, "in discover_beacons")) << c.what;
    EXPECT_TRUE(info_line(st, "exit code: " + std::to_string(static_cast<std::int32_t>(c.code)))) << c.what;
    if (i == 0) {
      ASSERT_EQ(d.devices.size(), 3u);
      const olvane::beacon::device& hall = d.devices[0];
      EXPECT_EQ(hall.model, "BX1");
      EXPECT_EQ(hall.version, "1.2");
      EXPECT_EQ(hall.uuid, "F7826DA6-4FA2-4E98-8024-BC5B71E0893E");
      EXPECT_EQ(hall.major, 1u);
      EXPECT_EQ(hall.minor, 2u);
      EXPECT_EQ(hall.url.host, "beacons.example");
      EXPECT_EQ(hall.url.path, "/hall");
      EXPECT_EQ(static_cast<std::int32_t>(hall.tx_power), -59);
      EXPECT_EQ(d.devices[2].minor, 6u);
      std::size_t roots = 0;
      // One "root: " line is logged for each JSON value read, so three lines mean that the split
      // third value was taken as one.
      for (const auto& line : log.texts(kavrone::log::info)) roots += line.find("root: ") != std::string::npos ? 1 : 0;
      EXPECT_EQ(roots, 3u);
    }
    // Not just the name is empty: the whole device made from the array equals a default one.
    if (c.names == std::vector<std::string>{""}) EXPECT_TRUE(d.devices[0] == olvane::beacon::device());
  }

  // The same over "/rpcbridge", as a repeater's request would arrive; configure answers at once.
  ::setenv("OLVANE_BEACON_TOOL", three.c_str(), 1);
  const kavrone::any found = bridge(R"({"jsonrpc":"2.0","method":"/beacon/discover","params":[],"id":1})");
  EXPECT_TRUE(found["error"].is_null()) << kavrone::json::deflate(found);
  std::vector<std::string> bridged;
  // The result is an array of the method's return values, and the device list is the first of
  // them; hence the [0] before the loop.
  for (const auto& device : found["result"][0]) bridged.push_back(device["name"].to_string());
  EXPECT_EQ(bridged, (std::vector<std::string>{"Hall", "Desk", "Door"})) << kavrone::json::deflate(found);
  const kavrone::any configured =
      bridge(R"({"jsonrpc":"2.0","method":"/beacon/configure","params":[{"name":"Hall"},{}],"id":2})");
  EXPECT_EQ(configured["error"]["code"].to_int64(), static_cast<std::int64_t>(error_t::not_implemented))
      << kavrone::json::deflate(configured);

  // The configurator service: made once, updated rather than doubled, deleted when disabled.
  const dns::dname& type = server::agent::beacon_configurator_type();
  const std::string display = kavrone::machine::self().display_name();
  const std::string wanted = display + "._olvane-beacon-configurator._tcp.";
  // Nothing of this type may exist beforehand, or the single service found below would not prove
  // that this call made it.
  ASSERT_TRUE(on_this_machine(type).empty());
  log.clear();
  settlement made = settle(a.setup_configurator(type, true));
  EXPECT_TRUE(made.settled && !made.rejected);
  EXPECT_TRUE(info_line(st, "looking for " + wanted + "..."));
  EXPECT_TRUE(info_line(st, "creating " + wanted + "..."));
  std::vector<olvane::service> services;
  // The settlement does not show that the row has reached the agent's copy, so the row is awaited
  // before its fields are read.
  pump_until([&] { return !(services = on_this_machine(type)).empty(); }, 120s);
  ASSERT_EQ(services.size(), 1u);
  const olvane::service configurator = services.front();
  EXPECT_EQ(configurator.name, display);
  EXPECT_EQ(configurator.port, a.port());
  EXPECT_EQ(configurator.priority, 50);
  EXPECT_EQ(configurator.weight, 0);
  EXPECT_EQ(configurator.status, 0);
  EXPECT_EQ(configurator.agent, a.oid());

  log.clear();
  settlement second = settle(a.setup_configurator(type, true));
  EXPECT_TRUE(second.settled && !second.rejected);
  EXPECT_TRUE(info_line(st, "updating " + wanted + "..."));
  EXPECT_FALSE(info_line(st, "creating " + wanted + "..."));
  EXPECT_TRUE(info_line(st, "service " + wanted + " (" + std::to_string(configurator.oid) + ") on " +
                                kavrone::machine::self().name() + " was not updated, no values changed"));
  // No wait is needed: the log has just shown that nothing was written. The same oid below shows
  // that the service was kept and not replaced.
  services = on_this_machine(type);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services.front().oid, configurator.oid);

  log.clear();
  settlement removed = settle(a.setup_configurator(type, false));
  EXPECT_TRUE(removed.settled && !removed.rejected);
  EXPECT_TRUE(info_line(st, "deleting " + wanted + "..."));
  EXPECT_TRUE(pump_until([&] { return on_this_machine(type).empty(); }, 120s));
  EXPECT_TRUE(log.errors().empty());

  // The agent's set-up sequence: the tool present makes the service; gone, the next run deletes
  // it, and a DNS configurator service of this machine goes in any case.
  settlement dns_made = settle(a.create_service(
      olvane::service(display, server::agent::dns_configurator_type(), a.port()), st.own_host()));
  // Made directly through create_service, this stands for a leftover that setup_services has to
  // remove. It must be seen here first; otherwise the later check for an empty list could pass
  // merely because the row had not arrived yet.
  EXPECT_EQ(dns_made.value, error_t::ok);
  EXPECT_TRUE(
      pump_until([&] { return on_this_machine(server::agent::dns_configurator_type()).size() == 1; }, 120s));
  settlement with_tool = settle(a.setup_services());
  EXPECT_TRUE(with_tool.settled && !with_tool.rejected);
  EXPECT_TRUE(pump_until(
      [&] {
        // Both conditions are tested in the same poll, so the beacon service must be present at a
        // moment when the DNS one is already gone.
        return on_this_machine(type).size() == 1 && on_this_machine(server::agent::dns_configurator_type()).empty();
      },
      120s));
  ::setenv("OLVANE_BEACON_TOOL", st.missing_tool().c_str(), 1);
  // Only the environment has changed since the previous run, so the deletion awaited below comes
  // from the tool being absent.
  settlement without_tool = settle(a.setup_services());
  EXPECT_TRUE(without_tool.settled && !without_tool.rejected);
  EXPECT_TRUE(pump_until([&] { return on_this_machine(type).empty(); }, 120s));
}

TEST(AgentServices, BeaconsAndTheConfiguratorService) {
  server::test::run_on_stage(inside_flag, "AgentServices.BeaconsAndTheConfiguratorService", "agent-services", {},
                             beacons);
}

}  // namespace
