#pragma once
// The log facility: one process-wide level, a tree of category markers, and the sinks that
// finished lines go to (the system log, standard error, and sinks registered at run time).
//
// Log through the statement macros below, never through put() directly: a statement that
// is not admitted evaluates none of its arguments. The format is text of the code and is
// written as it is; anything from outside goes in as an argument, where it is escaped so
// that it cannot break the line (see sink_t).
//
//   KLOG_INFO("listening on %", endpoint);
//   KLOG_CAT(kavrone::log::categories::socket_ip_tcp_send, "% bytes", n);
//   KCHECK(fd >= 0, kavrone::error_t::unexpected);   // logs "fd >= 0" and returns
//   KLOG_REMOTE("malformed host name %", name);      // to the remote collector only

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavrone/format.h"

namespace kavrone {

class any;

// Called after every failed check: the place for a debugger breakpoint. Does nothing.
void debug_break() noexcept;

namespace log {

enum level_t : std::int32_t {
  error = 1,
  warning = 2,
  info = 3,
  verbose = 10,
  voluminous = 20,
  debug = 30,
};

namespace detail {
// Read inline by the statement macros, so that a refused statement is one comparison.
inline std::atomic<std::int32_t> current_level{info};
}  // namespace detail

// A statement of level N is admitted when the current level is at least N.
inline std::int32_t level() noexcept { return detail::current_level.load(std::memory_order_relaxed); }
void set_level(std::int32_t level);

// A node of the category tree. Markers are never removed, so references to them stay valid
// for the life of the process. Any thread may create, switch, list or read markers; flags
// are read without a lock, so a refused category statement costs one byte test.
class marker {
public:
  struct marker_impl;

  // A reference to `impl`; markers come from root() and find_or_create().
  explicit marker(std::shared_ptr<marker_impl> impl);

  // "_root": enabled, no parent, empty full name.
  static marker& root();

  // The marker at this path below this one, created (enabled) where missing. Empty
  // components are ignored; no component at all names this marker.
  marker& find_or_create(const std::vector<std::string>& path);

  // Sets the flag of this marker and of its whole subtree.
  void set_enabled(bool enabled);
  bool enabled() const noexcept { return flag_->load(std::memory_order_relaxed); }

  const std::string& name() const noexcept;
  // The dotted path from the top-level marker down; empty for the root.
  const std::string& full_name() const noexcept;

  // Visits this marker and everything below it, parents before children. The markers are
  // those present when the walk starts; `visit` runs without the tree locked and may
  // itself create or switch markers.
  void for_each(const std::function<void(const marker&)>& visit) const;

  // Appends {"name": full name, "enabled": flag} for this marker and each one below it,
  // parents first; the root itself is never listed. A value that is not an array is made
  // an empty array first.
  void to_any(any& list) const;

private:
  std::shared_ptr<marker_impl> impl_;
  const std::atomic<bool>* flag_;  // impl_'s flag
};

// The whole tree as a marker list.
void markers_to_any(any& list);
// Sets flags (with their subtrees) from a marker list, creating markers no category
// declared. Stops at the first element without both "name" and "enabled" and returns
// false; the elements before it stay applied. An "enabled" that is not a boolean is false.
bool set_markers(const any& list);

// Declares a category: the marker `name` below `parent`, switched off with its subtree.
marker& declare_category(marker& parent, const char* name);

// Switches the markers named in a comma-separated list of dotted paths on or off, with
// their subtrees; empty items and components are ignored.
void enable_markers(std::string_view list, bool enabled);

// Registered sinks receive the level and the level-labelled line, without a line feed.
// Values written into a line by a statement's placeholders cannot break it: line feeds,
// other control characters and backslashes in them arrive escaped ("\n", "\x1b", "\\"),
// except the line feeds that lay out the JSON of an array or object value. Line feeds of
// the format text itself arrive as they are.
using sink_t = std::function<void(level_t, const std::string&)>;
// Replaces any sink of the same name; the entry starts enabled.
void add_sink(const std::string& name, sink_t sink);
void remove_sink(const std::string& name);
// The lines this thread has handed to the writer so far: every statement admitted by level
// and marker counts, whether the throttle then let it through or not. A sink reading it is
// told the number of the line it is called for.
std::uint64_t thread_line_count() noexcept;

// Holding standard error's lines. A program that turns it on (set_console_holding) has
// its run loop keep the lines that its own thread logs from callbacks and write them
// together, a pipe's atomic write of whole lines at a time, instead of one system call a
// line: at the latest before the loop waits for anything, and before anything else the
// process sends out, which calls flush_console first (sockets, datagrams, children, the
// registered sinks), so that nothing it sends overtakes a line logged before it. Lines of
// other threads, and every line while a sink is registered, are written at once, after
// what is held. The exit and a fatal signal write what is held.
void set_console_holding(bool on);
bool console_holding() noexcept;

// Puts a line together as a statement does and drops it, writing nothing: a process made
// ahead of its work (a helper waiting for its task) then pays the first use of the line's
// parts (the streams' locale, the clock's text, the line's prefix) before its work comes.
void warm_up();
// Whether this thread's lines are held now; hold_console and release_console start and end
// that (release writes what is held). For the run loop.
bool console_held() noexcept;
void hold_console();
void release_console();
namespace detail {
// Whether some text is held: read inline, so that a flush with nothing held is one load.
inline std::atomic<bool> console_text_held{false};
void flush_held_console();
// Writes what is held to `fd` without taking the lock: a fatal signal's last words.
void write_held_console(int fd) noexcept;
}  // namespace detail
inline void flush_console() {
  if (detail::console_text_held.load(std::memory_order_acquire)) detail::flush_held_console();
}

// Creates the log mutex on the first call (lines logged before it are dropped) and opens
// the system log under `name`, the role's display name, unless a name was already given.
void init(const std::string& name);
// Removing a service leaves nothing to clean up in the system log.
void remove_event_source(const std::string& name);

// Standard error and the registered sinks get at most `rate` lines a second, in bursts of
// up to `rate` (100 at start); 0 lets every line through. The system log gets every line.
void set_throttle_rate(double rate);
double throttle_rate();

// The remote collector: lines of the remote statement (KLOG_REMOTE) go there and nowhere
// else, as WebSocket text messages, one line each, over TLS checked against the outside
// authorities and the URI's host (tls::verify::authority). Every line is queued first, from
// any thread, in the order it was logged; the run loop does all the socket work. A line that
// finds no connection and no attempt under way starts one (resolve, connect, TLS, WebSocket,
// bounded by connection::connect_timeout and the socket's handshake time-out); once the
// connection is up the queue leaves in order, and a line leaves the queue when the system has
// taken its bytes, so that a send that fails keeps it for the next connection. Nothing retries
// on a timer: after a failure or a close the next line starts the next attempt. Remote lines
// logged by the sender itself (inside its run-loop work) are dropped.
//
// The collector's address, "wss://host:port/path"; empty (the default) drops remote lines
// and the queue, and opens no socket. Changing it closes the connection to the old one.
void set_remote_uri(const std::string& uri);
std::string remote_uri();
// Lines waiting for the collector (sent ones whose bytes the system has not yet taken
// included). The queue keeps the newest lines up to its bound; the lines it drops are counted
// and reported in one WARNING when the next connection comes up.
std::size_t remote_queue_size();
inline constexpr std::size_t remote_queue_limit = 1000;
// What the sender has done so far: connection attempts started, whether one is under way,
// whether a connection is up. Any thread.
struct remote_status {
  std::uint64_t attempts = 0;
  bool attempting = false;
  bool connected = false;
};
remote_status remote_state();

// The logging options as the application base hands them over.
struct options {
  std::optional<std::string> markers;        // --log-markers
  std::optional<std::string> unset_markers;  // --unset-log-markers
  std::optional<std::int32_t> level;         // --log-level
  std::optional<std::int32_t> throttle;      // --log-throttle
};
// Right after the command line is parsed: markers on, then off.
void apply_marker_options(const options& opts);
// At application construction: the markers again, the level (3 when absent), the throttle
// rate when given.
void apply_options(const options& opts);

// ---------------------------------------------------------------------------------------
// What the statement macros expand to. They run in the caller's code, so this much stays
// visible here: level() above, put and put_remote with the line builder and the argument
// escaping they need, and the two failure reports. Call them through the macros.

// The longest line that is written whole, prefix included. A longer one keeps its first
// bytes up to this bound (never ending inside a UTF-8 character) and ends in the mark
// "… [cut: N bytes]", N being the bytes left out: a request of megabytes makes a line of
// kilobytes in every sink and in the collector's queue.
inline constexpr std::size_t max_line_size = 8192;

namespace detail {

// Keeps what is written into it up to max_line_size bytes and counts the rest, so that a
// line that would be long never takes its whole size in memory.
class line_buf final : public std::streambuf {
public:
  // The line, cut with its mark when more was written than it keeps.
  std::string finish();

protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
  // Makes the put area larger, up to the bound; false once it is there.
  bool grow();
  std::string text_;
  std::uint64_t dropped_ = 0;
};

// One line being built: the prefix ("<pid> <time> <file>:<line> <function> ") is written
// on construction, the message goes into stream().
class line_builder {
public:
  line_builder(const char* file, const char* function, int line);
  std::ostream& stream() noexcept { return os_; }
  // Hands the line to the sinks (or, for a remote statement, to the collector's queue).
  void write(std::int32_t level);
  void write_remote();

private:
  line_buf buf_;
  std::ostream os_{&buf_};
};

// A statement's argument, written by its own inserter but escaped on the way into the line.
template <typename T>
struct log_arg {
  const T& value;
};

using insert_fn = void (*)(std::ostream&, const void*);
void insert_escaped(std::ostream& os, insert_fn insert, const void* value);

template <typename T>
void insert_value(std::ostream& os, const void* value) {
  kavrone::detail::insert_one(os, *static_cast<const T*>(value));
}

template <typename T>
std::ostream& operator<<(std::ostream& os, const log_arg<T>& arg) {
  insert_escaped(os, &insert_value<T>, &arg.value);
  return os;
}
// A value's pretty JSON keeps its line feeds; a scalar's text is escaped like any other.
std::ostream& operator<<(std::ostream& os, const log_arg<any>& arg);

}  // namespace detail

template <typename... Args>
void put(std::int32_t level, const char* file, const char* function, int line, const char* format,
         const Args&... args) {
  detail::line_builder text(file, function, line);
  kavrone::printf(text.stream(), format, detail::log_arg<Args>{args}...);
  text.write(level);
}

// The remote statement's line: queued for the collector, dropped while none is configured.
template <typename... Args>
void put_remote(const char* file, const char* function, int line, const char* format, const Args&... args) {
  detail::line_builder text(file, function, line);
  kavrone::printf(text.stream(), format, detail::log_arg<Args>{args}...);
  text.write_remote();
}

// Reports a failure inside logging on standard error; never throws.
void logging_exception(const char* function, int line) noexcept;

// Logs a failed check's condition text at level ERROR and calls debug_break.
void check_failed(const char* file, const char* function, int line, const char* condition) noexcept;

}  // namespace log
}  // namespace kavrone

#define KLOG_GUARDED_(function, call)                                                   \
  do {                                                                                  \
    try {                                                                               \
      call;                                                                             \
    } catch (...) {                                                                     \
      ::kavrone::log::logging_exception(function, __LINE__);                            \
    }                                                                                   \
  } while (0)

#define KLOG(lvl, ...)                                                                              \
  do {                                                                                              \
    if (::kavrone::log::level() >= (lvl)) {                                                         \
      KLOG_GUARDED_(__PRETTY_FUNCTION__,                                                            \
                    ::kavrone::log::put((lvl), __FILE__, __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)); \
    }                                                                                               \
  } while (0)

#define KLOG_ERROR(...) KLOG(::kavrone::log::error, __VA_ARGS__)
#define KLOG_WARNING(...) KLOG(::kavrone::log::warning, __VA_ARGS__)
#define KLOG_INFO(...) KLOG(::kavrone::log::info, __VA_ARGS__)
#define KLOG_VERBOSE(...) KLOG(::kavrone::log::verbose, __VA_ARGS__)
#define KLOG_VOLUMINOUS(...) KLOG(::kavrone::log::voluminous, __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG(::kavrone::log::debug, __VA_ARGS__)

// Written at INFO when the category's marker is on.
#define KLOG_CAT(category, ...)                                                                     \
  do {                                                                                              \
    if ((category).enabled() && ::kavrone::log::level() >= ::kavrone::log::info) {                  \
      KLOG_GUARDED_(__PRETTY_FUNCTION__, ::kavrone::log::put(::kavrone::log::info, __FILE__,         \
                                                             __PRETTY_FUNCTION__, __LINE__,          \
                                                             __VA_ARGS__));                          \
    }                                                                                               \
  } while (0)

#define KLOG_REMOTE(...) \
  KLOG_GUARDED_(__PRETTY_FUNCTION__, ::kavrone::log::put_remote(__FILE__, __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__))

// Checks: when the condition is false, log it at ERROR, call debug_break, then recover.
#define KCHECK_THEN_(cond, recovery)                                                      \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      ::kavrone::log::check_failed(__FILE__, __PRETTY_FUNCTION__, __LINE__, #cond);       \
      recovery;                                                                           \
    }                                                                                     \
  } while (0)

#define KCHECK(cond, error_code) KCHECK_THEN_(cond, return (error_code))
#define KCHECK_RETURN(cond) KCHECK_THEN_(cond, return )
#define KCHECK_CONTINUE(cond) KCHECK_THEN_(cond, (void)0)

// As KCHECK, with a message of its own in place of the condition's text.
#define KCHECK_MSG(cond, error_code, ...)                                                      \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      KLOG(::kavrone::log::error, __VA_ARGS__);                                                \
      ::kavrone::debug_break();                                                                \
      return (error_code);                                                                     \
    }                                                                                          \
  } while (0)
