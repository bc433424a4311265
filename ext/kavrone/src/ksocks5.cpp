/*
 * Talks a SOCKS5 proxy into opening a tunnel to one destination, then passes bytes through
 * unchanged. The first send emits the greeting; after that recv drives the exchange, handing
 * pieces to consume, which gathers a whole reply in reply_ and appends the next request to out.
 * step_ tells how far the exchange is, while state_ already says connected once the greeting is
 * out. Bytes sent meanwhile wait in pending_ and leave when the CONNECT reply is complete. Neither
 * send nor recv leaves the error state.
 */
#include <algorithm>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/proxy.h"

namespace kavrone::proxy {

namespace {

constexpr std::uint8_t socks_version = 5;
constexpr std::uint8_t auth_version = 1;
constexpr std::uint8_t method_none = 0;
constexpr std::uint8_t method_user_password = 2;
constexpr std::uint8_t command_connect = 1;
constexpr std::uint8_t type_v4 = 1;
constexpr std::uint8_t type_domain = 3;
constexpr std::uint8_t type_v6 = 4;
constexpr std::size_t max_field = 255;

const auto& category() { return log::categories::proxy_socks; }

int as_number(stream::filter::state_t state) { return static_cast<int>(state); }

void append_bytes(buffer& to, const buffer& from) {
  if (from.size() > 0) to.append(from.data(), from.size());
}

}  // namespace

socks5_proxy::socks5_proxy(const ip::endpoint& destination) : destination_(destination) {
  KLOG_CAT(category(), "to: %", destination_);
}

socks5_proxy::~socks5_proxy() { KLOG_CAT(category(), ""); }

const std::string& socks5_proxy::name() const {
  static const std::string text = "socks5-proxy";
  return text;
}

// The second byte counts the methods that follow, so it must change together with the list.
buffer socks5_proxy::greeting(bool with_credentials) {
  static constexpr std::uint8_t plain[] = {socks_version, 1, method_none};
  static constexpr std::uint8_t with_auth[] = {socks_version, 2, method_none, method_user_password};
  return with_credentials ? buffer(with_auth, sizeof with_auth, sizeof with_auth)
                          : buffer(plain, sizeof plain, sizeof plain);
}

// The request is a version byte, then each field behind its one-byte length, hence the cut at 255:
// user "bob" with password "pw" gives 3 + 3 + 2 = 8 bytes.
buffer socks5_proxy::authentication_request(const std::string& user, const std::string& password) {
  const std::size_t user_size = std::min(user.size(), max_field);
  const std::size_t password_size = std::min(password.size(), max_field);
  buffer request(3 + user_size + password_size);
  const std::uint8_t user_length = static_cast<std::uint8_t>(user_size);
  const std::uint8_t password_length = static_cast<std::uint8_t>(password_size);
  request.append(&auth_version, 1);
  request.append(&user_length, 1);
  if (user_size > 0) request.append(user.data(), user_size);
  request.append(&password_length, 1);
  if (password_size > 0) request.append(password.data(), password_size);
  return request;
}

// An empty result means the destination is neither IPv4 nor IPv6; consume turns that into an error
// rather than sending it.
buffer socks5_proxy::connect_request(const ip::endpoint& destination) {
  const auto& address = destination.address;
  if (!address.is_v4() && !address.is_v6()) return buffer();
  // An IPv6 destination goes as such (address type 4): its first four bytes as an IPv4
  // address would name another host.
  const std::uint8_t type = address.is_v4() ? type_v4 : type_v6;
  const std::size_t address_size = address.is_v4() ? 4 : 16;
  const std::uint8_t head[] = {socks_version, command_connect, 0, type};
  // High byte first, as the protocol wants: port 443 is 0x01BB and goes out as 0x01, 0xBB.
  const std::uint8_t port[] = {static_cast<std::uint8_t>(destination.port >> 8),
                               static_cast<std::uint8_t>(destination.port & 0xFF)};
  buffer request(sizeof head + address_size + sizeof port);
  request.append(head, sizeof head);
  request.append(address.bytes().data(), address_size);
  request.append(port, sizeof port);
  return request;
}

stream::filter::state_t socks5_proxy::send(buffer& in, buffer& out) {
  KLOG_CAT(category(), "state = %: sending % bytes", as_number(state_), in.size());
  if (state_ == state_t::handshaking) {
    // The first bytes from above: the socket put this filter in without an opening send,
    // so the exchange with the proxy starts here.
    if (!greeting_sent_) {
      KLOG_CAT(category(), "sending greeting...");
      out = greeting(manager::instance().has_credentials());
      KLOG_CAT(category(), "greeting size: %", out.size());
      greeting_sent_ = true;
    }
    // Held back, because the proxy would take them for part of the handshake.
    append_bytes(pending_, in);
    step_ = waiting_for_method;
    // Reported before the tunnel exists; from here on step_ decides whether bytes are held or
    // passed.
    state_ = state_t::connected;
  } else if (state_ == state_t::error) {
    // The tunnel will never open: holding more bytes would only grow without end.
  } else if (step_ != tunnel_up) {
    append_bytes(pending_, in);
  } else {
    out = std::move(in);
  }
  return state_;
}

stream::filter::state_t socks5_proxy::recv(std::vector<buffer>& in, buffer& out, std::vector<buffer>& delivered) {
  KLOG_CAT(category(), "state = %: received % buffers", as_number(state_), in.size());
  if (step_ == tunnel_up) {
    delivered = std::move(in);
    return state_;
  }
  if (state_ == state_t::error) return state_;
  for (auto& piece : in) {
    // The tunnel can open partway through the batch; the pieces after that are payload and move on
    // whole.
    if (step_ == tunnel_up) {
      if (piece.size() > 0) delivered.push_back(std::move(piece));
      continue;
    }
    const std::uint64_t taken = consume(piece.data(), piece.size(), out);
    if (state_ == state_t::error) break;
    // Whatever followed the CONNECT reply already comes from the destination.
    if (taken < piece.size()) delivered.emplace_back(piece.data() + taken, piece.size() - taken, piece.size() - taken);
  }
  return state_;
}

// Returns how many bytes of data belonged to the handshake. Unless it failed, fewer than size
// means the tunnel opened inside this piece.
std::uint64_t socks5_proxy::consume(const std::uint8_t* data, std::uint64_t size, buffer& out) {
  if (!greeting_sent_) {
    // The proxy speaks only when spoken to.
    fail(size > 0 ? data[0] : 0, size > 1 ? data[1] : 0);
    return 0;
  }
  std::uint64_t taken = 0;
  while (step_ != tunnel_up && state_ != state_t::error) {
    const std::uint64_t expected = reply_size();
    // Cannot wrap below zero, since each round appends at most what is missing.
    const std::uint64_t missing = expected - reply_.size();
    if (step_ != waiting_for_authentication) {
      KLOG_CAT(category(), "bytes available: %", size - taken);
      KLOG_CAT(category(), "handshake left: %", missing);
    }
    const std::uint64_t n = std::min(size - taken, missing);
    if (n > 0) reply_.append(data + taken, n);
    taken += n;
    // Replies may be split anywhere: with one byte of a two-byte reply here, the loop ends and
    // reply_ keeps it for the next piece.
    if (reply_.size() < expected) break;

    const std::uint8_t* reply = reply_.data();
    if (step_ == waiting_for_method) {
      if (reply[0] == socks_version && reply[1] == method_none) {
        const buffer request = connect_request(destination_);
        if (request.size() == 0) {
          no_destination();
          break;
        }
        append_bytes(out, request);
        step_ = waiting_for_connect;
        KLOG_CAT(category(), "new state: waiting for connect");
      } else if (reply[0] == socks_version && reply[1] == method_user_password) {
        std::string user;
        std::string password;
        manager::instance().credentials(user, password);
        const buffer request = authentication_request(user, password);
        append_bytes(out, request);
        step_ = waiting_for_authentication;
        KLOG_CAT(category(), "new state: waiting for authentication response...auth size: %", request.size());
      } else {
        fail(reply[0], reply[1]);
      }
      // reply points into reply_, so this comes after its last use; the next reply is then counted
      // from zero.
      reply_ = buffer();
    } else if (step_ == waiting_for_authentication) {
      if (reply[0] == auth_version && reply[1] == 0) {
        const buffer request = connect_request(destination_);
        if (request.size() == 0) {
          no_destination();
          break;
        }
        append_bytes(out, request);
        KLOG_CAT(category(), "new state: waiting for connect");
        step_ = waiting_for_connect;
      } else {
        fail(reply[0], reply[1]);
      }
      reply_ = buffer();
    } else if (reply_.size() == 4) {
      // The header: refusals and unknown address types end here; otherwise the bound
      // address and port follow.
      if (reply[0] != socks_version || reply[1] != 0) {
        fail(reply[0], reply[1]);
        reply_ = buffer();
        break;
      }
      for (std::size_t i = 0; i < 4; ++i) KLOG_CAT(category(), "handshake[%]: %", i, unsigned{reply[i]});
      // reply_size would stay at 4 for an unknown type, so without the error this loop would spin
      // without taking a byte.
      if (reply[3] != type_v4 && reply[3] != type_v6 && reply[3] != type_domain) state_ = state_t::error;
    } else if (reply_.size() == reply_size()) {
      // The bound address and port are of no use to a CONNECT; they are only taken off
      // the stream.
      append_bytes(out, pending_);
      pending_ = buffer();
      reply_ = buffer();
      step_ = tunnel_up;
      state_ = state_t::connected;
    }
  }
  return taken;
}

// The answer grows as the CONNECT reply comes in, so consume asks again each round. A bound name
// of 11 bytes gives 4, then 5 once the header is in, then 4 + 1 + 11 + 2 = 18.
std::uint64_t socks5_proxy::reply_size() const {
  if (step_ != waiting_for_connect) return 2;
  // The CONNECT reply: 4 bytes of header, the bound address (4 or 16 bytes, or a length
  // byte and up to 255 bytes of name) and 2 bytes of port.
  if (reply_.size() < 4) return 4;
  switch (reply_.data()[3]) {
    case type_v4:
      return 4 + 4 + 2;
    case type_v6:
      return 4 + 16 + 2;
    case type_domain:
      return reply_.size() < 5 ? 5 : 4 + 1 + std::uint64_t{reply_.data()[4]} + 2;
    default:
      return 4;
  }
}

void socks5_proxy::no_destination() {
  KLOG_WARNING("no address to ask the proxy for: %", destination_);
  state_ = state_t::error;
}

// Both values only feed the log; callers pass the first two bytes received, with 0 where one is
// absent.
void socks5_proxy::fail(std::uint32_t first, std::uint32_t second) {
  KLOG_CAT(category(), "new state: error (%,%)", first, second);
  state_ = state_t::error;
}

}  // namespace kavrone::proxy
