#pragma once
// Installation settings that replace values the programs would otherwise have built in (the
// default administrator password, the token key). Each setting is looked up, in this order:
//
//   1. the environment variable named for it (OLVANE_DEFAULT_ADMIN_PASSWORD ...), when set
//      and not empty;
//   2. the member named like the variable in lower case without "OLVANE_"
//      ("default_admin_password") of the settings
//      file, a JSON object: $OLVANE_SETTINGS_FILE when set, else
//      <app data folder>/olvane/settings.json; a string, a number (read as its decimal
//      text: 2000 as "2000") or a boolean ("true" / "false");
//   3. the built-in default.
//
// A settings file that is missing, too large (over 64 KiB) or not a JSON object counts as
// empty; one that exists but does not read is logged once per lookup at WARNING (its path,
// never its contents). A member whose key names no setting, or whose value is an object, an
// array or null (the member is then ignored), is logged once per process at WARNING, by its
// key, the first time the file is read with it. Values are secrets: they are never logged.
//
// Any thread may call these; the file is read on every lookup that reaches it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace olvane::settings {

// The settings file's path as described above.
std::string file_path();

// The value of the setting `name` (the environment variable's name; its lower-case form is
// the file's key), or `fallback` when neither source gives one.
std::string value(std::string_view name, std::string_view fallback);

// The setting `name` as a positive decimal number; `fallback` when it is unset or is not one.
std::uint64_t positive_number(std::string_view name, std::uint64_t fallback);

// OLVANE_DEFAULT_ADMIN_PASSWORD: the administrator password a new site starts with
// ("qerub" unless set).
std::string default_admin_password();

// OLVANE_TOKEN_KEY: the key of the authentication token's text form, read once per process on
// first use and kept (every process that reads a token must use the same one).
const std::string& token_key();

// OLVANE_SITE_KEY: the site's join key, which machine logins carry and which signs the auth
// tokens (empty unless set: a master then makes one in its data folder; site_key.h). Read
// on every call.
std::string site_key();

// OLVANE_API_KEY: the key API clients present in the "API-Key" header of the REST object
// lists (api_key_default unless set; administrators set their own on every role). Read on
// every call.
std::string api_key();

// OLVANE_MAX_PEER_SUBSCRIPTIONS: how many "/notification" subscriptions one peer connection
// may hold at once (1024 unless set); a value that is not a positive decimal number counts
// as unset.
std::size_t max_peer_subscriptions();
// OLVANE_MAX_REQUEST_BODIES_IN_MEMORY: how many bytes of request bodies the HTTP layer may
// hold in memory at once, over every connection (64 MiB unless set); the request that would
// pass it is refused with 503. Bodies streamed to a file (print documents) do not count. A
// value that is not a positive decimal number counts as unset.
std::uint64_t max_request_bodies_in_memory();
// OLVANE_MAX_DOCUMENT_SIZE: the largest Print-Job document the IPP server takes, in bytes
// (1 GiB unless set); a larger one is refused while it arrives.
std::uint64_t max_document_size();
// OLVANE_MAX_SPOOL_IN_FLIGHT: the bytes that all Print-Job requests together may hold in
// spool files not yet handed to the printing (4 GiB unless set); the request that would
// pass it is refused as busy. Both: a value that is not a positive decimal number counts as
// unset.
std::uint64_t max_spool_in_flight();
// OLVANE_DATABASE_BUSY_MS: how long, in milliseconds, the master's database connection waits
// for a lock that another reader of the data file holds (olvaned --dump, the SQLCipher shell)
// before a statement fails as busy (5000 unless set); the dump's reads wait as long for the
// master's writes. A value that is not a positive decimal number counts as unset.
std::uint64_t database_busy_ms();
// Hands the settings that bound what outside peers may take to the runtime library
// (kavrone::notification::set_max_peer_subscriptions,
// kavrone::http::connection::set_max_buffered_bodies, ipp::server::set_max_document_size
// and set_max_spool_in_flight); the application base calls it once at construction.
void apply_peer_limits();

// Runs `look_up`, whose settings come from one read of the settings file (the environment
// still comes first): a program's start looks up several in a row.
void in_one_read(const std::function<void()>& look_up);

// The built-in defaults.
inline constexpr std::string_view default_admin_password_default = "qerub";
inline constexpr std::string_view token_key_default = "40271958306614";
inline constexpr std::string_view api_key_default =
    "b2x2YW5lLXJlc3QtYXBpLWtleS1kZWZhdWx0LXNldC1PTFZBTkVfQVBJX0tFWS1vbi1ldmVyeS1yb2xlLTAwMQ==";
inline constexpr std::size_t max_peer_subscriptions_default = 1024;
inline constexpr std::uint64_t max_request_bodies_in_memory_default = 64 * 1024 * 1024;
inline constexpr std::uint64_t max_document_size_default = std::uint64_t{1} << 30;
inline constexpr std::uint64_t max_spool_in_flight_default = std::uint64_t{4} << 30;
inline constexpr std::uint64_t database_busy_ms_default = 5000;

}  // namespace olvane::settings
