#pragma once
// The helper program's exit status and the error it stands for. A process's exit status is
// one byte, and the errors run from 0 to -32802, so the helper exits with a byte chosen here and
// the launcher turns the byte back into the error. Both sides include this header so that the
// two directions cannot drift apart.
//
//   0            ok
//   1 .. 19      -32000 .. -32018
//   240 .. 248   -32019, -32020, -32600, -32601, -32602, -32700, -32800, -32801, -32802
//   255          -32603, and every error the table does not list
// A byte outside those ranges comes from no helper of ours; the launcher reads it as
// -32599 - byte, an error of its own that names the byte.

#include <array>
#include <cstdint>

#include "kavrone/error.h"

namespace olvane::helper_status {

// The errors that exit as 240 and up, in byte order.
inline constexpr std::array<kavrone::error_t, 9> high_errors = {
    kavrone::error_t::offline,        kavrone::error_t::unknown_user,   kavrone::error_t::invalid_request,
    kavrone::error_t::method_not_found, kavrone::error_t::invalid_params, kavrone::error_t::parse_error,
    kavrone::error_t::already_exists, kavrone::error_t::update_conflict, kavrone::error_t::database_error,
};
inline constexpr std::uint8_t first_high_byte = 240;
inline constexpr std::uint8_t other_error_byte = 255;

// The byte the helper exits with for `e`.
constexpr std::uint8_t exit_byte(kavrone::error_t e) noexcept {
  const auto code = static_cast<std::int32_t>(e);
  if (code == 0) return 0;
  if (code <= -32000 && code >= -32018) return static_cast<std::uint8_t>(-31999 - code);
  for (std::size_t i = 0; i < high_errors.size(); ++i)
    if (high_errors[i] == e) return static_cast<std::uint8_t>(first_high_byte + i);
  return other_error_byte;
}

// The error a helper's exit byte stands for. The result is a plain code: for a byte no helper
// writes it lies outside kavrone::error_t's names.
constexpr std::int32_t error_code_of(int byte) noexcept {
  if (byte == 0) return 0;
  if (byte >= 1 && byte <= 19) return -31999 - byte;
  if (byte >= first_high_byte && byte < first_high_byte + static_cast<int>(high_errors.size()))
    return static_cast<std::int32_t>(high_errors[static_cast<std::size_t>(byte - first_high_byte)]);
  if (byte == other_error_byte) return static_cast<std::int32_t>(kavrone::error_t::internal_error);
  return -32599 - byte;
}

constexpr kavrone::error_t error_of(int byte) noexcept { return static_cast<kavrone::error_t>(error_code_of(byte)); }

}  // namespace olvane::helper_status
