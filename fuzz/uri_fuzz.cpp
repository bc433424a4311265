// URI text from anywhere: whatever parses must print to text that parses back to the same
// value, apart from what the printed form leaves out on purpose (empty path segments and a
// trailing "/", an explicit port 0, which comes back as the scheme's default, and a password
// without a user name). The user information splits at its first ":" as the text itself
// shows. The escaping helpers must invert each other on every byte string.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// The user information as it stands in the text: between "//" (right after the scheme, or
// at the start) and the "@" before the end of the authority; npos when there is none.
std::string_view user_information(std::string_view text) {
  std::size_t start = 0;
  const std::size_t colon = text.find(':');
  const std::size_t first_delimiter = text.find_first_of("/?#");
  if (colon != std::string_view::npos && colon < first_delimiter) start = colon + 1;
  if (text.substr(start, 2) != "//") return std::string_view(nullptr, 0);
  start += 2;
  const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  const std::size_t at = authority.find('@');
  if (at == std::string_view::npos) return std::string_view(nullptr, 0);
  return authority.substr(0, at);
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

  const std::string_view userinfo = user_information(text);
  if (userinfo.data() == nullptr) {
    if (!parsed.user.empty() || !parsed.password.empty()) fail("user information from nowhere", text, "");
  } else {
    const std::size_t colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    const std::string_view password = colon == std::string_view::npos ? "" : userinfo.substr(colon + 1);
    if (parsed.user != user || parsed.password != password) {
      fail("user information split elsewhere than at its first \":\"", text, parsed.user + " / " + parsed.password);
    }
  }
  // The log form reads back with the same user name and no password.
  kavrone::uri shown;
  if (!shown.assign(parsed.log_text())) fail("log form does not parse", text, parsed.log_text());
  if (shown.user != parsed.user || (!shown.password.empty() && shown.password != "***")) {
    fail("password in the log form", text, parsed.log_text());
  }

  kavrone::uri again;
  if (!again.assign(printed)) fail("printed form does not parse", text, printed);
  if (again.scheme != parsed.scheme || again.host != parsed.host || again.query != parsed.query ||
      again.parameters != parsed.parameters) {
    fail("printed form parses to another value", text, printed);
  }
  // A password goes out only beside a user name.
  const bool user_kept = !parsed.user.empty();
  if (again.user != parsed.user || again.password != (user_kept ? parsed.password : std::string())) {
    fail("user information does not come back", text, printed);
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
