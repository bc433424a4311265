// The remote statement's sender: the queue of lines for the collector, and the TLS WebSocket
// connection that carries them.
//
// Any thread may log a remote line; the queue is shared by all of them and kept under the log
// mutex, so that its order is the order in which the lines were logged. The socket, the attempt
// and the connection belong to the run loop alone: a thread that queues a line only hands the
// loop a turn of work (dispatch, taken under the log mutex: the log mutex comes before the
// dispatch queue's, never after it). A line leaves the queue only once the system has taken
// its bytes, so that a connection lost under a send costs no line.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/connection.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "kavrone/tcp.h"
#include "kavrone/tls.h"
#include "kavrone/uri.h"
#include "kavrone/ws.h"
#include "klog_internal.h"

namespace kavrone::log {
namespace {

constexpr std::uint16_t collector_port = 4312;

struct queued_line {
  std::uint64_t seq;
  std::string text;
};

// What the logging threads share: under the log mutex.
struct remote_queue {
  std::string uri;
  std::uint64_t uri_generation = 0;
  std::deque<queued_line> lines;
  std::uint64_t next_seq = 0;
  std::uint64_t dropped = 0;  // since the last connection came up
  bool pump_owed = false;     // a pump is dispatched and has not run yet
};

// The run loop's alone, but for the flags that remote_state reads.
struct remote_link {
  std::unique_ptr<ip::tcp::socket> socket;  // of the attempt or the connection; null when idle
  std::uint64_t id = 0;                     // the current one's; callbacks of older ones find another
  std::uint64_t uri_generation = 0;         // of the URI it was made for
  std::uint64_t sent_upto = 0;              // lines below this seq went to the current connection
  runloop::event* deadline = nullptr;       // bounds an attempt's resolution and connect; made once
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<bool> attempting{false};
  std::atomic<bool> connected{false};
};

// Never destroyed, like the facility: threads may log while the process exits.
remote_queue& queue() {
  static auto* q = new remote_queue;
  return *q;
}
remote_link& link() {
  static auto* l = new remote_link;
  return *l;
}

// Set while the sender works on the run loop: a remote line logged from inside that work (by
// the socket or a filter) would feed the queue being drained, and through it the next send.
thread_local bool in_sender = false;

class sender_scope {
public:
  sender_scope() : outer_(std::exchange(in_sender, true)) {}
  ~sender_scope() { in_sender = outer_; }
  sender_scope(const sender_scope&) = delete;
  sender_scope& operator=(const sender_scope&) = delete;

private:
  bool outer_;
};

void pump();

// Under the log mutex.
void owe_pump() {
  remote_queue& q = queue();
  if (q.pump_owed) return;
  q.pump_owed = true;
  runloop::shared().dispatch([] { pump(); });
}

// Ends the attempt or connection `id`; its lines stay queued for the next one, which the next
// remote line starts. The socket is closed and freed on a later turn, never inside one of its
// own callbacks.
void end_link(std::uint64_t id) {
  remote_link& l = link();
  if (id != l.id || !l.socket) return;
  ++l.id;
  l.attempting = false;
  l.connected = false;
  l.sent_upto = 0;
  if (l.deadline != nullptr) runloop::shared().suspend(l.deadline);
  std::shared_ptr<ip::tcp::socket> doomed(std::move(l.socket));
  runloop::shared().dispatch([doomed]() mutable { doomed.reset(); });
}

void on_sent(std::uint64_t id, std::uint64_t seq, error_t status) {
  if (status == error_t::ok) {
    // Writes of one connection complete in order: everything up to this line has been taken.
    std::lock_guard lock(log_mutex());
    auto& lines = queue().lines;
    while (!lines.empty() && lines.front().seq <= seq) lines.pop_front();
    return;
  }
  KLOG_VERBOSE("remote log line not sent (%); it waits for the next connection", status);
  if (link().id == id) runloop::shared().dispatch([id] { end_link(id); });
}

// Hands the lines that this connection has not carried yet to it, in queue order.
void send_queued() {
  remote_link& l = link();
  if (!l.connected || !l.socket) return;
  std::vector<queued_line> batch;
  {
    std::lock_guard lock(log_mutex());
    for (const queued_line& line : queue().lines) {
      if (line.seq >= l.sent_upto) batch.push_back(line);
    }
  }
  const std::uint64_t id = l.id;
  for (const queued_line& line : batch) {
    l.sent_upto = line.seq + 1;
    // One buffer, which the WebSocket filter carries as one text message.
    l.socket->send(buffer(std::string_view(line.text)), [id, seq = line.seq](error_t status) {
      sender_scope scope;
      on_sent(id, seq, status);
    });
    // Nothing more goes on a link that ended meanwhile.
    if (l.id != id || !l.socket) return;
  }
}

// After every chunk the collector sends while the attempt runs: once the WebSocket handshake
// has been answered, the connection is up.
void check_handshake(std::uint64_t id) {
  remote_link& l = link();
  if (id != l.id || !l.attempting || !l.socket) return;
  const stream::filter* ws = l.socket->find_filter("ws");
  if (ws == nullptr || ws->state() != stream::filter::state_t::connected) return;
  l.attempting = false;
  l.connected = true;
  if (l.deadline != nullptr) runloop::shared().suspend(l.deadline);
  l.socket->set_raw_recv_handler(nullptr);
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(log_mutex());
    dropped = std::exchange(queue().dropped, 0);
  }
  if (dropped > 0) KLOG_WARNING("remote log: % lines dropped while the collector was out of reach", dropped);
  send_queued();
}

void on_connected(std::uint64_t id, const uri& target, error_t status) {
  remote_link& l = link();
  if (id != l.id || !l.socket) return;
  if (status != error_t::ok) {
    KLOG_VERBOSE("remote log collector % not reached: %", target, status);
    end_link(id);
    return;
  }
  // TLS for an outside service, then the WebSocket whose upgrade request starts the handshake.
  l.socket->push(tls::filter::create(tls::role_t::client, tls::verify::authority(target.host)));
  l.socket->push(ws::filter::create_client(target, false));
}

void on_resolved(std::uint64_t id, const uri& target, std::vector<ip::address>& addresses) {
  remote_link& l = link();
  if (id != l.id || !l.socket) return;
  if (addresses.empty()) {
    KLOG_VERBOSE("remote log collector % has no address", target.host);
    end_link(id);
    return;
  }
  ip::tcp::socket& s = *l.socket;
  // What the collector sends is not read: only the end of its stream matters.
  s.set_recv_handler([id](error_t status, buffer&) {
    if (status == error_t::ok) return;
    sender_scope scope;
    end_link(id);
  });
  // Seen before the filters take the chunk: the check runs once they have.
  s.set_raw_recv_handler([id](error_t, buffer&) {
    runloop::shared().dispatch([id] {
      sender_scope scope;
      check_handshake(id);
    });
  });
  const auto port = static_cast<std::uint16_t>(target.port != 0 ? target.port : collector_port);
  s.connect(ip::endpoint(addresses.front(), port), [id, target](error_t status) {
    sender_scope scope;
    on_connected(id, target, status);
  });
}

void start_attempt(const std::string& text, std::uint64_t generation) {
  remote_link& l = link();
  const std::uint64_t id = ++l.id;
  l.socket = std::make_unique<ip::tcp::socket>();
  l.uri_generation = generation;
  l.sent_upto = 0;
  l.attempting = true;
  ++l.attempts;
  const uri target(text);
  std::string host = target.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    KLOG_VERBOSE("remote log collector % names no host", text);
    end_link(id);
    return;
  }
  // The resolution and the connect have no bound of their own; the handshakes have the socket's.
  const auto bound = static_cast<std::uint64_t>(connection::connect_timeout().count());
  if (l.deadline == nullptr) l.deadline = runloop::shared().create(bound);
  if (l.deadline != nullptr) {
    runloop::shared().schedule(l.deadline, bound, [id, target](runloop::event* ev) {
      runloop::shared().suspend(ev);
      sender_scope scope;
      if (link().id != id || !link().attempting) return;
      KLOG_VERBOSE("remote log collector % not reached in time", target);
      end_link(id);
    });
  }
  ip::address::resolve(host).then(
      [id, target](std::vector<ip::address>&& addresses) {
        sender_scope scope;
        on_resolved(id, target, addresses);
      },
      [id, host](std::error_code error) {
        sender_scope scope;
        KLOG_VERBOSE("remote log collector % not resolved: %", host, error.message());
        end_link(id);
      });
}

// The run loop's turn of work for the lines queued since the last one.
void pump() {
  sender_scope scope;
  remote_link& l = link();
  std::string collector;
  std::uint64_t generation = 0;
  bool waiting = false;
  {
    std::lock_guard lock(log_mutex());
    remote_queue& q = queue();
    q.pump_owed = false;
    collector = q.uri;
    generation = q.uri_generation;
    waiting = !q.lines.empty();
  }
  // A link made for another collector goes.
  if (l.socket && l.uri_generation != generation) end_link(l.id);
  if (collector.empty()) return;
  if (l.connected) {
    send_queued();
    return;
  }
  if (!l.attempting && waiting) start_attempt(collector, generation);
}

}  // namespace

void set_remote_uri(const std::string& uri) {
  std::lock_guard lock(log_mutex());
  remote_queue& q = queue();
  if (q.uri == uri) return;
  q.uri = uri;
  ++q.uri_generation;
  if (uri.empty()) {
    q.lines.clear();
    q.dropped = 0;
  }
  if (link().attempting || link().connected) owe_pump();
}

std::string remote_uri() {
  std::lock_guard lock(log_mutex());
  return queue().uri;
}

std::size_t remote_queue_size() {
  std::lock_guard lock(log_mutex());
  return queue().lines.size();
}

remote_status remote_state() {
  const remote_link& l = link();
  return {l.attempts.load(), l.attempting.load(), l.connected.load()};
}

void write_remote(const std::string& line) {
  if (!log_initialised()) return;
  queue_remote(line);
}

void queue_remote(std::string line) {
  if (in_sender) return;
  std::lock_guard lock(log_mutex());
  remote_queue& q = queue();
  if (q.uri.empty()) return;
  // A collector that stays out of reach must not grow the queue without end: the newest lines
  // stay, and the connection that comes up next says how many went.
  if (q.lines.size() >= remote_queue_limit) {
    q.lines.pop_front();
    ++q.dropped;
  }
  q.lines.push_back({q.next_seq++, std::move(line)});
  owe_pump();
}

}  // namespace kavrone::log
