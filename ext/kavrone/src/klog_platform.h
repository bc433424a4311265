#pragma once
// What the log facility needs of the operating system. Implemented in linux/klog_linux.cpp.

#include <cstdint>
#include <string>

#include "klog_internal.h"

namespace kavrone::log::platform {

// Opens the system log under `ident`, which must stay alive and unchanged from then on.
// Returns whether the event source is usable.
bool open_event_source(const std::string& ident);
void report_event(std::int32_t level, const std::string& line);
process_identity_t read_process_identity();

}  // namespace kavrone::log::platform
