#pragma once
// The codecs of rpc_method.h for the records of the runtime and the object model in their
// wire forms; the JSON scalars, values passed through and URIs are kavrone/rpc_codecs.h's.
// Reads are tolerant (a missing or mistyped element gives the default); a binding has checked
// each parameter's JSON type before convert() runs.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/ip.h"
#include "kavrone/machine.h"
#include "kavrone/rpc_codecs.h"
#include "kavrone/uri.h"
#include "libdns/dname.h"
#include "libolvane/auth_token.h"
#include "libolvane/role.h"
#include "libolvane/rpc_method.h"
#include "libolvane/service.h"
#include "libolvane/user.h"
#include "libolvane/version.h"

namespace olvane::rpc_method {

// An auth token that is not the caller's credential to check (login_token's, login replies').
struct token_text : plain_convert<token_text> {
  using type = auth_token;
  static constexpr kind wire = kind::string;
  static constexpr bool secret = true;
  static void write(kavrone::any& out, const type& v) { out = v.to_string(); }
  static type read(const kavrone::any& in) { return auth_token(in.text()); }
};

// Whole seconds on the wire, 100-ns ticks of the system clock here. The binding refuses
// seconds whose ticks do not fit in 64 bits; the write truncates to whole seconds.
struct seconds_time : plain_convert<seconds_time> {
  using type = kavrone::database::time_point;
  static constexpr kind wire = kind::integer;
  static constexpr bool secret = false;
  static constexpr std::int64_t ticks_per_second = 10'000'000;
  static void write(kavrone::any& out, const type& v) { out = v.time_since_epoch().count() / ticks_per_second; }
  // Out of range reads as the epoch.
  static type read(const kavrone::any& in) {
    type out{};
    convert(in, out);
    return out;
  }
  static bool convert(const kavrone::any& in, type& out) {
    const std::int64_t s = in.is_integer() ? in.to_int64() : 0;
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / ticks_per_second;
    if (s > limit || s < -limit) {
      out = type{};
      return false;
    }
    out = type(kavrone::database::ticks(s * ticks_per_second));
    return true;
  }
};

// An olvane::role on the wire as an integer; a binding keeps its low eight bits.
struct role_type : plain_convert<role_type> {
  using type = olvane::role;
  static constexpr kind wire = kind::integer;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { out = static_cast<std::int64_t>(v); }
  static type read(const kavrone::any& in) { return static_cast<olvane::role>(in.to_uint8()); }
};

struct version_array : plain_convert<version_array> {
  using type = olvane::version;
  static constexpr kind wire = kind::array;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) {
    out = kavrone::any::array();
    v.to_any(out);
  }
  static type read(const kavrone::any& in) { return olvane::version(in); }
};

struct location_object : plain_convert<location_object> {
  using type = kavrone::location;
  static constexpr kind wire = kind::object;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { v.to_any(out); }
  static type read(const kavrone::any& in) { return kavrone::location(in); }
};

struct machine_object : plain_convert<machine_object> {
  using type = kavrone::machine;
  static constexpr kind wire = kind::object;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { v.to_any(out); }
  static type read(const kavrone::any& in) { return kavrone::machine(in); }
};

struct address_array : plain_convert<address_array> {
  using type = kavrone::ip::address;
  static constexpr kind wire = kind::array;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { out = v.to_any(); }
  static type read(const kavrone::any& in) { return kavrone::ip::address(in); }
};

// A host name, sent with its trailing dot.
struct dname_text : plain_convert<dname_text> {
  using type = dns::dname;
  static constexpr kind wire = kind::string;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { out = v.to_string(true); }
  static type read(const kavrone::any& in) { return dns::dname(in.to_string()); }
};

// A stored object: its record, rebuilt from the oid it holds and the whole record.
template <class T>
struct object_record : plain_convert<object_record<T>> {
  using type = T;
  static constexpr kind wire = kind::object;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { out = v.to_any(); }
  static type read(const kavrone::any& in) { return T(in["oid"].to_uint64(), in); }
};
using user_object = object_record<olvane::user>;
using service_object = object_record<olvane::service>;

}  // namespace olvane::rpc_method
