// Telemetry: once a day a ready role posts the helper's probe of its machine to the telemetry
// host, and remembers in telemetry.json when the next report is due, so that the rhythm
// survives restarts. Off unless OLVANE_TELEMETRY_HOST is set: then no timer is armed, no
// probe runs and no file is written.
//
// Everything here runs on the run-loop thread.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "daemon.h"
#include "helper/helper.h"
#include "kavrone/any.h"
#include "kavrone/connection.h"
#include "kavrone/fs.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "kavrone/uri.h"
#include "libolvane/settings.h"
#include "markers.h"

namespace server {

namespace {

using kavrone::error_t;

constexpr std::uint16_t telemetry_port = 4312;
constexpr const char* telemetry_path_name = "/message";
constexpr const char* telemetry_user = "corvask";
constexpr std::int64_t ticks_per_second = 10'000'000;  // 100-nanosecond units
constexpr std::int64_t ticks_per_minute = 60 * ticks_per_second;
constexpr std::int64_t ticks_per_day = 86'400 * ticks_per_second;
// The file is ours and small; more than this is not one.
constexpr std::size_t max_file_size = 4096;
// Each report writes a due time a day ahead: a later one (a clock set back) waits no longer.
constexpr std::int64_t max_delay_minutes = 24 * 60;

std::string telemetry_host() { return olvane::settings::value("OLVANE_TELEMETRY_HOST", ""); }

std::int64_t now_ticks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

// The file's text, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& file) {
  auto& fs = kavrone::fs::instance();
  auto stream = fs.open(kavrone::path(file), "rb");
  if (!stream) return std::nullopt;
  std::string text;
  bool too_long = false;
  fs.read_all(std::move(stream), [&](const std::uint8_t* bytes, std::size_t size) {
    if (text.size() + size > max_file_size) {
      too_long = true;
      return;
    }
    text.append(reinterpret_cast<const char*>(bytes), size);
  });
  if (too_long) return std::string();
  return text;
}

// Minutes until the due time of the file, rounded down; one minute without a file, or when it
// holds no integer "next" in the future.
std::uint64_t delay_minutes(const std::string& file) {
  const std::optional<std::string> text = read_file(file);
  if (!text) return 1;
  const kavrone::any document = kavrone::json::inflate(*text);
  std::int64_t next = 0;
  if (document.is_object() && document["next"].is_integer()) next = document["next"].to_int64();
  const std::int64_t now = now_ticks();
  // Seconds past the year 29,000 would overflow the ticks: such a time is far enough ahead.
  const std::int64_t due = next > std::numeric_limits<std::int64_t>::max() / ticks_per_second
                               ? std::numeric_limits<std::int64_t>::max()
                               : next * ticks_per_second;
  if (next <= 0 || now >= due) return 1;
  return static_cast<std::uint64_t>(std::min((due - now) / ticks_per_minute, max_delay_minutes));
}

// {"next": now + one day, in whole seconds}, replacing the file whole (0600).
void write_next_due(const std::string& file) {
  kavrone::any document = kavrone::any::object();
  document["next"] = (now_ticks() + ticks_per_day) / ticks_per_second;
  kavrone::fs::instance().write_private(kavrone::path(file), kavrone::json::deflate(document),
                                        kavrone::fs::publish_t::replace);
}

std::error_code bad_message() { return std::make_error_code(std::errc::bad_message); }

// Posts the payload; the promise settles with the answer, after the file is written.
void post(const kavrone::any& payload, const std::string& file, kavrone::promise<void> done) {
  const kavrone::uri target("https", telemetry_host(), telemetry_port, telemetry_path_name);
  auto request = std::make_shared<kavrone::http::message>(kavrone::http::method_t::post, target);
  request->tls_authority = true;
  request->content_type = "application/json";
  request->set_basic_authorization(telemetry_user, olvane::settings::value("OLVANE_TELEMETRY_PASSWORD", ""));
  const std::string body = kavrone::json::deflate(payload);
  request->write(body.data(), body.size());
  auto connection = std::dynamic_pointer_cast<kavrone::http::connection>(kavrone::connection::factory::build(target));
  if (!connection) {
    write_next_due(file);
    done.reject(bad_message());
    return;
  }
  KLOG_CAT(markers::daemon, "sending telemetry data to %", target.to_string());
  connection->send_request(request, [connection, file, done](error_t status,
                                                             std::shared_ptr<kavrone::http::message>& response) mutable {
    write_next_due(file);
    if (status == error_t::ok && response && response->status == kavrone::http::code_t::ok) {
      done.resolve();
    } else {
      done.reject(bad_message());
    }
    // Closed from the loop, not inside its own reply.
    kavrone::runloop::shared().dispatch([connection] { connection->close(); });
  });
}

}  // namespace

void daemon::schedule_telemetry() {
  if (telemetry_host().empty() || telemetry_path.empty()) return;
  const std::uint64_t minutes = delay_minutes(telemetry_path);
  kavrone::runloop::shared().schedule_oneshot_timer(minutes * 60'000, [this](kavrone::runloop::event*) {
    start_telemetry().then([this] { schedule_telemetry(); }, [this](std::error_code) { schedule_telemetry(); });
  });
}

kavrone::promise<void> daemon::start_telemetry() {
  kavrone::promise<void> done;
  // The probe prints one value; should it print more, only the first is posted, once.
  auto posted = std::make_shared<bool>(false);
  const std::string file = telemetry_path;
  helper::instance().launch(
      {"--probe"}, {}, nullptr,
      [posted, file, done](const kavrone::any& value) {
        if (*posted) return;
        *posted = true;
        post(value, file, done);
      },
      [posted, file, done](std::int32_t) mutable {
        if (*posted) return;
        // No probe, no report: the day counts as tried, so the next comes tomorrow.
        write_next_due(file);
        done.reject(bad_message());
      });
  return done;
}

}  // namespace server
