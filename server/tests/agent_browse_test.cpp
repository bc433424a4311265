// The agent's browsing of its local link, driven as the discovery layer drives it: the
// type-enumeration callback (proposals of meta services) and the callbacks of the browses
// that enabled meta services start (arrivals and removals), with the service change handlers
// that start and stop those browses and keep printer TXT records current.
//
// The fixture is an in-process agent whose master is a conductor of this process: each write
// is answered and stored in the agent's database as a synchronisation would store it, so the
// change events follow. Browses go to a stand-in discovery layer that hands the test their
// callbacks, MAC look-ups to a stand-in ARP resolver: nothing leaves the machine. The agent
// opens its listeners on every interface, so each case runs in a network namespace of its
// own (the test runs itself again there).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "kavrone/application.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "libolvane/service.h"
#include "log_capture.h"
#include "loop_support.h"
#include "namespace_rerun.h"
#include "peer_process.h"
#include "../../libolvane/tests/storing_conductor.h"
#include "browse_stand_ins.h"

namespace {

using kavrone::error_t;
using event_t = dns::discovery::browse_event;
using kavrone::test::loop;
using kavrone::test::pump_until;

constexpr std::int32_t offline = -32019;

using server::test::fake_arp;
using server::test::fake_discovery;

kavrone::mac::address mac(std::uint8_t last) {
  const std::uint8_t bytes[6] = {0x02, 0x42, 0x0a, 0x00, 0x00, last};
  return kavrone::mac::address(bytes, 6);
}

kavrone::buffer bytes(const std::string& text) {
  return kavrone::buffer(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), text.size());
}

std::vector<kavrone::ip::address> addresses(std::initializer_list<const char*> texts) {
  std::vector<kavrone::ip::address> out;
  for (const char* t : texts) out.emplace_back(t);
  return out;
}

// --- the stage ------------------------------------------------------------------------------

const dns::dname widget("_widget._tcp.");

class stage {
public:
  // Empty when the agent is ready, with its own service and the type enumeration running.
  // `state`: the agent's data folder, which the outer test makes and removes.
  std::string start(const std::string& state) {
    ::setenv("STATE_DIRECTORY", state.c_str(), 1);
    ::setenv("OLVANE_BEACON_TOOL", (state + "/missing").c_str(), 1);
    // Nothing of the agent's may reach the machine's Avahi.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    olvane::conductor::bind(&master, olvane::master_service_type(), 9629);
    std::vector<const char*> argv = {"olvaned", "--agent", "--log-throttle", "0", "--log-markers", "server.agent"};
    if (!kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()))
      return "the command line does not parse";
    // Never destroyed: the process ends with it, as olvaned's does.
    agent_ = new server::agent();
    if (agent_->construction_status() != error_t::ok) return "the agent was not constructed";
    agent_->use_discovery(&discovery);
    agent_->use_arp(&arp);
    // The master's own meta services, which the rule engine needs to know the types by.
    for (const auto& type : olvane::service::internal_types()) meta(type, 0);
    meta(olvane::service::airprint_type(), offline);
    if (!pump_until([this] {
          return agent_->is_ready() && agent_->setup_runs() >= 1 && agent_->oid() != 0 &&
                 discovery.browsing(dns::service_enumeration_type);
        }))
      return "the agent did not get ready";
    settle();
    log.clear();
    return "";
  }

  server::agent& agent() { return *agent_; }
  std::uint64_t own() { return agent_->oid(); }

  // Runs what the loop holds now: change events, ARP answers, their follow-ups.
  static void settle() {
    for (int i = 0; i < 40; ++i) loop().run(kavrone::runloop::nowait);
  }

  // A service type announced on the link, as the discovery layer reports it.
  void type_seen(const std::string& type) {
    discovery.callback(dns::service_enumeration_type)(event_t::add, "", dns::dname(type), dns::dname("local"),
                                                      dns::dname(), 0, {}, kavrone::buffer());
    settle();
  }
  // An event of the browse of `type`.
  void event(const dns::dname& type, event_t e, const std::string& name, const std::string& host,
             const std::vector<kavrone::ip::address>& at, const std::string& txt = "\x03k=v",
             std::uint16_t port = 7000) {
    discovery.callback(type)(e, name, type, dns::dname("local"), dns::dname(host), port, at, bytes(txt));
    settle();
  }

  std::vector<olvane::service> of_type(const dns::dname& type) {
    std::vector<olvane::service> out;
    olvane::service::select_by_type(type, [&out](const olvane::service& s) { out.push_back(s); });
    return out;
  }
  std::optional<olvane::service> named(const std::string& name, const dns::dname& type) {
    std::optional<olvane::service> found;
    for (const auto& s : of_type(type))
      if (s.name == name) found = s;
    return found;
  }
  // A meta service as the site's administrator stores it.
  std::uint64_t meta(const dns::dname& type, std::int32_t status, std::uint64_t oid = 0) {
    olvane::service m(type.to_string(true), olvane::service::meta_service_type(), 0);
    m.oid = oid;
    m.status = status;
    const std::uint64_t stored = master.store(m.to_any());
    settle();
    return stored;
  }
  // A service of `type` as another writer stores it.
  std::uint64_t service(olvane::service s) {
    const std::uint64_t stored = master.store(s.to_any());
    settle();
    return stored;
  }
  // The ERROR lines of the agent's own code.
  std::vector<std::string> agent_errors() const {
    std::vector<std::string> out;
    for (const auto& line : log.errors())
      if (line.find("server::agent::") != std::string::npos) out.push_back(line);
    return out;
  }
  // The writes since the `from`th, each as its kind and the service's name ("update_2 Foo").
  std::vector<std::string> writes_since(std::size_t from) const {
    std::vector<std::string> out;
    for (auto w = master.writes.begin() + static_cast<std::ptrdiff_t>(from); w != master.writes.end(); ++w) {
      const auto first = w->find(' ');
      const auto second = w->find(' ', first + 1);
      out.push_back(w->substr(0, second));
    }
    return out;
  }

  olvane::test::storing_conductor master;
  fake_discovery discovery;
  fake_arp arp;
  kavrone::test::log_capture log;

private:
  server::agent* agent_ = nullptr;
};

// Runs `scenario` on a stage in a network namespace of its own: the test starts this program
// again there, filtered to the running test.
void on_stage(void (*scenario)(stage&)) {
  if (const char* state = std::getenv("OLVANE_AGENT_BROWSE_STATE")) {
    {
      static stage* s = new stage();  // outlives the agent, which is never destroyed
      const std::string failure = s->start(state);
      EXPECT_EQ(failure, "");
      if (failure.empty()) scenario(*s);
    }
    server::test::end_rerun();
  }
  const kavrone::test::temp_dir state("olvane-agent-browse-table-");
  server::test::rerun_in_network_namespace("OLVANE_AGENT_BROWSE_STATE", state.path());
}

// --- names ----------------------------------------------------------------------------------

TEST(AgentBrowse, HostNamesAndServiceTypes) {
  struct name_case {
    const char* text;
    bool mdns_host;
    bool service_type;
    bool plain;
  };
  const std::vector<name_case> cases = {
      {"blob.local", true, false, true},
      {"blob.LOCAL.", true, false, true},
      {"", false, false, false},
      {"notvalid", false, false, true},
      {"notvalid.notlocal", false, false, true},
      {"notvalid.blob.local", false, false, true},
      {"_airplay._tcp", false, true, true},
      {"_sleep-proxy._udp.", false, true, true},
      {"_x._tcp,_printer", false, true, false},
      {"_x._tcp,", false, false, false},
      {"_x._tcpx", false, false, true},
      {"_services._dns-sd._udp", false, true, true},
      {"_keepalive._dns-sd._udp", false, false, true},
      {"_a._b._tcp", false, false, true},
      {"_a b._tcp", false, true, false},
      {"_caf\xc3\xa9._tcp", false, true, false},
  };
  for (const auto& c : cases) {
    const dns::dname name(c.text);
    EXPECT_EQ(server::agent::valid_mdns_hostname(name), c.mdns_host) << c.text;
    EXPECT_EQ(server::agent::is_service_type(name), c.service_type) << c.text;
    EXPECT_EQ(server::agent::has_plain_labels(name), c.plain) << c.text;
  }
}

// --- proposals ------------------------------------------------------------------------------

TEST(AgentBrowse, Proposals) {
  on_stage([](stage& s) {
    // The master stores a meta service of each of the system's own types: this one is
    // taken out, to be proposed as the link announces it.
    for (const auto& m : s.of_type(olvane::service::meta_service_type()))
      if (m.name == "_olvane-beacon-configurator._tcp.") s.master.remove(m.oid);
    s.settle();
    const auto metas = [&s] { return s.of_type(olvane::service::meta_service_type()).size(); };
    const std::size_t before = metas();

    // The system's own types and the printer types are never proposed.
    for (const auto& type : server::agent::excluded_types()) s.type_seen(type.to_string(false));
    EXPECT_EQ(server::agent::excluded_types().size(), 15u);
    EXPECT_EQ(metas(), before);

    // One of the system's types that is no role or provider is proposed like any other,
    // disabled; the Bonjour form of the report (the type's first label as the name) reads alike.
    s.type_seen("_olvane-beacon-configurator._tcp");
    s.discovery.callback(dns::service_enumeration_type)(event_t::add, "_airplay", dns::dname("_tcp.local."),
                                                        dns::dname("."), dns::dname(), 0, {}, kavrone::buffer());
    s.settle();
    for (const char* type : {"_olvane-beacon-configurator._tcp.", "_airplay._tcp."}) {
      const auto m = s.named(type, olvane::service::meta_service_type());
      ASSERT_TRUE(m) << type;
      EXPECT_EQ(m->status, offline) << type;
      EXPECT_EQ(m->port, 0) << type;
    }
    EXPECT_EQ(metas(), before + 2);

    // Once stored, a type is not proposed again; events other than an addition, names that
    // are no service type, and labels that would reach DNS answers unsafely propose nothing.
    std::size_t writes = s.master.writes.size();
    s.type_seen("_airplay._tcp");
    s.discovery.callback(dns::service_enumeration_type)(event_t::remove, "", dns::dname("_gone._tcp"),
                                                        dns::dname("local"), dns::dname(), 0, {}, kavrone::buffer());
    for (const char* type : {"_x._tcpx", "_a._b._tcp", "_x._tcp,_printer", "_a b._tcp", "_a\"b._tcp"})
      s.type_seen(type);
    EXPECT_EQ(s.writes_since(writes), std::vector<std::string>{});

    // The same type again while its proposal is on its way proposes nothing; another type is
    // proposed at once.
    s.master.hold = true;
    s.type_seen("_widget._tcp");
    s.type_seen("_widget._tcp");
    s.type_seen("_other._tcp");
    EXPECT_EQ(s.writes_since(writes), (std::vector<std::string>{"create _widget._tcp.", "create _other._tcp."}));
    s.master.hold = false;
    s.master.release();
    s.settle();
    EXPECT_EQ(s.writes_since(writes), (std::vector<std::string>{"create _widget._tcp.", "create _other._tcp."}));
    EXPECT_TRUE(s.named("_other._tcp.", olvane::service::meta_service_type()));

    // A refused proposal leaves no trace: the next announcement proposes it again.
    s.master.refuse["_refused._tcp."] = error_t::internal_error;
    s.type_seen("_refused._tcp");
    EXPECT_TRUE(s.log.logged("create_object() for _refused._tcp._dns-meta-service._udp. failed (-32603)"));
    s.master.refuse.clear();
    writes = s.master.writes.size();
    s.type_seen("_refused._tcp");
    EXPECT_EQ(s.writes_since(writes), std::vector<std::string>{"create _refused._tcp."});
    EXPECT_TRUE(s.named("_refused._tcp.", olvane::service::meta_service_type()));
    EXPECT_EQ(server::agent::excluded_types().size(), 15u);
  });
}

// --- starting and stopping ------------------------------------------------------------------

TEST(AgentBrowse, StartAndStop) {
  on_stage([](stage& s) {
    // Both complete with 0 before they return, whatever the type.
    for (const char* type : {"_olvane-agent._tcp", "_ipp._tcp.", "_widget._tcp."}) {
      for (const bool start : {true, false}) {
        std::optional<error_t> heard;
        const auto done = [&heard](error_t e) { heard = e; };
        if (start) {
          s.agent().start_discovery(dns::dname(type), done);
        } else {
          s.agent().stop_discovery(dns::dname(type), done);
        }
        EXPECT_EQ(heard, std::optional<error_t>(error_t::ok)) << type << (start ? " start" : " stop");
      }
    }
    // An internal type is never browsed, and says nothing; printers are printer discovery's.
    s.log.clear();
    s.agent().start_discovery(dns::dname("_olvane-agent._tcp"), {});
    EXPECT_EQ(s.discovery.browses(), 1u);  // the type enumeration only
    EXPECT_FALSE(s.log.contains("starting discovery", kavrone::log::info));
    s.agent().start_discovery(olvane::service::airprint_type(), {});
    EXPECT_TRUE(s.agent().printer_discovery_set_up());
    EXPECT_FALSE(s.discovery.browsing(olvane::service::airprint_type()));
    s.agent().stop_discovery(olvane::service::airprint_type(), {});
    EXPECT_FALSE(s.agent().printer_discovery_set_up());

    // The meta service's status drives the browse of its type.
    s.arp.table["10.1.0.5"] = mac(5);
    const std::uint64_t m = s.meta(widget, offline);
    EXPECT_FALSE(s.discovery.browsing(widget));
    s.meta(widget, 0, m);
    EXPECT_TRUE(s.log.logged("starting discovery for '_widget._tcp.'", kavrone::log::info));
    ASSERT_TRUE(s.discovery.browsing(widget));
    s.event(widget, event_t::add, "Foo", "dev.local", addresses({"10.1.0.5"}));
    ASSERT_TRUE(s.named("Foo", widget));
    olvane::service others("Bar", widget, 80);
    others.agent = s.own() + 1000;
    s.service(others);
    olvane::service orphan("Baz", widget, 80);
    s.service(orphan);

    // Disabled: the browse ends and this agent's services of the type go, no one else's.
    s.meta(widget, offline, m);
    EXPECT_TRUE(s.log.logged("stopping discovery for '_widget._tcp.'", kavrone::log::info));
    EXPECT_FALSE(s.discovery.browsing(widget));
    EXPECT_FALSE(s.named("Foo", widget));
    EXPECT_TRUE(s.named("Bar", widget));
    EXPECT_TRUE(s.named("Baz", widget));

    // From one disabled status to another nothing happens; enabled again, Foo comes back.
    const std::size_t writes = s.master.writes.size();
    s.meta(widget, -32001, m);
    EXPECT_FALSE(s.discovery.browsing(widget));
    EXPECT_EQ(s.master.writes.size(), writes);
    s.meta(widget, 0, m);
    ASSERT_TRUE(s.discovery.browsing(widget));
    s.event(widget, event_t::add, "Foo", "dev.local", addresses({"10.1.0.5"}));
    EXPECT_TRUE(s.named("Foo", widget));

    // Deleting the enabled meta service stops as disabling does.
    s.master.remove(m);
    s.settle();
    EXPECT_FALSE(s.discovery.browsing(widget));
    EXPECT_FALSE(s.named("Foo", widget));
    EXPECT_EQ(s.agent_errors(), std::vector<std::string>{});
  });
}

// --- arrivals and removals ------------------------------------------------------------------

TEST(AgentBrowse, ArrivalsAreMatchedByMacThenByName) {
  on_stage([](stage& s) {
    s.meta(widget, 0);
    ASSERT_TRUE(s.discovery.browsing(widget));
    s.arp.table = {{"10.1.0.5", mac(5)}, {"10.2.0.5", mac(6)}, {"10.1.0.7", mac(7)}, {"10.1.0.8", mac(8)}};

    // A host name that is not "<label>.local" goes to the remote log only; nothing is written.
    kavrone::log::set_remote_uri("wss://collector.invalid:4312/logger");
    std::size_t writes = s.master.writes.size();
    for (const char* host : {"", "notvalid", "notvalid.notlocal", "notvalid.blob.local"}) {
      const std::size_t queued = kavrone::log::remote_queue_size();
      s.event(widget, event_t::add, "Foo", host, addresses({"10.1.0.5"}));
      EXPECT_EQ(kavrone::log::remote_queue_size(), queued + 1) << host;
    }
    EXPECT_FALSE(s.log.contains("encountered bad mdns hostname", kavrone::log::info));
    EXPECT_EQ(s.writes_since(writes), std::vector<std::string>{});
    EXPECT_TRUE(s.arp.requests.empty());

    // A new device: ARP one address after the other (IPv4 only), then one creation.
    s.arp.hold = true;
    s.event(widget, event_t::add, "Foo", "dev.local", addresses({"10.1.0.5", "fe80::5", "10.2.0.5"}));
    EXPECT_EQ(s.arp.requests, std::vector<std::string>{"10.1.0.5"});
    s.arp.release_one();
    s.settle();
    EXPECT_EQ(s.arp.requests, (std::vector<std::string>{"10.1.0.5", "10.2.0.5"}));
    EXPECT_EQ(s.writes_since(writes), std::vector<std::string>{});
    s.arp.release_one();
    s.settle();
    s.arp.hold = false;
    EXPECT_TRUE(s.log.logged("ADD: 'Foo _widget._tcp.'", kavrone::log::info));
    EXPECT_EQ(s.writes_since(writes), std::vector<std::string>{"create Foo"});
    const auto foo = s.named("Foo", widget);
    ASSERT_TRUE(foo);
    EXPECT_EQ(foo->port, 7000);
    EXPECT_EQ(foo->host.to_string(true), "dev.dnssd.olvane.");
    EXPECT_EQ(foo->agent, s.own());
    EXPECT_EQ(foo->status, 0);
    EXPECT_EQ(foo->addresses, addresses({"10.1.0.5", "fe80::5", "10.2.0.5"}));
    ASSERT_EQ(foo->mac_addresses.size(), 2u);
    EXPECT_EQ(foo->mac_addresses[0].bytes(), mac(5).bytes());
    EXPECT_EQ(foo->mac_addresses[1].bytes(), mac(6).bytes());
    EXPECT_TRUE(foo->text_record() == bytes("\x03k=v"));

    // Seen again unchanged and online: left as it is.
    writes = s.master.writes.size();
    s.event(widget, event_t::update, "Foo", "dev.local", addresses({"10.2.0.5", "fe80::5", "10.1.0.5"}));
    EXPECT_EQ(s.writes_since(writes), std::vector<std::string>{});

    struct match_case {
      const char* what;
      olvane::service stored;                  // stored first, under the name "Dev"
      std::vector<kavrone::ip::address> at;  // the arrival's addresses
      bool written;                            // update_bonjour_service wrote it
      const char* line;                        // an INFO line that ends so, or ""
    };
    const auto dev = [](std::uint64_t agent, std::vector<kavrone::mac::address> macs,
                          std::vector<kavrone::ip::address> at, std::int32_t status = 0) {
      olvane::service d("Dev", widget, 7000);
      d.host = dns::dname("dev.dnssd.olvane.");
      d.agent = agent;
      d.mac_addresses = std::move(macs);
      d.addresses = std::move(at);
      d.status = status;
      d.set_location(kavrone::machine::self().location());
      d.set_txt_record(bytes("\x03k=v"));
      return d;
    };
    const std::uint64_t other = s.own() + 1000;
    const std::vector<match_case> cases = {
        {"another agent's device, by MAC", dev(other, {mac(7)}, addresses({"10.9.9.9"})), addresses({"10.1.0.7"}),
         false, ""},
        {"own device by MAC, came back", dev(s.own(), {mac(7)}, addresses({"10.1.0.7"}), offline),
         addresses({"10.1.0.7"}), true, ""},
        {"own device by MAC, moved", dev(s.own(), {mac(7)}, addresses({"10.1.0.6"})), addresses({"10.1.0.7"}), true,
         ""},
        {"own device by MAC, unchanged", dev(s.own(), {mac(7)}, addresses({"10.1.0.7"})), addresses({"10.1.0.7"}),
         false, ""},
        {"no one's device by MAC with a zero MAC", dev(0, {kavrone::mac::address(), mac(7)}, addresses({"10.1.0.7"})),
         addresses({"10.1.0.7"}), true, ""},
        {"own device by name, without MAC", dev(s.own(), {}, addresses({"10.1.0.7"})), addresses({"10.1.0.7"}), true,
         ""},
        {"own device by name, unchanged (no MAC resolved)", dev(s.own(), {}, addresses({"10.1.0.99"})),
         addresses({"10.1.0.99"}), false, "not updating because no changes were detected for Dev._widget._tcp."},
        {"another agent's device by name", dev(other, {}, addresses({"10.1.0.99"})), addresses({"10.1.0.99"}), false,
         ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      s.log.clear();
      const std::uint64_t oid = s.service(c.stored);
      writes = s.master.writes.size();
      s.event(widget, event_t::add, "Dev", "dev.local", c.at);
      EXPECT_EQ(s.writes_since(writes), c.written ? std::vector<std::string>{"update_2 Dev"} : std::vector<std::string>{});
      const auto now = s.master.stored(oid);
      ASSERT_TRUE(now);
      if (c.written) {
        EXPECT_EQ(now->status, 0);
        EXPECT_EQ(now->agent, s.own());
        EXPECT_EQ(now->addresses, c.at);
      }
      if (c.stored.agent == other)
        EXPECT_TRUE(s.log.logged("ignoring Dev._widget._tcp. because it's being managed by agent " +
                                     std::to_string(other),
                                 kavrone::log::info));
      if (*c.line) EXPECT_TRUE(s.log.logged(c.line, kavrone::log::info));
      s.master.remove(oid);
      s.settle();
    }
    EXPECT_TRUE(s.log.logged("unable to get mac address for service at 10.1.0.99"));

    // Names are matched as they are: "%" and "_" are instances of their own.
    writes = s.master.writes.size();
    s.event(widget, event_t::add, "%", "pct.local", addresses({"10.1.0.98"}));
    s.event(widget, event_t::add, "_", "under.local", addresses({"10.1.0.97"}));
    EXPECT_EQ(s.writes_since(writes), (std::vector<std::string>{"create %", "create _"}));
    EXPECT_TRUE(s.named("%", widget) && s.named("_", widget) && s.named("Foo", widget));
  });
}

TEST(AgentBrowse, RemovalsAndSecondSightings) {
  on_stage([](stage& s) {
    s.meta(widget, 0);
    s.arp.table = {{"10.1.0.5", mac(5)}, {"10.1.0.6", mac(16)}, {"10.2.0.6", mac(17)}};
    s.event(widget, event_t::add, "Foo", "dev.local", addresses({"10.1.0.5"}));
    const auto foo = s.named("Foo", widget);
    ASSERT_TRUE(foo);

    // Gone from the link: offline, through a write of the status alone; a second removal
    // changes nothing and is no error.
    std::size_t writes = s.master.writes.size();
    s.event(widget, event_t::remove, "Foo", "", {});
    EXPECT_TRUE(s.log.logged("REMOVE: 'Foo _widget._tcp.'", kavrone::log::info));
    EXPECT_TRUE(s.log.logged("updating service Foo...", kavrone::log::info));
    EXPECT_EQ(s.master.stored(foo->oid)->status, offline);
    s.event(widget, event_t::remove, "Foo", "", {});
    EXPECT_EQ(s.writes_since(writes), (std::vector<std::string>{"update_2 Foo", "update_2 Foo"}));
    for (auto w = s.master.writes.begin() + static_cast<std::ptrdiff_t>(writes); w != s.master.writes.end(); ++w)
      EXPECT_TRUE(w->find(R"("key":"status")") != std::string::npos && w->find("-32019") != std::string::npos &&
                  w->find(R"("name")") == std::string::npos)
          << *w;
    // Back on the link: in service again.
    s.event(widget, event_t::add, "Foo", "dev.local", addresses({"10.1.0.5"}));
    EXPECT_EQ(s.master.stored(foo->oid)->status, 0);

    // Seen on one link with new addresses while it leaves the other: the removal comes before
    // the ARP answer of the arrival, and it is the last word (the arrival writes nothing).
    s.arp.hold = true;
    writes = s.master.writes.size();
    s.event(widget, event_t::update, "Foo", "dev.local", addresses({"10.1.0.5", "fe80::9"}));
    s.event(widget, event_t::remove, "Foo", "", {});
    s.arp.release_one();
    s.settle();
    s.arp.hold = false;
    EXPECT_EQ(s.writes_since(writes), std::vector<std::string>{"update_2 Foo"});
    EXPECT_EQ(s.master.stored(foo->oid)->status, offline);
    s.event(widget, event_t::add, "Foo", "dev.local", addresses({"10.1.0.5"}));
    EXPECT_EQ(s.master.stored(foo->oid)->status, 0);

    // Removals of what is not this agent's.
    olvane::service theirs("Theirs", widget, 80);
    theirs.agent = s.own() + 1000;
    s.service(theirs);
    writes = s.master.writes.size();
    s.event(widget, event_t::remove, "Theirs", "", {});
    s.event(widget, event_t::remove, "Nope", "", {});
    EXPECT_EQ(s.writes_since(writes), std::vector<std::string>{});
    EXPECT_TRUE(s.log.logged("got a remove event for service 'Nope._widget._tcp.' that we don't know about"));

    // A second sighting while the first one's creation is on its way: refused as existing,
    // then matched to the row once it is here (the other interface's addresses are new).
    s.log.clear();
    s.master.hold = true;
    writes = s.master.writes.size();
    s.event(widget, event_t::add, "Two", "two.local", addresses({"10.1.0.6"}));
    s.event(widget, event_t::update, "Two", "two.local", addresses({"10.1.0.6", "10.2.0.6"}));
    s.master.hold = false;
    s.master.release();
    s.settle();
    EXPECT_EQ(s.writes_since(writes), (std::vector<std::string>{"create Two", "create Two", "update_2 Two"}));
    const auto two = s.named("Two", widget);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->addresses, addresses({"10.1.0.6", "10.2.0.6"}));
    EXPECT_EQ(two->mac_addresses.size(), 2u);
    EXPECT_EQ(s.agent_errors(), std::vector<std::string>{});
  });
}

// Browses start before the agent's own service exists: what they report waits for it, so no
// service is stored without its agent.
TEST(AgentBrowse, EventsWaitForTheOwnService) {
  on_stage([](stage& s) {
    s.meta(widget, 0);
    const auto mine = s.of_type(olvane::service::agent_type());
    ASSERT_EQ(mine.size(), 1u);
    olvane::service self = mine.front();
    s.master.remove(self.oid);
    s.settle();
    ASSERT_EQ(s.agent().oid(), 0u);

    const std::size_t writes = s.master.writes.size();
    s.event(widget, event_t::add, "Early", "early.local", addresses({"10.1.0.44"}), "\x01x");
    s.event(widget, event_t::add, "Early", "early.local", addresses({"10.1.0.45"}), "\x01y");
    s.event(widget, event_t::add, "Gone", "gone.local", addresses({"10.1.0.46"}));
    s.event(widget, event_t::remove, "Gone", "", {});
    EXPECT_EQ(s.writes_since(writes), std::vector<std::string>{});

    self.oid = 0;
    const std::uint64_t again = s.service(self);
    ASSERT_EQ(s.agent().oid(), again);
    EXPECT_EQ(s.writes_since(writes), std::vector<std::string>{"create Early"});
    const auto early = s.named("Early", widget);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->agent, again);
    EXPECT_EQ(early->addresses, addresses({"10.1.0.45"}));
    EXPECT_FALSE(s.named("Gone", widget));
  });
}

// --- printer TXT records --------------------------------------------------------------------

TEST(AgentBrowse, PrinterTxtRecordsFollowTheirPrinters) {
  on_stage([](stage& s) {
    const auto printer = [&s](const std::string& name, std::uint64_t agent) {
      olvane::service p(name, olvane::service::airprint_type(), s.agent().port());
      p.agent = agent;
      p.addresses = addresses({"10.0.0.1"});
      server::agent::provider_printer pp;
      pp.name = name;
      pp.info = name;
      p["printer"] = pp.to_any();
      return p;
    };
    const auto with_secure = [](olvane::service p) {
      kavrone::any desc = std::as_const(p)["printer"];
      desc["secure"] = true;
      p["printer"] = desc;
      return p;
    };
    const auto txt = [](const olvane::service& p) {
      const auto& b = p.text_record();
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    };

    // This agent's printer that an administrator makes secure: its TXT record follows, in a
    // write of the TXT record alone, once.
    olvane::service mine = printer("Mine", s.own());
    server::agent::provider_printer plain(std::as_const(mine)["printer"]);
    s.agent().update_text_record(mine, plain);
    mine.oid = s.service(mine);
    EXPECT_EQ(txt(*s.master.stored(mine.oid)).find("air=username,password"), std::string::npos);
    std::size_t writes = s.master.writes.size();
    s.service(with_secure(*s.master.stored(mine.oid)));
    EXPECT_TRUE(s.log.logged("detected change to Mine", kavrone::log::info));
    const auto written = s.writes_since(writes);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], "update_2 Mine");
    const std::string& mutator = s.master.writes[writes];
    EXPECT_NE(mutator.find(R"("key":"text_record")"), std::string::npos) << mutator;
    EXPECT_EQ(mutator.find(R"("status")"), std::string::npos) << mutator;
    EXPECT_NE(txt(*s.master.stored(mine.oid)).find("air=username,password"), std::string::npos);

    // Another agent's printer is that agent's to describe.
    olvane::service theirs = printer("Theirs", s.own() + 1000);
    theirs.oid = s.service(theirs);
    writes = s.master.writes.size();
    s.service(with_secure(*s.master.stored(theirs.oid)));
    EXPECT_EQ(s.writes_since(writes), std::vector<std::string>{});
    EXPECT_EQ(s.agent_errors(), std::vector<std::string>{});
  });
}

}  // namespace
