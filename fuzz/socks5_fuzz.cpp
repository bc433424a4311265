// The SOCKS5 filter driven the way a socket drives it: sends from above interleaved with
// reads from the proxy, every read cut and grouped as the input says, under credentials
// and destinations that the input chooses too.
//
// Input, read with FuzzedDataProvider:
//   credentials: none, or a user name and a password, each of 0 to 300 bytes with a ":"
//   wherever the input puts one (long ones reach past the 255 bytes a field can carry);
//   the destination: IPv4 or IPv6, its address bytes and its port;
//   the proxy's side: either raw bytes, or a script of replies (each well formed or raw)
//   followed by bytes from the destination, so that deep paths are reached under any cut;
//   then operations until the input ends: a send of numbered application bytes, or a read
//   of one to three buffers.
//
// The whole of the proxy's bytes, read at once by a plain reference reader, fixes what
// the filter must have done however the bytes were cut:
//   - everything it wrote is greeting, [authentication request], [CONNECT request], then,
//     once the tunnel is up, every application byte exactly once and in the order sent;
//   - the authentication request carries at most 255 bytes of user name and of password,
//     each a prefix of what was set (a ":" in the user name included);
//   - what it delivered upward is exactly what followed the CONNECT reply;
//   - its final state is the reader's; step and state only move forward, an error sticks
//     and silences it, and once the tunnel is up bytes pass through unchanged both ways.

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "kavrone/buffer.h"
#include "kavrone/ip.h"
#include "kavrone/log.h"
#include "kavrone/proxy.h"

#include "fuzz_support.h"

namespace {

using kavrone::buffer;
using kavrone::proxy::socks5_proxy;
using state_t = kavrone::stream::filter::state_t;
using bytes = std::vector<std::uint8_t>;

constexpr std::size_t max_field = 255;

void append(bytes& to, const buffer& from) { to.insert(to.end(), from.data(), from.data() + from.size()); }
void append(bytes& to, const bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// A text of the given size with a ":" at colon_at when that falls inside it.
std::string field(FuzzedDataProvider& in) {
  const std::size_t size = in.ConsumeIntegralInRange<std::size_t>(0, 300);
  const std::size_t colon_at = in.ConsumeIntegralInRange<std::size_t>(0, 300);
  const std::uint8_t seed = in.ConsumeIntegral<std::uint8_t>();
  std::string text(size, 'a');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (seed + i) % 26);
  if (colon_at < size) text[colon_at] = ':';
  return text;
}

struct credentials {
  bool held = false;
  std::string user;
  std::string password;
};

struct expected_outcome {
  bytes handshake;           // what the filter writes to the proxy before any application byte
  bool tunnel = false;       // the CONNECT reply completed successfully
  std::size_t tunnel_at = 0;  // where the destination's bytes begin in the proxy's stream
  bool error = false;
};

// The exchange read from the proxy's whole stream at once, straight from RFC 1928/1929.
expected_outcome reference(const credentials& creds, const kavrone::ip::endpoint& to, const bytes& stream) {
  expected_outcome r;
  r.handshake = creds.held ? bytes{5, 2, 0, 2} : bytes{5, 1, 0};
  bytes connect = {5, 1, 0, static_cast<std::uint8_t>(to.address.is_v4() ? 1 : 4)};
  connect.insert(connect.end(), to.address.bytes().begin(), to.address.bytes().begin() + (to.address.is_v4() ? 4 : 16));
  connect.push_back(static_cast<std::uint8_t>(to.port >> 8));
  connect.push_back(static_cast<std::uint8_t>(to.port));

  std::size_t at = 0;
  auto have = [&](std::size_t n) { return stream.size() - at >= n; };
  if (!have(2)) return r;
  const std::uint8_t version = stream[0];
  const std::uint8_t method = stream[1];
  at = 2;
  if (version != 5 || (method != 0 && method != 2)) {
    r.error = true;
    return r;
  }
  if (method == 2) {
    // Without credentials held, a proxy that insists gets empty ones.
    const std::size_t user_size = std::min(creds.user.size(), max_field);
    const std::size_t password_size = std::min(creds.password.size(), max_field);
    r.handshake.push_back(1);
    r.handshake.push_back(static_cast<std::uint8_t>(user_size));
    r.handshake.insert(r.handshake.end(), creds.user.begin(), creds.user.begin() + user_size);
    r.handshake.push_back(static_cast<std::uint8_t>(password_size));
    r.handshake.insert(r.handshake.end(), creds.password.begin(), creds.password.begin() + password_size);
    if (!have(2)) return r;
    if (stream[at] != 1 || stream[at + 1] != 0) {
      r.error = true;
      return r;
    }
    at += 2;
  }
  append(r.handshake, connect);
  if (!have(4)) return r;
  if (stream[at] != 5 || stream[at + 1] != 0) {
    r.error = true;
    return r;
  }
  const std::uint8_t type = stream[at + 3];
  at += 4;
  std::size_t rest = 0;
  if (type == 1) {
    rest = 4 + 2;
  } else if (type == 4) {
    rest = 16 + 2;
  } else if (type == 3) {
    if (!have(1)) return r;
    rest = 1 + std::size_t{stream[at]} + 2;
  } else {
    r.error = true;
    return r;
  }
  if (!have(rest)) return r;
  r.tunnel = true;
  r.tunnel_at = at + rest;
  return r;
}

// The proxy's side as a script: replies chosen by the input, each well formed or raw, then
// bytes from the destination.
bytes scripted_stream(FuzzedDataProvider& in) {
  bytes s;
  auto raw = [&](std::size_t n) {
    bytes b = in.ConsumeBytes<std::uint8_t>(n);
    b.resize(n);
    append(s, b);
  };
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      append(s, bytes{5, 0});
      break;
    case 1:
      append(s, bytes{5, 2});
      if (in.ConsumeBool()) {
        append(s, bytes{1, 0});
      } else {
        raw(2);
      }
      break;
    default:
      raw(2);
  }
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      append(s, bytes{5, 0, 0, 1});
      raw(4 + 2);
      break;
    case 1:
      append(s, bytes{5, 0, 0, 4});
      raw(16 + 2);
      break;
    case 2: {
      const std::uint8_t n = in.ConsumeIntegral<std::uint8_t>();
      append(s, bytes{5, 0, 0, 3, n});
      raw(std::size_t{n} + 2);
      break;
    }
    default:
      raw(4);
  }
  raw(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrone::log::set_level(0);
  FuzzedDataProvider in(data, size);

  auto& proxies = kavrone::proxy::manager::instance();
  credentials creds;
  creds.held = in.ConsumeBool();
  if (creds.held) {
    creds.user = field(in);
    creds.password = field(in);
    proxies.set_credentials(creds.user, creds.password);
  } else {
    proxies.clear_credentials();
  }

  kavrone::ip::endpoint destination;
  if (in.ConsumeBool()) {
    in6_addr a{};
    bytes b = in.ConsumeBytes<std::uint8_t>(16);
    b.resize(16);
    std::memcpy(&a, b.data(), b.size());
    destination = kavrone::ip::endpoint(kavrone::ip::address(a), in.ConsumeIntegral<std::uint16_t>());
  } else {
    in_addr a{};
    bytes b = in.ConsumeBytes<std::uint8_t>(4);
    b.resize(4);
    std::memcpy(&a, b.data(), b.size());
    destination = kavrone::ip::endpoint(kavrone::ip::address(a), in.ConsumeIntegral<std::uint16_t>());
  }

  const bool scripted = in.ConsumeBool();
  const bytes script = scripted ? scripted_stream(in) : bytes();
  std::size_t script_at = 0;

  socks5_proxy filter(destination);
  require(filter.state() == state_t::handshaking && filter.step() == socks5_proxy::waiting_for_method);

  bytes fed;         // every byte the proxy sent, in order
  bytes written;     // everything the filter wrote toward the proxy
  bytes app;         // every application byte sent from above, in order
  bytes delivered;   // everything the filter passed upward
  std::uint8_t counter = 0;
  bool first = true;
  state_t state = filter.state();
  std::int32_t step = filter.step();

  for (;;) {
    const bool out_of_input = in.remaining_bytes() == 0;
    if (!first && out_of_input && (!scripted || script_at == script.size())) break;
    const state_t before = state;
    const bool was_up = step == socks5_proxy::tunnel_up;
    buffer out;

    // The socket always speaks first: the proxy says nothing until greeted.
    if (first || (!out_of_input && in.ConsumeIntegralInRange<int>(0, 3) == 0)) {
      bytes chunk(first ? 1 + in.ConsumeIntegralInRange<std::size_t>(0, 15)
                        : in.ConsumeIntegralInRange<std::size_t>(0, 16));
      for (auto& c : chunk) c = counter++;
      append(app, chunk);
      buffer b = chunk.empty() ? buffer() : buffer(chunk.data(), chunk.size(), chunk.size());
      state = filter.send(b, out);
      if (first) {
        require(state == state_t::connected);
        require(bytes(out.data(), out.data() + out.size()) ==
                (creds.held ? bytes{5, 2, 0, 2} : bytes{5, 1, 0}));
      } else if (was_up) {
        require(bytes(out.data(), out.data() + out.size()) == chunk);
      } else {
        require(out.size() == 0);
      }
      first = false;
    } else {
      std::vector<buffer> reads;
      const int count = out_of_input ? 1 : in.ConsumeIntegralInRange<int>(1, 3);
      bytes now;
      for (int i = 0; i < count; ++i) {
        bytes piece;
        if (scripted) {
          const std::size_t left = script.size() - script_at;
          const std::size_t n = out_of_input ? left : std::min(left, in.ConsumeIntegralInRange<std::size_t>(0, 40));
          piece.assign(script.begin() + static_cast<std::ptrdiff_t>(script_at),
                       script.begin() + static_cast<std::ptrdiff_t>(script_at + n));
          script_at += n;
        } else {
          piece = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
        }
        append(now, piece);
        reads.push_back(piece.empty() ? buffer() : buffer(piece.data(), piece.size(), piece.size()));
      }
      std::vector<buffer> up;
      state = filter.recv(reads, out, up);
      // Once the exchange has failed, what the proxy sends is no part of it.
      if (before != state_t::error) append(fed, now);
      bytes up_now;
      for (const auto& b : up) append(up_now, b);
      if (was_up) require(out.size() == 0 && up_now == now);
      if (before == state_t::error) require(up_now.empty());
      append(delivered, up_now);
    }

    require(state == filter.state());
    require(state != state_t::handshaking);
    if (before == state_t::error) require(state == state_t::error && out.size() == 0);
    require(filter.step() >= step);
    step = filter.step();
    append(written, out);
  }

  const expected_outcome expect = reference(creds, destination, fed);
  require((state == state_t::error) == expect.error);
  require((step == socks5_proxy::tunnel_up) == expect.tunnel);
  bytes whole = expect.handshake;
  if (expect.tunnel) {
    append(whole, app);
    require(delivered == bytes(fed.begin() + static_cast<std::ptrdiff_t>(expect.tunnel_at), fed.end()));
  } else {
    require(delivered.empty());
  }
  require(written == whole);

  // However the fields were cut, the authentication request carries at most 255 bytes of
  // each, and prefixes of what was set.
  const std::size_t greeting_size = creds.held ? 4 : 3;
  if (written.size() > greeting_size && written[greeting_size] == 1) {
    const std::size_t user_size = written[greeting_size + 1];
    require(user_size == std::min(creds.user.size(), max_field));
    require(written.size() >= greeting_size + 3 + user_size);
    const std::size_t password_size = written[greeting_size + 2 + user_size];
    require(password_size == std::min(creds.password.size(), max_field));
  }
  return 0;
}
