#pragma once
// One repeater client's view of the services the rules let it see, fed to the client by
// service synchronisation. The session registers a standing query with the query service
// (the rule engine) for the client's types, location, user, tags and address; the engine
// reports services entering and leaving the answer, and the client's "/conductor/sync" long
// polls receive them as insert (action 0) and remove (action 2) events with a new token.
//
//   auto session = std::make_shared<server::sync_session>(where, user, tags, client, types);
//   if (session->status() != kavrone::error_t::ok) return reply(session->status(), "");
//   server::sync_session::add_sync_session(session);
//   session->m_termination_listeners.push_back([](std::uint64_t id) { ... });
//   session->create_sync_token(reply);                       // session clock 0
//   ...
//   if (auto s = server::sync_session::find_sync_session(token->sync_id)) s->sync(token, reply);
//
// The process-wide session map holds the owning reference of every live session; a session
// leaves it when it terminates (time-out, an illegal event, an internal inconsistency).
//
// Every sync gets exactly one answer: a reply with changes, its own token and no events once
// it has been held for the hold time (or when update_sync_token cancels it), or -32000
// (expired) with its token text and [] when the session drops it (terminating, a token that
// does not fit, a disconnect, termination). A reply with nothing staged names the set the
// client holds.
//
// Run-loop thread only: RPC handlers, query callbacks, timers and disconnects all arrive
// there. Handlers may nest (the query service may call back inside add_query and
// modify_query_service_set; a reply callback may call into the session again).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/machine.h"
#include "kavrone/runloop.h"
#include "libolvane/bit_vector.h"
#include "libolvane/meta_service_set.h"
#include "libolvane/query_service.h"
#include "sync_token.h"

namespace server {

class sync_session : public std::enable_shared_from_this<sync_session> {
public:
  // (status, token text, events: an array of sync events, or null when there are none).
  using sync_reply = std::function<void(kavrone::error_t, const std::string&, const kavrone::any&)>;
  // (status, token text).
  using token_reply = std::function<void(kavrone::error_t, const std::string&)>;
  // Called with the session id when the session ends.
  using termination_listener = std::function<void(std::uint64_t)>;
  using result_set_t = service_sync_token::result_set_t;
  using arrival_list = olvane::abstract_query_service::result_list;

  // Service changes as two ascending sets of oids.
  struct sync_delta {
    std::set<std::uint64_t> added;
    std::set<std::uint64_t> removed;

    bool empty() const noexcept { return added.empty() && removed.empty(); }
    // "added: { label, label }, removed: { label }", labels as meta_service_set::type_label.
    std::string to_string() const;
  };

  // Flags of the state vector.
  static constexpr std::uint8_t connected_bit = 1;
  static constexpr std::uint8_t pending_bit = 2;
  static constexpr std::uint8_t lingering_bit = 4;
  static constexpr std::uint8_t arriving_bit = 8;
  // The nine legal states.
  static constexpr std::uint8_t detached = 0;
  static constexpr std::uint8_t waiting = 1;
  static constexpr std::uint8_t pending_sync = 3;
  static constexpr std::uint8_t detached_lingering = 4;
  static constexpr std::uint8_t waiting_lingering = 5;
  static constexpr std::uint8_t detached_arriving = 8;
  static constexpr std::uint8_t waiting_arriving = 9;
  static constexpr std::uint8_t detached_lingering_arriving = 12;
  static constexpr std::uint8_t waiting_lingering_arriving = 13;

  // How long a client may stay away after a reply or a disconnect (a timeout of 0 means this).
  static constexpr std::uint64_t default_timeout_ms = 15000;
  // How long a sync is held before it is answered with no events: half a client's RPC
  // time-out, so that its request never times out first.
  static constexpr std::chrono::milliseconds default_hold_time{30000};

  // Who issues the tokens: whether this program runs as a repeater, and the oid that tokens
  // name as their origin (the repeater's own role-service record).
  struct issuer {
    bool repeater = false;
    std::uint64_t oid = 0;
  };
  using issuer_source = std::function<issuer()>;
  // Replaces where sessions learn their issuer; an empty function restores the default, which
  // reads the running olvane::application. For tests and the fuzz target.
  static void set_issuer_source(issuer_source source);

  // The rule engine, the query service of a real session.
  static olvane::abstract_query_service& default_query_service();

  // Constructs a session for a client: user 0 and empty tags when it has none; a timeout of
  // 0 is default_timeout_ms. Afterwards status() is ok, or internal_error when the session
  // could not be set up (then it has no query and must be dropped, never registered). A
  // session set up is "waiting" or, when the query answered at once, "waiting_arriving".
  sync_session(const kavrone::location& location, std::uint64_t user, const olvane::bit_vector& user_tags,
               const kavrone::ip::address& address, const olvane::meta_service_set& service_types,
               std::uint64_t timeout_ms = 0);
  // The same on a query service of the caller's (a fake engine) and with a hold time of its own.
  sync_session(const kavrone::location& location, std::uint64_t user, const olvane::bit_vector& user_tags,
               const kavrone::ip::address& address, const olvane::meta_service_set& service_types,
               std::uint64_t timeout_ms, olvane::abstract_query_service& queries,
               std::chrono::milliseconds hold_time = default_hold_time);
  // Ends the timers, so that none calls into a freed session; neither ends the query nor
  // calls listeners (terminate does both).
  ~sync_session();
  sync_session(const sync_session&) = delete;
  sync_session& operator=(const sync_session&) = delete;

  // --- the process-wide session map ------------------------------------------------------

  // Inserts under its id; false (logged) when the id is taken, the earlier entry staying.
  static bool add_sync_session(const std::shared_ptr<sync_session>& session);
  static std::shared_ptr<sync_session> find_sync_session(std::uint64_t id);
  // Removes and returns the entry; null when the id is absent.
  static std::shared_ptr<sync_session> remove_sync_session(std::uint64_t id);
  static std::size_t session_count();
  // The sync_id of a service token's text; 0 for any other text.
  static std::uint64_t sync_id_of(std::string_view text);

  // --- token operations: each replies exactly once, before it returns, and none ends the
  // session ------------------------------------------------------------------------------

  // (ok, a token of session clock 0 with an empty result set) in waiting or
  // waiting_arriving; else (internal_error, "").
  void create_sync_token(const token_reply& reply);
  // Takes over the result set of a client's token from an earlier session, so that the
  // first reply carries only the difference: (ok, this session's token with that result
  // set), or (internal_error, the token's text) when the session has moved on or holds a
  // sync. Once the query has answered, the session is arriving when the client holds
  // anything the answer lacks, or lacks anything it has.
  void adopt_sync_token(const std::shared_ptr<service_sync_token>& token, const token_reply& reply);
  // Adds (add) or removes one service type: a held sync is first answered (ok, its token,
  // no events); a name that is no known type gives invalid_params. The reply carries the
  // session's newest token.
  void update_sync_token(const std::shared_ptr<service_sync_token>& token, bool add, const std::string& type_name,
                         const token_reply& reply);

  // --- events ----------------------------------------------------------------------------

  // The client's sync: with the newest token (session clock = current) it acknowledges the
  // last reply; with the token before it (stale) it asks for that reply again. The reply is
  // called at once, when changes arrive, after the hold time, or with -32000 when dropped.
  void sync(const std::shared_ptr<service_sync_token>& token, sync_reply reply);
  // Services entering (added) or leaving the query's answer.
  void handle_arrivals(const arrival_list& services, bool added);
  // The client's connection went away.
  void handle_disconnect();
  // The session timeout expired (the timer calls this).
  void handle_timeout();
  // Ends the session: the query, the timers, a held sync (answered -32000), the listeners
  // (each once, with the id), then the map entry, which may free the session. A second call
  // only warns.
  void terminate(kavrone::error_t status);
  // The end session event: terminate(ok).
  void terminate();
  // Answers the held sync with (status, token, no events).
  void cancel_pending_sync(kavrone::error_t status, const std::shared_ptr<service_sync_token>& token);
  // Forgets the held sync unanswered (internal; the session's own drops answer -32000).
  void discard_pending_sync();

  // --- reading -----------------------------------------------------------------------------

  std::uint64_t id() const noexcept { return m_id; }
  // The client's user (0: none): only that user's tokens may drive the session.
  std::uint64_t user() const noexcept { return m_user; }
  kavrone::error_t status() const noexcept { return m_status; }
  const std::string& name() const noexcept { return m_name; }
  std::uint64_t query_id() const noexcept { return m_query_id; }
  const olvane::meta_service_set& service_types() const noexcept { return m_service_types; }
  // The set the client holds at the acknowledged clock.
  const result_set_t& current_result_set() const noexcept { return *m_current_result_set; }
  const sync_delta& arrivals() const noexcept { return *m_arrivals; }
  const sync_delta& departures() const noexcept { return *m_departures; }
  bool is_terminating() const noexcept { return m_terminating; }

  std::uint8_t current_state_vector() const noexcept { return m_state; }
  bool is_connected() const noexcept { return (m_state & connected_bit) != 0; }
  bool is_pending() const noexcept { return (m_state & pending_bit) != 0; }
  bool is_lingering() const noexcept { return (m_state & lingering_bit) != 0; }
  bool is_arriving() const noexcept { return (m_state & arriving_bit) != 0; }
  bool is_timeout_timer_active() const noexcept { return m_timeout_timer_active; }
  std::uint64_t next_session_clock() const noexcept { return m_next_session_clock; }
  std::uint64_t current_session_clock() const noexcept { return m_current_session_clock; }
  std::uint64_t acknowledged_session_clock() const noexcept { return m_acknowledged_session_clock; }
  bool is_departures_empty() const noexcept { return m_departures->empty(); }
  bool is_arrivals_empty() const noexcept { return m_arrivals->empty(); }
  static bool is_illegal_state(std::uint8_t state) noexcept;

  // Checks the nine invariants in order; the first that fails is logged at ERROR as its text.
  bool is_current_state_vector_valid() const;
  // The state's name, or "illegal state vector { connected=..., ... }".
  static void state_to_stream(std::ostream& out, std::uint8_t state);
  static std::string state_to_string(std::uint8_t state);
  // Diagnostic text of the whole session.
  std::string to_string(const std::string& label) const;
  // Logs the acknowledged, retained and staged sets at INFO.
  void dump_session_deltas(const std::string& label) const;

  // Read by the creator right after construction.
  kavrone::error_t m_status = kavrone::error_t::ok;
  // Called once each, in order, with the id when the session ends.
  std::vector<termination_listener> m_termination_listeners;

private:
  friend class sync_session_entry;
  void construct(std::uint64_t timeout_ms);
  issuer current_issuer() const;

  void handle_sync(const std::shared_ptr<service_sync_token>& token, sync_reply reply);
  void handle_stale_sync(const std::shared_ptr<service_sync_token>& token, sync_reply reply);
  // The end of every event: the transition logged, then the invariants checked (a failure
  // terminates). Nothing when the event terminated the session.
  void finish_event(std::uint8_t before, const char* event);
  // Whether the state after a handler's steps is `expected`; else logged and terminated.
  bool expect_state(std::uint8_t expected);

  void catch_new_arrivals(const arrival_list& services, bool added);
  // Makes the adopted set the acknowledged set and restates the arrivals against it.
  void restate_adopted();
  void effect_add(std::uint64_t oid);
  void effect_remove(std::uint64_t oid);
  // Both effect tables: makes x present (add) or absent in the consolidated state by changing
  // the staged delta only, or logs why it cannot.
  void apply_effect(std::uint64_t x, bool add);
  bool move_arrivals_to_departures();
  bool stage_departures();
  bool consolidate();

  void set_pending_sync(const std::shared_ptr<service_sync_token>& token, sync_reply reply);
  void end_pending_sync();
  void do_reply(kavrone::error_t status, const std::shared_ptr<service_sync_token>& token, const kavrone::any& events);
  bool maybe_reply();
  void reply_staged();
  void clear_staged_events();
  // Answers a sync the session will not serve: -32000, its text, [].
  static void refuse(const sync_reply& reply, const std::string& token_text);
  // The held sync has waited the hold time.
  void handle_hold_time();

  bool start_timeout_timer();
  bool suspend_timeout_timer();
  bool cancel_timeout_timer();

  std::shared_ptr<service_sync_token> fresh_token() const;
  std::shared_ptr<service_sync_token> staged_token() const;
  // Session clock current and the set the client holds: the staged set while a reply is
  // unacknowledged, else the adopted set until it is settled, else the acknowledged set.
  std::shared_ptr<service_sync_token> newest_token() const;

  std::uint64_t m_id = 0;
  olvane::meta_service_set m_service_types;
  std::uint64_t m_query_id = 0;
  std::string m_name;
  kavrone::location m_location;
  std::uint64_t m_user = 0;
  olvane::bit_vector m_user_tags;
  kavrone::ip::address m_address;
  std::uint8_t m_state = detached;
  bool m_terminating = false;
  sync_reply m_reply;
  // The text of the held sync's token, for a refusal.
  std::string m_reply_token;
  std::shared_ptr<sync_delta> m_arrivals;
  std::shared_ptr<sync_delta> m_departures;
  std::shared_ptr<result_set_t> m_current_result_set;
  std::uint64_t m_next_session_clock = 1;
  std::uint64_t m_current_session_clock = 0;
  std::uint64_t m_acknowledged_session_clock = 0;
  kavrone::runloop::event* m_timeout_timer = nullptr;
  bool m_timeout_timer_active = false;
  std::uint64_t m_timeout_ms = default_timeout_ms;
  kavrone::runloop::event* m_hold_timer = nullptr;
  std::chrono::milliseconds m_hold_time = default_hold_time;
  kavrone::any m_staged_events;
  std::shared_ptr<result_set_t> m_staged_result_set;
  // A client's set taken over by adopt_sync_token until the query's first answer settles it.
  std::shared_ptr<result_set_t> m_adopted_result_set;
  // Whether the query has answered at all (an empty first answer included).
  bool m_answered = false;
  olvane::abstract_query_service* m_queries = nullptr;
  // Timer and query callbacks hold this weakly: one that outlives the session does nothing.
  std::shared_ptr<sync_session*> m_self;
  // Entry points under way, and the replies they owe, sent when the outermost returns.
  int m_depth = 0;
  std::vector<std::function<void()>> m_outbox;
};

}  // namespace server
