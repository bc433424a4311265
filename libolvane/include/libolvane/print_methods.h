#pragma once
// The print provider's methods, declared once (see directory_methods.h): print::stub and
// print::provider::bind are derived from these rows, listed in binding order.

#include <tuple>

#include "libolvane/print.h"
#include "libolvane/rpc_codecs.h"
#include "libolvane/rpc_method.h"

namespace olvane::print_methods {

namespace m = olvane::rpc_method;
using P = olvane::print::provider;

using lookup = m::method<P, "lookup", m::params<>, m::results<m::list<m::service_object>>, m::access::open,
                         &P::printers>;
using print = m::method<P, "print", m::params<m::service_object>, m::results<>, m::access::open, &P::print>;

using table = std::tuple<lookup, print>;

}  // namespace olvane::print_methods
