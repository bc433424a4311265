#pragma once
// The log facility's internals: how a line is laid out, the throttle that guards the
// console and the registered sinks, and the sinks themselves. Callers log through the
// macros of kavrone/log.h; only the facility and its tests use what is here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "kavrone/log.h"

namespace kavrone::log {

struct process_identity_t {
  std::string user;  // empty when it cannot be read
  std::uint64_t pid = 0;
};
// Read once, on first use, and kept for the life of the process.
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

// How text from outside is written into a line, so that it cannot pass for a line of its
// own: "\\", "\n", "\r" and "\t" for those characters, "\xHH" for every other control
// byte (C0, DEL, the UTF-8 forms of the C1 controls and of U+2028 and U+2029) and for each
// byte that is not part of well-formed UTF-8. Everything else is copied.
//
// The `json` form is for the pretty JSON of a container, whose line feeds are its layout
// and whose strings the JSON writer has already escaped: line feeds and backslashes stay,
// and any other control character is written as a JSON "\uXXXX" escape.
void write_escaped(std::ostream& os, std::string_view text, bool json = false);

// "<pid> <time> <file>:<line> <function> ": the prefix of every line.
void begin_line(std::ostream& os, const char* file, const char* function, int line);

// Hands a finished line to the sinks, under the log mutex.
void write(std::int32_t level, const std::string& line);
void notify_sinks(std::int32_t level, const std::string& text);

// The system-log sink: every line, whatever the throttle says. Level 1 is an error,
// 2 a warning, anything else information.
void report_event(std::int32_t level, const std::string& line);
// Standard error: the text and a line feed, in one write.
void write_console(const std::string& text);

// A token bucket: `rate` lines per `per` seconds, in bursts of up to `rate`. A rate of 0
// admits everything; a negative rate admits nothing. Not locked: the facility's own
// throttle is used under the log mutex.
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
// Writes "<pid> <time> throttling logs" as a warning, to standard error only.
void throttle_notice();
void install_throttle_notice();

// The log mutex (recursive) and whether init has created it: the remote sender keeps its
// queue under the same lock as the sinks.
std::recursive_mutex& log_mutex();
bool log_initialised() noexcept;

// The remote statement's line (klog_remote.cpp): queued for the collector and handed to the
// run loop, which sends it; dropped while no collector is configured. Any thread.
void write_remote(const std::string& line);
void queue_remote(std::string line);

}  // namespace kavrone::log
