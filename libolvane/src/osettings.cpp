#include "libolvane/settings.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/http_connection.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/path.h"
#include "libipp/server.h"

namespace olvane::settings {

namespace {

constexpr std::size_t max_file_size = 64 * 1024;

// The file key of every setting a program reads through value() (the README's settings
// table plus OLVANE_DATABASE_KEY and OLVANE_REMOTE_LOG_HOST). A member naming none of them is
// a typo or a leftover that would otherwise be ignored without a word; add a new setting here.
constexpr std::array<std::string_view, 41> known_keys = {
    "agent_status_check_delay_ms",
    "api_key",
    "artifact_reaper_delay_ms",
    "beacon_tool",
    "database_busy_ms",
    "database_key",
    "default_admin_password",
    "dns_llq_max",
    "dns_llq_min_lease",
    "dns_llq_per_address",
    "dns_llq_per_connection",
    "dns_new_subnets_per_minute",
    "dns_tcp_idle_ms",
    "failed_check_window_ms",
    "hold_job_url",
    "location_service",
    "max_document_size",
    "max_peer_subscriptions",
    "max_request_bodies_in_memory",
    "max_spool_in_flight",
    "outside_ca_file",
    "printer_discovery_period_ms",
    "public_dns_api_key",
    "public_dns_check_period_s",
    "public_dns_retry_s",
    "public_dns_servers",
    "public_domain",
    "remote_log_host",
    "site_key",
    "snmp_community",
    "spool_clean_period_ms",
    "subnet_arrival_timeout_ms",
    "telemetry_host",
    "telemetry_password",
    "tls_certificate_chain",
    "tls_private_key",
    "token_key",
    "update_max_bytes",
    "update_package",
    "update_server",
    "wan_address_service",
};

bool is_known(std::string_view key) {
  for (std::string_view known : known_keys) {
    if (known == key) return true;
  }
  return false;
}

bool is_readable(const kavrone::any& member) {
  return member.is_string() || member.is_integer() || member.is_real() || member.is_bool();
}

// The file is read on every lookup: without this an administrator's typo would be warned
// about on every lookup of every setting.
void warn_once(const std::string& path, const std::string& key, bool known) {
  static std::mutex lock;
  static std::set<std::string> warned;
  {
    const std::lock_guard<std::mutex> guard(lock);
    if (!warned.insert(key).second) return;
  }
  // Only the key: the value may be a secret. A key of the size of the file is cut short.
  constexpr std::size_t shown = 80;
  const std::string name = key.size() > shown ? key.substr(0, shown) + "..." : key;
  if (known) {
    KLOG_WARNING("settings file %: setting \"%\" is not a string, number or boolean, ignored", path, name);
  } else {
    KLOG_WARNING("settings file %: \"%\" is not a known setting, ignored", path, name);
  }
}

// A number is read as the decimal text an administrator would have written in quotes.
std::string text_of(const kavrone::any& member) {
  if (member.is_string()) return std::string(member.text());
  if (member.is_bool() || member.is_integer()) return member.to_string();
  if (member.is_real()) {
    char text[400];
    const auto [end, status] =
        std::to_chars(text, text + sizeof text, member.to_real(), std::chars_format::fixed);
    return status == std::errc() ? std::string(text, end) : std::string();
  }
  return {};
}

// Up to one byte past the size limit of the file at `path` (what was read before an error);
// false when it does not open. C's streams rather than C++'s: a C++ stream sets up the
// locales, a cost that a short-lived program (a helper) pays for this file alone.
bool read_file(const std::string& path, std::string& text) {
  std::FILE* in = std::fopen(path.c_str(), "rbe");
  if (!in) return false;
  text.resize(max_file_size + 1);
  text.resize(std::fread(text.data(), 1, text.size(), in));
  std::fclose(in);
  return true;
}

// The last text the file had and what it parsed to: a program looks up several settings in a
// row, and the file is parsed again only when its text has changed.
struct parsed_file {
  std::mutex lock;
  bool read = false;
  std::string text;
  bool object = false;  // the text is a JSON object, held in `value`
  kavrone::any value;
};

parsed_file& last_parsed() {
  static parsed_file& file = *new parsed_file();
  return file;
}

// The file as one read found it, for several settings looked up together (one_read).
struct file_snapshot {
  std::string path;
  bool opened = false;
  std::string text;
};

// Set on this thread while a one_read lasts.
thread_local const file_snapshot* current_snapshot = nullptr;

// Reads the file once for the settings that `look_up` asks for: a short-lived program (a
// helper) would otherwise find the folder, open and read the file once per setting.
template <class LookUp>
void one_read(LookUp look_up) {
  // Inside another one_read: its read serves.
  if (current_snapshot) {
    look_up();
    return;
  }
  file_snapshot snapshot;
  snapshot.path = file_path();
  snapshot.opened = read_file(snapshot.path, snapshot.text);
  current_snapshot = &snapshot;
  struct restore {
    ~restore() { current_snapshot = nullptr; }
  } after;
  look_up();
}

// The file's member `key` as text; empty when there is none or it is of no readable type.
std::string file_value(const std::string& key) {
  std::string path;
  std::string text;
  if (current_snapshot) {
    if (!current_snapshot->opened) return {};
    path = current_snapshot->path;
    text = current_snapshot->text;
  } else {
    path = file_path();
    if (!read_file(path, text)) return {};
  }
  if (text.size() > max_file_size) {
    KLOG_WARNING("settings file % is larger than % bytes, not read", path, max_file_size);
    return {};
  }
  std::vector<std::pair<std::string, bool>> to_warn;  // key, known
  std::string result;
  bool object = false;
  {
    parsed_file& file = last_parsed();
    const std::lock_guard<std::mutex> hold(file.lock);
    if (!file.read || file.text != text) {
      file.read = true;
      file.text = std::move(text);
      file.value = kavrone::any();
      file.object = kavrone::json::inflate_buffer(file.value, file.text) && file.value.is_object();
      if (file.object) {
        for (const auto& [name, member] : file.value.members()) {
          const bool known = is_known(name);
          if (!known || !is_readable(member)) to_warn.emplace_back(name, known);
        }
      }
    }
    object = file.object;
    if (object) result = text_of(std::as_const(file.value)[std::string_view(key)]);
  }
  if (!object) {
    KLOG_WARNING("settings file % is not a JSON object, not read", path);
    return {};
  }
  for (const auto& [name, known] : to_warn) warn_once(path, name, known);
  return result;
}

}  // namespace

std::string file_path() {
  if (const char* explicit_path = std::getenv("OLVANE_SETTINGS_FILE"); explicit_path && *explicit_path) {
    return explicit_path;
  }
  std::string folder = kavrone::path::app_data().string();
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "olvane/settings.json";
}

std::string value(std::string_view name, std::string_view fallback) {
  const std::string env_name(name);
  if (const char* from_env = std::getenv(env_name.c_str()); from_env && *from_env) return from_env;
  std::string key;
  for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key.starts_with("olvane_")) key.erase(0, 7);
  std::string from_file = file_value(key);
  if (!from_file.empty()) return from_file;
  return std::string(fallback);
}

std::string default_admin_password() { return value("OLVANE_DEFAULT_ADMIN_PASSWORD", default_admin_password_default); }

std::uint64_t positive_number(std::string_view name, std::uint64_t fallback) {
  const std::string text = value(name, "");
  std::uint64_t number = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (status != std::errc() || end != text.data() + text.size() || number == 0) return fallback;
  return number;
}

std::size_t max_peer_subscriptions() {
  return static_cast<std::size_t>(positive_number("OLVANE_MAX_PEER_SUBSCRIPTIONS", max_peer_subscriptions_default));
}

namespace {

static_assert(max_document_size_default == ipp::server::default_max_document_size);
static_assert(max_spool_in_flight_default == ipp::server::default_max_spool_in_flight);

}  // namespace

std::uint64_t max_document_size() { return positive_number("OLVANE_MAX_DOCUMENT_SIZE", max_document_size_default); }

std::uint64_t max_spool_in_flight() { return positive_number("OLVANE_MAX_SPOOL_IN_FLIGHT", max_spool_in_flight_default); }

std::uint64_t max_request_bodies_in_memory() {
  return positive_number("OLVANE_MAX_REQUEST_BODIES_IN_MEMORY", max_request_bodies_in_memory_default);
}

std::uint64_t database_busy_ms() { return positive_number("OLVANE_DATABASE_BUSY_MS", database_busy_ms_default); }

void in_one_read(const std::function<void()>& look_up) { one_read(look_up); }

void apply_peer_limits() {
  one_read([] {
    kavrone::notification::set_max_peer_subscriptions(max_peer_subscriptions());
    // Static: no IPP server is made where none serves.
    ipp::server::set_max_document_size(max_document_size());
    ipp::server::set_max_spool_in_flight(max_spool_in_flight());
    kavrone::http::connection::set_max_buffered_bodies(max_request_bodies_in_memory());
  });
}

std::string site_key() { return value("OLVANE_SITE_KEY", ""); }

std::string api_key() { return value("OLVANE_API_KEY", api_key_default); }

const std::string& token_key() {
  static const std::string key = value("OLVANE_TOKEN_KEY", token_key_default);
  return key;
}

}  // namespace olvane::settings
