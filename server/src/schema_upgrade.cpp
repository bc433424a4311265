/*
 * Converts an older database in place, one class table at a time, by way of a renamed copy of the
 * old table. move_aside renames the old table and creates the new one, for_each_old_row feeds the
 * old JSON records to a conversion function, and hand_on builds the typed object and passes it to
 * the caller's save function. drop_old comes last, because the conversions still look up tags
 * through the link tables while rows are read. The shared "tag" table has to outlive all the
 * classes, so it goes only in the final sweep of upgrade_db_11_to_12. The step from 12 to 13 is
 * separate: it rewrites packed records inside the existing tables and needs no save function.
 */
#include "schema_upgrade.h"

#include <string_view>
#include <utility>

#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "kavrone/machine.h"
#include "kavrone/mpack.h"
#include "libdns/dname.h"
#include "libipp/printer.h"
#include "libolvane/configuration.h"
#include "libolvane/query.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/user.h"
#include "markers.h"

namespace server::schema_upgrade {

using kavrone::any;
using kavrone::error_t;
namespace db = kavrone::database;

namespace {

// Upper bound for the whole packed TXT record, length bytes included.
constexpr std::size_t text_record_capacity = 768;
constexpr std::uint16_t agent_port = 9631;

db::manager& database() { return db::manager::instance(); }

// Gives the result code with its text in brackets. It reads the manager's latest result, so it has
// to be called before another statement runs on the manager.
std::string last_error() {
  auto& m = database();
  return std::to_string(m.result_code()) + "(" + m.error_string(m.result_code()) + ")";
}

// The names of the tags linked to `old_oid` through `link_table`, in query order.
any linked_tags(const std::string& link_table, const any& old_oid) {
  // Both the link table and "tag" must still exist when this runs, which is why link tables are
  // dropped only after the last row of their class and "tag" after the last class.
  any tags = any::array();
  olvane::statement_ptr stmt;
  // Only the table name is pasted into the text, and callers pass literals for it; the oid is
  // bound. The columns of "tag" come first in the joined row, so index 4 below is the fifth column
  // of "tag" whatever the link table looks like.
  const std::string sql = "SELECT * FROM tag INNER JOIN " + link_table + " on " + link_table +
                          ".second = tag.oid WHERE " + link_table + ".first = ?;";
  // A statement that cannot be prepared yields an empty array, so the object is still converted,
  // only without tags.
  if (olvane::query::detail::prepare(sql, {old_oid.to_uint64()}, stmt) != error_t::ok) return tags;
  while (stmt->advance() == db::statement::step_result::row) tags.push_back(stmt->column_text(4));
  return tags;
}

// An old record's "type": its array elements are the labels.
dns::dname type_of(const any& old) {
  // A "type" that is missing or no array gives the empty name, not an error; callers just compare
  // the result with the known service types.
  dns::dname name;
  const any& labels = old["type"];
  if (!labels.is_array()) return name;
  for (const any& label : labels) name.push_back(label.to_string());
  return name;
}

// The reverse of type_of: a name goes back into the array-of-labels form that records use for
// names such as "host".
any labels_of(const dns::dname& name) {
  any labels = any::array();
  for (const auto& label : name.labels()) labels.push_back(label);
  return labels;
}

// The DNS-SD TXT strings as one record of character strings; a single zero byte when there
// are none. Strings that no longer fit are left out.
any text_record_of(const any& strings) {
  // Each string is stored as one length byte followed by its text, so "a=1" becomes the byte 3 and
  // three characters. The length must fit one byte, hence the cut at 255.
  std::string bytes;
  if (strings.is_array()) {
    for (const any& element : strings) {
      std::string text = element.to_string();
      if (text.size() > 255) text.resize(255);
      // The check counts the length byte too. Three strings of 255 characters take 3 * 256 = 768
      // bytes and just fit; a fourth would make 1024 and ends the loop. Shorter strings after the
      // first one that does not fit are not tried either.
      if (bytes.size() + 1 + text.size() > text_record_capacity) break;
      bytes.push_back(static_cast<char>(text.size()));
      bytes += text;
    }
  }
  if (bytes.empty()) bytes.push_back('\0');
  return any(kavrone::buffer(std::string_view(bytes)));
}

// What every member shares: the old table renamed, or, where the rename fails, the table
// dropped and created afresh (the old rows are then out of reach).
struct table_move {
  const char* class_name;  // "service", for the messages
  std::string table;       // the class's table
  std::string old_table;   // the name before the rename ("dsuser" for users)
  olvane::class_table& info;
};

// ok: go on converting; otherwise the status to return (`done` tells that the table was
// recreated and the member is finished).
error_t move_aside(const table_move& move, bool& done) {
  // Callers have to test both results: a status other than ok ends the member with that failure,
  // and ok with `done` set ends it with success, because no old table is left to read.
  done = false;
  auto& m = database();
  // For users this turns "dsuser" into "old_dsuser", and the new table is then created under its
  // own name. The rename must come first: for the other classes the old and new tables share one
  // name.
  if (m.exec("ALTER TABLE " + move.old_table + " RENAME TO old_" + move.old_table + ";") == error_t::ok) {
    return olvane::object::create_table(move.info);
  }
  // Logged before the DROP below runs, since that statement would replace the result that
  // last_error reads.
  KLOG_ERROR("database error during % upgrade: %, couldn't alter table", move.class_name, last_error());
  if (const error_t dropped = m.exec("DROP TABLE " + move.old_table + ";"); dropped != error_t::ok) {
    KLOG_ERROR("database error during % upgrade: %, couldn't drop table", move.class_name, last_error());
    return dropped;
  }
  // Set before the create, so it holds whether or not the new table can be made; the status tells
  // the two apart.
  done = true;
  return olvane::object::create_table(move.info);
}

// Failures here are only warnings, because the converted rows are already saved. In a full upgrade
// drop_all_tables_except tries the leftovers again, as neither the "old_" names nor the link
// tables are on its keep list. `link_table` is null for a class without tags to carry over.
void drop_old(const table_move& move, const char* link_table) {
  auto& m = database();
  if (m.exec("DROP TABLE old_" + move.old_table + ";") != error_t::ok && m.failed())
    KLOG_WARNING("error dropping old_% table: %", move.old_table, last_error());
  if (link_table && m.exec(std::string("DROP TABLE ") + link_table + ";") != error_t::ok && m.failed())
    KLOG_WARNING("error dropping % table: %", link_table, last_error());
}

// Each old row as (old record with its "oid").
template <class F>
void for_each_old_row(const std::string& sql, F f) {
  auto stmt = database().select(sql);
  if (!stmt) return;
  // The statement lives until this function returns, so it is finished before the caller reaches
  // drop_old; SQLite refuses to drop a table that a running select still reads.
  while (stmt->advance() == db::statement::step_result::row) {
    any old = kavrone::json::inflate(stmt->column_text(1));
    // Text that does not parse to an object is replaced by an empty one, so the oid can be set and
    // the conversion runs with its members absent. The row is not skipped.
    if (!old.is_object()) old = any::object();
    // The oid is a column of its own; the conversions need it inside the record to find the tags
    // with linked_tags.
    old["oid"] = stmt->column_int64(0);
    f(old);
  }
}

template <class T>
void hand_on(const any& old, const any& record, const save_function& save) {
  // Built with oid 0, not the old oid, as it is to be stored as a new object. A failed save is
  // logged and swallowed so that one bad row does not end the loop over the others.
  T object(0, record);
  if (const error_t saved = save(object); saved != error_t::ok)
    KLOG_ERROR("unable to store upgraded %, status %", T::table_name(), saved);
  KLOG_CAT(markers::database, "old: %, new: %", old, object.to_any());
}

// A member that converts every old row (read in `order`, SQL of ours) with `convert`, then
// drops the old table and its link table.
template <class T, class Convert>
error_t convert_every_row(const table_move& move, const char* link_table, const char* order,
                          const save_function& save, Convert convert) {
  bool done = false;
  if (const error_t status = move_aside(move, done); status != error_t::ok || done) return status;
  // `order` is appended directly to the table name, so a non-empty one must begin with a space, as
  // in " ORDER BY modified".
  for_each_old_row("SELECT * FROM old_" + move.old_table + order + ";", [&](any& old) {
    any record = any::object();
    convert(record, old);
    hand_on<T>(old, record, save);
  });
  drop_old(move, link_table);
  return error_t::ok;
}

}  // namespace

// --- record conversions ------------------------------------------------------------------

void service_upgrade(any& record, const any& old) {
  const std::string name = old["name"].to_string();
  // Works as a list of what to keep: any old key not named here is left out of the new record
  // without a message, apart from the manual service name, which is logged.
  for (const auto& [key, value] : old.members()) {
    if (key == "name" || key == "type" || key == "location" || key == "status") {
      record[key] = value;
    } else if (key == "dns-sd-text-record") {
      record["text_record"] = text_record_of(value);
    } else if (key == "manual-service-name") {
      KLOG_CAT(markers::database, "'manual-service-name' key dropped from service %", name);
    }
  }
  record["mac_addresses"] = any();
  record["addresses"] = any();
  record["priority"] = 0;
  record["weight"] = 0;
  olvane::object::clear_identity(record);
  // Looked up with the old oid, since the link table's rows refer to the object as it was numbered
  // before the upgrade.
  record["tags"] = linked_tags("link_service_tag", old["oid"]);
  if (type_of(old) == olvane::service::airprint_type()) {
    ipp::printer printer{any::object()};
    // The printer description is read from the whole old record, not from `record`, because the
    // loop above has copied only a few of its keys.
    printer.from_ipp_any(old);
    record["printer"] = printer.to_any();
    record["host"] = labels_of(dns::dname(kavrone::machine::self().name() + olvane::service::host_suffix()));
    record["port"] = agent_port;
  }
}

void rule_upgrade(any& record, any& old) {
  record["name"] = old["name"];
  record["enabled"] = old["enabled"];
  // Read through a const view: the writing accessors would add the members they look for,
  // and a rule without operands would gain one made of nulls.
  const any& operand = std::as_const(old)["condition"]["operands"][0];
  const any& subject = operand["subject"];
  // A subject that is missing or no integer counts as 0 and so can still match the test below.
  const std::int64_t subject_value = subject.is_integer() ? subject.to_int64() : 0;
  // All four parts must match, and only the first operand is looked at. A condition_spec with
  // subject 0, operator 4 and the AirPlay type as its value becomes subject 11 with the value
  // "Media Sharing"; the operator stays 4. Any other rule passes through unchanged.
  if (operand["class"].to_string() == "condition_spec" && subject_value == 0 && operand["operator"] == 4 &&
      operand["parameter_value"].to_string() == olvane::service::airplay_type().to_string(true)) {
    KLOG_CAT(markers::database, "upgrading AirPlay rule (%) to Media Sharing", old["name"]);
    // The writing accessors add nothing here, since the match has shown that this operand exists.
    any& changed = old["condition"]["operands"][0];
    changed["subject"] = 11;
    changed["parameter_value"] = "Media Sharing";
  }
  // Has to follow the rewrite above, which changes `old` in place; copied earlier, the record
  // would keep the AirPlay condition.
  record["condition"] = old["condition"];
  record["action"] = old["action"];
  olvane::object::clear_identity(record);
}

void user_convert_11_12(any& record, const any& old) {
  record["name"] = old["name"];
  record["display_name"] = old["display-name"];
  record["guid"] = old["guid"];
  record["provider"] = "System";
  record["domain"] = "";
  any last_login = any::object();
  last_login["time"] = old["modified"].is_integer() ? old["modified"].to_int64() : 0;
  last_login["address"] = kavrone::ip::address::v4_any().to_string();
  record["last_login"] = std::move(last_login);
  record["created_with_provider"] = false;
  olvane::object::clear_identity(record);
  record["tags"] = linked_tags("link_dsuser_tag", old["oid"]);
}

void subnet_convert_11_12(any& record, const any& old) {
  record["address"] = old["address"];
  record["location"] = old["location"];
  olvane::object::clear_identity(record);
  record["tags"] = linked_tags("link_subnet_tag", old["oid"]);
}

void configuration_convert_11_12(any& record, const any& old, std::vector<kavrone::ip::address>& listen_addresses,
                                 kavrone::uri& proxy) {
  if (old["listen-addresses"].is_array()) {
    for (const any& element : old["listen-addresses"]) {
      // An element that is no address would become a listen interface without one.
      const kavrone::ip::address address(element);
      if (address.type() == kavrone::ip::address::type_t::none) {
        KLOG_WARNING("old listen address % is no IP address, left out", element);
        continue;
      }
      // Addresses are appended, so whatever the caller's vector already holds stays in it.
      listen_addresses.push_back(address);
    }
  }
  // Without an old proxy setting the caller's value is left as it was, not cleared.
  if (!old["proxy-url"].is_null()) proxy = kavrone::uri(old["proxy-url"].to_string());
  olvane::object::clear_identity(record);
  record["table"] = olvane::configuration::table_name();
  for (const char* key : {"site_name", "site_id", "company_name", "site_url", "admin_password_hash", "job_name_prefix"})
    record[key] = "";
  record["allow_user_generated_guest_users"] = false;
  record["default_location"] = kavrone::location().to_any();
}

// --- one class's table ------------------------------------------------------------------------

error_t configuration_upgrade_11_12(std::vector<kavrone::ip::address>& listen_addresses, kavrone::uri& proxy,
                                    const save_function& save) {
  const table_move move{"configuration", "configuration", "configuration", olvane::configuration::table_info()};
  bool done = false;
  if (const error_t status = move_aside(move, done); status != error_t::ok || done) return status;
  std::size_t rows = 0;
  for_each_old_row("SELECT * FROM old_configuration;", [&](const any& old) {
    // The callback cannot stop the loop, so later rows are counted and ignored. With three rows,
    // the first is converted and `rows` ends at 3 for the message below.
    if (rows++ > 0) return;
    any record = any::object();
    configuration_convert_11_12(record, old, listen_addresses, proxy);
    hand_on<olvane::configuration>(old, record, save);
  });
  if (rows == 0) KLOG_CAT(markers::database, "empty configuration table in old data");
  if (rows > 1) KLOG_CAT(markers::database, "found % configurations in old data, should be only one", rows);
  drop_old(move, nullptr);
  return error_t::ok;
}

error_t rule_upgrade_11_12(const save_function& save) {
  // No link table is passed because rule_upgrade sets no tags.
  return convert_every_row<olvane::rule>({"rule", "rule", "rule", olvane::rule::table_info()}, nullptr, "", save,
                                         rule_upgrade);
}

error_t service_upgrade_11_12(const save_function& save) {
  const table_move move{"service", "service", "service", olvane::service::table_info()};
  bool done = false;
  if (const error_t status = move_aside(move, done); status != error_t::ok || done) return status;
  for_each_old_row("SELECT * FROM old_service;", [&](const any& old) {
    // Types are filtered before the conversion, so a service that is not carried over costs no tag
    // lookup and cannot clash with one that is.
    const dns::dname type = type_of(old);
    if (type != olvane::service::meta_service_type() && type != olvane::service::airprint_type()) {
      KLOG_CAT(markers::database, "dropping %(%), type % from upgrade", old["name"].to_string(), old["oid"],
               type.to_string(true));
      return;
    }
    any record = any::object();
    service_upgrade(record, old);
    // Built only to get the name and type in the form the new table stores; hand_on makes its own
    // object from the same record for the save.
    olvane::service service(0, record);
    olvane::statement_ptr found;
    const std::string type_text = service.type.to_string(true);
    // The check reads the new table, so it sees the rows saved earlier in this loop, and the first
    // of several equals wins. LIKE ignores the case of ASCII letters, so "Lobby" and "lobby"
    // clash. like_escape makes wildcards literal: unescaped, "lab_1" would also match "labx1".
    if (olvane::query::detail::prepare("SELECT oid,name,type FROM service WHERE type LIKE ? ESCAPE '\\' AND name "
                                       "LIKE ? ESCAPE '\\';",
                                       {olvane::like_escape(type_text), olvane::like_escape(service.name)},
                                       found) == error_t::ok &&
        found->advance() == db::statement::step_result::row) {
      KLOG_ERROR(
          "upgraded service %,%(%) would violate uniqueness constraint, conflicts with %,%(%) -- dropping row (oid %)",
          service.name, type_text, old["oid"], found->column_text(1), found->column_text(2), found->column_int64(0),
          old["oid"]);
      return;
    }
    // Ends the select on the service table before hand_on saves into that same table.
    found.reset();
    hand_on<olvane::service>(old, record, save);
  });
  drop_old(move, "link_service_tag");
  return error_t::ok;
}

error_t subnet_upgrade_11_12(const save_function& save) {
  return convert_every_row<olvane::subnet>({"subnet", "subnet", "subnet", olvane::subnet::table_info()},
                                           "link_subnet_tag", "", save, subnet_convert_11_12);
}

error_t user_upgrade_11_12(const save_function& save) {
  // Users are read and saved in ascending order of the old "modified" column.
  return convert_every_row<olvane::user>({"user", "user", "dsuser", olvane::user::table_info()}, "link_dsuser_tag",
                                         " ORDER BY modified", save, user_convert_11_12);
}

// --- the whole database -------------------------------------------------------------------------

error_t upgrade_db_11_to_12(std::vector<kavrone::ip::address>& listen_addresses, kavrone::uri& proxy,
                            const save_function& save) {
  KLOG_WARNING("upgrading database to version 12");
  auto& clock = kavrone::logical_clock::instance();
  // Either branch leaves the logical clock started from 0 before the first object is saved,
  // whether or not the process had already set it up.
  if (clock.is_initialized())
    clock.force_reinitialize(0);
  else
    clock.initialize(0);
  database().exec("PRAGMA foreign_keys = OFF;");
  struct step {
    const char* name;
    std::function<error_t()> run;
  };
  const step steps[] = {
      {"configuration", [&] { return configuration_upgrade_11_12(listen_addresses, proxy, save); }},
      {"rule", [&] { return rule_upgrade_11_12(save); }},
      {"service", [&] { return service_upgrade_11_12(save); }},
      {"subnet", [&] { return subnet_upgrade_11_12(save); }},
      {"user", [&] { return user_upgrade_11_12(save); }},
  };
  // The classes converted before a failing one keep their new tables, and the sweep below is then
  // not reached, so "tag" and the unconverted tables remain.
  for (const step& s : steps) {
    if (const error_t status = s.run(); status != error_t::ok) {
      KLOG_ERROR("error during % upgrade (11 to 12), status %", s.name, status);
      return status;
    }
  }
  // These are the new table names, so "dsuser", "tag" and any leftover "old_" table are swept
  // away. "sqlite_sequence" has to be listed because SQLite does not allow it to be dropped, and
  // the attempt would end the sweep with an error.
  const std::set<std::string> keep = {"sqlite_sequence",
                                      olvane::configuration::table_name(),
                                      olvane::rule::table_name(),
                                      olvane::service::table_name(),
                                      olvane::subnet::table_name(),
                                      olvane::user::table_name()};
  if (const error_t status = drop_all_tables_except(keep); status != error_t::ok) {
    KLOG_ERROR("drop tables failed");
    return status;
  }
  return error_t::ok;
}

error_t upgrade_db_12_to_13() {
  KLOG_WARNING("upgrading database to version from 12 to 13");
  for (const std::string& table : {olvane::subnet::table_name(), olvane::rule::table_name(),
                                   olvane::service::table_name(), olvane::user::table_name()}) {
    if (const error_t status = upgrade_12_13(table); status != error_t::ok)
      KLOG_ERROR("% table upgrade from 12 to 13 failed, status %", table, status);
  }
  return error_t::ok;
}

error_t upgrade_12_13(const std::string& table) {
  auto& m = database();
  // Prepared once and reused for every row, which is why each path that has begun binding ends in
  // a reset.
  auto update = m.prepare("UPDATE " + table + " SET deflated=@deflated, tags=@tags WHERE oid=@oid;");
  if (m.failed() || !update) {
    KLOG_ERROR("prepare statement for update failed, %", last_error());
    return error_t::database_error;
  }
  // Read everything first: rows are updated and deleted while the select would still run.
  struct row {
    std::uint64_t oid;
    kavrone::buffer deflated;
  };
  std::vector<row> rows;
  {
    // The inner scope destroys the select before the first update or delete.
    auto select = m.select("SELECT oid,deflated from " + table + ";");
    if (!select) return error_t::database_error;
    while (select->advance() == db::statement::step_result::row)
      rows.push_back({select->column_uint64(0), select->column_blob(1)});
  }
  for (row& r : rows) {
    any value;
    if (!kavrone::mpack::inflate(value, r.deflated) || !value.is_object()) {
      KLOG_ERROR("inflate blob failed for oid % in table %, deleting row", r.oid, table);
      // The table name and the integer oid are formatted into the text; nothing from the
      // undecodable blob reaches the statement.
      m.exec("DELETE FROM % WHERE oid = %;", table, r.oid);
      continue;
    }
    // The oid becomes part of the record before it is packed again, so a rewritten blob carries
    // it.
    value["oid"] = r.oid;
    bool replaced = false;
    std::string joined;
    // The lookup may add an empty "tags" member to a record that has none, but such a record is
    // never written back, since `replaced` stays false.
    if (value["tags"].is_array()) {
      // The blob and the column are built in the same pass so that they agree: the tags "floor 2"
      // and "service:do not advertise" give the column text "floor 2;do not advertise". All tags
      // are joined, not just the changed one, because the update replaces the whole column.
      for (any& tag : value["tags"]) {
        if (tag.is_string() && tag.text() == "service:do not advertise") {
          tag = "do not advertise";
          replaced = true;
        }
        if (!joined.empty()) joined += ";";
        joined += db::sql_escape(tag.to_string());
      }
    }
    // Rows without the old tag are not touched, so running the conversion again finds nothing left
    // to rewrite.
    if (!replaced) continue;
    kavrone::buffer bytes = kavrone::mpack::deflate(value);
    if (!update->bind_blob(bytes, "@deflated") || !update->bind_text(joined, "@tags") ||
        !update->bind_uint64(r.oid, "@oid")) {
      KLOG_ERROR("binding prepared update statment failed");
      update->reset();
      continue;
    }
    if (const error_t status = update->exec_prepared(); status != error_t::ok)
      KLOG_ERROR("prepared update exec failed, status %", status);
    // SQLite does not accept new bindings on a statement that has been stepped until it is reset,
    // so this runs after a failed update as well.
    update->reset();
  }
  return error_t::ok;
}

error_t drop_all_tables_except(const std::set<std::string>& keep) {
  auto& m = database();
  // Names are collected first and dropped afterwards, because SQLite will not drop a table while a
  // select is still running on the connection.
  std::vector<std::string> names;
  {
    auto select = m.select("SELECT name FROM sqlite_master WHERE type = 'table';");
    if (!select) return error_t::database_error;
    while (select->advance() == db::statement::step_result::row) {
      std::string name = select->column_text(0);
      // The comparison is exact and case-sensitive, so `keep` must spell each name as the database
      // stores it.
      if (!keep.count(name)) names.push_back(std::move(name));
    }
  }
  for (const std::string& name : names) {
    // Names come from the file itself: quoted as identifiers, never pasted bare.
    std::string quoted = "\"";
    for (const char c : name) {
      quoted += c;
      // A quote inside a name is doubled, so a"b is written as "a""b" and stays a single
      // identifier.
      if (c == '"') quoted += '"';
    }
    quoted += "\"";
    if (const error_t status = m.exec("DROP TABLE " + quoted + ";"); status != error_t::ok) {
      KLOG_ERROR("couldn't drop table %, %", name, last_error());
      // Tables dropped before the failure stay dropped; those later in the list are not tried.
      return status;
    }
  }
  return error_t::ok;
}

}  // namespace server::schema_upgrade
