// Provider definitions and provider printers from any JSON text: definitions come from
// agent.conf and from other machines' service rows, printers from provider programs. The
// value, and each of its members or elements (so that scalars and arrays get their turn),
// is read as a directory definition, a print definition and a provider printer.
//
// What must hold, whatever the bytes:
//   - reading never fails, and a value that is no object reads as the empty definition;
//   - a definition writes every key, each command an object of a string path and an array
//     of string args, and what it writes reads back as an equal definition, also through
//     JSON text;
//   - a printer that was read writes what reads back to the same written form, also through
//     JSON text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/plugins.h"
#include "kavrone/any.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/print_printer.h"

#include "fuzz_support.h"

namespace {

// A written value as its JSON text reads back.
kavrone::any through_text(const kavrone::any& written) { return kavrone::json::inflate(kavrone::json::deflate(written)); }

void require_command(const kavrone::any& c) {
  require(c.is_object() && c.size() == 2);
  require(c["path"].is_string());
  require(c["args"].is_array());
  for (const auto& arg : c["args"]) require(arg.is_string());
}

template <class Definition>
void check_definition(const kavrone::any& value, std::size_t commands) {
  const Definition d = Definition::from_any(value);
  if (!value.is_object()) require(d == Definition{});
  const kavrone::any written = d.to_any();
  require(written.is_object() && written.size() == commands + 2);
  require(written["name"].is_string() && written["working_directory"].is_string());
  for (const auto& [key, member] : written.members()) {
    if (key == "name" || key == "working_directory") continue;
    require(d.find(key) != nullptr);
    require_command(member);
  }
  require(Definition::from_any(written) == d);
  require(Definition::from_any(through_text(written)) == d);
}

void check_printer(const kavrone::any& value) {
  const olvane::print::printer first(value);
  const kavrone::any written = first.to_any();
  const std::string text = kavrone::json::deflate(written);
  require(kavrone::json::deflate(olvane::print::printer(written).to_any()) == text);
  require(kavrone::json::deflate(olvane::print::printer(through_text(written)).to_any()) == text);
}

void check(const kavrone::any& value) {
  check_definition<server::plugins::directory_plugin>(value, 8);
  check_definition<server::plugins::print_plugin>(value, 4);
  check_printer(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrone::log::set_level(0);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::with_each_part(kavrone::json::inflate(text), check);
  return 0;
}
