// The TCP acceptor: a listening libuv handle that turns each pending connection into a
// connected, reading socket.

#include "kavrone/acceptor.h"

#include <uv.h>

#include <atomic>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/runloop.h"
#include "kavrone/sockaddr.h"
#include "ksocket_libuv.h"

namespace kavrone::ip::tcp {

namespace cat = kavrone::log::categories;

namespace {
std::atomic<std::uint64_t> g_acceptor_serial{0};
}

class acceptor::handle {
public:
  handle() = default;
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() { KLOG_DEBUG(""); }

  uv_tcp_t tcp{};
  uv_stream_t* stream() noexcept { return reinterpret_cast<uv_stream_t*>(&tcp); }
  // The acceptor that holds the handle now; null once it has let go.
  acceptor* owner = nullptr;
  endpoint bound{address(), 0};
  accept_handler_t handler;
  // The listening socket has TCP_NODELAY: Linux copies it to every accepted socket, which
  // saves a system call per connection (a tenth of what a one-request connection costs).
  bool nodelay_inherited = false;
  // libuv's own reference, from initialisation until its close callback.
  std::shared_ptr<handle> self;

  static void on_connection(uv_stream_t* server, int status);
  static void on_close(uv_handle_t* uvh);
};

void acceptor::handle::on_close(uv_handle_t* uvh) {
  auto* h = static_cast<handle*>(uvh->data);
  if (h == nullptr) return;
  auto last = std::move(h->self);  // may free the handle when this returns
}

void acceptor::handle::on_connection(uv_stream_t* server, int status) {
  auto* self = server ? static_cast<handle*>(server->data) : nullptr;
  if (self == nullptr) {
    KLOG_ERROR("self is null");
    return;
  }
  if (self->owner == nullptr) {
    KLOG_ERROR("self->owner is null");
    return;
  }
  if (status != 0) {
    KLOG_ERROR("on_accept() failed: %", uv_strerror(status));
    return;
  }
  auto accepted = socket::accepted_connection::accept(server, self->nodelay_inherited);
  if (!accepted) return;  // logged; listening goes on
  self->owner->on_accept(error_t::ok, socket(std::move(accepted)), self->handler);
}

acceptor::acceptor() : serial_(++g_acceptor_serial) {
  auto h = std::make_shared<handle>();
  const int err = uv_tcp_init(uv_default_loop(), &h->tcp);
  if (err != 0) {
    // Without a handle every later operation fails at once with "internal error".
    KLOG_ERROR("uv_tcp_init() failed; %", uv_strerror(err));
    return;
  }
  h->tcp.data = h.get();
  h->self = h;
  h->owner = this;
  handle_ = std::move(h);
  KLOG_CAT(cat::socket_ip_tcp_accept, "this = %", static_cast<const void*>(this));
}

acceptor::acceptor(acceptor&& other) noexcept {
  KLOG_CAT(cat::socket_ip_tcp_accept, "this = %", static_cast<const void*>(this));
  *this = std::move(other);
}

acceptor& acceptor::operator=(acceptor&& other) noexcept {
  KLOG_CAT(cat::socket_ip_tcp_accept, "this = %, m_handle = %, rhs = %, rhs->handle = %", static_cast<const void*>(this),
           static_cast<const void*>(handle_.get()), static_cast<const void*>(&other),
           static_cast<const void*>(other.handle_.get()));
  if (this == &other) return *this;
  close_handle();
  handle_ = std::move(other.handle_);
  other.handle_.reset();
  if (handle_) handle_->owner = this;
  serial_ = other.serial_;
  return *this;
}

acceptor::~acceptor() {
  KLOG_CAT(cat::socket_ip_tcp_accept, "this = %, m_handle = %", static_cast<const void*>(this),
           static_cast<const void*>(handle_.get()));
  close_handle();
}

void acceptor::close_handle() noexcept {
  if (!handle_) return;
  handle_->owner = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(&handle_->tcp), &handle::on_close);
  handle_.reset();
}

void acceptor::bind(const endpoint& where, completion_t completion) {
  KLOG_CAT(cat::socket_ip_tcp_accept, "bind to %", where);
  if (!handle_) {
    KLOG_ERROR("m_handle");  // the text operators have always searched the log for
    if (completion) completion(error_t::internal_error);
    return;
  }
  sockaddr_storage storage;
  to_sockaddr(where, storage);
  // v6-only, so that the v4 and v6 sides of one port can be bound by two acceptors.
  const unsigned flags = where.address.is_v6() ? UV_TCP_IPV6ONLY : 0;
  int err = uv_tcp_bind(&handle_->tcp, reinterpret_cast<const sockaddr*>(&storage), flags);
  if (err == 0) {
    sockaddr_storage bound{};
    int length = sizeof bound;
    endpoint actual{address(), 0};
    if (uv_tcp_getsockname(&handle_->tcp, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
      from_sockaddr(bound, actual);
    }
    // libuv keeps "address in use" for the later listen and reports success here; a
    // socket that really is bound always has a port.
    if (actual.port == 0) {
      err = UV_EADDRINUSE;
    } else {
      handle_->bound = actual;
    }
  }
  error_t status = error_t::ok;
  if (err != 0) {
    KLOG_ERROR("uv_tcp_bind() to % failed (%)", where, uv_strerror(err));
    status = error_t::network_error;
  }
  // The completion belongs to whichever acceptor holds the handle when it runs; none
  // means the acceptor is gone, and so may be what the completion refers to.
  runloop::shared().dispatch([h = handle_, status, completion = std::move(completion)]() mutable {
    if (h->owner != nullptr) h->owner->on_bind(status, completion);
  });
}

void acceptor::on_bind(error_t status, completion_t& completion) {
  KLOG_CAT(cat::socket_ip_tcp_accept, "name: %, handle: %, status %", name(), static_cast<const void*>(this), status);
  auto done = std::move(completion);
  if (done) done(status);
}

void acceptor::accept(int backlog, accept_handler_t handler) {
  if (!handle_) {
    KLOG_ERROR("m_handle");
    if (handler) handler(error_t::internal_error, socket());
    return;
  }
  handle_->handler = std::move(handler);
  // Without it, each accepted socket sets the option itself.
  handle_->nodelay_inherited = uv_tcp_nodelay(&handle_->tcp, 1) == 0;
  const int err = uv_listen(handle_->stream(), backlog, &handle::on_connection);
  if (err != 0) {
    KLOG_ERROR("uv_listen() on % failed (%)", handle_->bound, uv_strerror(err));
    on_accept(error_t::network_error, socket(), handle_->handler);
  }
}

void acceptor::on_accept(error_t status, socket accepted, accept_handler_t& handler) {
  KLOG_CAT(cat::socket_ip_tcp_accept, "name: %, handle: %, status %", name(), static_cast<const void*>(this), status);
  // A copy: the handler may destroy this acceptor, and with it the stored handler.
  auto run = handler;
  if (run) run(status, std::move(accepted));
}

int acceptor::set_keepalive(bool enable) {
  if (!handle_ || handle_->bound.port == 0) return UV_EBADF;
  return uv_tcp_keepalive(&handle_->tcp, enable ? 1 : 0, socket::keepalive_delay_seconds);
}

endpoint acceptor::name() const {
  if (!handle_) {
    KLOG_ERROR("m_handle");
    return endpoint(address(), 0);
  }
  return handle_->bound;
}

}  // namespace kavrone::ip::tcp
