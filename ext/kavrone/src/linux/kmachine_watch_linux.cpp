/*
 * Two watches on the shared run loop turn outside events into change callbacks. The network watch
 * drains a netlink socket, folds what it read into one flag and queues a single later call. The
 * printer watch sends a request on a timer tick, gathers the reply as the socket becomes readable,
 * parses HTTP and then IPP, and compares the set of names with the last one. The machine's methods
 * at the end own both watches and turn their callbacks into a refresh and published notifications.
 * Descriptors and wait events are released through one shared helper, which sets them to -1 and
 * null so that a repeated close does nothing.
 */
#include "kmachine_watch_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/notification.h"
#include "kmachine_linux.h"
#include "kerrno_linux.h"

namespace kavrone {
namespace detail {
namespace {

namespace cat = log::categories;

// The count is over the life of the watch: a good read does not set it back to zero.
constexpr int max_failures = 10;
// Reads per readable callback: the poll is level-triggered, so what is left waits for the
// next turn instead of starving the loop.
constexpr int max_reads_per_turn = 64;

// Ends the wait on a descriptor, then closes it (the loop must stop polling it first).
void close_watched(int& fd, runloop::event*& wait) {
  // Both arguments are references, so the caller's members are reset here.
  // network_watch::watching() relies on that, as it tests the wait pointer alone.
  if (wait) {
    runloop::shared().cancel(wait);
    wait = nullptr;
  }
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Whether a datagram from the kernel says that links or addresses may have changed.
bool says_changed(const unsigned char* data, std::size_t size) {
  bool changed = false;
  // NLMSG_NEXT lowers this count as it steps, so it must be a variable of its own and not the
  // parameter. A datagram may hold several messages, and the walk ends when NLMSG_OK finds too few
  // bytes left for another.
  auto remaining = static_cast<std::uint32_t>(size);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    switch (header->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
      // The kernel dropped messages for us: the only safe reading is "anything changed".
      case NLMSG_OVERRUN:
        changed = true;
        break;
      default:
        break;
    }
  }
  return changed;
}

}  // namespace

// Every failure path leaves wait_ null, which is how watching() reports an idle watch; the
// constructor itself does not throw for a socket error it logs.
network_watch::network_watch(std::function<void()> on_change)
    : on_change_(std::move(on_change)), self_(std::make_shared<network_watch*>(this)) {
  // The socket must be non-blocking because on_readable() reads until EAGAIN; a blocking one would
  // hold up the loop on the last read.
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) {
    KLOG_WARNING("cannot open an rtnetlink socket: %; network changes go unnoticed", describe_errno(errno));
    return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    KLOG_WARNING("cannot join the rtnetlink groups: %; network changes go unnoticed", describe_errno(errno));
    stop();
    return;
  }
  wait_ = runloop::shared().create(runloop::wait_handle(fd_));
  if (!wait_) {
    stop();
    return;
  }
  runloop::shared().schedule(wait_, [this](runloop::event*) { on_readable(); });
  if (!wait_->active()) stop();
}

// The scheduled callback holds a bare `this`, so the wait has to end with the object. The queued
// call is cut off separately, through self_.
network_watch::~network_watch() {
  *self_ = nullptr;
  stop();
}

void network_watch::stop() {
  close_watched(fd_, wait_);
}

// Drains the socket within the read limit and queues at most one on_change_ call, however many
// datagrams announced a change.
void network_watch::on_readable() {
  bool changed = false;
  // Aligned for nlmsghdr because says_changed() reads message headers in place.
  alignas(nlmsghdr) unsigned char data[32 * 1024];
  // The descriptor is tested too, since stop() sets it to -1 when failures reach the limit.
  for (int i = 0; i < max_reads_per_turn && fd_ >= 0; ++i) {
    sockaddr_nl from{};
    iovec part{data, sizeof data};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd_, &message, 0);
    if (got < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      if (error == EINTR) continue;
      if (error == ENOBUFS) {
        // The socket's queue overflowed in a burst: messages were lost, so read the system
        // again rather than trust a partial picture.
        KLOG_CAT(cat::machine, "rtnetlink queue overflowed; reading the machine again");
        changed = true;
        continue;
      }
      KLOG_CAT(cat::machine, "recvmsg() on the rtnetlink socket failed: %", describe_errno(error));
      if (++failures_ >= max_failures) {
        KLOG_WARNING("rtnetlink socket failed % times; network changes go unnoticed", failures_);
        stop();
      }
      break;
    }
    // Only the kernel speaks for the system; another process could send to our port.
    if (from.nl_pid != 0) continue;
    // The datagram was larger than the buffer and its tail is lost, so a change is assumed without
    // parsing the rest.
    if (message.msg_flags & MSG_TRUNC) {
      changed = true;
      continue;
    }
    if (says_changed(data, static_cast<std::size_t>(got))) changed = true;
  }
  // With a call already queued there is nothing to add: it has not run yet, so it will read the
  // system after these messages.
  if (!changed || pending_) return;
  pending_ = true;
  // Later in this turn's queue, so that messages of the same burst that are still being
  // read join this one call.
  runloop::shared().dispatch([weak = std::weak_ptr<network_watch*>(self_)] {
    // The weak pointer fails to lock once the watch and its self_ are gone, and the null test
    // covers a pointer that outlives the watch. pending_ is cleared before the call so that
    // changes read afterwards queue a new one.
    const auto alive = weak.lock();
    if (!alive || !*alive) return;
    network_watch& watch = **alive;
    watch.pending_ = false;
    watch.on_change_();
  });
}


namespace {

// Bounds the raw reply as it is collected and, separately, the body that dechunk() puts together.
constexpr std::size_t max_reply = 4 * 1024 * 1024;
// With the 2000 ms interval used below, a request is given up on about ten seconds after it was
// sent.
constexpr int max_ticks_in_flight = 5;

// IPP integers are big-endian: 0x4002 goes out as the bytes 0x40, 0x02.
void put_u16(std::string& out, std::size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// Layout: one tag byte, a two-byte name length, the name, a two-byte value length, the value.
// "printer-name" with the value "office" takes 1 + 2 + 12 + 2 + 6 = 23 bytes.
void put_attribute(std::string& out, unsigned char tag, std::string_view name, std::string_view value) {
  out += static_cast<char>(tag);
  put_u16(out, name.size());
  out += name;
  put_u16(out, value.size());
  out += value;
}

// The caller must have checked that at + 1 lies inside `data`; there is no bounds check here.
std::size_t get_u16(std::string_view data, std::size_t at) {
  return (static_cast<std::size_t>(static_cast<unsigned char>(data[at])) << 8) |
         static_cast<unsigned char>(data[at + 1]);
}

// HTTP header names compare without regard to case. The casts matter because std::tolower is
// undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Joins the chunks of an HTTP body: "5\r\nhello\r\n0\r\n\r\n" gives "hello". The zero-size chunk
// must be reached, so a body cut off before it gives nullopt; whatever follows that chunk's size
// line is ignored.
std::optional<std::string> dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view size_line = body.substr(0, eol);
    // Chunk extensions after ';' carry nothing we need.
    const std::string size_text(trim_space(size_line.substr(0, size_line.find(';'))));
    // Checked by hand because strtoul would accept a sign or stop quietly at the first bad
    // character.
    if (size_text.empty() || size_text.size() > 8 ||
        size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return std::nullopt;
    }
    const std::size_t size = std::strtoul(size_text.c_str(), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (size == 0) return out;
    // The extra 2 is the line break that closes each chunk's data.
    if (body.size() < size + 2 || out.size() + size > max_reply) return std::nullopt;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// Walks the attributes after the 8-byte header, whose status sits at offset 2. Each length is
// checked against the bytes left before it is used, and running out before the end tag gives
// nullopt, so a truncated list is not mistaken for deleted queues.
std::optional<std::set<std::string>> parse_ipp_printer_names(std::string_view ipp) {
  if (ipp.size() < 8) return std::nullopt;
  const std::size_t status = get_u16(ipp, 2);
  // client-error-not-found: the scheduler has no queue at all.
  if (status == 0x0406) return std::set<std::string>();
  // Statuses below 0x0100 are IPP's successful class.
  if (status >= 0x0100) return std::nullopt;
  std::set<std::string> names;
  std::string current;
  std::size_t at = 8;
  while (at < ipp.size()) {
    const auto tag = static_cast<unsigned char>(ipp[at++]);
    if (tag == 0x03) return names;  // end-of-attributes
    if (tag <= 0x0F) continue;      // a group delimiter
    if (ipp.size() - at < 2) return std::nullopt;
    const std::size_t name_length = get_u16(ipp, at);
    at += 2;
    if (ipp.size() - at < name_length + 2) return std::nullopt;
    // An empty name marks a further value of the preceding attribute, so `current` keeps its old
    // text.
    if (name_length > 0) current.assign(ipp.substr(at, name_length));
    at += name_length;
    const std::size_t value_length = get_u16(ipp, at);
    at += 2;
    if (ipp.size() - at < value_length) return std::nullopt;
    // nameWithoutLanguage; queue names never carry a language.
    if (tag == 0x42 && current == "printer-name") names.emplace(ipp.substr(at, value_length));
    at += value_length;
  }
  return std::nullopt;
}

}  // namespace

std::string get_printers_request(std::uint32_t request_id) {
  std::string ipp;
  ipp += '\x02';
  // Appended as a char: as a string literal the zero byte would end the text and add nothing.
  ipp += '\x00';
  put_u16(ipp, 0x4002);  // CUPS-Get-Printers
  for (int shift = 24; shift >= 0; shift -= 8) ipp += static_cast<char>((request_id >> shift) & 0xFF);
  ipp += '\x01';  // operation-attributes
  put_attribute(ipp, 0x47, "attributes-charset", "utf-8");
  put_attribute(ipp, 0x48, "attributes-natural-language", "en");
  put_attribute(ipp, 0x44, "requested-attributes", "printer-name");
  ipp += '\x03';
  // "Connection: close" is what lets printer_watch::on_readable() take the end of the stream as
  // the end of the reply.
  return "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(ipp.size()) + "\r\n\r\n" + ipp;
}

std::optional<std::set<std::string>> parse_get_printers_reply(std::string_view http_reply) {
  const auto end_of_head = http_reply.find("\r\n\r\n");
  if (end_of_head == std::string_view::npos) return std::nullopt;
  const std::string_view head = http_reply.substr(0, end_of_head);
  std::string_view body = http_reply.substr(end_of_head + 4);
  const auto first_eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, first_eol);
  // "HTTP/1.1" fills the first 8 characters, so the next 4 must be " 200"; another status gives
  // nullopt.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line.substr(8, 4) != " 200") {
    return std::nullopt;
  }
  bool chunked = false;
  std::optional<std::size_t> length;
  std::string_view rest = first_eol == std::string_view::npos ? std::string_view() : head.substr(first_eol + 2);
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim_space(line.substr(0, colon));
    const std::string_view value = trim_space(line.substr(colon + 1));
    if (iequals(name, "transfer-encoding")) chunked = iequals(value, "chunked");
    if (iequals(name, "content-length")) {
      // Nine digits at most keep std::stoul from throwing out of range.
      if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
      }
      length = static_cast<std::size_t>(std::stoul(std::string(value)));
    }
  }
  // Chunked framing takes precedence over a Content-Length. With neither, the body runs to the end
  // of the reply, and the missing end tag exposes a cut.
  if (chunked) {
    const auto plain = dechunk(body);
    if (!plain) return std::nullopt;
    return parse_ipp_printer_names(*plain);
  }
  if (length) {
    if (body.size() < *length) return std::nullopt;
    body = body.substr(0, *length);
  }
  return parse_ipp_printer_names(body);
}

// The first request goes out at once instead of after one interval. on_change cannot run from
// inside the constructor, because on_tick() itself only ever ends a request as failed.
printer_watch::printer_watch(std::string socket_path, std::uint64_t interval_ms, std::function<void()> on_change)
    : socket_path_(std::move(socket_path)), on_change_(std::move(on_change)) {
  timer_ = runloop::shared().create(interval_ms);
  if (timer_) runloop::shared().schedule(timer_, [this](runloop::event*) { on_tick(); });
  on_tick();
}

printer_watch::~printer_watch() {
  close_connection();
  if (timer_) runloop::shared().cancel(timer_);
}

void printer_watch::close_connection() {
  close_watched(fd_, wait_);
  reply_.clear();
  ticks_in_flight_ = 0;
}

// One request at a time: an open descriptor means a reply is still awaited, and the tick then just
// counts.
void printer_watch::on_tick() {
  if (fd_ >= 0) {
    // A scheduler that accepted but does not answer is given up on, not waited on.
    if (++ticks_in_flight_ >= max_ticks_in_flight) finish(false);
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, which leaves room for the terminating NUL that the
  // zeroed address supplies.
  if (socket_path_.empty() || socket_path_.size() >= sizeof address.sun_path) {
    finish(false);
    return;
  }
  std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    finish(false);
    return;
  }
  const std::string request = get_printers_request(++request_id_);
  // A fresh local stream takes a request this small whole; anything less is a failure.
  const ssize_t sent = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(request.size())) {
    finish(false);
    return;
  }
  wait_ = runloop::shared().create(runloop::wait_handle(fd_));
  if (!wait_) {
    finish(false);
    return;
  }
  runloop::shared().schedule(wait_, [this](runloop::event*) { on_readable(); });
  if (!wait_->active()) finish(false);
}

void printer_watch::on_readable() {
  char data[16 * 1024];
  for (;;) {
    const ssize_t got = ::recv(fd_, data, sizeof data, 0);
    if (got > 0) {
      // Tested before appending, so reply_ does not grow past the limit.
      if (reply_.size() + static_cast<std::size_t>(got) > max_reply) {
        finish(false);
        return;
      }
      reply_.append(data, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      // The peer closed the stream; whether the reply is complete is left to the parser.
      finish(true);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    finish(false);
    return;
  }
}

// Ends a request, good or bad. The reply has to be parsed before close_connection() clears it.
void printer_watch::finish(bool ok) {
  std::optional<std::set<std::string>> names;
  if (ok) names = parse_get_printers_reply(reply_);
  close_connection();
  if (!names) {
    // Warns on the first failure of an outage only; later ticks fail silently until a read
    // succeeds.
    if (reachable_) {
      KLOG_WARNING("cannot read the printer list from %; asking again on each tick", socket_path_);
      reachable_ = false;
    }
    failed_before_ = true;
    return;
  }
  if (!reachable_) {
    KLOG_CAT(cat::machine, "the printer list at % is readable again", socket_path_);
    reachable_ = true;
  }
  // A scheduler that came up after us may hold queues that nobody has looked for yet.
  const bool changed = known_ ? *known_ != *names : failed_before_;
  // Stored before the callback, so queues() already gives the new names there. A first read of {a}
  // with no earlier failure is just the baseline; a later {a, b} counts as a change.
  known_ = std::move(names);
  if (changed) {
    KLOG_CAT(cat::machine, "local printer queues changed");
    on_change_();
  }
}

}  // namespace detail

void machine_linux::watch_changes() {
  if (!network_watch_) {
    network_watch_ = std::make_unique<detail::network_watch>([this] {
      KLOG_INFO("received network change event");
      // Refreshed before publishing, so that to_any() carries the new state.
      refresh();
      notification::shared().publish(notification::local_resource(), 0, notification::oid_of(this),
                                     "machine_network_change_event", to_any());
    });
  }
  if (printer_watch_) return;
  // The scheduler's local socket, unless CUPS_SERVER names another one.
  std::string cups_socket = "/run/cups/cups.sock";
  // Only an absolute path is taken; a host such as "localhost:631" leaves the default socket in
  // use.
  if (const char* server = std::getenv("CUPS_SERVER"); server && server[0] == '/') cups_socket = server;
  printer_watch_ = std::make_unique<detail::printer_watch>(std::move(cups_socket), 2000, [this] {
    notification::shared().publish(notification::local_resource(), 0, notification::oid_of(this),
                                   "machine_printer_change_event", any::null());
  });
}

bool machine_linux::watching_network() const noexcept { return network_watch_ && network_watch_->watching(); }

// Defined here, where both watch types are complete; the class header only forward-declares them,
// and unique_ptr needs the full type to delete.
machine_linux::~machine_linux() = default;

}  // namespace kavrone
