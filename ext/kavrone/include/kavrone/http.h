#pragma once
// One HTTP/1.1 request or response: start line, headers (a few mirrored into fields of their
// own), body and the peer it came from. The HTTP connection fills a received message through
// the virtual parse hooks and writes an outgoing one through the virtual write operations;
// derived messages (IPP) override the body-related ones to stream their bodies. Every
// virtual operation is part of the contract.
//
// Outgoing:
//   kavrone::http::message req(kavrone::http::method_t::get, kavrone::uri("http://h:8080/x"));
//   req.prepare(); req.write_start_line(os); req.write_headers(os); req.write_body(os, done);
//
// Received: the hooks in the parser's order (on_message_begin, on_url, on_header_field,
// on_header_value ..., on_headers_complete, on_body ..., on_message_complete); parse_head
// below runs http-parser over one complete header block this way.
//
// Run-loop thread only. The text tables are created on first use, thread-safely.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/uri.h"

namespace kavrone::http {

// The status code; values are the numeric HTTP codes, and any integer may be stored
// (code_t{418}). The named ones are those the runtime sends or tests for.
enum class code_t : std::int32_t {
  error = -1,
  continue_ = 100,
  switching_protocols = 101,
  ok = 200,
  created = 201,
  accepted = 202,
  no_content = 204,
  moved_permanently = 301,
  moved_temporarily = 302,
  see_other = 303,
  not_modified = 304,
  temporary_redirect = 307,
  bad_request = 400,
  unauthorized = 401,
  forbidden = 403,
  not_found = 404,
  not_allowed = 405,
  proxy_authentication = 407,
  request_timeout = 408,
  length_required = 411,
  too_large = 413,
  unsupported_media_type = 415,
  expectation_failed = 417,
  upgrade_required = 426,
  server_error = 500,
  not_implemented = 501,
  bad_gateway = 502,
  service_unavailable = 503,
  gateway_timeout = 504,
  not_supported = 505,
};

// The request method. The numbering is that of older http-parser releases; the linked 2.9
// inserts BIND, REBIND, UNBIND and ACL at 16-19 and shifts the rest, so a parser's method
// goes through method_from_parser, never a cast.
enum class method_t : std::int32_t {
  delete_ = 0,
  get = 1,
  head = 2,
  post = 3,
  put = 4,
  connect = 5,
  options = 6,
  trace = 7,
  copy = 8,
  lock = 9,
  mkcol = 10,
  move = 11,
  propfind = 12,
  proppatch = 13,
  search = 14,
  unlock = 15,
  report = 16,
  mkactivity = 17,
  checkout = 18,
  merge = 19,
  msearch = 20,
  notify = 21,
  subscribe = 22,
  unsubscribe = 23,
  patch = 24,
  purge = 25,
};

// The status text ("OK", "Not Found" ...); "Unknown" for a code outside the table.
// 206 gives "Error". The reference stays valid until the process ends.
const std::string& code_to_string(code_t status);
// The method name ("GET", "MSEARCH" without hyphen ...); "UNKNOWN" outside 0-25.
const std::string& method_to_string(method_t method);

// The method for http-parser's method number (the linked release's numbering); nullopt for
// a method outside the table (BIND, ACL, MKCALENDAR, LINK ...).
std::optional<method_t> method_from_parser(std::uint32_t parser_method);

// What the Server header names: our own product and version, nothing of the libraries.
inline constexpr const char* server_product = "kavrone/2.5";

// Bounds on a received header block, applied by parse_head (and meant for the connection):
// bytes of the block through the blank line, and header lines in it.
inline constexpr std::size_t max_head_size = 64 * 1024;
inline constexpr std::size_t max_header_count = 100;

// Orders header names byte-wise after ASCII tolower, so that names differing in letter case
// are one key.
struct header_less {
  using is_transparent = void;
  // Inline: the headers' searches compare names several times for every message.
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = detail::equal_words(a.data(), b.data(), n); i < n; ++i) {
      if (a[i] == b[i]) continue;
      const unsigned char x = detail::fold_ascii(static_cast<unsigned char>(a[i]));
      const unsigned char y = detail::fold_ascii(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// A message's headers: an ordered map from name to value in header_less's order, where a
// name differing only in letter case is the same key and the first spelling stays. A
// message carries a handful of headers, so they live in one array in the order they were
// added, linked in name order: one allocation for all of them where a tree makes one for
// each, no header moved when one goes in before others, and look-ups that compare lengths
// before letters. Iterators stay valid while headers are added; an erase invalidates them.
// A name must not be changed through an iterator (the order rests on it).
class header_map {
public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<std::string, std::string>;
  using size_type = std::size_t;

private:
  static constexpr std::uint32_t none = 0xFFFFFFFFu;
  struct slot {
    // Built in place: a pair built first and moved in costs its two strings twice.
    slot(std::string_view name, std::string_view value, std::uint32_t next_slot, std::uint32_t name_prefix)
        : entry(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value)),
          next(next_slot),
          prefix(name_prefix) {}
    value_type entry;
    std::uint32_t next = none;  // the slot of the next name in order
    std::uint32_t prefix = 0;   // prefix_of(the name)
  };
  // The name's first four bytes after folding, the first the highest, zeros past its end:
  // two names whose prefixes differ are in the prefixes' order, so that most steps of an
  // insertion compare two integers rather than the names' letters.
  static std::uint32_t prefix_of(std::string_view name) noexcept;
  // Room for a usual message's headers, taken at the first one; the array fits the small
  // blocks' pool.
  static constexpr std::size_t usual_slots = 7;
  // Small arrays come from the pool that values' blocks come from: a message and its headers
  // come and go with every request.
  struct slot_allocator {
    using value_type = slot;
    template <class U>
    struct rebind {  // the vector asks for its own element type only
      using other = slot_allocator;
    };
    slot* allocate(std::size_t n);
    void deallocate(slot* p, std::size_t n) noexcept;
    friend bool operator==(const slot_allocator&, const slot_allocator&) noexcept { return true; }
  };

public:
  template <bool Const>
  class basic_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = header_map::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using slots_t = std::conditional_t<Const, const std::vector<slot, slot_allocator>, std::vector<slot, slot_allocator>>;

    basic_iterator() = default;
    // An iterator converts to a const_iterator.
    operator basic_iterator<true>() const noexcept { return {slots_, at_}; }

    reference operator*() const noexcept { return (*slots_)[at_].entry; }
    pointer operator->() const noexcept { return &(*slots_)[at_].entry; }
    basic_iterator& operator++() noexcept {
      at_ = (*slots_)[at_].next;
      return *this;
    }
    basic_iterator operator++(int) noexcept {
      basic_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) noexcept { return a.at_ == b.at_; }

  private:
    friend class header_map;
    friend class basic_iterator<!Const>;
    basic_iterator(slots_t* slots, std::uint32_t at) noexcept : slots_(slots), at_(at) {}
    slots_t* slots_ = nullptr;
    std::uint32_t at_ = none;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  header_map() = default;
  // As inserting each in turn: of names alike but for letter case, the first stays.
  header_map(std::initializer_list<value_type> values);

  iterator begin() noexcept { return {&slots_, head_}; }
  iterator end() noexcept { return {&slots_, none}; }
  const_iterator begin() const noexcept { return {&slots_, head_}; }
  const_iterator end() const noexcept { return {&slots_, none}; }
  bool empty() const noexcept { return slots_.empty(); }
  size_type size() const noexcept { return slots_.size(); }
  void clear() noexcept;

  // The header under the name in any letter case, or end().
  iterator find(std::string_view name) noexcept;
  const_iterator find(std::string_view name) const noexcept;
  size_type count(std::string_view name) const noexcept { return find(name) == end() ? 0 : 1; }

  // Adds the header unless its name is there in any letter case: the header under the name,
  // and whether it was added.
  std::pair<iterator, bool> emplace(std::string_view name, std::string_view value);
  // Replaces the value under the name in any letter case (the first spelling stays), or adds
  // the header; whether it was added.
  std::pair<iterator, bool> insert_or_assign(std::string_view name, std::string_view value);
  // The value under the name, added empty when missing.
  std::string& operator[](std::string_view name);
  // The header after the erased one.
  iterator erase(const_iterator at);
  size_type erase(std::string_view name);

  // In order, byte for byte, names' letter case included, as std::map compares.
  friend bool operator==(const header_map& a, const header_map& b) noexcept;

private:
  std::vector<slot, slot_allocator> slots_;  // in the order added
  std::uint32_t head_ = none;
  std::uint32_t tail_ = none;
};

class message {
public:
  // kind values.
  static constexpr std::int32_t request_kind = 1;
  static constexpr std::int32_t response_kind = 2;

  // Version 1.1, no headers, content_type "text/plain", everything else empty or zero;
  // method GET, status 0, kind 0 (neither: writes no start line) and keep_alive false until
  // something sets them.
  message();
  // Copies the version, headers, content_type, content_length, upgrade, ws_key, keep_alive,
  // authorization, username, password, peer and kind; the rest (method, uri, status, body,
  // host, expect, user_agent, tunneled, redirect counts) starts as in the default
  // constructor. Assignment copies the same set and leaves the others as they were.
  message(const message& other);
  message& operator=(const message& other);
  virtual ~message();

  // A response to `request`: kind response, the status, the request's version and
  // keep_alive; headers Server (server_product), Date (now, IMF-fixdate in GMT) and, when
  // keep_alive, "Connection: Keep-Alive".
  message(const message& request, code_t status);
  // A request: kind request, keep_alive true, headers Host (the URI's host, with ":port"
  // when the port is not the scheme's default; an IPv6 literal in brackets), User-Agent
  // ("kavrone/2 " and this machine's description), "Connection: keep-alive", and the proxy
  // headers when the proxy manager holds credentials.
  message(method_t method, const kavrone::uri& target);

  // Stores the header (a name differing only in letter case replaces the value and keeps
  // the first spelling) and updates the mirrored field of Content-Length, Content-Type,
  // Host, Expect, User-Agent, Authorization (also username and password when the base64
  // after the first space decodes to text with ":"), Upgrade or Sec-WebSocket-Key.
  void add_header(const std::string& name, const std::string& value);
  // The value's decimal text.
  void add_header(const std::string& name, std::int32_t value);
  void add_headers(const std::map<std::string, std::string>& values);
  // The value under the name in any letter case, or "".
  const std::string& header(std::string_view name) const;
  // Erases the header; 0 or 1. Mirrored fields stay.
  std::size_t remove_header(std::string_view name);
  // "Authorization: Basic base64(user:password)".
  void set_basic_authorization(const std::string& user, const std::string& password);
  // "Proxy-Authorization: basic base64(user:password)" from the proxy manager's
  // credentials, then "Proxy-Connection: keep-alive".
  void add_proxy_authorization();

  // Appends the value's text, as an output stream formats it, to the body.
  template <typename T>
  message& operator<<(const T& value) {
    // Text needs no formatting, and a string stream costs more than a small answer.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                  (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>)) {
      const std::string_view text(value);
      write(text.data(), text.size());
      return *this;
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
      // A null pointer writes nothing, as a stream writes nothing for it.
      if (value != nullptr) write(value, std::char_traits<char>::length(value));
      return *this;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                         !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char>) {
      // Decimal, as a stream in its default state writes it.
      char digits[24];
      const auto written = std::to_chars(digits, digits + sizeof digits, value);
      write(digits, static_cast<std::size_t>(written.ptr - digits));
      return *this;
    }
    std::ostringstream text;
    text << value;
    const std::string s = text.str();
    write(s.data(), s.size());
    return *this;
  }

  // True when this is a WebSocket (version 13) upgrade request: Upgrade "websocket",
  // "upgrade" among the Connection tokens (any letter case), HTTP/1.1 or later, and a
  // Sec-WebSocket-Key of 16 bytes in base64; `key` then holds that key. Each failed
  // condition is logged at ERROR; key is written only when the first seven conditions hold.
  bool validate_ws_request(std::string& key) const;

  // Framing headers before sending: Content-Type (unless content_type is empty) and
  // Content-Length (the body's size).
  virtual void prepare();
  // Request: "METHOD target HTTP/1.1" (CONNECT: host:port; through an HTTP proxy with an
  // "http" URI: the absolute URI; otherwise the path, escaped, and "?query"). Response:
  // "HTTP/1.1 status text", whatever version the request had (a server answers with the
  // highest 1.x it speaks). Then CRLF; nothing at all for another kind.
  virtual void write_start_line(std::ostream& os);
  // Each header in map order as "Name: value" CRLF (CR and LF inside a name or value
  // become spaces, so that no header can be injected), then an empty line.
  virtual void write_headers(std::ostream& os);
  // Appends bytes to the body.
  virtual void write(const char* bytes, std::size_t length);
  // Writes the body, then calls `done` with error_t::ok.
  virtual void write_body(std::ostream& os, std::function<void(error_t)> done);

  // Parse hooks. on_message_begin clears the accumulators and the URI. on_url gathers a
  // target split over several calls and parses the whole of it. A header name split over
  // calls is joined; a header with an empty value is not stored.
  virtual void on_message_begin();
  virtual void on_url(const char* bytes, std::size_t length);
  virtual void on_header_field(const char* bytes, std::size_t length);
  virtual void on_header_value(const char* bytes, std::size_t length);
  virtual void on_headers_complete();
  virtual void on_body(const buffer& chunk);
  // Nothing here.
  virtual void on_message_complete();
  // A new default-constructed message of the same class.
  virtual std::shared_ptr<message> create() const;

  method_t method = method_t::get;
  kavrone::uri uri;
  code_t status = code_t{0};
  std::uint16_t major = 1;
  std::uint16_t minor = 1;
  header_map headers;
  std::string content_type;
  std::int64_t content_length = 0;
  std::string upgrade;
  std::string ws_key;
  bool keep_alive = false;
  buffer body;
  std::shared_ptr<message> tunneled;
  std::uint32_t max_redirects = 3;
  std::uint32_t redirects = 0;
  // A client request over https: the SHA-256 (hex) that the server's leaf certificate must
  // have (tls::verify::pinned), so that another certificate fails the handshake before the
  // request leaves; empty accepts any certificate. A redirect keeps it. Not copied.
  std::string tls_pin;
  // A client request over https to an outside service: the server's chain is checked against
  // the certificate authorities and the URI's host (tls::verify::authority), and a redirect
  // from it to plain http is not followed (the caller gets the redirect). Takes precedence
  // over tls_pin. A redirect keeps it, checking the new host. Not copied.
  bool tls_authority = false;
  // A client request whose response body is not held: each piece of a 2xx response's body
  // goes to the sink as it arrives (the response's body stays empty), other responses'
  // bodies are dropped. The request's time bound then counts from the last byte received,
  // so that a slow but live transfer is not cut. Set on a response, on_body hands its pieces
  // here. Not copied.
  std::function<void(const buffer& piece)> body_sink;
  std::string host;
  std::string expect;
  std::string user_agent;
  std::string authorization;
  std::string username;
  std::string password;
  std::int32_t kind = 0;

  // The remote endpoint the message came from; empty when unknown. A received message asks
  // its connection only when this is first read, or the message copied, while the
  // connection lives: most answers never need it, and asking the system costs a call per
  // connection.
  const ip::endpoint& peer() const;
  void set_peer(const ip::endpoint& endpoint);
  // Where peer() asks: `lookup(key)`, once.
  using peer_lookup_t = ip::endpoint (*)(std::uint64_t key);
  void set_peer_source(peer_lookup_t lookup, std::uint64_t key) noexcept {
    peer_lookup_ = lookup;
    peer_key_ = key;
  }

protected:
  // Header accumulation of the parse hooks: 0 none, 1 in a name, 2 in a value, 3 the head
  // is complete (the trailer fields of a chunked body do not join the headers).
  std::int32_t parse_state_ = 0;
  std::string field_;
  std::string value_;
  std::string url_;

private:
  // The mirrored field of a header just stored (add_header's list), from its value.
  void mirror(std::string_view name, const std::string& value);
  // Authorization's mirrors: the value, and the user and password of its base64 text.
  void take_authorization(const std::string& value);
  // A received field: stored, or joined to an earlier one of the name, and mirrored.
  void take_field(const std::string& name, const std::string& raw_value);

  mutable ip::endpoint peer_;
  mutable peer_lookup_t peer_lookup_ = nullptr;
  std::uint64_t peer_key_ = 0;
};

// Diagnostic form for logs (newlines, not CRLF): a request's method and URI (its log form),
// the headers with the values of Authorization, Proxy-Authorization, Cookie and Set-Cookie
// as "***", and a JSON body as text.
std::ostream& operator<<(std::ostream& os, const message& m);

// Header names whose values a log line never shows: Authorization, Proxy-Authorization,
// Cookie, Set-Cookie, and every name holding "key", "token", "secret", "password" or "pin"
// (any letter case: "API-Key", "X-Auth-Token").
bool is_secret_header(std::string_view name) noexcept;

// The Host header's value for a target: its host (an IPv6 address in brackets) and ":port"
// when the port is set and not the scheme's default (80 for http and ws, 443 for https and
// wss).
std::string host_header(const kavrone::uri& target);

// Whether the byte may stand in a field name (a token character: letters, digits and
// !#$%&'*+-.^_`|~). White space may not: "Name : value" is no field of that name.
bool token_char(char c) noexcept;
// Whether a Host field value is a host with an optional port: a registered name (letters,
// digits, -._~, !$&'()*+,;= and %XX), an IPv4 address, or an address in brackets, then
// optionally ":" and up to five digits. The empty value is valid (a target without host).
bool valid_host(std::string_view value) noexcept;
// The elements of a comma-separated field value ("keep-alive, Upgrade"), without the white
// space around them; empty elements are left out. They point into `value`.
std::vector<std::string_view> list_elements(std::string_view value);

// Runs http-parser over one complete header block (start line through the blank line, and
// any body framed in the same bytes) in the mode that accepts requests and responses,
// firing into's parse hooks. Afterwards into has kind, version, keep_alive, status (a
// response) or method (a request whose method is in the table) from the parser. True when every byte
// was consumed and the bytes parsed. False, with the reason in *why when given, for a
// syntax error, bytes left over, or a block over max_head_size bytes or max_header_count
// headers (refused before or while parsing).
bool parse_head(const buffer& bytes, message& into, std::string* why = nullptr);

// An output stream whose characters are appended to a buffer (one HTTP connection's output
// buffer). The buffer must outlive the stream.
class ostream : public std::ostream {
public:
  explicit ostream(buffer& out);
  ~ostream() override;

private:
  class appender : public std::streambuf {
  public:
    explicit appender(buffer& out) : out_(out) {}

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

  private:
    buffer& out_;
  };
  appender appender_;
};

}  // namespace kavrone::http
