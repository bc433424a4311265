#pragma once
// The runtime's UDP endpoint: name-server queries and the DNS server's datagram side use
// one kavrone::ip::udp::socket each. Datagrams go out with exactly the bytes given and come
// in with the sender's endpoint; there is no filter chain.
//
//   kavrone::ip::udp::socket s;
//   s.set_recv_handler([](kavrone::error_t status, const kavrone::ip::endpoint& from,
//                         kavrone::buffer datagram) { ... });
//   s.bind(kavrone::ip::endpoint(kavrone::ip::address("127.0.0.1"), 0), [&](kavrone::error_t status) {
//     if (status == kavrone::error_t::ok) s.send(kavrone::buffer("hello"), peer, nullptr);
//   });
//
// A socket is a movable value with a single owner; moving it carries the handle, the
// receive handler and the serial number. Everything here runs on the run-loop thread.
//
// Results come only through completions: ok, "network error" for any libuv failure,
// "internal error" for an operation on a socket that has no handle (moved from, or whose
// creation libuv refused). The completions of bind, set_broadcast and set_membership run
// later from the run loop, never inside the call, except for "internal error", which
// completes at once. A socket destroyed before a completion runs drops it unrun.

#include <cstdint>
#include <functional>
#include <memory>

#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"

namespace kavrone::ip::udp {

class socket {
public:
  using completion_t = std::function<void(error_t)>;
  // Status, sender, datagram. The datagram is a view of the socket's receive storage: its
  // bytes are overwritten by the next datagram and gone with the socket, so a handler copies
  // what it keeps. On "eof" or "network error" the datagram is empty.
  using recv_handler_t = std::function<void(error_t, const endpoint&, buffer)>;

  enum class membership_t : std::int32_t { join = 0, leave = 1 };

  // An unbound socket with a libuv handle of its own and the next serial number.
  socket();
  // The target's own handle (if any) closes first; the source is left without a handle.
  socket(socket&& other) noexcept;
  socket& operator=(socket&& other) noexcept;
  // Closes the handle; completions and sends still in flight are dropped unrun.
  ~socket();

  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;

  // Binds with address reuse (a second socket may bind the same port) and starts receiving
  // at once. ok, or "network error" when the bind or the start of reception fails.
  void bind(const endpoint& local, completion_t completion);

  // Replaces the receive handler. Without one, datagrams are dropped with a WARNING naming
  // the sender. A handler may destroy or move the socket it runs on.
  void set_recv_handler(recv_handler_t handler);

  // One datagram (an empty buffer is an empty datagram). The bytes are held until libuv is
  // done with them. An unbound socket is bound by the system to an ephemeral port (and does
  // not receive). Completes inside the call when libuv refuses at once.
  void send(buffer bytes, const endpoint& destination, completion_t completion);

  // Allows or forbids sending to broadcast addresses.
  void set_broadcast(bool enable, completion_t completion);

  // Joins or leaves an IPv4 or IPv6 multicast group on the interface that has the address
  // `interface_address` (any interface when it is the empty address). A successful join
  // also turns on loopback of this socket's own multicast transmissions.
  void set_membership(const address& group, address interface_address, membership_t membership,
                      completion_t completion);

  // The local endpoint (the port the system chose after a bind to port 0); without a
  // handle, or before any bind, the empty address with port 0.
  endpoint name() const;

  bool has_handle() const noexcept { return static_cast<bool>(handle_); }
  std::uint64_t serial() const noexcept { return serial_; }

private:
  // Wraps the libuv handle; defined inside the library. It outlives the socket until libuv
  // has finished closing it.
  class handle;
  struct handle_closer {
    void operator()(handle* h) const noexcept;
  };

  void on_bind(error_t status, completion_t& completion);
  void on_send(error_t status, completion_t& completion);
  void on_recv(error_t status, const endpoint& from, buffer datagram);
  // Lets go of the handle (closing it) and tells it that nobody owns it any more.
  void release_handle() noexcept;

  std::unique_ptr<handle, handle_closer> handle_;
  // Held through a shared pointer so that a handler that replaces itself or destroys the
  // socket stays alive until it returns.
  std::shared_ptr<recv_handler_t> recv_handler_;
  std::uint64_t serial_ = 0;
};

}  // namespace kavrone::ip::udp
