#pragma once
// The cursor of one synchronisation stream. The server makes a token, hands its text to the
// client, and parses the text the client sends back with its next request:
//
//   auto token = server::sync_token::from_string(text);          // never null
//   if (token->type == server::sync_token::data_type) {
//     auto data = std::static_pointer_cast<server::data_sync_token>(token);
//     ... data->scopes, data->clock ...
//   }
//   reply(data->to_string());
//
// A data token (type 1) carries a logical clock and the object tables it covers; a service
// token (type 2) names one service sync session of a repeater; type 0 is no token, whose
// text is "". The text of the others is compact JSON; clients store it and send it back
// unchanged. Parsing is lenient (members of the wrong kind read as 0 or empty) and never
// compares scope names with the tables that exist: whoever runs a query on a token's scopes
// checks them first (data_sync_manager).
//
// Run-loop thread only (a service token reads the meta-service vocabulary).

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "libolvane/meta_service_set.h"

namespace kavrone {
// The log text of a scope set: "[ ", then " " and each name in order, then "]".
std::string to_string(const std::set<std::string>& names);
}  // namespace kavrone

namespace server {

class sync_token {
public:
  static constexpr std::uint8_t null_type = 0;
  static constexpr std::uint8_t data_type = 1;
  static constexpr std::uint8_t service_type = 2;

  sync_token() = default;
  virtual ~sync_token() = default;

  // Sets "type" in `value` (made an object first); derived tokens add their members.
  virtual void to_any(kavrone::any& value) const;

  // "" for type 0; otherwise the compact JSON text of to_any.
  std::string to_string() const;

  // "" gives a new type-0 token; a JSON object whose integer "type" is 1 or 2 gives that
  // token; anything else gives an empty pointer.
  static std::shared_ptr<sync_token> inflate(std::string_view text);
  // inflate(text), or null_token() in place of an empty pointer. Never empty.
  static std::shared_ptr<sync_token> from_string(std::string_view text);
  // The one process-wide type-0 token, made on first use and kept to the end.
  static std::shared_ptr<sync_token> null_token();

  // An unsigned 64-bit member: an integer as it is, a decimal text converted; anything else
  // (a missing member, a text that is no number or out of range) 0.
  static std::uint64_t read_uint64(const kavrone::any& value, std::string_view member);

  const std::uint8_t type = null_type;

protected:
  explicit sync_token(std::uint8_t kind) : type(kind) {}
  sync_token(const sync_token&) = default;
};

class data_sync_token : public sync_token {
public:
  data_sync_token(std::set<std::string> scope_set, std::uint64_t clock_value)
      : sync_token(data_type), scopes(std::move(scope_set)), clock(clock_value) {}
  data_sync_token(const data_sync_token& other) = default;
  data_sync_token(data_sync_token&& other) noexcept
      : sync_token(data_type), scopes(std::move(other.scopes)), clock(other.clock) {}
  // "scopes" (each element's text form; anything but an array gives none) and "clock".
  explicit data_sync_token(const kavrone::any& value);

  // Base, then "scopes" (ascending, [] when none) and "clock".
  void to_any(kavrone::any& value) const override;

  // invalid_params for a name outside data_sync_manager::valid_scopes, already_exists when
  // the token names it already; otherwise it is added (ok). The clock stays.
  kavrone::error_t add_scope(const std::string& scope);

  std::set<std::string> scopes;
  std::uint64_t clock = 0;
};

class service_sync_token : public sync_token {
public:
  using result_set_t = std::set<std::uint64_t>;

  // A null result set is replaced by a new empty one.
  service_sync_token(std::uint64_t origin, std::uint64_t session, std::uint64_t session_clock_value,
                     olvane::meta_service_set types, std::shared_ptr<result_set_t> results);
  // The integers as read_uint64 reads them, "service_types" by name (unknown names
  // skipped), "result_set" from an array of integers.
  explicit service_sync_token(const kavrone::any& value);

  // Base, then "oid_of_origin", "sync_id", "session_clock", "service_types" (type names)
  // and "result_set" (ascending).
  void to_any(kavrone::any& value) const override;

  std::uint64_t oid_of_origin = 0;
  std::uint64_t sync_id = 0;
  std::uint64_t session_clock = 0;
  olvane::meta_service_set service_types;
  std::shared_ptr<result_set_t> result_set;  // never null
};

}  // namespace server
