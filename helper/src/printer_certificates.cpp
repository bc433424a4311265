#include "printer_certificates.h"

#include <cctype>
#include <string_view>

#include "kavrone/any.h"
#include "kavrone/fs.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "owned_file.h"

namespace olvane {

namespace {

using kavrone::error_t;

// A few hundred printers take some tens of kilobytes; a far larger file is not ours.
constexpr std::size_t max_file_size = 1024 * 1024;

bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every entry of the file, as an object; a missing or empty file has none. A file that
// someone else could have put there, or changed, is not read: the digests in it decide
// which printers we talk to.
error_t read_entries(const kavrone::path& file, kavrone::any& entries) {
  entries = kavrone::any::object();
  std::string text;
  bool missing = false;
  if (const error_t e = read_owned_file(file, "the printer certificates file", max_file_size, text, missing);
      e != error_t::ok || missing) {
    return e;
  }
  // Emptied by hand: every printer forgotten.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return error_t::ok;
  kavrone::any parsed = kavrone::json::inflate(text);
  if (!parsed.is_object()) {
    KLOG_ERROR("refusing the printer certificates file %: it is no JSON object of \"host:port\" entries", file);
    return error_t::parse_error;
  }
  entries = std::move(parsed);
  return error_t::ok;
}

// The entry for `key` of the file's entries; malformed ones are named, not guessed at.
error_t entry_of(const kavrone::path& file, const kavrone::any& entries, const std::string& key,
                 kept_certificate& kept) {
  kept = kept_certificate();
  const kavrone::any& entry = entries[key];
  if (entry.is_null()) return error_t::ok;
  const kavrone::any& digest = entry["sha256"];
  const kavrone::any& not_after = entry["not_after"];
  if (!entry.is_object() || !digest.is_string() || !is_digest(digest.text()) ||
      !(not_after.is_null() || not_after.is_integer())) {
    KLOG_ERROR("the entry \"%\" of the printer certificates file % is malformed: it must be "
               "{\"sha256\": \"<64 hex digits>\", \"not_after\": <seconds>}",
               key, file);
    return error_t::parse_error;
  }
  kept.sha256 = lower(digest.text());
  kept.not_after = not_after.to_int64();
  return error_t::ok;
}

}  // namespace

kavrone::path printer_certificates::default_file() {
  kavrone::path file = kavrone::path::app_data();
  if (file.empty()) return file;
  return file.append("olvane").append("printer_certificates.json");
}

std::string printer_certificates::key_of(const kavrone::uri& target) {
  std::int32_t port = target.port;
  if (port == 0) port = target.scheme == "https" ? 443 : 80;
  const std::string host = lower(target.host);
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with("[");
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

error_t printer_certificates::find(const std::string& key, kept_certificate& kept) const {
  kept = kept_certificate();
  if (file_.empty()) {
    KLOG_ERROR("no data folder for the printer certificates file");
    return error_t::internal_error;
  }
  kavrone::any entries;
  if (const error_t e = read_entries(file_, entries); e != error_t::ok) return e;
  return entry_of(file_, entries, key, kept);
}

error_t printer_certificates::keep(const std::string& key, const kept_certificate& met,
                                   const kept_certificate& replacing, kept_certificate& now_kept) const {
  now_kept = kept_certificate();
  if (file_.empty()) {
    KLOG_ERROR("no data folder for the printer certificates file");
    return error_t::internal_error;
  }
  auto& fs = kavrone::fs::instance();
  if (!fs.private_folder(kavrone::path::folder_name(file_))) return error_t::write_failed;
  // Helpers run side by side: one's read-modify-write between another's read and rename
  // would lose the other's entry. The lock is a file of its own, since the kept file is
  // replaced by renaming.
  const kavrone::path lock_name(file_.string() + ".lock");
  file_lock lock;
  if (const error_t e = lock.take(lock_name); e != error_t::ok) return e;

  kavrone::any entries;
  if (const error_t e = read_entries(file_, entries); e != error_t::ok) return e;
  kept_certificate current;
  if (const error_t e = entry_of(file_, entries, key, current); e != error_t::ok) return e;
  if (current.sha256 != replacing.sha256) {
    now_kept = current;
    return error_t::already_exists;
  }
  kavrone::any entry = kavrone::any::object();
  entry["sha256"] = lower(met.sha256);
  entry["not_after"] = met.not_after;
  entries[key] = std::move(entry);
  if (fs.write_private(file_, kavrone::json::deflate(entries, true), kavrone::fs::publish_t::replace) !=
      kavrone::fs::written_t::written) {
    return error_t::write_failed;
  }
  now_kept = met;
  now_kept.sha256 = lower(met.sha256);
  return error_t::ok;
}

}  // namespace olvane
