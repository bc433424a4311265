#pragma once
// The site key: the secret every role of one site shares. A role proves it in its machine
// login ("/conductor/login_root", login_proof below) without sending it, and it keys the
// signature ("mac") of every auth token, so that only a process that holds it can issue a
// token the others accept.
//
// Where it comes from: the setting OLVANE_SITE_KEY when it is not empty; otherwise the file
// "site.key" in the master's data folder, which the master makes on its first start (32
// bytes from the system's random source, as 64 lower-case hex digits, mode 0600; of two
// masters starting together the first writer wins and both use its key). Other processes on
// the master's machine read that file; elsewhere the setting must be set.
//
//   // the master, once its data folder exists:
//   if (olvane::site_key::use_master_key(data_folder) != kavrone::error_t::ok) fail();
//   // an agent or a repeater of the same folder:
//   std::string key;
//   if (olvane::site_key::read(data_folder, key) == kavrone::error_t::ok) olvane::site_key::use(key);
//
// The key is a secret: no function here logs it or puts it in an error text, and callers
// must not either. Any thread may call these.

#include <string>
#include <string_view>

#include "kavrone/error.h"
#include "kavrone/path.h"

namespace olvane::site_key {

inline constexpr std::string_view file_name = "site.key";
// The bytes drawn for a new key (written as twice as many hex digits).
inline constexpr std::size_t random_bytes = 32;

// `folder` + file_name.
kavrone::path file_in(const kavrone::path& folder);

// The master's key: the setting when it is not empty; else the key file in `folder`, made
// first when there is none. internal_error, after an ERROR line naming the file (never the
// key), when the file exists but cannot be read, holds nothing but blanks, or cannot be
// made; `key` is then left empty. Never gives ok with an empty key.
kavrone::error_t make_or_read(const kavrone::path& folder, std::string& key);

// make_or_read(), then use() of the key found: the master's step at its start.
kavrone::error_t use_master_key(const kavrone::path& folder);

// Any other role's key: the setting when it is not empty; else the key file in `folder` when
// there is one; else empty (no key, ok). A file that exists but cannot be read or is empty
// fails as above.
kavrone::error_t read(const kavrone::path& folder, std::string& key);

// Makes `key` this process's key in place of the lookup of current(); empty: no key.
void use(std::string key);

// This process's key: the one given to use(); else the setting; else the key file of a
// master in the default data folder (kavrone::path::app_data() + "olvane"); else empty. A
// key found is kept for the life of the process (or until use()); when none is found the
// next call looks again, so that a role started before its master picks the key up later.
std::string current();

// Whether `text` is this process's key (current()), compared in constant time; false when
// the process has no key.
bool matches(std::string_view text);

// The login proof: what a role sends as the text of "/conductor/login_root" in place of the
// key, which never leaves the process:
//   "v1:" + hex(Dc) + ":" + hex(HMAC-SHA256(K, "olvane login_root" || Ds || Dc))
// with K = HMAC-SHA256(site key, "olvane login"), Ds the SHA-256 of the master's leaf
// certificate as this session met it and Dc that of the certificate the role's own server
// presents, both taken as their 32 raw bytes (hex digits of either case are accepted here),
// or both empty on a link without TLS (a peer on the master's own machine). The same for
// every session with that master, so it is a credential: never logged.
inline constexpr std::string_view proof_prefix = "v1:";

// The proof with this process's key (current()); empty when the process has no key or a
// digest is not 64 hex digits (or empty).
std::string login_proof(std::string_view server_sha256, std::string_view own_sha256);

// Whether `text` is a proof made with this process's key for the server digest
// `server_sha256` (hex; empty for a link without TLS), compared in constant time; false for
// anything malformed, for a proof that names a Dc without a Ds (Ds||Dc would read the same
// as a proof for a link without TLS that names the digest as Ds), and when the process has
// no key. On true, `own_sha256` receives the
// role's Dc as 64 lower-case hex digits (empty when the proof carries none).
bool check_login_proof(std::string_view text, std::string_view server_sha256, std::string& own_sha256);

}  // namespace olvane::site_key
