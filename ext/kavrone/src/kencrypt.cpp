/*
 * Turns text into base64 of its bytes XORed with a repeating key, and back. XOR undoes itself, so
 * decrypt() needs the key encrypt() had.
 */
#include "kavrone/encrypt.h"

#include <cstddef>
#include <cstdint>

#include "kavrone/buffer.h"

namespace kavrone {

namespace {

// Byte i meets key[i % key.size()]: with a 3-byte key, byte 4 uses key[1]. An empty key changes
// nothing.
void xor_in_place(std::uint8_t* bytes, std::size_t n, std::string_view key) {
  if (key.empty()) return;
  std::size_t j = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] ^= static_cast<std::uint8_t>(key[j]);
    if (++j == key.size()) j = 0;
  }
}

}  // namespace

std::string encrypt(std::string_view text, std::string_view key) {
  buffer bytes;
  bytes.append(text.data(), text.size());
  xor_in_place(bytes.data(), bytes.size(), key);
  return bytes.to_base64();
}

std::string decrypt(std::string_view text, std::string_view key) {
  buffer bytes = buffer::from_base64(text);
  xor_in_place(bytes.data(), bytes.size(), key);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace kavrone
