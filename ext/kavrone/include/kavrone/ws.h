#pragma once
// The WebSocket filter (RFC 6455, version 13): turns a TCP socket's byte stream into
// messages. It performs the opening handshake, writes each buffer handed down to it as one
// data frame, and delivers each received message (its fragments joined) as one buffer.
//
//   // client: the request goes out with the socket's opening send
//   s.push(kavrone::ws::filter::create_client(kavrone::uri("ws://host/jsonrpc"), false));
//   // server: the HTTP layer has read and parsed the upgrade request
//   if (auto f = kavrone::ws::filter::create_server(request, true)) s.push(std::move(f));
//
// A client masks every frame it writes with a fresh random key; a server writes unmasked
// frames. Pings are answered with a pong carrying their payload, a close from the peer is
// echoed with its status code and ends the stream (disconnected). Malformed input makes
// the state error for good, after writing a close frame where the handshake had completed;
// the socket then gives its user eof. 1002: a reserved opcode or bit, a broken fragment
// sequence, a control frame that is fragmented or over 125 bytes, a frame masked the wrong
// way for its sender (a client's unmasked, a server's masked), a close code that may not
// travel (below 1000, 1004-1006, 1015-2999, 5000 and up). 1007: a close reason that is
// not UTF-8, or, in a filter made for text data, a text message that is not (checked
// fragment by fragment as they arrive); a filter made for binary data takes text frames as
// opaque bytes, since our own msgpack clients send msgpack in text frames. 1009: a
// message over the size limit. A send after the stream has
// ended (error, or the peer's close) writes nothing and answers error, so that the sender
// learns its bytes did not go.
//
// Data sent before the handshake completes is framed at once and held; it leaves, in
// order, with the receive that accepts the peer's handshake. Waiting for the handshake is
// bounded in size (max_handshake_size), not in time: the connection above times it out.
//
// Everything here runs on the run-loop thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kavrone/buffer.h"
#include "kavrone/stream_filter.h"
#include "kavrone/uri.h"

namespace kavrone::http {
class message;
enum class code_t : std::int32_t;
}

namespace kavrone::ws {

// How a data message travels: the opcodes of text and binary frames.
enum class message_kind : std::uint8_t { text = 1, binary = 2 };

class filter : public stream::filter {
public:
  // The largest message (and so the largest frame) accepted from a peer, unless changed.
  static constexpr std::uint64_t default_max_message_size = 16 * 1024 * 1024;
  // A handshake header that has not ended after this many bytes is refused.
  static constexpr std::uint64_t max_handshake_size = 16 * 1024;

  // Process-wide; applies to frames parsed after the call. 0 is taken as 1.
  static void set_max_message_size(std::uint64_t bytes) noexcept;
  static std::uint64_t max_message_size() noexcept;

  // A client for `target` (its path and host go into the request), handshaking. Data
  // frames are binary (opcode 2) when `binary`, else text (opcode 1).
  static std::unique_ptr<filter> create_client(const uri& target, bool binary);
  // A server answering the upgrade request `request`, handshaking until its first send
  // writes the 101 response. Null (and an ERROR line naming the failed check) when the
  // request is not a valid version-13 upgrade.
  static std::unique_ptr<filter> create_server(const http::message& request, bool binary);
  // What a server answers the upgrade request: 101 when create_server takes it; 426 (to go
  // out with "Sec-WebSocket-Version: 13") when it asks for a WebSocket in another version;
  // 400 for anything else. Logs as create_server does.
  static http::code_t handshake_status(const http::message& request);

  // The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: base64 of the SHA-1 of the
  // key followed by the protocol's GUID (28 characters).
  static std::string make_accept_key(std::string_view key);

  // Replace the contents of `out` with a ping frame (empty payload) or a close frame
  // (no status code), masked in the client role; the caller sends it below this filter
  // (ip::tcp::socket::send_below), since the filter's own send would frame it again. After
  // close, the peer's answering close is not echoed again.
  virtual void ping(buffer& out) = 0;
  virtual void close(buffer& out) = 0;

  // Typed delivery (off unless set): each delivered buffer is one message_kind byte
  // followed by the message's payload. The socket hands on no empty buffer, so this is how
  // empty messages reach the user, and how the user tells text from binary.
  virtual void set_typed_delivery(bool on) = 0;
  // Replace the contents of `out` with one data message of that kind (it may be empty),
  // to be sent below this filter as with ping. The filter's own send cannot carry an empty
  // message: an empty buffer there asks for the opening bytes. Before the handshake
  // completes the frame is held with the other early data and `out` stays empty; after the
  // stream has ended nothing is written.
  virtual void message(buffer& out, const std::uint8_t* payload, std::uint64_t n, message_kind kind) = 0;

protected:
  filter() = default;
};

}  // namespace kavrone::ws
