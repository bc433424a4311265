#pragma once
// The site key as the token and login code use it: the key text with the key that signs auth
// tokens, HMAC-SHA256(site key, "olvane auth token"), and the key of login proofs,
// HMAC-SHA256(site key, "olvane login"), both derived once when the key is found.

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace olvane::site_key::detail {

inline constexpr std::size_t mac_size = 32;

struct keys {
  std::string text;
  std::array<unsigned char, mac_size> token_key{};
  // HMAC-SHA256 set up with token_key, copied for each signature: setting one up afresh
  // costs more than the signature itself.
  std::shared_ptr<EVP_MAC_CTX> token_mac;
  std::array<unsigned char, mac_size> login_key{};
};

// HMAC-SHA256 of `data` under the token key of `k`.
std::array<unsigned char, mac_size> sign(const keys& k, const void* data, std::size_t size);

// The process's key (current()) with its token key; null when the process has none.
std::shared_ptr<const keys> current_keys();

// HMAC-SHA256 of `data` under `key`.
std::array<unsigned char, mac_size> hmac_sha256(const void* key, std::size_t key_size, const void* data,
                                                std::size_t size);

// Two lower-case hex digits per byte.
std::string to_hex(const unsigned char* bytes, std::size_t size);

}  // namespace olvane::site_key::detail
