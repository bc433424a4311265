// The WebSocket RPC endpoints ("/jsonrpc", "/msgpackrpc") of the HTTP server.

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/http_server.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/mpack.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/scoped_operation.h"

namespace kavrone::rpc {

namespace cat = kavrone::log::categories;

namespace {

void log_headers(const http::message& request) {
  for (const auto& [name, value] : request.headers) {
    KLOG_CAT(cat::connection_rpc, "%: %", name, http::is_secret_header(name) ? std::string("***") : value);
  }
}

// One upgraded connection: its own decoder, so that connections never see each other's
// half-read messages, and what its replies need.
struct session {
  bool binary = false;
  std::weak_ptr<http::connection> conn;
  ip::endpoint peer;
  // The JSON parser's target (msgpack frames read into a value of their own).
  any message;
  std::unique_ptr<json::parser> parser;
  dispatch_sender sender;
  // Set once an answer is to close the connection: messages that arrived behind it are
  // not dispatched any more.
  std::shared_ptr<bool> closing = std::make_shared<bool>(false);
};

// Close-event subscriptions of the upgraded connections, by connection id: requests that
// handlers sent back through such a connection fail when it closes instead of waiting for
// their time-out.
std::unordered_map<std::string, scoped_operation>& close_watches() {
  static auto* const watches = std::make_unique<std::unordered_map<std::string, scoped_operation>>().release();
  return *watches;
}

void watch_close(const std::shared_ptr<http::connection>& c) {
  const std::string id = c->id();
  scoped_operation handle;
  notification::shared().subscribe(
      notification::local_resource(), c->source_oid(), kavrone::connection::close_event,
      [id](const any&) {
        manager::shared().close(id);
        // Not erased inside its own delivery.
        runloop::shared().dispatch([id] { close_watches().erase(id); });
        return false;
      },
      [&handle](scoped_operation op) { handle = std::move(op); });
  if (handle) close_watches()[id] = std::move(handle);
}

dispatch_sender make_sender(bool binary, std::function<bool()> ready, std::weak_ptr<http::connection> weak,
                            std::shared_ptr<bool> closing) {
  return [binary, ready = std::move(ready), weak = std::move(weak), closing = std::move(closing)](any& response,
                                                                                                  bool close) {
    auto c = weak.lock();
    if (!c || !c->socket().is_open()) {
      KLOG_CAT(cat::connection_rpc, "dropping response to client because connection went away");
      return;
    }
    // Before the process is ready any error ends the conversation: the client retries once
    // the process can serve it. Once ready, only what the manager asks to close on (an
    // invalid message) does.
    const bool is_ready = !ready || ready();
    const bool is_error = response.is_object() && !std::as_const(response)["error"].is_null();
    close = close || (!is_ready && is_error);
    if (close) *closing = true;
    buffer bytes = binary ? mpack::deflate(response) : buffer(json::deflate(response));
    c->send(std::move(bytes), [weak, close](error_t) {
      if (!close) return;
      if (auto gone = weak.lock()) gone->close();
    });
  };
}

void dispatch_one(session& s, any& message) {
  if (*s.closing) return;
  manager::origin from;
  from.connection = s.conn;
  from.sender = s.sender;
  from.peer = s.peer;
  manager::shared().dispatch("*", message, s.sender, std::move(from));
}

void on_message(const std::shared_ptr<session>& s, buffer& bytes) {
  if (*s->closing) return;
  if (s->binary) {
    any message;
    if (mpack::read_value(message, bytes.data(), bytes.size()) != error_t::ok) {
      KLOG_ERROR("unable to process MSGPACK encoded rpc message");
      return;
    }
    dispatch_one(*s, message);
    return;
  }
  // Each frame is one whole text: what it leaves open is an error, never the start of the
  // next frame's message.
  int status = s->parser->process(bytes.data(), bytes.size());
  if (status == 0) status = s->parser->finish();
  if (status != 0) {
    KLOG_ERROR("unable to process JSON encoded rpc message");
    s->message = any();
  }
}

}  // namespace

http::binding::request_handler_t make_websocket_endpoint(bool binary, std::function<bool()> ready) {
  return [binary, ready = std::move(ready)](http::message& request, http::connection::reply_t reply) -> std::int32_t {
    if (binary) {
      KLOG_CAT(cat::connection_rpc, "msgpack request from %", request.peer());
    } else {
      KLOG_CAT(cat::connection_rpc, "jsonrpc request from %", request.peer());
    }
    auto active = http::server::instance().active_connection();
    if (!case_insensitive_equal(request.header("Upgrade"), "websocket") || !active) {
      KLOG_CAT(cat::connection_rpc, "headers are not correct");
      log_headers(request);
      http::message response(request, http::code_t::not_found);
      response.content_type.clear();
      response.add_header("Connection", "Close");
      response.add_header("Content-Length", 0);
      reply(response, true);
      return 0;
    }

    auto s = std::make_shared<session>();
    s->binary = binary;
    s->conn = active;
    s->peer = active->socket().peer();
    s->sender = make_sender(binary, ready, active, s->closing);
    if (!binary) {
      s->parser = std::make_unique<json::parser>(s->message);
      // Called once per completed top-level value, while the frame is being parsed.
      std::weak_ptr<session> weak(s);
      s->parser->handler = [weak](any& value) {
        auto self = weak.lock();
        if (!self) return;
        any message = std::move(value);
        value = any();
        dispatch_one(*self, message);
      };
    }
    const bool upgraded = active->upgrade_to_websocket(binary, [s](buffer& bytes, http::connection::send_back_t) {
      auto keep = s;  // a handler may close the connection and drop this one
      on_message(keep, bytes);
    });
    if (!upgraded) {
      // The connection has answered 400 and closes after it: no second answer here.
      KLOG_CAT(cat::connection_rpc, "unable to upgrade");
      log_headers(request);
      return 0;
    }
    watch_close(active);
    return 0;
  };
}

}  // namespace kavrone::rpc
