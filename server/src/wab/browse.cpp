// Browse and service answers of the wide-area DNS-SD server: the DNS-SD names of questions,
// browse domains, type enumeration, browses through the rule engine (pushed to long-lived
// queries as the rules' answer changes), and the SRV, TXT and LOC records of one service.

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/log.h"
#include "libolvane/subnet.h"
#include "librule/rule_engine.h"
#include "markers.h"
#include "wab/answer_cache.h"
#include "wab/wab.h"

namespace wab {

namespace {

using kavrone::ip::address;

constexpr std::uint32_t browse_domain_ttl = 3600;
constexpr std::uint32_t added_ttl = 60;
// A long-lived query's removal (RFC 8764): all bits set.
constexpr std::uint32_t removed_ttl = 0xFFFFFFFF;
constexpr std::uint32_t srv_ttl = 3600;
constexpr std::uint32_t additional_ttl = 60;
constexpr std::uint32_t txt_ttl = 60;
constexpr std::uint32_t loc_ttl = 3600;
constexpr std::uint32_t llq_loc_ttl = 300;
constexpr std::uint16_t llq_server_port = 5352;
// RFC 8764's LLQ error SERV-FULL.
constexpr std::uint16_t llq_serv_full = 1;

const dns::dname& browse_domain_type() {
  static const dns::dname type("_dns-sd._udp");
  return type;
}
const dns::dname& llq_server_type() {
  static const dns::dname type("_dns-llq._tcp");
  return type;
}

// The long-lived-query option of a message whose first additional carries one.
dns::llq_option* llq_of(dns::message& m) {
  if (!m.llq || m.additionals.empty() || m.additionals.front()->type != dns::type_t::opt) return nullptr;
  auto* opt = m.additionals.front()->opt();
  return opt == nullptr || opt->options.empty() ? nullptr : &opt->options.front();
}

// A browse-domain label of a subnet address: a decimal number 0-255, digits only.
std::optional<std::uint8_t> octet(const std::string& label) {
  if (label.empty() || label.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (const char c : label) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The subnet's four labels, reversed as in a reverse-lookup name; the root when unset.
dns::dname subnet_labels(const address& subnet) {
  dns::dname out;
  if (subnet.is_unspecified() || !subnet.is_v4()) return out;
  const auto& b = subnet.bytes();
  for (int i = 3; i >= 0; --i) out.push_back(std::to_string(b[static_cast<std::size_t>(i)]));
  return out;
}

// Ids a client cannot guess: another client could otherwise refresh (and so end) its query.
std::uint64_t next_llq_id() {
  std::uint64_t id = 0;
  while (id == 0) {
    if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) id = 0;
  }
  return id;
}

bool released_printer(const olvane::service& s) {
  if (s.type != olvane::service::airprint_type() || !s.extra.is_object()) return false;
  const kavrone::any& release = s.extra["printer"]["release"];
  return release.is_bool() && release.to_bool();
}

std::shared_ptr<dns::resource> ptr_record(const dns::dname& owner, const dns::question& q, std::uint32_t ttl,
                                          const dns::dname& target) {
  return std::make_shared<dns::resource>(owner, q.type, q.klass, ttl, target);
}

// The first service named `instance` of the stored form of `type`; null when there is none
// or the database could not be read.
std::shared_ptr<const olvane::service> find_service(const std::string& instance, const dns::dname& type) {
  return answer_cache::instance().find_service(instance, connection::map_service_type(type)).value_or(nullptr);
}

// What a question answered afresh needs to keep its answer: store() keeps it.
struct cached_answer {
  std::string key;
  answer_cache::stamp at;
  std::size_t additionals_from = 0;
  void store(const dns::message& m) { answer_cache::instance().keep(std::move(key), at, m, additionals_from); }
};

// What the fresh answer of `m` needs to be kept; connection::process() has answered the
// question from the cache already when it could.
cached_answer to_keep(const dns::message& m) {
  return cached_answer{answer_cache::reply_key(*m.questions.front()), answer_cache::instance().now(),
                       m.additionals.size()};
}

subnet_rate& new_subnets() {
  static subnet_rate* const the = new subnet_rate(connection::new_subnet_rate());  // lives as long as the process
  return *the;
}

}  // namespace

bool subnet_rate::allow(clock::time_point now) {
  while (!passed_.empty() && now - passed_.front() >= std::chrono::minutes(1)) passed_.pop_front();
  if (passed_.size() >= limit_) return false;
  passed_.push_back(now);
  return true;
}

const std::unordered_map<dns::dname, dns::dname>& type_aliases() {
  static const std::unordered_map<dns::dname, dns::dname> aliases = {
      {dns::dname("_ipps._tcp"), dns::dname("_ipp._tcp.")},
  };
  return aliases;
}

dns::dname connection::map_service_type(const dns::dname& type) {
  const auto& aliases = type_aliases();
  const auto at = aliases.find(type);
  return at == aliases.end() ? type : at->second;
}

double connection::parse_double(const std::string& entry) { return rule::rule_engine::parse_double(entry); }

bool connection::to_dnssd(const dns::dname& name, std::string& instance, dns::dname& type, dns::dname& domain,
                          address& subnet) {
  if (!name.split_service(instance, type, domain)) return false;
  if (domain.size() == 6) {
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
      const auto value = octet(domain[i]);
      // Not an address: no subnet can be read, and guessing one would browse another's.
      if (!value) return false;
      bytes[3 - i] = *value;
    }
    for (int i = 0; i < 4; ++i) {
      dns::dname rest;
      for (std::size_t j = 1; j < domain.size(); ++j) rest.push_back(domain[j]);
      domain = std::move(rest);
    }
    subnet = address(std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) +
                     "." + std::to_string(bytes[3]));
  }
  if (type.size() == 4) {
    if (same_label(type[2], "_ipp") && !same_label(type[0], "_universal")) {
      KLOG_ERROR("expecting to see '_universal' as first label but received % instead. instance_name: %, type: %, "
                 "domain: %",
                 type[0], instance, type, domain);
    } else {
      dns::dname plain;
      plain.push_back(type[2]);
      plain.push_back(type[3]);
      type = std::move(plain);
    }
  } else if (same_label(instance, "_services") && type == browse_domain_type()) {
    instance.clear();
    type = olvane::service::meta_service_type();
  }
  return true;
}

bool connection::is_offered_here(const olvane::service& s) {
  if (s.type != olvane::service::repeater_type() && s.type != olvane::service::legacy_type()) return true;
  kavrone::machine m(s.host.to_string(false));
  std::vector<kavrone::machine::nif> nifs;
  for (const auto& mac : s.mac_addresses) {
    kavrone::machine::nif nif;
    nif.mac_address = mac;
    nifs.push_back(nif);
  }
  m.set_nifs(nifs);
  bool here = false;
  olvane::host::with_local([&](const olvane::host& h) { here = h == m; });
  return here;
}

void connection::on_ptr_query(const zone& z, const std::shared_ptr<request>& r, const reply_t& reply) {
  KLOG_CAT(server::markers::wab, "subnet: %, instance name = %, type = %, domain = %", r->subnet, r->instance_name,
           r->type, r->domain);
  if (r->type == browse_domain_type()) {
    on_browse_domain_query(z.name, *r, reply);
  } else if (!z.dnssd) {
    r->message.rcode = dns::rcode_t::nxdomain;
    reply(0);
  } else if (r->type == olvane::service::meta_service_type()) {
    on_type_enumeration(r, reply);
  } else {
    on_rule_query(z, r, reply);
  }
}

void connection::on_browse_domain_query(const dns::dname& zone, request& r, const reply_t& reply) {
  dns::message& m = r.message;
  const dns::question& q = *m.questions.front();
  const std::string& instance = r.instance_name;
  if (same_label(instance, "db")) {
    m.answers.push_back(ptr_record(q.name, q, browse_domain_ttl, subnet_labels(r.subnet) + zone));
  } else if (same_label(instance, "b") || same_label(instance, "lb")) {
    const struct zone browsed = to_zone(q.name);
    if (browsed.dnssd) {
      m.answers.push_back(ptr_record(q.name, q, browse_domain_ttl, subnet_labels(r.subnet) + browsed.name));
    }
  } else {
    m.rcode = dns::rcode_t::nxdomain;
  }
  reply(0);
}

void connection::on_type_enumeration(const std::shared_ptr<request>& r, const reply_t& reply) {
  // The rule engine has no answer for the meta type itself: the types are the stored meta
  // services that are in use. A long-lived query gets this one answer only.
  dns::message& m = r->message;
  const dns::question& q = *m.questions.front();
  const dns::dname owner = q.name;
  const dns::dname suffix = subnet_labels(r->subnet) + r->domain;
  m.answers.clear();
  olvane::service::select_by_type(olvane::service::meta_service_type(), [&](const olvane::service& s) {
    if (s.status != 0) return;
    const dns::dname type(s.name);
    if (type.empty() || type == olvane::service::meta_service_type()) return;
    m.answers.push_back(ptr_record(owner, q, added_ttl, type + suffix));
  });
  KLOG_CAT(server::markers::wab, "replying to type enumeration\n%", m);
  reply(0);
}

std::vector<std::string> connection::rule_context(request& r) {
  bool known = false;
  return rule_context(r, known);
}

std::vector<std::string> connection::rule_context(request& r, bool& every_subnet_known) {
  every_subnet_known = true;
  std::vector<std::string> context;
  bool names_subnet = false;
  if (auto* llq = llq_of(r.message)) {
    context = std::move(llq->strings);
    llq->strings.clear();
    names_subnet = std::any_of(context.begin(), context.end(),
                               [](const std::string& entry) { return entry.compare(0, 3, "su=") == 0; });
  }
  // A long-lived query that brings no subnet of its own browses the one its name gives, as
  // the one-shot question of that name does: both answer alike.
  if (!names_subnet && !r.subnet.is_unspecified()) {
    const auto& b = r.subnet.bytes();
    context.insert(context.begin(), std::string("su=") + static_cast<char>(b[0]) + static_cast<char>(b[1]) +
                                        static_cast<char>(b[2]) + static_cast<char>(b[3]));
  }
  // The engine creates the subnet a query names when the database has none: clients must
  // not be able to grow the database at their own pace.
  std::vector<std::string> passed;
  for (auto& entry : context) {
    if (entry.compare(0, 3, "su=") == 0 && (entry.size() == 7 || entry.size() == 19)) {
      address client;
      if (entry.size() == 7) {
        in_addr v4;
        std::memcpy(&v4, entry.data() + 3, 4);
        client = address(v4);
      } else {
        in6_addr v6;
        std::memcpy(&v6, entry.data() + 3, 16);
        client = address(v6);
      }
      bool known = false;
      const auto looked = olvane::subnet::select_by_address(client, [&](const olvane::subnet&) { known = true; });
      if (!known || looked.failed()) every_subnet_known = false;
      if (!known && !looked.failed() && !new_subnets().allow(subnet_rate::clock::now())) {
        KLOG_WARNING("too many new subnets named by clients: query from % goes without subnet %", r.from, client);
        continue;
      }
    }
    passed.push_back(std::move(entry));
  }
  return passed;
}

void connection::on_rule_query(const zone&, const std::shared_ptr<request>& r, const reply_t& reply) {
  dns::message& m = r->message;
  const dns::question& q = *m.questions.front();
  const dns::dname owner = q.name;
  KLOG_CAT(server::markers::wab, "llq: %", m.llq);
  const bool llq = llq_of(m) != nullptr;
  const std::string mapped = map_service_type(r->type).to_string(true);
  const std::string domain = r->domain.to_string(true);

  // A one-shot browse asked before, with nothing changed since, was answered by
  // connection::process(); this one's first answer is kept for the next.
  std::string key = llq ? std::string() : answer_cache::reply_key(q);
  const answer_cache::stamp asked_at = answer_cache::instance().now();

  bool every_subnet_known = false;
  std::vector<std::string> context = rule_context(*r, every_subnet_known);
  // A subnet the database lacks is made by the engine, later: that answer is not kept.
  const bool keep = !llq && every_subnet_known;
  if (auto* option = llq_of(m)) {
    const std::size_t of_address = llq_count_of(r->from.address);
    if (tcp_kind_ && (llqs_.size() >= llq_connection_limit() || of_address >= llq_address_limit() ||
                      llq_total() >= llq_process_limit())) {
      // Answered once, as over UDP, and told that no query was set up.
      KLOG_WARNING("long-lived query from % refused: % on its connection, % of its address, % in all", r->from,
                   llqs_.size(), of_address, llq_total());
      option->error = llq_serv_full;
    } else {
      option->id = next_llq_id();
      if (tcp_kind_) {
        // The reply is the challenge (RFC 8764 set-up, step 2) and carries the answers too,
        // for clients that take the first reply as the acknowledgement.
        option->lease = granted_lease(option->lease);
        r->lease = option->lease;
        hold_llq(r);
      }
    }
  }
  KLOG_CAT(server::markers::wab, "subnet: %, type: %, domain: %", r->subnet, r->type, r->domain);

  struct browse {
    dns::dname owner;
    dns::question question;
    dns::dname type;
    dns::dname domain;
    address subnet;
    bool llq;
    // The key the first answer is kept under; empty when it is not kept.
    std::string key;
    answer_cache::stamp asked_at;
    bool answered = false;
  };
  auto b = std::make_shared<browse>(
      browse{owner, dns::question(q), r->type, r->domain, r->subnet, llq, keep ? std::move(key) : std::string(), asked_at});
  // The request is held weakly: once its connection let it go, a late result ends the query.
  auto visitor = [weak = std::weak_ptr<request>(r), b, reply](std::uint64_t id,
                                                               const rule::rule_engine::result_list& matches,
                                                               bool added) {
    const bool first = !b->answered;
    b->answered = true;
    const auto held = weak.lock();
    if (!held) {
      rule::rule_engine::instance().terminate_query(id);
      return;
    }
    dns::message& msg = held->message;
    msg.answers.clear();
    if (b->llq && msg.additionals.size() > 1) msg.additionals.resize(1);
    auto& standing = held->standing;
    for (const auto& [name, oid] : matches) {
      const dns::dname target = dns::dname(name, true) + b->type + b->domain;
      if (!added) {
        msg.answers.push_back(ptr_record(b->owner, b->question, removed_ttl, target));
        if (held->kept) std::erase_if(standing, [&](const auto& entry) { return *entry.first->target() == target; });
        continue;
      }
      std::optional<olvane::service> found;
      olvane::object::find<olvane::service>(oid, [&](const olvane::service& s) { found = s; });
      // Gone since the engine decided, or held for release: not browsed.
      if (!found || released_printer(*found) || !is_offered_here(*found)) continue;
      auto ptr = ptr_record(b->owner, b->question, added_ttl, target);
      msg.answers.push_back(ptr);
      if (b->llq) {
        auto loc =
            std::make_shared<dns::resource>(target, dns::type_t::loc, b->question.klass, llq_loc_ttl, found->location());
        msg.additionals.push_back(loc);
        if (held->kept) {
          std::erase_if(standing, [&](const auto& entry) { return *entry.first->target() == target; });
          standing.emplace_back(std::move(ptr), std::move(loc));
        }
      }
    }
    if (first && added && !b->key.empty()) {
      answer_cache::instance().keep(std::move(b->key), b->asked_at, msg, msg.additionals.size());
    }
    if (msg.llq) {
      KLOG_CAT(server::markers::wab, "replying with ack + answers: \n%", msg);
    } else {
      KLOG_CAT(server::markers::wab, "replying to non-llq\n%", msg);
    }
    reply(id);
  };
  rule::rule_engine::instance().add_query(mapped, domain, context, std::move(visitor));
}

void connection::add_service_records(const dns::dname& zone, dns::message& m, const dns::dname& owner,
                                     const olvane::service& s, std::uint16_t port) {
  const std::uint16_t klass = m.questions.empty() ? dns::class_in : m.questions.front()->klass;
  dns::dname target;
  // The first label as one label: a machine name may hold a dot.
  if (!s.host.empty()) target.push_back(s.host[0]);
  target = target + zone;
  dns::srv_rdata srv;
  srv.priority = s.priority;
  srv.weight = s.weight;
  srv.port = port;
  srv.target = target;
  m.answers.push_back(std::make_shared<dns::resource>(owner, dns::type_t::srv, klass, srv_ttl, std::move(srv)));
  for (const auto& a : s.addresses) {
    const dns::type_t type = a.is_v4() ? dns::type_t::a : dns::type_t::aaaa;
    m.additionals.push_back(std::make_shared<dns::resource>(target, type, dns::class_in, additional_ttl, a));
  }
  if (s.text_record().size() != 0) {
    m.additionals.push_back(std::make_shared<dns::resource>(owner, dns::type_t::txt, dns::class_in, additional_ttl,
                                                            std::make_shared<kavrone::buffer>(s.text_record())));
  }
  m.rcode = dns::rcode_t::ok;
}

void connection::add_llq_servers(const dns::dname& zone, dns::message& m, const dns::dname& qname) {
  olvane::service::select_by_type(olvane::service::repeater_type(), [&](const olvane::service& s) {
    if (is_offered_here(s)) add_service_records(zone, m, qname, s, llq_server_port);
  });
}

void connection::on_srv_query(const zone& z, request& r, const reply_t& reply) {
  dns::message& m = r.message;
  const dns::dname& qname = m.questions.front()->name;
  if (r.type.size() == 2 && r.type == llq_server_type()) {
    // Depends on which host is this one: not kept.
    add_llq_servers(z.name, m, qname);
    reply(0);
    return;
  }
  auto kept = to_keep(m);
  if (r.type.size() != 2) {
    m.rcode = dns::rcode_t::nxdomain;
  } else if (const auto s = find_service(r.instance_name, r.type)) {
    add_service_records(z.name, m, qname, *s, s->port);
  } else {
    m.rcode = dns::rcode_t::nxdomain;
  }
  kept.store(m);
  reply(0);
}

void connection::on_txt_query(const zone&, request& r, const reply_t& reply) {
  dns::message& m = r.message;
  auto kept = to_keep(m);
  const dns::dname& qname = m.questions.front()->name;
  const auto s = r.type.size() == 2 ? find_service(r.instance_name, r.type) : nullptr;
  if (!s) {
    m.rcode = dns::rcode_t::nxdomain;
  } else if (s->text_record().size() == 0) {
    // A TXT record holds at least one string (RFC 6763 6.1): an empty one.
    m.answers.push_back(
        std::make_shared<dns::resource>(qname, dns::type_t::txt, dns::class_in, txt_ttl, std::vector<std::string>{}));
  } else {
    m.answers.push_back(std::make_shared<dns::resource>(qname, dns::type_t::txt, dns::class_in, txt_ttl,
                                                        std::make_shared<kavrone::buffer>(s->text_record())));
  }
  kept.store(m);
  reply(0);
}

void connection::on_loc_query(const zone&, request& r, const reply_t& reply) {
  dns::message& m = r.message;
  auto kept = to_keep(m);
  const dns::question& q = *m.questions.front();
  const auto s = r.type.size() == 2 ? find_service(r.instance_name, r.type) : nullptr;
  if (!s) {
    m.rcode = dns::rcode_t::nxdomain;
  } else {
    m.answers.push_back(std::make_shared<dns::resource>(q.name, q.type, q.klass, loc_ttl, s->location()));
  }
  kept.store(m);
  reply(0);
}

}  // namespace wab
