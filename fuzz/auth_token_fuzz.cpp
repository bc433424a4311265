// Token texts as a client presents them: whatever the bytes, accept() answers without
// crashing; a token it accepts writes back to a text that it accepts again as an equal token.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavrone/error.h"
#include "kavrone/log.h"
#include "libolvane/auth_token.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (kavrone::log::set_level(kavrone::log::error), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  olvane::auth_token token;
  if (olvane::auth_token::accept(text, token) != kavrone::error_t::ok) return 0;
  olvane::auth_token again;
  require(olvane::auth_token::accept(token.to_string(), again) == kavrone::error_t::ok);
  require(again == token);
  return 0;
}
