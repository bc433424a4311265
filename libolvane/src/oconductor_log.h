#pragma once
// The log categories of the conductor's stub and binding: "application" (the stub's life and
// the sleep event) and "sync" (synchronisation calls). Both start switched off.

#include "kavrone/log.h"

namespace olvane::log_markers {

extern kavrone::log::marker& application;
extern kavrone::log::marker& sync;

}  // namespace olvane::log_markers
