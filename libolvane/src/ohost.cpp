/*
 * Describes one machine as a persistent record: its interfaces, the addresses it listens on, its
 * version and its update state. A stored record is read by the constructor and written by deflate,
 * while setters raise the changed flag when a value differs. The listen list narrows which
 * interfaces count as enabled, and an empty list means no restriction. Listen addresses that match
 * no known interface are kept as placeholder interfaces and matched again on writing. A separate
 * table check removes rows that describe the same machine twice.
 */
#include "libolvane/host.h"

#include <chrono>
#include <sstream>
#include <unordered_map>

#include "kavrone/log.h"
#include "libolvane/log_categories.h"

namespace olvane {

namespace {

using kavrone::any;
using kavrone::ip::address;

// Records hold whole seconds and memory holds ticks, so fractions are lost on writing: 25,000,000
// ticks are stored as 2 and read back as 20,000,000.
constexpr std::int64_t ticks_per_second = 10'000'000;

// An address that is neither IPv4 nor IPv6 counts as unspecified.
bool is_specified(const address& a) {
  if (a.is_v4()) return a != address::v4_any();
  if (a.is_v6()) return a != address::v6_any();
  return false;
}

bool is_exact_loopback(const address& a) { return a == address::v4_loopback() || a == address::v6_loopback(); }

bool is_link_local(const address& a) { return a.is_link_local_v4() || a.is_link_local_v6(); }

bool is_up(const kavrone::machine::nif& n) { return (n.flags & kavrone::machine::nif::up) != 0; }

// Up, specified and not link-local; loopback is left to each caller.
bool usable(const kavrone::machine::nif& n) { return is_up(n) && is_specified(n.ip_address) && !is_link_local(n.ip_address); }

const char* orphan_name = "N/A";

bool is_orphan(const kavrone::machine::nif& n) { return n.name == orphan_name; }

// The first match wins. The result points into the given vector, so it must not be used after that
// vector changes.
const kavrone::machine::nif* nif_of(const std::vector<kavrone::machine::nif>& nifs, const address& a) {
  for (const auto& n : nifs) {
    if (n.ip_address == a) return &n;
  }
  return nullptr;
}

// The uri as its log form (password hidden); other kinds stay as they are.
void hide_password(any& record, const char* key) {
  if (!record.is_object() || !record[key].is_string()) return;
  std::ostringstream os;
  os << kavrone::uri(std::string(record[key].text()));
  record[key] = os.str();
}

}  // namespace

member_rules host::record_rules() {
  using form = member_rule::form;
  // The range for state is the single byte that the constructor keeps when it masks the value.
  static constexpr member_rule rules[] = {
      {"state", form::integer, 0, 0xff},
      {"cores", form::integer, 0, 0xffff},
      {"nifs", form::array},
      {"name_servers", form::array},
      {"domains", form::array},
  };
  return rules;
}

class_table& host::table_info() {
  static class_table info{"host", {{"name", "TEXT", false}, {"uuid", "TEXT", true}}};
  return info;
}

// The machine base is built first and fills the interface list, which the listen addresses below
// are looked up in. A state that is not an integer becomes ok, and only the low byte of an integer
// is used.
host::host(std::uint64_t oid, const any& record)
    : persistent(oid, record),
      machine(record),
      version_(record["version"]),
      proxy_(record["proxy"].to_string()),
      state_(record["state"].is_integer() ? static_cast<state_t>(record["state"].to_int64() & 0xff) : state_t::ok),
      update_version_(record["update_version"]),
      update_resource_(record["update_resource"].to_string()),
      update_path_(record["update_path"].to_string()) {
  if (record["state_change_time"].is_integer()) {
    state_change_time_ = time_point(kavrone::database::ticks(record["state_change_time"].to_int64() * ticks_per_second));
  }
  const any& listen = record["listen_addresses"];
  if (listen.is_array()) {
    for (std::size_t i = 0; i < listen.size(); ++i) {
      // An entry that is itself an array is a bare address; other entries are full interface
      // records.
      if (listen[i].is_array()) {
        set_legacy_listen_address(address(listen[i]));
      } else {
        listen_addresses_.emplace_back(listen[i]);
      }
    }
  }
  // Reading is not a change of the stored value.
  changed = (oid == 0);
}

host& host::operator=(const kavrone::machine& m) {
  machine::operator=(m);
  // Raised without comparing, so assigning an identical machine also counts as a change.
  changed = true;
  return *this;
}

void host::deflate(any& value) const {
  object::deflate(value);
  machine::to_any(value);
  any version_value = any::array();
  version_.to_any(version_value);
  value["version"] = std::move(version_value);
  any listen = any::array();
  for (const auto& n : listen_addresses_) {
    // A placeholder whose address now belongs to one of the machine's interfaces is written as
    // that interface. The list in memory keeps the placeholder.
    const nif* own = is_orphan(n) ? nif_of(nifs_, n.ip_address) : nullptr;
    listen.push_back(own ? own->to_any() : n.to_any());
  }
  value["listen_addresses"] = std::move(listen);
  value["proxy"] = proxy_.to_string();
  value["state"] = static_cast<std::int64_t>(state_);
  value["state_change_time"] = static_cast<std::int64_t>(state_change_time_.time_since_epoch().count() / ticks_per_second);
  any update_version_value = any::array();
  update_version_.to_any(update_version_value);
  value["update_version"] = std::move(update_version_value);
  value["update_resource"] = update_resource_.to_string();
  value["update_path"] = update_path_.string();
}

kavrone::error_t host::bind(kavrone::database::statement& stmt) const {
  return column_binder(stmt).text("@name", name_).text("@uuid", std::string()).error();
}

template <class T>
static void set_if_different(T& field, const T& value, bool& changed) {
  // The flag is only ever raised here, so setting an equal value does not hide an earlier change.
  if (field == value) return;
  field = value;
  changed = true;
}

void host::set_version(const olvane::version& value) { set_if_different(version_, value, changed); }
void host::set_proxy(const kavrone::uri& value) { set_if_different(proxy_, value, changed); }
void host::set_state(state_t value) { set_if_different(state_, value, changed); }
void host::set_state_change_time(time_point value) { set_if_different(state_change_time_, value, changed); }
void host::set_update_version(const olvane::version& value) { set_if_different(update_version_, value, changed); }
void host::set_update_resource(const kavrone::uri& value) { set_if_different(update_resource_, value, changed); }

void host::set_update_path(const kavrone::path& value) {
  if (update_path_.string() == value.string()) return;
  update_path_ = value;
  changed = true;
}

void host::set_listen_addresses(std::vector<nif> value) {
  // Interface records have no equality of their own: their record forms decide.
  auto same = [](const std::vector<nif>& a, const std::vector<nif>& b) {
    // Order matters: the same interfaces in another sequence count as a different list.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i].to_any() == b[i].to_any())) return false;
    }
    return true;
  };
  if (same(listen_addresses_, value)) return;
  listen_addresses_ = std::move(value);
  changed = true;
}

// The tests run from strict to lenient. An interface that is down, unspecified or link-local is
// refused even if listed, exact loopback is accepted even if not listed, and the rest must be in
// the listen list unless that is empty. The second argument has no effect.
bool host::enabled(const nif& interface, bool) const {
  KLOG_CAT(log::categories::configuration, "%", interface.to_any());
  if (!usable(interface)) return false;
  if (is_exact_loopback(interface.ip_address)) return true;
  if (listen_addresses_.empty()) return true;
  return nif_of(listen_addresses_, interface.ip_address) != nullptr;
}

address host::some_active_address(address::type_t family) const {
  for (const auto& n : nifs_) {
    if (n.ip_address.type() == family && usable(n) && !is_exact_loopback(n.ip_address) && enabled(n)) {
      return n.ip_address;
    }
  }
  // This stands for "none found", also when an IPv6 address was asked for, so callers must compare
  // with the IPv4 value.
  return address::v4_any();
}

std::uint64_t host::active_address_count() const {
  std::uint64_t count = 0;
  // With a listen list, the count is of entries whose address the machine has, whether or not the
  // interface is up: three entries with two present give 2. If none is present the result is 0,
  // with no fall back to all interfaces.
  if (!listen_addresses_.empty()) {
    for (const auto& listen : listen_addresses_) {
      if (nif_of(nifs_, listen.ip_address)) ++count;
    }
    return count;
  }
  for (const auto& n : nifs_) {
    if (usable(n) && !is_exact_loopback(n.ip_address)) ++count;
  }
  return count;
}

void host::set_legacy_listen_address(const address& a) {
  // A known interface is copied whole, so the entry carries its name and other details and not
  // just the address.
  if (const nif* own = nif_of(nifs_, a)) {
    listen_addresses_.push_back(*own);
    return;
  }
  KLOG_WARNING("creating orphan nif at %", a);
  // The placeholder keeps the configured address from being lost while no interface has it; its
  // name is what deflate recognises it by.
  nif orphan;
  orphan.name = orphan_name;
  orphan.display_name = orphan_name;
  orphan.ip_address = a;
  listen_addresses_.push_back(std::move(orphan));
}

void host::set_legacy_listen_addresses(const std::vector<address>& addresses) {
  // Adds to the listen list without clearing it, and an address given twice is added twice.
  for (const auto& a : addresses) set_legacy_listen_address(a);
}

any host::log_form() const { return log_form(to_any()); }

any host::log_form(const any& record) {
  // The masking is done on a copy, so the caller's record keeps its passwords.
  any copy = record;
  hide_password(copy, "proxy");
  hide_password(copy, "update_resource");
  return copy;
}

bool host::integrity_check(const any& record) {
  // Each message has one % for the record, which goes in by its log form so that passwords in the
  // proxy and update addresses stay out of the log.
  auto fail = [&](const char* message) {
    KLOG_ERROR(message, log_form(record));
    return false;
  };
  if (!base_integrity_check(record)) return fail("base integrity check failed, %");
  if (record["table"].to_string() != table_name()) return fail("bad table name, %");
  struct text_key {
    const char* key;
    const char* missing;
    const char* not_string;
    const char* empty;
  };
  static constexpr text_key texts[] = {
      {"name", "machine name key missing, %", "machine name isn't string, %", "machine name null string, %"},
      {"display_name", "display name key missing, %", "display name isn't string, %", "display name null string, %"},
  };
  // Missing, wrong kind and empty are tested separately, in this order, so that the log names the
  // exact cause.
  for (const auto& t : texts) {
    if (!record.is_member(t.key)) return fail(t.missing);
    if (!record[t.key].is_string()) return fail(t.not_string);
    if (record[t.key].text().empty()) return fail(t.empty);
  }
  if (!record.is_member("nifs")) return fail("nifs key missing, %");
  const any& nifs = record["nifs"];
  if (!nifs.is_array()) return fail("nifs isn't array, %");
  // A record without any interface is refused, although the constructor itself could read one.
  if (nifs.size() == 0) return fail("nifs array empty, %");
  for (std::size_t i = 0; i < nifs.size(); ++i) {
    if (!address::integrity_check(nifs[i]["ip_address"])) {
      KLOG_ERROR("nifs[ % ] address invalid, %", i, log_form(record));
      return false;
    }
  }
  return true;
}

void host::forget_local_oid() {
  KLOG_WARNING("the local host row (oid %) is gone; looking for it again", local_oid);
  local_oid = 0;
}

// Works in two passes: first all rows are read and grouped by machine, then each group with
// several rows is reduced to the one modified last. Nothing is deleted until reading has finished
// without error.
void host::class_integrity_check() {
  auto& db = kavrone::database::manager::instance();
  KLOG_CAT(log::categories::object, "class integrity check for %", table_name());

  struct row {
    std::uint64_t oid;
    std::uint64_t modified_logical;
    host record;
  };
  // Each group holds the rows of one machine, in oid order; a row joins the first group
  // whose first row describes the same machine.
  std::vector<std::vector<row>> groups;
  // The order by oid also settles ties later, because the earlier row of a group is preferred.
  auto stmt = db.select("SELECT oid,deflated,modified_logical FROM " + table_name() + " ORDER BY oid;");
  if (!stmt) {
    KLOG_ERROR("class integrity check for %: query failed: %", table_name(), db.error_string(db.result_code()));
    return;
  }
  while (stmt->advance() == kavrone::database::statement::step_result::row) {
    const std::uint64_t oid = row_oid(*stmt);
    row r{oid, stmt->column_uint64(2), host(oid, inflate_row(*stmt))};
    bool placed = false;
    for (auto& group : groups) {
      if (group.front().record == r.record) {
        group.push_back(std::move(r));
        placed = true;
        break;
      }
    }
    if (!placed) groups.push_back({std::move(r)});
  }
  // The loop ends on an error just as it does after the last row. Returning here keeps a partial
  // reading from deciding which rows are duplicates.
  if (stmt->last_error() != kavrone::error_t::ok) {
    KLOG_ERROR("class integrity check for %: reading rows failed: %", table_name(), db.error_string(stmt->result_code()));
    return;
  }
  // Ends the read before rows of the same table are deleted; the groups hold their own data and do
  // not need it.
  stmt.reset();

  for (const auto& group : groups) {
    if (group.size() == 1) {
      const row& r = group.front();
      KLOG_CAT(log::categories::host, "found host: name %, oid %, modified_logical %", r.record.name(), r.oid, r.modified_logical);
      continue;
    }
    KLOG_CAT(log::categories::host, "found multiple hosts of the machine %:", group.front().record.name());
    const row* keep = &group.front();
    for (const auto& r : group) {
      KLOG_CAT(log::categories::host, "name %, oid %, modified_logical %", r.record.name(), r.oid, r.modified_logical);
      // Only a strictly higher clock takes over, so the lowest oid wins a tie: oids 3, 5 and 9
      // with clocks 10, 12 and 12 keep 5 and delete 3 and 9.
      if (r.modified_logical > keep->modified_logical) keep = &r;
    }
    for (const auto& r : group) {
      if (&r == keep) continue;
      KLOG_WARNING("deleting host (oid %, name %), a duplicate of oid %", r.oid, r.record.name(), keep->oid);
      auto del = db.prepare("DELETE FROM " + table_name() + " WHERE oid = ?;");
      const bool bound = del && del->bind_uint64(r.oid, 1);
      // A statement that could not be prepared or bound is treated like a failed delete. Either is
      // logged, and the loop goes on with the next duplicate.
      const kavrone::error_t result = bound ? del->exec_prepared() : kavrone::error_t::database_error;
      if (result != kavrone::error_t::ok) {
        // When preparing failed there is no statement to ask, so the code comes from the manager.
        const int code = del ? del->result_code() : db.result_code();
        KLOG_ERROR("deleting duplicate host (oid %, name %) failed: % (%)", r.oid, r.record.name(), code,
                   db.error_string(code));
      }
    }
  }
}

std::ostream& operator<<(std::ostream& os, host::state_t state) {
  // A state read from a record can be any byte, and one without a name here prints nothing.
  switch (state) {
    case host::state_t::ok: return os << "ok";
    case host::state_t::check_for_update: return os << "check-for-update";
    case host::state_t::check_for_update_failure: return os << "check-for-update-failure";
    case host::state_t::update_available: return os << "update-available";
    case host::state_t::download: return os << "download";
    case host::state_t::download_failure: return os << "download-failure";
    case host::state_t::ready_to_install: return os << "ready-to-install";
    case host::state_t::install_update: return os << "install-update";
    case host::state_t::install_update_failure: return os << "install-update-failure";
    case host::state_t::updating: return os << "updating";
    case host::state_t::offline: return os << "offline";
  }
  return os;
}

}  // namespace olvane
