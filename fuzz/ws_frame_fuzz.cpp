// The WebSocket filter driven the way a socket drives it, in either role, with the peer's
// bytes cut into receives as the input says.
//
// Input: a role byte (server, or a client that first receives a correct 101 response),
// a mode byte, a delivery byte (typed or plain), then either
//   - raw mode: the peer's bytes as they are; or
//   - script mode: frames built by a reference encoder from RFC 6455: data messages
//     (UTF-8 text cut anywhere, or binary; whole or in fragments; empty too) with pings
//     and pongs between and among their fragments, then maybe a closing frame with a code
//     that may travel, or one fault that the peer must be failed for: a frame masked the
//     wrong way for its sender, a close code that may not travel, text or a close reason
//     that is not UTF-8, a reserved bit, an over-long control frame;
// and the cut points for the receives.
//
// What must hold:
//   - every byte the filter writes back parses as complete frames, masked exactly in the
//     client role, and a state other than connected sticks, silencing the filter; a
//     failure ends with a close frame carrying 1002, 1007 or 1009;
//   - nothing is delivered beyond the message size limit, nor more bytes than came in;
//   - each delivered message, written back with message(), is one frame of its kind
//     carrying the same payload;
//   - in script mode, whatever the cuts: the messages delivered are exactly the script's,
//     in order (behind their kind byte when typed); each ping is answered by a pong with
//     its payload, in order; a close is echoed with its code and ends the stream
//     (disconnected); a fault ends it with a close frame carrying the fault's code (error).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/http.h"
#include "kavrone/log.h"
#include "kavrone/ws.h"

#include "fuzz_support.h"

namespace {

using kavrone::buffer;
using kavrone::ws::filter;
using state_t = kavrone::stream::filter::state_t;
using bytes = std::string;

constexpr std::uint64_t limit = 4096;

bytes text_of(const buffer& b) { return bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

bytes encode(std::uint8_t first, const bytes& payload, bool masked, std::uint8_t key_seed) {
  bytes out(1, static_cast<char>(first));
  const std::uint8_t mask = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    out += static_cast<char>(mask | n);
  } else {
    out += static_cast<char>(mask | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  }
  if (!masked) return out + payload;
  const char key[4] = {static_cast<char>(key_seed), static_cast<char>(key_seed * 3), static_cast<char>(key_seed + 7),
                       static_cast<char>(~key_seed)};
  out.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

struct frame {
  std::uint8_t first;
  bytes payload;
};

// Every frame in `wire`; each must be complete, masked exactly when `masked`.
std::vector<frame> decode(const bytes& wire, bool masked) {
  std::vector<frame> out;
  std::size_t at = 0;
  while (at < wire.size()) {
    require(wire.size() - at >= 2);
    const auto* p = reinterpret_cast<const std::uint8_t*>(wire.data() + at);
    require(((p[1] & 0x80) != 0) == masked);
    std::uint64_t n = p[1] & 0x7F;
    std::size_t header = 2;
    if (n == 126) {
      require(wire.size() - at >= 4);
      n = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (n == 127) {
      require(wire.size() - at >= 10);
      n = 0;
      for (int i = 2; i < 10; ++i) n = (n << 8) | p[i];
      header = 10;
    }
    const std::size_t key_at = at + header;
    const std::size_t body = key_at + (masked ? 4 : 0);
    require(body <= wire.size() && wire.size() - body >= n);
    frame f{p[0], wire.substr(body, n)};
    if (masked) {
      for (std::size_t i = 0; i < n; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ wire[key_at + i % 4]);
    }
    out.push_back(f);
    at = body + n;
  }
  return out;
}

struct expectation {
  std::vector<std::pair<std::uint8_t, bytes>> messages;  // opcode, payload
  std::vector<frame> replies;
  bool closes = false;
  bool fails = false;
};

// UTF-8 text of one- to four-byte characters.
bytes utf8_text(fuzz::bytes_reader& in, std::size_t max) {
  static const char* const characters[] = {"a", "~", "\xC3\xA9", "\xE2\x82\xAC", "\xED\x9F\xBF", "\xF0\x9D\x84\x9E",
                                           "\xF4\x8F\xBF\xBF"};
  bytes out;
  const std::size_t n = in.pick(4) == 0 ? 126 + in.pick(static_cast<std::uint32_t>(max - 125)) : in.pick(40);
  const std::uint8_t seed = in.byte();
  for (std::size_t i = 0; out.size() < n; ++i) out += characters[(seed + i * 5) % 7];
  return out;
}

bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bytes code_bytes(std::uint16_t code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)}; }

// One frame or message the peer must be failed for, and the code it is failed with.
bytes fault(fuzz::bytes_reader& in, expectation& e, bool peer_masks) {
  static const std::uint16_t bad_codes[] = {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535};
  e.fails = true;
  switch (in.pick(6)) {
    case 0:
      e.replies.push_back({0x88, code_bytes(1002)});
      return encode(0x81, "x", !peer_masks, in.byte());
    case 1:
      e.replies.push_back({0x88, code_bytes(1002)});
      return encode(0x88, code_bytes(bad_codes[in.pick(10)]), peer_masks, in.byte());
    case 2: {
      e.replies.push_back({0x88, code_bytes(1007)});
      return encode(0x88, code_bytes(1000) + "r\xC0\xAF", peer_masks, in.byte());
    }
    case 3: {
      // Invalid text, maybe only in a later fragment, maybe cut at the message's end.
      e.replies.push_back({0x88, code_bytes(1007)});
      static const char* const invalid[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\x80", "\xE2\x82"};
      const bytes good = utf8_text(in, 200);
      const std::size_t cut = in.pick(static_cast<std::uint32_t>(good.size() + 1));
      const bytes bad = invalid[in.pick(6)];
      if (in.pick(2) == 0) return encode(0x81, good + bad, peer_masks, in.byte());
      return encode(0x01, good.substr(0, cut), peer_masks, in.byte()) +
             encode(0x80, good.substr(cut) + bad, peer_masks, in.byte());
    }
    case 4:
      e.replies.push_back({0x88, code_bytes(1002)});
      return encode(static_cast<std::uint8_t>(0x81 | (0x10 << in.pick(3))), "x", peer_masks, in.byte());
    default:
      e.replies.push_back({0x88, code_bytes(1002)});
      return encode(0x89, bytes(126 + in.pick(100), 'p'), peer_masks, in.byte());
  }
}

bytes payload(fuzz::bytes_reader& in, std::size_t max) {
  const std::size_t n = in.pick(4) == 0 ? 126 + in.pick(static_cast<std::uint32_t>(max - 125)) : in.pick(40);
  bytes p(n, '\0');
  const std::uint8_t seed = in.byte();
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(seed + i * 13);
  return p;
}

bytes control(fuzz::bytes_reader& in, expectation& e, bool masked) {
  bytes body = in.text(in.pick(20));
  if (in.pick(2) == 0) return encode(0x8A, body, masked, in.byte());  // an unsolicited pong
  e.replies.push_back({0x8A, body});
  return encode(0x89, body, masked, in.byte());
}

bytes script(fuzz::bytes_reader& in, expectation& e, bool peer_masks) {
  bytes wire;
  const std::uint32_t count = 1 + in.pick(8);
  for (std::uint32_t m = 0; m < count && !in.empty(); ++m) {
    const bool masked = peer_masks;
    if (in.pick(4) == 0) {
      wire += control(in, e, masked);
      continue;
    }
    const std::uint8_t opcode = in.pick(2) == 0 ? 0x1 : 0x2;
    const bytes message = opcode == 0x1 ? utf8_text(in, 300) : payload(in, 300);
    // Fragments cut anywhere, characters too.
    const std::uint32_t pieces = 1 + in.pick(4);
    std::size_t from = 0;
    for (std::uint32_t i = 0; i < pieces; ++i) {
      const std::size_t to =
          i + 1 == pieces ? message.size() : from + in.pick(static_cast<std::uint32_t>(message.size() - from + 1));
      const std::uint8_t op = i == 0 ? opcode : 0x0;
      const std::uint8_t fin = i + 1 == pieces ? 0x80 : 0;
      wire += encode(static_cast<std::uint8_t>(fin | op), message.substr(from, to - from), masked, in.byte());
      from = to;
      if (i + 1 < pieces && in.pick(3) == 0) wire += control(in, e, masked);
    }
    e.messages.emplace_back(opcode, message);
  }
  switch (in.pick(4)) {
    case 0: {
      std::uint16_t code = static_cast<std::uint16_t>(1000 + in.pick(16));
      if (!valid_close_code(code)) code = static_cast<std::uint16_t>(3000 + in.pick(2000));
      wire += encode(0x88, code_bytes(code) + "bye \xE2\x82\xAC", peer_masks, in.byte());
      e.replies.push_back({0x88, code_bytes(code)});
      e.closes = true;
      break;
    }
    case 1:
      wire += fault(in, e, peer_masks);
      // Nothing behind the fault is taken.
      wire += encode(0x81, "after", peer_masks, in.byte());
      break;
    default:
      break;
  }
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    kavrone::log::set_level(0);
    filter::set_max_message_size(limit);
    return true;
  }();
  (void)once;
  fuzz::bytes_reader in(data, size);
  const bool client = in.pick(2) == 1;
  const bool scripted = in.pick(2) == 1;
  const bool typed = in.pick(2) == 1;

  std::unique_ptr<filter> f;
  bytes wire;
  if (client) {
    f = filter::create_client(kavrone::uri("ws://example.com/rpc"), false);
    buffer none, request;
    f->send(none, request);
    const bytes req = text_of(request);
    const auto at = req.find("Sec-WebSocket-Key: ") + 19;
    wire = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           filter::make_accept_key(req.substr(at, req.find("\r\n", at) - at)) + "\r\n\r\n";
  } else {
    kavrone::http::message request;
    const bytes head =
        "GET /rpc HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    require(kavrone::http::parse_head(buffer(head), request));
    // Text data, so that text messages are held to UTF-8.
    f = filter::create_server(request, false);
    require(f != nullptr);
    buffer none, response;
    require(f->send(none, response) == state_t::connected);
  }
  f->set_typed_delivery(typed);

  expectation e;
  const std::size_t handshake_size = wire.size();
  if (scripted) {
    wire += script(in, e, !client);
  } else {
    wire += in.text(size);
  }

  std::vector<bytes> delivered;
  bytes replies;
  state_t state = state_t::connected;
  std::size_t at = 0;
  std::uint64_t delivered_bytes = 0;
  while (at < wire.size()) {
    const std::size_t pieces = 1 + in.pick(3);
    std::vector<buffer> list;
    for (std::size_t i = 0; i < pieces && at < wire.size(); ++i) {
      const std::size_t n = in.empty() ? wire.size() - at : std::min<std::size_t>(wire.size() - at, 1 + in.byte() * 7);
      list.emplace_back(std::string_view(wire).substr(at, n));
      at += n;
    }
    buffer out;
    std::vector<buffer> got;
    const state_t before = state;
    state = f->recv(list, out, got);
    require(f->state() == state);
    if (before != state_t::connected) {
      require(state == before);
      require(out.size() == 0 && got.empty());
    }
    replies += text_of(out);
    for (const auto& g : got) {
      const std::size_t start = typed ? 1 : 0;
      require(g.size() >= start && g.size() - start <= limit);
      delivered_bytes += g.size() - start;
      delivered.push_back(text_of(g));
      if (!typed) continue;
      // Written back, the message is one frame of its kind with the same payload.
      const std::uint8_t kind = g.data()[0];
      require(kind == 0x1 || kind == 0x2);
      buffer back;
      f->message(back, g.data() + 1, g.size() - 1, static_cast<kavrone::ws::message_kind>(kind));
      if (state != state_t::connected) {
        require(back.size() == 0);
        continue;
      }
      const auto echoed = decode(text_of(back), client);
      require(echoed.size() == 1 && echoed[0].first == (0x80 | kind) && echoed[0].payload == text_of(g).substr(1));
    }
  }
  require(delivered_bytes <= wire.size() - handshake_size);
  const auto frames = decode(replies, client);
  if (state == state_t::error) {
    require(!frames.empty() && frames.back().first == 0x88 && frames.back().payload.size() == 2);
    const auto code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(frames.back().payload[0]) << 8 |
                                                 static_cast<std::uint8_t>(frames.back().payload[1]));
    require(code == 1002 || code == 1007 || code == 1009);
  }

  if (scripted) {
    std::vector<bytes> expected;
    for (const auto& [opcode, message] : e.messages) {
      expected.push_back(typed ? bytes(1, static_cast<char>(opcode)) + message : message);
    }
    require(delivered == expected);
    require(frames.size() == e.replies.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      require(frames[i].first == (0x80 | e.replies[i].first));
      require(frames[i].payload == e.replies[i].payload);
    }
    require(state == (e.fails ? state_t::error : e.closes ? state_t::disconnected : state_t::connected));
  }
  return 0;
}
