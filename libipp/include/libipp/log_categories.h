#pragma once
// The IPP library's log categories. Each starts switched off; --log-markers switches them on
// by dotted path, e.g. "libipp.server". The value, message and parser code logs without a
// category, so its ERROR and WARNING lines depend on the level alone.

#include "kavrone/log.h"

namespace ipp::log_categories {

// "libipp", the top of the library's tree.
extern kavrone::log::marker& libipp;
extern kavrone::log::marker& job;
extern kavrone::log::marker& printer;
extern kavrone::log::marker& server;

}  // namespace ipp::log_categories
