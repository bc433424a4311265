#pragma once
// The beacon configurator's methods, declared once: RPC method name, positional parameters
// and results and the operation each reaches. beacon::stub and configurator::bind are derived
// from these rows.

#include <tuple>

#include "libolvane/beacon.h"
#include "libolvane/rpc_codecs.h"
#include "libolvane/rpc_method.h"

namespace olvane::beacon_methods {

namespace m = olvane::rpc_method;
using m::access;
using m::params;
using m::results;

struct device_object : m::plain_convert<device_object> {
  using type = olvane::beacon::device;
  static constexpr m::kind wire = m::kind::object;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { out = v.to_any(); }
  static type read(const kavrone::any& in) { return type(in); }
};

using C = olvane::beacon::configurator;

// clang-format off
// The devices are element 0 of the result, left out when there are none.
using discover = m::method<C, "discover", params<>, results<m::list<device_object>>, access::open,
    &C::discover_beacons>;
using configure = m::method<C, "configure", params<device_object, m::service_object>, results<>, access::open,
    &C::configure_beacon>;
// clang-format on

using table = std::tuple<discover, configure>;

}  // namespace olvane::beacon_methods
