// The web application's handler, the https redirect, the browser rule and the content types.

#include "web/web_app.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "kavrone/fs.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "libolvane/host.h"
#include "markers.h"
#include "web/host_check.h"

namespace server::web {

namespace {

using kavrone::http::code_t;

// A Host value split into the host as a URI stores it (an IPv6 literal without brackets) and
// its port (0 when none was given). Nothing for a value that is not host[:port].
std::optional<std::pair<std::string, std::int32_t>> split_host(std::string_view value) {
  if (value.empty() || !kavrone::http::valid_host(value)) return std::nullopt;
  std::string_view host = value;
  std::string_view port;
  if (value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  std::int32_t number = 0;
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) return std::nullopt;
  }
  return std::pair<std::string, std::int32_t>(std::string(host), number);
}

kavrone::ip::endpoint reached_endpoint() {
  const auto active = kavrone::http::server::instance().active_connection();
  if (!active) return {};
  return active->socket().name();
}

bool served_in_clear(const kavrone::ip::address& peer) { return peer.is_loopback(); }

// The stream's bytes from its position to its end, appended to `body`.
void append_all(kavrone::fs::stream_t stream, kavrone::buffer& body) {
  kavrone::fs::instance().read_all(std::move(stream),
                                   [&body](const std::uint8_t* bytes, std::size_t n) { body.append(bytes, n); });
}

bool connection_is_secure() {
  const auto active = kavrone::http::server::instance().active_connection();
  return active && active->is_secure();
}

}  // namespace

void redirect_to_https(const kavrone::http::message& request, kavrone::http::message& response, kavrone::uri target) {
  redirect_to_https(request, response, std::move(target), reached_endpoint());
}

void redirect_to_https(const kavrone::http::message& request, kavrone::http::message& response, kavrone::uri target,
                       const kavrone::ip::endpoint& reached) {
  target.scheme = "https";
  target.user.clear();
  target.password.clear();
  response.status = code_t::moved_permanently;
  if (auto host = split_host(request.header("Host"))) {
    target.host = std::move(host->first);
    target.port = host->second;
  } else {
    kavrone::ip::address own;
    olvane::host::with_local(
        [&own](const olvane::host& h) { own = h.some_active_address(kavrone::ip::address::type_t::v4); });
    if (own.is_unspecified()) own = reached.address;
    target.host = own.is_unspecified() ? std::string() : own.to_string();
    target.port = reached.port == 443 ? 0 : reached.port;
  }
  response.add_header("Location", target.to_string());
  response.add_header("Content-Length", "0");
}

std::optional<std::string_view> content_type_for(std::string_view file_path) {
  static const std::unordered_map<std::string_view, std::string_view> types = {
      {"html", "text/html; charset=UTF-8"},
      {"txt", "text/plain"},
      {"xml", "text/xml"},
      {"plist", "application/octet-stream"},
      {"j", "text/javascript"},
      {"js", "application/javascript"},
      {"css", "text/css"},
      {"sj", "application/octet-stream"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"cib", "application/cib"},
      {"svg", "image/svg+xml"},
  };
  const auto dot = file_path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto found = types.find(file_path.substr(dot + 1));
  if (found == types.end()) return std::nullopt;
  return found->second;
}

bool is_browser_compatible(std::string_view user_agent) {
  if (user_agent.find("MSIE") != std::string_view::npos) return user_agent.find("MSIE 11") != std::string_view::npos;
  const auto trident = user_agent.find("Trident");
  if (trident == std::string_view::npos) return true;
  const auto slash = user_agent.find('/', trident);
  if (slash == std::string_view::npos) return false;
  std::size_t end = slash + 1;
  while (end < user_agent.size() && ((user_agent[end] >= '0' && user_agent[end] <= '9') || user_agent[end] == '.'))
    ++end;
  const std::string run(user_agent.substr(slash + 1, end - slash - 1));
  if (run.empty()) return false;
  // strtod reads the longest leading part that forms a number ("8." is 8, "1.2.3" is 1.2).
  char* stop = nullptr;
  const double version = std::strtod(run.c_str(), &stop);
  if (stop == run.c_str()) return false;
  return version >= 7.0;
}

application::application(std::shared_ptr<kavrone::zip> archive, std::string document_root)
    : archive_(std::move(archive)), document_root_(std::move(document_root)) {}

std::string application::file_path(const std::string& base, const std::string& request_path) {
  if (request_path != base) return request_path;
  if (base == "/") return std::string(default_document);
  return base + std::string(default_document);
}

kavrone::fs::stream_t application::open(const std::string& path, std::uint64_t& size) const {
  // A name the system would cut at a zero byte could stand for another file than the one whose
  // extension chose the content type.
  if (path.find('\0') != std::string::npos) return nullptr;
  // The request path is outside input: it may only name something beneath the folder,
  // whatever its ".." segments or symbolic links say, and only a regular file there. A FIFO
  // would hold the run loop (every connection and the signals) until some writer came; a
  // device such as /dev/zero would never end.
  std::string_view relative = path;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (relative.empty()) return nullptr;
  auto stream = kavrone::fs::instance().open_file_beneath(kavrone::path(document_root_),
                                                          kavrone::path(std::string(relative)));
  if (!stream) return nullptr;
  const long end = std::fseek(stream.get(), 0, SEEK_END) == 0 ? std::ftell(stream.get()) : -1L;
  if (end < 0) return nullptr;
  std::rewind(stream.get());
  size = static_cast<std::uint64_t>(end);
  return stream;
}

bool application::read(const std::string& path, kavrone::buffer& body) const {
  if (path.find('\0') != std::string::npos) return false;
  if (!document_root_.empty()) {
    std::uint64_t size = 0;
    auto stream = open(path, size);
    if (!stream) return false;
    append_all(std::move(stream), body);
    return true;
  }
  std::uint32_t index = 0;
  if (!archive_ || !archive_->find(path, index)) return false;
  const std::uint64_t before = body.size();
  if (archive_->extract(index, [&body](const std::uint8_t* bytes, std::size_t size) { body.append(bytes, size); }))
    return true;
  // A damaged entry is not a file to serve half of.
  KLOG_ERROR("unable to extract %", path);
  body.size(before);
  return false;
}

void application::handle(const std::string& base, kavrone::http::message& request,
                         const kavrone::http::connection::reply_t& reply) const {
  kavrone::http::message response(request, code_t::ok);
  if (!served_in_clear(request.peer().address) && !connection_is_secure()) {
    redirect_to_https(request, response, request.uri);
    reply(response, false);
    return;
  }
  std::string path = file_path(base, request.uri.path);
  KLOG_CAT(markers::webserver, "GET %", path);
  if (is_administrative_path(path) && !host_names_this_machine(request.header("Host"))) {
    // Asked for under a name that is not this machine's: a page that DNS rebinding made
    // same-origin with the role must not read how the site is set up.
    KLOG_WARNING("refusing % to the host %", path, request.header("Host"));
    response.status = code_t::forbidden;
    response.add_header("Content-Length", "0");
    reply(response, false);
    return;
  }
  response.add_header("Access-Control-Allow-Origin", "*");
  response.add_header("Connection", "keep-alive");
  response.keep_alive = true;
  if (const auto type = content_type_for(path)) {
    response.add_header("Content-Type", std::string(*type));
    if (type->find("text/html") != std::string_view::npos && !is_browser_compatible(request.header("User-Agent")))
      path = std::string(incompatible_page);
  }
  if (!document_root_.empty()) {
    std::uint64_t size = 0;
    auto stream = open(path, size);
    if (stream && size >= streamed_from) {
      // Sent from the file as the client takes it: no copy of it in memory, whatever its size
      // and however many download it at once.
      kavrone::http::file_response streamed(request, code_t::ok);
      static_cast<kavrone::http::message&>(streamed) = response;
      streamed.set_file(std::move(stream), 0, size);
      streamed.add_header("Content-Length", std::to_string(size));
      reply(streamed, false);
      return;
    }
    if (stream) {
      append_all(std::move(stream), response.body);
    } else {
      response.status = code_t::not_found;
    }
  } else if (!read(path, response.body)) {
    response.status = code_t::not_found;
    response.body.size(0);
  }
  response.add_header("Content-Length", std::to_string(response.body.size()));
  reply(response, false);
}

void bind_application(std::shared_ptr<const application> app, bool admin) {
  auto& s = kavrone::http::server::instance();
  using kavrone::http::method_t;
  auto handler = [app](std::string base) {
    return [app, base = std::move(base)](kavrone::http::message& request, kavrone::http::connection::reply_t reply) {
      app->handle(base, request, reply);
      return 0;
    };
  };
  s.bind(method_t::get, "*", "*", handler("/"));
  s.bind(method_t::get, "/status", "text/html", handler("/status"));
  s.bind(method_t::get, "/console", "*", handler("/console"));
  if (admin) s.bind(method_t::get, "/admin", "*", handler("/admin"));
}

}  // namespace server::web
