#include "libdns/resolver.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "kavrone/async.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/notification.h"
#include "kavrone/runloop.h"
#include "kavrone/tcp.h"
#include "kavrone/udp.h"
#include "libdns/log_categories.h"
#include "libdns/parser.h"
#include "libdns/stream.h"
#include "resolver_impl.h"

using kavrone::ip::endpoint;
using namespace dns;
namespace cat = dns::log_categories;

namespace {

constexpr const char* sleep_event = "process_sleep_event";

// Query ids come from the kernel's generator: an id that an off-path sender can predict
// is half of what it needs to forge a reply.
std::uint16_t draw_id() {
  for (;;) {
    std::uint16_t id = 0;
    const ssize_t n = ::getrandom(&id, sizeof id, 0);
    if (n == static_cast<ssize_t>(sizeof id) && id != 0) return id;
    if (n < 0 && errno != EINTR) KLOG_ERROR("getrandom failed (errno %)", errno);
  }
}

bool is_multicast(const kavrone::ip::address& a) noexcept {
  if (a.is_v4()) return (a.bytes()[0] & 0xF0) == 0xE0;
  return a.is_v6() && a.bytes()[0] == 0xFF;
}

// An empty message with 3842: what dns::recv hands over for a receive error or an empty
// datagram.
bool is_failure_message(const message& m) noexcept {
  return m.rcode == rcode_t::network_failure && m.id == 0 && m.questions.empty();
}

// The reply answers our question: same id, a response, the one question we asked.
bool answers(const message& query, const message& reply) {
  return reply.id == query.id && reply.qr && reply.questions.size() == 1 && !query.questions.empty() &&
         question_equal()(*reply.questions.front(), *query.questions.front());
}

std::string servers_text(const std::vector<resolver_impl::name_server>& list) {
  std::ostringstream os;
  for (const auto& s : list) os << s.endpoint.to_string() << "(" << s.rtt / 10 << ")\n";
  return os.str();
}

std::string endpoints_text(const std::vector<endpoint>& list) {
  std::ostringstream os;
  for (const auto& e : list) os << e.to_string() << "\n";
  return os.str();
}

}  // namespace

namespace dns {

std::string to_text(flags_t flags) {
  static const std::pair<flags_t, const char*> names[] = {
      {flags_t::cache_only, "cache_only"}, {flags_t::do_not_cache_negative, "do_not_cache_negative"},
      {flags_t::flush, "flush"},           {flags_t::multicast, "multicast"},
      {flags_t::nocache, "nocache"},       {flags_t::return_intermediates, "return_intermediates"},
      {flags_t::tcp, "tcp"},
  };
  std::string out;
  for (const auto& [bit, name] : names) {
    if (!has(flags, bit)) continue;
    out += out.empty() ? "{ " : ", ";
    out += name;
  }
  if (!out.empty()) out += " }";
  return out;
}

resolver& resolver::instance() {
  static resolver_impl* const the = new resolver_impl();  // never destroyed: queries may run at exit
  return *the;
}

std::shared_ptr<resolver> resolver::create(const std::vector<endpoint>& servers) {
  return std::make_shared<resolver_impl>(servers);
}

void recv(kavrone::ip::udp::socket& socket, recv_handler_t handler) {
  socket.set_recv_handler([handler = std::move(handler)](kavrone::error_t status, const endpoint& from,
                                                         kavrone::buffer bytes) {
    message m;
    if (status != kavrone::error_t::ok || bytes.size() == 0) {
      m.rcode = rcode_t::network_failure;
      handler(from, m);
      return;
    }
    KLOG_CAT(cat::resolver_udp, "read % bytes from %", bytes.size(), from.to_string());
    stream is(bytes.data(), static_cast<std::size_t>(bytes.size()), false);
    m = message(is);
    KLOG_CAT(cat::resolver_udp, "incoming message: %", m);
    handler(from, m);
  });
}

void recv(kavrone::ip::tcp::socket& socket, recv_handler_t handler) {
  auto framing = std::make_shared<parser>();
  const endpoint peer = socket.peer();
  framing->on_read = [handler, peer](message& m) {
    KLOG_CAT(cat::resolver_tcp, "incoming message: %", m);
    handler(peer, m);
  };
  socket.set_recv_handler([framing, handler, peer](kavrone::error_t status, kavrone::buffer& bytes) {
    // The handler may destroy the socket, and with it this closure: the parser must live
    // until it has finished the block.
    const auto keep = framing;
    if (status != kavrone::error_t::ok) {
      message m;
      m.rcode = rcode_t::network_failure;
      const auto h = handler;
      h(peer, m);
      return;
    }
    keep->process(bytes.data(), static_cast<std::size_t>(bytes.size()));
  });
}

}  // namespace dns

// ---- the query state ---------------------------------------------------------------------

struct resolver_impl::qstate {
  key_t id = 0;
  std::uint64_t serial = 0;
  message m;
  flags_t flags = flags_t::none;
  kavrone::ip::tcp::socket tcp;
  kavrone::ip::udp::socket udp;
  std::int64_t created = 0;
  on_reply_t on_reply;
  // The servers this query rotates over (one address family, best estimate first) and
  // when each was last sent an attempt (0: never).
  std::vector<endpoint> servers;
  std::vector<std::int64_t> sent_at;
  std::size_t next_server = 0;
  bool multicast = false;
  // The server whose reply completed the query, and its round trip.
  bool answered = false;
  endpoint answered_by;
  std::int64_t answered_rtt = 0;
  endpoint tcp_server;
  std::int64_t tcp_started = 0;
  // The last TCP attempt ran out of time (rather than failing to connect).
  bool tcp_timed_out = false;
  std::shared_ptr<kavrone::async_retry_with_timeout> retry;

  qstate() = default;
  qstate(const qstate&) = delete;
  qstate& operator=(const qstate&) = delete;
  ~qstate() {
    KLOG_CAT(cat::resolver, "destroying qstate id %", id);
    if (retry) retry->abort();
    if (tcp.is_open()) tcp.close();
  }

  std::string text() const {
    std::ostringstream os;
    os << "qstate " << id;
    if (!m.questions.empty()) {
      os << ", [" << m.questions.front()->name.to_string() << ", " << type_name(m.questions.front()->type) << "]";
    }
    if (flags != flags_t::none) os << ", " << to_text(flags);
    return os.str();
  }
  std::string name() const { return m.questions.empty() ? "" : m.questions.front()->name.to_string(); }
  const char* type() const { return m.questions.empty() ? "" : type_name(m.questions.front()->type); }
};

// ---- construction ------------------------------------------------------------------------

resolver_impl::resolver_impl() : use_system_name_servers(true), alive_(std::make_shared<resolver_impl*>(this)) {
  subscribe_sleep_event();
}

resolver_impl::resolver_impl(const std::vector<endpoint>& servers)
    : use_system_name_servers(false), alive_(std::make_shared<resolver_impl*>(this)) {
  for (const auto& e : servers) m_name_servers.push_back({e, 0, initial_rtt});
  subscribe_sleep_event();
}

resolver_impl::~resolver_impl() {
  alive_.reset();
  m_sleep_subscription.reset();
  cancel_all(false);
}

void resolver_impl::subscribe_sleep_event() {
  std::weak_ptr<resolver_impl*> weak = alive_;
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), 0, sleep_event,
      [weak](const kavrone::any&) {
        const auto alive = weak.lock();
        if (!alive) return false;
        KLOG_CAT(cat::resolver, "resolver_impl sleep_event handler called");
        (*alive)->reset();
        return true;
      },
      [this](kavrone::scoped_operation op) { m_sleep_subscription = std::move(op); });
}

// ---- configuration -----------------------------------------------------------------------

void resolver_impl::query(const dname& name, type_t type, std::uint16_t klass, flags_t flags, reply_t reply) {
  flags |= flags_t::do_not_cache_negative;
  // The cache's own query path comes with its reply absorption; until then a question
  // that may not reach the network finds nothing, and every other one is forwarded.
  if (has(flags, flags_t::cache_only)) {
    reply(rcode_t::ok, records_t{}, true);
    return;
  }
  query_internal(name, type, klass, flags,
                 [reply = std::move(reply)](const message& m) { reply(m.rcode, m.answers, false); });
}

void resolver_impl::set_name_servers(const std::vector<endpoint>& servers) {
  m_name_servers.clear();
  for (const auto& e : servers) m_name_servers.push_back({e, 0, initial_rtt});
  use_system_name_servers = false;
  m_cache.clear();
}

void resolver_impl::reset() {
  cancel_all(true);
  m_cache.clear();
}

void resolver_impl::refresh_name_servers(const std::vector<endpoint>& servers) {
  bool changed = servers.size() != m_name_servers.size();
  for (std::size_t i = 0; !changed && i < servers.size(); ++i) changed = server_entry(servers[i]) == nullptr;
  if (!changed) {
    KLOG_CAT(cat::resolver_query, "name server list did not change");
    return;
  }
  KLOG_CAT(cat::resolver_query, "name server list changed");
  KLOG_CAT(cat::resolver_query, "name server list: %", servers_text(m_name_servers));
  KLOG_CAT(cat::resolver_query, "endpoint list: %", endpoints_text(servers));
  m_name_servers.clear();
  for (const auto& e : servers) m_name_servers.push_back({e, 0, initial_rtt});
}

resolver_impl::name_server* resolver_impl::server_entry(const endpoint& e) {
  for (auto& s : m_name_servers) {
    if (s.endpoint == e) return &s;
  }
  return nullptr;
}

// ---- the query path ----------------------------------------------------------------------

resolver_impl::qstate* resolver_impl::find(key_t id, std::uint64_t serial) {
  const auto it = m_questions.find(id);
  return it != m_questions.end() && it->second->serial == serial ? it->second.get() : nullptr;
}

void resolver_impl::erase(key_t id, std::uint64_t serial) {
  const auto it = m_questions.find(id);
  if (it == m_questions.end() || it->second->serial != serial) return;
  // Out of the map first: the destructor may close sockets whose handlers look it up.
  auto q = std::move(it->second);
  m_questions.erase(it);
}

void resolver_impl::query_internal(const dname& name, type_t type, std::uint16_t klass, flags_t flags,
                                   on_reply_t on_reply) {
  KLOG_CAT(cat::resolver_query, "query_internal % %", name.to_string(), type_name(type));
  if (!use_system_name_servers) {
    really_query(name, type, klass, flags, std::move(on_reply));
    return;
  }
  std::weak_ptr<resolver_impl*> weak = alive_;
  kavrone::machine::self().get_name_servers(
      [weak, name, type, klass, flags, on_reply = std::move(on_reply)](const std::vector<endpoint>& servers,
                                                                       const std::vector<std::string>&) {
        const auto alive = weak.lock();
        if (!alive) return;
        resolver_impl* self = *alive;
        if (self->use_system_name_servers) self->refresh_name_servers(servers);
        self->really_query(name, type, klass, flags, on_reply);
      });
}

void resolver_impl::really_query(const dname& name, type_t type, std::uint16_t klass, flags_t flags,
                                 on_reply_t on_reply) {
  message m;
  m.rd = true;
  m.questions.push_back(std::make_shared<question>(name, type, klass));
  if (m_questions.size() >= max_pending_) {
    KLOG_ERROR("% queries pending, refusing % %", m_questions.size(), name.to_string(), type_name(type));
    m.rcode = rcode_t::server_failure;
    on_reply(m);
    return;
  }
  if (m_name_servers.empty()) {
    ::kavrone::log::check_failed(__FILE__, __PRETTY_FUNCTION__, __LINE__, "m_name_servers.size() > 0");
    m.rcode = rcode_t::server_failure;
    on_reply(m);
    return;
  }

  auto q = std::make_unique<qstate>();
  key_t id = draw_id();
  while (m_questions.count(id) != 0) id = draw_id();
  m.id = id;
  q->id = id;
  q->serial = ++next_serial_;
  q->m = std::move(m);
  q->flags = flags;
  q->created = now_ticks();
  q->on_reply = std::move(on_reply);

  // Servers that have come out of their hold-down go back in, behind every server with a
  // better estimate; those still held down sort last.
  const std::int64_t now = q->created;
  for (auto& s : m_name_servers) {
    if (s.rtt == unreachable_rtt && s.retry_after < now) s.rtt = revived_rtt;
  }
  std::stable_sort(m_name_servers.begin(), m_name_servers.end(),
                   [](const name_server& a, const name_server& b) { return a.rtt < b.rtt; });
  // One socket per query, bound in the family of the best server; the attempts rotate over
  // the servers of that family.
  const auto family = m_name_servers.front().endpoint.address.type();
  for (const auto& s : m_name_servers) {
    if (s.endpoint.address.type() == family) q->servers.push_back(s.endpoint);
  }
  q->sent_at.assign(q->servers.size(), 0);
  q->multicast = q->servers.size() == 1 && is_multicast(q->servers.front().address);

  qstate& state = *q;
  const std::uint64_t serial = state.serial;
  m_questions.emplace(id, std::move(q));
  KLOG_CAT(cat::resolver_query, "create query %, %, qstate: %", name.to_string(), type_name(type), state.text());

  if (has(flags, flags_t::tcp)) {
    // Asked for TCP from the start: no datagram is sent.
    create_tcp_retry(state);
    really_really_query(state);
    return;
  }
  create_udp_retry(state);
  // The reply handler may destroy this resolver (a shared one), so later messages of the
  // same read find it gone rather than dangling.
  dns::recv(state.udp, [weak = std::weak_ptr<resolver_impl*>(alive_), id, serial](const endpoint& sender,
                                                                               message& reply) {
    if (const auto alive = weak.lock()) (*alive)->on_udp_message(id, serial, sender, reply);
  });
  const auto& wildcard = family == kavrone::ip::address::type_t::v6 ? kavrone::ip::address::v6_any()
                                                                    : kavrone::ip::address::v4_any();
  state.udp.bind(endpoint(wildcard, 0), [this, id, serial](kavrone::error_t status) {
    qstate* bound = find(id, serial);
    if (!bound) return;
    if (status != kavrone::error_t::ok) {
      KLOG_ERROR("msg %: udp bind failed (%)", id, static_cast<int>(status));
      message failed = bound->m;
      failed.rcode = rcode_t::network_failure;
      auto reply = std::move(bound->on_reply);
      erase(id, serial);
      reply(failed);
      return;
    }
    really_really_query(*bound);
  });
}

void resolver_impl::really_really_query(qstate& q) {
  KLOG_CAT(cat::resolver_query, "m_name_servers size %, endpoints: %", m_name_servers.size(),
           servers_text(m_name_servers));
  const auto retry = q.retry;
  retry->start();
}

void resolver_impl::create_udp_retry(qstate& q) {
  KLOG_CAT(cat::resolver_udp, "creating udp retry for query % % %", q.id, q.name(), q.type());
  const key_t id = q.id;
  const std::uint64_t serial = q.serial;
  auto policy = std::make_shared<kavrone::count_limited_exponential_backoff_scheduler>(
      schedule_.udp_initial_ms, schedule_.udp_doubling_cap, schedule_.udp_attempts);
  q.retry = std::make_shared<kavrone::async_retry_with_timeout>(
      policy,
      [this, id, serial](std::shared_ptr<kavrone::async_retry_with_timeout> r) {
        qstate* s = find(id, serial);
        if (!s) {
          KLOG_WARNING("qstate for query id % not found in questions", id);
          return;
        }
        KLOG_CAT(cat::resolver_udp, "udp retry attempt % for query % % %", r->counter()->count(), id, s->name(),
                 s->type());
        udp_send(*s);
      },
      [this, id, serial](std::shared_ptr<kavrone::async_retry_with_timeout> r) {
        qstate* s = find(id, serial);
        if (!s) {
          KLOG_WARNING("qstate for query id % not found in questions", id);
          return;
        }
        KLOG_CAT(cat::resolver_udp, "udp retry time out % for query % % %", r->counter()->count(), id, s->name(),
                 s->type());
      },
      [this, id, serial](std::shared_ptr<kavrone::async_retry_with_timeout> r) {
        qstate* s = find(id, serial);
        if (!s) {
          KLOG_WARNING("qstate for query id % not found in questions", id);
          return;
        }
        KLOG_CAT(cat::resolver_udp, "udp retry failure % for query % % %", r->counter()->count(), id, s->name(),
                 s->type());
        s->m.rcode = rcode_t::timed_out;
        s->m.qr = true;
        complete(id, serial, s->m);
      });
}

void resolver_impl::create_tcp_retry(qstate& q) {
  KLOG_CAT(cat::resolver_tcp, "creating tcp retry for query % % %", q.id, q.name(), q.type());
  const key_t id = q.id;
  const std::uint64_t serial = q.serial;
  auto policy = std::make_shared<kavrone::count_limited_fixed_interval_scheduler>(schedule_.tcp_interval_ms,
                                                                                  schedule_.tcp_attempts);
  q.retry = std::make_shared<kavrone::async_retry_with_timeout>(
      policy,
      [this, id, serial](std::shared_ptr<kavrone::async_retry_with_timeout> r) {
        qstate* s = find(id, serial);
        if (!s) {
          KLOG_WARNING("qstate for query id % not found in questions", id);
          return;
        }
        KLOG_CAT(cat::resolver_tcp, "tcp retry attempt % for query % % %", r->counter()->count(), id, s->name(),
                 s->type());
        tcp_send(*s);
      },
      [this, id, serial](std::shared_ptr<kavrone::async_retry_with_timeout> r) {
        qstate* s = find(id, serial);
        if (!s) {
          KLOG_WARNING("qstate for query id % not found in questions", id);
          return;
        }
        KLOG_CAT(cat::resolver_tcp, "tcp connect attempt time out % for query % % %", r->counter()->count(), id,
                 s->name(), s->type());
        s->tcp_timed_out = true;
        s->tcp.close();
      },
      [this, id, serial](std::shared_ptr<kavrone::async_retry_with_timeout> r) {
        qstate* s = find(id, serial);
        if (!s) {
          KLOG_WARNING("qstate for query id % not found in questions", id);
          return;
        }
        KLOG_CAT(cat::resolver_tcp, "tcp connect failure % for query % % %", r->counter()->count(), id, s->name(),
                 s->type());
        // A server that took the connection and never answered has timed out; one that
        // could not be reached is a network failure.
        s->m.rcode = s->tcp_timed_out ? rcode_t::timed_out : rcode_t::network_failure;
        s->m.qr = true;
        complete(id, serial, s->m);
      });
}

void resolver_impl::udp_send(qstate& q) {
  const std::size_t index = q.next_server++ % q.servers.size();
  const endpoint destination = q.servers[index];
  q.sent_at[index] = now_ticks();
  const key_t id = q.id;
  const std::uint64_t serial = q.serial;
  const std::uint32_t attempt = q.retry->counter()->count();
  q.udp.send(dns::to_buffer(q.m, false), destination,
             [weak = std::weak_ptr<resolver_impl*>(alive_), id, serial, attempt](kavrone::error_t status) {
               if (status == kavrone::error_t::ok) return;
               // Not inside the send's completion: failing the attempt starts the next one.
               kavrone::runloop::shared().dispatch([weak, id, serial, attempt, status] {
                 const auto alive = weak.lock();
                 if (!alive) return;
                 qstate* s = (*alive)->find(id, serial);
                 if (!s) {
                   KLOG_WARNING("qstate for query id % not found in questions", id);
                   return;
                 }
                 KLOG_ERROR("msg %: udp send error %", id, static_cast<int>(status));
                 KLOG_CAT(cat::resolver_udp, "udp attempt % failed for % % %", attempt, id, s->name(), s->type());
                 const auto retry = s->retry;
                 if (!has(s->flags, flags_t::tcp) && !retry->is_stale(attempt)) retry->failed();
               });
             });
}

void resolver_impl::on_udp_message(key_t id, std::uint64_t serial, const endpoint& sender, message& reply) {
  qstate* q = find(id, serial);
  if (!q) {
    KLOG_WARNING("qstate for query id % not found in questions", id);
    return;
  }
  // Only a server this query went to may answer it; a group's members answer from their
  // own addresses.
  std::size_t index = q->servers.size();
  for (std::size_t i = 0; i < q->servers.size(); ++i) {
    if (q->sent_at[i] != 0 && (q->multicast || q->servers[i] == sender)) index = i;
  }
  if (index == q->servers.size()) {
    KLOG_CAT(cat::resolver_udp, "msg %: ignoring a datagram from %, not a server of this query", id,
             sender.to_string());
    return;
  }
  const auto retry = q->retry;
  const bool udp_running = !has(q->flags, flags_t::tcp) && retry->status() == kavrone::async_repeater::status_t::in_progress;
  if (is_failure_message(reply) || (reply.rcode == rcode_t::format_error && answers(q->m, reply))) {
    // A receive error, an empty datagram or a reply that does not decode: that attempt
    // failed, and the next one starts at once.
    KLOG_CAT(cat::resolver_udp, "msg %: unusable reply from %, rcode %", id, sender.to_string(), reply.rcode);
    if (udp_running) retry->failed();
    return;
  }
  if (!answers(q->m, reply)) {
    KLOG_CAT(cat::resolver_udp, "msg %: ignoring a reply from % with id % that does not answer the query", id,
             sender.to_string(), reply.id);
    return;
  }
  KLOG_CAT(cat::resolver_udp, "udp attempt % succeeded for % % %", retry->counter()->count(), id, q->name(),
           q->type());
  retry->succeeded();
  q->answered = true;
  q->answered_by = q->servers[index];
  q->answered_rtt = now_ticks() - q->sent_at[index];
  if (reply.tc) {
    KLOG_CAT(cat::resolver_udp, "udp attempt % truncation for % % %", retry->counter()->count(), id, q->name(),
             q->type());
    q->flags |= flags_t::tcp;
    q->tcp_server = q->servers[index];
    create_tcp_retry(*q);
    const auto tcp_retry = q->retry;
    tcp_retry->start();
    return;
  }
  complete(id, serial, reply);
}

void resolver_impl::tcp_send(qstate& q) {
  const key_t id = q.id;
  const std::uint64_t serial = q.serial;
  if (m_name_servers.empty()) {
    ::kavrone::log::check_failed(__FILE__, __PRETTY_FUNCTION__, __LINE__, "m_name_servers.size() > 0");
    q.m.rcode = rcode_t::server_failure;
    complete(id, serial, q.m);
    return;
  }
  const std::uint32_t attempt = q.retry->counter()->count();
  if (!q.answered) {
    // Started over TCP: the attempts rotate like datagrams do.
    const std::size_t index = q.next_server++ % q.servers.size();
    q.tcp_server = q.servers[index];
    q.sent_at[index] = now_ticks();
  }
  q.tcp_timed_out = false;
  q.tcp_started = now_ticks();
  const endpoint destination = q.tcp_server;
  KLOG_CAT(cat::resolver_tcp, "about to connect to %", destination.to_string());
  q.tcp.connect(destination, [this, id, serial, attempt, destination](kavrone::error_t status) {
    KLOG_CAT(cat::resolver_tcp, "connect reply: %", static_cast<int>(status));
    qstate* s = find(id, serial);
    if (!s) {
      KLOG_WARNING("qstate for query id % not found in questions", id);
      return;
    }
    const auto retry = s->retry;
    if (retry->is_aborted()) {
      KLOG_CAT(cat::resolver_tcp, "retry abort state detected");
      return;
    }
    if (retry->is_stale(attempt)) {
      KLOG_CAT(cat::resolver, "msg %: stale connect handler, discarding", id);
      return;
    }
    if (status != kavrone::error_t::ok) {
      KLOG_ERROR("error connecting tcp socket %, (%)", destination.to_string(), static_cast<int>(status));
      KLOG_CAT(cat::resolver_tcp, "tcp attempt % failed for % % %", attempt, id, s->name(), s->type());
      retry->failed();
      return;
    }
    // The attempt's timer keeps running until the answer is in: a server that takes the
    // connection and never answers must not hold the query for ever.
    dns::recv(s->tcp, [weak = std::weak_ptr<resolver_impl*>(alive_), id, serial](const endpoint&, message& reply) {
      if (const auto alive = weak.lock()) (*alive)->on_tcp_message(id, serial, reply);
    });
    s->tcp.send(dns::to_buffer(s->m, true), [this, id, serial](kavrone::error_t sent) {
      if (sent == kavrone::error_t::ok) return;
      qstate* t = find(id, serial);
      if (!t) {
        KLOG_WARNING("qstate for query id % not found in questions", id);
        return;
      }
      KLOG_ERROR("error tcp send (%)", static_cast<int>(sent));
      t->m.rcode = rcode_t::network_failure;
      complete(id, serial, t->m);
    });
  });
}

void resolver_impl::on_tcp_message(key_t id, std::uint64_t serial, message& reply) {
  qstate* q = find(id, serial);
  if (!q) {
    KLOG_WARNING("qstate for query id % not found in questions", id);
    return;
  }
  const auto retry = q->retry;
  const std::uint32_t attempt = retry->counter()->count();
  const bool usable = answers(q->m, reply) && reply.rcode != rcode_t::format_error;
  if (!usable) {
    if (!is_failure_message(reply) && reply.rcode != rcode_t::format_error) {
      KLOG_CAT(cat::resolver_tcp, "msg %: ignoring a reply with id % that does not answer the query", id, reply.id);
      return;
    }
    // The connection ended or carried something that does not decode: the attempt failed.
    // Not from inside the socket's own handler, since the next attempt reconnects it.
    KLOG_CAT(cat::resolver_tcp, "msg %: unusable tcp reply, rcode %", id, reply.rcode);
    kavrone::runloop::shared().dispatch([weak = std::weak_ptr<resolver_impl*>(alive_), id, serial, attempt] {
      const auto alive = weak.lock();
      if (!alive) return;
      qstate* s = (*alive)->find(id, serial);
      if (!s) return;
      const auto r = s->retry;
      if (r->is_stale(attempt)) return;
      s->tcp.close();
      r->failed();
    });
    return;
  }
  KLOG_CAT(cat::resolver_tcp, "msg %: response received, sending reply", id);
  retry->succeeded();
  q->answered = true;
  q->answered_by = q->tcp_server;
  q->answered_rtt = now_ticks() - q->tcp_started;
  complete(id, serial, reply);
}

void resolver_impl::complete(key_t id, std::uint64_t serial, const message& m) {
  qstate* q = find(id, serial);
  if (!q) return;
  const std::int64_t now = now_ticks();
  if (m.rcode == rcode_t::timed_out) {
    KLOG_CAT(cat::resolver, "query timed out, dname %, type %", q->name(), q->type());
    // Every server this query tried stayed silent: hold them all down.
    for (std::size_t i = 0; i < q->servers.size(); ++i) {
      if (q->sent_at[i] == 0) continue;
      if (name_server* s = server_entry(q->servers[i])) {
        s->retry_after = now + hold_down;
        s->rtt = unreachable_rtt;
      }
    }
  } else if (q->answered) {
    if (name_server* s = server_entry(q->answered_by)) s->rtt = q->answered_rtt;
  }
  // The reply may be the query's own message, which erasure destroys; and the caller's
  // reply may reset the resolver, which erases the query under us.
  const message out = m;
  auto reply = std::move(q->on_reply);
  erase(id, serial);
  if (reply) reply(out);
}

void resolver_impl::cancel(key_t id) {
  KLOG_CAT(cat::resolver_query, "canceling query id %", id);
  const auto it = m_questions.find(id);
  if (it == m_questions.end()) {
    KLOG_CAT(cat::resolver_query, "query id % not found in questions", id);
    return;
  }
  erase(id, it->second->serial);
}

void resolver_impl::cancel_all(bool complete_them) {
  KLOG_CAT(cat::resolver_subscribe, "cancelling % pending queries", m_questions.size());
  auto taken = std::move(m_questions);
  m_questions.clear();
  std::vector<std::pair<on_reply_t, message>> replies;
  for (auto& [id, q] : taken) {
    if (!complete_them || !q->on_reply) continue;
    message failed = q->m;
    failed.rcode = rcode_t::network_failure;
    failed.qr = true;
    replies.emplace_back(std::move(q->on_reply), std::move(failed));
  }
  taken.clear();
  // After the map is settled: a reply may start new queries.
  for (auto& [reply, m] : replies) reply(m);
}

void resolver_impl::get_addresses(const dname& name, addresses_callback callback) {
  // Cached A, then cached AAAA; when neither gives anything, A from the network, then AAAA.
  query(name, type_t::a, class_in, flags_t::cache_only,
        [this, name, callback](rcode_t code, const records_t& records, bool) {
          records_t found;
          if (code == rcode_t::ok) {
            for (const auto& r : records) {
              if (r->type == type_t::a) found.push_back(r);
            }
          }
          query(name, type_t::aaaa, class_in, flags_t::cache_only,
                [this, name, callback, found](rcode_t code6, const records_t& records6, bool) mutable {
                  if (code6 == rcode_t::ok) {
                    for (const auto& r : records6) {
                      if (r->type == type_t::aaaa) found.push_back(r);
                    }
                  }
                  if (!found.empty()) {
                    callback(rcode_t::ok, found);
                    return;
                  }
                  query(name, type_t::a, class_in, flags_t::none,
                        [this, name, callback](rcode_t code4, const records_t& records4, bool) {
                          records_t a;
                          if (code4 == rcode_t::ok) {
                            for (const auto& r : records4) {
                              if (r->type == type_t::a) a.push_back(r);
                            }
                          }
                          if (!a.empty()) {
                            callback(rcode_t::ok, a);
                            return;
                          }
                          query(name, type_t::aaaa, class_in, flags_t::none,
                                [callback](rcode_t last, const records_t& records_last, bool) {
                                  records_t aaaa;
                                  if (last == rcode_t::ok) {
                                    for (const auto& r : records_last) {
                                      if (r->type == type_t::aaaa) aaaa.push_back(r);
                                    }
                                  }
                                  callback(last, aaaa);
                                });
                        });
                });
        });
}
