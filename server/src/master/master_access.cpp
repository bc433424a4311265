// Who may write the site's own records, and what a caller who is no administrator reads.
//
// Every role and every logged-in user holds a token the conductor binding accepts, and agents
// issue tokens to ordinary users. Those may share printers, but must not rename the site, set
// the administrator's password digest, rewrite the rules, move the meta services that the
// wide-area DNS-SD server answers from, or make themselves administrators. The checks look at
// the stored record and at the record the write would leave, so that a mutator or a patch that
// replaces a whole record cannot slip past them.

#include <map>
#include <string_view>
#include <utility>

#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/auth_token.h"
#include "libolvane/configuration.h"
#include "libolvane/query.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/user.h"
#include "master.h"

namespace server {

using kavrone::any;
using kavrone::error_t;

namespace {

// The stored record of `oid` as the executor reads it, for the tables whose records the
// checks look into; null when there is none.
any stored_record(std::string_view table, std::uint64_t oid) {
  any record;
  if (oid == 0) return record;
  if (table == olvane::service::table_name()) {
    olvane::object::find<olvane::service>(oid, [&](const olvane::service& s) { record = s.to_any(); });
  } else if (table == olvane::user::table_name()) {
    olvane::object::find<olvane::user>(oid, [&](const olvane::user& u) { record = u.to_any(); });
  }
  return record;
}

bool is_meta_service(const any& record) {
  return record.is_object() && olvane::service(std::uint64_t{0}, record).type == olvane::service::meta_service_type();
}

// Whether a login as this user would make an administrator, judged as the token is made.
bool is_administrator_user(const any& record) {
  if (!record.is_object()) return false;
  const auto none = kavrone::ip::address::v4_any();
  return olvane::auth_token(olvane::user(std::uint64_t{0}, record), none, none, 0).administrator;
}

bool path_names_secret(std::string_view path) {
  while (!path.empty()) {
    const auto cut = path.find('/');
    if (kavrone::json::is_secret_name(path.substr(0, cut))) return true;
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return false;
}

// Whether a record, a mutator or a patch names a secret member: a member name of a record,
// the member a mutator's step names ("key"), a piece of a patch's path.
bool names_secret(const any& value) {
  if (value.is_array()) {
    for (const any& element : value) {
      if (names_secret(element)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (const auto& [name, member] : value.members()) {
    if (name == "key") {
      if (member.is_string() && kavrone::json::is_secret_name(member.text())) return true;
    } else if (name == "path" || name == "from") {
      if (member.is_string() && path_names_secret(member.text())) return true;
    } else if (kavrone::json::is_secret_name(name)) {
      return true;
    }
    if (names_secret(member)) return true;
  }
  return false;
}

// What makes a write of `table` an administrator's: `before` is the stored record (null for
// a creation), `after` the record the write leaves (null for a delete, or when the write
// fails anyway), `request` what the caller sent. Null when anyone may make it.
const char* administrators_write(std::string_view table, const any& before, const any& after, const any& request) {
  if (table == olvane::configuration::table_name()) return "the site configuration";
  if (table == olvane::rule::table_name()) return "a rule";
  if (table == olvane::service::table_name()) {
    return is_meta_service(before) || is_meta_service(after) ? "a meta service" : nullptr;
  }
  if (table == olvane::user::table_name()) {
    if (names_secret(request)) return "a user's secret member";
    if (!after.is_null() && is_administrator_user(before) != is_administrator_user(after)) {
      return "a user's administrators tag";
    }
  }
  return nullptr;
}

error_t deny(const olvane::auth_token& token, std::string_view method, const char* what) {
  if (what == nullptr) return error_t::ok;
  KLOG_WARNING("% of % refused: user % is no administrator", method, what, token.user);
  return error_t::permission_denied;
}

}  // namespace

bool master::is_administrator(const olvane::auth_token& token) noexcept {
  return token.administrator || token.user == 0;
}

error_t master::check_create(const olvane::auth_token& token, const any& record) {
  if (is_administrator(token)) return error_t::ok;
  const std::string_view table = record["table"].text();
  return deny(token, "create", administrators_write(table, any(), record, record));
}

error_t master::check_reserve(const olvane::auth_token& token, const std::string& table) {
  if (is_administrator(token)) return error_t::ok;
  // What the reservation becomes is checked when it is finalised; the tables that only an
  // administrator writes get no row at all.
  if (table != olvane::configuration::table_name() && table != olvane::rule::table_name()) return error_t::ok;
  return deny(token, "reservation", administrators_write(table, any(), any(), any()));
}

error_t master::check_update(const olvane::auth_token& token, const any& record) {
  if (is_administrator(token)) return error_t::ok;
  const std::string_view table = record["table"].text();
  const any before = stored_record(table, record["oid"].to_uint64());
  return deny(token, "update", administrators_write(table, before, record, record));
}

error_t master::check_mutation(const olvane::auth_token& token, const any& key, const any& mutator) {
  if (is_administrator(token)) return error_t::ok;
  const std::string_view table = key["table"].text();
  const any before = stored_record(table, key["oid"].to_uint64());
  any after = before;
  if (after.is_null() || !mutator.apply_mutator(after, true)) after = any();
  return deny(token, "update", administrators_write(table, before, after, mutator));
}

error_t master::check_patches(const olvane::auth_token& token, const any& updates) {
  if (is_administrator(token) || !updates.is_array()) return error_t::ok;
  // Patches of one object apply in turn, as the executor applies them.
  std::map<std::pair<std::string, std::uint64_t>, std::pair<any, any>> records;
  for (const any& update : updates) {
    if (!update.is_object()) continue;
    const std::string table(update["table"].text());
    const std::uint64_t oid = update["oid"].is_integer() ? update["oid"].to_uint64() : 0;
    auto found = records.find({table, oid});
    if (found == records.end()) {
      any stored = stored_record(table, oid);
      any copy = stored;
      found = records.emplace(std::make_pair(table, oid), std::make_pair(std::move(stored), std::move(copy))).first;
    }
    const any& before = found->second.first;
    any& after = found->second.second;
    const any& patches = update["patches"];
    if (!after.is_null() && (!patches.is_array() || after.patch(patches))) after = any();
    if (const char* what = administrators_write(table, before, after, patches)) {
      return deny(token, "batch update", what);
    }
  }
  return error_t::ok;
}

error_t master::check_delete(const olvane::auth_token& token, const any& key) {
  if (is_administrator(token)) return error_t::ok;
  const std::string_view table = key["table"].text();
  // A delete names no member, and deleting a user is no change of its tag.
  const any before = stored_record(table, key["oid"].to_uint64());
  return deny(token, "delete", administrators_write(table, before, any(), any()));
}

std::uint64_t master::other_configuration(std::uint64_t oid) {
  olvane::statement_ptr stmt;
  if (olvane::query::detail::prepare("SELECT oid FROM " + olvane::configuration::table_name() +
                                         " WHERE oid != ? ORDER BY oid LIMIT 1;",
                                     {oid}, stmt) != error_t::ok) {
    return 0;
  }
  return stmt->advance() == kavrone::database::statement::step_result::row ? stmt->column_uint64(0) : 0;
}

void master::hide_secrets(any& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.members()) {
      if (kavrone::json::is_secret_name(name) && !member.is_null()) {
        member = "***";
      } else {
        hide_secrets(member);
      }
    }
  } else if (value.is_array()) {
    for (any& element : value) hide_secrets(element);
  }
}

void master::hide_secrets(olvane::revision& revision) {
  if (!revision.diffs.is_array()) {
    hide_secrets(revision.diffs);
    return;
  }
  // An operation on "/admin_password_hash" carries the old digest as its value.
  for (any& operation : revision.diffs) {
    const any& read = operation;
    if (!read.is_object() || !read.is_member("value")) continue;
    any& old = operation["value"];
    if (read["path"].is_string() && path_names_secret(read["path"].text()) && !old.is_null()) {
      old = "***";
    } else {
      hide_secrets(old);
    }
  }
}

}  // namespace server
