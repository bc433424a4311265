#include "libolvane/site_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kavrone/fs.h"
#include "kavrone/log.h"
#include "libolvane/settings.h"
#include "osite_key.h"

namespace olvane::site_key {

namespace {

// A key file is a line of text; anything much longer is not one of ours.
constexpr std::size_t max_file_size = 4096;
constexpr std::string_view token_label = "olvane auth token";
constexpr std::string_view login_label = "olvane login";
constexpr std::string_view login_root_label = "olvane login_root";
constexpr std::size_t digest_size = 32;

enum class file_state { missing, read, failed };

// The key in the file at `file`, without surrounding blanks. An ERROR line names the file
// (never its contents) when it exists but gives no key.
file_state read_file(const kavrone::path& file, std::string& key) {
  auto& fs = kavrone::fs::instance();
  if (!fs.exists(file)) return file_state::missing;
  auto in = fs.is_directory(file) ? kavrone::fs::stream_t() : fs.open(file, "rb");
  if (!in) {
    KLOG_ERROR("site key file % exists but cannot be read", file);
    return file_state::failed;
  }
  std::string text;
  bool too_large = false;
  fs.read_all(std::move(in), [&](const std::uint8_t* bytes, std::size_t size) {
    if (text.size() + size > max_file_size) too_large = true;
    if (!too_large) text.append(reinterpret_cast<const char*>(bytes), size);
  });
  if (too_large) {
    KLOG_ERROR("site key file % is larger than % bytes: not a key file", file, max_file_size);
    return file_state::failed;
  }
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    KLOG_ERROR("site key file % is empty", file);
    return file_state::failed;
  }
  key = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  return file_state::read;
}

// random_bytes from the system's random source, as lower-case hex; empty when it fails.
std::string random_key() {
  unsigned char bytes[random_bytes];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      KLOG_ERROR("unable to make a site key: getrandom failed (%)", std::strerror(errno));
      return {};
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string text = detail::to_hex(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return text;
}

struct state {
  std::mutex lock;
  std::optional<std::string> given;            // use()'s key, empty meaning none
  std::shared_ptr<const detail::keys> found;   // kept once a key is there
};

state& process_state() {
  static state& s = *new state();
  return s;
}

std::shared_ptr<const detail::keys> derive(std::string text) {
  if (text.empty()) return nullptr;
  auto made = std::make_shared<detail::keys>();
  made->text = std::move(text);
  made->token_key = detail::hmac_sha256(made->text.data(), made->text.size(), token_label.data(), token_label.size());
  made->login_key = detail::hmac_sha256(made->text.data(), made->text.size(), login_label.data(), login_label.size());
  const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  if (hmac) {
    made->token_mac.reset(EVP_MAC_CTX_new(hmac.get()), &EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (made->token_mac &&
        EVP_MAC_init(made->token_mac.get(), made->token_key.data(), made->token_key.size(), params) != 1) {
      made->token_mac.reset();
    }
  }
  return made;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A certificate digest as its raw bytes: 64 hex digits of either case give 32 bytes, an empty
// text none. False for anything else.
bool digest_bytes(std::string_view hex, std::string& out) {
  out.clear();
  if (hex.empty()) return true;
  if (hex.size() != 2 * digest_size) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high << 4 | low);
  }
  return true;
}

// The digests of a login as the proof covers them. A server digest may come without the
// role's (a client that presents no certificate of its own), never the other way round: one
// of each lengths 0, 32 and 64 keeps "Ds || Dc" from reading as another pair.
bool login_digests(std::string_view server_sha256, std::string_view own_sha256, std::string& server,
                   std::string& own) {
  return digest_bytes(server_sha256, server) && digest_bytes(own_sha256, own) && (!server.empty() || own.empty());
}

std::array<unsigned char, detail::mac_size> proof_mac(const detail::keys& k, const std::string& server,
                                                      const std::string& own) {
  std::string message;
  message.reserve(login_root_label.size() + server.size() + own.size());
  message.append(login_root_label).append(server).append(own);
  return detail::hmac_sha256(k.login_key.data(), k.login_key.size(), message.data(), message.size());
}

}  // namespace

kavrone::path file_in(const kavrone::path& folder) { return folder + std::string(file_name); }

kavrone::error_t read(const kavrone::path& folder, std::string& key) {
  key = settings::site_key();
  if (!key.empty()) return kavrone::error_t::ok;
  if (read_file(file_in(folder), key) == file_state::failed) {
    key.clear();
    return kavrone::error_t::internal_error;
  }
  return kavrone::error_t::ok;
}

kavrone::error_t make_or_read(const kavrone::path& folder, std::string& key) {
  key = settings::site_key();
  if (!key.empty()) return kavrone::error_t::ok;
  const kavrone::path file = file_in(folder);
  switch (read_file(file, key)) {
    case file_state::read:
      return kavrone::error_t::ok;
    case file_state::failed:
      key.clear();
      return kavrone::error_t::internal_error;
    case file_state::missing:
      break;
  }
  std::string fresh = random_key();
  if (fresh.empty()) return kavrone::error_t::internal_error;
  switch (kavrone::fs::instance().write_private(file, fresh + "\n", kavrone::fs::publish_t::keep_existing)) {
    case kavrone::fs::written_t::written:
      KLOG_INFO("made a new site key in %", file);
      key = std::move(fresh);
      return kavrone::error_t::ok;
    case kavrone::fs::written_t::existing:
      // Another master of this folder made it first: its key is the site's.
      if (read_file(file, key) == file_state::read) return kavrone::error_t::ok;
      key.clear();
      return kavrone::error_t::internal_error;
    case kavrone::fs::written_t::failed:
      break;
  }
  KLOG_ERROR("unable to write the site key file %", file);
  return kavrone::error_t::internal_error;
}

kavrone::error_t use_master_key(const kavrone::path& folder) {
  std::string key;
  if (const kavrone::error_t status = make_or_read(folder, key); status != kavrone::error_t::ok) return status;
  use(std::move(key));
  return kavrone::error_t::ok;
}

void use(std::string key) {
  auto& s = process_state();
  auto keys = derive(key);
  const std::lock_guard<std::mutex> hold(s.lock);
  s.given = std::move(key);
  s.found = std::move(keys);
}

std::string current() {
  const auto keys = detail::current_keys();
  return keys ? keys->text : std::string();
}

bool matches(std::string_view text) {
  const auto keys = detail::current_keys();
  if (!keys) return false;
  // Both sides become digests of one length, so that the comparison takes the same time
  // whatever the text and wherever it first differs.
  static constexpr std::string_view label = "olvane site key check";
  const auto presented = detail::hmac_sha256(label.data(), label.size(), text.data(), text.size());
  const auto expected = detail::hmac_sha256(label.data(), label.size(), keys->text.data(), keys->text.size());
  return CRYPTO_memcmp(presented.data(), expected.data(), presented.size()) == 0;
}

std::string login_proof(std::string_view server_sha256, std::string_view own_sha256) {
  const auto keys = detail::current_keys();
  std::string server, own;
  if (!keys || !login_digests(server_sha256, own_sha256, server, own)) return {};
  const auto mac = proof_mac(*keys, server, own);
  return std::string(proof_prefix) +
         detail::to_hex(reinterpret_cast<const unsigned char*>(own.data()), own.size()) + ":" +
         detail::to_hex(mac.data(), mac.size());
}

bool check_login_proof(std::string_view text, std::string_view server_sha256, std::string& own_sha256) {
  own_sha256.clear();
  const auto keys = detail::current_keys();
  if (!keys || !text.starts_with(proof_prefix)) return false;
  text.remove_prefix(proof_prefix.size());
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string server, own, presented;
  if (!login_digests(server_sha256, text.substr(0, colon), server, own)) return false;
  // The mac reads as a digest would: exactly 64 hex digits.
  if (!digest_bytes(text.substr(colon + 1), presented) || presented.size() != detail::mac_size) return false;
  const auto expected = proof_mac(*keys, server, own);
  if (CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) != 0) return false;
  own_sha256 = detail::to_hex(reinterpret_cast<const unsigned char*>(own.data()), own.size());
  return true;
}

namespace detail {

std::shared_ptr<const keys> current_keys() {
  auto& s = process_state();
  {
    const std::lock_guard<std::mutex> hold(s.lock);
    if (s.given || s.found) return s.found;
  }
  // Looked up outside the lock: the settings file and the key file are read from disk.
  std::string text = settings::site_key();
  if (text.empty()) {
    const kavrone::path root = kavrone::path::app_data();
    // A key file that is there but gives no key is reported once, not at every look.
    static std::atomic<bool> reported{false};
    if (root.empty() || reported.load()) return nullptr;
    if (read_file(file_in(root + "olvane"), text) == file_state::failed) reported = true;
    if (text.empty()) return nullptr;
  }
  auto made = derive(std::move(text));
  const std::lock_guard<std::mutex> hold(s.lock);
  if (!s.given && !s.found) s.found = made;
  return s.found;
}

std::array<unsigned char, mac_size> hmac_sha256(const void* key, std::size_t key_size, const void* data,
                                                std::size_t size) {
  std::array<unsigned char, mac_size> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_size), static_cast<const unsigned char*>(data), size, out.data(),
       &length);
  return out;
}

std::array<unsigned char, mac_size> sign(const keys& k, const void* data, std::size_t size) {
  // The set-up context is only read: each signature works on its own copy, so any thread may sign.
  const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
      k.token_mac ? EVP_MAC_CTX_dup(k.token_mac.get()) : nullptr, &EVP_MAC_CTX_free);
  std::array<unsigned char, mac_size> out{};
  std::size_t length = 0;
  if (ctx && EVP_MAC_update(ctx.get(), static_cast<const unsigned char*>(data), size) == 1 &&
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) == 1 && length == out.size()) {
    return out;
  }
  return hmac_sha256(k.token_key.data(), k.token_key.size(), data, size);
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace detail

}  // namespace olvane::site_key
