#pragma once
// What the secret store's platform layer shares with its portable part: the text form the
// store keeps, and the encoding of the store file.

#include <map>
#include <string>
#include <string_view>

#include "kavrone/error.h"

namespace kavrone::detail {

// Key name or value as the store keeps it: the UTF-8 text up to its first NUL, ill-formed
// sequences replaced by U+FFFD. -32009 (limit) when it is longer than
// keychain::max_text_units UTF-16 units.
error_t secret_text(std::string_view text, std::string& out);

using secret_map = std::map<std::string, std::string>;

// The store file's text: one JSON object of string members.
std::string encode_secrets(const secret_map& secrets);
// False for text that is not such an object (a member that is not a string included).
bool decode_secrets(std::string_view text, secret_map& secrets);

}  // namespace kavrone::detail
