#pragma once
// The interface of a transformation in a TCP socket's filter chain (TLS, WebSocket, SOCKS5).
// A filter never touches the network: it takes bytes from the socket or from the layer
// above, hands back bytes to write toward the wire and bytes to deliver upward, and answers
// with the stream's state. The socket owns the chain and decides what to do with the
// answers. Filters live on the run-loop thread only.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "kavrone/buffer.h"

namespace kavrone::stream {

class filter {
public:
  // The state of a filter and of a socket. The numbers appear in log lines and are fixed.
  enum class state_t : std::int32_t {
    disconnected = 0,
    handshaking = 1,
    connected = 2,
    error = 3,
  };

  // The socket destroys its filters through the base.
  virtual ~filter() = default;
  filter(const filter&) = delete;
  filter& operator=(const filter&) = delete;

  // The filter's class name ("tls", "ws", "socks5-proxy"); the socket finds filters by it.
  virtual const std::string& name() const = 0;
  virtual state_t state() const = 0;

  // `in` holds bytes from the layer above (the filter may take them over); `out` is empty
  // and receives what goes on toward the wire, which may be nothing (bytes held back until
  // a handshake completes) or bytes of the filter's own. An empty `in` asks for the bytes
  // that open the stream.
  virtual state_t send(buffer& in, buffer& out) = 0;
  // `in` holds what came up from the wire side; `out` receives bytes to write back to the
  // peer in reaction; `delivered` receives what goes to the next filter up. Disconnected
  // says the peer ended its stream in order: what was delivered still goes up, then the
  // stream ends. Any other answer but connected stops this delivery at this filter.
  virtual state_t recv(std::vector<buffer>& in, buffer& out, std::vector<buffer>& delivered) = 0;
  // Back to the freshly created condition, dropping whatever is held (the socket's close).
  virtual void reset() = 0;

protected:
  filter() = default;
};

// "disconnected", "handshaking", "connected", "error"; nothing for any other value.
std::ostream& operator<<(std::ostream& os, filter::state_t state);

}  // namespace kavrone::stream
