#include "kavrone/crc32.h"

#include <array>

namespace kavrone {

namespace {

constexpr std::uint32_t reflect(std::uint32_t value, int bits) {
  std::uint32_t out = 0;
  for (int i = 0; i < bits; ++i) {
    if (value & (1u << i)) out |= 1u << (bits - 1 - i);
  }
  return out;
}

// Built by the compiler: complete before any byte is processed, and read-only, so every
// thread may use it without a first-use race.
constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t w = reflect(i, 8) << 24;
    for (int bit = 0; bit < 8; ++bit) w = (w & 0x80000000u) ? (w << 1) ^ 0x04C11DB7u : w << 1;
    table[i] = reflect(w, 32);
  }
  return table;
}
constexpr auto table = make_table();
static_assert(table[128] == 0xEDB88320u);

}  // namespace

void CRC32::update(const void* bytes, std::uint64_t n) noexcept {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::uint32_t r = register_;
  for (std::uint64_t i = 0; i < n; ++i) r = (r >> 8) ^ table[(r ^ p[i]) & 0xFFu];
  register_ = r;
}

}  // namespace kavrone
