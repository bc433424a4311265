#pragma once
// DNS over TCP: each message is preceded by its length in two big-endian bytes (RFC 1035
// 4.2.2). dns::parser turns a connection's byte stream, in chunks of any size, back into
// whole messages; the encoding side is to_buffer(m, true).

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kavrone/buffer.h"
#include "kavrone/ip.h"
#include "libdns/message.h"

namespace dns {

class parser {
public:
  using handler_t = std::function<void(message&)>;

  parser() = default;
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  // Feeds one received chunk. on_read runs once for every message the chunk completes, in
  // order, before process returns. A zero length prefix cannot be framed past: on_read gets
  // an empty message with rcode format error, and this chunk and every later one are
  // ignored; the owner closes the connection.
  void process(const std::uint8_t* data, std::size_t size);

  // Whether a zero length prefix stopped the parser.
  bool failed() const noexcept { return failed_; }

  // Set by the owner right after construction, before bytes arrive.
  handler_t on_read;

private:
  enum state_t : std::uint16_t { want_high = 0, want_low = 1, want_body = 2 };
  std::uint16_t state_ = want_high;
  std::uint16_t length_ = 0;
  kavrone::buffer buffer_;
  bool failed_ = false;
};

// 224.0.0.251 port 5335 (not the multicast DNS port 5353): the wide-area DNS-SD server
// listens on it and the binder's local-link search is sent to it.
inline const kavrone::ip::endpoint multicast_endpoint{kavrone::ip::address("224.0.0.251"), 5335};

}  // namespace dns
