// The master's public presence: its WAN address and default location, asked of two outside
// services, and the public DNS name that points at it and its repeaters.
//
// Every outside service is off until its setting names it, and only https is spoken to them,
// with the server checked against the certificate authorities: the answers steer what the
// site publishes, and the zone key must reach no one else. A failed look-up is never taken
// for an answer. Run-loop thread only.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "../markers.h"
#include "kavrone/any.h"
#include "kavrone/connection.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/configuration.h"
#include "libolvane/service.h"
#include "libolvane/settings.h"
#include "master.h"

namespace server {

using kavrone::error_t;

namespace {

constexpr std::string_view wan_address_setting = "OLVANE_WAN_ADDRESS_SERVICE";
constexpr std::string_view location_setting = "OLVANE_LOCATION_SERVICE";

using answer_t = std::function<void(error_t, const kavrone::any&)>;

// GET on the service that `setting` names, `path` appended to its path, with `query`; the
// JSON object it answers, or the failure after an ERROR line that names the service
// (not_configured, silently, when the setting is empty).
void ask_service(std::string_view what, std::string_view setting, std::string_view path, std::string_view query,
                 std::string_view user_agent, answer_t reply) {
  const std::string base = olvane::settings::value(setting, "");
  if (base.empty()) {
    reply(error_t::not_configured, kavrone::any());
    return;
  }
  kavrone::uri target(base);
  if (target.scheme != "https" || target.host.empty()) {
    KLOG_ERROR("% is no https URL: the % is not looked up", setting, what);
    reply(error_t::not_configured, kavrone::any());
    return;
  }
  std::string joined = target.path;
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined += path;
  target.path = joined.empty() ? "/" : joined;
  target.query = std::string(query);
  target.parameters.clear();

  KLOG_CAT(markers::daemon, "discovering %...", what);
  auto connection = std::dynamic_pointer_cast<kavrone::http::connection>(kavrone::connection::factory::build(target));
  if (!connection) {
    KLOG_ERROR("% look-up at % failed: no connection", what, target);
    reply(error_t::network_error, kavrone::any());
    return;
  }
  auto request = std::make_shared<kavrone::http::message>(kavrone::http::method_t::get, target);
  request->tls_authority = true;
  if (!user_agent.empty()) request->add_header("User-Agent", std::string(user_agent));
  connection->send_request(request, [connection, what = std::string(what), target, reply = std::move(reply)](
                                        error_t status, std::shared_ptr<kavrone::http::message>& response) {
    error_t outcome = error_t::ok;
    kavrone::any answer;
    if (status != error_t::ok) {
      KLOG_ERROR("% look-up at % failed: %", what, target, status);
      outcome = status;
    } else if (!response) {
      KLOG_ERROR("% look-up at % failed: no response", what, target);
      outcome = error_t::network_error;
    } else if (response->status != kavrone::http::code_t::ok) {
      // An answer that is no success says nothing about the address either.
      KLOG_ERROR("% look-up at % failed: HTTP status %", what, target, static_cast<std::int32_t>(response->status));
      outcome = error_t::network_error;
    } else {
      answer = kavrone::json::inflate(
          std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
      if (!answer.is_object()) {
        KLOG_ERROR("response is not JSON object");
        outcome = error_t::parse_error;
        answer = kavrone::any();
      }
    }
    connection->close();
    reply(outcome, answer);
  });
}

// A member as text: a string as it is, another value in its JSON text form, "" when missing.
std::string member_text(const kavrone::any& object, std::string_view key) {
  const kavrone::any& member = object[key];
  if (member.is_string()) return std::string(member.text());
  if (member.is_array() || member.is_object()) return kavrone::json::deflate(member);
  return member.to_string();
}

// The decimal number at the start of `text` as atof reads it in the "C" locale, whatever the
// process's locale: leading blanks skipped, reading stops where the number does, 0 when none.
double leading_number(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  if (at < text.size() && text[at] == '+') ++at;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  (void)end;
  // Degrees are finite: "nan" or "inf" place nothing.
  return ec == std::errc() && std::isfinite(value) ? value : 0.0;
}

bool located(const kavrone::location& l) { return l.latitude != 0.0 || l.longitude != 0.0 || l.altitude != 0.0; }

// Any of the 16 address bytes set.
bool present(const kavrone::ip::address& a) {
  return std::any_of(a.bytes().begin(), a.bytes().end(), [](std::uint8_t b) { return b != 0; });
}

std::string joined(const std::vector<kavrone::ip::address>& addresses) {
  std::string text;
  for (const auto& a : addresses) {
    if (!text.empty()) text += ',';
    text += a.to_string();
  }
  return text;
}

// The public name of the configuration as stored now; empty without a site URL.
dns::dname public_name(bool* advertise = nullptr) {
  dns::dname name;
  olvane::configuration::instance([&](const olvane::configuration& c) {
    if (!c.site_url.host.empty()) name = dns::dname(c.site_url.host);
    if (advertise != nullptr) *advertise = c.advertise_wan_address;
  });
  return name;
}

}  // namespace

// --- look-ups ------------------------------------------------------------------------------

void master::get_wan_address(wan_address_reply reply) {
  ask_service("wan address", wan_address_setting, "", "format=json", "",
              [reply = std::move(reply)](error_t status, const kavrone::any& answer) {
                kavrone::ip::address found = kavrone::ip::address::v4_any();
                if (status == error_t::ok) {
                  const std::string text = member_text(answer, "ip");
                  const kavrone::ip::address given(text);
                  if (text.empty()) {
                    KLOG_ERROR("bad JSON string");
                  } else if (given.is_v4()) {
                    found = given;
                    KLOG_CAT(markers::daemon, "wan address is %", found.to_string());
                  } else {
                    // Only an IPv4 address goes into the A records.
                    KLOG_CAT(markers::daemon, "wan address % is no IPv4 address: not used", text);
                  }
                }
                reply(found);
              });
}

const kavrone::location& master::fallback_location() {
  // Greenwich: a place, where 0,0 would be none.
  static const kavrone::location fallback = [] {
    kavrone::location l;
    l.latitude = 51.4779;
    l.longitude = -0.0015;
    return l;
  }();
  return fallback;
}

void master::discover_default_location(location_reply reply) {
  ask_service("location", location_setting, "/json", "", "curl/7.54.0",
              [reply = std::move(reply)](error_t status, const kavrone::any& answer) {
                if (status != error_t::ok) {
                  reply(status, fallback_location());
                  return;
                }
                const std::string text = member_text(answer, "loc");
                const std::size_t comma = text.find(',');
                if (text.empty() || comma == std::string::npos) {
                  KLOG_ERROR("bad JSON string");
                  reply(error_t::parse_error, fallback_location());
                  return;
                }
                kavrone::location found;
                found.latitude = leading_number(std::string_view(text).substr(0, comma));
                found.longitude = leading_number(std::string_view(text).substr(comma + 1));
                KLOG_CAT(markers::daemon, "latitude = %, longitude = %", found.latitude, found.longitude);
                reply(error_t::ok, found);
              });
}

void master::look_up_default_location() {
  discover_default_location([this](error_t status, const kavrone::location& found) {
    if (status != error_t::ok) return;
    kavrone::machine::self().set_location(found);
    // The configuration as it is now: whatever was written while the look-up ran stays.
    olvane::configuration::instance([&](const olvane::configuration& stored) {
      if (located(stored.default_location)) return;
      olvane::configuration c = stored;
      c.default_location = found;
      c.changed = true;
      bool saved = false;
      save_object(c, true).then([&saved](kavrone::any&&) { saved = true; }, [](std::error_code) {});
      if (!saved) KLOG_ERROR("unable to update configuration object");
    });
  });
}

// --- public DNS ----------------------------------------------------------------------------

std::vector<kavrone::ip::address> master::public_addresses(const kavrone::ip::address& wan, bool advertise) {
  std::vector<kavrone::ip::address> addresses;
  if (advertise && present(wan)) addresses.push_back(wan);
  olvane::service::select_by_type(olvane::service::repeater_type(), [&addresses](const olvane::service& s) {
    for (const auto& a : s.addresses)
      if (a.is_v4() && !a.is_loopback_v4()) addresses.push_back(a);
  });
  return addresses;
}

void master::update_public_dns(public_dns_completion completion) {
  request_public_dns(public_dns_run::update, std::move(completion));
}

void master::clear_public_dns() { request_public_dns(public_dns_run::clear, nullptr); }

void master::request_public_dns(public_dns_run run, public_dns_completion completion) {
  if (completion) m_public_dns_waiting.push_back(std::move(completion));
  // Overlapping runs could finish in any order and let an older list win.
  if (m_public_dns_running) {
    m_public_dns_next = run;
    return;
  }
  start_public_dns(run);
}

void master::start_public_dns(public_dns_run run) {
  m_public_dns_running = true;
  auto done = [this, covered = std::exchange(m_public_dns_waiting, {})] {
    m_public_dns_running = false;
    for (const auto& completion : covered) completion(error_t::ok);
    const public_dns_run next = std::exchange(m_public_dns_next, public_dns_run::none);
    if (next != public_dns_run::none) start_public_dns(next);
  };
  if (run == public_dns_run::clear) {
    withdraw_public_addresses(std::move(done));
  } else {
    publish_public_addresses(std::move(done));
  }
}

void master::publish_public_addresses(std::function<void()> done) {
  bool advertise = false;
  const dns::dname name = public_name(&advertise);
  if (name.empty()) {
    KLOG_CAT(markers::master, "no site URL: public DNS not updated");
    done();
    return;
  }
  if (!pdns::configured()) {
    KLOG_CAT(markers::master, "public DNS is off: % not updated", name.to_string(true));
    done();
    return;
  }
  advertise = advertise || advertise_wan_address_option().is_set();
  get_wan_address([this, name, advertise, done = std::move(done)](const kavrone::ip::address& wan) {
    const std::vector<kavrone::ip::address> addresses = public_addresses(wan, advertise);
    const std::string text = name.to_string(true);
    if (addresses.empty() && advertise && !present(wan)) {
      // Withdrawing the name would take the site's own address with the repeaters'.
      KLOG_CAT(markers::master, "not updating %: there are no active addresses", text);
      done();
      return;
    }
    if (addresses.empty()) {
      KLOG_CAT(markers::master, "unsetting addresses on %", text);
    } else {
      KLOG_CAT(markers::master, "setting % to %...", text, joined(addresses));
    }
    m_pdns.update_all_servers(name, addresses, [done](error_t status) {
      if (status != error_t::ok) {
        KLOG_ERROR("unable to update corvask dns");
      } else {
        KLOG_CAT(markers::master, "addresses set successfully");
      }
      done();
    });
  });
}

void master::withdraw_public_addresses(std::function<void()> done) {
  const dns::dname name = public_name();
  if (name.empty() || !pdns::configured()) {
    done();
    return;
  }
  KLOG_CAT(markers::master, "unsetting addresses on %", name.to_string(true));
  m_pdns.update_all_servers(name, {}, [done](error_t status) {
    if (status != error_t::ok) {
      KLOG_ERROR("unable to update corvask dns");
    } else {
      KLOG_CAT(markers::master, "addresses unset successfully");
    }
    done();
  });
}

void master::follow_repeater(const olvane::service* previous, const olvane::service& current) {
  if (current.type != olvane::service::repeater_type()) return;
  if (previous != nullptr && previous->addresses == current.addresses && !advertise_wan_address_option().is_set())
    return;
  // After the change has been handled in full; the run reads the rows as they are then.
  kavrone::runloop::shared().dispatch([this] { update_public_dns(nullptr); });
}

}  // namespace server
