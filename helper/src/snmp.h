#pragma once
// The SNMP supply probe: a network printer's page count and the fill levels of its colour
// supplies, read from the Printer MIB (RFC 3805) with Net-SNMP's snmpwalk, one child process
// per object. The printer probe runs it for each address of a printer's host
// (lookup_printer::probe_snmp_address).
//
//   olvane::snmp::markers("192.0.2.7").then([](std::vector<ipp::printer::marker>&& m) { ... },
//                                           [](std::error_code ec) { ... });
//
// snmpwalk is started by argument vector from its absolute path, never through a shell; the
// community is the setting OLVANE_SNMP_COMMUNITY ("public" when unset or empty). Its output
// is read to the end (at most max_output bytes) and used only when it exits with 0.
// Failures are generic error codes: ECHILD when snmpwalk cannot run, does not answer or
// fails; EINVAL for a value that is no number of the expected range; EMSGSIZE for output
// past the bound. Nothing here has a time-out of its own beyond a child's generous bound:
// the printer probe's watchdog ends what hangs. Run-loop thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/promise.h"
#include "libipp/printer.h"

namespace olvane::snmp {

// The Printer MIB objects read; the supply ones get "." and the supply index appended.
inline constexpr const char* page_count_object = "1.3.6.1.2.1.43.10.2.1.4.1.1";
inline constexpr const char* supply_description_object = "1.3.6.1.2.1.43.11.1.1.6.1";
inline constexpr const char* supply_max_capacity_object = "1.3.6.1.2.1.43.11.1.1.8.1";
inline constexpr const char* supply_level_object = "1.3.6.1.2.1.43.11.1.1.9.1";

inline constexpr std::size_t max_output = 1024 * 1024;

// The program run for each query; "/usr/bin/snmpwalk" unless changed (tests point it at a
// program that is missing or misbehaves).
const std::string& program();
void set_program(const std::string& path);
// The community text: OLVANE_SNMP_COMMUNITY, else "public".
std::string community();

// snmpwalk's whole output for the object: "-v", version, "-L", "n", "-Oavq", "-c",
// community, host, object.
kavrone::promise<std::string> walk(const std::string& host, const std::string& version, const std::string& object,
                                   const std::string& community);
// The first number of a walk (version "2c"), as a Counter32: 0 to 2^32-1.
kavrone::promise<std::uint32_t> get_unsigned(const std::string& host, const std::string& object);
// The first number of a walk (version "2c"), as an Integer32.
kavrone::promise<std::int32_t> get_integer(const std::string& host, const std::string& object);

kavrone::promise<std::uint32_t> page_count(const std::string& host);
kavrone::promise<std::int32_t> supply_max_capacity(const std::string& host, std::uint32_t index);
kavrone::promise<std::int32_t> supply_level(const std::string& host, std::uint32_t index);

// The coloured supplies, in line order of the description walk; an empty list when no
// description names a colour. One failing supply fails the list.
kavrone::promise<std::vector<ipp::printer::marker>> markers(const std::string& host);
// One supply: high level 100, low level 0, level in percent or IPP's negative codes.
kavrone::promise<ipp::printer::marker> marker(const std::string& host, const std::string& name,
                                              const std::string& type, const std::string& color,
                                              std::uint32_t index);

// --- the readings, without processes (also what the fuzz target drives) --------------------

// strtoul's reading of the text's first number (white space, a sign, digits up to the first
// other character): nothing when there is no digit or it is out of [lower, upper]. A minus
// sign gives the negative number, never a wrapped one.
std::optional<std::int64_t> parse_number(std::string_view text, std::int64_t lower, std::int64_t upper);

// One coloured supply of a description walk.
struct supply {
  std::uint32_t index = 0;  // the line number, from 1; every line counts
  std::string name;         // the line in lower case, without '"' and carriage returns
  std::string color;        // "#000000" ...
};
// The lines of the walk that name "black", "yellow", "magenta" or "cyan" (the first of these
// in this order wins).
std::vector<supply> parse_supplies(std::string_view walk_output);

// The level in percent from prtMarkerSuppliesMaxCapacity and prtMarkerSuppliesLevel: a
// negative level (-1 other, -2 unknown, -3 some remaining) as it is; -2 when the capacity is
// 0 or negative (unknown); else level / capacity cut to an integer, at most 100.
std::int32_t level_percent(std::int32_t capacity, std::int32_t level);

}  // namespace olvane::snmp
