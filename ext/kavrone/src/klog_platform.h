#pragma once
// What the log facility needs of the operating system. Implemented in linux/klog_linux.cpp.

#include <cstdint>
#include <string>

#include "klog_internal.h"

namespace kavrone::log::platform {

// Opens the system log under `ident`. Returns whether the event source is usable.
bool open_event_source(const std::string& ident);
// Sends one line. While the system log cannot be reached, lines are dropped and a new
// connection is tried at most once a second.
void report_event(std::int32_t level, const std::string& line);
// The clock that times those tries (monotonic nanoseconds); tests set their own.
using event_source_clock = throttle::clock_fn;
void set_event_source_clock(event_source_clock clock);
process_identity_t read_process_identity();

}  // namespace kavrone::log::platform
