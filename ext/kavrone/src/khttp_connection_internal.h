#pragma once
// What the HTTP sources share: http-parser's state of one connection, the look-up of a
// live connection by id, and the default ports of the schemes.

#include <http_parser.h>

#include <cstdint>
#include <string>

#include "kavrone/http_connection.h"

namespace kavrone::http {

struct connection::parser_state {
  http_parser parser{};
  http_parser_settings settings{};
};

// The HTTP connection registered under `id`, or null when it is gone (or not an HTTP one).
connection* find_http(const std::string& id);

// 80 for http and ws, 443 for https and wss, else 0.
std::int32_t default_port(const std::string& scheme);

}  // namespace kavrone::http
