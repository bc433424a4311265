#pragma once
// The administration web application on the front door: the handler that serves its files
// from the archive built into the program (or from --document-root), the redirect of clear-
// text requests to https, the browser rule and the content types by extension.
//
// Everything here runs on the run-loop thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavrone/fs.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/ip.h"
#include "kavrone/uri.h"
#include "kavrone/zip.h"

namespace server::web {

// Turns `response` into a 301 to `target` with the scheme "https"; callers pass a copy of the
// request's URI (or one with a path and query of their own). The host is the request's Host
// header (any letter case), with its port; a Host that is not host[:port] is never copied into
// Location. Without a usable one (HTTP/1.0 may send none) it is the own host's first active
// IPv4 address, else the address the client reached, with the port the client reached: the
// role serves TLS on the same port, and https' default port would miss it. Sets "Location" and
// "Content-Length: 0".
void redirect_to_https(const kavrone::http::message& request, kavrone::http::message& response, kavrone::uri target);

// The same, with the endpoint the client reached given instead of read from the HTTP
// server's active connection (tests, and callers that have no active connection).
void redirect_to_https(const kavrone::http::message& request, kavrone::http::message& response, kavrone::uri target,
                       const kavrone::ip::endpoint& reached);

// The Content-Type of a file path by its extension (the text after the last "." anywhere in
// the path, compared exactly), or nothing when the path has no "." or the extension is not
// one of the application's 14.
std::optional<std::string_view> content_type_for(std::string_view file_path);

// Whether the browser of this User-Agent text can run the application: old Internet Explorer
// versions (MSIE other than 11, Trident before 7.0) get the notice page instead.
bool is_browser_compatible(std::string_view user_agent);

// The application's ZIP archive built into the program from server/web.
std::span<const std::uint8_t> embedded_archive();

// The default document, the notice page for old browsers and the pages every build holds.
inline constexpr std::string_view default_document = "/index.html";
inline constexpr std::string_view incompatible_page = "/incompatible_browser.html";

// Serves the application's files from an archive reader or, when `document_root` is not
// empty, from that folder instead; never anything outside it, nor anything in it but regular
// files.
class application {
public:
  application(std::shared_ptr<kavrone::zip> archive, std::string document_root);

  // Answers a GET bound under `base` ("/", "/console", "/status", "/admin"): a clear-text
  // request from anywhere but 127.0.0.1 or ::1 gets the redirect to https; an administration
  // page (is_administrative_path) asked for under a Host that does not name this machine gets
  // 403 with an empty body; otherwise the file (the base itself maps to its "index.html"), or
  // 404 with an empty body. Calls `reply` exactly once, keeping the connection.
  void handle(const std::string& base, kavrone::http::message& request,
              const kavrone::http::connection::reply_t& reply) const;

  // The file path a request path maps to under `base`.
  static std::string file_path(const std::string& base, const std::string& request_path);

  // Appends the file's bytes to `body`; false when there is no such file (under the document
  // root: no regular file beneath it).
  bool read(const std::string& file_path, kavrone::buffer& body) const;

  // Files under the document root from this size on are answered from the file as the client
  // takes them; smaller ones are read into the answer, which then leaves in one send.
  static constexpr std::uint64_t streamed_from = 64 * 1024;

  const std::string& document_root() const noexcept { return document_root_; }

private:
  // The regular file beneath the document root and its size at the open; null when there is none.
  kavrone::fs::stream_t open(const std::string& file_path, std::uint64_t& size) const;

  std::shared_ptr<kavrone::zip> archive_;
  std::string document_root_;
};

// Binds the application's GET rows on the HTTP server: "*" with base "/", "/status" for a
// Content-Type of "text/html", "/console" and, with `admin`, "/admin".
void bind_application(std::shared_ptr<const application> app, bool admin);

}  // namespace server::web
