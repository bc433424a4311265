#pragma once
// HTTP/1.1 over one kavrone::connection, in one of two roles fixed at construction.
//
// Server role: made over an accepted socket (http::server::adopt). Received bytes, in
// pieces of any size, go through http-parser; each request is routed by the server's
// bindings once its headers are complete, its body goes to the binding's body handler and
// the complete request to its request handler, which answers through a reply callable.
// Responses leave in request order, whatever order the replies are made in, always as
// HTTP/1.1. Malformed input is answered (400, 408, 413, 414, 431, 501, 505) and the
// connection closed; so is a request that asks for the close ("Connection: close", or
// HTTP/1.0 without keep-alive): requests behind it are not read. A connection whose
// answers cannot be written is closed at the first failure.
//
//   server::instance().bind(method_t::get, "/status", "*",
//       [](message& request, connection::reply_t reply) {
//         message response(request, code_t::ok);
//         response << "fine";
//         reply(response, false);
//         return 0;
//       });
//
// Client role: made for a destination URI by connection::factory::build for "http" and
// "https"; send_request sends one request at a time and hands the response to its reply.
//
// Run-loop thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/connection.h"
#include "kavrone/error.h"
#include "kavrone/fs.h"
#include "kavrone/http.h"
#include "kavrone/runloop.h"
#include "kavrone/tcp.h"
#include "kavrone/uri.h"

namespace kavrone::http {

struct binding;

// A response whose body is `length` bytes of an open file from `offset`. A server connection
// sends them from the file in blocks as its peer takes them (sendfile where no filter stands
// above the socket), so that no file is held in memory whole; elsewhere (write_body) the
// bytes are read into the stream. Content-Length is that length, promised before a byte is
// read: when the file turns out shorter, the connection closes after what it has.
class file_response : public message {
public:
  file_response(const message& request, code_t status) : message(request, status) {}

  // The body from now on: the file's bytes instead of the body buffer's.
  void set_file(fs::stream_t file, std::uint64_t offset, std::uint64_t length);
  bool has_file() const noexcept { return static_cast<bool>(file_); }
  const fs::stream_t& file() const noexcept { return file_; }
  std::uint64_t file_offset() const noexcept { return offset_; }
  std::uint64_t file_length() const noexcept { return length_; }

  // As message's, with the file's length for Content-Length.
  void prepare() override;
  void write_body(std::ostream& os, std::function<void(error_t)> done) override;

private:
  fs::stream_t file_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

class connection : public kavrone::connection, public std::streambuf {
public:
  // Server role: how a handler answers. Called at most once per request, at once or
  // later; close has the connection closed once the response has gone out. A reply whose
  // connection has gone does nothing.
  using reply_t = std::function<void(message& response, bool close)>;
  // Client role: where a response (or the error that ended the request) goes.
  using client_reply_t = std::function<void(error_t status, std::shared_ptr<message>& response)>;
  // Raw mode: sends a copy of the bytes; close has the connection closed after them.
  using send_back_t = std::function<void(buffer bytes, bool close)>;
  using raw_handler_t = std::function<void(buffer& bytes, send_back_t send_back)>;
  // Raw mode after a WebSocket upgrade: one message (possibly empty), and whether it came
  // as binary rather than text. send_back sends one message of the upgrade's kind; an
  // empty buffer is an empty message.
  using ws_handler_t = std::function<void(buffer& payload, bool binary, send_back_t send_back)>;

  static constexpr std::int32_t server_role = 1;
  static constexpr std::int32_t client_role = 2;
  // The put area of the output buffer: every full one leaves as one send.
  static constexpr std::size_t output_size = 0x7FFF;

  // Client role for the URI: not connected, parser for responses.
  explicit connection(const uri& destination);
  // Server role over an accepted socket: connected and receiving, parser for requests.
  explicit connection(ip::tcp::socket&& accepted);
  // Drops a pending client reply without calling it; cancels the timers.
  ~connection() override;

  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // The received bytes after the filter chain; false has the base close the connection.
  bool process(buffer& bytes) override;
  connection* as_http() noexcept override { return this; }
  // Client role: a pending reply first receives eof and the current message.
  void close() override;
  // The HTTP proxy's URI when one is set (proxy::manager::is_http), else the base's.
  uri destination() const override;

  // Writes the response at once (outside the request order that replies keep), then calls
  // the completion with the status of writing its body.
  void send_response(message& response, std::function<void(error_t)> completion);
  // Server role, from a request handler: answers `request` with an interim 101 in clear
  // text whose Upgrade names the first TLS protocol of the request's Upgrade as the client
  // wrote it ("TLS/1.0, HTTP/1.1" for "TLS/1.0") and encrypts everything after it; the
  // handler then answers the request itself through `reply`, and that answer goes out
  // inside TLS, as RFC 2817 asks. True. False, with nothing sent, when the request offers
  // no TLS protocol (the handler's answer goes out in clear text). False, with the request
  // answered 400 and the connection closed after it, when the connection is inside TLS
  // already or has been upgraded before: TLS is never layered twice.
  bool upgrade_to_tls(message& request, reply_t reply);
  // Switches to WebSocket framing for good; from then on every received message goes to
  // the handler. Server role: answers the current request's handshake once every earlier
  // request has been answered; bytes that arrive behind the upgrade request and whatever
  // is sent through this connection meanwhile wait for it. False, with the request
  // answered and the connection closed after it, when it is no valid version-13 upgrade:
  // 426 with "Sec-WebSocket-Version: 13" for another version, else 400. Client role:
  // pushes a client filter for destination().
  bool upgrade_to_websocket(bool binary, ws_handler_t handler);
  // The same for a handler that need not tell text from binary.
  bool upgrade_to_websocket(bool binary, raw_handler_t handler);
  // Through the filter chain, as the base does; while an accepted WebSocket upgrade waits
  // for its turn, the bytes wait with it, so that they follow its 101 and are framed.
  void send(buffer bytes, kavrone::connection::reply_t reply) override;
  // Sends what the output buffer holds; the number of bytes handed on.
  std::size_t flush();
  // Server role: the largest block of a file_response read into memory at a time (through a
  // filter, or where the system cannot send from the file itself).
  static constexpr std::size_t file_block = 64 * 1024;
  // And what of it goes out with the response's head.
  static constexpr std::size_t file_head_piece = 16 * 1024;

  // The parser's current values.
  std::uint16_t http_major() const noexcept;
  std::uint16_t http_minor() const noexcept;
  // The parser's method as http-parser numbers it (see method_from_parser).
  std::uint32_t method() const noexcept;
  std::uint32_t status_code() const noexcept;
  std::int32_t role() const noexcept { return role_; }
  bool raw_mode() const noexcept { return raw_mode_; }

  // Server-role bounds on outside input, process-wide. A request whose header block is
  // not complete this long after its first byte gets 408 and the connection closes
  // (default 30 s), and so does one whose body stays silent that long; a connection
  // with no request in progress and nothing left to answer closes after the idle time
  // (default 60 s), and so does one whose peer takes nothing of a file_response for the
  // idle time; the default body handler of
  // server::bind stops at the body limit with 413 (default 16 MiB).
  static void set_header_timeout(std::chrono::milliseconds timeout) noexcept;
  static std::chrono::milliseconds header_timeout() noexcept;
  static void set_idle_timeout(std::chrono::milliseconds timeout) noexcept;
  static std::chrono::milliseconds idle_timeout() noexcept;
  static void set_max_body_size(std::uint64_t bytes) noexcept;
  static std::uint64_t max_body_size() noexcept;
  // The request bodies that the default body handler of server::bind holds in memory, over
  // every connection, are bounded too (default 64 MiB): a request whose body would take
  // their sum past the bound gets 503, its body is dropped and the connection closes. A
  // body counts from its first byte until its request handler has run, or its request
  // fails, or its connection goes. Bodies that a handler of its own takes (streamed to a
  // file) do not count.
  static void set_max_buffered_bodies(std::uint64_t bytes) noexcept;
  static std::uint64_t max_buffered_bodies() noexcept;
  // Their sum now.
  static std::uint64_t buffered_bodies() noexcept;

  // ---- client role. Defined in khttp_client.cpp: send_request, write_request,
  // message_was_received, deliver_reply, on_client_headers_complete. Defined in
  // khttp_connection.cpp: set_request_timeout, request_timeout. ----

  // Sends the request (TLS for "https", through an HTTP proxy when one is set, following
  // redirects); the outcome reaches the reply exactly once, or never when the connection
  // is destroyed first.
  void send_request(std::shared_ptr<message> request, client_reply_t reply);
  // The writing step of send_request.
  void write_request(std::shared_ptr<message> request, client_reply_t reply);
  // The parser's message-complete callback of the client role; the parser's result.
  int message_was_received();
  // Hands the status and the response to the pending reply, if any.
  void deliver_reply(error_t status, std::shared_ptr<message> response);
  // The parser's headers-complete callback of the client role (1 tells the parser that the
  // response has no body); the parser's result.
  int on_client_headers_complete();

  // The bound on waiting for a response to a sent request, process-wide (30 s unless
  // changed); the client code arms request_timer_ with it.
  static void set_request_timeout(std::chrono::milliseconds timeout) noexcept;
  static std::chrono::milliseconds request_timeout() noexcept;

protected:
  // std::streambuf: the put area is the output buffer.
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

private:
  struct parser_state;
  // A response waiting for its turn: interim answers (100) first, then, once ready, the
  // final one; `after` runs when its bytes have been handed to the socket.
  // The file behind a response's head, on its way out.
  struct file_transfer {
    fs::stream_t file;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    // The system cannot send from this file (or a filter stands above the socket): read it.
    bool by_copy = false;
    bool close = false;
    std::function<void()> after;
  };
  struct outgoing {
    // Each with what to do once it has been handed to the socket (the TLS upgrade's push).
    std::vector<std::pair<buffer, std::function<void()>>> interim;
    bool ready = false;
    buffer bytes;
    bool close = false;
    std::function<void()> after;
    std::unique_ptr<file_transfer> file;
  };
  friend struct parser_callbacks;

  // Shared set-up of both constructors.
  void init(std::int32_t role);
  // Parser callbacks (both roles unless named).
  int on_message_begin();
  int on_url(const char* at, std::size_t length);
  int on_header_field(const char* at, std::size_t length);
  int on_header_value(const char* at, std::size_t length);
  int on_headers_complete();
  int on_body(const char* at, std::size_t length);
  int on_message_complete();
  // Server role.
  int route();
  int server_body(const char* at, std::size_t length);
  int server_message_complete();
  bool process_http(buffer& bytes);
  // The request checks that http-parser leaves to us, at headers complete: 0, or the
  // status that refuses the request.
  code_t check_request();
  // Counts the field whose name is complete (Host).
  void finish_field_name();
  // Runs the head's line-end check over received bytes (while a request head is being
  // received); false once it has refused them (answered 400).
  bool check_head(const char* data, std::size_t size);
  // Runs the chunked body check over received bytes (if a chunked body is being
  // received); false once it has refused them (answered 400).
  bool check_chunks(const char* data, std::size_t size);
  // Server role: the first failed write ends the connection, logged once.
  void on_write_failed(error_t status);
  // Counts `length` more bytes of the current request's body among the buffered bodies;
  // false once it has refused the request (answered 503) for passing their bound.
  bool hold_body(std::size_t length);
  // Takes the current request's body out of the count.
  void release_body() noexcept;
  // Stops reading requests: answers `status` (in order, after the answers still owed)
  // and closes once it has gone.
  void fail(code_t status);
  // A reply for the request with this sequence number.
  reply_t make_reply(std::uint64_t sequence);
  // Queues a serialised response for its place in the order; `after` runs once its bytes
  // have been handed to the socket.
  void queue_response(std::uint64_t sequence, message& response, bool close, std::function<void()> after);
  void queue_bytes(std::uint64_t sequence, buffer&& bytes, bool close, std::function<void()>&& after,
                   std::unique_ptr<file_transfer> file = nullptr);
  // Sends the answer whose turn it is (its entry, if it had one, is gone) and runs `after`;
  // true when the connection closes behind it, or a file behind it holds the answers after.
  bool send_answer(buffer& bytes, bool close, std::function<void()>& after,
                   std::unique_ptr<file_transfer> file = nullptr);
  // Sends the file in transfer_ while nothing of ours is in flight; once it has gone whole,
  // the answers after it. Again from each send's completion.
  void continue_transfer();
  void finish_transfer();
  // Sends the put area; `sent` runs with the socket's result.
  std::size_t flush_with(std::function<void(error_t)> sent);
  // Hands bytes to the socket as one send, counted among the sends in flight; the number
  // of bytes (0 once a write has failed: nothing more goes out).
  std::size_t send_out(buffer&& piece, std::function<void(error_t)>&& sent);
  // A send's completion: `sent` (may be null) first, then the connection's own count.
  static void sent_out(std::uint64_t key, std::size_t n, error_t status, const std::function<void(error_t)>* sent);
  // The put area exists only while it holds bytes.
  bool make_put_area();
  void release_put_area() noexcept;
  // Closes once every send handed to the socket so far has completed.
  void close_when_sent();
  void queue_interim(std::uint64_t sequence, message& response, std::function<void()> after = nullptr);
  // Sends every response whose turn has come.
  void pump_responses();
  // Arms the header or the idle timer, or none, from the connection's state.
  void update_timer();
  // Holds the timer's place on the lists while the bytes of one read are processed.
  class timer_hold;
  // The limit ran out (the connection is off its deadline list).
  void on_timer(std::chrono::steady_clock::time_point now);
  friend struct deadline_lists;
  // The server's own reference while the connection is in its table: it makes the
  // connection active without a search of the table.
  std::weak_ptr<connection> in_server_;
  friend class server;

  // Parser (http-parser's state and callback table; src/khttp_connection_internal.h).
  std::unique_ptr<parser_state> parser_;
  // Re-initialise the parser (requests and responses) before the next process.
  bool reset_parser_ = false;
  bool raw_mode_ = false;
  std::int32_t role_ = 0;
  // The message being received.
  std::shared_ptr<message> current_message_;
  // Client role: the request whose response is awaited (its message makes the response's).
  std::shared_ptr<message> pending_request_;
  // Backs the put area.
  buffer output_;
  // Server role: the binding chosen for the request being received (owned by the server).
  binding* current_binding_ = nullptr;

  // Server role: request order. Each request gets the next number at message begin;
  // responses wait in waiting_ until every earlier one has gone.
  std::uint64_t next_sequence_ = 0;
  std::uint64_t current_sequence_ = 0;
  std::uint64_t next_to_send_ = 0;
  std::map<std::uint64_t, outgoing> waiting_;
  // Between message begin and headers complete / message complete.
  bool in_head_ = false;
  bool in_request_ = false;
  // Server role: every byte read so far belongs to a request read whole (none dropped).
  bool input_whole_ = false;
  // Head bounds of the request being received.
  std::size_t head_bytes_ = 0;
  std::size_t header_count_ = 0;
  bool in_field_ = false;
  // The name of the field being received as far as it can be "Host" (a length past the
  // array's marks a longer name), and the count of Host fields in the head.
  char field_name_[4] = {};
  std::uint8_t field_name_length_ = 0;
  std::size_t host_count_ = 0;
  // Server role: the sequence of a request that asked for the close; its answer, and any
  // after it, close the connection.
  std::optional<std::uint64_t> final_sequence_;
  // Server role: that request is complete, so nothing more is read.
  bool last_request_ = false;
  // A write has failed: nothing more is written or read.
  bool write_failed_ = false;
  // An upgrade to TLS was accepted (its filter may still wait for the 101 to go out).
  bool tls_upgraded_ = false;
  // The bytes of the current request's body counted among the buffered bodies.
  std::uint64_t body_held_ = 0;
  // The last answer is on its way, the last request is in, or a write has failed.
  bool reads_no_more() const noexcept { return closing_ || last_request_ || write_failed_; }
  // When bytes last arrived: a request body is ended after a header time-out of silence.
  std::chrono::steady_clock::time_point last_input_{};
  // Set once the connection answers its last response and takes no more requests.
  bool closing_ = false;
  // Server role: the file being sent; every answer after it waits.
  std::unique_ptr<file_transfer> transfer_;
  bool in_transfer_ = false;
  // When a send of the transfer last completed: a peer that stops taking them is dropped.
  std::chrono::steady_clock::time_point last_output_{};
  // Sends handed to the socket and not yet completed; close once they are.
  std::uint64_t sends_in_flight_ = 0;
  bool close_when_sent_ = false;
  enum class timer_kind { none, header, body, idle, closing, sending } timer_kind_ = timer_kind::none;
  // A limit on silence: when less than `limit` has passed since `last`, the timer `kind` goes
  // back on deadline list `list` for the rest of it and true comes back.
  bool rearm_before_silence(timer_kind kind, int list, std::chrono::milliseconds limit,
                            std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now);
  // While held, every update of the limit waits (stale) for the hold's end, which places
  // the connection once.
  bool timer_held_ = false;
  bool timer_stale_ = false;
  // The connection's place on the deadline list of its limit (-1: on none), which one loop
  // timer serves for every connection: when the timer looks at it again, never after the
  // limit runs out.
  std::chrono::steady_clock::time_point timer_deadline_{};
  // When the current limit runs out: the place on the list may lag behind it.
  std::chrono::steady_clock::time_point timer_due_{};
  connection* deadline_prev_ = nullptr;
  connection* deadline_next_ = nullptr;
  std::int8_t deadline_list_ = -1;

  // What a WebSocket upgrade and the client role use, after what every request touches.
  ws_handler_t ws_handler_;
  // Server role, between an accepted WebSocket upgrade and the push of its filter: what
  // arrived (it has passed no WebSocket filter yet) and what was sent meanwhile.
  bool ws_waiting_ = false;
  bool ws_binary_ = false;
  buffer ws_held_;
  std::vector<std::pair<buffer, kavrone::connection::reply_t>> ws_held_sends_;
  // Pushes the accepted upgrade's filter (its 101 goes out), then lets the held sends and
  // received bytes through it.
  void start_websocket(std::unique_ptr<stream::filter> filter);
  // One message of the upgrade's kind through the WebSocket filter.
  void send_ws_message(buffer bytes, bool close);
  // Client role: where the awaited response goes.
  client_reply_t pending_reply_;
  // Client role: the response deadline of the request in flight; owned by the loop,
  // created and scheduled by the client code, cancelled by the destructor.
  runloop::event* request_timer_ = nullptr;
};

}  // namespace kavrone::http
