#pragma once
// What the HTTP sources share: http-parser's state of one connection and its callbacks, the look-up of a
// live connection by id, and the default ports of the schemes.

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kavrone/http_connection.h"

namespace kavrone::http {

// How far a framing check that runs ahead of http-parser has come: its part of the message
// goes on, is over, or broke the rule.
enum class scan_result { more, done, bad };

// Follows the framing of a chunked request body byte by byte, ahead of http-parser, which
// takes any two bytes for the line end behind chunk data and anything behind a chunk size
// as an extension. Chunk size lines and the end of chunk data need CRLF; a size may be
// followed by white space only before ";". Trailer lines are passed over to the blank line.
class chunk_check {
public:
  // Scans the next bytes of the body; done at the end of its trailer (the bytes behind it
  // are the next message's).
  scan_result scan(const char* data, std::size_t size) noexcept;

private:
  enum class state { size, size_blank, extension, size_lf, data, data_cr, data_lf, trailer_start, trailer, end_lf };
  state state_ = state::size;
  std::uint64_t remaining_ = 0;
  bool digits_ = false;
};

// Follows a request's head from its target to the blank line that ends it, ahead of
// http-parser, which takes a CR followed by any byte for a line end: a bare CR would end a
// field, or the whole head, where a peer that reads the message as written sees none.
// Lines end in CRLF or a bare LF; a CR must be followed by LF.
class head_check {
public:
  // Scans the next bytes of the head; done at its blank line.
  scan_result scan(const char* data, std::size_t size) noexcept;
  // Once done: the bytes of the last scan through the blank line's end.
  std::size_t scanned() const noexcept { return scanned_; }

private:
  std::size_t scanned_ = 0;
  bool after_cr_ = false;
  bool line_empty_ = false;  // scanning starts inside the request line
};

struct connection::parser_state {
  http_parser parser{};
  // Set while a chunked request body is being received.
  std::optional<chunk_check> chunks;
  // Set from a request's target to the end of its head; `head_begun` once it was set for
  // the current request.
  std::optional<head_check> head;
  bool head_begun = false;
  // The end of the bytes being parsed, for the checks that start inside them, and how far
  // in them the current request is known to reach (its head's end, its body's last byte).
  const char* end = nullptr;
  const char* parsed_to = nullptr;
};

// The callbacks of every connection's parser.
const http_parser_settings& parser_settings();

// The HTTP connection registered under `id`, or null when it is gone (or not an HTTP one).
connection* find_http(const std::string& id);
// The same by live key (kavrone::connection::live_key).
connection* find_http(std::uint64_t live_key);

// 80 for http and ws, 443 for https and wss, else 0.
std::int32_t default_port(const std::string& scheme);

}  // namespace kavrone::http
