// The TCP socket and its libuv handle.
//
// Lifetime rules that everything below relies on:
// - A handle is freed only by libuv's close callback. Connect and write requests are
//   completed (with UV_ECANCELED if need be) before that callback, so a request always
//   finds its handle.
// - A handle's owner is the socket that holds it, or that closed it and still exists.
//   Moves hand the owner over; destroying a socket clears it, after which completions of
//   that connection are dropped, since whatever they captured may be gone with the socket.
// - Handlers are held through shared pointers and copied before they run, so a handler
//   that replaces or clears itself (close does) stays alive until it returns.

#include <arpa/inet.h>
#include <malloc.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/notification.h"
#include "kavrone/proxy.h"
#include "kavrone/runloop.h"
#include "kavrone/sockaddr.h"
#include "kavrone/uri.h"
#include "ksocket_libuv.h"
#include "ksocket_poll_platform.h"

namespace kavrone::ip::tcp {

namespace cat = kavrone::log::categories;

namespace {

std::atomic<std::uint64_t> g_socket_serial{0};
std::atomic<std::int64_t> g_default_handshake_timeout_ms{30000};

// libuv writes with writev(), so a peer that has gone away would end the process with
// SIGPIPE instead of failing the write. Left alone when someone installed a handler.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

// Connections that have a libuv handle now, and the most there were since memory was last
// given back.
std::size_t g_live_handles = 0;
std::size_t g_live_peak = 0;

bool g_trim_pending = false;
bool g_trim_again = false;

void schedule_trim() {
  constexpr std::uint64_t settle_ms = 1000;
  g_trim_pending = true;
  runloop::shared().schedule_oneshot_timer(settle_ms, [](runloop::event*) {
    ::malloc_trim(0);
    g_trim_pending = false;
    // The wave went on while this one waited: what it freed since goes back as well.
    if (std::exchange(g_trim_again, false)) schedule_trim();
  });
}

// The heap keeps what thousands of closed connections freed, scattered between what lives
// on, and the system never gets it back by itself. Once the connections have fallen to half
// of their peak, the free pages go back; halving keeps the cost to a few calls per wave.
// Later rather than now: the users of a closed connection let go of it from the loop.
void count_handle_closed() {
  constexpr std::size_t worth_trimming = 512;
  if (g_live_handles > 0) --g_live_handles;
  if (g_live_peak < worth_trimming || g_live_handles > g_live_peak / 2) return;
  g_live_peak = g_live_handles;
  if (g_trim_pending) {
    g_trim_again = true;
    return;
  }
  schedule_trim();
}

void count_handle_opened() noexcept { g_live_peak = std::max(g_live_peak, ++g_live_handles); }

// Every message here is written whole (an HTTP response, a TLS record, a WebSocket frame),
// so Nagle's algorithm only delays it: a handshake's small writes waited some 40 ms for the
// peer's delayed acknowledgement on every new connection.
void send_at_once(uv_stream_t* stream) {
  const int err = uv_tcp_nodelay(reinterpret_cast<uv_tcp_t*>(stream), 1);
  if (err != 0) KLOG_ERROR("uv_tcp_nodelay() failed: %", uv_strerror(err));
}

// What name() and peer() give without an address to report: no address type, port 0.
endpoint empty_endpoint() { return endpoint(address(), 0); }

endpoint read_endpoint(const uv_tcp_t* tcp, int (*query)(const uv_tcp_t*, struct sockaddr*, int*)) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  endpoint result = empty_endpoint();
  if (query(tcp, reinterpret_cast<sockaddr*>(&storage), &length) == 0) from_sockaddr(storage, result);
  return result;
}

}  // namespace

struct socket::handle::connect_request {
  uv_connect_t req{};
  handle* h = nullptr;
  completion_t completion;
};

struct socket::handle::write_request {
  uv_write_t req{};
  handle* h = nullptr;
  buffer bytes;
  completion_t completion;
};

// A delivery in progress up the chain. The socket it runs on may be moved or destroyed by
// the handlers it calls; `target` follows it (null once it is gone).
struct socket::delivery {
  explicit delivery(socket* on) noexcept : target(on), previous(on->delivery_) { on->delivery_ = this; }
  ~delivery() {
    if (target != nullptr) target->delivery_ = previous;
  }
  delivery(const delivery&) = delete;
  delivery& operator=(const delivery&) = delete;

  socket* target;
  delivery* previous;
};

// ---------------------------------------------------------------------------------------
// handle

socket::handle::ptr socket::handle::create(socket* owner) {
  ignore_sigpipe_once();
  ptr h(std::make_unique<handle>().release());
  const int err = uv_tcp_init(uv_default_loop(), &h->tcp_);
  if (err != 0) {
    KLOG_ERROR("uv_tcp_init() failed: %", uv_strerror(err));
    return nullptr;  // never initialised: the closer frees it at once
  }
  h->initialised_ = true;
  count_handle_opened();
  h->tcp_.data = h.get();
  h->owner = owner;
  return h;
}

void socket::handle_closer::operator()(handle* h) const noexcept {
  if (h == nullptr) return;
  if (!h->initialised_) {
    std::unique_ptr<handle> gone(h);
    return;
  }
  if (!h->begin_linger()) h->close_now();
}

struct socket::handle::timed_list {
  explicit timed_list(links handle::*member) : links_of(member) {}

  // False, after an ERROR line, while libuv refuses the timer.
  bool ready() noexcept {
    if (!initialised) {
      if (const int err = uv_timer_init(uv_default_loop(), &timer); err != 0) {
        KLOG_ERROR("uv_timer_init() failed: %", uv_strerror(err));
      } else {
        initialised = true;
      }
    }
    return initialised;
  }

  void append(handle* h) noexcept {
    links& l = h->*links_of;
    l.prev = last;
    l.next = nullptr;
    (last != nullptr ? (last->*links_of).next : first) = h;
    last = h;
  }

  void remove(handle* h) noexcept {
    links& l = h->*links_of;
    (l.prev != nullptr ? (l.prev->*links_of).next : first) = l.next;
    (l.next != nullptr ? (l.next->*links_of).prev : last) = l.prev;
    l.prev = l.next = nullptr;
    // Nothing left to wait for: the loop need not stay up for it.
    if (first == nullptr) uv_timer_stop(&timer);
  }

  links handle::*const links_of;
  uv_timer_t timer{};
  bool initialised = false;
  handle* first = nullptr;
  handle* last = nullptr;
};

// Every handle that lingers, in the order its linger began: all linger equally long, so the
// first is the first due, and one timer serves them all (a timer of its own cost each
// lingering connection an allocation and a handle to start and close).
struct socket::handle::lingering_list : timed_list {
  lingering_list() : timed_list(&handle::linger_links_) {}
};

socket::handle::lingering_list& socket::handle::lingering() {
  static lingering_list l;
  l.ready();
  return l;
}

bool socket::handle::join_lingering() noexcept {
  auto& l = lingering();
  if (!l.initialised) return false;
  linger_until_ = uv_now(l.timer.loop) + linger_time_ms;
  l.append(this);
  if (l.first == this && uv_timer_start(&l.timer, &on_linger_due, linger_time_ms, 0) != 0) {
    leave_lingering();
    return false;
  }
  return true;
}

void socket::handle::leave_lingering() noexcept {
  lingering().remove(this);
  linger_until_ = 0;
}

void socket::handle::on_linger_due(uv_timer_t* timer) {
  auto& l = lingering();
  const std::uint64_t now = uv_now(timer->loop);
  while (l.first != nullptr && l.first->linger_until_ <= now) l.first->close_now();  // which leaves the list
  if (l.first != nullptr) uv_timer_start(&l.timer, &on_linger_due, l.first->linger_until_ - now, 0);
}

// Closing a connection at once while bytes of the peer wait unread makes the system answer
// with a reset, and a reset can destroy at the peer what we sent last (the error response
// after which we close). So a connection with nothing left to write ends in order: our
// FIN, then whatever the peer still sends is read and dropped until its FIN, an error, or
// linger_time_ms, and only then is the handle closed. With writes still queued (a peer that
// does not read) it closes at once, and those writes fail as before.
bool socket::handle::begin_linger() noexcept {
  if (lingering_ || closing_started_) return true;
  if (!uv_is_readable(reinterpret_cast<const uv_stream_t*>(&tcp_)) ||
      !uv_is_writable(reinterpret_cast<const uv_stream_t*>(&tcp_)) || uv_stream_get_write_queue_size(stream()) != 0) {
    return false;
  }
  // A peer that asked for the close, and whose bytes were all read (the last read did not
  // fill its buffer), gets its FIN from a plain close: it sends nothing more, so no reset
  // follows, and the shutdown, the reads and the timer (a third of what a short connection
  // costs) are saved. So does a peer whose input was all wanted and read when no bytes have
  // come since (its end may have): one that waits for its answer (see socket::input_taken).
  if (!last_read_full && (peer_done || (input_taken && detail::what_waits_unread(stream()) != detail::unread::bytes))) {
    return false;
  }
  if (!lingering().initialised) return false;
  // The FIN goes at once, behind the bytes the system holds (nothing waits in our queue):
  // libuv's own shutdown would watch for writability first and cost an epoll_ctl for it.
  uv_os_fd_t fd = -1;
  if (uv_fileno(reinterpret_cast<const uv_handle_t*>(&tcp_), &fd) != 0 || ::shutdown(fd, SHUT_WR) != 0) return false;
  lingering_ = true;
  // The read under way goes on, its callback dropping what comes: stopping it and starting
  // another would cost two epoll_ctl calls.
  if ((!reading_ && uv_read_start(stream(), &on_alloc, &on_recv) != 0) || !join_lingering()) {
    close_now();
  }
  return true;
}

void socket::handle::close_now() noexcept {
  if (closing_started_) return;
  closing_started_ = true;
  // The peer sees the close: not before the lines logged ahead of it.
  try {
    log::flush_console();
  } catch (...) {
  }
  if (linger_until_ != 0) leave_lingering();
  if (in_quiet_) leave_quiet();
  closes_pending_ = deadline_initialised_ ? 2 : 1;
  if (deadline_initialised_) uv_close(reinterpret_cast<uv_handle_t*>(deadline_.get()), &handle::on_close);
  uv_close(reinterpret_cast<uv_handle_t*>(&tcp_), &handle::on_close);
}

void socket::handle::on_linger_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) {
  auto* self = static_cast<handle*>(stream->data);
  give_back_read_buffer(std::move(self->recv_buffer));
  if (nread < 0) self->close_now();
}

socket::accepted_connection socket::accepted_connection::accept(uv_stream_t* server, bool nodelay_inherited) {
  auto client = handle::create(nullptr);
  if (!client) return accepted_connection(nullptr);
  const int err = uv_accept(server, client->stream());
  if (err != 0) {
    KLOG_ERROR("uv_accept() failed: %", uv_strerror(err));
    return accepted_connection(nullptr);  // the new handle closes with `client`
  }
  if (!nodelay_inherited) send_at_once(client->stream());
  return accepted_connection(std::move(client));
}

void socket::handle::on_close(uv_handle_t* uvh) {
  auto* raw = static_cast<handle*>(uvh->data);
  if (raw == nullptr || --raw->closes_pending_ > 0) return;
  forget_deferred(raw);
  forget_early_read(raw);
  std::unique_ptr<handle> self(raw);
  socket* owner = self->owner;
  if (owner) {
    for (handle** link = &owner->closing_; *link != nullptr; link = &(*link)->closing_next) {
      if (*link == raw) {
        *link = raw->closing_next;
        break;
      }
    }
  }
  // A connect through a proxy overtaken by a close or a newer connect: like a plain
  // connect cut short, it completes with an error, unless its socket is gone.
  auto pending = std::move(self->tunnel_completion);
  self.reset();
  count_handle_closed();
  if (owner && pending) pending(error_t::network_error);
}

void socket::handle::start_deadline(std::uint64_t milliseconds) {
  if (!init_deadline()) return;
  // From the real time, not the time the loop read at the start of this turn (see the run
  // loop's timers); once per handshake, beside which a clock read is nothing.
  uv_update_time(deadline_->loop);
  const int err = uv_timer_start(deadline_.get(), &on_deadline, milliseconds, 0);
  if (err != 0) KLOG_ERROR("uv_timer_start() failed: %", uv_strerror(err));
}

bool socket::handle::init_deadline() {
  if (deadline_initialised_) return true;
  // Most connections never need it: made on first use, freed with the handle.
  auto timer = std::make_unique<uv_timer_t>();
  const int err = uv_timer_init(uv_default_loop(), timer.get());
  if (err != 0) {
    KLOG_ERROR("uv_timer_init() failed: %", uv_strerror(err));
    return false;
  }
  deadline_ = std::move(timer);
  deadline_initialised_ = true;
  deadline_->data = this;
  return true;
}

bool socket::handle::deadline_active() const noexcept {
  return deadline_initialised_ && uv_is_active(reinterpret_cast<const uv_handle_t*>(deadline_.get())) != 0;
}

void socket::handle::on_deadline(uv_timer_t* timer) {
  auto* self = timer ? static_cast<handle*>(timer->data) : nullptr;
  if (self == nullptr || self->owner == nullptr || self->owner->handle_.get() != self) return;
  self->owner->on_handshake_deadline(self);
}

void socket::handle::connect(const endpoint& destination, completion_t completion) {
  log::flush_console();
  sockaddr_storage storage;
  to_sockaddr(destination, storage);
  auto request = std::make_unique<connect_request>();
  request->h = this;
  request->completion = std::move(completion);
  request->req.data = request.get();
  const int err = uv_tcp_connect(&request->req, &tcp_, reinterpret_cast<const sockaddr*>(&storage), &on_connect);
  auto* raw = request.release();  // libuv's until the callback, which frees it
  if (err != 0) {
    KLOG_ERROR("uv_tcp_connect() to % failed (%)", destination, uv_strerror(err));
    on_connect(&raw->req, err);
  }
}

void socket::handle::on_connect(uv_connect_t* req, int status) {
  if (req == nullptr) {
    KLOG_ERROR("request is null");
    return;
  }
  std::unique_ptr<connect_request> request(static_cast<connect_request*>(req->data));
  if (request->h == nullptr) {
    KLOG_ERROR("stream is null");
    return;
  }
  socket* owner = request->h->owner;
  if (owner == nullptr) {
    KLOG_CAT(cat::socket_ip_tcp_connect, "socket is gone; completion dropped");
    return;
  }
  if (status == 0) send_at_once(request->h->stream());
  owner->on_connect(request->h, status == 0 ? error_t::ok : error_t::network_error, request->completion);
}

// Writes that the system took whole at once, waiting for their completions: those still
// come later, like libuv's, but from the check phase of the same turn of the loop.
struct socket::handle::deferred_completions {
  uv_check_t check{};
  bool initialised = false;
  std::deque<std::pair<handle*, completion_t>> queue;
};

socket::handle::deferred_completions& socket::handle::deferred() {
  static deferred_completions d;
  return d;
}

void socket::handle::defer_completion(handle* h, completion_t completion) {
  auto& d = deferred();
  if (!d.initialised) {
    if (const int err = uv_check_init(uv_default_loop(), &d.check); err != 0) {
      KLOG_ERROR("uv_check_init() failed: %", uv_strerror(err));
      if (h->owner != nullptr) h->owner->on_send(h, error_t::ok, completion);  // the bytes went out
      return;
    }
    d.initialised = true;
  }
  // Started, the check keeps the loop running until the completions have run, as a write
  // request in flight would.
  if (d.queue.empty()) uv_check_start(&d.check, &on_written_at_once);
  d.queue.emplace_back(h, std::move(completion));
}

void socket::handle::on_written_at_once(uv_check_t* check) {
  auto& d = deferred();
  // Completions may write again: those join the queue and run in this same pass.
  while (!d.queue.empty()) {
    auto [h, completion] = std::move(d.queue.front());
    d.queue.pop_front();
    socket* owner = h->owner;
    if (owner == nullptr) continue;  // the socket is gone: its completions go with it
    owner->on_send(h, error_t::ok, completion);
  }
  uv_check_stop(check);
}

// Under load a client's request is there before its connection is accepted: read in the
// turn that accepted the connection, it is answered before libuv would have registered the
// stream with the poller, and a connection that carries one request closes without ever
// being registered (the poller's registration and its removal cost more than the request's
// read and write together). A connection whose bytes have not come yet, or whose socket has
// no handler for them yet, is read as before, when the poller reports it.
struct socket::handle::early_reads {
  uv_check_t check{};
  bool initialised = false;
  std::deque<handle*> queue;
};

socket::handle::early_reads& socket::handle::early() {
  static early_reads e;
  return e;
}

void socket::handle::read_early_later() {
  if (!reading_) return;
  auto& e = early();
  if (!e.initialised) {
    if (uv_check_init(uv_default_loop(), &e.check) != 0) return;  // read when reported
    // Only waiting reads keep the loop going, not the check itself.
    uv_unref(reinterpret_cast<uv_handle_t*>(&e.check));
    e.initialised = true;
  }
  if (e.queue.empty()) uv_check_start(&e.check, &on_early_reads);
  e.queue.push_back(this);
}

void socket::handle::on_early_reads(uv_check_t* check) {
  auto& e = early();
  // A read's handler may accept others (they join the queue) or close any (they leave it).
  while (!e.queue.empty()) {
    handle* h = e.queue.front();
    e.queue.pop_front();
    h->read_early();
  }
  uv_check_stop(check);
}

void socket::handle::forget_early_read(handle* h) noexcept {
  auto& q = early().queue;
  q.erase(std::remove(q.begin(), q.end(), h), q.end());
}

void socket::handle::read_early() {
  socket* target = owner;
  if (!reading_ || lingering_ || closing_started_ || target == nullptr || target->handle_.get() != this) return;
  // Bytes with nobody to take them would be lost: the poller's report comes when a handler
  // may be there.
  if (!target->recv_handler_ && !target->raw_recv_handler_) return;
  uv_buf_t buf;
  on_alloc(reinterpret_cast<uv_handle_t*>(stream()), early_read_size, &buf);
  const ssize_t got = detail::read_waiting(stream(), buf.base, buf.len);
  if (got < 0) {
    // The failure is taken from the socket by this read: libuv, which would have met it,
    // stops reading as it would have.
    uv_read_stop(stream());
  }
  on_recv(stream(), got, &buf);
}

void socket::handle::forget_deferred(handle* h) {
  auto& q = deferred().queue;
  q.erase(std::remove_if(q.begin(), q.end(), [h](const auto& entry) { return entry.first == h; }), q.end());
}

int socket::handle::try_write(const buffer& bytes) {
  // Nothing sent overtakes a line logged before it.
  log::flush_console();
  uv_buf_t piece = uv_buf_init(reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data())),
                               static_cast<unsigned int>(bytes.size()));
  return uv_try_write(stream(), &piece, 1);
}

void socket::handle::write(buffer&& bytes, completion_t&& completion) {
  // Straight to the system when nothing is queued before it: a write taken whole needs no
  // request and no wait for the socket to become writable (one system call fewer each).
  const int taken = try_write(bytes);
  if (taken >= 0 && static_cast<std::uint64_t>(taken) == bytes.size()) {
    defer_completion(this, std::move(completion));
    return;
  }
  // libuv registers the stream anew to wait for writability, as a level report.
  reads_by_arrival_ = false;
  if (in_quiet_) leave_quiet();
  auto request = std::make_unique<write_request>();
  request->h = this;
  request->bytes = std::move(bytes);
  request->completion = std::move(completion);
  request->req.data = request.get();
  const std::uint64_t skip = taken > 0 ? static_cast<std::uint64_t>(taken) : 0;
  const uv_buf_t piece = uv_buf_init(reinterpret_cast<char*>(request->bytes.data()) + skip,
                                     static_cast<unsigned int>(request->bytes.size() - skip));
  const int err = uv_write(&request->req, stream(), &piece, 1, &on_send);
  auto* raw = request.release();  // libuv's until the callback, which frees it
  if (err != 0) {
    KLOG_ERROR("uv_write() failed: %", uv_strerror(err));
    on_send(&raw->req, err);
  }
}

void socket::handle::on_send(uv_write_t* req, int status) {
  if (req == nullptr) {
    KLOG_ERROR("request is null");
    return;
  }
  std::unique_ptr<write_request> request(static_cast<write_request*>(req->data));
  if (request->h == nullptr) {
    KLOG_ERROR("stream is null");
    return;
  }
  socket* owner = request->h->owner;
  if (owner == nullptr) {
    KLOG_CAT(cat::socket_ip_tcp_send, "socket is gone; completion dropped");
    return;
  }
  error_t result = error_t::ok;
  if (status != 0) {
    // A write cut short by our own close is expected; anything else is the peer's doing.
    if (status == UV_ECANCELED) {
      KLOG_CAT(cat::socket_ip_tcp_send, "send cancelled by close");
    } else if (!request->h->write_failure_logged) {
      request->h->write_failure_logged = true;
      KLOG_ERROR("send failed (%)", uv_strerror(status));
    } else {
      KLOG_CAT(cat::socket_ip_tcp_send, "send failed (%)", uv_strerror(status));
    }
    result = error_t::network_error;
  }
  owner->on_send(request->h, result, request->completion);
}

int socket::handle::read_start() {
  const int err = uv_read_start(stream(), &on_alloc, &on_recv);
  reading_ = err == 0;
  return err;
}

void socket::handle::on_alloc(uv_handle_t* uvh, size_t suggested, uv_buf_t* buf) {
  if (buf == nullptr) {
    KLOG_ERROR("buf is null");
    return;
  }
  auto* self = uvh ? static_cast<handle*>(uvh->data) : nullptr;
  if (self == nullptr) {
    KLOG_ERROR("self is null");
    *buf = uv_buf_init(nullptr, 0);
    return;
  }
  if (self->recv_buffer.capacity() < suggested) self->recv_buffer = take_read_buffer(suggested);
  *buf = uv_buf_init(reinterpret_cast<char*>(self->recv_buffer.data()), static_cast<unsigned int>(suggested));
}

namespace {
// libuv reads one stream at a time, so one buffer serves every connection of the loop;
// only a read inside a handler that runs the loop again needs a second.
buffer& spare_read_buffer() {
  static buffer spare;
  return spare;
}
}  // namespace

buffer socket::handle::take_read_buffer(std::size_t size) {
  buffer& spare = spare_read_buffer();
  // What the buffer held is delivered already; it need not be cleared.
  if (spare.capacity() >= size) return std::move(spare);
  return buffer(static_cast<std::uint64_t>(size));
}

void socket::handle::give_back_read_buffer(buffer bytes) noexcept {
  buffer& spare = spare_read_buffer();
  if (bytes.capacity() > spare.capacity() && bytes.data() != nullptr) spare = std::move(bytes);
}

// A read by arrival that drains its stream can leave the peer's end (or a failure) behind
// its bytes when both came before the one report: the read stops at the end of the bytes,
// and nothing arrives after to report the stream again. Asking the system after every such
// read cost a tenth of a kept-alive request's time; but a peer that has ended sends nothing
// more, so only a connection that has fallen quiet needs asking. One timer sweeps them all:
// a connection not read since the last sweep is asked once and leaves the list, and one
// whose end waits goes back to level reports, under which libuv reads that end. The end
// is seen at most two sweeps late.
struct socket::handle::quiet_list : timed_list {
  quiet_list() : timed_list(&handle::quiet_links_) {}
  std::uint32_t sweep = 0;
};

socket::handle::quiet_list& socket::handle::quiet() {
  static quiet_list q;
  q.ready();
  return q;
}

void socket::handle::join_quiet() noexcept {
  auto& q = quiet();
  // Without the sweep's timer an end could stay unseen: level reports need none.
  if (!q.initialised || (q.first == nullptr && uv_timer_start(&q.timer, &on_quiet_sweep, quiet_sweep_ms, quiet_sweep_ms) != 0)) {
    back_to_level_reports();
    return;
  }
  in_quiet_ = true;
  q.append(this);
}

void socket::handle::leave_quiet() noexcept {
  quiet().remove(this);
  in_quiet_ = false;
}

void socket::handle::on_quiet_sweep(uv_timer_t*) {
  auto& q = quiet();
  const std::uint32_t current = q.sweep++;
  for (handle* h = q.first; h != nullptr;) {
    handle* next = h->quiet_links_.next;
    if (h->read_sweep_ != current) {
      h->leave_quiet();
      // Bytes found came after the last read, and their arrival is reported.
      if (detail::what_waits_unread(h->stream()) == detail::unread::end) h->back_to_level_reports();
    }
    h = next;
  }
}

// libuv has the poller report a stream as readable for as long as bytes wait, so every
// stream read in one turn is checked again at the next wait and reported in that turn's
// order, whatever order its bytes came in: under load a client's connections were kept
// behind others' for several turns (the 99th percentile of latency at 50 keep-alive
// connections was 1.6 times nginx's, against 1.1 once reported by arrival). A report by
// arrival is right only while each report's reads drain what waits: libuv stops after a
// few full buffers and counts on the level report for the rest, so a read that fills its
// buffer goes back to it. The first read of a connection stays as it is: a connection that
// carries one request would pay a system call for nothing.
void socket::handle::follow_read(std::size_t nread, std::size_t capacity) noexcept {
  if (nread >= capacity) {
    drained_reads_ = 0;
    if (reads_by_arrival_) back_to_level_reports();
    return;
  }
  if (reads_by_arrival_) {
    read_sweep_ = quiet().sweep;
    if (!in_quiet_) join_quiet();
    return;
  }
  if (drained_reads_ < 2) ++drained_reads_;
  if (drained_reads_ < 2) return;
  // The change itself has the poller check the stream: an end waiting already is reported.
  reads_by_arrival_ = detail::report_reads_by_arrival(stream(), true);
}

void socket::handle::back_to_level_reports() noexcept {
  reads_by_arrival_ = false;
  if (in_quiet_) leave_quiet();
  detail::report_reads_by_arrival(stream(), false);
}

void socket::handle::on_recv(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* self = stream ? static_cast<handle*>(stream->data) : nullptr;
  if (self == nullptr) {
    KLOG_ERROR("self is null");
    return;
  }
  if (buf == nullptr) {
    KLOG_ERROR("buf is null");
    return;
  }
  if (nread > 0) self->follow_read(static_cast<std::size_t>(nread), buf->len);
  if (self->lingering_) {
    on_linger_read(stream, nread, buf);
    return;
  }
  // Taken off the handle: a handler that runs the loop again may let the handle go.
  buffer bytes = std::move(self->recv_buffer);
  // libuv reports a read that would block as 0 bytes: nothing happened, the stream goes on.
  if (nread == 0) {
    give_back_read_buffer(std::move(bytes));
    return;
  }
  socket* owner = self->owner;
  if (owner == nullptr || owner->handle_.get() != self) {
    KLOG_ERROR("owner is null");
    give_back_read_buffer(std::move(bytes));
    return;
  }
  error_t status = error_t::ok;
  if (nread > 0) {
    self->last_read_full = static_cast<std::uint64_t>(nread) >= static_cast<std::uint64_t>(buf->len);
    bytes.size(static_cast<std::uint64_t>(nread));
  } else {
    // libuv reads no more after the end of the stream or a failure.
    self->reading_ = false;
    if (nread == UV_EOF) {
      // The peer ended its side and everything before its FIN was read: a close needs
      // no linger, nothing more can come.
      self->peer_done = true;
      self->last_read_full = false;
    }
    if (nread == UV_EOF || nread == UV_ECONNRESET) {
      status = error_t::eof;
    } else {
      KLOG_ERROR("recv error % (%)", nread, uv_strerror(static_cast<int>(nread)));
      status = error_t::network_error;
    }
    bytes.size(0);
  }
  owner->on_recv(self, status, bytes);
  give_back_read_buffer(std::move(bytes));
}

// ---------------------------------------------------------------------------------------
// socket: construction, moves, destruction

socket::socket() : serial_(++g_socket_serial) {}

socket::socket(accepted_connection&& accepted)
    : state_(state_t::connected), handle_(std::move(accepted.handle_)), serial_(++g_socket_serial) {
  if (handle_) handle_->owner = this;
  start_recv();
  if (handle_) handle_->read_early_later();
}

socket::socket(socket&& other) noexcept { adopt(other); }

socket& socket::operator=(socket&& other) noexcept {
  if (this == &other) return *this;
  filters_.clear();
  // The connection held here ends: it is announced like any other close, but nothing of
  // it is reset, since the filters and handlers are being replaced anyway.
  const bool was_open = is_open();
  detach();
  if (was_open) publish_close();
  adopt(other);
  return *this;
}

socket::~socket() {
  filters_.clear();
  if (handle_) handle_->tunnel_completion = nullptr;  // the socket's user is going away
  close();
  detach();
}

void socket::detach() noexcept {
  for (handle* h = closing_; h != nullptr; h = h->closing_next) h->owner = nullptr;
  closing_ = nullptr;
  if (handle_) {
    handle_->owner = nullptr;
    handle_.reset();
  }
  for (delivery* d = delivery_; d != nullptr; d = d->previous) d->target = nullptr;
  delivery_ = nullptr;
}

void socket::adopt(socket& other) noexcept {
  filters_ = std::move(other.filters_);
  other.filters_.clear();
  raw_recv_handler_ = std::move(other.raw_recv_handler_);
  recv_handler_ = std::move(other.recv_handler_);
  state_ = other.state_;
  other.state_ = state_t::disconnected;
  handle_ = std::move(other.handle_);
  if (handle_) handle_->owner = this;
  closing_ = other.closing_;
  other.closing_ = nullptr;
  for (handle* h = closing_; h != nullptr; h = h->closing_next) h->owner = this;
  delivery_ = other.delivery_;
  other.delivery_ = nullptr;
  for (delivery* d = delivery_; d != nullptr; d = d->previous) d->target = this;
  max_pending_output_ = other.max_pending_output_;
  serial_ = other.serial_;
  close_observer_ = nullptr;
  close_observer_context_ = nullptr;
  other.close_observer_ = nullptr;
  other.close_observer_context_ = nullptr;
  handshake_timeout_ = other.handshake_timeout_;
}

// ---------------------------------------------------------------------------------------
// connect

void socket::connect(const endpoint& destination, completion_t completion) {
  KLOG_CAT(cat::socket_ip_tcp_connect, "connect to %", destination);
  close();
  // A proxy exchange belongs to one connection attempt: left in the chain, an earlier
  // attempt's filter would hold every byte of this one.
  filters_.erase(std::remove_if(filters_.begin(), filters_.end(),
                                [](const auto& f) { return f->name() == "socks5-proxy"; }),
                 filters_.end());
  handle_ = handle::create(this);
  if (!handle_) {
    if (completion) completion(error_t::network_error);
    return;
  }
  auto& proxies = proxy::manager::instance();
  if (proxies.is_socks() && !proxies.bypass(uri("tcp", destination.address.to_string(), 0))) {
    const endpoint through = proxies.proxy_endpoint();
    if (auto filter = proxies.create_filter(destination)) filters_.insert(filters_.begin(), std::move(filter));
    KLOG_CAT(cat::socket_ip_tcp_connect, "proxy connect to %", through);
    handle_->connect(through, std::move(completion));
    return;
  }
  handle_->connect(destination, std::move(completion));
}

void socket::on_connect(handle* h, error_t status, completion_t& completion) {
  const bool current = handle_.get() == h;
  KLOG_CAT(cat::socket_ip_tcp_connect, "name: %, peer: %, handle: %, status: %", (current ? name() : empty_endpoint()),
           (current ? peer() : empty_endpoint()), static_cast<const void*>(h), status);
  // An attempt overtaken by a close or a newer connect never connects anything.
  if (!current && status == error_t::ok) status = error_t::network_error;
  if (current && status == error_t::ok) {
    state_ = state_t::connected;
    start_recv();
    if (stream::filter* socks = socks_in_progress()) {
      // The proxy speaks only when spoken to: the greeting goes out now, and the connect
      // completes when the proxy has answered the whole exchange.
      handle_->tunnel_completion = std::move(completion);
      buffer none;
      buffer greeting;
      socks->send(none, greeting);
      if (greeting.size() > 0) really_send(std::move(greeting), nullptr);
      arm_handshake_deadline();
      return;
    }
    arm_handshake_deadline();
  }
  auto done = std::move(completion);
  if (done) done(status);
}

stream::filter* socket::socks_in_progress() const {
  auto* socks = dynamic_cast<proxy::socks5_proxy*>(find_filter("socks5-proxy"));
  if (socks == nullptr || socks->step() == proxy::socks5_proxy::tunnel_up || socks->state() == state_t::error) {
    return nullptr;
  }
  return socks;
}

void socket::set_default_handshake_timeout(std::chrono::milliseconds timeout) noexcept {
  g_default_handshake_timeout_ms = timeout.count();
}

std::chrono::milliseconds socket::default_handshake_timeout() noexcept {
  return std::chrono::milliseconds(g_default_handshake_timeout_ms.load());
}

void socket::arm_handshake_deadline() {
  if (!handle_) return;
  const bool handshaking = std::any_of(filters_.begin(), filters_.end(),
                                       [](const auto& f) { return f->state() == state_t::handshaking; });
  if (!handshaking) return;
  const auto ms = std::max<std::int64_t>(handshake_timeout().count(), 0);
  handle_->start_deadline(static_cast<std::uint64_t>(ms));
}

void socket::on_handshake_deadline(handle* h) {
  const bool handshaking = std::any_of(filters_.begin(), filters_.end(),
                                       [](const auto& f) { return f->state() == state_t::handshaking; });
  if (!handshaking || handle_.get() != h) return;
  KLOG_WARNING("handshake with % not finished within % ms", peer(), handshake_timeout().count());
  state_ = state_t::error;
  if (auto handler = recv_handler_) {
    buffer none;
    (*handler)(error_t::eof, none);
  }
}

// ---------------------------------------------------------------------------------------
// filters and handlers

void socket::push(std::unique_ptr<stream::filter> filter) {
  if (!filter) return;
  if (handle_) {
    buffer opening;
    buffer out;
    if (filter->send(opening, out) != state_t::error && out.size() > 0) {
      send_from(filters_.size(), std::move(out), nullptr);
    }
  }
  KLOG_CAT(cat::socket_filter, "push filter % (%)", filter->name(), filter->state());
  filters_.push_back(std::move(filter));
  if (state_ == state_t::connected) arm_handshake_deadline();
}

stream::filter* socket::find_filter(const std::string& name) const {
  for (const auto& f : filters_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

void socket::set_raw_recv_handler(recv_handler_t handler) {
  raw_recv_handler_ = handler ? std::make_shared<recv_handler_t>(std::move(handler)) : nullptr;
}

void socket::set_recv_handler(recv_handler_t handler) {
  recv_handler_ = handler ? std::make_shared<recv_handler_t>(std::move(handler)) : nullptr;
}

// ---------------------------------------------------------------------------------------
// receiving

void socket::start_recv() {
  KLOG_CAT(cat::socket_ip_tcp_recv, "");
  if (!handle_) {
    KLOG_ERROR("m_handle");  // the text operators have always searched the log for
    return;
  }
  const int err = handle_->read_start();
  if (err != 0) KLOG_ERROR("uv_read_start() failed: %", uv_strerror(err));
}

void socket::on_recv(handle* h, error_t status, buffer& bytes) {
  KLOG_CAT(cat::socket_ip_tcp_recv, "name: %, peer: %, handle: %, status: %, size = %", name(), peer(),
           static_cast<const void*>(h), status, bytes.size());
  if (bytes.size() > 0) {
    if (auto raw = raw_recv_handler_) (*raw)(error_t::ok, bytes);
    // The raw handler may have moved this socket (the handle knows where to), closed it or
    // destroyed it (then the bytes have nowhere to go).
    socket* target = h->owner;
    if (target == nullptr || target->handle_.get() != h) return;
    target->recv(bytes);
    return;
  }
  // The proxy hung up before the tunnel was up: the connect fails first, then the stream
  // ends for whoever still holds the socket.
  if (auto pending = std::move(h->tunnel_completion)) {
    h->tunnel_completion = nullptr;
    pending(error_t::network_error);
    if (h->owner == nullptr || h->owner->handle_.get() != h) return;
    h->owner->deliver_eof();
    return;
  }
  deliver_eof();
}

void socket::deliver_eof() {
  if (auto handler = recv_handler_) {
    KLOG_CAT(cat::socket_ip_tcp_recv, "dispatch eof");
    buffer none;
    (*handler)(error_t::eof, none);
  }
}

void socket::recv(buffer& bytes) {
  // Nothing between the system and the handler: the read's own buffer goes up as it is,
  // without a copy, a list and a delivery record (a third of the allocations of a request
  // on a kept-alive connection). Nothing of this socket is touched once the handler has
  // run, so it needs no record to follow a move. A handler that keeps the bytes takes the
  // storage with them; the loop's next read then gets a buffer of its own.
  if (filters_.empty() && bytes.size() > 0 && state_ == state_t::connected &&
      !(handle_ && handle_->tunnel_completion)) {
    if (!recv_handler_) {
      KLOG_WARNING("no recv reply");
      return;
    }
    auto handler = recv_handler_;
    KLOG_CAT(cat::socket_ip_tcp_recv, "invoking handler with % bytes", bytes.size());
    (*handler)(error_t::ok, bytes);
    return;
  }
  std::vector<buffer> pending;
  if (bytes.size() > 0) {
    pending.emplace_back(bytes.data(), bytes.size(), bytes.size());
  } else {
    pending.emplace_back();
  }
  deliver(std::move(pending));
}

void socket::deliver(std::vector<buffer> pending) {
  KLOG_CAT(cat::socket_ip_tcp_recv, "state: %, buf size = %", state_, pending.front().size());

  // A filter that answers disconnected has seen the peer end its stream in order (a TLS
  // close notification, a WebSocket close): what it delivered before that end still goes
  // up, then the stream ends. Any other answer but connected stops the delivery there.
  bool ended = false;
  for (std::size_t i = 0; i < filters_.size() && !pending.empty(); ++i) {
    stream::filter& f = *filters_[i];
    KLOG_CAT(cat::socket_ip_tcp_recv, "sending % buffers to filter %", pending.size(), f.name());
    buffer out;
    std::vector<buffer> delivered;
    state_ = f.recv(pending, out, delivered);
    KLOG_CAT(cat::socket_ip_tcp_recv, "filter % state is %", f.name(), state_);
    // Bytes a filter asks to write go out whatever it answers: a refusal may carry its
    // own last words (a TLS alert, a WebSocket close) for the peer.
    if (out.size() > 0) {
      KLOG_CAT(cat::socket_ip_tcp_recv, "filter % produced % bytes to send", f.name(), out.size());
      send_from(i, std::move(out), nullptr);
    }
    if (state_ == state_t::disconnected) {
      ended = true;
      state_ = state_t::connected;
    }
    if (state_ != state_t::connected) break;
    pending = std::move(delivered);
  }
  if (ended && state_ == state_t::connected) state_ = state_t::disconnected;

  // On the heap: a local's address kept in a member reads as dangling to the compiler,
  // which cannot see that the record unlinks itself.
  const auto d = std::make_unique<delivery>(this);

  // A connect through a proxy completes when the proxy's answers have opened the tunnel
  // or ended the exchange; what came with them follows to whoever still holds the socket.
  if (handle_ && handle_->tunnel_completion &&
      (state_ != state_t::connected || socks_in_progress() == nullptr)) {
    auto done = std::move(handle_->tunnel_completion);
    handle_->tunnel_completion = nullptr;
    done(state_ == state_t::connected ? error_t::ok : error_t::network_error);
    if (d->target == nullptr) return;
    if (d->target != this) {
      d->target->deliver_rest(std::move(pending), d.get());
      return;
    }
  }
  deliver_rest(std::move(pending), d.get());
}

void socket::deliver_rest(std::vector<buffer> pending, delivery* d) {
  if (!recv_handler_) {
    KLOG_WARNING("no recv reply");
    return;
  }
  const state_t state = state_;
  if (state == state_t::connected || state == state_t::disconnected) {
    for (auto& piece : pending) {
      if (piece.size() == 0) continue;
      if (d->target == nullptr) break;
      auto handler = d->target->recv_handler_;
      if (!handler) break;  // closed by an earlier call: the rest has nowhere to go
      KLOG_CAT(cat::socket_ip_tcp_recv, "invoking handler with % bytes", piece.size());
      (*handler)(error_t::ok, piece);
    }
  }
  if (state != state_t::connected) {
    if (d->target == nullptr) return;
    auto handler = d->target->recv_handler_;
    if (!handler) return;
    KLOG_CAT(cat::socket_ip_tcp_recv, "invoking handler with eof");
    buffer none;
    (*handler)(error_t::eof, none);
  }
}

// ---------------------------------------------------------------------------------------
// sending

void socket::send(buffer bytes, completion_t completion) {
  KLOG_CAT(cat::socket_ip_tcp_send, "send % bytes", bytes.size());
  send_from(filters_.size(), std::move(bytes), std::move(completion));
  // A client's handshake may start only with its first bytes: bound it from there.
  if (handle_ && state_ == state_t::connected && !handle_->deadline_active()) arm_handshake_deadline();
}

bool socket::send_if_taken_whole(buffer& bytes) {
  if (!handle_ || !filters_.empty() || bytes.size() == 0) return false;
  const int taken = handle_->try_write(bytes);
  if (taken <= 0) return false;
  const auto sent = static_cast<std::uint64_t>(taken);
  KLOG_CAT(cat::socket_ip_tcp_send, "sent % of % bytes at once", sent, bytes.size());
  if (sent == bytes.size()) {
    bytes.size(0);
    return true;
  }
  // A copy of the rest: the storage may be the sender's to keep as it was.
  const std::uint64_t rest = bytes.size() - sent;
  bytes = buffer(bytes.data() + sent, rest, rest);
  return false;
}

socket::file_send_t socket::send_file_if_taken(int file, std::uint64_t& offset, std::uint64_t length) {
  if (!handle_ || !filters_.empty() || length == 0 || pending_output() > 0) return file_send_t::unsupported;
  uv_os_fd_t fd = -1;
  if (uv_fileno(reinterpret_cast<const uv_handle_t*>(handle_->stream()), &fd) != 0) return file_send_t::unsupported;
  if (!handle_->unsent_marked) {
    // sendfile fills the send buffer, which the system grows to megabytes, and what the
    // peer's window does not take at once leaves later from the processing of its
    // acknowledgements. Over loopback, or to a proxy on this machine, that runs on the
    // reader's core: a client of 400 downloads of 1 MiB, which was the bound, spent some 40%
    // more per response carrying our transmissions. With little left unsent, the bytes
    // leave from our own calls, and the poller reports the socket writable once half of the
    // mark has gone.
    handle_->unsent_marked = true;
    const int mark = file_unsent_mark;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark) != 0)
      KLOG_CAT(cat::socket_ip_tcp_send, "TCP_NOTSENT_LOWAT refused (%)", errno);
  }
  // The system's bound on one call, rounded down to a page.
  constexpr std::uint64_t most = 0x7FFFF000;
  off_t at = static_cast<off_t>(offset);
  const ssize_t sent = ::sendfile(fd, file, &at, static_cast<std::size_t>(std::min(length, most)));
  if (sent > 0) {
    KLOG_CAT(cat::socket_ip_tcp_send, "sent % bytes of a file at once", sent);
    offset = static_cast<std::uint64_t>(at);
    return file_send_t::taken;
  }
  if (sent == 0) return file_send_t::end_of_file;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return file_send_t::full;
  return file_send_t::unsupported;
}

void socket::send_below(const stream::filter& origin, buffer bytes, completion_t completion) {
  const auto found = std::find_if(filters_.begin(), filters_.end(), [&](const auto& f) { return f.get() == &origin; });
  if (found == filters_.end()) {
    KLOG_ERROR("send_below: filter % is not in this socket's chain", origin.name());
    if (completion) completion(error_t::internal_error);
    return;
  }
  KLOG_CAT(cat::socket_ip_tcp_send, "send % bytes below filter %", bytes.size(), origin.name());
  send_from(static_cast<std::size_t>(found - filters_.begin()), std::move(bytes), std::move(completion));
}

void socket::send_from(std::size_t position, buffer&& bytes, completion_t&& completion) {
  position = std::min(position, filters_.size());
  while (bytes.size() > 0 && position > 0) {
    --position;
    stream::filter& f = *filters_[position];
    KLOG_CAT(cat::socket_ip_tcp_send, "send % bytes to filter %", bytes.size(), f.name());
    buffer out;
    if (f.send(bytes, out) == stream::filter::state_t::error) {
      // A failed filter takes nothing more: whatever it still writes (an alert, a close
      // frame) goes out, and the sender learns that its bytes did not.
      if (out.size() > 0) send_from(position, std::move(out), nullptr);
      if (completion) completion(error_t::write_failed);
      return;
    }
    bytes = std::move(out);
  }
  if (bytes.size() > 0) {
    really_send(std::move(bytes), std::move(completion));
  } else if (completion) {
    completion(error_t::ok);
  }
}

void socket::really_send(buffer&& bytes, completion_t&& completion) {
  if (!handle_) {
    if (completion) completion(error_t::eof);
    return;
  }
  if (bytes.size() == 0) {
    if (completion) completion(error_t::ok);
    return;
  }
  // A peer that does not read leaves our writes queued; past the cap the connection is
  // given up rather than our memory. One buffer larger than the cap still goes out on an
  // empty queue.
  const std::uint64_t queued = pending_output();
  if (queued > 0 && queued + bytes.size() > max_pending_output_) {
    KLOG_WARNING("peer % does not take its bytes: % pending, % more refused; closing", peer(), queued,
                 bytes.size());
    close();
    if (completion) completion(error_t::write_failed);
    return;
  }
  KLOG_CAT(cat::socket_ip_tcp_send, "send % bytes to handle 0x%", bytes.size(), static_cast<const void*>(handle_.get()));
  handle_->write(std::move(bytes), std::move(completion));
}

void socket::on_send(handle* h, error_t status, completion_t& completion) {
  KLOG_CAT(cat::socket_ip_tcp_send, "name: %, peer: %, handle: %, status: %",
           (handle_.get() == h ? name() : empty_endpoint()), (handle_.get() == h ? peer() : empty_endpoint()),
           static_cast<const void*>(h), status);
  auto done = std::move(completion);
  if (done) done(status);
}

std::uint64_t socket::pending_output() const noexcept {
  if (!handle_) return 0;
  return uv_stream_get_write_queue_size(handle_->stream());
}

// ---------------------------------------------------------------------------------------
// closing and queries

void socket::close() {
  if (!handle_) return;
  KLOG_CAT(cat::socket_ip_tcp_close, "name: %, peer: %, handle: %", name(), peer(),
           static_cast<const void*>(handle_.get()));
  // Resetting runs the closer; libuv frees the handle later.
  handle_->closing_next = closing_;
  closing_ = handle_.get();
  handle_.reset();
  for (auto& f : filters_) f->reset();
  state_ = state_t::disconnected;
  recv_handler_.reset();
  publish_close();
}

void socket::publish_close() {
  // The name as a string once: made for every close, it cost an allocation each.
  static const std::string event(close_event);
  // The serial, not the address: subscription announcements show sources to peers.
  notification::shared().publish(notification::local_resource(), 0, serial_, event, any::null());
  if (close_observer_ != nullptr) close_observer_(close_observer_context_, serial_);
}

void socket::expect_no_more_input() noexcept {
  if (handle_) handle_->peer_done = true;
}

void socket::input_taken() noexcept {
  if (handle_) handle_->input_taken = true;
}

endpoint socket::name() const {
  if (!handle_) {
    KLOG_ERROR("m_handle");
    return empty_endpoint();
  }
  return read_endpoint(handle_->tcp(), &uv_tcp_getsockname);
}

endpoint socket::peer() const {
  if (!handle_) return empty_endpoint();
  if (handle_->peer) return *handle_->peer;
  const endpoint found = read_endpoint(handle_->tcp(), &uv_tcp_getpeername);
  // Not connected yet (or any longer): nothing to keep.
  if (!(found == empty_endpoint())) handle_->peer = found;
  return found;
}

int socket::set_keepalive(bool enable) {
  if (!handle_) return UV_EBADF;
  return uv_tcp_keepalive(handle_->tcp(), enable ? 1 : 0, keepalive_delay_seconds);
}

// ---------------------------------------------------------------------------------------

std::uint16_t find_free_port() {
  // The system hands out a free port on almost every attempt; the bound only keeps a
  // machine out of descriptors from spinning here.
  constexpr int attempts = 100;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_ANY);
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) {
      socklen_t length = sizeof where;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) == 0) port = ntohs(where.sin_port);
    }
    ::close(fd);
    if (port != 0) return port;
  }
  KLOG_ERROR("no free port after % attempts", attempts);
  return 0;
}

}  // namespace kavrone::ip::tcp
