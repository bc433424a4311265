/*
 * Exercises the HTTP message type in both directions: messages are built, written into memory and
 * compared with literal bytes, and raw bytes are parsed back and checked member by member. Two
 * parse routes are covered, the hooks driven by http-parser in small reads and parse_head on a
 * complete buffer, and one shared set of expectations ties them together. Other tests cover the
 * WebSocket upgrade check, the header container against std::map, the code and method tables, and
 * the masked diagnostic print. Proxy settings live in a process-wide manager, so the fixture
 * resets them around its tests. One test needs python3 as an outside reader of the written bytes.
 */
#include "kavrone/http.h"

#include <gtest/gtest.h>
#include <http_parser.h>

#include <ctime>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/machine.h"
#include "kavrone/mime.h"
#include "kavrone/proxy.h"
#include "kavrone/runloop.h"
#include "log_capture.h"
#include "peer_process.h"

namespace {

using kavrone::buffer;
using kavrone::uri;
using kavrone::http::code_t;
using kavrone::http::message;
using kavrone::http::method_t;

// Runs the writer's steps in the order the bytes need: prepare, start line, headers, body, flush.
// The message is taken by non-const reference because prepare() works on the message itself, so a
// test that inspects it afterwards sees it in its prepared state.
std::string wire(message& m) {
  buffer out;
  kavrone::http::ostream os(out);
  m.prepare();
  m.write_start_line(os);
  m.write_headers(os);
  bool done = false;
  // The callback refers to the local flag, so the body has to complete before this function
  // returns. The check on done below fails the test if completion was put off or did not come.
  m.write_body(os, [&](kavrone::error_t e) {
    EXPECT_EQ(e, kavrone::error_t::ok);
    done = true;
  });
  EXPECT_TRUE(done);
  // Flushed before out is read, so that nothing the stream may still hold is missing from the
  // returned string.
  os.flush();
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// The length is passed along because buffer contents carry no terminator and may contain zero
// bytes.
std::string text(const buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Takes the Date value out of written bytes (checked apart) and puts "DATE" in its place.
std::string without_date(const std::string& bytes, std::string* date = nullptr) {
  // The value runs up to the next carriage return. The pattern needs a line break on both sides,
  // so it matches a whole header line, not "Date:" inside some other value.
  static const std::regex date_line("\r\nDate: ([^\r]*)\r\n");
  std::smatch m;
  // Bytes without a Date line, such as the written requests, come back unchanged, and the caller's
  // date string is left as it was.
  if (!std::regex_search(bytes, m, date_line)) return bytes;
  if (date) *date = m[1];
  // The match swallowed the line breaks before and after the header, so both are put back;
  // otherwise the neighbouring lines would run together.
  return std::string(m.prefix()) + "\r\nDate: DATE\r\n" + std::string(m.suffix());
}

// Fixture for tests that build or write messages. The proxy manager is a singleton whose settings
// change the request line and add headers, so a proxy left over from one test would break the byte
// comparisons of the next. Clearing on both sides also protects tests that do not use this
// fixture.
class HttpMessage : public ::testing::Test {
protected:
  void SetUp() override { reset_proxy(); }
  void TearDown() override { reset_proxy(); }
  static void reset_proxy() {
    auto& pm = kavrone::proxy::manager::instance();
    pm.clear();
    pm.clear_credentials();
    // Turns the shared run loop without waiting, so that work already pending there gets a chance
    // to run before the test goes on.
    kavrone::runloop::shared().run(kavrone::runloop::nowait);
  }
  // Computed at run time because the description depends on the machine, so the expected bytes
  // cannot be one fixed literal.
  static std::string agent() { return "kavrone/2 " + kavrone::machine::self().description(); }
};

// Requests and responses as the writer puts them on the wire, byte for byte.
TEST_F(HttpMessage, WritesStartLinesAndHeaders) {
  // The two requests that the response rows answer: one of version 1.0 without keep-alive, one
  // with keep-alive. The rows' lambdas capture them by reference, so they have to outlive the loop
  // over the cases.
  message http_10;
  http_10.major = 1;
  http_10.minor = 0;
  message keep;
  keep.keep_alive = true;

  // One row of the table. It holds a function that makes the message, not the message itself: the
  // vector copies its rows out of the initializer list, and copying a message drops its method,
  // URI and body, as CopyTakesTheDocumentedSubset shows.
  struct write_case {
    const char* name;
    std::function<message()> make;
    std::string expected;
  };
  // The expected headers stand in name order without regard to case, not in the order they were
  // added. Content-Length appears even for an empty body.
  const std::vector<write_case> cases = {
      {"get with port and query", [] { return message(method_t::get, uri("http://10.0.0.5:8080/x?y=1")); },
       "GET /x?y=1 HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n"
       "Host: 10.0.0.5:8080\r\nUser-Agent: " + agent() + "\r\n\r\n"},
      {"default port left out, ipv6 bracketed", [] { return message(method_t::post, uri("http://[::1]/")); },
       "POST / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n"
       "Host: [::1]\r\nUser-Agent: " + agent() + "\r\n\r\n"},
      {"connect names host and default port", [] { return message(method_t::connect, uri("https://10.0.0.5")); },
       "CONNECT 10.0.0.5:443 HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n"
       "Host: 10.0.0.5\r\nUser-Agent: " + agent() + "\r\n\r\n"},
      {"decoded path escaped again",
       [] {
         // The path is handed over decoded, so the writer has to escape it: the space becomes %20,
         // the percent sign %25 and the question mark %3F, which would otherwise start the query.
         // The slashes stay as separators.
         message m(method_t::get, uri("http", "h", 80, "/a b%/c?d"));
         m.uri.query = "q=1 2";
         // Removes the headers the constructor filled in. Content-Length and Content-Type still
         // reach the wire, which shows that they are supplied again at writing time.
         m.headers.clear();
         return m;
       },
       "GET /a%20b%25/c%3Fd?q=1%202 HTTP/1.1\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n\r\n"},
      {"response 200 keep-alive with body",
       [&] {
         // Three pieces of different types are appended to one body: 3 + 1 + 1 bytes give the
         // Content-Length of 5. Connection appears because the answered request had keep_alive
         // set.
         message m(keep, code_t::ok);
         m << "hel" << 'l' << "o";
         return m;
       },
       "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
       "Date: DATE\r\nServer: kavrone/2.5\r\n\r\nhello"},
      {"http/1.0 request, no type: answered as HTTP/1.1, length still the body's",
       [&] {
         // The number is streamed as its decimal digits, so 12 and "3" make the three bytes "123".
         // The null type suppresses the Content-Type line, and a request without keep-alive gets
         // no Connection line.
         message m(http_10, code_t::not_found);
         m.content_type = kavrone::mime::null;
         m << 12 << "3";
         return m;
       },
       "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nDate: DATE\r\nServer: kavrone/2.5\r\n\r\n123"},
      {"unknown status, first spelling kept, injected line break neutralised",
       [&] {
         // 418 has no text in the code table, so the start line falls back to "Unknown". Clearing
         // the headers also drops Date and Server, which is why neither is expected.
         message m(http_10, code_t{418});
         m.headers.clear();
         // The second add finds the same name in another spelling: the value changes from a to b
         // while the first spelling stays.
         m.add_header("content-type", "a");
         m.add_header("Content-Type", "b");
         // CR and LF each turn into a space, hence the two spaces in the expected line. Written as
         // they are, they would end this header and start a Set-Cookie line of the caller's
         // making.
         m.add_header("X-Evil", "v\r\nSet-Cookie: x");
         return m;
       },
       "HTTP/1.1 418 Unknown\r\nContent-Length: 0\r\ncontent-type: b\r\nX-Evil: v  Set-Cookie: x\r\n\r\n"},
      {"no kind writes no start line",
       [] {
         // A default-constructed message is neither request nor response, so the output begins
         // directly with the headers.
         message m;
         m.content_type = "text/html";
         return m;
       },
       "Content-Length: 0\r\nContent-Type: text/html\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    message m = c.make();
    EXPECT_EQ(without_date(wire(m)), c.expected);
  }
}

// The response is built between two clock readings, and its Date must lie between them. Comparing
// with a range rather than one reading keeps the test from failing when a second ticks over
// meanwhile.
TEST_F(HttpMessage, DateIsImfFixdateInGmt) {
  message request;
  const std::time_t before = std::time(nullptr);
  message response(request, code_t::ok);
  const std::time_t after = std::time(nullptr);
  const std::string date = response.header("Date");
  // The pattern pins the exact shape, such as a two-digit day and English names, because strptime
  // below is more lenient and would take a one-digit day. Seconds may reach 60 for a leap second.
  EXPECT_TRUE(std::regex_match(date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                                "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                                "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << date;
  std::tm tm{};
  // Returns the first character it did not consume, or null on a mismatch. It is tested for null
  // before being dereferenced, and the terminator found there proves that nothing follows "GMT".
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end, '\0');
  // timegm reads the fields as UTC. mktime would apply the local time zone and shift the result on
  // machines not set to UTC.
  const std::time_t parsed = timegm(&tm);
  EXPECT_GE(parsed, before);
  EXPECT_LE(parsed, after);
  EXPECT_EQ(response.header("Server"), kavrone::http::server_product);
  EXPECT_EQ(response.header("Connection"), "");  // request was not keep-alive
}

// With a proxy set, a plain http request carries the absolute URI in its start line so that the
// proxy knows the target, while an https request keeps the bare path. The fixture removes these
// settings afterwards.
TEST_F(HttpMessage, ProxySettingsShapeTheRequest) {
  auto& pm = kavrone::proxy::manager::instance();
  pm.set_proxy(uri("http://127.0.0.1:3128"));
  pm.set_credentials("proxy-user", "proxy-secret");

  message plain(method_t::get, uri("http://10.0.0.5:8080/x?y=1"));
  const std::string bytes = wire(plain);
  // The text up to the first line break is the start line; the headers after it are checked by
  // name.
  EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), "GET http://10.0.0.5:8080/x?y=1 HTTP/1.1");
  EXPECT_EQ(plain.header("Proxy-Authorization"),
            "basic " + buffer(std::string_view("proxy-user:proxy-secret")).to_base64());
  EXPECT_EQ(plain.header("Proxy-Connection"), "keep-alive");

  message secure(method_t::get, uri("https://10.0.0.5/x"));
  const std::string secure_bytes = wire(secure);
  EXPECT_EQ(secure_bytes.substr(0, secure_bytes.find("\r\n")), "GET /x HTTP/1.1");

  // The proxy password is a secret: the diagnostic print hides it.
  std::ostringstream log_form;
  log_form << plain;
  // Two checks belong together here: the encoded credentials must be absent, and the masked line
  // must be present. The first alone would also pass if the header were not printed at all.
  EXPECT_EQ(log_form.str().find(buffer(std::string_view("proxy-user:proxy-secret")).to_base64()), std::string::npos);
  EXPECT_NE(log_form.str().find("Proxy-Authorization: ***"), std::string::npos);

  // The proxy itself stays set; just the credentials go, and a message made afterwards has no
  // Proxy-Authorization.
  pm.clear_credentials();
  message without(method_t::get, uri("http://h/"));
  EXPECT_EQ(without.header("Proxy-Authorization"), "");
}

// Adding certain headers also sets a member of the message, whatever the letter case of the name.
// This walks through how the values are converted and when a mirror is left alone.
TEST_F(HttpMessage, MirroredHeaders) {
  message m;
  // Number parsing skips leading blanks, accepts a sign and stops at the first character that is
  // no digit, so "  -12abc" gives -12.
  m.add_header("content-length", "  -12abc");
  EXPECT_EQ(m.content_length, -12);
  // Text without a leading number sets the mirror to 0 instead of leaving the earlier -12, while
  // the header keeps the text as given.
  m.add_header("Content-Length", "nope");
  EXPECT_EQ(m.content_length, 0);
  EXPECT_EQ(m.header("CONTENT-LENGTH"), "nope");
  // A value beyond the 32-bit range is clamped to the maximum. Cut down to 32 bits, 99999999999
  // would turn into the plausible but wrong 1215752191.
  m.add_header("Content-Length", "99999999999");
  EXPECT_EQ(m.content_length, 2147483647);

  m.add_headers({{"HOST", "h:1"}, {"expect", "100-continue"}, {"User-Agent", "ua"}, {"Upgrade", "websocket"},
                 {"sec-websocket-key", "k"}, {"X-Other", "o"}, {"content-TYPE", "text/html"}});
  // A name as long as a mirrored one mirrors nothing.
  m.add_header("Accept", "*/*");
  EXPECT_EQ(m.host, "h:1");
  EXPECT_EQ(m.expect, "100-continue");
  EXPECT_EQ(m.content_type, "text/html");
  EXPECT_EQ(m.user_agent, "ua");
  EXPECT_EQ(m.upgrade, "websocket");
  EXPECT_EQ(m.ws_key, "k");

  // Credentials: up to the first colon, whatever word precedes the space.
  m.add_header("Authorization", "Digest " + buffer(std::string_view("al:pw:x")).to_base64());
  EXPECT_EQ(m.username, "al");
  EXPECT_EQ(m.password, "pw:x");
  m.add_header("Authorization", "Basic " + buffer(std::string_view("nocolon")).to_base64());
  // Decoded credentials without a colon cannot be split, so the user name and password from the
  // header before stay in place.
  EXPECT_EQ(m.username, "al");
  EXPECT_EQ(m.password, "pw:x");
  // Works the other way round: the pair is joined with a colon and encoded. A colon inside the
  // password does no harm, because splitting stops at the first one.
  m.set_basic_authorization("bob", "s:e");
  EXPECT_EQ(m.authorization, "Basic " + buffer(std::string_view("bob:s:e")).to_base64());
  EXPECT_EQ(m.username, "bob");
  EXPECT_EQ(m.password, "s:e");

  // Removal ignores letter case and returns how many entries went, so a second attempt gives 0
  // rather than an error.
  EXPECT_EQ(m.remove_header("x-other"), 1u);
  EXPECT_EQ(m.remove_header("x-other"), 0u);
  EXPECT_EQ(m.remove_header("Upgrade"), 1u);
  EXPECT_EQ(m.upgrade, "websocket");  // mirrors stay
}

TEST_F(HttpMessage, CopyTakesTheDocumentedSubset) {
  // The members checked below get values unlike the defaults, so a default found in the copy means
  // that the member was left behind and not that it happened to match.
  message src(method_t::put, uri("http://h:81/p"));
  src.status = code_t::ok;
  src.add_header("Authorization", "Basic " + buffer(std::string_view("u:p")).to_base64());
  src << "body";
  src.kind = message::request_kind;
  src.redirects = 2;
  src.tunneled = std::make_shared<message>();

  message copy(src);
  EXPECT_EQ(copy.headers, src.headers);
  EXPECT_EQ(copy.keep_alive, true);
  EXPECT_EQ(copy.username, "u");
  EXPECT_EQ(copy.kind, message::request_kind);
  // The source had put; get is what a new message starts with. Code that copies a message to send
  // it again has to set method, URI and body itself.
  EXPECT_EQ(copy.method, method_t::get);
  EXPECT_EQ(copy.uri.to_string(), "");
  EXPECT_EQ(copy.body.size(), 0u);
  EXPECT_EQ(copy.host, "");
  EXPECT_EQ(copy.redirects, 0u);
  EXPECT_EQ(copy.tunneled, nullptr);

  message assigned;
  assigned << "kept";
  // Assignment leaves members outside the subset as they are in the target: the body is neither
  // replaced by "body" nor emptied.
  assigned = src;
  EXPECT_EQ(text(assigned.body), "kept");
  EXPECT_EQ(assigned.headers, src.headers);
}

// Feeds bytes to http-parser in two reads, as the connection would, into the message's hooks.
struct hook_feed {
  // http-parser takes plain function pointers, so the message travels in the parser's data field,
  // which has to be set before the first execute. The comma expression returns 0 after the call;
  // another value would tell the parser to stop.
  static int begin(http_parser* p) { return static_cast<message*>(p->data)->on_message_begin(), 0; }
  // The text is not terminated, and one URL, name or value may arrive over several calls when a
  // read ends in its middle. Joining the pieces is the job of the message's hooks.
  static int url(http_parser* p, const char* at, size_t n) { return static_cast<message*>(p->data)->on_url(at, n), 0; }
  static int field(http_parser* p, const char* at, size_t n) {
    return static_cast<message*>(p->data)->on_header_field(at, n), 0;
  }
  static int value(http_parser* p, const char* at, size_t n) {
    return static_cast<message*>(p->data)->on_header_value(at, n), 0;
  }
  static int headers(http_parser* p) {
    auto* m = static_cast<message*>(p->data);
    // The parser numbers methods differently from method_t, so its value goes through the mapping
    // instead of a cast. A method without a counterpart leaves the member unchanged. This comes
    // before on_headers_complete so that the hook already sees the method.
    if (const auto method = kavrone::http::method_from_parser(p->method)) m->method = *method;
    m->on_headers_complete();
    return 0;
  }
  static int body(http_parser* p, const char* at, size_t n) {
    return static_cast<message*>(p->data)->on_body(buffer(at, n, n)), 0;
  }
};

// Packs the awkward cases into one request: an escaped path, a colon inside the password and a
// header without a value. The Content-Length has to match the four bytes of the body, and
// expect_sample has to follow a change made here.
const std::string sample_request =
    "POST /p%20q/r?x=1 HTTP/1.1\r\n"
    "Host: h:81\r\n"
    "Content-Type: application/json\r\n"
    "Authorization: Basic " +
    buffer(std::string_view("al:pw:x")).to_base64() +
    "\r\n"
    "X-Empty:\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "body";

// Shared by the split reads and by parse_head, so both routes have to produce the same message
// from sample_request.
void expect_sample(const message& m) {
  EXPECT_EQ(m.method, method_t::post);
  // The path is stored decoded, with %20 turned into a space, and the query without its question
  // mark.
  EXPECT_EQ(m.uri.path, "/p q/r");
  EXPECT_EQ(m.uri.query, "x=1");
  EXPECT_EQ(m.host, "h:81");
  EXPECT_EQ(m.content_type, "application/json");
  EXPECT_EQ(m.content_length, 4);
  EXPECT_EQ(m.username, "al");
  EXPECT_EQ(m.password, "pw:x");
  // The request carries five header lines, of which the empty one is dropped.
  EXPECT_EQ(m.headers.size(), 4u);  // X-Empty had no value
  EXPECT_EQ(m.headers.count("x-empty"), 0u);
  EXPECT_EQ(text(m.body), "body");
}

TEST_F(HttpMessage, ParseHooksGiveTheSameMessageForEverySplit) {
  http_parser_settings settings;
  // Clears the whole table first; callbacks that are not assigned below stay null, and the parser
  // skips those.
  http_parser_settings_init(&settings);
  settings.on_message_begin = hook_feed::begin;
  settings.on_url = hook_feed::url;
  settings.on_header_field = hook_feed::field;
  settings.on_header_value = hook_feed::value;
  settings.on_headers_complete = hook_feed::headers;
  settings.on_body = hook_feed::body;

  // Starts at 1 and stops before the full size, so that both reads have at least one byte. To
  // http_parser_execute a length of zero means the end of the stream, not an empty read.
  for (std::size_t split = 1; split < sample_request.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    message m;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &m;
    // The return value is the number of bytes consumed. Fewer than were passed means the parser
    // stopped with an error, so the test ends here instead of checking half a message.
    ASSERT_EQ(http_parser_execute(&parser, &settings, sample_request.data(), split), split);
    const std::size_t rest = sample_request.size() - split;
    ASSERT_EQ(http_parser_execute(&parser, &settings, sample_request.data() + split, rest), rest);
    expect_sample(m);
  }
  // One byte per read.
  message m;
  http_parser parser;
  http_parser_init(&parser, HTTP_REQUEST);
  parser.data = &m;
  // The hardest split: names and values reach the hooks at most one character at a time.
  for (char c : sample_request) ASSERT_EQ(http_parser_execute(&parser, &settings, &c, 1), 1u);
  expect_sample(m);
}

TEST_F(HttpMessage, ParseHeadAcceptsRequestsAndResponses) {
  message request;
  std::string why;
  ASSERT_TRUE(kavrone::http::parse_head(buffer(sample_request), request, &why)) << why;
  expect_sample(request);
  EXPECT_EQ(request.kind, message::request_kind);
  EXPECT_TRUE(request.keep_alive);

  message response;
  ASSERT_TRUE(kavrone::http::parse_head(buffer(std::string_view("HTTP/1.0 101 Switching Protocols\r\n"
                                                                "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")),
                                        response, &why))
      << why;
  // The kind comes from the bytes themselves; the caller gives parse_head no hint whether to
  // expect a request or a response.
  EXPECT_EQ(response.kind, message::response_kind);
  EXPECT_EQ(response.status, code_t::switching_protocols);
  EXPECT_EQ(response.minor, 0);
  EXPECT_EQ(response.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  // Methods beyond the first sixteen are renumbered between the table and the parser.
  message notify;
  // The argument for the reason is optional and is left out here.
  ASSERT_TRUE(kavrone::http::parse_head(buffer(std::string_view("M-SEARCH * HTTP/1.1\r\nMan: x\r\n\r\n")), notify));
  EXPECT_EQ(notify.method, method_t::msearch);

  // The trailer fields after a chunked body describe the body: they do not join the head's
  // headers (where a trailing Content-Length would contradict the chunked framing).
  message chunked;
  ASSERT_TRUE(kavrone::http::parse_head(buffer(std::string_view("POST /x HTTP/1.1\r\nHost: h\r\n"
                                                                "Transfer-Encoding: chunked\r\n\r\n"
                                                                "5\r\nhello\r\n0\r\n"
                                                                "Content-Length: 5\r\nX-Checksum: 1\r\n\r\n")),
                                        chunked, &why))
      << why;
  EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunked.header("Content-Length"), "");
  EXPECT_EQ(chunked.header("X-Checksum"), "");
  // Host and Transfer-Encoding, with nothing from the trailer.
  EXPECT_EQ(chunked.headers.size(), 2u);

  // A repeated field joins the earlier one (RFC 7230 3.2.2) instead of replacing it.
  message repeated;
  ASSERT_TRUE(kavrone::http::parse_head(buffer(std::string_view("GET /jsonrpc HTTP/1.1\r\nHost: h\r\n"
                                                                "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                                                "connection: keep-alive\r\n\r\n")),
                                        repeated, &why))
      << why;
  // The names match although their case differs, and the values are joined in order of arrival.
  // Replacement would leave just "keep-alive" and lose the upgrade. add_header, in contrast, does
  // replace.
  EXPECT_EQ(repeated.header("Connection"), "Upgrade, keep-alive");
  EXPECT_EQ(repeated.headers.size(), 3u);

  // Blanks around a value are no part of it; blanks inside stay.
  message padded;
  ASSERT_TRUE(kavrone::http::parse_head(buffer(std::string_view("GET / HTTP/1.1\r\nHost: h \t\r\nX-A: \ta b\r\n"
                                                                "X-B:c\t \r\nX-C:  \r\nX-D: d\r\n\r\n")),
                                        padded, &why))
      << why;
  EXPECT_EQ(padded.host, "h");
  EXPECT_EQ(padded.header("X-A"), "a b");
  EXPECT_EQ(padded.header("X-B"), "c");
  // A value made of blanks alone reads the same as an absent header.
  EXPECT_EQ(padded.header("X-C"), "");
  EXPECT_EQ(padded.header("X-D"), "d");
}

TEST_F(HttpMessage, ParseHeadRefusesBadAndOversizedInput) {
  std::string many = "GET / HTTP/1.1\r\n";
  // Counting up to and including the limit makes one header too many, the smallest excess.
  for (std::size_t i = 0; i <= kavrone::http::max_header_count; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  // The value alone is as long as the permitted head, so the start line and the line breaks push
  // the total over the limit.
  const std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(kavrone::http::max_head_size, 'a') + "\r\n\r\n";

  // The reason is a fragment looked for anywhere in the reported text, so wording around it may
  // change freely.
  struct bad_case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const std::vector<bad_case> cases = {
      {"empty", "", "no bytes"},
      {"not http", "\x16\x03\x01\x02\x00", "malformed"},
      {"no blank line", "GET / HTTP/1.1\r\nHost: h\r\n", "incomplete"},
      {"a frame after an upgrade", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x00",
       "left after"},
      {"two messages", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", "second message"},
      {"too many headers", many, "more than 100 headers"},
      {"too many bytes", huge, "exceeds the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    message m;
    std::string why;
    EXPECT_FALSE(kavrone::http::parse_head(buffer(c.bytes), m, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  // Just under the header limit still parses.
  std::string fits = "GET / HTTP/1.1\r\n";
  // Exactly max_header_count lines, numbered from 0: the limit itself is accepted, and one more,
  // as in the table above, is refused.
  for (std::size_t i = 0; i < kavrone::http::max_header_count; ++i) fits += "X-" + std::to_string(i) + ": v\r\n";
  message m;
  EXPECT_TRUE(kavrone::http::parse_head(buffer(fits + "\r\n"), m));
  EXPECT_EQ(m.headers.size(), kavrone::http::max_header_count);
}

// The sample handshake of RFC 6455 section 1.2, and each failing step with its logged text.
TEST_F(HttpMessage, ValidatesWebSocketUpgrade) {
  const std::string rfc_sample =
      "GET /chat HTTP/1.1\r\n"
      "Host: server.example.com\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Origin: http://example.com\r\n"
      "Sec-WebSocket-Protocol: chat, superchat\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  message sample;
  ASSERT_TRUE(kavrone::http::parse_head(buffer(rfc_sample), sample));
  std::string key;
  // On success the client's key is handed out through the argument.
  EXPECT_TRUE(sample.validate_ws_request(key));
  EXPECT_EQ(key, "dGhlIHNhbXBsZSBub25jZQ==");

  // Each row spoils a single header of the valid sample. The logged fragment is the text of the
  // failing condition, so rewording a condition in the validator means updating its row.
  struct ws_case {
    const char* header;
    const char* value;  // nullptr: removed
    const char* logged;
  };
  // Connection is compared token by token: "NoUpgradeX" and "upgraded" contain the word but do not
  // count. A key must be 24 characters that decode to 16 bytes; 24 characters with a single fill
  // sign give 17 and fail.
  const std::vector<ws_case> cases = {
      {"Upgrade", nullptr, "val.size() > 0"},
      {"Upgrade", "h2c", "string::case_insensitive_compare( val, \"websocket\" )"},
      {"Connection", nullptr, "val.size() > 0"},
      {"Connection", "NoUpgradeX", "names_upgrade(val)"},
      {"Connection", "keep-alive, upgraded", "names_upgrade(val)"},
      {"Sec-WebSocket-Version", nullptr, "val.size() > 0"},
      {"Sec-WebSocket-Version", "8", "val == \"13\""},
      {"Sec-WebSocket-Key", nullptr, "key.size() > 0"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ", "is_key(key)"},         // no fill
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==x", "is_key(key)"},      // 25 characters
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ*==", "is_key(key)"},       // outside the alphabet
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ9=", "is_key(key)"},       // 17 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " " + (c.value ? c.value : "(none)"));
    // The copy carries the headers, which is what a row edits, and the sample stays intact for the
    // next row.
    message m = sample;
    if (c.value) {
      // Replaces the value parsed from the sample, so the other headers remain valid and the row's
      // own condition is the one that fails.
      m.add_header(c.header, c.value);
    } else {
      m.remove_header(c.header);
    }
    // A new capture per row, set up before the call, so that errors logged for earlier rows are
    // not counted.
    kavrone::test::log_capture log;
    std::string out = "untouched";
    EXPECT_FALSE(m.validate_ws_request(out));
    const auto errors = log.errors();
    // One error means that validation stops at the first failed condition. The assertion also
    // guards the access to the first element below.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
    // Rows for the key header are exempt because the key has already been fetched when it is
    // judged. After a failure the output argument therefore says nothing about validity; the
    // return value does.
    if (std::string(c.header) != "Sec-WebSocket-Key") {
      EXPECT_EQ(out, "untouched");
    }
  }
  // HTTP/1.0 has no upgrade.
  message old = sample;
  old.minor = 0;
  EXPECT_FALSE(old.validate_ws_request(key));
  // Passing forms: letter case of the Upgrade value, upgrade among other tokens in any case.
  for (const char* connection : {"keep-alive, Upgrade", "upgrade", "UPGRADE", "keep-alive,upgrade ,close"}) {
    SCOPED_TRACE(connection);
    message relaxed = sample;
    relaxed.add_header("Upgrade", "WebSocket");
    // The last form has a blank after the token and none before it, so blanks around a token must
    // be trimmed before comparing.
    relaxed.add_header("Connection", connection);
    EXPECT_TRUE(relaxed.validate_ws_request(key));
  }
}

// The headers keep an ordered map's behaviour: the same operations on a tree ordered by the
// same names give the same contents in the same order, first spellings and all.
TEST(HttpHeaderMap, BehavesAsTheOrderedMapOfNames) {
  using kavrone::http::header_less;
  using kavrone::http::header_map;
  // Names picked to collide or nearly so: spellings of one name, a name that is the start of a
  // longer one, and the empty name. The characters @ and ` differ by the same single bit as an
  // upper and a lower case letter, so a fold that flips that bit without checking for letters
  // would wrongly merge "X-@z" and "x-`z".
  const std::string names[] = {"Host", "host", "HOST", "Content-Length", "content-type", "Date",
                               "X-A",  "x-a",  "X-B",  "A",              "",             "Server",
                               "Content-Type", "content-length", "Content-Lengthy",
                               // Bytes beside the letters, and above ASCII, which fold to nothing.
                               "X-@z", "x-`z", "X-[", "\xc4\xe4xy", "\xe4\xc4"};
  // Compares names by exact spelling, which the map's own order would treat as equal, so a lost
  // first spelling is noticed.
  const auto same = [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; };
  // The fixed seed yields the same operations on each run, so a failure can be repeated.
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    header_map ours;
    // The reference: a standard map with the same ordering, put through the same steps.
    std::map<std::string, std::string, header_less> tree;
    for (int step = 0; step < 40; ++step) {
      const std::string& name = names[random() % std::size(names)];
      // Differs from step to step, so a value that was wrongly kept or overwritten shows up.
      const std::string value = "v" + std::to_string(step);
      switch (random() % 5) {
        case 0: {
          // An existing name keeps its old value here; the flag and the entry pointed to must both
          // agree with the tree.
          const auto [at, added] = ours.emplace(name, value);
          const auto [tree_at, tree_added] = tree.emplace(name, value);
          ASSERT_EQ(added, tree_added);
          ASSERT_TRUE(same(*at, *tree_at));
          break;
        }
        case 1: {
          // The tree is asked whether the name is missing before it gets the entry itself. In the
          // opposite order the name would be found each time and the comparison would be wrong.
          ASSERT_EQ(ours.insert_or_assign(name, value).second, tree.find(name) == tree.end());
          // The tree's insert_or_assign would keep the first spelling too.
          tree.insert_or_assign(name, value);
          break;
        }
        case 2: {
          // Erased where it stands: what follows it is the same.
          const auto at = ours.find(name);
          const auto tree_at = tree.find(name);
          ASSERT_EQ(at == ours.end(), tree_at == tree.end());
          // Erasing at end() is undefined, so a missing name finishes this step once both
          // containers agree on it.
          if (at == ours.end()) break;
          const auto next = ours.erase(at);
          const auto tree_next = tree.erase(tree_at);
          ASSERT_EQ(next == ours.end(), tree_next == tree.end());
          // The erased entry may have been the last, in which case there is nothing to
          // dereference.
          if (next != ours.end()) {
            ASSERT_TRUE(same(*next, *tree_next));
          }
          break;
        }
        case 3:
          ASSERT_EQ(ours.erase(name), tree.erase(name));
          break;
        default:
          ASSERT_EQ(ours.count(name), tree.count(name));
          if (ours.find(name) != ours.end()) {
            ASSERT_TRUE(same(*ours.find(name), *tree.find(name)));
          }
          // The index operator creates a missing name with an empty value, so this case inserts as
          // well as changes.
          ours[name] += "+";
          tree[name] += "+";
          break;
      }
      // Reached after whichever operation was picked. The form of std::equal with four iterators
      // also compares lengths, and walking both in step checks the order.
      ASSERT_EQ(ours.size(), tree.size());
      ASSERT_TRUE(std::equal(ours.begin(), ours.end(), tree.begin(), tree.end(), same));
    }
  }
  // "B" repeats "b" under the map's order, so the first entry wins and the value 3 is dropped,
  // leaving two entries sorted as A, b.
  const header_map listed{{"b", "1"}, {"A", "2"}, {"B", "3"}};
  EXPECT_EQ(listed, (header_map{{"A", "2"}, {"b", "1"}}));
  EXPECT_NE(listed, (header_map{{"a", "2"}, {"b", "1"}})) << "spellings differ";
}

// Headers' arrays come from blocks a thread keeps for the next messages; they go back when it
// ends (the sanitised build's leak check fails this test otherwise).
TEST(HttpHeaderMap, ArraysAThreadKeepsGoBackWhenItEnds) {
  // Runs in a thread of its own because the kept blocks belong to a thread and are released at its
  // end; the join makes sure that this has happened before the test returns.
  std::thread([] {
    for (int round = 0; round < 2; ++round) {
      // A hundred maps alive together need separate arrays, and destroying them at the end of the
      // round gives the second round blocks to take up again.
      std::vector<kavrone::http::header_map> maps(100);
      for (auto& m : maps) m.emplace("Host", "x");
      const kavrone::http::header_map copy = maps.front();
      EXPECT_EQ(copy, maps.front());
    }
  }).join();
}

TEST(HttpTables, CodeAndMethodTexts) {
  // Pins the table's own texts, which differ from the standard phrases in places, such as "Moved
  // Temporarily" for 302. They matter beyond logging, since the same text goes into a response's
  // start line. Codes without an entry give "Unknown".
  const std::vector<std::pair<std::int32_t, std::string>> codes = {
      {-1, "Error"},       {100, "Continue"},      {101, "Switching Protocols"},
      {200, "OK"},         {206, "Error"},         {302, "Moved Temporarily"},
      {401, "Authorization Required"},             {404, "Not Found"},
      {407, "Proxy Authentication"},               {417, "Failed"},
      {418, "Unknown"},    {426, "Upgrade Required"}, {505, "Not Supported"},
      {1002, "Webif Disabled"},                    {0, "Unknown"},
  };
  for (const auto& [code, name] : codes) EXPECT_EQ(kavrone::http::code_to_string(code_t{code}), name) << code;

  // Includes both edges: 25 is the last method, while 26 and -1 fall outside and must give
  // "UNKNOWN" rather than read past the table.
  const std::vector<std::pair<std::int32_t, std::string>> methods = {
      {0, "DELETE"}, {1, "GET"},     {5, "CONNECT"}, {17, "MKACTIVITY"}, {20, "MSEARCH"},
      {25, "PURGE"}, {26, "UNKNOWN"}, {-1, "UNKNOWN"},
  };
  for (const auto& [method, name] : methods) {
    EXPECT_EQ(kavrone::http::method_to_string(method_t{method}), name) << method;
  }
  // The linked http-parser numbers from 16 up differently: every parser method in the table
  // maps to the method of the same name, the others to none.
  int mapped = 0;
  for (std::uint32_t i = 0; i <= HTTP_SOURCE; ++i) {
    std::string wire_name = http_method_str(static_cast<http_method>(i));
    // The parser spells this name with a hyphen, the table without, so it is adjusted before
    // comparing.
    if (wire_name == "M-SEARCH") wire_name = "MSEARCH";
    const auto method = kavrone::http::method_from_parser(i);
    if (method) {
      ++mapped;
      EXPECT_EQ(kavrone::http::method_to_string(*method), wire_name);
    } else {
      // Parser methods without a counterpart are listed by name, so dropping a mapping by accident
      // fails here.
      EXPECT_TRUE(wire_name == "BIND" || wire_name == "REBIND" || wire_name == "UNBIND" || wire_name == "ACL" ||
                  wire_name == "MKCALENDAR" || wire_name == "LINK" || wire_name == "UNLINK" || wire_name == "SOURCE")
          << wire_name;
    }
  }
  // The table holds the values 0 to 25. With the names compared above, 26 hits mean that each of
  // them can be reached from the parser.
  EXPECT_EQ(mapped, 26);
}

// Puts secrets in three places, the URI's user part, the Authorization header and a cookie, and
// expects the stream output to show none of them.
TEST_F(HttpMessage, DiagnosticPrintHidesCredentials) {
  message m(method_t::post, uri("http://user:urlsecret@h/rpc"));
  m.set_basic_authorization("al", "authsecret");
  m.add_header("Cookie", "session=cookiesecret");
  m.add_header("Content-Type", kavrone::mime::json);
  m << "{\"a\":1}";
  std::ostringstream os;
  os << m;
  const std::string out = os.str();
  for (const char* secret : {"authsecret", "cookiesecret", "urlsecret", "YWu9BKL4rAOjM2QoyL"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
  }
  // The names stay visible with their values masked, so the print remains useful and an empty
  // output would not pass. Its lines end in a bare newline, unlike the written form.
  EXPECT_NE(out.find("Authorization: ***\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Cookie: ***\n"), std::string::npos) << out;
  EXPECT_NE(out.find("POST "), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: application/json\n"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"a\":1}\n"), std::string::npos) << out;
}

// A real peer reads what we write: Python's HTTP client parses a response of ours.
TEST_F(HttpMessage, PythonHttpClientReadsOurResponse) {
  message request;
  request.keep_alive = true;
  message response(request, code_t::not_found);
  response.content_type = kavrone::mime::html;
  response << "<html>Error 404: Content Not Found</html>";
  // Kept in a named variable so that it outlives the Python process that opens its path.
  kavrone::test::temp_file file(wire(response));
  // HTTPResponse wants a socket but just calls makefile on it, so a small class that opens the
  // file stands in for a connection.
  const std::string script =
      "import http.client, io, sys\n"
      "class S:\n"
      "    def makefile(self, *a, **k): return open(sys.argv[1], 'rb')\n"
      "r = http.client.HTTPResponse(S())\n"
      "r.begin()\n"
      "body = r.read()\n"
      "print(r.status, r.reason, r.version, r.getheader('Content-Type'), len(body), r.will_close)\n"
      "print(body.decode())\n"
      "import email.utils\n"
      "print(email.utils.parsedate_to_datetime(r.getheader('Date')).utcoffset())\n";
  const std::string out = kavrone::test::run_peer({"python3", "-c", script, file.path()});
  // 11 is Python's notation for HTTP/1.1, and 41 is the length of the body. False says that the
  // connection may stay open, which follows from the request's keep-alive, and the zero offset
  // shows that the Date was read as GMT.
  EXPECT_EQ(out, "404 Not Found 11 text/html 41 False\n<html>Error 404: Content Not Found</html>\n0:00:00\n");
}

}  // namespace
