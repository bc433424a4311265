#pragma once
// DNS response codes and opcodes. Besides the wire codes the library reports four local
// outcomes (3841 to 3844) that never travel on the wire: only the low 4 bits of a code are
// written into a header.

#include <cstdint>
#include <iosfwd>

#include "kavrone/error.h"

namespace dns {

enum class rcode_t : std::int32_t {
  ok = 0,
  format_error = 1,
  server_failure = 2,
  nxdomain = 3,
  not_implemented = 4,
  refused = 5,
  yxdomain = 6,
  yxrrset = 7,
  nxrrset = 8,
  not_authorized = 9,
  not_zone = 10,
  bad_version = 16,
  bad_key = 17,
  bad_time = 18,
  bad_mode = 19,
  bad_name = 20,
  bad_algorithm = 21,
  bad_truc = 22,
  private_code = 3841,
  network_failure = 3842,
  timed_out = 3843,
  no_data = 3844,
};

enum class opcode_t : std::uint8_t {
  query = 0,
  iquery = 1,
  status = 2,
  notify = 4,
  update = 5,
};

// The printed name ("ok", "format error", ... "no data"); "" for a code outside the table.
const char* to_text(rcode_t code) noexcept;
// "QUERY", "IQUERY", "STATUS", "NOTIFY", "UPDATE"; "UNKNOWN" for any other.
const char* to_text(opcode_t op) noexcept;
std::ostream& operator<<(std::ostream& os, rcode_t code);
std::ostream& operator<<(std::ostream& os, opcode_t op);

// 0 gives ok, 9 (not authorized) permission denied, every other code network error.
kavrone::error_t to_error(rcode_t code) noexcept;

}  // namespace dns
