/*
 * Keeps a user's identity and last login, and converts them to and from records and table rows.
 * Login times are ticks in memory but whole seconds in both records and rows, with seconds_of and
 * time_of_seconds as the two directions. Each setter compares before it assigns, so changed is
 * raised only by a real difference, and merge gets the same behaviour by going through the
 * setters.
 */
#include "libolvane/user.h"

#include <chrono>
#include <cstdint>
#include <utility>

namespace olvane {

namespace {

constexpr std::int64_t ticks_per_second = 10'000'000;
// The largest whole-second count whose tick count fits in 64 bits.
constexpr std::int64_t max_seconds = INT64_MAX / ticks_per_second;

// The division truncates toward zero: 15,000,000 ticks become 1 second, and the fraction is lost
// on a round trip.
std::int64_t seconds_of(object::time_point t) { return t.time_since_epoch().count() / ticks_per_second; }

object::time_point time_of_seconds(const kavrone::any& value) {
  if (!value.is_integer()) return {};
  const std::int64_t seconds = value.to_int64();
  // Tested before the multiplication, which could otherwise overflow a signed integer. The limit
  // is 922,337,203,685 seconds either way; beyond it, as for a value that is not an integer, the
  // result is the epoch.
  if (seconds > max_seconds || seconds < -max_seconds) return {};
  return object::time_point(kavrone::database::ticks(seconds * ticks_per_second));
}

bool same_address(const kavrone::ip::address& a, const kavrone::ip::address& b) {
  return a.type() == b.type() && a.bytes() == b.bytes();
}

// Raises changed but never clears it, so one flag can gather the outcome of several calls.
template <class V>
void assign_if_different(V& field, V value, bool& changed) {
  if (field == value) return;
  field = std::move(value);
  changed = true;
}

}  // namespace

class_table& user::table_info() {
  static class_table info{"user",
                          {{"provider", "TEXT", true},
                           {"domain", "TEXT", true},
                           {"name", "TEXT", true},
                           {"guid", "TEXT", true},
                           {"last_login_time", "INTEGER", true},
                           {"last_login_address", "TEXT", true}}};
  return info;
}

user::user(std::string provider, std::string domain, std::string name, std::string display_name, std::string guid)
    : provider_(std::move(provider)),
      domain_(std::move(domain)),
      name_(std::move(name)),
      display_name_(std::move(display_name)),
      guid_(std::move(guid)) {}

user::user(std::uint64_t oid, const kavrone::any& record)
    : persistent(oid, record),
      provider_(record["provider"].to_string()),
      domain_(record["domain"].to_string()),
      name_(record["name"].to_string()),
      display_name_(record["display_name"].to_string()),
      guid_(record["guid"].to_string()),
      created_with_provider_(record["created_with_provider"].is_bool() && record["created_with_provider"].to_bool()) {
  const kavrone::any& login = record["last_login"];
  last_login_.time = time_of_seconds(login["time"]);
  last_login_.address = kavrone::ip::address(login["address"].to_string());
}

void user::deflate(kavrone::any& value) const {
  object::deflate(value);
  value["provider"] = provider_;
  value["domain"] = domain_;
  value["name"] = name_;
  value["display_name"] = display_name_;
  value["guid"] = guid_;
  kavrone::any& login = value["last_login"];
  // Replaces whatever the key held with an empty object, so no older member survives beside time
  // and address.
  login = kavrone::any::object();
  login["time"] = seconds_of(last_login_.time);
  login["address"] = last_login_.address.to_string();
  value["created_with_provider"] = created_with_provider_;
}

// display_name_ and created_with_provider_ are not bound, as table_info lists no column for them;
// deflate is what carries them.
kavrone::error_t user::bind(kavrone::database::statement& stmt) const {
  return column_binder(stmt)
      .text("@provider", provider_)
      .text("@domain", domain_)
      .text("@name", name_)
      .text("@guid", guid_)
      .int64("@last_login_time", seconds_of(last_login_.time))
      .text("@last_login_address", last_login_.address.to_string())
      .error();
}

void user::set_provider(std::string value) { assign_if_different(provider_, std::move(value), changed); }
void user::set_domain(std::string value) { assign_if_different(domain_, std::move(value), changed); }
void user::set_name(std::string value) { assign_if_different(name_, std::move(value), changed); }
void user::set_display_name(std::string value) { assign_if_different(display_name_, std::move(value), changed); }
void user::set_guid(std::string value) { assign_if_different(guid_, std::move(value), changed); }
void user::set_last_login_time(time_point value) { assign_if_different(last_login_.time, value, changed); }
void user::set_created_with_provider(bool value) { assign_if_different(created_with_provider_, value, changed); }

void user::set_last_login_address(const kavrone::ip::address& value) {
  if (same_address(last_login_.address, value)) return;
  last_login_.address = value;
  changed = true;
}

// Neither guid_ nor the oid is copied, so this object keeps its own while taking over the other's
// details. If those are already equal, changed stays as it was.
void user::merge(const user& other) {
  set_provider(other.provider_);
  set_domain(other.domain_);
  set_name(other.name_);
  set_display_name(other.display_name_);
  set_last_login_time(other.last_login_.time);
  set_last_login_address(other.last_login_.address);
  set_created_with_provider(other.created_with_provider_);
}

// The domain must be a string but may be empty; the other four need text. last_login is not
// examined here: the constructor reads a time that is not an integer as the epoch.
bool user::integrity_check(const kavrone::any& record) {
  const auto non_empty_string = [&](const char* key) {
    const kavrone::any& v = record[key];
    return v.is_string() && v.size() > 0;
  };
  return base_integrity_check(record) && record["table"].to_string() == table_name() && non_empty_string("provider") &&
         record["domain"].is_string() && non_empty_string("name") && non_empty_string("display_name") &&
         non_empty_string("guid");
}

}  // namespace olvane
