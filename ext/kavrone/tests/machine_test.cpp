/*
 * Checks the description of a host: when two are equal, how one is written to and read from a
 * value, what copying carries over, and how the Linux version fills itself from the system.
 * Hand-built records and stored fixtures cover the portable part. The Linux tests read a prepared
 * directory tree and then the live shared instance, which is compared with what python3 and ip
 * report. Records are compared through expect_same_fields where content matters, because
 * operator== looks only at MAC addresses and names.
 */
#include "kavrone/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../src/linux/kmachine_linux.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "peer_process.h"
#include "read_file.h"

namespace {

using kavrone::any;
using kavrone::location;
using kavrone::machine;
namespace ip = kavrone::ip;
namespace mac = kavrone::mac;

using kavrone::test::read_file;

// mac_of(1) gives 02:42:ac:11:00:01. Two calls with the same number give the same address, which
// is how the equality cases make two machines share one.
mac::address mac_of(std::uint8_t last, std::uint8_t first = 0x02) {
  const std::uint8_t bytes[6] = {first, 0x42, 0xac, 0x11, 0x00, last};
  return mac::address(bytes, 6);
}

// The interface name is fixed and the IP address has a default, so in the equality cases only the
// MAC differs between interfaces.
machine::nif nif_with(const mac::address& m, const char* address = "192.0.2.1") {
  machine::nif n;
  n.name = "eth0";
  n.mac_address = m;
  n.ip_address = ip::address(address);
  return n;
}

machine named(const std::string& name, std::vector<machine::nif> nifs) {
  machine m(name);
  m.set_nifs(std::move(nifs));
  return m;
}

TEST(machine, equality_by_mac_then_by_name) {
  // A default-built address is all zeros, and equality treats it as no address at all.
  const mac::address zero;
  struct equality_case {
    const char* what;
    machine a;
    machine b;
    bool equal;
  };
  // One shared nonzero MAC makes two machines equal whatever their names are. If both sides have
  // nonzero MACs and share none, they differ even under the same name. Names decide only when at
  // least one side has no nonzero MAC, and then upper and lower case count.
  const std::vector<equality_case> cases = {
      {"shared MAC, different names", named("a", {nif_with(mac_of(1)), nif_with(mac_of(2))}),
       named("b", {nif_with(mac_of(3)), nif_with(mac_of(2))}), true},
      {"MACs on both sides, none shared, same name", named("a", {nif_with(mac_of(1))}),
       named("a", {nif_with(mac_of(2))}), false},
      {"zero MACs on one side: names decide (equal)", named("a", {nif_with(zero)}), named("a", {nif_with(mac_of(2))}),
       true},
      {"zero MACs on the other side: names decide (different)", named("a", {nif_with(mac_of(1))}),
       named("b", {nif_with(zero)}), false},
      {"no interfaces: names decide", named("a", {}), named("a", {nif_with(mac_of(9))}), true},
      {"names are case-sensitive", named("Host", {}), named("host", {}), false},
      {"zero MACs never match each other", named("a", {nif_with(zero), nif_with(mac_of(1))}),
       named("b", {nif_with(zero), nif_with(mac_of(2))}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Swapped operands must give the same answer, also where only one side has usable MACs.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// The "full" entry of both fixtures describes exactly this record, so a value changed here has to
// be changed there too.
machine sample_machine() {
  machine m("printhost");
  m.set_mdnsname("Print Host.local.");
  m.set_description("Debian GNU/Linux 12 (bookworm)");
  location where;
  where.latitude = 52.5;
  where.longitude = 13.25;
  where.altitude = 34.0;
  where.horizontal_accuracy = 10.0;
  m.set_location(where);
  // 16 * 2^30 bytes, which does not fit in 32 bits, so a narrowed field would be noticed.
  m.set_memory(17179869184ull);
  m.set_cores(8);
  m.set_name_servers({ip::endpoint(ip::address("192.0.2.53"), 53), ip::endpoint(ip::address("2001:db8::53"), 53)});
  m.set_domains({"example.com"});
  const std::uint8_t bytes[6] = {0x00, 0x1c, 0x42, 0x0d, 0x2e, 0x12};
  machine::nif v4;
  v4.name = v4.display_name = "eth0";
  v4.mac_address = mac::address(bytes, 6);
  v4.ip_address = ip::address("192.0.2.7");
  v4.ip_netmask = ip::address("255.255.255.0");
  v4.index = 2;
  v4.flags = machine::nif::up | machine::nif::multicast;
  // An interface with two IP addresses is listed as two entries that share name, index, MAC and
  // flags.
  machine::nif v6 = v4;
  v6.ip_address = ip::address("2001:db8::7");
  v6.ip_netmask = ip::address("ffff:ffff:ffff:ffff::");
  // The MAC stays at the zero address, so this entry never makes two machines equal.
  machine::nif lo;
  lo.name = lo.display_name = "lo";
  lo.ip_address = ip::address("127.0.0.1");
  lo.ip_netmask = ip::address("255.0.0.0");
  lo.index = 1;
  lo.flags = machine::nif::up | machine::nif::loopback;
  m.set_nifs({v4, v6, lo});
  return m;
}

// Everything that the value form carries, compared field by field.
void expect_same_fields(const machine& a, const machine& b) {
  EXPECT_EQ(a.name(), b.name());
  EXPECT_EQ(a.display_name(), b.display_name());
  EXPECT_EQ(a.mdnsname(), b.mdnsname());
  EXPECT_EQ(a.description(), b.description());
  // Location and interfaces are compared through their value forms, which covers the fields those
  // forms carry.
  EXPECT_EQ(a.location().to_any(), b.location().to_any());
  EXPECT_EQ(a.memory(), b.memory());
  EXPECT_EQ(a.cores(), b.cores());
  EXPECT_EQ(a.name_servers(), b.name_servers());
  EXPECT_EQ(a.domains(), b.domains());
  // A failed ASSERT leaves only this helper, before the loop can index past the shorter list; the
  // calling test goes on. The order of the interfaces counts.
  ASSERT_EQ(a.nifs().size(), b.nifs().size());
  for (std::size_t i = 0; i < a.nifs().size(); ++i) {
    EXPECT_EQ(a.nifs()[i].to_any(), b.nifs()[i].to_any()) << i;
  }
}

// The stored forms, pinned by fixtures written outside this code: JSON carries the MAC blob
// as base64 text, msgpack as bin. Compared as parsed values (member order plays no part).
TEST(machine, stored_forms_match_the_fixtures) {
  const any json_doc = kavrone::json::inflate(read_file(KAVRONE_TEST_DATA "/machine_values.json"));
  const any mpack_doc = kavrone::mpack::inflate(read_file(KAVRONE_TEST_DATA "/machine_values.msgpack"));
  ASSERT_TRUE(json_doc.is_object());
  ASSERT_TRUE(mpack_doc.is_object());

  const machine full = sample_machine();
  const machine bare("bare");
  EXPECT_EQ(full.to_any(), mpack_doc["full"]);
  EXPECT_EQ(bare.to_any(), mpack_doc["bare"]);
  // The record goes through the JSON codec before the comparison because to_any holds the MAC as a
  // blob, while the parsed fixture holds base64 text. The msgpack fixture needs no such step.
  EXPECT_EQ(kavrone::json::inflate(kavrone::json::deflate(full.to_any())), json_doc["full"]);
  EXPECT_EQ(kavrone::json::inflate(kavrone::json::deflate(bare.to_any())), json_doc["bare"]);

  // Reading the stored forms gives the machine back, from either codec.
  expect_same_fields(machine(mpack_doc["full"]), full);
  expect_same_fields(machine(json_doc["full"]), full);
  expect_same_fields(machine(json_doc["bare"]), bare);

  // Round trips through both codecs.
  for (const machine* m : {&full, &bare}) {
    SCOPED_TRACE(m->name());
    expect_same_fields(machine(kavrone::mpack::inflate(kavrone::mpack::deflate(m->to_any()))), *m);
    expect_same_fields(machine(kavrone::json::inflate(kavrone::json::deflate(m->to_any()))), *m);
  }
}

TEST(machine, value_form_keys_and_merging) {
  const any bare = machine("bare").to_any();
  // Empty lists are left out of the value instead of being written as empty arrays, and a missing
  // key reads back as an empty list.
  for (const char* key : {"name_servers", "domains", "nifs"}) EXPECT_FALSE(bare.is_member(key)) << key;
  const machine back(bare);
  EXPECT_TRUE(back.name_servers().empty());
  EXPECT_TRUE(back.domains().empty());
  EXPECT_TRUE(back.nifs().empty());

  // A host record writes its own keys into the same object.
  any host = any::object();
  host["oid"] = 42;
  host["tags"] = any::array();
  // Given a target, to_any writes the machine's own keys into it and leaves foreign ones such as
  // oid and tags alone.
  sample_machine().to_any(host);
  EXPECT_EQ(host["oid"], 42);
  EXPECT_TRUE(host["tags"].is_array());
  EXPECT_EQ(host["name"], "printhost");
  EXPECT_EQ(host["nifs"].size(), 3u);
  // Writing a machine that has lost its lists leaves no stale copy of them behind.
  machine("printhost").to_any(host);
  for (const char* key : {"name_servers", "domains", "nifs"}) EXPECT_FALSE(host.is_member(key)) << key;
  EXPECT_EQ(host["oid"], 42);

  // Writing into a value that is not an object makes it one.
  any scalar = "text";
  machine("x").to_any(scalar);
  EXPECT_TRUE(scalar.is_object());
  EXPECT_EQ(scalar["name"], "x");
}

// A field of the wrong type is converted or falls back to a default, each by its own rule, and the
// constructor still gives a usable record. The expectations below pin these differences between
// fields.
TEST(machine, reading_is_lenient) {
  any value = any::object();
  value["name"] = 7;
  value["display_name"] = true;
  // Numeric text is accepted for memory but not for cores: "16" reads as 16, while "8" reads as 0.
  value["memory"] = "16";
  value["cores"] = "8";
  // The integer 37 is not taken as a coordinate and leaves the latitude at 0.0, whereas the
  // floating-point 37.5 is taken.
  value["location"]["latitude"] = 37;
  value["location"]["longitude"] = 37.5;
  value["domains"].push_back("a");
  value["domains"].push_back(5);
  value["name_servers"] = "not a list";
  any n = any::object();
  n["name"] = "eth0";
  // This is 2^32 + 3; the index keeps the low 32 bits, which gives 3.
  n["index"] = 0x1'0000'0003ll;
  value["nifs"].push_back(n);
  // A null entry is not dropped: it becomes an interface with an empty name and an address of
  // neither family, so the list has two entries.
  value["nifs"].push_back(any());

  const machine m(value);
  EXPECT_EQ(m.name(), "7");
  EXPECT_EQ(m.display_name(), "true");
  EXPECT_EQ(m.memory(), 16u);
  EXPECT_EQ(m.cores(), 0u);
  EXPECT_EQ(m.location().latitude, 0.0);
  EXPECT_EQ(m.location().longitude, 37.5);
  EXPECT_EQ(m.domains(), (std::vector<std::string>{"a", "5"}));
  EXPECT_TRUE(m.name_servers().empty());
  ASSERT_EQ(m.nifs().size(), 2u);
  EXPECT_EQ(m.nifs()[0].index, 3u);
  EXPECT_EQ(m.nifs()[0].flags, 0u);  // missing flags read as 0
  // A default-built interface has the up flag set, so the 0 above comes from reading the value and
  // not from the member's initial state.
  EXPECT_EQ(machine::nif().flags, machine::nif::up);
  EXPECT_EQ(m.nifs()[1].name, "");
  EXPECT_FALSE(m.nifs()[1].ip_address.is_v4() || m.nifs()[1].ip_address.is_v6());

  // This is 65536 + 5; cores keeps the low 16 bits, which gives 5.
  value["cores"] = 0x1'0005;
  EXPECT_EQ(machine(value).cores(), 5u);
  EXPECT_EQ(machine(any()).name(), "");
  EXPECT_EQ(machine(any::array()).cores(), 0u);
}

TEST(machine, nif_mac_address_forms) {
  const mac::address expected = [] {
    const std::uint8_t b[6] = {0x00, 0x1c, 0x42, 0x0d, 0x2e, 0x12};
    return mac::address(b, 6);
  }();
  struct mac_case {
    any value;
    bool read;  // else the zero address
  };
  // Eight base64 digits carry 48 bits: ABxC is 00 1c 42 and DS4S is 0d 2e 12. The text ending in
  // AA== adds a seventh byte and is refused, as is a blob of five. A refused value leaves the zero
  // address and does not spoil the rest of the interface.
  const std::vector<mac_case> cases = {
      {expected.to_any(), true},
      {any("ABxCDS4S"), true},           // base64, as JSON carries a blob
      {any("00-1c-42-0d-2e-12"), true},  // the text form
      {any("00:1C:42:0D:2E:12"), true},
      {any("ABxCDS4SAA=="), false},  // 7 bytes
      {any(kavrone::buffer(std::string_view("12345"))), false},
      {any(""), false},
      {any(), false},
      {any(42), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kavrone::json::log_text(c.value));
    any value = any::object();
    value["mac_address"] = c.value;
    const machine::nif n(value);
    EXPECT_EQ(n.mac_address.bytes(), c.read ? expected.bytes() : mac::address().bytes());
  }
}

// The hook belongs to the object and not to the description. A machine constructed from another
// starts without one, and assignment replaces the description while both sides keep the hooks they
// had.
TEST(machine, copies_and_moves_leave_the_hook_behind) {
  int hook_calls = 0;
  // Answers at once with no servers and the domain "hooked", so its reply cannot be mistaken for
  // the record's own two servers and "example.com".
  auto hook = [&hook_calls](const std::vector<ip::endpoint>&, const std::vector<std::string>&,
                            machine::name_servers_handler handler) {
    ++hook_calls;
    handler({}, {"hooked"});
  };
  machine with_hook = sample_machine();
  with_hook.set_name_server_hook(hook);

  machine copy(with_hook);
  EXPECT_FALSE(copy.has_name_server_hook());
  expect_same_fields(copy, with_hook);

  machine target("other");
  target.set_name_server_hook(hook);
  target = sample_machine();
  EXPECT_TRUE(target.has_name_server_hook());
  EXPECT_EQ(target.name(), "printhost");
#if defined(__clang__)
  // clang takes the self-assignment for a slip; here it is what the test checks.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wself-assign-overloaded"
#endif
  target = target;  // self-assignment changes nothing
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  EXPECT_EQ(target.nifs().size(), 3u);

  machine moved(std::move(copy));
  EXPECT_FALSE(moved.has_name_server_hook());
  EXPECT_EQ(moved.nifs().size(), 3u);
  machine source = sample_machine();
  source.set_name_server_hook(hook);
  target = std::move(source);
  EXPECT_TRUE(target.has_name_server_hook());
  // Only the description is moved out, so the source still has its hook.
  EXPECT_TRUE(source.has_name_server_hook());

  // Without a hook the handler runs at once with the record's own lists.
  std::vector<std::string> seen;
  std::size_t servers = 0;
  moved.get_name_servers([&](const std::vector<ip::endpoint>& s, const std::vector<std::string>& d) {
    servers = s.size();
    seen = d;
  });
  EXPECT_EQ(servers, 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"example.com"}));
  with_hook.get_name_servers([&](const std::vector<ip::endpoint>& s, const std::vector<std::string>& d) {
    servers = s.size();
    seen = d;
  });
  // Just the one lookup reached the hook; the copies, moves and assignments above did not run it.
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(servers, 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"hooked"}));
  moved.get_name_servers(nullptr);  // an empty handler is not called
}

// --- the live description on Linux -------------------------------------------------------

TEST(machine_linux, reads_the_configuration_files) {
  // The argument takes the place of the file system root, so the configuration files are read from
  // below it.
  const kavrone::machine_linux m(KAVRONE_TEST_DATA "/machine_root");
  // The escapes belong to the C++ literal: the text holds real double quotes and one backslash at
  // its end. The backquotes and $HOME stay as plain characters, with nothing expanded.
  EXPECT_EQ(m.description(), "Olvane Test OS 7 (\"kestrel\") `x` $HOME \\");
  EXPECT_EQ(m.mdnsname(), "Office Print Server.local.");
  // The order of the servers is part of the comparison, and the last entry has a port but an empty
  // address.
  EXPECT_EQ(m.name_servers(),
            (std::vector<ip::endpoint>{ip::endpoint(ip::address("192.0.2.53"), 53),
                                       ip::endpoint(ip::address("2001:db8::35"), 53),
                                       ip::endpoint(ip::address("fe80::1"), 53), ip::endpoint(ip::address(), 53)}));
  EXPECT_EQ(m.domains(), (std::vector<std::string>{"corp.example.com"}));
  EXPECT_EQ(m.display_name(), m.name());
  EXPECT_EQ(m.location().to_any(), location().to_any());
  EXPECT_EQ(m.cores(), 0u);

  // Files that cannot be found are no error: the description falls back to "Linux" and the lists
  // stay empty.
  const kavrone::machine_linux empty("/nonexistent/olvane-machine-root");
  EXPECT_EQ(empty.description(), "Linux");
  // The fallback is the host name up to its first dot: "box.example.com" gives "box.local.".
  // Without a dot, find returns npos and substr keeps the whole name.
  EXPECT_EQ(empty.mdnsname(), empty.name().substr(0, empty.name().find('.')) + ".local.");
  EXPECT_TRUE(empty.name_servers().empty());
  EXPECT_TRUE(empty.domains().empty());

  EXPECT_EQ(kavrone::detail::read_env_file_value(KAVRONE_TEST_DATA "/machine_root/etc/os-release", "NAME"),
            "Olvane Test OS");
  EXPECT_EQ(kavrone::detail::read_env_file_value(KAVRONE_TEST_DATA "/machine_root/etc/os-release", "MISSING"), "");
}

TEST(machine_linux, self_is_one_object) {
  machine& a = machine::self();
  EXPECT_EQ(&a, &machine::self());
  EXPECT_FALSE(a.name().empty());
  EXPECT_TRUE(a.mdnsname().ends_with(".local."));
  EXPECT_GT(a.memory(), 0u);
  // The refresh works on the object in place, so a reference taken earlier still refers to the
  // live description.
  a.refresh();
  EXPECT_EQ(&a, &machine::self());
  // The live description compares equal to a copy of itself and to its own value form.
  EXPECT_TRUE(machine(a) == a);
  EXPECT_TRUE(machine(a.to_any()) == a);
}

// python3 and `ip -j addr` read the same system: names, product, memory, interface addresses.
TEST(machine_linux, agrees_with_the_system_tools) {
  const machine& self = machine::self();
  std::string py;
  try {
    // The script prints one item per line, and the getline calls below read them in the same
    // order: host name, product, memory in bytes.
    py = kavrone::test::run_peer(
        {"python3", "-c",
         "import os, platform, socket\n"
         "print(socket.gethostname())\n"
         "print(platform.freedesktop_os_release().get('PRETTY_NAME', 'Linux'))\n"
         "print(os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES'))\n"});
  } catch (const std::exception& e) {
    // The skip returns from the test, so the interface comparison further down is not reached
    // either.
    GTEST_SKIP() << "python3 not available: " << e.what();
  }
  std::istringstream lines(py);
  std::string host, product, memory;
  std::getline(lines, host);
  std::getline(lines, product);
  std::getline(lines, memory);
  EXPECT_EQ(self.name(), host);
  EXPECT_EQ(self.description(), product);
  // The two totals need not match to the byte; a ratio from 0.99 to 1.01 passes.
  const double ratio = static_cast<double>(self.memory()) / std::stod(memory);
  EXPECT_NEAR(ratio, 1.0, 0.01);

  std::string ip_json;
  try {
    ip_json = kavrone::test::run_peer({"ip", "-j", "addr"});
  } catch (const std::exception& e) {
    // The checks above have already run and their failures stand; only the interface part is left
    // out.
    GTEST_SKIP() << "ip not available: " << e.what();
  }
  const any links = kavrone::json::inflate(ip_json);
  ASSERT_TRUE(links.is_array());
  // Counts the addresses that the live description should list, for the comparison of sizes at the
  // end.
  std::size_t expected = 0;
  for (const any& link : links) {
    const std::string ifname = link["ifname"].to_string();
    const std::string hw = link["address"].to_string();
    for (const any& info : link["addr_info"]) {
      const ip::address address(info["local"].to_string());
      if (address.is_link_local_v4() || address.is_link_local_v6()) continue;
      ++expected;
      SCOPED_TRACE(ifname + " " + address.to_string());
      // The name is matched too, because the same address may be set on more than one interface.
      const auto found = std::find_if(self.nifs().begin(), self.nifs().end(),
                                      [&](const machine::nif& n) { return n.ip_address == address && n.name == ifname; });
      // Has to stop the test here, since the lines below dereference the iterator.
      ASSERT_NE(found, self.nifs().end());
      EXPECT_EQ(found->index, static_cast<std::uint32_t>(link["ifindex"].to_int64()));
      // Six two-digit bytes and five colons make 17 characters. Links whose hardware address has
      // another length, or that report none, are not compared.
      if (hw.size() == 17) {
        EXPECT_EQ(found->mac_address.to_string(':'), hw);
      }
      const auto prefix = static_cast<int>(info["prefixlen"].to_int64());
      int bits = 0;
      for (std::size_t i = 0; i < (address.is_v4() ? 4u : 16u); ++i) {
        bits += std::popcount(found->ip_netmask.to_uint8(i));
      }
      EXPECT_EQ(found->ip_netmask.type(), address.type());
      EXPECT_EQ(bits, prefix);
      bool loopback = false;
      bool multicast = false;
      for (const any& f : link["flags"]) {
        loopback = loopback || f == "LOOPBACK";
        multicast = multicast || f == "MULTICAST";
      }
      EXPECT_EQ((found->flags & machine::nif::loopback) != 0, loopback);
      EXPECT_EQ((found->flags & machine::nif::multicast) != 0, multicast);
    }
  }
  // The loop only finds addresses that the description lacks; equal sizes also rule out entries
  // that ip does not report.
  EXPECT_EQ(self.nifs().size(), expected);
}

}  // namespace
