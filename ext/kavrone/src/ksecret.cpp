// The portable part of the secret store: the text form of keys and values and the store
// file's encoding. The file handling is in linux/ksecret_linux.cpp.
#include <string>
#include <string_view>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "kavrone/keychain.h"
#include "kavrone/path.h"
#include "ksecret_internal.h"

namespace kavrone::detail {

error_t secret_text(std::string_view text, std::string& out) {
  // Through UTF-16 and back, as other platforms store it: cut at the first NUL, ill-formed
  // input replaced, so that what find returns is what any platform would return.
  const std::u16string wide = widen(text);
  if (wide.size() > keychain::max_text_units) return error_t::limit;
  out = narrow(wide);
  return error_t::ok;
}

std::string encode_secrets(const secret_map& secrets) {
  any store;
  for (const auto& [key, value] : secrets) store[key] = any(value);
  if (!store.is_object()) return "{}";
  return json::deflate(store);
}

bool decode_secrets(std::string_view text, secret_map& secrets) {
  const any store = json::inflate(text);
  if (!store.is_object()) return false;
  secret_map read;
  for (const auto& [key, value] : store.members()) {
    if (!value.is_string()) return false;
    read.emplace(std::string(key), std::string(value.text()));
  }
  secrets = std::move(read);
  return true;
}

}  // namespace kavrone::detail
