// Rendezvous: a client that wants one service (by the path of its service object) is answered
// once the rules let it see that service. A first rendezvous opens a sync session for the
// service's type on the client's behalf, tied to the client's connection by a disconnect
// event, and synchronises it until an event about the service arrives; the client keeps the
// session's newest token and resumes with it.
//
// Run-loop thread only: the steps, the close of a connection and the time-outs all run there.

#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "libolvane/object.h"
#include "libolvane/service.h"
#include "libolvane/user.h"
#include "markers.h"
#include "repeater/repeater.h"

namespace server {

namespace {

using kavrone::any;
using kavrone::error_t;

// The non-empty components of a path split at "/".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A component that is a decimal number as a whole; 0 for anything else.
std::uint64_t decimal_oid(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  return failure == std::errc() && end == text.data() + text.size() ? value : 0;
}

any token_form(std::string_view text) {
  any value;
  sync_token::from_string(text)->to_any(value);
  return value;
}

// A repeating run-loop timer that calls `fire` after `ms` (and every `ms` after, until the
// handle goes). The handle cancels it from a task of its own, so that a timer is never
// released while its callback runs.
kavrone::scoped_operation start_timer(std::uint64_t ms, std::function<void()> fire) {
  auto& loop = kavrone::runloop::shared();
  kavrone::runloop::event* timer = loop.create(ms);
  if (timer == nullptr) return {};
  loop.schedule(timer, ms, [fire = std::move(fire)](kavrone::runloop::event*) { fire(); });
  return kavrone::scoped_operation(
      [timer] { kavrone::runloop::shared().dispatch([timer] { kavrone::runloop::shared().cancel(timer); }); });
}

}  // namespace

// One rendezvous from its first step to its answer.
struct repeater::rendezvous_state {
  olvane::auth_token token;
  std::uint64_t service_oid = 0;
  rendezvous_callback reply;
  // The text the next step presents, and the reply carries.
  std::string newest;
  bool answered = false;
  // A step waits in the session's sync.
  bool in_session = false;
  kavrone::scoped_operation deadline;

  void answer(error_t status, const std::string& text, const olvane::service& s) {
    if (answered) return;
    answered = true;
    deadline.reset();
    reply(status, text, s);
  }
};

// --- rendezvous ---------------------------------------------------------------------------------

void repeater::rendezvous(const olvane::auth_token& token, const std::string& rtoken, const std::string& path,
                          rendezvous_callback cb) {
  KLOG_CAT(markers::rendezvous, "rendezvous, path=%, rtoken=%", path, rtoken);
  const std::vector<std::string_view> parts = components(path);
  if (parts.size() != 2) {
    KLOG_ERROR("component path (%) must be of size 2", path);
    cb(error_t::invalid_params, std::string(), olvane::service());
    return;
  }
  const std::uint64_t oid = parts[0] == "services" ? decimal_oid(parts[1]) : 0;
  if (oid == 0) {
    KLOG_ERROR("must be service path (%)", path);
    cb(error_t::invalid_params, std::string(), olvane::service());
    return;
  }
  // The caller's token is a credential: never in a log line.
  KLOG_CAT(markers::rendezvous, "token: %", "***");
  std::unique_ptr<olvane::service> found;
  olvane::object::find<olvane::service>(
      oid, [&found](const olvane::service& s) { found = std::make_unique<olvane::service>(s); });
  if (!found) {
    KLOG_ERROR("no service at path (%)", path);
    cb(error_t::invalid_params, std::string(), olvane::service());
    return;
  }
  if (!rtoken.empty()) {
    rendezvous_sync(token, rtoken, oid, std::move(cb));
    return;
  }

  // A first rendezvous. The connection is taken now, while the request is dispatched.
  const std::uint64_t key = disconnect_events_.create_disconnect_event();
  KLOG_CAT(markers::rendezvous, "created disconnect handler, key=%", key);
  const std::string type = found->type.to_string(true);
  const kavrone::location where = found->location();
  const auto alive = std::weak_ptr<int>(life_);
  // A first rendezvous that fails leaves no tie behind.
  const auto give_up = [this, key, cb](error_t status) {
    cb(status, std::string(), olvane::service());
    disconnect_events_.cancel_event(key);
  };
  maybe_login(token, [this, alive, token, key, oid, type, where, cb, give_up](
                         error_t status, const olvane::auth_token& login, const olvane::user&) {
    if (alive.expired()) return;
    if (status != error_t::ok) {
      KLOG_ERROR("maybe_login() failed (%)", status);
      give_up(status);
      return;
    }
    create_sync_token(login, {type}, kavrone::ip::address::v4_any(), where,
                      [this, alive, token, key, oid, cb, give_up](error_t created, const std::string& text) {
                        if (alive.expired()) return;
                        if (created != error_t::ok) {
                          KLOG_ERROR("create_sync_token() failed (%)", created);
                          give_up(created);
                          return;
                        }
                        const std::uint64_t id = sync_session::sync_id_of(text);
                        const std::shared_ptr<sync_session> session = sync_session::find_sync_session(id);
                        if (!session) {
                          KLOG_ERROR("sync session % is gone right after its creation", id);
                          give_up(error_t::internal_error);
                          return;
                        }
                        tie_rendezvous_session(*session, key, token.user);
                        rendezvous_sync(token, text, oid, cb);
                      });
  });
}

void repeater::tie_rendezvous_session(sync_session& session, std::uint64_t key, std::uint64_t owner) {
  const std::uint64_t id = session.id();
  // The session is the caller's, whichever user its login fell back to.
  rendezvous_owners_[id] = owner;
  KLOG_CAT(markers::rendezvous, "adding termination listener to session %, key=%", id, key);
  session.m_termination_listeners.push_back([this, alive = std::weak_ptr<int>(life_), key](std::uint64_t ended) {
    if (alive.expired()) return;
    rendezvous_owners_.erase(ended);
    disconnect_events_.cancel_event(key);
  });
  KLOG_CAT(markers::rendezvous, "adding disconnect listener event, key=%, session %", key, id);
  disconnect_events_.add_listener(key, [key, id] {
    KLOG_CAT(markers::repeater_disconnect, "disconnect listener invoked, key=%, session %", key, id);
    if (auto live = sync_session::find_sync_session(id)) live->handle_disconnect();
  });
}

void repeater::maybe_login(const olvane::auth_token& token, login_callback reply) {
  if (token.user != 0) {
    std::unique_ptr<olvane::user> found;
    olvane::object::find<olvane::user>(token.user,
                                       [&found](const olvane::user& u) { found = std::make_unique<olvane::user>(u); });
    if (found) {
      reply(error_t::ok, token, *found);
      return;
    }
  }
  // The guest of the caller's address. Logged in from a task of its own: the guest's token
  // stays the repeater's and never becomes the caller of the client's connection.
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  const kavrone::ip::address address = origin != nullptr ? origin->peer.address : kavrone::ip::address::v4_any();
  const kavrone::ip::address subnet = token.subnet;
  kavrone::runloop::shared().dispatch(
      [this, alive = std::weak_ptr<int>(life_), address, subnet, reply = std::move(reply)] {
        if (alive.expired()) return;
        daemon::maybe_login(std::string(), std::string(), std::string(), address, subnet, reply);
      });
}

void repeater::rendezvous_sync(const olvane::auth_token& token, const std::string& rtoken, std::uint64_t service_oid,
                               rendezvous_callback cb) {
  auto wait = std::make_shared<rendezvous_state>();
  wait->token = token;
  wait->service_oid = service_oid;
  wait->reply = std::move(cb);
  wait->newest = rtoken;
  std::weak_ptr<rendezvous_state> weak = wait;
  const std::uint64_t limit = rendezvous_wait();
  wait->deadline = start_timer(limit, [weak, limit] {
    const auto undecided = weak.lock();
    if (!undecided || undecided->answered) return;
    KLOG_WARNING("rendezvous with service oid=% undecided after % ms", undecided->service_oid, limit);
    // The step waiting in the session goes: the caller resumes with the newest token.
    if (undecided->in_session) {
      const auto session = sync_session::find_sync_session(sync_session::sync_id_of(undecided->newest));
      if (session && session->is_pending()) session->discard_pending_sync();
      undecided->in_session = false;
    }
    undecided->answer(error_t::timeout, undecided->newest, olvane::service());
  });
  rendezvous_step(wait);
}

void repeater::rendezvous_step(const std::shared_ptr<rendezvous_state>& wait) {
  if (wait->answered) return;
  KLOG_CAT(markers::rendezvous, "rendezvous sync with service oid=%, token=%", wait->service_oid,
           token_form(wait->newest));
  wait->in_session = true;
  sync(wait->token, wait->newest,
       [this, alive = std::weak_ptr<int>(life_), wait](error_t status, const std::string& text, const any& events) {
         wait->in_session = false;
         if (wait->answered || alive.expired()) return;
         KLOG_CAT(markers::rendezvous, "rendezvous sync reply, status=%, token=%, events=%", status, token_form(text),
                  events);
         if (status != error_t::ok) {
           KLOG_ERROR("sync() failed (%)", status);
           wait->answer(status, text, olvane::service());
           return;
         }
         wait->newest = text;
         if (events.is_array()) {
           for (const auto& event : events) {
             if (event["oid"].to_uint64() != wait->service_oid) continue;
             const any& action = event["action"];
             const std::int64_t kind = action.is_integer() ? action.to_int64() : 0;
             if (kind == 2) {
               wait->answer(error_t::permission_denied, text, olvane::service());
             } else {
               wait->answer(error_t::ok, text, olvane::service(wait->service_oid, event["value"]));
             }
             return;
           }
         }
         // Nothing about the service yet: the next step, with the newer token, from a task of
         // its own rather than inside the session's reply.
         kavrone::runloop::shared().dispatch([this, alive, wait] {
           if (!alive.expired()) rendezvous_step(wait);
         });
       });
}

// --- disconnect events --------------------------------------------------------------------------

repeater::disconnect_event_manager::disconnect_event_manager()
    : self_(std::make_shared<disconnect_event_manager*>(this)) {}

std::uint64_t repeater::disconnect_event_manager::create_disconnect_event() {
  const std::uint64_t key = next_key_++;
  KLOG_CAT(markers::repeater_disconnect, "creating disconnect event, key=%", key);
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  const auto connection = origin != nullptr ? origin->connection.lock() : nullptr;
  if (!connection || !connection->connected()) return key;
  std::weak_ptr<disconnect_event_manager*> weak = self_;
  opening_.insert(key);
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), connection->source_oid(), kavrone::connection::close_event,
      [weak, key](const any&) {
        if (auto self = weak.lock()) (*self)->handle_close(key);
        return false;
      },
      [weak, key](kavrone::scoped_operation handle) {
        const auto self = weak.lock();
        if (!self || (*self)->opening_.erase(key) == 0) return;
        (*self)->events_.emplace(key, std::move(handle));
      });
  return key;
}

void repeater::disconnect_event_manager::handle_close(std::uint64_t key) {
  KLOG_CAT(markers::repeater_disconnect, "handling disconnect event, key=%", key);
  opening_.erase(key);
  const auto first = listeners_.find(key);
  if (first != listeners_.end()) {
    KLOG_CAT(markers::repeater_disconnect, "found disconnect listener, key=%", key);
    // Out of the table before it runs: what it calls may cancel this very key.
    std::function<void()> listener = std::move(first->second);
    listeners_.erase(first);
    listener();
  }
  events_.erase(key);
}

bool repeater::disconnect_event_manager::add_listener(std::uint64_t key, std::function<void()> listener) {
  if (events_.count(key) == 0) return false;
  KLOG_CAT(markers::repeater_disconnect, "adding listener, key=%", key);
  listeners_.emplace(key, std::move(listener));
  return true;
}

void repeater::disconnect_event_manager::cancel_event(std::uint64_t key) {
  KLOG_CAT(markers::repeater_disconnect, "cancelling disconnect event, key=%", key);
  opening_.erase(key);
  listeners_.erase(key);
  events_.erase(key);
}

}  // namespace server
