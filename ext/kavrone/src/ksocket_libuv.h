#pragma once
// The libuv side of a TCP socket, shared by the socket and the acceptor (which creates
// handles for accepted connections). Library-internal.

#include <uv.h>

#include <memory>

#include "kavrone/buffer.h"
#include "kavrone/ip.h"
#include "kavrone/tcp.h"

namespace kavrone::ip::tcp {

class socket::handle {
public:
  // Initialises the libuv handle on the run loop's loop; null (after an ERROR line) when
  // libuv refuses. The owner may be null (an accepted connection before its socket).
  static handle_ptr create(socket* owner);

  uv_tcp_t* tcp() noexcept { return &m_tcp; }
  uv_stream_t* stream() noexcept { return reinterpret_cast<uv_stream_t*>(&m_tcp); }

  // The socket that holds this handle now, or that closed it and still exists; null once
  // that socket is gone (completions are then dropped, their captures may be gone too).
  socket* owner = nullptr;
  // Reused for every read on this connection; it grows and never shrinks.
  buffer recv_buffer;

  void connect(const endpoint& destination, completion_t completion);
  void write(buffer bytes, completion_t completion);
  int read_start();

  // Frees the handle at once: only for a handle whose libuv initialisation failed.
  bool initialised() const noexcept { return m_initialised; }

  handle() = default;
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;

private:
  friend struct socket::handle_closer;

  static void on_connect(uv_connect_t* request, int status);
  static void on_send(uv_write_t* request, int status);
  static void on_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf);
  static void on_recv(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void on_close(uv_handle_t* h);

  uv_tcp_t m_tcp{};
  bool m_initialised = false;
};

}  // namespace kavrone::ip::tcp
