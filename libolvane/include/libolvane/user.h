#pragma once
// The stored record of a person or account that uses the printers: the directory provider
// that knows it, its domain and name there, its display name, the provider's unique id
// (guid) and its last login (time and client address). Logins find users by guid or by
// domain and name; the rule engine judges a user by its tags (group memberships such as
// "group:system:Administrators").
//
//   olvane::user::find_by_guid(guid, [&](const olvane::user& u) { ... });
//
// Look-ups compare whole values: "%", "_" and "\" in a name match only themselves (letter
// case of ASCII is ignored, as the stored names were always compared). Runs on the run-loop
// thread, like every persistent class.

#include <cstdint>
#include <string>
#include <string_view>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "libolvane/class_setup.h"
#include "libolvane/object.h"
#include "libolvane/query.h"

namespace olvane {

class user : public persistent<user> {
public:
  struct login {
    // 100 ns ticks; stored as whole seconds.
    time_point time{};
    kavrone::ip::address address = kavrone::ip::address::v4_any();
  };

  // "user": provider, domain, name, guid (TEXT), last_login_time (INTEGER),
  // last_login_address (TEXT), each indexed.
  static class_table& table_info();

  // Every field at its default; a new object.
  user() = default;
  user(std::string provider, std::string domain, std::string name, std::string display_name, std::string guid);
  // Reads a stored record: the texts as the text form of their keys; "created_with_provider"
  // only from the boolean true; "last_login"."time" from integer seconds (else the epoch),
  // "last_login"."address" parsed from its text (an address of type none when missing or
  // unparsable). Never fails.
  user(std::uint64_t oid, const kavrone::any& record);

  // The base keys, then "provider", "domain", "name", "display_name", "guid",
  // "last_login": {"time": seconds, "address": text}, "created_with_provider".
  void deflate(kavrone::any& value) const override;
  // The own columns, bound as they are (quotes and all).
  kavrone::error_t bind(kavrone::database::statement& stmt) const override;

  const std::string& provider() const noexcept { return provider_; }
  const std::string& domain() const noexcept { return domain_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& display_name() const noexcept { return display_name_; }
  const std::string& guid() const noexcept { return guid_; }
  const login& last_login() const noexcept { return last_login_; }
  bool created_with_provider() const noexcept { return created_with_provider_; }

  // Each stores the value and marks the object changed only when it differs (an address
  // differs by family or bytes).
  void set_provider(std::string value);
  void set_domain(std::string value);
  void set_name(std::string value);
  void set_display_name(std::string value);
  void set_guid(std::string value);
  void set_last_login_time(time_point value);
  void set_last_login_address(const kavrone::ip::address& value);
  void set_created_with_provider(bool value);

  // Takes over the other user's provider, domain, name, display name, last login time and
  // address and created_with_provider, marking changed when any differed. guid and the
  // object part (oid, clocks, tags) stay.
  void merge(const user& other);

  // The record is a user: the base check, "table" "user", non-empty strings "provider",
  // "name", "display_name", "guid", and a string "domain" (possibly empty). Silent.
  static bool integrity_check(const kavrone::any& record);
  // Nothing table-wide for users.
  static void class_integrity_check() {}

  // Table, statements, change events (class_setup.h).
  static bool initialize_class() { return olvane::initialize_class<user>(); }

  // --- look-ups: the first matching row (delivered 1), or every row ----------------------

  // The user whose guid is `guid`.
  template <class F>
  static query_result find_by_guid(std::string_view guid, F f) {
    return query::first_row<user>(select_where("guid LIKE ? ESCAPE '\\'"), {like_escape(guid)}, std::move(f));
  }
  // The user of `domain` (the domain "." stands for the empty domain) named `name`.
  template <class F>
  static query_result find_by_domain_and_name(std::string_view domain, std::string_view name, F f) {
    if (domain == ".") domain = {};
    return query::first_row<user>(select_where("domain LIKE ? ESCAPE '\\' AND name LIKE ? ESCAPE '\\'"),
                                  {like_escape(domain), like_escape(name)}, std::move(f));
  }
  // The user of `provider` named `name`.
  template <class F>
  static query_result find_by_provider_and_name(std::string_view provider, std::string_view name, F f) {
    return query::first_row<user>(select_where("provider LIKE ? ESCAPE '\\' AND name LIKE ? ESCAPE '\\'"),
                                  {like_escape(provider), like_escape(name)}, std::move(f));
  }
  // Every user whose last login came from `address` (its text form).
  template <class F>
  static query_result select_by_last_login_address(const kavrone::ip::address& address, F f) {
    return query::every_row<user>(select_where("last_login_address = ?"), {address.to_string()}, std::move(f));
  }
  // The first user whose own column `column` matches `value` as a whole value; a column that
  // is not one of the class's own columns gives invalid_params and runs nothing.
  template <class F>
  static query_result find_like(const std::string& column, std::string_view value, F f) {
    return object::find_like<user>(column, value, std::move(f));
  }

private:
  static std::string select_where(std::string_view condition) {
    return "SELECT oid,deflated FROM " + table_name() + " WHERE " + std::string(condition) + ";";
  }

  std::string provider_;
  std::string domain_;
  std::string name_;
  std::string display_name_;
  std::string guid_;
  login last_login_;
  bool created_with_provider_ = false;
};

}  // namespace olvane
