#pragma once
// The process-wide table that routes received HTTP requests to handlers, and the owner of
// the server-role HTTP connections. It has no listening socket: a listener accepts and
// hands each socket to adopt().
//
//   auto& s = kavrone::http::server::instance();
//   s.bind(method_t::post, "*", "application/ipp", on_ipp_request);
//   acceptor.accept(backlog, [](error_t status, ip::tcp::socket accepted) {
//     if (status == error_t::ok) server::instance().adopt(std::move(accepted), nullptr);
//   });
//
// Patterns are globs searched anywhere in the request's path (the query is not part of
// it): "*" matches any run of characters, "?" any one character, every other character
// itself (braces included). A content-type pattern "*" takes any request, even one without
// Content-Type; another is searched in the Content-Type header's value. Each method's
// bindings are tried longest path pattern first, equal lengths in the order bound; the
// first match wins.
//
// Run-loop thread only; instance() may be called first from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/tcp.h"

namespace kavrone::http {

// A precompiled glob (see above). Matching never recurses and takes time bounded by the
// product of the pattern's and the text's lengths.
class glob {
public:
  explicit glob(std::string pattern);
  // Whether the pattern occurs anywhere in the text.
  bool search(std::string_view text) const noexcept;
  const std::string& pattern() const noexcept { return pattern_; }

private:
  std::string pattern_;
  // Without "*" or "?" the pattern is a plain substring, found by the library's search.
  bool literal_ = false;
};

struct binding {
  using message_hook_t = std::function<void(std::shared_ptr<message>&)>;
  using body_handler_t = std::function<std::int32_t(message&, buffer&, connection::reply_t)>;
  using request_handler_t = std::function<std::int32_t(message&, connection::reply_t)>;
  using connection_handler_t = std::function<void(std::shared_ptr<connection>)>;

  binding(method_t m, std::string path_pattern, std::string content_type_pattern)
      : method(m), path(std::move(path_pattern)), content_type(std::move(content_type_pattern)) {}
  binding(const binding&) = delete;
  binding& operator=(const binding&) = delete;

  method_t method;
  glob path;
  glob content_type;
  // May replace the request's head with a message of its own; the replacement then takes
  // the head's method, uri, host, expect and user_agent, which a message's copy leaves out.
  message_hook_t message_hook;
  body_handler_t body_handler;
  request_handler_t request_handler;
  connection_handler_t connection_handler;
  // The body handler keeps the body in memory (bind's default one): it counts among the
  // buffered bodies that connection::max_buffered_bodies bounds.
  bool buffers_body = false;
};

class server {
public:
  using close_handler_t = std::function<void(const any& event)>;

  // The one server, created on first use and never destroyed.
  static server& instance();

  // A request handler; the body is appended to the request's body up to
  // connection::max_body_size() (past it: 413 and the connection closes), within the bound
  // of connection::max_buffered_bodies() (past it: 503 and the connection closes).
  void bind(method_t method, const std::string& path, const std::string& content_type,
            binding::request_handler_t request_handler);
  void bind(method_t method, const std::string& path, const std::string& content_type,
            binding::body_handler_t body_handler, binding::request_handler_t request_handler);
  // The hook runs when the headers are complete and may replace the message.
  void bind(method_t method, const std::string& path, const std::string& content_type,
            binding::message_hook_t message_hook, binding::body_handler_t body_handler,
            binding::request_handler_t request_handler);
  // Takes the connection over once the request is complete: the server drops it.
  void bind(method_t method, const std::string& path, const std::string& content_type,
            binding::connection_handler_t connection_handler);

  // The binding that takes the request, or null (logged at ERROR with the path, never the
  // query).
  binding* resolve(const std::shared_ptr<message>& request);

  // A server-role connection over the socket, owned by the server until its close event,
  // which is first handed to close_handler (may be empty).
  std::shared_ptr<connection> adopt(ip::tcp::socket&& accepted, close_handler_t close_handler);
  // Drops the server's ownership; true when the connection was in the table.
  bool remove_connection(const connection* c);
  std::size_t connection_count() const noexcept { return connections_.size(); }

  // The connection whose received data is being processed now, or null. Setting one that
  // is not in the table changes nothing; null clears.
  void set_active_connection(connection* c);
  std::shared_ptr<connection> active_connection() const { return active_; }
  // Sets `c` as set_active_connection does, from null, and hands back the connection active
  // before, for restore_active_connection to put back (a scope of processing).
  std::shared_ptr<connection> swap_active_connection(connection* c);
  void restore_active_connection(std::shared_ptr<connection> previous) noexcept { active_ = std::move(previous); }

  // Drops every binding (tests).
  void clear_bindings();

  server(const server&) = delete;
  server& operator=(const server&) = delete;
  virtual ~server();

private:
  server();
  void add(std::unique_ptr<binding> b);

  struct owned {
    std::shared_ptr<connection> conn;
    close_handler_t close_handler;
    // The socket's serial: an entry is only ever ended by its own socket's close.
    std::uint64_t serial = 0;
    bool closing = false;
  };
  // The socket's close observer (its close covers the connection's, which closes the
  // socket): the entry ends from the loop, as a close event's delivery would end it.
  static void on_socket_closed(void* context, std::uint64_t serial) noexcept;
  void end_connection(const connection* key, std::uint64_t serial);
  std::shared_ptr<connection> active_;
  std::unordered_map<const connection*, owned> connections_;
  std::map<method_t, std::vector<std::unique_ptr<binding>>> bindings_;
};

}  // namespace kavrone::http
