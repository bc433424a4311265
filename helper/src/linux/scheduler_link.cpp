/*
 * Sends IPP requests as HTTP POSTs over one kept socket and hands back the decoded answer.
 * exchange builds the request head and runs attempt, which connects through open if no descriptor
 * is held, sends head, request and document, then feeds what it reads to http_parser. The parser's
 * callbacks gather the answer in an http_answer, whose flags tell the read loop when to stop. The
 * descriptor outlives a call only if the answer was complete and allows keep-alive, so the next
 * exchange may start on a connection that has died meanwhile and repeat the request once.
 */
#include "scheduler_link.h"

#include <arpa/inet.h>
#include <http_parser.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace olvane::cups {

namespace {

// Far beyond the attributes of hundreds of queues; a larger answer is no answer of cupsd's.
constexpr std::size_t max_answer = 16 * 1024 * 1024;

// The time left is worked out anew on each turn, so interrupting signals cannot stretch the wait.
// Less than one whole millisecond left counts as expired. An error or hang-up on the socket also
// returns true, and the send or read that follows reports it.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline, std::string& error) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) {
      error = "the scheduler took no request in time";
      return false;
    }
    // MSG_NOSIGNAL turns a connection closed by the scheduler into an EPIPE error instead of a
    // SIGPIPE that could end the process. MSG_DONTWAIT keeps the waiting in wait_ready, where the
    // deadline applies.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      error = std::string("cannot send the request: ") + std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The document's first `length` bytes, from its start; sendfile where the kernel takes it.
bool send_document(int fd, int document, std::uint64_t length, std::chrono::steady_clock::time_point deadline,
                   std::string& error) {
  // sendfile advances this offset itself, while the pread branch has to add to it. Neither moves
  // the descriptor's own position, so the document can be sent again from its start.
  off_t offset = 0;
  bool copy = false;
  std::string buffer;
  while (static_cast<std::uint64_t>(offset) < length) {
    if (!wait_ready(fd, POLLOUT, deadline)) {
      error = "the scheduler took no document in time";
      return false;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, 1 << 20));
    ssize_t n;
    if (!copy) {
      n = ::sendfile(fd, document, &offset, want);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        // The refused call sent nothing and left offset alone, so copying goes on at the same
        // byte, and sendfile is not tried again for this document.
        copy = true;
        continue;
      }
    } else {
      buffer.resize(std::min<std::size_t>(want, 64 * 1024));
      n = ::pread(document, buffer.data(), buffer.size(), offset);
      if (n > 0) {
        if (!send_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)), deadline, error)) return false;
        offset += n;
      }
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error = std::string("cannot send the document: ") + std::strerror(errno);
      return false;
    }
    // Content-Length has already promised the missing bytes, so the request cannot be ended
    // properly and the caller drops the connection.
    if (n == 0) {
      error = "the document ended before its length";
      return false;
    }
  }
  return true;
}

// Shared by the parser callbacks and the read loop in attempt through parser.data.
struct http_answer {
  std::string body;
  bool complete = false;
  bool too_large = false;
  bool interim = false;
};

int on_headers(http_parser* parser) {
  // "100 Continue" and its kin come before the answer and have no body.
  static_cast<http_answer*>(parser->data)->interim = parser->status_code / 100 == 1;
  return 0;
}

// A nonzero return stops the parser with an error, so too_large is what tells this case from
// malformed HTTP.
int on_body(http_parser* parser, const char* at, std::size_t length) {
  auto* a = static_cast<http_answer*>(parser->data);
  if (a->body.size() + length > max_answer) {
    a->too_large = true;
    return 1;
  }
  a->body.append(at, length);
  return 0;
}

// Returning 0 after an interim answer lets the parser go on to the real one. Returning 1 stops it
// right at the end of the real answer.
int on_complete(http_parser* parser) {
  auto* a = static_cast<http_answer*>(parser->data);
  if (a->interim) return 0;
  a->complete = true;
  return 1;
}

// Percent-encodes what may not stand in a URI path as it is.
std::string path_encoded(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    // The percent sign is not in the list, so a path must come in unencoded: "a b" becomes
    // "a%20b", but "a%20b" would become "a%2520b".
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

bool is_local(const scheduler_address& where) {
  if (!where.socket.empty()) return true;
  if (where.host == "localhost" || where.host == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, where.host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, where.host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

link::link(scheduler_address where, std::chrono::milliseconds timeout) : where_(std::move(where)), timeout_(timeout) {}

link::~link() { close(); }

// Resetting to -1 makes a second call harmless and is how open and attempt know that there is no
// connection.
void link::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool link::open(std::string& error) {
  if (!where_.socket.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte of sun_path is needed for the terminating zero, which the memcpy below copies too.
    if (where_.socket.size() >= sizeof address.sun_path) {
      error = "socket path too long: " + where_.socket;
      return false;
    }
    std::memcpy(address.sun_path, where_.socket.c_str(), where_.socket.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    error = "cannot connect to " + where_.socket + ": " + std::strerror(errno);
    close();
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where_.port);
  if (const int status = ::getaddrinfo(where_.host.c_str(), port.c_str(), &hints, &found); status != 0) {
    error = "cannot resolve " + where_.host + ": " + ::gai_strerror(status);
    return false;
  }
  int why = ECONNREFUSED;
  // Addresses are tried in the resolver's order until one connects; close() puts fd_ back to -1,
  // which keeps the loop going.
  for (const addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
    fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ >= 0 && ::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
      why = errno;
      close();
    }
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) error = "cannot connect to " + where_.host + ":" + port + ": " + std::strerror(why);
  return fd_ >= 0;
}

bool link::exchange(const std::string& resource, const std::string& request, int document,
                    std::uint64_t document_length, result& out, std::string& error) {
  if (document < 0) document_length = 0;
  // The scheduler checks the Host field against its own names, and names its jobs' URIs by
  // it. A local socket is "localhost" with port 0, as libcups gives it: the job URIs then
  // carry no port (with none at all, they would carry the scheduler's first listening port).
  std::string host = where_.socket.empty() ? where_.host : std::string("localhost");
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 631
  // gives "[::1]:631".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  host += ":" + std::to_string(where_.socket.empty() ? where_.port : 0);
  const std::string head = "POST " + path_encoded(resource) + " HTTP/1.1\r\nHost: " + host +
                           "\r\nContent-Type: application/ipp\r\nContent-Length: " +
                           std::to_string(request.size() + document_length) + "\r\n\r\n";
  // Taken before attempt, which opens and closes fd_ itself.
  const bool reused = fd_ >= 0;
  bool nothing_came = false;
  if (attempt(head, request, document, document_length, out, error, nothing_came)) return true;
  // A kept connection the scheduler has since closed fails before any answer: once more on a
  // fresh one. A fresh one that fails is the answer.
  if (!reused || !nothing_came) return false;
  error.clear();
  return attempt(head, request, document, document_length, out, error, nothing_came);
}

bool link::attempt(const std::string& head, const std::string& request, int document, std::uint64_t document_length,
                   result& out, std::string& error, bool& nothing_came) {
  // Stays true when sending fails or the connection ends before the first byte of an answer. A
  // failed connect or a timeout while waiting for the answer clears it, so exchange does not post
  // the request a second time.
  nothing_came = true;
  if (fd_ < 0 && !open(error)) {
    nothing_came = false;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  if (!send_all(fd_, head + request, deadline, error) ||
      (document_length > 0 && !send_document(fd_, document, document_length, deadline, error))) {
    close();
    return false;
  }
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_headers_complete = on_headers;
  settings.on_body = on_body;
  settings.on_message_complete = on_complete;
  http_parser parser;
  http_parser_init(&parser, HTTP_RESPONSE);
  http_answer answer;
  parser.data = &answer;
  char chunk[16384];
  while (!answer.complete) {
    if (!wait_ready(fd_, POLLIN, deadline)) {
      error = "no answer from the scheduler within " + std::to_string(timeout_.count() / 1000) + " s";
      nothing_came = false;
      break;
    }
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error = std::string("cannot read the answer: ") + std::strerror(errno);
      break;
    }
    if (n > 0) nothing_came = false;
    // A read of nothing is the end, which completes an answer without a length.
    http_parser_execute(&parser, &settings, chunk, static_cast<std::size_t>(n));
    // Checked before the parser's error, because on_complete stops the parser through an error
    // code even on success.
    if (answer.complete) break;
    if (answer.too_large) {
      error = "the scheduler's answer is larger than " + std::to_string(max_answer) + " bytes";
      nothing_came = false;
      break;
    }
    // Without the test for 0, a closed connection would keep polling as readable and the loop
    // would spin until the deadline.
    if (HTTP_PARSER_ERRNO(&parser) != HPE_OK || n == 0) {
      error = n == 0 ? "the scheduler closed the connection before its answer ended"
                     : std::string("the scheduler's answer is no HTTP: ") +
                           http_errno_description(HTTP_PARSER_ERRNO(&parser));
      break;
    }
  }
  if (!answer.complete || !http_should_keep_alive(&parser)) close();
  if (!answer.complete) return false;
  // Clears what an earlier exchange left in `out`; with a status other than 200, ipp stays at its
  // defaults and the call still succeeds.
  out = result();
  out.http_status = parser.status_code;
  if (out.http_status == 200 && !decode_answer(answer.body, out.ipp)) {
    error = "the scheduler's answer is no IPP message";
    return false;
  }
  return true;
}

std::string own_user_name() {
  // Looked up on each call, so unlike the cached account name a change of CUPS_USER takes effect;
  // an empty value counts as unset.
  if (const char* named = std::getenv("CUPS_USER"); named && *named) return named;
  // Read once: a job's requests each name the user, and every look-up reads the accounts file.
  static const std::string own = [] {
    char buffer[4096];
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) return std::string(found->pw_name);
    return std::string("anonymous");
  }();
  return own;
}

std::string local_uri(const scheduler_address& where, const std::string& path) {
  return "ipp://localhost:" + std::to_string(where.port) + path_encoded(path);
}

}  // namespace olvane::cups
