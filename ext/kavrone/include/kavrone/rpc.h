#pragma once
// Remote procedure calls in the JSON-RPC 2.0 shape, whatever the encoding and the transport.
//
// The manager keeps the process's method tables (by path, with their parameter counts),
// numbers outgoing requests and routes what arrives: a request to its handler, a
// notification to its handler, a response to whoever waits for it. It neither encodes nor
// owns connections: outgoing messages go to a sender chosen by the caller, incoming ones
// arrive decoded into a kavrone::any with a sender for the replies.
//
//   auto& m = kavrone::rpc::manager::shared();
//   m.bind_request("*", "/math/add", 2, [](const kavrone::any& params, kavrone::rpc::reply_function reply) {
//     kavrone::any response;
//     response["result"] = params[0].to_int() + params[1].to_int();
//     reply(response, false);
//   });
//   auto peer = kavrone::connection::factory::build(kavrone::uri("msgpackrpc+wss://master:4310/msgpackrpc"));
//   std::static_pointer_cast<kavrone::rpc::connection>(peer)->send_request(
//       "/math/add", {1, 2}, [](kavrone::error_t code, const std::string& text, const kavrone::any& result) {});
//
// Messages:
//   request       {"jsonrpc": "2.0", "method": path, "params": [...], "id": integer}
//   notification  the same without "id"
//   response      what the handler built ("result", or "error": {"code", "message"}) with
//                 "jsonrpc": "2.0" and the request's "id", unchanged
//
// A request that is not answered within request_timeout() fails with timeout (-32018);
// closing its connection fails it with network error (-32010). Either way its response
// handler is called once.
//
// Everything here runs on the run-loop thread; only the first call of shared() is safe
// from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/connection.h"
#include "kavrone/error.h"
#include "kavrone/http_server.h"
#include "kavrone/ip.h"
#include "kavrone/json.h"

namespace kavrone::rpc {

class connection;

// Completes a request's response (an object, or null for an empty one) with "jsonrpc" and
// the request's "id", and hands it to the transport; close asks the transport to close the
// connection once the response has gone.
using reply_function = std::function<void(any& response, bool close)>;
using request_handler = std::function<void(const any& params, reply_function reply)>;
using notification_handler = std::function<void(const any& params)>;
// The outcome of a sent request: code 0 and the "result" member, or the failure's code and
// text with whatever "result" the response carried beside its error (null when none).
using response_handler = std::function<void(error_t code, const std::string& message, const any& result)>;
// May refuse a request before it is routed: a non-zero code is answered as an error.
using request_filter = std::function<error_t(const any& request)>;
// Transmits a finished request or notification. The connection form reports the outcome of
// its send through `done` (called once); senders that cannot tell may ignore it.
using send_completion = std::function<void(error_t status)>;
using message_sender = std::function<void(any& message, send_completion done)>;
// Transmits a response of a dispatch (see reply_function). It is copied into every reply
// function, so it must stay usable after dispatch returns: it holds what it writes to by
// shared or weak reference, never a reference to the caller's stack.
using dispatch_sender = std::function<void(any& response, bool close)>;

// {"error": {"code": code, "message": to_string(code)}}: how handlers build a failure.
any make_error(error_t code);
// The library category's code and its category message; {"code": -32006, "message":
// "Unknown error"} for any other category.
any make_error(const std::error_code& code);
// {"error": {...}, "jsonrpc": "2.0", "id": the request's "id" unchanged (null when absent)}.
any make_error_response(const any& request, error_t code);

class manager {
public:
  struct binding {
    std::size_t parameter_count = 0;
    request_handler request;            // set in the request table
    notification_handler notification;  // set in the notification table
  };

  // Where the message that is being dispatched came from, for handlers that must reach
  // that peer again after they have replied (a subscription forwarding events to it).
  struct origin {
    // The connection that carried the message; empty when the transport has none (one
    // request per HTTP POST).
    std::weak_ptr<kavrone::connection> connection;
    // Writes a message to that peer in the transport's encoding (close = false for
    // anything that is not a final response).
    dispatch_sender sender;
    // The peer's address and port as the transport's socket sees them; 0.0.0.0 port 0 when
    // the message came from no socket. Handlers that only a peer on this machine may call
    // look at it.
    ip::endpoint peer;
  };

  // The process-wide manager, created on the first call and never destroyed.
  static manager& shared();

  // Inserts the path's binding or replaces its count and handler. The scope is not used
  // (callers pass "*"). The handler must not be empty.
  void bind_request(const std::string& scope, const std::string& path, std::size_t parameter_count,
                    request_handler handler);
  void bind_notification(const std::string& scope, const std::string& path, std::size_t parameter_count,
                         notification_handler handler);
  // Replaces the filter; an empty one lets everything pass (the default).
  void set_request_filter(request_filter filter);

  // Builds {"jsonrpc", "method", "params", "id"} with a new id, records who waits for it
  // (the connection's id names the owner, for close()), and passes it to the sender. A send
  // that fails removes the entry and tells the handler once, with the send's code. Ids are
  // positive 32-bit integers that skip ids still pending.
  void send_request(const std::string& method, const std::vector<any>& params, const std::string& connection_id,
                    response_handler handler, message_sender sender);
  // Builds {"jsonrpc", "method", "params"} and passes it to the sender; the outcome of the
  // send is ignored.
  void send_notification(const std::string& method, const std::vector<any>& params, message_sender sender);

  // Handles one received message. Answers through the sender: an invalid message with the
  // invalid-request response (close = true), except a message without "method" (a
  // response is never answered); an unbound request path with method not found, a wrong
  // parameter count with invalid params (close = false). Notifications are never answered.
  // A response completes the request waiting under its id when it arrived on the
  // connection that the request was sent on (`from.connection` names the connection id
  // given to send_request); any other response is dropped with an ERROR line and the
  // request keeps waiting. `from` is what current_origin() shows while the handlers of this
  // message run.
  void dispatch(const std::string& scope, any& message, dispatch_sender sender, origin from = {});

  // While a request or notification handler runs inside dispatch(): its message's origin;
  // null otherwise.
  const origin* current_origin() const noexcept { return current_; }

  // Fails every request pending on that connection, in id order, with network error
  // (-32010) and a null result. Requests of other connections stay.
  void close(const std::string& connection_id);

  // True when the envelope is acceptable; otherwise false with response set to
  // {"error": {"code": -32600, "message": "Invalid JSON-RPC request."}, "id": null, "jsonrpc": "2.0"}.
  static bool validate_request(const any& message, any& response);

  // How long a request waits for its response before failing with timeout (-32018); 60 s
  // unless changed. Applies to requests sent afterwards.
  static void set_request_timeout(std::chrono::milliseconds timeout) noexcept;
  static std::chrono::milliseconds request_timeout() noexcept;

  // Requests waiting for their response (tests and statistics).
  std::size_t pending_count() const noexcept { return pending_.size(); }

  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // For shared() only.
  struct construct_key {
    explicit construct_key() = default;
  };
  explicit manager(construct_key);
  ~manager();

private:
  struct pending_request {
    std::string connection_id;
    response_handler handler;
    std::chrono::steady_clock::time_point deadline;
  };
  class deadline_timer;

  // Removes the entry and calls its handler with the failure.
  void fail_pending(std::uint64_t id, error_t code);
  // Removes the entry with its deadline and timing record; its handler.
  response_handler take_pending(std::map<std::uint64_t, pending_request>::iterator entry);
  void on_deadline();
  void arm_deadline();
  std::uint32_t next_id();

  request_filter filter_;
  std::map<std::string, binding> notifications_;
  std::map<std::string, binding> requests_;
  std::map<std::uint64_t, pending_request> pending_;
  // Deadlines in the order they fall, each naming its request.
  std::multimap<std::chrono::steady_clock::time_point, std::uint64_t> deadlines_;
  std::unique_ptr<deadline_timer> timer_;
  std::uint32_t counter_ = 0;
  // Send times in 100-ns units, kept only while the performance marker is on; erased with
  // the request.
  std::unordered_map<std::uint64_t, std::int64_t> timings_;
  const origin* current_ = nullptr;
};

// The base of the connections that carry RPC messages: it adds the encoding of one message,
// the two sending operations through the manager, and a close that first fails the
// requests waiting on this connection. The JSON-RPC ("jsonrpc+ws", "jsonrpc+wss") and
// msgpack-RPC ("msgpackrpc+ws", "msgpackrpc+wss") connections derive from it and are built
// by the connection factory; they stay alive (held by their registry) until their close
// event has been delivered.
// Always owned through a shared pointer: what the connection hands out for replies (the
// dispatch sender, the origin) holds it weakly, through weak_from_this().
class connection : public kavrone::connection, public std::enable_shared_from_this<connection> {
public:
  explicit connection(const uri& destination);
  explicit connection(ip::tcp::socket&& accepted);
  // Fails the requests still pending on this connection, as close() does.
  ~connection() override;

  // Fails the pending requests with network error, then closes as the base does (publishing
  // the close event when connected).
  void close() override;
  // One message as the bytes of one frame.
  virtual buffer encode(const any& message) = 0;

  // Through the manager, naming this connection as the owner; the request is encoded and
  // written with send() (connecting first when needed). A send that fails reaches the
  // handler with its code ("unable to send request" at ERROR).
  void send_request(const std::string& method, const std::vector<any>& params, response_handler handler);
  // The same for a notification; the outcome of the send is ignored.
  void send_notification(const std::string& method, const std::vector<any>& params);
};

// The dispatch sender of a message that arrived on an RPC connection: encodes with the
// connection's encode() and sends; close is not acted on. Holds the connection weakly: a
// reply after the connection has gone is dropped.
dispatch_sender make_connection_sender(const std::shared_ptr<connection>& c);

// The server side of "/jsonrpc" and "/msgpackrpc": a GET handler for http::server::bind
// that upgrades to WebSocket and dispatches every message through the manager, with a
// decoder of its own per connection. `binary` selects msgpack in binary frames, else JSON
// text in text frames; received frames of either kind are accepted. A request without an
// "Upgrade: websocket" header gets 404, a failed upgrade 400, each closing the connection.
// While `ready` answers false, an error response closes the connection after it.
http::binding::request_handler_t make_websocket_endpoint(bool binary, std::function<bool()> ready);

}  // namespace kavrone::rpc

namespace kavrone::json::rpc {

// JSON text in WebSocket text frames ("jsonrpc+ws", "jsonrpc+wss" with TLS under the
// WebSocket). Its parser dispatches each message as it completes, so a frame holding two
// messages dispatches both and a frame that completes none dispatches nothing. Text that
// does not parse is dropped (ERROR "unable to process JSON encoded rpc message"); the
// connection stays open.
class connection : public kavrone::rpc::connection {
public:
  explicit connection(const uri& destination);
  explicit connection(ip::tcp::socket&& accepted);
  ~connection() override;

  bool process(buffer& bytes) override;  // always true
  buffer encode(const any& message) override;

private:
  any message_;
  parser parser_;
};

}  // namespace kavrone::json::rpc

namespace kavrone::mpack::rpc {

// One msgpack map per WebSocket frame ("msgpackrpc+ws", "msgpackrpc+wss"). Frames go out
// binary; both kinds are accepted. The first value of a frame counts; a frame that does
// not read is dropped (ERROR "unable to process msgpack encoded rpc message").
class connection : public kavrone::rpc::connection {
public:
  explicit connection(const uri& destination);
  explicit connection(ip::tcp::socket&& accepted);
  ~connection() override;

  bool process(buffer& bytes) override;  // always true
  buffer encode(const any& message) override;

private:
  any message_;
};

}  // namespace kavrone::mpack::rpc
