// The repeater's multicast DNS reflectors: for client devices that cannot reach the wide-area
// zone, the printers the rules allow on a link are registered with this machine's mDNS
// responder on that link's interface. Nothing is forwarded: what is advertised comes from the
// database, so nothing heard on one link is ever repeated on another.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/service_fields.h"
#include "kavrone/buffer.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/runloop.h"
#include "kavrone/sha1.h"
#include "libdns/record.h"
#include "libdns/resolver.h"
#include "libolvane/print_printer.h"
#include "libolvane/settings.h"
#include "libolvane/zones.h"
#include "librule/rule_engine.h"
#include "repeater/repeater.h"

namespace server {

namespace {

using kavrone::error_t;
using kavrone::ip::address;

// The printer types in the order a browse splits them; advertised as "_sub._universal._ipp._tcp".
constexpr const char* ipp_universal = "_universal._sub._ipp._tcp.";
constexpr const char* ipps_universal = "_universal._sub._ipps._tcp.";
constexpr std::uint16_t class_in = 1;

std::int32_t code_of(error_t e) { return static_cast<std::int32_t>(e); }

bool is_multicast(const address& a) {
  return a.is_v4() ? (a.bytes()[0] & 0xf0) == 0xe0 : a.bytes()[0] == 0xff;
}

// An address a device on the link could use: never this machine's loopback (which would send
// the client to itself), the unspecified address or a group.
bool announceable(const address& a) { return !a.is_loopback() && !a.is_unspecified() && !is_multicast(a); }

// The rule engine's subnet context entry: "su=" and the four bytes of the subnet.
std::string subnet_context(const address& subnet) {
  std::string key = "su=";
  for (std::size_t i = 0; i < 4; ++i) key += static_cast<char>(subnet.bytes()[i]);
  return key;
}

// The interface of this machine whose address `a` is, when the service is this machine's own
// (one of its MAC addresses is a local interface's): its record then stays on that link. 0, all
// interfaces, otherwise.
std::uint32_t record_interface(const olvane::service& s, const address& a) {
  const auto& nifs = kavrone::machine::self().nifs();
  const bool local = std::any_of(s.mac_addresses.begin(), s.mac_addresses.end(), [&](const kavrone::mac::address& m) {
    if (m.bytes() == kavrone::mac::address().bytes()) return false;
    return std::any_of(nifs.begin(), nifs.end(),
                       [&](const kavrone::machine::nif& n) { return n.mac_address.bytes() == m.bytes(); });
  });
  if (!local) return 0;
  for (const auto& n : nifs)
    if (n.ip_address == a) return n.index;
  return 0;
}

}  // namespace

std::uint64_t repeater::wide_area_watch_period() {
  return olvane::settings::positive_number("OLVANE_WIDE_AREA_WATCH_MS", wide_area_watch_period_ms);
}

// --- seams ----------------------------------------------------------------------------------

dns::discovery& repeater::mdns_discovery() { return dns::discovery::instance(); }

void repeater::add_reflector_query(const std::string& context_key, reflector_visitor visitor) {
  rule::rule_engine::instance().add_query("_ipp._tcp.", std::string(olvane::zones::dnssd_zone), {context_key},
                                          std::move(visitor), rule::rule_engine::context_origin::own);
}

void repeater::end_reflector_query(std::uint64_t id) { rule::rule_engine::instance().terminate_query(id); }

// --- the wide-area probe and its watch ------------------------------------------------------

void repeater::maybe_setup_mdns_reflectors() {
  ++reflector_setups_;
  is_wide_area_configured([this, alive = std::weak_ptr<int>(life_)](error_t status) {
    if (alive.expired()) return;
    KLOG_INFO("status (%)", code_of(status));
    if (status == error_t::ok) {
      KLOG_INFO("not setting up mdns reflector because wide-area is configured");
      return;
    }
    setup_mdns_reflectors();
    watch_wide_area();
  });
}

void repeater::is_wide_area_configured(error_completion completion) {
  KLOG_INFO("starting wide-area query...");
  dns::resolver::instance().query(
      dns::dname(std::string(olvane::zones::wide_area_name_server)), dns::type_t::a, class_in, dns::flags_t::nocache,
      [completion = std::move(completion)](dns::rcode_t rcode, const dns::records_t& answers, bool) {
        KLOG_INFO("rcode (%)", static_cast<std::int32_t>(rcode));
        // A name that exists without an address is no zone to send clients to.
        completion(rcode == dns::rcode_t::ok && !answers.empty() ? error_t::ok : error_t::not_exist);
      });
}

void repeater::watch_wide_area() {
  // Every set-up ends here: a second watch beside the first would only double the probes.
  if (wide_area_watch_running_) return;
  wide_area_watch_running_ = true;
  kavrone::runloop::shared().schedule_oneshot_timer(
      wide_area_watch_period(), [this, alive = std::weak_ptr<int>(life_)](kavrone::runloop::event*) {
        if (alive.expired()) return;
        is_wide_area_configured([this, alive](error_t status) {
          if (alive.expired()) return;
          wide_area_watch_running_ = false;
          if (status == error_t::ok) {
            teardown_mdns_reflectors();
            return;
          }
          // Without reflectors there is nothing to tear down; the next host event probes again.
          if (!mdns_reflectors_.empty()) watch_wide_area();
        });
      });
}

// --- reconciling the reflectors with the interfaces -----------------------------------------

bool repeater::reflects_on(const olvane::host& own, const kavrone::machine::nif& interface) {
  const address& a = interface.ip_address;
  if ((interface.flags & kavrone::machine::nif::up) == 0) return false;
  if ((interface.flags & kavrone::machine::nif::loopback) != 0) return false;
  if (!a.is_v4() || a.is_unspecified() || a.is_link_local_v4() || a.is_loopback()) return false;
  return own.enabled(interface, false);
}

void repeater::setup_mdns_reflectors() {
  find_own_host([this](const olvane::host& own) { setup_mdns_reflectors(own); });
}

void repeater::setup_mdns_reflectors(const olvane::host& own) {
  KLOG_INFO("setting up mDNS reflectors");
  std::set<std::uint32_t> stale;
  for (const auto& [index, reflector] : mdns_reflectors_) stale.insert(index);
  std::set<std::uint32_t> taken;
  for (const auto& interface : own.nifs()) {
    if (!reflects_on(own, interface)) continue;
    // An interface with two IPv4 addresses is served on its first: one responder per link.
    if (!taken.insert(interface.index).second) continue;
    stale.erase(interface.index);
    const auto found = mdns_reflectors_.find(interface.index);
    if (found != mdns_reflectors_.end()) {
      if (found->second.subnet == (interface.ip_address & interface.ip_netmask)) continue;
      // The link now carries another subnet, whose rules are not the old one's.
      teardown_mdns_reflector(interface.index);
    }
    setup_mdns_reflector(interface);
  }
  for (const std::uint32_t index : stale) teardown_mdns_reflector(index);
}

void repeater::setup_mdns_reflector(const kavrone::machine::nif& interface) {
  const std::uint32_t index = interface.index;
  const address subnet = interface.ip_address & interface.ip_netmask;
  KLOG_INFO("setting up mDNS reflector on subnet %", subnet.to_string());
  mdns_reflector& entry = mdns_reflectors_[index];
  entry = mdns_reflector{};
  entry.generation = ++reflector_generation_;
  entry.subnet = subnet;
  const std::uint64_t generation = entry.generation;

  std::optional<olvane::service> own;
  olvane::service::find_on_machine(olvane::service::repeater_type(), kavrone::machine::self(),
                                   [&own](const olvane::service& s) {
                                     own = s;
                                     return true;
                                   });
  if (own) {
    own_mdns_host_ = register_host_records(*own);
    own_service_oid_ = own->oid;
  }

  add_reflector_query(subnet_context(subnet), [this, alive = std::weak_ptr<int>(life_), index, generation](
                                                  std::uint64_t id,
                                                  const olvane::abstract_query_service::result_list& results,
                                                  bool added) {
    if (alive.expired()) return;
    reflector_query_answered(index, generation, id, results, added);
  });
}

void repeater::teardown_mdns_reflector(std::uint32_t index) {
  KLOG_INFO("tearing down mDNS reflector on interface %", index);
  const auto found = mdns_reflectors_.find(index);
  if (found == mdns_reflectors_.end()) return;
  if (found->second.query_id != 0) end_reflector_query(found->second.query_id);
  mdns_reflectors_.erase(found);
  release_unused_host_records();
}

void repeater::teardown_mdns_reflectors() {
  while (!mdns_reflectors_.empty()) teardown_mdns_reflector(mdns_reflectors_.begin()->first);
}

// --- what the rules allow, advertised -------------------------------------------------------

void repeater::reflector_query_answered(std::uint32_t index, std::uint64_t generation, std::uint64_t query_id,
                                        const olvane::abstract_query_service::result_list& results, bool added) {
  const auto found = mdns_reflectors_.find(index);
  if (found == mdns_reflectors_.end() || found->second.generation != generation) {
    // Its reflector went before the first answer came, when the id was not known yet: left
    // alone, the query would stay in the engine and answer into nothing for ever.
    end_reflector_query(query_id);
    return;
  }
  found->second.query_id = query_id;
  for (const auto& [text, oid] : results) {
    if (!added) {
      found->second.services.erase(oid);
      continue;
    }
    if (const auto s = agent_fields::stored_service(oid)) advertise_on(index, *s);
  }
  release_unused_host_records();
}

void repeater::advertise_on(std::uint32_t index, const olvane::service& s) {
  const auto found = mdns_reflectors_.find(index);
  if (found == mdns_reflectors_.end()) return;
  auto& services = found->second.services;
  // What was advertised for it goes first: the responder would take a second registration
  // under the same name for a conflict and show the printer twice.
  services.erase(s.oid);
  const olvane::print::printer printer(s["printer"]);
  if (printer.release) return;
  KLOG_INFO("query update, service %(%), %", s.name, s.type.to_string(true), "add");
  advertised_service entry;
  entry.host = register_host_records(s);
  // The agent's own port: 9631 only when it stores none.
  const std::uint16_t port = s.port != 0 ? s.port : default_printer_port;
  for (const char* split : {ipp_universal, ipps_universal}) {
    const dns::dname type = dns::discovery::advertise_type(dns::dname(split));
    auto handle = mdns_discovery().advertise(
        s.name, type, index, entry.host, port, s.text_record(),
        [name = s.name, type = type.to_string(false), index](error_t status) {
          if (status != error_t::ok)
            KLOG_WARNING("advertising % as % on interface % failed (%)", name, type, index, code_of(status));
        });
    // A refusal reaches the completion whether or not a handle comes back: one WARNING.
    if (handle) entry.handles.push_back(std::move(handle));
  }
  services[s.oid] = std::move(entry);
}

dns::dname repeater::register_host_records(const olvane::service& s) {
  const bool own = s.type == olvane::service::repeater_type();
  const std::string source = own ? std::string(own_host_label) : s.host.to_string(true);
  auto mapped = hostname_map_.find(source);
  if (mapped == hostname_map_.end()) {
    std::string label;
    if (own) {
      label = std::string(own_host_label);
    } else {
      kavrone::sha1 digest;
      digest.update(source);
      label = digest.final();
    }
    mapped = hostname_map_.emplace(source, dns::dname(label + ".local.")).first;
  }
  const dns::dname& mdns_name = mapped->second;
  const std::string name_text = mdns_name.to_string(true);

  host_addresses given;
  for (const auto& a : s.addresses) {
    if (given.size() == max_host_records) break;
    if (!announceable(a)) continue;
    if (std::none_of(given.begin(), given.end(), [&](const auto& g) { return g.first == a; }))
      given.emplace_back(a, record_interface(s, a));
  }
  auto& contributions = host_contributions_[name_text];
  contributions.name = mdns_name;
  contributions.by_service[s.oid] = std::move(given);
  sync_host_records(name_text);
  return mdns_name;
}

void repeater::sync_host_records(const std::string& name_text) {
  const auto found = host_contributions_.find(name_text);
  if (found == host_contributions_.end()) {
    hostname_records_.erase(name_text);
    return;
  }
  // Every service's addresses are kept, so that one that names another's host (anyone may write
  // a printer service) adds to that host's records but cannot take the others' away.
  host_addresses wanted;
  for (const auto& [oid, addresses] : found->second.by_service)
    for (const auto& a : addresses) {
      if (wanted.size() == max_host_records) break;
      if (std::none_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == a.first; }))
        wanted.push_back(a);
    }
  auto& records = hostname_records_[name_text];
  records.erase(std::remove_if(records.begin(), records.end(),
                               [&](const host_record& r) {
                                 return std::none_of(wanted.begin(), wanted.end(),
                                                     [&](const auto& w) { return w.first == r.first; });
                               }),
                records.end());
  const dns::dname& mdns_name = found->second.name;
  for (const auto& [a, interface] : wanted) {
    const address& at = a;
    if (std::any_of(records.begin(), records.end(), [&at](const host_record& r) { return r.first == at; })) continue;
    const bool v4 = a.is_v4();
    kavrone::buffer data(a.bytes().data(), v4 ? 4 : 16, v4 ? 4 : 16);
    // A refusal reaches the completion whether or not a handle comes back: one WARNING.
    auto handle = mdns_discovery().register_record(
        mdns_name, interface, static_cast<std::uint16_t>(v4 ? dns::type_t::a : dns::type_t::aaaa), class_in,
        std::move(data), host_record_ttl_s, [name_text, a = a, interface = interface](error_t status) {
          if (status != error_t::ok)
            KLOG_WARNING("registering % for % on interface % failed (%)", a.to_string(), name_text, interface,
                         code_of(status));
        });
    if (handle) records.emplace_back(a, std::move(handle));
  }
}

void repeater::release_unused_host_records() {
  // Who gives each host name its addresses now: the advertised services, and the repeater's own
  // service while any reflector runs.
  std::map<std::string, std::set<std::uint64_t>> used;
  if (!mdns_reflectors_.empty() && own_mdns_host_) used[own_mdns_host_->to_string(true)].insert(own_service_oid_);
  for (const auto& [index, reflector] : mdns_reflectors_)
    for (const auto& [oid, advertised] : reflector.services) used[advertised.host.to_string(true)].insert(oid);
  // A host no advertised printer names any more would otherwise stay announced until restart.
  for (auto it = host_contributions_.begin(); it != host_contributions_.end();) {
    const auto users = used.find(it->first);
    auto& by_service = it->second.by_service;
    bool changed = false;
    for (auto c = by_service.begin(); c != by_service.end();) {
      const bool kept = users != used.end() && users->second.count(c->first) != 0;
      changed = changed || !kept;
      c = kept ? std::next(c) : by_service.erase(c);
    }
    const std::string name_text = it->first;
    it = by_service.empty() ? host_contributions_.erase(it) : std::next(it);
    if (changed) sync_host_records(name_text);
  }
}

// --- what a test reads ------------------------------------------------------------------------

std::size_t repeater::mdns_registrations(std::uint32_t index, std::uint64_t oid) const {
  const auto found = mdns_reflectors_.find(index);
  if (found == mdns_reflectors_.end()) return 0;
  const auto service = found->second.services.find(oid);
  return service == found->second.services.end() ? 0 : service->second.handles.size();
}

std::vector<address> repeater::mdns_host_addresses(const dns::dname& mdns_name) const {
  std::vector<address> out;
  const auto found = hostname_records_.find(mdns_name.to_string(true));
  if (found != hostname_records_.end())
    for (const auto& r : found->second) out.push_back(r.first);
  return out;
}

}  // namespace server
