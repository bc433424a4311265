#pragma once
// A reversible scrambling of a text into printable text under a key text: a repeating-key XOR
// over the bytes, carried as base64. It hides nothing from anyone who knows or guesses the key
// (a known prefix reveals it), so it must not be what protects a secret; its one user is the
// authentication token's text form.
//
//   std::string text = kavrone::encrypt(R"({"user":1})", key);
//   std::string back = kavrone::decrypt(text, key);     // R"({"user":1})"
//
// Both are stateless and may run on any thread at the same time.

#include <string>
#include <string_view>

namespace kavrone {

// Base64 (standard alphabet, "=" fill, no line breaks) of `text` XOR-ed byte by byte with
// `key`, the key position starting at 0 on every call and wrapping at the key's end. Any byte
// value may occur in both; an empty key leaves the bytes unchanged. Never fails.
std::string encrypt(std::string_view text, std::string_view key);

// The inverse: `text` decoded leniently from base64 (characters outside the alphabet are
// skipped), then the same XOR. A wrong key or a text that is not base64 gives other bytes, not
// an error: callers check what they get. Never fails.
std::string decrypt(std::string_view text, std::string_view key);

}  // namespace kavrone
