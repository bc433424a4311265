#pragma once
// The directory provider's methods, declared once: RPC method name, positional parameters and
// results (their codecs give the JSON types a binding demands and which positions are
// credentials) and the operation each reaches. directory::stub and directory::provider::bind
// are derived from these rows; the table lists them in binding order.

#include <tuple>

#include "libolvane/directory.h"
#include "libolvane/rpc_codecs.h"
#include "libolvane/rpc_method.h"

namespace olvane::directory_methods {

namespace m = olvane::rpc_method;
using m::access;
using m::params;
using m::results;

// create_user's provider name: any JSON value, taken by its text form (7 gives "7").
struct any_text : m::plain_convert<any_text> {
  using type = std::string;
  static constexpr m::kind wire = m::kind::value;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { out = v; }
  static type read(const kavrone::any& in) { return in.to_string(); }
};

using P = olvane::directory::provider;
using user_result = results<m::user_object>;

// clang-format off
using create_user = m::method<P, "create_user", params<any_text, m::user_object>, results<>, access::open,
    &P::create_user>;
using delete_user = m::method<P, "delete_user", params<m::text, m::user_object>, results<>, access::open,
    &P::delete_user>;
using lookup_users = m::method<P, "lookup_users", params<m::text>, results<m::list<m::user_object>>, access::open,
    &P::lookup_users>;
using lookup_groups = m::method<P, "lookup_groups", params<m::text>, results<m::list<m::text>>, access::open,
    &P::lookup_groups>;
using lookup_user_by_name = m::method<P, "lookup_user_by_name", params<m::text, m::text>, user_result, access::open,
    &P::lookup_user>;
using authenticate_user = m::method<P, "authenticate_user", params<m::text, m::text, m::secret_text>, user_result,
    access::open, &P::authenticate_user>;
using authenticate_user_with_address = m::method<P, "authenticate_user_with_address",
    params<m::text, m::address_array>, user_result, access::open, &P::authenticate_user_with_address>;
using authenticate_user_with_pin = m::method<P, "authenticate_user_with_pin", params<m::text, m::secret_text>,
    user_result, access::open, &P::authenticate_user_with_pin>;
// clang-format on

using table = std::tuple<create_user, delete_user, lookup_users, lookup_groups, lookup_user_by_name,
                         authenticate_user, authenticate_user_with_address, authenticate_user_with_pin>;

}  // namespace olvane::directory_methods
