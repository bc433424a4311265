#pragma once
// The object library's side of the table-driven remote interfaces (kavrone/rpc_method.h):
// who may call a method, by the caller's token.
//
//   using add = olvane::rpc_method::method<calculator, "add", params<integer, integer>,
//                                          results<integer>, access::open, &calculator::add>;
//   add::call(connection, 2, 3, [](kavrone::error_t code, const std::uint64_t& sum) {});  // stub
//   add::bind(impl);                                                                   // server
//
// A method guarded by access::token (or administrator) takes the caller's token first; after
// the type check its binding accepts it with auth_token::accept (bad token -32017, expired
// -32000; permission denied -32008 without the administrator flag), all without calling the
// implementation, and hands the accepted token to the operation.
//
// Everything runs on the run-loop thread.

#include <cstddef>
#include <type_traits>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/rpc_method.h"
#include "libolvane/auth_token.h"

namespace olvane::rpc_method {

// The generic machinery (kind, name, params, results, element, list, bind_all, for_each ...).
using namespace kavrone::rpc_method;

// Who may call a method through a binding: anyone; a caller whose first parameter is an
// accepted token; such a caller with the administrator flag.
enum class access { open, token, administrator };

// The caller's token in its text form, checked by the binding of a guarded method.
struct caller_token {
  using type = auth_token;
  static constexpr kind wire = kind::string;
  static constexpr bool secret = true;
  static void write(kavrone::any& out, const type& v) { out = v.to_string(); }
  static type read(const kavrone::any& in) { return auth_token(in.text()); }
  static bool convert(const kavrone::any& in, type& out) {
    out = read(in);
    return true;
  }
  // The token the guard accepted (empty for an open method, which checks none).
  static void from_admission(const auth_token& token, type& out) { out = token; }
};

template <access A>
struct token_guard {
  using state = auth_token;
  static kavrone::error_t admit(const kavrone::any& params, auth_token& token) {
    if constexpr (A == access::open) {
      static_cast<void>(params);
      static_cast<void>(token);
      return kavrone::error_t::ok;
    } else {
      const kavrone::error_t accepted = auth_token::accept(element(params, 0).text(), token);
      if (accepted != kavrone::error_t::ok) return accepted;
      if (A == access::administrator && !token.administrator) return kavrone::error_t::permission_denied;
      return kavrone::error_t::ok;
    }
  }
};

namespace detail {
template <class... P>
struct first_is_caller_token : std::false_type {};
template <class First, class... Rest>
struct first_is_caller_token<First, Rest...> : std::is_same<First, caller_token> {};
template <access A, class Params>
struct guarded_shape : std::true_type {};
template <access A, class... P>
struct guarded_shape<A, params<P...>> : std::bool_constant<A == access::open || first_is_caller_token<P...>::value> {};
}  // namespace detail

template <class I, name Method, class Params, class Results, access A,
          typename signature<I, Params, Results>::member M, on_failure F = on_failure::read_results>
  requires detail::guarded_shape<A, Params>::value  // a guarded method takes the caller's token first
using method = kavrone::rpc_method::method<I, Method, Params, Results, token_guard<A>, M, F>;

template <class I, name Method, class Params, class Element, access A,
          typename promise_signature<I, Params, Element>::member M>
  requires detail::guarded_shape<A, Params>::value
using promise_method = kavrone::rpc_method::promise_method<I, Method, Params, Element, token_guard<A>, M>;

}  // namespace olvane::rpc_method
