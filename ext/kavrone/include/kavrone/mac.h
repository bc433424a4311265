#pragma once
// 48-bit hardware addresses, as the machine description and ARP carry them. The text form
// ("00-1c-42-0d-2e-12" with '-') and the value form (a six-byte blob) are stored by the
// object model, so both are formats. An all-zero address stands for "no address".
//
// There is deliberately no parser and no comparison operator: compare bytes().

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kavrone/any.h"
#include "kavrone/buffer.h"

namespace kavrone::mac {

class address {
public:
  using bytes_t = std::array<std::uint8_t, 6>;

  // Six zero bytes.
  address() noexcept = default;
  // Exactly six bytes are copied; any other length (or no bytes at all) logs an error and
  // leaves the zero address. Never throws.
  address(const std::uint8_t* bytes, std::size_t length) noexcept;
  explicit address(const buffer& bytes) noexcept;

  const bytes_t& bytes() const noexcept { return bytes_; }

  // A blob of exactly the six bytes (the zero address included: never null).
  any to_any() const;
  // Two lower-case hex digits per byte, joined by the separator.
  std::string to_string(char separator) const;

private:
  bytes_t bytes_{};
};

}  // namespace kavrone::mac
