// Request processing of the wide-area DNS-SD server: the checks, the zone, the reply header
// and the answers to address questions, zone apex questions and zone transfers. Every
// answer comes from the local object database and machine description.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavrone/database.h"
#include "libdns/stream.h"
#include "libolvane/statistics.h"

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
constexpr std::uint32_t soa_minimum = 3600;
// A negative answer may be remembered for the SOA's TTL or its MINIMUM, whichever is less.
constexpr std::uint32_t negative_ttl = std::min(apex_ttl, soa_minimum);
// Datagrams to a client that sent no OPT record (RFC 1035 2.3.4).
constexpr std::size_t plain_udp_size = 512;

address::type_t family_type(int family) { return family == 0 ? address::type_t::v4 : address::type_t::v6; }

// The host's addresses of `family` that a client may use, in the order of its interfaces.
void usable_addresses(const olvane::host& h, int family, const address_callback_t& f) {
  for (const auto& nif : h.nifs()) {
    const address& a = nif.ip_address;
    if ((nif.flags & kavrone::machine::nif::up) == 0 || a.type() != family_type(family)) continue;
    if (a == address::v4_any() || a == address::v6_any() || a.is_link_local_v4() || a.is_link_local_v6()) continue;
    if (a.is_loopback() || !h.enabled(nif, false)) continue;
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

  // The usable addresses of the machine that runs the server, which every apex answer
  // names: read from its host row once, and again after any change of the host table or of
  // the row that stands for this machine. A host made up from the machine description (no
  // row yet) follows the interfaces, so it is read each time.
  const entry& own() {
    watch();
    if (own_valid_ && own_oid_ == olvane::host::local_oid) return own_;
    entry e;
    std::uint64_t oid = 0;
    olvane::host::with_local([&](const olvane::host& h) {
      e.found = true;
      oid = h.oid;
      usable_addresses(h, 0, [&](const address& a) { e.v4.push_back(a); });
      usable_addresses(h, 1, [&](const address& a) { e.v6.push_back(a); });
    });
    own_ = std::move(e);
    own_oid_ = olvane::host::local_oid;
    own_valid_ = watching_ && oid != 0 && oid == own_oid_;
    ++own_generation_;
    return own_;
  }
  // Moves on whenever own() reads the addresses afresh.
  std::uint64_t own_generation() const noexcept { return own_generation_; }

private:
  static constexpr std::size_t max_entries = 4096;

  // Tells the cache when the hook it was registered with goes away (the database closed).
  struct hook_guard {
    host_cache* cache;
    ~hook_guard() {
      cache->watching_ = false;
      cache->clear();
    }
  };

  void clear() {
    entries_.clear();
    own_valid_ = false;
  }

  void watch() {
    if (watching_) return;
    clear();
    auto guard = std::make_shared<hook_guard>(hook_guard{this});
    hook_ = kavrone::database::manager::instance().add_table_listener(
        olvane::host::table_name(),
        [this, guard](kavrone::database::action_t, std::uint64_t, const kavrone::database::statement&,
                      const kavrone::database::statement&) { clear(); });
    watching_ = static_cast<bool>(hook_);
  }

  kavrone::scoped_operation hook_;
  bool watching_ = false;
  std::unordered_map<std::string, entry> entries_;
  entry uncached_;
  entry own_;
  std::uint64_t own_oid_ = 0;
  bool own_valid_ = false;
  std::uint64_t own_generation_ = 0;
};

void own_addresses(int family, const address_callback_t& f) {
  const auto& own = host_cache::instance().own();
  for (const auto& a : family == 0 ? own.v4 : own.v6) f(a);
}

// The checks a query must pass; the first failure names itself. Id 0 is an id like any
// other (RFC 1035 4.1.1).
const char* failed_check(const dns::message& m) {
  if (m.rcode != dns::rcode_t::ok) return "request.message.rcode == dns::rcode_t::ok";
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
  soa.minimum = soa_minimum;
  return soa;
}

// The zone table's entry for `name`, as connection::to_zone finds it, without a copy.
const zone* find_zone(const dns::dname& name) {
  for (const auto& z : connection::zones()) {
    if (name.size() < z.name.size()) continue;
    const std::size_t offset = name.size() - z.name.size();
    bool match = true;
    for (std::size_t i = 0; match && i < z.name.size(); ++i) match = same_label(name[offset + i], z.name[i]);
    if (match) return &z;
  }
  return nullptr;
}

// The same labels byte for byte: a record built for one name serves only that spelling.
bool identical(const dns::dname& a, const dns::dname& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The records by which the server names itself in a zone, class IN: the NS and SOA records
// owned by the zone's name and the name server's A, then AAAA records. Every apex answer and
// every negative one carries some of them, so they are built once per zone, and again when
// the machine's addresses are read afresh (a change of the host table). The records are
// shared by the replies that carry them and never changed.
struct apex_records {
  dns::dname zone;
  std::uint64_t generation = 0;
  std::shared_ptr<dns::resource> ns;
  std::shared_ptr<dns::resource> soa;
  std::vector<std::shared_ptr<dns::resource>> addresses;
  // The NS and SOA answers at the apex as kept replies, whose datagrams are then encoded once.
  std::shared_ptr<kept_reply> ns_reply;
  std::shared_ptr<kept_reply> soa_reply;
};

const apex_records& apex_of(const dns::dname& zone) {
  static auto* const built = new std::vector<apex_records>();  // lives as long as the process
  auto& cache = host_cache::instance();
  const auto& own = cache.own();
  const std::uint64_t generation = cache.own_generation();
  auto it = std::find_if(built->begin(), built->end(), [&](const apex_records& a) { return identical(a.zone, zone); });
  if (it != built->end() && it->generation == generation) return *it;
  if (it == built->end()) {
    // Zones come from the zone table, which the configuration may replace now and then.
    if (built->size() >= 64) built->clear();
    it = built->insert(built->end(), apex_records{zone, 0, nullptr, nullptr, {}, nullptr, nullptr});
  }
  const dns::dname ns = connection::ns_name(zone);
  it->generation = generation;
  it->ns = std::make_shared<dns::resource>(zone, dns::type_t::ns, dns::class_in, apex_ttl, ns);
  it->soa = std::make_shared<dns::resource>(zone, dns::type_t::soa, dns::class_in, apex_ttl, soa_of(zone));
  it->addresses.clear();
  for (const auto& a : own.v4) {
    it->addresses.push_back(std::make_shared<dns::resource>(ns, dns::type_t::a, dns::class_in, name_server_ttl, a));
  }
  for (const auto& a : own.v6) {
    it->addresses.push_back(std::make_shared<dns::resource>(ns, dns::type_t::aaaa, dns::class_in, name_server_ttl, a));
  }
  // New ones: a reply still on its way keeps the ones it was answered from.
  it->ns_reply = std::make_shared<kept_reply>();
  it->ns_reply->answers = {it->ns};
  it->ns_reply->additionals = it->addresses;
  it->soa_reply = std::make_shared<kept_reply>();
  it->soa_reply->answers = {it->soa};
  it->soa_reply->additionals = it->addresses;
  return *it;
}

bool same_records(const std::vector<std::shared_ptr<dns::resource>>& a,
                  const std::vector<std::shared_ptr<dns::resource>>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The kept reply `m` is, when it holds exactly the zone's apex answer and nothing else.
std::shared_ptr<kept_reply> apex_reply(const dns::dname& zone, const dns::message& m) {
  if (m.rcode != dns::rcode_t::ok || !m.authorities.empty() || m.answers.size() != 1) return nullptr;
  const apex_records& apex = apex_of(zone);
  for (const auto* kept : {&apex.ns_reply, &apex.soa_reply}) {
    if (same_records(m.answers, (*kept)->answers) && same_records(m.additionals, (*kept)->additionals)) return *kept;
  }
  return nullptr;
}

// The name server's A, then AAAA records, appended to `section`.
void append_name_server_addresses(const dns::dname& zone, std::vector<std::shared_ptr<dns::resource>>& section) {
  const auto& addresses = apex_of(zone).addresses;
  section.insert(section.end(), addresses.begin(), addresses.end());
}

// The zone's SOA record owned by `owner`, of type `type` and class `klass`.
std::shared_ptr<dns::resource> soa_record(const dns::dname& zone, const dns::dname& owner, dns::type_t type,
                                          std::uint16_t klass) {
  if (type == dns::type_t::soa && klass == dns::class_in && identical(owner, zone)) return apex_of(zone).soa;
  return std::make_shared<dns::resource>(owner, type, klass, apex_ttl, soa_of(zone));
}

// Responses that reached the server. Answering one would answer an answer: a response
// spoofed from the server's own address, or a second server's reply, would bounce for
// ever. A spoofer decides how many come, so the log hears of them once a minute at most.
std::uint64_t responses_received = 0;
std::chrono::steady_clock::time_point response_line_due{};

void drop_response(const request& r) {
  ++responses_received;
  olvane::statistics::instance().set_counter("dns-responses-dropped", static_cast<std::int64_t>(responses_received));
  const auto now = std::chrono::steady_clock::now();
  if (now < response_line_due) return;
  response_line_due = now + std::chrono::minutes(1);
  KLOG_WARNING("% DNS responses received and dropped so far, the last from %", responses_received, r.from);
}

// An error that answers nothing: the question goes back, no records and no claim to
// authority.
void refuse(dns::message& m, dns::rcode_t why) {
  m.qr = true;
  m.aa = false;
  m.ra = false;
  m.tc = false;
  m.rcode = why;
  m.answers.clear();
  m.authorities.clear();
  m.additionals.clear();
}

// The server's OPT record: its UDP payload size and `ttl`.
std::shared_ptr<dns::resource> opt_record(std::uint32_t ttl) {
  auto opt = std::make_shared<dns::resource>();
  opt->type = dns::type_t::opt;
  opt->klass = dns::message::udp_size;
  opt->ttl = ttl;
  opt->rdata = dns::opt_rdata{};
  return opt;
}

// The records a reply gets on its way out besides its handler's.
struct extras {
  std::shared_ptr<dns::resource> soa;
  std::shared_ptr<dns::resource> opt;
};

extras extras_of(const request& r) {
  extras out;
  const dns::message& m = r.message;
  // A negative answer names the zone's SOA, so that resolvers may remember it (RFC 2308 3):
  // no such name, or the name without records of the type. A long-lived query's replies are
  // events, and a transfer cut for UDP is no answer.
  const bool negative = m.rcode == dns::rcode_t::nxdomain || (m.rcode == dns::rcode_t::ok && m.answers.empty());
  if (negative && m.qr && m.op == dns::opcode_t::query && !m.tc && !m.llq && m.authorities.empty() &&
      m.questions.size() == 1) {
    const dns::question& q = *m.questions.front();
    if (const zone* z = find_zone(q.name); z != nullptr && !z->name.empty()) {
      static_assert(negative_ttl == apex_ttl, "the apex SOA record serves negative answers as it is");
      out.soa = soa_record(z->name, z->name, dns::type_t::soa, q.klass);
    }
  }
  // A client that sent an OPT record gets one (RFC 6891 7), unless the reply echoes its own
  // (a long-lived query's).
  const bool has_opt = std::any_of(m.additionals.begin(), m.additionals.end(),
                                   [](const auto& a) { return a->type == dns::type_t::opt; });
  if (r.edns && !has_opt) {
    // The upper eight bits of an extended rcode travel in its TTL (BADVERS); version 0, no
    // flags.
    const auto upper = static_cast<std::uint32_t>(m.rcode) >> 4 & 0xFF;
    static const auto plain = opt_record(0);
    out.opt = upper == 0 ? plain : opt_record(upper << 24);
  }
  return out;
}

void write_header(dns::stream& os, const dns::message& m, bool tc, std::uint16_t answers, std::uint16_t authorities,
                  std::uint16_t additionals) {
  os << m.id;
  os << static_cast<std::uint8_t>((m.qr ? 0x80 : 0) | ((static_cast<unsigned>(m.op) & 0xF) << 3) | (m.aa ? 4 : 0) |
                                  (tc ? 2 : 0) | (m.rd ? 1 : 0));
  os << static_cast<std::uint8_t>((m.ra ? 0x80 : 0) | (static_cast<std::uint32_t>(m.rcode) & 0xF));
  os << static_cast<std::uint16_t>(m.questions.size()) << answers << authorities << additionals;
  for (const auto& q : m.questions) os << *q;
}

// `m` with `soa` after its authorities and `opt` after its additionals, in at most `limit`
// bytes. What does not fit is cut at a record boundary: when the answers and authorities
// fit, only additionals are left out (RFC 2181 9); else TC tells the client to ask over TCP.
// The OPT record stays in a cut reply (RFC 6891 7).
kavrone::buffer encode_udp(const dns::message& m, std::size_t limit, const dns::resource* soa,
                           const dns::resource* opt) {
  const std::size_t answers = m.answers.size();
  const std::size_t authorities = m.authorities.size() + (soa != nullptr ? 1 : 0);
  const std::size_t required = answers + authorities;
  {
    // Most replies fit whole.
    dns::stream os(static_cast<std::uint16_t>(limit), false);
    write_header(os, m, m.tc, static_cast<std::uint16_t>(answers), static_cast<std::uint16_t>(authorities),
                 static_cast<std::uint16_t>(m.additionals.size() + (opt != nullptr ? 1 : 0)));
    for (const auto& a : m.answers) os << *a;
    for (const auto& a : m.authorities) os << *a;
    if (soa != nullptr) os << *soa;
    for (const auto& a : m.additionals) os << *a;
    if (opt != nullptr) os << *opt;
    if (!os.overflowed()) return os.detach();
  }
  std::vector<const dns::resource*> records;
  records.reserve(required + m.additionals.size());
  for (const auto& a : m.answers) records.push_back(a.get());
  for (const auto& a : m.authorities) records.push_back(a.get());
  if (soa != nullptr) records.push_back(soa);
  for (const auto& a : m.additionals) records.push_back(a.get());
  constexpr std::size_t no_room = static_cast<std::size_t>(-1);
  // Writes the header and the first `count` records; how many went in whole, or no_room
  // when not even the header and the questions did.
  const auto encode = [&](dns::stream& os, std::size_t count, bool tc) {
    const std::size_t an = std::min(count, answers);
    const std::size_t ns = std::min(count - an, authorities);
    const std::size_t ar = count - an - ns + (opt != nullptr ? 1 : 0);
    write_header(os, m, tc, static_cast<std::uint16_t>(an), static_cast<std::uint16_t>(ns),
                 static_cast<std::uint16_t>(ar));
    if (os.overflowed()) return no_room;
    std::size_t whole = 0;
    for (; whole < count; ++whole) {
      os << *records[whole];
      if (os.overflowed()) break;
    }
    return whole;
  };
  std::size_t opt_size = 0;
  if (opt != nullptr) {
    dns::stream os(static_cast<std::uint16_t>(limit), false);
    os << *opt;
    opt_size = os.written();
  }
  std::size_t fit = 0;
  {
    dns::stream os(static_cast<std::uint16_t>(limit - opt_size), false);
    fit = encode(os, records.size(), m.tc);
  }
  if (fit == no_room) return {};
  // The records that fit are written as they were: names compress only against earlier ones.
  dns::stream os(static_cast<std::uint16_t>(limit), false);
  encode(os, fit, m.tc || fit < required);
  if (opt != nullptr) os << *opt;
  if (os.overflowed()) return {};
  return os.detach();
}

}  // namespace

dns::dname connection::ns_name(const dns::dname& zone) { return dns::dname("ns1", true) + zone; }
dns::dname connection::admin_name(const dns::dname& zone) { return dns::dname("admin", true) + zone; }

void connection::own_addresses_v4(const address_callback_t& f) { own_addresses(0, f); }
void connection::own_addresses_v6(const address_callback_t& f) { own_addresses(1, f); }

void connection::note_edns(request& r) {
  for (const auto& a : r.message.additionals) {
    if (a->type != dns::type_t::opt) continue;
    r.edns = true;
    r.edns_size = a->klass;
    r.edns_version = static_cast<std::uint8_t>(a->ttl >> 16);
    return;
  }
}

std::uint64_t connection::responses_dropped() noexcept { return responses_received; }

kavrone::buffer connection::udp_wire(request& r) {
  dns::message& m = r.message;
  // A payload size under 512 counts as 512 (RFC 6891 6.2.5).
  const std::size_t limit =
      r.edns ? std::clamp<std::size_t>(r.edns_size, plain_udp_size, dns::message::udp_size) : plain_udp_size;
  const extras x = extras_of(r);
  const auto encode = [&] { return encode_udp(m, limit, x.soa.get(), x.opt.get()); };
  if (!r.answered_from) return encode();
  const auto shape = static_cast<std::uint32_t>(limit | (x.soa ? 1u << 16 : 0u) | (x.opt ? 1u << 17 : 0u));
  return answer_cache::wire(*r.answered_from, m, shape, encode);
}

void connection::process(const std::shared_ptr<request>& r, const reply_t& direct) {
  dns::message& m = r->message;
  if (m.qr) {
    drop_response(*r);
    return;
  }
  // Over UDP the records that every reply may need are added as it is encoded; a TCP reply
  // gets them in the message before it goes.
  reply_t added;
  if (tcp_kind_ && !m.llq) {
    added = [weak = std::weak_ptr<request>(r), direct](std::uint64_t query_id) {
      if (const auto held = weak.lock(); held && !held->replied) {
        const extras x = extras_of(*held);
        if (x.soa) held->message.authorities.push_back(x.soa);
        if (x.opt) held->message.additionals.push_back(x.opt);
      }
      direct(query_id);
    };
  }
  const reply_t& reply = added ? added : direct;
  // Only QUERY is implemented (a long-lived query is one too, with an option): not IQUERY,
  // STATUS, NOTIFY, UPDATE nor any unknown code (RFC 1035 4.1.1).
  if (m.op != dns::opcode_t::query) {
    refuse(m, dns::rcode_t::not_implemented);
    reply(0);
    return;
  }
  if (r->edns && r->edns_version != 0) {
    // EDNS versions beyond 0 are not spoken here (RFC 6891 6.1.3).
    refuse(m, dns::rcode_t::bad_version);
    reply(0);
    return;
  }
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
  // Handlers run before the table can change: the entry is used where it stands.
  const zone* found = find_zone(q.name);
  if (found == nullptr || found->name.empty()) {
    // Not a zone of this server (the root among them): it neither answers for the name nor
    // knows who does, and does not recurse.
    refuse(m, dns::rcode_t::refused);
    reply(0);
    return;
  }
  const zone& z = *found;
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
      r->answered_from = apex_reply(z.name, m);
      reply(0);
      return;
    case dns::type_t::soa:
      on_soa_query(z.name, r->serial, m);
      r->answered_from = apex_reply(z.name, m);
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
      if (a.type() == wanted && !a.is_loopback()) f(a);
    }
  });
}

void connection::on_ns_query(const dns::dname& zone, std::uint32_t, dns::message& m) {
  const dns::question& q = *m.questions.front();
  if (!(q.name == zone)) {
    m.rcode = dns::rcode_t::nxdomain;
    return;
  }
  if (q.klass == dns::class_in && identical(q.name, zone)) {
    m.answers.push_back(apex_of(zone).ns);
  } else {
    m.answers.push_back(std::make_shared<dns::resource>(q.name, q.type, q.klass, apex_ttl, ns_name(zone)));
  }
  append_name_server_addresses(zone, m.additionals);
}

void connection::on_soa_query(const dns::dname& zone, std::uint32_t, dns::message& m) {
  const dns::question& q = *m.questions.front();
  if (q.name == zone) {
    m.answers.push_back(soa_record(zone, q.name, q.type, q.klass));
  } else {
    // No data below the apex: the zone's SOA tells how long to remember that.
    m.authorities.push_back(soa_record(zone, zone, q.type, q.klass));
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
