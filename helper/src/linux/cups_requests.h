#pragma once
// The scheduler's printer attributes asked without libcups: one IPP request over HTTP to cupsd,
// its answer decoded into plain attributes. The printer lookup runs a helper per queue, and
// loading libcups would be most of each one's start (see cups_library.cpp).
//
//   olvane::cups::answer a;
//   std::string error;
//   if (olvane::cups::ask(olvane::cups::get_printers, "", {"printer-name"}, a, error))
//     for (const auto& attribute : a.attributes) ...
//
// The scheduler is the one libcups would name: CUPS_SERVER, else ServerName in
// ~/.cups/client.conf or /etc/cups/client.conf, else the local socket /run/cups/cups.sock when
// it exists, else localhost on IPP_PORT (631). Only plain HTTP: this is for the local cupsd.
// The request blocks (at most request_timeout): run it at task start.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace olvane::cups {

inline constexpr std::uint16_t get_printer_attributes = 0x000B;
inline constexpr std::uint16_t get_printers = 0x4002;  // CUPS-Get-Printers

inline constexpr std::uint8_t operation_group = 0x01;
inline constexpr std::uint8_t printer_group = 0x04;

inline constexpr std::uint8_t range_tag = 0x33;

inline constexpr std::chrono::seconds request_timeout{60};

// Where the scheduler listens: a local socket when `socket` is set, else host and port.
struct scheduler_address {
  std::string socket;
  std::string host;
  int port = 631;
};

// A server text as CUPS_SERVER and ServerName give it: "/path" (a socket), "host", "host:port",
// "[v6]" or "[v6]:port"; a "/version=..." suffix after a host is dropped. Empty text: none.
scheduler_address parse_server(std::string_view text, int default_port);

// The scheduler as described above.
scheduler_address scheduler();

// One attribute of an answer, with the group it came in (its tag and its position among the
// answer's groups, which tells one printer's group from the next) and its first value's tag. Integers,
// enums and booleans give `number`; a range gives `number` and `upper`; every other value its
// bytes as `text` (a text or name with a language: the text alone). Collections are skipped.
struct attribute {
  struct value {
    std::int32_t number = 0;
    std::int32_t upper = 0;
    std::string text;
  };
  std::uint8_t group = 0;
  std::size_t group_number = 0;
  std::uint8_t tag = 0;
  std::string name;
  std::vector<value> values;
};

struct answer {
  std::uint16_t status = 0;
  std::string message;  // status-message, when the scheduler gave one
  std::vector<attribute> attributes;
};

// The IPP request: version 2.0, request id 1, charset utf-8, language "en", the printer URI
// when not empty, and requested-attributes.
std::string encode_request(std::uint16_t operation, const std::string& printer_uri,
                           const std::vector<std::string>& requested);

// False when `body` is no complete IPP message (cut short, a length past its end, no end tag).
bool decode_answer(std::string_view body, answer& out);

// The status code's keyword ("successful-ok", "client-error-not-found" ...), else "0x" and
// its four hexadecimal digits.
std::string status_text(std::uint16_t status);

// Sends the request to scheduler() and decodes the answer. False with `error` set when the
// scheduler cannot be reached, does not answer 200 within request_timeout or answers no IPP;
// an IPP error status is an answer (see answer.status).
bool ask(std::uint16_t operation, const std::string& printer_uri, const std::vector<std::string>& requested,
         answer& out, std::string& error);

}  // namespace olvane::cups
