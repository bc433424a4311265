#pragma once
// The log facility: one process-wide level, a tree of category markers, and the sinks that
// finished lines go to (the system log, standard error, and sinks registered at run time).
//
// Log through the statement macros below, never through put() directly: a statement that
// is not admitted evaluates none of its arguments.
//
//   KLOG_INFO("listening on %", endpoint);
//   KLOG_CAT(kavrone::log::categories::socket_ip_tcp_send, "% bytes", n);
//   KCHECK(fd >= 0, kavrone::error_t::unexpected);   // logs "fd >= 0" and returns
//   KLOG_REMOTE("malformed host name %", name);      // to the remote collector only

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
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
inline std::atomic<std::int32_t> current_level{info};
}

// A statement of level N is admitted when the current level is at least N.
inline std::int32_t level() noexcept { return detail::current_level.load(std::memory_order_relaxed); }
void set_level(std::int32_t level);

// A node of the category tree. Markers are never removed, so references to them stay valid
// for the life of the process. The tree is built at static initialisation and changed only
// at start-up and by set_markers; flags are read without a lock.
class marker {
public:
  struct marker_impl;

  explicit marker(std::shared_ptr<marker_impl> impl);

  // "_root": enabled, no parent, empty full name.
  static marker& root();

  // The marker at this path below this one, created (enabled) where missing. Empty
  // components are ignored; no component at all names this marker.
  marker& find_or_create(const std::vector<std::string>& path);

  // Sets the flag of this marker and of its whole subtree.
  void set_enabled(bool enabled);
  bool enabled() const noexcept;

  const std::string& name() const noexcept;
  // The dotted path from the top-level marker down; empty for the root.
  const std::string& full_name() const noexcept;

  // Visits this marker and everything below it, parents before children.
  void for_each(const std::function<void(const marker&)>& visit) const;

  // Appends {"name": full name, "enabled": flag} for this marker and each one below it,
  // parents first; the root itself is never listed. A value that is not an array is made
  // an empty array first.
  void to_any(any& list) const;

private:
  std::shared_ptr<marker_impl> impl_;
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
using sink_t = std::function<void(level_t, const std::string&)>;
// Replaces any sink of the same name; the entry starts enabled.
void add_sink(const std::string& name, sink_t sink);
void remove_sink(const std::string& name);

// Creates the log mutex on the first call (lines logged before it are dropped) and opens
// the system log under `name`, the role's display name, unless a name was already given.
void init(const std::string& name);
// Removing a service leaves nothing to clean up in the system log.
void remove_event_source(const std::string& name);

// The system-log sink: every line, whatever the throttle says. Level 1 is an error,
// 2 a warning, anything else information.
void report_event(std::int32_t level, const std::string& line);
// Standard error: the text and a line feed.
void write_console(const std::string& text);

// A token bucket: `rate` lines per `per` seconds, in bursts of up to `rate`. A rate of 0
// admits everything; a negative rate admits nothing.
class throttle {
public:
  using clock_fn = std::int64_t (*)();  // monotonic nanoseconds
  static std::int64_t monotonic_ns() noexcept;

  throttle(double rate, double per, clock_fn clock = &monotonic_ns);

  bool allow();
  void set_rate(double rate) noexcept { rate_ = rate; }
  // For tests that need the bucket to see a clock of their own.
  void set_clock(clock_fn clock) noexcept { clock_ = clock; }
  double rate() const noexcept { return rate_; }

  std::function<void()> on_throttle;    // when it starts refusing
  std::function<void()> on_unthrottle;  // when it admits again

private:
  clock_fn clock_;
  std::int64_t last_check_;
  bool admitting_ = true;
  double rate_;
  double per_;
  double allowance_;
};

// The facility's own throttle (100 lines per second), guarding standard error and the
// registered sinks.
throttle& console_throttle();
void set_throttle_rate(double rate);
// Writes "<pid> <time> throttling logs" as a warning, to standard error only.
void throttle_notice();
void install_throttle_notice();

struct process_identity_t {
  std::string user;  // empty when it cannot be read
  std::uint64_t pid = 0;
};
const process_identity_t& process_identity();

// asctime's fixed English form without the newline, in local time: "Sun Dec 13 09:05:01 2026".
std::string format_time(std::chrono::system_clock::time_point when);
// The text after the last '/' or '\' that is not the first character; the whole path
// when there is none.
std::string file_basename(std::string_view path);
// The level's name right-aligned in 10 columns, a blank, the line; empty for an unknown level.
std::string level_line(std::int32_t level, const std::string& line);
// The qualified function name out of the compiler's pretty signature.
std::string function_name(std::string_view pretty);

void notify_sinks(std::int32_t level, const std::string& text);
// Hands a finished line to the sinks, under the log mutex.
void write(std::int32_t level, std::ostringstream& line);

// "<pid> <time> <file>:<line> <function> ": the prefix of every line.
void begin_line(std::ostream& os, const char* file, const char* function, int line);

template <typename... Args>
void put(std::int32_t level, const char* file, const char* function, int line, const char* format,
         const Args&... args) {
  std::ostringstream os;
  begin_line(os, file, function, line);
  kavrone::printf(os, format, args...);
  write(level, os);
}

// The remote statement's line: sent to the remote collector, queued while no connection
// is up, dropped while no collector is configured.
void write_remote(std::ostringstream& line);
void queue_remote(std::string line);

template <typename... Args>
void put_remote(const char* file, const char* function, int line, const char* format, const Args&... args) {
  std::ostringstream os;
  begin_line(os, file, function, line);
  kavrone::printf(os, format, args...);
  write_remote(os);
}

// The collector's address; empty (the default) drops remote lines.
void set_remote_uri(const std::string& uri);
std::string remote_uri();
// Lines waiting for the collector. The queue keeps the newest lines up to its bound.
std::size_t remote_queue_size();
inline constexpr std::size_t remote_queue_limit = 1000;

// Reports a failure inside logging on standard error; never throws.
void logging_exception(const char* function, int line) noexcept;

// Logs a failed check's condition text at level ERROR and calls debug_break.
void check_failed(const char* file, const char* function, int line, const char* condition) noexcept;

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
