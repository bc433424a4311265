#pragma once
// One DNS message: the header and the four record sections. The resolver builds queries and
// reads replies with it, the cache keeps its sections, the wide-area DNS-SD server parses
// requests and builds answers with it, and log lines print it as a dig-like dump.
//
// Decoding never throws: a message that does not decode completely keeps the header and
// the records read so far and carries rcode format error, so that its reader can tell it
// from a clean reply (the server drops those, the resolver counts a failed attempt).

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "libdns/rcode.h"
#include "libdns/record.h"

namespace dns {

class stream;

struct message {
  // The wide-area DNS-SD server and its clients exchange datagrams of up to 768 bytes.
  static constexpr std::uint16_t udp_size = 768;
  static constexpr std::uint16_t tcp_size = 65535;
  static constexpr std::size_t header_size = 12;

  message() = default;
  // Decodes from a reader positioned at the header.
  explicit message(stream& is);
  // The value form (see to_any); `llq` stays false.
  explicit message(const kavrone::any& value);

  // {"id", "op", "rcode": integer, "qr", "aa", "tc", "rd", "ra": boolean, "questions",
  // "answers", "authorities", "additionals": arrays, each only when not empty}.
  kavrone::any to_any() const;

  std::uint16_t id = 0;
  bool qr = false;
  opcode_t op = opcode_t::query;
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  rcode_t rcode = rcode_t::ok;  // only the low 4 bits travel
  std::vector<std::shared_ptr<question>> questions;
  std::vector<std::shared_ptr<resource>> answers;
  std::vector<std::shared_ptr<resource>> authorities;
  std::vector<std::shared_ptr<resource>> additionals;
  // Set by the decoder when the first additional is an OPT record holding an LLQ option.
  bool llq = false;
};

// The wire form for UDP (at most 768 bytes) or TCP (at most 65535 bytes, starting with the
// 2-byte length prefix). A message that does not fit is truncated in place: TC is set and
// the answers, authorities and additionals are removed from `m` itself before it is
// written again. When the header and questions alone do not fit, the result is empty.
kavrone::buffer to_buffer(message& m, bool tcp);

// The dig-like dump: header line, flags line, question section, and the other sections
// that are not empty.
std::ostream& operator<<(std::ostream& os, const message& m);

}  // namespace dns
