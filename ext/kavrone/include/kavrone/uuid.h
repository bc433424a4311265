#pragma once
// A 16-byte identifier, random from the kernel (getrandom), with two opaque text forms:
// upper-case hexadecimal in four groups of four bytes, and base64.
//
// The hexadecimal form writes each byte without a leading zero, so it is 19 to 35
// characters long and is not the 8-4-4-4-12 layout of RFC 4122: where a peer expects that
// layout (an IPP printer-uuid, a DNS-SD TXT record), format the bytes for it separately.

#include <array>
#include <cstdint>
#include <string>

namespace kavrone {

class uuid {
public:
  using bytes_t = std::array<std::uint8_t, 16>;

  // 16 fresh random bytes. There is no predictable fallback: when the kernel's random
  // source fails, this throws std::system_error (after logging the error).
  uuid();
  explicit uuid(const bytes_t& bytes) noexcept : bytes_(bytes) {}

  const bytes_t& bytes() const noexcept { return bytes_; }

  // Upper-case hexadecimal, no leading zeros, `separator` before bytes 4, 8 and 12.
  // Every caller in the system passes "-".
  std::string to_string(const char* separator) const;
  // Always 24 characters ending in "==".
  std::string to_base64() const;

  bool operator==(const uuid&) const noexcept = default;

private:
  bytes_t bytes_;
};

static_assert(sizeof(uuid) == 16);

}  // namespace kavrone
