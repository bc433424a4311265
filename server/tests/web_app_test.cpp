// The web application: its content types and browser rule as tables, the handler on the
// built-in archive and on a document root (direct calls, with a request as the HTTP server
// hands it over), and curl on the front door's port in clear text and over TLS.

#include "web/web_app.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "front_door.h"
#include "web_support.h"
#include "kavrone/http_server.h"
#include "kavrone/tls.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace server::web {
namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

// Tables drive the tests of the pure functions. The handler tests build a message with request(),
// pass it through handle(), which records what the callback receives, and compare the result with
// a row. Most expected bodies are read from the folder in `pages` at run time, so a change to a
// page needs no change here unless a title that the curl rows look for changes. The curl test uses
// one front door for its whole suite; its bindings and port must be in place before the first
// request.
const std::string pages = SERVER_TEST_DIR "/../web";

using test::read_file;
using test::run;
using test::write_file;

// The length is passed along with the pointer, so a body with zero bytes in it, such as an image,
// is compared whole instead of ending at the first zero.
std::string body_of(const kavrone::http::message& m) {
  return std::string(reinterpret_cast<const char*>(m.body.data()), m.body.size());
}

// Only the text after the last dot counts: "/x.tar.gz.js" is looked up as "js". In
// "/docs.old/readme" that text is "old/readme" and in "/a.html/" it is "html/"; neither is in the
// table, so there is no type.
TEST(WebContentTypes, FollowTheExtensionAfterTheLastDot) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/a.html", "text/html; charset=UTF-8"}, {"/a.txt", "text/plain"},
      {"/a.xml", "text/xml"},                  {"/a.plist", "application/octet-stream"},
      {"/a.j", "text/javascript"},             {"/a.js", "application/javascript"},
      {"/a.css", "text/css"},                  {"/a.sj", "application/octet-stream"},
      {"/a.png", "image/png"},                 {"/a.jpg", "image/jpeg"},
      {"/a.jpeg", "image/jpeg"},               {"/a.gif", "image/gif"},
      {"/a.cib", "application/cib"},           {"/a.svg", "image/svg+xml"},
      {"/x.tar.gz.js", "application/javascript"},
  };
  // A missing type becomes "none", which no row expects, so an extension dropped from the table
  // fails with a readable difference.
  for (const auto& [path, type] : rows) EXPECT_EQ(content_type_for(path).value_or("none"), type) << path;
  // Case-sensitive, the last "." anywhere (a folder's too), and nothing without one.
  for (const char* path : {"/index.HTML", "/docs.old/readme", "/readme", "/a.", "/a.htm", "/a.html/"})
    EXPECT_FALSE(content_type_for(path).has_value()) << path;
}

// The line runs between Trident 6.9 and 7.0. A Trident token without a readable number
// ("Trident/", "Trident/..7") counts as old, while an agent with neither marker, the empty one
// included, passes. The row with "MSIE 11" and Trident/7.0 shows that MSIE alone does not condemn
// an agent.
TEST(WebBrowserRule, SendsOnlyOldInternetExplorerToTheNotice) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; AS; rv:11.0) like Gecko", true},
      {"Mozilla/5.0 (compatible, MSIE 11, Windows NT 6.3; Trident/7.0; rv:11.0) like Gecko", true},
      {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0)", false},
      {"Mozilla/1.22 (compatible; Trident/8.; Windows 3.1)", true},
      {"Mozilla/1.22 (compatible; Trident/6.9; Windows 3.1)", false},
      {"Mozilla/1.22 (compatible; Trident/; Windows 3.1)", false},
      {"Mozilla/1.22 (compatible; Trident", false},
      {"Mozilla/1.22 (compatible; Trident/..7)", false},
      {"Mozilla/1.22 (compatible; Trident/7.0.1)", true},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36", true},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 Version/17.1 Safari/605.1.15", true},
      {"", true},
      {"msie 6.0", true},  // the search is case-sensitive
  };
  for (const auto& [agent, compatible] : rows) EXPECT_EQ(is_browser_compatible(agent), compatible) << agent;
}

// Only a path equal to its base gets the default document, and base "/" does not double the slash.
// "/console/" differs from base "/console" by one character and stays as it is, which is why the
// handler tests expect 404 for it.
TEST(WebFilePath, MapsTheBaseToItsDefaultDocument) {
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"/", "/", "/index.html"},           {"/console", "/console", "/console/index.html"},
      {"/console", "/console/", "/console/"}, {"/", "/app.js", "/app.js"},
      {"/status", "/status", "/status/index.html"}, {"/", "/console", "/console"},
  };
  for (const auto& [base, path, file] : rows) EXPECT_EQ(application::file_path(base, path), file) << base << path;
}

// The archive holds the folder's pages byte for byte, the five entries every build needs,
// and no file whose path another GET binding would claim (patterns match anywhere in a path).
TEST(WebArchive, HoldsTheOwnPagesAndNoBoundPath) {
  const auto bytes = embedded_archive();
  auto archive = kavrone::zip::create(bytes.data(), bytes.size());
  for (const char* required : {"/index.html", "/incompatible_browser.html", "/console/index.html",
                               "/status/index.html", "/admin/index.html"}) {
    std::uint32_t index = 0;
    EXPECT_TRUE(archive->find(required, index)) << required;
  }
  // The loop below searches for these at every position, not just at the start: a page saved as
  // "/docs/jobs.html" would fail because it holds "/jobs". A new GET binding elsewhere in the
  // server belongs in this list too.
  const std::vector<std::string> bound = {"/jsonrpc", "/msgpackrpc", "/ping",  "/four11",   "/configurations",
                                          "/rules",   "/services",   "/users", "/hosts",    "/subnets",
                                          "/jobs",    "/tags",       "/mothership", "/rpcbridge", "/conductor",
                                          "/notify",  "/daemon"};
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(pages)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Archive entries are looked up with a leading slash and forward slashes, so the path relative
    // to the folder is put into that form first.
    const std::string path = "/" + std::filesystem::relative(entry.path(), pages).generic_string();
    for (const auto& b : bound) EXPECT_EQ(path.find(b), std::string::npos) << path << " holds " << b;
    std::uint32_t index = 0;
    // Fatal on purpose: without an entry, `index` would still be 0 and the extraction below would
    // compare some other file.
    ASSERT_TRUE(archive->find(path, index)) << path;
    std::string content;
    // The content may arrive in several pieces; they are appended in the order of the calls, and
    // the whole is compared afterwards.
    ASSERT_TRUE(archive->extract(index, [&](const std::uint8_t* b, std::size_t n) {
      content.append(reinterpret_cast<const char*>(b), n);
    }));
    EXPECT_EQ(content, read_file(entry.path())) << path;
  }
  // An empty folder would let the loop end without a single check; this floor makes that a
  // failure. It has to be lowered if pages are removed below seven.
  EXPECT_GE(files, 7u);
}

// A request as the HTTP server hands it over, from `peer`; with the Host "localhost:9629"
// unless the headers name one.
kavrone::http::message request(const std::string& target, const char* peer, std::vector<std::pair<std::string, std::string>> headers = {}) {
  kavrone::http::message m;
  m.kind = kavrone::http::message::request_kind;
  m.method = kavrone::http::method_t::get;
  m.uri = kavrone::uri(target);
  // The address given here is what the handler takes for the client's, and so decides between an
  // answer and a redirect to https. The port plays no part in the expectations.
  m.set_peer(kavrone::ip::endpoint(kavrone::ip::address(peer), 40000));
  for (const auto& [name, value] : headers) m.add_header(name, value);
  // A row with an empty Host still counts as having one, so the empty value reaches the handler.
  // The lookup has to ignore case as well: the row that writes "host" expects its own value in
  // Location, not the default.
  if (m.headers.count("Host") == 0) m.add_header("Host", "localhost:9629");
  return m;
}

// The defaults are the failing values: a handler that never calls back leaves `calls` at 0 and
// `close` at true, and the checks for one call and an open connection both fail.
struct answer {
  kavrone::http::message response;
  int calls = 0;
  bool close = true;
};

// By reference: a message's copy leaves its URI behind.
answer handle(const application& app, const std::string& base, kavrone::http::message&& m) {
  answer a;
  // The lambda holds a reference to the local `a`, so the handler has to answer before it returns.
  // An answer given later would be missing from the result and would write to a variable that is
  // gone.
  app.handle(base, m, [&a](kavrone::http::message& response, bool close) {
    a.response = response;
    // Status and body are set explicitly, so the checks do not depend on which fields the
    // assignment of a message carries over.
    a.response.status = response.status;
    a.response.body = response.body;
    // A file sent from disk: its bytes as a connection sends them.
    if (auto* from_file = dynamic_cast<kavrone::http::file_response*>(&response)) {
      // The cast above is made on the handler's own object, because `a.response` is a plain
      // message and has lost the derived type. The stream may hold bytes back, hence the flush
      // before the body is read.
      kavrone::http::ostream os(a.response.body);
      from_file->write_body(os, nullptr);
      os.flush();
    }
    // Counted rather than flagged, so that a second answer to the same request shows up as well.
    ++a.calls;
    a.close = close;
  });
  return a;
}

// Trident/6.0 lies below the limit of 7, so this agent gets the notice in place of a page, yet
// still receives scripts such as /app.js.
constexpr const char* ie10 = "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0)";

TEST(WebHandler, ServesTheArchiveToLoopbackAndRedirectsOthers) {
  const auto bytes = embedded_archive();
  // An archive and an empty root select the archive; the document root tests pass a null archive
  // and a folder instead.
  const application app(kavrone::zip::create(bytes.data(), bytes.size()), "");
  struct row {
    std::string base, target;
    const char* peer;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string file;  // under server/web; empty: no body
    std::string type;  // Content-Type
    std::string location;
  };
  const std::vector<row> rows = {
      {"/", "/", "127.0.0.1", {}, 200, "index.html", "text/html; charset=UTF-8", ""},
      {"/", "/index.html", "::1", {}, 200, "index.html", "text/html; charset=UTF-8", ""},
      {"/console", "/console", "127.0.0.1", {}, 200, "console/index.html", "text/html; charset=UTF-8", ""},
      {"/console", "/console/", "127.0.0.1", {}, 404, "", "text/plain", ""},
      {"/status", "/status", "127.0.0.1", {}, 200, "status/index.html", "text/html; charset=UTF-8", ""},
      {"/", "/admin", "127.0.0.1", {}, 404, "", "text/plain", ""},
      {"/", "/app.js", "127.0.0.1", {{"User-Agent", ie10}}, 200, "app.js", "application/javascript", ""},
      {"/", "/", "127.0.0.1", {{"User-Agent", ie10}}, 200, "incompatible_browser.html", "text/html; charset=UTF-8", ""},
      {"/", "/nothing.css", "127.0.0.1", {}, 404, "", "text/css", ""},
      // Anything but 127.0.0.1 and ::1 in clear text is sent to https.
      {"/", "/index.html", "192.168.1.20", {{"Host", "192.168.1.20"}}, 301, "", "", "https://192.168.1.20/index.html"},
      {"/", "/", "192.168.1.20", {{"Host", "192.168.1.10"}}, 301, "", "", "https://192.168.1.10"},
      {"/", "/app.js?x=1&y=2", "127.0.0.2", {{"host", "example.test:8443"}}, 301, "", "", "https://example.test:8443/app.js?x=1&y=2"},
      {"/", "/", "10.0.0.1", {{"Host", "[fe80::1]:9629"}}, 301, "", "", "https://[fe80::1]:9629"},
  };
  for (const auto& r : rows) {
    const answer a = handle(app, r.base, request(r.target, r.peer, r.headers));
    const std::string what = r.base + " " + r.target + " from " + r.peer;
    EXPECT_EQ(a.calls, 1) << what;
    // The connection stays open after every one of these answers, 404 and 301 included, so a
    // client can send its next request on it.
    EXPECT_FALSE(a.close) << what;
    EXPECT_EQ(static_cast<int>(a.response.status), r.status) << what;
    const std::string body = body_of(a.response);
    // Compared with the bytes really collected. On a kept connection a wrong length would make the
    // client misread where the next response begins; an empty body needs an explicit "0".
    EXPECT_EQ(a.response.header("Content-Length"), std::to_string(body.size())) << what;
    // A redirect carries only Location and a length, as far as the table goes; the checks on type,
    // origin and keep-alive below apply to the other answers.
    if (r.status == 301) {
      EXPECT_EQ(a.response.header("Location"), r.location) << what;
      EXPECT_TRUE(body.empty()) << what;
      continue;
    }
    EXPECT_EQ(a.response.content_type, r.type) << what;
    EXPECT_EQ(a.response.header("Access-Control-Allow-Origin"), "*") << what;
    EXPECT_EQ(a.response.header("Connection"), "keep-alive") << what;
    EXPECT_TRUE(a.response.keep_alive) << what;
    EXPECT_EQ(body, r.file.empty() ? std::string() : read_file(pages + "/" + r.file)) << what;
  }

  // No archive at all: every served path is 404.
  const answer none = handle(application(nullptr, ""), "/", request("/", "127.0.0.1"));
  EXPECT_EQ(static_cast<int>(none.response.status), 404);
}

// A page that DNS rebinding made same-origin with the role asks under its own name: the
// administration pages answer only to this machine's names, the rest of the application to
// any; from the archive and from a document root, however the path is spelled.
TEST(WebHandler, KeepsTheAdministrationPagesToTheMachinesOwnNames) {
  const auto bytes = embedded_archive();
  const application archive(kavrone::zip::create(bytes.data(), bytes.size()), "");
  // The same pages served from disk, so that the rows can compare both sources. Spellings such as
  // "//console" are tried on the folder, where the file system would resolve them to the real
  // page.
  const application folder(nullptr, pages);
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if a
  // long name is cut off without a terminator.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  struct row {
    const application* app;
    std::string base, target, host;
    int status;
    std::string file;
  };
  // The refused names include some that merely begin with a valid one, such as
  // "127.0.0.1.evil.example" and "localhost.evil", so a comparison by prefix would fail here. An
  // empty Host is refused for /status/index.html but accepted for the notice page, which is not an
  // administration page.
  const std::vector<row> rows = {
      {&archive, "/console", "/console", "evil.example:9629", 403, ""},
      {&archive, "/status", "/status", "127.0.0.1.evil.example:9629", 403, ""},
      {&archive, "/", "/console/index.html", "evil.example", 403, ""},
      {&archive, "/", "/status/index.html", "", 403, ""},
      {&archive, "/", "/admin/index.html", "localhost.evil", 403, ""},
      {&archive, "/", "/", "evil.example:9629", 200, "index.html"},
      {&archive, "/", "/app.js", "evil.example:9629", 200, "app.js"},
      {&archive, "/", "/incompatible_browser.html", "", 200, "incompatible_browser.html"},
      {&archive, "/console", "/console", "LOCALHOST.:9629", 200, "console/index.html"},
      {&archive, "/status", "/status", "[::1]:9629", 200, "status/index.html"},
      {&archive, "/console", "/console", std::string(name) + ":9629", 200, "console/index.html"},
      {&folder, "/console", "/console", "evil.example:9629", 403, ""},
      {&folder, "/", "//console/index.html", "evil.example:9629", 403, ""},
      {&folder, "/", "/x/../console/index.html", "evil.example:9629", 403, ""},
      {&folder, "/", "/./status/index.html", "evil.example:9629", 403, ""},
      {&folder, "/", "//console/./index.html", "127.0.0.1:9629", 200, "console/index.html"},
      {&folder, "/", "/style.css", "evil.example:9629", 200, "style.css"},
  };
  for (const auto& r : rows) {
    kavrone::http::message m = request(r.target, "127.0.0.1", {{"Host", r.host}});
    // The path is set again exactly as written. A URI parser may read "//console/index.html" as a
    // host named "console", or fold away "/x/..", and the check would then not see the spelling
    // under test.
    m.uri.path = r.target;
    const answer a = handle(*r.app, r.base, std::move(m));
    const std::string what = r.target + " for " + r.host + (r.app == &folder ? " from the folder" : "");
    EXPECT_EQ(a.calls, 1) << what;
    EXPECT_EQ(static_cast<int>(a.response.status), r.status) << what;
    // A refusal has an empty body: nothing of the page goes out along with the 403.
    EXPECT_EQ(body_of(a.response), r.file.empty() ? std::string() : read_file(pages + "/" + r.file)) << what;
    EXPECT_EQ(a.response.header("Content-Length"), std::to_string(a.response.body.size())) << what;
  }
  // Another machine in clear text is still sent to https first, whatever it names.
  const answer away = handle(archive, "/console", request("/console", "192.168.1.20", {{"Host", "evil.example"}}));
  EXPECT_EQ(static_cast<int>(away.response.status), 301);
}

// Host values that are not host[:port] never reach Location: the own address takes their place.
TEST(WebRedirect, NeverCopiesAMalformedHost) {
  // Stands for the server's end of the connection. Its port has to reappear in Location, since the
  // fallback must lead back to the port the client reached.
  const kavrone::ip::endpoint reached(kavrone::ip::address("192.0.2.5"), 9629);
  // One value for each way to miss the form: a path, user information, a space, a port above
  // 65535, a port that is no number, an open bracket, a port without a host, and nothing at all.
  for (const char* host : {"evil.test/path", "user@evil.test", "evil test", "evil.test:99999", "evil.test:x", "[::1",
                           ":80", ""}) {
    kavrone::http::message in = request("/index.html", "192.0.2.9", {{"Host", host}});
    // Starts out as 200, so the 301 checked below can only have come from the redirect itself.
    kavrone::http::message out(in, kavrone::http::code_t::ok);
    redirect_to_https(in, out, in.uri, reached);
    const std::string location = out.header("Location");
    EXPECT_EQ(static_cast<int>(out.status), 301);
    EXPECT_TRUE(location.starts_with("https://")) << host << ": " << location;
    EXPECT_TRUE(location.ends_with(":9629/index.html")) << host << ": " << location;
    const std::string authority = location.substr(8, location.size() - 8 - std::string(":9629/index.html").size());
    EXPECT_FALSE(authority.empty()) << host;
    EXPECT_EQ(authority.find_first_of("/@ "), std::string::npos) << host << ": " << location;
    EXPECT_EQ(location.find("evil"), std::string::npos) << host << ": " << location;
  }
  // Reached on 443 itself, the port is https' default and not written.
  kavrone::http::message in = request("/", "192.0.2.9", {{"Host", ""}});
  kavrone::http::message out(in, kavrone::http::code_t::ok);
  redirect_to_https(in, out, in.uri, kavrone::ip::endpoint(kavrone::ip::address("192.0.2.5"), 443));
  EXPECT_EQ(out.header("Location").find(":443"), std::string::npos) << out.header("Location");
}

// A document root serves the same paths from a folder, and nothing outside it.
TEST(WebHandler, ServesADocumentRootAndNothingBesideIt) {
  // The served root is a subfolder, so that "/../secret" names a file that exists. A 404 then
  // shows that the path was refused, not that there was nothing to find.
  temp_dir top("olvane-web-");
  const std::string root = top.path() + "/root";
  std::filesystem::create_directories(root + "/console");
  std::filesystem::create_directories(root + "/docs.old");
  write_file(root + "/index.html", "<p>root index</p>");
  // Differs from index.html only in case, so the test needs a case-sensitive file system;
  // elsewhere this write would replace the root index.
  write_file(root + "/index.HTML", "upper");
  write_file(root + "/console/index.html", "<p>console</p>");
  write_file(root + "/docs.old/readme", "read me");
  write_file(top.path() + "/secret", "the secret");
  // A relative target is resolved from the folder of the link, so "../secret" leads to the file
  // beside the root. The next link reaches the same file by its absolute path.
  std::filesystem::create_symlink("../secret", root + "/out");
  std::filesystem::create_symlink(top.path() + "/secret", root + "/absolute");
  std::string big(100'000, 'x');
  // The letters repeat every 26 bytes, and no power of two is a multiple of 26, so neighbouring
  // blocks begin with different letters: with blocks of 4096 the second starts at 'o'. Lost or
  // swapped blocks therefore change the body.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  write_file(root + "/big.txt", big);
  const application app(nullptr, root);

  struct row {
    std::string base, target;
    int status;
    std::string body, type;
  };
  // Targets are unescaped before the call, so "%2e%2e" arrives as "..". In "/index.html%00.js" the
  // zero byte lands inside the path: the type still follows the last dot, but a file call taking a
  // C string would stop at "/index.html", which exists. The row expects 404 and not that page.
  const std::vector<row> rows = {
      {"/", "/", 200, "<p>root index</p>", "text/html; charset=UTF-8"},
      {"/console", "/console", 200, "<p>console</p>", "text/html; charset=UTF-8"},
      {"/console", "/console/", 404, "", "text/plain"},
      {"/", "/index.HTML", 200, "upper", "text/plain"},  // no Content-Type from the table
      {"/", "/docs.old/readme", 200, "read me", "text/plain"},
      {"/", "/big.txt", 200, big, "text/plain"},  // sent from the file, in more than one block
      {"/", "/../secret", 404, "", "text/plain"},
      {"/", "/console/../../secret", 404, "", "text/plain"},
      {"/", "/%2e%2e/secret", 404, "", "text/plain"},
      {"/", "/out", 404, "", "text/plain"},
      {"/", "/absolute", 404, "", "text/plain"},
      {"/", "/index.html%00.js", 404, "", "application/javascript"},
  };
  for (const auto& r : rows) {
    kavrone::http::message m = request(r.target, "127.0.0.1");
    // The server hands the path over as the client wrote it, ".." included.
    m.uri.path = kavrone::uri::unescape(r.target);
    const answer a = handle(app, r.base, std::move(m));
    EXPECT_EQ(static_cast<int>(a.response.status), r.status) << r.target;
    // Compared as a plain condition, with only the first 80 characters printed, because a mismatch
    // in the 100,000-byte row would otherwise flood the log.
    EXPECT_TRUE(body_of(a.response) == r.body) << r.target << ": " << body_of(a.response).substr(0, 80);
    EXPECT_EQ(a.response.content_type, r.type) << r.target;
    EXPECT_EQ(a.response.header("Content-Length"), std::to_string(r.body.size())) << r.target;
  }
}

// Under a document root only regular files are served. A FIFO without a writer would hold the
// run loop in its open, a device such as /dev/zero would never end, a socket is no file: each
// is 404 at once, named directly or through a link beneath the root.
TEST(WebHandler, ServesOnlyRegularFilesFromTheDocumentRoot) {
  temp_dir top("olvane-web-special-");
  const std::string root = top.path() + "/root";
  std::filesystem::create_directories(root + "/folder.js");
  write_file(root + "/app.js", "regular");
  // A link as such is no reason to refuse: this one ends at a regular file beneath the root and is
  // expected to be served.
  std::filesystem::create_symlink("app.js", root + "/to-app.js");
  ASSERT_EQ(::mkfifo((root + "/fifo.js").c_str(), 0600), 0);
  std::filesystem::create_symlink("fifo.js", root + "/to-fifo.js");
  std::filesystem::create_symlink("/dev/zero", root + "/zero.js");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = root + "/socket.js";
  // Strictly less, so at least one byte of the zeroed sun_path remains after the copy and ends the
  // name.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding is what creates the socket's node in the folder; until then there would be nothing to
  // request under that name.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Every name ends in .js, so each refusal is expected with the same type. The device node is
  // added only if it could really be created; otherwise its 404 would merely mean that the file is
  // absent.
  std::vector<std::string> refused = {"/fifo.js", "/to-fifo.js", "/zero.js", "/socket.js", "/folder.js"};
  // A device node of the zero device needs root (CI runs as root).
  if (::geteuid() == 0 && ::mknod((root + "/zero-device.js").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0)
    refused.push_back("/zero-device.js");
  const application app(nullptr, root);
  for (const std::string& target : refused) {
    const answer a = handle(app, "/", request(target, "127.0.0.1"));
    EXPECT_EQ(a.calls, 1) << target;
    EXPECT_EQ(static_cast<int>(a.response.status), 404) << target;
    EXPECT_EQ(a.response.header("Content-Length"), "0") << target;
    EXPECT_EQ(a.response.content_type, "application/javascript") << target;
  }
  // The counterpart to the refusals: a handler that answered 404 to everything would pass the loop
  // above but fail here.
  for (const char* target : {"/app.js", "/to-app.js"}) {
    const answer a = handle(app, "/", request(target, "127.0.0.1"));
    EXPECT_EQ(static_cast<int>(a.response.status), 200) << target;
    EXPECT_EQ(body_of(a.response), "regular") << target;
  }
  ::close(listener);
}

// ---- curl on the front door's port ---------------------------------------------------------

class WebOnFrontDoor : public ::testing::Test {
protected:
  // Runs once before the suite's first test. The bootstrap and the application both answer on
  // /status, and the Content-Type of the request decides between them, so both have to be bound
  // for the curl rows. The fixed type of 1 is what the JSON row looks for as "type":1.
  static void SetUpTestSuite() {
    door = std::make_unique<test::loopback_front_door>();
    front::daemon_view view;
    view.type = [] { return 1; };
    view.ready = [] { return false; };
    view.status = [] {
      kavrone::any binder = kavrone::any::object();
      return front::status_document({}, binder, 1);
    };
    view.site_identity = [] { return kavrone::any::object(); };
    front::bind_bootstrap(view);
    const auto bytes = embedded_archive();
    bind_application(std::make_shared<application>(kavrone::zip::create(bytes.data(), bytes.size()), ""), false);
    port = door->port();
  }
  // Takes the door down when the suite ends instead of leaving it to the destruction of static
  // objects at program exit.
  static void TearDownTestSuite() { door.reset(); }
  static inline std::unique_ptr<test::loopback_front_door> door;
  static inline std::string port;
};

TEST_F(WebOnFrontDoor, AnswersCurlInClearAndOverTls) {
  temp_dir out("olvane-web-out-");
  // The body goes to a file while "-D -" prints the headers, so the page can be compared byte for
  // byte without separating it from the header text.
  const std::string file = out.path() + "/body";
  // "/" over TLS from a peer that plain HTTP would redirect: the archive's bytes and headers.
  const std::string tls = run({"/usr/bin/curl", "-sk", "-D", "-", "-o", file, "--interface", "127.0.0.2",
                               "https://127.0.0.1:" + port + "/"});
  EXPECT_NE(tls.find("HTTP/1.1 200"), std::string::npos) << tls;
  EXPECT_NE(tls.find("Content-Type: text/html; charset=UTF-8"), std::string::npos) << tls;
  EXPECT_NE(tls.find("Access-Control-Allow-Origin: *"), std::string::npos) << tls;
  EXPECT_NE(tls.find("Connection: keep-alive"), std::string::npos) << tls;
  const std::string index = read_file(pages + "/index.html");
  EXPECT_NE(tls.find("Content-Length: " + std::to_string(index.size())), std::string::npos) << tls;
  EXPECT_EQ(read_file(file), index);

  struct row {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const std::string plain = "http://127.0.0.1:" + port;
  // "-H Host:" with nothing after the colon makes curl leave the header out, and "-0" selects
  // HTTP/1.0; the two together reach the redirect, while HTTP/1.1 without Host ends in 400. In
  // that redirect the scheme and the port with the path are searched separately, because the
  // address between them depends on the machine.
  const std::vector<row> rows = {
      {{"-i", plain + "/console"}, {"HTTP/1.1 200", "<title>Olvane console</title>"}},
      {{"-i", plain + "/console/"}, {"HTTP/1.1 404", "Content-Length: 0"}},
      {{"-i", "-H", "Content-Type: text/html", plain + "/status"}, {"HTTP/1.1 200", "<title>Olvane status</title>"}},
      {{"-i", "-H", "Content-Type: application/json", plain + "/status"}, {"application/json", "\"type\":1"}},
      // Under a name that is not this machine's, the administration pages are refused and the
      // landing page is not.
      {{"-i", "-H", "Host: evil.example:" + port, plain + "/console"}, {"HTTP/1.1 403", "Content-Length: 0"}},
      {{"-i", "-H", "Host: rebind.test", "-H", "Content-Type: text/html", plain + "/status"}, {"HTTP/1.1 403"}},
      {{"-i", "-H", "Host: evil.example:" + port, plain + "/"}, {"HTTP/1.1 200", "<title>Olvane</title>"}},
      {{"-i", "-H", "Host: LocalHost:" + port, plain + "/console"}, {"HTTP/1.1 200", "<title>Olvane console</title>"}},
      {{"-i", plain + "/admin"}, {"HTTP/1.1 404"}},
      {{"-i", "--interface", "127.0.0.2", plain + "/index.html?a=1"},
       {"HTTP/1.1 301", "Location: https://127.0.0.1:" + port + "/index.html?a=1"}},
      {{"-i", "--interface", "127.0.0.2", "-H", "host: printers.example:" + port, plain + "/console"},
       {"HTTP/1.1 301", "Location: https://printers.example:" + port + "/console"}},
      // HTTP/1.0 may come without Host: the role's own address and the port reached.
      {{"-i", "-0", "-H", "Host:", "--interface", "127.0.0.2", plain + "/app.js"},
       {"HTTP/1.1 301", "Location: https://", ":" + port + "/app.js"}},
      // HTTP/1.1 without Host, or with one that is not host[:port], is refused by the front door.
      {{"-i", "-H", "Host:", "--interface", "127.0.0.2", plain + "/app.js"}, {"HTTP/1.1 400"}},
      {{"-i", "-H", "Host: a b@c", "--interface", "127.0.0.2", plain + "/app.js"}, {"HTTP/1.1 400"}},
  };
  for (const auto& r : rows) {
    // The time limit turns a connection that never finishes into a failed row instead of a test
    // run that hangs.
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "--max-time", "20"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const std::string text = run(args);
    // Each row ends with its URL, which args.back() relies on to name the failing request. With
    // "-i" headers and body arrive in one text, so one search covers both.
    for (const auto& e : r.expected) EXPECT_NE(text.find(e), std::string::npos) << r.args.back() << ": " << e << "\n" << text;
  }
}

}  // namespace
}  // namespace server::web
