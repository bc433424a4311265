/*
 * Holds one process-wide proxy setting and the login used with it. Setting or clearing the proxy
 * changes the shared state first and then publishes a change event, so a listener that queries the
 * manager finds the new values. The login is stored apart from the URI, as plain text, and can be
 * replaced or cleared directly without an event.
 */
#include "kavrone/proxy.h"

#include <utility>

#include "kavrone/any.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/notification.h"

namespace kavrone::proxy {

manager& manager::instance() {
  // Never destroyed: sockets may consult it while the process exits.
  static manager* const instance = std::make_unique<manager>(construct_key{}).release();
  return *instance;
}

manager::~manager() = default;

void manager::set_proxy(const uri& proxy) {
  // Setting an equal proxy again publishes nothing and leaves the stored login alone.
  if (proxy == proxy_) return;
  proxy_ = proxy;
  // The user information of a URI is percent-encoded; the proxy wants the plain text.
  if (!proxy.user.empty()) set_credentials(uri::unescape(proxy.user), uri::unescape(proxy.password));
  KLOG_CAT(log::categories::proxy, "proxy set to %", proxy_);  // the inserter hides the password
  announce_change();
}

void manager::clear() {
  // An empty scheme stands for no proxy, so a second clear publishes nothing.
  if (proxy_.scheme.empty()) return;
  proxy_ = uri();
  announce_change();
}

bool manager::bypass(const uri& destination) const noexcept {
  return destination.host == "localhost" || destination.host == "127.0.0.1";
}

ip::endpoint manager::proxy_endpoint() const noexcept {
  const ip::address host(proxy_.host);
  // Checked before the narrowing cast, which would turn 65537 into port 1.
  if (proxy_.port < 1 || proxy_.port > 65535) return ip::endpoint(ip::address(), 0);
  return ip::endpoint(host, static_cast<std::uint16_t>(proxy_.port));
}

std::unique_ptr<stream::filter> manager::create_filter(const ip::endpoint& destination) const {
  if (!is_socks()) return nullptr;
  return std::make_unique<socks5_proxy>(destination);
}

void manager::set_credentials(const std::string& user, const std::string& password) {
  user_ = user;
  password_ = password;
  // A separate flag, so an empty user and password still count as set.
  has_credentials_ = true;
}

void manager::clear_credentials() noexcept {
  user_.clear();
  password_.clear();
  has_credentials_ = false;
}

void manager::credentials(std::string& user, std::string& password) const {
  // Without a login the caller's strings keep their contents.
  if (!has_credentials_) return;
  user = user_;
  password = password_;
}

void manager::set_auth_challenge_handler(auth_challenge_fn handler) { auth_challenge_ = std::move(handler); }

bool manager::auth_challenge() const { return auth_challenge_ ? auth_challenge_() : false; }

void manager::announce_change() {
  notification::shared().publish(notification::local_resource(), 0, notification::oid_of(this), changed_event,
                                 any::null());
}

}  // namespace kavrone::proxy
