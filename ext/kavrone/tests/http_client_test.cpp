// HTTP client requests against real servers on loopback: scripted origins on kavrone's own
// acceptor (plain and TLS), python's http.server, openssl s_server -www, and tinyproxy as
// the HTTP proxy (absolute form, CONNECT tunnels, Basic authentication).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/connection.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/proxy.h"
#include "kavrone/runloop.h"
#include "kavrone/tls.h"
#include "loop_support.h"
#include "peer_process.h"
#include "tcp_support.h"

namespace {

using namespace std::chrono_literals;
using kavrone::buffer;
using kavrone::error_t;
using kavrone::uri;
using kavrone::http::code_t;
using kavrone::http::message;
using kavrone::http::method_t;
using kavrone::test::loop;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;
namespace ip = kavrone::ip;

// Googletest runs this once around the whole program: SetUp before the first test, TearDown after
// the last. The TLS identity file is therefore placed in a temporary directory that stays in
// existence for every TLS origin the tests create.
class identity_environment : public ::testing::Environment {
public:
  void SetUp() override {
    dir_ = std::make_unique<temp_dir>();
    kavrone::tls::set_identity_file(dir_->path() + "/identity.pem");
  }
  void TearDown() override { dir_.reset(); }

private:
  std::unique_ptr<temp_dir> dir_;
};
// The registration has to happen before RUN_ALL_TESTS, which initialising a namespace-scope
// constant ensures. Googletest takes ownership of the environment and deletes it, so the pointer
// is never deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new identity_environment);

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so a char above 127 has to pass
  // through unsigned char where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Copies by size, not up to a terminator, so zero bytes in a body survive and comparisons see its
// full length.
std::string body_of(const message& m) {
  return std::string(reinterpret_cast<const char*>(m.body.data()), m.body.size());
}

// ---- Servers ------------------------------------------------------------------------------

// What an origin does with one request.
struct answer {
  std::string bytes;   // written as they are
  bool close = false;  // close the connection once they are out
  // Takes precedence over the other two fields: take_requests tests it first and then neither
  // sends bytes nor looks at close.
  bool silent = false; // write nothing, keep the connection open
};

// Content-Length is appended straight after extra_headers, so these must be empty or consist of
// whole lines that each end in CRLF. The length always comes from the body: "real" gives
// Content-Length: 4, which lets the client find the end without a close.
std::string response(const std::string& status_line, const std::string& extra_headers, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// An origin on kavrone's acceptor (optionally TLS): every complete request it reads is
// recorded and answered by the script.
class origin {
public:
  using script_t = std::function<answer(const std::string& request, std::size_t index)>;

  // The accept and receive handlers capture this, so an origin has to stay at its address for as
  // long as its sockets can call back. The tests keep each one as a local that outlives the
  // pumping of the loop.
  origin(script_t script, bool tls = false) : script_(std::move(script)) {
    listener_.on_accept = [this, tls](ip::tcp::socket& s) {
      // The filter goes on before the receive handler is set, so that take_requests works on
      // decrypted text and is the same for http and https. The server side asks for no
      // verification of the client.
      if (tls) s.push(kavrone::tls::filter::create(kavrone::tls::role_t::server, kavrone::tls::verify::none()));
      // One buffer per accepted socket, owned by that socket's handler. A request can arrive in
      // several reads, and its pieces must not mix with those of another connection.
      auto pending = std::make_shared<std::string>();
      s.set_recv_handler([this, &s, pending](error_t status, buffer& b) {
        // The end of the stream arrives here as a status other than ok, just like a real error, so
        // closes counts both. The timeout test relies on this to see that the client hung up.
        if (status != error_t::ok) {
          ++closes;
          s.close();
          return;
        }
        pending->append(reinterpret_cast<const char*>(b.data()), b.size());
        take_requests(s, *pending);
      });
    };
  }

  std::uint16_t port() const { return listener_.endpoint().port; }
  std::string base(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port());
  }
  std::size_t connections() const { return listener_.accepted.size(); }

  // In order of arrival over all connections of this origin. The index given to the script is a
  // position in this list, so it keeps counting when a client reconnects.
  std::vector<std::string> requests;
  int closes = 0;

private:
  // Takes every complete request out of pending and leaves an incomplete tail for the next read.
  // The loop matters when one read brings more than one request: with a single pass, the second
  // would wait for bytes that may never come.
  void take_requests(ip::tcp::socket& s, std::string& pending) {
    for (;;) {
      const std::size_t head_end = pending.find("\r\n\r\n");
      if (head_end == std::string::npos) return;
      std::size_t length = 0;
      // Header names are case-insensitive, so the search runs on a lowered copy. The request
      // itself is recorded unchanged, which lets tests check its exact spelling.
      const std::string head = lower(pending.substr(0, head_end));
      const std::size_t at = head.find("\r\ncontent-length:");
      // 17 is the length of the searched text: two for CRLF, fourteen for the name and one for the
      // colon. std::stoul skips the blank after the colon and stops at the end of the number.
      // Without the header the length stays 0.
      if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
      // The 4 covers the blank line's CRLFCRLF. For "GET / HTTP/1.1" without headers head_end is
      // 14, so 18 bytes make a complete request; a Content-Length of 5 would raise that to 23.
      if (pending.size() < head_end + 4 + length) return;
      const std::string request = pending.substr(0, head_end + 4 + length);
      pending.erase(0, request.size());
      // Recorded before the script runs, so the index is size() - 1 and starts at 0. Requests that
      // are answered with silence are counted too.
      requests.push_back(request);
      const answer a = script_(request, requests.size() - 1);
      if (a.silent) continue;
      // The close waits for the send to complete; closing right after the call could cut off bytes
      // that are still queued. The flag is copied because the answer is gone by the time the
      // completion runs.
      s.send(buffer(a.bytes), [&s, close = a.close](error_t) {
        if (close) s.close();
      });
    }
  }

  script_t script_;
  // Declared last and so destroyed first: the script and the counters that its callbacks use are
  // still there while the listener goes away.
  kavrone::test::listener listener_;
};

// Same answer to every request: "200 OK" with the request line as body.
answer echo_request_line(const std::string& request, std::size_t) {
  // The body shows the client's request line as the origin received it, so a test can tell from
  // the response alone which path arrived and whether it came in origin form or absolute form.
  return {response("200 OK", "", request.substr(0, request.find("\r\n")))};
}

// A program on a free loopback port, stopped (SIGTERM, then reaped) with its test.
class peer_server {
public:
  // The port is only used for probing; args must already tell the program to listen on the same
  // one. A failed spawn is reported as a test failure instead of leaving the constructor as an
  // exception.
  peer_server(std::vector<std::string> args, std::uint16_t port) : port_(port) {
    try {
      child_ = kavrone::test::spawn(std::move(args), false, true);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return;
    }
    // An interpreter can take many seconds to start on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!accepts() && !exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Probes once more because the loop also ends on exit of the child or at the deadline. Only
    // this last result decides, and the message tells a program that died from one that is merely
    // slow.
    EXPECT_TRUE(accepts()) << (exited() ? "the peer exited before listening" : "the peer did not start listening");
  }
  ~peer_server() {
    // kill() with 0 signals the caller's whole process group and with -1 every process it may
    // signal, so nothing but a real child's pid may get past this line.
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGTERM);
    ::close(child_.output);
    kavrone::test::wait_status(child_.pid);
  }
  // A copy would signal and reap the same child a second time.
  peer_server(const peer_server&) = delete;
  peer_server& operator=(const peer_server&) = delete;

  std::uint16_t port() const { return port_; }

  // Makes a real connection and drops it at once, so the program under probe sees a client that
  // sends nothing. Each call takes a new socket, since one whose connect failed cannot be portably
  // reused.
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  // Without reaping it, which the destructor does.
  bool exited() const {
    // With WNOHANG, waitid also returns 0 when the child is still running, and then si_pid stays
    // 0; hence the zeroed structure and the second condition. WNOWAIT leaves the child waitable
    // for the destructor.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child_.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  }

  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
  // closed before returning, so the port is not held for the caller. The result is 0 if either
  // call fails.
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
  }

private:
  std::uint16_t port_;
  kavrone::test::spawned child_;
};

// openssl s_server -www on a free loopback port, with a throw-away certificate.
class openssl_www {
public:
  openssl_www() {
    // Has to finish before the server starts, which loads both files. With -nodes the key is
    // written unencrypted, so s_server does not stop to ask for a passphrase.
    kavrone::test::run_peer({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             dir_.path() + "/k.pem", "-out", dir_.path() + "/c.pem", "-subj", "/CN=localhost", "-days",
                             "1"});
    const std::uint16_t port = peer_server::free_port();
    server_ = std::make_unique<peer_server>(
        std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                 dir_.path() + "/c.pem", "-key", dir_.path() + "/k.pem", "-www", "-quiet"},
        port);
  }
  std::uint16_t port() const { return server_->port(); }

private:
  // Declared before server_, so it is destroyed after it: the process has ended before its key and
  // certificate are removed.
  temp_dir dir_;
  std::unique_ptr<peer_server> server_;
};

// tinyproxy in the foreground with a configuration of the test's; `auth` = "user password"
// for Basic authentication. No ConnectPort line: CONNECT reaches any port.
class tinyproxy {
public:
  explicit tinyproxy(const std::string& auth = "") {
    const std::uint16_t port = peer_server::free_port();
    const std::string conf = dir_.path() + "/tinyproxy.conf";
    // The stream is a temporary that is flushed and closed at the end of this statement, so
    // tinyproxy finds the complete file when it starts. An empty auth leaves out the BasicAuth
    // line, and the proxy then asks nobody for credentials.
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "LogFile \"" << dir_.path() << "/tinyproxy.log\"\nLogLevel Info\n"
                        << (auth.empty() ? "" : "BasicAuth " + auth + "\n");
    server_ = std::make_unique<peer_server>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, port);
  }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

private:
  // As in openssl_www, the order of the members keeps the configuration and the log in place until
  // the process has been reaped.
  temp_dir dir_;
  std::unique_ptr<peer_server> server_;
};

// ---- Client side --------------------------------------------------------------------------

struct outcome {
  int calls = 0;
  // Starts as a failure, so a reply that never came cannot pass for a successful one.
  error_t status = error_t::internal_error;
  std::shared_ptr<message> response;
};

// The cast gives null when the factory builds something other than an HTTP connection, so callers
// check the result. Tests that need a proxy set it before they come here.
std::shared_ptr<kavrone::http::connection> client_for(const std::string& target) {
  return std::dynamic_pointer_cast<kavrone::http::connection>(kavrone::connection::factory::build(uri(target)));
}

std::shared_ptr<message> get(const std::string& target) { return std::make_shared<message>(method_t::get, uri(target)); }

// The outcome is captured by reference and must outlive the reply. The response is kept through
// its shared pointer, so its body can still be examined after the callback has returned.
kavrone::http::connection::client_reply_t recorder(outcome& o) {
  return [&o](error_t status, std::shared_ptr<message>& response) {
    ++o.calls;
    o.status = status;
    o.response = response;
  };
}

// Sends and waits for the reply; a few more turns then show that it came only once.
outcome fetch(kavrone::http::connection& c, std::shared_ptr<message> request) {
  outcome o;
  c.send_request(std::move(request), recorder(o));
  // EXPECT rather than ASSERT, because googletest's fatal assertions can only be used in functions
  // that return void.
  EXPECT_TRUE(pump_until([&] { return o.calls > 0; }));
  for (int i = 0; i < 5; ++i) loop().run(kavrone::runloop::nowait);
  EXPECT_EQ(o.calls, 1);
  return o;
}

outcome fetch(const std::string& target) {
  auto c = client_for(target);
  EXPECT_NE(c, nullptr);
  return fetch(*c, get(target));
}

// The proxy manager and the request timeout are shared by the whole process, so whatever one test
// sets would reach the next. Resetting before and after makes each test independent of the order
// in which they run.
class http_client : public ::testing::Test {
protected:
  void SetUp() override { reset_proxy(); }
  void TearDown() override {
    reset_proxy();
    kavrone::http::connection::set_request_timeout(saved_timeout_);
    // The test's local connections and servers are gone by now; one turn of the loop lets tasks
    // that they left behind run before the next test starts.
    loop().run(kavrone::runloop::nowait);
  }
  // Challenge handlers capture locals of the test that installs them, so dropping them matters as
  // much as clearing the proxy and the credentials. Tests that loop over variants call this
  // themselves, since SetUp runs only once for them.
  static void reset_proxy() {
    auto& pm = kavrone::proxy::manager::instance();
    pm.clear();
    pm.clear_credentials();
    pm.set_auth_challenge_handler(nullptr);
  }
  // Read when the fixture is constructed, before the test body can change the timeout, so TearDown
  // restores the earlier value.
  std::chrono::milliseconds saved_timeout_ = kavrone::http::connection::request_timeout();
};

// ---- Direct requests ----------------------------------------------------------------------

// Credentials in the proxy manager go nowhere when no HTTP proxy is in the way: not
// without a proxy, not through a SOCKS proxy that the loopback host bypasses.
TEST_F(http_client, plain_and_tls_requests_reach_the_origin_without_proxy_credentials) {
  struct variant {
    const char* proxy;
    bool tls;
  } variants[] = {{"", false}, {"", true}, {"socks://127.0.0.1:9", false}, {"socks://127.0.0.1:9", true}};
  for (const auto& v : variants) {
    SCOPED_TRACE(std::string(v.proxy) + (v.tls ? " https" : " http"));
    reset_proxy();
    if (*v.proxy) kavrone::proxy::manager::instance().set_proxy(uri(v.proxy));
    kavrone::proxy::manager::instance().set_credentials("alice", "s3cret");
    origin server(echo_request_line, v.tls);
    auto c = client_for(server.base(v.tls ? "https" : "http") + "/");
    ASSERT_NE(c, nullptr);
    // Both requests go over the same connection object, one after the other. That is what gives
    // the connection count below its meaning: a client that reconnected would leave 2.
    for (const std::string path : {"/a/b?x=1", "/second"}) {
      const outcome o = fetch(*c, get(server.base(v.tls ? "https" : "http") + path));
      EXPECT_EQ(o.status, error_t::ok);
      ASSERT_NE(o.response, nullptr);
      EXPECT_EQ(o.response->status, code_t::ok);
      EXPECT_EQ(body_of(*o.response), "GET " + path + " HTTP/1.1");
    }
    EXPECT_EQ(server.connections(), 1u) << "the second request reuses the kept-alive connection";
    ASSERT_EQ(server.requests.size(), 2u);
    for (const auto& r : server.requests) {
      EXPECT_FALSE(contains(lower(r), "proxy-authorization")) << r;
      EXPECT_FALSE(contains(lower(r), "proxy-connection")) << r;
    }
  }
}

TEST_F(http_client, python_http_server_serves_a_file) {
  temp_dir docs;
  // The temporary stream closes here, so the text is on disk before the server can be asked for
  // it.
  std::ofstream(docs.path() + "/hello.txt") << "hello from python";
  const std::uint16_t port = peer_server::free_port();
  peer_server py({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", docs.path(),
                  std::to_string(port)},
                 port);
  const outcome o = fetch("http://127.0.0.1:" + std::to_string(port) + "/hello.txt");
  EXPECT_EQ(o.status, error_t::ok);
  ASSERT_NE(o.response, nullptr);
  EXPECT_EQ(o.response->status, code_t::ok);
  EXPECT_EQ(body_of(*o.response), "hello from python");
}

// A response that only the close ends reaches the reply with eof and its whole body; one cut
// short by the close, with what was read.
TEST_F(http_client, close_before_or_as_the_end_of_the_response_gives_eof_and_what_was_read) {
  // The first response has no length, so the close is its proper end. The second promises 100
  // bytes and delivers 9. Both give eof, so the status alone does not tell a complete body from a
  // truncated one.
  struct variant {
    std::string bytes;
    std::string body;
  } variants[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of the body", "all of the body"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", "only part"},
  };
  for (const auto& v : variants) {
    origin server([&](const std::string&, std::size_t) { return answer{v.bytes, true}; });
    const outcome o = fetch(server.base() + "/");
    EXPECT_EQ(o.status, error_t::eof);
    ASSERT_NE(o.response, nullptr);
    EXPECT_EQ(o.response->status, code_t::ok);
    EXPECT_EQ(body_of(*o.response), v.body);
  }
}

TEST_F(http_client, openssl_s_server_page_arrives_whole) {
  openssl_www s_server;
  const std::uint16_t port = s_server.port();
  // s_server ends the page, which has no length, with a TLS close notification and waits
  // for ours: the end of the stream delimits the response, which reaches the reply with eof
  // and the whole page.
  const outcome o = fetch("https://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(o.status, error_t::eof);
  ASSERT_NE(o.response, nullptr);
  EXPECT_EQ(o.response->status, code_t::ok);
  const std::string body = body_of(*o.response);
  EXPECT_TRUE(contains(body, "s_server")) << body;
  // The closing tag stands at the end of the page, so finding it shows that the tail was not lost
  // to the close.
  EXPECT_TRUE(contains(body, "</HTML>")) << body;
}

TEST_F(http_client, connect_failure_gives_the_error_and_no_response) {
  // Nothing listens on the port once free_port has closed its socket, so the connection is
  // refused. For https this fails before any TLS handshake, and both schemes report the same
  // error.
  const std::uint16_t closed_port = peer_server::free_port();
  for (const char* scheme : {"http", "https"}) {
    const outcome o = fetch(std::string(scheme) + "://127.0.0.1:" + std::to_string(closed_port) + "/");
    EXPECT_EQ(o.status, error_t::network_error) << scheme;
    EXPECT_EQ(o.response, nullptr);
  }
}

TEST_F(http_client, silent_server_ends_the_request_at_the_time_out_and_the_connection_closes) {
  kavrone::http::connection::set_request_timeout(300ms);
  // The request is read and recorded but never answered, so only the client's own timer can end
  // it.
  origin server([](const std::string&, std::size_t) { return answer{"", false, true}; });
  auto c = client_for(server.base() + "/");
  const outcome o = fetch(*c, get(server.base() + "/"));
  EXPECT_EQ(o.status, error_t::timeout);
  EXPECT_FALSE(c->connected());
  // Client and origin run on the same loop, so the origin learns of the close only when the loop
  // is pumped further.
  EXPECT_TRUE(pump_until([&] { return server.closes == 1; })) << "the server sees the close";
}

// ---- Redirects ------------------------------------------------------------------------------

TEST_F(http_client, redirects) {
  // A relative Location is resolved against the request's path: "next" from /dir/start becomes
  // /dir/next. The limit is three followed redirects: /dir/start, /1, /2 and /3 make four
  // requests, and the fourth 301 is handed to the reply with its body instead of leading to /4.
  struct variant {
    const char* name;
    bool tls;
    std::vector<std::string> answers;  // by request index; "$" becomes another origin's base
    int requests;                      // that reach the origin
    code_t final_status;
    std::string final_body;
    std::string last_request_line;
    std::size_t other_requests = 0;  // that reach the other origin
  } variants[] = {
      {"relative location on the same host", false,
       {response("301 Moved Permanently", "Location: next\r\n", ""), response("200 OK", "", "landed")}, 2, code_t::ok,
       "landed", "GET /dir/next HTTP/1.1"},
      {"relative location over TLS (one TLS filter)", true,
       {response("302 Found", "Location: next?q=1\r\n", ""), response("200 OK", "", "landed")}, 2, code_t::ok,
       "landed", "GET /dir/next?q=1 HTTP/1.1"},
      {"a redirect's framed body is not taken for the next response", false,
       {response("302 Found", "Location: /final\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake"),
        response("200 OK", "", "real")},
       2, code_t::ok, "real", "GET /final HTTP/1.1"},
      {"the fourth redirect reaches the reply", false,
       {response("301 Moved Permanently", "Location: /1\r\n", ""),
        response("301 Moved Permanently", "Location: /2\r\n", ""),
        response("301 Moved Permanently", "Location: /3\r\n", ""),
        response("301 Moved Permanently", "Location: /4\r\n", "fourth")},
       4, code_t::moved_permanently, "fourth", "GET /3 HTTP/1.1"},
      {"no Location", false, {response("302 Found", "", "nowhere")}, 1, code_t::moved_temporarily, "nowhere",
       "GET /dir/start HTTP/1.1"},
      {"another host is followed there", false,
       {response("302 Found", "Location: $/elsewhere\r\n", "")}, 1, code_t::ok, "GET /elsewhere HTTP/1.1",
       "GET /dir/start HTTP/1.1", 1},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    // Declared before server, whose script asks it for its base address, so it outlives that
    // script. Its port is known only at run time, which is why the table holds "$" instead.
    origin other(echo_request_line);
    origin server(
        [&](const std::string&, std::size_t i) {
          // at() throws if the client sends more requests than the row has answers, so a redirect
          // followed once too often does not go unnoticed.
          std::string a = v.answers.at(i);
          const std::size_t dollar = a.find('$');
          if (dollar != std::string::npos) a.replace(dollar, 1, other.base());
          return answer{a};
        },
        v.tls);
    const std::string scheme = v.tls ? "https" : "http";
    auto c = client_for(server.base(scheme) + "/");
    auto request = get(server.base(scheme) + "/dir/start");
    const outcome o = fetch(*c, request);
    EXPECT_EQ(o.status, error_t::ok);
    ASSERT_NE(o.response, nullptr);
    EXPECT_EQ(o.response->status, v.final_status);
    EXPECT_EQ(body_of(*o.response), v.final_body);
    ASSERT_EQ(server.requests.size(), static_cast<std::size_t>(v.requests));
    EXPECT_EQ(server.requests.back().substr(0, server.requests.back().find("\r\n")), v.last_request_line);
    EXPECT_EQ(other.requests.size(), v.other_requests);
  }
}

// ---- Lifetime and overlapping requests -------------------------------------------------------

TEST_F(http_client, a_second_request_before_the_response_fails_the_first_with_conflict) {
  origin server([](const std::string& r, std::size_t i) {
    // The blank after the path ties the match to the end of the target in the request line.
    // Leaving this one request unanswered keeps it pending while the fourth is sent.
    return contains(r, "/third ") ? answer{"", false, true} : echo_request_line(r, i);
  });
  auto c = client_for(server.base() + "/");
  outcome first, second;
  c->send_request(get(server.base() + "/first"), recorder(first));
  c->send_request(get(server.base() + "/second"), recorder(second));
  // The loop has not run since the first send, so this reply can only have come from inside the
  // second send_request call.
  EXPECT_EQ(first.calls, 1) << "at once";
  EXPECT_EQ(first.status, error_t::conflict);
  EXPECT_EQ(first.response, nullptr);
  ASSERT_TRUE(pump_until([&] { return second.calls > 0; }));
  for (int i = 0; i < 5; ++i) loop().run(kavrone::runloop::nowait);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.status, error_t::ok);
  ASSERT_NE(second.response, nullptr);
  EXPECT_EQ(body_of(*second.response), "GET /second HTTP/1.1");

  // Once connected and waiting for the response, the same holds.
  outcome third, fourth;
  c->send_request(get(server.base() + "/third"), recorder(third));
  // Two stands for /second and /third; the count relies on /first never having reached the origin.
  // Waiting for it ensures that the third request is fully out before the fourth displaces it.
  ASSERT_TRUE(pump_until([&] { return server.requests.size() == 2; }));
  c->send_request(get(server.base() + "/fourth"), recorder(fourth));
  EXPECT_EQ(third.status, error_t::conflict);
  ASSERT_TRUE(pump_until([&] { return fourth.calls > 0; }));
  for (int i = 0; i < 5; ++i) loop().run(kavrone::runloop::nowait);
  EXPECT_EQ(third.calls, 1);
  ASSERT_NE(fourth.response, nullptr);
  EXPECT_EQ(body_of(*fourth.response), "GET /fourth HTTP/1.1");
}

// The reply holds the only reference to its connection: it lives until the task that
// releases the reply has run (ASan reports any use after that).
TEST_F(http_client, a_reply_holding_the_last_reference_keeps_its_connection_until_released) {
  for (const bool close_delimited : {false, true}) {
    origin server([&](const std::string& r, std::size_t i) {
      return close_delimited ? answer{"HTTP/1.1 200 OK\r\n\r\nbye", true} : echo_request_line(r, i);
    });
    auto c = client_for(server.base() + "/");
    std::weak_ptr<kavrone::http::connection> watch = c;
    int calls = 0;
    bool alive_inside = false;
    // The connection holds the reply and the reply holds the connection, a cycle that ends only
    // when the connection lets go of its reply. watch is a weak reference, so it does not prolong
    // the life it observes.
    c->send_request(get(server.base() + "/"), [keep = c, &calls, &alive_inside, watch](
                                                  error_t, std::shared_ptr<message>&) {
      ++calls;
      alive_inside = !watch.expired();
    });
    c.reset();
    // Waits for the destruction and not for the call: a connection that kept its reply after
    // calling it would never expire, and this would fail.
    ASSERT_TRUE(pump_until([&] { return watch.expired(); }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(alive_inside);
  }
}

// ---- Through tinyproxy ----------------------------------------------------------------------

TEST_F(http_client, through_tinyproxy_by_absolute_form_and_by_connect) {
  tinyproxy proxy;
  kavrone::proxy::manager::instance().set_proxy(uri(proxy.uri()));
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https: CONNECT" : "http: absolute form");
    origin server(echo_request_line, tls);
    const std::string target = server.base(tls ? "https" : "http") + "/via/proxy?x=1";
    const outcome o = fetch(target);
    EXPECT_EQ(o.status, error_t::ok);
    ASSERT_NE(o.response, nullptr);
    EXPECT_EQ(o.response->status, code_t::ok);
    // The origin sees the same line either way. For http the proxy turns the absolute form into a
    // path; for https the client sends the path itself, inside the tunnel.
    EXPECT_EQ(body_of(*o.response), "GET /via/proxy?x=1 HTTP/1.1");
  }
}

TEST_F(http_client, through_tinyproxy_to_openssl_s_server) {
  tinyproxy proxy;
  openssl_www s_server;
  const std::uint16_t port = s_server.port();
  kavrone::proxy::manager::instance().set_proxy(uri(proxy.uri()));
  // Delimited by the close notification, as in openssl_s_server_page_arrives_whole.
  const outcome o = fetch("https://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(o.status, error_t::eof);
  ASSERT_NE(o.response, nullptr);
  EXPECT_EQ(o.response->status, code_t::ok);
  EXPECT_TRUE(contains(body_of(*o.response), "</HTML>"));
}

// Over https the redirect needs a new tunnel, with TLS inside it and none below it.
TEST_F(http_client, redirect_to_another_host_is_followed_through_the_proxy) {
  tinyproxy proxy;
  kavrone::proxy::manager::instance().set_proxy(uri(proxy.uri()));
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    const std::string scheme = tls ? "https" : "http";
    origin other(echo_request_line, tls);
    origin server(
        [&](const std::string&, std::size_t) {
          return answer{response("302 Found", "Location: " + other.base(scheme) + "/there\r\n", "")};
        },
        tls);
    const outcome o = fetch(server.base(scheme) + "/here");
    EXPECT_EQ(o.status, error_t::ok);
    ASSERT_NE(o.response, nullptr);
    EXPECT_EQ(body_of(*o.response), "GET /there HTTP/1.1");
    ASSERT_EQ(other.requests.size(), 1u);
    // The Host header has to name the redirect's target with its port; a value carried over from
    // the first request would name the other origin.
    EXPECT_TRUE(contains(other.requests[0], "Host: 127.0.0.1:" + std::to_string(other.port()) + "\r\n"));
  }
}

// Credentials reach tinyproxy (which accepts them) and never the origin; without them the
// 407 is the answer unless the challenge handler supplies new ones for one retry.
TEST_F(http_client, proxy_authentication_with_tinyproxy) {
  tinyproxy proxy("alice s3cret");
  auto& pm = kavrone::proxy::manager::instance();
  struct variant {
    const char* name;
    const char* initial_user;  // null: no credentials at first
    const char* initial_password;
    bool handler;           // installed, giving alice/s3cret and true
    code_t status;
    int challenges;
  } variants[] = {
      {"credentials from the start", "alice", "s3cret", false, code_t::ok, 0},
      {"none and no handler: the 407 is the answer", nullptr, nullptr, false, code_t::proxy_authentication, 0},
      {"none, the handler supplies them: one retry", nullptr, nullptr, true, code_t::ok, 1},
  };
  for (const bool tls : {false, true}) {
    for (const auto& v : variants) {
      SCOPED_TRACE(std::string(v.name) + (tls ? " (https)" : " (http)"));
      reset_proxy();
      pm.set_proxy(uri(proxy.uri()));
      if (v.initial_user) pm.set_credentials(v.initial_user, v.initial_password);
      int challenges = 0;
      if (v.handler) {
        // The new credentials have to be in the manager before the handler returns true, since the
        // retry takes them from there.
        pm.set_auth_challenge_handler([&] {
          ++challenges;
          kavrone::proxy::manager::instance().set_credentials("alice", "s3cret");
          return true;
        });
      }
      origin server(echo_request_line, tls);
      const outcome o = fetch(server.base(tls ? "https" : "http") + "/private");
      // A 407 is a complete HTTP response, so the status is ok in every row; the refusal shows
      // only in the response's code.
      EXPECT_EQ(o.status, error_t::ok);
      ASSERT_NE(o.response, nullptr);
      EXPECT_EQ(o.response->status, v.status);
      EXPECT_EQ(challenges, v.challenges);
      // When the proxy refuses, nothing is passed on, so the origin must have seen no request at
      // all. After a retry it must have seen exactly one.
      EXPECT_EQ(server.requests.size(), v.status == code_t::ok ? 1u : 0u);
      for (const auto& r : server.requests) EXPECT_FALSE(contains(lower(r), "proxy-")) << r;
    }
  }
}

// Against a scripted proxy that refuses everything with a framed 407 on a kept-alive
// connection: the retry carries the handler's credentials, and when those are refused too
// the 407 is the answer (no endless exchange, the 407's body not taken for a response).
TEST_F(http_client, refused_credentials_are_retried_once) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "CONNECT" : "absolute form");
    // The first pass leaves the handler's credentials in the manager. Without this, the first
    // request of the CONNECT pass would already carry them.
    reset_proxy();
    // The 407's body is itself shaped like a 200 response. A client that left it unread on the
    // kept-alive connection would take it for the answer to its retry and report 200 instead of
    // 407.
    origin proxy([](const std::string&, std::size_t) {
      return answer{response("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"x\"\r\n",
                             "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")};
    });
    auto& pm = kavrone::proxy::manager::instance();
    pm.set_proxy(uri(proxy.base()));
    int challenges = 0;
    pm.set_auth_challenge_handler([&] {
      ++challenges;
      kavrone::proxy::manager::instance().set_credentials("alice", "s3cret");
      return true;
    });
    // The target is never contacted, because the proxy refuses first; it only has to show up in
    // the request lines checked below.
    const outcome o = fetch(std::string(tls ? "https" : "http") + "://127.0.0.1:9/private");
    EXPECT_EQ(o.status, error_t::ok);
    ASSERT_NE(o.response, nullptr);
    EXPECT_EQ(o.response->status, code_t::proxy_authentication);
    // The handler is asked after each 407, but only the first yes leads to another request: two
    // challenges, two requests and no third.
    EXPECT_EQ(challenges, 2);
    ASSERT_EQ(proxy.requests.size(), 2u);
    const std::string line = tls ? "CONNECT 127.0.0.1:9 HTTP/1.1" : "GET http://127.0.0.1:9/private HTTP/1.1";
    for (const auto& r : proxy.requests) EXPECT_EQ(r.substr(0, r.find("\r\n")), line);
    EXPECT_FALSE(contains(lower(proxy.requests[0]), "proxy-authorization"));
    // The expected value belongs to the user and password that the handler sets, so a change to
    // either has to be made here as well.
    EXPECT_TRUE(contains(proxy.requests[1], "Proxy-Authorization: basic YWxpY2U6czNjcmV0\r\n")) << proxy.requests[1];
  }
}

}  // namespace
