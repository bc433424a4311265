// Base64, the text form of blobs in JSON, of proxy credentials and of MACs in stored
// machine records: decoding reads text from peers and files.
//
// Checked: the input's bytes encode to canonical base64 (standard alphabet, "=" fill only
// at the end, four characters per started group of three bytes) that decodes back to
// them; decoding the input as text gives exactly what the lenient rule says (characters
// outside the alphabet, "=" included, are skipped; each full group of four gives three
// bytes; a final group of two or three characters gives one or two bytes, a lone
// character none), and what it gives encodes and decodes back to itself.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/buffer.h"

#include "fuzz_support.h"

namespace {

using kavrone::buffer;

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  const auto at = alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The lenient rule, bit by bit: every alphabet character adds six bits, every eight bits
// make a byte, and the bits of an unfinished byte are dropped.
std::vector<std::uint8_t> lenient_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int v = sextet(c);
    if (v < 0) continue;
    bits = (bits << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  return out;
}

bool same(const buffer& b, const std::uint8_t* bytes, std::size_t n) {
  return b.size() == n && (n == 0 || std::memcmp(b.data(), bytes, n) == 0);
}

void check_canonical(const std::string& text, std::size_t byte_count) {
  require(text.size() == (byte_count + 2) / 3 * 4);
  const std::size_t fill = byte_count % 3 == 0 ? 0 : 3 - byte_count % 3;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i >= text.size() - fill) {
      require(text[i] == '=');
    } else {
      require(sextet(text[i]) >= 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const buffer raw(data, size, size);
  const std::string encoded = raw.to_base64();
  check_canonical(encoded, size);
  require(buffer::from_base64(encoded) == raw);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const buffer decoded = buffer::from_base64(text);
  const std::vector<std::uint8_t> expected = lenient_decode(text);
  require(same(decoded, expected.data(), expected.size()));
  const std::string again = decoded.to_base64();
  check_canonical(again, decoded.size());
  require(buffer::from_base64(again) == decoded);
  return 0;
}
