#include "kavrone/uri.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <climits>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kavrone/format.h"
#include "kavrone/json.h"

namespace kavrone {
namespace {

// uriparser's parse result, released on every path out.
class parsed_uri {
public:
  parsed_uri() { std::memset(&uri_, 0, sizeof uri_); }
  ~parsed_uri() { uriFreeUriMembersA(&uri_); }
  parsed_uri(const parsed_uri&) = delete;
  parsed_uri& operator=(const parsed_uri&) = delete;

  // The range form: a NUL byte inside the text is a syntax error, not the end of the text.
  bool parse(std::string_view text) {
    UriParserStateA state;
    std::memset(&state, 0, sizeof state);
    state.uri = &uri_;
    return uriParseUriExA(&state, text.data(), text.data() + text.size()) == URI_SUCCESS;
  }

  const UriUriA* operator->() const { return &uri_; }

private:
  UriUriA uri_;
};

bool present(const UriTextRangeA& range) { return range.first != nullptr; }

std::string_view text_of(const UriTextRangeA& range) {
  if (!range.first || !range.afterLast || range.afterLast < range.first) return {};
  return std::string_view(range.first, static_cast<std::size_t>(range.afterLast - range.first));
}

UriTextRangeA range_of(const std::string& text) {
  // std::string's data() is never null, so an empty text is still "present" to uriparser.
  return UriTextRangeA{text.data(), text.data() + text.size()};
}

// uriUnescapeInPlaceA works on NUL-terminated text, so a NUL already in the input would
// end it early; the pieces between NULs are decoded one by one. A decoded "%00" is fine:
// the returned end pointer counts it.
std::string unescape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', start);
    const std::size_t end = nul == std::string_view::npos ? text.size() : nul;
    std::string piece(text.substr(start, end - start));
    const char* last = uriUnescapeInPlaceA(piece.data());
    piece.resize(static_cast<std::size_t>(last - piece.data()));
    out += piece;
    if (nul == std::string_view::npos) break;
    out += '\0';
    start = nul + 1;
  }
  return out;
}

// uriEscapeExA stops at a NUL byte even within its range, so NULs are written here.
void escape_into(std::string& out, std::string_view text) {
  std::size_t start = 0;
  std::vector<char> scratch;
  for (;;) {
    const std::size_t nul = text.find('\0', start);
    const std::size_t end = nul == std::string_view::npos ? text.size() : nul;
    const std::size_t n = end - start;
    if (n > 0) {
      scratch.resize(3 * n + 1);
      const char* first = text.data() + start;
      char* last = uriEscapeExA(first, first + n, scratch.data(), URI_FALSE, URI_FALSE);
      out.append(scratch.data(), static_cast<std::size_t>(last - scratch.data()));
    }
    if (nul == std::string_view::npos) break;
    out += "%00";
    start = nul + 1;
  }
}

bool is_hex_or_ip6_punct(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// An IPv6 literal as uriparser itself reads it between brackets, so that the bracketed
// form always parses back to the same host.
bool is_ip6_literal(const std::string& host) {
  if (host.find(':') == std::string::npos || host.size() > 45) return false;
  for (char c : host) {
    if (!is_hex_or_ip6_punct(c)) return false;
  }
  parsed_uri probe;
  const std::string text = "//[" + host + "]";
  return probe.parse(text) && probe->hostData.ip6 != nullptr;
}

bool parse_port(std::string_view digits, std::int32_t& port) {
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return false;
  }
  port = static_cast<std::int32_t>(value);
  return true;
}

std::int32_t default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

// The query with the value of every parameter named like a secret replaced by "***";
// everything else, separators and empty pieces included, as it was.
std::string redacted_query(const std::string& query) {
  std::string out;
  out.reserve(query.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::size_t end = amp == std::string::npos ? query.size() : amp;
    const std::string_view piece(query.data() + start, end - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && json::is_secret_name(piece.substr(0, eq))) {
      out.append(piece.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(piece);
    }
    if (amp == std::string::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// An absolute path of unreserved characters and slashes, not starting "//" (which begins
// an authority): such a reference parses to a path equal to its text and nothing else.
bool plain_absolute_path(std::string_view text) noexcept {
  if (text.empty() || text[0] != '/' || (text.size() > 1 && text[1] == '/')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
  });
}

}  // namespace

bool uri::assign(const std::string& text) {
  clear();
  if (text.empty()) return true;
  if (text.size() > max_text_size) return false;
  // Most request targets ("/ipp/print"): the parser's work and allocations buy nothing.
  if (plain_absolute_path(text)) {
    path = text;
    return true;
  }

  parsed_uri parsed;
  if (!parsed.parse(text)) return false;

  scheme = unescape_text(text_of(parsed->scheme));

  // Only the first ":" separates: a password may hold more of them (RFC 3986 lets it), and
  // an empty user name must not turn the password into the user name, where log lines
  // would show it.
  const std::string_view userinfo = text_of(parsed->userInfo);
  const std::size_t colon = userinfo.find(':');
  user = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) password = std::string(userinfo.substr(colon + 1));

  host = unescape_text(text_of(parsed->hostText));

  if (present(parsed->portText)) {
    if (!parse_port(text_of(parsed->portText), port)) {
      clear();
      return false;
    }
  } else {
    port = default_port(scheme);
  }

  for (const UriPathSegmentA* segment = parsed->pathHead; segment; segment = segment->next) {
    path += '/';
    path += unescape_text(text_of(segment->text));
  }
  if (path.empty()) path.push_back('/');

  query = std::string(text_of(parsed->query));
  if (!query.empty()) {
    for (const std::string& piece : split(query, '&')) {
      std::vector<std::string> pair = split(piece, '=');
      if (pair.size() == 2) parameters[std::move(pair[0])] = std::move(pair[1]);
    }
  }
  return true;
}

void uri::clear() {
  scheme.clear();
  user.clear();
  password.clear();
  host.clear();
  port = 0;
  path.clear();
  query.clear();
  // Clearing an empty table still writes its buckets; every request's target starts here.
  if (!parameters.empty()) parameters.clear();
}

std::string uri::to_string() const {
  if (scheme.empty() && host.empty() && path.empty()) return {};

  // uriparser counts in int; text that long is no URI anyone can use.
  const std::size_t bound = scheme.size() + user.size() + password.size() + 3 * host.size() + 3 * path.size() +
                            query.size() + 32;
  if (bound > static_cast<std::size_t>(INT_MAX) / 2) return {};

  UriUriA out;
  std::memset(&out, 0, sizeof out);

  // Without a scheme the text is a relative reference (an HTTP request target, "/a?x"):
  // no ":" and, unless there is something to put in it, no authority, so that it parses
  // back. With a scheme the authority is always written, empty or not ("file:///etc").
  const bool with_scheme = !scheme.empty();
  if (with_scheme) out.scheme = range_of(scheme);
  const bool with_authority = with_scheme || !host.empty() || !user.empty() || port != 0;

  std::string userinfo;
  std::string host_text;
  std::string port_text;
  if (with_authority) {
    if (!user.empty()) {
      userinfo = user;
      if (!password.empty()) {
        userinfo += ':';
        userinfo += password;
      }
      out.userInfo = range_of(userinfo);
    }

    // RFC 3986 puts an IPv6 literal in brackets; escaped, "%3A%3A1" would be a registered
    // name that no resolver or peer reads as an address.
    if (is_ip6_literal(host)) {
      host_text = "[" + host + "]";
    } else {
      escape_into(host_text, host);
    }
    out.hostText = range_of(host_text);

    if (port != 0) {
      port_text = std::to_string(port);
      out.portText = range_of(port_text);
    }
  } else {
    out.absolutePath = URI_TRUE;
  }

  std::vector<std::string> segment_texts;
  std::vector<UriPathSegmentA> segments;
  if (path != "/") {
    for (const std::string& piece : split(path, '/')) {
      std::string escaped;
      escape_into(escaped, piece);
      segment_texts.push_back(std::move(escaped));
    }
    segments.resize(segment_texts.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      segments[i].text = range_of(segment_texts[i]);
      segments[i].next = i + 1 < segments.size() ? &segments[i + 1] : nullptr;
      segments[i].reserved = nullptr;
    }
    if (!segments.empty()) {
      out.pathHead = &segments.front();
      out.pathTail = &segments.back();
    }
  }

  if (!query.empty()) out.query = range_of(query);

  int required = 0;
  if (uriToStringCharsRequiredA(&out, &required) != URI_SUCCESS || required < 0) return {};
  std::vector<char> text(static_cast<std::size_t>(required) + 1);
  int written = 0;
  if (uriToStringA(text.data(), &out, required + 1, &written) != URI_SUCCESS) return {};
  std::string result(text.data(), static_cast<std::size_t>(required));
  if (result == "://") return {};
  return result;
}

bool uri::operator==(const uri& other) const {
  return scheme == other.scheme && user == other.user && password == other.password && host == other.host &&
         port == other.port && path == other.path && query == other.query;
}

std::string uri::escape_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // strchr finds the terminator for a NUL byte: it must not pass unescaped.
    if (std::isalnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string uri::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text);
  return out;
}

std::string uri::unescape(std::string_view text) { return unescape_text(text); }

std::string uri::log_text() const {
  if (password.empty() && query.empty()) return to_string();
  uri shown = *this;
  if (!shown.password.empty()) shown.password = "***";
  shown.query = redacted_query(query);
  return shown.to_string();
}

std::ostream& operator<<(std::ostream& os, const uri& value) { return os << value.log_text(); }

}  // namespace kavrone
