// Requests from outside, fed to a server-role HTTP connection in pieces whose sizes the
// input chooses (the first byte), with a few bindings: a buffered one, a streaming one that
// replies from its body handler, and a WebSocket upgrade. The connection has no socket, so
// what it answers goes nowhere.
//
// What must hold: no crash, leak or hang on any bytes, whatever the split.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kavrone/buffer.h"
#include "kavrone/http_connection.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"

#include "fuzz_support.h"

namespace {

namespace http = kavrone::http;

void bind_all() {
  auto& s = http::server::instance();
  http::connection::set_max_body_size(4096);
  s.bind(http::method_t::get, "/status", "*", [](http::message& request, http::connection::reply_t reply) {
    http::message response(request, http::code_t::ok);
    response << "ok";
    reply(response, !request.keep_alive);
    return 0;
  });
  s.bind(http::method_t::post, "*", "text/plain", [](http::message& request, http::connection::reply_t reply) {
    http::message response(request, http::code_t::ok);
    response.write(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    reply(response, false);
    return 0;
  });
  s.bind(
      http::method_t::put, "/p?t*", "*",
      [](http::message& request, kavrone::buffer& chunk, http::connection::reply_t reply) -> std::int32_t {
        if (chunk.size() > 100) {
          http::message response(request, http::code_t::too_large);
          reply(response, true);
          return -1;
        }
        return 0;
      },
      [](http::message& request, http::connection::reply_t reply) {
        http::message response(request, http::code_t::created);
        reply(response, false);
        return 0;
      });
  s.bind(http::method_t::get, "/ws", "*", [](http::message&, http::connection::reply_t) {
    auto c = http::server::instance().active_connection();
    if (c) c->upgrade_to_websocket(true, [](kavrone::buffer&, http::connection::send_back_t) {});
    return 0;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    kavrone::log::set_level(0);
    bind_all();
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  ++data;
  --size;
  {
    auto c = std::make_shared<http::connection>(kavrone::ip::tcp::socket());
    for (std::size_t at = 0; at < size; at += piece) {
      const std::size_t n = size - at < piece ? size - at : piece;
      kavrone::buffer bytes(data + at, n, n);
      if (!c->process(bytes)) break;
    }
    c->close();
  }
  kavrone::runloop::shared().run(kavrone::runloop::nowait);
  return 0;
}
