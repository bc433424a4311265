#pragma once
// The runtime's URI value: what connections are built from, what HTTP requests carry, and
// how resources such as "notification://local" are named. Parsing and printing are
// uriparser's; this type fixes the decoding, the default ports and the printed form.
//
// Stored form of the members:
//   scheme     as written, case kept
//   user       the user information up to its first ":", not decoded; may be empty
//   password   the user information after its first ":" (further ":" kept), not decoded
//   host       decoded; an IPv6 literal without its brackets
//   port       0 when none was given and the scheme has no default (http/ws 80,
//              https/wss 443, compared case-sensitively). Signed 32-bit on purpose: code
//              that builds an endpoint from it checks the range 1-65535 itself.
//   path       "/" followed by each decoded segment; "/" at least after a parse
//   query      the text after "?", exactly as written
//   parameters the query's name=value pairs, not decoded; the last of a name wins
// The fragment is not kept.
//
// to_string is the wire form and writes the password. Log lines use the stream inserter,
// which hides the password and the values of query parameters named like secrets.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kavrone {

class uri {
public:
  // Longer text is refused by assign, so that input from a peer cannot make the parser
  // (which recurses) or the decoded copies grow without bound.
  static constexpr std::size_t max_text_size = 64 * 1024;

  uri() = default;
  // Text that does not parse gives the empty URI.
  uri(const std::string& text) { assign(text); }
  uri(const char* text) { assign(text ? std::string(text) : std::string()); }
  // The components are stored as given: nothing is escaped, decoded or defaulted.
  uri(std::string scheme_, std::string host_, std::uint16_t port_, std::string path_)
      : scheme(std::move(scheme_)), host(std::move(host_)), port(port_), path(std::move(path_)) {}
  uri(std::string scheme_, std::string host_, std::uint16_t port_)
      : uri(std::move(scheme_), std::move(host_), port_, std::string()) {}

  // Clears the URI, then parses the text into it. False when the text is not a URI (or is
  // longer than max_text_size, or has a port beyond 32 bits); the URI then stays empty.
  // The empty text gives the empty URI and true.
  bool assign(const std::string& text);
  void clear();

  // The printed form: scheme "://" [user [":" password] "@"] host [":" port]
  // {"/" escaped segment} ["?" query]. The port is written whenever it is not 0, default
  // ports included; empty path segments and a trailing "/" are not written. The host is
  // escaped, except an IPv6 literal, which goes in square brackets. The empty URI prints
  // as the empty string.
  // The user information is written only when user is not empty: a password without a
  // user (as "http://:pw@h" parses) is left out, so such a URI does not print back to
  // itself. Nothing reads a password from a URI without a user name (the proxy takes
  // credentials only from a user name), and the printed form carries no secret it need
  // not carry. User and password are written as stored, not escaped.
  std::string to_string() const;

  // Parameters follow from the query and take no part.
  bool operator==(const uri& other) const;

  // Every byte except A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%" and two upper-case
  // hexadecimal digits (spaces and line breaks included).
  static std::string escape(std::string_view text);
  // A decoded path as it goes into a request line: letters, digits, "-._~!$&'()*+,;=:@" and
  // "/" stay, every other byte (NUL, blanks and line breaks included) becomes "%XX".
  static std::string escape_path(std::string_view path);
  // Each "%" followed by two hexadecimal digits becomes that byte; anything else, "+"
  // included, stays as it is.
  static std::string unescape(std::string_view text);

  // The printed form for people: as to_string, with a password and the values of query
  // parameters named like secrets (password, token, key ...) replaced by "***".
  std::string log_text() const;

  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::int32_t port = 0;
  std::string path;
  std::string query;
  std::unordered_map<std::string, std::string> parameters;
};

// Writes log_text(): log lines must not carry credentials. Use to_string() for the wire.
std::ostream& operator<<(std::ostream& os, const uri& value);

}  // namespace kavrone
