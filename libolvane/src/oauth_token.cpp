#include "libolvane/auth_token.h"

#include <chrono>
#include <cstdint>

#include "kavrone/encrypt.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/settings.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"

namespace olvane {

namespace {

constexpr std::int64_t ticks_per_second = 10'000'000;
constexpr std::int64_t max_seconds = INT64_MAX / ticks_per_second;

bool same_address(const kavrone::ip::address& a, const kavrone::ip::address& b) {
  return a.type() == b.type() && a.bytes() == b.bytes();
}

bool carries_administrators_tag(const user& u) {
  const auto* entry = tag_vocabulary::instance().find(std::string(auth_token::administrators_tag));
  return entry != nullptr && u.tags.test(entry->index);
}

}  // namespace

auth_token::auth_token(const olvane::user& u, const kavrone::ip::address& address_,
                       const kavrone::ip::address& subnet_, ticks expiration_date_)
    : auth_token(u.oid, carries_administrators_tag(u), address_, subnet_, expiration_date_) {}

auth_token::auth_token(std::uint64_t user_, bool administrator_, const kavrone::ip::address& address_,
                       const kavrone::ip::address& subnet_, ticks expiration_date_)
    : user(user_), administrator(administrator_), address(address_), subnet(subnet_), expiration_date(expiration_date_) {}

auth_token::auth_token(std::string_view text) {
  const std::string plain = kavrone::decrypt(text, settings::token_key());
  if (plain.empty() || plain.front() != '{') return;
  inflate(kavrone::json::inflate(plain));
}

void auth_token::inflate(const kavrone::any& value) {
  if (!value.is_object()) {
    KLOG_ERROR("invalid object type (%)", value.type());
    return;
  }
  user = value["user"].to_uint64();
  administrator = value["administrator"].is_bool() && value["administrator"].to_bool();
  address = kavrone::ip::address(value["address"]);
  subnet = kavrone::ip::address(value["subnet"]);
  const kavrone::any& expiration = value["expiration_date"];
  const std::int64_t seconds = expiration.is_integer() ? expiration.to_int64() : 0;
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
  return kavrone::encrypt(kavrone::json::deflate(to_any()), settings::token_key());
}

bool auth_token::is_expired() const {
  const auto now = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
      std::chrono::system_clock::now().time_since_epoch());
  return expiration_date < now.count();
}

kavrone::error_t auth_token::accept(std::string_view text, auth_token& out) {
  out = auth_token(text);
  if (out.user == 0) return kavrone::error_t::bad_token;
  if (out.is_expired()) return kavrone::error_t::expired;
  return kavrone::error_t::ok;
}

bool operator==(const auth_token& a, const auth_token& b) noexcept {
  return a.user == b.user && a.administrator == b.administrator && same_address(a.address, b.address) &&
         same_address(a.subnet, b.subnet) &&
         a.expiration_date / ticks_per_second == b.expiration_date / ticks_per_second;
}

std::ostream& operator<<(std::ostream& os, const auth_token& token) {
  return os << "user " << token.user << ", administrator " << (token.administrator ? "true" : "false") << ", expires "
            << token.expiration_date / ticks_per_second << " s";
}

}  // namespace olvane
