#pragma once
// The library's error codes: the failure values that every component exchanges, in the
// JSON-RPC numbering. They travel both as kavrone::error_t and as std::error_code of the
// library's own category.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <system_error>

namespace kavrone {

enum class error_t : std::int32_t {
  ok = 0,
  expired = -32000,
  no_memory = -32001,
  authentication_failed = -32002,
  bad_password = -32003,
  write_failed = -32004,
  not_implemented = -32005,
  unexpected = -32006,
  connection_aborted = -32007,
  permission_denied = -32008,
  limit = -32009,
  network_error = -32010,
  uninitialized = -32011,
  component_failure = -32012,
  eof = -32013,
  not_configured = -32014,
  conflict = -32015,
  not_exist = -32016,
  bad_token = -32017,
  timeout = -32018,
  offline = -32019,
  unknown_user = -32020,
  invalid_request = -32600,
  method_not_found = -32601,
  invalid_params = -32602,
  internal_error = -32603,
  parse_error = -32700,
  already_exists = -32800,
  update_conflict = -32801,
  database_error = -32802,
};

// The category of the library's codes: name "kavrone", message from the long table.
class category final : public std::error_category {
public:
  const char* name() const noexcept override;
  std::string message(int value) const override;
};

// The one category object of the process.
const category& error_category() noexcept;

std::error_code make_error_code(error_t e) noexcept;

// The code's value when it belongs to the library's category; unexpected for any other
// category, success values included.
error_t to_error_t(const std::error_code& ec) noexcept;

// Short name: what log lines and RPC error replies show. It differs from the category's
// message for a few codes (e.g. -32001 is "out of memory" here, "no memory" there).
std::ostream& operator<<(std::ostream& os, error_t e);
std::string to_string(error_t e);

}  // namespace kavrone

template <>
struct std::is_error_code_enum<kavrone::error_t> : std::true_type {};
