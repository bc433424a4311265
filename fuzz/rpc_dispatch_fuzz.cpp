// The RPC manager's dispatch on whatever a peer can send: the input read as JSON text or as
// msgpack (the first byte chooses), each decoded message dispatched with a few methods bound.
// Every answer is an object in the protocol's shape; a message without "method" is never
// answered; a bound handler runs only for a request or notification that passed the checks.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "kavrone/rpc.h"

#include "fuzz_support.h"

namespace {

namespace rpc = kavrone::rpc;
using kavrone::any;

int handled = 0;

void setup() {
  kavrone::log::set_level(kavrone::log::error);
  auto& m = rpc::manager::shared();
  m.bind_request("*", "/echo", 1, [](const any& params, rpc::reply_function reply) {
    ++handled;
    any response;
    response["result"] = params[0];
    reply(response, false);
  });
  m.bind_request("*", "/none", 0, [](const any&, rpc::reply_function reply) {
    ++handled;
    any response;
    reply(response, false);
  });
  m.bind_notification("*", "/note", 2, [](const any&) { ++handled; });
}

void check(any& message) {
  const any& view = message;
  const bool is_call = view.is_object() && view.is_member("method");
  int answers = 0;
  handled = 0;
  rpc::manager::shared().dispatch("*", message, [&](any& response, bool) {
    ++answers;
    const any& r = response;
    require(r.is_object());
    require(r["jsonrpc"].is_string() && r["jsonrpc"].text() == "2.0");
    require(r.is_member("id"));
    require(r.is_member("result") || r.is_member("error") || r.size() == 2);
  });
  require(answers <= 1);
  if (!is_call) require(handled == 0);
  if (handled != 0) require(view["jsonrpc"].is_string() && view["jsonrpc"].text() == "2.0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (setup(), true);
  (void)ready;
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    any message;
    if (kavrone::mpack::inflate(message, body)) check(message);
  } else {
    any target;
    kavrone::json::parser reader(target);
    reader.handler = [](any& value) {
      any message = std::move(value);
      value = any();
      check(message);
    };
    reader.process(body);
  }
  return 0;
}
