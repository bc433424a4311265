// Browsing of the local link: the service types that devices announce become meta services
// (proposed disabled, one at a time), and while an administrator keeps one enabled its type
// is browsed and every instance kept as a service of this agent, matched to a stored one by
// MAC address, else by name. The service change handlers start and stop the browses, and
// keep the TXT records of this agent's printers in step with their printer descriptions.
//
// Names, hosts, addresses and TXT bytes come from the link unauthenticated. A proposed type
// reaches every role's DNS answers, so only plain labels are proposed; look-ups by name bind
// and escape their values, so an instance named "%" matches only itself.
//
// Run-loop thread only.

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/service_fields.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "libolvane/await.h"
#include "libolvane/expression.h"
#include "libolvane/zones.h"
#include "markers.h"

namespace server {

namespace {

using kavrone::error_t;

constexpr std::int32_t offline_status = static_cast<std::int32_t>(error_t::offline);
// Instances whose events wait for the own service; a link with more is not one to keep whole.
constexpr std::size_t max_held_events = 1024;

std::string instance_key(const dns::dname& type, const std::string& name) { return type.to_string(true) + '\n' + name; }
// How long a second sighting waits for the row that the first one created.
constexpr std::uint64_t created_row_wait_ms = 10000;

std::int32_t code_of(error_t e) { return static_cast<std::int32_t>(e); }

bool iequals(const std::string& a, const char* b) {
  const std::string other(b);
  return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool contains(const std::vector<dns::dname>& list, const dns::dname& type) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

bool is_zero(const kavrone::mac::address& mac) { return mac.bytes() == kavrone::mac::address::bytes_t{}; }

// The same addresses, whatever their order: the discovery layer lists an instance's
// interfaces in no fixed order.
bool same_addresses(std::vector<kavrone::ip::address> a, std::vector<kavrone::ip::address> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// "blob.local." becomes "blob.dnssd.olvane.".
dns::dname in_system_zone(const dns::dname& mdns_host) {
  return dns::dname(mdns_host[0], true) + dns::dname(std::string(olvane::zones::dnssd_zone));
}

bool managed_by_other(const olvane::service& s, std::uint64_t own) { return s.agent != 0 && s.agent != own; }

void log_ignored(const olvane::service& s) {
  KLOG_CAT(markers::agent, "ignoring %.% because it's being managed by agent %", s.name, s.type.to_string(true),
           s.agent);
}

}  // namespace

// One arrival on its way through the MAC look-ups to the match.
struct agent::arrival {
  dns::dname type;
  std::uint64_t generation = 0;
  olvane::service browsed;
  std::vector<kavrone::ip::address> to_resolve;
  std::size_t next = 0;
  // Set once a creation came back -32800 and the arrival runs again on the row that exists.
  bool again = false;
  // Its place among its instance's events (instance_events_).
  std::string instance;
  std::uint64_t sequence = 0;
};

// --- the stand-ins tests may hand in --------------------------------------------------------

dns::discovery& agent::discovery() { return discovery_ != nullptr ? *discovery_ : dns::discovery::instance(); }

kavrone::arp& agent::arp() { return arp_ != nullptr ? *arp_ : kavrone::arp::instance(); }

// --- names ----------------------------------------------------------------------------------

std::vector<dns::dname>& agent::excluded_types() {
  static std::vector<dns::dname>* types = new std::vector<dns::dname>{
      dns::dname("_olvane-master._tcp"),    dns::dname("_olvane-repeater._tcp"),
      dns::dname("_olvane-agent._tcp"),     dns::dname("_olvane-directory-provider._tcp"),
      dns::dname("_olvane-print-provider._tcp"), dns::dname("_ipp._tcp."),
      dns::dname("_ipps._tcp."),            dns::dname("_printer._tcp."),
      dns::dname("_pdl-datastream._tcp."),  dns::dname("_whats-my-name._tcp."),
      dns::dname("_icloud-ds._tcp."),       dns::dname("_keepalive._dns-sd._udp."),
      dns::dname("_sleep-proxy._udp."),     dns::dname("_olvane._tcp."),
      dns::dname("_privet._tcp."),
  };
  return *types;
}

bool agent::is_service_type(const dns::dname& name) {
  if (name.size() == 2) {
    const std::string& protocol = name[1];
    return protocol.size() == 4 || (protocol.size() > 5 && protocol[4] == ',');
  }
  return name == dns::service_enumeration_type;
}

bool agent::has_plain_labels(const dns::dname& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](const std::string& label) {
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u < 0x80 && std::isalnum(u)) || c == '-' || c == '_';
    });
  });
}

bool agent::valid_mdns_hostname(const dns::dname& host) {
  return host.size() == 2 && !host[0].empty() && iequals(host[1], "local");
}

// --- proposals ------------------------------------------------------------------------------

void agent::setup_meta_services() {
  std::weak_ptr<int> alive = life_;
  meta_service_browse_ = discovery().browse(
      dns::service_enumeration_type, 0,
      [this, alive](browse_event event, const std::string& name, const dns::dname& type, const dns::dname& domain,
                    const dns::dname&, std::uint16_t, const dns::discovery::address_list&, kavrone::buffer) {
        if (!alive.expired()) meta_service_event(event, name, type, domain);
      });
}

void agent::meta_service_event(browse_event event, const std::string& name, const dns::dname& type,
                               const dns::dname& domain) {
  KLOG_CAT(markers::agent, "event: %, name: %, type: %, domain: %", static_cast<std::int32_t>(event), name,
           type.to_string(true), domain.to_string(true));
  if (event != browse_event::add) return;
  dns::dname candidate = dns::dname(name) + type + domain;
  candidate.pop_back();
  KLOG_CAT(markers::agent, "name: %", candidate.to_string(true));
  if (!is_service_type(candidate) || !has_plain_labels(candidate)) return;
  // A type whose proposal is on its way is in the excluded list until the master answers.
  if (contains(excluded_types(), candidate)) return;
  propose(candidate);
}

void agent::propose(const dns::dname& candidate) {
  const std::string text = candidate.to_string(true);
  bool stored = false;
  const auto looked = olvane::service::select_by_name_and_type(text, olvane::service::meta_service_type(),
                                                               [&stored](const olvane::service&) { stored = true; });
  if (looked.failed() || stored) return;
  excluded_types().push_back(candidate);
  olvane::service meta(text, olvane::service::meta_service_type(), 0);
  meta.status = offline_status;
  std::weak_ptr<int> alive = life_;
  create_object(meta.to_any(), [candidate, text](error_t status, const std::uint64_t&, const std::uint64_t&) {
    if (status == error_t::already_exists) {
      // Another agent on the same link proposed it first: the meta service is there.
      KLOG_CAT(markers::agent, "meta service % exists already", text);
    } else if (status != error_t::ok) {
      KLOG_ERROR("create_object() for % failed (%)", text + olvane::service::meta_service_type().to_string(true),
                 code_of(status));
    }
    // The list is the process's: the type leaves it even when the agent is gone.
    auto& excluded = excluded_types();
    if (auto at = std::find(excluded.rbegin(), excluded.rend(), candidate); at != excluded.rend())
      excluded.erase(std::next(at).base());
  });
}

// --- starting and stopping browses ----------------------------------------------------------

bool agent::arrival_current(const arrival& a) const {
  const auto latest = instance_events_.find(a.instance);
  return browse_current(a.type, a.generation) && latest != instance_events_.end() && latest->second == a.sequence;
}

bool agent::browse_current(const dns::dname& type, std::uint64_t generation) const {
  const auto found = browses_.find(type);
  return found != browses_.end() && found->second.generation == generation;
}

void agent::start_discovery(const dns::dname& type, browse_completion completion) {
  if (olvane::service::is_internal_type(type)) {
    if (completion) completion(error_t::ok);
    return;
  }
  KLOG_CAT(markers::agent, "starting discovery for '%'", type.to_string(true));
  if (type == olvane::service::airprint_type()) {
    // Printers come from the print providers, not from the link.
    setup_printer_discovery();
  } else {
    const std::uint64_t generation = ++browse_generation_;
    std::weak_ptr<int> alive = life_;
    auto handle = discovery().browse(
        type, 0,
        [this, alive, type](browse_event event, const std::string& name, const dns::dname& reported,
                            const dns::dname& domain, const dns::dname& host, std::uint16_t port,
                            const dns::discovery::address_list& addresses, kavrone::buffer text_record) {
          if (!alive.expired())
            browse_event_received(type, event, name, reported, domain, host, port, addresses, text_record);
        });
    // Replacing an earlier browse of the type ends it.
    browses_[type] = browse_entry{std::move(handle), generation};
  }
  if (completion) completion(error_t::ok);
}

void agent::stop_discovery(const dns::dname& type, browse_completion completion) {
  KLOG_CAT(markers::agent, "stopping discovery for '%'", type.to_string(true));
  if (type == olvane::service::airprint_type()) {
    teardown_printer_discovery();
  } else if (const auto found = browses_.find(type); found != browses_.end()) {
    browses_.erase(found);
    std::erase_if(held_events_, [&type](const held_event& e) { return e.browsed == type; });
    const std::string prefix = instance_key(type, "");
    std::erase_if(instance_events_, [&prefix](const auto& entry) { return entry.first.starts_with(prefix); });
    const std::uint64_t own = oid();
    std::vector<olvane::service> own_services;
    olvane::service::select_by_type(type, [own, &own_services](const olvane::service& s) {
      if (own != 0 && s.agent == own) own_services.push_back(s);
    });
    for (const auto& s : own_services) {
      delete_object(s.to_any(), [](error_t status) {
        if (status != error_t::ok) KLOG_ERROR("delete_object() failed (%)", code_of(status));
      });
    }
  }
  if (completion) completion(error_t::ok);
}

// --- browse events --------------------------------------------------------------------------

void agent::browse_event_received(const dns::dname& browsed, browse_event event, const std::string& name,
                                  const dns::dname& type, const dns::dname&, const dns::dname& host,
                                  std::uint16_t port, const dns::discovery::address_list& addresses,
                                  const kavrone::buffer& text_record) {
  // Only what the browse was started for: a service of another type would outlive the
  // browse, whose end deletes this agent's services of its own type alone.
  if (!is_browsing(browsed) || !(type == browsed)) return;
  switch (event) {
    case browse_event::add:
    case browse_event::update:
      arrival_received(browsed, name, host, port, addresses, text_record);
      break;
    case browse_event::remove:
      removal_received(browsed, name);
      break;
    default:
      break;
  }
}

void agent::hold_event(held_event e) {
  // The latest event of an instance is the one that counts.
  const auto same = std::find_if(held_events_.begin(), held_events_.end(), [&e](const held_event& h) {
    return h.browsed == e.browsed && h.name == e.name;
  });
  if (same != held_events_.end()) {
    *same = std::move(e);
    return;
  }
  if (held_events_.size() >= max_held_events) {
    KLOG_WARNING("dropping the event of % until this agent's service exists", e.name);
    return;
  }
  KLOG_CAT(markers::agent, "holding the event of % until this agent's service exists", e.name);
  held_events_.push_back(std::move(e));
}

void agent::replay_held_events() {
  if (held_events_.empty() || oid() == 0) return;
  for (auto& e : std::exchange(held_events_, {})) {
    if (!browse_current(e.browsed, e.generation)) continue;
    if (e.removal) {
      removal_received(e.browsed, e.name);
    } else {
      arrival_received(e.browsed, e.name, e.host, e.port, e.addresses, e.text_record);
    }
  }
}

void agent::arrival_received(const dns::dname& browsed, const std::string& name, const dns::dname& host,
                             std::uint16_t port, const dns::discovery::address_list& addresses,
                             const kavrone::buffer& text_record) {
  if (!valid_mdns_hostname(host)) {
    KLOG_REMOTE("encountered bad mdns hostname '%'", host.to_string(false));
    return;
  }
  const std::uint64_t generation = browses_.at(browsed).generation;
  // Browses start before the own service exists: a service stored now would carry agent 0.
  const std::uint64_t own = oid();
  if (own == 0) {
    hold_event({browsed, generation, false, name, host, port, addresses, text_record});
    return;
  }
  KLOG_CAT(markers::agent, "ADD: '% %'", name, browsed.to_string(true));
  auto a = std::make_shared<arrival>();
  a->instance = instance_key(browsed, name);
  a->sequence = ++instance_event_count_;
  instance_events_[a->instance] = a->sequence;
  a->type = browsed;
  a->generation = generation;
  olvane::service& s = a->browsed;
  s = olvane::service(name, browsed, port);
  s.host = in_system_zone(host);
  s.agent = own;
  s.set_location(kavrone::machine::self().location());
  s.status = 0;
  s.addresses = addresses;
  s.set_txt_record(text_record);
  for (const auto& address : addresses)
    if (address.is_v4()) a->to_resolve.push_back(address);
  resolve_next_mac(a);
}

void agent::resolve_next_mac(const std::shared_ptr<arrival>& a) {
  if (!arrival_current(*a)) return;
  if (a->next >= a->to_resolve.size()) {
    match_arrival(a);
    return;
  }
  // One request at a time: the match runs after the last reply.
  const kavrone::ip::address address = a->to_resolve[a->next++];
  std::weak_ptr<int> alive = life_;
  arp().resolve(address, [this, alive, a, address](error_t status, const kavrone::mac::address& mac) {
    if (alive.expired()) return;
    if (status != error_t::ok) {
      KLOG_ERROR("unable to get mac address for service at %", address.to_string());
    } else if (!is_zero(mac)) {
      a->browsed.mac_addresses.push_back(mac);
    }
    resolve_next_mac(a);
  });
}

void agent::match_arrival(const std::shared_ptr<arrival>& a) {
  if (!arrival_current(*a)) return;
  const std::uint64_t own = oid();
  olvane::service& browsed = a->browsed;

  std::optional<olvane::service> by_mac;
  if (olvane::service::find_by_type_and_mac_addresses(a->type, browsed.mac_addresses,
                                                      [&by_mac](const olvane::service& s) { by_mac = s; })
          .failed())
    return;
  if (by_mac) {
    const olvane::service& stored = *by_mac;
    if (managed_by_other(stored, own)) {
      log_ignored(stored);
      return;
    }
    bool refresh = stored.mac_addresses.empty() ||
                   std::any_of(stored.mac_addresses.begin(), stored.mac_addresses.end(), is_zero);
    // A device of this agent's that left and came back, or came back elsewhere, is current
    // again: otherwise it would stay offline, with its old addresses, for ever.
    if (own != 0 && stored.agent == own &&
        (stored.status == offline_status || !same_addresses(stored.addresses, browsed.addresses)))
      refresh = true;
    if (refresh) update_bonjour_service(stored, browsed);
    return;
  }

  std::optional<olvane::service> by_name;
  if (olvane::service::select_by_name_and_type(browsed.name, a->type,
                                               [&by_name](const olvane::service& s) { by_name = s; })
          .failed())
    return;
  if (by_name) {
    const olvane::service& stored = *by_name;
    if (managed_by_other(stored, own)) {
      log_ignored(stored);
      return;
    }
    browsed.oid = stored.oid;
    if (browsed.tags != stored.tags) browsed.tags = stored.tags;
    if (!agent_fields::unknown_location(stored.location())) browsed.set_location(stored.location());
    // Service equality leaves status and tags out: a device coming back is a change too.
    if (!(browsed == stored) || browsed.status != stored.status || browsed.tags != stored.tags) {
      update_bonjour_service(stored, browsed);
    } else {
      KLOG_CAT(markers::agent, "not updating because no changes were detected for %.%", browsed.name,
               a->type.to_string(true));
    }
    return;
  }
  create_browsed(a);
}

void agent::create_browsed(const std::shared_ptr<arrival>& a) {
  KLOG_CAT(markers::agent, "creating service %...", a->browsed.name);
  std::weak_ptr<int> alive = life_;
  create_object(a->browsed.to_any(), [this, alive, a](error_t status, const std::uint64_t& existing,
                                                      const std::uint64_t&) {
    if (status == error_t::ok || alive.expired()) return;
    if (status == error_t::already_exists && !a->again && existing != 0) {
      // A second sighting while the first one's creation was on its way: once that row is
      // here, this arrival is matched to it like any other.
      a->again = true;
      olvane::await_create<olvane::service>(
          existing, created_row_wait_ms,
          [this, alive, a](const olvane::service&) {
            if (!alive.expired()) match_arrival(a);
          },
          [](error_t e) { KLOG_ERROR("upable to create service (%)", code_of(e)); });
      return;
    }
    KLOG_ERROR("upable to create service (%)", code_of(status));
  });
}

void agent::removal_received(const dns::dname& browsed, const std::string& name) {
  const std::uint64_t own = oid();
  if (own == 0) {
    hold_event({browsed, browses_.at(browsed).generation, true, name, {}, 0, {}, {}});
    return;
  }
  KLOG_CAT(markers::agent, "REMOVE: '% %'", name, browsed.to_string(true));
  instance_events_.erase(instance_key(browsed, name));
  std::optional<olvane::service> stored;
  if (olvane::service::select_by_name_and_type(name, browsed, [&stored](const olvane::service& s) { stored = s; })
          .failed())
    return;
  if (!stored) {
    KLOG_ERROR("got a remove event for service '%' that we don't know about", name + "." + browsed.to_string(true));
    return;
  }
  if (managed_by_other(*stored, own)) {
    log_ignored(*stored);
    return;
  }
  olvane::service offline = *stored;
  offline.set_status(offline_status);
  KLOG_CAT(markers::agent, "updating service %...", offline.name);
  olvane::expression precondition;
  olvane::expression mutator;
  // Only the status: an offline service is left as it is (-32801, nothing to change).
  update_object(offline.to_any(), precondition.key("status").differs(kavrone::any(offline_status)),
                mutator.key("status").assign(offline_status),
                [](error_t status, const std::uint64_t&, const std::uint64_t&) {
                  if (status != error_t::ok && status != error_t::update_conflict)
                    KLOG_ERROR("unable to update service (%)", code_of(status));
                });
}

// --- service change handlers ----------------------------------------------------------------

void agent::service_was_created(const olvane::service& created) {
  daemon::service_was_created(created);
  KLOG_CAT(markers::agent, "%.%", created.name, created.type.to_string(true));
  if (created.type == olvane::service::meta_service_type()) {
    if (created.status == 0) start_discovery(dns::dname(created.name), {});
  } else if (created.type == print_provider_type() && is_on_this_machine(created)) {
    // A provider of another machine is that machine's agent's to ask.
    setup_printer_discovery();
    discover_printers({});
  } else if (created.type == olvane::agent_service_type() && !held_events_.empty()) {
    replay_held_events();
  }
}

void agent::service_was_updated(const olvane::service& previous, const olvane::service& current) {
  daemon::service_was_updated(previous, current);
  KLOG_CAT(markers::agent, "%.%", current.name, current.type.to_string(true));
  if (current.type == olvane::service::meta_service_type()) {
    const std::int32_t p = previous.status;
    const std::int32_t c = current.status;
    if (p == c) return;
    if (c != 0 && p == 0) {
      stop_discovery(dns::dname(previous.name), {});
    } else if (c == 0 && p != 0) {
      start_discovery(dns::dname(current.name), {});
    }
  } else if (current.type == olvane::service::airprint_type()) {
    printer_was_updated(current);
  }
}

void agent::printer_was_updated(const olvane::service& current) {
  // Another agent's printer is that agent's to describe, with its own port.
  const std::uint64_t own = oid();
  if (own == 0 || current.agent != own) return;
  olvane::service recomputed = current;
  update_text_record(recomputed, provider_printer(current["printer"]));
  if (recomputed.text_record() == current.text_record()) return;
  KLOG_CAT(markers::agent, "detected change to %", current.name);
  const kavrone::any record = current.to_any();
  olvane::expression unchanged;
  olvane::expression mutator;
  // Only the TXT record, and only while it is the one this was computed from: whatever else
  // another writer changed meanwhile stays.
  update_object(record, unchanged.key("text_record").equals(record["text_record"]),
                mutator.key("text_record").assign(recomputed.to_any()["text_record"]),
                [name = current.name](error_t status, const std::uint64_t&, const std::uint64_t&) {
                  if (status != error_t::ok && status != error_t::update_conflict)
                    KLOG_ERROR("update_service(%) failed (%)", name, code_of(status));
                });
}

void agent::service_was_deleted(const olvane::service& deleted) {
  daemon::service_was_deleted(deleted);
  KLOG_CAT(markers::agent, "%.%", deleted.name, deleted.type.to_string(true));
  // A disabled meta service's type is not browsed: its deletion has nothing to stop.
  if (deleted.type == olvane::service::meta_service_type() && deleted.status == 0)
    stop_discovery(dns::dname(deleted.name), {});
}

}  // namespace server
