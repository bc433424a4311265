/*
 * Holds the site-wide settings as one persistent record: it reads them from a stored record,
 * writes them back and checks a record's shape. The setters compare first and raise the changed
 * flag only for a real difference. Setting the site name also rebuilds the site address from that
 * name and the public domain, so the two move together.
 */
#include "libolvane/configuration.h"

#include <cctype>

#include "kavrone/sha1.h"
#include "libolvane/role.h"
#include "libolvane/zones.h"

namespace olvane {

namespace {

// Equal texts, in time that depends on the lengths only.
bool same_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the full length instead of leaving at the first one, which keeps
  // the position of a mismatch out of the timing.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string hash_password(std::string_view password) {
  // An empty password gives an empty hash, which check_admin_password refuses, so setting an empty
  // password leaves no password that matches.
  if (password.empty()) return {};
  kavrone::sha1 digest;
  digest.update(password);
  return digest.final();
}

class_table& configuration::table_info() {
  static class_table info{"configuration", {}};
  return info;
}

configuration::configuration(std::uint64_t oid, const kavrone::any& record)
    : persistent(oid, record),
      site_id(record["site_id"].to_string()),
      company_name(record["company_name"].to_string()),
      admin_password_hash(record["admin_password_hash"].to_string()),
      allow_user_generated_guest_users(record["allow_user_generated_guest_users"].is_bool() &&
                                       record["allow_user_generated_guest_users"].to_bool()),
      job_name_prefix(record["job_name_prefix"].to_string()),
      default_location(record["default_location"]),
      advertise_wan_address(record["advertise_wan_address"].is_bool() && record["advertise_wan_address"].to_bool()),
      site_name_(record["site_name"].to_string()) {
  const std::string url = record["site_url"].to_string();
  // Text that does not parse leaves an empty address, not whatever the attempt left behind.
  if (!url.empty() && !site_url.assign(url)) site_url = kavrone::uri();
}

void configuration::deflate(kavrone::any& value) const {
  object::deflate(value);
  value["site_id"] = site_id;
  value["site_name"] = site_name_;
  value["site_url"] = site_url.to_string();
  value["company_name"] = company_name;
  value["admin_password_hash"] = admin_password_hash;
  value["allow_user_generated_guest_users"] = allow_user_generated_guest_users;
  value["job_name_prefix"] = job_name_prefix;
  default_location.to_any(value["default_location"]);
  value["advertise_wan_address"] = advertise_wan_address;
}

bool configuration::check_admin_password(std::string_view password) const {
  // Without this test an empty password would match an unset hash, as both are empty.
  if (admin_password_hash.empty()) return false;
  return same_in_constant_time(hash_password(password), admin_password_hash);
}

void configuration::set_admin_password(std::string_view password) {
  std::string digest = hash_password(password);
  if (digest == admin_password_hash) return;
  admin_password_hash = std::move(digest);
  changed = true;
}

void configuration::set_site_name(std::string name) {
  if (name == site_name_) return;
  site_name_ = std::move(name);
  // Must follow the assignment above, because build_site_url reads site_name_.
  site_url = build_site_url();
  changed = true;
}

kavrone::uri configuration::build_site_url() const {
  std::string host;
  for (char c : site_name_) {
    const auto byte = static_cast<unsigned char>(c);
    // Letters and digits outside ASCII are dropped, as is punctuation, while white space becomes a
    // hyphen: "Main Office #2" gives "main-office-2".
    if (byte < 0x80 && std::isalnum(byte)) {
      host += static_cast<char>(std::tolower(byte));
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      host += '-';
    }
  }
  // Without a remote-access domain configured the site has no remote-access address.
  const std::string domain = zones::public_domain();
  // A name with no usable character gives an empty address too, since there would be no host label
  // before the domain.
  if (host.empty() || domain.empty()) return {};
  host += '.';
  host += domain;
  return kavrone::uri("https", std::move(host), default_port(role::repeater));
}

bool configuration::integrity_check(const kavrone::any& record) {
  const auto is_string = [&](const char* key) { return record[key].is_string(); };
  // advertise_wan_address is not required here; the constructor takes a missing one as false.
  return base_integrity_check(record) && record["table"].to_string() == table_name() && is_string("site_name") &&
         is_string("site_id") && is_string("site_url") && is_string("company_name") &&
         is_string("admin_password_hash") && record["allow_user_generated_guest_users"].is_bool() &&
         is_string("job_name_prefix") && record["default_location"].is_object();
}

}  // namespace olvane
