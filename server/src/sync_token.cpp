/*
 * Converts sync tokens to and from the text that clients hold between requests. Parsing goes
 * from_string, inflate, then the constructor of the derived token that the integer "type" selects;
 * writing goes to_string, then the virtual to_any, where each derived class calls the base before
 * adding its own members. Text that inflate rejects ends as the shared type-0 token, so callers of
 * from_string branch on the type and need no null check.
 */
#include "sync_token.h"

#include "data_sync.h"
#include "kavrone/json.h"

namespace kavrone {

// The opening text already ends in a space and each name brings its own, so {a, b} gives "[  a b]"
// with two spaces, and an empty set gives "[ ]".
std::string to_string(const std::set<std::string>& names) {
  std::string text = "[ ";
  for (const auto& name : names) {
    text += ' ';
    text += name;
  }
  text += ']';
  return text;
}

}  // namespace kavrone

namespace server {

using kavrone::any;
using kavrone::error_t;

void sync_token::to_any(any& value) const {
  // An object passed in keeps its other members; any other kind of value is replaced.
  if (!value.is_object()) value = any::object();
  value["type"] = static_cast<std::int64_t>(type);
}

std::string sync_token::to_string() const {
  if (type == null_type) return std::string();
  any value = any::object();
  to_any(value);
  return kavrone::json::deflate(value);
}

std::shared_ptr<sync_token> sync_token::inflate(std::string_view text) {
  if (text.empty()) return std::shared_ptr<sync_token>(new sync_token());
  any value;
  if (!kavrone::json::inflate_buffer(value, text) || !value.is_object() || !value.is_member("type")) return nullptr;
  const any& kind = value["type"];
  // A "type" that is no integer reads as 0 and matches neither branch below, so an object of type
  // 0 is rejected too: only empty text inflates to a type-0 token.
  const std::int64_t type = kind.is_integer() ? kind.to_int64() : 0;
  if (type == data_type) return std::make_shared<data_sync_token>(value);
  if (type == service_type) return std::make_shared<service_sync_token>(value);
  return nullptr;
}

std::shared_ptr<sync_token> sync_token::from_string(std::string_view text) {
  auto token = inflate(text);
  // Empty text yields a fresh token from inflate, not the shared one, so test the type, never the
  // pointer.
  return token ? token : null_token();
}

std::shared_ptr<sync_token> sync_token::null_token() {
  // Never freed, so that holders at exit still see a live token.
  static const auto* const token = new std::shared_ptr<sync_token>(new sync_token());
  return *token;
}

std::uint64_t sync_token::read_uint64(const any& value, std::string_view member) {
  const any& field = value[member];
  if (field.is_integer() || field.is_string()) return field.to_uint64();
  return 0;
}

// --- data token ------------------------------------------------------------------------

data_sync_token::data_sync_token(const any& value) : sync_token(data_type), clock(read_uint64(value, "clock")) {
  const any& names = value["scopes"];
  if (!names.is_array()) return;
  // The set merges duplicate names, and none is checked here, unlike in add_scope.
  for (const any& name : names) scopes.insert(name.to_string());
}

void data_sync_token::to_any(any& value) const {
  sync_token::to_any(value);
  any names = any::array();
  for (const auto& scope : scopes) names.push_back(scope);
  value["scopes"] = std::move(names);
  value["clock"] = clock;
}

error_t data_sync_token::add_scope(const std::string& scope) {
  if (data_sync_manager::valid_scopes().count(scope) == 0) return error_t::invalid_params;
  // The insertion doubles as the duplicate test.
  if (!scopes.insert(scope).second) return error_t::already_exists;
  return error_t::ok;
}

// --- service token ---------------------------------------------------------------------

service_sync_token::service_sync_token(std::uint64_t origin, std::uint64_t session, std::uint64_t session_clock_value,
                                       olvane::meta_service_set types, std::shared_ptr<result_set_t> results)
    : sync_token(service_type),
      oid_of_origin(origin),
      sync_id(session),
      session_clock(session_clock_value),
      service_types(std::move(types)),
      result_set(results ? std::move(results) : std::make_shared<result_set_t>()) {}

service_sync_token::service_sync_token(const any& value)
    : sync_token(service_type),
      oid_of_origin(read_uint64(value, "oid_of_origin")),
      sync_id(read_uint64(value, "sync_id")),
      session_clock(read_uint64(value, "session_clock")),
      service_types(value["service_types"]),
      result_set(std::make_shared<result_set_t>()) {
  const any& oids = value["result_set"];
  if (!oids.is_array()) return;
  // An element of another kind is inserted as 0, not skipped: [5, "7", null] gives {0, 5, 7}.
  for (const any& oid : oids) result_set->insert(oid.is_integer() || oid.is_string() ? oid.to_uint64() : 0);
}

void service_sync_token::to_any(any& value) const {
  sync_token::to_any(value);
  value["oid_of_origin"] = oid_of_origin;
  value["sync_id"] = sync_id;
  value["session_clock"] = session_clock;
  value["service_types"] = service_types.to_any();
  any oids = any::array();
  // Dereferenced unchecked: both constructors make sure the set exists, and code that assigns this
  // public member must keep it non-null.
  for (const std::uint64_t oid : *result_set) oids.push_back(oid);
  value["result_set"] = std::move(oids);
}

}  // namespace server
