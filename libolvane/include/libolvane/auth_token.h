#pragma once
// What a logged-in client holds and presents with every conductor call: the user it was
// issued for, whether that user is an administrator, the client's address and subnet, and the
// end of its validity. It travels as text (to_string / the constructor from text): the
// compact JSON of its record plus a member "mac", scrambled with kavrone::encrypt under the
// token key (settings::token_key). The scrambling only obscures the token; "mac" makes it
// unforgeable: HMAC-SHA256 of the record's compact JSON (to_any) under
// HMAC-SHA256(site key, "olvane auth token") (site_key.h). Only accept() checks it.
//
//   olvane::auth_token token;
//   if (auto refused = olvane::auth_token::accept(text, token); refused != kavrone::error_t::ok)
//     return refused;                                  // bad_token or expired
//
// The text form is a credential: it never goes into a log line (operator<< shows the user,
// the administrator flag and the expiry only). A plain value; any thread may use one.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"

namespace olvane {

class user;

class auth_token {
public:
  // 100 ns ticks since 1970-01-01 UTC; the text form keeps whole seconds.
  using ticks = std::int64_t;

  // The tag that makes a user an administrator.
  static constexpr std::string_view administrators_tag = "group:olvane:administrators";

  // The zero token: user 0, not administrator, both addresses 0.0.0.0, expiration 0 (expired).
  auth_token() = default;
  // For `u` (its oid; administrator when it carries administrators_tag).
  auth_token(const olvane::user& u, const kavrone::ip::address& address, const kavrone::ip::address& subnet,
             ticks expiration_date);
  auth_token(std::uint64_t user, bool administrator, const kavrone::ip::address& address,
             const kavrone::ip::address& subnet, ticks expiration_date);
  // Rebuilt from its text form. A text that does not decode to something starting with "{"
  // gives the zero token; JSON that does not parse to an object gives the zero token and an
  // ERROR "invalid object type (%)" naming only the value's kind. Never fails otherwise.
  // It does not check the signature: a text from outside goes through accept().
  explicit auth_token(std::string_view text);

  // Fills the fields from a record: "user" as an unsigned integer (a decimal string too),
  // "administrator" only from a boolean, the addresses from their byte arrays (type none when
  // missing or malformed), "expiration_date" from integer seconds (else 0). A value that is
  // not an object leaves the token as it was and logs the ERROR above.
  void inflate(const kavrone::any& value);
  // {"user", "administrator", "address", "subnet", "expiration_date" (seconds)}.
  kavrone::any to_any() const;
  // The text form, signed with the process's site key; without a key it carries no "mac" and
  // no process accepts it.
  std::string to_string() const;

  // The expiration lies before the system clock's now.
  bool is_expired() const;
  // The system clock's now, in the ticks of expiration_date.
  static ticks now();
  static constexpr ticks ticks_per_second = 10'000'000;

  // Parses `text` into `out` and checks its signature only: bad_token when the process has
  // no site key or when "mac" is missing or is not the record's signature (compared in
  // constant time); ok otherwise, whatever the user and the expiry say. `out` holds the token
  // read when the answer is ok, the zero token after bad_token. For a caller that judges the
  // user and the expiry itself; everyone else wants accept().
  static kavrone::error_t verify(std::string_view text, auth_token& out);

  // Parses `text` into `out` and says whether the token may be used: bad_token when the
  // process has no site key, when "mac" is missing or is not the record's signature
  // (compared in constant time), or when the token gives no user; expired when its time is
  // over; ok otherwise. `out` holds the token read when the answer is ok or expired, the zero
  // token after bad_token.
  static kavrone::error_t accept(std::string_view text, auth_token& out);

  // Users, flags and both addresses (kind and bytes) equal, expirations equal in whole seconds.
  friend bool operator==(const auth_token& a, const auth_token& b) noexcept;

  std::uint64_t user = 0;
  bool administrator = false;
  kavrone::ip::address address = kavrone::ip::address::v4_any();
  kavrone::ip::address subnet = kavrone::ip::address::v4_any();
  ticks expiration_date = 0;
};

// "user %, administrator %, expires % s": never the text form.
std::ostream& operator<<(std::ostream& os, const auth_token& token);

}  // namespace olvane
