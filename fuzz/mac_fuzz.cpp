// MAC addresses as stored machine records carry them: a six-byte blob, or text that is
// either "00-1c-42-0d-2e-12" (or with ':') or base64, as JSON carries blobs. The records
// come from peers and from the store, so the text is outside input.
//
// Checked: text in the hex form reads as its bytes; any other text reads as its base64
// bytes when they are six, else as the zero address; printing with either separator and
// reading the print gives the same bytes; so do the blob form and the base64 form.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/log.h"
#include "kavrone/mac.h"
#include "kavrone/machine.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;
using bytes_t = kavrone::mac::address::bytes_t;

bytes_t read_back(const any& form) {
  any record = any::object();
  record["mac_address"] = form;
  return kavrone::machine::nif(record).mac_address.bytes();
}

int hex(char c) {
  if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
  return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Six hex pairs, each of the five separators '-' or ':'.
std::optional<bytes_t> hex_form(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  bytes_t bytes{};
  for (std::size_t i = 0; i < 17; ++i) {
    if (i % 3 == 2) {
      if (text[i] != '-' && text[i] != ':') return std::nullopt;
    } else if (hex(text[i]) < 0) {
      return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(hex(text[i * 3]) * 16 + hex(text[i * 3 + 1]));
  return bytes;
}

void check_round_trips(const bytes_t& bytes) {
  const kavrone::mac::address mac(bytes.data(), bytes.size());
  require(mac.bytes() == bytes);
  for (const char separator : {'-', ':'}) {
    const std::string printed = mac.to_string(separator);
    require(printed.size() == 17);
    require(hex_form(printed) == bytes);
    require(read_back(any(printed)) == bytes);
  }
  const any blob = mac.to_any();
  require(blob.is_blob() && blob.size() == 6);
  require(read_back(blob) == bytes);
  // Base64 of six bytes is eight characters: never mistaken for the hex form.
  require(read_back(any(kavrone::buffer(bytes.data(), 6, 6).to_base64())) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavrone::log::set_level(0);  // text of the wrong length logs by the million
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bytes_t read = read_back(any(text));
  if (const auto hex_bytes = hex_form(text)) {
    require(read == *hex_bytes);
  } else if (!text.empty()) {
    const kavrone::buffer decoded = kavrone::buffer::from_base64(text);
    if (decoded.size() == 6) {
      require(std::memcmp(read.data(), decoded.data(), 6) == 0);
    } else {
      require(read == bytes_t{});
    }
  } else {
    require(read == bytes_t{});
  }
  check_round_trips(read);
  if (size >= 6) {
    bytes_t first{};
    std::memcpy(first.data(), data, 6);
    check_round_trips(first);
  }
  return 0;
}
