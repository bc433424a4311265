// The libuv socket's reach past libuv on Linux: the loop's epoll registration (readability by
// arrival, edge-triggered), and peeks and reads on the descriptor before libuv's own read.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "../ksocket_poll_platform.h"

namespace kavrone::detail {

bool report_reads_by_arrival(uv_stream_t* stream, bool by_arrival) noexcept {
  // libuv keeps in the stream's watcher the events it has registered and those it wants
  // next; it registers the descriptor anew (level-triggered again) whenever the two
  // differ, a queued write adding writability for one. Changing a registration that is
  // about to be replaced, or one that waits for writability too, would lose libuv's events.
  const uv__io_t& watcher = stream->io_watcher;
  if (watcher.fd < 0 || watcher.pevents != POLLIN || watcher.events != POLLIN) return false;
  epoll_event event{};
  event.events = EPOLLIN | (by_arrival ? static_cast<unsigned>(EPOLLET) : 0u);
  event.data.fd = watcher.fd;  // libuv finds its watcher by the descriptor
  return ::epoll_ctl(uv_backend_fd(stream->loop), EPOLL_CTL_MOD, watcher.fd, &event) == 0;
}

unread what_waits_unread(uv_stream_t* stream) noexcept {
  // A peek leaves whatever it finds for libuv's read.
  uv_os_fd_t fd = -1;
  if (uv_fileno(reinterpret_cast<const uv_handle_t*>(stream), &fd) != 0) return unread::nothing;
  char byte;
  const ssize_t found = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (found > 0) return unread::bytes;
  if (found < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return unread::nothing;
  return unread::end;
}

long read_waiting(uv_stream_t* stream, char* into, std::size_t size) noexcept {
  uv_os_fd_t fd = -1;
  if (uv_fileno(reinterpret_cast<const uv_handle_t*>(stream), &fd) != 0) return 0;
  for (;;) {
    const ssize_t got = ::recv(fd, into, size, MSG_DONTWAIT);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;  // libuv's codes are the negated errno values here
  }
}

}  // namespace kavrone::detail
