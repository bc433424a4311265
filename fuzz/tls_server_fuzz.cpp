// A server-role TLS filter driven the way a socket drives it, in memory only: the peer's
// bytes arrive in receives cut as the input says.
//
// Input: a count byte c, then (c % 16) cut bytes, then the peer's bytes. Each cut byte
// gives one receive: 1 + its low two bits buffers of 1 + (byte >> 2) * 13 bytes each;
// the cuts repeat until the bytes are used up. No cut bytes: everything in one receive.
//
// What must hold:
//   - no crash, leak or hang on any bytes;
//   - every answer is connected or error, and agrees with state() about an error;
//   - an error answer sticks: later receives answer error and write nothing back or up;
//   - what the filter writes back is whole TLS records (the alert after a failure too);
//   - nothing goes up before the handshake has finished, nor more bytes than came in;
//   - after reset() the filter is a fresh server again.
//
// The server's identity is made once per process, in memory, so that an input costs no
// key generation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/log.h"
#include "kavrone/tls.h"

#include "fuzz_support.h"

namespace {

namespace tls = kavrone::tls;
using kavrone::buffer;
using state_t = kavrone::stream::filter::state_t;

void install_identity() {
  auto made = tls::make_certificate(2048, 30);
  if (!made) {
    std::fprintf(stderr, "cannot make the server identity\n");
    std::abort();
  }
  if (tls::use_server_cert(made.get().chain, made.get().key) != kavrone::error_t::ok) {
    std::fprintf(stderr, "cannot install the server identity\n");
    std::abort();
  }
}

// Whole records: a content type from change_cipher_spec (20) to heartbeat (24), a 3.x
// version and as many bytes as the header announces. An alert (21) may carry another
// version: OpenSSL answers a hello whose version it refuses in the client's own version.
void require_records(const buffer& out) {
  const std::uint8_t* p = out.data();
  std::uint64_t at = 0;
  while (at < out.size()) {
    require(out.size() - at >= 5);
    require(p[at] >= 20 && p[at] <= 24);
    require(p[at + 1] == 3 || p[at] == 21);
    const std::uint64_t n = (std::uint64_t{p[at + 3]} << 8) | p[at + 4];
    require(out.size() - at - 5 >= n);
    at += 5 + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    kavrone::log::set_level(0);
    install_identity();
    return true;
  }();
  (void)once;

  fuzz::bytes_reader in(data, size);
  std::vector<std::uint8_t> cuts(in.byte() % 16);
  for (auto& c : cuts) c = in.byte();
  const std::string wire = in.text(size);

  auto f = tls::filter::create(tls::role_t::server, kavrone::tls::verify::none());
  require(f != nullptr);
  require(f->state() == state_t::handshaking);

  state_t answer = state_t::connected;
  std::size_t at = 0, turn = 0;
  std::uint64_t delivered_bytes = 0;
  while (at < wire.size()) {
    std::vector<buffer> list;
    if (cuts.empty()) {
      list.emplace_back(wire.data(), wire.size(), wire.size());
      at = wire.size();
    } else {
      const std::uint8_t c = cuts[turn++ % cuts.size()];
      for (int i = 0; i <= (c & 3) && at < wire.size(); ++i) {
        const std::size_t n = std::min<std::size_t>(wire.size() - at, 1 + (c >> 2) * 13);
        list.emplace_back(wire.data() + at, n, n);
        at += n;
      }
    }
    const state_t before = answer;
    const state_t handshake = f->state();
    buffer out;
    std::vector<buffer> up;
    answer = f->recv(list, out, up);
    require(answer == state_t::connected || answer == state_t::error);
    require((answer == state_t::error) == (f->state() == state_t::error));
    if (before == state_t::error) {
      require(answer == state_t::error);
      require(out.size() == 0 && up.empty());
    }
    require_records(out);
    for (const auto& b : up) {
      require(handshake == state_t::connected || f->state() == state_t::connected);
      delivered_bytes += b.size();
    }
  }
  require(delivered_bytes <= wire.size());

  f->reset();
  require(f->state() == state_t::handshaking);
  std::vector<buffer> none;
  buffer out;
  std::vector<buffer> up;
  require(f->recv(none, out, up) == state_t::connected);
  require(out.size() == 0 && up.empty());
  return 0;
}
