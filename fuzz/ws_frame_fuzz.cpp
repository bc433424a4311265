// The WebSocket filter driven the way a socket drives it, in either role, with the peer's
// bytes cut into receives as the input says.
//
// Input: a role byte (server, or a client that first receives a correct 101 response),
// a mode byte, then either
//   - raw mode: the peer's bytes as they are; or
//   - script mode: frames built by a reference encoder from RFC 6455: data messages
//     (text or binary, whole or in fragments, masked or not) with pings and pongs between
//     and among their fragments, and maybe a closing frame;
// and the cut points for the receives.
//
// What must hold:
//   - every byte the filter writes back parses as complete frames, masked exactly in the
//     client role, and a state other than connected sticks, silencing the filter;
//   - nothing is delivered beyond the message size limit, nor more bytes than came in;
//   - in script mode, whatever the cuts: the messages delivered are exactly the script's,
//     in order; each ping is answered by a pong with its payload, in order; a close is
//     echoed with its code and ends the stream (disconnected).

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
  std::vector<bytes> messages;
  std::vector<frame> replies;
  bool closes = false;
};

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
    const bool masked = peer_masks || in.pick(2) == 0;
    if (in.pick(4) == 0) {
      wire += control(in, e, masked);
      continue;
    }
    const std::uint8_t opcode = in.pick(2) == 0 ? 0x1 : 0x2;
    const std::uint32_t pieces = 1 + in.pick(4);
    bytes message;
    for (std::uint32_t i = 0; i < pieces; ++i) {
      const bytes part = payload(in, 300);
      message += part;
      const std::uint8_t op = i == 0 ? opcode : 0x0;
      const std::uint8_t fin = i + 1 == pieces ? 0x80 : 0;
      wire += encode(static_cast<std::uint8_t>(fin | op), part, masked, in.byte());
      if (i + 1 < pieces && in.pick(3) == 0) wire += control(in, e, masked);
    }
    e.messages.push_back(message);
  }
  if (in.pick(3) == 0) {
    const std::uint16_t code = static_cast<std::uint16_t>(1000 + in.pick(16));
    const bytes body = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    wire += encode(0x88, body + "bye", peer_masks, in.byte());
    e.replies.push_back({0x88, body});
    e.closes = true;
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
    f = filter::create_server(request, true);
    require(f != nullptr);
    buffer none, response;
    require(f->send(none, response) == state_t::connected);
  }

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
      require(g.size() <= limit);
      delivered_bytes += g.size();
      delivered.push_back(text_of(g));
    }
  }
  require(delivered_bytes <= wire.size() - handshake_size);
  const auto frames = decode(replies, client);
  if (state == state_t::error) {
    require(!frames.empty() && frames.back().first == 0x88);
  }

  if (scripted) {
    require(delivered == e.messages);
    require(frames.size() == e.replies.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      require(frames[i].first == (0x80 | e.replies[i].first));
      require(frames[i].payload == e.replies[i].payload);
    }
    require(state == (e.closes ? state_t::disconnected : state_t::connected));
  }
  return 0;
}
