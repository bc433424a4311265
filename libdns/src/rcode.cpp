/*
 * Turns response and operation codes into fixed text for stream output, and folds response codes
 * into the coarser error_t. The text functions return string literals, so callers have nothing to
 * free.
 */
#include "libdns/rcode.h"

#include <ostream>

namespace dns {

const char* to_text(rcode_t code) noexcept {
  switch (code) {
    case rcode_t::ok: return "ok";
    case rcode_t::format_error: return "format error";
    case rcode_t::server_failure: return "server failure";
    case rcode_t::nxdomain: return "nxdomain";
    case rcode_t::not_implemented: return "not implemented";
    case rcode_t::refused: return "refused";
    case rcode_t::yxdomain: return "yxdomain";
    case rcode_t::yxrrset: return "yxrrset";
    case rcode_t::nxrrset: return "nxrrset";
    case rcode_t::not_authorized: return "not authorized";
    case rcode_t::not_zone: return "not zone";
    case rcode_t::bad_version: return "bad version";
    case rcode_t::bad_key: return "bad key";
    case rcode_t::bad_time: return "bad time";
    case rcode_t::bad_mode: return "bad mode";
    case rcode_t::bad_name: return "bad name";
    case rcode_t::bad_algorithm: return "bad algorithm";
    case rcode_t::bad_truc: return "bad truc";
    case rcode_t::private_code: return "private";
    case rcode_t::network_failure: return "network failure";
    case rcode_t::timed_out: return "timed out";
    case rcode_t::no_data: return "no data";
  }
  // Reached by a value outside the enumerators, such as one cast from a number; with no default
  // case above, a compiler can warn when an enumerator is added without text.
  return "";
}

const char* to_text(opcode_t op) noexcept {
  switch (op) {
    case opcode_t::query: return "QUERY";
    case opcode_t::iquery: return "IQUERY";
    case opcode_t::status: return "STATUS";
    case opcode_t::notify: return "NOTIFY";
    case opcode_t::update: return "UPDATE";
  }
  return "UNKNOWN";
}

std::ostream& operator<<(std::ostream& os, rcode_t code) { return os << to_text(code); }
std::ostream& operator<<(std::ostream& os, opcode_t op) { return os << to_text(op); }

// Loses detail: nxdomain, refused and timed_out all come out as network_error, so a caller that
// must tell them apart has to keep the rcode_t.
kavrone::error_t to_error(rcode_t code) noexcept {
  if (code == rcode_t::ok) return kavrone::error_t::ok;
  if (code == rcode_t::not_authorized) return kavrone::error_t::permission_denied;
  return kavrone::error_t::network_error;
}

}  // namespace dns
