#pragma once
// The CLIPS output router that turns what CLIPS prints on its standard logical names into
// lines of the system log: "CLIPS_werror: <line>" at ERROR, "wwarning" at WARNING, "stdout",
// "wdialog", "wdisplay" and "wtrace" at INFO. Text is collected per logical name until a
// newline completes the line, across runs; text the log level would not show is dropped, not
// kept for later.
//
//   rule::message_channel_router::instance().attach(env);   // as "klog_router", priority 10
//
// Process-wide and never destroyed. Used on the run-loop thread only: the line buffers, which
// every environment shares, take no lock.

#include <string_view>

namespace rule {

class clips_env;

class message_channel_router {
public:
  // Made on first use (thread-safe), never destroyed.
  static message_channel_router& instance();

  // Registers the router's callbacks in `env` under the name "klog_router", priority 10;
  // true if CLIPS took them.
  bool attach(clips_env& env);

  // The router's query callback: true exactly for the six logical names of the table.
  static int query(void* environment, const char* logical_name);
  // The router's print callback: hands the text to push_clips_output, and always reports it
  // as handled (nothing reaches CLIPS's own terminal output).
  static int print(void* environment, const char* logical_name, const char* text);

  // Appends `text` to the line buffer of `logical_name` and logs every line a newline
  // completes ("CLIPS_<name>: <line>"); empty lines are skipped. Text for another name, or
  // that the current log level would not show, is dropped.
  void push_clips_output(std::string_view logical_name, std::string_view text);

private:
  message_channel_router() = default;
};

}  // namespace rule
