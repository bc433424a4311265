#include "repeater/repeater.h"

#include <memory>
#include <string>
#include <utility>

#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "markers.h"

namespace server {

namespace {

using kavrone::any;
using kavrone::error_t;

// Writes to the provider's connection while it is open. One that has closed, its close not
// delivered yet, or gone fails the send with network error: the dispatch sender itself would
// drop the message without a word, and a request would wait for its time-out.
kavrone::rpc::message_sender provider_sender(std::weak_ptr<kavrone::connection> weak,
                                             kavrone::rpc::dispatch_sender sender) {
  return [weak = std::move(weak), sender = std::move(sender)](any& message,
                                                              const kavrone::rpc::send_completion& done) {
    const auto peer = weak.lock();
    if (!peer || !peer->connected() || !peer->socket().is_open()) {
      if (done) done(error_t::network_error);
      return;
    }
    sender(message, false);
    if (done) done(error_t::ok);
  };
}

}  // namespace

void repeater::register_tunnel_provider(const olvane::auth_token& token, const std::string& provider,
                                        done_callback cb) {
  // Taken now: the origin exists only while the request is being dispatched.
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  const auto peer = origin != nullptr ? origin->connection.lock() : nullptr;
  if (!peer || !peer->connected() || !origin->sender) {
    KLOG_ERROR("tunnel provider '%' arrived without a connection to forward on", provider);
    cb(error_t::network_error);
    return;
  }
  auto found = tunnel_providers_.find(provider);
  if (found != tunnel_providers_.end() && found->second.user != token.user) {
    KLOG_WARNING("tunnel provider '%' is another user's", provider);
    cb(error_t::permission_denied);
    return;
  }

  const std::uint64_t owner = peer->source_oid();
  const std::string connection_id = peer->id();
  const kavrone::rpc::message_sender send = provider_sender(peer, origin->sender);
  tunnel_provider& entry = tunnel_providers_[provider];
  entry.user = token.user;
  entry.notify = [send](const any& message) {
    kavrone::rpc::manager::shared().send_notification("/tunnel/notification", {message}, send);
  };
  entry.request = [send, connection_id](const any& message, value_callback reply) {
    kavrone::rpc::manager::shared().send_request(
        "/tunnel/request", {message}, connection_id,
        [reply = std::move(reply)](error_t code, const std::string&, const any& result) { reply(code, result); },
        [send](any& request, const kavrone::rpc::send_completion& done) {
          send(request, [done](error_t status) {
            if (status != error_t::ok) KLOG_ERROR("unable to send request");
            if (done) done(status);
          });
        });
  };
  if (entry.owner != owner || !entry.close_watch) {
    // The earlier connection's watch goes with its hold on the name: its close must not take the
    // name from the connection that holds it now.
    entry.owner = owner;
    entry.close_watch.reset();
    kavrone::notification::shared().subscribe(
        kavrone::notification::local_resource(), owner, kavrone::connection::close_event,
        [this, provider, owner](const any&) {
          tunnel_provider_closed(provider, owner);
          return false;
        },
        [this, provider, owner](kavrone::scoped_operation op) {
          auto held = tunnel_providers_.find(provider);
          if (held != tunnel_providers_.end() && held->second.owner == owner) held->second.close_watch = std::move(op);
        });
  }
  KLOG_CAT(markers::repeater, "tunnel provider '%' registered on connection % by user %", provider, owner,
           token.user);
  cb(error_t::ok);
}

void repeater::tunnel_provider_closed(const std::string& provider, std::uint64_t owner) {
  auto found = tunnel_providers_.find(provider);
  // Registered since on another connection: that one holds the name now.
  if (found == tunnel_providers_.end() || found->second.owner != owner) return;
  tunnel_providers_.erase(found);
  KLOG_CAT(markers::repeater, "tunnel provider '%' gone with connection %", provider, owner);
}

const repeater::tunnel_provider* repeater::registered_tunnel(const std::string& provider) const {
  const auto found = tunnel_providers_.find(provider);
  if (found != tunnel_providers_.end()) return &found->second;
  KLOG_WARNING("tunnel provider '%' not found", provider);
  return nullptr;
}

void repeater::unregister_tunnel_provider(const olvane::auth_token& token, const std::string& provider,
                                          done_callback cb) {
  const tunnel_provider* found = registered_tunnel(provider);
  if (found == nullptr) {
    cb(error_t::not_exist);
    return;
  }
  if (found->user != token.user) {
    KLOG_WARNING("tunnel provider '%' is another user's", provider);
    cb(error_t::permission_denied);
    return;
  }
  tunnel_providers_.erase(provider);
  KLOG_CAT(markers::repeater, "tunnel provider '%' unregistered", provider);
  cb(error_t::ok);
}

void repeater::tunnel_notification(const olvane::auth_token&, const std::string& provider, const any& message,
                                   done_callback cb) {
  const tunnel_provider* found = registered_tunnel(provider);
  if (found == nullptr) {
    cb(error_t::not_exist);
    return;
  }
  // The provider acknowledges nothing: the caller hears 0 once the message is on its way.
  const auto forward = found->notify;
  forward(message);
  cb(error_t::ok);
}

void repeater::tunnel_request(const olvane::auth_token&, const std::string& provider, const any& request,
                              value_callback cb) {
  const tunnel_provider* found = registered_tunnel(provider);
  if (found == nullptr) {
    cb(error_t::not_exist, any::object());
    return;
  }
  // A copy: a send that fails answers at once, and nothing may then depend on the entry.
  const auto forward = found->request;
  forward(request, std::move(cb));
}

}  // namespace server
