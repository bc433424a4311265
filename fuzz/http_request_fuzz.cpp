// Requests from outside, fed to a server-role HTTP connection in pieces whose sizes the
// input chooses (the first byte), with a few bindings: a buffered one, a streaming one that
// replies from its body handler, and a WebSocket upgrade. The connection has no socket, so
// what it answers goes nowhere.
//
// What must hold, whatever the split:
//   - no crash, leak or hang on any bytes;
//   - every answer says HTTP/1.1, is framed by its Content-Length (1xx: no body), and none
//     follows an answer that says "Connection: close";
//   - the first request is never answered 2xx when its head has a CR not followed by LF,
//     white space in a field name or before a colon, more than one Host, a version other
//     than 1.x, or a chunked body whose first size line or chunk data is malformed.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/http_connection.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "kavrone/stream_filter.h"

#include "capture_filter.h"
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

bool same_name(std::string_view a, std::string_view b) { return kavrone::case_insensitive_equal(a, b); }

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// Whether the first request's head (and the start of a chunked body) breaks a rule that
// must keep it from a 2xx; read here independently of http-parser.
bool must_be_refused(std::string_view in) {
  while (!in.empty() && (in.front() == '\r' || in.front() == '\n')) in.remove_prefix(1);
  // Up to the blank line that ends the head, a CR must be followed by LF.
  for (std::size_t i = 0, line_start = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] != '\n') return true;
    if (in[i] != '\n') continue;
    const std::string_view line = in.substr(line_start, i - line_start);
    if (line.empty() || line == "\r") break;
    line_start = i + 1;
  }
  // Lines end at LF or CRLF from here on (a bare CR is refused above).
  std::size_t at = 0;
  auto next_line = [&](std::string_view& line) {
    const std::size_t eol = in.find_first_of("\r\n", at);
    if (eol == std::string_view::npos) return false;
    line = in.substr(at, eol - at);
    at = eol + (in[eol] == '\r' ? 2 : 1);
    return at <= in.size();
  };
  std::string_view line;
  if (!next_line(line)) return false;
  line = trimmed(line);
  // "HTTP/x.y" closing the request line: only 1.x may be served.
  if (line.size() >= 8 && line.compare(line.size() - 8, 5, "HTTP/") == 0 &&
      std::isdigit(static_cast<unsigned char>(line[line.size() - 3])) && line[line.size() - 3] != '1' &&
      line[line.size() - 2] == '.' && line.find(' ') != std::string_view::npos) {
    return true;
  }
  std::size_t hosts = 0, codings = 0;
  bool chunked = false;
  for (;;) {
    if (!next_line(line)) return false;  // no complete head
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') continue;  // a folded value
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return true;
    if (same_name(name, "Host")) ++hosts;
    if (same_name(name, "Transfer-Encoding")) {
      ++codings;
      chunked = same_name(trimmed(line.substr(colon + 1)), "chunked");
    }
  }
  const std::string_view body = in.substr(at);
  if (hosts > 1) return true;
  if (codings != 1 || !chunked) return false;
  // The first chunk: hex digits, then ";", blanks before ";", or CRLF; its data then CRLF.
  std::size_t digits = 0;
  std::uint64_t size = 0;
  while (digits < body.size() && digits < 8 && std::isxdigit(static_cast<unsigned char>(body[digits]))) {
    size = size * 16 + static_cast<std::uint64_t>(std::stoul(std::string(1, body[digits]), nullptr, 16));
    ++digits;
  }
  if (digits == 0 || digits == 8 || digits == body.size()) return false;
  const char after = body[digits];
  if (after != ';' && after != '\r' && after != ' ' && after != '\t') return true;
  if (after != '\r' || body.compare(digits, 2, "\r\n") != 0 || size == 0) return false;
  const std::size_t data_end = digits + 2 + size;
  if (data_end + 2 > body.size()) return false;
  return body.compare(data_end, 2, "\r\n") != 0;
}

// The status of each answer written, in order, up to a 101 (behind it the bytes are no
// longer HTTP); checks the framing of each.
std::vector<int> answers(const std::string& out) {
  std::vector<int> statuses;
  std::size_t at = 0;
  bool closed = false;
  while (at < out.size()) {
    require(!closed);
    require(out.compare(at, 9, "HTTP/1.1 ") == 0);
    const std::size_t head_end = out.find("\r\n\r\n", at);
    require(head_end != std::string::npos);
    const int status = std::atoi(out.substr(at + 9, 3).c_str());
    statuses.push_back(status);
    const std::string head = out.substr(at, head_end + 2 - at);
    if (status == 101) break;
    at = head_end + 4;
    const std::size_t length = head.find("\r\nContent-Length: ");
    if (status < 200) {
      require(length == std::string::npos);
      require(head.find("\r\nContent-Type: ") == std::string::npos);
      continue;
    }
    require(length != std::string::npos);
    at += std::strtoull(head.c_str() + length + 18, nullptr, 10);
    closed = head.find("\r\nConnection: close\r\n") != std::string::npos ||
             head.find("\r\nConnection: Close\r\n") != std::string::npos;
  }
  return statuses;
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
  std::string out;
  {
    auto c = std::make_shared<http::connection>(kavrone::ip::tcp::socket());
    c->socket().push(std::make_unique<fuzz::capture>(out));
    for (std::size_t at = 0; at < size; at += piece) {
      const std::size_t n = size - at < piece ? size - at : piece;
      kavrone::buffer bytes(data + at, n, n);
      if (!c->process(bytes)) break;
    }
    c->close();
  }
  kavrone::runloop::shared().run(kavrone::runloop::nowait);
  const std::vector<int> statuses = answers(out);
  if (must_be_refused(std::string_view(reinterpret_cast<const char*>(data), size))) {
    for (const int status : statuses) {
      if (status >= 200) {
        require(status < 200 || status > 299);
        break;
      }
    }
  }
  return 0;
}
