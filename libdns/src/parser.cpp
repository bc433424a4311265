/*
 * Cuts a TCP byte stream into DNS messages, each preceded by a two-byte big-endian length, and
 * passes the decoded messages to on_read. State, length and partial body persist between calls, so
 * a block may end inside a prefix or a body, or hold several messages.
 */
#include "libdns/parser.h"

#include <algorithm>

#include "kavrone/log.h"
#include "libdns/log_categories.h"
#include "libdns/stream.h"

namespace dns {

void parser::process(const std::uint8_t* data, std::size_t size) {
  // After a zero length the next bytes cannot be told from a prefix: framing is lost.
  if (failed_) return;
  std::size_t i = 0;
  while (i < size) {
    if (state_ == want_high) {
      length_ = static_cast<std::uint16_t>(data[i] << 8);
      state_ = want_low;
      ++i;
    }
    if (state_ == want_low && i < size) {
      length_ = static_cast<std::uint16_t>(length_ | data[i]);
      state_ = want_body;
      ++i;
      if (length_ == 0) {
        KLOG_ERROR("tcp message length is zero");
        failed_ = true;
        state_ = want_high;
        message m;
        m.rcode = rcode_t::format_error;
        if (on_read) on_read(m);
        else KLOG_REMOTE("no on_read handler when handling message length == 0");
        return;
      }
    }
    if (i == size) break;
    if (state_ != want_body) continue;
    const std::size_t have = static_cast<std::size_t>(buffer_.size());
    // Takes no more than the current message still lacks: with length_ 300, 250 bytes buffered and
    // 80 offered, take is 50 and the other 30 begin the next prefix.
    const std::size_t take = std::min<std::size_t>(size - i, std::size_t{length_} - have);
    if (buffer_.capacity() < length_) buffer_.capacity(length_);
    buffer_.put(data + i, have, take);
    i += take;
    if (buffer_.size() == length_) {
      KLOG(kavrone::log::debug, "received dns/tcp message of % bytes", length_);
      stream is(buffer_.data(), static_cast<std::size_t>(buffer_.size()), false);
      message m(is);
      state_ = want_high;
      buffer_.size(0);
      if (on_read) on_read(m);
    }
  }
}

}  // namespace dns
