// The RPC manager (method tables, pending requests, dispatch) and the RPC connection base.

#include <atomic>
#include <limits>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/rpc.h"
#include "kavrone/rpc_error_detail.h"
#include "kavrone/runloop.h"
#include "krpc_connection_kind.h"

namespace kavrone::rpc {

namespace cat = kavrone::log::categories;

namespace {

std::atomic<std::int64_t> request_timeout_ms{60000};

// The message as log lines show it. Positional parameters and results carry no member names
// that could mark a password, a PIN or a token text, so their texts are hidden wholesale.
any log_form(const any& message) {
  any shown = message;
  for (const char* key : {"params", "result"}) {
    if (!message[key].is_array()) continue;
    for (any& element : shown[key]) {
      if (element.is_string()) element = "***";
    }
  }
  return shown;
}

// 100-ns ticks of a monotonic clock: the unit of the timing records.
std::int64_t now_ticks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

// Restores the previous origin when a handler returns, also when it throws, so that
// nested dispatches from inside handlers see their own origin and the outer one comes back.
class origin_scope {
 public:
  origin_scope(const manager::origin*& slot, const manager::origin* value) : slot_(slot), saved_(slot) {
    slot_ = value;
  }
  ~origin_scope() { slot_ = saved_; }
  origin_scope(const origin_scope&) = delete;
  origin_scope& operator=(const origin_scope&) = delete;

 private:
  const manager::origin*& slot_;
  const manager::origin* saved_;
};

}  // namespace

namespace {
// The innermost living detail; the run-loop thread's only.
const error_detail* innermost_detail = nullptr;
}  // namespace

error_detail::error_detail(error_t code, std::string text)
    : code_(code), text_(std::move(text)), outer_(innermost_detail) {
  innermost_detail = this;
}

error_detail::~error_detail() { innermost_detail = outer_; }

const std::string* error_detail::current(error_t code) noexcept {
  if (innermost_detail == nullptr || innermost_detail->code_ != code) return nullptr;
  return &innermost_detail->text_;
}

any make_error(error_t code) {
  any result = any::object();
  any& error = result["error"];
  error["code"] = static_cast<std::int32_t>(code);
  const std::string* detail = error_detail::current(code);
  error["message"] = detail ? to_string(code) + ": " + *detail : to_string(code);
  return result;
}

any make_error(const std::error_code& code) {
  any result = any::object();
  any& error = result["error"];
  if (&code.category() == &error_category()) {
    error["code"] = code.value();
    error["message"] = code.message();
  } else {
    error["code"] = static_cast<std::int32_t>(error_t::unexpected);
    error["message"] = "Unknown error";
  }
  return result;
}

any make_error_response(const any& request, error_t code) {
  any response = make_error(code);
  response["jsonrpc"] = "2.0";
  response["id"] = request.is_object() ? request["id"] : any::null();
  return response;
}

// ---------------------------------------------------------------------------------------
// manager

// The one run-loop timer behind every request deadline.
class manager::deadline_timer {
 public:
  deadline_timer() = default;
  ~deadline_timer() {
    if (event_ != nullptr) runloop::shared().cancel(event_);
  }
  deadline_timer(const deadline_timer&) = delete;
  deadline_timer& operator=(const deadline_timer&) = delete;

  void start(std::uint64_t ms, std::function<void()> fire) {
    auto& loop = runloop::shared();
    if (event_ == nullptr) event_ = loop.create(ms);
    if (event_ == nullptr) return;
    loop.schedule(event_, ms, [fire = std::move(fire)](runloop::event*) { fire(); });
  }
  void stop() {
    if (event_ != nullptr && event_->active()) runloop::shared().suspend(event_);
  }

 private:
  runloop::event* event_ = nullptr;
};

manager& manager::shared() {
  // Never destroyed: connections and handlers may still reach it during static destruction.
  static manager* const instance = std::make_unique<manager>(construct_key{}).release();
  return *instance;
}

manager::manager(construct_key) : timer_(std::make_unique<deadline_timer>()) {
  // The library is static: calling into each kind's file links its scheme registration into
  // every program that uses RPC (an unused reference would be optimised away).
  detail::link_json_rpc();
  detail::link_msgpack_rpc();
}

manager::~manager() = default;

void manager::set_request_timeout(std::chrono::milliseconds timeout) noexcept {
  request_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds manager::request_timeout() noexcept {
  return std::chrono::milliseconds(request_timeout_ms.load(std::memory_order_relaxed));
}

void manager::bind_request(const std::string&, const std::string& path, std::size_t parameter_count,
                           request_handler handler) {
  binding& b = requests_[path];
  b.parameter_count = parameter_count;
  b.request = std::move(handler);
}

void manager::bind_notification(const std::string&, const std::string& path, std::size_t parameter_count,
                                notification_handler handler) {
  binding& b = notifications_[path];
  b.parameter_count = parameter_count;
  b.notification = std::move(handler);
}

void manager::set_request_filter(request_filter filter) { filter_ = std::move(filter); }

std::uint32_t manager::next_id() {
  // Positive values that a peer holding ids as signed 32-bit integers still reads right;
  // after the largest one the count starts again at 1, passing over ids still waiting.
  constexpr std::uint32_t largest = std::numeric_limits<std::int32_t>::max();
  do {
    counter_ = counter_ >= largest ? 1 : counter_ + 1;
  } while (pending_.count(counter_) != 0);
  return counter_;
}

void manager::send_request(const std::string& method, const std::vector<any>& params, const std::string& connection_id,
                           response_handler handler, message_sender sender) {
  const std::uint32_t id = next_id();
  any request = any::object();
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  any& list = request["params"];
  list = any::array();
  for (const auto& p : params) list.push_back(p);
  request["id"] = static_cast<std::int64_t>(id);

  const auto deadline = std::chrono::steady_clock::now() + request_timeout();
  pending_[id] = pending_request{connection_id, std::move(handler), deadline};
  const bool earliest = deadlines_.empty() || deadline < deadlines_.begin()->first;
  deadlines_.emplace(deadline, id);
  if (earliest) arm_deadline();

  if (cat::connection_rpc_performance.enabled()) {
    timings_[id] = now_ticks();
    KLOG_CAT(cat::connection_rpc_performance, "client(%) %: start", id, method);
  }
  KLOG_CAT(cat::connection_rpc, "--> % (%)", log_form(request), id);

  sender(request, [this, id](error_t status) {
    if (status != error_t::ok && pending_.count(id) != 0) fail_pending(id, status);
  });
}

void manager::send_notification(const std::string& method, const std::vector<any>& params, message_sender sender) {
  any message = any::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  any& list = message["params"];
  list = any::array();
  for (const auto& p : params) list.push_back(p);
  KLOG_DEBUG("%", message);
  sender(message, {});
}

bool manager::validate_request(const any& message, any& response) {
  const bool valid = message.is_object() && message["jsonrpc"].is_string() && message["jsonrpc"].text() == "2.0" &&
                     (message.is_member("method") || message.is_member("id")) &&
                     (!message.is_member("id") || message["id"].is_integer()) &&
                     (!message.is_member("method") || message["method"].is_string());
  if (valid) return true;
  response = any::object();
  any& error = response["error"];
  error["code"] = static_cast<std::int32_t>(error_t::invalid_request);
  error["message"] = "Invalid JSON-RPC request.";
  response["id"] = any::null();
  response["jsonrpc"] = "2.0";
  return false;
}

void manager::dispatch(const std::string&, any& received, dispatch_sender sender, origin from) {
  // Read through a const view: the mutable subscript would add the members it looks for.
  const any& message = received;
  KLOG_CAT(cat::connection_rpc, "%", log_form(message));

  any invalid;
  if (!validate_request(message, invalid)) {
    KLOG_ERROR("validation failed");
    // An object without "method" is a response (or an error reply to one of ours, whose
    // id is null): answering it would let two peers trade error replies for ever.
    if (!message.is_object() || message.is_member("method")) sender(invalid, true);
    return;
  }

  if (message.is_member("method")) {
    const std::string method(message["method"].text());
    const any& params = message["params"];
    if (message.is_member("id")) {
      KLOG_CAT(cat::connection_rpc, "<-- % (%)", log_form(message), message["id"]);
      if (filter_) {
        const error_t code = filter_(message);
        if (code != error_t::ok) {
          any response = make_error_response(message, code);
          sender(response, false);
          return;
        }
      }
      const auto found = requests_.find(method);
      if (found == requests_.end() || !found->second.request) {
        any response = make_error_response(message, error_t::method_not_found);
        sender(response, false);
        return;
      }
      if (params.size() != found->second.parameter_count) {
        any response = make_error_response(message, error_t::invalid_params);
        sender(response, false);
        return;
      }
      // A copy: the handler may bind the path again while it runs.
      const request_handler handler = found->second.request;
      reply_function reply = [id = message["id"], method, sender](any& response, bool close) {
        if (!response.is_object()) response = any::object();
        response["jsonrpc"] = "2.0";
        response["id"] = id;
        if (response.is_member("error")) {
          KLOG_CAT(cat::connection_rpc, "--> % (%) : %", method, id,
                   std::as_const(response)["error"]["code"].to_int32());
        } else {
          KLOG_CAT(cat::connection_rpc, "--> % (%) : ok", method, id);
        }
        sender(response, close);
      };
      origin_scope scope(current_, &from);
      handler(params, std::move(reply));
      return;
    }

    const auto found = notifications_.find(method);
    if (found == notifications_.end() || !found->second.notification) {
      KLOG_WARNING("no handler for notification '%'", method);
      return;
    }
    if (params.size() != found->second.parameter_count) {
      KLOG_ERROR("bad params for notification '%'", method);
      return;
    }
    KLOG_CAT(cat::connection_rpc, "--> %", method);
    const notification_handler handler = found->second.notification;
    origin_scope scope(current_, &from);
    handler(params);
    return;
  }

  const std::uint64_t id = message["id"].to_uint64();
  const auto found = pending_.find(id);
  if (found == pending_.end()) {
    KLOG_ERROR("unable to find handler for id %", id);
    return;
  }
  // Ids are a small count that any peer can guess: only the connection that carried the
  // request may answer it. A transport without a connection of its own (one request per
  // HTTP POST) carries no request of ours, so nothing it sends is a response we wait for.
  const auto carrier = from.connection.lock();
  if (!carrier || carrier->id() != found->second.connection_id) {
    KLOG_ERROR("dropping response for id % that arrived on another connection", id);
    return;
  }
  if (cat::connection_rpc_performance.enabled()) {
    const auto started = timings_.find(id);
    if (started != timings_.end()) {
      KLOG_CAT(cat::connection_rpc_performance, "client (%): response in % milliseconds", id,
               (now_ticks() - started->second) / 10000);
    }
  }
  error_t code = error_t::ok;
  std::string text;
  const any& error = message["error"];
  if (!error.is_null()) {
    // Any error member is a failure, also one without a usable code.
    const any& value = error["code"];
    code =
        value.is_integer() && value.to_int32() != 0 ? static_cast<error_t>(value.to_int32()) : error_t::internal_error;
    text = error["message"].is_null() ? to_string(code) : error["message"].to_string();
  }
  const response_handler handler = take_pending(found);
  KLOG_CAT(cat::connection_rpc, "<-- (%) : %", id, static_cast<std::int32_t>(code));
  // A failure's result travels too: a refused creation names the object that exists.
  if (handler) handler(code, text, message["result"]);
}

void manager::fail_pending(std::uint64_t id, error_t code) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  const response_handler handler = take_pending(found);
  if (handler) handler(code, to_string(code), any::null());
}

response_handler manager::take_pending(std::map<std::uint64_t, pending_request>::iterator entry) {
  const std::uint64_t id = entry->first;
  response_handler handler = std::move(entry->second.handler);
  const auto range = deadlines_.equal_range(entry->second.deadline);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == id) {
      deadlines_.erase(it);
      break;
    }
  }
  pending_.erase(entry);
  timings_.erase(id);
  if (pending_.empty()) timer_->stop();
  return handler;
}

void manager::close(const std::string& connection_id) {
  // Collected first: the handlers may send new requests or close other connections.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : pending_) {
    if (entry.connection_id == connection_id) ids.push_back(id);
  }
  for (const auto id : ids) {
    const auto found = pending_.find(id);
    if (found != pending_.end() && found->second.connection_id == connection_id) {
      fail_pending(id, error_t::network_error);
    }
  }
}

void manager::on_deadline() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> expired;
  for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) expired.push_back(it->second);
  for (const auto id : expired) fail_pending(id, error_t::timeout);
  arm_deadline();
}

void manager::arm_deadline() {
  if (deadlines_.empty()) {
    timer_->stop();
    return;
  }
  const auto wait = deadlines_.begin()->first - std::chrono::steady_clock::now();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  timer_->start(ms > 0 ? static_cast<std::uint64_t>(ms) : 0, [this] { on_deadline(); });
}

// ---------------------------------------------------------------------------------------
// connection

connection::connection(const uri& destination) : kavrone::connection(destination) {
  KLOG_CAT(cat::connection_rpc, "this = %", static_cast<const void*>(this));
}

connection::connection(ip::tcp::socket&& accepted) : kavrone::connection(std::move(accepted)) {
  KLOG_CAT(cat::connection_rpc, "this = %", static_cast<const void*>(this));
}

connection::~connection() {
  KLOG_CAT(cat::connection_rpc, "this = %", static_cast<const void*>(this));
  manager::shared().close(id());
}

void connection::close() {
  manager::shared().close(id());
  kavrone::connection::close();
}

void connection::send_request(const std::string& method, const std::vector<any>& params, response_handler handler) {
  // The sender runs inside manager::send_request, while this connection exists.
  manager::shared().send_request(method, params, id(), std::move(handler), [this](any& request, send_completion done) {
    send(encode(request), [done = std::move(done)](error_t status) {
      if (status != error_t::ok) KLOG_ERROR("unable to send request");
      if (done) done(status);
    });
  });
}

void connection::send_notification(const std::string& method, const std::vector<any>& params) {
  manager::shared().send_notification(method, params,
                                      [this](any& message, send_completion) { send(encode(message), [](error_t) {}); });
}

dispatch_sender make_connection_sender(const std::shared_ptr<connection>& c) {
  return [weak = std::weak_ptr<connection>(c)](any& response, bool) {
    if (auto held = weak.lock()) held->send(held->encode(response), [](error_t) {});
  };
}

}  // namespace kavrone::rpc
