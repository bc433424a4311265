/*
 * Describes each remote operation of the conductor as a type, so the rows hold no data and run no
 * code of their own. A row ties a wire name to codec lists, an access level and a member pointer;
 * call arguments pass through the parameter codecs in order, and the answer through the result
 * codecs. Five rows name the overloaded login and two name update_object, so the codec lists also
 * pick the overload: changing one can select another overload or stop the row compiling. The rows
 * for archives and revs use promise_method, because those two return a promise instead of taking a
 * callback. The closing tuple gathers the rows for code that walks them.
 */
#pragma once
// The conductor's methods, declared once: RPC method name, positional parameters and results
// (their codecs give the JSON types and which positions are credentials), who may call it, and
// the operation it reaches. olvane::stub and conductor::bind are derived from these rows; the
// table lists them in binding order.

#include <tuple>

#include "libolvane/conductor.h"
#include "libolvane/rpc_codecs.h"
#include "libolvane/rpc_method.h"

namespace olvane::conductor_methods {

namespace m = olvane::rpc_method;
using m::access;
using m::params;
using m::results;

// Codec for one element of the revs answer, used there as the element type where archives uses the
// plain value codec. It passes itself to plain_convert as the template argument and supplies the
// type, the JSON kind, the credential flag and the two conversions. Both conversions delegate to
// olvane::revision, so a change to the wire form belongs in that struct and reaches both
// directions from there.
struct revision_object : m::plain_convert<revision_object> {
  using type = olvane::revision;
  // Has to agree with what to_any() produces, a JSON object keyed by name, even though the
  // methods' own parameters and results are positional arrays.
  static constexpr m::kind wire = m::kind::object;
  // A revision is not a credential position, in contrast to the text of login_root.
  static constexpr bool secret = false;
  // Assigns the whole value, so anything `out` held before is replaced, not merged. The timestamp
  // travels in whole seconds, so a finer part of `v.timestamp` does not reach the other side.
  static void write(kavrone::any& out, const type& v) { out = v.to_any(); }
  // The constructor is explicit, so the conversion has to be spelled out; `return in;` would not
  // compile. Odd fields fall back instead of failing the element: by the rules given at
  // olvane::revision, {"timestamp": "x", "author": "7", "head": 12} reads as timestamp 0, author 7
  // and head 12.
  static type read(const kavrone::any& in) { return olvane::revision(in); }
};

using C = olvane::conductor;
using token = m::caller_token;
using login_results = results<m::token_text, m::user_object>;
using write_results = results<m::uint64, m::uint64>;

// clang-format off
using four11 = m::method<C, "four11", params<>,
    results<m::text, m::text, m::uri_text, m::location_object, m::version_array>, access::open, &C::four11,
    m::on_failure::defaults_and_log>;
// Its text is the role's proof of the site key (site_key.h): a credential.
using login_root = m::method<C, "login_root",
    params<m::role_type, m::secret_text, m::version_array, m::machine_object>, login_results, access::open, &C::login>;
using login_machine = m::method<C, "login_machine", params<m::machine_object>, login_results, access::open, &C::login>;
using login_token = m::method<C, "login_token", params<m::token_text, m::machine_object>, login_results,
    access::open, &C::login>;
using login_pin = m::method<C, "login_pin", params<m::secret_text, m::machine_object>, login_results,
    access::open, &C::login>;
using login_user = m::method<C, "login_user",
    params<m::text, m::secret_text, m::text, m::machine_object>, login_results, access::open, &C::login>;
using nslookup = m::method<C, "nslookup", params<token, m::dname_text>, results<m::list<m::address_array>>,
    access::token, &C::nslookup>;
using set_admin_password = m::method<C, "set_admin_password", params<token, m::secret_text>, results<>,
    access::administrator, &C::set_admin_password>;
using set_admin_password2 = m::method<C, "set_admin_password2", params<token, m::secret_text, m::secret_text>,
    results<>, access::token, &C::set_admin_password2>;
using subscribe = m::method<C, "subscribe", params<token, m::text_list, m::text>, results<m::uint64>,
    access::token, &C::subscribe>;
using unsubscribe = m::method<C, "unsubscribe", params<token, m::uint64>, results<>, access::token, &C::unsubscribe>;
using changes = m::method<C, "changes", params<token, m::text, m::text, m::object_value>, results<m::uint64>,
    access::token, &C::changes>;
using cancel_changes = m::method<C, "cancel_changes", params<token, m::uint64>, results<>, access::token,
    &C::cancel_changes>;
using create_sync_token = m::method<C, "create_sync_token",
    params<token, m::text_list, m::address_array, m::location_object>, results<m::text>, access::token,
    &C::create_sync_token>;
using sync = m::method<C, "sync", params<token, m::text>, results<m::text, m::value>, access::token, &C::sync>;
using update_sync_token = m::method<C, "update_sync_token",
    params<token, m::text, m::boolean, m::text, m::address_array, m::location_object>, results<m::text>,
    access::token, &C::update_sync_token>;
using reserve_object = m::method<C, "reserve_object", params<token, m::text>, write_results, access::token,
    &C::reserve_object>;
using create_object = m::method<C, "create_object", params<token, m::object_value>, write_results, access::token,
    &C::create_object>;
using update_object = m::method<C, "update_object", params<token, m::object_value>, write_results, access::token,
    &C::update_object>;
using update_object_2 = m::method<C, "update_object_2",
    params<token, m::object_value, m::object_value, m::object_value>, write_results, access::token,
    &C::update_object>;
using update_objects = m::method<C, "update_objects", params<token, m::array_value>, results<m::value>,
    access::token, &C::update_objects>;
using delete_object = m::method<C, "delete_object", params<token, m::object_value>, results<>, access::token,
    &C::delete_object>;
using archives = m::promise_method<C, "archives", params<token, m::text, m::uint64, m::seconds_time>, m::value,
    access::token, &C::archives>;
using revs = m::promise_method<C, "revs", params<token, m::text, m::uint64, m::seconds_time>, revision_object,
    access::token, &C::revs>;
using update_location = m::method<C, "update_location", params<token, m::location_object>, results<>,
    access::token, &C::update_location>;
using rendezvous = m::method<C, "rendezvous", params<token, m::text, m::text>, results<m::text, m::service_object>,
    access::token, &C::rendezvous>;
using discover = m::method<C, "discover", params<token, m::uri_text>, results<m::list<m::service_object>>,
    access::token, &C::discover>;
using register_tunnel_provider = m::method<C, "register_tunnel_provider", params<token, m::text>, results<>,
    access::token, &C::register_tunnel_provider>;
using unregister_tunnel_provider = m::method<C, "unregister_tunnel_provider", params<token, m::text>, results<>,
    access::token, &C::unregister_tunnel_provider>;
using tunnel_notification = m::method<C, "tunnel_notification", params<token, m::text, m::object_value>, results<>,
    access::token, &C::tunnel_notification>;
using tunnel_request = m::method<C, "tunnel_request", params<token, m::text, m::object_value>, results<m::value>,
    access::token, &C::tunnel_request>;
using noop = m::method<C, "noop", params<>, results<>, access::open, &C::noop>;
// clang-format on

using table = std::tuple<four11, login_root, login_machine, login_token, login_pin, login_user, nslookup,
                         set_admin_password, set_admin_password2, subscribe, unsubscribe, changes, cancel_changes,
                         create_sync_token, sync, update_sync_token, reserve_object, create_object, update_object,
                         update_object_2, update_objects, delete_object, archives, revs, update_location, rendezvous,
                         discover, register_tunnel_provider, unregister_tunnel_provider, tunnel_notification,
                         tunnel_request, noop>;
// One row for each pure virtual operation of conductor, counting the five login and two
// update_object overloads separately. Adding or dropping a tuple entry stops the build until this
// number is changed as well. Only the size is compared: a new alias that is left out of the tuple
// keeps the count at 32 and still compiles, as does an entry listed twice in place of another, so
// check the tuple itself when adding a method.
static_assert(std::tuple_size_v<table> == 32);

}  // namespace olvane::conductor_methods
