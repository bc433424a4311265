#pragma once
// The object library's log categories, under "libolvane"; each starts switched off
// (--log-markers libolvane.object switches one on).

#include "kavrone/log.h"

namespace olvane::log::categories {

// "libolvane", the top of the library's tree.
extern kavrone::log::marker& libolvane;
// Object base, class set-up and typed access.
extern kavrone::log::marker& object;
// Table listeners and the change-event demultiplexer.
extern kavrone::log::marker& change_events;
// The machine description a host stores.
extern kavrone::log::marker& configuration;
// Host look-ups and the duplicate clean-up.
extern kavrone::log::marker& host;
// The service table's tidying.
extern kavrone::log::marker& service;

}  // namespace olvane::log::categories
