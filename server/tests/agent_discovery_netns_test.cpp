// Printer discovery against a real master (agent_stage.h). The print provider is a stand-in
// in agent.conf: python3 running agent_discovery_stub.py, which prints the printers of a JSON
// file the test rewrites between runs. Every outcome is read from the agent's own database
// once the write has come back by synchronisation.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent_stage.h"
#include "kavrone/json.h"
#include "kavrone/machine.h"
#include "kavrone/notification.h"
#include "libipp/printer.h"
#include "libolvane/expression.h"
#include "libolvane/service.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::pump_until;
using server::test::agent_stage;
using server::test::write_file;

constexpr const char* inside_flag = "OLVANE_AGENT_DISCOVERY_INSIDE";
constexpr std::int32_t offline = static_cast<std::int32_t>(error_t::offline);

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// --- helpers ---------------------------------------------------------------------------------

const dns::dname& printer_type() { return olvane::service::airprint_type(); }

std::optional<olvane::service> stored(const std::string& name, const dns::dname& type = printer_type()) {
  return server::test::stored_service(name, type);
}

// The row once it satisfies `ok` (a write has come back), or nothing after the deadline.
template <class F>
std::optional<olvane::service> echoed(const std::string& name, F ok) {
  std::optional<olvane::service> found;
  pump_until([&] { return (found = stored(name)) && ok(*found); }, 120s);
  return found && ok(*found) ? found : std::nullopt;
}

std::size_t print_providers() {
  std::size_t n = 0;
  olvane::service::for_each_of_type_on_machine(olvane::service::print_provider_type(), kavrone::machine::self(),
                                               [&n](const olvane::service&) { ++n; });
  return n;
}

std::size_t count_lines(agent_stage& st, const std::string& part, kavrone::log::level_t level = kavrone::log::info) {
  std::size_t n = 0;
  for (const auto& text : st.log().texts(level)) n += text.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// A request and how often its completion ran, with what.
struct request {
  int calls = 0;
  error_t code = error_t::timeout;
};

std::shared_ptr<request> ask(server::agent& a) {
  auto r = std::make_shared<request>();
  a.discover_printers([r](error_t code) {
    ++r->calls;
    r->code = code;
  });
  return r;
}

bool all_answered(const std::vector<std::shared_ptr<request>>& requests) {
  for (const auto& r : requests)
    if (r->calls == 0) return false;
  return true;
}

// One request answered: its completion's code (timeout when it did not come).
error_t discover(server::agent& a) {
  auto r = ask(a);
  pump_until([r] { return r->calls > 0; }, 180s);
  return r->code;
}

// Creates `s` at the master as another writer would, and waits until it is back here.
olvane::service plant(server::agent& a, const olvane::service& s) {
  auto status = std::make_shared<std::optional<error_t>>();
  a.create_object(s.to_any(),
                  [status](error_t e, const std::uint64_t&, const std::uint64_t&) { *status = e; });
  pump_until([status] { return status->has_value(); }, 120s);
  EXPECT_EQ(status->value_or(error_t::timeout), error_t::ok) << "planting " << s.name;
  std::optional<olvane::service> row;
  pump_until([&] { return (row = stored(s.name, s.type)).has_value(); }, 120s);
  EXPECT_TRUE(row.has_value()) << s.name << " did not come back";
  return row.value_or(s);
}

// Sets the acl of a stored row at the master, as an administrator would.
void set_acl(server::agent& a, const olvane::service& s, const std::vector<std::string>& acl) {
  kavrone::any names = kavrone::any::array();
  for (const auto& n : acl) names.push_back(n);
  olvane::expression always;
  olvane::expression mutator;
  auto status = std::make_shared<std::optional<error_t>>();
  a.update_object(s.to_any(), always.constant(true), mutator.key("acl").assign(names),
                  [status](error_t e, const std::uint64_t&, const std::uint64_t&) { *status = e; });
  pump_until([status] { return status->has_value(); }, 120s);
  EXPECT_EQ(status->value_or(error_t::timeout), error_t::ok) << "acl of " << s.name;
}

std::string acl_of(const olvane::service& s) { return kavrone::json::deflate(s.to_any()["acl"]); }
std::string tags_of(const olvane::service& s) { return kavrone::json::deflate(s.to_any()["tags"]); }

olvane::print::printer printer_of(const olvane::service& s) { return olvane::print::printer(s["printer"]); }

std::string txt_of(const olvane::service& s) {
  const kavrone::buffer& b = s.text_record();
  return std::string(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(b.size()));
}

// The stand-in provider's plan: the printers it prints (JSON texts), in order, its exit code,
// and a file it waits for before printing printer `after`.
void write_plan(agent_stage& st, const std::vector<std::string>& printers, int exit = 0, const std::string& gate = "",
                std::size_t after = 0) {
  std::string text = "{\"printers\":[";
  for (std::size_t i = 0; i < printers.size(); ++i) text += (i ? "," : "") + printers[i];
  text += "],\"exit\":" + std::to_string(exit);
  if (!gate.empty()) text += ",\"gate\":{\"file\":\"" + gate + "\",\"after\":" + std::to_string(after) + "}";
  text += "}";
  write_file(st.files() + "/plan.json", text);
}

std::string stub_definition(agent_stage& st) {
  return "{\"name\":\"Stub\",\"lookup_printers\":{\"path\":\"/usr/bin/python3\",\"args\":[\"" +
         std::string(SERVER_TEST_DIR) + "/agent_discovery_stub.py\",\"" + st.files() + "/plan.json\"]}}";
}

// agent.conf with these print definitions, applied by a set-up run.
void configure(agent_stage& st, const std::string& definitions, std::size_t providers) {
  write_file(st.agent().configuration_file(), "{\"plugins\":{\"print\":[" + definitions + "]}}");
  server::agent::promise_t p = st.agent().setup_services();
  auto settled = std::make_shared<bool>(false);
  p.then([settled](error_t&&) { *settled = true; }, [settled](std::error_code) { *settled = true; });
  EXPECT_TRUE(pump_until([settled] { return *settled; }, 120s));
  EXPECT_TRUE(pump_until([providers] { return print_providers() == providers; }, 120s))
      << "print providers: " << print_providers();
}

// A printer service as another writer leaves it.
olvane::service planted_printer(agent_stage& st, const std::string& name, const std::string& printer_name,
                                std::uint64_t agent, bool here, std::int32_t status) {
  olvane::service s(name, printer_type(), 9631);
  if (here) {
    s.update_from_host(st.own_host());
  } else {
    s.host = dns::dname("elsewhere" + olvane::service::host_suffix());
    const std::uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    s.mac_addresses = {kavrone::mac::address(mac, 6)};
    s.addresses = {kavrone::ip::address("10.0.0.99")};
  }
  s.agent = agent;
  s.status = status;
  kavrone::any p = kavrone::any::object();
  p["name"] = printer_name;
  p["info"] = name;
  s["printer"] = p;
  return s;
}

// --- providers and printers ---------------------------------------------------------------------

void providers_and_printers(agent_stage& st) {
  server::agent& a = st.agent();
  const std::uint64_t own = a.oid();
  auto& log = st.log();

  // Rows another writer left: an orphan of another machine, one of this machine (as the
  // reaper leaves them), another agent's, the catch-all queue, and one of a provider that
  // has no lookup_printers.
  const olvane::service foreign = plant(a, planted_printer(st, "Foreign Printer", "foreign", 0, false, 0));
  plant(a, planted_printer(st, "Orphan Printer", "orphan", 0, true, offline));
  const olvane::service managed = plant(a, planted_printer(st, "Managed Printer", "managed", 999, true, 0));
  const olvane::service vesper =
      plant(a, planted_printer(st, "Vesper Queue", ipp::printer::vesper_queue().name, own, true, 0));
  plant(a, planted_printer(st, "Old Printer", "old", own, true, 0));

  write_plan(st, {});
  configure(st, stub_definition(st) + ",{\"name\":\"NoLookup\",\"start_job\":{\"path\":\"/bin/true\"}}", 2);
  // The providers' creation sets discovery up here.
  ASSERT_TRUE(pump_until([&a] { return a.printer_discovery_set_up(); }, 120s));

  // First run: every kind of report.
  write_plan(st, {
                     R"({"name":"a","info":"Printer A","reasons":2048})",
                     R"({"name":"b","info":"Printer B","make_and_model":"Acme Microsoft XPS Document Writer v4"})",
                     R"({"name":"c","info":"Printer C","make_and_model":"acme microsoft xps document writer"})",
                     R"({"name":"d","info":"Printer D","provider":"Other","markers":[{"name":"Black\ttoner","type":"toner\"x","color":"#000000","level":40}]})",
                     R"({"name":"e","info":"Printer E","provider":""})",
                     R"({"name":"orphan","info":"Orphan Printer"})",
                     R"({"name":"managed","info":"Managed Printer"})",
                 });
  log.clear();
  EXPECT_EQ(discover(a), error_t::ok);
  EXPECT_EQ(count_lines(st, "starting up printer discovery for NoLookup plugin"), 0u);
  EXPECT_GE(count_lines(st, "starting up printer discovery for Stub plugin"), 1u);
  EXPECT_GE(count_lines(st, "finished printer discovery for plugin Stub (0)"), 1u);
  EXPECT_GE(count_lines(st, "ignoring Managed Printer._ipp._tcp. because it's being managed by agent 999"), 1u);

  struct created_case {
    const char* name;
    std::int32_t status;
    const char* provider;
    bool hidden;  // tagged "do not advertise"
  };
  const std::vector<created_case> created = {
      {"Printer A", offline, "Stub", false}, {"Printer B", 0, "Stub", true},   {"Printer C", 0, "Stub", false},
      {"Printer D", 0, "Other", false},      {"Printer E", 0, "Stub", false},
  };
  for (const auto& c : created) {
    const auto row = echoed(c.name, [](const olvane::service&) { return true; });
    ASSERT_TRUE(row.has_value()) << c.name << " was not created";
    EXPECT_EQ(row->status, c.status) << c.name;
    EXPECT_EQ(row->agent, own) << c.name;
    EXPECT_EQ(row->port, a.port()) << c.name;
    EXPECT_EQ(printer_of(*row).provider, c.provider) << c.name;
    EXPECT_EQ(tags_of(*row).find("do not advertise") != std::string::npos, c.hidden) << c.name << tags_of(*row);
    EXPECT_NE(txt_of(*row).find("rp=services/" + std::to_string(row->oid)), std::string::npos) << c.name;
  }
  const auto d = stored("Printer D");
  ASSERT_TRUE(d && printer_of(*d).markers.size() == 1);
  EXPECT_EQ(printer_of(*d).markers[0].name, "Black_toner");
  EXPECT_EQ(printer_of(*d).markers[0].type, "toner_x");
  // This machine's orphan is adopted; another machine's, another agent's and the catch-all
  // queue are left as they were; the printers of a provider that is not asked go offline.
  EXPECT_TRUE(echoed("Orphan Printer", [own](const olvane::service& s) { return s.agent == own && s.status == 0; }));
  EXPECT_TRUE(echoed("Old Printer", [](const olvane::service& s) { return s.status == offline; }));
  for (const olvane::service* kept : {&foreign, &managed, &vesper}) {
    const auto now = stored(kept->name);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->modified_logical, kept->modified_logical) << kept->name;
    EXPECT_EQ(now->status, 0) << kept->name;
    EXPECT_EQ(now->agent, kept->agent) << kept->name;
  }
  const std::uint64_t old_written = stored("Old Printer")->modified_logical;

  // Second run: A is back, B's info changed, C twice, the rest unchanged.
  write_plan(st, {
                     R"({"name":"a","info":"Printer A"})",
                     R"({"name":"b","info":"Printer B Renamed","make_and_model":"Acme Microsoft XPS Document Writer v4"})",
                     R"({"name":"c","info":"Printer C","make_and_model":"acme microsoft xps document writer"})",
                     R"({"name":"c","info":"Printer C","make_and_model":"acme microsoft xps document writer"})",
                     R"({"name":"d","info":"Printer D","provider":"Other","markers":[{"name":"Black\ttoner","type":"toner\"x","color":"#000000","level":40}]})",
                     R"({"name":"e","info":"Printer E","provider":""})",
                     R"({"name":"orphan","info":"Orphan Printer"})",
                 });
  log.clear();
  // A creation that fails is only logged: the completion hears the offline writes.
  EXPECT_EQ(discover(a), error_t::ok);
  // The master refuses the second "Printer C" (its UNIQUE (name, type)).
  EXPECT_EQ(count_lines(st, "create_printer(c) failed (", kavrone::log::error), 1u);
  EXPECT_EQ(count_lines(st, "not updating because no changes were detected for Printer D._ipp._tcp."), 1u);
  EXPECT_TRUE(echoed("Printer A", [](const olvane::service& s) { return s.status == 0; }));
  const auto b = echoed("Printer B", [](const olvane::service& s) { return printer_of(s).info == "Printer B Renamed"; });
  EXPECT_TRUE(b.has_value());
  EXPECT_FALSE(stored("Printer B Renamed").has_value());
  // Offline already: not written again.
  EXPECT_EQ(stored("Old Printer")->modified_logical, old_written);

  // Third run: the provider fails after reporting A; what it did not report goes offline, and
  // another agent's printer is no business of this one.
  write_plan(st, {R"({"name":"a","info":"Printer A"})"}, 3);
  log.clear();
  EXPECT_EQ(discover(a), error_t::ok);
  EXPECT_GE(count_lines(st, "finished printer discovery for plugin Stub (-32002)"), 1u);
  EXPECT_EQ(count_lines(st, "printer discovery task finished with status: 0"), 1u);
  for (const char* name : {"Printer B", "Printer C", "Printer D", "Printer E", "Orphan Printer"})
    EXPECT_TRUE(echoed(name, [](const olvane::service& s) { return s.status == offline; })) << name;
  EXPECT_EQ(stored("Printer A")->status, 0);
  EXPECT_EQ(stored("Managed Printer")->status, 0);
  EXPECT_EQ(stored("Foreign Printer")->modified_logical, foreign.modified_logical);

  // An acl set while a run is under way stays: on the printer the provider reports after it
  // (B comes back) and on the one it does not report (A goes offline).
  const std::string gate = st.files() + "/gate-acl";
  write_plan(st, {R"({"name":"b","info":"Printer B"})"}, 0, gate, 0);
  auto during = ask(a);
  ASSERT_TRUE(pump_until([&gate] { return exists(gate + ".waiting"); }, 120s));
  set_acl(a, *stored("Printer A"), {"blue"});
  set_acl(a, *stored("Printer B"), {"blue"});
  ASSERT_TRUE(echoed("Printer A", [](const olvane::service& s) { return acl_of(s) == R"(["blue"])"; }));
  ASSERT_TRUE(echoed("Printer B", [](const olvane::service& s) { return acl_of(s) == R"(["blue"])"; }));
  write_file(gate, "");
  ASSERT_TRUE(pump_until([during] { return during->calls > 0; }, 180s));
  EXPECT_EQ(during->code, error_t::ok);
  const auto a_after = echoed("Printer A", [](const olvane::service& s) { return s.status == offline; });
  ASSERT_TRUE(a_after.has_value());
  EXPECT_EQ(acl_of(*a_after), R"(["blue"])");
  const auto b_after = echoed("Printer B", [](const olvane::service& s) { return s.status == 0; });
  ASSERT_TRUE(b_after.has_value());
  EXPECT_EQ(acl_of(*b_after), R"(["blue"])");

  // One run at a time: requests during a run get one run after it, each answered once.
  const std::string gate2 = st.files() + "/gate-queue";
  write_plan(st, {R"({"name":"b","info":"Printer B"})"}, 0, gate2, 0);
  log.clear();
  auto first = ask(a);
  ASSERT_TRUE(pump_until([&gate2] { return exists(gate2 + ".waiting"); }, 120s));
  const std::size_t started = count_lines(st, "starting printer discovery...");
  std::vector<std::shared_ptr<request>> waiting = {ask(a), ask(a), ask(a)};
  EXPECT_EQ(count_lines(st, "starting printer discovery..."), started);
  write_file(gate2, "");
  waiting.push_back(first);
  ASSERT_TRUE(pump_until([&waiting] { return all_answered(waiting); }, 180s));
  EXPECT_EQ(count_lines(st, "starting printer discovery..."), started + 1);
  EXPECT_EQ(discover(a), error_t::ok);  // one more round trip: a late second answer would show
  for (const auto& r : waiting) {
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->code, error_t::ok);
  }

  // A print-provider service of this machine that someone else wrote never runs its program.
  const std::string touched = st.files() + "/touched";
  olvane::service toucher("Toucher", olvane::service::print_provider_type(), 9631);
  toucher.update_from_host(st.own_host());
  toucher["plugin"] = kavrone::json::inflate(R"({"name":"Toucher","lookup_printers":{"path":"/bin/touch","args":[")" +
                                             touched + "\"]}}");
  log.clear();
  plant(a, toucher);
  EXPECT_EQ(discover(a), error_t::ok);
  EXPECT_GE(count_lines(st, "plugin Toucher is not this agent's own", kavrone::log::error), 1u);
  EXPECT_GE(count_lines(st, "finished printer discovery for plugin Toucher (-32008)"), 1u);
  EXPECT_FALSE(exists(touched));

  // No print provider at all: everything managed here goes offline but the catch-all queue.
  configure(st, "", 0);
  log.clear();
  EXPECT_EQ(discover(a), error_t::ok);
  EXPECT_TRUE(echoed("Printer B", [](const olvane::service& s) { return s.status == offline; }));
  EXPECT_EQ(count_lines(st, "starting up printer discovery for"), 0u);
  EXPECT_EQ(stored("Vesper Queue")->status, 0);
  EXPECT_EQ(stored("Managed Printer")->status, 0);
  EXPECT_EQ(stored("Foreign Printer")->status, 0);
}

TEST(AgentDiscovery, ProvidersAndPrinters) {
  server::test::run_on_stage(inside_flag, "AgentDiscovery.ProvidersAndPrinters", "agent-discovery", {},
                             providers_and_printers);
}

// --- the timer and the spooler's event -----------------------------------------------------------

// Publishes the printer change event, then waits for a sentinel event published after it: by
// then every handler of the first has run.
void printer_change(agent_stage&) {
  auto& n = kavrone::notification::shared();
  auto seen = std::make_shared<bool>(false);
  auto handle = std::make_shared<kavrone::scoped_operation>();
  n.subscribe(
      kavrone::notification::local_resource(), 0, "agent_discovery_test_sentinel",
      [seen](const kavrone::any&) {
        *seen = true;
        return true;
      },
      [handle](kavrone::scoped_operation h) { *handle = std::move(h); });
  pump_until([handle] { return static_cast<bool>(*handle); }, 30s);
  n.publish(kavrone::notification::local_resource(), 0, 0, "machine_printer_change_event", kavrone::any());
  n.publish(kavrone::notification::local_resource(), 0, 0, "agent_discovery_test_sentinel", kavrone::any());
  pump_until([seen] { return *seen; }, 60s);
}

void timer_and_event(agent_stage& st) {
  server::agent& a = st.agent();
  auto& log = st.log();
  // The master's _ipp._tcp. meta service is enabled: the first sync set discovery up. The
  // timer's own lines are counted from none.
  a.teardown_printer_discovery();
  ASSERT_FALSE(a.printer_discovery_set_up());

  log.clear();
  a.setup_printer_discovery();
  EXPECT_EQ(count_lines(st, "setting up printer discovery timer"), 1u);
  EXPECT_EQ(count_lines(st, "scheduling printer discovery timer"), 1u);
  log.clear();
  a.setup_printer_discovery();
  EXPECT_EQ(count_lines(st, "printer discovery"), 0u);

  // The spooler's event asks for a run (the subscription may still be on its way at first).
  EXPECT_TRUE(pump_until(
      [&] {
        printer_change(st);
        return count_lines(st, "printer config has changed") > 0;
      },
      60s));
  EXPECT_TRUE(pump_until([&] { return count_lines(st, "printer discovery task finished with status: 0") > 0; }, 60s));

  // Torn down: neither the event nor a timer asks for runs.
  a.teardown_printer_discovery();
  EXPECT_FALSE(a.printer_discovery_set_up());
  log.clear();
  printer_change(st);
  EXPECT_EQ(count_lines(st, "printer config has changed"), 0u);
  EXPECT_EQ(count_lines(st, "starting printer discovery..."), 0u);

  // With a short period a run follows the last request; each request resets the timer.
  ::setenv("OLVANE_PRINTER_DISCOVERY_PERIOD_MS", "1500", 1);
  EXPECT_EQ(server::agent::printer_discovery_period_ms(), 1500u);
  a.setup_printer_discovery();
  log.clear();
  std::vector<std::shared_ptr<request>> requests = {ask(a), ask(a), ask(a)};
  EXPECT_EQ(count_lines(st, "resetting printer discovery timer"), 3u);
  ASSERT_TRUE(pump_until([&requests] { return all_answered(requests); }, 120s));
  const std::size_t runs = count_lines(st, "starting printer discovery...");
  const std::size_t resets = count_lines(st, "resetting printer discovery timer");
  EXPECT_TRUE(pump_until([&] { return count_lines(st, "starting printer discovery...") > runs; }, 120s));
  // The timer's request is one more request: it resets the timer as the others did.
  EXPECT_GT(count_lines(st, "resetting printer discovery timer"), resets);
  a.teardown_printer_discovery();
}

TEST(AgentDiscovery, TimerAndSpoolerEvent) {
  server::test::run_on_stage(inside_flag, "AgentDiscovery.TimerAndSpoolerEvent", "agent-discovery", {},
                             timer_and_event);
}

// With --demo a request is answered at once and runs nothing.
void demo(agent_stage& st) {
  server::agent& a = st.agent();
  st.log().clear();
  auto r = ask(a);
  EXPECT_EQ(r->calls, 1);
  EXPECT_EQ(r->code, error_t::ok);
  EXPECT_EQ(count_lines(st, "resetting printer discovery timer"), 1u);
  EXPECT_EQ(count_lines(st, "starting printer discovery..."), 0u);
}

TEST(AgentDiscovery, DemoAnswersAtOnce) {
  server::test::run_on_stage(inside_flag, "AgentDiscovery.DemoAnswersAtOnce", "agent-discovery", {"--demo"}, demo);
}

}  // namespace
