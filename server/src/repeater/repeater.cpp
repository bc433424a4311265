#include "repeater/repeater.h"

#include <string>
#include <utility>

#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/runloop.h"
#include "libolvane/object.h"
#include "libolvane/site_key.h"
#include "markers.h"
#include "wab/wab.h"

namespace server {

namespace {

using kavrone::error_t;
namespace http = kavrone::http;

[[maybe_unused]] const bool registered = [] {
  repeater::repeater_option();
  return true;
}();
repeater::factory repeater_factory;

}  // namespace

daemon::factory::maker_t repeater::factory::make() {
  return []() -> daemon& { return *new repeater(); };
}

daemon::option& repeater::repeater_option() {
  static option& o = *new option("--repeater", 0);
  return o;
}

// --- construction ---------------------------------------------------------------------------

repeater::repeater() : daemon(type_t::repeater, olvane::master_service_type()), random_(static_cast<std::uint64_t>(olvane::auth_token::now())) {
  if (construction_status() != error_t::ok) return;
  // Records of another table than their class are none of the repeater's business.
  olvane::object::deleted_object_handler = [](kavrone::any&) { return false; };
  // A master of the same group on this machine keeps the site key in this very folder.
  if (std::string key; olvane::site_key::read(data_folder, key) == error_t::ok && !key.empty())
    olvane::site_key::use(std::move(key));
  setup_bootstrap_bindings();
  check_dns();
  // The start does not wait for the listeners: the master is reached from here either way.
  setup_network([this](error_t status) {
    if (status != error_t::ok) KLOG_WARNING("setup_network() failed(%)", status);
    start();
  });
}

repeater::~repeater() { olvane::object::deleted_object_handler = nullptr; }

void repeater::setup_bootstrap_bindings() {
  KLOG_CAT(markers::repeater, "setting up bootstrap bindings...");
  // The HTTP server keeps its bindings for the process: one that outlives the repeater
  // answers 503.
  http::server::instance().bind(
      http::method_t::get, "/admin", "*",
      [this, alive = std::weak_ptr<int>(life_)](http::message& request, http::connection::reply_t reply) {
        if (alive.expired()) {
          http::message response(request, http::code_t{503});
          response.content_type.clear();
          response.add_header("Content-Length", 0);
          reply(response, true);
          return 0;
        }
        really_handle_html_request("/admin", request, reply);
        return 0;
      });
  ipp::resource::bind(static_cast<ipp::resource*>(this));
}

// --- application hooks ----------------------------------------------------------------------

void repeater::create_sync_token(const std::string&, sync_token_completion completion) {
  get([completion = std::move(completion)](olvane::conductor& c, const olvane::auth_token& t) {
    c.create_sync_token(t, {}, kavrone::ip::address::v4_any(), kavrone::location(),
                        [completion](error_t status, const std::string& text) {
                          // An empty text on a failure goes on too: the master refuses the
                          // synchronisation on it as a bad token, and the application logs in
                          // and asks again after its pause.
                          if (status != error_t::ok) KLOG_ERROR("create_sync_token() failed (%)", status);
                          completion(text);
                        });
  });
}

void repeater::request_credentials(const olvane::site&, credentials_completion) {}

void repeater::request_token(const olvane::site&, token_completion) {}

// --- readiness and bindings -----------------------------------------------------------------

void repeater::artifact_is_ready() {
  if (is_ready()) return;
  daemon::artifact_is_ready();
  KLOG_CAT(markers::repeater, "");
  // Clients waiting in a synchronisation are answered as the master's changes arrive.
  setup_data_sync_subscription();
  maybe_setup_mdns_reflectors();
}

void repeater::setup_complete_bindings() {
  daemon::setup_complete_bindings();
  KLOG_CAT(markers::repeater, "setting up complete bindings...");
  olvane::conductor::bind(static_cast<olvane::conductor*>(this), olvane::service::repeater_type(), conductor_port);
  bind_signed_token_login();
  olvane::beacon::configurator::bind(static_cast<olvane::beacon::configurator*>(this));
  setup_legacy_bindings();
}

void repeater::reflect_secure_resource(const kavrone::ip::endpoint& local, web::reflect_reply_t reply) {
  if (!dns_reflector_working_) {
    reply(error_t::not_configured, kavrone::uri());
    return;
  }
  daemon::reflect_secure_resource(local, std::move(reply));
}

// --- hosts and network ------------------------------------------------------------------------

void repeater::host_was_created(const olvane::host& h) {
  daemon::host_was_created(h);
  if (h == kavrone::machine::self()) maybe_setup_mdns_reflectors();
}

void repeater::host_was_updated(const olvane::host& previous, const olvane::host& current) {
  daemon::host_was_updated(previous, current);
  if (current == kavrone::machine::self()) maybe_setup_mdns_reflectors();
}

void repeater::setup_network(const olvane::host& host, reply_t reply) {
  daemon::setup_network(host, [host, reply = std::move(reply)](error_t status) {
    if (status != error_t::ok) {
      KLOG_ERROR("daemon::setup_network() failed (%)", status);
      reply(status);
      return;
    }
    KLOG_CAT(markers::repeater, "setting up wide area bonjour...");
    // Repeaters of several groups on one machine cannot all own the port: a group's runs none.
    if (group_option().is_set()) {
      reply(error_t::ok);
      return;
    }
    wab::manager::instance().setup_network(host, {wide_area_port}, true, reply);
  });
}

}  // namespace server
