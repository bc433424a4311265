// The synchronisation methods the repeater answers for its clients instead of relaying them.
// An administrator synchronises object tables from the repeater's copy of the database, as at
// the master (the data_sync_manager base); anyone else gets a sync session (sync_session.h)
// that feeds them the services the rules let them see, found again by its id in the
// process-wide session table on each later request.
//
// Tokens are plain JSON that any client may write, so a data token needs an administrator and
// a session answers only the user it belongs to.
//
// Run-loop thread only.

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/log.h"
#include "libolvane/await.h"
#include "libolvane/settings.h"
#include "libolvane/user.h"
#include "markers.h"
#include "repeater/repeater.h"

namespace server {

namespace {

using kavrone::any;
using kavrone::error_t;

// What a client that names no service types is fed, in this order.
const std::vector<std::string>& default_service_types() {
  static const auto* const types = new std::vector<std::string>{"_ipp._tcp.", "_http._tcp.", "_https._tcp.",
                                                                "_airplay._tcp.", "_googlecast._tcp."};
  return *types;
}

any token_form(const sync_token& token) {
  any value;
  token.to_any(value);
  return value;
}

}  // namespace

// --- settings -----------------------------------------------------------------------------------

std::uint64_t repeater::sync_user_wait() {
  return olvane::settings::positive_number("OLVANE_SYNC_USER_WAIT_MS", sync_user_wait_ms);
}

std::uint64_t repeater::sync_session_timeout() {
  return olvane::settings::positive_number("OLVANE_SYNC_SESSION_TIMEOUT_MS", sync_session::default_timeout_ms);
}

std::chrono::milliseconds repeater::sync_hold_time() {
  return std::chrono::milliseconds(olvane::settings::positive_number(
      "OLVANE_SYNC_HOLD_MS", static_cast<std::uint64_t>(sync_session::default_hold_time.count())));
}

std::uint64_t repeater::rendezvous_wait() {
  return olvane::settings::positive_number("OLVANE_RENDEZVOUS_WAIT_MS", rendezvous_wait_ms);
}

// --- sessions -----------------------------------------------------------------------------------

bool repeater::answers_to(const sync_session& session, const olvane::auth_token& token) const {
  const auto opened = rendezvous_owners_.find(session.id());
  const std::uint64_t owner = opened != rendezvous_owners_.end() ? opened->second : session.user();
  return owner == token.user;
}

void repeater::create_sync_session(const olvane::auth_token& token, const olvane::meta_service_set& types,
                                   const kavrone::location& location, const kavrone::ip::address& subnet,
                                   session_reply reply) {
  const std::uint64_t timeout = sync_session_timeout();
  const std::chrono::milliseconds hold = sync_hold_time();
  auto open = [types, location, subnet, timeout, hold](std::uint64_t user, const olvane::bit_vector& tags) {
    return std::make_shared<sync_session>(location, user, tags, subnet, types, timeout,
                                          sync_session::default_query_service(), hold);
  };
  if (token.user == 0) {
    auto session = open(0, olvane::bit_vector());
    reply(session->status(), session);
    return;
  }
  const std::uint64_t user = token.user;
  olvane::await_create<olvane::user>(
      user, sync_user_wait(),
      [open, reply](const olvane::user& u) {
        auto session = open(u.oid, u.tags);
        reply(session->status(), session);
      },
      [user, reply](error_t failure) {
        KLOG_ERROR("unable to find user oid=%", user);
        reply(failure, nullptr);
      });
}

// --- the conductor's methods --------------------------------------------------------------------

void repeater::create_sync_token(const olvane::auth_token& token, const std::vector<std::string>& names,
                                 const kavrone::ip::address&, const kavrone::location& location, text_callback cb) {
  if (token.administrator) {
    std::set<std::string> scopes;
    for (const auto& name : names) {
      if (valid_scopes().count(name) == 0) {
        KLOG_ERROR("invalid data scope % in scopes list", name);
        cb(error_t::invalid_params, sync_token::null_token()->to_string());
        return;
      }
      scopes.insert(name);
    }
    const data_sync_token created(std::move(scopes), 0);
    KLOG_CAT(markers::sync_tokens, "created sync token %", token_form(created));
    cb(error_t::ok, created.to_string());
    return;
  }

  any known = any::array();
  for (const auto& name : names.empty() ? default_service_types() : names) {
    const std::uint64_t id = olvane::meta_service_set::find_type_id(name);
    if (id != 0 && olvane::meta_service_set::contains(id)) {
      known.push_back(name);
    } else {
      KLOG_ERROR("% is not a valid service type name", name);
    }
  }
  // The subnet is the one the repeater computed at the caller's login, never the address the
  // caller states here.
  create_sync_session(token, olvane::meta_service_set(known), location, token.subnet,
                      [cb](error_t status, const std::shared_ptr<sync_session>& session) {
                        if (status != error_t::ok || !session) {
                          cb(status != error_t::ok ? status : error_t::internal_error,
                             sync_token::null_token()->to_string());
                          return;
                        }
                        if (!sync_session::add_sync_session(session)) {
                          cb(error_t::internal_error, sync_token::null_token()->to_string());
                          return;
                        }
                        session->create_sync_token(cb);
                      });
}

void repeater::sync(const olvane::auth_token& token, const std::string& text, sync_callback cb) {
  const std::shared_ptr<sync_token> parsed = sync_token::from_string(text);
  if (parsed->type == sync_token::data_type) {
    // A data token reads every row of its tables, users and the configuration among them.
    if (!token.administrator) {
      KLOG_ERROR("data sync refused: user % is no administrator", token.user);
      cb(error_t::permission_denied, text, any());
      return;
    }
    data_sync(std::static_pointer_cast<data_sync_token>(parsed), std::move(cb));
    return;
  }
  if (parsed->type == sync_token::service_type) {
    auto service_token = std::static_pointer_cast<service_sync_token>(parsed);
    std::shared_ptr<sync_session> session;
    if (service_token->oid_of_origin == oid()) session = sync_session::find_sync_session(service_token->sync_id);
    if (!session) {
      // Another repeater's, or a session that has ended: the client starts over.
      cb(error_t::expired, text, any::array());
      return;
    }
    if (!answers_to(*session, token)) {
      KLOG_ERROR("sync session % is not user %'s", service_token->sync_id, token.user);
      cb(error_t::permission_denied, text, any());
      return;
    }
    KLOG_CAT(markers::sync_session, "found sync session for id %", service_token->sync_id);
    session->sync(service_token, std::move(cb));
    return;
  }
  KLOG_ERROR("invalid sync token type %", static_cast<int>(parsed->type));
  cb(error_t::bad_token, sync_token::null_token()->to_string(), any());
}

void repeater::update_sync_token(const olvane::auth_token& token, const std::string& text, const bool& add,
                                 const std::string& name, const kavrone::ip::address&,
                                 const kavrone::location& location, text_callback cb) {
  const std::shared_ptr<sync_token> parsed = sync_token::inflate(text);
  if (!parsed || parsed->type == sync_token::null_type) {
    KLOG_ERROR("invalid sync token");
    cb(error_t::bad_token, text);
    return;
  }
  if (parsed->type == sync_token::data_type) {
    if (!token.administrator) {
      KLOG_ERROR("data sync token update refused: user % is no administrator", token.user);
      cb(error_t::permission_denied, text);
      return;
    }
    data_sync_manager::update_sync_token(std::static_pointer_cast<data_sync_token>(parsed), add, name, cb);
    return;
  }
  auto service_token = std::dynamic_pointer_cast<service_sync_token>(parsed);
  if (!service_token) {
    KLOG_ERROR("token downcast to service_sync_token failed");
    cb(error_t::bad_token, text);
    return;
  }
  if (service_token->oid_of_origin == oid()) {
    if (auto session = sync_session::find_sync_session(service_token->sync_id)) {
      if (!answers_to(*session, token)) {
        KLOG_ERROR("sync session % is not user %'s", service_token->sync_id, token.user);
        cb(error_t::permission_denied, text);
        return;
      }
      KLOG_CAT(markers::sync_session, "found sync session for id %", service_token->sync_id);
      session->update_sync_token(service_token, add, name, cb);
      return;
    }
  }
  // Recovery: a new session of the caller's takes over what the client holds. Its subnet is
  // the caller's, as at creation, not whatever address the request states.
  create_sync_session(token, service_token->service_types, location, token.subnet,
                      [cb, service_token, text](error_t status, const std::shared_ptr<sync_session>& session) {
                        if (status != error_t::ok || !session) {
                          cb(status != error_t::ok ? status : error_t::internal_error, text);
                          return;
                        }
                        if (!sync_session::add_sync_session(session)) {
                          cb(error_t::internal_error, text);
                          return;
                        }
                        session->adopt_sync_token(service_token, cb);
                      });
}

// --- the repeater's own synchronisation ---------------------------------------------------------

void repeater::sync_did_finish(std::uint32_t count) {
  daemon::sync_did_finish(count);
  KLOG_CAT(markers::repeater, "count is %", count);
  if (count != 1) return;
  setup_service(olvane::service::legacy_type(), [](error_t status) {
    if (status != error_t::ok) KLOG_WARNING("status == status_t::ok");
  });
  setup_service(olvane::service::repeater_type(), [](error_t status) {
    if (status != error_t::ok) KLOG_ERROR("unable to setup service (%)", status);
  });
}

}  // namespace server
