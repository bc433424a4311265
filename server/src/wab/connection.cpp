// The wide-area DNS-SD server's connections: reading requests from a listener's UDP socket
// or an accepted TCP socket, and sending each reply back over the same socket, once.

#include <algorithm>
#include <string>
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

}  // namespace

// Long-lived queries held by all connections.
static std::size_t kept_total = 0;

request::~request() {
  if (kept) --kept_total;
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
  // carries none of the client's additionals. The same on both transports.
  auto& additionals = r->message.additionals;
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
  kavrone::buffer bytes = r->answered_from ? answer_cache::wire(*r->answered_from, m) : dns::to_buffer(m, false);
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
  auto* opt = m.additionals.empty() ? nullptr : m.additionals.front()->opt();
  if (opt == nullptr || opt->options.empty() || opt->options.front().id == 0) return false;
  const std::uint64_t id = opt->options.front().id;
  const auto open = std::find_if(llqs_.begin(), llqs_.end(), [id](const std::shared_ptr<request>& held) {
    const auto* o = held->message.additionals.empty() ? nullptr : held->message.additionals.front()->opt();
    return o != nullptr && !o->options.empty() && o->options.front().id == id;
  });
  if (open == llqs_.end()) return false;
  // No lease is kept: rather than run a second query beside the first, the refresh ends it
  // and tells the client so (lease 0); a client that wants more sets the query up again.
  KLOG_CAT(server::markers::wab, "llq % refreshed: ended", id);
  const std::shared_ptr<request> ended = *open;
  llqs_.erase(open);
  if (llqs_.empty()) holds_llq_ = false;
  opt->options.front().lease = 0;
  opt->options.front().error = 0;
  m.additionals.resize(1);
  m.answers.clear();
  m.qr = true;
  m.aa = true;
  m.ra = m.rd;
  m.rcode = dns::rcode_t::ok;
  make_reply(r)(0);
  return true;
}

void connection::hold_llq(const std::shared_ptr<request>& r) {
  r->kept = true;
  ++kept_total;
  llqs_.push_back(r);
  holds_llq_ = true;
}

void connection::close_llqs() {
  // Releasing a request ends its rule-engine query.
  for (auto& r : std::exchange(llqs_, {})) {
    KLOG_CAT(server::markers::wab, "llq was closed...cleaning up");
    r.reset();
  }
  holds_llq_ = false;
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
