// Token texts as a client presents them: whatever the bytes, accept() answers without
// crashing; a token it accepts carries a "mac" that is, checked here apart from the token
// code, the HMAC-SHA256 of its five members under the fuzz site's token key, and writes back
// to a text that it accepts again as an equal token.
//
// The seeds under fuzz/corpus/auth_token_fuzz/ are signed with fuzz_site_key below.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kavrone/any.h"
#include "kavrone/encrypt.h"
#include "kavrone/error.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/auth_token.h"
#include "libolvane/settings.h"
#include "libolvane/site_key.h"

#include "fuzz_support.h"

namespace {

constexpr std::string_view fuzz_site_key = "olvane fuzz site key";

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

// The mac a holder of the fuzz key writes for `token`.
std::string expected_mac(const olvane::auth_token& token) {
  static const std::string label = "olvane auth token";
  unsigned char token_key[EVP_MAX_MD_SIZE];
  unsigned int key_size = 0;
  HMAC(EVP_sha256(), fuzz_site_key.data(), static_cast<int>(fuzz_site_key.size()),
       reinterpret_cast<const unsigned char*>(label.data()), label.size(), token_key, &key_size);
  const kavrone::any record = token.to_any();
  std::string body = "{";
  for (const char* name : {"user", "administrator", "address", "subnet", "expiration_date"}) {
    body += std::string(body.size() > 1 ? "," : "") + "\"" + name + "\":" + kavrone::json::deflate(record[name]);
  }
  body += "}";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), token_key, static_cast<int>(key_size), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &mac_size);
  return hex(mac, mac_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (kavrone::log::set_level(kavrone::log::error),
                             olvane::site_key::use(std::string(fuzz_site_key)), true);
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  olvane::auth_token token;
  const kavrone::error_t answer = olvane::auth_token::accept(text, token);
  if (answer != kavrone::error_t::ok && answer != kavrone::error_t::expired) {
    require(token == olvane::auth_token());
    return 0;
  }
  const kavrone::any record = kavrone::json::inflate(kavrone::decrypt(text, olvane::settings::token_key()));
  const kavrone::any& mac = record["mac"];
  require(mac.is_string());
  const std::string want = expected_mac(token);
  require(mac.text().size() == want.size() && CRYPTO_memcmp(mac.text().data(), want.data(), want.size()) == 0);
  require(token.user != 0);
  if (answer != kavrone::error_t::ok) return 0;
  olvane::auth_token again;
  require(olvane::auth_token::accept(token.to_string(), again) == kavrone::error_t::ok);
  require(again == token);
  return 0;
}
