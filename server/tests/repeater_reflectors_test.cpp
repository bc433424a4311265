// The repeater's mDNS reflector tables, in-process, in a network namespace of the test's own:
// which interfaces get a reflector, what a rule-engine answer registers (through a stand-in for
// the mDNS responder that records every registration and its release), the host records and
// the wide-area watch. The program test (repeater_reflectors_netns_test) sees the same through
// avahi-daemon and a client's browse.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/application.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/runloop.h"
#include "kavrone/sha1.h"
#include "libolvane/application.h"
#include "libolvane/host.h"
#include "libolvane/service.h"
#include "log_capture.h"
#include "loop_support.h"
#include "namespace_rerun.h"
#include "peer_process.h"
#include "repeater/repeater.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::ip::address;
using kavrone::test::log_capture;
using kavrone::test::pump_until;
using result_list = olvane::abstract_query_service::result_list;

constexpr const char* inside_flag = "REPEATER_REFLECTORS_INSIDE";

// One registration made with the responder stand-in, and whether it is still held.
struct registration {
  bool record = false;  // an address record; else a service
  std::string name;     // the instance name, or the record's owner name
  std::string type;     // the service type, or the record type's number
  std::uint32_t index = 0;
  std::string host;
  std::uint16_t port = 0;
  std::string data;  // the TXT record, or the address bytes
  bool live = true;
};

class recording_mdns : public dns::discovery {
public:
  recording_mdns() : dns::discovery(0) {}

  std::shared_ptr<void> browse(const dns::dname&, std::uint32_t, browse_callback) override { return {}; }
  std::shared_ptr<void> resolve(const std::string&, const dns::dname&, const dns::dname&, std::uint32_t,
                                browse_callback) override {
    return {};
  }
  std::shared_ptr<void> advertise(const std::string& name, const dns::dname& type, std::uint32_t index,
                                  const dns::dname& host, std::uint16_t port, kavrone::buffer text,
                                  status_callback callback) override {
    return add({false, name, type.to_string(false), index, host.to_string(true), port, bytes(text)}, callback);
  }
  std::shared_ptr<void> register_record(const dns::dname& full_name, std::uint32_t index, std::uint16_t rrtype,
                                        std::uint16_t, kavrone::buffer rdata, std::uint32_t,
                                        status_callback callback) override {
    return add({true, full_name.to_string(true), std::to_string(rrtype), index, "", 0, bytes(rdata)}, callback);
  }

  // The registrations held now that `match`.
  template <class P>
  std::vector<registration> live(P match) const {
    std::vector<registration> out;
    for (const auto& r : all)
      if (r.live && match(r)) out.push_back(r);
    return out;
  }
  std::vector<registration> services_named(const std::string& name) const {
    return live([&](const registration& r) { return !r.record && r.name == name; });
  }
  std::vector<registration> records_of(const std::string& host) const {
    return live([&](const registration& r) { return r.record && r.name == host; });
  }

  std::vector<registration> all;
  // What the responder answers every registration with.
  error_t answer = error_t::ok;

private:
  static std::string bytes(const kavrone::buffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::shared_ptr<void> add(registration r, const status_callback& callback) {
    all.push_back(std::move(r));
    const std::size_t at = all.size() - 1;
    const error_t answer_now = answer;
    kavrone::runloop::shared().dispatch([callback, answer_now] { callback(answer_now); });
    static int dummy;
    return std::shared_ptr<void>(&dummy, [this, at](void*) { all[at].live = false; });
  }
};

// A repeater whose registrations go to the stand-in, whose standing queries the test answers
// and whose wide-area probe answers what the test says.
class reflecting_repeater : public server::repeater {
public:
  struct query {
    std::string context;
    reflector_visitor visitor;
    std::uint64_t id = 0;
  };

  dns::discovery& mdns_discovery() override { return mdns; }
  void add_reflector_query(const std::string& context, reflector_visitor visitor) override {
    queries.push_back({context, std::move(visitor), 100 + queries.size()});
  }
  void end_reflector_query(std::uint64_t id) override { ended.push_back(id); }
  void is_wide_area_configured(error_completion done) override {
    ++probes;
    done(wide_area);
  }

  // The query's answer, as the rule engine gives it.
  void answer(std::size_t query, const result_list& results, bool added) {
    queries.at(query).visitor(queries.at(query).id, results, added);
  }

  recording_mdns mdns;
  std::vector<query> queries;
  std::vector<std::uint64_t> ended;
  error_t wide_area = error_t::not_exist;
  std::size_t probes = 0;
};

kavrone::machine::nif nif(std::uint32_t index, const std::string& ip, const std::string& mask,
                          std::uint32_t flags = kavrone::machine::nif::up) {
  kavrone::machine::nif n;
  n.name = "if" + std::to_string(index);
  n.index = index;
  n.ip_address = address(ip);
  n.ip_netmask = address(mask);
  n.flags = flags;
  return n;
}

olvane::host host_with(std::vector<kavrone::machine::nif> nifs) {
  kavrone::machine m("reflector-host");
  m.set_nifs(std::move(nifs));
  return olvane::host(m);
}

std::string su(const std::string& subnet) {
  std::string key = "su=";
  for (std::size_t i = 0; i < 4; ++i) key += static_cast<char>(address(subnet).bytes()[i]);
  return key;
}

std::string sha1_name(const std::string& host) {
  kavrone::sha1 digest;
  digest.update(host);
  return digest.final() + ".local.";
}

// The repeater of one re-run, its state folder and log.
class stage {
public:
  stage() : state_("olvane-repeater-reflectors-") {
    // A link of the namespace's own, so that this machine has an interface to reflect on.
    kavrone::test::run_peer({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"});
    for (const char* end : {"d0", "d1"}) kavrone::test::run_peer({"ip", "link", "set", end, "up"});
    kavrone::test::run_peer({"ip", "addr", "add", "10.9.0.1/24", "dev", "d0"});
    ::setenv("STATE_DIRECTORY", state_.path().c_str(), 1);
    ::setenv("OLVANE_SITE_KEY", "repeater-reflectors-test-site-key-0123456789", 1);
    ::setenv("OLVANE_TOKEN_KEY", "repeater-reflectors-test-token-key", 1);
    ::setenv("OLVANE_DATABASE_KEY", "repeater-reflectors-test-database-key", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    std::vector<const char*> argv = {"olvaned", "--repeater", "--log-throttle", "0"};
    EXPECT_TRUE(kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()));
    // Never destroyed: the process ends with it, as olvaned's does.
    r = new reflecting_repeater();
    EXPECT_EQ(r->construction_status(), error_t::ok);
  }

  // A printer service of `host`, with a TXT record naming it.
  static olvane::service make(std::uint64_t oid, const std::string& name, const std::vector<std::string>& addresses,
                              const std::string& host = "blob.dnssd.olvane.", std::uint16_t port = 9631) {
    olvane::service s(oid, name, dns::dname("_ipp._tcp."), port);
    s.host = dns::dname(host);
    for (const auto& a : addresses) s.addresses.emplace_back(a);
    std::string text = "rp=services/" + std::to_string(oid);
    text.insert(text.begin(), static_cast<char>(text.size()));
    s.set_txt_record(kavrone::buffer(std::string_view(text)));
    s.created_logical = s.modified_logical = 1;
    return s;
  }
  // The same, stored locally (as synchronisation stores the master's rows).
  static olvane::service store(olvane::service s) {
    EXPECT_EQ(s.store_cache(), error_t::ok) << s.oid;
    return s;
  }

  log_capture log{kavrone::log::info};
  reflecting_repeater* r = nullptr;

private:
  kavrone::test::temp_dir state_;
};

void on_stage(void (*scenario)(stage&)) {
  if (std::getenv(inside_flag) != nullptr) {
    {
      stage s;
      if (s.r->construction_status() == error_t::ok) scenario(s);
    }
    server::test::end_rerun();
  }
  server::test::rerun_in_network_namespace(inside_flag, "1");
}

TEST(RepeaterReflectors, OnlyUsableIPv4InterfacesGetOneReflectorAndQueryEach) {
  on_stage([](stage& s) {
    using flag = kavrone::machine::nif;
    auto& r = *s.r;
    const olvane::host h = host_with({
        nif(1, "127.0.0.1", "255.0.0.0", flag::up | flag::loopback),
        nif(2, "10.0.1.3", "255.255.255.0"),
        nif(2, "10.0.7.3", "255.255.255.0"),  // a second address on the same link
        nif(3, "10.0.2.1", "255.255.255.0"),
        nif(4, "0.0.0.0", "255.255.255.0"),
        nif(5, "169.254.3.4", "255.255.0.0"),
        nif(6, "fd00::1", "ffff:ffff:ffff:ffff::"),
        nif(7, "10.0.3.1", "255.255.255.0", 0),  // down
    });
    r.setup_mdns_reflectors(h);
    EXPECT_EQ(r.mdns_reflectors_size(), 2u);
    ASSERT_EQ(r.queries.size(), 2u);
    EXPECT_EQ(r.queries[0].context, su("10.0.1.0"));
    EXPECT_EQ(r.queries[1].context, su("10.0.2.0"));
    EXPECT_TRUE(s.log.contains("setting up mDNS reflector on subnet 10.0.1.0", kavrone::log::info));
    EXPECT_TRUE(s.log.contains("setting up mDNS reflector on subnet 10.0.2.0", kavrone::log::info));
    EXPECT_FALSE(s.log.contains("setting up mDNS reflector on subnet 127.", kavrone::log::info));

    // Again with the same interfaces: nothing new, nothing torn down.
    r.answer(0, {}, true);
    r.setup_mdns_reflectors(h);
    EXPECT_EQ(r.mdns_reflectors_size(), 2u);
    EXPECT_EQ(r.queries.size(), 2u);
    EXPECT_TRUE(r.ended.empty());

    // Interface 3 gone, interface 2 on another subnet: 3 goes, 2 is made again for the new
    // subnet (its answered query ended), and a new interface 8 gets one.
    r.setup_mdns_reflectors(host_with({nif(2, "10.0.5.3", "255.255.255.0"), nif(8, "10.0.8.1", "255.255.255.0")}));
    EXPECT_TRUE(s.log.contains("tearing down mDNS reflector on interface 3", kavrone::log::info));
    EXPECT_TRUE(s.log.contains("tearing down mDNS reflector on interface 2", kavrone::log::info));
    EXPECT_EQ(r.mdns_reflectors_size(), 2u);
    ASSERT_EQ(r.queries.size(), 4u);
    EXPECT_EQ(r.queries[2].context, su("10.0.5.0"));
    EXPECT_EQ(r.queries[3].context, su("10.0.8.0"));
    EXPECT_EQ(r.ended, std::vector<std::uint64_t>{r.queries[0].id});
    // Interface 3's query had not answered when it went: its first answer ends it.
    r.answer(1, {}, true);
    EXPECT_EQ(r.ended, (std::vector<std::uint64_t>{r.queries[0].id, r.queries[1].id}));

    // Listen addresses leave out the interfaces they do not name.
    olvane::host listening = host_with({nif(2, "10.0.5.3", "255.255.255.0"), nif(8, "10.0.8.1", "255.255.255.0")});
    listening.set_listen_addresses({nif(8, "10.0.8.1", "255.255.255.0")});
    r.setup_mdns_reflectors(listening);
    EXPECT_EQ(r.mdns_reflectors_size(), 1u);

    r.teardown_mdns_reflectors();
    EXPECT_EQ(r.mdns_reflectors_size(), 0u);
  });
}

TEST(RepeaterReflectors, HostRecordsFollowTheServicesAddressesUnderOneNamePerHost) {
  on_stage([](stage& s) {
    auto& r = *s.r;
    const std::string blob = sha1_name("blob.dnssd.olvane.");
    const auto addresses = [&r](const std::string& name) {
      std::vector<std::string> out;
      for (const auto& a : r.mdns_host_addresses(dns::dname(name))) out.push_back(a.to_string());
      return out;
    };
    struct step {
      std::vector<std::string> given;
      std::vector<std::string> registered;
    };
    const std::vector<step> steps = {
        {{"192.168.1.2", "192.168.1.3", "192.168.1.4"}, {"192.168.1.2", "192.168.1.3", "192.168.1.4"}},
        {{"192.168.1.2", "192.168.1.3", "192.168.1.4", "192.168.1.5"},
         {"192.168.1.2", "192.168.1.3", "192.168.1.4", "192.168.1.5"}},
        {{"192.168.1.2", "192.168.1.3"}, {"192.168.1.2", "192.168.1.3"}},
        // Nothing a client could not reach: loopback, unspecified, a group; each address once.
        {{"127.0.0.1", "0.0.0.0", "224.0.0.251", "::1", "ff02::fb", "192.168.1.3", "192.168.1.3", "fd00::7"},
         {"192.168.1.3", "fd00::7"}},
    };
    for (const auto& st : steps) {
      const olvane::service svc = stage::make(1, "P", st.given);
      EXPECT_EQ(r.register_host_records(svc).to_string(true), blob);
      EXPECT_EQ(addresses(blob), st.registered);
      EXPECT_EQ(s.r->mdns.records_of(blob).size(), st.registered.size());
    }
    const auto records = s.r->mdns.records_of(blob);
    EXPECT_EQ(records[0].type, "1");
    EXPECT_EQ(records[0].data, std::string("\xc0\xa8\x01\x03", 4));
    EXPECT_EQ(records[1].type, "28");
    EXPECT_EQ(records[0].index, 0u);

    // Another service of the same host: the same name, no second entry in the map, and its
    // addresses join the host's without taking P's away.
    const olvane::service other = stage::make(2, "Q", {"192.168.1.9", "192.168.1.3"});
    EXPECT_EQ(r.register_host_records(other).to_string(true), blob);
    EXPECT_EQ(r.mdns_hostname_map_size(), 1u);
    EXPECT_EQ(addresses(blob), (std::vector<std::string>{"192.168.1.3", "fd00::7", "192.168.1.9"}));

    // A host with too many addresses gets the first max_host_records.
    std::vector<std::string> many;
    for (int i = 1; i <= 40; ++i) many.push_back("10.1.0." + std::to_string(i));
    const olvane::service crowded = stage::make(3, "C", many, "crowded.dnssd.olvane.");
    EXPECT_EQ(r.mdns_host_addresses(r.register_host_records(crowded)).size(), server::repeater::max_host_records);

    // The repeater's own service has the fixed name.
    olvane::service own(0, "repeater", olvane::service::repeater_type(), 9630);
    own.addresses = {address("10.9.0.1")};
    EXPECT_EQ(r.register_host_records(own).to_string(true),
              std::string(server::repeater::own_host_label) + ".local.");
  });
}

TEST(RepeaterReflectors, AllowedPrintersAreRegisteredTwicePerInterfaceUntilTheRulesWithdrawThem) {
  on_stage([](stage& s) {
    auto& r = *s.r;
    r.setup_mdns_reflectors(host_with({nif(2, "10.0.1.3", "255.255.255.0"), nif(3, "10.0.2.1", "255.255.255.0")}));
    ASSERT_EQ(r.queries.size(), 2u);
    const olvane::service p =
        stage::store(stage::make(700, "P", {"10.0.1.2", "127.0.0.1"}, "a-host.dnssd.olvane.", 9700));
    olvane::service released = stage::make(701, "R", {"10.0.1.2"}, "a-host.dnssd.olvane.");
    released["printer"] = kavrone::any::object();
    released["printer"]["release"] = true;
    stage::store(released);
    olvane::service odd = stage::make(702, "Odd", {"10.0.1.9"}, "odd.dnssd.olvane.");
    odd["printer"] = "a string, not a description";
    stage::store(odd);

    // A row that is not there (799) is skipped; R is never advertised.
    r.answer(1, {{"P", 700}, {"R", 701}, {"Odd", 702}, {"gone", 799}}, true);
    const std::string host = sha1_name("a-host.dnssd.olvane.");
    auto ps = r.mdns.services_named("P");
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[0].type, "_sub._universal._ipp._tcp");
    EXPECT_EQ(ps[1].type, "_sub._universal._ipps._tcp");
    for (const auto& reg : ps) {
      EXPECT_EQ(reg.index, 3u);
      EXPECT_EQ(reg.host, host);
      EXPECT_EQ(reg.port, 9700) << "the stored port, not the default";
      EXPECT_EQ(reg.data, std::string(reinterpret_cast<const char*>(p.text_record().data()), p.text_record().size()));
    }
    EXPECT_TRUE(r.mdns.services_named("R").empty());
    EXPECT_EQ(r.mdns.services_named("Odd").size(), 2u);
    EXPECT_EQ(r.mdns_registrations(3, 700), 2u);
    EXPECT_EQ(r.mdns_registrations(2, 700), 0u);
    EXPECT_EQ(r.mdns.records_of(host).size(), 1u) << "127.0.0.1 is not announced";
    EXPECT_TRUE(s.log.contains("query update, service P(_ipp._tcp.), add", kavrone::log::info));

    // Another printer that names P's host adds its address while it is advertised, and takes
    // only its own away when it goes.
    stage::store(stage::make(703, "Rogue", {"10.0.1.99"}, "a-host.dnssd.olvane."));
    r.answer(1, {{"Rogue", 703}}, true);
    EXPECT_EQ(r.mdns.records_of(host).size(), 2u);
    r.answer(1, {{"Rogue", 703}}, false);
    const auto left = r.mdns.records_of(host);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].data, std::string("\x0a\x00\x01\x02", 4));

    // Added again (a change the engine reports as an addition): replaced, not doubled.
    r.answer(1, {{"P", 700}}, true);
    EXPECT_EQ(r.mdns.services_named("P").size(), 2u);
    EXPECT_EQ(r.mdns_registrations(3, 700), 2u);
    r.answer(0, {{"P", 700}}, true);
    EXPECT_EQ(r.mdns.services_named("P").size(), 4u);

    // Withdrawn on one link, then on the other: the host's records go with the last.
    r.answer(1, {{"P", 700}}, false);
    EXPECT_EQ(r.mdns.services_named("P").size(), 2u);
    EXPECT_EQ(r.mdns.records_of(host).size(), 1u);
    r.answer(0, {{"P", 700}}, false);
    EXPECT_TRUE(r.mdns.services_named("P").empty());
    EXPECT_TRUE(r.mdns.records_of(host).empty());

    // A refused registration is told once per registration, with its service and interface.
    r.mdns.answer = error_t::internal_error;
    r.answer(0, {{"P", 700}}, true);
    EXPECT_TRUE(pump_until([&] { return s.log.count_ending("(-32603)", kavrone::log::warning) >= 3; }, 60s));
    EXPECT_TRUE(s.log.contains("advertising P as _sub._universal._ipp._tcp on interface 2 failed (-32603)",
                               kavrone::log::warning));

    // A torn-down reflector's registrations go with it, and its query ends.
    r.teardown_mdns_reflectors();
    EXPECT_TRUE(r.mdns.live([](const registration&) { return true; }).empty());
    EXPECT_EQ(r.ended.size(), 2u);
  });
}

TEST(RepeaterReflectors, AReachableWideAreaZoneKeepsThemAwayAndOneWatchTearsThemDown) {
  on_stage([](stage& s) {
    ::setenv("OLVANE_WIDE_AREA_WATCH_MS", "20", 1);
    auto& r = *s.r;
    r.wide_area = error_t::ok;
    r.maybe_setup_mdns_reflectors();
    EXPECT_TRUE(s.log.contains("status (0)", kavrone::log::info));
    EXPECT_TRUE(s.log.contains("not setting up mdns reflector because wide-area is configured", kavrone::log::info));
    EXPECT_EQ(r.mdns_reflectors_size(), 0u);

    // Absent: this machine's link d0 gets its reflector; three host events, one watch.
    r.wide_area = error_t::not_exist;
    for (int i = 0; i < 3; ++i) r.maybe_setup_mdns_reflectors();
    EXPECT_TRUE(s.log.contains("status (-32016)", kavrone::log::info));
    EXPECT_TRUE(s.log.contains("setting up mDNS reflector on subnet 10.9.0.0", kavrone::log::info));
    EXPECT_EQ(r.mdns_reflectors_size(), 1u);
    const std::size_t before = r.probes;
    // The zone comes: the watch's next probe tears the reflector down.
    r.wide_area = error_t::ok;
    EXPECT_TRUE(pump_until([&] { return r.mdns_reflectors_size() == 0; }, 60s));
    // Timers run in the order they fall due: one scheduled now, for many periods later, runs
    // after any watch that could still be pending.
    bool later = false;
    kavrone::runloop::shared().schedule_oneshot_timer(200, [&later](kavrone::runloop::event*) { later = true; });
    EXPECT_TRUE(pump_until([&] { return later; }, 60s));
    EXPECT_EQ(r.probes, before + 1) << "one watch, not one per set-up";
  });
}

}  // namespace
