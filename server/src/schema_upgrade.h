#pragma once
// Conversions of older master data files, run on the process's open database before its
// tables are set up.
//
// Version 11 kept each object as JSON text in a column "json", its tags in a table "tag"
// joined through one link table per class, and other key names. The five classes that
// survive into version 12 (configuration, rule, service, subnet, user) each move their
// table: the old one is renamed "old_<table>", the new one created, every old row converted
// and handed to the caller's save function, then the old table and its link table dropped.
// Version 12 to 13 renames the tag "service:do not advertise" to "do not advertise" in the
// stored records and tags column of four tables.
//
//   std::vector<kavrone::ip::address> addresses; kavrone::uri proxy;
//   schema_upgrade::upgrade_db_11_to_12(addresses, proxy, [&](olvane::object& o) { return save(o); });
//
// Values read from old rows only ever reach SQL as bound parameters. Run-loop thread only.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/uri.h"
#include "libolvane/object.h"

namespace server::schema_upgrade {

// Stores one converted object as a new object (the master's executor with the force flag);
// a failure is logged by the caller and the conversion goes on with the next row.
using save_function = std::function<kavrone::error_t(olvane::object&)>;

// --- record conversions (old record in, new record out) --------------------------------

// A version-11 service record: name, type, location, status kept; the DNS-SD text record
// array becomes the "text_record" blob; identity cleared; tags from link_service_tag; a
// printer (type _ipp._tcp) gets its "printer" description, this machine's host and port 9631.
void service_upgrade(kavrone::any& record, const kavrone::any& old);
// A version-11 rule record: name, enabled, condition and action; an AirPlay browse
// condition becomes the Media Sharing one.
void rule_upgrade(kavrone::any& record, kavrone::any& old);
// A version-11 user record (table dsuser): name, display name, guid, provider "System",
// last login at the old "modified" time; tags from link_dsuser_tag.
void user_convert_11_12(kavrone::any& record, const kavrone::any& old);
// A version-11 subnet record: address and location; tags from link_subnet_tag.
void subnet_convert_11_12(kavrone::any& record, const kavrone::any& old);
// A version-11 configuration record: empty settings; its listen addresses and proxy go to
// the caller.
void configuration_convert_11_12(kavrone::any& record, const kavrone::any& old,
                                 std::vector<kavrone::ip::address>& listen_addresses, kavrone::uri& proxy);

// --- one class's table --------------------------------------------------------------------

// Each returns ok once it has run through (rows it cannot convert are left behind with a
// log line), or the failure of a rename that could not be recovered.
kavrone::error_t configuration_upgrade_11_12(std::vector<kavrone::ip::address>& listen_addresses,
                                             kavrone::uri& proxy, const save_function& save);
kavrone::error_t rule_upgrade_11_12(const save_function& save);
// Only meta services and printers are carried over, and of several rows with one name and
// type only the first.
kavrone::error_t service_upgrade_11_12(const save_function& save);
kavrone::error_t subnet_upgrade_11_12(const save_function& save);
kavrone::error_t user_upgrade_11_12(const save_function& save);

// --- the whole database ---------------------------------------------------------------------

// The five classes in the order configuration, rule, service, subnet, user, then every table
// but theirs and "sqlite_sequence" dropped. Stops at the first failure.
kavrone::error_t upgrade_db_11_to_12(std::vector<kavrone::ip::address>& listen_addresses, kavrone::uri& proxy,
                                     const save_function& save);
// upgrade_12_13 of subnet, rule, service and user; a failing table is logged and the next
// one converted all the same. Always ok.
kavrone::error_t upgrade_db_12_to_13();
// Rewrites the rows of `table` (one of the class tables) that carry the old tag; a row
// whose record does not decode is deleted. database_error when the update cannot be
// prepared; row failures are logged only.
kavrone::error_t upgrade_12_13(const std::string& table);
// Drops every table of the database whose name is not in `keep`, in the order
// sqlite_master lists them; the first failure is returned.
kavrone::error_t drop_all_tables_except(const std::set<std::string>& keep);

}  // namespace server::schema_upgrade
