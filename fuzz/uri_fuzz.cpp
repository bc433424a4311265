// URI text from anywhere: whatever parses must print to text that parses back to the same
// value, apart from what the printed form leaves out on purpose (empty path segments and a
// trailing "/", and an explicit port 0, which comes back as the scheme's default). The
// escaping helpers must invert each other on every byte string.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kavrone/uri.h"

namespace {

std::string without_empty_segments(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out += "/" + path.substr(start, end - start);
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (kavrone::uri::unescape(kavrone::uri::escape(text)) != text) fail("escape does not invert", text, "");
  (void)kavrone::uri::unescape(text);

  kavrone::uri parsed;
  if (!parsed.assign(text)) {
    if (!(parsed == kavrone::uri()) || !parsed.parameters.empty()) fail("failed parse left a value", text, "");
    return 0;
  }
  const std::string printed = parsed.to_string();
  (void)parsed.log_text();

  kavrone::uri again;
  if (!again.assign(printed)) fail("printed form does not parse", text, printed);
  if (again.scheme != parsed.scheme || again.user != parsed.user || again.password != parsed.password ||
      again.host != parsed.host || again.query != parsed.query || again.parameters != parsed.parameters) {
    fail("printed form parses to another value", text, printed);
  }
  if (parsed.port != 0 && again.port != parsed.port) fail("port changed", text, printed);
  if (!parsed.path.empty() && without_empty_segments(again.path) != without_empty_segments(parsed.path)) {
    fail("path changed", text, printed);
  }
  // An explicit port 0 prints as no port, which reads back as the default: compare from the
  // second printing on.
  const std::string reprinted = again.to_string();
  if (parsed.port != again.port) {
    kavrone::uri third;
    if (!third.assign(reprinted) || third.to_string() != reprinted) fail("printing is not stable", reprinted, "");
  } else if (reprinted != printed) {
    fail("printing is not stable", printed, reprinted);
  }
  return 0;
}
