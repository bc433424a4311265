// Request processing of the wide-area DNS-SD server: the checks, the zone, the reply header
// and the answers to address questions, zone apex questions and zone transfers. Every
// answer comes from the local object database and machine description.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavrone/database.h"

#include "kavrone/log.h"
#include "libolvane/host.h"
#include "libolvane/object.h"
#include "libolvane/service.h"
#include "libolvane/zones.h"
#include "markers.h"
#include "wab/answer_cache.h"
#include "wab/wab.h"

namespace wab {

namespace {

using kavrone::ip::address;

constexpr std::uint32_t address_ttl = 3600;
constexpr std::uint32_t apex_ttl = 3600;
constexpr std::uint32_t name_server_ttl = 60;

bool is_loopback(const address& a) { return a.is_loopback_v4() || a.is_loopback_v6(); }

address::type_t family_type(int family) { return family == 0 ? address::type_t::v4 : address::type_t::v6; }

// The host's addresses of `family` that a client may use, in the order of its interfaces.
void usable_addresses(const olvane::host& h, int family, const address_callback_t& f) {
  for (const auto& nif : h.nifs()) {
    const address& a = nif.ip_address;
    if ((nif.flags & kavrone::machine::nif::up) == 0 || a.type() != family_type(family)) continue;
    if (a == address::v4_any() || a == address::v6_any() || a.is_link_local_v4() || a.is_link_local_v6()) continue;
    if (is_loopback(a) || !h.enabled(nif, false)) continue;
    f(a);
  }
}

// The usable addresses of the hosts asked for, by lower-cased name, so that the common
// question (a host under a DNS-SD zone) costs no SQL. Any change of a host row clears it,
// synchronously, from the database's own change hook; so does closing the database, which
// drops the hook.
class host_cache {
public:
  struct entry {
    bool found = false;
    std::vector<address> v4;
    std::vector<address> v6;
  };

  static host_cache& instance() {
    static host_cache* const the = new host_cache();  // lives as long as the process
    return *the;
  }

  // The entry of `name`, looked up in the host table when it is not cached; nullptr when
  // the lookup failed (nothing is cached then).
  const entry* find(const std::string& name) {
    watch();
    std::string key = name;
    for (auto& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (const auto it = entries_.find(key); it != entries_.end()) return &it->second;
    entry e;
    // Matched as itself: "%" and "_" in the name are no wildcards.
    const auto found = olvane::host::find_by_name(name, [&](const olvane::host& h) {
      e.found = true;
      usable_addresses(h, 0, [&](const address& a) { e.v4.push_back(a); });
      usable_addresses(h, 1, [&](const address& a) { e.v6.push_back(a); });
    });
    if (found.failed()) return nullptr;
    if (!watching_) {
      // Without the hook nothing would tell the cache of a change: answer, keep nothing.
      uncached_ = std::move(e);
      return &uncached_;
    }
    // Names come from outside: the cache must not grow without bound.
    if (entries_.size() >= max_entries) entries_.clear();
    return &entries_.emplace(std::move(key), std::move(e)).first->second;
  }

private:
  static constexpr std::size_t max_entries = 4096;

  // Tells the cache when the hook it was registered with goes away (the database closed).
  struct hook_guard {
    host_cache* cache;
    ~hook_guard() {
      cache->watching_ = false;
      cache->entries_.clear();
    }
  };

  void watch() {
    if (watching_) return;
    entries_.clear();
    auto guard = std::make_shared<hook_guard>(hook_guard{this});
    hook_ = kavrone::database::manager::instance().add_table_listener(
        olvane::host::table_name(),
        [this, guard](kavrone::database::action_t, std::uint64_t, const kavrone::database::statement&,
                      const kavrone::database::statement&) { entries_.clear(); });
    watching_ = static_cast<bool>(hook_);
  }

  kavrone::scoped_operation hook_;
  bool watching_ = false;
  std::unordered_map<std::string, entry> entries_;
  entry uncached_;
};

void own_addresses(int family, const address_callback_t& f) {
  olvane::host::with_local([&](const olvane::host& h) { usable_addresses(h, family, f); });
}

// The checks a query must pass; the first failure names itself.
const char* failed_check(const dns::message& m) {
  if (m.rcode != dns::rcode_t::ok) return "request.message.rcode == dns::rcode_t::ok";
  if (m.id == 0) return "request.message.id != 0";
  if (m.questions.size() != 1) return "request.message.questions.size() == 1";
  if (!m.answers.empty()) return "request.message.answers.size() == 0";
  if (!m.authorities.empty()) return "";
  return nullptr;
}

dns::soa_rdata soa_of(const dns::dname& zone) {
  dns::soa_rdata soa;
  soa.mname = connection::ns_name(zone);
  soa.rname = connection::admin_name(zone);
  soa.serial = 1;
  soa.refresh = 3600;
  soa.retry = 600;
  soa.expire = 86400;
  soa.minimum = 3600;
  return soa;
}

// The name server's A, then AAAA records, appended to `section`.
void append_name_server_addresses(const dns::dname& zone, std::vector<std::shared_ptr<dns::resource>>& section) {
  const dns::dname ns = connection::ns_name(zone);
  connection::own_addresses_v4([&](const address& a) {
    section.push_back(std::make_shared<dns::resource>(ns, dns::type_t::a, dns::class_in, name_server_ttl, a));
  });
  connection::own_addresses_v6([&](const address& a) {
    section.push_back(std::make_shared<dns::resource>(ns, dns::type_t::aaaa, dns::class_in, name_server_ttl, a));
  });
}

}  // namespace

dns::dname connection::ns_name(const dns::dname& zone) { return dns::dname("ns1", true) + zone; }
dns::dname connection::admin_name(const dns::dname& zone) { return dns::dname("admin", true) + zone; }

void connection::own_addresses_v4(const address_callback_t& f) { own_addresses(0, f); }
void connection::own_addresses_v6(const address_callback_t& f) { own_addresses(1, f); }

void connection::process(const std::shared_ptr<request>& r, const reply_t& reply) {
  dns::message& m = r->message;
  if (const char* failed = failed_check(m)) {
    if (*failed != '\0') KLOG_ERROR("%", failed);
    m.qr = true;
    m.aa = true;
    m.ra = false;
    m.rcode = dns::rcode_t::format_error;
    reply(0);
    return;
  }
  const dns::question& q = *m.questions.front();
  // A service question (a one-shot browse among them) asked before, with nothing changed
  // since, is answered as it was then; only answers given in a zone are kept.
  if (!m.llq && (q.type == dns::type_t::ptr || q.type == dns::type_t::srv || q.type == dns::type_t::txt ||
                 q.type == dns::type_t::loc)) {
    if (auto kept = answer_cache::instance().answer(answer_cache::reply_key(q), m)) {
      r->answered_from = std::move(kept);
      m.qr = true;
      m.aa = true;
      m.ra = m.rd;
      KLOG_CAT(server::markers::wab, "from: %, question: %, type: %, answered as before", r->from, q.name,
               dns::type_name(q.type));
      reply(0);
      return;
    }
  }
  const zone z = to_zone(q.name);
  if (!q.name.empty() && z.name.empty()) {
    m.qr = true;
    m.rcode = dns::rcode_t::nxdomain;
    reply(0);
    return;
  }
  m.qr = true;
  m.aa = true;
  // Kept as the roles have always answered: the bit echoes the request's rd.
  m.ra = m.rd;
  KLOG_CAT(server::markers::wab, "from: %, question: %, type: %", r->from, q.name, dns::type_name(q.type));
  // The question stays in the message: handlers get a copy of its name.
  const dns::dname qname = q.name;
  switch (q.type) {
    case dns::type_t::a:
      on_a_query(z, r->serial, m, qname, reply);
      return;
    case dns::type_t::aaaa:
      on_aaaa_query(z, r->serial, m, qname, reply);
      return;
    case dns::type_t::ns:
      on_ns_query(z.name, r->serial, m);
      reply(0);
      return;
    case dns::type_t::soa:
      on_soa_query(z.name, r->serial, m);
      reply(0);
      return;
    case dns::type_t::axfr:
      on_axfr_query(z.name, r->serial, m, qname, reply);
      return;
    case dns::type_t::ptr:
    case dns::type_t::srv:
    case dns::type_t::txt:
    case dns::type_t::loc:
      if (!to_dnssd(qname, r->instance_name, r->type, r->domain, r->subnet)) {
        m.rcode = dns::rcode_t::nxdomain;
        reply(0);
        return;
      }
      if (q.type == dns::type_t::ptr) on_ptr_query(z, r, reply);
      else if (q.type == dns::type_t::srv) on_srv_query(z, *r, reply);
      else if (q.type == dns::type_t::txt) on_txt_query(z, *r, reply);
      else on_loc_query(z, *r, reply);
      return;
    default:
      reply(0);
      return;
  }
}

void connection::on_a_query(const zone& z, std::uint32_t, dns::message& m, const dns::dname& qname,
                            const reply_t& reply) {
  on_address_query(0, z, m, qname, reply);
}

void connection::on_aaaa_query(const zone& z, std::uint32_t, dns::message& m, const dns::dname& qname,
                               const reply_t& reply) {
  on_address_query(1, z, m, qname, reply);
}

void connection::on_address_query(int family, const zone& z, dns::message& m, const dns::dname& qname,
                                  const reply_t& reply) {
  const dns::question& q = *m.questions.front();
  const dns::type_t type = q.type;
  const std::uint16_t klass = q.klass;
  auto answer = [&](const address& a) {
    m.answers.push_back(std::make_shared<dns::resource>(qname, type, klass, address_ttl, a));
  };
  if (!z.dnssd) {
    to_addresses(qname, family, answer);
  } else if (qname.size() == z.name.size() + 1) {
    // A host directly under the zone.
    if (const auto* e = host_cache::instance().find(qname[0])) {
      if (!e->found) m.rcode = dns::rcode_t::nxdomain;
      for (const auto& a : family == 0 ? e->v4 : e->v6) answer(a);
    }
  } else {
    KLOG_WARNING("bad name: %, zone = %", qname, z.name);
    m.rcode = dns::rcode_t::nxdomain;
  }
  reply(0);
}

void connection::to_addresses(const dns::dname& name, int family, const address_callback_t& f) {
  KLOG_CAT(server::markers::wab, "name: %, type: %", name, family);
  const auto wanted = family_type(family);
  // The services offered by a host of that name: the first one's addresses.
  const auto on_host =
      olvane::object::find_like<olvane::service>("host", name.to_string(true), [&](const olvane::service& s) {
        for (const auto& a : s.addresses) {
          if (a.type() == wanted) f(a);
        }
      });
  if (on_host.delivered > 0 || name.empty()) return;
  const std::string& first = name[0];
  if (same_label(first, "ns1")) {
    own_addresses(family, f);
    return;
  }
  const dns::dname* type = nullptr;
  if (same_label(first, "master")) type = &olvane::service::master_type();
  else if (same_label(first, "repeater")) type = &olvane::service::repeater_type();
  else if (same_label(first, "agent")) type = &olvane::service::agent_type();
  if (type == nullptr) return;
  olvane::service::select_by_priority(*type, [&](const olvane::service& s) {
    if (s.status != 0) return;
    for (const auto& a : s.addresses) {
      if (a.type() == wanted && !is_loopback(a)) f(a);
    }
  });
}

void connection::on_ns_query(const dns::dname& zone, std::uint32_t, dns::message& m) {
  const dns::question& q = *m.questions.front();
  if (!(q.name == zone)) {
    m.rcode = dns::rcode_t::nxdomain;
    return;
  }
  m.answers.push_back(std::make_shared<dns::resource>(q.name, q.type, q.klass, apex_ttl, ns_name(zone)));
  append_name_server_addresses(zone, m.additionals);
}

void connection::on_soa_query(const dns::dname& zone, std::uint32_t, dns::message& m) {
  const dns::question& q = *m.questions.front();
  if (q.name == zone) {
    m.answers.push_back(std::make_shared<dns::resource>(q.name, q.type, q.klass, apex_ttl, soa_of(zone)));
  } else {
    // No data below the apex: the zone's SOA tells how long to remember that.
    m.authorities.push_back(std::make_shared<dns::resource>(zone, q.type, q.klass, apex_ttl, soa_of(zone)));
  }
  append_name_server_addresses(zone, m.additionals);
}

void connection::on_axfr_query(const dns::dname& zone, std::uint32_t, dns::message& m, const dns::dname& qname,
                               const reply_t& reply) {
  const std::uint16_t klass = m.questions.front()->klass;
  if (!(qname == dns::dname(std::string(olvane::zones::top_zone)))) {
    KLOG_WARNING("bad name: %, zone = %", qname, zone);
    m.rcode = dns::rcode_t::nxdomain;
    reply(0);
    return;
  }
  // Only the apex records: hosts and services are never listed in a transfer.
  m.answers.push_back(std::make_shared<dns::resource>(qname, dns::type_t::soa, klass, apex_ttl, soa_of(zone)));
  m.answers.push_back(std::make_shared<dns::resource>(qname, dns::type_t::ns, klass, apex_ttl, ns_name(zone)));
  append_name_server_addresses(zone, m.answers);
  m.answers.push_back(std::make_shared<dns::resource>(qname, dns::type_t::soa, klass, apex_ttl, soa_of(zone)));
  m.rcode = dns::rcode_t::ok;
  m.qr = true;
  m.aa = true;
  m.ra = false;
  reply(0);
}

}  // namespace wab
