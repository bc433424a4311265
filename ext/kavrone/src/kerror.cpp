/*
 * Gives error_t codes their texts and carries them in and out of std::error_code. One table holds
 * two wordings per code: the category's message() takes the first, while stream output and
 * to_string() take the second. Both go through the same search by number but differ on a miss:
 * message() returns an empty string, the others "unknown error".
 */
#include "kavrone/error.h"

#include <ostream>

namespace kavrone {
namespace {

struct texts {
  error_t code;
  const char* message;  // category message
  const char* short_name;  // inserter; nullptr where the short table has no entry
};

// Rows are found by code, so their order is free. A code without a row still converts to and from
// std::error_code, but loses its text.
constexpr texts table[] = {
    {error_t::ok, "ok", "ok"},
    {error_t::expired, "expired", "expired"},
    {error_t::no_memory, "no memory", "out of memory"},
    {error_t::authentication_failed, "authentication failed", "authentication failed"},
    {error_t::bad_password, "bad password", "bad password"},
    {error_t::write_failed, "write failed", "write failed"},
    {error_t::not_implemented, "not implemented", "not implemented"},
    {error_t::unexpected, "unexpected", "unexpected"},
    {error_t::connection_aborted, "connection aborted", "connection aborted"},
    {error_t::permission_denied, "permission denied", "permission denied"},
    {error_t::limit, "limit", "limit error"},
    {error_t::network_error, "network error", "network error"},
    {error_t::uninitialized, "uninitialized", "uninitialized"},
    {error_t::component_failure, "component failure", "component failure"},
    {error_t::eof, "eof", "eof"},
    {error_t::not_configured, "not configured", "not configured"},
    {error_t::conflict, "conflict", "conflict"},
    {error_t::not_exist, "not exist", "not exist"},
    {error_t::bad_token, "bad token", "bad token"},
    {error_t::timeout, "timeout", "timeout"},
    {error_t::offline, "offline", "offline"},
    {error_t::unknown_user, "unknown user", nullptr},
    {error_t::invalid_request, "invalid request", "invalid request"},
    {error_t::method_not_found, "method not found", "method not found"},
    {error_t::invalid_params, "invalid params", "invalid params"},
    {error_t::internal_error, "internal error", "internal error"},
    {error_t::parse_error, "parse error", "parse error"},
    {error_t::already_exists, "already exists", "already exist"},
    {error_t::update_conflict, "update conflict", "update conflict"},
    {error_t::database_error, "database error", "database error"},
};

const texts* find(int value) noexcept {
  for (const auto& t : table) {
    if (static_cast<int>(t.code) == value) return &t;
  }
  return nullptr;
}

const char* short_name(error_t e) noexcept {
  const texts* t = find(static_cast<int>(e));
  // Two cases end in the fallback: a value without a row, and unknown_user, whose row has a
  // message but no short name.
  return t && t->short_name ? t->short_name : "unknown error";
}

}  // namespace

const char* category::name() const noexcept { return "kavrone"; }

std::string category::message(int value) const {
  const texts* t = find(value);
  return t ? t->message : "";
}

// Standard categories compare by address, so the codes made here must all refer to this one
// instance; to_error_t() recognises them by it.
const category& error_category() noexcept {
  static const category instance;
  return instance;
}

std::error_code make_error_code(error_t e) noexcept {
  return {static_cast<int>(e), error_category()};
}

error_t to_error_t(const std::error_code& ec) noexcept {
  // Another category's numbers mean something else and may coincide with ours, so they are not
  // cast.
  if (&ec.category() != &error_category()) return error_t::unexpected;
  return static_cast<error_t>(ec.value());
}

std::ostream& operator<<(std::ostream& os, error_t e) { return os << short_name(e); }

std::string to_string(error_t e) { return short_name(e); }

}  // namespace kavrone
