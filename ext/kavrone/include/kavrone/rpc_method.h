#pragma once
// Table-driven remote interfaces: one row per method names its RPC method, its positional
// parameters and results (each through a codec), who may call it and the interface's virtual
// operation; the client stub and the server binding of the interface are both derived from
// those rows.
//
//   using add = kavrone::rpc_method::method<calculator, "add", params<integer, integer>,
//                                           results<integer>, open_access, &calculator::add>;
//   add::call(connection, 2, 3, [](kavrone::error_t code, const std::uint64_t& sum) {});  // stub
//   add::bind(impl);                                                                   // server
//
// The interface class I provides `static constexpr std::string_view rpc_prefix` ("/name/").
//
// A codec C describes one position of a parameter or result array:
//   using type;                         the C++ value
//   static constexpr kind wire;         the JSON type a binding demands of a parameter
//   static constexpr bool secret;       a credential (password, PIN, token text), as a
//                                       parameter or a result
//   static void write(any& out, const type&);   the wire form
//   static type read(const any& in);            tolerant read: malformed input gives defaults
//   static bool convert(const any& in, type&);  the binding's read of a checked parameter;
//                                               false refuses the request (invalid params)
//   static void from_admission(const G::state&, type&);   optional: position 0 takes what
//                                               the guard G read while admitting the caller
//
// A guard G decides who may call a method through a binding once the parameter types have
// passed: `using state` (what it learns of the caller) and
// `static error_t admit(const any& params, state&)`, whose non-zero code refuses the request
// without calling the implementation. open_access lets everyone in; the object library adds
// its token guards.
//
// Stub: a call without a connection logs "no connection" at ERROR and calls back with
// network error and default values at once. A reply is read whatever its code (a failure
// carries the results its server built, such as the existing oid of a refused creation);
// elements missing from the result read as null.
//
// Binding: a request whose parameters have the wrong JSON types gets invalid params, and so
// does one whose guard refuses it (with the guard's code) or whose parameter does not
// convert. The completion answers once: a second call is logged and dropped.
//
// Everything runs on the run-loop thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/promise.h"
#include "kavrone/rpc.h"

namespace kavrone::rpc_method {

// The value kinds of the parameter check; `value` accepts anything (results only). A blob
// arrives only in msgpack (JSON has no byte strings).
enum class kind { string, integer, boolean, array, object, blob, value };

// Whether a stub reads the results of a failed reply or hands the callback defaults (and
// logs the failure at ERROR).
enum class on_failure { read_results, defaults_and_log };

// A method name as a template argument.
template <std::size_t N>
struct name {
  char text[N]{};
  constexpr name(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

template <class... C>
struct params {};
template <class... C>
struct results {};

// Element i of a positional array, null when the value is no array or is shorter.
inline const any& element(const any& array, std::size_t i) {
  return array.is_array() && array.size() > i ? array[i] : any::null();
}

bool has_kind(const any& value, kind k) noexcept;

// Everyone may call.
struct open_access {
  struct state {};
  static error_t admit(const any&, state&) noexcept { return error_t::ok; }
};

namespace detail {

// An interface may hear of requests refused for a parameter's type, by method name.
template <class I>
concept reports_type_refusals = requires(std::string_view method) { I::type_check_failed(method); };

template <class C>
concept list_codec = requires { typename C::element_codec; };

template <class C, class S>
concept takes_admission = requires(const S& s, typename C::type& t) { C::from_admission(s, t); };

// The reply's response for code and the completion's values.
template <class... R>
any build_response(error_t code, const typename R::type&... values) {
  any response;
  if (code != error_t::ok) response = rpc::make_error(code);
  const auto append = [&response]<class C>(const typename C::type& v) {
    if constexpr (list_codec<C>) {
      // A list is element 0 of its own; an empty one leaves "result" out.
      if (v.empty()) return;
      any list = any::array();
      list.reserve(v.size());
      for (const auto& e : v) {
        any out;
        C::element_codec::write(out, e);
        list.push_back(std::move(out));
      }
      response["result"].push_back(std::move(list));
    } else {
      any out;
      C::write(out, v);
      response["result"].push_back(std::move(out));
    }
  };
  (append.template operator()<R>(values), ...);
  static_cast<void>(append);
  return response;
}

// Type check, then the guard; a non-ok code refuses the request.
template <class G, class... P>
error_t admit(const any& params, typename G::state& state) {
  std::size_t i = 0;
  const bool typed = (has_kind(element(params, i++), P::wire) && ...);
  if (!typed) return error_t::invalid_params;
  return G::admit(params, state);
}

// The converted parameters, or false when one does not convert.
template <class G, class... P, std::size_t... I>
bool convert_all(const any& params, const typename G::state& state, std::tuple<typename P::type...>& out,
                 std::index_sequence<I...>) {
  const auto one = [&]<class C, std::size_t K>(typename C::type& target) {
    if constexpr (takes_admission<C, typename G::state>) {
      // Already read by the guard; reading it again would do its work twice.
      if (K == 0) {
        C::from_admission(state, target);
        return true;
      }
    }
    return C::convert(element(params, K), target);
  };
  static_cast<void>(one);
  return (one.template operator()<P, I>(std::get<I>(out)) && ...);
}

void log_unanswerable(std::string_view path);
void log_failed_call(error_t code, const std::string& message);
void log_no_connection();

// A reply callable that answers once.
class once_reply {
public:
  once_reply(rpc::reply_function reply, const std::string* path)
      : reply_(std::make_shared<rpc::reply_function>(std::move(reply))), path_(path) {}
  void operator()(any& response) const {
    if (!*reply_) {
      log_unanswerable(*path_);
      return;
    }
    const rpc::reply_function reply = std::move(*reply_);
    *reply_ = nullptr;
    reply(response, false);
  }

private:
  std::shared_ptr<rpc::reply_function> reply_;
  const std::string* path_;
};

// The refusal of a request that its types, its guard or a conversion turned away.
template <class I>
void refuse(std::string_view method, error_t admitted, const rpc::reply_function& reply) {
  if constexpr (reports_type_refusals<I>) {
    if (admitted == error_t::invalid_params) I::type_check_failed(method);
  }
  any refusal = rpc::make_error(admitted != error_t::ok ? admitted : error_t::invalid_params);
  reply(refusal, false);
}

}  // namespace detail

template <class I, class Params, class Results>
struct signature;
template <class I, class... P, class... R>
struct signature<I, params<P...>, results<R...>> {
  using callback = std::function<void(error_t, const typename R::type&...)>;
  using member = void (I::*)(const typename P::type&..., callback);
};

// One method whose operation answers through a completion callback.
template <class I, name Method, class Params, class Results, class G, typename signature<I, Params, Results>::member M,
          on_failure F = on_failure::read_results>
struct method;

template <class I, name Method, class... P, class... R, class G,
          typename signature<I, params<P...>, results<R...>>::member M, on_failure F>
struct method<I, Method, params<P...>, results<R...>, G, M, F> {
  using callback = typename signature<I, params<P...>, results<R...>>::callback;
  using guard_type = G;
  static constexpr std::size_t parameter_count = sizeof...(P);

  static constexpr std::string_view method_name() { return Method.view(); }
  static const std::string& path() {
    static const std::string text = std::string(I::rpc_prefix) + std::string(Method.view());
    return text;
  }
  // Which positions hold credentials, for whoever shows parameters.
  static constexpr bool secret_at(std::size_t i) {
    constexpr bool flags[] = {P::secret..., false};
    return i < sizeof...(P) && flags[i];
  }
  // The same for the results: a reply may hand out a credential (a token text).
  static constexpr bool result_secret_at(std::size_t i) {
    constexpr bool flags[] = {R::secret..., false};
    return i < sizeof...(R) && flags[i];
  }

  // --- stub ---
  static std::vector<any> write_params(const typename P::type&... args) {
    std::vector<any> out(sizeof...(P));
    std::size_t i = 0;
    (P::write(out[i++], args), ...);
    return out;
  }
  // Hands the reply to the callback (the stub's reply handler; fuzzing calls it directly).
  static void read_reply(error_t code, const std::string& message, const any& result, const callback& cb) {
    if constexpr (F == on_failure::defaults_and_log) {
      if (code != error_t::ok) {
        detail::log_failed_call(code, message);
        cb(code, typename R::type{}...);
        return;
      }
    }
    read_results(code, result, cb, std::index_sequence_for<R...>{});
  }
  static void call(const std::shared_ptr<rpc::connection>& c, const typename P::type&... args, callback cb) {
    if (!c) {
      detail::log_no_connection();
      cb(error_t::network_error, typename R::type{}...);
      return;
    }
    c->send_request(path(), write_params(args...),
                    [cb = std::move(cb)](error_t code, const std::string& message, const any& result) {
                      read_reply(code, message, result, cb);
                    });
  }

  // --- binding ---
  static void handle(I* impl, const any& params, rpc::reply_function reply) {
    typename G::state state{};
    const error_t admitted = detail::admit<G, P...>(params, state);
    std::tuple<typename P::type...> args;
    if (admitted != error_t::ok || !detail::convert_all<G, P...>(params, state, args, std::index_sequence_for<P...>{})) {
      detail::refuse<I>(Method.view(), admitted, reply);
      return;
    }
    detail::once_reply once(std::move(reply), &path());
    callback completion = [once](error_t code, const typename R::type&... values) {
      any response = detail::build_response<R...>(code, values...);
      once(response);
    };
    std::apply([&](auto&... a) { (impl->*M)(a..., std::move(completion)); }, args);
  }
  static void bind(I* impl, const std::string& scope = "*") {
    rpc::manager::shared().bind_request(
        scope, path(), parameter_count,
        [impl](const any& params, rpc::reply_function reply) { handle(impl, params, std::move(reply)); });
  }

private:
  template <std::size_t... K>
  static void read_results(error_t code, const any& result, const callback& cb, std::index_sequence<K...>) {
    cb(code, R::read(element(result, K))...);
  }
};

// A list codec: the elements of an array through C; anything else reads as an empty list.
template <class C>
struct list {
  using element_codec = C;
  using type = std::vector<typename C::type>;
  static constexpr kind wire = kind::array;
  static constexpr bool secret = false;
  static void write(any& out, const type& v) {
    out = any::array();
    out.reserve(v.size());
    for (const auto& e : v) {
      any one;
      C::write(one, e);
      out.push_back(std::move(one));
    }
  }
  static type read(const any& in) {
    type out;
    if (!in.is_array()) return out;
    out.reserve(in.size());
    for (const auto& e : in) out.push_back(C::read(e));
    return out;
  }
  static bool convert(const any& in, type& out) {
    out = read(in);
    return true;
  }
};

// One method whose operation returns a promise of a list, whose elements travel as element 0
// of the result (a failure rejects the promise with the reply's code).
template <class I, class Params, class Element>
struct promise_signature;
template <class I, class... P, class E>
struct promise_signature<I, params<P...>, E> {
  using result = promise<std::vector<typename E::type>>;
  using member = result (I::*)(const typename P::type&...);
};

template <class I, name Method, class Params, class Element, class G,
          typename promise_signature<I, Params, Element>::member M>
struct promise_method;

template <class I, name Method, class... P, class E, class G, typename promise_signature<I, params<P...>, E>::member M>
struct promise_method<I, Method, params<P...>, E, G, M> {
  using promise_type = typename promise_signature<I, params<P...>, E>::result;
  using vector_type = std::vector<typename E::type>;
  using guard_type = G;
  static constexpr std::size_t parameter_count = sizeof...(P);

  static constexpr std::string_view method_name() { return Method.view(); }
  static const std::string& path() {
    static const std::string text = std::string(I::rpc_prefix) + std::string(Method.view());
    return text;
  }
  static constexpr bool secret_at(std::size_t i) {
    constexpr bool flags[] = {P::secret..., false};
    return i < sizeof...(P) && flags[i];
  }

  // --- stub ---
  static std::vector<any> write_params(const typename P::type&... args) {
    std::vector<any> out(sizeof...(P));
    std::size_t i = 0;
    (P::write(out[i++], args), ...);
    return out;
  }
  static void read_reply(error_t code, const any& result, promise_type& p) {
    if (code != error_t::ok) {
      p.reject(make_error_code(code));
      return;
    }
    // As many elements as element 0 has by the runtime's size (a string's characters too),
    // each the element at that index or null.
    const any& first = element(result, 0);
    vector_type out;
    const std::size_t n = first.size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(E::read(element(first, i)));
    p.resolve(std::move(out));
  }
  static promise_type call(const std::shared_ptr<rpc::connection>& c, const typename P::type&... args) {
    promise_type p;
    if (!c) {
      p.reject(std::make_error_code(std::errc::not_connected));
      return p;
    }
    c->send_request(path(), write_params(args...),
                    [p](error_t code, const std::string&, const any& result) mutable { read_reply(code, result, p); });
    return p;
  }

  // --- binding ---
  static void handle(I* impl, const any& params, rpc::reply_function reply) {
    typename G::state state{};
    const error_t admitted = detail::admit<G, P...>(params, state);
    std::tuple<typename P::type...> args;
    if (admitted != error_t::ok || !detail::convert_all<G, P...>(params, state, args, std::index_sequence_for<P...>{})) {
      detail::refuse<I>(Method.view(), admitted, reply);
      return;
    }
    detail::once_reply once(std::move(reply), &path());
    promise_type p = std::apply([&](auto&... a) { return (impl->*M)(a...); }, args);
    p.then(
        [once](vector_type&& values) {
          any response = detail::build_response<list<E>>(error_t::ok, values);
          once(response);
        },
        [once](std::error_code failure) {
          any response = rpc::make_error(failure);
          once(response);
        });
  }
  static void bind(I* impl, const std::string& scope = "*") {
    rpc::manager::shared().bind_request(
        scope, path(), parameter_count,
        [impl](const any& params, rpc::reply_function reply) { handle(impl, params, std::move(reply)); });
  }
};

// Binds every method of a table (a std::tuple of method types) in table order.
template <class... M, class I>
void bind_all(std::tuple<M...>*, I* impl, const std::string& scope = "*") {
  (M::bind(impl, scope), ...);
}

// Calls f.template operator()<M>() for each method of a table, in table order.
template <class... M, class F>
void for_each(std::tuple<M...>*, F&& f) {
  (f.template operator()<M>(), ...);
}

}  // namespace kavrone::rpc_method
