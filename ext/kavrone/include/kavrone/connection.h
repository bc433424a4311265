#pragma once
// The base of every message-oriented connection (HTTP, the RPC connections): one TCP socket
// with its filter chain, a destination URI, a lazy connect and a send queue. A derived class
// implements process() to consume what arrives.
//
//   class echo : public kavrone::connection {
//     using connection::connection;
//     bool process(kavrone::buffer& bytes) override { ...; return true; }  // false closes
//   };
//   kavrone::connection::factory echo_schemes({"echo"}, secure, build_client, build_server);
//   auto c = kavrone::connection::factory::build(kavrone::uri("echo://printer:631/"));
//   c->send(kavrone::buffer("hello"), [](kavrone::error_t status) { ... });
//
// The first send on an unconnected connection queues its buffer, resolves the destination's
// host and tries the addresses in the resolver's order, each bounded by connect_timeout();
// the queue goes out in order once one accepts, or every queued reply receives the error.
//
// Every connection is listed in active_connections() under its id for as long as it exists.
// Callbacks that may outlive a connection carry its id and look it up before touching it:
// a missing id means the connection is gone.
//
// Closing a connected connection publishes close_event on "notification://local" with the
// connection's source_oid() as source and a null payload, once per connection.
//
// Everything here runs on the run-loop thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/promise.h"
#include "kavrone/tcp.h"
#include "kavrone/uri.h"

namespace kavrone {

namespace http {
class connection;
}

class connection {
public:
  using reply_t = std::function<void(error_t)>;
  using recv_handler_t = ip::tcp::socket::recv_handler_t;

  // Published when a connected connection closes.
  static constexpr const char* close_event = "connection_close_event";
  // Published locally by the notification service for each new subscription.
  static constexpr const char* subscription_event = "notification_subscribe_event";
  // "notification://local".
  static const uri& local_notification_resource();

  // Maps URI schemes to the builders of their connection classes. Constructing one
  // registers its schemes (a later registration of a scheme replaces an earlier one);
  // the object itself holds nothing. Kinds of connection define one at static
  // initialisation; the table exists from the first registration on.
  class factory {
  public:
    using secure_fn = std::function<bool(const uri&)>;
    using client_builder_fn = std::function<std::shared_ptr<connection>(const uri&)>;
    using server_builder_fn = std::function<std::shared_ptr<connection>(const uri&, ip::tcp::socket&&)>;

    factory(const std::vector<std::string>& schemes, secure_fn secure, client_builder_fn client,
            server_builder_fn server);

    // An unconnected connection to the URI; null (and an ERROR line) for a scheme nobody
    // registered. Schemes compare exactly.
    static std::shared_ptr<connection> build(const uri& destination);
    // A connection over an accepted socket; null for an unregistered scheme (the socket is
    // then closed).
    static std::shared_ptr<connection> build(const uri& destination, ip::tcp::socket&& accepted);
    // Whether the scheme asks for TLS; false for an unregistered scheme.
    static bool secure(const uri& destination);
  };

  // A client connection to `destination`: idle, not receiving until connected.
  explicit connection(const uri& destination);
  // A server connection over an accepted socket: connected and receiving at once; its
  // destination is empty.
  explicit connection(ip::tcp::socket&& accepted);
  // Takes over the other's socket and connected flag (receiving at once); a new id, an
  // empty destination and queue. The other keeps its id and an empty socket.
  connection(connection&& other);
  // Closes (publishing the close event when connected) and leaves the registry. Replies
  // waiting for a connect attempt receive "internal error" from the run loop; queued sends
  // are dropped without their replies.
  virtual ~connection();

  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  connection& operator=(connection&&) = delete;

  // Connects to destination(): the reply receives ok, "invalid params" for an empty
  // destination, "network error" when the host does not resolve (or resolves to nothing),
  // "timeout" when the last address did not answer in time, or the last address's error.
  // Ok at once when connected. A connect during an attempt starts nothing; its reply
  // receives the attempt's result.
  virtual void connect(reply_t reply);
  // Through the filter chain when connected; otherwise queued behind the sends waiting for
  // the attempt in progress (starting one when none is). The reply receives the socket's
  // result, or the connect's error.
  virtual void send(buffer bytes, reply_t reply);
  // Sees every received chunk before the filter chain (the socket's raw handler).
  virtual void set_raw_recv_handler(recv_handler_t handler);
  // Installs the connection's own receive handler on the socket: data goes to process(),
  // an error or the end of the stream closes.
  virtual void recv();
  // On a connected connection: publishes close_event, then closes the socket. Does nothing
  // otherwise. A client connection keeps its destination, so a later send connects again.
  virtual void close();
  virtual uri destination() const { return destination_ ? *destination_ : uri(); }
  // The received bytes after the filter chain; false has the connection closed.
  virtual bool process(buffer& bytes) = 0;
  // This connection as an HTTP one, or null. What a dynamic_cast gives, null once the
  // HTTP part is destroyed included, for less: an answer looks its connection up by key.
  virtual http::connection* as_http() noexcept { return nullptr; }

  // A uuid text, unique, fixed for the connection's life.
  const std::string& id() const noexcept { return id_; }
  // A number that finds this connection (find_live) for as long as it exists and then
  // nothing: for callbacks that may outlive it, cheaper to hold and to look up than the id.
  std::uint64_t live_key() const noexcept { return live_key_; }
  static connection* find_live(std::uint64_t key) noexcept;
  // The source oid of its close event: a count of the process's connections, never the
  // object's address, since subscription announcements carry sources to remote peers.
  // Unique within the process and never 0.
  std::uint64_t source_oid() const noexcept { return source_oid_; }
  bool connected() const noexcept { return connected_; }
  bool connecting() const noexcept { return connecting_; }
  // Whether a TLS filter (named "tls") stands in the socket's filter chain: what the
  // connection carries is encrypted on the wire.
  bool is_secure() const { return socket_.find_filter("tls") != nullptr; }
  ip::tcp::socket& socket() noexcept { return socket_; }
  const ip::tcp::socket& socket() const noexcept { return socket_; }

  // The network (address masked with the netmask) of the machine interface that carries
  // this connection; 0.0.0.0 when none does or the socket is not connected.
  ip::address local_network() const;

  // Every connection that exists, by id. Never destroyed.
  // Keyed by views of the connections' own ids, which live as long as their entries.
  static std::unordered_map<std::string_view, connection*>& active_connections();

  // The bound on each address's connect (the proxy's handshake included): after it, that
  // attempt is abandoned and the next address tried. 30 s unless changed.
  static void set_connect_timeout(std::chrono::milliseconds timeout) noexcept;
  static std::chrono::milliseconds connect_timeout() noexcept;

  // How destination hosts become addresses: ip::address::resolve unless replaced (tests
  // hand out fixed lists). An empty function restores the default.
  using resolver_fn = std::function<promise<std::vector<ip::address>>(const std::string& host)>;
  static void set_resolver(resolver_fn resolver);

protected:
  // Points the connection at another destination for its next connect (an HTTP redirect to
  // another host); the connection in progress, if any, is not touched.
  void set_destination(const uri& destination) { destination_ = std::make_unique<uri>(destination); }

private:
  class deadline;

  void on_resolved(std::vector<ip::address> addresses);
  void try_next_address();
  void on_endpoint_result(error_t status);
  // Ends the attempt: the waiting replies receive the status.
  void finish_attempt(error_t status);
  void on_socket_recv(error_t status, buffer& bytes);
  void enter_registry();

  bool connected_ = false;
  bool connecting_ = false;
  // Null for an accepted connection, which has none: a URI is a few hundred bytes, and a
  // server holds thousands of connections.
  std::unique_ptr<uri> destination_;
  struct queued_send {
    buffer bytes;
    reply_t reply;
  };
  // A list, not a deque: an empty deque allocates, and most connections never queue.
  std::list<queued_send> send_queue_;
  ip::tcp::socket socket_;
  std::string id_;
  std::uint64_t source_oid_ = 0;
  std::uint64_t live_key_ = 0;

  // The attempt in progress: its target, the addresses left to try, the replies waiting
  // for its end, the deadline of the current address, and the number of the current step
  // (so that the late completion of an abandoned step is recognised and ignored).
  std::unique_ptr<uri> target_;
  std::vector<ip::address> remaining_;
  std::vector<reply_t> waiting_;
  std::unique_ptr<deadline> deadline_;
  std::uint64_t step_ = 0;
};

}  // namespace kavrone
