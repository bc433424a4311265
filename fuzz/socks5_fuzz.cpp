// The SOCKS5 filter fed arbitrary proxy replies, cut into arbitrary reads.
//
// Input: one byte of options (bit 0: credentials are held, bit 1: an IPv6 destination),
// then reads, each a length byte followed by that many bytes (the last read takes what is
// left).
//
// Checked: nothing crashes; the state is connected or error after the first send; error
// sticks and ends all output; the bytes held before the tunnel opened leave exactly once
// and whole; the handshake takes at most 2 + 2 + 262 bytes off the stream, and every other
// byte after the tunnel opened is delivered upward.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/ip.h"
#include "kavrone/log.h"
#include "kavrone/proxy.h"

#include "fuzz_support.h"

namespace {

using kavrone::buffer;
using state_t = kavrone::stream::filter::state_t;

const std::string held = "held application bytes";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrone::log::set_level(0);
  if (size == 0) return 0;
  auto& proxies = kavrone::proxy::manager::instance();
  if (data[0] & 1) {
    proxies.set_credentials("user", "password");
  } else {
    proxies.clear_credentials();
  }
  const kavrone::ip::endpoint destination(kavrone::ip::address((data[0] & 2) ? "2001:db8::1" : "192.0.2.1"), 443);
  kavrone::proxy::socks5_proxy filter(destination);

  buffer first(held);
  buffer greeting;
  require(filter.send(first, greeting) == state_t::connected);
  require(greeting.size() == 3 || greeting.size() == 4);

  std::string written;
  std::size_t fed = 0;
  std::size_t fed_after_tunnel = 0;
  std::size_t delivered_total = 0;
  bool tunnel = false;
  bool failed = false;
  std::size_t at = 1;
  while (at < size) {
    std::size_t n = data[at++];
    if (n > size - at) n = size - at;
    std::vector<buffer> in;
    in.emplace_back(data + at, n, n);
    at += n;
    buffer out;
    std::vector<buffer> delivered;
    const state_t state = filter.recv(in, out, delivered);
    require(state == state_t::connected || state == state_t::error);
    if (failed) require(state == state_t::error && out.size() == 0 && delivered.empty());
    std::size_t delivered_now = 0;
    for (const auto& b : delivered) delivered_now += b.size();
    if (tunnel) {
      require(out.size() == 0 && delivered_now == n);
      fed_after_tunnel += n;
    }
    fed += n;
    delivered_total += delivered_now;
    if (out.size() > 0) written.append(reinterpret_cast<const char*>(out.data()), out.size());
    const bool opened = !tunnel && state == state_t::connected && occurrences(written, held) == 1;
    if (opened) {
      tunnel = true;
      require(fed - delivered_total <= 2 + 2 + 262);
    }
    if (state == state_t::error) failed = true;
  }
  require(occurrences(written, held) <= 1);
  require(delivered_total <= fed);
  if (!tunnel) require(delivered_total == 0);
  (void)fed_after_tunnel;
  return 0;
}
