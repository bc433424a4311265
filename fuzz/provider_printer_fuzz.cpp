// A print provider's value through what printer discovery does with it before it is matched
// and written: the markers sanitised, the provider printer read, written into the service's
// `printer` property, and the service's DNS-SD TXT record built from it. The value, and each
// of its members or elements, takes that road.
//
// What must hold, whatever the bytes:
//   - nothing fails;
//   - no string inside "markers", of the value or of the written printer, keeps a byte
//     below 0x20 or a '"';
//   - the provider is the value's non-empty "provider" text, else the definition's name;
//   - what is written reads back to the same written form, also through JSON text;
//   - the TXT record parses into character-strings of at most 255 bytes each, with nothing
//     left over.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/printer_txt.h"
#include "kavrone/any.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/print_printer.h"
#include "libolvane/service.h"

#include "fuzz_support.h"

namespace {

void require_clean(const kavrone::any& v) {
  if (v.is_string()) {
    for (const char ch : v.text()) require(static_cast<unsigned char>(ch) >= 0x20 && ch != '"');
    return;
  }
  for (const auto& element : v) require_clean(element);
  for (const auto& [key, member] : v.members()) require_clean(member);
}

void require_txt(const kavrone::buffer& record) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
  const std::size_t size = static_cast<std::size_t>(record.size());
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = bytes[at];
    require(length <= 255);
    at += 1 + length;
  }
  require(at == size);
}

void check(kavrone::any value) {
  server::agent::sanitize_printer_markers(value);
  if (value.is_object()) require_clean(value["markers"]);
  const olvane::print::printer p = server::agent::read_provider_printer(value, "Stub");
  const kavrone::any& named = value.is_object() ? value["provider"] : kavrone::any::null();
  require(p.provider == (named.is_string() && !named.text().empty() ? std::string(named.text()) : "Stub"));

  const kavrone::any written = p.to_any();
  require_clean(written["markers"]);
  const std::string text = kavrone::json::deflate(written);
  require(kavrone::json::deflate(olvane::print::printer(written).to_any()) == text);
  require(kavrone::json::deflate(olvane::print::printer(kavrone::json::inflate(text)).to_any()) == text);

  olvane::service s(100, p.info, olvane::service::airprint_type(), 9631);
  s.addresses = {kavrone::ip::address("192.0.2.7")};
  s["printer"] = written;
  require(server::set_printer_txt_record(s, p, 9631));
  require_txt(s.text_record());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrone::log::set_level(0);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::with_each_part(kavrone::json::inflate(text), check);
  return 0;
}
