// The system log is the local syslog socket, /dev/log, written as syslog(3) writes it; the
// process identity comes from the password database.
//
// The socket is kept open between lines. syslog(3) itself tries to connect again before each
// line while nothing listens there (a container or network namespace without a journal),
// which costs three system calls a line; here a failed connection is tried again at most once
// a second, and the lines in between are dropped, as syslog(3) drops them.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "../klog_platform.h"

namespace kavrone::log::platform {

namespace {

constexpr const char* socket_path = "/dev/log";
constexpr std::int64_t retry_ns = 1'000'000'000;

struct system_log {
  std::mutex lock;
  std::string ident;
  int fd = -1;
  int type = SOCK_DGRAM;
  // While `fd` is closed: the clock's reading before which no connection is tried.
  std::int64_t next_attempt = 0;
  bool waiting = false;
  event_source_clock clock = &throttle::monotonic_ns;
};

system_log& shared_log() {
  static system_log* log = new system_log;  // never destroyed: lines are written until exit
  return *log;
}

void disconnect(system_log& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

int connect_as(int type) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  const int failure = errno;
  ::close(fd);
  errno = failure;
  return -1;
}

// A datagram socket, or a stream socket where the listener takes streams.
bool connect_log(system_log& s) {
  disconnect(s);
  s.type = SOCK_DGRAM;
  s.fd = connect_as(SOCK_DGRAM);
  if (s.fd < 0 && errno == EPROTOTYPE) {
    s.type = SOCK_STREAM;
    s.fd = connect_as(SOCK_STREAM);
  }
  return s.fd >= 0;
}

bool send_message(const system_log& s, const std::string& message) {
  // A stream listener tells messages apart by their terminating NUL.
  const std::size_t size = message.size() + (s.type == SOCK_STREAM ? 1 : 0);
  return ::send(s.fd, message.c_str(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

}  // namespace

bool open_event_source(const std::string& ident) {
  system_log& s = shared_log();
  std::lock_guard guard(s.lock);
  s.ident = ident;
  // Libraries that call syslog(3) themselves (PAM) log under the same name and facility;
  // without LOG_NDELAY, syslog(3) opens its own socket only when one of them does.
  openlog(s.ident.c_str(), 0, LOG_DAEMON);
  if (!connect_log(s)) {
    s.waiting = true;
    s.next_attempt = s.clock() + retry_ns;
  }
  return true;
}

void report_event(std::int32_t level, const std::string& line) {
  system_log& s = shared_log();
  std::lock_guard guard(s.lock);
  if (s.fd < 0) {
    if (s.waiting && s.clock() < s.next_attempt) return;
    if (!connect_log(s)) {
      s.waiting = true;
      s.next_attempt = s.clock() + retry_ns;
      return;
    }
    s.waiting = false;
  }
  const int severity = level == error ? LOG_ERR : level == warning ? LOG_WARNING : LOG_INFO;
  // "<priority>Mmm dd hh:mm:ss ident: line", as syslog(3) sends it without LOG_PID.
  std::string message = "<" + std::to_string(LOG_DAEMON | severity) + ">";
  message.append(format_time(std::chrono::system_clock::now()), 4, 15).push_back(' ');
  message.append(s.ident).append(": ").append(line);
  if (send_message(s, message)) return;
  // The listener may have gone and come back (a restarted journal): one new connection.
  if (connect_log(s) && send_message(s, message)) return;
  disconnect(s);
  s.waiting = true;
  s.next_attempt = s.clock() + retry_ns;
}

void set_event_source_clock(event_source_clock clock) {
  system_log& s = shared_log();
  std::lock_guard guard(s.lock);
  s.clock = clock;
}

process_identity_t read_process_identity() {
  process_identity_t identity;
  identity.pid = static_cast<std::uint64_t>(getpid());
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found) {
    identity.user = found->pw_name;
  }
  return identity;
}

}  // namespace kavrone::log::platform
