// The agent's writes of service objects: creation, update, what DNS-SD browsing learned, and
// a printer's TXT record. Nothing is written here directly: each write is a request to the
// master, and the agent's own database changes when the row comes back by synchronisation.

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "agent/agent.h"
#include "agent/service_fields.h"
#include "agent/printer_txt.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "libolvane/expression.h"
#include "markers.h"

namespace server {

using kavrone::error_t;

namespace {

std::string type_text(const olvane::service& s) { return s.type.to_string(true); }
std::string host_text(const olvane::service& s) { return s.host.to_string(true); }
std::string machine_name() { return kavrone::machine::self().name(); }

using agent_fields::claim;
using agent_fields::unknown_location;

// A record's members that say when it was made and changed: every write changes them, so a
// comparison of contents leaves them out.
const std::set<std::string>& identity_keys() {
  static const std::set<std::string> keys = {"created", "modified", "created_logical", "modified_logical"};
  return keys;
}

// The mutator replaces the whole record, clocks included. A service that learned its oid from
// a refused creation has none, and the master would write the row as if made anew: it keeps
// the stored ones where this agent already has the row.
void keep_stored_identity(olvane::service& s) {
  if (s.oid == 0 || s.created_logical != 0) return;
  olvane::service::find_by_oid(s.oid, [&s](const olvane::service& stored) {
    s.created = stored.created;
    s.modified = stored.modified;
    s.created_logical = stored.created_logical;
    s.modified_logical = stored.modified_logical;
  });
}

}  // namespace

kavrone::uri printer_uri(const olvane::service& s, std::uint16_t port) {
  if (s.addresses.empty()) return {};
  return kavrone::uri("ipp", s.addresses.front().to_string(), port,
                      olvane::object::path(olvane::service::table_name(), s.oid));
}

bool set_printer_txt_record(olvane::service& s, const ipp::printer& p, std::uint16_t port) {
  if (s.addresses.empty()) {
    KLOG_ERROR("service % has no addresses", s.name);
    return false;
  }
  s.set_txt_record(p.txt_record(printer_uri(s, port)));
  return true;
}

agent::promise_t agent::create_service(olvane::service s, const olvane::host& host) {
  promise_t result;
  claim(s, oid());
  s.update_from_host(host);
  s.set_location(kavrone::machine::self().location());
  KLOG_CAT(markers::agent, "creating %.% on %...", s.name, type_text(s), host_text(s));
  create_object(s.to_any(), [this, s, host, result](error_t status, const std::uint64_t& created,
                                                     const std::uint64_t&) mutable {
    if (status == error_t::ok) {
      KLOG_CAT(markers::agent, "created service %.% (%) on %", s.name, type_text(s), created, machine_name());
      result.resolve(error_t::ok);
      return;
    }
    if (status == error_t::already_exists) {
      // The master names the row that holds (name, type): the creation becomes its update.
      s.oid = created;
      s.changed = true;
      update_service(std::move(s), host)
          .then([result](error_t&& e) mutable { result.resolve(e); },
                [result](std::error_code ec) mutable { result.reject(ec); });
      return;
    }
    KLOG_ERROR("unable to create %.% on host %", s.name, type_text(s), host_text(s));
    result.resolve(status);
  });
  return result;
}

agent::promise_t agent::update_service(olvane::service s, const olvane::host& host) {
  promise_t result;
  claim(s, oid());
  s.update_from_host(host);
  if (unknown_location(s.location())) s.set_location(kavrone::machine::self().location());
  s.set_status(0);
  keep_stored_identity(s);
  KLOG_CAT(markers::agent, "updating %.% on %...", s.name, type_text(s), host_text(s));
  const kavrone::any record = s.to_any();
  olvane::expression differs;
  const kavrone::any precondition = differs.negate().assign_except(record, identity_keys());
  olvane::expression replace;
  const kavrone::any mutator = replace.assign(record);
  update_object(record, precondition, mutator,
                [s, result](error_t status, const std::uint64_t&, const std::uint64_t&) mutable {
                  if (status == error_t::ok) {
                    KLOG_CAT(markers::agent, "updated service %.% (%) on %", s.name, type_text(s), s.oid,
                             machine_name());
                    result.resolve(error_t::ok);
                  } else if (status == error_t::update_conflict) {
                    KLOG_CAT(markers::agent, "service %.% (%) on % was not updated, no values changed", s.name,
                             type_text(s), s.oid, machine_name());
                    result.resolve(error_t::ok);
                  } else {
                    KLOG_ERROR("unable to update %.% on host % (%)", s.name, type_text(s), host_text(s), status);
                    result.resolve(status);
                  }
                });
  return result;
}

void agent::update_bonjour_service(olvane::service stored, const olvane::service& browsed) {
  claim(stored, oid());
  if (stored.priority != browsed.priority) {
    stored.priority = browsed.priority;
    stored.changed = true;
  }
  if (stored.weight != browsed.weight) {
    stored.weight = browsed.weight;
    stored.changed = true;
  }
  stored.set_txt_record(browsed.text_record());
  if (stored.addresses != browsed.addresses) {
    stored.addresses = browsed.addresses;
    stored.changed = true;
  }
  const bool same_macs = std::equal(stored.mac_addresses.begin(), stored.mac_addresses.end(),
                                    browsed.mac_addresses.begin(), browsed.mac_addresses.end(),
                                    [](const auto& a, const auto& b) { return a.bytes() == b.bytes(); });
  if (!same_macs) {
    stored.mac_addresses = browsed.mac_addresses;
    stored.changed = true;
  }
  stored.set_status(0);
  if (unknown_location(stored.location())) stored.set_location(browsed.location());
  KLOG_CAT(markers::agent, "updating service %...", browsed.name);
  const kavrone::any record = stored.to_any();
  olvane::expression always;
  olvane::expression replace;
  update_object(record, always.constant(true), replace.assign(record),
                [](error_t status, const std::uint64_t&, const std::uint64_t&) {
                  if (status != error_t::ok && status != error_t::update_conflict) {
                    KLOG_ERROR("unable to update service (%)", status);
                  }
                });
}

void agent::update_text_record(olvane::service& s, const ipp::printer& p) { set_printer_txt_record(s, p, port()); }

}  // namespace server
