/*
 * Builds, writes, reads and checks login tokens. to_string() turns the five members into JSON,
 * adds a mac when the site has keys, and encrypts the result; verify() goes the other way and
 * compares the mac with one computed from the values it read. accept() adds the tests for a user
 * and for expiry, whereas the constructor from text only reads and checks no mac. Dates are ticks
 * in memory but whole seconds in the text, so signing and comparison use seconds too.
 */
#include "libolvane/auth_token.h"

#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "kavrone/encrypt.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/settings.h"
#include "libolvane/user.h"
#include "osite_key.h"

namespace olvane {

namespace {

// The largest number of seconds that can be turned into ticks without overflow. With 10 ticks a
// second, for example, it would be 922337203685477580: times 10 that still fits, one second more
// does not.
constexpr std::int64_t max_seconds = INT64_MAX / auth_token::ticks_per_second;

// The type is compared as well as the bytes, so addresses of different families with equal bytes
// stay different.
bool same_address(const kavrone::ip::address& a, const kavrone::ip::address& b) {
  return a.type() == b.type() && a.bytes() == b.bytes();
}

using site_key::detail::mac_size;

// `value` as the JSON writer writes it compactly. The token's members are scalars and arrays
// of integers, written here without the writer's set-up, which would cost more than the
// signature itself; anything else goes to the writer.
void append_compact(const kavrone::any& value, std::string& out) {
  if (value.is_integer()) {
    out += std::to_string(value.to_int64());
  } else if (value.is_bool()) {
    out += value.to_bool() ? "true" : "false";
  } else if (value.is_null()) {
    out += "null";
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    // Elements go through the same function, so nesting works and separators come only between
    // them: the array 127, 0, 0, 1 becomes [127,0,0,1], an empty one [].
    for (const kavrone::any& element : value) {
      if (!first) out += ',';
      first = false;
      append_compact(element, out);
    }
    out += ']';
  } else {
    out += kavrone::json::deflate(value);
  }
}

// What the signature covers: the compact JSON of to_any()'s five members in the record's
// field order. Written member by member because an object's members come out in an order
// that differs from process to process, and every process of the site must sign alike.
std::string signed_text(const auth_token& token) {
  // Changing a name, the order or the spacing here changes every mac, so tokens already issued, or
  // issued by a process with the other form, would be refused.
  std::string text;
  text.reserve(160);
  text += "{\"user\":";
  append_compact(kavrone::any(token.user), text);
  text += ",\"administrator\":";
  append_compact(kavrone::any(token.administrator), text);
  text += ",\"address\":";
  append_compact(token.address.to_any(), text);
  text += ",\"subnet\":";
  append_compact(token.subnet.to_any(), text);
  text += ",\"expiration_date\":";
  // Seconds and not ticks, because the written token holds only seconds. A mac over ticks could
  // not be computed again by the reader.
  append_compact(kavrone::any(token.expiration_date / auth_token::ticks_per_second), text);
  return text + "}";
}

// The signature of the token under the site's token key.
std::array<unsigned char, mac_size> mac_of(const auth_token& token, const site_key::detail::keys& keys) {
  const std::string body = signed_text(token);
  return site_key::detail::sign(keys, body.data(), body.size());
}

// Upper case is refused: 7 gives 7, c gives 12, and C gives -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The mac member's bytes: exactly 2 * mac_size lower-case hex digits, as to_string writes it.
bool mac_bytes(const kavrone::any& mac, std::array<unsigned char, mac_size>& out) {
  if (!mac.is_string()) return false;
  const std::string_view text = mac.text();
  if (text.size() != 2 * mac_size) return false;
  for (std::size_t i = 0; i < mac_size; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    // Tested before the shift, since -1 would otherwise be mixed into the byte. For the digits a3
    // the next line gives 10 * 16 + 3 = 163.
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

}  // namespace

// The administrator flag is taken from the user's tags at this moment; a later change of the tags
// does not alter the token.
auth_token::auth_token(const olvane::user& u, const kavrone::ip::address& address_,
                       const kavrone::ip::address& subnet_, ticks expiration_date_)
    : auth_token(u.oid, u.carries(auth_token::administrators_tag), address_, subnet_, expiration_date_) {}

auth_token::auth_token(std::uint64_t user_, bool administrator_, const kavrone::ip::address& address_,
                       const kavrone::ip::address& subnet_, ticks expiration_date_)
    : user(user_), administrator(administrator_), address(address_), subnet(subnet_), expiration_date(expiration_date_) {}

auth_token::auth_token(std::string_view text) {
  const std::string plain = kavrone::decrypt(text, settings::token_key());
  // Text that does not decrypt to a JSON object leaves the token at its default values, so the
  // caller gets no error.
  if (plain.empty() || plain.front() != '{') return;
  inflate(kavrone::json::inflate(plain));
}

// A value that is not an object leaves the token as it was.
void auth_token::inflate(const kavrone::any& value) {
  if (!value.is_object()) {
    KLOG_ERROR("invalid object type (%)", value.type());
    return;
  }
  user = value["user"].to_uint64();
  // Only a real JSON true grants the flag; a number 1 or the string "true" gives false.
  administrator = value["administrator"].is_bool() && value["administrator"].to_bool();
  address = kavrone::ip::address(value["address"]);
  subnet = kavrone::ip::address(value["subnet"]);
  const kavrone::any& expiration = value["expiration_date"];
  const std::int64_t seconds = expiration.is_integer() ? expiration.to_int64() : 0;
  // A date outside the range becomes 0 instead of overflowing. That is the clock's epoch, so
  // is_expired() reports such a token as expired.
  expiration_date = (seconds > max_seconds || seconds < -max_seconds) ? 0 : seconds * ticks_per_second;
}

kavrone::any auth_token::to_any() const {
  kavrone::any record = kavrone::any::object();
  record["user"] = user;
  record["administrator"] = administrator;
  record["address"] = address.to_any();
  record["subnet"] = subnet.to_any();
  record["expiration_date"] = expiration_date / ticks_per_second;
  return record;
}

std::string auth_token::to_string() const {
  kavrone::any record = to_any();
  // Without keys the text carries no mac, and verify() refuses it.
  if (const auto keys = site_key::detail::current_keys()) {
    const auto mac = mac_of(*this, *keys);
    record["mac"] = site_key::detail::to_hex(mac.data(), mac.size());
  }
  return kavrone::encrypt(kavrone::json::deflate(record), settings::token_key());
}

auth_token::ticks auth_token::now() {
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, ticks_per_second>>>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A token is still good in the very tick of its date: with a date of 100 it is valid at 100 and
// expired at 101.
bool auth_token::is_expired() const { return expiration_date < now(); }

// Says only whether the token was issued with the site's key; expiry and user are left to
// accept(). A process without keys refuses every token.
kavrone::error_t auth_token::verify(std::string_view text, auth_token& out) {
  // Cleared first, so each early return leaves a default token and no half-read values.
  out = auth_token();
  const auto keys = site_key::detail::current_keys();
  if (!keys) return kavrone::error_t::bad_token;
  const std::string plain = kavrone::decrypt(text, settings::token_key());
  if (plain.empty() || plain.front() != '{') return kavrone::error_t::bad_token;
  const kavrone::any record = kavrone::json::inflate(plain);
  auth_token read;
  read.inflate(record);
  std::array<unsigned char, mac_size> presented{};
  if (!record.is_object() || !mac_bytes(record["mac"], presented)) return kavrone::error_t::bad_token;
  // The mac covers the token as read, not the bytes presented: the member order of the text
  // is the issuer's hash order.
  const auto expected = mac_of(read, *keys);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing does not
  // tell how much of a mac was right.
  if (CRYPTO_memcmp(expected.data(), presented.data(), mac_size) != 0) return kavrone::error_t::bad_token;
  out = read;
  return kavrone::error_t::ok;
}

kavrone::error_t auth_token::accept(std::string_view text, auth_token& out) {
  auth_token read;
  // User 0 means no login, so a token without a user is refused even when its mac is right.
  if (verify(text, read) != kavrone::error_t::ok || read.user == 0) {
    out = auth_token();
    return kavrone::error_t::bad_token;
  }
  // Filled before the expiry test: on expired the caller still receives the token's values, so it
  // must look at the status and not only at out.
  out = read;
  if (out.is_expired()) return kavrone::error_t::expired;
  return kavrone::error_t::ok;
}

// Compares dates in whole seconds, so a token equals its own copy read back from text. At 10 ticks
// a second, 905 and 900 both count as 90.
bool operator==(const auth_token& a, const auth_token& b) noexcept {
  return a.user == b.user && a.administrator == b.administrator && same_address(a.address, b.address) &&
         same_address(a.subnet, b.subnet) &&
         a.expiration_date / auth_token::ticks_per_second == b.expiration_date / auth_token::ticks_per_second;
}

std::ostream& operator<<(std::ostream& os, const auth_token& token) {
  return os << "user " << token.user << ", administrator " << (token.administrator ? "true" : "false") << ", expires "
            << token.expiration_date / auth_token::ticks_per_second << " s";
}

}  // namespace olvane
