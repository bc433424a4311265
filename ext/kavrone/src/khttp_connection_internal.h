#pragma once
// http-parser's state of one HTTP connection; shared by the server-role and client-role
// source files only.

#include <http_parser.h>

#include "kavrone/http_connection.h"

namespace kavrone::http {

struct connection::parser_state {
  http_parser parser{};
  http_parser_settings settings{};
};

}  // namespace kavrone::http
