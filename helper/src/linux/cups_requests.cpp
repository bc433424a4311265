#include "cups_requests.h"

#include <http_parser.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace olvane::cups {

namespace {

// Far beyond the attributes of hundreds of queues; a larger answer is no answer of cupsd's.
constexpr std::size_t max_answer = 16 * 1024 * 1024;

constexpr std::uint8_t end_tag = 0x03;
constexpr std::uint8_t begin_collection_tag = 0x34;
constexpr std::uint8_t end_collection_tag = 0x37;
constexpr std::uint8_t text_with_language_tag = 0x35;
constexpr std::uint8_t name_with_language_tag = 0x36;

void put_u16(std::string& out, std::size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void put_value(std::string& out, std::uint8_t tag, std::string_view name, std::string_view value) {
  out += static_cast<char>(tag);
  put_u16(out, name.size());
  out += name;
  put_u16(out, value.size());
  out += value;
}

// Big-endian reading over a view that knows how much is left.
struct reader {
  std::string_view data;
  std::size_t at = 0;

  bool has(std::size_t n) const { return data.size() - at >= n; }
  std::uint32_t number(std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    at += bytes;
    return v;
  }
  std::string_view bytes(std::size_t n) {
    const std::string_view out = data.substr(at, n);
    at += n;
    return out;
  }
};

attribute::value decode_value(std::uint8_t tag, std::string_view bytes) {
  attribute::value v;
  reader r{bytes};
  if ((tag == 0x21 || tag == 0x23) && bytes.size() == 4) {  // integer, enum
    v.number = static_cast<std::int32_t>(r.number(4));
  } else if (tag == 0x22 && bytes.size() == 1) {  // boolean
    v.number = bytes[0] != 0 ? 1 : 0;
  } else if (tag == range_tag && bytes.size() == 8) {
    v.number = static_cast<std::int32_t>(r.number(4));
    v.upper = static_cast<std::int32_t>(r.number(4));
  } else if ((tag == text_with_language_tag || tag == name_with_language_tag) && r.has(2)) {
    const std::size_t language = r.number(2);
    if (r.has(language + 2)) {
      r.bytes(language);
      const std::size_t length = r.number(2);
      if (r.has(length)) v.text = std::string(r.bytes(length));
    }
  } else {
    v.text = std::string(bytes);
  }
  return v;
}

// Read with C's streams: a C++ stream would set up the locales, which the printer lookup's
// children would each pay for this one small file.
std::string server_from_client_conf(const std::string& file) {
  std::string server;
  std::FILE* in = std::fopen(file.c_str(), "re");
  if (!in) return server;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  for (ssize_t length; (length = ::getline(&buffer, &capacity, in)) >= 0;) {
    std::string line(buffer, static_cast<std::size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::size_t end = line.find_first_of(" \t", start);
    if (end == std::string::npos) continue;
    std::string directive = line.substr(start, end - start);
    for (char& c : directive) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (directive != "servername") continue;
    const std::size_t value = line.find_first_not_of(" \t", end);
    if (value == std::string::npos) continue;
    server = line.substr(value, line.find_last_not_of(" \t\r") + 1 - value);
  }
  std::free(buffer);
  std::fclose(in);
  return server;
}

int ipp_port() {
  if (const char* text = std::getenv("IPP_PORT"); text && *text) {
    const long port = std::strtol(text, nullptr, 10);
    if (port > 0 && port < 65536) return static_cast<int>(port);
  }
  return 631;
}

// A descriptor connected to the scheduler, or -1 with `error` set.
int connect_to(const scheduler_address& where, std::string& error) {
  if (!where.socket.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (where.socket.size() >= sizeof address.sun_path) {
      error = "socket path too long: " + where.socket;
      return -1;
    }
    std::memcpy(address.sun_path, where.socket.c_str(), where.socket.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    error = "cannot connect to " + where.socket + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where.port);
  if (const int status = ::getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found); status != 0) {
    error = "cannot resolve " + where.host + ": " + ::gai_strerror(status);
    return -1;
  }
  int fd = -1;
  int why = ECONNREFUSED;
  for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      why = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) error = "cannot connect to " + where.host + ":" + port + ": " + std::strerror(why);
  return fd;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The HTTP answer as it arrives: its status and body, and whether it is complete.
struct http_answer {
  std::string body;
  bool complete = false;
  bool too_large = false;
};

int on_body(http_parser* parser, const char* at, std::size_t length) {
  auto* a = static_cast<http_answer*>(parser->data);
  if (a->body.size() + length > max_answer) {
    a->too_large = true;
    return 1;
  }
  a->body.append(at, length);
  return 0;
}

int on_complete(http_parser* parser) {
  static_cast<http_answer*>(parser->data)->complete = true;
  // Nothing after the answer is read.
  return 1;
}

// One POST of `ipp` to "/" and its answer's body; false with `error` set.
bool exchange(const scheduler_address& where, const std::string& ipp, std::string& body, std::string& error) {
  const int fd = connect_to(where, error);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + request_timeout;
  // The scheduler checks the Host field against its own names; a local socket is "localhost".
  const std::string host = where.socket.empty() ? where.host : std::string("localhost");
  std::string out = "POST / HTTP/1.1\r\nHost: " + host +
                    "\r\nContent-Type: application/ipp\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(ipp.size()) + "\r\n\r\n" + ipp;
  std::string_view left = out;
  while (!left.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) {
      error = "the scheduler took no request within " + std::to_string(request_timeout.count()) + " s";
      ::close(fd);
      return false;
    }
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      error = std::string("cannot send the request: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_body = on_body;
  settings.on_message_complete = on_complete;
  http_parser parser;
  http_parser_init(&parser, HTTP_RESPONSE);
  http_answer answer;
  parser.data = &answer;
  char chunk[16384];
  while (!answer.complete) {
    if (!wait_for(fd, POLLIN, deadline)) {
      error = "no answer from the scheduler within " + std::to_string(request_timeout.count()) + " s";
      break;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error = std::string("cannot read the answer: ") + std::strerror(errno);
      break;
    }
    // A read of nothing is the end, which completes an answer without a length.
    http_parser_execute(&parser, &settings, chunk, static_cast<std::size_t>(n));
    if (answer.complete) break;
    if (answer.too_large) {
      error = "the scheduler's answer is larger than " + std::to_string(max_answer) + " bytes";
      break;
    }
    if (HTTP_PARSER_ERRNO(&parser) != HPE_OK || n == 0) {
      error = n == 0 ? "the scheduler closed the connection before its answer ended"
                     : std::string("the scheduler's answer is no HTTP: ") +
                           http_errno_description(HTTP_PARSER_ERRNO(&parser));
      break;
    }
  }
  ::close(fd);
  if (!answer.complete) return false;
  if (parser.status_code != 200) {
    error = "the scheduler answered HTTP " + std::to_string(parser.status_code);
    return false;
  }
  body = std::move(answer.body);
  return true;
}

}  // namespace

scheduler_address parse_server(std::string_view text, int default_port) {
  scheduler_address out;
  out.port = default_port;
  if (text.empty()) return out;
  if (text.front() == '/') {
    out.socket = std::string(text);
    return out;
  }
  if (const std::size_t version = text.find("/version="); version != std::string_view::npos)
    text = text.substr(0, version);
  std::string_view port;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      out.host = std::string(text);
      return out;
    }
    out.host = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  } else {
    out.host = std::string(text);
  }
  if (!port.empty()) {
    const long number = std::strtol(std::string(port).c_str(), nullptr, 10);
    if (number > 0 && number < 65536) out.port = static_cast<int>(number);
  }
  return out;
}

scheduler_address scheduler() {
  const int port = ipp_port();
  if (const char* server = std::getenv("CUPS_SERVER"); server && *server) return parse_server(server, port);
  std::string configured;
  if (const char* home = std::getenv("HOME"); home && *home)
    configured = server_from_client_conf(std::string(home) + "/.cups/client.conf");
  if (configured.empty()) configured = server_from_client_conf("/etc/cups/client.conf");
  if (!configured.empty()) return parse_server(configured, port);
  constexpr const char* local_socket = "/run/cups/cups.sock";
  if (::access(local_socket, F_OK) == 0) return parse_server(local_socket, port);
  return parse_server("localhost", port);
}

std::string encode_request(std::uint16_t operation, const std::string& printer_uri,
                           const std::vector<std::string>& requested) {
  std::string ipp;
  ipp += '\x02';
  ipp += '\x00';
  put_u16(ipp, operation);
  ipp.append("\x00\x00\x00\x01", 4);
  ipp += static_cast<char>(operation_group);
  put_value(ipp, 0x47, "attributes-charset", "utf-8");
  put_value(ipp, 0x48, "attributes-natural-language", "en");
  if (!printer_uri.empty()) put_value(ipp, 0x45, "printer-uri", printer_uri);
  for (std::size_t i = 0; i < requested.size(); ++i)
    put_value(ipp, 0x44, i == 0 ? std::string_view("requested-attributes") : std::string_view(), requested[i]);
  ipp += static_cast<char>(end_tag);
  return ipp;
}

bool decode_answer(std::string_view body, answer& out) {
  out = answer();
  reader r{body};
  if (!r.has(8)) return false;
  r.number(2);  // version
  out.status = static_cast<std::uint16_t>(r.number(2));
  r.number(4);  // request id
  std::uint8_t group = 0;
  std::size_t group_number = 0;
  int depth = 0;  // inside a collection, whose members are skipped
  while (r.has(1)) {
    const auto tag = static_cast<std::uint8_t>(r.number(1));
    if (tag == end_tag && depth == 0) return true;
    if (tag < 0x10) {
      if (depth != 0) return false;
      group = tag;
      ++group_number;
      continue;
    }
    if (!r.has(2)) return false;
    const std::size_t name_length = r.number(2);
    if (!r.has(name_length + 2)) return false;
    const std::string_view name = r.bytes(name_length);
    const std::size_t value_length = r.number(2);
    if (!r.has(value_length)) return false;
    const std::string_view value = r.bytes(value_length);
    if (tag == begin_collection_tag) {
      // A collection attribute keeps its name with no values; its members are not read.
      if (depth++ == 0 && !name.empty()) out.attributes.push_back(attribute{group, group_number, tag, std::string(name), {}});
      continue;
    }
    if (tag == end_collection_tag) {
      if (depth == 0) return false;
      --depth;
      continue;
    }
    if (depth != 0) continue;
    if (!name.empty()) {
      out.attributes.push_back(attribute{group, group_number, tag, std::string(name), {}});
    } else if (out.attributes.empty()) {
      return false;
    }
    // Out-of-band values (no-value, unknown ...) say that the attribute has none.
    if (tag >= 0x10 && tag <= 0x1F) continue;
    out.attributes.back().values.push_back(decode_value(tag, value));
    if (group == operation_group && out.attributes.back().name == "status-message")
      out.message = out.attributes.back().values.front().text;
  }
  return false;
}

std::string status_text(std::uint16_t status) {
  static const struct {
    std::uint16_t code;
    const char* text;
  } known[] = {
      {0x0000, "successful-ok"},
      {0x0001, "successful-ok-ignored-or-substituted-attributes"},
      {0x0002, "successful-ok-conflicting-attributes"},
      {0x0400, "client-error-bad-request"},
      {0x0401, "client-error-forbidden"},
      {0x0402, "client-error-not-authenticated"},
      {0x0403, "client-error-not-authorized"},
      {0x0404, "client-error-not-possible"},
      {0x0405, "client-error-timeout"},
      {0x0406, "client-error-not-found"},
      {0x0407, "client-error-gone"},
      {0x0408, "client-error-request-entity-too-large"},
      {0x0409, "client-error-request-value-too-long"},
      {0x040A, "client-error-document-format-not-supported"},
      {0x040B, "client-error-attributes-or-values-not-supported"},
      {0x040C, "client-error-uri-scheme-not-supported"},
      {0x040D, "client-error-charset-not-supported"},
      {0x040E, "client-error-conflicting-attributes"},
      {0x0500, "server-error-internal-error"},
      {0x0501, "server-error-operation-not-supported"},
      {0x0502, "server-error-service-unavailable"},
      {0x0503, "server-error-version-not-supported"},
      {0x0504, "server-error-device-error"},
      {0x0505, "server-error-temporary-error"},
      {0x0506, "server-error-not-accepting-jobs"},
      {0x0507, "server-error-busy"},
  };
  for (const auto& k : known)
    if (k.code == status) return k.text;
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(status));
  return text;
}

bool ask(std::uint16_t operation, const std::string& printer_uri, const std::vector<std::string>& requested,
         answer& out, std::string& error) {
  std::string body;
  if (!exchange(scheduler(), encode_request(operation, printer_uri, requested), body, error)) return false;
  if (!decode_answer(body, out)) {
    error = "the scheduler's answer is no IPP message";
    return false;
  }
  return true;
}

}  // namespace olvane::cups
