#pragma once
// The site key: the secret every role of one site shares. A role sends it as the text of its
// machine login ("/conductor/login_root"), and it keys the signature ("mac") of every auth
// token, so that only a process that holds it can issue a token the others accept.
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

}  // namespace olvane::site_key
