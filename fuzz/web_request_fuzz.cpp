// Requests from outside (any path, Host and User-Agent) through a server-role HTTP connection
// to the web application's bindings, over a document root that has a secret file beside it and
// a link leading to it. The first byte chooses the piece size and whether the peer is this
// machine's loopback (served) or another machine (redirected).
//
// What must hold, whatever the bytes:
//   - no answer carries the secret file's content;
//   - every Location is "https://" followed by a host that holds no "/", "@" or blank, then
//     an optional port and the path.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "kavrone/buffer.h"
#include "kavrone/http_connection.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "web/web_app.h"

#include "capture_filter.h"
#include "fuzz_support.h"

namespace {

namespace http = kavrone::http;

const std::string secret = "SECRET-5d1e0c77-never-served";
bool from_loopback = false;

bool set_up() {
  kavrone::log::set_level(0);
  char top[] = "/tmp/web-request-fuzz-XXXXXX";
  require(::mkdtemp(top) != nullptr);
  const std::string root = std::string(top) + "/root";
  require(::mkdir(root.c_str(), 0700) == 0);
  require(::mkdir((root + "/console").c_str(), 0700) == 0);
  std::ofstream(root + "/index.html") << "<p>index</p>";
  std::ofstream(root + "/console/index.html") << "<p>console</p>";
  std::ofstream(root + "/app.js") << "let a = 1;";
  std::ofstream(std::string(top) + "/secret") << secret;
  require(::symlink("../secret", (root + "/link").c_str()) == 0);
  static const server::web::application app(nullptr, root);
  auto& s = http::server::instance();
  auto handler = [](std::string base) {
    return [base = std::move(base)](http::message& request, http::connection::reply_t reply) {
      // The connection has no socket: the peer is the one the input chose.
      request.set_peer(kavrone::ip::endpoint(kavrone::ip::address(from_loopback ? "127.0.0.1" : "192.0.2.44"), 50000));
      app.handle(base, request, reply);
      return 0;
    };
  };
  s.bind(http::method_t::get, "*", "*", handler("/"));
  s.bind(http::method_t::get, "/status", "text/html", handler("/status"));
  s.bind(http::method_t::get, "/console", "*", handler("/console"));
  s.bind(http::method_t::get, "/admin", "*", handler("/admin"));
  return true;
}

void check_locations(const std::string& out) {
  for (std::size_t at = out.find("\r\nLocation: "); at != std::string::npos; at = out.find("\r\nLocation: ", at + 1)) {
    const std::size_t start = at + 12;
    const std::size_t end = out.find("\r\n", start);
    require(end != std::string::npos);
    const std::string location = out.substr(start, end - start);
    require(location.rfind("https://", 0) == 0);
    std::string authority = location.substr(8);
    authority = authority.substr(0, authority.find('/'));
    // An IPv6 literal's brackets hold colons only; the rest is host and port.
    require(authority.find('@') == std::string::npos);
    require(authority.find_first_of(" \t") == std::string::npos);
    const std::size_t close = authority.find(']');
    const std::string host = authority.front() == '[' && close != std::string::npos ? authority.substr(1, close - 1)
                                                                                     : authority.substr(0, authority.rfind(':'));
    require(host.find_first_of("/@ \t") == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  (void)ready;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  from_loopback = (data[0] & 0x80) != 0;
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
  require(out.find(secret) == std::string::npos);
  check_locations(out);
  return 0;
}
