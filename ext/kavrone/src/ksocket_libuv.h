#pragma once
// The libuv side of a TCP socket, shared by the socket and the acceptor (which hands
// accepted connections to new sockets). Library-internal.

#include <uv.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "kavrone/buffer.h"
#include "kavrone/ip.h"
#include "kavrone/tcp.h"

namespace kavrone::ip::tcp {

class socket::handle {
public:
  using ptr = std::unique_ptr<handle, handle_closer>;

  // Initialises the libuv handle on the run loop's loop; null (after an ERROR line) when
  // libuv refuses. The owner may be null (an accepted connection before its socket).
  static ptr create(socket* owner);

  uv_tcp_t* tcp() noexcept { return &tcp_; }
  uv_stream_t* stream() noexcept { return reinterpret_cast<uv_stream_t*>(&tcp_); }

  // The socket that holds this handle now, or that closed it and still exists; null once
  // that socket is gone (completions are then dropped, their captures may be gone too).
  socket* owner = nullptr;
  // The buffer of the read in progress: taken in libuv's alloc callback (see
  // take_read_buffer) and given back once the read has been delivered, so that an idle
  // connection holds none.
  buffer recv_buffer;

  // The connect completion of a connection through a SOCKS proxy, held here until the
  // tunnel is up so that it follows the socket through moves. Still set when the handle
  // finishes closing, it receives "network error" if its socket exists.
  completion_t tunnel_completion;

  // The remote endpoint, asked of the system once it is known: it cannot change for the
  // life of the connection, and the HTTP layer reads it for every message.
  std::optional<endpoint> peer;

  // The next handle in the owner's list of handles it closed whose libuv close has not
  // finished.
  handle* closing_next = nullptr;

  // Set by the first failed write: the writes queued behind it fail the same way, and one
  // line per connection says so.
  bool write_failure_logged = false;
  // The peer sends nothing more (socket::expect_no_more_input): a close needs no linger
  // when nothing of it waits unread, which a last read that filled its buffer may leave.
  bool peer_done = false;
  bool last_read_full = false;
  // socket::input_taken: a close need not linger when nothing waits unread at the time.
  bool input_taken = false;
  // The system keeps no more than socket::file_unsent_mark of our bytes unsent (set with
  // the first send from a file).
  bool unsent_marked = false;

  void connect(const endpoint& destination, completion_t completion);
  void write(buffer&& bytes, completion_t&& completion);
  // What the system takes of the bytes at once: libuv's count, or its failure code (also
  // when writes of ours are queued before them).
  int try_write(const buffer& bytes);
  int read_start();
  // For an accepted connection that has just started reading: its first bytes are read in
  // the check phase of this turn of the loop, if they are there already (see early_reads).
  void read_early_later();
  // One-shot; a later start replaces the earlier one. Closed with the handle.
  void start_deadline(std::uint64_t milliseconds);
  bool deadline_active() const noexcept;
  // Makes the deadline timer (false, after an ERROR line, when libuv refuses).
  bool init_deadline();

  handle() = default;
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;

private:
  friend struct socket::handle_closer;
  struct connect_request;
  struct write_request;

  static void on_connect(uv_connect_t* request, int status);
  static void on_send(uv_write_t* request, int status);
  static void on_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf);
  // The loop's spare read buffer (or a new one when a nested read holds it), and its
  // return once a read is over.
  static buffer take_read_buffer(std::size_t size);
  static void give_back_read_buffer(buffer bytes) noexcept;
  static void on_recv(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  // How the poller reports readability after a read of `nread` bytes into `capacity`.
  void follow_read(std::size_t nread, std::size_t capacity) noexcept;
  static void on_close(uv_handle_t* h);
  static void on_deadline(uv_timer_t* timer);
  // The orderly end of a connection whose socket has closed it (see the closer).
  bool begin_linger() noexcept;
  void close_now() noexcept;
  static void on_linger_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static constexpr std::uint64_t linger_time_ms = 2000;
  // Threads a handle through one of the loop-wide lists below.
  struct links {
    handle* prev = nullptr;
    handle* next = nullptr;
  };
  // Handles in the order they joined, threaded through one `links` member each, and the
  // loop's timer that serves them.
  struct timed_list;
  struct lingering_list;
  static lingering_list& lingering();
  // In and out of the list, with the linger's end linger_time_ms from now; false when the
  // list's timer would not start.
  bool join_lingering() noexcept;
  void leave_lingering() noexcept;
  static void on_linger_due(uv_timer_t* timer);
  // Level reports again, out of the quiet list.
  void back_to_level_reports() noexcept;
  static constexpr std::uint64_t quiet_sweep_ms = 10;
  struct quiet_list;
  static quiet_list& quiet();
  void join_quiet() noexcept;
  void leave_quiet() noexcept;
  static void on_quiet_sweep(uv_timer_t* timer);
  // Completes, from the loop's check phase, the writes that went out whole at once.
  static void on_written_at_once(uv_check_t* check);
  static void defer_completion(handle* h, completion_t completion);
  static void forget_deferred(handle* h);
  struct deferred_completions;
  static deferred_completions& deferred();
  void read_early();
  static constexpr std::size_t early_read_size = 64 * 1024;  // what libuv asks for each read
  static void on_early_reads(uv_check_t* check);
  static void forget_early_read(handle* h) noexcept;
  struct early_reads;
  static early_reads& early();

  uv_tcp_t tcp_{};
  // False only for a handle whose libuv initialisation failed: the closer frees it at once.
  bool initialised_ = false;
  // The handshake deadline, initialised on first use. The object is freed once libuv has
  // closed both of its handles.
  std::unique_ptr<uv_timer_t> deadline_;
  bool deadline_initialised_ = false;
  int closes_pending_ = 0;
  bool lingering_ = false;
  // In the lingering list (while linger_until_, the loop time it ends, is not 0).
  links linger_links_;
  std::uint64_t linger_until_ = 0;
  // libuv reads: read_start succeeded, and no end of stream or failure came since.
  bool reading_ = false;
  // Readability is reported by arrival (follow_read), and the reads that left nothing
  // unread, counted up to 2.
  bool reads_by_arrival_ = false;
  std::uint8_t drained_reads_ = 0;
  // In the quiet list (see quiet_list), and the sweep during which the last read came.
  bool in_quiet_ = false;
  std::uint32_t read_sweep_ = 0;
  links quiet_links_;
  bool closing_started_ = false;
};

class socket::accepted_connection {
public:
  // Takes the next pending connection of a listening stream. Empty, after an ERROR line,
  // when libuv refuses; the half-made handle is closed. `nodelay_inherited`: the listening
  // socket has TCP_NODELAY, which the system copies to what it accepts.
  static accepted_connection accept(uv_stream_t* server, bool nodelay_inherited = false);

  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

private:
  friend class socket;
  explicit accepted_connection(handle::ptr h) noexcept : handle_(std::move(h)) {}

  handle::ptr handle_;
};

// A port the system considered free at the moment of the call (nothing reserves it);
// 0 when no socket could be bound. For tests and benchmarks that need a port nobody
// listens on.
std::uint16_t find_free_port();

}  // namespace kavrone::ip::tcp
