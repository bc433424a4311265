// The server role of the HTTP connection and the HTTP server: routing, framing of received
// requests in pieces of any size, response order, limits on outside input, and real peers
// (curl, node's ws) against a demo server on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../src/khttp_connection_internal.h"
#include "kavrone/acceptor.h"
#include "kavrone/http_connection.h"
#include "kavrone/http_server.h"
#include "kavrone/notification.h"
#include "kavrone/runloop.h"
#include "kavrone/sockaddr.h"
#include "kavrone/tcp.h"
#include "kavrone/tls.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "tcp_support.h"

namespace kavrone::test {
namespace {

using http::code_t;
using http::method_t;
using namespace std::chrono_literals;

// Appends what a socket receives to `got` while the loop turns, until the peer ends the
// stream; false when it has not within pump_until's deadline.
bool read_to_end_while_pumping(int fd, std::string& got) {
  return pump_until([&] {
    char chunk[4096];
    ssize_t n = -1;
    while ((n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) got.append(chunk, static_cast<std::size_t>(n));
    return n == 0;
  });
}

// A program run on its own thread while the test pumps the loop.
class async_peer {
public:
  explicit async_peer(std::vector<std::string> args) {
    const spawned child = spawn(std::move(args), false, true);
    reader_ = std::thread([this, child] {
      std::string out;
      read_until_end(child.output, [&](std::string_view chunk) { out += chunk; });
      ::close(child.output);
      const int status = wait_status(child.pid);
      loop().dispatch([this, out, status] {
        output = out;
        exit_status = status;
        done = true;
      });
    });
  }
  ~async_peer() {
    reader_.join();
    loop().run(runloop::nowait);
  }
  async_peer(const async_peer&) = delete;
  bool wait() { return pump_until([this] { return done; }); }

  std::string output;
  int exit_status = -1;
  bool done = false;

private:
  std::thread reader_;
};

std::string port_of(const ip::endpoint& e) { return std::to_string(e.port); }

// The demo server: an acceptor on 127.0.0.1:0 whose sockets go to server::adopt, and a few
// bindings. Settings are restored afterwards.
class http_server_test : public ::testing::Test {
protected:
  void SetUp() override {
    loop().run(runloop::nowait);
    http::server::instance().clear_bindings();
    bool bound = false;
    acceptor_.bind(ip::endpoint(ip::address::v4_loopback(), 0), [&](error_t) { bound = true; });
    ASSERT_TRUE(pump_until([&] { return bound; }));
    acceptor_.accept(ip::tcp::acceptor::default_backlog, [this](error_t status, ip::tcp::socket s) {
      if (status != error_t::ok) return;
      adopted_.push_back(http::server::instance().adopt(std::move(s), [this](const any&) { ++closes_; }));
    });
    auto& srv = http::server::instance();
    srv.bind(method_t::get, "/status", "*", [](http::message& request, http::connection::reply_t reply) {
      http::message response(request, code_t::ok);
      response << "status of " << request.uri.path;
      reply(response, !request.keep_alive);
      return 0;
    });
    srv.bind(method_t::post, "/echo", "text/plain", [](http::message& request, http::connection::reply_t reply) {
      http::message response(request, code_t::ok);
      response.write(reinterpret_cast<const char*>(request.body.data()), request.body.size());
      reply(response, false);
      return 0;
    });
  }
  void TearDown() override {
    http::connection::set_header_timeout(30s);
    http::connection::set_idle_timeout(60s);
    http::connection::set_max_body_size(16 * 1024 * 1024);
    http::connection::set_max_buffered_bodies(64 * 1024 * 1024);
    adopted_.clear();
    pump_for(20ms);
    http::server::instance().clear_bindings();
  }
  std::string base() const { return "http://127.0.0.1:" + port_of(acceptor_.name()); }

  // A raw client: sends pieces one at a time (each its own read on the server side is not
  // guaranteed, but each is written separately after the previous was taken).
  struct raw_client {
    ip::tcp::socket s;
    received got;
    explicit raw_client(const ip::endpoint& to) {
      s.set_recv_handler(got.handler());
      EXPECT_EQ(connect(s, to), error_t::ok);
    }
    void send(const std::string& bytes) {
      bool sent = false;
      s.send(buffer(bytes), [&](error_t) { sent = true; });
      EXPECT_TRUE(pump_until([&] { return sent; }));
      pump_for(2ms);  // let the server read this piece before the next
    }
    bool wait_for(const std::string& part) {
      return pump_until([&] { return got.bytes.find(part) != std::string::npos; });
    }
    bool wait_closed() { return pump_until([&] { return got.eofs > 0; }); }
  };

  ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<http::connection>> adopted_;
  int closes_ = 0;
};

// ---------------------------------------------------------------------------------------
// routing

// The head's line rules a byte at a time: what the scan must find wherever the words it
// reads at once begin, and however the head is split between reads.
struct head_rules {
  bool after_cr = false;
  bool line_empty = false;
  std::size_t scanned = 0;
  http::scan_result feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (after_cr) {
        if (c != '\n') return http::scan_result::bad;
        after_cr = false;
      } else if (c == '\r') {
        after_cr = true;
        continue;
      }
      if (c != '\n') {
        line_empty = false;
      } else if (line_empty) {
        scanned = i + 1;
        return http::scan_result::done;
      } else {
        line_empty = true;
      }
    }
    return http::scan_result::more;
  }
};

TEST(http_head_check, agrees_with_the_line_rules_across_words_and_reads) {
  std::mt19937 random(7);
  const std::string_view ends[] = {"\r\n", "\n", "\r", "\rx", "\r\n\r\n", "\n\n"};
  for (int round = 0; round < 2000; ++round) {
    std::string head;
    for (auto lines = random() % 5; lines-- > 0;) {
      head.append(random() % 21, 'a');
      head += ends[random() % std::size(ends)];
    }
    head.append(random() % 12, 'b');
    for (std::size_t split = 0; split <= head.size(); ++split) {
      SCOPED_TRACE(testing::Message() << "head " << testing::PrintToString(head) << " split at " << split);
      head_rules expected;
      http::head_check check;
      const std::string_view first = std::string_view(head).substr(0, split);
      const std::string_view second = std::string_view(head).substr(split);
      auto want = expected.feed(first);
      auto got = check.scan(first.data(), first.size());
      ASSERT_EQ(got, want);
      if (want == http::scan_result::done) {
        ASSERT_EQ(check.scanned(), expected.scanned);
        continue;
      }
      if (want == http::scan_result::bad) continue;
      want = expected.feed(second);
      got = check.scan(second.data(), second.size());
      ASSERT_EQ(got, want);
      if (want == http::scan_result::done) {
        ASSERT_EQ(check.scanned(), expected.scanned);
      }
    }
  }
}

TEST(http_glob, search_semantics) {
  struct row {
    const char* pattern;
    const char* text;
    bool found;
  } rows[] = {
      {"/status", "/status/x", true}, {"/status", "/x/status", true}, {"/status", "/stat", false},
      {"*", "", true},                {"?", "", false},               {"/a?c", "/abc", true},
      {"/a?c", "/ac", false},         {"/a*c", "/abbbc", true},       {"/a*c", "/abd", false},
      {"a.c", "abc", false},          {"a.c", "a.c", true},           {"{1}", "{1}", true},
      {"x{2}", "xx", false},          {"(a|b)", "a", false},          {"*b*b*b*b*c", "bbbbbbbbbbbbbbbbbbbbbbbb", false},
      {"", "/anything", true},        {"application/ipp", "application/ipp; charset=utf-8", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(http::glob(r.pattern).search(r.text), r.found) << r.pattern << " in " << r.text;
  }
}

TEST_F(http_server_test, resolve_prefers_longest_pattern_then_first_bound) {
  auto& srv = http::server::instance();
  srv.clear_bindings();
  int which = 0;
  auto handler = [&which](int n) {
    return [&which, n](http::message&, http::connection::reply_t) {
      which = n;
      return 0;
    };
  };
  srv.bind(method_t::get, "*", "*", handler(1));
  srv.bind(method_t::get, "/status", "*", handler(2));
  srv.bind(method_t::get, "/statu?", "*", handler(3));  // same length as "/status", bound later
  srv.bind(method_t::post, "*", "application/ipp", handler(4));
  struct row {
    method_t method;
    const char* path;
    const char* content_type;  // nullptr: no header
    int expected;              // 0: no binding
  } rows[] = {
      {method_t::get, "/status/x", nullptr, 2}, {method_t::get, "/other", nullptr, 1},
      {method_t::get, "/statuz", nullptr, 3},   {method_t::post, "/ipp/print", "application/ipp", 4},
      {method_t::post, "/", "application/ipp; charset=x", 4}, {method_t::post, "/", nullptr, 0},
      {method_t::put, "/status", nullptr, 0},
  };
  for (const auto& r : rows) {
    auto request = std::make_shared<http::message>();
    request->method = r.method;
    request->uri.path = r.path;
    if (r.content_type) request->add_header("Content-Type", r.content_type);
    which = 0;
    http::binding* b = srv.resolve(request);
    if (b != nullptr) b->request_handler(*request, nullptr);
    EXPECT_EQ(which, r.expected) << r.path;
  }
}

TEST_F(http_server_test, unmatched_request_logs_path_without_query) {
  log_capture logs;
  raw_client c(acceptor_.name());
  c.send("GET /missing?token=secret HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.wait_closed());
  EXPECT_NE(c.got.bytes.find("HTTP/1.1 404 Not Found"), std::string::npos);
  EXPECT_NE(c.got.bytes.find("<html>Error 404: Content Not Found</html>"), std::string::npos);
  EXPECT_TRUE(logs.contains("unable to find binding for method GET -> /missing"));
  EXPECT_FALSE(logs.contains("secret"));
}

// ---------------------------------------------------------------------------------------
// against curl

TEST_F(http_server_test, curl_status_404_keep_alive_and_unknown_method) {
  async_peer two({"curl", "-sS", "-v", base() + "/status", base() + "/status/again"});
  ASSERT_TRUE(two.wait());
  EXPECT_EQ(two.exit_status, 0) << two.output;
  EXPECT_NE(two.output.find("status of /status/again"), std::string::npos) << two.output;
  EXPECT_NE(two.output.find("Re-using existing connection"), std::string::npos) << two.output;

  async_peer missing({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", base() + "/nothing"});
  ASSERT_TRUE(missing.wait());
  EXPECT_EQ(missing.output, "404");

  async_peer patch({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PATCH", base() + "/status"});
  ASSERT_TRUE(patch.wait());
  EXPECT_EQ(patch.output, "404");

  async_peer closing({"curl", "-sS", "-H", "Connection: close", base() + "/status"});
  ASSERT_TRUE(closing.wait());
  EXPECT_EQ(closing.output, "status of /status");
  EXPECT_TRUE(pump_until([&] { return closes_ == 4; }));
  EXPECT_TRUE(pump_until([] { return http::server::instance().connection_count() == 0; }));
}

TEST_F(http_server_test, curl_bodies_chunked_and_expect_continue) {
  const std::string body = generated_bytes(100000);
  temp_file data(body);
  async_peer cont({"curl", "-sS", "-v", "-H", "Expect: 100-continue", "-H", "Content-Type: text/plain",
                   "--data-binary", "@" + data.path(), "-o", data.path() + ".out1", base() + "/echo"});
  ASSERT_TRUE(cont.wait());
  EXPECT_EQ(cont.exit_status, 0) << cont.output;
  EXPECT_NE(cont.output.find("HTTP/1.1 100 Continue"), std::string::npos) << cont.output;

  async_peer chunked({"curl", "-sS", "-H", "Transfer-Encoding: chunked", "-H", "Content-Type: text/plain",
                      "--data-binary", "@" + data.path(), "-o", data.path() + ".out2", base() + "/echo"});
  ASSERT_TRUE(chunked.wait());
  EXPECT_EQ(chunked.exit_status, 0) << chunked.output;
  for (const char* suffix : {".out1", ".out2"}) {
    std::ifstream in(data.path() + suffix, std::ios::binary);
    const std::string echoed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(echoed == body) << suffix << " " << echoed.size();
    ::unlink((data.path() + suffix).c_str());
  }
}

// ---------------------------------------------------------------------------------------
// framing of received bytes

TEST_F(http_server_test, request_in_one_byte_pieces_with_chunked_body) {
  raw_client c(acceptor_.name());
  const std::string request =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n";
  for (char ch : request) c.send(std::string(1, ch));
  ASSERT_TRUE(c.wait_for("hello, world"));
  EXPECT_EQ(c.got.bytes.rfind("HTTP/1.1 200 OK", 0), 0u) << c.got.bytes;
  EXPECT_NE(c.got.bytes.find("Content-Length: 12"), std::string::npos);
}

TEST_F(http_server_test, headers_at_read_boundary_then_body) {
  int chosen = 0, bodies = 0;
  raw_client c(acceptor_.name());
  http::server::instance().bind(
      method_t::post, "/split", "*", [&](std::shared_ptr<http::message>&) { ++chosen; },
      [&](http::message&, buffer& chunk, http::connection::reply_t) {
        EXPECT_EQ(chosen, 1);
        bodies += static_cast<int>(chunk.size());
        return 0;
      },
      [&](http::message& request, http::connection::reply_t reply) {
        http::message response(request, code_t::ok);
        reply(response, false);
        return 0;
      });
  c.send("POST /split HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n");
  EXPECT_TRUE(pump_until([&] { return chosen == 1; }));
  EXPECT_EQ(bodies, 0);
  c.send("abcd");
  ASSERT_TRUE(c.wait_for("200 OK"));
  EXPECT_EQ(bodies, 4);
}

TEST_F(http_server_test, expect_continue_only_for_exact_value) {
  for (const std::string value : {"100-continue", "100-Continue"}) {
    raw_client c(acceptor_.name());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nExpect: " + value +
           "\r\n\r\n");
    if (value == "100-continue") {
      ASSERT_TRUE(c.wait_for("HTTP/1.1 100 Continue\r\n")) << c.got.bytes;
      ASSERT_TRUE(c.wait_for("\r\n\r\n"));
      const std::string interim = c.got.bytes.substr(0, c.got.bytes.find("\r\n\r\n"));
      EXPECT_EQ(interim.find("Content-Length"), std::string::npos) << interim;
      EXPECT_EQ(interim.find("Content-Type"), std::string::npos) << interim;
    } else {
      pump_for(30ms);
      EXPECT_EQ(c.got.bytes, "");
    }
    c.send("ok");
    ASSERT_TRUE(c.wait_for("\r\n\r\nok")) << c.got.bytes;
    EXPECT_EQ(c.got.bytes.find("100 Continue") != std::string::npos, value == "100-continue");
  }
}

// An HTTP/1.0 client knows no 100: it gets the answer only.
TEST_F(http_server_test, expect_continue_is_not_sent_to_http10) {
  raw_client c(acceptor_.name());
  c.send("POST /echo HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  pump_for(30ms);
  EXPECT_EQ(c.got.bytes, "");
  c.send("ok");
  ASSERT_TRUE(c.wait_closed());
  EXPECT_EQ(c.got.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.got.bytes;
  EXPECT_NE(c.got.bytes.find("\r\n\r\nok"), std::string::npos) << c.got.bytes;
}

// Handlers reply in the reverse order; the responses still leave in request order.
TEST_F(http_server_test, pipelined_responses_keep_request_order) {
  http::connection::reply_t held;
  std::shared_ptr<http::message> first_request;
  http::server::instance().bind(method_t::get, "/first", "*", [&](http::message& request, http::connection::reply_t reply) {
    first_request = std::make_shared<http::message>(request);
    held = std::move(reply);
    return 0;
  });
  raw_client c(acceptor_.name());
  c.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /status/second HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(pump_until([&] { return static_cast<bool>(held); }));
  pump_for(30ms);
  EXPECT_EQ(c.got.bytes, "") << "the second answer must wait for the first";
  http::message response(*first_request, code_t::ok);
  response << "first answer";
  held(response, false);
  ASSERT_TRUE(c.wait_for("status of /status/second"));
  const auto first = c.got.bytes.find("first answer");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, c.got.bytes.find("status of /status/second"));
}

// A handler's header name or value holding CR or LF cannot add a line to the answer: the
// answer written straight into its buffer turns them into spaces, as the stream writer does.
TEST_F(http_server_test, handler_header_with_line_breaks_stays_one_line) {
  http::server::instance().bind(method_t::get, "/crlf", "*", [](http::message& request, http::connection::reply_t reply) {
    http::message response(request, code_t::ok);
    response.add_header("X-Note", "a\r\nSet-Cookie: x\nY: z\r");
    response.add_header("X-Name\r\nInjected", "1");
    // Lines shorter than the eight bytes tested at once, and the bytes after them.
    response.add_header("A", "\r");
    response.add_header("B\n", "1");
    response.add_header("Ab", "cde\n");
    response.add_header("Abc", "defg\r");
    response << "body";
    reply(response, false);
    return 0;
  });
  raw_client c(acceptor_.name());
  c.send("GET /crlf HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.wait_for("body"));
  EXPECT_NE(c.got.bytes.find("\r\nX-Note: a  Set-Cookie: x Y: z \r\n"), std::string::npos) << c.got.bytes;
  EXPECT_NE(c.got.bytes.find("\r\nX-Name  Injected: 1\r\n"), std::string::npos) << c.got.bytes;
  for (const char* line : {"\r\nA:  \r\n", "\r\nB : 1\r\n", "\r\nAb: cde \r\n", "\r\nAbc: defg \r\n"}) {
    EXPECT_NE(c.got.bytes.find(line), std::string::npos) << line << " in " << c.got.bytes;
  }
  EXPECT_EQ(c.got.bytes.find("\nSet-Cookie"), std::string::npos) << c.got.bytes;
  EXPECT_EQ(c.got.bytes.find("\nInjected"), std::string::npos) << c.got.bytes;

  // curl, asking for the close, sees the same header lines and the whole body.
  async_peer curl({"curl", "-s", "-i", "-H", "Connection: close", "--max-time", "5", base() + "/crlf"});
  ASSERT_TRUE(curl.wait());
  EXPECT_NE(curl.output.find("X-Note: a  Set-Cookie: x Y: z \r\n"), std::string::npos) << curl.output;
  EXPECT_EQ(curl.output.find("\nSet-Cookie"), std::string::npos) << curl.output;
  EXPECT_EQ(curl.output.substr(curl.output.size() - 4), "body") << curl.output;

  // Alone in an answer, line breaks that the check's count per byte position (0 to 255, in
  // each of sixteen) would take for none at all if it did not sum them in time.
  http::server::instance().bind(method_t::get, "/many", "*", [](http::message& request, http::connection::reply_t reply) {
    http::message response(request, code_t::ok);
    response.add_header("X-Many", std::string(4096, '\n') + std::string(16, 'x'));
    response << "body";
    reply(response, false);
    return 0;
  });
  raw_client many(acceptor_.name());
  many.send("GET /many HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(many.wait_for("body"));
  EXPECT_NE(many.got.bytes.find("\r\nX-Many: " + std::string(4096, ' ') + std::string(16, 'x') + "\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// bad input: each answered and closed

TEST_F(http_server_test, bad_input_is_answered_and_closed) {
  http::connection::set_max_body_size(1000);
  std::string many_headers = "GET /status HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= http::max_header_count; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  const std::string long_header = "GET /status HTTP/1.1\r\nX-Long: " + std::string(http::max_head_size, 'a') + "\r\n\r\n";
  struct row {
    std::string bytes;
    const char* status_line;
  } rows[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /status HTTP/1.1 junk\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
      {many_headers, "HTTP/1.1 431"},
      {long_header, "HTTP/1.1 431"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'b'),
       "HTTP/1.1 413"},
  };
  for (const auto& r : rows) {
    raw_client c(acceptor_.name());
    c.send(r.bytes);
    EXPECT_TRUE(c.wait_closed()) << r.status_line;
    EXPECT_EQ(c.got.bytes.rfind(r.status_line, 0), 0u) << c.got.bytes.substr(0, 200);
  }
}

// Bodies held in memory are bounded over every connection, not only each on its own: the
// request whose body would pass the bound gets 503 and lets its part go; the bound comes back
// once the body that holds it is handed over or its connection goes. A body that its own
// handler takes elsewhere does not count.
TEST_F(http_server_test, bodies_held_in_memory_are_bounded_over_every_connection) {
  http::connection::set_max_buffered_bodies(4096);
  http::server::instance().bind(
      method_t::post, "/stream", "*", [](http::message&, buffer&, http::connection::reply_t) { return 0; },
      [](http::message& request, http::connection::reply_t reply) {
        http::message response(request, code_t::ok);
        response << "streamed";
        reply(response, false);
        return 0;
      });
  const auto post = [](const std::string& path, std::size_t length, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n" + body;
  };
  struct row {
    const char* name;
    bool first_completes;  // else its client goes
  } rows[] = {{"the first body completes", true}, {"the first body's client goes", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto first = std::make_unique<raw_client>(acceptor_.name());
    first->send(post("/echo", 3000, std::string(2000, 'a')));
    ASSERT_TRUE(pump_until([] { return http::connection::buffered_bodies() == 2000; }));

    raw_client second(acceptor_.name());
    second.send(post("/echo", 3000, std::string(3000, 'b')));
    ASSERT_TRUE(second.wait_closed());
    EXPECT_EQ(second.got.bytes.rfind("HTTP/1.1 503", 0), 0u) << second.got.bytes.substr(0, 200);
    EXPECT_NE(second.got.bytes.find("\r\nConnection: Close\r\n"), std::string::npos);
    EXPECT_EQ(http::connection::buffered_bodies(), 2000u);
    // Streamed bodies pass, whatever they weigh.
    raw_client streamed(acceptor_.name());
    streamed.send(post("/stream", 10000, std::string(10000, 's')));
    ASSERT_TRUE(streamed.wait_for("streamed"));

    if (r.first_completes) {
      first->send(std::string(1000, 'a'));
      ASSERT_TRUE(first->wait_for(std::string(3000, 'a')));
      EXPECT_EQ(first->got.bytes.rfind("HTTP/1.1 200", 0), 0u);
    } else {
      first.reset();
    }
    ASSERT_TRUE(pump_until([] { return http::connection::buffered_bodies() == 0; }));
    raw_client third(acceptor_.name());
    third.send(post("/echo", 3000, std::string(3000, 'c')));
    ASSERT_TRUE(third.wait_for(std::string(3000, 'c')));
    EXPECT_EQ(third.got.bytes.rfind("HTTP/1.1 200", 0), 0u);
  }

  // curl sees the refusal of a body that alone passes the bound.
  temp_file body(std::string(5000, 'd'));
  async_peer curl({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "-H",
                   "Content-Type: text/plain", "--data-binary", "@" + body.path(), base() + "/echo"});
  ASSERT_TRUE(curl.wait());
  EXPECT_EQ(curl.output, "503");
  EXPECT_TRUE(pump_until([] { return http::connection::buffered_bodies() == 0; }));
}

// Each request is followed by a second one on the same connection: a request that ends the
// connection leaves it unanswered, one that does not gets it answered.
TEST_F(http_server_test, request_rules_table) {
  // Answers without asking for the close: the server decides that from the request.
  http::server::instance().bind(method_t::get, "/open", "*", [](http::message& request, http::connection::reply_t reply) {
    http::message response(request, code_t::ok);
    response << "open";
    reply(response, false);
    return 0;
  });
  const std::string next = "GET /status/next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct row {
    const char* name;
    std::string bytes;
    const char* status_line;
    bool closes;
  } rows[] = {
      {"keep-alive 1.1", "GET /open HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", false},
      {"Connection: close", "GET /open HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", true},
      {"Connection: close among tokens", "GET /open HTTP/1.1\r\nHost: x\r\nConnection: foo, Close\r\n\r\n",
       "HTTP/1.1 200", true},
      {"1.0 without keep-alive", "GET /open HTTP/1.0\r\n\r\n", "HTTP/1.1 200", true},
      {"1.0 with keep-alive", "GET /open HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 200", false},
      {"no Host", "GET /open HTTP/1.1\r\n\r\n", "HTTP/1.1 400", true},
      {"two Hosts", "GET /open HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400", true},
      {"two Hosts, 1.0", "GET /open HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", "HTTP/1.1 400", true},
      {"Host with a blank", "GET /open HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400", true},
      {"Host with a path", "GET /open HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400", true},
      {"Host with a bad port", "GET /open HTTP/1.1\r\nHost: a:x\r\n\r\n", "HTTP/1.1 400", true},
      {"Host with user", "GET /open HTTP/1.1\r\nHost: u@a\r\n\r\n", "HTTP/1.1 400", true},
      {"Host outside ASCII", "GET /open HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", "HTTP/1.1 400", true},
      {"Host IPv6 with a slash", "GET /open HTTP/1.1\r\nHost: [fe80::1/64]\r\n\r\n", "HTTP/1.1 400", true},
      {"Host with port", "GET /open HTTP/1.1\r\nHost: printer.local:631\r\n\r\n", "HTTP/1.1 200", false},
      {"Host IPv6 with zone", "GET /open HTTP/1.1\r\nHost: [fe80::1%25eth0]:631\r\n\r\n", "HTTP/1.1 200", false},
      {"empty Host", "GET /open HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200", false},
      {"Host with escapes", "GET /open HTTP/1.1\r\nHost: a%2Db%41:631\r\n\r\n", "HTTP/1.1 200", false},
      {"Host with a cut escape", "GET /open HTTP/1.1\r\nHost: a%2\r\n\r\n", "HTTP/1.1 400", true},
      {"Host with a bad escape", "GET /open HTTP/1.1\r\nHost: a%g1b\r\n\r\n", "HTTP/1.1 400", true},
      {"Host with a long port", "GET /open HTTP/1.1\r\nHost: a:123456\r\n\r\n", "HTTP/1.1 400", true},
      {"blank before colon", "GET /open HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400", true},
      {"blank in a name", "GET /open HTTP/1.1\r\nHost: x\r\nX Y: z\r\n\r\n", "HTTP/1.1 400", true},
      {"Transfer-Encoding with a blank before colon",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding : chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400", true},
      {"chunked", chunked + "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200", false},
      {"chunk extension and trailer", chunked + "5 ;a=b\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", "HTTP/1.1 200", false},
      {"chunk data without CRLF", chunked + "5\r\nhelloXY0\r\n\r\n", "HTTP/1.1 400", true},
      {"chunk data with bare LF", chunked + "5\r\nhello\n0\r\n\r\n", "HTTP/1.1 400", true},
      {"junk after chunk size", chunked + "5 xyz\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400", true},
      // Without chunked last no body's end can be known: a framing fault (RFC 9112 6.3), not
      // a coding we lack, whatever the codings are.
      {"gzip coding", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400", true},
      {"chunked then gzip",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400", true},
      {"an unknown coding in a second field",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: x-new\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400", true},
      {"gzip then chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501", true},
      {"chunked twice",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400", true},
      {"HTTP/2.0", "GET /open HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505", true},
      {"HTTP/0.9", "GET /open HTTP/0.9\r\n\r\n", "HTTP/1.1 505", true},
      {"target over the limit", "GET /open/" + std::string(http::max_head_size, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414", true},
      {"bare LF", "GET /open HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200", false},
      // http-parser takes a CR and any byte for a line end; a peer reading the bytes as
      // written sees one line, or a head that goes on.
      {"bare CR ending the request line", "GET /open HTTP/1.1\rHost: x\r\n\r\n", "HTTP/1.1 400", true},
      {"bare CR ending a field", "GET /open HTTP/1.1\r\nHost: x\rX-A: b\r\n\r\n", "HTTP/1.1 400", true},
      {"bare CR ending the head", "GET /open HTTP/1.1\r\nHost: x\r\n\r+", "HTTP/1.1 400", true},
      {"bare CR inside a long field", "GET /open HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(13, 'a') + "\rb\r\n\r\n",
       "HTTP/1.1 400", true},
      {"long fields ending in bare LF", "GET /open HTTP/1.1\nHost: x\nX-Long: " + std::string(21, 'a') + "\n\n", "HTTP/1.1 200",
       false},
      {"CR before LF inside a fold", "GET /open HTTP/1.1\r\nHost: x\r\nX-F: a\r\n\tb\r\n\r\n", "HTTP/1.1 200", false},
      {"obs-fold", "GET /open HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n", "HTTP/1.1 200", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    raw_client c(acceptor_.name());
    c.send(r.bytes + next);
    if (r.closes) {
      ASSERT_TRUE(c.wait_closed());
      EXPECT_EQ(c.got.bytes.find("HTTP/1.1 ", 1), std::string::npos) << "one answer only: " << c.got.bytes;
      EXPECT_NE(c.got.bytes.find("\r\nConnection: Close\r\n"), std::string::npos) << c.got.bytes;
    } else {
      ASSERT_TRUE(c.wait_for("status of /status/next")) << c.got.bytes;
      pump_for(5ms);
      EXPECT_EQ(c.got.eofs, 0);
    }
    EXPECT_EQ(c.got.bytes.rfind(r.status_line, 0), 0u) << c.got.bytes.substr(0, 300);
  }
}

// The answer to a request that asked for the close leaves with our FIN in the same turn:
// waiting for the send's completion until the turn ends would let the client close first,
// and the TIME_WAIT its side then holds makes every later connect of it dearer.
TEST_F(http_server_test, answer_to_a_close_request_closes_at_once) {
  bool open_after_reply = true;
  http::server::instance().bind(method_t::get, "/last", "*", [&](http::message& request, http::connection::reply_t reply) {
    http::message response(request, code_t::ok);
    response << "last";
    reply(response, false);
    const auto active = http::server::instance().active_connection();
    open_after_reply = active && active->socket().is_open();
    return 0;
  });
  raw_client c(acceptor_.name());
  c.send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(c.wait_closed());
  EXPECT_NE(c.got.bytes.find("\r\n\r\nlast"), std::string::npos) << c.got.bytes;
  EXPECT_FALSE(open_after_reply);
}

// An answer that closes on a client which waits for it closes at once: nothing of the
// client's is left to read. A client whose input may still be coming (requests pipelined
// behind the answered one, a request cut short by an error, a body sent in chunks) gets
// the orderly end, which drops what it sends for a while where a closed socket would reset
// it, and the reset might destroy the answer before the client read it.
TEST_F(http_server_test, a_close_lingers_only_for_input_that_may_still_come) {
  http::server::instance().bind(method_t::get, "/bye", "*", [](http::message& request, http::connection::reply_t reply) {
    http::message response(request, code_t::ok);
    response << "bye";
    reply(response, true);
    return 0;
  });
  http::server::instance().bind(method_t::post, "/bye", "*", [](http::message& request, http::connection::reply_t reply) {
    http::message response(request, code_t::ok);
    reply(response, true);
    return 0;
  });
  const std::string get = "GET /bye HTTP/1.1\r\nHost: x\r\n\r\n";
  struct row {
    const char* name;
    std::string request;
    bool lingers;
  } rows[] = {
      {"a request read whole", get, false},
      {"a body of known length", "POST /bye HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", false},
      {"a request pipelined behind", get + get, true},
      {"a head cut short by an error", "GET /bye HTTP/1.1\r\nHost: x\r\nno colon\r\n", true},
      {"a chunked body", "POST /bye HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sockaddr_storage where{};
    ip::to_sockaddr(acceptor_.name(), where);
    const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const socklen_t length = where.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&where), length), 0);
    ASSERT_EQ(::send(fd, r.request.data(), r.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.request.size()));
    // The answer and the end of the stream, read while the loop turns.
    std::string got;
    EXPECT_TRUE(read_to_end_while_pumping(fd, got));
    EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << got;
    // More bytes from the client: a socket that still reads drops them; a closed one resets.
    ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
    pump_for(50ms);
    const bool reset = ::send(fd, "y", 1, MSG_NOSIGNAL) != 1;
    EXPECT_EQ(reset, !r.lingers);
    ::close(fd);
  }
}

// A request's peer is asked of its connection when first read; a copy made meanwhile keeps
// it once the connection has gone.
TEST_F(http_server_test, request_peer_is_the_client_and_copies_keep_it) {
  std::shared_ptr<http::message> held;
  http::server::instance().bind(method_t::get, "/who", "*", [&](http::message& request, http::connection::reply_t reply) {
    held = std::make_shared<http::message>(request);
    http::message response(request, code_t::ok);
    response << request.peer().to_string();
    reply(response, true);
    return 0;
  });
  raw_client c(acceptor_.name());
  ASSERT_NE(c.s.name().port, 0);
  const std::string client = c.s.name().to_string();
  c.send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.wait_closed());
  EXPECT_NE(c.got.bytes.find("\r\n\r\n" + client), std::string::npos) << client << "\n" << c.got.bytes;
  adopted_.clear();
  pump_for(20ms);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->peer().to_string(), client);
}

// Python's http.client and curl as clients: HTTP/1.0 and Connection: close end the
// connection after the answer, and every answer says HTTP/1.1.
TEST_F(http_server_test, python_and_curl_see_http11_and_the_close) {
  const std::string script =
      "import http.client, socket, sys\n"
      "port = int(sys.argv[1])\n"
      "c = http.client.HTTPConnection('127.0.0.1', port)\n"
      "c.request('GET', '/status/a')\n"
      "r = c.getresponse(); r.read()\n"
      "print(r.version, r.status, r.will_close)\n"
      "c.request('GET', '/status/b', headers={'Connection': 'close'})\n"
      "r = c.getresponse(); r.read()\n"
      "print(r.version, r.status, r.will_close)\n"
      "s = socket.create_connection(('127.0.0.1', port))\n"
      "s.sendall(b'GET /status/c HTTP/1.1\\r\\nHost: x\\r\\nHost: y\\r\\n\\r\\n')\n"
      "got = b''\n"
      "while True:\n"
      "    d = s.recv(4096)\n"
      "    if not d: break\n"
      "    got += d\n"
      "print(got.split(b'\\r\\n')[0].decode())\n";
  async_peer py({"/usr/bin/python3", "-c", script, port_of(acceptor_.name())});
  ASSERT_TRUE(py.wait());
  EXPECT_EQ(py.output, "11 200 False\n11 200 True\nHTTP/1.1 400 Bad Request\n");

  async_peer curl({"curl", "-s", "-0", "-i", "--max-time", "5", base() + "/status/d", base() + "/status/e"});
  ASSERT_TRUE(curl.wait());
  EXPECT_EQ(curl.output.rfind("HTTP/1.1 200", 0), 0u) << curl.output;
  EXPECT_NE(curl.output.find("status of /status/e"), std::string::npos) << curl.output;
}

// A body that stops arriving ends after the header time-out's length of silence; one that
// keeps coming, however slowly, does not.
TEST_F(http_server_test, stalled_body_gets_408_and_a_slow_one_goes_on) {
  // Far longer than the slow body's gaps, so that a loaded machine's pauses do not reach it.
  http::connection::set_header_timeout(1s);
  raw_client stalled(acceptor_.name());
  stalled.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n" +
               std::string(5000, 'a'));
  ASSERT_TRUE(stalled.wait_closed());
  EXPECT_EQ(stalled.got.bytes.rfind("HTTP/1.1 408", 0), 0u) << stalled.got.bytes;
  EXPECT_TRUE(pump_until([] { return http::server::instance().connection_count() == 0; }));

  raw_client slow(acceptor_.name());
  slow.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 8; ++i) {
    pump_for(60ms);
    slow.send("1\r\nb\r\n");
  }
  slow.send("0\r\n\r\n");
  ASSERT_TRUE(slow.wait_for("bbbbbbbb")) << slow.got.bytes;
  EXPECT_EQ(slow.got.bytes.rfind("HTTP/1.1 200", 0), 0u) << slow.got.bytes;
  EXPECT_EQ(slow.got.eofs, 0);
}

// A client that asks for much and reads nothing: its socket's output cap closes it, the
// server forgets it at once, and the log has a line for the connection, not one per answer.
TEST_F(http_server_test, client_that_does_not_read_costs_one_line_and_leaves_the_table) {
  const std::string big = generated_bytes(20000);
  http::server::instance().bind(method_t::get, "/big", "*", [&](http::message& request, http::connection::reply_t reply) {
    http::message response(request, code_t::ok);
    response.write(big.data(), big.size());
    reply(response, false);
    return 0;
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(acceptor_.name().port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(pump_until([&] { return adopted_.size() == 1; }));
  adopted_[0]->socket().set_max_pending_output(256 * 1024);
  log_capture logs(log::info);
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), 0), static_cast<ssize_t>(requests.size()));
  EXPECT_TRUE(pump_until([] { return http::server::instance().connection_count() == 0; }));
  pump_for(20ms);
  std::size_t loud = 0;
  for (const auto& line : logs.lines()) loud += line.level <= log::warning ? 1 : 0;
  EXPECT_LE(loud, 1u) << logs.lines().size() << " lines, first: " << (logs.lines().empty() ? "" : logs.lines()[0].text);
  EXPECT_EQ(closes_, 1);
  ::close(fd);
}

TEST_F(http_server_test, slow_headers_get_408_and_idle_connections_close) {
  http::connection::set_header_timeout(100ms);
  http::connection::set_idle_timeout(100ms);
  raw_client slow(acceptor_.name());
  slow.send("GET /status HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(slow.wait_closed());
  EXPECT_EQ(slow.got.bytes.rfind("HTTP/1.1 408", 0), 0u) << slow.got.bytes;

  raw_client idle(acceptor_.name());
  idle.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.wait_for("status of /status"));
  ASSERT_TRUE(idle.wait_closed());
  EXPECT_EQ(idle.got.bytes.find("408"), std::string::npos);

  // A request whose answer takes longer than the idle time keeps its connection: the
  // client waits for it; the idle time counts from the answer.
  http::connection::reply_t held;
  std::shared_ptr<http::message> request_copy;
  http::server::instance().bind(method_t::get, "/slow", "*", [&](http::message& request, http::connection::reply_t reply) {
    request_copy = std::make_shared<http::message>(request);
    held = std::move(reply);
    return 0;
  });
  raw_client waiting(acceptor_.name());
  waiting.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(pump_until([&] { return static_cast<bool>(held); }));
  pump_for(300ms);
  EXPECT_EQ(waiting.got.eofs, 0);
  http::message response(*request_copy, code_t::ok);
  response << "late";
  held(response, false);
  ASSERT_TRUE(waiting.wait_for("late"));
  ASSERT_TRUE(waiting.wait_closed());
}

// A kept-alive connection's idle limit counts from its last answer, though its place among
// the limits moves on less often than its requests come: requests a little apart (less than
// the quarter second by which the place may lag) go on past the first limit's place, each well
// before the limit counted from the one before it, so that a loaded machine's pauses do not
// reach the limit.
TEST_F(http_server_test, idle_limit_counts_from_the_last_request) {
  http::connection::set_idle_timeout(1s);
  raw_client c(acceptor_.name());
  const auto answers = [&] {
    int n = 0;
    for (auto at = c.got.bytes.find("status of /status"); at != std::string::npos; at = c.got.bytes.find("status of /status", at + 1)) ++n;
    return n;
  };
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - first < 1500ms; ++i) {
    c.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(pump_until([&] { return answers() == i + 1; }));
    pump_for(150ms);
    ASSERT_EQ(c.got.eofs, 0) << "closed after request " << i;
  }
  ASSERT_TRUE(c.wait_closed());
}

// A handler that runs the loop itself (waiting for something) holds its connection's limits
// until it returns: the request is all in, and the client waits for the answer. The idle
// limit ends the connection afterwards.
TEST_F(http_server_test, limits_wait_while_a_handler_runs_the_loop) {
  http::connection::set_header_timeout(100ms);
  http::connection::set_idle_timeout(100ms);
  http::server::instance().bind(method_t::get, "/nested", "*", [&](http::message& request, http::connection::reply_t reply) {
    pump_for(300ms);
    http::message response(request, code_t::ok);
    response << "done";
    reply(response, false);
    return 0;
  });
  raw_client c(acceptor_.name());
  c.send("GET /nested HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.wait_for("done"));
  ASSERT_TRUE(c.wait_closed());
  EXPECT_EQ(c.got.bytes.find("408"), std::string::npos) << c.got.bytes;
}

// ---------------------------------------------------------------------------------------
// lifecycle

TEST_F(http_server_test, reply_after_client_closed_sends_and_logs_nothing) {
  http::connection::reply_t held;
  std::shared_ptr<http::message> request_copy;
  http::server::instance().bind(method_t::get, "/later", "*", [&](http::message& request, http::connection::reply_t reply) {
    request_copy = std::make_shared<http::message>(request);
    held = std::move(reply);
    return 0;
  });
  {
    raw_client c(acceptor_.name());
    c.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(pump_until([&] { return static_cast<bool>(held); }));
  }
  ASSERT_TRUE(pump_until([&] { return closes_ == 1; }));
  EXPECT_EQ(http::server::instance().connection_count(), 0u);
  adopted_.clear();
  pump_for(10ms);
  log_capture logs(log::debug);
  http::message response(*request_copy, code_t::ok);
  held(response, true);
  pump_for(10ms);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(closes_, 1);  // the close handler ran once
}

TEST_F(http_server_test, large_response_arrives_whole) {
  const std::string big = generated_bytes(100000);
  http::server::instance().bind(method_t::get, "/big", "*", [&](http::message& request, http::connection::reply_t reply) {
    http::message response(request, code_t::ok);
    response.write(big.data(), big.size());
    reply(response, false);
    return 0;
  });
  raw_client c(acceptor_.name());
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(pump_until([&] { return c.got.bytes.size() >= big.size() && c.got.bytes.find(big) != std::string::npos; }));
  ASSERT_EQ(adopted_.size(), 1u);
  // Every piece is flushed: nothing is left in the put area.
  EXPECT_EQ(adopted_[0]->flush(), 0u);
}


// ---------------------------------------------------------------------------------------
// upgrade to WebSocket, against node's ws

void bind_ws_echo() {
  http::server::instance().bind(method_t::get, "/ws", "*", [](http::message&, http::connection::reply_t) {
    auto c = http::server::instance().active_connection();
    if (!c) return -1;
    c->upgrade_to_websocket(false, [](buffer& bytes, http::connection::send_back_t send_back) {
      send_back(buffer(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())), false);
    });
    return 0;
  });
}

TEST_F(http_server_test, node_ws_client_upgrades_and_gets_echoes) {
  if (::access("/usr/share/nodejs/ws/package.json", R_OK) != 0) FAIL() << "node's ws (node-ws) is not installed";
  bind_ws_echo();
  temp_file script(R"(
const WebSocket = require('/usr/share/nodejs/ws');
setTimeout(() => { console.log('timeout'); process.exit(3); }, 60000).unref();
const ws = new WebSocket('ws://127.0.0.1:' + process.argv[2] + '/ws');
const sent = ['hello', 'x'.repeat(70000)];
let got = 0;
ws.on('open', () => sent.forEach((m) => ws.send(m)));
ws.on('message', (data) => {
  if (data.toString() !== sent[got]) { console.log('mismatch ' + got); process.exit(1); }
  if (++got === sent.length) { console.log('echoed ' + got); ws.close(1000); }
});
ws.on('close', () => process.exit(0));
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
)");
  async_peer node({"/usr/bin/node", script.path(), port_of(acceptor_.name())});
  ASSERT_TRUE(node.wait());
  EXPECT_EQ(node.exit_status, 0) << node.output;
  EXPECT_EQ(node.output, "echoed 2\n");
}

TEST_F(http_server_test, failed_websocket_upgrade_is_answered_400_and_closed) {
  bind_ws_echo();
  // Another version learns ours with 426.
  const std::pair<const char*, const char*> cases[] = {
      {"Sec-WebSocket-Version: 13\r\n", "HTTP/1.1 400"},
      {"Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "HTTP/1.1 426"}};
  for (const auto& [extra, status] : cases) {
    raw_client c(acceptor_.name());
    c.send(std::string("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") + extra + "\r\n");
    ASSERT_TRUE(c.wait_closed()) << extra;
    EXPECT_EQ(c.got.bytes.rfind(status, 0), 0u) << c.got.bytes;
  }
}

}  // namespace
}  // namespace kavrone::test

namespace kavrone::test {
namespace {

// ---------------------------------------------------------------------------------------
// upgrade to TLS by the Upgrade header, against CUPS' ipptool -E

// A minimal IPP response: the request's version, successful-ok, the request's id, the
// charset and natural language of the operation attributes, end of attributes.
std::string ipp_ok_response(const buffer& request) {
  const std::string head = request.size() >= 8 ? std::string(reinterpret_cast<const char*>(request.data()), 8)
                                               : std::string("\x01\x01\x00\x00\x00\x00\x00\x00", 8);
  std::string r = head.substr(0, 2) + std::string("\x00\x00", 2) + head.substr(4, 4);
  auto attribute = [&r](char tag, const std::string& name, const std::string& value) {
    r += tag;
    r += static_cast<char>(name.size() >> 8);
    r += static_cast<char>(name.size() & 0xff);
    r += name;
    r += static_cast<char>(value.size() >> 8);
    r += static_cast<char>(value.size() & 0xff);
    r += value;
  };
  r += '\x01';
  attribute('\x47', "attributes-charset", "utf-8");
  attribute('\x48', "attributes-natural-language", "en");
  r += '\x03';
  return r;
}

// The 101 names the TLS protocol the client offered, as it wrote it, never one it did not
// (RFC 9110 7.8); a request that offers none is answered in clear text. Asked again inside
// TLS, the upgrade is refused with 400 and the connection ends: TLS is never layered twice.
TEST_F(http_server_test, upgrade_to_tls_names_the_offered_protocol_and_never_layers_twice) {
  temp_dir dir("kavrone-upgrade-");
  tls::set_identity_file(path(dir.path() + "/identity.pem"));
  http::server::instance().bind(method_t::options, "*", "*", [](http::message& request, http::connection::reply_t reply) {
    auto c = http::server::instance().active_connection();
    if (c && !request.header("Upgrade").empty()) c->upgrade_to_tls(request, reply);
    http::message response(request, code_t::ok);
    reply(response, false);
    return 0;
  });
  temp_file script(R"(
import socket, ssl, sys
port = int(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
def head(s):
    data = b''
    while not data.endswith(b'\r\n\r\n'):
        d = s.recv(1)
        if not d: return data.decode()
        data += d
    return data.decode()
def upgrade(h):
    for line in h.split('\r\n'):
        if line.lower().startswith('upgrade:'): return line.split(':', 1)[1].strip()
    return '-'
def ask(s, offered):
    s.sendall(('OPTIONS /x HTTP/1.1\r\nHost: a\r\nUpgrade: %s\r\nConnection: Upgrade\r\n\r\n' % offered).encode())
for offered in ['TLS/1.0', 'tls/1.2, TLS/1.0', 'h2c, TLS/1.0, HTTP/1.1', 'websocket']:
    s = socket.create_connection(('127.0.0.1', port), timeout=30)
    ask(s, offered)
    h = head(s)
    print(offered, '|', h.split('\r\n')[0], '|', upgrade(h))
    if ' 101 ' not in h: continue
    t = ctx.wrap_socket(s)
    print('inside', head(t).split('\r\n')[0])
    ask(t, 'TLS/1.0')
    h = head(t)
    rest = b''
    while True:
        d = t.recv(4096)
        if not d: break
        rest += d
    print('again', h.split('\r\n')[0], 'Connection: Close' in h, 'closed')
)");
  async_peer py({"/usr/bin/python3", script.path(), port_of(acceptor_.name())});
  ASSERT_TRUE(py.wait());
  EXPECT_EQ(py.exit_status, 0) << py.output;
  EXPECT_EQ(py.output,
            "TLS/1.0 | HTTP/1.1 101 Switching Protocols | TLS/1.0, HTTP/1.1\n"
            "inside HTTP/1.1 200 OK\n"
            "again HTTP/1.1 400 Bad Request True closed\n"
            "tls/1.2, TLS/1.0 | HTTP/1.1 101 Switching Protocols | tls/1.2, HTTP/1.1\n"
            "inside HTTP/1.1 200 OK\n"
            "again HTTP/1.1 400 Bad Request True closed\n"
            "h2c, TLS/1.0, HTTP/1.1 | HTTP/1.1 101 Switching Protocols | TLS/1.0, HTTP/1.1\n"
            "inside HTTP/1.1 200 OK\n"
            "again HTTP/1.1 400 Bad Request True closed\n"
            "websocket | HTTP/1.1 200 OK | -\n");
  tls::set_identity_file(path());
}

// A second upgrade pipelined behind a first whose 101 still waits for an earlier answer (the
// TLS filter is not pushed yet) is refused all the same.
TEST_F(http_server_test, a_second_upgrade_behind_a_waiting_one_is_refused) {
  temp_dir dir("kavrone-upgrade-");
  tls::set_identity_file(path(dir.path() + "/identity.pem"));
  http::connection::reply_t held;
  std::shared_ptr<http::message> held_request;
  auto& srv = http::server::instance();
  srv.bind(method_t::get, "/hold", "*", [&](http::message& request, http::connection::reply_t reply) {
    held_request = std::make_shared<http::message>(request);
    held = std::move(reply);
    return 0;
  });
  srv.bind(method_t::options, "*", "*", [](http::message& request, http::connection::reply_t reply) {
    if (auto c = http::server::instance().active_connection()) c->upgrade_to_tls(request, reply);
    http::message response(request, code_t::ok);
    reply(response, false);
    return 0;
  });
  log_capture logs(log::info);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(acceptor_.name().port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string upgrade = "OPTIONS /x HTTP/1.1\r\nHost: a\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n";
  const std::string requests = "GET /hold HTTP/1.1\r\nHost: a\r\n\r\n" + upgrade + upgrade;
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  ASSERT_TRUE(pump_until([&] { return logs.contains("asked to upgrade a connection already inside tls", log::info); }));
  ASSERT_TRUE(held);
  http::message response(*held_request, code_t::ok);
  response << "held";
  held(response, false);
  // What the answers put in clear text has gone by now; the end of our side ends the
  // connection, whose answers behind the 101 wait inside TLS for a handshake.
  ::shutdown(fd, SHUT_WR);
  std::string got;
  EXPECT_TRUE(read_to_end_while_pumping(fd, got));
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  const auto first = got.find("HTTP/1.1 101");
  ASSERT_NE(first, std::string::npos) << got;
  EXPECT_EQ(got.find("HTTP/1.1 101", first + 1), std::string::npos) << got;
  tls::set_identity_file(path());
}

TEST_F(http_server_test, ipptool_upgrades_to_tls_by_the_upgrade_header) {
  if (::access("/usr/bin/ipptool", X_OK) != 0) FAIL() << "ipptool (cups-ipp-utils) is not installed";
  temp_dir dir("kavrone-ipptool-");
  tls::set_identity_file(path(dir.path() + "/identity.pem"));
  auto& srv = http::server::instance();
  bool upgraded = false;
  srv.bind(method_t::options, "*", "*", [&](http::message& request, http::connection::reply_t reply) {
    auto c = http::server::instance().active_connection();
    if (c && request.header("Upgrade").find("TLS/") != std::string::npos) upgraded = c->upgrade_to_tls(request, reply);
    // Inside TLS once upgraded: the client waits for this answer to its OPTIONS.
    http::message response(request, code_t::ok);
    reply(response, false);
    return 0;
  });
  bool ipp_over_tls = false;
  srv.bind(method_t::post, "*", "application/ipp", [&](http::message& request, http::connection::reply_t reply) {
    auto c = http::server::instance().active_connection();
    ipp_over_tls = c && c->socket().find_filter("tls") != nullptr;
    http::message response(request, code_t::ok);
    response.content_type = "application/ipp";
    const std::string body = ipp_ok_response(request.body);
    response.write(body.data(), body.size());
    reply(response, false);
    return 0;
  });
  temp_file test_file(R"({
  NAME "Get-Printer-Attributes over TLS"
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  STATUS successful-ok
}
)");
  // coreutils' timeout: ipptool does not always give up on a peer that goes silent.
  async_peer ipptool({"timeout", "-s", "KILL", "10", "/usr/bin/ipptool", "-E", "-T", "5",
                      "ipp://127.0.0.1:" + port_of(acceptor_.name()) + "/ipp/print", test_file.path()});
  ASSERT_TRUE(ipptool.wait());
  EXPECT_EQ(ipptool.exit_status, 0) << ipptool.output;
  EXPECT_TRUE(upgraded);
  EXPECT_TRUE(ipp_over_tls);
  tls::set_identity_file(path());
}

}  // namespace
}  // namespace kavrone::test
