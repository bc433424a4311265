#include "kavrone/ws.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

#include "kavrone/http.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/sha1.h"
#include "kavrone/uuid.h"

namespace kavrone::ws {

namespace {

using state_t = stream::filter::state_t;

constexpr std::string_view accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view end_of_head = "\r\n\r\n";

constexpr std::uint8_t fin_bit = 0x80;
constexpr std::uint8_t mask_bit = 0x80;
constexpr std::uint8_t op_continuation = 0x0;
constexpr std::uint8_t op_text = 0x1;
constexpr std::uint8_t op_binary = 0x2;
constexpr std::uint8_t op_close = 0x8;
constexpr std::uint8_t op_ping = 0x9;
constexpr std::uint8_t op_pong = 0xA;
constexpr std::uint64_t max_control_payload = 125;

constexpr std::uint16_t close_protocol_error = 1002;
constexpr std::uint16_t close_invalid_data = 1007;
constexpr std::uint16_t close_too_big = 1009;

// The codes a peer may put on the wire: those defined for use in a close frame, and the
// ranges left to libraries and applications. 1005, 1006 and 1015 only report locally.
bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The bytes a UTF-8 sequence announces by its lead byte; 1 for ASCII and for bytes that
// cannot lead (the validator refuses those).
std::uint64_t sequence_length(std::uint8_t lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Checks text[checked, n) as UTF-8 and moves `checked` past what is known to be valid. A
// sequence cut at the end of a fragment is held back (it must be a prefix of some valid
// sequence) until more text arrives or, on the final fragment, fails.
bool check_utf8(const std::uint8_t* text, std::uint64_t n, bool final, std::uint64_t& checked) {
  std::uint64_t complete = n;
  for (std::uint64_t back = 1; back <= 3 && back <= n - checked; ++back) {
    const std::uint8_t b = text[n - back];
    if ((b & 0xC0) == 0x80) continue;
    if (sequence_length(b) > back) complete = n - back;
    break;
  }
  const auto view = [&](std::uint64_t from, std::uint64_t to) {
    return std::string_view(reinterpret_cast<const char*>(text) + from, to - from);
  };
  if (!json::is_valid_utf8(view(checked, complete))) return false;
  if (complete < n) {
    if (final) return false;
    // A cut sequence can still become valid when filling it with the lowest or the highest
    // continuation byte gives a valid one: the second byte's range is either open below
    // (E0, F0) or above (ED, F4).
    const std::string tail(view(complete, n));
    const std::size_t fill = static_cast<std::size_t>(sequence_length(text[complete]) - tail.size());
    if (!json::is_valid_utf8(tail + std::string(fill, '\x80')) && !json::is_valid_utf8(tail + std::string(fill, '\xBF'))) {
      return false;
    }
  }
  checked = complete;
  return true;
}

std::atomic<std::uint64_t> max_message{filter::default_max_message_size};

const auto& category() { return log::categories::websocket; }

// Room for n more bytes at the end of `b`, growing by half again so that a run of appends
// stays linear; returns where they go.
std::uint8_t* extend(buffer& b, std::uint64_t n) {
  const std::uint64_t old = b.size();
  if (old + n > b.capacity()) b.capacity(std::max(old + n, b.capacity() + b.capacity() / 2));
  b.size(old + n);
  return b.data() + old;
}

std::uint64_t header_size(std::uint64_t n, bool masked) {
  const std::uint64_t base = n <= 125 ? 2 : n <= 0xFFFF ? 4 : 10;
  return base + (masked ? 4 : 0);
}

// Appends one final frame. With a key, the payload goes out masked (the client role).
void append_frame(buffer& out, std::uint8_t first, const std::uint8_t* payload, std::uint64_t n,
                  const std::array<std::uint8_t, 4>* key) {
  std::uint8_t* p = extend(out, header_size(n, key != nullptr) + n);
  *p++ = first;
  const std::uint8_t mask = key != nullptr ? mask_bit : 0;
  if (n <= 125) {
    *p++ = static_cast<std::uint8_t>(mask | n);
  } else if (n <= 0xFFFF) {
    *p++ = static_cast<std::uint8_t>(mask | 126);
    *p++ = static_cast<std::uint8_t>(n >> 8);
    *p++ = static_cast<std::uint8_t>(n);
  } else {
    *p++ = static_cast<std::uint8_t>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(n >> shift);
  }
  if (key == nullptr) {
    if (n > 0) std::memcpy(p, payload, n);
    return;
  }
  std::memcpy(p, key->data(), 4);
  p += 4;
  for (std::uint64_t i = 0; i < n; ++i) p[i] = payload[i] ^ (*key)[i & 3];
}

void unmask_into(std::uint8_t* to, const std::uint8_t* from, std::uint64_t n, const std::uint8_t* key) {
  if (key == nullptr) {
    if (n > 0) std::memcpy(to, from, n);
    return;
  }
  for (std::uint64_t i = 0; i < n; ++i) to[i] = from[i] ^ key[i & 3];
}

// The request target: the path with each segment escaped, so that nothing in it can break
// the request line.
std::string request_path(const std::string& path) {
  std::string out = uri::escape_path(path);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

// One frame header as read off the wire.
struct frame_header {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> key{};
  std::uint64_t size = 0;    // header and key
  std::uint64_t length = 0;  // payload
};

enum class header_result { need_more, ok, invalid };

class ws_filter_impl final : public filter {
public:
  enum class role_t : std::int32_t { client = 0, server = 1 };

  ws_filter_impl(role_t role, bool binary, uri target, std::string key, bool handshake_done)
      : role_(role),
        binary_(binary),
        handshake_done_(handshake_done),
        uri_(std::move(target)),
        key_(std::move(key)) {}

  ~ws_filter_impl() override { KLOG_CAT(category(), ""); }

  const std::string& name() const override {
    static const std::string text = "ws";
    return text;
  }
  state_t state() const override { return state_; }

  state_t send(buffer& in, buffer& out) override;
  state_t recv(std::vector<buffer>& in, buffer& out, std::vector<buffer>& delivered) override;
  void reset() override;

  void ping(buffer& out) override {
    out.size(0);
    write_frame(out, fin_bit | op_ping, nullptr, 0);
  }
  void close(buffer& out) override {
    out.size(0);
    write_frame(out, fin_bit | op_close, nullptr, 0);
    close_sent_ = true;
  }
  void set_typed_delivery(bool on) override { typed_ = on; }
  void message(buffer& out, const std::uint8_t* payload, std::uint64_t n, message_kind kind) override;

private:
  bool is_client() const noexcept { return role_ == role_t::client; }
  bool finished() const noexcept { return state_ == state_t::error || closed_; }

  // A frame of ours, appended to `out`: masked with a fresh key in the client role.
  void write_frame(buffer& out, std::uint8_t first, const std::uint8_t* payload, std::uint64_t n);
  std::array<std::uint8_t, 4> next_mask_key();

  std::string handshake_request() const;
  std::string handshake_response() const;
  void write_handshake(buffer& out);
  void queue_frame(const buffer& in);
  void flush_pending(buffer& out);

  // Whether the peer's handshake is complete and accepted; false with the state error when
  // it failed, false with the state unchanged when more bytes are needed.
  bool take_handshake(buffer& out);
  bool check_server_handshake(const http::message& response);
  bool check_client_handshake(const http::message& request, buffer& out);

  header_result read_header(const std::uint8_t* p, std::uint64_t available, frame_header& h);
  // Handles one complete frame; false when the stream ends with it (close or error).
  bool take_frame(const frame_header& h, const std::uint8_t* payload, buffer& out, std::vector<buffer>& delivered);
  state_t fail(buffer& out, std::uint16_t code, const char* reason);

  role_t role_;
  bool binary_;
  bool handshake_sent_ = false;
  bool handshake_done_;
  state_t state_ = state_t::handshaking;
  uri uri_;
  std::string key_;
  std::string expected_key_;

  std::deque<buffer> pending_frames_;
  // Received bytes not yet consumed; consumed_ marks how far frames have been taken in the
  // current recv, and the rest moves to the front once, when it returns.
  buffer recv_buffer_;
  std::uint64_t consumed_ = 0;

  // A fragmented message being joined.
  bool in_message_ = false;
  std::uint8_t message_opcode_ = 0;
  buffer message_;
  // Where the payload starts in message_ (behind the kind byte of typed delivery), and how
  // far its text has been found valid UTF-8.
  std::uint64_t message_start_ = 0;
  std::uint64_t utf8_checked_ = 0;
  bool typed_ = false;

  bool close_sent_ = false;
  bool closed_ = false;

  std::array<std::uint8_t, 16> mask_pool_{};
  std::size_t mask_used_ = mask_pool_.size();
};

std::array<std::uint8_t, 4> ws_filter_impl::next_mask_key() {
  // A kernel random draw gives four keys.
  if (mask_used_ == mask_pool_.size()) {
    mask_pool_ = uuid().bytes();
    mask_used_ = 0;
  }
  std::array<std::uint8_t, 4> key{};
  std::memcpy(key.data(), mask_pool_.data() + mask_used_, 4);
  mask_used_ += 4;
  return key;
}

void ws_filter_impl::write_frame(buffer& out, std::uint8_t first, const std::uint8_t* payload, std::uint64_t n) {
  if (is_client()) {
    const auto key = next_mask_key();
    append_frame(out, first, payload, n, &key);
  } else {
    append_frame(out, first, payload, n, nullptr);
  }
}

std::string ws_filter_impl::handshake_request() const {
  return "GET " + request_path(uri_.path) +
         "?encoding=text HTTP/1.1\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Host: " +
         http::host_header(uri_) +
         "\r\n"
         "Sec-WebSocket-Key: " +
         key_ +
         "\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

std::string ws_filter_impl::handshake_response() const {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Connection: Upgrade\r\n"
         "Upgrade: websocket\r\n"
         "Sec-WebSocket-Accept: " +
         make_accept_key(key_) + "\r\n\r\n";
}

void ws_filter_impl::write_handshake(buffer& out) {
  std::string text;
  if (is_client()) {
    text = handshake_request();
    expected_key_ = make_accept_key(key_);
    state_ = state_t::handshaking;
  } else {
    text = handshake_response();
    state_ = state_t::connected;
  }
  out.assign(text.data(), text.size());
  KLOG_CAT(category(), "send handshake data (% bytes)", text.size());
  handshake_sent_ = true;
}

void ws_filter_impl::queue_frame(const buffer& in) {
  buffer frame;
  write_frame(frame, fin_bit | (binary_ ? op_binary : op_text), in.data(), in.size());
  KLOG_CAT(category(), "queue data while waiting for handshake (% bytes)", frame.size());
  pending_frames_.push_back(std::move(frame));
}

void ws_filter_impl::flush_pending(buffer& out) {
  std::uint64_t total = out.size();
  for (const auto& f : pending_frames_) total += f.size();
  out.capacity(total);
  for (const auto& f : pending_frames_) out.append(f.data(), f.size());
  pending_frames_.clear();
}

state_t ws_filter_impl::send(buffer& in, buffer& out) {
  out.size(0);
  // Nothing more goes out once the stream has failed or the peer has closed it.
  if (finished()) return state_t::error;
  if (handshake_sent_ && handshake_done_) {
    if (in.size() > 0) {
      write_frame(out, fin_bit | (binary_ ? op_binary : op_text), in.data(), in.size());
      KLOG_CAT(category(), "send data (% bytes)", out.size());
    }
    state_ = state_t::connected;
    return state_;
  }
  if (!handshake_sent_ && (is_client() || handshake_done_)) {
    write_handshake(out);
    // The server's response completes its side: data handed over with it follows at once.
    if (!is_client() && in.size() > 0) {
      write_frame(out, fin_bit | (binary_ ? op_binary : op_text), in.data(), in.size());
      return state_;
    }
  } else {
    state_ = state_t::handshaking;
  }
  if (in.size() > 0) queue_frame(in);
  return state_;
}

void ws_filter_impl::message(buffer& out, const std::uint8_t* payload, std::uint64_t n, message_kind kind) {
  out.size(0);
  if (finished()) return;
  const std::uint8_t first = fin_bit | (kind == message_kind::binary ? op_binary : op_text);
  if (handshake_sent_ && handshake_done_) {
    write_frame(out, first, payload, n);
    return;
  }
  buffer frame;
  write_frame(frame, first, payload, n);
  pending_frames_.push_back(std::move(frame));
}

bool ws_filter_impl::check_server_handshake(const http::message& response) {
  if (response.status != http::code_t::switching_protocols) {
    KLOG_ERROR("message.code() == http::code_t::switching_protocols");
    return false;
  }
  const std::string& key = response.header("Sec-WebSocket-Accept");
  if (key.empty()) {
    KLOG_ERROR("key.size() > 0");
    return false;
  }
  if (expected_key_ != key) {
    KLOG_ERROR("m_expected_key == key");
    return false;
  }
  return true;
}

bool ws_filter_impl::check_client_handshake(const http::message& request, buffer& out) {
  std::string key;
  if (!request.validate_ws_request(key)) return false;
  key_ = std::move(key);
  handshake_done_ = true;
  buffer none;
  send(none, out);
  return true;
}

bool ws_filter_impl::take_handshake(buffer& out) {
  const std::uint64_t end = recv_buffer_.find(end_of_head.data(), end_of_head.size());
  if (end == buffer::npos) {
    if (recv_buffer_.size() > max_handshake_size) {
      KLOG_ERROR("handshake header longer than % bytes", max_handshake_size);
      state_ = state_t::error;
    }
    return false;
  }
  const std::uint64_t head_size = end + end_of_head.size();
  // The header may carry credentials (cookies, authorization): only its size is logged.
  const buffer head(recv_buffer_.data(), head_size, head_size, buffer::no_delete);
  http::message message;
  std::string why;
  if (!http::parse_head(head, message, &why)) {
    KLOG_ERROR("unable to parse % bytes of handshake: %", head_size, why);
    state_ = state_t::error;
    return false;
  }
  const bool accepted = is_client() ? check_server_handshake(message) : check_client_handshake(message, out);
  if (!accepted) {
    state_ = state_t::error;
    return false;
  }
  handshake_done_ = true;
  state_ = state_t::connected;
  consumed_ = head_size;
  flush_pending(out);
  return true;
}

header_result ws_filter_impl::read_header(const std::uint8_t* p, std::uint64_t available, frame_header& h) {
  if (available < 2) return header_result::need_more;
  h.fin = (p[0] & fin_bit) != 0;
  h.opcode = p[0] & 0x0F;
  h.masked = (p[1] & mask_bit) != 0;
  const std::uint8_t length7 = p[1] & 0x7F;
  // No extension is ever negotiated, so a reserved bit means a peer we do not understand.
  if ((p[0] & 0x70) != 0) return header_result::invalid;
  switch (h.opcode) {
    case op_continuation:
    case op_text:
    case op_binary:
    case op_close:
    case op_ping:
    case op_pong:
      break;
    default:
      return header_result::invalid;
  }
  h.size = length7 == 126 ? 4 : length7 == 127 ? 10 : 2;
  if (available < h.size) return header_result::need_more;
  if (length7 == 126) {
    h.length = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (length7 == 127) {
    h.length = 0;
    for (int i = 2; i < 10; ++i) h.length = (h.length << 8) | p[i];
  } else {
    h.length = length7;
  }
  // The key is read with the payload: the length alone decides whether the frame is taken.
  if (h.masked) {
    if (available >= h.size + 4) std::memcpy(h.key.data(), p + h.size, 4);
    h.size += 4;
  }
  return header_result::ok;
}

state_t ws_filter_impl::fail(buffer& out, std::uint16_t code, const char* reason) {
  KLOG_ERROR("error frame: % (closing with %)", reason, code);
  if (!close_sent_) {
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    write_frame(out, fin_bit | op_close, payload, sizeof payload);
    close_sent_ = true;
  }
  in_message_ = false;
  message_ = buffer();
  state_ = state_t::error;
  return state_;
}

bool ws_filter_impl::take_frame(const frame_header& h, const std::uint8_t* payload, buffer& out,
                                std::vector<buffer>& delivered) {
  const std::uint8_t* key = h.masked ? h.key.data() : nullptr;
  switch (h.opcode) {
    case op_ping: {
      KLOG_CAT(category(), "ping frame");
      buffer body(h.length);
      body.size(h.length);
      unmask_into(body.data(), payload, h.length, key);
      write_frame(out, fin_bit | op_pong, body.data(), body.size());
      return true;
    }
    case op_pong:
      KLOG_CAT(category(), "pong frame");
      return true;
    case op_close: {
      KLOG_CAT(category(), "close frame");
      std::uint8_t body[max_control_payload];
      unmask_into(body, payload, h.length, key);
      if (h.length >= 2) {
        const auto code = static_cast<std::uint16_t>(body[0] << 8 | body[1]);
        if (!valid_close_code(code)) {
          fail(out, close_protocol_error, "close code not allowed on the wire");
          return false;
        }
        std::uint64_t checked = 2;
        if (!check_utf8(body, h.length, true, checked)) {
          fail(out, close_invalid_data, "close reason is not UTF-8");
          return false;
        }
      }
      if (!close_sent_) {
        // The echo carries the peer's status code (the reason text is not repeated).
        write_frame(out, fin_bit | op_close, body, std::min<std::uint64_t>(h.length, 2));
        close_sent_ = true;
      }
      closed_ = true;
      state_ = state_t::disconnected;
      return false;
    }
    default:
      break;
  }
  if (!in_message_) {
    in_message_ = true;
    message_opcode_ = h.opcode;
    message_start_ = typed_ ? 1 : 0;
    utf8_checked_ = message_start_;
    message_ = buffer(message_start_ + h.length);
    if (typed_) *extend(message_, 1) = h.opcode;
  }
  unmask_into(extend(message_, h.length), payload, h.length, key);
  // A filter for binary data (the msgpack endpoints) takes text frames as opaque bytes:
  // our own msgpack clients send their payloads in text frames.
  if (message_opcode_ == op_text && !binary_ && !check_utf8(message_.data(), message_.size(), h.fin, utf8_checked_)) {
    fail(out, close_invalid_data, "text message is not UTF-8");
    return false;
  }
  if (h.fin) {
    in_message_ = false;
    KLOG_CAT(category(), "recv data (% bytes)", message_.size() - message_start_);
    delivered.push_back(std::move(message_));
    message_ = buffer();
  }
  return true;
}

state_t ws_filter_impl::recv(std::vector<buffer>& in, buffer& out, std::vector<buffer>& delivered) {
  out.size(0);
  delivered.clear();
  if (finished()) return state_;
  state_ = state_t::connected;
  for (const auto& piece : in) {
    if (piece.size() > 0) recv_buffer_.append(piece.data(), piece.size());
  }
  consumed_ = 0;

  const std::uint64_t limit = max_message.load(std::memory_order_relaxed);
  for (;;) {
    if (!handshake_done_ && !take_handshake(out)) break;
    const std::uint64_t available = recv_buffer_.size() - consumed_;
    if (available == 0) break;
    const std::uint8_t* p = recv_buffer_.data() + consumed_;
    frame_header h;
    const header_result r = read_header(p, available, h);
    if (r == header_result::need_more) break;
    if (r == header_result::invalid) return fail(out, close_protocol_error, "reserved bits or opcode");
    // Masking is what keeps a client's bytes from steering proxies on the way: a server
    // takes only masked frames, a client only unmasked ones.
    if (h.masked == is_client()) {
      return fail(out, close_protocol_error, is_client() ? "masked frame from a server" : "unmasked frame from a client");
    }
    const bool control = (h.opcode & 0x8) != 0;
    if (control && !h.fin) return fail(out, close_protocol_error, "fragmented control frame");
    if (control && h.length > max_control_payload) return fail(out, close_protocol_error, "control frame over 125 bytes");
    // A close body is empty or starts with a two-byte status code.
    if (h.opcode == op_close && h.length == 1) return fail(out, close_protocol_error, "close frame of one byte");
    if (h.opcode == op_continuation && !in_message_) return fail(out, close_protocol_error, "continuation without a start");
    if ((h.opcode == op_text || h.opcode == op_binary) && in_message_) {
      return fail(out, close_protocol_error, "new data frame inside a fragmented message");
    }
    // Refused at the header: a peer cannot make us wait for (or buffer) more than the limit.
    const std::uint64_t so_far = in_message_ ? message_.size() - message_start_ : 0;
    if (h.length > limit || so_far + h.length > limit) return fail(out, close_too_big, "message over the size limit");
    if (available < h.size || available - h.size < h.length) break;
    const bool go_on = take_frame(h, p + h.size, out, delivered);
    if (state_ == state_t::error) return state_;
    consumed_ += h.size + h.length;
    if (!go_on) return state_;
  }

  if (state_ != state_t::error && consumed_ > 0) {
    const std::uint64_t rest = recv_buffer_.size() - consumed_;
    if (rest > 0) recv_buffer_.rotate(0, consumed_, recv_buffer_.size());
    recv_buffer_.size(rest);
  }
  consumed_ = 0;
  return state_;
}

void ws_filter_impl::reset() {
  pending_frames_.clear();
  recv_buffer_ = buffer();
  consumed_ = 0;
  in_message_ = false;
  message_ = buffer();
  handshake_sent_ = false;
  handshake_done_ = false;
  close_sent_ = false;
  closed_ = false;
  state_ = state_t::handshaking;
  expected_key_.clear();
  if (is_client()) key_ = uuid().to_base64();
}

}  // namespace

void filter::set_max_message_size(std::uint64_t bytes) noexcept {
  max_message.store(std::max<std::uint64_t>(bytes, 1), std::memory_order_relaxed);
}

std::uint64_t filter::max_message_size() noexcept { return max_message.load(std::memory_order_relaxed); }

std::string filter::make_accept_key(std::string_view key) {
  sha1 hasher;
  hasher.update(key);
  hasher.update(accept_guid);
  const std::string hex = hasher.final();
  std::array<std::uint8_t, 20> digest{};
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return buffer(digest.data(), digest.size(), digest.size()).to_base64();
}

std::unique_ptr<filter> filter::create_client(const uri& target, bool binary) {
  return std::make_unique<ws_filter_impl>(ws_filter_impl::role_t::client, binary, target, uuid().to_base64(), false);
}

http::code_t filter::handshake_status(const http::message& request) {
  std::string key;
  if (request.validate_ws_request(key)) return http::code_t::switching_protocols;
  const std::string& version = request.header("Sec-WebSocket-Version");
  if (!version.empty() && version != "13" && case_insensitive_equal(request.header("Upgrade"), "websocket")) {
    return http::code_t::upgrade_required;
  }
  return http::code_t::bad_request;
}

std::unique_ptr<filter> filter::create_server(const http::message& request, bool binary) {
  std::string key;
  if (!request.validate_ws_request(key)) return nullptr;
  return std::make_unique<ws_filter_impl>(ws_filter_impl::role_t::server, binary, uri(), std::move(key), true);
}

}  // namespace kavrone::ws
