// The wide-area DNS-SD server's connections: reading requests from a listener's UDP socket
// or an accepted TCP socket, and sending each reply back over the same socket, once.

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "libdns/parser.h"
#include "libdns/resolver.h"
#include "libolvane/settings.h"
#include "libolvane/statistics.h"
#include "libolvane/zones.h"
#include "librule/rule_engine.h"
#include "markers.h"
#include "wab/answer_cache.h"
#include "wab/wab.h"

namespace wab {

namespace {

using kavrone::error_t;

// Shared by UDP and TCP: every request takes the next value, the first being 1.
std::uint32_t next_serial = 0;
std::uint64_t requests_received = 0;

std::vector<zone> built_in_zones() {
  return {
      {dns::dname(std::string(olvane::zones::server_zone)), false},
      {dns::dname(std::string(olvane::zones::dnssd_zone)), true},
      {dns::dname(std::string(olvane::zones::top_zone)), false},
  };
}

std::vector<zone>& zone_table() {
  static std::vector<zone> table = built_in_zones();
  return table;
}

bool is_llq_option_record(const dns::resource& r) {
  if (r.type != dns::type_t::opt) return false;
  const auto* opt = r.opt();
  return opt != nullptr && opt->code == 1 && !opt->options.empty();
}

// RFC 8764's LLQ opcodes and errors.
constexpr std::uint16_t llq_setup = 1;
constexpr std::uint16_t llq_refresh = 2;
constexpr std::uint16_t llq_format_error = 3;
constexpr std::uint16_t llq_no_such_llq = 4;
constexpr std::uint32_t llq_max_lease = 7200;

// Long-lived queries held by all connections, and by each client address.
std::size_t kept_total = 0;
std::unordered_map<kavrone::ip::address, std::size_t>& kept_by_address() {
  static auto* const counts = new std::unordered_map<kavrone::ip::address, std::size_t>();  // lives as long as the process
  return *counts;
}

std::uint64_t id_of(const request& r) {
  const auto& additionals = r.message.additionals;
  const auto* opt = additionals.empty() ? nullptr : additionals.front()->opt();
  return opt == nullptr || opt->options.empty() ? 0 : opt->options.front().id;
}

}  // namespace

request::~request() {
  if (kept) {
    --kept_total;
    auto& counts = kept_by_address();
    if (const auto at = counts.find(from.address); at != counts.end() && --at->second == 0) counts.erase(at);
  }
  if (query_id != 0) rule::rule_engine::instance().terminate_query(query_id);
}

std::size_t connection::llq_total() noexcept { return kept_total; }

connection::connection() : tcp_kind_(false) { start_udp(); }

connection::connection(kavrone::ip::tcp::socket accepted) : tcp_(std::move(accepted)), tcp_kind_(true) {
  start_tcp();
}

connection::~connection() {
  KLOG_CAT(server::markers::wab, "");
  if (idle_timer_ != nullptr) kavrone::runloop::shared().cancel(idle_timer_);
  if (lease_timer_ != nullptr) kavrone::runloop::shared().cancel(lease_timer_);
}

kavrone::ip::endpoint connection::local_endpoint() const { return tcp_kind_ ? tcp_.name() : udp_.name(); }

std::uint64_t connection::tcp_idle_timeout_ms() {
  return olvane::settings::positive_number("OLVANE_DNS_TCP_IDLE_MS", 10000);
}

void connection::start_udp() {
  dns::recv(udp_, [this](const kavrone::ip::endpoint& from, dns::message& m) { on_message(from, m); });
}

void connection::start_tcp() {
  dns::recv(tcp_, [this](const kavrone::ip::endpoint& from, dns::message& m) { on_message(from, m); });
  // Read once: the setting may come from a file.
  idle_timeout_ms_ = tcp_idle_timeout_ms();
  arm_idle_timer();
}

void connection::arm_idle_timer() {
  auto& loop = kavrone::runloop::shared();
  const std::uint64_t timeout = idle_timeout_ms_;
  if (idle_timer_ == nullptr) idle_timer_ = loop.create(timeout);
  if (idle_timer_ == nullptr) return;
  // Re-scheduling restarts the count: the connection closes after `timeout` of silence.
  loop.schedule(idle_timer_, timeout, [this](kavrone::runloop::event*) {
    // A long-lived query keeps its connection until the client closes it.
    if (holds_llq_) return;
    KLOG_CAT(server::markers::wab, "closing idle connection from %", tcp_.peer());
    kavrone::runloop::shared().suspend(idle_timer_);
    tcp_.close();
  });
}

void connection::on_message(const kavrone::ip::endpoint& from, dns::message& m) {
  if (m.rcode != dns::rcode_t::ok) {
    // A frame that does not parse (or a zero length) loses the stream's framing.
    if (tcp_kind_) tcp_.close();
    return;
  }
  if (tcp_kind_) arm_idle_timer();

  auto r = std::make_shared<request>();
  r->from = from;
  r->message = std::move(m);
  r->serial = ++next_serial;

  ++requests_received;
  olvane::statistics::instance().set_counter("dns-request-count", static_cast<std::int64_t>(requests_received));

  // A lone EDNS option record that is not a long-lived query is not echoed: the reply
  // carries none of the client's additionals, only the server's own OPT record, for which
  // what the client's says is noted first. The same on both transports.
  auto& additionals = r->message.additionals;
  note_edns(*r);
  if (additionals.size() == 1 && !is_llq_option_record(*additionals.front())) additionals.clear();
  if (tcp_kind_ && r->message.llq && refresh(r)) return;

  process(r, make_reply(r));
}

reply_t connection::make_reply(const std::shared_ptr<request>& r) {
  // One reply per request: a second call neither sends again nor touches a released request.
  // A long-lived query held by its connection is the exception: each call pushes.
  auto pending = std::make_shared<std::shared_ptr<request>>(r);
  if (tcp_kind_) {
    return [weak = weak_from_this(), pending, weak_request = std::weak_ptr<request>(r)](std::uint64_t query_id) {
      std::shared_ptr<request> held = std::move(*pending);
      if (!held) held = weak_request.lock();
      if (!held || (held->replied && !held->kept)) return;
      held->replied = true;
      held->query_id = query_id;
      // A connection already closed drops its reply.
      if (const auto self = weak.lock()) self->send_tcp(held);
    };
  }
  // The listener stays alive until its reply is out, even when a re-set-up dropped it.
  return [self = shared_from_this(), pending](std::uint64_t query_id) {
    const std::shared_ptr<request> held = std::move(*pending);
    if (!held) return;
    held->query_id = query_id;
    self->send_udp(held);
  };
}

void connection::send_udp(const std::shared_ptr<request>& r) {
  dns::message& m = r->message;
  const bool has_question = !m.questions.empty();
  if (multicast_ && m.rcode != dns::rcode_t::ok && has_question &&
      (m.questions.front()->type == dns::type_t::srv || m.questions.front()->type == dns::type_t::txt)) {
    return;
  }
  // A zone transfer needs TCP (RFC 5936 4.2): the client is told to retry there.
  if (has_question && m.questions.front()->type == dns::type_t::axfr && m.rcode == dns::rcode_t::ok) {
    m.tc = true;
    m.answers.clear();
    m.authorities.clear();
    m.additionals.clear();
  }
  KLOG_CAT(server::markers::wab, "sending % back to %", dns::to_text(m.rcode), r->from);
  kavrone::buffer bytes = udp_wire(*r);
  if (bytes.size() == 0) return;
  udp_.send(std::move(bytes), r->from, [r, self = shared_from_this()](error_t e) {
    if (e != error_t::ok) KLOG_ERROR("send failed: %", e);
  });
}

void connection::send_tcp(const std::shared_ptr<request>& r) {
  kavrone::buffer bytes = dns::to_buffer(r->message, true);
  if (bytes.size() != 0) tcp_.send(std::move(bytes), nullptr);
  if (!r->kept || r->message.additionals.empty()) return;
  // Every later reply of the query is a pushed event.
  if (auto* opt = r->message.additionals.front()->opt(); opt != nullptr && !opt->options.empty()) {
    opt->options.front().opcode = 3;
  }
}

bool connection::refresh(const std::shared_ptr<request>& r) {
  dns::message& m = r->message;
  // A response (a client's acknowledgement of an event) is no request: process() drops it.
  if (m.qr || m.additionals.empty()) return false;
  auto* opt = m.additionals.front()->opt();
  if (opt == nullptr || opt->options.empty() || opt->options.front().id == 0) return false;
  dns::llq_option& asked = opt->options.front();
  const std::uint64_t id = asked.id;
  const auto open = std::find_if(llqs_.begin(), llqs_.end(),
                                 [id](const std::shared_ptr<request>& held) { return id_of(*held) == id; });
  m.additionals.resize(1);
  m.answers.clear();
  m.authorities.clear();
  m.qr = true;
  m.aa = true;
  m.ra = m.rd;
  m.rcode = dns::rcode_t::ok;
  asked.error = 0;
  asked.strings.clear();
  const auto now = std::chrono::steady_clock::now();
  if (open == llqs_.end()) {
    // Only the connection that set a query up may speak for it; a client whose connection
    // closed learns that its query has gone and sets it up again.
    KLOG_CAT(server::markers::wab, "llq % from %: no such query here", id, r->from);
    asked.error = llq_no_such_llq;
    asked.lease = 0;
  } else if (asked.opcode == llq_setup) {
    // The challenge response: the query goes on, and the client gets what stands now.
    const std::shared_ptr<request>& held = *open;
    KLOG_CAT(server::markers::wab, "llq % set up by %", id, r->from);
    asked.lease = held->lease;
    for (const auto& [ptr, loc] : held->standing) {
      m.answers.push_back(ptr);
      if (loc) m.additionals.push_back(loc);
    }
  } else if (asked.opcode == llq_refresh && asked.lease != 0) {
    const std::shared_ptr<request>& held = *open;
    held->lease = granted_lease(asked.lease);
    held->lease_end = now + std::chrono::seconds(held->lease);
    asked.lease = held->lease;
    // Later events name the lease as it now stands.
    if (auto* kept = held->message.additionals.empty() ? nullptr : held->message.additionals.front()->opt();
        kept != nullptr && !kept->options.empty()) {
      kept->options.front().lease = held->lease;
    }
    KLOG_CAT(server::markers::wab, "llq % refreshed for % s", id, held->lease);
    arm_lease_timer();
  } else if (asked.opcode == llq_refresh) {
    KLOG_CAT(server::markers::wab, "llq % cancelled by %", id, r->from);
    const std::shared_ptr<request> ended = *open;
    llqs_.erase(open);
    if (llqs_.empty()) holds_llq_ = false;
    arm_lease_timer();
  } else {
    asked.error = llq_format_error;
  }
  make_reply(r)(0);
  return true;
}

void connection::hold_llq(const std::shared_ptr<request>& r) {
  r->kept = true;
  ++kept_total;
  ++kept_by_address()[r->from.address];
  r->lease_end = std::chrono::steady_clock::now() + std::chrono::seconds(r->lease);
  llqs_.push_back(r);
  holds_llq_ = true;
  arm_lease_timer();
}

void connection::arm_lease_timer() {
  auto& loop = kavrone::runloop::shared();
  if (llqs_.empty()) {
    if (lease_timer_ != nullptr) loop.suspend(lease_timer_);
    return;
  }
  auto next = llqs_.front()->lease_end;
  for (const auto& held : llqs_) next = std::min(next, held->lease_end);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
  const auto timeout = static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0));
  if (lease_timer_ == nullptr) lease_timer_ = loop.create(timeout);
  if (lease_timer_ == nullptr) return;
  loop.schedule(lease_timer_, timeout, [this](kavrone::runloop::event*) { expire_llqs(); });
}

void connection::expire_llqs() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<request>> ended;
  std::erase_if(llqs_, [&](const std::shared_ptr<request>& held) {
    if (held->lease_end > now) return false;
    ended.push_back(held);
    return true;
  });
  // Releasing a request ends its rule-engine query.
  for (auto& held : ended) {
    KLOG_CAT(server::markers::wab, "llq % of % expired: not refreshed within % s", id_of(*held), held->from,
             held->lease);
    held.reset();
  }
  arm_lease_timer();
  if (llqs_.empty() && holds_llq_) {
    // Nothing holds the connection open any more: it is closed like any idle one.
    holds_llq_ = false;
    arm_idle_timer();
  }
}

void connection::close_llqs() {
  // Releasing a request ends its rule-engine query.
  for (auto& r : std::exchange(llqs_, {})) {
    KLOG_CAT(server::markers::wab, "llq was closed...cleaning up");
    r.reset();
  }
  holds_llq_ = false;
  if (lease_timer_ != nullptr) kavrone::runloop::shared().suspend(lease_timer_);
}

// Read once per process: the settings may come from a file, and every long-lived query asks.
std::uint64_t connection::llq_connection_limit() {
  static const std::uint64_t limit = olvane::settings::positive_number("OLVANE_DNS_LLQ_PER_CONNECTION", 64);
  return limit;
}
std::uint64_t connection::llq_process_limit() {
  static const std::uint64_t limit = olvane::settings::positive_number("OLVANE_DNS_LLQ_MAX", 10000);
  return limit;
}
std::uint64_t connection::llq_address_limit() {
  static const std::uint64_t limit = olvane::settings::positive_number("OLVANE_DNS_LLQ_PER_ADDRESS", 64);
  return limit;
}
std::size_t connection::llq_count_of(const kavrone::ip::address& client) {
  const auto& counts = kept_by_address();
  const auto at = counts.find(client);
  return at == counts.end() ? 0 : at->second;
}
std::uint32_t connection::granted_lease(std::uint32_t asked) {
  static const std::uint64_t minimum = olvane::settings::positive_number("OLVANE_DNS_LLQ_MIN_LEASE", 60);
  const std::uint64_t floor = std::min<std::uint64_t>(minimum, 0xFFFFFFFF);
  const std::uint64_t ceiling = std::max<std::uint64_t>(llq_max_lease, floor);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(asked, floor, ceiling));
}
std::uint64_t connection::new_subnet_rate() {
  return olvane::settings::positive_number("OLVANE_DNS_NEW_SUBNETS_PER_MINUTE", 10);
}

void connection::set_forward_lookup_zones(const std::vector<dns::dname>& zones) {
  KLOG_CAT(server::markers::wab, "setting up forward lookup zones...");
  auto& table = zone_table();
  table = built_in_zones();
  for (const auto& name : zones) table.push_back({name, true});
  // Kept answers name the zone they were given in.
  answer_cache::instance().clear();
  for (const auto& z : table) KLOG_CAT(server::markers::wab, "added %", z.name);
  KLOG_CAT(server::markers::wab, "setup forward lookup zones (ok)");
}

const std::vector<zone>& connection::zones() { return zone_table(); }

bool same_label(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // ASCII letters only (RFC 4343): other bytes compare exactly, whatever the locale.
    const auto lx = (x >= 'A' && x <= 'Z') ? x + 32 : x;
    const auto ly = (y >= 'A' && y <= 'Z') ? y + 32 : y;
    if (lx != ly) return false;
  }
  return true;
}

zone connection::to_zone(const dns::dname& name) {
  // Resolvers vary the letter case of what they ask (DNS 0x20), so zones match without it.
  for (const auto& z : zone_table()) {
    if (name.size() < z.name.size()) continue;
    const std::size_t offset = name.size() - z.name.size();
    bool match = true;
    for (std::size_t i = 0; match && i < z.name.size(); ++i) match = same_label(name[offset + i], z.name[i]);
    if (match) return z;
  }
  return {};
}

}  // namespace wab
