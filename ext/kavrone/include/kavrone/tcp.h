#pragma once
// The runtime's TCP endpoint: every outgoing and every accepted connection is one
// kavrone::ip::tcp::socket. It carries a chain of stream filters (TLS, WebSocket, SOCKS5):
// outgoing bytes pass from the back of the chain (nearest the user) to the front (nearest
// the wire), incoming bytes the other way.
//
//   kavrone::ip::tcp::socket s;
//   s.set_recv_handler([](kavrone::error_t status, kavrone::buffer& bytes) { ... });
//   s.connect(endpoint, [&](kavrone::error_t status) {
//     if (status == kavrone::error_t::ok) s.send(kavrone::buffer("hello"), nullptr);
//   });
//
// A socket is a movable value with a single owner; moving it carries the connection, the
// handlers, the filters and the state. Everything here runs on the run-loop thread.
//
// Results come only through completions: ok, "network error" for any libuv failure,
// "eof" for the end of the stream or an operation on a socket without a connection,
// "write failed" when the peer does not take its bytes fast enough (see
// set_max_pending_output). A call that fails at once may complete before it returns.
//
// Every socket that loses its connection (close, destruction, connect over an old one)
// publishes close_event on "notification://local", with the socket's serial() as source and
// a null payload, exactly once per connection.
//
// The first socket makes the process ignore SIGPIPE (unless a handler is installed), so
// that writing to a peer that has gone away fails the write instead of ending the process.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/stream_filter.h"

namespace kavrone::ip::tcp {

class socket {
public:
  using state_t = stream::filter::state_t;
  using completion_t = std::function<void(error_t)>;
  using recv_handler_t = std::function<void(error_t, buffer&)>;

  // The bytes that may wait in the kernel-side write queue before a send is refused and
  // the connection closed: a peer that never reads must not make our memory grow without
  // bound. Generous, so that large responses to slow but live peers still pass.
  static constexpr std::uint64_t default_max_pending_output = 16 * 1024 * 1024;

  static constexpr const char* close_event = "ip_tcp_socket_close_event";

  // A connection that an acceptor has taken from the system, on its way to the socket
  // that will own it. Only the library makes one.
  class accepted_connection;

  // Disconnected, no connection, no filters, no handlers.
  socket();
  // Over an accepted connection: connected, and reading at once.
  explicit socket(accepted_connection&& accepted);
  socket(socket&& other) noexcept;
  socket& operator=(socket&& other) noexcept;
  // Destroys the filters, then closes (publishing the close event if it was open).
  ~socket();

  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;

  // Closes any earlier connection first. Goes through the SOCKS5 proxy when the proxy
  // manager holds one that the destination does not bypass. The completion receives ok
  // or "network error"; on ok the socket is connected and reading.
  //
  // Through the proxy, the socket opens the SOCKS exchange itself once the proxy accepts
  // the TCP connection, and completes only when the tunnel is up (ok) or the proxy refused,
  // failed or hung up ("network error"; the receive handler also gets "eof" unless the
  // completion closed the socket). A close or a new connect before that completes it with
  // "network error" from the run loop; destroying the socket drops it. There is no
  // time-out here: a caller that must not wait for ever bounds the attempt itself.
  void connect(const endpoint& destination, completion_t completion);

  // A filter that still answers handshaking this long after it was pushed on a connected
  // socket, after a connect brought up a chain holding it, or after a send found it
  // handshaking (a client's handshake starts there), ends the connection: a
  // WARNING, the state error and "eof" to the receive handler, as for a filter failure.
  // Unset, the process-wide default applies (30 s unless changed).
  void set_handshake_timeout(std::chrono::milliseconds timeout) noexcept { handshake_timeout_ = timeout; }
  std::chrono::milliseconds handshake_timeout() const noexcept {
    return handshake_timeout_.value_or(default_handshake_timeout());
  }
  static void set_default_handshake_timeout(std::chrono::milliseconds timeout) noexcept;
  static std::chrono::milliseconds default_handshake_timeout() noexcept;

  // On a connected socket, lets the filter write its opening bytes (through the filters
  // already present), then appends it at the back of the chain.
  void push(std::unique_ptr<stream::filter> filter);
  // The first filter from the wire side with this name, or null.
  stream::filter* find_filter(const std::string& name) const;

  // Sees each received buffer before the chain. It may push a filter (which then already
  // sees this buffer) or move the socket elsewhere (the buffer follows it).
  void set_raw_recv_handler(recv_handler_t handler);
  // Receives what comes out of the chain, and "eof" with an empty buffer when the stream
  // ends, fails, or a filter stops it. The socket stays open until its user closes it.
  void set_recv_handler(recv_handler_t handler);

  void start_recv();

  // Through the whole chain, then to the wire. A chain that keeps everything back
  // completes with ok at once.
  void send(buffer bytes, completion_t completion);
  // Straight to the system, when nothing stands before the bytes (no filter, none of our
  // writes queued): true when it took them all, and nothing is left to complete. What it
  // did not take stays in `bytes`, to go out by send(); a failure takes nothing and is
  // left for send() to meet. For senders who would wait for a completion only to learn
  // that nothing of theirs is in flight.
  bool send_if_taken_whole(buffer& bytes);
  // What send_file_if_taken did.
  enum class file_send_t {
    taken,        // some bytes went (offset moved past them), perhaps fewer than asked
    full,         // the system takes nothing now: send() waits until it does
    end_of_file,  // the file ends at offset
    unsupported,  // a filter or a queued write stands before the bytes, or the system cannot
                  // send from this file: read the bytes and send() them
  };
  // Straight from an open file to the system (sendfile), when nothing stands before the
  // bytes (no filter, none of our writes queued): up to `length` bytes of the file from
  // `offset`, as many as the system takes now. The file's own position does not move. A
  // failed connection gives unsupported, and the send() that follows meets the failure.
  // From the first call on, the connection keeps at most file_unsent_mark bytes queued in
  // the system beyond what the peer's window has taken (more wait in our queue instead).
  file_send_t send_file_if_taken(int file, std::uint64_t& offset, std::uint64_t length);
  static constexpr int file_unsent_mark = 64 * 1024;
  // Bytes that a filter of this chain made itself (a WebSocket ping or close frame): only
  // through the filters between it and the wire. A filter not in the chain sends nothing
  // and completes with "internal error".
  void send_below(const stream::filter& origin, buffer bytes, completion_t completion);
  // Received bytes up the chain to the receive handler.
  void recv(buffer& bytes);

  // Closes the connection, resets the filters (they stay in the chain), clears the receive
  // handler and publishes the close event. Does nothing on a socket without a connection.
  // Writes still in flight complete with "network error".
  void close();

  // Told, synchronously, each time close_event is published for this socket: for the one
  // owner that must react to the socket ending its connection by itself (a peer that takes
  // no more output, a failed filter) without a subscription per socket. One observer; moves
  // do not carry it, since it names the object that held the socket. Null clears.
  // It receives the context and the socket's serial().
  using close_observer_t = void (*)(void* context, std::uint64_t serial) noexcept;
  void set_close_observer(close_observer_t observer, void* context) noexcept {
    close_observer_ = observer;
    close_observer_context_ = context;
  }

  // The peer has said that it sends nothing more (its request asked for the close): the
  // next close of this connection need not read the peer's stream to its end first, as
  // long as the last read took everything there was (it did not fill its buffer).
  void expect_no_more_input() noexcept;
  // Everything the peer has sent so far was wanted and read, and it waits for our answer
  // (it sends nothing more unasked): the next close need not read the peer's stream to its
  // end first unless bytes are found waiting then, or the last read filled its buffer.
  void input_taken() noexcept;

  // Local and remote endpoints; empty without a connection.
  endpoint name() const;
  endpoint peer() const;
  bool is_open() const noexcept { return static_cast<bool>(handle_); }
  state_t state() const noexcept { return state_; }
  std::uint64_t serial() const noexcept { return serial_; }

  // 0 on success, else libuv's failure code (UV_EBADF without a connection).
  int set_keepalive(bool enable);
  // The delay in seconds before the first keep-alive probe (Linux refuses 0).
  static constexpr unsigned keepalive_delay_seconds = 1;

  // Bytes written but not yet taken by the kernel.
  std::uint64_t pending_output() const noexcept;
  // Everything sent so far is the system's: nothing waits in our write queue, and no filter
  // could be holding any (a socket with filters never says so). The completions of those
  // sends may still be to come.
  bool output_taken() const noexcept { return filters_.empty() && pending_output() == 0; }
  void set_max_pending_output(std::uint64_t bytes) noexcept { max_pending_output_ = bytes; }
  std::uint64_t max_pending_output() const noexcept { return max_pending_output_; }

private:
  // One per connection, wrapping the libuv handle; defined inside the library. It may
  // outlive its socket until libuv has finished closing it.
  class handle;
  // Closes the libuv handle; libuv's close callback frees the object.
  struct handle_closer {
    void operator()(handle* h) const noexcept;
  };
  struct delivery;

  void on_connect(handle* h, error_t status, completion_t& completion);
  // Starts the handshake deadline when a filter of the chain is still handshaking.
  void arm_handshake_deadline();
  void on_handshake_deadline(handle* h);
  // The SOCKS filter whose tunnel is not up yet, or null.
  stream::filter* socks_in_progress() const;
  void on_send(handle* h, error_t status, completion_t& completion);
  void on_recv(handle* h, error_t status, buffer& bytes);
  // The upward walk of recv, over one received buffer (the list's only element).
  void deliver(std::vector<buffer> pending);
  // Its second half: the buffers that left the chain to the receive handler, under the
  // record `d` of the delivery that follows this socket.
  void deliver_rest(std::vector<buffer> pending, delivery* d);
  void deliver_eof();
  // Sends through the filters in front of position `position` only, then to the wire.
  void send_from(std::size_t position, buffer&& bytes, completion_t&& completion);
  // Straight to the wire, bypassing the chain.
  void really_send(buffer&& bytes, completion_t&& completion);
  // Forgets every connection (open or still closing) without telling anyone: the object's
  // contents are being destroyed or replaced.
  void detach() noexcept;
  void adopt(socket& other) noexcept;
  void publish_close();

  // A vector, not a deque: an empty deque allocates, and most sockets carry no filter.
  std::vector<std::unique_ptr<stream::filter>> filters_;
  std::shared_ptr<recv_handler_t> raw_recv_handler_;
  std::shared_ptr<recv_handler_t> recv_handler_;
  state_t state_ = state_t::disconnected;
  std::unique_ptr<handle, handle_closer> handle_;
  // Handles closed by close() whose libuv close has not finished: their writes still in
  // flight complete through this socket while it exists. A list through the handles (one
  // at most, mostly), which saves every connection an allocation.
  handle* closing_ = nullptr;
  // The delivery running on this socket, if any: it follows the socket through moves and
  // stops when the socket is destroyed.
  delivery* delivery_ = nullptr;
  std::uint64_t max_pending_output_ = default_max_pending_output;
  std::uint64_t serial_ = 0;
  std::optional<std::chrono::milliseconds> handshake_timeout_;
  close_observer_t close_observer_ = nullptr;
  void* close_observer_context_ = nullptr;
};

}  // namespace kavrone::ip::tcp
