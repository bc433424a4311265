#pragma once
// Answers data synchronisation requests ("/conductor/sync" with a data token) for the roles
// that serve them. A request is answered at once with every insert, update and removal in
// the token's scopes since the token's clock, in clock order, and a new token; when there
// is nothing to send it is held (a long poll) until a change in one of its scopes is
// written, until its hold time passes (answered then with its own token and no events, so
// that a client never waits for ever), or until the connection it came over closes
// (dropped unanswered).
//
//   server::data_sync_manager syncs;
//   syncs.setup_data_sync_subscription();     // once, when the role is ready
//   syncs.data_sync(token, [](kavrone::error_t code, const std::string& next, const kavrone::any& events) {...});
//
// Only the object tables of valid_scopes() ever reach query text: a token naming any other
// scope is refused as a bad token.
//
// Run-loop thread only: requests, change events and the response pass all run there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/scoped_operation.h"
#include "sync_token.h"

namespace server {

class data_sync_manager {
public:
  // (code, new token text, events array).
  using sync_reply = std::function<void(kavrone::error_t, const std::string&, const kavrone::any&)>;
  // (code, token text).
  using update_reply = std::function<void(kavrone::error_t, const std::string&)>;

  // Half the RPC request time-out, so that the client's request never times out first.
  static constexpr std::chrono::milliseconds default_hold_time{30000};

  explicit data_sync_manager(std::chrono::milliseconds hold_time = default_hold_time);
  ~data_sync_manager();
  data_sync_manager(const data_sync_manager&) = delete;
  data_sync_manager& operator=(const data_sync_manager&) = delete;

  // The ten object tables a data token may name: condition_template, configuration, host,
  // job, message, rule, service, subnet, tag, user. Made on first use, never freed.
  static const std::set<std::string>& valid_scopes();

  // Subscribes to the database's change events; once, when the role becomes ready.
  void setup_data_sync_subscription();

  // A sync request: the reply is called exactly once, at once or later, unless the
  // connection the request came over (the RPC origin of the current dispatch) closes
  // first. A request with no connection to watch is held until a change or its hold time.
  void data_sync(std::shared_ptr<data_sync_token> token, sync_reply reply);

  // Replies and returns true when there is something to send (or the token is refused);
  // false, without replying, when there is nothing newer than the token's clock.
  // `changed`, when given, limits the look to those of the token's scopes: a held request
  // found nothing in any scope, and only a scope written since can have something now.
  bool attempt_sync(const std::shared_ptr<data_sync_token>& token, const sync_reply& reply,
                    const std::set<std::string>* changed = nullptr);

  // Handler of "olvane_database_change_event": notes the scope and queues one response
  // pass for all changes of this turn.
  void handle_database_change_event(const kavrone::any& event);

  // Adds (add = true) or removes a scope: invalid_params for a name outside
  // valid_scopes(), already_exists / not_exist when the token names it already / not;
  // the reply gets the code and the token's text after the change. The clock stays.
  void update_sync_token(const std::shared_ptr<data_sync_token>& token, bool add, const std::string& scope,
                         const update_reply& reply);

  // Requests held now (tests, statistics).
  std::size_t pending_count() const noexcept { return m_pending_syncs.size(); }

private:
  struct pending_sync {
    std::shared_ptr<data_sync_token> token;
    sync_reply reply;
    kavrone::scoped_operation close_subscription;
    kavrone::scoped_operation hold_timer;
  };

  // Its scopes, or all valid scopes when it names none.
  static const std::set<std::string>& effective_scopes(const data_sync_token& token);
  void response_pass();
  // Answers a held request whose hold time has passed.
  void release(std::uint64_t id);

  // Keyed by arrival, so that a response pass answers the oldest first and one token held
  // twice keeps two entries.
  std::map<std::uint64_t, pending_sync> m_pending_syncs;
  std::set<std::string> m_updated_scopes;
  bool m_sync_response_dispatched = false;
  kavrone::scoped_operation m_database_change_subscription;

  std::chrono::milliseconds hold_time_;
  std::uint64_t next_id_ = 1;
  // Callbacks queued on the loop hold this weakly: one that runs after the manager is gone
  // does nothing.
  std::shared_ptr<data_sync_manager*> self_;
};

}  // namespace server
