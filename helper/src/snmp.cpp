/*
 * Turns the text that snmpwalk children print into a printer's page count and toner markers. A
 * probe asks for the page count first, then walks the supply descriptions, and for each line
 * naming a colour fetches that supply's capacity and then its level. Every query goes through one
 * function that starts a child and collects its output, and pure text functions do the reading.
 * Replies arrive through promise callbacks after the calling function has returned, so the
 * callbacks own copies of what they use. The program path is the one piece of process-wide state.
 */
#include "snmp.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "kavrone/buffer.h"
#include "kavrone/log.h"
#include "kavrone/process.h"
#include "libolvane/settings.h"
#include "tasks.h"

namespace olvane::snmp {

namespace {

// Built on first use, so it does not depend on the initialisation order of other files. The
// reference is writable: a change applies to walks started afterwards.
std::string& program_path() {
  static std::string path = "/usr/bin/snmpwalk";
  return path;
}

// A bound for a child that neither answers nor gives up: snmpwalk's own retries end far
// sooner, and the printer probe's watchdog ends the probe before this.
constexpr std::chrono::seconds child_limit{60};

struct colour {
  const char* word;
  const char* color;
};
// The words are lower case because parse_supplies folds each line before it searches. Order
// matters: "yellow/black" is recorded as black, the earlier entry.
constexpr colour colours[] = {
    {"black", "#000000"},
    {"yellow", "#FFFF00"},
    {"magenta", "#FF00FF"},
    {"cyan", "#00FFFF"},
};

std::error_code failure(std::errc e) { return std::make_error_code(e); }

// The first number of a walk, within [lower, upper].
template <typename T>
kavrone::promise<T> get_number(const std::string& host, const std::string& object, std::int64_t lower,
                               std::int64_t upper) {
  // A walk may print several rows, but only the number at the start of the text counts. Empty
  // output from a successful child therefore ends as invalid_argument.
  return walk(host, "2c", object, community()).then([lower, upper](std::string&& text) {
    kavrone::promise<T> result;
    if (const auto n = parse_number(text, lower, upper)) {
      // The cast loses nothing as long as the caller's bounds fit T, as they do in get_unsigned
      // and get_integer.
      result.resolve(static_cast<T>(*n));
    } else {
      result.reject(failure(std::errc::invalid_argument));
    }
    return result;
  });
}

}  // namespace

const std::string& program() { return program_path(); }
void set_program(const std::string& path) { program_path() = path; }

std::string community() { return olvane::settings::value("OLVANE_SNMP_COMMUNITY", "public"); }

kavrone::promise<std::string> walk(const std::string& host, const std::string& version, const std::string& object,
                                   const std::string& community) {
  kavrone::promise<std::string> result;
  struct collected {
    std::string text;
    bool too_long = false;
  };
  // Shared by the output and exit callbacks, which both run after this function's locals are gone.
  auto output = std::make_shared<collected>();
  std::int32_t pid = 0;
  // "-Oavq" prints bare values without object name or type, so a line begins with what
  // parse_number and parse_supplies expect.
  kavrone::process::create(
      program(), {"-v", version, "-L", "n", "-Oavq", "-c", community, host, object}, {}, "", pid, nullptr,
      [output](const kavrone::buffer& chunk) {
        if (output->too_long) return;
        // Exactly 1048576 bytes still pass; one more drops the text collected so far, and later
        // chunks are ignored until the child exits.
        if (output->text.size() + chunk.size() > max_output) {
          output->too_long = true;
          output->text.clear();
          return;
        }
        output->text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      },
      [result, output, object](std::int32_t code) mutable {
        // The exit code is tested first, so a child that printed too much and also failed reports
        // no_child_process.
        if (code != 0) {
          result.reject(failure(std::errc::no_child_process));
        } else if (output->too_long) {
          KLOG_WARNING("snmpwalk of % printed more than % bytes", object, max_output);
          result.reject(failure(std::errc::message_size));
        } else {
          result.resolve(std::move(output->text));
        }
      },
      child_limit);
  return result;
}

kavrone::promise<std::uint32_t> get_unsigned(const std::string& host, const std::string& object) {
  return get_number<std::uint32_t>(host, object, 0, 0xFFFFFFFFll);
}

kavrone::promise<std::int32_t> get_integer(const std::string& host, const std::string& object) {
  // The ll suffix matters: with a 32-bit int, -0x80000000 is unsigned and gives +2147483648, which
  // would put the lower bound above the upper one.
  return get_number<std::int32_t>(host, object, -0x80000000ll, 0x7FFFFFFFll);
}

kavrone::promise<std::uint32_t> page_count(const std::string& host) { return get_unsigned(host, page_count_object); }

kavrone::promise<std::int32_t> supply_max_capacity(const std::string& host, std::uint32_t index) {
  return get_integer(host, std::string(supply_max_capacity_object) + "." + std::to_string(index));
}

kavrone::promise<std::int32_t> supply_level(const std::string& host, std::uint32_t index) {
  return get_integer(host, std::string(supply_level_object) + "." + std::to_string(index));
}

kavrone::promise<std::vector<ipp::printer::marker>> markers(const std::string& host) {
  return walk(host, "2c", supply_description_object, community()).then([host](std::string&& text) {
    std::vector<kavrone::promise<ipp::printer::marker>> started;
    // The supplies are queried side by side: four coloured lines start four children at once, each
    // followed by a second one for the level.
    for (const supply& s : parse_supplies(text)) started.push_back(marker(host, s.name, "toner", s.color, s.index));
    return kavrone::promise<ipp::printer::marker>::all(std::move(started));
  });
}

kavrone::promise<ipp::printer::marker> marker(const std::string& host, const std::string& name,
                                              const std::string& type, const std::string& color,
                                              std::uint32_t index) {
  // Captured by value because the arguments are references, and in markers they point into a
  // temporary list that is gone before the capacity arrives.
  return supply_max_capacity(host, index).then([host, name, type, color, index](std::int32_t&& capacity) {
    return supply_level(host, index).then([name, type, color, capacity](std::int32_t&& level) {
      kavrone::promise<ipp::printer::marker> result;
      result.resolve(ipp::printer::marker(name, type, color, 100, 0, level_percent(capacity, level)));
      return result;
    });
  });
}

std::optional<std::int64_t> parse_number(std::string_view text, std::int64_t lower, std::int64_t upper) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  // Past this the value is out of every range asked for; reading on would only overflow.
  constexpr std::int64_t ceiling = std::int64_t{1} << 40;
  std::int64_t value = 0;
  // The value is at most 2^40 before each step, so multiplying by ten stays far inside 64 bits, as
  // does the negation below. With bounds 0 to 4294967295, "-5" becomes -5 and is refused.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > ceiling) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < lower || value > upper) return std::nullopt;
  return value;
}

std::vector<supply> parse_supplies(std::string_view walk_output) {
  std::vector<supply> found;
  std::uint32_t number = 0;
  std::size_t start = 0;
  while (start < walk_output.size()) {
    std::size_t end = walk_output.find('\n', start);
    if (end == std::string_view::npos) end = walk_output.size();
    // Counted before the colour search, since the number becomes the last part of the capacity and
    // level objects: "Waste Box" followed by "Black Toner" gives black index 2.
    ++number;
    std::string line;
    line.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      char c = walk_output[i];
      if (c == '"' || c == '\r') continue;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      line.push_back(c);
    }
    for (const colour& entry : colours) {
      if (line.find(entry.word) != std::string::npos) {
        // The line is moved from here, so the break is also what keeps the loop from searching an
        // emptied string.
        found.push_back({number, std::move(line), entry.color});
        break;
      }
    }
    start = end + 1;
  }
  return found;
}

std::int32_t level_percent(std::int32_t capacity, std::int32_t level) {
  // Tested before the capacity, so -3 survives even when the capacity is unknown.
  if (level < 0) return level;
  if (capacity <= 0) return -2;
  const double percent = static_cast<double>(level) / static_cast<double>(capacity) * 100.0;
  // 30 of 400 is 7.5 and gives 7. The cap comes before the cast because a huge level over a
  // capacity of 1 would not fit 32 bits.
  return percent >= 100.0 ? 100 : static_cast<std::int32_t>(percent);
}

}  // namespace olvane::snmp

namespace olvane {

kavrone::promise<print::printer> lookup_printer::probe_snmp_address(const kavrone::ip::address& address) {
  // snmpwalk reads a bare IPv6 address as a host name and a port.
  const std::string host = address.is_v6() ? "udp6:[" + address.to_string() + "]" : address.to_string();
  // Markers are asked for only once the page count has arrived, so a host that does not answer
  // costs one child, not several.
  return snmp::page_count(host).then([host](std::uint32_t&& count) {
    return snmp::markers(host).then([count](std::vector<ipp::printer::marker>&& found) {
      kavrone::promise<print::printer> result;
      print::printer p;
      p.page_count = count;
      p.markers = std::move(found);
      result.resolve(std::move(p));
      return result;
    });
  });
}

}  // namespace olvane
