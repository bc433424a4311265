/*
 * Resolves DNS queries over UDP and TCP and keeps long-lived subscriptions on top of them. A query
 * passes through the cache; one that goes to the network gets a qstate in m_questions, a retry
 * object sends it to the servers in turn, and complete() ends it and updates their round-trip
 * estimates. A subscription runs SOA, SRV and address lookups, then holds a TCP query open whose
 * pushes reach the callback. Callbacks may erase queries or destroy the resolver, so handlers look
 * queries up again by id and serial, and many hold alive_ weakly.
 */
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
  // Zero is refused because it means absence elsewhere: a subscription's query_id of 0 stands for
  // no query, and is_failure_message looks for id 0. An interrupted call is repeated without a log
  // entry.
  for (;;) {
    std::uint16_t id = 0;
    const ssize_t n = ::getrandom(&id, sizeof id, 0);
    if (n == static_cast<ssize_t>(sizeof id) && id != 0) return id;
    if (n < 0 && errno != EINTR) KLOG_ERROR("getrandom failed (errno %)", errno);
  }
}

bool is_multicast(const kavrone::ip::address& a) noexcept {
  // IPv4 groups have 1110 as their top four bits, so first bytes from 224 to 239 match: 239 is
  // 0xEF, and masked it gives 0xE0. IPv6 groups start with 0xFF.
  if (a.is_v4()) return (a.bytes()[0] & 0xF0) == 0xE0;
  return a.is_v6() && a.bytes()[0] == 0xFF;
}

// An empty message with 3842: what dns::recv hands over for a receive error or an empty
// datagram.
bool is_failure_message(const message& m) noexcept {
  // Id 0 and the empty question list separate a local failure from a server's reply that happens
  // to carry the same rcode, since draw_id gives no query the id 0.
  return m.rcode == rcode_t::network_failure && m.id == 0 && m.questions.empty();
}

// The reply answers our question: same id, a response, the one question we asked.
bool answers(const message& query, const message& reply) {
  // The size and emptiness checks come before front() is dereferenced, so a reply without
  // questions is just not a match.
  return reply.id == query.id && reply.qr && reply.questions.size() == 1 && !query.questions.empty() &&
         question_equal()(*reply.questions.front(), *query.questions.front());
}

std::string servers_text(const std::vector<resolver_impl::name_server>& list) {
  std::ostringstream os;
  // Ticks are 100 ns, so dividing by 10 prints microseconds: an rtt of 250000 shows as 25000.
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

// Names follow the table's order: tcp combined with nocache gives "{ nocache, tcp }". No flags
// give an empty string, without braces.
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

// The base class offers no subscriptions: the callback hears server_failure before this returns
// null, so a caller must be ready for it to run inside the call. resolver_impl has a working
// version.
std::shared_ptr<void> resolver::subscribe(const dname&, type_t, std::uint16_t, const std::vector<std::string>&,
                                          subscriber_t callback) {
  callback(rcode_t::server_failure, false, records_t{});
  return nullptr;
}

void resolver::to_soa(const dname&, soa_reply_t callback) {
  callback(rcode_t::server_failure, dname(), kavrone::ip::address::v4_any(), dname());
}

std::shared_ptr<resolver> resolver::create(const std::vector<endpoint>& servers) {
  return std::make_shared<resolver_impl>(servers);
}

// Turns a receive error or an empty datagram into a message that carries just network_failure, so
// the handler has one entry point for data and for failure.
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
  // The parser keeps partial messages between blocks, so the receive closure shares ownership of
  // it. on_read captures the handler and the peer but not the parser; capturing the parser as well
  // would form a cycle that is never freed.
  auto framing = std::make_shared<parser>();
  // Read once here and reported with each message, so the socket has to be connected before recv
  // is called.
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
      // Copied to the stack because the call may destroy the closure that holds handler.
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
  // Identifies the query together with serial. Ids are drawn at random and can come up again, so a
  // late callback that kept just the id could reach a newer query with the same number.
  key_t id = 0;
  std::uint64_t serial = 0;
  // Sent to the server, and also the basis for failure replies, which reuse it with a different
  // rcode.
  message m;
  // The tcp bit also records that a query has moved from UDP to TCP; the UDP failure paths test it
  // so that they do not fail the TCP retry.
  flags_t flags = flags_t::none;
  kavrone::ip::tcp::socket tcp;
  kavrone::ip::udp::socket udp;
  std::int64_t created = 0;
  // Moved out when an ordinary query completes. A long-lived query copies it for each call, since
  // later pushes need it again.
  on_reply_t on_reply;
  // The servers this query rotates over (one address family, best estimate first) and
  // when each was last sent an attempt (0: never).
  std::vector<endpoint> servers;
  // Parallel to servers, index for index. A non-zero entry also marks a server as one whose
  // datagrams are accepted.
  std::vector<std::int64_t> sent_at;
  // Grows with each attempt and is reduced modulo the number of servers where it is used.
  std::size_t next_server = 0;
  bool multicast = false;
  // The server whose reply completed the query, and its round trip.
  bool answered = false;
  endpoint answered_by;
  std::int64_t answered_rtt = 0;
  // Set to the server whose UDP reply was truncated, to the next in rotation when the query starts
  // over TCP, or to the one endpoint of a long-lived query.
  endpoint tcp_server;
  std::int64_t tcp_started = 0;
  // The last TCP attempt ran out of time (rather than failing to connect).
  bool tcp_timed_out = false;
  // A long-lived query: its server, and whether its setup was answered (later messages on
  // the connection are pushes).
  bool llq = false;
  bool established = false;
  std::size_t llq_strings = 0;  // the subscriber's own strings, before the subnet entry
  // Replaced when the query moves to TCP. Several callers copy the pointer before they use it,
  // because a call on the retry may end this query state and with it the member.
  std::shared_ptr<kavrone::async_retry_with_timeout> retry;

  qstate() = default;
  qstate(const qstate&) = delete;
  qstate& operator=(const qstate&) = delete;
  // Stops the retry before closing the connection, so that no timer starts another attempt for a
  // query that is being destroyed.
  ~qstate() {
    KLOG_CAT(cat::resolver, "destroying qstate id %", id);
    if (retry) retry->abort();
    if (tcp.is_open()) tcp.close();
  }

  std::string text() const {
    std::ostringstream os;
    os << "qstate " << id;
    if (llq) os << ", LLQ";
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

// Uses the given list. The servers start with equal estimates and no hold-down, so the stable sort
// in really_query keeps the given order until round trips have been measured.
resolver_impl::resolver_impl(const std::vector<endpoint>& servers)
    : use_system_name_servers(false), alive_(std::make_shared<resolver_impl*>(this)) {
  for (const auto& e : servers) m_name_servers.push_back({e, 0, initial_rtt});
  subscribe_sleep_event();
}

// alive_ goes first, so callbacks that lock it during the teardown see the resolver as gone;
// cancel_all(false) then drops the pending queries without calling their reply handlers.
resolver_impl::~resolver_impl() {
  alive_.reset();
  m_sleep_subscription.reset();
  cancel_all(false);
}

void resolver_impl::subscribe_sleep_event() {
  // The sleep event leads to reset(), which fails the pending queries and empties the cache. The
  // handler holds a weak reference because it may still be called after the resolver is gone.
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
  // Added to each query made through here, whatever the caller asked for. The cache comes before
  // any network traffic and receives this resolver along with the question.
  flags |= flags_t::do_not_cache_negative;
  m_cache.query(*this, name, type, klass, flags, std::move(reply));
}

// Switches from the system's list to this one. Cached answers are dropped because they may have
// come from other servers; queries already running keep their own copy of the old list.
void resolver_impl::set_name_servers(const std::vector<endpoint>& servers) {
  m_name_servers.clear();
  for (const auto& e : servers) m_name_servers.push_back({e, 0, initial_rtt});
  use_system_name_servers = false;
  m_cache.clear();
}

void resolver_impl::reset() {
  // The replies run before the cache is cleared, so whatever they cause to be stored by then goes
  // as well.
  cancel_all(true);
  m_cache.clear();
}

void resolver_impl::refresh_name_servers(const std::vector<endpoint>& servers) {
  // Compares without regard to order, because really_query re-sorts m_name_servers by estimate. An
  // unchanged list is left alone, which preserves measured round trips and hold-downs; a changed
  // one starts again from initial_rtt.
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

// The pointer goes into m_name_servers, so it must not be kept across a sort or refill of that
// vector. Null means that the endpoint is not in the list.
resolver_impl::name_server* resolver_impl::server_entry(const endpoint& e) {
  for (auto& s : m_name_servers) {
    if (s.endpoint == e) return &s;
  }
  return nullptr;
}

// ---- the query path ----------------------------------------------------------------------

resolver_impl::qstate* resolver_impl::find(key_t id, std::uint64_t serial) {
  // A query with the same id but another serial is a different, later one and counts as not found.
  const auto it = m_questions.find(id);
  return it != m_questions.end() && it->second->serial == serial ? it->second.get() : nullptr;
}

void resolver_impl::erase(key_t id, std::uint64_t serial) {
  const auto it = m_questions.find(id);
  // Does nothing when the query is already gone, so callers need not check first.
  if (it == m_questions.end() || it->second->serial != serial) return;
  // Out of the map first: the destructor may close sockets whose handlers look it up.
  auto q = std::move(it->second);
  m_questions.erase(it);
}

void resolver_impl::query_internal(const dname& name, type_t type, std::uint16_t klass, flags_t flags,
                                   on_reply_t on_reply) {
  KLOG_CAT(cat::resolver_query, "query_internal % %", name.to_string(), type_name(type));
  // With a fixed list the query goes out directly; otherwise it waits until the system's current
  // list has been fetched.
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
        // set_name_servers may have been called while the list was being fetched; its servers then
        // take precedence over the system's.
        if (self->use_system_name_servers) self->refresh_name_servers(servers);
        self->really_query(name, type, klass, flags, on_reply);
      });
}

void resolver_impl::really_query(const dname& name, type_t type, std::uint16_t klass, flags_t flags,
                                 on_reply_t on_reply) {
  message m;
  m.rd = true;
  m.questions.push_back(std::make_shared<question>(name, type, klass));
  // This refusal and the next one call on_reply before the function returns and register no query,
  // so a caller must be ready for its handler to run at once.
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
  // Drawn again until no pending query uses it, since m_questions is keyed by id.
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
  // Runs before the sort, so a server whose retry_after has passed is ranked by revived_rtt in
  // this very query.
  for (auto& s : m_name_servers) {
    if (s.rtt == unreachable_rtt && s.retry_after < now) s.rtt = revived_rtt;
  }
  std::stable_sort(m_name_servers.begin(), m_name_servers.end(),
                   [](const name_server& a, const name_server& b) { return a.rtt < b.rtt; });
  // One socket per query, bound in the family of the best server; the attempts rotate over
  // the servers of that family.
  const auto family = m_name_servers.front().endpoint.address.type();
  // With an IPv4 server in front, IPv6 servers are left out of this query altogether, even if the
  // IPv4 attempts all fail.
  for (const auto& s : m_name_servers) {
    if (s.endpoint.address.type() == family) q->servers.push_back(s.endpoint);
  }
  q->sent_at.assign(q->servers.size(), 0);
  // A query counts as multicast only if a group address is its sole server; on_udp_message then
  // accepts replies from any sender address.
  q->multicast = q->servers.size() == 1 && is_multicast(q->servers.front().address);

  // Taken before the pointer moves into the map. The object itself stays where it is, so the
  // reference remains valid afterwards.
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
  // The retry has to exist before a datagram can arrive, since on_udp_message uses it without a
  // null check.
  create_udp_retry(state);
  // The reply handler may destroy this resolver (a shared one), so later messages of the
  // same read find it gone rather than dangling.
  dns::recv(state.udp, [weak = std::weak_ptr<resolver_impl*>(alive_), id, serial](const endpoint& sender,
                                                                               message& reply) {
    if (const auto alive = weak.lock()) (*alive)->on_udp_message(id, serial, sender, reply);
  });
  const auto& wildcard = family == kavrone::ip::address::type_t::v6 ? kavrone::ip::address::v6_any()
                                                                    : kavrone::ip::address::v4_any();
  // Port 0 lets the system choose the source port. The first attempt waits for this completion, so
  // that it goes out from the bound socket.
  state.udp.bind(endpoint(wildcard, 0), [this, id, serial](kavrone::error_t status) {
    qstate* bound = find(id, serial);
    if (!bound) return;
    if (status != kavrone::error_t::ok) {
      KLOG_ERROR("msg %: udp bind failed (%)", id, static_cast<int>(status));
      // erase() destroys the query, so the message and the handler are taken out first. The
      // handler runs last because it may start or cancel queries itself.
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
  // Held locally because start() may run the first attempt at once; if that ends the query, q and
  // its retry member are gone.
  const auto retry = q.retry;
  retry->start();
}

// Wraps a step as a retry action that looks the query up afresh and passes it on with the attempt
// number. A timer that fires after the query has ended finds nothing and stops, so the steps may
// assume a live qstate.
template <class Step>
kavrone::async_retry_with_timeout::action resolver_impl::on_query(key_t id, std::uint64_t serial, Step step) {
  return [this, id, serial, step](std::shared_ptr<kavrone::async_retry_with_timeout> r) {
    qstate* s = find(id, serial);
    if (!s) {
      KLOG_WARNING("qstate for query id % not found in questions", id);
      return;
    }
    step(*s, r->counter()->count());
  };
}

// Builds the UDP schedule without starting it. An attempt sends one datagram to the next server. A
// timeout is just logged, because the socket stays open and a late reply to an earlier attempt is
// still accepted. When the attempts run out, the query completes as timed_out.
void resolver_impl::create_udp_retry(qstate& q) {
  KLOG_CAT(cat::resolver_udp, "creating udp retry for query % % %", q.id, q.name(), q.type());
  const key_t id = q.id;
  const std::uint64_t serial = q.serial;
  auto policy = std::make_shared<kavrone::count_limited_exponential_backoff_scheduler>(
      schedule_.udp_initial_ms, schedule_.udp_doubling_cap, schedule_.udp_attempts);
  q.retry = std::make_shared<kavrone::async_retry_with_timeout>(
      policy,
      on_query(id, serial,
               [this, id](qstate& s, auto attempt) {
                 KLOG_CAT(cat::resolver_udp, "udp retry attempt % for query % % %", attempt, id, s.name(), s.type());
                 udp_send(s);
               }),
      on_query(id, serial,
               [id](qstate& s, auto attempt) {
                 KLOG_CAT(cat::resolver_udp, "udp retry time out % for query % % %", attempt, id, s.name(), s.type());
               }),
      on_query(id, serial, [this, id, serial](qstate& s, auto attempt) {
        KLOG_CAT(cat::resolver_udp, "udp retry failure % for query % % %", attempt, id, s.name(), s.type());
        // This rcode is what makes complete() hold the tried servers down; setting qr makes the
        // query's own message look like a response to the caller.
        s.m.rcode = rcode_t::timed_out;
        s.m.qr = true;
        complete(id, serial, s.m);
      }));
}

// Has the same three actions as the UDP schedule but a fixed interval, and the time allowed for an
// attempt covers connecting, sending and waiting for the answer.
void resolver_impl::create_tcp_retry(qstate& q) {
  KLOG_CAT(cat::resolver_tcp, "creating tcp retry for query % % %", q.id, q.name(), q.type());
  const key_t id = q.id;
  const std::uint64_t serial = q.serial;
  auto policy = std::make_shared<kavrone::count_limited_fixed_interval_scheduler>(schedule_.tcp_interval_ms,
                                                                                  schedule_.tcp_attempts);
  q.retry = std::make_shared<kavrone::async_retry_with_timeout>(
      policy,
      on_query(id, serial,
               [this, id](qstate& s, auto attempt) {
                 KLOG_CAT(cat::resolver_tcp, "tcp retry attempt % for query % % %", attempt, id, s.name(), s.type());
                 tcp_send(s);
               }),
      on_query(id, serial,
               [id](qstate& s, auto attempt) {
                 KLOG_CAT(cat::resolver_tcp, "tcp connect attempt time out % for query % % %", attempt, id, s.name(),
                          s.type());
                 // Remembered for the final action, which then reports timed_out instead of
                 // network_failure. The socket is closed so that the next attempt can connect
                 // afresh.
                 s.tcp_timed_out = true;
                 s.tcp.close();
               }),
      on_query(id, serial, [this, id, serial](qstate& s, auto attempt) {
        KLOG_CAT(cat::resolver_tcp, "tcp connect failure % for query % % %", attempt, id, s.name(), s.type());
        // A server that took the connection and never answered has timed out; one that
        // could not be reached is a network failure.
        s.m.rcode = s.tcp_timed_out ? rcode_t::timed_out : rcode_t::network_failure;
        s.m.qr = true;
        complete(id, serial, s.m);
      }));
}

void resolver_impl::udp_send(qstate& q) {
  // Rotates over the servers: with three of them, attempts go to indexes 0, 1, 2, 0 and so on.
  const std::size_t index = q.next_server++ % q.servers.size();
  const endpoint destination = q.servers[index];
  // Marks the server as one that may answer. A second round overwrites the first time, so the
  // round trip is counted from the latest datagram to that server.
  q.sent_at[index] = now_ticks();
  const key_t id = q.id;
  const std::uint64_t serial = q.serial;
  // Captured so that a send error reported late is matched to its own attempt and does not fail
  // the one after it.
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
                 // Skipped when the query has gone over to TCP, where retry is the TCP schedule,
                 // and when a newer attempt is already running.
                 if (!has(s->flags, flags_t::tcp) && !retry->is_stale(attempt)) retry->failed();
               });
             });
}

// Sorts a datagram step by step: from an unknown sender, it is ignored; a failure or format error
// fails the attempt; an answer to something else is ignored; what remains is the reply. Ignoring
// leaves the timer running, so a stray datagram neither ends nor delays the query.
void resolver_impl::on_udp_message(key_t id, std::uint64_t serial, const endpoint& sender, message& reply) {
  qstate* q = find(id, serial);
  if (!q) {
    KLOG_WARNING("qstate for query id % not found in questions", id);
    return;
  }
  // Only a server this query went to may answer it; a group's members answer from their
  // own addresses.
  std::size_t index = q->servers.size();
  // index keeps the value servers.size() when nothing matches. A listed server that has not been
  // sent anything yet does not match either.
  for (std::size_t i = 0; i < q->servers.size(); ++i) {
    if (q->sent_at[i] != 0 && (q->multicast || q->servers[i] == sender)) index = i;
  }
  if (index == q->servers.size()) {
    KLOG_CAT(cat::resolver_udp, "msg %: ignoring a datagram from %, not a server of this query", id,
             sender.to_string());
    return;
  }
  const auto retry = q->retry;
  // Guards the failed() call below: a datagram error that arrives after TCP has taken over must
  // not fail the TCP schedule.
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
    // A truncated reply does not complete the query. The flag is set, a TCP schedule replaces the
    // finished UDP one, and the same question goes to the server that truncated its reply.
    q->flags |= flags_t::tcp;
    q->tcp_server = q->servers[index];
    create_tcp_retry(*q);
    const auto tcp_retry = q->retry;
    tcp_retry->start();
    return;
  }
  complete(id, serial, reply);
}

// Opens the connection for one attempt. The server depends on how the query got here: a long-lived
// query has just one, a truncated query stays with the server that answered over UDP, and a query
// started over TCP takes the next in rotation.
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
  if (q.llq) {
    q.sent_at[0] = now_ticks();
  } else if (!q.answered) {
    // Started over TCP: the attempts rotate like datagrams do.
    const std::size_t index = q.next_server++ % q.servers.size();
    q.tcp_server = q.servers[index];
    q.sent_at[index] = now_ticks();
  }
  // Cleared for each attempt, so the final rcode reflects the last attempt and not an earlier one.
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
    // A connect result can arrive after the retry was aborted, or after this attempt timed out and
    // another began; it must then leave the current attempt alone.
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
    if (s->llq && !add_subnet(*s)) {
      retry->failed();
      return;
    }
    dns::recv(s->tcp, [weak = std::weak_ptr<resolver_impl*>(alive_), id, serial](const endpoint&, message& reply) {
      if (const auto alive = weak.lock()) (*alive)->on_tcp_message(id, serial, reply);
    });
    // A send error ends the whole query with network_failure; no further TCP attempt is made for
    // it.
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

// Works in two phases. At first a matching reply completes an ordinary query or establishes a
// long-lived one. An established query stays in the map, and its further messages are checked as
// pushes.
void resolver_impl::on_tcp_message(key_t id, std::uint64_t serial, message& reply) {
  qstate* q = find(id, serial);
  if (!q) {
    KLOG_WARNING("qstate for query id % not found in questions", id);
    return;
  }
  const auto retry = q->retry;
  // Kept for the failure dispatched below, which may find a newer attempt by the time it runs.
  const std::uint32_t attempt = retry->counter()->count();
  if (q->llq && q->established) {
    // Pushes carry the watched question; the end of the connection reaches the subscription
    // as 3842, which moves it to the next server.
    const bool push = reply.qr && reply.rcode != rcode_t::format_error && !reply.questions.empty() &&
                      question_equal()(*reply.questions.front(), *q->m.questions.front());
    if (!push && !is_failure_message(reply)) {
      KLOG_CAT(cat::resolver_tcp, "msg %: ignoring a message that does not push the watched question", id);
      return;
    }
    message out = reply;
    // Whatever the failure message held, the handler gets the query's own message with
    // network_failure, so it can rely on the id and question being there.
    if (!push) {
      out = q->m;
      out.rcode = rcode_t::network_failure;
      out.qr = true;
    }
    // The handler may end this query state.
    const auto handler = q->on_reply;
    handler(out);
    return;
  }
  const bool usable = answers(q->m, reply) && reply.rcode != rcode_t::format_error;
  if (!usable) {
    // A readable message that answers something else is ignored while the attempt's timer goes on;
    // a failure or format error falls through and fails the attempt.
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
      // The timer may have started another attempt in the meantime, and closing the socket now
      // would cut that one's connection.
      if (r->is_stale(attempt)) return;
      s->tcp.close();
      r->failed();
    });
    return;
  }
  KLOG_CAT(cat::resolver_tcp, "msg %: response received, sending reply", id);
  // Stops the attempt timer, so an established long-lived query can stay open beyond the time
  // allowed for an attempt.
  retry->succeeded();
  if (q->llq) {
    q->established = true;
    const auto handler = q->on_reply;
    handler(reply);
    return;
  }
  q->answered = true;
  q->answered_by = q->tcp_server;
  // Counted from before the connect, so the figure includes the TCP handshake. After a truncated
  // UDP reply it replaces the UDP measurement.
  q->answered_rtt = now_ticks() - q->tcp_started;
  complete(id, serial, reply);
}

// Ends a query in a fixed order: adjust the estimates, remove the query, then call its handler. A
// second call for the same id and serial finds nothing, so two paths that both try to finish a
// query cannot reply twice.
void resolver_impl::complete(key_t id, std::uint64_t serial, const message& m) {
  qstate* q = find(id, serial);
  if (!q) return;
  const std::int64_t now = now_ticks();
  if (m.rcode == rcode_t::timed_out) {
    KLOG_CAT(cat::resolver, "query timed out, dname %, type %", q->name(), q->type());
    // Every server this query tried stayed silent: hold them all down.
    for (std::size_t i = 0; i < q->servers.size(); ++i) {
      // If attempts reached two of three servers, those two are held down while the third, with
      // sent_at 0, keeps its estimate.
      if (q->sent_at[i] == 0) continue;
      // The entry may be missing, because the server list can be replaced while the query runs.
      if (name_server* s = server_entry(q->servers[i])) {
        s->retry_after = now + hold_down;
        s->rtt = unreachable_rtt;
      }
    }
  } else if (q->answered) {
    // The new round trip replaces the estimate outright, without averaging. A query that failed
    // without an answer, other than by timing out, leaves the estimates alone.
    if (name_server* s = server_entry(q->answered_by)) s->rtt = q->answered_rtt;
  }
  // The reply may be the query's own message, which erasure destroys; and the caller's
  // reply may reset the resolver, which erases the query under us.
  const message out = m;
  auto reply = std::move(q->on_reply);
  erase(id, serial);
  if (reply) reply(out);
}

// Drops the query without calling its reply handler, so whoever cancels must not wait for a reply.
void resolver_impl::cancel(key_t id) {
  KLOG_CAT(cat::resolver_query, "canceling query id %", id);
  const auto it = m_questions.find(id);
  if (it == m_questions.end()) {
    KLOG_CAT(cat::resolver_query, "query id % not found in questions", id);
    return;
  }
  erase(id, it->second->serial);
}

// Ends the pending queries and the subscriptions. With complete_them set, reply handlers hear
// network_failure; without it they are destroyed uncalled.
void resolver_impl::cancel_all(bool complete_them) {
  KLOG_CAT(cat::resolver_subscribe, "cancelling % subscriptions", m_subscriptions.size());
  for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
    KLOG_CAT(cat::resolver_subscribe, "cancelling subscription id % with query id %", it->first,
             it->second.query_id);
    // on_push is still running for this subscription further up the stack and will look the record
    // up again, so it is marked here and removed there.
    if (it->second.delivering) {
      KLOG_CAT(cat::resolver_subscribe, "deferred cancel for subscription id %", it->first);
      it->second.cancel_pending = true;
      ++it;
      continue;
    }
    it = m_subscriptions.erase(it);
  }
  KLOG_CAT(cat::resolver_subscribe, "cancelling % pending queries", m_questions.size());
  // Takes the queries out in one step, so anything that runs while they are destroyed finds no
  // query to act on.
  auto taken = std::move(m_questions);
  // The standard leaves a moved-from map in an unspecified state; clear() makes sure that it is
  // empty.
  m_questions.clear();
  std::vector<std::pair<on_reply_t, message>> replies;
  for (auto& [id, q] : taken) {
    if (!complete_them || !q->on_reply) continue;
    message failed = q->m;
    failed.rcode = rcode_t::network_failure;
    failed.qr = true;
    replies.emplace_back(std::move(q->on_reply), std::move(failed));
  }
  // Destroys the query states and their sockets before the first handler runs.
  taken.clear();
  // After the map is settled: a reply may start new queries.
  for (auto& [reply, m] : replies) reply(m);
}

// Calls back with A and AAAA merged when they come from the cache, but with a single family when
// they come from the network. ok with an empty list is possible, when the last lookup succeeded
// without an address, so callers must check the list too.
void resolver_impl::get_addresses(const dname& name, addresses_callback callback) {
  // Cached A, then cached AAAA; when neither gives anything, A from the network, then AAAA.
  query(name, type_t::a, class_in, flags_t::cache_only,
        [this, name, callback](rcode_t code, const records_t& records, bool) {
          records_t found;
          if (code == rcode_t::ok) {
            for (const auto& r : records) {
              // Filtered because an answer may hold other types, such as a CNAME that leads to the
              // address.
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
                  // One cached family is enough to skip the network: with a cached A record, a
                  // missing AAAA is not looked up there.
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
                                  // Reports the rcode of the AAAA lookup; an earlier failure of
                                  // the A lookup is not passed on.
                                  callback(last, aaaa);
                                });
                        });
                });
        });
}

// ---- subscriptions -----------------------------------------------------------------------

struct resolver_impl::watch {
  // A watch is shared by the closures of the set-up chain and can outlive its subscription.
  // Whether the subscription still stands is decided by this id being in m_subscriptions.
  std::uint64_t id = 0;
  question asked;
  // Sent with each set-up attempt; add_subnet places its own entry after them.
  std::vector<std::string> strings;
  subscriber_t callback;
  dname zone;     // the zone that holds the name, whose server the query is set up on
  dname service;  // _dns-llq._tcp.<zone>
  // Host and port of the chosen SRV record, set by subscribe_addresses and turned into endpoints
  // by subscribe_endpoints.
  dname target;
  std::uint16_t port = 0;
  std::string prefix;  // "subscribe <name>, <type> (<id>): "

  watch(std::uint64_t i, question q) : id(i), asked(std::move(q)) {}
};

// Starts a chain: to_soa finds the zone, subscribe_srv looks for its LLQ service,
// subscribe_addresses picks the host, subscribe_endpoints collects its addresses and llq_attempt
// sets up the query. The steps check that the subscription still exists before they go on, and a
// lookup that fails ends the chain through the callback.
std::shared_ptr<void> resolver_impl::subscribe(const dname& name, type_t type, std::uint16_t klass,
                                               const std::vector<std::string>& strings, subscriber_t callback) {
  const std::uint64_t id = ++subscription_counter_;
  auto w = std::make_shared<watch>(id, question(name, type, klass));
  w->strings = strings;
  w->callback = std::move(callback);
  w->prefix = "subscribe " + name.to_string() + ", " + type_name(type) + " (" + std::to_string(id) + "): ";
  KLOG_CAT(cat::resolver_subscribe, "%start", w->prefix);
  // Registered before the first lookup starts, because that lookup's closure takes a missing
  // record as a cancelled subscription.
  m_subscriptions[id].id = id;
  std::weak_ptr<resolver_impl*> weak = alive_;
  to_soa(name, [weak, w](rcode_t status, const dname& server, const kavrone::ip::address& address, const dname& zone) {
    const auto alive = weak.lock();
    if (!alive) return;
    resolver_impl* self = *alive;
    if (self->m_subscriptions.count(w->id) == 0) {
      KLOG_WARNING("%subscription for id % not found", w->prefix, w->id);
      return;
    }
    KLOG_CAT(cat::resolver_subscribe, "%to_soa closure, rcode %", w->prefix, status);
    if (status == rcode_t::ok) {
      KLOG_CAT(cat::resolver_subscribe, "%to_soa closure, server name %m address %, domain %", w->prefix,
               server.to_string(), address.to_string(), zone.to_string());
    }
    self->subscribe_srv(w, status, zone);
  });
  // The handle stands for the subscription: its deleter runs when the last copy is released and
  // cancels it, so a caller that discards the result cancels at once. The deleter's captured w
  // keeps the pointed-to watch alive.
  return std::shared_ptr<void>(w.get(), [weak, w](void*) {
    KLOG_CAT(cat::resolver_subscribe, "%canceling subscription with id % in scoped operation", w->prefix, w->id);
    if (const auto alive = weak.lock()) (*alive)->unsubscribe(w->id);
  });
}

void resolver_impl::subscribe_srv(const std::shared_ptr<watch>& w, rcode_t status, const dname& zone) {
  if (status != rcode_t::ok) {
    KLOG_CAT(cat::resolver_subscribe, "%to_soa closure, failure reply with rcode %", w->prefix, status);
    // The rcode marks this as a failure; the false flag and the empty list mean nothing here,
    // unlike in on_push, where the flag separates added from removed records.
    w->callback(status, false, records_t{});
    return;
  }
  w->zone = zone;
  // For the zone example.org this asks for the SRV records of _dns-llq._tcp.example.org.
  w->service = dname("_dns-llq._tcp") + zone;
  std::weak_ptr<resolver_impl*> weak = alive_;
  query(w->service, type_t::srv, class_in, flags_t::none, [weak, w](rcode_t code, const records_t& answers, bool) {
    const auto alive = weak.lock();
    if (!alive) return;
    (*alive)->subscribe_addresses(w, code, answers);
  });
}

void resolver_impl::subscribe_addresses(const std::shared_ptr<watch>& w, rcode_t status, const records_t& answers) {
  KLOG_CAT(cat::resolver_subscribe, "%SRV query closure, LLQ name %, rcode % answers:\n%", w->prefix,
           w->service.to_string(), status, [&] {
             std::ostringstream os;
             for (const auto& r : answers) os << *r << "\n";
             return os.str();
           }());
  // The handle may have been released while the SRV lookup was under way.
  if (m_subscriptions.count(w->id) == 0) {
    KLOG_WARNING("%subscription for id % not found", w->prefix, w->id);
    return;
  }
  if (status != rcode_t::ok) {
    KLOG_CAT(cat::resolver_subscribe, "%SRV query closure failure, reply with rcode %", w->prefix, status);
    w->callback(status, false, records_t{});
    return;
  }
  std::vector<const srv_rdata*> found;
  for (const auto& r : answers) {
    // Records of another type or owner name are passed over. The stored pointers go into the
    // records of answers, so they are used only within this call.
    if (r->type == type_t::srv && r->srv() && r->name == w->service) found.push_back(r->srv());
  }
  if (found.empty()) return;
  // Lowest priority number first, then highest weight: of the pairs (10, 5), (10, 60) and (5, 0),
  // the last one is taken. The weight is a fixed tie-break here, not a random share, and the other
  // records are not tried later.
  std::stable_sort(found.begin(), found.end(), [](const srv_rdata* a, const srv_rdata* b) {
    return a->priority != b->priority ? a->priority < b->priority : a->weight > b->weight;
  });
  w->target = found.front()->target;
  w->port = found.front()->port;
  KLOG_CAT(cat::resolver_subscribe, "%getting addresses for %", w->prefix, w->target.to_string());
  std::weak_ptr<resolver_impl*> weak = alive_;
  get_addresses(w->target, [weak, w](rcode_t code, records_t addresses) {
    const auto alive = weak.lock();
    if (!alive) return;
    (*alive)->subscribe_endpoints(w, code, addresses);
  });
}

// Turns the addresses into endpoints on the SRV port and hands them to an iterator that tries them
// one after another. When the iterator gives up, the callback hears server_failure.
void resolver_impl::subscribe_endpoints(const std::shared_ptr<watch>& w, rcode_t status, const records_t& addresses) {
  const auto found = m_subscriptions.find(w->id);
  if (found == m_subscriptions.end()) {
    KLOG_WARNING("%subscription for id % not found", w->prefix, w->id);
    return;
  }
  if (status != rcode_t::ok) {
    KLOG_CAT(cat::resolver_subscribe, "%no A or AAAA resources found for %:%", w->prefix, w->target.to_string(),
             w->port);
    w->callback(status, false, records_t{});
    return;
  }
  if (addresses.empty()) {
    KLOG_ERROR("addresses.size() > 0");
    w->callback(rcode_t::server_failure, false, records_t{});
    return;
  }
  if (addresses.front()->type != type_t::a && addresses.front()->type != type_t::aaaa) {
    KLOG_ERROR("( addresses[ 0 ]->type == type_t::a ) || ( addresses[ 0 ]->type == type_t::aaaa )");
    w->callback(rcode_t::server_failure, false, records_t{});
    return;
  }
  std::vector<endpoint> endpoints;
  for (const auto& r : addresses) {
    if (const auto* a = r->address()) endpoints.emplace_back(*a, w->port);
  }
  KLOG_CAT(cat::resolver_subscribe, "%entering endpoint iterator for endpoints:\n%", w->prefix,
           endpoints_text(endpoints));
  std::weak_ptr<resolver_impl*> weak = alive_;
  auto it = std::make_shared<endpoint_iterator>(
      std::make_shared<kavrone::container_stepper<std::vector<endpoint>>>(std::move(endpoints)),
      [weak, w](std::shared_ptr<endpoint_iterator> self) {
        if (const auto alive = weak.lock()) (*alive)->llq_attempt(w, self);
      },
      [weak, w](std::shared_ptr<endpoint_iterator>) {
        const auto alive = weak.lock();
        if (!alive) return;
        KLOG_CAT(cat::resolver_subscribe, "%endpoint iterator failure closure", w->prefix);
        w->callback(rcode_t::server_failure, false, records_t{});
      });
  // The record keeps the iterator while the query's reply handler has just a weak reference, so
  // replies no longer step it once the subscription is gone. It is stored before start(), which
  // may run the first attempt.
  found->second.iterator = it;
  KLOG_CAT(cat::resolver_subscribe, "%endpoint iterator start, query id %", w->prefix, found->second.query_id);
  it->start();
}

// Sets up the long-lived query on one endpoint. Two retry layers work together: the query's own
// TCP retry repeats the connection to this endpoint, and when that gives up, llq_message tells the
// iterator to fail this endpoint.
void resolver_impl::llq_attempt(const std::shared_ptr<watch>& w, const std::shared_ptr<endpoint_iterator>& it) {
  KLOG_CAT(cat::resolver_subscribe, "%endpoint iterator attempt closure, count %", w->prefix,
           it->counter()->count());
  const auto found = m_subscriptions.find(w->id);
  if (found == m_subscriptions.end()) return;
  // The earlier attempt's query and connection go: their pushes would otherwise still be
  // delivered under the new attempt.
  if (found->second.query_id != 0) cancel(found->second.query_id);

  auto q = std::make_unique<qstate>();
  key_t id = draw_id();
  while (m_questions.count(id) != 0) id = draw_id();
  // Lets unsubscribe and the next attempt cancel this query, and lets on_push check that it is
  // still pending.
  found->second.query_id = id;
  q->id = id;
  q->serial = ++next_serial_;
  q->m.id = id;
  q->m.rd = true;
  q->m.questions.push_back(std::make_shared<question>(w->asked));
  llq_option option;
  option.version = 1;
  // Opcode 1 is the value that llq_opcode_name prints as SETUP.
  option.opcode = 1;
  option.lease = 60;
  option.strings = w->strings;
  q->llq_strings = w->strings.size();
  // The option travels in an OPT record with class 0 and ttl 0. add_subnet later edits it in place
  // and depends on it being the sole additional record, with a single option.
  q->m.additionals.push_back(std::make_shared<resource>(dname(), type_t::opt, 0, 0, std::move(option)));
  q->flags = flags_t::tcp;
  q->llq = true;
  q->created = now_ticks();
  q->servers = {*it->stepper()->current()};
  q->sent_at.assign(1, 0);
  q->tcp_server = q->servers.front();
  std::weak_ptr<resolver_impl*> weak = alive_;
  q->on_reply = [weak, w, iterator = std::weak_ptr<endpoint_iterator>(it)](const message& m) {
    if (const auto alive = weak.lock()) (*alive)->llq_message(w, iterator, m);
  };
  qstate& state = *q;
  m_questions.emplace(id, std::move(q));
  create_tcp_retry(state);
  KLOG_CAT(cat::resolver_subscribe, "%starting qstate query: %", w->prefix, state.text());
  const auto retry = state.retry;
  retry->start();
}

// Adds the subnet of the interface the connection uses, which is known only once the socket is
// connected. False means that the message lacks its single OPT option, and the attempt fails.
// Finding no matching interface is no error: the query then goes out without the entry.
bool resolver_impl::add_subnet(qstate& q) {
  if (q.m.additionals.size() != 1) {
    KLOG_ERROR("qs.m.additionals.size() == 1");
    return false;
  }
  opt_rdata* opt = q.m.additionals.front()->opt();
  if (!opt || opt->options.size() != 1) {
    KLOG_ERROR("qs.m.additionals[ 0 ]->rdata.opt.options.size() == 1");
    return false;
  }
  auto& strings = opt->options.front().strings;
  strings.resize(q.llq_strings);  // a reconnect must not add a second entry
  const kavrone::ip::address local = q.tcp.name().address;
  for (const auto& nif : kavrone::machine::self().nifs()) {
    const auto& a = nif.ip_address;
    const bool specified = std::any_of(a.bytes().begin(), a.bytes().end(), [](std::uint8_t b) { return b != 0; });
    // Picks the interface that owns the connection's local address, passing over all-zero
    // addresses and interfaces whose flag bit 0 is clear.
    if (!(nif.flags & 1u) || !specified || (!a.is_v4() && !a.is_v6()) || !(a == local)) continue;
    const std::size_t size = a.is_v4() ? 4 : 16;
    std::string entry = "su=";
    for (std::size_t i = 0; i < size; ++i) {
      entry.push_back(static_cast<char>(a.bytes()[i] & nif.ip_netmask.bytes()[i]));
    }
    strings.push_back(std::move(entry));
    break;
  }
  return true;
}

void resolver_impl::llq_message(const std::shared_ptr<watch>& w, const std::weak_ptr<endpoint_iterator>& iterator,
                                const message& m) {
  KLOG_CAT(cat::resolver_subscribe, "%qstate query closure, rcode %", w->prefix, m.rcode);
  // Empty once the iterator has been destroyed, for example with its subscription; there is then
  // nothing left to step.
  const auto it = iterator.lock();
  // These three codes mean that the endpoint did not serve the query, so the iterator is told and
  // the subscriber hears nothing at this point. Other error codes go on through the cache to
  // on_push, which reports them.
  if (m.rcode == rcode_t::server_failure || m.rcode == rcode_t::network_failure || m.rcode == rcode_t::timed_out) {
    KLOG_CAT(cat::resolver_subscribe, "%qstate query failed, rcode %", w->prefix, m.rcode);
    if (it) it->failed();
    return;
  }
  KLOG_CAT(cat::resolver_subscribe, "%qstate query succeeded, rcode %", w->prefix, m.rcode);
  if (it) it->succeeded();
  std::weak_ptr<resolver_impl*> weak = alive_;
  // The cache gets the message before the subscriber does. The closure checks the subscription
  // again because it may have ended in between.
  m_cache.handle_llq_response(m, w->zone, [weak, w](const message& reply) {
    const auto alive = weak.lock();
    if (!alive) return;
    resolver_impl* self = *alive;
    if (self->m_subscriptions.count(w->id) == 0) return;
    KLOG_CAT(cat::resolver_subscribe, "%handle LLQ response closure, reply:\n%", w->prefix, [&] {
      std::ostringstream os;
      os << reply;
      return os.str();
    }());
    self->on_push(w, reply);
  });
}

// Splits a push into added and removed records and calls the subscriber at most once for each
// group. The caller must have checked that the subscription exists, because the result of the
// first lookup is used unchecked.
void resolver_impl::on_push(const std::shared_ptr<watch>& w, const message& m) {
  auto found = m_subscriptions.find(w->id);
  if (found->second.query_id == 0) {
    KLOG_ERROR("subscription.query_id != 0");
    return;
  }
  // The query is no longer pending, so its message is dropped without telling the subscriber.
  if (m_questions.count(found->second.query_id) == 0) return;
  if (m.rcode != rcode_t::ok) {
    w->callback(m.rcode, false, records_t{});
    return;
  }
  records_t added, removed;
  // A ttl of 0xFFFFFFFF marks a record as removed rather than as long-lived; any other value, 0
  // included, counts as added.
  for (const auto& r : m.answers) (r->ttl == 0xFFFFFFFFu ? removed : added).push_back(r);
  if (added.empty() && removed.empty()) return;
  found->second.delivering = true;
  // The callback may release the handle (deferred through cancel_pending) or subscribe
  // again, which may rehash the map: look the record up afresh afterwards.
  const auto callback = w->callback;
  if (!added.empty()) callback(rcode_t::ok, true, added);
  if (!removed.empty()) callback(rcode_t::ok, false, removed);
  found = m_subscriptions.find(w->id);
  if (found == m_subscriptions.end()) return;
  // Cleared before unsubscribe is called, which would otherwise defer once more and leave the
  // subscription in place.
  found->second.delivering = false;
  if (found->second.cancel_pending) unsubscribe(w->id);
}

// Removes the subscription and its query without calling the subscriber. During a delivery it just
// sets cancel_pending, and on_push finishes the removal.
void resolver_impl::unsubscribe(std::uint64_t id) {
  const auto found = m_subscriptions.find(id);
  if (found == m_subscriptions.end()) return;
  if (found->second.delivering) {
    found->second.cancel_pending = true;
    return;
  }
  // Read before the record is moved from. A value of 0 means that no query has been set up yet, as
  // when the handle is released during the lookups.
  const key_t query_id = found->second.query_id;
  // Erased first: cancelling may close a connection whose handlers look the record up.
  auto doomed = std::move(found->second);
  m_subscriptions.erase(found);
  if (query_id != 0) cancel(query_id);
}

// Finds the zone that holds a name by asking for an SOA at the name itself and then at its parents
// in turn. On success the callback gets the server named in the SOA, its IPv4 address and the name
// at which the SOA was found.
void resolver_impl::to_soa(const dname& name, soa_reply_t callback) {
  std::weak_ptr<resolver_impl*> weak = alive_;
  query(name, type_t::soa, class_in, flags_t::none,
        [weak, name, callback](rcode_t status, const records_t& answers, bool) {
          const auto alive = weak.lock();
          if (!alive) return;
          resolver_impl* self = *alive;
          const kavrone::ip::address none = kavrone::ip::address::v4_any();
          if (status == rcode_t::ok && !answers.empty() && answers.front()->type == type_t::soa &&
              answers.front()->soa()) {
            // Copied because the address lookup may finish after the answer list is gone.
            const dname mname = answers.front()->soa()->mname;
            self->query(mname, type_t::a, class_in, flags_t::none,
                        [name, mname, callback, none](rcode_t code, const records_t& a_recs, bool) {
                          // ok reaches the callback only together with an address: an empty answer
                          // becomes nxdomain, and a first record that is not an A becomes
                          // server_failure.
                          if (code != rcode_t::ok) {
                            callback(code, dname(), none, dname());
                          } else if (a_recs.empty()) {
                            KLOG_ERROR("a_recs.size() > 0");
                            callback(rcode_t::nxdomain, dname(), none, dname());
                          } else if (a_recs.front()->type != type_t::a || !a_recs.front()->address()) {
                            KLOG_ERROR("aptr->type == type_t::a");
                            callback(rcode_t::server_failure, dname(), none, dname());
                          } else {
                            callback(rcode_t::ok, mname, *a_recs.front()->address(), name);
                          }
                        });
            return;
          }
          // A timeout stops the climb at once. Any other failure, or an answer that does not start
          // with an SOA, moves on to the parent while more than one label is left.
          if (status == rcode_t::timed_out || name.size() <= 1) {
            // No level up to the last label had an SOA: the root is no zone to subscribe in.
            callback(status == rcode_t::ok ? rcode_t::no_data : status, dname(), none, dname());
            return;
          }
          dname parent;
          // Drops the first label: after host.lab.example.org the lookups go to lab.example.org,
          // then example.org, then org.
          for (std::size_t i = 1; i < name.size(); ++i) parent.push_back(name[i]);
          self->to_soa(parent, callback);
        });
}
