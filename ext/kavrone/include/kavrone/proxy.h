#pragma once
// The process-wide proxy setting of outgoing connections, and the SOCKS5 filter (RFC 1928,
// with the user name and password method of RFC 1929) through which a TCP socket reaches
// its destination when the setting is a SOCKS proxy.
//
// What a socket's connect does with it:
//
//   auto& pm = kavrone::proxy::manager::instance();
//   if (pm.is_socks() && !pm.bypass(kavrone::uri("tcp", destination.address.to_string(), 0))) {
//     chain.push_front(pm.create_filter(destination));   // at the wire end
//     connect_to(pm.proxy_endpoint());   // once up, an empty send writes the greeting
//   }
//
// The proxy URI's host must be an IP address literal: it is not resolved. Credentials are
// held apart from the URI and never logged; log lines print the URI through its inserter,
// which hides the password.
//
// Run-loop thread only; only the creation of the manager is guarded.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/ip.h"
#include "kavrone/stream_filter.h"
#include "kavrone/uri.h"

namespace kavrone::proxy {

class manager {
public:
  using auth_challenge_fn = std::function<bool()>;

  // The event published on "notification://local" (manager as source, null payload)
  // whenever the proxy changes.
  static constexpr const char* changed_event = "proxy_manager_was_changed_event";

  // The one manager, created on the first call and never destroyed.
  static manager& instance();

  virtual ~manager();

  // Replaces the proxy unless it is equal to the current one. A user part in the URI
  // (percent-decoded) replaces the credentials; without one, earlier credentials stay.
  void set_proxy(const uri& proxy);
  // Forgets the proxy, if one is set. Credentials stay.
  void clear();
  const uri& proxy() const noexcept { return proxy_; }

  // The scheme, compared exactly (case-sensitive).
  bool is_socks() const noexcept { return proxy_.scheme == "socks"; }
  bool is_http() const noexcept { return proxy_.scheme == "http"; }

  // Destinations reached directly: the host is exactly "localhost" or "127.0.0.1".
  bool bypass(const uri& destination) const noexcept;

  // The proxy's address and port. The host must be an IP literal and the port within
  // 1-65535; otherwise the address is empty (type none), which every connect refuses.
  ip::endpoint proxy_endpoint() const noexcept;

  // A SOCKS5 filter leading to the destination when the proxy is a SOCKS proxy; null
  // otherwise.
  std::unique_ptr<stream::filter> create_filter(const ip::endpoint& destination) const;

  // Holds the user name and the password apart, each exactly as given (a ":" in either
  // stays where it is). Empty ones count as credentials too: the greeting then offers
  // authentication. Never logged.
  void set_credentials(const std::string& user, const std::string& password);
  // Forgets the credentials: the greeting then offers no authentication.
  void clear_credentials() noexcept;
  bool has_credentials() const noexcept { return has_credentials_; }
  // The user name and password last set; without credentials the outputs are left as they
  // were.
  void credentials(std::string& user, std::string& password) const;

  void set_auth_challenge_handler(auth_challenge_fn handler);
  // The handler's answer; false when none is installed.
  bool auth_challenge() const;

  // For make_unique inside instance() only.
  struct construct_key {
    explicit construct_key() = default;
  };
  explicit manager(construct_key) {}
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

private:
  void announce_change();

  uri proxy_;
  bool has_credentials_ = false;
  std::string user_;
  std::string password_;
  auth_challenge_fn auth_challenge_;
};

// Speaks SOCKS5 to the proxy on behalf of the layers above, then passes bytes through.
//
// The first send writes the method greeting and holds the application's bytes; the replies
// of the proxy are gathered across reads (each bounded: 2 bytes for the method choice and
// the authentication status, at most 262 for the CONNECT reply); once the CONNECT reply is
// complete the held bytes go out, and bytes that followed the reply in the same read are
// delivered upward. A refusal or a malformed reply makes the state error for good.
class socks5_proxy final : public stream::filter {
public:
  explicit socks5_proxy(const ip::endpoint& destination);
  ~socks5_proxy() override;

  // "socks5-proxy".
  const std::string& name() const override;
  state_t state() const override { return state_; }
  state_t send(buffer& in, buffer& out) override;
  state_t recv(std::vector<buffer>& in, buffer& out, std::vector<buffer>& delivered) override;
  // The exchange belongs to one connection attempt; a reconnect makes a new filter.
  void reset() override {}

  // The wire messages, public for tests. A destination of neither family gives an empty
  // request; a user name or password longer than 255 bytes is cut to 255.
  static buffer greeting(bool with_credentials);
  static buffer authentication_request(const std::string& user, const std::string& password);
  static buffer connect_request(const ip::endpoint& destination);

  // Protocol steps, in the only order they are taken (authentication may be skipped).
  static constexpr std::int32_t waiting_for_method = 1;
  static constexpr std::int32_t waiting_for_authentication = 2;
  static constexpr std::int32_t waiting_for_connect = 3;
  static constexpr std::int32_t tunnel_up = 4;
  // Where the exchange stands; a refusal leaves it where it was and sets the error state.
  std::int32_t step() const noexcept { return step_; }

private:
  // Feeds bytes of the proxy's replies; returns how many it took.
  std::uint64_t consume(const std::uint8_t* data, std::uint64_t size, buffer& out);
  // The size of the reply awaited, as far as its bytes so far tell.
  std::uint64_t reply_size() const;
  void fail(std::uint32_t first, std::uint32_t second);
  void no_destination();

  ip::endpoint destination_;
  bool greeting_sent_ = false;
  buffer reply_;
  state_t state_ = state_t::handshaking;
  buffer pending_;
  std::int32_t step_ = waiting_for_method;
};

}  // namespace kavrone::proxy
