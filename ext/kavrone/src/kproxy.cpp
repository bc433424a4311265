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
  if (proxy == m_proxy) return;
  m_proxy = proxy;
  // The user information of a URI is percent-encoded; the proxy wants the plain text.
  if (!proxy.user.empty()) set_credentials(uri::unescape(proxy.user), uri::unescape(proxy.password));
  KLOG_CAT(log::categories::proxy, "proxy set to %", m_proxy);  // the inserter hides the password
  announce_change();
}

void manager::clear() {
  if (m_proxy.scheme.empty()) return;
  m_proxy = uri();
  announce_change();
}

bool manager::bypass(const uri& destination) const noexcept {
  return destination.host == "localhost" || destination.host == "127.0.0.1";
}

ip::endpoint manager::proxy_endpoint() const noexcept {
  const ip::address host(m_proxy.host);
  if (m_proxy.port < 1 || m_proxy.port > 65535) return ip::endpoint(ip::address(), 0);
  return ip::endpoint(host, static_cast<std::uint16_t>(m_proxy.port));
}

std::unique_ptr<stream::filter> manager::create_filter(const ip::endpoint& destination) const {
  if (!is_socks()) return nullptr;
  return std::make_unique<socks5_proxy>(destination);
}

void manager::set_credentials(const std::string& user, const std::string& password) {
  m_credentials = buffer(user + ":" + password).to_base64();
}

void manager::credentials(std::string& user, std::string& password) const {
  const buffer decoded = buffer::from_base64(m_credentials);
  std::string text;
  if (decoded.size() > 0) text.assign(reinterpret_cast<const char*>(decoded.data()), decoded.size());
  const auto colon = text.find(':');
  if (colon == std::string::npos) return;
  user = text.substr(0, colon);
  password = text.substr(colon + 1);
}

void manager::set_auth_challenge_handler(auth_challenge_fn handler) { m_auth_challenge = std::move(handler); }

bool manager::auth_challenge() const { return m_auth_challenge ? m_auth_challenge() : false; }

void manager::announce_change() {
  notification::shared().publish(notification::local_resource(), 0, notification::oid_of(this), changed_event,
                                 any::null());
}

}  // namespace kavrone::proxy
