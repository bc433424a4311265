#pragma once
// The DNS library's log categories. Each starts switched off; --log-markers switches them on
// by dotted path, e.g. "libdns.resolver.udp". ERROR and WARNING lines appear whatever their
// category.

#include "kavrone/log.h"

namespace dns::log_categories {

// "libdns", the top of the library's tree.
extern kavrone::log::marker& libdns;
extern kavrone::log::marker& cache;
extern kavrone::log::marker& discovery;
extern kavrone::log::marker& resolver;
extern kavrone::log::marker& resolver_query;
extern kavrone::log::marker& resolver_subscribe;
extern kavrone::log::marker& resolver_tcp;
extern kavrone::log::marker& resolver_udp;

}  // namespace dns::log_categories
