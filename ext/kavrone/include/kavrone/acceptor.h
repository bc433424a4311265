#pragma once
// Listens on one TCP endpoint and hands every accepted connection to its user as a
// kavrone::ip::tcp::socket that is already connected and reading.
//
//   kavrone::ip::tcp::acceptor a;
//   a.bind(kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 0), [&](kavrone::error_t s) {
//     if (s != kavrone::error_t::ok) return;
//     a.accept(kavrone::ip::tcp::acceptor::default_backlog,
//              [](kavrone::error_t s, kavrone::ip::tcp::socket peer) { ... keep peer ... });
//   });
//
// The socket is handed over by value: a handler that keeps nothing closes the connection
// when it returns. The user installs its receive handlers inside the accept handler; no
// data can arrive before it returns to the run loop. Run-loop thread only.
//
// A v6 endpoint is bound v6-only, so that "::" and "0.0.0.0" can be bound side by side on
// one port.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/tcp.h"

namespace kavrone::ip::tcp {

class acceptor {
public:
  using completion_t = std::function<void(error_t)>;
  using accept_handler_t = std::function<void(error_t, socket)>;

  // The system's maximum (the kernel caps it at net.core.somaxconn): a burst of connects
  // must not overflow the queue while the loop is busy answering.
  static constexpr int default_backlog = SOMAXCONN;

  acceptor();
  // The moved-from acceptor has no handle: bind and accept fail at once with
  // "internal error".
  acceptor(acceptor&& other) noexcept;
  acceptor& operator=(acceptor&& other) noexcept;
  // Stops listening. A bind completion still queued is dropped.
  ~acceptor();

  acceptor(const acceptor&) = delete;
  acceptor& operator=(const acceptor&) = delete;

  // The completion runs later from the run loop with ok or "network error" (at once with
  // "internal error" when there is no handle). Port 0 picks a free port; name() tells it.
  void bind(const endpoint& where, completion_t completion);
  // Starts listening. A failure to listen reaches the handler with "network error" and an
  // empty socket before accept returns; single failed accepts are only logged.
  void accept(int backlog, accept_handler_t handler);
  // TCP keep-alive, as socket::set_keepalive gives it, on every connection accepted from
  // then on: set once on the listening socket, whose settings the system copies to each
  // socket it accepts, instead of four system calls per connection. 0 on success, else
  // libuv's failure code (UV_EBADF before a successful bind).
  int set_keepalive(bool enable);
  // The bound endpoint as the system reports it; empty before a successful bind.
  endpoint name() const;
  std::uint64_t serial() const noexcept { return serial_; }

private:
  // The listening libuv handle; defined inside the library.
  class handle;

  void on_bind(error_t status, completion_t& completion);
  void on_accept(error_t status, socket accepted, accept_handler_t& handler);
  void close_handle() noexcept;

  // Shared with a queued bind completion, so that it can tell whether its acceptor still
  // exists; libuv's close callback drops the handle's own reference.
  std::shared_ptr<handle> handle_;
  std::uint64_t serial_ = 0;
};

}  // namespace kavrone::ip::tcp
