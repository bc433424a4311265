#include "kavrone/http.h"

#include <http_parser.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <ctime>
#include <limits>
#include <ostream>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/mime.h"
#include "kavrone/proxy.h"
#include "kany_pool.h"
#include "khttp_connection_internal.h"

namespace kavrone::http {

namespace {

// The name the upgrade check's logged condition texts use.
namespace string {
bool case_insensitive_compare(std::string_view a, std::string_view b) noexcept {
  return case_insensitive_equal(a, b);
}
}  // namespace string

// atoi's reading (leading blanks, a sign, digits up to the first non-digit), saturating at
// the 32-bit range instead of atoi's undefined overflow.
std::int64_t read_decimal(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  constexpr std::int64_t cap = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > cap) value = cap;
  }
  if (negative) return -value;
  return value > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max() : value;
}

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the locale.
std::string format_http_date(std::time_t now) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  if (!gmtime_r(&now, &tm)) return std::string();
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// Every response carries the date, and it changes once a second: formatted once per second
// (per thread: messages may be built on any thread). The text stays until the thread's next
// call.
const std::string& http_date(std::time_t now) {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  if (now != last) {
    text = format_http_date(now);
    last = now;
  }
  return text;
}

std::string host_text(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The stored query is the text as parsed, but a URI built from parts may hold anything:
// blanks, controls and non-ASCII are escaped, as in the path (uri::escape_path), so that
// the request line stays one well-formed line.
std::string escape_query(const std::string& query) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : query) {
    if (c <= 0x20 || c >= 0x7f || c == '#') {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void write_line_safe(std::ostream& os, const std::string& text) {
  for (char c : text) os.put(c == '\r' || c == '\n' ? ' ' : c);
}

bool hidden_header(std::string_view name) {
  return case_insensitive_equal(name, "Authorization") || case_insensitive_equal(name, "Proxy-Authorization") ||
         case_insensitive_equal(name, "Cookie") || case_insensitive_equal(name, "Set-Cookie");
}

}  // namespace

bool is_secret_header(std::string_view name) noexcept {
  if (hidden_header(name)) return true;
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  for (std::string_view word : {"key", "token", "secret", "password", "pin"}) {
    const auto found = std::search(name.begin(), name.end(), word.begin(), word.end(),
                                   [&lower](char a, char b) { return lower(a) == b; });
    if (found != name.end()) return true;
  }
  return false;
}

std::int32_t default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

namespace {

using byte_class = std::array<bool, 256>;

// ASCII letters and digits and the given bytes, as a table: field names and the host of
// every request are checked, and a search of the set for each byte cost more than the rest
// of the check.
constexpr byte_class alnum_and(std::string_view others) {
  byte_class table{};
  for (int c = 0; c < 256; ++c) table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (const char c : others) table[static_cast<unsigned char>(c)] = true;
  return table;
}

bool in(const byte_class& table, char c) noexcept { return table[static_cast<unsigned char>(c)]; }

constexpr auto token_bytes = alnum_and("!#$%&'*+-.^_`|~");
// A registered name's bytes besides "%XX" (unreserved and sub-delims), and those of an
// address in brackets, possibly with a zone ("%25eth0", or "%eth0" as some clients send it).
constexpr auto name_bytes = alnum_and("-._~!$&'()*+,;=");
constexpr auto literal_bytes = alnum_and("-._~!$&'()*+,;=:%");

}  // namespace

bool token_char(char c) noexcept { return in(token_bytes, c); }

bool valid_host(std::string_view value) noexcept {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0;
  if (!value.empty() && value[0] == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (i = 1; i < close; ++i) {
      if (!in(literal_bytes, value[i])) return false;
    }
    i = close + 1;
  } else {
    // Runs of name bytes, each ended by an escape, the port's ":" or a byte refused below.
    for (;;) {
      while (i < value.size() && in(name_bytes, value[i])) ++i;
      if (i == value.size() || value[i] != '%') break;
      if (i + 2 >= value.size() || !hex(value[i + 1]) || !hex(value[i + 2])) return false;
      i += 3;
    }
  }
  if (i == value.size()) return true;
  if (value[i] != ':') return false;
  const std::string_view port = value.substr(i + 1);
  if (port.size() > 5) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string_view> list_elements(std::string_view value) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

header_map::slot* header_map::slot_allocator::allocate(std::size_t n) {
  static_assert(usual_slots * sizeof(slot) <= detail::pool_max_block, "a usual message's headers take a pooled block");
  return static_cast<slot*>(detail::pool_allocate(n * sizeof(slot)));
}

void header_map::slot_allocator::deallocate(slot* p, std::size_t n) noexcept { detail::pool_release(p, n * sizeof(slot)); }

header_map::header_map(std::initializer_list<value_type> values) {
  for (const auto& [name, value] : values) emplace(name, value);
}

void header_map::clear() noexcept {
  slots_.clear();
  head_ = none;
  tail_ = none;
}

header_map::iterator header_map::find(std::string_view name) noexcept {
  // Most names differ in length, so a scan that tests the length first beats a search in
  // order, whose comparisons fold letters.
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    const std::string& key = slots_[i].entry.first;
    if (key.size() == name.size() && case_insensitive_equal(key, name)) return {&slots_, i};
  }
  return end();
}

header_map::const_iterator header_map::find(std::string_view name) const noexcept {
  return const_cast<header_map*>(this)->find(name);
}

std::uint32_t header_map::prefix_of(std::string_view name) noexcept {
  // The first four bytes (zeros past a shorter name's end, which fold to themselves) at
  // once: each byte from "A" to "Z" gets the bit that makes it lower case.
  std::uint32_t word = 0;
  if (name.size() >= sizeof word) {
    std::memcpy(&word, name.data(), sizeof word);
  } else if (!name.empty()) {
    std::memcpy(&word, name.data(), name.size());
  }
  constexpr std::uint32_t ones = 0x01010101u;
  const std::uint32_t low7 = word & (ones * 0x7F);
  const std::uint32_t from_a = low7 + ones * (0x80 - 'A');  // top bit set from "A" up
  const std::uint32_t past_z = low7 + ones * (0x7F - 'Z');  // top bit set past "Z"
  const std::uint32_t upper = from_a & ~past_z & ~word & (ones * 0x80);
  word |= upper >> 2;
  return std::endian::native == std::endian::little ? __builtin_bswap32(word) : word;
}

std::pair<header_map::iterator, bool> header_map::emplace(std::string_view name, std::string_view value) {
  const std::uint32_t prefix = prefix_of(name);
  const auto precedes = [&](std::uint32_t i) {
    const slot& s = slots_[i];
    return s.prefix != prefix ? s.prefix < prefix : header_less()(s.entry.first, name);
  };
  const auto follows = [&](std::uint32_t i) {
    const slot& s = slots_[i];
    return s.prefix != prefix ? prefix < s.prefix : header_less()(name, s.entry.first);
  };
  std::uint32_t before = none;
  std::uint32_t at = head_;
  // Names often come in order (a response's own headers do): after the last one, no walk.
  if (tail_ != none && precedes(tail_)) {
    before = tail_;
    at = none;
  }
  for (; at != none && precedes(at); at = slots_[at].next) before = at;
  if (at != none && !follows(at)) return {{&slots_, at}, false};
  // Room for a usual message's headers at once, rather than growing through 1, 2, 4.
  if (slots_.capacity() == 0) slots_.reserve(usual_slots);
  const auto added = static_cast<std::uint32_t>(slots_.size());
  slots_.emplace_back(name, value, at, prefix);
  if (before == none) {
    head_ = added;
  } else {
    slots_[before].next = added;
  }
  if (at == none) tail_ = added;
  return {{&slots_, added}, true};
}

std::pair<header_map::iterator, bool> header_map::insert_or_assign(std::string_view name, std::string_view value) {
  auto [at, added] = emplace(name, value);
  if (!added) at->second.assign(value);
  return {at, added};
}

std::string& header_map::operator[](std::string_view name) { return emplace(name, std::string_view()).first->second; }

header_map::iterator header_map::erase(const_iterator at) {
  const std::uint32_t gone = at.at_;
  std::uint32_t next = slots_[gone].next;
  // Unlinked first, then the slots behind it move down one place, and so do the links to them.
  std::uint32_t before = none;
  for (std::uint32_t i = head_; i != gone; i = slots_[i].next) before = i;
  if (before == none) {
    head_ = next;
  } else {
    slots_[before].next = next;
  }
  if (tail_ == gone) tail_ = before;
  slots_.erase(slots_.begin() + gone);
  const auto moved = [gone](std::uint32_t& link) {
    if (link != none && link > gone) --link;
  };
  for (auto& s : slots_) moved(s.next);
  moved(head_);
  moved(tail_);
  moved(next);
  return {&slots_, next};
}

header_map::size_type header_map::erase(std::string_view name) {
  const auto at = find(name);
  if (at == end()) return 0;
  erase(at);
  return 1;
}

bool operator==(const header_map& a, const header_map& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), b.end());
}

const std::string& code_to_string(code_t status) {
  static const std::unordered_map<std::int32_t, std::string> texts = {
      {-1, "Error"},
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Error"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Moved Temporarily"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {400, "Bad Request"},
      {401, "Authorization Required"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition"},
      {413, "Too Large"},
      {414, "Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range"},
      {417, "Failed"},
      {426, "Upgrade Required"},
      {500, "Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "Not Supported"},
      {1000, "Authorized Cancelled"},
      {1001, "PKI Error"},
      {1002, "Webif Disabled"},
  };
  static const std::string unknown = "Unknown";
  // The answer to nearly every request, without the search.
  static const std::string& ok = texts.at(200);
  if (status == code_t::ok) return ok;
  const auto it = texts.find(static_cast<std::int32_t>(status));
  return it == texts.end() ? unknown : it->second;
}

const std::string& method_to_string(method_t method) {
  static const std::string names[] = {
      "DELETE",   "GET",   "HEAD",       "POST",     "PUT",    "CONNECT",   "OPTIONS",
      "TRACE",    "COPY",  "LOCK",       "MKCOL",    "MOVE",   "PROPFIND",  "PROPPATCH",
      "SEARCH",   "UNLOCK", "REPORT",    "MKACTIVITY", "CHECKOUT", "MERGE", "MSEARCH",
      "NOTIFY",   "SUBSCRIBE", "UNSUBSCRIBE", "PATCH", "PURGE",
  };
  static const std::string unknown = "UNKNOWN";
  const auto i = static_cast<std::int32_t>(method);
  return i >= 0 && i < static_cast<std::int32_t>(std::size(names)) ? names[i] : unknown;
}

std::optional<method_t> method_from_parser(std::uint32_t parser_method) {
  switch (parser_method) {
    case HTTP_DELETE: return method_t::delete_;
    case HTTP_GET: return method_t::get;
    case HTTP_HEAD: return method_t::head;
    case HTTP_POST: return method_t::post;
    case HTTP_PUT: return method_t::put;
    case HTTP_CONNECT: return method_t::connect;
    case HTTP_OPTIONS: return method_t::options;
    case HTTP_TRACE: return method_t::trace;
    case HTTP_COPY: return method_t::copy;
    case HTTP_LOCK: return method_t::lock;
    case HTTP_MKCOL: return method_t::mkcol;
    case HTTP_MOVE: return method_t::move;
    case HTTP_PROPFIND: return method_t::propfind;
    case HTTP_PROPPATCH: return method_t::proppatch;
    case HTTP_SEARCH: return method_t::search;
    case HTTP_UNLOCK: return method_t::unlock;
    case HTTP_REPORT: return method_t::report;
    case HTTP_MKACTIVITY: return method_t::mkactivity;
    case HTTP_CHECKOUT: return method_t::checkout;
    case HTTP_MERGE: return method_t::merge;
    case HTTP_MSEARCH: return method_t::msearch;
    case HTTP_NOTIFY: return method_t::notify;
    case HTTP_SUBSCRIBE: return method_t::subscribe;
    case HTTP_UNSUBSCRIBE: return method_t::unsubscribe;
    case HTTP_PATCH: return method_t::patch;
    case HTTP_PURGE: return method_t::purge;
    default: return std::nullopt;
  }
}

message::message() : content_type(mime::plain) {}

message::message(const message& other)
    : major(other.major),
      minor(other.minor),
      headers(other.headers),
      content_type(other.content_type),
      content_length(other.content_length),
      upgrade(other.upgrade),
      ws_key(other.ws_key),
      keep_alive(other.keep_alive),
      authorization(other.authorization),
      username(other.username),
      password(other.password),
      kind(other.kind),
      peer_(other.peer()) {}

message& message::operator=(const message& other) {
  if (this == &other) return *this;
  major = other.major;
  minor = other.minor;
  headers = other.headers;
  content_type = other.content_type;
  content_length = other.content_length;
  upgrade = other.upgrade;
  ws_key = other.ws_key;
  keep_alive = other.keep_alive;
  authorization = other.authorization;
  username = other.username;
  password = other.password;
  set_peer(other.peer());
  kind = other.kind;
  return *this;
}

const ip::endpoint& message::peer() const {
  if (peer_lookup_ != nullptr) {
    const peer_lookup_t lookup = std::exchange(peer_lookup_, nullptr);
    peer_ = lookup(peer_key_);
  }
  return peer_;
}

void message::set_peer(const ip::endpoint& endpoint) {
  peer_lookup_ = nullptr;
  peer_ = endpoint;
}

message::~message() = default;

message::message(const message& request, code_t status_code) : message() {
  kind = response_kind;
  status = status_code;
  major = request.major;
  minor = request.minor;
  keep_alive = request.keep_alive;
  // None of these is mirrored in a field, and they come in the map's order: each goes in
  // at the end, without a search.
  if (keep_alive) headers.emplace("Connection", "Keep-Alive");
  headers.emplace("Date", http_date(std::time(nullptr)));
  headers.emplace("Server", server_product);
}

std::string host_header(const kavrone::uri& target) {
  std::string value = host_text(target.host);
  if (target.port != 0 && target.port != default_port(target.scheme)) value += ":" + std::to_string(target.port);
  return value;
}

message::message(method_t method_, const kavrone::uri& target) : message() {
  kind = request_kind;
  method = method_;
  uri = target;
  keep_alive = true;
  add_header("Host", host_header(target));
  add_header("User-Agent", "kavrone/2 " + machine::self().description());
  add_header("Connection", "keep-alive");
  const auto& pm = proxy::manager::instance();
  if (pm.has_credentials()) {
    std::string user, secret;
    pm.credentials(user, secret);
    if (!user.empty() || !secret.empty()) add_proxy_authorization();
  }
}

void message::add_header(const std::string& name, const std::string& value) {
  headers.insert_or_assign(name, value);
  mirror(name, value);
}

void message::mirror(std::string_view name, const std::string& value) {
  // The mirrored names differ in length: one comparison finds the field, where a chain of
  // them cost more than the map for every header of every message.
  switch (name.size()) {
    case 14:
      if (case_insensitive_equal(name, "Content-Length")) content_length = read_decimal(value);
      break;
    case 12:
      if (case_insensitive_equal(name, "Content-Type")) content_type = value;
      break;
    case 4:
      if (case_insensitive_equal(name, "Host")) host = value;
      break;
    case 6:
      if (case_insensitive_equal(name, "Expect")) expect = value;
      break;
    case 10:
      if (case_insensitive_equal(name, "User-Agent")) user_agent = value;
      break;
    case 13:
      if (case_insensitive_equal(name, "Authorization")) take_authorization(value);
      break;
    case 7:
      if (case_insensitive_equal(name, "Upgrade")) upgrade = value;
      break;
    case 17:
      if (case_insensitive_equal(name, "Sec-WebSocket-Key")) ws_key = value;
      break;
    default:
      break;
  }
}

void message::take_authorization(const std::string& value) {
  authorization = value;
  const auto space = value.find(' ');
  const buffer decoded =
      buffer::from_base64(space == std::string::npos ? std::string_view(value) : std::string_view(value).substr(space + 1));
  const std::string text(reinterpret_cast<const char*>(decoded.data()), decoded.size());
  const auto colon = text.find(':');
  if (colon != std::string::npos) {
    username = text.substr(0, colon);
    password = text.substr(colon + 1);
  }
}

void message::add_header(const std::string& name, std::int32_t value) { add_header(name, std::to_string(value)); }

void message::add_headers(const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) add_header(name, value);
}

const std::string& message::header(std::string_view name) const {
  static const std::string none;
  const auto it = headers.find(name);
  return it == headers.end() ? none : it->second;
}

std::size_t message::remove_header(std::string_view name) {
  return headers.erase(name);
}

void message::set_basic_authorization(const std::string& user, const std::string& secret) {
  add_header("Authorization", "Basic " + buffer(user + ":" + secret).to_base64());
}

void message::add_proxy_authorization() {
  std::string user, secret;
  proxy::manager::instance().credentials(user, secret);
  add_header("Proxy-Authorization", "basic " + buffer(user + ":" + secret).to_base64());
  add_header("Proxy-Connection", "keep-alive");
}

bool message::validate_ws_request(std::string& key) const {
  {
    const std::string& val = header("Upgrade");
    KCHECK(val.size() > 0, false);
    KCHECK(string::case_insensitive_compare( val, "websocket" ), false);
  }
  {
    // Connection is a comma-separated list of tokens in any letter case ("keep-alive,
    // upgrade"); a token that merely contains the word does not count.
    const auto names_upgrade = [](std::string_view list) {
      const auto tokens = list_elements(list);
      return std::any_of(tokens.begin(), tokens.end(),
                         [](std::string_view token) { return case_insensitive_equal(token, "upgrade"); });
    };
    const std::string& val = header("Connection");
    KCHECK(val.size() > 0, false);
    KCHECK(names_upgrade(val), false);
  }
  // HTTP/1.0 has no Upgrade.
  KCHECK(major > 1 || (major == 1 && minor >= 1), false);
  {
    const std::string& val = header("Sec-WebSocket-Version");
    KCHECK(val.size() > 0, false);
    KCHECK(val == "13", false);
  }
  // The key is 16 bytes in base64: 22 characters of the alphabet and the fill "==".
  const auto is_key = [](std::string_view text) {
    if (text.size() != 24 || !text.ends_with("==")) return false;
    for (const char c : text.substr(0, 22)) {
      const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
      if (!alphabet) return false;
    }
    return true;
  };
  key = header("Sec-WebSocket-Key");
  KCHECK(key.size() > 0, false);
  KCHECK(is_key(key), false);
  return true;
}

void message::prepare() {
  if (content_type != mime::null) headers.insert_or_assign("Content-Type", content_type);
  // The length is always the body's, whether or not a type is named: a length of 0 before
  // a body would make the peer read the body as the next message.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, body.size());
  headers.insert_or_assign("Content-Length", std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
  // As reading the header back gives it (saturated at the 32-bit range).
  content_length = static_cast<std::int64_t>(
      std::min<std::uint64_t>(body.size(), static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
}

void message::write_start_line(std::ostream& os) {
  if (kind == request_kind) {
    os << method_to_string(method) << ' ';
    if (method == method_t::connect) {
      write_line_safe(os, host_text(uri.host) + ":" + std::to_string(uri.port));
    } else if (proxy::manager::instance().is_http() && uri.scheme == "http") {
      write_line_safe(os, uri.to_string());
    } else {
      os << kavrone::uri::escape_path(uri.path.empty() ? std::string("/") : uri.path);
      if (!uri.query.empty()) os << '?' << escape_query(uri.query);
    }
    os << " HTTP/1.1";
  } else if (kind == response_kind) {
    // The version we speak, not the request's: "HTTP/1.0 200" would hide what we can do,
    // and echoing a 2.0 or 0.9 would claim what we cannot.
    os << "HTTP/1.1 " << static_cast<std::int32_t>(status) << ' ' << code_to_string(status);
  } else {
    return;
  }
  os << "\r\n";
}

void message::write_headers(std::ostream& os) {
  for (const auto& [name, value] : headers) {
    write_line_safe(os, name);
    os << ": ";
    write_line_safe(os, value);
    os << "\r\n";
  }
  os << "\r\n";
}

void message::write(const char* bytes, std::size_t length) { body.append(bytes, length); }

void message::write_body(std::ostream& os, std::function<void(error_t)> done) {
  if (body.size() > 0) os.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  if (done) done(error_t::ok);
}

void message::on_message_begin() {
  field_.clear();
  value_.clear();
  url_.clear();
  uri.clear();
  parse_state_ = 0;
}

void message::on_url(const char* bytes, std::size_t length) {
  // A target that spans two reads comes in pieces; each parse sees all of it so far.
  if (url_.size() + length > kavrone::uri::max_text_size) {
    url_.clear();
    uri.clear();
    return;
  }
  url_.append(bytes, length);
  uri.assign(url_);
}

// A field value without the optional white space around it (RFC 7230 3.2.4): a folded or
// padded value would otherwise be written back as something a parser refuses.
static std::string_view without_ows(std::string_view value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (value.empty() || (!blank(value.front()) && !blank(value.back()))) return value;
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// A field that repeats one already received joins it, comma-separated, as RFC 7230 3.2.2
// allows: keeping only the last would lose "Connection: Upgrade" beside a second
// "Connection" line, and the message would no longer mean what the parser took it for.
void message::take_field(const std::string& name, const std::string& raw_value) {
  const std::string_view value = without_ows(raw_value);
  const auto [at, added] = headers.emplace(name, value);
  if (!added) {
    std::string& joined = at->second;
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  mirror(name, at->second);
}

void message::on_header_field(const char* bytes, std::size_t length) {
  if (parse_state_ == 3) return;
  if (parse_state_ == 1) {
    field_.append(bytes, length);
    return;
  }
  if (!field_.empty() && !value_.empty()) take_field(field_, value_);
  field_.assign(bytes, length);
  value_.clear();
  parse_state_ = 1;
}

void message::on_header_value(const char* bytes, std::size_t length) {
  if (parse_state_ == 3) return;
  if (parse_state_ == 2) {
    value_.append(bytes, length);
    return;
  }
  value_.assign(bytes, length);
  parse_state_ = 2;
}

void message::on_headers_complete() {
  if (!field_.empty() && !value_.empty()) take_field(field_, value_);
  field_.clear();
  value_.clear();
  // Trailer fields after a chunked body come through the same hooks: they describe the
  // body, and taking them as headers would let them override the head's (Content-Length).
  parse_state_ = 3;
}

void message::on_body(const buffer& chunk) {
  if (body_sink) {
    body_sink(chunk);
    return;
  }
  body.append(chunk.data(), chunk.size());
}

void message::on_message_complete() {}

std::shared_ptr<message> message::create() const { return std::allocate_shared<message>(detail::pool_allocator<message>()); }

std::ostream& operator<<(std::ostream& os, const message& m) {
  if (m.kind == message::request_kind) os << method_to_string(m.method) << ' ' << m.uri << '\n';
  for (const auto& [name, value] : m.headers) {
    os << name << ": " << (hidden_header(name) ? std::string("***") : value) << '\n';
  }
  if (m.header("Content-Type") == mime::json) {
    os.write(reinterpret_cast<const char*>(m.body.data()), static_cast<std::streamsize>(m.body.size()));
    os << '\n';
  }
  return os;
}

namespace {

struct head_parse {
  message& into;
  std::size_t headers = 0;
  bool in_field = false;
  bool too_many = false;
  bool second_message = false;
  bool headers_done = false;
  bool begun = false;
};

head_parse& state_of(http_parser* p) { return *static_cast<head_parse*>(p->data); }

int on_begin(http_parser* p) {
  auto& s = state_of(p);
  // One block, one message: bytes of a further message are left over, not merged in.
  if (s.begun) {
    s.second_message = true;
    return 1;
  }
  s.begun = true;
  s.into.on_message_begin();
  return 0;
}
int on_url(http_parser* p, const char* at, std::size_t n) {
  state_of(p).in_field = false;
  state_of(p).into.on_url(at, n);
  return 0;
}
int on_field(http_parser* p, const char* at, std::size_t n) {
  auto& s = state_of(p);
  if (!s.in_field && ++s.headers > max_header_count) {
    s.too_many = true;
    return 1;
  }
  s.in_field = true;
  s.into.on_header_field(at, n);
  return 0;
}
int on_value(http_parser* p, const char* at, std::size_t n) {
  state_of(p).in_field = false;
  state_of(p).into.on_header_value(at, n);
  return 0;
}
int on_headers_done(http_parser* p) {
  auto& m = state_of(p).into;
  m.kind = p->type == HTTP_REQUEST ? message::request_kind : message::response_kind;
  m.major = p->http_major;
  m.minor = p->http_minor;
  m.keep_alive = http_should_keep_alive(p) != 0;
  if (p->type == HTTP_RESPONSE) {
    m.status = static_cast<code_t>(p->status_code);
  } else if (const auto method = method_from_parser(p->method)) {
    m.method = *method;
  }
  state_of(p).headers_done = true;
  m.on_headers_complete();
  return 0;
}
int on_body_bytes(http_parser* p, const char* at, std::size_t n) {
  state_of(p).into.on_body(buffer(at, n, n));
  return 0;
}
int on_complete(http_parser* p) {
  state_of(p).into.on_message_complete();
  return 0;
}

}  // namespace

bool parse_head(const buffer& bytes, message& into, std::string* why) {
  auto fail = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  if (bytes.size() > max_head_size) {
    return fail("header block of " + std::to_string(bytes.size()) + " bytes exceeds the limit of " +
                std::to_string(max_head_size));
  }
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_message_begin = on_begin;
  settings.on_url = on_url;
  settings.on_header_field = on_field;
  settings.on_header_value = on_value;
  settings.on_headers_complete = on_headers_done;
  settings.on_body = on_body_bytes;
  settings.on_message_complete = on_complete;

  http_parser parser;
  http_parser_init(&parser, HTTP_BOTH);
  head_parse state{into};
  parser.data = &state;
  const auto size = static_cast<std::size_t>(bytes.size());
  const std::size_t consumed =
      size == 0 ? 0 : http_parser_execute(&parser, &settings, reinterpret_cast<const char*>(bytes.data()), size);
  if (state.too_many) return fail("more than " + std::to_string(max_header_count) + " headers");
  if (state.second_message) return fail("bytes of a second message follow the first");
  const auto err = static_cast<http_errno>(parser.http_errno);
  if (err != HPE_OK) return fail(std::string("malformed HTTP: ") + http_errno_description(err));
  if (size == 0) return fail("no bytes to parse");
  if (!state.headers_done) return fail("header block incomplete: no blank line");
  if (consumed != size) {
    return fail(std::to_string(size - consumed) + " bytes left after the message");
  }
  return true;
}

ostream::ostream(buffer& out) : std::ostream(nullptr), appender_(out) { rdbuf(&appender_); }

ostream::~ostream() = default;

ostream::appender::int_type ostream::appender::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  out_.append(&ch, 1);
  return c;
}

std::streamsize ostream::appender::xsputn(const char* s, std::streamsize n) {
  if (n > 0) out_.append(s, static_cast<std::uint64_t>(n));
  return n;
}

}  // namespace kavrone::http
