// Sync token texts as clients send them back: parsing never crashes, and a text that gives
// a token writes a text that parses to the same token again (the same text, and for a data
// token the same scopes and clock). The database is open and empty, so that a service
// token's type names are looked up as they are in the server.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kavrone/database.h"
#include "kavrone/log.h"
#include "libolvane/class_setup.h"
#include "sync_token.h"

#include "fuzz_support.h"

namespace {

bool set_up() {
  kavrone::log::set_level(0);
  require(kavrone::database::manager::instance().open(":memory:"));
  require(olvane::setup_database() == kavrone::error_t::ok);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto token = server::sync_token::inflate(text);
  const auto fallback = server::sync_token::from_string(text);
  require(fallback != nullptr);
  if (!token) {
    require(fallback == server::sync_token::null_token());
    return 0;
  }
  const std::string written = token->to_string();
  require(written.empty() == (token->type == server::sync_token::null_type));
  const auto again = server::sync_token::inflate(written);
  require(again != nullptr);
  require(again->type == token->type);
  require(again->to_string() == written);
  if (token->type == server::sync_token::data_type) {
    const auto& first = static_cast<const server::data_sync_token&>(*token);
    const auto& second = static_cast<const server::data_sync_token&>(*again);
    require(first.scopes == second.scopes);
    require(first.clock == second.clock);
  }
  return 0;
}
