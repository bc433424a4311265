#pragma once
// The stored record of one network service the system knows: a printer's IPP service, an
// AirPlay receiver, an HTTP service, one of the system's own role services, or a
// meta-service entry (type "_dns-meta-service._udp.", whose name is the service type it
// stands for). A service is identified by (name, type), which the table keeps unique.
//
// Lookups by name, type, machine and tag live here too. Text values always travel as bound
// parameters; name and type comparisons ignore ASCII letter case, and "%", "_" and "\" in a
// value match only themselves.
//
//   olvane::service found;
//   auto r = olvane::service::select_by_name_and_type("Office", service::airprint_type(),
//                                                     [&](const service& s) { found = s; });
//   if (r.failed()) ...   // the database failed: not "no such service"
//
// Runs on the run-loop thread, like every persistent class.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "kavrone/expected.h"
#include "kavrone/ip.h"
#include "kavrone/log.h"
#include "kavrone/mac.h"
#include "kavrone/machine.h"
#include "libdns/dname.h"
#include "libolvane/class_setup.h"
#include "libolvane/log_categories.h"
#include "libolvane/object.h"
#include "libolvane/service_type.h"
#include "libolvane/vocabulary.h"

namespace olvane {

class host;

// The static service types (agent_type() ...) are inherited from service_types, so that
// olvane::service::airprint_type() names them.
class service : public persistent<service>, public service_types {
public:
  // "service": mac_addresses, name, type, host (TEXT), priority, weight, status (INTEGER),
  // each indexed; the table also keeps (name, type) unique.
  static class_table& table_info();

  // The text a host's services carry after the machine name: "." + the DNS-SD zone
  // (".dnssd.olvane.").
  static std::string host_suffix();

  // The name is a fresh uuid text ("-" between its groups), the type "_null._tcp", the
  // rest at defaults (agent 0, root host, port 0, empty lists and TXT record, location all
  // zero, priority, weight and status 0, no extra members).
  service();
  service(std::string name, dns::dname type, std::uint16_t port);
  service(std::uint64_t oid, std::string name, dns::dname type, std::uint16_t port);
  // As above, then update_from_host(from).
  service(std::uint64_t oid, std::string name, dns::dname type, std::uint16_t port, const olvane::host& from);
  // Reads a stored record: base fields as object's, then the service keys; a missing key
  // gives the field's default, a number of another kind 0, a text its text form. "type" and
  // "host" are arrays of labels (anything else gives the root); MAC addresses and the TXT
  // record are blobs or base64 text; priority and weight keep 16 bits, status 32. Every
  // other key that is not a base key goes to the extra members. A record without type
  // labels is logged at INFO ("bad service in database: %") and still read. Never fails.
  service(std::uint64_t oid, const kavrone::any& record);

  service(const service&) = default;
  service& operator=(const service&) = default;
  // Moved, not copied, when a container of services grows.
  service(service&&) = default;
  service& operator=(service&&) = default;
  ~service() override = default;

  // The base keys, then "agent", "name", "type" (labels, null for none), "host" (likewise),
  // "port", "location", "mac_addresses" and "addresses" (only when not empty),
  // "text_record" (blob), "priority", "weight", "status", then each extra member (base
  // keys among them are skipped, so that an extra member never rewrites the identity).
  void deflate(kavrone::any& value) const override;
  // "@mac_addresses" ("00-1c-42-0d-2e-12" texts joined by ","; "" for none), "@name",
  // "@type" and "@host" (texts with their trailing dot), "@priority", "@weight", "@status".
  kavrone::error_t bind(kavrone::database::statement& stmt) const override;

  // Equal oid, agent, name, type, position (latitude, longitude, altitude), weight,
  // priority, host, port, TXT record bytes, addresses, MAC addresses and extra members.
  // Status, tags, acl and clocks take no part: the rule engine tells a change of those from
  // a change of anything else this way.
  friend bool operator==(const service& a, const service& b);

  // The extra member `key`, created (null) when missing.
  kavrone::any& operator[](std::string_view key) { return extra[key]; }
  // The extra member `key`; null when missing.
  const kavrone::any& operator[](std::string_view key) const { return extra[key]; }

  const kavrone::location& location() const noexcept { return location_; }
  // Copies all six members and marks the service changed when latitude, longitude or
  // altitude differ (a NaN always differs); a change of size or accuracy alone is ignored.
  void set_location(const kavrone::location& value);
  const kavrone::buffer& text_record() const noexcept { return text_record_; }
  // Takes the bytes and marks the service changed when they differ from the stored ones.
  void set_txt_record(kavrone::buffer value);

  // Normalises the name before it is written: trailing blanks and tabs cut (a name of only
  // blanks and tabs keeps them), "\" replaced by "/", then at most 63 bytes, cut before a
  // UTF-8 character that would not fit. Marks the service changed when the name changed.
  void fixup_name();
  // From the host of the machine that offers the service: host "<machine name>" +
  // host_suffix(); the machine's location when the service has none (position all 0.0);
  // the interfaces' non-zero MAC addresses, each once; the machine's usable addresses, IPv4
  // before IPv6 (none usable: [127.0.0.1]). Always marks the service changed.
  void update_from_host(const olvane::host& from);

  // check_types: "port", "priority" and "weight" 16-bit, "status" 32-bit signed, "agent" an
  // oid, "type" and "host" labels, the TXT record and MAC addresses bytes.
  static member_rules record_rules();
  // Tests a record before it is written, logging the first failure at ERROR with the
  // record: the base check and "table" "service" ("object % failed base integrity check"),
  // a non-empty string "name" ("... failed name check"), a non-empty array "type" ("...
  // failed type check").
  static bool integrity_check(const kavrone::any& record);
  // The table-wide check after the record checks: nothing for services.
  static void class_integrity_check() {}

  // Table (with its UNIQUE (name, type)), statements, change events (class_setup.h).
  static bool initialize_class();

  // --- lookups ----------------------------------------------------------------------------
  // Each returns a query_result: delivered counts the objects handed over, and a failed
  // statement is an error, never "not found". `f` runs inside the call.

  // The oid of the service (type, name); 0 when there is none; no value when the query
  // failed.
  static kavrone::expected<std::uint64_t> find_oid(const dns::dname& type, std::string_view name);
  // Services whose type is not the meta-service type; no value when the query failed.
  static kavrone::expected<std::int64_t> count_non_meta();
  // Whether `key` names a meta-service entry: true at once when `vocabulary` already
  // knows its name; else the service of that oid is read and, when it is a meta-service
  // entry, its name is learned and the answer is true. Other services are no meta types.
  static bool in_meta_vocabulary(std::uint64_t key, id_vocabulary& vocabulary = id_vocabulary::instance());

  // The service stored under `oid`.
  template <class F>
  static query_result find_by_oid(std::uint64_t oid, F f) {
    return object::find<service>(oid, std::move(f));
  }
  // The first service of this name and type.
  template <class F>
  static query_result select_by_name_and_type(std::string_view name, const dns::dname& type, F f) {
    return query::first_row<service>(sql_select("WHERE name LIKE ? ESCAPE '\\' AND type LIKE ? ESCAPE '\\'"),
                                     {like_escape(name), type_pattern(type)}, std::move(f));
  }
  // The first service of `type` that lists one of `macs`, trying them in order (zero
  // addresses included); an empty list runs nothing.
  template <class F>
  static query_result find_by_type_and_mac_addresses(const dns::dname& type,
                                                     const std::vector<kavrone::mac::address>& macs, F f) {
    for (const auto& mac : macs) {
      query_result r = query::first_row<service>(by_type_and_mac_sql(), {type_pattern(type), mac_pattern(mac)}, f);
      if (r.failed() || r.delivered > 0) return r;
    }
    return {};
  }
  // The services of `type` that `m` offers, offered to `p` until it accepts one: first
  // those listing the MAC address of each of its interfaces in turn, then those whose host
  // is the machine's. A service may be offered more than once; `p` decides.
  template <class P>
  static query_result find_on_machine(const dns::dname& type, const kavrone::machine& m, P p) {
    for (const auto& mac : machine_macs(m)) {
      query_result r = query::first_accepted<service>(by_type_and_mac_sql(), {type_pattern(type), mac_pattern(mac)}, p);
      if (r.failed() || r.delivered > 0) return r;
    }
    return query::first_accepted<service>(by_type_and_host_sql(), {type_pattern(type), host_pattern(m)}, std::move(p));
  }
  // Whether this service is one `m` offers, by the rule find_on_machine queries with: one of
  // its MAC addresses is an interface's of `m`, or its host is the machine's name in the
  // system's zone.
  bool is_on_machine(const kavrone::machine& m) const;
  // Every service of `type` found through the first interface of `m` whose MAC address
  // finds any; when none does, every service of `type` on the machine's host.
  template <class F>
  static query_result for_each_of_type_on_machine(const dns::dname& type, const kavrone::machine& m, F f) {
    return for_each_of_types_on_machine(std::vector<dns::dname>{type}, m, std::move(f));
  }
  // The same for any of several `types` (an empty list is invalid_params).
  template <class F>
  static query_result for_each_of_types_on_machine(const std::vector<dns::dname>& types, const kavrone::machine& m,
                                                   F f) {
    if (types.empty()) return {0, kavrone::error_t::invalid_params};
    std::vector<sql_param> params;
    const std::string condition = types_condition(types, params);
    for (const auto& mac : machine_macs(m)) {
      std::vector<sql_param> with_mac = params;
      with_mac.emplace_back(mac_pattern(mac));
      query_result r = query::every_row<service>(
          sql_select("WHERE " + condition + " AND mac_addresses LIKE ? ESCAPE '\\'"), with_mac, f);
      if (r.failed() || r.delivered > 0) return r;
    }
    params.emplace_back(host_pattern(m));
    return query::every_row<service>(sql_select("WHERE " + condition + " AND host LIKE ? ESCAPE '\\'"), params,
                                     std::move(f));
  }
  // Every service of `type`.
  template <class F>
  static query_result select_by_type(const dns::dname& type, F f) {
    return query::every_row<service>(sql_select("WHERE type LIKE ? ESCAPE '\\'"), {type_pattern(type)}, std::move(f));
  }
  // Every service of `type` that carries the tag `tag` (the whole name, exactly).
  template <class F>
  static query_result for_each_of_type_with_tag(const dns::dname& type, std::string_view tag, F f) {
    return query::every_row<service>(
        sql_select("WHERE type LIKE ? ESCAPE '\\' AND instr(';' || tags || ';', ?) > 0"),
        {type_pattern(type), ";" + std::string(tag) + ";"}, std::move(f));
  }
  // Every service of `type`, lowest priority first, then highest weight first.
  template <class F>
  static query_result select_by_priority(const dns::dname& type, F f) {
    return query::every_row<service>(
        sql_select("WHERE type LIKE ? ESCAPE '\\' ORDER BY priority ASC, weight DESC"), {type_pattern(type)},
        std::move(f));
  }

  // Takes the stored services of the role types other than the master's offline (status
  // offline, marked changed only when it was not offline yet; INFO "setting %,% offline in
  // tidy" under "libolvane.service") and hands each to `save`, once all rows have been read.
  // Services of other types are left alone.
  template <class F>
  static query_result tidy(F save) {
    KLOG_CAT(log::categories::service, "service::tidy...");
    std::vector<service> offline;
    query_result r = object::for_each<service>([&](service& s) {
      if (is_role_type(s.type) && s.type != master_type()) offline.push_back(std::move(s));
    });
    if (r.failed()) return r;
    for (auto& s : offline) {
      KLOG_CAT(log::categories::service, "setting %,% offline in tidy", s.name, s.type.to_string(true));
      s.set_status(static_cast<std::int32_t>(kavrone::error_t::offline));
      save(s);
    }
    return {offline.size(), kavrone::error_t::ok};
  }

  // Stores the status, marking the service changed only when it differs.
  void set_status(std::int32_t value) {
    if (status == value) return;
    status = value;
    changed = true;
  }

  // The SHA-256 (64 lower-case hex digits) of the certificate that the role offering this
  // service presented in the login that last passed at the master; empty when none is known.
  // Kept in the extra member "certificate_sha256", so that it travels and syncs with the
  // record: what connections to the role pin.
  std::string certificate_sha256() const;
  // Stores it, marking the service changed only when it differs.
  void set_certificate_sha256(std::string value);


  // The oid of the host object of the agent that owns the service; 0 for none.
  std::uint64_t agent = 0;
  std::string name;
  dns::dname type;
  // The target host of the service, "<machine>" + host_suffix() for the system's own.
  dns::dname host;
  std::uint16_t port = 0;
  std::vector<kavrone::ip::address> addresses;
  std::vector<kavrone::mac::address> mac_addresses;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  // 0 (ok) or an error code; offline is -32019.
  std::int32_t status = 0;
  // Members of the record that are neither service nor base keys ("printer", "plugin"...);
  // null or an object.
  kavrone::any extra;

private:
  static std::string sql_select(const std::string& condition) {
    return "SELECT oid,deflated FROM " + table_name() + " " + condition + ";";
  }
  static std::string by_type_and_mac_sql() {
    return sql_select("WHERE type LIKE ? ESCAPE '\\' AND mac_addresses LIKE ? ESCAPE '\\'");
  }
  static std::string by_type_and_host_sql() {
    return sql_select("WHERE type LIKE ? ESCAPE '\\' AND host LIKE ? ESCAPE '\\'");
  }
  // The type's text with its trailing dot, escaped for LIKE.
  static std::string type_pattern(const dns::dname& type);
  // "%" + the address text + "%": anywhere in the mac_addresses column.
  static std::string mac_pattern(const kavrone::mac::address& mac);
  // The whole host column of the machine's services, escaped for LIKE.
  static std::string host_pattern(const kavrone::machine& m);
  // The non-zero MAC addresses of the machine's interfaces, each once, in order.
  static std::vector<kavrone::mac::address> machine_macs(const kavrone::machine& m);
  // "(type LIKE ? ESCAPE '\' OR ...)", its parameters appended to `params`.
  static std::string types_condition(const std::vector<dns::dname>& types, std::vector<sql_param>& params);

  kavrone::location location_;
  kavrone::buffer text_record_;
};

}  // namespace olvane
