// The daemon's side of the web application, the static hosts and the resource identifiers: it
// owns the archive reader, the hosts file and its watch, and binds their rows.

#include <utility>

#include "daemon.h"
#include "kavrone/http_server.h"
#include "kavrone/rpc.h"
#include "markers.h"

namespace server {

// Chooses where the web application's files come from. With the document root option unset or
// empty, the embedded archive is opened; otherwise the folder is handed over and web_archive stays
// as it was. Both callers here test web_app first, so whichever of request handling and binding
// setup runs first builds it.
void daemon::open_web_application() {
  const auto& root = document_root_option();
  std::string folder = root.is_set() ? root.string_at_index(0) : std::string();
  if (folder.empty()) {
    const auto bytes = web::embedded_archive();
    web_archive = kavrone::zip::create(bytes.data(), bytes.size());
  } else {
    KLOG_CAT(markers::webserver, "serving the web application from %", folder);
  }
  // The folder is moved away here, so the log line above has to come before it.
  web_app = std::make_shared<web::application>(web_archive, std::move(folder));
}

void daemon::really_handle_html_request(const std::string& base, kavrone::http::message& request,
                                        const kavrone::http::connection::reply_t& reply) {
  if (!web_app) open_web_application();
  web_app->handle(base, request, reply);
}

void daemon::setup_static_hosts() { static_hosts = web::read_hosts_file(hosts_path); }

void daemon::static_hosts_did_change() {
  if (hosts_watch) hosts_watch->did_change();
}

void daemon::set_mothership_address(kavrone::http::message& request, const kavrone::http::connection::reply_t& reply) {
  // The callback rereads static_hosts from the same hosts_path that the call is given. It captures
  // this, so the daemon must still exist when it runs.
  web::set_mothership_address(hosts_path, request, [this] { setup_static_hosts(); }, reply);
}

void daemon::reflect_secure_resource(const kavrone::ip::endpoint& local, web::reflect_reply_t reply) {
  web::reflect_secure_resource(local, reply);
}

void daemon::setup_web_bindings() {
  if (!web_app) open_web_application();
  // The binding is given web_app itself, which is why it must have been built just above.
  web::bind_application(web_app, false);
  auto& s = kavrone::http::server::instance();
  s.bind(kavrone::http::method_t::post, "/mothership", "*",
         [this](kavrone::http::message& request, kavrone::http::connection::reply_t reply) {
           set_mothership_address(request, reply);
           return 0;
         });
  kavrone::rpc::manager::shared().bind_request(
      "*", "/daemon/reflect_secure_resource", 0, [this](const kavrone::any&, kavrone::rpc::reply_function reply) {
        // The endpoint the client reached: the socket of the connection that carried the call
        // (a WebSocket), else the HTTP request's (the one-request bridge).
        kavrone::ip::endpoint local;
        auto& manager = kavrone::rpc::manager::shared();
        std::shared_ptr<kavrone::connection> carrier;
        // Locking gives null when the originating connection is already gone, and the lookup then
        // falls through to the active HTTP connection. With neither, local stays a default
        // endpoint and is passed on like that.
        if (const auto* origin = manager.current_origin()) carrier = origin->connection.lock();
        if (!carrier) carrier = kavrone::http::server::instance().active_connection();
        if (carrier) local = carrier->socket().name();
        reflect_secure_resource(local, [reply](kavrone::error_t code, const kavrone::uri& resource) {
          kavrone::any response = kavrone::any::object();
          // The result is filled in on failure too. The error joins it only for a code other than
          // ok, lifted out of the object make_error returns so that both are members of one
          // response.
          response["result"] = resource.to_string();
          if (code != kavrone::error_t::ok) response["error"] = kavrone::rpc::make_error(code)["error"];
          reply(response, false);
        });
      });
}

}  // namespace server
