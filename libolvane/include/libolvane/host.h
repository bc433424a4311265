#pragma once
// The stored record of one machine that runs a server role: the runtime's machine description
// (names, location, interfaces...) joined to what the system keeps about that machine: the
// interfaces the role listens on, the proxy it reaches the outside through, the program
// version and the state of its software update. Every role keeps the host of its own machine;
// with_local() finds it.
//
// The proxy may carry credentials: the record (the stored and synchronised form) keeps them,
// log lines never show them (log_form()).
//
// Runs on the run-loop thread, like every persistent class.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/machine.h"
#include "kavrone/path.h"
#include "kavrone/uri.h"
#include "libolvane/class_setup.h"
#include "libolvane/object.h"
#include "libolvane/version.h"

namespace olvane {

class host : public persistent<host>, public kavrone::machine {
public:
  // Update and availability state. Stored as the integer; the gaps are part of the format,
  // and a value outside the list read from storage is kept as it is.
  enum class state_t : std::uint8_t {
    ok = 0,
    check_for_update = 10,
    check_for_update_failure = 20,
    update_available = 30,
    download = 40,
    download_failure = 50,
    ready_to_install = 60,
    install_update = 70,
    install_update_failure = 80,
    updating = 90,
    offline = 100,
  };

  // "host": name (TEXT, the machine name) and uuid (TEXT, indexed, always empty).
  static class_table& table_info();

  // Empty machine part, host fields at their defaults.
  host() = default;
  // The machine part copied from `m`, host fields at their defaults.
  explicit host(const kavrone::machine& m) : machine(m) {}
  // Reads a stored record: the base, the machine part, then the host keys; a missing or
  // mistyped key gives the field's default, and a "listen_addresses" element that is a bare
  // address (an array) goes through set_legacy_listen_address. Never fails.
  host(std::uint64_t oid, const kavrone::any& record);

  host(const host&) = default;
  host(host&&) = default;
  host& operator=(const host&) = default;
  host& operator=(host&&) = default;
  ~host() override = default;

  // Replaces the machine part (the role's refreshed machine::self()) and marks the host
  // changed without comparing.
  host& operator=(const kavrone::machine& m);

  // The record (object's to_any), not the machine's value form.
  using object::to_any;

  // The base keys, the machine keys, then "version", "listen_addresses" (an orphan entry is
  // written as the machine's own interface record of that address when there is one),
  // "proxy" and "update_resource" (uri texts), "state" (integer), "state_change_time" (whole
  // seconds), "update_version", "update_path".
  void deflate(kavrone::any& value) const override;
  // "@name": the machine name as it is; "@uuid": empty.
  kavrone::error_t bind(kavrone::database::statement& stmt) const override;

  // The same machine (kavrone::machine equality: shared MACs first, else names); oids and
  // host fields take no part.
  friend bool operator==(const host& a, const host& b) { return a.same_machine(b); }
  friend bool operator==(const host& a, const kavrone::machine& b) { return a.same_machine(b); }

  const olvane::version& version() const noexcept { return version_; }
  const std::vector<nif>& listen_addresses() const noexcept { return listen_addresses_; }
  const kavrone::uri& proxy() const noexcept { return proxy_; }
  state_t state() const noexcept { return state_; }
  time_point state_change_time() const noexcept { return state_change_time_; }
  const olvane::version& update_version() const noexcept { return update_version_; }
  const kavrone::uri& update_resource() const noexcept { return update_resource_; }
  const kavrone::path& update_path() const noexcept { return update_path_; }

  // Each stores the value and marks the host changed only when it differs. set_state leaves
  // state_change_time alone.
  void set_version(const olvane::version& value);
  void set_listen_addresses(std::vector<nif> value);
  void set_proxy(const kavrone::uri& value);
  void set_state(state_t value);
  void set_state_change_time(time_point value);
  void set_update_version(const olvane::version& value);
  void set_update_resource(const kavrone::uri& value);
  void set_update_path(const kavrone::path& value);

  // Whether the role may use `interface` (`log_it`: kept for callers, changes nothing):
  // never when it is down, unspecified or link-local; always for 127.0.0.1 and ::1; else
  // when listen_addresses is empty or lists its address. Logs the interface under the
  // "libolvane.configuration" category.
  bool enabled(const nif& interface, bool log_it = true) const;
  // The address of the first interface of the machine part that is up, specified, of
  // `family`, not link-local, not 127.0.0.1 or ::1, and enabled; 0.0.0.0 when none is.
  kavrone::ip::address some_active_address(kavrone::ip::address::type_t family) const;
  // With listen addresses: how many of them the machine part's interfaces carry; without:
  // how many of those interfaces are up, specified, not loopback and not link-local.
  std::uint64_t active_address_count() const;
  // Appends the machine part's interface of that address, or (WARNING "creating orphan nif
  // at %") an orphan record: name and display name "N/A", this address, other fields at
  // their defaults. Duplicates are not checked.
  void set_legacy_listen_address(const kavrone::ip::address& address);
  void set_legacy_listen_addresses(const std::vector<kavrone::ip::address>& addresses);

  // The record for log lines: the proxy and update resource without their passwords.
  kavrone::any log_form() const;
  // The same for a stored record.
  static kavrone::any log_form(const kavrone::any& record);

  // Tests a stored record, stopping at the first failure, which is logged at ERROR with the
  // record (log_form): the base check, "table" "host", a non-empty string "name" and
  // "display_name", a non-empty array "nifs" whose every "ip_address" is a valid address
  // value form. The listen addresses take no part.
  // check_types: "state" 8-bit, "cores" 16-bit, the machine's lists arrays.
  static member_rules record_rules();
  static bool integrity_check(const kavrone::any& record);
  // Removes rows that describe the same machine twice (kavrone::machine equality on their
  // records): of each such group the row with the greatest modified_logical stays, the
  // first by oid among equals. Hosts that merely share a name are different machines and
  // keep their rows. A failed delete is logged and the pass goes on.
  static void class_integrity_check();

  // Table, statements, change events (class_setup.h).
  static bool initialize_class() { return olvane::initialize_class<host>(); }

  // The oid of the host row of this machine, as the last successful local scan found it;
  // 0 until then. with_local() clears it when its row is gone.
  static inline std::uint64_t local_oid = 0;

  // The first stored host that describes `m`: it is copied, its oid cached in local_oid,
  // and `f` called with it once. delivered 1 when found; a failed query is an error, and
  // an empty or unmatched table leaves local_oid as it was.
  template <class F>
  static query_result find_local(const kavrone::machine& m, F f) {
    return query::first_accepted<host>("SELECT oid,deflated FROM " + table_name() + ";", {}, [&](const host& h) {
      if (!(h == m)) return false;
      host copy(h);
      local_oid = copy.oid;
      f(copy);
      return true;
    });
  }

  // The first host whose name column holds `name` (exactly, ASCII case aside).
  template <class F>
  static query_result find_by_name(const std::string& name, F f) {
    return object::find_like<host>("name", name, std::move(f));
  }

  // Calls `f` once with the host of this machine (kavrone::machine::self()): the row of the
  // cached oid; else the first row a scan finds (which caches its oid); else a host made
  // from the machine description, oid 0 and not stored. A cached oid whose row is gone is
  // forgotten and the scan runs, so a role whose host was replaced finds the new row.
  template <class F>
  static void with_local(F f) {
    bool called = false;
    auto call = [&](const host& h) {
      called = true;
      f(h);
    };
    if (local_oid != 0) {
      const query_result cached = find<host>(local_oid, call);
      if (called) return;
      if (!cached.failed()) forget_local_oid();
    }
    find_local(kavrone::machine::self(), call);
    if (called) return;
    const host made(kavrone::machine::self());
    f(made);
  }

private:
  bool same_machine(const kavrone::machine& other) const {
    return static_cast<const kavrone::machine&>(*this) == other;
  }
  static void forget_local_oid();

  olvane::version version_;
  std::vector<nif> listen_addresses_;
  kavrone::uri proxy_;
  state_t state_ = state_t::ok;
  time_point state_change_time_{};
  olvane::version update_version_;
  kavrone::uri update_resource_;
  kavrone::path update_path_;
};

// The state's text ("check-for-update"); a value outside the list writes nothing.
std::ostream& operator<<(std::ostream& os, host::state_t state);

}  // namespace olvane
