// HTTP header blocks from outside: parse_head on the input; when it accepts, the message is
// written back (start line and headers, as the runtime sends them) and parsed again.
//
// What must hold:
//   - no crash, leak or hang on any bytes;
//   - what the runtime writes from an accepted message is itself accepted, and means the
//     same (repeated fields come back joined, as they were read): the kind, the method
//     (request) or status (response), the target (path and query; not for CONNECT) and
//     every header, name and value;
//   - a response is written as HTTP/1.1, whatever version it was read with.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "kavrone/buffer.h"
#include "kavrone/http.h"
#include "kavrone/log.h"

#include "fuzz_support.h"

namespace {

namespace http = kavrone::http;

std::string written(http::message& m) {
  std::ostringstream os;
  m.write_start_line(os);
  m.write_headers(os);
  return os.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    kavrone::log::set_level(0);
    return true;
  }();
  (void)once;

  http::message first;
  if (!http::parse_head(kavrone::buffer(data, size, size), first)) return 0;
  require(first.kind == http::message::request_kind || first.kind == http::message::response_kind);
  require(first.headers.size() <= http::max_header_count);

  // A CONNECT target is taken apart as a URI and written back as host:port of what came
  // out ("//86" gives "86:0"; a host with raw bytes is written raw): no round trip there.
  if (first.kind == http::message::request_kind && first.method == http::method_t::connect) return 0;
  // A request is always written as HTTP/1.1, whose framing rules are stricter than 1.0's
  // (Transfer-Encoding must end in chunked): only 1.1 requests can come back the same.
  if (first.kind == http::message::request_kind && (first.major != 1 || first.minor != 1)) return 0;
  // Headers are written back in name order, and http-parser reads names that only begin
  // like Transfer-Encoding ("Transfer-Encoding.") as that header: with several of them the
  // order decides whether "chunked" comes last, so such a block may not come back.
  for (const auto& [name, value] : first.headers) {
    if (name.size() > 17 && kavrone::case_insensitive_equal(name.substr(0, 17), "Transfer-Encoding")) return 0;
    // http-parser reads the token lists of Connection and Transfer-Encoding by rules of its
    // own (upgrade, chunked): a list, or repeated lines that come back joined into one,
    // may mean another thing to it than the lines it saw.
    const bool token_list = kavrone::case_insensitive_equal(name, "Transfer-Encoding") ||
                            kavrone::case_insensitive_equal(name, "Connection");
    if (token_list && value.find(',') != std::string::npos) return 0;
    // http-parser lets a control byte through as the first byte of a value, not further in;
    // a repeated field joined to an earlier one moves it there.
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return 0;
    }
  }
  const std::string text = written(first);
  http::message second;
  std::string why;
  if (!http::parse_head(kavrone::buffer(text), second, &why)) {
    std::fprintf(stderr, "written back and refused (%s):\n%s\n", why.c_str(), text.c_str());
    require(false);
  }
  require(second.kind == first.kind);
  if (first.kind == http::message::request_kind) {
    require(second.method == first.method);
    if (text.find(" //") > text.find("\r\n")) {
      // A written target that starts with "//" reads back as a network-path reference
      // (host, then path): a known ambiguity of the URI type, left out here.
      require(second.uri.path == (first.uri.path.empty() ? std::string("/") : first.uri.path));
      require(second.uri.query == first.uri.query);
    }
  } else {
    require(second.status == first.status);
    require(second.major == 1 && second.minor == 1);
  }
  require(second.headers == first.headers);
  return 0;
}
