// The "/ipp/" binding and stub on arbitrary values: the input, read as msgpack, goes as the
// parameters of every "/ipp/" method through the binding and as the result of every method
// through the stub's reply readers, with and without an error; and as a stored record into a
// job and a job ticket, whose stored forms must then read back to the same values. Every
// answer is one response holding a result or an error with an integer code.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavrone/any.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "kavrone/rpc.h"
#include "libipp/job.h"
#include "libipp/resource.h"
#include "libipp/resource_methods.h"

#include "../libipp/tests/resource_fixture.h"
#include "fuzz_support.h"

namespace {

namespace rpc = kavrone::rpc;
namespace rm = ipp::resource_methods;
using kavrone::any;

ipp::test::test_resource& impl() {
  static ipp::test::test_resource r;
  return r;
}

void setup() {
  kavrone::log::set_level(0);
  ipp::resource::bind(&impl());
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
    if (r.is_member("error")) require(r["error"]["code"].is_integer() && r["error"]["code"].to_int64() != 0);
    if (r.is_member("result")) require(r["result"].is_array());
  });
  require(answers == 1);
}

template <class M>
void through_reader(const any& result, kavrone::error_t code) {
  int calls = 0;
  M::read_reply(code, "message", result, [&](kavrone::error_t got, const auto&...) {
    ++calls;
    require(got == code);
  });
  require(calls == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (setup(), true);
  (void)ready;
  any value;
  if (!kavrone::mpack::inflate(value, std::string(reinterpret_cast<const char*>(data), size))) return 0;
  kavrone::rpc_method::for_each(static_cast<rm::table*>(nullptr), [&]<class M>() {
    through_binding<M>(value);
    through_reader<M>(value, kavrone::error_t::ok);
    through_reader<M>(value, kavrone::error_t::not_exist);
  });
  // Records: whatever was read, writing and reading again changes nothing.
  const ipp::job j(value);
  const ipp::job j2(j.to_any());
  require(j2 == j);
  require(j2.resource().to_string() == j.resource().to_string());
  const ipp::job::options o(value);
  require(ipp::job::options(o.deflate()) == o);
  require(ipp::job::options(o.deflate()).deflate() == o.deflate());
  return 0;
}
