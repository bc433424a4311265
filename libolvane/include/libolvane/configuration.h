#pragma once
// The site-wide settings, one row of the table "configuration": the site's identity (id,
// name, remote-access address), the administrator's password digest, a few switches and the
// site's default location. Readers take it with configuration::instance; the master creates
// and maintains the stored row.
//
//   olvane::configuration::instance([&](const olvane::configuration& c) {
//     if (!c.check_admin_password(password)) ...
//   });
//
// The password digest is a secret: records carry it under "admin_password_hash", which log
// lines hide (kavrone::any's operator<<); nothing here logs it. Runs on the run-loop thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/uri.h"
#include "libolvane/class_setup.h"
#include "libolvane/object.h"
#include "libolvane/query.h"

namespace olvane {

// The digest the administrator password is kept as: 40 lower-case hexadecimal digits of its
// SHA-1; the empty password gives the empty text. The one digest function of the system.
std::string hash_password(std::string_view password);

class configuration : public persistent<configuration> {
public:
  // "configuration": no own columns.
  static class_table& table_info();

  // Every member at its default (empty texts and uri, false switches, zero location).
  configuration() = default;
  // Reads a stored record: texts as the text form of their keys, "site_url" parsed (empty
  // when it does not parse), switches only from the boolean true, the location from its
  // object. Never fails.
  configuration(std::uint64_t oid, const kavrone::any& record);

  // The base keys, then every member under its own name ("site_url" as text, the location
  // as its object of six reals).
  void deflate(kavrone::any& value) const override;

  // Whether `password` is the administrator's: its digest equals the stored one, compared in
  // time independent of where they differ. An empty stored digest matches no password (the
  // empty one included): a site without a password has no administrator login.
  bool check_admin_password(std::string_view password) const;
  // Stores the digest of `password`; marks changed only when the digest changes.
  void set_admin_password(std::string_view password);
  // A new name also replaces site_url with build_site_url(); the same name changes nothing.
  void set_site_name(std::string name);
  // https://<host>.<public domain>:9630 (the repeater's default port), the host being the
  // site name with ASCII letters and digits kept in lower case, white space turned into "-"
  // and everything else dropped. Empty when the name is empty or keeps no character, since a
  // name of the bare domain would point at no site.
  kavrone::uri build_site_url() const;

  // The record is a configuration: the base check, "table" "configuration", strings
  // "site_name", "site_id", "site_url", "company_name", "admin_password_hash",
  // "job_name_prefix", a boolean "allow_user_generated_guest_users" and an object
  // "default_location". Silent.
  static bool integrity_check(const kavrone::any& record);
  // Nothing table-wide for the configuration.
  static void class_integrity_check() {}

  // Table, statements, change events (class_setup.h).
  static bool initialize_class() { return olvane::initialize_class<configuration>(); }

  // Calls `f` once, before returning, with the stored configuration of the lowest oid; when
  // there are several, WARNING "multiple instances (%) of configuration extant" after `f`.
  // With none stored (or a failed read) WARNING "configuration not found...creating
  // temporary" and `f` gets a default configuration that is never saved. Only reads.
  template <class F>
  static void instance(F f) {
    bool handed = false;
    const query_result read = query::every_row<configuration>(
        "SELECT oid,deflated FROM " + table_name() + " ORDER BY oid;", {}, [&](const configuration& c) {
          if (handed) return;
          handed = true;
          f(c);
        });
    if (read.delivered > 1) KLOG_WARNING("multiple instances (%) of configuration extant", read.delivered);
    if (!handed) {
      KLOG_WARNING("configuration not found...creating temporary");
      const configuration temporary;
      f(temporary);
    }
  }

  std::string site_id;
  const std::string& site_name() const noexcept { return site_name_; }
  kavrone::uri site_url;
  std::string company_name;
  // hash_password of the administrator password, or empty (no administrator login).
  std::string admin_password_hash;
  bool allow_user_generated_guest_users = false;
  std::string job_name_prefix;
  kavrone::location default_location;
  bool advertise_wan_address = false;

private:
  std::string site_name_;
};

}  // namespace olvane
