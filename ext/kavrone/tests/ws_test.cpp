// The WebSocket filter driven as the socket drives it: frames are built and read by a
// small reference codec written here from RFC 6455, so that the filter is checked against
// the wire format rather than against itself.

#include "kavrone/ws.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/http_server.h"
#include "kavrone/runloop.h"
#include "http_listener.h"
#include "log_capture.h"
#include "peer_process.h"
#include "tcp_support.h"
#include "ws_support.h"

// Checks the WebSocket filter in three settings: called directly, pushed onto a TCP socket that
// talks to a node or python peer, and reached through the HTTP server's upgrade. The direct tests
// build input with frame(), pass it through a side, and take the output apart with frames_in(). A
// side keeps the results of its latest call, so out and delivered must be read before the next
// one. A filter's first send writes its half of the handshake: a server is then connected, while a
// client still waits for a response computed from the key in its request. The message size limit
// is shared by all filters, so the test that lowers it also restores it.
extern char** environ;

namespace kavrone::test {
namespace {

using state_t = stream::filter::state_t;
using bytes = std::string;

// The length is passed along with the pointer because payloads and frames contain zero bytes,
// which would end a plain C string early.
bytes text_of(const buffer& b) { return bytes(reinterpret_cast<const char*>(b.data()), b.size()); }
buffer buf(const bytes& s) { return buffer(std::string_view(s)); }

// A frame as a peer writes it.
bytes frame(std::uint8_t first, const bytes& payload, bool masked = false,
            std::uint32_t key = 0x37FA213D) {
  // The first byte goes out unchecked, so tests can build illegal frames as easily as legal ones.
  // The high bit marks a final frame and the low four bits are the opcode: 0x81 is a complete text
  // message, 0x01 the start of a fragmented one, 0x80 its last continuation, 0x88 a close, 0x89 a
  // ping.
  bytes out(1, static_cast<char>(first));
  const std::uint8_t mask = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  // The shortest length form is chosen. A payload of 5 bytes has the length byte 5, one of 300 has
  // 126 followed by 01 2C, and one of 65536 has 127 followed by eight bytes, highest first.
  if (n <= 125) {
    out += static_cast<char>(mask | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(mask | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  // The mask bit is already in the length byte, so a masked frame must go on to write its four key
  // bytes. Without them a reader would take the first four payload bytes for the key.
  if (!masked) return out + payload;
  // The key goes out highest byte first, so the default is written as 37 FA 21 3D, and payload
  // byte 5 is combined with k[1], which is FA. A key of 0 leaves the payload readable but still
  // makes a masked frame.
  const char k[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                     static_cast<char>(key)};
  out.append(k, 4);
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ k[i % 4]);
  return out;
}

// A frame as read off our output.
struct parsed {
  std::uint8_t first = 0;
  bool masked = false;
  std::size_t header = 0;  // without the key
  // The seven length bits as written, where 126 and 127 announce a longer length field. It is kept
  // beside the decoded payload so that tests can check which length form was used.
  std::uint8_t length7 = 0;
  bytes key;
  bytes payload;
};

// Expects whole frames from the first byte to the last. An HTTP response in front of them has to
// be cut off by the caller, since its text would be read as frame headers.
std::vector<parsed> frames_in(const bytes& wire) {
  std::vector<parsed> out;
  std::size_t at = 0;
  while (at < wire.size()) {
    parsed f;
    EXPECT_GE(wire.size() - at, 2u);
    const auto* p = reinterpret_cast<const std::uint8_t*>(wire.data() + at);
    f.first = p[0];
    f.masked = (p[1] & 0x80) != 0;
    f.length7 = p[1] & 0x7F;
    std::uint64_t n = f.length7;
    f.header = 2;
    if (f.length7 == 126) {
      // The extended length is big-endian: the bytes 01 2C give 1 * 256 + 44 = 300. The cast to 64
      // bits comes before the shift, and the loop for the eight-byte form builds its value the
      // same way.
      n = (std::uint64_t{p[2]} << 8) | p[3];
      f.header = 4;
    } else if (f.length7 == 127) {
      n = 0;
      for (int i = 2; i < 10; ++i) n = (n << 8) | p[i];
      f.header = 10;
    }
    // The payload starts behind the header and, in a masked frame, behind four more bytes of key.
    // A masked 300-byte payload therefore starts 8 bytes into its frame, although header says 4.
    std::size_t body = at + f.header;
    if (f.masked) {
      f.key = wire.substr(body, 4);
      body += 4;
    }
    EXPECT_LE(body + n, wire.size());
    f.payload = wire.substr(body, n);
    if (f.masked) {
      // Applying the same XOR a second time restores the original bytes, so payload holds clear
      // data whether or not the frame was masked.
      for (std::size_t i = 0; i < n; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ f.key[i % 4]);
    }
    out.push_back(f);
    // The next frame starts right behind this payload. An empty frame still moves the position on
    // by at least its two header bytes, so the loop ends.
    at = body + n;
  }
  return out;
}

// Reads the big-endian code at the start of a close payload, so 03 E9 gives "1001". A close frame
// may be empty, which yields "none". Going through unsigned bytes keeps values above 7F from
// turning negative.
std::string close_code(const parsed& f) {
  if (f.payload.size() < 2) return "none";
  const auto* p = reinterpret_cast<const std::uint8_t*>(f.payload.data());
  return std::to_string((p[0] << 8) | p[1]);
}

// Steps through the alphabet by 7, which shares no factor with 26, so the pattern repeats only
// after 26 bytes and a dropped or shifted byte shows up. The size is mixed in as well: size 1
// starts with 'b', size 2 with 'c'. The letters are ASCII, so the result is also valid as a text
// message.
bytes payload_of(std::size_t n) {
  bytes s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + n) % 26);
  return s;
}

// Carries the sample key of RFC 6455, for which the accept key is known. Other tests derive their
// variants by searching for exact pieces such as "/jsonrpc" or "Version: 13", so a change of
// spelling here breaks those replacements.
const bytes upgrade_request =
    "GET /jsonrpc HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

http::message parse_request(const bytes& text) {
  http::message m;
  std::string why;
  EXPECT_TRUE(http::parse_head(buf(text), m, &why)) << why;
  return m;
}

// One filter and the calls a socket makes on it.
struct side {
  std::unique_ptr<ws::filter> f;
  bytes out;
  // Replaced by recv and left alone by send, so after a send it still shows the messages of the
  // receive before it.
  std::vector<bytes> delivered;

  // Empty data is how the tests make a fresh filter write its handshake without queuing a message.
  state_t send(const bytes& data) {
    buffer in = buf(data), o;
    const state_t s = f->send(in, o);
    out = text_of(o);
    return s;
  }
  // The pieces reach the filter as separate buffers of one receive, which is a different case from
  // several calls with one buffer each.
  state_t recv(const std::vector<bytes>& pieces) {
    std::vector<buffer> in;
    for (const auto& p : pieces) in.push_back(buf(p));
    buffer o;
    std::vector<buffer> d;
    const state_t s = f->recv(in, o, d);
    out = text_of(o);
    delivered.clear();
    for (const auto& b : d) delivered.push_back(text_of(b));
    return s;
  }
  state_t recv(const bytes& one) { return recv(std::vector<bytes>{one}); }
};

// A server past its handshake, for text data unless `binary`.
side server(bool binary = false) {
  side s;
  s.f = ws::filter::create_server(parse_request(upgrade_request), binary);
  EXPECT_TRUE(s.f);
  // This first send produces the 101 response and takes the filter out of its handshake. The
  // response stays in out until the next call replaces it, so it does not mix with the frames a
  // test looks at later.
  EXPECT_EQ(s.send(""), state_t::connected);
  return s;
}

std::string header_value(const bytes& head, const std::string& name) {
  // Searching from the preceding line break makes the name match only at the start of a header
  // line. The comparison is case-sensitive, and a missing header gives an empty string.
  const auto at = head.find("\r\n" + name + ": ");
  if (at == bytes::npos) return "";
  // The 4 covers the line break in front of the name and the colon and space behind it.
  const auto from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// The accept key has to be computed from the request being answered, because a client makes a new
// key for each handshake. It uses the filter's own function, which AcceptKeyOfTheRfcSample pins to
// a fixed value.
bytes response_for(const bytes& request) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         ws::filter::make_accept_key(header_value(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
}

// A client that has written its request (in `request`), not yet answered.
struct client_side : side {
  bytes request;
};
client_side client(const char* target = "ws://example.com/jsonrpc") {
  client_side c;
  c.f = ws::filter::create_client(uri(target), false);
  EXPECT_EQ(c.send(""), state_t::handshaking);
  // The request is saved because out is overwritten by the next call, while response_for still
  // needs the key inside it.
  c.request = c.out;
  return c;
}

TEST(WsHandshake, AcceptKeyOfTheRfcSample) {
  EXPECT_EQ(ws::filter::make_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsHandshake, ServerAnswersTheUpgradeWith101) {
  side s;
  s.f = ws::filter::create_server(parse_request(upgrade_request), false);
  ASSERT_TRUE(s.f);
  EXPECT_EQ(s.f->name(), "ws");
  // Parsing the request does not complete the handshake. The server stays in handshaking until a
  // send has written the 101.
  EXPECT_EQ(s.f->state(), state_t::handshaking);
  EXPECT_EQ(s.send(""), state_t::connected);
  EXPECT_EQ(s.out,
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WsHandshake, ServerRefusesAnInvalidUpgrade) {
  log_capture log;
  bytes no_version = upgrade_request;
  // The 11 is the length of "Version: 13". The match lies inside the Sec-WebSocket-Version header,
  // so the rest of the request stays valid and the version alone causes the refusal.
  no_version.replace(no_version.find("Version: 13"), 11, "Version: 8");
  EXPECT_FALSE(ws::filter::create_server(parse_request(no_version), false));
  EXPECT_FALSE(log.errors().empty());
}

TEST(WsHandshake, ClientRequestForm) {
  auto c = client("ws://example.com:8080/a%20b/rpc?x=1");
  // The escaped path is sent as it was given, but the query of the target is replaced: ?x=1 is
  // gone and ?encoding=text, which belongs to a text filter, stands in its place.
  EXPECT_TRUE(c.request.starts_with("GET /a%20b/rpc?encoding=text HTTP/1.1\r\n")) << c.request;
  EXPECT_EQ(header_value(c.request, "Host"), "example.com:8080");
  EXPECT_EQ(header_value(c.request, "Upgrade"), "websocket");
  EXPECT_EQ(header_value(c.request, "Connection"), "Upgrade");
  EXPECT_EQ(header_value(c.request, "Sec-WebSocket-Version"), "13");
  // A key is 16 bytes in base64, which makes 24 characters with the padding.
  EXPECT_EQ(header_value(c.request, "Sec-WebSocket-Key").size(), 24u);
  EXPECT_TRUE(c.request.ends_with("\r\n\r\n"));
}

// The response split over two receives, frames right behind it, and data the user sent
// before the handshake completed: all settled in the second receive, in order.
TEST(WsHandshake, ClientCompletesOnASplitResponseAndFlushesQueuedData) {
  auto c = client();
  // Data sent during the handshake is accepted and held inside the filter. Nothing may be written
  // yet, since the server has not agreed to the protocol.
  EXPECT_EQ(c.send("first"), state_t::handshaking);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.send("second"), state_t::handshaking);

  const bytes response = response_for(c.request);
  // The response ends in two line breaks, four bytes. Cutting three from the end leaves the first
  // part ending in a carriage return, so the end of the head can be found only by joining both
  // receives.
  const std::size_t cut = response.size() - 3;  // inside the blank line
  // recv reports connected here although the response is still incomplete, so this value does not
  // prove a finished handshake. The empty out and delivered show that it is still open.
  EXPECT_EQ(c.recv(response.substr(0, cut)), state_t::connected);
  EXPECT_TRUE(c.out.empty());
  EXPECT_TRUE(c.delivered.empty());

  // One receive now does three things: it completes the head, delivers the frames behind it, and
  // writes the two held messages as separate masked frames.
  EXPECT_EQ(c.recv(response.substr(cut) + frame(0x81, "hello") + frame(0x82, "world")), state_t::connected);
  EXPECT_EQ(c.delivered, (std::vector<bytes>{"hello", "world"}));
  const auto sent = frames_in(c.out);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, "first");
  EXPECT_EQ(sent[1].payload, "second");
  EXPECT_EQ(sent[0].first, 0x81);
  EXPECT_TRUE(sent[0].masked && sent[1].masked);

  EXPECT_EQ(c.send("third"), state_t::connected);
  ASSERT_EQ(frames_in(c.out).size(), 1u);
  EXPECT_EQ(frames_in(c.out)[0].payload, "third");
}

TEST(WsHandshake, ClientRefusesBadResponses) {
  struct bad_case {
    const char* name;
    // Gets the correct response for the current client, so a case can spoil one part and leave the
    // rest valid. A plain function pointer is enough because the lambdas capture nothing.
    bytes (*make)(const bytes& good);
    // A piece of text the error log must contain. It is tied to the filter's wording, so rewording
    // a message or check there means changing this table too.
    const char* logged;
  };
  const bad_case cases[] = {
      {"wrong accept key",
       [](const bytes& good) {
         bytes r = good;
         r.replace(r.find("Accept: ") + 8, 4, "AAAA");
         return r;
       },
       "m_expected_key == key"},
      {"no accept key",
       [](const bytes&) { return bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"); },
       "key.size() > 0"},
      {"not 101",
       [](const bytes&) { return bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
       "message.code() == http::code_t::switching_protocols"},
      // The raw bytes may carry credentials: the error names their size only.
      {"not http",
       [](const bytes&) { return bytes("password=hunter2 \x01\x02\r\n\r\n"); },
       "unable to parse 23 bytes of handshake"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    log_capture log;
    auto c = client();
    // A valid frame follows the bad response to show that nothing behind a failed handshake is
    // delivered. It is not part of the reported size: 17 characters with the space, 2 control
    // bytes and 4 bytes of line breaks make the 23.
    EXPECT_EQ(c.recv(bad.make(response_for(c.request)) + frame(0x81, "x")), state_t::error);
    EXPECT_TRUE(c.delivered.empty());
    EXPECT_TRUE(log.contains(bad.logged)) << (log.errors().empty() ? "" : log.errors().back());
    EXPECT_FALSE(log.contains("hunter2"));
    // A failed handshake stays failed.
    EXPECT_EQ(c.recv(response_for(c.request)), state_t::error);
    EXPECT_EQ(c.send("data"), state_t::error);
    EXPECT_EQ(c.out, "");
  }
}

TEST(WsHandshake, EndlessHeaderIsRefused) {
  log_capture log;
  auto c = client();
  // An unfinished head is no error by itself, so the first part is accepted and kept.
  EXPECT_EQ(c.recv("HTTP/1.1 101 Switching Protocols\r\n"), state_t::connected);
  // The second part alone is as long as the limit and contains no blank line. With the 34 bytes
  // already held the head is over the limit, and the filter gives up instead of waiting for more.
  EXPECT_EQ(c.recv(bytes(ws::filter::max_handshake_size, 'x')), state_t::error);
  EXPECT_FALSE(log.errors().empty());
}

TEST(WsHandshake, ResetStartsANewHandshake) {
  auto c = client();
  const auto first_key = header_value(c.request, "Sec-WebSocket-Key");
  c.recv(response_for(c.request));
  c.f->reset();
  EXPECT_EQ(c.f->state(), state_t::handshaking);
  EXPECT_EQ(c.send(""), state_t::handshaking);
  const auto second_key = header_value(c.out, "Sec-WebSocket-Key");
  // A reset must not reuse the old key, or a response to the earlier request would also be
  // accepted for the new one.
  EXPECT_NE(second_key, first_key);
  // The response is built from c.out before recv runs and replaces it, so no copy of the new
  // request is needed here.
  EXPECT_EQ(c.recv(response_for(c.out) + frame(0x81, "again")), state_t::connected);
  EXPECT_EQ(c.delivered, std::vector<bytes>{"again"});

  // A server keeps its role and waits for a new upgrade request, then answers it.
  auto s = server();
  s.f->reset();
  // After a reset the server has no request to answer, so a send cannot complete the handshake as
  // it does on a new filter. The data is held until the upgrade arrives.
  EXPECT_EQ(s.send("early"), state_t::handshaking);
  EXPECT_EQ(s.out, "");
  // Here the filter reads the upgrade request from the wire itself, unlike create_server, which is
  // given a parsed one. The frame right behind the request is handled in the same receive.
  EXPECT_EQ(s.recv(upgrade_request + frame(0x81, "msg", true)), state_t::connected);
  EXPECT_TRUE(s.out.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  // The output starts with the 101 and continues with the held frame, so the response is cut off
  // before frames_in reads the rest.
  const auto response_end = s.out.find("\r\n\r\n") + 4;
  const auto queued = frames_in(s.out.substr(response_end));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload, "early");
  EXPECT_EQ(s.delivered, std::vector<bytes>{"msg"});
}

TEST(WsFrames, WrittenFrameHeaders) {
  struct size_case {
    std::size_t n;
    std::size_t header;
    std::uint8_t length7;
  };
  // The sizes lie on both sides of each change of form: 125 is the last that fits the short
  // length, 126 and 65535 are the ends of the two-byte form, and 65536 is the first to need eight
  // bytes.
  const size_case cases[] = {{1, 2, 1}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const bytes payload = payload_of(c.n);
    auto s = server(true);
    s.send(payload);
    auto f = frames_in(s.out);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].first, 0x82);
    EXPECT_FALSE(f[0].masked);
    EXPECT_EQ(f[0].header, c.header);
    // Comparing the whole output size shows that the server adds no key: 126 bytes of payload
    // become exactly 130.
    EXPECT_EQ(s.out.size(), c.header + c.n);
    EXPECT_EQ(f[0].length7, c.length7);
    EXPECT_EQ(f[0].payload, payload);

    // The client masks with a key of its own for every frame.
    auto cl = client();
    cl.recv(response_for(cl.request));
    cl.send(payload);
    const auto one = frames_in(cl.out);
    cl.send(payload);
    const auto two = frames_in(cl.out);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(one[0].first, 0x81);
    EXPECT_TRUE(one[0].masked);
    EXPECT_EQ(one[0].header, c.header);
    EXPECT_EQ(one[0].length7, c.length7);
    EXPECT_EQ(one[0].payload, payload);
    // The same payload is sent twice so that the key alone can differ. A key fixed for the
    // connection would pass the other checks and fail this one.
    EXPECT_NE(one[0].key, two[0].key);
  }
}

TEST(WsFrames, ReceivedFramesOfEverySize) {
  for (const std::size_t n : {0, 1, 125, 126, 65535, 65536}) {
    SCOPED_TRACE(n);
    const bytes payload = payload_of(n);
    auto s = server();
    // The second frame has a key of 0, which still counts as masked. A server filter for text also
    // accepts the binary frame in front of it, and both arrive unchanged, the empty ones included.
    EXPECT_EQ(s.recv(frame(0x82, payload, true) + frame(0x81, payload, true, 0)), state_t::connected);
    EXPECT_EQ(s.delivered, (std::vector<bytes>{payload, payload}));
    EXPECT_EQ(s.out, "");
  }
}

// Fed one byte at a time, a frame (header, key, payload) is delivered exactly once, with
// its last byte; the same holds for every split of a run of frames into two receives.
TEST(WsFrames, DeliveredOnlyWhenComplete) {
  // 300 bytes need the two-byte length, so the frame is 4 + 4 + 300 = 308 bytes and the
  // single-byte feed also stops inside the extended length and inside the key.
  const bytes first_frame = frame(0x81, payload_of(300), true);
  const bytes wire = first_frame + frame(0x81, "tail", true);
  auto s = server();
  std::vector<bytes> got;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    ASSERT_EQ(s.recv(wire.substr(i, 1)), state_t::connected);
    // The frame ends are at index 307 and, with the 10 bytes of the second frame, at 317. A
    // message must appear at these two steps and at no other.
    const bool ends_frame = i == first_frame.size() - 1 || i == wire.size() - 1;
    EXPECT_EQ(s.delivered.size(), ends_frame ? 1u : 0u) << i;
    for (auto& d : s.delivered) got.push_back(d);
  }
  EXPECT_EQ(got, (std::vector<bytes>{payload_of(300), "tail"}));

  // The first and last cut leave one of the two receives empty, which must neither deliver
  // anything nor disturb the state.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    auto t = server();
    t.recv(wire.substr(0, cut));
    auto first = t.delivered;
    t.recv(wire.substr(cut));
    first.insert(first.end(), t.delivered.begin(), t.delivered.end());
    EXPECT_EQ(first, (std::vector<bytes>{payload_of(300), "tail"})) << cut;
  }
}

TEST(WsFrames, ManySmallFramesInOneReceive) {
  bytes wire;
  const std::size_t count = 20000;
  // Each frame takes 7 bytes: two of header, four of key and one of payload. The payload counts
  // upwards and wraps at 256, so the last one, index 19999, carries the value 31.
  for (std::size_t i = 0; i < count; ++i) wire += frame(0x82, bytes(1, static_cast<char>(i)), true);
  auto s = server();
  // Two buffers in one call, the cut inside a frame.
  EXPECT_EQ(s.recv(std::vector<bytes>{wire.substr(0, 1001), wire.substr(1001)}), state_t::connected);
  ASSERT_EQ(s.delivered.size(), count);
  EXPECT_EQ(s.delivered[count - 1], bytes(1, static_cast<char>(count - 1)));
}

TEST(WsControl, PingIsAnsweredWithItsPayload) {
  auto s = server();
  EXPECT_EQ(s.recv(frame(0x89, "", true)), state_t::connected);
  // The length is given because the frame ends in a zero byte, which a plain literal would lose.
  EXPECT_EQ(s.out, bytes("\x8A\x00", 2));
  EXPECT_EQ(s.recv(frame(0x89, "are you there", true)), state_t::connected);
  EXPECT_EQ(s.out, frame(0x8A, "are you there"));
  EXPECT_TRUE(s.delivered.empty());
  // A pong that nobody asked for is accepted and dropped: no answer, no message, no error.
  EXPECT_EQ(s.recv(frame(0x8A, "pong", true)), state_t::connected);
  EXPECT_EQ(s.out, "");
  EXPECT_TRUE(s.delivered.empty());

  // The client's pong is masked.
  auto c = client();
  c.recv(response_for(c.request) + frame(0x89, "abc"));
  const auto pong = frames_in(c.out);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].first, 0x8A);
  EXPECT_TRUE(pong[0].masked);
  EXPECT_EQ(pong[0].payload, "abc");
}

TEST(WsControl, OwnPingAndClose) {
  auto s = server();
  buffer out;
  s.f->ping(out);
  EXPECT_EQ(text_of(out), bytes("\x89\x00", 2));
  s.f->close(out);
  // Comparing the whole buffer also shows that close replaces what ping had written there instead
  // of adding to it.
  EXPECT_EQ(text_of(out), bytes("\x88\x00", 2));
  // The peer's answering close ends the stream without a second close from us.
  EXPECT_EQ(s.recv(frame(0x88, "\x03\xE8", true)), state_t::disconnected);
  EXPECT_EQ(s.out, "");

  auto c = client();
  c.recv(response_for(c.request));
  c.f->ping(out);
  const auto ping = frames_in(text_of(out));
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(ping[0].first, 0x89);
  EXPECT_TRUE(ping[0].masked);
}

TEST(WsControl, CloseIsEchoedWithItsCode) {
  auto s = server();
  // Data ahead of the close is still delivered; what follows it is not.
  EXPECT_EQ(s.recv(frame(0x81, "last", true) + frame(0x88, bytes("\x03\xE9", 2) + "going away", true) +
                   frame(0x81, "ignored", true)),
            state_t::disconnected);
  EXPECT_EQ(s.delivered, std::vector<bytes>{"last"});
  const auto echo = frames_in(s.out);
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].first, 0x88);
  EXPECT_EQ(close_code(echo[0]), "1001");
  EXPECT_EQ(s.f->state(), state_t::disconnected);
  // Once disconnected the filter stays so, and later frames are dropped without an error.
  EXPECT_EQ(s.recv(frame(0x81, "more", true)), state_t::disconnected);
  EXPECT_TRUE(s.delivered.empty());

  auto empty = server();
  EXPECT_EQ(empty.recv(frame(0x88, "", true)), state_t::disconnected);
  // A close without a code is answered without one; the filter does not invent a code for the
  // peer.
  EXPECT_EQ(empty.out, bytes("\x88\x00", 2));
}

TEST(WsFragments, AreJoinedIntoOneMessage) {
  auto s = server();
  const bytes wire = frame(0x01, "Hel", true) + frame(0x89, "p", true) + frame(0x00, "lo, ", true) +
                     frame(0x80, "world", true) + frame(0x02, "bin", true, 0) + frame(0x80, "ary", true);
  std::vector<bytes> got;
  bytes out;
  // Three bytes at a time cut through headers, keys and payloads. Messages and output are gathered
  // across the calls because each receive replaces the results of the one before.
  for (std::size_t i = 0; i < wire.size(); i += 3) {
    ASSERT_EQ(s.recv(wire.substr(i, 3)), state_t::connected);
    got.insert(got.end(), s.delivered.begin(), s.delivered.end());
    out += s.out;
  }
  EXPECT_EQ(got, (std::vector<bytes>{"Hello, world", "binary"}));
  // Exactly one pong comes back in the whole run, and the ping between the fragments leaves the
  // joined text untouched.
  EXPECT_EQ(out, frame(0x8A, "p"));  // a control frame may come between fragments
}

// Each is refused with a close frame carrying the code, and the state error for good.
TEST(WsErrors, MalformedInputFailsTheStream) {
  struct error_case {
    const char* name;
    // Bytes containing a zero need an explicit length, as for close code 0; the others can convert
    // from a plain literal.
    bytes wire;
    const char* code;
  };
  const error_case cases[] = {
      {"reserved opcode", frame(0x83, "x", true), "1002"},
      {"reserved control opcode", frame(0x8B, "", true), "1002"},
      {"reserved bit", frame(0xC1, "x", true), "1002"},
      {"continuation without a start", frame(0x80, "x", true), "1002"},
      {"new message inside a fragmented one", frame(0x01, "a", true) + frame(0x81, "b", true), "1002"},
      {"fragmented control frame", frame(0x09, "", true), "1002"},
      {"control frame over 125 bytes", frame(0x89, bytes(126, 'p'), true), "1002"},
      {"close frame of one byte", frame(0x88, "x", true), "1002"},
      {"unmasked frame from a client", frame(0x81, "x"), "1002"},
      {"unmasked control frame from a client", frame(0x89, ""), "1002"},
      // Codes that only report locally, or that nobody has assigned, may not travel.
      {"close code 0", frame(0x88, bytes("\x00\x00", 2), true), "1002"},
      {"close code 999", frame(0x88, "\x03\xE7", true), "1002"},
      {"close code 1004", frame(0x88, "\x03\xEC", true), "1002"},
      {"close code 1005", frame(0x88, "\x03\xED", true), "1002"},
      {"close code 1006", frame(0x88, "\x03\xEE", true), "1002"},
      {"close code 1015", frame(0x88, "\x03\xF7", true), "1002"},
      {"close code 2999", frame(0x88, "\x0B\xB7", true), "1002"},
      {"close code 5000", frame(0x88, "\x13\x88", true), "1002"},
      {"close code 65535", frame(0x88, "\xFF\xFF", true), "1002"},
      {"close reason not UTF-8", frame(0x88, "\x03\xE8\xFF", true), "1007"},
      {"text not UTF-8", frame(0x81, "ok \xC0\xAF", true), "1007"},
      {"text with a surrogate", frame(0x81, "\xED\xA0\x80", true), "1007"},
      {"text above U+10FFFF", frame(0x81, "\xF4\x90\x80\x80", true), "1007"},
      {"text cut inside its last character", frame(0x81, "\xE2\x82", true), "1007"},
      {"fragments joining into invalid text", frame(0x01, "ab\xE2\x82", true) + frame(0x80, "x", true), "1007"},
      {"fragments ending inside a character", frame(0x01, "ab\xE2", true) + frame(0x80, "\x82", true), "1007"},
      // Refused as soon as a fragment cannot begin a valid text, before the message ends.
      {"first fragment already invalid", frame(0x01, "ab\xE0\x80", true), "1007"},
      {"continuation already invalid", frame(0x01, "ab", true) + frame(0x00, "\xFF", true), "1007"},
      // Refused at its header: the payload is never awaited.
      {"frame over the limit", frame(0x82, payload_of(70000), true).substr(0, 14), "1009"},
      {"64-bit length beyond any limit", bytes("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x00", 10), "1009"},
      {"fragments over the limit", frame(0x02, payload_of(40000), true) + frame(0x00, payload_of(30000), true).substr(0, 8),
       "1009"},
  };
  // With 65536 as the limit, a frame of 70000 is too large by itself, and 40000 + 30000 exceeds it
  // only as a sum. Those cases are cut after the header, at 2 + 8 + 4 = 14 and 2 + 2 + 4 = 8
  // bytes, so the refusal can come only from the announced length.
  ws::filter::set_max_message_size(65536);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture log;
    auto s = server();
    // A valid message goes first to show that an error does not take back what arrived complete
    // before it, even within the same receive.
    EXPECT_EQ(s.recv(frame(0x81, "before", true) + c.wire), state_t::error);
    EXPECT_EQ(s.delivered, std::vector<bytes>{"before"});
    const auto close = frames_in(s.out);
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0].first, 0x88);
    EXPECT_EQ(close_code(close[0]), c.code);
    EXPECT_FALSE(log.errors().empty());
    EXPECT_EQ(s.f->state(), state_t::error);
    // The error is final: a valid frame is not delivered, a send writes nothing, and no second
    // close goes out.
    EXPECT_EQ(s.recv(frame(0x81, "after", true)), state_t::error);
    EXPECT_TRUE(s.delivered.empty());
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.send("reply"), state_t::error);
    EXPECT_EQ(s.out, "");
  }
  // The limit is static, so leaving it lowered would affect tests that run later in the same
  // process.
  ws::filter::set_max_message_size(ws::filter::default_max_message_size);
  EXPECT_EQ(ws::filter::max_message_size(), ws::filter::default_max_message_size);
}

// A server is failed by a masked frame from its peer, a client by an unmasked one.
TEST(WsErrors, ClientRefusesMaskedFramesFromTheServer) {
  log_capture log;
  auto c = client();
  EXPECT_EQ(c.recv(response_for(c.request) + frame(0x81, "ok") + frame(0x81, "masked", true)), state_t::error);
  EXPECT_EQ(c.delivered, std::vector<bytes>{"ok"});
  const auto close = frames_in(c.out);
  ASSERT_EQ(close.size(), 1u);
  // The client's closing frame must be masked like its data, even when it reports an error of the
  // server.
  EXPECT_TRUE(close[0].masked);
  EXPECT_EQ(close_code(close[0]), "1002");
}

TEST(WsControl, ValidCloseCodesAreEchoed) {
  for (const std::uint16_t code : {1000, 1001, 1003, 1007, 1011, 1014, 3000, 4999}) {
    SCOPED_TRACE(code);
    auto s = server();
    // The code goes in front of the reason, highest byte first, so 3000 becomes 0B B8. The literal
    // is split after A9 because the 'a' that follows would otherwise be read as another hex digit.
    const bytes body = bytes{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + "r\xC3\xA9" "ason";
    EXPECT_EQ(s.recv(frame(0x88, body, true)), state_t::disconnected);
    const auto echo = frames_in(s.out);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(close_code(echo[0]), std::to_string(code));
    // The answer carries the two bytes of the code and leaves out the peer's reason.
    EXPECT_EQ(echo[0].payload.size(), 2u);
  }
}

// Valid text split at every byte, over two and three fragments, is one message: a
// character cut between fragments waits for its rest.
TEST(WsFragments, TextMaySplitCharacters) {
  const bytes text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9Ez";  // a, e acute, euro, G clef, z
  // The text is 1 + 2 + 3 + 4 + 1 = 11 bytes long. The cuts run from 0 to 11, so they include an
  // empty first and an empty last fragment as well as cuts inside each longer character.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto s = server();
    EXPECT_EQ(s.recv(frame(0x01, text.substr(0, cut), true) + frame(0x80, text.substr(cut), true)), state_t::connected);
    EXPECT_EQ(s.delivered, std::vector<bytes>{text});
    // Starting at cut makes the middle fragment empty once per round. That must neither end the
    // message nor lose the start of a character still waiting for its rest.
    for (std::size_t second = cut; second <= text.size(); ++second) {
      auto t = server();
      t.recv(frame(0x01, text.substr(0, cut), true));
      t.recv(frame(0x00, text.substr(cut, second - cut), true));
      EXPECT_EQ(t.recv(frame(0x80, text.substr(second), true)), state_t::connected) << second;
      EXPECT_EQ(t.delivered, std::vector<bytes>{text}) << second;
    }
  }
  // Binary payloads are not text; a filter for binary data (msgpack) takes text frames as
  // opaque too, as our own msgpack clients send msgpack in text frames.
  auto b = server();
  EXPECT_EQ(b.recv(frame(0x82, "\xFF\xC0", true)), state_t::connected);
  EXPECT_EQ(b.delivered, std::vector<bytes>{"\xFF\xC0"});
  auto msgpack = server(true);
  // Neither fragment is valid UTF-8, alone or joined. The same bytes would fail a text filter with
  // 1007, so the flag given to create_server decides whether text is checked.
  EXPECT_EQ(msgpack.recv(frame(0x01, "\x81\xA1", true) + frame(0x80, "a\xC1", true)), state_t::connected);
  EXPECT_EQ(msgpack.delivered, std::vector<bytes>{"\x81\xA1" "a\xC1"});
}

// Typed delivery puts the kind in front of each message, so that empty ones survive the
// socket; message() writes empty messages and either kind.
TEST(WsMessages, EmptyAndTypedMessages) {
  auto s = server(false);
  s.f->set_typed_delivery(true);
  EXPECT_EQ(s.recv(frame(0x81, "", true) + frame(0x82, "", true) + frame(0x01, "", true) + frame(0x80, "", true) +
                   frame(0x02, "x", true) + frame(0x80, "y", true)),
            state_t::connected);
  // The front byte is 1 for text and 2 for binary. For a fragmented message it comes from the
  // opcode of the first frame, since continuations do not name a kind.
  EXPECT_EQ(s.delivered, (std::vector<bytes>{"\x01", "\x02", "\x01", "\x02xy"}));

  buffer out;
  s.f->message(out, nullptr, 0, ws::message_kind::text);
  EXPECT_EQ(text_of(out), bytes("\x81\x00", 2));
  s.f->message(out, reinterpret_cast<const std::uint8_t*>("ab"), 2, ws::message_kind::binary);
  EXPECT_EQ(text_of(out), bytes("\x82\x02" "ab", 4));
  s.recv(frame(0x88, "\x03\xE8", true));
  s.f->message(out, nullptr, 0, ws::message_kind::text);
  // The buffer still held the previous frame, so an empty result shows that message clears it
  // after the close.
  EXPECT_EQ(text_of(out), "");  // the stream has ended

  auto plain = server();
  EXPECT_EQ(plain.recv(frame(0x81, "", true) + frame(0x82, "z", true)), state_t::connected);
  // Without typed delivery the filter itself still hands over an empty message, as an empty buffer
  // that does not tell its kind.
  EXPECT_EQ(plain.delivered, (std::vector<bytes>{"", "z"}));

  // A client's empty message is masked, and waits for the handshake like other data.
  auto c = client();
  // The handshake is still open, so the empty message is held as a message. It must not be
  // mistaken for the empty send that merely drives the handshake.
  c.f->message(out, nullptr, 0, ws::message_kind::binary);
  EXPECT_EQ(text_of(out), "");
  c.recv(response_for(c.request));
  const auto held = frames_in(c.out);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].first, 0x82);
  EXPECT_TRUE(held[0].masked);
  EXPECT_EQ(held[0].payload, "");
}

// ---------------------------------------------------------------------------------------
// Against node's ws (Debian's node-ws) over TCP on loopback.

// Our server filter, pushed by an acceptor that reads the upgrade request itself, echoes
// what a node client sends: text and binary of each size, a ping, then the close.
TEST(WsInterop, ServerEchoesANodeClient) {
  listener l;
  std::string head;
  int messages = 0;
  int eofs = 0;
  l.on_accept = [&](ip::tcp::socket& s) {
    ip::tcp::socket* sp = &s;
    // The head may arrive in several pieces, so it is gathered until the blank line appears. Up to
    // then the buffer is emptied, because its bytes are already kept in head.
    s.set_raw_recv_handler([&, sp](error_t, buffer& b) {
      head.append(reinterpret_cast<const char*>(b.data()), b.size());
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        b.size(0);
        return;
      }
      http::message request;
      ASSERT_TRUE(http::parse_head(buf(head.substr(0, end + 4)), request));
      // The client's first frames may arrive together with its request. They are put back into the
      // buffer so that the new filter sees them; dropping them would lose messages.
      const std::string rest = head.substr(end + 4);
      b.assign(rest.data(), rest.size());
      sp->set_raw_recv_handler(nullptr);
      // A binary filter echoes text messages as binary frames too. The node client accepts this
      // because it compares the bytes of an echo and not its kind.
      sp->push(ws::filter::create_server(request, true));
    });
    s.set_recv_handler([&, sp](error_t status, buffer& b) {
      if (status != error_t::ok) {
        // The closing handshake is over: the server ends the TCP connection.
        ++eofs;
        sp->close();
        return;
      }
      ++messages;
      sp->send(buffer(b), nullptr);
    });
  };

  const std::string script = node_echo_client(false);
  node_peer peer(script, {std::to_string(l.endpoint().port)});
  EXPECT_TRUE(pump_until([&] { return peer.done; }));
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  EXPECT_EQ(peer.output,
            "echo 1\necho 1\necho 125\necho 125\necho 126\necho 126\necho 65535\necho 65535\n"
            "echo 65536\necho 65536\npong are you there\nclose 1000\n");
  // Five sizes in two kinds make ten messages. The ping is answered inside the filter and does not
  // reach the handler.
  EXPECT_EQ(messages, 10);
  EXPECT_EQ(eofs, 1);
}

// Our client filter on a kavrone socket against a node server, which refuses unmasked
// frames from a client: data sent before the handshake, echoes of each size, the server's
// ping, and its close.
TEST(WsInterop, ClientTalksToANodeServer) {
  const std::string script = std::string(node_prelude) + R"(
const wss = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0 }, () => console.log(wss.address().port));
wss.on('connection', (ws, req) => {
  console.log('url ' + req.url);
  let count = 0;
  ws.on('message', (data, isBinary) => {
    ws.send(data, { binary: isBinary });
    if (++count === sizes.length) ws.ping('xyz');
  });
  ws.on('pong', (data) => { console.log('pong ' + data.toString()); ws.close(1000, 'bye'); });
  ws.on('close', (code) => { console.log('close ' + code); process.exit(0); });
  ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
});
)";
  node_peer peer(script, {});
  // Waiting for the first line or the end keeps a script that fails at once from using up the
  // whole wait. The first line is the port, which the system picks because the script asks for
  // port 0.
  ASSERT_TRUE(pump_until([&] { return peer.first_line.has_value() || peer.done; }));
  ASSERT_TRUE(peer.first_line) << peer.output;
  const auto port = static_cast<std::uint16_t>(std::stoi(*peer.first_line));

  ip::tcp::socket s;
  std::vector<bytes> got;
  int eofs = 0;
  ASSERT_EQ(connect(s, ip::endpoint(ip::address::v4_loopback(), port)), error_t::ok);
  s.set_recv_handler([&](error_t status, buffer& b) {
    if (status == error_t::ok) {
      got.push_back(text_of(b));
    } else {
      ++eofs;
      s.close();
    }
  });
  // The socket is already connected when the filter is pushed. The sends below come before the
  // loop is pumped for the response, so the filter has to hold them and write them in order.
  s.push(ws::filter::create_client(uri("ws://127.0.0.1:" + std::to_string(port) + "/jsonrpc"), false));
  std::vector<bytes> sent;
  for (const std::size_t n : {1, 125, 126, 65535, 65536}) {
    sent.push_back(payload_of(n));
    s.send(buf(sent.back()), nullptr);
  }
  EXPECT_TRUE(pump_until([&] { return peer.done; }));
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  // The first line is the port and differs from run to run, so it is skipped. The pong line shows
  // that the filter answered the ping sent after the fifth message.
  EXPECT_EQ(peer.output.substr(peer.output.find('\n') + 1), "url /jsonrpc?encoding=text\npong xyz\nclose 1000\n");
  EXPECT_EQ(got, sent);
  EXPECT_EQ(eofs, 1);
}

// ---------------------------------------------------------------------------------------
// The HTTP server's upgrade, from raw bytes on a TCP socket and from python3's websockets.

// An echo endpoint on /ws (text): each message comes back as "text:<payload>" or
// "binary:<size>"; the message "empty" is answered with an empty one. /greet also sends
// "welcome" through the connection right after the upgrade; /slow answers when the test
// says so.
class WsUpgrade : public ::testing::Test {
protected:
  void SetUp() override {
    loop().run(runloop::nowait);
    ASSERT_EQ(front.status(), error_t::ok);
    auto& srv = http::server::instance();
    // The server is a single instance for the whole process, so bindings left by other tests are
    // cleared before new ones are added.
    srv.clear_bindings();
    for (const bool greet : {false, true}) {
      // The handler copies the shared pointer instead of capturing the fixture, so a callback that
      // outlives the test object still has a list to write to.
      srv.bind(http::method_t::get, greet ? "/greet" : "/ws", "*", [seen = seen, greet](http::message&, http::connection::reply_t) {
        auto c = http::server::instance().active_connection();
        if (!c) return -1;
        const bool upgraded = c->upgrade_to_websocket(
            false, [seen](buffer& payload, bool binary, http::connection::send_back_t send_back) {
              const std::string text = text_of(payload);
              seen->push_back((binary ? "binary:" : "text:") + text);
              if (text == "empty") {
                send_back(buffer(), false);
              } else {
                send_back(buf(binary ? "binary:" + std::to_string(text.size()) : "text:" + text), false);
              }
            });
        // Sent from within the request handler, before any frame has been read, so the greeting
        // has to come out behind the 101 and ahead of any echo.
        if (upgraded && greet) c->send(buf("welcome"), nullptr);
        return 0;
      });
    }
    // The request is left unanswered: the handler stores a function that sends the reply, and the
    // test calls it later. That function holds the response and the reply callback until then.
    srv.bind(http::method_t::get, "/slow", "*", [slow = slow](http::message& request, http::connection::reply_t reply) {
      *slow = [response = std::make_shared<http::message>(request, http::code_t::ok), reply]() {
        *response << "slow";
        reply(*response, false);
      };
      return 0;
    });
  }
  void TearDown() override {
    // The loop gets a moment to finish the work of closed connections while the bindings still
    // exist.
    pump_for(20ms);
    http::server::instance().clear_bindings();
  }

  // Writes the bytes at once and collects the answer until the server closes. The
  // closing bytes follow once the server is done with the first ones (a close in the
  // same batch would end the stream before the answers to the frames ahead of it).
  bytes exchange(const bytes& wire, const bytes& closing, std::function<void()> midway = nullptr) {
    ip::tcp::socket s;
    received got;
    s.set_recv_handler(got.handler());
    EXPECT_EQ(connect(s, ip::endpoint(ip::address::v4_loopback(), front.port())), error_t::ok);
    s.send(buf(wire), nullptr);
    // Runs after the request has been handed to the socket and before the closing bytes, so a test
    // can look at the state while an answer is still pending.
    if (midway) midway();
    pump_for(30ms);
    // After a refused upgrade or a protocol error the server may already have closed the
    // connection, and then there is nobody left to take the closing bytes.
    if (got.eofs == 0) s.send(buf(closing), nullptr);
    EXPECT_TRUE(pump_until([&] { return got.eofs > 0; }, 5s)) << got.bytes;
    return got.bytes;
  }
  static bytes upgrade(const char* path = "/ws") {
    bytes r = upgrade_request;
    // The 8 is the length of "/jsonrpc"; the new path may have any length.
    r.replace(r.find("/jsonrpc"), 8, path);
    return r;
  }

  http_listener front;
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  // Empty until a request for /slow has arrived, which is how a test can tell that the handler has
  // run.
  std::shared_ptr<std::function<void()>> slow = std::make_shared<std::function<void()>>();
};

// What came back behind the 101: data frames as their text, then the close code.
std::vector<bytes> after_upgrade(const bytes& wire) {
  std::vector<bytes> out;
  const auto end = wire.find("\r\n\r\n");
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 101 ")) << wire;
  if (end == bytes::npos) return out;
  for (const auto& f : frames_in(wire.substr(end + 4))) {
    EXPECT_FALSE(f.masked);
    // A close frame becomes text such as "close 1000", so a single list shows the messages, their
    // order and how the stream ended.
    out.push_back(f.first == 0x88 ? "close " + close_code(f) : f.payload);
  }
  return out;
}

TEST_F(WsUpgrade, RawFramesGetTheirAnswerOrCloseCode) {
  const bytes bye = frame(0x88, "\x03\xE8", true);
  struct frame_case {
    const char* name;
    bytes frames;
    std::vector<bytes> expected;
  };
  const std::vector<frame_case> cases = {
      {"text", frame(0x81, "hi", true), {"text:hi", "close 1000"}},
      {"empty text and binary", frame(0x81, "", true) + frame(0x82, "", true), {"text:", "binary:0", "close 1000"}},
      {"an empty answer", frame(0x81, "empty", true), {"", "close 1000"}},
      {"a character over two fragments", frame(0x01, "\xC3", true) + frame(0x80, "\xA9", true), {"text:\xC3\xA9", "close 1000"}},
      {"unmasked", frame(0x81, "hi"), {"close 1002"}},
      {"close code 1005", frame(0x88, "\x03\xED", true), {"close 1002"}},
      {"close code 1006", frame(0x88, "\x03\xEE", true), {"close 1002"}},
      {"close code 1015", frame(0x88, "\x03\xF7", true), {"close 1002"}},
      {"close code 999", frame(0x88, "\x03\xE7", true), {"close 1002"}},
      {"close code 5000", frame(0x88, "\x13\x88", true), {"close 1002"}},
      {"close code 3000", frame(0x88, "\x0B\xB8", true), {"close 3000"}},
      {"close reason not UTF-8", frame(0x88, "\x03\xE8\xC0", true), {"close 1007"}},
      {"text not UTF-8", frame(0x81, "\xFF", true), {"close 1007"}},
      {"text not UTF-8 over fragments", frame(0x01, "\xE2\x82", true) + frame(0x80, "(", true), {"close 1007"}},
      {"reserved bit", frame(0x91, "x", true), {"close 1002"}},
      {"reserved opcode", frame(0x85, "x", true), {"close 1002"}},
      {"ping over 125 bytes", frame(0x89, bytes(126, 'p'), true), {"close 1002"}},
      {"fragmented ping", frame(0x09, "p", true), {"close 1002"}},
      {"continuation without a start", frame(0x80, "x", true), {"close 1002"}},
      {"new message inside a fragmented one", frame(0x01, "a", true) + frame(0x81, "b", true), {"close 1002"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture quiet;
    // Where the frames are valid, the final "close 1000" is the echo of bye. Where the server ends
    // the stream by itself, its own code comes last and bye adds nothing to the list.
    EXPECT_EQ(after_upgrade(exchange(upgrade() + c.frames, bye)), c.expected);
  }
}

TEST_F(WsUpgrade, HandshakeRequestsGetTheirStatus) {
  struct handshake_case {
    const char* name;
    const char* from;  // replaced in the valid request ...
    const char* to;    // ... by this
    const char* status;
  };
  const handshake_case cases[] = {
      {"valid", "", "", "101 "},
      {"lower-case upgrade token", "Connection: Upgrade", "Connection: upgrade", "101 "},
      {"upgrade among tokens", "Connection: Upgrade", "Connection: keep-alive, UPGRADE", "101 "},
      {"upgrade only inside a token", "Connection: Upgrade", "Connection: NoUpgradeX", "400 "},
      {"no upgrade token", "Connection: Upgrade", "Connection: keep-alive", "400 "},
      {"version 8", "Version: 13", "Version: 8", "426 "},
      {"version 14", "Version: 13", "Version: 14", "426 "},
      {"short key", "dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZQ==", "400 "},
      {"key not base64", "dGhlIHNhbXBsZSBub25jZQ==", "the sample nonce key!!==", "400 "},
      {"HTTP/1.0", "HTTP/1.1", "HTTP/1.0", "400 "},
      {"not websocket", "Upgrade: websocket", "Upgrade: h2c", "400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture quiet;
    bytes request = upgrade();
    // The first match is replaced, so "HTTP/1.1" changes the request line. The new text may differ
    // in length: "Version: 8" is one byte shorter than what it replaces.
    if (*c.from != '\0') request.replace(request.find(c.from), std::strlen(c.from), c.to);
    const bytes answer = exchange(request, frame(0x88, "\x03\xE8", true));
    // The status starts at offset 9, behind "HTTP/1.1 ". Taking the space after the three digits
    // as well makes the comparison cover the whole number.
    EXPECT_TRUE(answer.starts_with("HTTP/1.") && answer.substr(9, 4) == c.status) << answer;
    const bool refused_version = std::string(c.status) == "426 ";
    // Only the refusal for a wrong version names the supported one. The comparison works both
    // ways, so the header must also be absent from the other answers.
    EXPECT_EQ(answer.find("\r\nSec-WebSocket-Version: 13\r\n") != bytes::npos, refused_version) << answer;
    if (answer.substr(9, 4) != "101 ") {
      EXPECT_TRUE(seen->empty());  // nothing behind a refused upgrade reaches the handler
    }
  }
}

// An upgrade pipelined behind a request still unanswered: its 101, the greeting the
// handler sent at once and the answer to the frame right behind it all wait for that
// answer, and the frame reaches the handler as a message, not as raw bytes.
TEST_F(WsUpgrade, PipelinedUpgradeWaitsForEarlierAnswers) {
  const bytes wire = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n" + upgrade("/greet") + frame(0x81, "x", true);
  const bytes answer = exchange(wire, frame(0x88, "\x03\xE8", true), [&] {
    ASSERT_TRUE(pump_until([&] { return static_cast<bool>(*slow); }));
    // The stored function shows that the first request has been handled. The extra time lets the
    // server read the upgrade and the frame behind it, which must still not reach the handler.
    pump_for(50ms);
    EXPECT_TRUE(seen->empty());
    (*slow)();
  });
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  // The body of the first answer is the word "slow", and the 101 must follow directly behind its
  // four characters.
  const auto slow_end = answer.find("slow");
  ASSERT_NE(slow_end, bytes::npos);
  EXPECT_EQ(after_upgrade(answer.substr(slow_end + 4)), (std::vector<bytes>{"welcome", "text:x", "close 1000"}));
  EXPECT_EQ(*seen, std::vector<std::string>{"text:x"});
}

TEST_F(WsUpgrade, PythonWebsocketsClient) {
  // The raw string leaves the escapes for python to read, and ascii() prints them back as escapes,
  // so the expected output does not depend on the terminal's encoding. The wait_for limit ends the
  // script if an answer never comes.
  temp_file script(R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        for m in ['h\u00e9llo', b'\x00\xff', '', b'', 'empty']:
            await ws.send(m)
            r = await ws.recv()
            print(type(r).__name__, ascii(r))
        await ws.close(1000)
        print('closed', ws.close_code)
asyncio.run(asyncio.wait_for(main(), 8))
)");
  program_peer peer({"/usr/bin/python3", script.path(), "ws://127.0.0.1:" + std::to_string(front.port()) + "/ws"}, false, true);
  EXPECT_TRUE(pump_until([&] { return peer.done; }));
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  // The two bytes 00 FF come back as "binary:2", and all answers arrive as str because the
  // endpoint replies in text. The message 'empty' gets the empty string, so an empty reply travels
  // the whole way.
  EXPECT_EQ(peer.output,
            "str 'text:h\\xe9llo'\nstr 'binary:2'\nstr 'text:'\nstr 'binary:0'\nstr ''\nclosed 1000\n");
}

// Our client filter against python3's websockets server, which refuses unmasked frames:
// a text message, an empty one of each kind, and typed delivery of the echoes.
TEST(WsInterop, ClientTalksToAPythonServer) {
  temp_file script(R"(
import asyncio, websockets
async def echo(ws):
    async for m in ws:
        print(type(m).__name__, ascii(m), flush=True)
        await ws.send(m)
async def main():
    async with websockets.serve(echo, '127.0.0.1', 0) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(6)
asyncio.run(main())
)");
  program_peer peer({"/usr/bin/python3", script.path()}, false, true);
  ASSERT_TRUE(pump_until([&] { return peer.first_line.has_value() || peer.done; }));
  ASSERT_TRUE(peer.first_line) << peer.output;
  const auto port = static_cast<std::uint16_t>(std::stoi(*peer.first_line));

  ip::tcp::socket s;
  std::vector<bytes> got;
  ASSERT_EQ(connect(s, ip::endpoint(ip::address::v4_loopback(), port)), error_t::ok);
  s.set_recv_handler([&](error_t status, buffer& b) {
    if (status == error_t::ok) got.push_back(text_of(b));
  });
  auto owned = ws::filter::create_client(uri("ws://127.0.0.1:" + std::to_string(port) + "/"), false);
  // The reference is taken before ownership moves to the socket, because the test still needs the
  // filter to build frames. It is valid only as long as the socket keeps the filter.
  ws::filter& f = *owned;
  f.set_typed_delivery(true);
  s.push(std::move(owned));
  s.send(buf("h\xC3\xA9llo"), nullptr);
  for (const auto kind : {ws::message_kind::text, ws::message_kind::binary}) {
    buffer frame;
    f.message(frame, nullptr, 0, kind);
    // message has already made a complete frame, so it is sent from below the filter; a normal
    // send would wrap it a second time. If the handshake is still open, the filter holds the
    // message and this buffer is empty.
    s.send_below(f, std::move(frame), nullptr);
  }
  ASSERT_TRUE(pump_until([&] { return got.size() >= 3; }));
  // The front byte tells the two empty echoes apart, and their order shows that data held during
  // the handshake keeps its sequence.
  EXPECT_EQ(got, (std::vector<bytes>{"\x01h\xC3\xA9llo", "\x01", "\x02"}));
  buffer close;
  f.close(close);
  s.send_below(f, std::move(close), nullptr);
  // The close frame needs some turns of the loop to go out before the socket is closed.
  pump_for(50ms);
  s.close();
  // The server script keeps running after the echoes, so the test waits for its lines and not for
  // its end. Four are needed: the port and one for each message.
  EXPECT_TRUE(pump_until([&] { return peer.lines.size() >= 4; })) << peer.output;
  EXPECT_EQ(std::vector<std::string>(peer.lines.begin() + 1, peer.lines.begin() + 4),
            (std::vector<std::string>{"str 'h\\xe9llo'", "str ''", "bytes b''"}));
}

}  // namespace
}  // namespace kavrone::test
