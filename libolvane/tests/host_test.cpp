// The host record: machine part plus listen addresses, proxy and update state; its network
// questions, checks, the duplicate clean-up and the local host lookup, on the project's
// SQLCipher through the class set-up.
#include "libolvane/host.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kavrone/json.h"
#include "log_capture.h"
#include "loop_support.h"

using kavrone::any;
using kavrone::machine;
using kavrone::ip::address;
using olvane::host;
namespace db = kavrone::database;

namespace {

any parse(const std::string& text) { return kavrone::json::inflate(text); }
std::string json(const any& value) { return kavrone::json::deflate(value); }

machine::nif make_nif(const std::string& name, const char* ip, std::uint8_t mac_last = 0,
                      std::uint32_t flags = machine::nif::up) {
  machine::nif n;
  n.name = name;
  n.display_name = name + " display";
  n.ip_address = address(ip);
  n.ip_netmask = address(address(ip).is_v4() ? "255.255.255.0" : "ffff:ffff:ffff:ffff::");
  if (mac_last != 0) {
    const std::uint8_t bytes[6] = {0x00, 0x1c, 0x42, 0x0d, 0x2e, mac_last};
    n.mac_address = kavrone::mac::address(bytes, 6);
  }
  n.flags = flags;
  return n;
}

// A machine with a MAC-carrying LAN interface (IPv4 and IPv6) and loopback.
machine lab_machine(const std::string& name = "lab", std::uint8_t mac_last = 0x12) {
  machine m(name);
  m.set_nifs({make_nif("eth0", "192.168.1.10", mac_last), make_nif("eth0", "2001:db8::10", mac_last),
              make_nif("lo", "127.0.0.1", 0, machine::nif::up | machine::nif::loopback)});
  return m;
}

std::string text_of(host::state_t state) {
  std::ostringstream os;
  os << state;
  return os.str();
}

}  // namespace

TEST(HostRecord, RoundTripsEveryFieldByValueCopyAndMove) {
  host h(lab_machine());
  h.set_version({10, 10, 7});
  h.set_legacy_listen_address(address("192.168.1.10"));
  h.set_proxy(kavrone::uri("http://alice:s3cr3t@192.168.1.1:8080"));
  h.set_state(host::state_t::download);
  h.set_state_change_time(host::time_point(db::ticks(1'700'000'000LL * 10'000'000 + 4'321)));
  h.set_update_version({11, 11, 8});
  h.set_update_resource(kavrone::uri("https://updates.example/olvane-11.11.8.deb"));
  h.set_update_path(kavrone::path("/var/cache/olvane/olvane-11.11.8.deb"));

  const any record = h.to_any();
  EXPECT_EQ(record["table"].text(), "host");
  EXPECT_EQ(json(record["version"]), "[10,10,7]");
  EXPECT_EQ(record["state"].to_int64(), 40);
  EXPECT_EQ(record["state_change_time"].to_int64(), 1'700'000'000);
  EXPECT_EQ(record["name"].text(), "lab");
  EXPECT_EQ(record["nifs"].size(), 3u);

  auto check = [&](const host& r) {
    EXPECT_EQ(r.name(), "lab");
    EXPECT_EQ(r.version(), (olvane::version{10, 10, 7}));
    ASSERT_EQ(r.listen_addresses().size(), 1u);
    EXPECT_EQ(json(r.listen_addresses()[0].to_any()), json(lab_machine().nifs()[0].to_any()));
    EXPECT_EQ(r.proxy().scheme, "http");
    EXPECT_EQ(r.proxy().host, "192.168.1.1");
    EXPECT_EQ(r.proxy().port, 8080);
    EXPECT_EQ(r.proxy().password, "s3cr3t");  // the record keeps what the role needs
    EXPECT_EQ(r.state(), host::state_t::download);
    EXPECT_EQ(r.state_change_time().time_since_epoch().count(), 1'700'000'000LL * 10'000'000);
    EXPECT_EQ(r.update_version(), (olvane::version{11, 11, 8}));
    EXPECT_EQ(r.update_resource().to_string(), "https://updates.example:443/olvane-11.11.8.deb");
    EXPECT_EQ(r.update_path().string(), "/var/cache/olvane/olvane-11.11.8.deb");
    any expected = record;
    expected["oid"] = static_cast<std::int64_t>(r.oid);
    expected["path"] = "/hosts/" + std::to_string(r.oid);
    EXPECT_TRUE(r.to_any() == expected) << json(r.to_any());
  };
  const host read(7, record);
  EXPECT_EQ(read.oid, 7u);
  check(read);
  host copy(read);
  check(copy);
  host moved(std::move(copy));
  check(moved);
  host assigned;
  assigned = moved;
  check(assigned);
}

TEST(HostRecord, SettersMarkChangesOnlyWhenTheValueDiffers) {
  host h(7, host(lab_machine()).to_any());
  ASSERT_FALSE(h.changed);
  h.set_version({});
  h.set_state(host::state_t::ok);
  h.set_proxy(kavrone::uri());
  h.set_listen_addresses({});
  h.set_update_path(kavrone::path());
  EXPECT_FALSE(h.changed);

  h.set_state(host::state_t::offline);
  EXPECT_TRUE(h.changed);
  EXPECT_EQ(h.state_change_time(), host::time_point{});  // the state does not stamp itself

  h.changed = false;
  h = lab_machine();  // the machine part is assigned without comparing
  EXPECT_TRUE(h.changed);
  EXPECT_EQ(h.oid, 7u);
}

TEST(HostRecord, ReadingIsLenient) {
  kavrone::test::log_capture log(kavrone::log::info);
  any record = host(lab_machine()).to_any();
  record["version"] = parse("[1, 2]");
  record["update_version"] = parse(R"([3, "x", 5])");
  record["state"] = 35;
  record["state_change_time"] = "12";
  record["proxy"] = parse("[1]");
  // Bare addresses: one the machine carries, one it does not.
  record["listen_addresses"] = parse("[[192, 168, 1, 10], [10, 9, 8, 7]]");
  const host h(3, record);
  EXPECT_EQ(h.version(), olvane::version{});
  EXPECT_EQ(h.update_version(), (olvane::version{3, 0, 5}));
  EXPECT_EQ(static_cast<int>(h.state()), 35);
  EXPECT_EQ(text_of(h.state()), "");
  EXPECT_EQ(h.state_change_time(), host::time_point{});
  EXPECT_EQ(h.proxy().to_string(), "");

  ASSERT_EQ(h.listen_addresses().size(), 2u);
  EXPECT_EQ(h.listen_addresses()[0].name, "eth0");
  const auto& orphan = h.listen_addresses()[1];
  EXPECT_EQ(orphan.name, "N/A");
  EXPECT_EQ(orphan.display_name, "N/A");
  EXPECT_EQ(orphan.ip_address, address("10.9.8.7"));
  EXPECT_EQ(orphan.index, 0u);
  EXPECT_EQ(orphan.flags, 1u);
  EXPECT_EQ(log.count_ending("creating orphan nif at 10.9.8.7", kavrone::log::warning), 1u);

  // The orphan is written as itself until the machine shows that interface.
  EXPECT_EQ(h.to_any()["listen_addresses"][1]["name"].text(), "N/A");
  host later(h);
  machine grown = lab_machine();
  auto nifs = grown.nifs();
  nifs.push_back(make_nif("eth1", "10.9.8.7", 0x34));
  grown.set_nifs(nifs);
  later = grown;
  EXPECT_EQ(later.to_any()["listen_addresses"][1]["name"].text(), "eth1");

  // Nothing at all still reads.
  const host empty(1, any());
  EXPECT_EQ(empty.name(), "");
  EXPECT_TRUE(empty.listen_addresses().empty());
}

TEST(HostRecord, StateTexts) {
  const std::pair<host::state_t, const char*> table[] = {
      {host::state_t::ok, "ok"},
      {host::state_t::check_for_update, "check-for-update"},
      {host::state_t::check_for_update_failure, "check-for-update-failure"},
      {host::state_t::update_available, "update-available"},
      {host::state_t::download, "download"},
      {host::state_t::download_failure, "download-failure"},
      {host::state_t::ready_to_install, "ready-to-install"},
      {host::state_t::install_update, "install-update"},
      {host::state_t::install_update_failure, "install-update-failure"},
      {host::state_t::updating, "updating"},
      {host::state_t::offline, "offline"},
  };
  int expected_value = 0;
  for (const auto& [state, text] : table) {
    EXPECT_EQ(text_of(state), text);
    EXPECT_EQ(static_cast<int>(state), expected_value);  // the stored values, ten apart
    expected_value += 10;
  }
}

TEST(HostRecord, EqualityIsTheMachines) {
  host a(lab_machine("lab", 0x12));
  host b(lab_machine("renamed", 0x12));
  b.oid = 42;
  b.set_state(host::state_t::offline);
  EXPECT_EQ(b.oid, 42u);
  EXPECT_TRUE(a == b);  // a shared MAC decides, whatever the names and host fields
  EXPECT_TRUE(a == lab_machine("other", 0x12));
  EXPECT_FALSE(a == machine());
  EXPECT_FALSE(a == host(lab_machine("lab", 0x99)));  // same name, different hardware
  EXPECT_TRUE(host(machine("bare")) == machine("bare"));
  EXPECT_TRUE(host(machine::self()) == host(machine::self()));
  EXPECT_EQ(host(machine::self()).oid, 0u);
}

TEST(HostNetwork, EnabledInterfaces) {
  host open(lab_machine());
  host listed(lab_machine());
  listed.set_legacy_listen_address(address("192.168.1.10"));
  listed.set_legacy_listen_address(address("169.254.1.1"));
  listed.set_legacy_listen_address(address("fe80::1"));

  struct row {
    machine::nif n;
    bool open, listed;
  };
  const row table[] = {
      {make_nif("eth0", "192.168.1.10", 1), true, true},
      {make_nif("eth0", "192.168.1.10", 1, 0), false, false},  // down, even when listed
      {make_nif("eth0", "2001:db8::10", 1), true, false},
      {make_nif("eth9", "10.0.0.1", 1), true, false},
      {make_nif("lo", "127.0.0.1"), true, true},
      {make_nif("lo", "::1"), true, true},
      {make_nif("lo", "127.0.0.2"), true, false},  // only the exact loopback addresses pass
      {make_nif("ll", "169.254.1.1", 1), false, false},
      {make_nif("ll", "fe80::1", 1), false, false},
      {make_nif("ll", "febf::1", 1), false, false},
      {make_nif("ula", "fec0::1", 1), true, false},  // outside fe80::/10
      {make_nif("none", "0.0.0.0", 1), false, false},
      {make_nif("none", "::", 1), false, false},
  };
  for (const auto& r : table) {
    EXPECT_EQ(open.enabled(r.n), r.open) << r.n.ip_address;
    EXPECT_EQ(listed.enabled(r.n, false), r.listed) << r.n.ip_address;
  }
}

TEST(HostNetwork, ActiveAddresses) {
  machine m("m");
  m.set_nifs({make_nif("lo", "127.0.0.1"), make_nif("ll", "169.254.3.3", 1), make_nif("down", "10.0.0.9", 2, 0),
              make_nif("eth0", "10.0.0.1", 3), make_nif("eth1", "10.0.1.1", 4), make_nif("eth0", "fe80::3", 3)});
  host h(m);
  EXPECT_EQ(h.some_active_address(address::type_t::v4), address("10.0.0.1"));
  EXPECT_EQ(h.some_active_address(address::type_t::v6), address::v4_any());  // IPv4 only: 0.0.0.0
  EXPECT_EQ(h.active_address_count(), 2u);

  // Listing eth1 skips eth0; an address the machine lacks does not count.
  h.set_legacy_listen_addresses({address("10.0.1.1"), address("192.0.2.1")});
  EXPECT_EQ(h.some_active_address(address::type_t::v4), address("10.0.1.1"));
  EXPECT_EQ(h.active_address_count(), 1u);

  EXPECT_EQ(host(machine("empty")).active_address_count(), 0u);
  EXPECT_EQ(host(lab_machine()).some_active_address(address::type_t::v6), address("2001:db8::10"));
}

TEST(HostCheck, IntegrityCheckReportsTheFirstFault) {
  struct row {
    const char* what;
    void (*spoil)(any&);
    const char* message;
  };
  const row table[] = {
      {"not an object", [](any& r) { r = any(3); }, "base integrity check failed"},
      {"base key", [](any& r) { r.erase("modified_logical"); }, "base integrity check failed"},
      {"table", [](any& r) { r["table"] = "user"; }, "bad table name"},
      {"name missing", [](any& r) { r.erase("name"); }, "machine name key missing"},
      {"name number", [](any& r) { r["name"] = 4; }, "machine name isn't string"},
      {"name empty", [](any& r) { r["name"] = ""; }, "machine name null string"},
      {"display missing", [](any& r) { r.erase("display_name"); }, "display name key missing"},
      {"display null", [](any& r) { r["display_name"] = any(); }, "display name isn't string"},
      {"display empty", [](any& r) { r["display_name"] = ""; }, "display name null string"},
      {"nifs missing", [](any& r) { r.erase("nifs"); }, "nifs key missing"},
      {"nifs object", [](any& r) { r["nifs"] = any::object(); }, "nifs isn't array"},
      {"nifs empty", [](any& r) { r["nifs"] = any::array(); }, "nifs array empty"},
      {"second address", [](any& r) { r["nifs"][1]["ip_address"] = parse("[1,2,3,4,5]"); }, "nifs[ 1 ] address invalid"},
  };
  host h(lab_machine());
  h.set_proxy(kavrone::uri("http://alice:s3cr3t@192.168.1.1:8080"));
  ASSERT_TRUE(host::integrity_check(h.to_any()));
  for (const auto& r : table) {
    kavrone::test::log_capture log(kavrone::log::info);
    any record = h.to_any();
    r.spoil(record);
    EXPECT_FALSE(host::integrity_check(record)) << r.what;
    // The check's own line comes last (the address check logs its fault before it).
    const auto errors = log.errors();
    ASSERT_FALSE(errors.empty()) << r.what;
    const std::string& line = errors.back();
    EXPECT_NE(line.find(r.message), std::string::npos) << line;
    // The record is in the line, its proxy credentials are not.
    if (record.is_object()) {
      EXPECT_NE(line.find("192.168.1.1"), std::string::npos) << line;
      EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    }
  }
  // The listen addresses take no part.
  any record = h.to_any();
  record["listen_addresses"] = "nonsense";
  EXPECT_TRUE(host::integrity_check(record));
}

TEST(HostCheck, LogFormHidesProxyAndResourceCredentials) {
  host h(lab_machine());
  h.set_proxy(kavrone::uri("http://alice:s3cr3t@proxy.example:3128"));
  h.set_update_resource(kavrone::uri("https://bob:hunter2@updates.example/x.deb?token=abc"));
  std::ostringstream os;
  os << h.log_form();
  const std::string line = os.str();
  EXPECT_NE(line.find("alice"), std::string::npos);
  EXPECT_NE(line.find("proxy.example"), std::string::npos);
  for (const char* secret : {"s3cr3t", "hunter2", "abc"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

class HostTable : public ::testing::Test {
protected:
  void SetUp() override {
    host::local_oid = 0;
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database({{"olvane::host", &host::initialize_class}}), kavrone::error_t::ok);
  }
  void TearDown() override {
    manager.close();
    host::local_oid = 0;
  }

  std::uint64_t store(host h, std::uint64_t modified_logical = 1) {
    h.modified_logical = modified_logical;
    EXPECT_EQ(h.insert(), kavrone::error_t::ok);
    return h.oid;
  }
  std::vector<std::uint64_t> oids() {
    std::vector<std::uint64_t> out;
    auto stmt = manager.select("SELECT oid FROM host ORDER BY oid;");
    while (stmt->step()) out.push_back(stmt->column_uint64(0));
    return out;
  }

  db::manager& manager = db::manager::instance();
};

TEST_F(HostTable, NameColumnHoldsTheNameAsItIs) {
  const auto oid = store(host(machine("O'Brien's laptop")));
  auto stmt = manager.select("SELECT name, uuid FROM host;");
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(stmt->column_text(0), "O'Brien's laptop");
  EXPECT_EQ(stmt->column_text(1), "");
  stmt.reset();
  std::uint64_t found = 0;
  EXPECT_TRUE(host::find_by_name("o'brien's LAPTOP", [&](const host& h) { found = h.oid; }));
  EXPECT_EQ(found, oid);
  EXPECT_FALSE(host::find_by_name("O'Brien%", [](const host&) {}));
}

TEST_F(HostTable, DuplicateCleanUpKeepsTheNewestRowOfEachMachine) {
  kavrone::test::log_capture log(kavrone::log::info);
  // One machine stored three times (clocks 3, 9, 9), a second machine that only shares its
  // name, a nameless-hardware machine stored twice with equal clocks, and one other host.
  const auto a1 = store(host(lab_machine("lab", 0x12)), 3);
  const auto a2 = store(host(lab_machine("lab", 0x12)), 9);
  const auto a3 = store(host(lab_machine("lab", 0x12)), 9);
  const auto namesake = store(host(lab_machine("lab", 0x77)), 1);
  const auto bare1 = store(host(machine("bare")), 5);
  const auto bare2 = store(host(machine("bare")), 5);
  const auto other = store(host(machine("other")), 1);

  host::class_integrity_check();
  EXPECT_EQ(oids(), (std::vector<std::uint64_t>{a2, namesake, bare1, other}));
  EXPECT_EQ(log.texts(kavrone::log::warning).size(), 3u);
  for (auto gone : {a1, a3, bare2}) {
    EXPECT_TRUE(log.contains("deleting host (oid " + std::to_string(gone) + ",", kavrone::log::warning));
  }

  // A second pass finds nothing more to do.
  log.clear();
  host::class_integrity_check();
  EXPECT_TRUE(log.texts(kavrone::log::warning).empty());
  EXPECT_EQ(oids().size(), 4u);
}

TEST_F(HostTable, FindLocalDeliversTheFirstRowOfTheMachine) {
  const machine me = lab_machine("me", 0x21);
  std::uint64_t seen = 0;
  EXPECT_FALSE(host::find_local(me, [&](const host&) { ++seen; }));
  EXPECT_EQ(host::local_oid, 0u);

  store(host(lab_machine("someone", 0x22)));
  const auto first = store(host(me));
  store(host(me));
  std::uint64_t found = 0;
  const auto result = host::find_local(me, [&](const host& h) {
    ++seen;
    found = h.oid;
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(found, first);
  EXPECT_EQ(host::local_oid, first);

  // A scan that finds nothing leaves the cache.
  EXPECT_FALSE(host::find_local(lab_machine("nobody", 0x23), [](const host&) {}));
  EXPECT_EQ(host::local_oid, first);
}

TEST_F(HostTable, WithLocalUsesTheCacheAndRecoversWhenItsRowIsGone) {
  // Nothing stored: a host made from the machine description, not stored.
  std::vector<std::uint64_t> calls;
  auto record = [&](const host& h) {
    calls.push_back(h.oid);
    EXPECT_TRUE(h == machine::self());
  };
  host::with_local(record);
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(host::local_oid, 0u);

  const auto first = store(host(machine::self()));
  host::with_local(record);
  EXPECT_EQ(host::local_oid, first);
  host::with_local(record);  // through the cache now
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{0, first, first}));

  // The row is replaced: the stale oid is forgotten and the new row found.
  ASSERT_EQ(manager.exec("DELETE FROM host WHERE oid = " + std::to_string(first) + ";"), kavrone::error_t::ok);
  const auto second = store(host(machine::self()));
  kavrone::test::log_capture log(kavrone::log::info);
  calls.clear();
  host::with_local(record);
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{second}));
  EXPECT_EQ(host::local_oid, second);
  EXPECT_EQ(log.texts(kavrone::log::warning).size(), 1u);
}

TEST_F(HostTable, WritesReachTheTypedChannels) {
  std::vector<std::string> seen;
  auto c = olvane::listen_create<host>([&](const host& h) { seen.push_back("create " + h.name()); });
  auto u = olvane::listen_update<host>([&](const host& before, const host& after) {
    std::ostringstream os;
    os << "update " << before.state() << "->" << after.state() << " " << after.listen_addresses().size();
    seen.push_back(os.str());
  });
  auto d = olvane::listen_delete<host>([&](const host& h) { seen.push_back("delete " + h.name()); });

  host h(lab_machine());
  h.modified_logical = 1;
  ASSERT_EQ(h.insert(), kavrone::error_t::ok);
  h.set_state(host::state_t::updating);
  h.set_legacy_listen_address(address("192.168.1.10"));
  h.modified_logical = 2;
  ASSERT_EQ(h.update_cache(), kavrone::error_t::ok);
  ASSERT_EQ(manager.exec("DELETE FROM host;"), kavrone::error_t::ok);
  ASSERT_TRUE(kavrone::test::pump_until([&] { return seen.size() >= 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"create lab", "update ok->updating 1", "delete lab"}));
}
