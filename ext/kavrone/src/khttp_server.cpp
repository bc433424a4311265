// The HTTP server: bindings, routing, and ownership of the adopted connections; and the
// registration of the "http" and "https" schemes with the connection factory.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/runloop.h"

namespace kavrone::http {

namespace {

namespace cat = log::categories;

const kavrone::connection::factory http_schemes(
    {"http", "https"}, [](const uri& destination) { return destination.scheme == "https"; },
    [](const uri& destination) -> std::shared_ptr<kavrone::connection> {
      return std::make_shared<connection>(destination);
    },
    [](const uri&, ip::tcp::socket&& accepted) -> std::shared_ptr<kavrone::connection> {
      return std::make_shared<connection>(std::move(accepted));
    });

}  // namespace

// ---------------------------------------------------------------------------------------
// glob

// A pattern is found anywhere in the text, as if it had a "*" on each side.
glob::glob(std::string pattern)
    : pattern_(std::move(pattern)), literal_(pattern_.find_first_of("*?") == std::string::npos) {}

bool glob::search(std::string_view text) const noexcept {
  // Greedy matching with one back-tracking point (the last "*"): a later "*" can absorb
  // whatever an earlier one would have, so earlier points are never needed.
  const std::string_view p = pattern_;
  if (literal_) return text.find(p) != std::string_view::npos;
  std::size_t pi = 0, ti = 0;
  // A leading implicit "*": the match may start anywhere.
  std::size_t star = 0;
  bool have_star = true;
  std::size_t star_text = 0;
  while (ti < text.size() || pi < p.size()) {
    if (pi < p.size()) {
      const char c = p[pi];
      if (c == '*') {
        have_star = true;
        star = ++pi;
        star_text = ti;
        continue;
      }
      if (ti < text.size() && (c == '?' || c == text[ti])) {
        ++pi;
        ++ti;
        continue;
      }
    } else {
      return true;  // the pattern is used up: a trailing implicit "*" takes the rest
    }
    if (!have_star || star_text >= text.size()) return false;
    pi = star;
    ti = ++star_text;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// server

server& server::instance() {
  // Never destroyed: connections may still refer to it while the process ends.
  static server* const one = new server();  // NOLINT: intentionally immortal
  return *one;
}

server::server() = default;
server::~server() = default;

void server::add(std::unique_ptr<binding> b) {
  auto found = bindings_.find(b->method);
  if (found == bindings_.end()) {
    KLOG_CAT(cat::connection_http, "creating new binding list for %", method_to_string(b->method));
    found = bindings_.emplace(b->method, std::vector<std::unique_ptr<binding>>{}).first;
  }
  KLOG_CAT(cat::connection_http, "binding % to %", method_to_string(b->method), b->path.pattern());
  auto& list = found->second;
  list.push_back(std::move(b));
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& z) {
    return a->path.pattern().size() > z->path.pattern().size();
  });
}

void server::bind(method_t method, const std::string& path, const std::string& content_type,
                  binding::request_handler_t request_handler) {
  auto b = std::make_unique<binding>(method, path, content_type);
  b->message_hook = [](std::shared_ptr<message>&) {};
  b->body_handler = [](message& request, buffer& chunk, connection::reply_t reply) -> std::int32_t {
    // A body nobody asked to stream is held in memory: bounded.
    if (request.body.size() + chunk.size() > connection::max_body_size()) {
      KLOG_INFO("request body from % over % bytes", request.peer(), connection::max_body_size());
      message response(request, code_t::too_large);
      response.remove_header("Connection");
      response.add_header("Connection", "Close");
      reply(response, true);
      return -1;
    }
    request.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(chunk.size()));
    return 0;
  };
  b->request_handler = std::move(request_handler);
  b->buffers_body = true;
  add(std::move(b));
}

void server::bind(method_t method, const std::string& path, const std::string& content_type,
                  binding::body_handler_t body_handler, binding::request_handler_t request_handler) {
  bind(method, path, content_type, [](std::shared_ptr<message>&) {}, std::move(body_handler),
       std::move(request_handler));
}

void server::bind(method_t method, const std::string& path, const std::string& content_type,
                  binding::message_hook_t message_hook, binding::body_handler_t body_handler,
                  binding::request_handler_t request_handler) {
  auto b = std::make_unique<binding>(method, path, content_type);
  b->message_hook = std::move(message_hook);
  b->body_handler = std::move(body_handler);
  b->request_handler = std::move(request_handler);
  add(std::move(b));
}

void server::bind(method_t method, const std::string& path, const std::string& content_type,
                  binding::connection_handler_t connection_handler) {
  auto b = std::make_unique<binding>(method, path, content_type);
  b->connection_handler = std::move(connection_handler);
  add(std::move(b));
}

void server::clear_bindings() { bindings_.clear(); }

binding* server::resolve(const std::shared_ptr<message>& request) {
  if (!request) return nullptr;
  const std::string& path = request->uri.path;
  KLOG_CAT(cat::connection_http, "looking up bindings for % %", method_to_string(request->method), path);
  const auto found = bindings_.find(request->method);
  if (found != bindings_.end()) {
    // Looked up once a binding asks for it: most take any type.
    const std::string* content_type = nullptr;
    for (const auto& b : found->second) {
      KLOG_CAT(cat::connection_http, "looking at %", b->path.pattern());
      if (!b->path.search(path)) continue;
      if (b->content_type.pattern() != "*") {
        if (content_type == nullptr) content_type = &request->header("Content-Type");
        if (!b->content_type.search(*content_type)) continue;
      }
      KLOG_CAT(cat::connection_http, "found binding % (%)", b->path.pattern(), b->content_type.pattern());
      return b.get();
    }
  }
  // The path only: a query may carry credentials or tokens.
  KLOG_ERROR("unable to find binding for method % -> %", method_to_string(request->method), path);
  return nullptr;
}

std::shared_ptr<connection> server::adopt(ip::tcp::socket&& accepted, close_handler_t close_handler) {
  auto c = std::make_shared<connection>(std::move(accepted));
  const connection* key = c.get();
  // The socket tells of its close, the connection's or its own: a socket may close itself
  // (a peer that takes no more output, a failed filter) without the connection hearing of
  // it, and the table must not keep such a connection until some time-out. A subscription
  // to the close events per connection cost more than the request it carried.
  const std::uint64_t serial = c->socket().serial();
  c->socket().set_close_observer(&server::on_socket_closed, c.get());
  connections_[key] = owned{c, std::move(close_handler), serial, false};
  c->in_server_ = c;
  return c;
}

void server::on_socket_closed(void* context, std::uint64_t serial) noexcept {
  auto& self = instance();
  const auto* key = static_cast<const connection*>(context);
  const auto found = self.connections_.find(key);
  if (found == self.connections_.end() || found->second.serial != serial || found->second.closing) return;
  found->second.closing = true;
  runloop::shared().dispatch([key, serial] { instance().end_connection(key, serial); });
}

void server::end_connection(const connection* key, std::uint64_t serial) {
  const auto found = connections_.find(key);
  if (found == connections_.end() || found->second.serial != serial) return;
  // Held past the erase: the close below publishes the connection's own event.
  const auto conn = found->second.conn;
  const auto handler = std::move(found->second.close_handler);
  conn->close();
  if (handler) handler(any::null());
  remove_connection(key);
}

bool server::remove_connection(const connection* c) {
  const auto found = connections_.find(c);
  if (found == connections_.end()) return false;
  // Released after the erase: the connection's destructor may reach back into the table.
  owned gone = std::move(found->second);
  connections_.erase(found);
  if (gone.conn) gone.conn->in_server_.reset();
  if (active_.get() == c) active_.reset();
  return true;
}

void server::set_active_connection(connection* c) {
  if (c == nullptr) {
    active_.reset();
    return;
  }
  if (auto in_table = c->in_server_.lock()) active_ = std::move(in_table);
}

std::shared_ptr<connection> server::swap_active_connection(connection* c) {
  std::shared_ptr<connection> previous = std::move(active_);
  active_ = c != nullptr ? c->in_server_.lock() : nullptr;
  return previous;
}

}  // namespace kavrone::http
