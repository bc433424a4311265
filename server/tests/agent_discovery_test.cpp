// The parts of printer discovery that need no master: the period setting, which services are
// this machine's, and what a provider's value becomes before it is matched and written.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "kavrone/json.h"
#include "kavrone/machine.h"
#include "libolvane/service.h"

namespace {

// Three table-driven tests call static functions of the agent directly, so no agent object or
// stage is built. Each loop streams its row's input or label into the failure message, which tells
// you which case broke. The first test changes the process environment and unsets the variable at
// the end, so that later tests in the same process see the default. The second takes its
// expectations from the real name and interfaces of the machine it runs on.
TEST(AgentDiscovery, PeriodSetting) {
  struct period_case {
    const char* value;  // null: unset
    std::uint64_t expected;
  };
  // 600000 ms is ten minutes, the default. Zero, negative and non-numeric text fall back to it, so
  // "-5" cannot wrap into a huge unsigned period.
  const std::vector<period_case> cases = {
      {nullptr, 600000}, {"3000", 3000}, {"0", 600000}, {"-5", 600000}, {"soon", 600000},
  };
  for (const auto& c : cases) {
    // Without the unset, the null row would read a value inherited from the caller's environment.
    if (c.value) {
      ::setenv("OLVANE_PRINTER_DISCOVERY_PERIOD_MS", c.value, 1);
    } else {
      ::unsetenv("OLVANE_PRINTER_DISCOVERY_PERIOD_MS");
    }
    EXPECT_EQ(server::agent::printer_discovery_period_ms(), c.expected) << (c.value ? c.value : "unset");
  }
  ::unsetenv("OLVANE_PRINTER_DISCOVERY_PERIOD_MS");
}

TEST(AgentDiscovery, ServicesOfThisMachine) {
  const kavrone::machine& self = kavrone::machine::self();
  ASSERT_FALSE(self.name().empty());
  std::string upper = self.name();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::uint8_t stranger[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
  const std::uint8_t zero[6] = {};
  kavrone::mac::address own_mac;
  // Interfaces such as loopback report an all-zero address, so those are skipped; own_mac stays
  // zero if there is no other.
  for (const auto& nif : self.nifs())
    if (nif.mac_address.bytes() != kavrone::mac::address::bytes_t{}) own_mac = nif.mac_address;

  struct machine_case {
    const char* what;
    std::string host;
    std::vector<kavrone::mac::address> macs;
    bool expected;
  };
  // The rows with host "elsewhere" rule out a match by name, leaving the MAC address alone to
  // decide.
  std::vector<machine_case> cases = {
      {"its name in the zone", self.name() + olvane::service::host_suffix(), {}, true},
      {"letter case aside", upper + olvane::service::host_suffix(), {}, true},
      {"the bare name", self.name(), {}, false},
      {"another name", "elsewhere" + olvane::service::host_suffix(), {kavrone::mac::address(stranger, 6)}, false},
      {"a zero MAC", "elsewhere" + olvane::service::host_suffix(), {kavrone::mac::address(zero, 6)}, false},
  };
  if (own_mac.bytes() != kavrone::mac::address::bytes_t{})
    cases.push_back({"one of its MACs", "elsewhere" + olvane::service::host_suffix(), {own_mac}, true});
  for (const auto& c : cases) {
    olvane::service s("P", olvane::service::airprint_type(), 9631);
    s.host = dns::dname(c.host);
    s.mac_addresses = c.macs;
    EXPECT_EQ(server::agent::is_on_this_machine(s), c.expected) << c.what;
  }
}

TEST(AgentDiscovery, ProviderValues) {
  struct value_case {
    const char* json;
    const char* provider;
    const char* markers;  // the markers member after sanitising, as JSON ("" for none)
  };
  // Each control character or double quote inside markers becomes one underscore, at any depth:
  // ESC followed by "[31m" ends as "_[31m". A provider that is empty or not a string, like 7,
  // yields the fallback "Stub".
  const std::vector<value_case> cases = {
      {R"({"name":"a"})", "Stub", ""},
      {R"({"name":"a","provider":""})", "Stub", ""},
      {R"({"name":"a","provider":7})", "Stub", ""},
      {R"({"name":"a","provider":"Other"})", "Other", ""},
      {R"({"name":"a","markers":[{"name":"Black\ttoner","type":"a\"b","color":"\u001b[31m"}],"info":"x\ty"})", "Stub",
       R"([{"name":"Black_toner","type":"a_b","color":"_[31m"}])"},
      {R"({"markers":{"deep":[["\n"]]}})", "Stub", R"({"deep":[["_"]]})"},
      {R"([1,2])", "Stub", ""},
      {R"("text")", "Stub", ""},
  };
  for (const auto& c : cases) {
    kavrone::any value = kavrone::json::inflate(c.json);
    server::agent::sanitize_printer_markers(value);
    const kavrone::any& markers = value.is_object() ? value["markers"] : kavrone::any::null();
    EXPECT_TRUE(markers == kavrone::json::inflate(c.markers)) << c.json << ": " << kavrone::json::deflate(markers);
    EXPECT_EQ(server::agent::read_provider_printer(value, "Stub").provider, c.provider) << c.json;
  }
  // Only the markers: the rest of the value is the provider's as it came.
  kavrone::any value = kavrone::json::inflate(cases[4].json);
  // cases[4] is the row with a tab in both a marker name and info; a row inserted before it would
  // shift this index.
  server::agent::sanitize_printer_markers(value);
  EXPECT_EQ(value["info"].to_string(), "x\ty");
}

}  // namespace
