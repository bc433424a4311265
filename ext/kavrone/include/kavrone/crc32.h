#pragma once
// The standard reflected CRC-32 (IEEE 802.3, zip, PNG): polynomial 0x04C11DB7, register
// started at all ones, the value being its complement.

#include <cstdint>

namespace kavrone {

// Final, so that the missing virtual destructor can never be reached through a base.
class CRC32 final {
public:
  CRC32() noexcept = default;

  virtual void reset() noexcept { register_ = 0xFFFFFFFFu; }
  // Feeds n bytes in order; 0 feeds nothing.
  virtual void update(const void* bytes, std::uint64_t n) noexcept;

  // The checksum of everything fed since construction or reset; reading changes nothing.
  std::uint32_t value() const noexcept { return ~register_; }

private:
  std::uint32_t register_ = 0xFFFFFFFFu;
};

}  // namespace kavrone
