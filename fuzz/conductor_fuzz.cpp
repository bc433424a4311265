// The conductor's binding and stub on arbitrary values: the input, read as msgpack, goes as
// the parameters of every conductor method through the binding (a first parameter "T" is
// replaced by a valid token, so that the checks after the token's are reached too) and as
// the result of every method through the stub's reply readers, with and without an error.
// Every answer is one response holding a result or an error with an integer code; the
// readers never fail.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "kavrone/rpc.h"
#include "libolvane/conductor.h"
#include "libolvane/conductor_methods.h"

#include "../libolvane/tests/test_conductor.h"
#include "fuzz_support.h"

namespace {

namespace rpc = kavrone::rpc;
namespace cm = olvane::conductor_methods;
using kavrone::any;

olvane::test::test_conductor& impl() {
  static olvane::test::test_conductor c;
  return c;
}

void setup() {
  kavrone::log::set_level(0);
  olvane::conductor::bind(&impl(), dns::dname("_olvane-master._tcp"), 9629);
}

template <class M>
void through_binding(const any& params, const std::string& token) {
  any message;
  message["jsonrpc"] = "2.0";
  message["method"] = M::path();
  message["params"] = params;
  if (params.is_array() && params.size() > 0 && params[0].is_string() && params[0].text() == "T") {
    message["params"][0] = token;
  }
  message["id"] = 5;
  int answers = 0;
  rpc::manager::shared().dispatch("*", message, [&](any& response, bool) {
    ++answers;
    const any& r = response;
    require(r.is_object());
    require(r["id"].to_int64() == 5);
    if (r.is_member("error")) require(r["error"]["code"].is_integer() && r["error"]["code"].to_int64() != 0);
    if (r.is_member("result")) require(r["result"].is_array());
  });
  // Only the test conductor's silent tunnel request goes unanswered.
  require(answers == 1 || (answers == 0 && M::path() == "/conductor/tunnel_request"));
  impl().calls.clear();
}

template <class M>
void through_reader(const any& result, kavrone::error_t code) {
  if constexpr (requires { typename M::promise_type; }) {
    typename M::promise_type p;
    bool settled = false;
    p.then([&](typename M::vector_type&&) { settled = true; }, [&](std::error_code) { settled = true; });
    M::read_reply(code, result, p);
    require(settled);
  } else {
    int calls = 0;
    M::read_reply(code, "message", result, [&](kavrone::error_t got, const auto&...) {
      ++calls;
      require(got == code);
    });
    require(calls == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (setup(), true);
  (void)ready;
  any value;
  if (!kavrone::mpack::inflate(value, std::string(reinterpret_cast<const char*>(data), size))) return 0;
  static const std::string token = impl().token_for(43, true).to_string();
  olvane::rpc_method::for_each(static_cast<cm::table*>(nullptr), [&]<class M>() {
    through_binding<M>(value, token);
    through_reader<M>(value, kavrone::error_t::ok);
    through_reader<M>(value, kavrone::error_t::already_exists);
  });
  return 0;
}
