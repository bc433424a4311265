#pragma once
// An incremental SHA-1 digest (FIPS 180-4) whose result is the 40-character lower-case
// hexadecimal text. Not for passwords on its own: it is fast and unsalted.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavrone {

class sha1 {
public:
  sha1() noexcept { reset(); }

  // The initial hash value, nothing pending, no blocks counted.
  void reset() noexcept;
  // Feeds every byte (NUL included); the digest covers everything fed since the last reset.
  void update(std::string_view bytes) noexcept { update(bytes.data(), bytes.size()); }
  void update(const void* bytes, std::uint64_t n) noexcept;
  // Completes the message, returns its digest text and resets, ready for a new message.
  std::string final();

private:
  void compress(const std::uint8_t* block) noexcept;

  std::array<std::uint32_t, 5> h_{};
  std::array<std::uint8_t, 64> pending_{};
  std::uint32_t pending_size_ = 0;  // 0 to 63 between calls
  std::uint64_t blocks_ = 0;
};

}  // namespace kavrone
