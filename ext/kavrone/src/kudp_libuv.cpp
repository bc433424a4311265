// The UDP socket and its libuv handle.
//
// Lifetime rules that everything below relies on:
// - A handle is freed only by libuv's close callback; send requests still in flight are
//   completed (UV_ECANCELED) before it, so a request always finds its handle.
// - The socket that holds a handle is recorded in a shared cell, which moves update and
//   destruction clears. Completions handed to the run loop keep the cell, not the handle,
//   so they neither touch a freed handle nor run for a socket that is gone (whatever they
//   captured may be gone with it).

#include <uv.h>

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/runloop.h"
#include "kavrone/sockaddr.h"
#include "kavrone/udp.h"

namespace kavrone::ip::udp {

namespace cat = kavrone::log::categories;

namespace {

std::atomic<std::uint64_t> g_udp_serial{0};

endpoint empty_endpoint() { return endpoint(address(), 0); }

}  // namespace

class socket::handle {
public:
  using owner_cell = std::shared_ptr<socket*>;

  // Null, after an ERROR line, when libuv refuses the handle.
  static std::unique_ptr<handle, handle_closer> create(socket* owner) {
    std::unique_ptr<handle, handle_closer> h(std::make_unique<handle>().release());
    const int err = uv_udp_init(uv_default_loop(), &h->udp_);
    if (err != 0) {
      KLOG_ERROR("uv_udp_init() failed: %", uv_strerror(err));
      return nullptr;  // never initialised: the closer frees it at once
    }
    h->initialised_ = true;
    h->udp_.data = h.get();
    *h->owner = owner;
    return h;
  }

  handle() = default;
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;

  error_t bind(const endpoint& local);
  void send(buffer bytes, const endpoint& destination, completion_t completion);
  error_t set_broadcast(bool enable);
  error_t set_membership(const address& group, const address& interface_address, membership_t membership);
  endpoint name() const;

  owner_cell owner = std::make_shared<socket*>(nullptr);

private:
  friend struct socket::handle_closer;
  struct send_request {
    uv_udp_send_t req{};
    handle* h = nullptr;
    buffer bytes;
    completion_t completion;
  };

  static void on_send(uv_udp_send_t* req, int status);
  static void on_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf);
  static void on_recv(uv_udp_t* udp, ssize_t nread, const uv_buf_t* buf, const sockaddr* from, unsigned flags);
  static void on_close(uv_handle_t* h) { std::unique_ptr<handle> gone(static_cast<handle*>(h->data)); }

  uv_udp_t udp_{};
  // Reused for every datagram; it grows and never shrinks.
  buffer recv_buffer_;
  bool initialised_ = false;
};

void socket::handle_closer::operator()(handle* h) const noexcept {
  if (h == nullptr) return;
  *h->owner = nullptr;
  if (!h->initialised_) {
    std::unique_ptr<handle> gone(h);
    return;
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&h->udp_), &handle::on_close);
}

// ---------------------------------------------------------------------------------------
// handle

error_t socket::handle::bind(const endpoint& local) {
  sockaddr_storage storage;
  to_sockaddr(local, storage);
  // Sharing a port is for the listeners of a known one (multicast groups). A port the system
  // picks is the socket's own: with address reuse on, Linux may hand out a port that another
  // reusing socket holds, and replies then go to whichever was bound last.
  const unsigned flags = local.port != 0 ? UV_UDP_REUSEADDR : 0;
  int err = uv_udp_bind(&udp_, reinterpret_cast<const sockaddr*>(&storage), flags);
  if (err != 0) {
    KLOG_ERROR("uv_udp_bind() to % failed (%)", local, uv_strerror(err));
    return error_t::network_error;
  }
  err = uv_udp_recv_start(&udp_, &on_alloc, &on_recv);
  if (err != 0) {
    KLOG_ERROR("uv_udp_recv_start() on % failed (%)", local, uv_strerror(err));
    return error_t::network_error;
  }
  return error_t::ok;
}

void socket::handle::send(buffer bytes, const endpoint& destination, completion_t completion) {
  // Nothing sent overtakes a line logged before it.
  log::flush_console();
  sockaddr_storage storage;
  to_sockaddr(destination, storage);
  auto request = std::make_unique<send_request>();
  request->h = this;
  request->bytes = std::move(bytes);
  request->completion = std::move(completion);
  request->req.data = request.get();
  uv_buf_t piece = uv_buf_init(reinterpret_cast<char*>(request->bytes.data()),
                               static_cast<unsigned int>(request->bytes.size()));
  const int err = uv_udp_send(&request->req, &udp_, &piece, 1, reinterpret_cast<const sockaddr*>(&storage), &on_send);
  auto* raw = request.release();  // libuv's until the callback, which frees it
  if (err != 0) {
    KLOG_ERROR("uv_udp_send() to % failed (%)", destination, uv_strerror(err));
    on_send(&raw->req, err);
  }
}

void socket::handle::on_send(uv_udp_send_t* req, int status) {
  if (req == nullptr) {
    KLOG_ERROR("request is null");
    return;
  }
  std::unique_ptr<send_request> request(static_cast<send_request*>(req->data));
  if (request->h == nullptr) {
    KLOG_ERROR("self is null");
    return;
  }
  socket* owner = *request->h->owner;
  if (owner == nullptr) {
    // The socket was destroyed with this datagram in flight; its completion may capture
    // things that went with it.
    KLOG_CAT(cat::socket_ip_udp_send, "socket is gone; completion dropped");
    return;
  }
  error_t result = error_t::ok;
  if (status != 0) {
    KLOG_ERROR("send failed (%)", uv_strerror(status));
    result = error_t::network_error;
  }
  owner->on_send(result, request->completion);
}

error_t socket::handle::set_broadcast(bool enable) {
  const int err = uv_udp_set_broadcast(&udp_, enable ? 1 : 0);
  if (err != 0) {
    KLOG_ERROR("uv_udp_set_broadcast() failed: %", uv_strerror(err));
    return error_t::network_error;
  }
  return error_t::ok;
}

error_t socket::handle::set_membership(const address& group, const address& interface_address,
                                       membership_t membership) {
  const std::string group_text = group.to_string();
  const std::string interface_text = interface_address.to_string();
  const bool any_interface = !interface_address.is_v4() && !interface_address.is_v6();
  const bool join = membership == membership_t::join;
  int err = uv_udp_set_membership(&udp_, group_text.c_str(), any_interface ? nullptr : interface_text.c_str(),
                                  join ? UV_JOIN_GROUP : UV_LEAVE_GROUP);
  if (!join) return err == 0 ? error_t::ok : error_t::network_error;
  if (err != 0) {
    KLOG_ERROR("uv_udp_set_membership() to % failed (%)", group, uv_strerror(err));
    return error_t::network_error;
  }
  err = uv_udp_set_multicast_loop(&udp_, 1);
  if (err != 0) {
    KLOG_ERROR("uv_udp_set_multicast_loop() failed: %", uv_strerror(err));
    return error_t::network_error;
  }
  return error_t::ok;
}

endpoint socket::handle::name() const {
  sockaddr_storage storage{};
  int length = sizeof storage;
  endpoint result = empty_endpoint();
  if (uv_udp_getsockname(&udp_, reinterpret_cast<sockaddr*>(&storage), &length) == 0) from_sockaddr(storage, result);
  return result;
}

void socket::handle::on_alloc(uv_handle_t* uvh, size_t suggested, uv_buf_t* buf) {
  auto* self = uvh ? static_cast<handle*>(uvh->data) : nullptr;
  if (self == nullptr) {
    KLOG_ERROR("self is null");
    if (buf != nullptr) *buf = uv_buf_init(nullptr, 0);
    return;
  }
  if (buf == nullptr) {
    KLOG_ERROR("buf is null");
    return;
  }
  // The previous datagram was a view of this storage and is over; no need to keep or clear it.
  if (self->recv_buffer_.capacity() < suggested) self->recv_buffer_ = buffer(static_cast<std::uint64_t>(suggested));
  *buf = uv_buf_init(reinterpret_cast<char*>(self->recv_buffer_.data()), static_cast<unsigned int>(suggested));
}

void socket::handle::on_recv(uv_udp_t* udp, ssize_t nread, const uv_buf_t* buf, const sockaddr* from,
                             unsigned flags) {
  auto* self = udp ? static_cast<handle*>(udp->data) : nullptr;
  if (self == nullptr) {
    KLOG_ERROR("self is null");
    return;
  }
  socket* owner = *self->owner;
  if (owner == nullptr) {
    KLOG_ERROR("self->owner is null");
    return;
  }
  if (buf == nullptr) {
    KLOG_ERROR("buf is null");
    return;
  }
  endpoint sender = empty_endpoint();
  if (from != nullptr) {
    sockaddr_storage storage{};
    const socklen_t length = from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&storage, from, length);
    from_sockaddr(storage, sender);
  }
  // Zero bytes: either nothing more to read, or an empty datagram, which carries nothing a
  // user of this socket could act on.
  if (nread == 0) return;
  error_t status = error_t::ok;
  buffer datagram;
  if (nread > 0) {
    if ((flags & UV_UDP_PARTIAL) != 0) {
      KLOG_WARNING("datagram from % did not fit the receive buffer; delivering its first % bytes", sender, nread);
    }
    const auto size = static_cast<std::uint64_t>(nread);
    datagram = buffer(self->recv_buffer_.data(), size, size, &buffer::no_delete);
  } else if (nread == UV_EOF) {
    status = error_t::eof;
  } else {
    KLOG_ERROR("recv error % (%)", nread, uv_strerror(static_cast<int>(nread)));
    status = error_t::network_error;
  }
  owner->on_recv(status, sender, std::move(datagram));
}

// ---------------------------------------------------------------------------------------
// socket

socket::socket() : handle_(handle::create(this)), serial_(++g_udp_serial) {}

socket::socket(socket&& other) noexcept
    : handle_(std::move(other.handle_)), recv_handler_(std::move(other.recv_handler_)), serial_(other.serial_) {
  if (handle_) *handle_->owner = this;
}

socket& socket::operator=(socket&& other) noexcept {
  if (this == &other) return *this;
  release_handle();
  recv_handler_.reset();
  handle_ = std::move(other.handle_);
  if (handle_) *handle_->owner = this;
  recv_handler_ = std::move(other.recv_handler_);
  other.recv_handler_.reset();
  serial_ = other.serial_;
  return *this;
}

socket::~socket() { release_handle(); }

void socket::release_handle() noexcept { handle_.reset(); }

void socket::bind(const endpoint& local, completion_t completion) {
  KLOG_CAT(cat::socket_ip_udp_bind, "handle: %, bind to %", static_cast<const void*>(handle_.get()), local);
  if (!handle_) {
    KLOG_ERROR("m_handle");
    on_bind(error_t::internal_error, completion);
    return;
  }
  if (*handle_->owner != this) {
    KLOG_ERROR("m_handle->owner() == this");
    on_bind(error_t::internal_error, completion);
    return;
  }
  const error_t status = handle_->bind(local);
  runloop::shared().dispatch(
      [cell = handle_->owner, status, completion = std::move(completion)]() mutable {
        if (socket* owner = *cell) owner->on_bind(status, completion);
      });
}

void socket::on_bind(error_t status, completion_t& completion) {
  KLOG_CAT(cat::socket_ip_udp_bind, "handle: %, status: %", static_cast<const void*>(handle_.get()),
           static_cast<int>(status));
  if (completion) completion(status);
}

void socket::set_recv_handler(recv_handler_t handler) {
  recv_handler_ = handler ? std::make_shared<recv_handler_t>(std::move(handler)) : nullptr;
}

void socket::send(buffer bytes, const endpoint& destination, completion_t completion) {
  KLOG_CAT(cat::socket_ip_udp_send, "handle: %, bytes: %, to: %", static_cast<const void*>(handle_.get()),
           bytes.size(), destination);
  if (!handle_) {
    KLOG_ERROR("m_handle is a null pointer");
    if (completion) completion(error_t::internal_error);
    return;
  }
  handle_->send(std::move(bytes), destination, std::move(completion));
}

void socket::on_send(error_t status, completion_t& completion) {
  KLOG_CAT(cat::socket_ip_udp_send, "status: %", static_cast<int>(status));
  if (completion) completion(status);
}

void socket::on_recv(error_t status, const endpoint& from, buffer datagram) {
  KLOG_CAT(cat::socket_ip_udp_recv, "handle: %, status: %, from: %, size: %", static_cast<const void*>(handle_.get()),
           static_cast<int>(status), from, datagram.size());
  if (!recv_handler_ || !*recv_handler_) {
    KLOG_WARNING("received message from % but have no recv handler for it.", from);
    return;
  }
  // The handler may destroy this socket: nothing here touches it afterwards.
  auto keep = recv_handler_;
  (*keep)(status, from, std::move(datagram));
}

void socket::set_broadcast(bool enable, completion_t completion) {
  if (!handle_) {
    KLOG_ERROR("m_handle");
    if (completion) completion(error_t::internal_error);
    return;
  }
  const error_t status = handle_->set_broadcast(enable);
  runloop::shared().dispatch([cell = handle_->owner, status, completion = std::move(completion)] {
    if (*cell != nullptr && completion) completion(status);
  });
}

void socket::set_membership(const address& group, address interface_address, membership_t membership,
                            completion_t completion) {
  if (!handle_) {
    KLOG_ERROR("m_handle");
    if (completion) completion(error_t::internal_error);
    return;
  }
  const error_t status = handle_->set_membership(group, interface_address, membership);
  runloop::shared().dispatch([cell = handle_->owner, status, completion = std::move(completion)] {
    if (*cell != nullptr && completion) completion(status);
  });
}

endpoint socket::name() const {
  if (!handle_) {
    KLOG_ERROR("m_handle");
    return empty_endpoint();
  }
  return handle_->name();
}

}  // namespace kavrone::ip::udp
