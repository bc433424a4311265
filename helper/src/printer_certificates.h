#pragma once
// The certificates that the IPP client keeps for printers it reaches over TLS. Printers
// present self-signed certificates that nobody can check, so the first one a printer's
// host and port present is kept (trust on first use) and every later connection must meet
// the same one: a printer that presents another is refused, unless the kept one has
// expired, when the new one takes its place.
//
// The file is app_data()/olvane/printer_certificates.json, one JSON object keyed by
// "host:port" (host in lower case, an IPv6 address in brackets, the port always written):
//
//   {"192.168.1.20:631": {"sha256": "<64 hex digits>", "not_after": 1767225600}}
//
// "sha256" is the SHA-256 of the leaf certificate (DER), "not_after" its end of validity in
// seconds since 1970-01-01 UTC (0 when the certificate did not say: such a one never counts
// as expired). Forgetting a printer's certificate is removing its entry, or the file.
//
// The file is only ever replaced whole (mode 0600, written beside it and renamed), under a
// lock that helpers running at the same time share. A link at its name, anything but a
// regular file, a file of another user or one that others may write is refused, and so is
// a file that is no such object: nothing is then kept or checked, and the caller's request
// fails rather than go unchecked. Any thread; the lock serialises the processes' writes.

#include <cstdint>
#include <string>
#include <utility>

#include "kavrone/error.h"
#include "kavrone/path.h"
#include "kavrone/uri.h"

namespace olvane {

struct kept_certificate {
  std::string sha256;          // lower-case hex; empty: nothing kept
  std::int64_t not_after = 0;  // seconds since the epoch; 0 unknown

  bool empty() const noexcept { return sha256.empty(); }
  bool expired(std::int64_t now) const noexcept { return not_after > 0 && not_after < now; }
};

class printer_certificates {
public:
  explicit printer_certificates(kavrone::path file) : file_(std::move(file)) {}
  // The helper's file: app_data()/olvane/printer_certificates.json; empty without a data
  // folder.
  static kavrone::path default_file();
  // The entry's name for a request's target: "host:port", port 443 for "https" and 80 for
  // "http" when the URI has none.
  static std::string key_of(const kavrone::uri& target);

  const kavrone::path& file() const noexcept { return file_; }

  // What is kept for `key` (an empty one when nothing is). permission_denied for a file
  // that is refused (see above), parse_error for one that is no object of entries or whose
  // entry for `key` is malformed, internal_error when it cannot be read: each with an ERROR
  // line naming the file and why.
  kavrone::error_t find(const std::string& key, kept_certificate& kept) const;

  // Keeps `met` for `key` where the file holds `replacing` for it (an empty one: no entry),
  // and `now_kept` tells what the file holds for it afterwards. An entry that another
  // process has put in meanwhile stays: already_exists, with that entry in `now_kept`.
  // The errors of find(), and write_failed when the file cannot be replaced.
  kavrone::error_t keep(const std::string& key, const kept_certificate& met, const kept_certificate& replacing,
                        kept_certificate& now_kept) const;

private:
  kavrone::path file_;
};

}  // namespace olvane
