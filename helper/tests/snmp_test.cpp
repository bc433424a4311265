// The SNMP supply probe: the readings of snmpwalk's output, and the whole probe of one
// address against snmpd with a Printer MIB of the test's own, in a network namespace.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "child_support.h"
#include "loop_support.h"
#include "peer_process.h"
#include "snmp.h"
#include "snmp_agent.h"
#include "tasks.h"

namespace {

using kavrone::test::pump_until;
using marker = ipp::printer::marker;

// An expected index is the supply's line in the walk, counted from 1, and lines that yield no
// supply still count. In the first row "Waste Toner Box" names no colour and is dropped, yet "Cyan
// Toner" keeps index 3; in the third row the blank line plays the same part. That index later
// selects the matching capacity and level objects, so renumbering the results would pair a supply
// with another one's numbers.
TEST(snmp, supplies_of_a_description_walk) {
  const struct {
    const char* output;
    std::vector<olvane::snmp::supply> expected;
  } rows[] = {
      {"\"Black Toner Cartridge\"\n\"Waste Toner Box\"\n\"Cyan Toner\"\n",
       {{1, "black toner cartridge", "#000000"}, {3, "cyan toner", "#00FFFF"}}},
      // Table order decides, not the place in the line.
      {"\"Cyan and BLACK\"\n", {{1, "cyan and black", "#000000"}}},
      {"\"Magenta\"\r\n\r\n\"Yellow\"\r\n", {{1, "magenta", "#FF00FF"}, {3, "yellow", "#FFFF00"}}},
      {"\"Waste Toner Box\"\n\"Drum\"", {}},
      {"", {}},
      {"No Such Object available on this agent at this OID\n", {}},
  };
  for (const auto& r : rows) {
    const auto found = olvane::snmp::parse_supplies(r.output);
    // Stops the test on a length mismatch, since the loop below indexes both vectors by the size
    // of one.
    ASSERT_EQ(found.size(), r.expected.size()) << r.output;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].index, r.expected[i].index) << r.output;
      EXPECT_EQ(found[i].name, r.expected[i].name) << r.output;
      EXPECT_EQ(found[i].color, r.expected[i].color) << r.output;
    }
  }
}

// A usable pair gives level * 100 / capacity, so 2 of 3 is 200 / 3 = 66, and a level above the
// capacity is held at 100. The 0x7FFFFFFF row needs a product wider than 32 bits. Negative levels
// are codes rather than amounts and come back unchanged, even when the capacity is unknown too.
TEST(snmp, level_in_percent) {
  const struct {
    std::int32_t capacity;
    std::int32_t level;
    std::int32_t percent;
  } rows[] = {
      {200, 50, 25}, {3, 2, 66},  // cut toward zero, not rounded
      {100, 100, 100}, {100, 250, 100}, {0x7FFFFFFF, 0x7FFFFFFF, 100},
      {-2, -3, -3},  // some remaining, of an unknown capacity
      {100, -1, -1}, {100, -2, -2},
      {0, 5, -2}, {-2, 5, -2},  // no capacity: unknown
  };
  for (const auto& r : rows) {
    EXPECT_EQ(olvane::snmp::level_percent(r.capacity, r.level), r.percent) << r.capacity << " " << r.level;
  }
}

// Both bounds are inclusive. Leading blanks and a plus sign are accepted and text after the digits
// is ignored, but a value outside the bounds gives no number instead of a clamped one.
TEST(snmp, numbers_of_a_walk) {
  using olvane::snmp::parse_number;
  constexpr std::int64_t u32 = 0xFFFFFFFFll;
  const struct {
    const char* text;
    std::int64_t lower;
    std::int64_t upper;
    std::optional<std::int64_t> expected;
  } rows[] = {
      {"12345\n", 0, u32, 12345},
      {"  \t+7 pages", 0, u32, 7},
      {"4294967295", 0, u32, u32},
      {"4294967296", 0, u32, std::nullopt},
      {"-3", 0, u32, std::nullopt},  // a counter is never negative: no wrap-around
      {"-3", -0x80000000ll, 0x7FFFFFFF, -3},
      {"-2147483649", -0x80000000ll, 0x7FFFFFFF, std::nullopt},
      {"99999999999999999999999", 0, u32, std::nullopt},
      {"\"Black\"", 0, u32, std::nullopt},
      {"No Such Instance currently exists at this OID", 0, u32, std::nullopt},
      {"-", 0, u32, std::nullopt},
      {"", 0, u32, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_number(r.text, r.lower, r.upper), r.expected) << r.text;
}

// Waits for a promise's outcome on the loop.
template <typename T>
std::error_code outcome(kavrone::promise<T> p, T* value = nullptr) {
  // Empty means still pending; a default error_code inside it means success, so the two cannot be
  // confused.
  std::optional<std::error_code> ec;
  p.then([&](T&& v) {
        if (value) *value = std::move(v);
        ec = std::error_code();
      },
      [&](std::error_code e) { ec = e; });
  // If pumping ends with the promise unsettled, ec is still empty and the caller gets timed_out.
  pump_until([&] { return ec.has_value(); });
  return ec.value_or(std::make_error_code(std::errc::timed_out));
}

TEST(snmp, a_walk_that_cannot_run_or_says_too_much) {
  // The program path is shared by the whole process, so it is put back at the end for later tests.
  const std::string saved = olvane::snmp::program();
  olvane::snmp::set_program("/nonexistent/snmpwalk");
  EXPECT_EQ(outcome(olvane::snmp::walk("127.0.0.1", "2c", olvane::snmp::page_count_object, "public")),
            std::errc::no_child_process);

  kavrone::test::temp_dir folder;
  const std::string script = folder.path() + "/chatty";
  // The output is 2,000,000 digits without a newline. The temporary stream closes at the end of
  // this statement, so the script is complete and no longer open for writing when it is run.
  std::ofstream(script) << "#!/bin/sh\nhead -c 2000000 /dev/zero | tr '\\0' '1'\n";
  ::chmod(script.c_str(), 0755);
  olvane::snmp::set_program(script);
  EXPECT_EQ(outcome(olvane::snmp::get_unsigned("127.0.0.1", olvane::snmp::page_count_object)),
            std::errc::message_size);
  olvane::snmp::set_program(saved);
}

TEST(snmp, probe_of_an_address_against_snmpd) {
  kavrone::test::in_child(true, [] {
    // A new network namespace starts with its loopback interface down, and the agent listens on
    // 127.0.0.1.
    CHILD_EXPECT(kavrone::test::loopback_up());
    // The community is the setting's, not a fixed one.
    ::setenv("OLVANE_SNMP_COMMUNITY", "s3cret", 1);
    const auto localhost = kavrone::ip::address::v4_loopback();
    {
      // The agent's port is fixed, so each agent lives in a block of its own: its destructor ends
      // snmpd and waits for it before the next one starts.
      helper_test::snmp_agent agent(helper_test::colour_printer_table(), "s3cret");
      CHILD_EXPECT(agent.ready());
      olvane::print::printer found;
      const std::error_code ec = outcome(olvane::lookup_printer::probe_snmp_address(localhost), &found);
      CHILD_EXPECT(!ec);
      CHILD_EXPECT(found.page_count == 12345);
      CHILD_EXPECT(found.markers.size() == 2);
      // The level is a percentage, not the table's raw value: 50 of 200 gives 25.
      CHILD_EXPECT(found.markers[0] == marker("black toner cartridge", "toner", "#000000", 100, 0, 25));
      CHILD_EXPECT(found.markers[1] == marker("cyan toner", "toner", "#00FFFF", 100, 0, 66));
    }
    {
      // IPP's negative levels stay; a capacity of 0 or less is unknown.
      kavrone::any table = helper_test::colour_printer_table();
      table[".1.3.6.1.2.1.43.11.1.1.8.1.1"] = kavrone::json::inflate(R"(["integer", "-2"])");
      table[".1.3.6.1.2.1.43.11.1.1.9.1.1"] = kavrone::json::inflate(R"(["integer", "-3"])");
      table[".1.3.6.1.2.1.43.11.1.1.8.1.3"] = kavrone::json::inflate(R"(["integer", "0"])");
      helper_test::snmp_agent agent(table, "s3cret");
      CHILD_EXPECT(agent.ready());
      std::vector<marker> found;
      CHILD_EXPECT(!outcome(olvane::snmp::markers("127.0.0.1"), &found));
      // The first supply has capacity -2 and level -3, which passes through; the third has
      // capacity 0 and level 2, which becomes -2.
      CHILD_EXPECT(found.size() == 2 && found[0].level == -3 && found[1].level == -2);
    }
    {
      // No supply names a colour: no markers, and the address still answers.
      kavrone::any table = helper_test::colour_printer_table();
      table[".1.3.6.1.2.1.43.11.1.1.6.1.1"] = kavrone::json::inflate(R"(["string", "Drum Unit"])");
      table[".1.3.6.1.2.1.43.11.1.1.6.1.3"] = kavrone::json::inflate(R"(["string", "Fuser"])");
      helper_test::snmp_agent agent(table, "s3cret");
      CHILD_EXPECT(agent.ready());
      olvane::print::printer found;
      CHILD_EXPECT(!outcome(olvane::lookup_printer::probe_snmp_address(localhost), &found));
      CHILD_EXPECT(found.page_count == 12345 && found.markers.empty());
      // An object the agent does not have is no number.
      CHILD_EXPECT(outcome(olvane::snmp::supply_level("127.0.0.1", 9)) == std::errc::invalid_argument);
    }
    // Nobody answers: snmpwalk gives up.
    CHILD_EXPECT(outcome(olvane::snmp::page_count("127.0.0.1")) == std::errc::no_child_process);
    return std::string();
  });
}

}  // namespace
