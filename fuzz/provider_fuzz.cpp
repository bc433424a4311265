// The directory and print providers' bindings and stubs on arbitrary values: the input, read
// as msgpack, goes as the parameters of every method through the binding and as the result of
// every method through the stub's reply reader, with and without an error. Every answer is
// one response holding a result array or an error with a non-zero integer code; what the
// binding answered reads back through the stub into the same result; a reader calls back
// once, with the reply's code, and a list holds one entry per element of result[0].

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavrone/any.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "kavrone/rpc.h"
#include "libolvane/directory.h"
#include "libolvane/directory_methods.h"
#include "libolvane/print.h"
#include "libolvane/print_methods.h"
#include "libolvane/vocabulary.h"

#include "../libolvane/tests/test_providers.h"
#include "fuzz_support.h"

namespace {

namespace m = olvane::rpc_method;
namespace km = kavrone::rpc_method;
namespace rpc = kavrone::rpc;
using kavrone::any;
using code_t = kavrone::error_t;

olvane::test::test_directory& directory() {
  static olvane::test::test_directory d;
  return d;
}
olvane::test::test_printers& printers() {
  static olvane::test::test_printers p;
  return p;
}

void setup() {
  kavrone::log::set_level(0);
  olvane::directory::provider::bind(&directory());
  olvane::print::provider::bind(&printers());
}

// The response a binding builds from a completion's values, for a method's result codecs.
template <class M>
struct results_of;
template <class I, auto N, class P, class... R, class G, auto Op, km::on_failure F>
struct results_of<km::method<I, N, P, km::results<R...>, G, Op, F>> {
  template <class... V>
  static any response(code_t code, const V&... values) {
    return km::detail::build_response<R...>(code, values...);
  }
};

template <class M>
bool never_answers(const any& params) {
  // The test directory's one silent case.
  return M::path() == "/directory/authenticate_user" && m::element(params, 1).is_string() &&
         m::element(params, 1).text() == "silent";
}

template <class M>
void through_binding(const any& params) {
  any message;
  message["jsonrpc"] = "2.0";
  message["method"] = M::path();
  message["params"] = params;
  message["id"] = 5;
  int answers = 0;
  rpc::manager::shared().dispatch("*", message, [&](any& response, bool) {
    ++answers;
    const any& r = response;
    require(r.is_object());
    require(r["id"].to_int64() == 5);
    const bool failed = r.is_member("error");
    if (failed) require(r["error"]["code"].is_integer() && r["error"]["code"].to_int64() != 0);
    if (!r.is_member("result")) return;
    require(r["result"].is_array());
    // The stub reads the answer back into what the binding sent.
    const code_t code = failed ? static_cast<code_t>(r["error"]["code"].to_int32()) : code_t::ok;
    int reads = 0;
    M::read_reply(code, "", r["result"], [&](code_t got, const auto&... values) {
      ++reads;
      require(got == code);
      const any again = results_of<M>::response(got, values...);
      require(again["result"] == r["result"]);
    });
    require(reads == 1);
  });
  require(answers == 1 || (answers == 0 && never_answers<M>(params)));
  directory().calls.clear();
  printers().calls.clear();
}

template <class M>
void through_reader(const any& result, code_t code) {
  int calls = 0;
  M::read_reply(code, "message", result, [&](code_t got, const auto&... values) {
    ++calls;
    require(got == code);
    // A list has one entry per element of result[0] when that is an array, else none.
    const auto count = [&](const auto& v) {
      if constexpr (requires { v.size(); typename std::decay_t<decltype(v)>::value_type; }) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          const any& first = m::element(result, 0);
          require(v.size() == (first.is_array() ? first.size() : 0));
        }
      }
    };
    (count(values), ...);
  });
  require(calls == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (setup(), true);
  (void)ready;
  // Records teach the tag vocabulary their names: start each input from an empty one, so
  // that memory follows the input and a finding reproduces from its bytes alone.
  olvane::tag_vocabulary::instance().reset_for_testing();
  any value;
  if (!kavrone::mpack::inflate(value, std::string(reinterpret_cast<const char*>(data), size))) return 0;
  const auto each = [&]<class M>() {
    through_binding<M>(value);
    through_reader<M>(value, code_t::ok);
    through_reader<M>(value, code_t::bad_password);
  };
  m::for_each(static_cast<olvane::directory_methods::table*>(nullptr), each);
  m::for_each(static_cast<olvane::print_methods::table*>(nullptr), each);
  return 0;
}
