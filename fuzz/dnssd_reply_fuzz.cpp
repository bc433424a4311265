// What the DNS-SD library hands back, from the network unauthenticated: any label survives
// escaping to presentation form and parsing back unchanged, any text parses without
// overread, and an SRV rdata is read within its length.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "libdns/discovery_bonjour.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // A label: at most 63 bytes, not empty.
  const std::string_view label = bytes.substr(0, 63);
  if (!label.empty()) {
    const std::string escaped = dns::escape_label(label);
    const auto back = dns::parse_presentation(escaped);
    if (!back || back->size() != 1 || (*back)[0] != label) std::abort();
    // Inside a name of more labels too.
    const auto in_name = dns::parse_presentation(escaped + "._ipp._tcp.local.");
    if (!in_name || in_name->size() != 4 || (*in_name)[0] != label) std::abort();
  }

  // Any text, in a heap block of exactly its size so that an overread is seen.
  {
    auto copy = std::make_unique<char[]>(size);
    if (size) std::memcpy(copy.get(), data, size);
    if (auto name = dns::parse_presentation(std::string_view(copy.get(), size))) {
      // What parses prints back to a text that parses to the same labels.
      const auto again = dns::parse_presentation(dns::presentation_text(*name, true));
      if (!again || again->labels() != name->labels()) std::abort();
    }
  }

  // SRV rdata, in a block of exactly its size.
  {
    auto copy = std::make_unique<std::uint8_t[]>(size);
    if (size) std::memcpy(copy.get(), data, size);
    if (auto srv = dns::read_srv(copy.get(), size)) {
      if (size < 7) std::abort();  // three 16-bit fields and at least the root byte
    }
  }
  return 0;
}
