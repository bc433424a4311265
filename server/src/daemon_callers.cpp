// Who is calling: the login accepted on each RPC connection, for the handlers of methods that
// carry no token of their own (a role's "/ipp/" and "/directory/" methods). A connection is
// trusted for what its own login proved, never for what another hop says about its peer: a
// relay logs in with its client's token on a connection of its own.
//
// Run-loop thread only.

#include <utility>

#include "daemon.h"
#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "libolvane/object.h"
#include "markers.h"

namespace server {

using kavrone::error_t;

void daemon::remember_caller(const kavrone::rpc::manager::origin& from, const olvane::auth_token& token) {
  const std::shared_ptr<kavrone::connection> connection = from.connection.lock();
  // A connection that has closed has published its close already: an entry for it would stay.
  if (!connection || !connection->connected()) return;
  const std::uint64_t source = connection->source_oid();
  if (const auto found = callers_.find(source); found != callers_.end()) {
    found->second.token = token;
    KLOG_CAT(markers::daemon, "connection % now calls as %", source, token);
    return;
  }
  caller_entry& entry = callers_[source];
  entry.token = token;
  KLOG_CAT(markers::daemon, "connection % calls as %", source, token);
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), source, kavrone::connection::close_event,
      [this, source](const kavrone::any&) {
        const auto found = callers_.find(source);
        if (found == callers_.end()) return false;
        // Erasing releases the subscription that runs this handler: keep it to the end.
        const caller_entry gone = std::move(found->second);
        callers_.erase(found);
        KLOG_CAT(markers::daemon, "connection % closed, its caller forgotten", source);
        return false;
      },
      [this, source](kavrone::scoped_operation handle) {
        const auto found = callers_.find(source);
        if (found != callers_.end()) found->second.close_subscription = std::move(handle);
      });
}

std::optional<olvane::auth_token> daemon::caller(const kavrone::rpc::manager::origin& from) const {
  const std::shared_ptr<kavrone::connection> connection = from.connection.lock();
  if (!connection) return std::nullopt;
  const auto found = callers_.find(connection->source_oid());
  if (found == callers_.end() || found->second.token.is_expired()) return std::nullopt;
  return found->second.token;
}

error_t daemon::accept_login_token(std::string_view text, olvane::auth_token& accepted) {
  const error_t status = olvane::auth_token::accept(text, accepted);
  if (status != error_t::ok) {
    KLOG_WARNING("token login refused (%)", status);
    return status;
  }
  if (const auto* from = kavrone::rpc::manager::shared().current_origin()) remember_caller(*from, accepted);
  return error_t::ok;
}

void daemon::bind_token_login() {
  kavrone::rpc::manager::shared().bind_request(
      "*", "/conductor/login_token", 2, [this](const kavrone::any& params, kavrone::rpc::reply_function reply) {
        const kavrone::any& read = params;
        kavrone::any response;
        if (!read[0].is_string() || !read[1].is_object()) {
          response = kavrone::rpc::make_error(error_t::invalid_params);
          reply(response, false);
          return;
        }
        olvane::auth_token token;
        if (const error_t refused = accept_login_token(read[0].text(), token); refused != error_t::ok) {
          response = kavrone::rpc::make_error(refused);
          reply(response, false);
          return;
        }
        kavrone::any user = kavrone::any::object();
        olvane::object::find<olvane::user>(token.user, [&user](const olvane::user& u) { user = u.to_any(); });
        kavrone::any result = kavrone::any::array();
        result.push_back(token.to_string());
        result.push_back(std::move(user));
        response = kavrone::any::object();
        response["result"] = std::move(result);
        reply(response, false);
      });
}

void daemon::bind_whoami() {
  kavrone::rpc::manager::shared().bind_request(
      "*", "/daemon/whoami", 0, [this](const kavrone::any&, kavrone::rpc::reply_function reply) {
        kavrone::any response;
        const std::optional<olvane::auth_token> who = caller(kavrone::rpc::manager::shared().current_origin());
        if (!who) {
          response = kavrone::rpc::make_error(error_t::permission_denied);
          reply(response, false);
          return;
        }
        kavrone::any result = kavrone::any::array();
        result.push_back(who->user);
        result.push_back(who->administrator);
        response = kavrone::any::object();
        response["result"] = std::move(result);
        reply(response, false);
      });
}

}  // namespace server
