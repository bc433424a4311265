#pragma once
// Change notifications from the kernel for the live machine description: an rtnetlink
// socket subscribed to link and address changes, polled by the run loop (no thread, no
// polling of the interface list).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kavrone/runloop.h"

namespace kavrone::detail {

class network_watch {
public:
  // Opens the socket and starts waiting on the run loop (loop thread only). `on_change`
  // runs on the loop thread, on a later turn, once for each burst of kernel messages that
  // arrived before it ran: many messages make one call, not a storm. A socket that cannot
  // be opened is logged and leaves the watch idle (watching() false).
  explicit network_watch(std::function<void()> on_change);
  // Stops the wait and closes the socket; a call already queued is dropped.
  ~network_watch();
  network_watch(const network_watch&) = delete;
  network_watch& operator=(const network_watch&) = delete;

  // False when the socket could not be opened or failed ten times over.
  bool watching() const noexcept { return wait_ != nullptr; }

private:
  void on_readable();
  void stop();

  std::function<void()> on_change_;
  int fd_ = -1;
  runloop::event* wait_ = nullptr;
  // A call of on_change_ is queued and has not run yet.
  bool pending_ = false;
  int failures_ = 0;
  // Lets a queued call see that the watch is gone.
  std::shared_ptr<network_watch*> self_;
};

// Follows the local CUPS scheduler's list of queues: every `interval_ms` one
// CUPS-Get-Printers request goes over the scheduler's local socket, without blocking the
// loop, and `on_change` runs when the set of queue names differs from the last one read.
// A scheduler that is down (or restarts) is simply asked again on the next tick; queues
// added or deleted meanwhile are noticed then. A reply that takes longer than five ticks is
// abandoned.
class printer_watch {
public:
  printer_watch(std::string socket_path, std::uint64_t interval_ms, std::function<void()> on_change);
  ~printer_watch();
  printer_watch(const printer_watch&) = delete;
  printer_watch& operator=(const printer_watch&) = delete;

  // The queue names of the last successful read; none before it.
  const std::optional<std::set<std::string>>& queues() const noexcept { return known_; }

private:
  void on_tick();
  void on_readable();
  void finish(bool ok);
  void close_connection();

  std::string socket_path_;
  std::function<void()> on_change_;
  runloop::event* timer_ = nullptr;
  int fd_ = -1;
  runloop::event* wait_ = nullptr;
  std::string reply_;
  int ticks_in_flight_ = 0;
  std::uint32_t request_id_ = 0;
  bool reachable_ = true;
  bool failed_before_ = false;
  std::optional<std::set<std::string>> known_;
};

// The CUPS-Get-Printers request (IPP 2.0) asking for the queue names only.
std::string get_printers_request(std::uint32_t request_id);
// The queue names of a complete HTTP reply to that request (Content-Length, chunked or up
// to the end of the connection); nullopt when the reply is malformed, truncated or an IPP
// error. "Not found" is the scheduler's answer when it has no queue at all: an empty set.
std::optional<std::set<std::string>> parse_get_printers_reply(std::string_view http_reply);

}  // namespace kavrone::detail
