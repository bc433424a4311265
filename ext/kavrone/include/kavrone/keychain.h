#pragma once
// The machine's secret store: short secret texts kept under a URI key, surviving restarts of
// the program and of the machine.
//
// On Linux the secrets live in one JSON object in a file of the data folder,
// path::app_data() + "olvane/secrets.json", readable and writable by its owner only (0600)
// in a folder of mode 0700. A save replaces the file as a whole (a temporary file, synced,
// renamed over it, the folder synced), so a reader in any process sees either the old or the
// new store, and a failed save leaves the store as it was. Saves from several processes are
// serialised by an advisory lock beside the file.
//
// Neither a value nor a key ever reaches a log line: failures log the file and the reason.
//
//   std::string password;
//   if (kavrone::keychain::instance().find(kavrone::uri("proxy://corp"), password) == kavrone::error_t::ok) use(password);

#include <cstddef>
#include <string>

#include "kavrone/error.h"
#include "kavrone/path.h"
#include "kavrone/uri.h"

namespace kavrone {

class keychain {
public:
  // The longest key text and value, counted in UTF-16 code units: the protected storage of
  // other platforms counts bytes in 16-bit fields, and a store must move between them.
  static constexpr std::size_t max_text_units = 32766;

  // The process-wide store, created on the first call from any thread and never destroyed.
  static keychain& instance();

  // The file that holds the secrets; it follows $STATE_DIRECTORY at each call.
  static path location();

  // Stores `value` under the key's printed form (uri::to_string), replacing any value held
  // under the same text. Key and value are taken as UTF-8 up to their first NUL, ill-formed
  // sequences becoming U+FFFD. 0 when stored; -32009 (limit) for a key or value longer than
  // max_text_units, -32603 (internal error) when the file cannot be read, is not a store, or
  // cannot be replaced. Blocks the calling thread for the file's I/O.
  virtual error_t save(const uri& key, const std::string& value) = 0;

  // 0 with `value` set to the text stored under the key's printed form; otherwise `value`
  // is left as it was: -32016 (not exist) when nothing is stored under it or the store
  // cannot be read, -32009 (limit) for a key longer than max_text_units.
  virtual error_t find(const uri& key, std::string& value) = 0;

protected:
  keychain() = default;
  // The one instance is never destroyed, and never through this interface.
  ~keychain() = default;
  keychain(const keychain&) = delete;
  keychain& operator=(const keychain&) = delete;
};

}  // namespace kavrone
