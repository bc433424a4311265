/*
 * Keeps one client's view of a set of services up to date through sync requests that are held open
 * until something changes. The query reports additions and removals into the arrivals; a sync
 * moves them to the departures, advances the clock and answers with events and a token, and the
 * client's next sync with that token makes the staged set the acknowledged one. A four-bit state
 * vector, three clocks and two timers record where this exchange stands, and finish_event ends a
 * session whose records disagree. Replies in the outbox are sent only when the outermost
 * sync_session_entry closes.
 */
#include "sync_session.h"

#include <algorithm>
#include <span>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "kavrone/application.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/uuid.h"
#include "libolvane/application.h"
#include "libolvane/query.h"
#include "libolvane/service.h"
#include "librule/rule_engine.h"
#include "markers.h"

namespace server {

using kavrone::any;
using kavrone::error_t;
namespace db = kavrone::database;

namespace {

using session_map_t = std::unordered_map<std::uint64_t, std::shared_ptr<sync_session>>;

// The map owns its sessions: an entry keeps a session alive between requests until terminate takes
// it out. Nothing here locks, so callers must share one thread.
session_map_t& session_map() {
  static auto* const map = new session_map_t();  // never freed: sessions may end during exit
  return *map;
}

// Holds an empty source until set_issuer_source fills it; from then on current_issuer prefers it
// to the application.
sync_session::issuer_source& issuer_override() {
  static auto* const source = new sync_session::issuer_source();
  return *source;
}

// Ids start at a random 48-bit value, so that a token kept across a restart of the program
// does not name another client's new session; then they count by one.
std::uint64_t next_session_id() {
  // The initialiser runs once, on the first call. The bytes go in with the highest first, so 01 02
  // 03 04 05 06 gives 0x010203040506. A zero start becomes 1, which leaves 0 free for sync_id_of
  // to say that a text is no service token.
  static std::uint64_t counter = [] {
    const kavrone::uuid random;
    const auto& bytes = random.bytes();
    std::uint64_t start = 0;
    for (int i = 0; i < 6; ++i) start = (start << 8) | bytes[static_cast<std::size_t>(i)];
    return start == 0 ? 1 : start;
  }();
  return counter++;
}

const char* flag(bool value) { return value ? "true" : "false"; }

std::string labels(const std::set<std::uint64_t>& oids) {
  std::string text;
  for (const std::uint64_t oid : oids) {
    if (!text.empty()) text += ", ";
    text += olvane::meta_service_set::type_label(oid);
  }
  return text;
}

std::string type_names(const olvane::meta_service_set& types) {
  std::string text;
  for (const auto& name : types.types()) {
    if (!text.empty()) text += ' ';
    text += name;
  }
  return text;
}

bool holds(const olvane::meta_service_set& types, std::uint64_t id) {
  const auto ids = types.ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The set with `id` added or taken away, rebuilt from the type names.
olvane::meta_service_set with_type(const olvane::meta_service_set& types, std::uint64_t id, bool add) {
  any names = any::array();
  for (const std::uint64_t each : types.ids()) {
    // The id itself is skipped even when it is to be added, so that it ends up in the list once.
    // Zero is skipped too, as update_sync_token also takes it for no type.
    if (each != 0 && each != id) names.push_back(olvane::meta_service_set::type_name(each));
  }
  if (add) names.push_back(olvane::meta_service_set::type_name(id));
  return olvane::meta_service_set(names);
}

// Builds one change for the client. stage_departures uses action 0 with the stored record for an
// added service, and action 2 with a null value for a removed one.
any sync_event(int action, std::uint64_t oid, any value) {
  any event = any::object();
  event["scope"] = olvane::service::table_name();
  event["action"] = action;
  event["oid"] = oid;
  event["value"] = std::move(value);
  return event;
}

// The stored service `oid` as a record, or null when there is no such row.
any stored_service(std::uint64_t oid) {
  auto stmt = db::manager::instance().select("SELECT oid,deflated FROM " + olvane::service::table_name() +
                                             " WHERE oid = ?;");
  // A statement that cannot be prepared or bound, an absent row and a row that is not an object
  // all give null, so stage_departures needs a single test to leave the service out.
  if (!stmt || !stmt->bind_uint64(oid, 1)) return any();
  if (stmt->advance() != db::statement::step_result::row) return any();
  any value = olvane::inflate_row(*stmt);
  if (!value.is_object()) return any();
  return value;
}

}  // namespace

// Every entry point holds one of these: the session stays alive until the outermost entry
// returns, and the replies the entry produced are called only then, when the session is in a
// state it can be called back in (a reply callback may sync again).
class sync_session_entry {
public:
  // While the constructor runs no shared_ptr owns the session yet, so weak_from_this gives nothing
  // and keep_ stays null. Later on, keep_ stops terminate from destroying the session under a
  // running method when it drops the map's reference.
  explicit sync_session_entry(sync_session& session) : session_(session), keep_(session.weak_from_this().lock()) {
    ++session_.m_depth;
  }
  ~sync_session_entry() {
    // When sync calls terminate, the depth goes 1, 2, 1, 0, and the queued refusal leaves at 0.
    if (--session_.m_depth != 0) return;
    std::vector<std::function<void()>> outbox;
    // The list is swapped out first because a reply may call sync again, which fills and empties
    // m_outbox while this loop runs. keep_ is released after the destructor body, so the session
    // outlives the last reply.
    outbox.swap(session_.m_outbox);
    for (auto& send : outbox) send();
  }
  sync_session_entry(const sync_session_entry&) = delete;
  sync_session_entry& operator=(const sync_session_entry&) = delete;

private:
  sync_session& session_;
  std::shared_ptr<sync_session> keep_;
};

// --- delta -------------------------------------------------------------------------------

std::string sync_session::sync_delta::to_string() const {
  return "added: { " + labels(added) + " }, removed: { " + labels(removed) + " }";
}

// --- construction --------------------------------------------------------------------------

void sync_session::set_issuer_source(issuer_source source) { issuer_override() = std::move(source); }

olvane::abstract_query_service& sync_session::default_query_service() { return rule::rule_engine::instance(); }

// Asks the override first, then the running application. When the shared application is absent or
// of another class, the issuer keeps its default values.
sync_session::issuer sync_session::current_issuer() const {
  if (issuer_override()) return issuer_override()();
  issuer out;
  if (auto* app = dynamic_cast<olvane::application*>(kavrone::application::shared)) {
    out.repeater = app->type() == olvane::role::repeater;
    out.oid = app->oid();
  }
  return out;
}

sync_session::sync_session(const kavrone::location& location, std::uint64_t user, const olvane::bit_vector& user_tags,
                           const kavrone::ip::address& address, const olvane::meta_service_set& service_types,
                           std::uint64_t timeout_ms)
    : sync_session(location, user, user_tags, address, service_types, timeout_ms, default_query_service()) {}

// m_name is built from m_id, so m_id has to be declared before it. m_self is a heap cell holding
// the plain this pointer: timers and query callbacks keep a weak_ptr to the cell, which expires
// with the session and, unlike weak_from_this, already works while the constructor runs.
sync_session::sync_session(const kavrone::location& location, std::uint64_t user, const olvane::bit_vector& user_tags,
                           const kavrone::ip::address& address, const olvane::meta_service_set& service_types,
                           std::uint64_t timeout_ms, olvane::abstract_query_service& queries,
                           std::chrono::milliseconds hold_time)
    : m_id(next_session_id()),
      m_service_types(service_types),
      m_name("sync session " + std::to_string(m_id)),
      m_location(location),
      m_user(user),
      m_user_tags(user_tags),
      m_address(address),
      m_arrivals(std::make_shared<sync_delta>()),
      m_departures(std::make_shared<sync_delta>()),
      m_current_result_set(std::make_shared<result_set_t>()),
      m_hold_time(hold_time),
      m_staged_result_set(std::make_shared<result_set_t>()),
      m_queries(&queries),
      m_self(std::make_shared<sync_session*>(this)) {
  construct(timeout_ms);
}

// Arms the timeout, goes from detached to waiting and only then adds the query. A failure leaves
// an error in m_status and returns, so the creator has to check the status before using the
// session.
void sync_session::construct(std::uint64_t timeout_ms) {
  sync_session_entry entry(*this);
  auto& loop = kavrone::runloop::shared();
  m_timeout_ms = timeout_ms == 0 ? default_timeout_ms : timeout_ms;
  // A zero or negative hold time is raised to one millisecond; cast straight to unsigned, -1 would
  // become a huge wait.
  const auto hold_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, m_hold_time.count()));
  m_timeout_timer = loop.create(m_timeout_ms);
  m_hold_timer = loop.create(hold_ms);
  if (m_timeout_timer == nullptr || m_hold_timer == nullptr) {
    KLOG_ERROR("%: unable to create the session timers", m_name);
    m_status = error_t::internal_error;
    return;
  }
  // Comes before the validity check, because that check demands a running timeout whenever no sync
  // is pending.
  if (!start_timeout_timer()) {
    m_status = error_t::internal_error;
    return;
  }

  if (m_state != detached || !is_current_state_vector_valid()) {
    KLOG_ERROR("invalid state vector");
    m_status = error_t::internal_error;
    return;
  }
  KLOG_CAT(markers::sync_session, "%: incoming service_types: %", m_name, type_names(m_service_types));
  if (!current_issuer().repeater) {
    KLOG_ERROR("not in repeater");
    m_status = error_t::internal_error;
    return;
  }
  if (m_service_types.bits().none()) {
    KLOG_CAT(markers::sync_session, "% created: wildcard service type specified", m_name);
  } else {
    KLOG_CAT(markers::sync_session, "% created: service types=%", m_name, type_names(m_service_types));
    KLOG_CAT(markers::sync_session, "% created: service type set=%", m_name, m_service_types.to_any());
  }
  m_state |= connected_bit;
  if (m_state != waiting) {
    KLOG_ERROR("invalid state vector");
    m_status = error_t::internal_error;
    return;
  }

  // Set before the query, so that a query abandoned while it is being added fails the
  // construction instead of being overwritten.
  m_status = error_t::ok;
  // The id is stored before add_query, since a callback may run while the query is being added,
  // and a terminate from there must know which query to end.
  m_query_id = m_queries->next_query_id();
  std::weak_ptr<sync_session*> weak = m_self;
  m_queries->add_query(
      m_query_id, m_service_types, m_location, m_user, m_user_tags, m_address,
      [weak](std::uint64_t, const arrival_list& services, bool added) {
        if (auto self = weak.lock()) (*self)->handle_arrivals(services, added);
      },
      [weak](error_t status) {
        if (auto self = weak.lock()) (*self)->m_status = status;
      });
  // A report handled inside add_query can end the session, and the creator has to see that as a
  // failed status.
  if (m_terminating) m_status = error_t::internal_error;
}

sync_session::~sync_session() {
  KLOG_CAT(markers::sync_session, "%: sync session destructor", m_name);
  // A session dropped without terminate (a failed construction) still has its timers.
  auto& loop = kavrone::runloop::shared();
  // terminate sets both timer pointers to null after cancelling them, so nothing is cancelled
  // twice.
  if (m_timeout_timer != nullptr) loop.cancel(m_timeout_timer);
  if (m_hold_timer != nullptr) loop.cancel(m_hold_timer);
}

// --- session map ---------------------------------------------------------------------------

bool sync_session::add_sync_session(const std::shared_ptr<sync_session>& session) {
  if (!session) return false;
  // emplace leaves an existing entry alone, so a session whose id is already taken is refused, not
  // swapped in.
  if (!session_map().emplace(session->id(), session).second) {
    KLOG_ERROR("sync session with id % already in map", session->id());
    return false;
  }
  return true;
}

std::shared_ptr<sync_session> sync_session::find_sync_session(std::uint64_t id) {
  auto found = session_map().find(id);
  return found == session_map().end() ? nullptr : found->second;
}

std::shared_ptr<sync_session> sync_session::remove_sync_session(std::uint64_t id) {
  auto found = session_map().find(id);
  if (found == session_map().end()) return nullptr;
  // Moved out before the erase, so that the session is destroyed with the caller's reference and
  // not in the middle of a change to the map.
  auto session = std::move(found->second);
  session_map().erase(found);
  return session;
}

std::size_t sync_session::session_count() { return session_map().size(); }

// Reads the session id out of a token text without looking the session up; 0 stands for a token of
// another type.
std::uint64_t sync_session::sync_id_of(std::string_view text) {
  auto token = sync_token::from_string(text);
  if (token->type != sync_token::service_type) return 0;
  return std::static_pointer_cast<service_sync_token>(token)->sync_id;
}

// --- tokens --------------------------------------------------------------------------------

std::shared_ptr<service_sync_token> sync_session::fresh_token() const {
  return std::make_shared<service_sync_token>(current_issuer().oid, m_id, m_current_session_clock, m_service_types,
                                              nullptr);
}

// Hands out the staged set itself, not a copy. Result sets are replaced as a whole and not edited
// once built, so an earlier token keeps its contents.
std::shared_ptr<service_sync_token> sync_session::staged_token() const {
  return std::make_shared<service_sync_token>(current_issuer().oid, m_id, m_current_session_clock, m_service_types,
                                              m_staged_result_set);
}

// While lingering, the last reply already carried the staged set, so that is the newest the client
// may hold. Otherwise it is the acknowledged set, or an adopted set that still waits for the
// query's first answer.
std::shared_ptr<service_sync_token> sync_session::newest_token() const {
  if (is_lingering()) return staged_token();
  return std::make_shared<service_sync_token>(current_issuer().oid, m_id, m_current_session_clock, m_service_types,
                                              m_adopted_result_set ? m_adopted_result_set : m_current_result_set);
}

// Answers on the spot and not through the outbox, so the callback runs inside this call. Clock and
// state stay as they are.
void sync_session::create_sync_token(const token_reply& reply) {
  if (m_state != waiting && m_state != waiting_arriving) {
    KLOG_ERROR("%: current state vector should be waiting or waiting/arriving, not %", m_name,
               state_to_string(m_state));
    reply(error_t::internal_error, sync_token::null_token()->to_string());
    return;
  }
  auto token = fresh_token();
  const std::string text = token->to_string();
  KLOG_CAT(markers::sync_session, "%: created sync token %", m_name, text);
  reply(error_t::ok, text);
}

// Takes over the result set of a token from another session, so that a client can go on from what
// it already holds. This needs a session that has delivered nothing: clock 0, staged and current
// sets empty, no earlier adoption and no held sync. A refusal hands back the incoming token's
// text.
void sync_session::adopt_sync_token(const std::shared_ptr<service_sync_token>& token, const token_reply& reply) {
  const std::string incoming = token ? token->to_string() : std::string();
  if (m_current_session_clock != 0) {
    KLOG_ERROR("%: deranged value (%) for current session clock, should be zero", m_name, m_current_session_clock);
    reply(error_t::internal_error, incoming);
    return;
  }
  if (!m_staged_result_set || !m_staged_result_set->empty()) {
    KLOG_ERROR("staged result set null or non-empty");
    reply(error_t::internal_error, incoming);
    return;
  }
  if (!m_current_result_set || !m_current_result_set->empty() || m_adopted_result_set) {
    KLOG_ERROR("current result set null or non-empty");
    reply(error_t::internal_error, incoming);
    return;
  }
  if (!token) {
    KLOG_ERROR("%: no token to adopt", m_name);
    reply(error_t::internal_error, incoming);
    return;
  }
  if (is_pending()) {
    KLOG_ERROR("%: adopt_sync_token while a sync is pending", m_name);
    reply(error_t::internal_error, incoming);
    return;
  }
  KLOG_CAT(markers::sync_session, "%: incoming alien sync token=%, state=%", m_name, incoming,
           state_to_string(m_state));
  KLOG_CAT(markers::sync_session, "%: sync session recovery from token", m_name);
  // The client holds the token's set: once the query has given its first answer, what it
  // reported is restated against that set (restate_adopted), so that the first reply carries
  // only the difference.
  m_adopted_result_set = token->result_set;
  // The query may have answered before the token came; its arrivals then exist already and are
  // restated now. If not, catch_new_arrivals does it with the first answer.
  if (m_answered) restate_adopted();
  if (!is_current_state_vector_valid()) {
    KLOG_ERROR("%: invalid state vector %", m_name, state_to_string(m_state));
    reply(error_t::internal_error, incoming);
    return;
  }
  // Same set as the incoming token, but with this session's id and clock, so that sync accepts it
  // from now on.
  const service_sync_token adopted(current_issuer().oid, m_id, m_current_session_clock, m_service_types,
                                   token->result_set);
  reply(error_t::ok, adopted.to_string());
}

// Changes the types of the running query and returns a token that names the new set. An unknown
// type gives invalid_params and the query goes on unchanged, but a held sync has been answered by
// then.
void sync_session::update_sync_token(const std::shared_ptr<service_sync_token>& token, bool add,
                                     const std::string& type_name, const token_reply& reply) {
  sync_session_entry entry(*this);
  KLOG_CAT(markers::sync_session, "%: update sync with service type %, add %", m_name, type_name, flag(add));
  if (m_terminating) {
    KLOG_ERROR("%: update_sync_token received while terminating session", m_name);
    const std::string text = token ? token->to_string() : std::string();
    m_outbox.push_back([reply, text] { reply(error_t::expired, text); });
    return;
  }
  if (is_pending()) {
    KLOG_CAT(markers::sync_session, "%: cancelling pending sync on update_sync_token(%)", m_name, type_name);
    // The held sync is answered first, with ok and no events, since its token names the old types;
    // the client goes on with the token built below.
    cancel_pending_sync(error_t::ok, newest_token());
  }
  const std::uint64_t id = olvane::meta_service_set::find_type_id(type_name);
  error_t status = error_t::ok;
  if (id != 0 && olvane::meta_service_set::contains(id)) {
    // Adding a type that is held already, or removing one that is not, changes nothing and still
    // succeeds.
    if (add != holds(m_service_types, id)) {
      m_service_types = with_type(m_service_types, id, add);
      if (m_query_id != 0 && !m_terminating) m_queries->modify_query_service_set(m_query_id, m_service_types);
    }
  } else {
    KLOG_ERROR("%: invalid service type %", m_name, type_name);
    status = error_t::invalid_params;
  }
  // Built last, so that it names the changed types.
  const std::string text = newest_token()->to_string();
  m_outbox.push_back([reply, status, text] { reply(status, text); });
}

// --- sync ----------------------------------------------------------------------------------

void sync_session::refuse(const sync_reply& reply, const std::string& token_text) {
  // An empty reply function is skipped. Otherwise the client gets its own token back, with expired
  // and an empty event array.
  if (reply) reply(error_t::expired, token_text, any::array());
}

// Sorts a sync by its clock. With acknowledged 4 and current 5, a token with 5 says that the last
// reply arrived, 4 says that it was lost, and 3 ends the session with bad_token. When nothing
// lingers the two clocks are equal, and the first branch takes the token.
void sync_session::sync(const std::shared_ptr<service_sync_token>& token, sync_reply reply) {
  sync_session_entry entry(*this);
  const std::string text = token ? token->to_string() : std::string();
  // Moves the reply out of the parameter, so it may be used once per call at most. It is called
  // before terminate, which then queues a further refusal for a sync that was already held.
  auto refuse_later = [this, &reply, &text] {
    m_outbox.push_back([reply = std::move(reply), text] { refuse(reply, text); });
  };
  if (m_terminating) {
    KLOG_ERROR("%: sync received while terminating session", m_name);
    refuse_later();
    return;
  }
  if (!token || token->sync_id != m_id) {
    KLOG_ERROR("%: session id in token (%) doesn't match current session (%)", m_name, token ? token->sync_id : 0,
               m_id);
    refuse_later();
    terminate(error_t::internal_error);
    return;
  }
  KLOG_CAT(markers::sync_session, "%: incoming sync token=%, state=%", m_name, text, state_to_string(m_state));
  const std::uint8_t before = m_state;
  const char* event = "sync";
  if (token->session_clock == m_current_session_clock) {
    handle_sync(token, std::move(reply));
  } else if (token->session_clock == m_acknowledged_session_clock) {
    event = "stale sync";
    handle_stale_sync(token, std::move(reply));
  } else {
    KLOG_ERROR("%: invalid session clock in sync token, acknowledged:%, current:%, token:%", m_name,
               m_acknowledged_session_clock, m_current_session_clock, token->session_clock);
    refuse_later();
    terminate(error_t::bad_token);
    return;
  }
  finish_event(before, event);
}

// The invariants are checked only after a whole event, because the steps in between break them for
// a while: a sync that is being answered with changes is both pending and lingering until do_reply
// clears the pending bit.
void sync_session::finish_event(std::uint8_t before, const char* event) {
  if (m_terminating) return;
  if (m_state != before) {
    KLOG_CAT(markers::sync_transitions, "%: transition from % to % on % event", m_name, state_to_string(before),
             state_to_string(m_state), event);
  }
  if (!is_current_state_vector_valid()) {
    KLOG_ERROR("%: invalid state vector %", m_name, state_to_string(m_state));
    terminate(error_t::internal_error);
  }
}

// False means that the session is over, either before this call or because of it, and the caller
// has to stop its work.
bool sync_session::expect_state(std::uint8_t expected) {
  if (m_terminating) return false;
  if (m_state == expected) return true;
  KLOG_ERROR("%: current state % should be %", m_name, state_to_string(m_state), state_to_string(expected));
  terminate(error_t::internal_error);
  return false;
}

// Holds the reply first, then consolidates what the client has now confirmed, then stages what has
// arrived. With arrivals it answers at once and ends in waiting_lingering. Without them the sync
// stays held in pending_sync until an arrival, the hold timer, a cancellation, a disconnect or the
// end of the session releases it.
void sync_session::handle_sync(const std::shared_ptr<service_sync_token>& token, sync_reply reply) {
  const std::uint8_t state = m_state;
  // The steps of each state in order; every step that fails has terminated the session.
  const bool connect = (state & connected_bit) == 0;
  bool consolidating = false;
  bool staging = false;
  switch (state) {
    case detached:
    case waiting:
      // No consolidation here: the acknowledged set is already current, and the staged set
      // is empty after a held sync was answered without changes.
      break;
    case detached_lingering:
    case waiting_lingering:
      consolidating = true;
      break;
    case detached_arriving:
    case waiting_arriving:
      staging = true;
      break;
    case detached_lingering_arriving:
    case waiting_lingering_arriving:
      consolidating = true;
      staging = true;
      break;
    default:
      // A second sync while one is held lands here: the new one is refused below, and terminate
      // refuses the held one.
      KLOG_ERROR("%: sync event isn't legal in state %", m_name, state_to_string(state));
      m_outbox.push_back([reply = std::move(reply), text = token->to_string()] { refuse(reply, text); });
      terminate(error_t::internal_error);
      return;
  }
  if (connect) m_state |= connected_bit;
  set_pending_sync(token, std::move(reply));
  if (m_terminating) return;
  // Consolidation has to come before staging: move_arrivals_to_departures wants empty departures
  // and equal clocks, and consolidate provides both.
  if (consolidating && !consolidate()) return;
  if (!staging) {
    expect_state(pending_sync);
    return;
  }
  if (!move_arrivals_to_departures() || !stage_departures()) return;
  // False when no event could be built, that is when the delta held nothing but additions without
  // a stored record.
  if (!maybe_reply()) {
    KLOG_ERROR("%: maybe_reply failed", m_name);
    terminate(error_t::internal_error);
    return;
  }
  expect_state(waiting_lingering);
}

// Answers a client that comes back with the clock from before the last reply. That takes a
// detached session whose departures are still unconfirmed. Reports that came in since then stay in
// the arrivals and wait for the next sync, so the repeated token means the same as the lost one.
void sync_session::handle_stale_sync(const std::shared_ptr<service_sync_token>& token, sync_reply reply) {
  if (m_terminating) {
    KLOG_ERROR("%: handling stale_sync event while terminating", m_name);
    m_outbox.push_back([reply = std::move(reply), text = token->to_string()] { refuse(reply, text); });
    return;
  }
  const std::uint8_t state = m_state;
  if (state != detached_lingering && state != detached_lingering_arriving) {
    KLOG_ERROR("%: stale sync event isn't legal in state %", m_name, state_to_string(state));
    m_outbox.push_back([reply = std::move(reply), text = token->to_string()] { refuse(reply, text); });
    terminate(error_t::internal_error);
    return;
  }
  m_state |= connected_bit;
  set_pending_sync(token, std::move(reply));
  if (m_terminating) return;
  // The departures are staged again: the reply repeats the lost one, clock and set alike.
  m_staged_result_set = std::make_shared<result_set_t>();
  // The added services are read from the database again, so an event carries the record as it is
  // stored now.
  if (!stage_departures()) return;
  if (!maybe_reply()) {
    KLOG_ERROR("%: maybe_reply failed", m_name);
    terminate(error_t::internal_error);
    return;
  }
  expect_state(state == detached_lingering ? waiting_lingering : waiting_lingering_arriving);
}

// --- arrivals ------------------------------------------------------------------------------

void sync_session::handle_arrivals(const arrival_list& services, bool added) {
  sync_session_entry entry(*this);
  if (m_terminating) {
    KLOG_ERROR("%: handling update event while terminating", m_name);
    return;
  }
  const std::uint8_t before = m_state;
  if (is_illegal_state(before)) {
    KLOG_ERROR("%: update event isn't legal in state %", m_name, state_to_string(before));
    terminate(error_t::internal_error);
    return;
  }
  // Remembered even for an empty report, because adopt_sync_token needs to know whether the first
  // answer has already come.
  m_answered = true;
  // The query's first answer settles an adopted set, even when it is empty.
  const bool restating = m_adopted_result_set != nullptr;
  if (services.empty() && !restating) return;

  // This call also settles an adopted set and clears m_adopted_result_set, which is why restating
  // was read before it.
  catch_new_arrivals(services, added);
  // The switch goes by the state before the report; m_state already carries the new arriving bit.
  switch (before) {
    case detached:
    case waiting:
    case detached_lingering:
    case waiting_lingering:
      // A report that changes nothing here is an inconsistency, unless it only settled an
      // adopted set that the client already held in full.
      if (restating && !is_arriving()) break;
      // There were no arrivals before, so a report that was taken must have set the bit. If
      // apply_effect took nothing from it, the bit is clear and the session ends here.
      if (!expect_state(before | arriving_bit)) return;
      break;
    case pending_sync:
      // A refused report, or an adopted set that already matched the answer, leaves nothing to
      // send, so the sync stays held.
      if (!is_arriving()) break;
      if (!move_arrivals_to_departures()) return;
      if (m_current_session_clock != m_acknowledged_session_clock + 1) {
        KLOG_ERROR("%: acknowledged clock (%) should be current clock (%) - 1", m_name, m_acknowledged_session_clock,
                   m_current_session_clock);
        terminate(error_t::internal_error);
        return;
      }
      if (!is_lingering()) {
        KLOG_ERROR("%: current state % should include lingering", m_name, state_to_string(m_state));
        terminate(error_t::internal_error);
        return;
      }
      if (is_arriving()) {
        KLOG_ERROR("%: current state % should not include arriving", m_name, state_to_string(m_state));
        terminate(error_t::internal_error);
        return;
      }
      if (!stage_departures()) return;
      // When no event could be built the sync is still pending, and the state check that follows
      // ends the session.
      maybe_reply();
      if (!expect_state(waiting_lingering)) return;
      break;
    default:
      // The arriving states keep or lose their arriving bit with the arrivals.
      break;
  }
  finish_event(before, "arrival");
}

// With an adopted set of {1, 2} and reports of {2, 3}, the restated arrivals are added {3} and
// removed {1}; 2 drops out because the client has it. Applied to {1, 2} they give {2, 3} again.
void sync_session::restate_adopted() {
  // Until now the query's reports (additions only) were taken against the empty set. The
  // adopted set becomes the acknowledged set, and the reports are restated against it: the
  // consolidated state stays the query's answer, and a client whose services have gone is
  // told so even when nothing else arrives.
  KLOG_CAT(markers::sync_session, "%: sync session recovery from token", m_name);
  auto restated = std::make_shared<sync_delta>();
  const result_set_t& held = *m_adopted_result_set;
  for (const std::uint64_t oid : m_arrivals->added) {
    if (held.count(oid) == 0) restated->added.insert(oid);
  }
  for (const std::uint64_t oid : held) {
    if (m_arrivals->added.count(oid) == 0) restated->removed.insert(oid);
  }
  // The move leaves the adopted pointer null, which tells handle_arrivals and newest_token that
  // the adoption is settled.
  m_current_result_set = std::move(m_adopted_result_set);
  m_adopted_result_set.reset();
  m_arrivals = std::move(restated);
  if (m_arrivals->empty()) {
    m_state &= static_cast<std::uint8_t>(~arriving_bit);
  } else {
    m_state |= arriving_bit;
  }
}

void sync_session::catch_new_arrivals(const arrival_list& services, bool added) {
  for (const auto& [text, oid] : services) {
    KLOG_CAT(markers::sync_session, added ? "%: adding %" : "%: removing %", m_name,
             olvane::meta_service_set::type_label(oid));
    if (added) {
      effect_add(oid);
    } else {
      effect_remove(oid);
    }
  }
  // The arriving bit is worked out anew from the arrivals, since a report can also empty them: a
  // service added and then removed before the next sync leaves no change to send.
  if (m_arrivals->empty()) {
    m_state &= static_cast<std::uint8_t>(~arriving_bit);
  } else {
    m_state |= arriving_bit;
  }
  // Done only after the whole list is in, since restate_adopted compares the complete additions
  // with the adopted set.
  if (m_adopted_result_set) restate_adopted();
}

void sync_session::effect_add(std::uint64_t x) { apply_effect(x, true); }

void sync_session::effect_remove(std::uint64_t x) { apply_effect(x, false); }

// Keeps the arrivals as the net change still to be sent after the departures. C is the
// acknowledged set, R the departures and S the arrivals. Say 7 is in C and in R.removed when it is
// reported as added again: the flags are 1, 0, 1, 0, 0, the second row of additions matches, and 7
// goes into S.added, so the client gets it back with the next delta.
void sync_session::apply_effect(std::uint64_t x, bool add) {
  enum class act : std::uint8_t { add_staged, drop_staged_add, remove_staged, drop_staged_remove, fail };
  // One row per case, first match wins: whether x is in C, R.added, R.removed, S.added and
  // S.removed (1 yes, 0 no, -1 either), then what the report does, or the error it logs.
  struct row {
    std::int8_t c, ra, rr, sa, sr;
    act action;
    const char* error;
  };
  static constexpr const char* cant_add = "%: can't add %, already present in consolidated state";
  static constexpr const char* cant_remove = "%: can't remove %, already absent from consolidated state";
  static constexpr const char* ra_and_c = "%: inconsistent state: % found in retained.add and current";
  static constexpr const char* rr_and_sr = "%: inconsistent state: % found in retained.remove and staged.remove";
  static constexpr const char* ra_and_sa = "%: inconsistent state: % found in retained.add and staged.add";
  static constexpr const char* rr_not_c = "%: inconsistent state: % found in retained.remove and not current";
  static constexpr const char* sr_not_c = "%: inconsistent state: % found in staged.remove and not current";
  // The rows cover each combination of the five flags, and a changed table has to keep that up,
  // since a combination without a row would be dropped in silence. A removal that is still staged
  // is cancelled; otherwise the addition is staged.
  static constexpr row additions[] = {
      {1, 1, -1, -1, -1, act::fail, ra_and_c},
      {1, 0, 1, 0, 0, act::add_staged, nullptr},
      {1, 0, 1, 0, 1, act::fail, rr_and_sr},
      {1, 0, 1, 1, -1, act::fail, cant_add},
      {1, 0, 0, 0, 1, act::drop_staged_remove, nullptr},
      {1, 0, 0, 0, 0, act::fail, cant_add},
      {1, 0, 0, 1, -1, act::fail, "%: inconsistent state: % found in current and stage.added"},
      {0, 1, -1, 0, 1, act::drop_staged_remove, nullptr},
      {0, 1, -1, 0, 0, act::fail, cant_add},
      {0, 1, -1, 1, -1, act::fail, ra_and_sa},
      {0, 0, 1, -1, -1, act::fail, rr_not_c},
      {0, 0, 0, 1, -1, act::fail, cant_add},
      {0, 0, 0, 0, 1, act::fail, sr_not_c},
      {0, 0, 0, 0, 0, act::add_staged, nullptr},
  };
  // The mirror image: an addition that is still staged is cancelled, otherwise a removal is
  // staged. For 7 in S.added alone the flags are 0, 0, 0, 1, 0, and 7 leaves S.added without the
  // client ever hearing of it.
  static constexpr row removals[] = {
      {1, 1, -1, -1, -1, act::fail, ra_and_c},
      {1, 0, 1, 1, -1, act::drop_staged_add, nullptr},
      {1, 0, 1, 0, 1, act::fail, rr_and_sr},
      {1, 0, 1, 0, 0, act::fail, cant_remove},
      {1, 0, 0, 0, 0, act::remove_staged, nullptr},
      {1, 0, 0, 0, 1, act::fail, cant_remove},
      {1, 0, 0, 1, -1, act::fail, "%: inconsistent state: % found in staged.added and current"},
      {0, 1, -1, 0, 0, act::remove_staged, nullptr},
      {0, 1, -1, 0, 1, act::fail, cant_remove},
      {0, 1, -1, 1, -1, act::fail, ra_and_sa},
      {0, 0, 1, -1, -1, act::fail, rr_not_c},
      {0, 0, 0, 1, -1, act::drop_staged_add, nullptr},
      {0, 0, 0, 0, 1, act::fail, sr_not_c},
      {0, 0, 0, 0, 0, act::fail, cant_remove},
  };
  auto& s = *m_arrivals;
  const auto& r = *m_departures;
  // The order is the same as in wanted below and in the columns of the rows; the three have to
  // change together.
  const bool where[] = {m_current_result_set->count(x) != 0, r.added.count(x) != 0, r.removed.count(x) != 0,
                        s.added.count(x) != 0, s.removed.count(x) != 0};
  for (const row& each : add ? std::span<const row>(additions) : std::span<const row>(removals)) {
    const std::int8_t wanted[] = {each.c, each.ra, each.rr, each.sa, each.sr};
    bool match = true;
    // A -1 accepts either value, and the loop stops at the first flag that differs.
    for (int i = 0; i < 5 && match; ++i) match = wanted[i] < 0 || (wanted[i] == 1) == where[i];
    if (!match) continue;
    switch (each.action) {
      case act::add_staged:
        s.added.insert(x);
        break;
      case act::drop_staged_add:
        s.added.erase(x);
        break;
      case act::remove_staged:
        s.removed.insert(x);
        break;
      case act::drop_staged_remove:
        s.removed.erase(x);
        break;
      case act::fail:
        // The arrivals stay as they were. Whether the session can go on is decided in
        // handle_arrivals, by the arriving bit.
        KLOG_ERROR(each.error, m_name, olvane::meta_service_set::type_label(x));
        break;
    }
    return;
  }
}

// --- staging -------------------------------------------------------------------------------

bool sync_session::move_arrivals_to_departures() {
  // One delta at a time may be on its way to the client. If a new one were mixed with an
  // unconfirmed one, a lost reply could no longer be repeated as it was.
  if (!m_departures->empty()) {
    KLOG_ERROR("%: departures is not empty", m_name);
    terminate(error_t::internal_error);
    return false;
  }
  if (m_arrivals->empty()) {
    KLOG_ERROR("%: arrivals is empty", m_name);
    terminate(error_t::internal_error);
    return false;
  }
  if (m_acknowledged_session_clock != m_current_session_clock) {
    KLOG_ERROR("%: acknowledged clock (%) and current clock (%) should be equal", m_name,
               m_acknowledged_session_clock, m_current_session_clock);
    terminate(error_t::internal_error);
    return false;
  }
  m_departures = std::move(m_arrivals);
  // The move leaves the pointer null, and other methods use m_arrivals without testing it.
  m_arrivals = std::make_shared<sync_delta>();
  // With acknowledged 4, current 4 and next 5, this gives current 5 and next 6. The acknowledged
  // clock stays at 4 until consolidate, and that gap of one goes with the lingering bit.
  m_current_session_clock = m_next_session_clock;
  ++m_next_session_clock;
  m_state &= static_cast<std::uint8_t>(~arriving_bit);
  m_state |= lingering_bit;
  return true;
}

// Works out the set the client will hold after the reply, and the events that lead there. From {1,
// 2} with 3 added and 1 removed it stages {2, 3}, an event with action 0 for 3 and one with action
// 2 for 1. m_departures is left as it is, so that a stale sync can stage it again.
bool sync_session::stage_departures() {
  if (m_departures->empty()) {
    KLOG_ERROR("%: departures should not be empty", m_name);
    terminate(error_t::internal_error);
    return false;
  }
  KLOG_CAT(markers::sync_session, "%: staging departures", m_name);
  // Callers have to see to an empty set first: consolidate leaves one after a confirmation, and
  // handle_stale_sync puts one in place before a repeat.
  if (!m_staged_result_set->empty()) {
    KLOG_ERROR("%: staged result set should be empty", m_name);
    terminate(error_t::internal_error);
    return false;
  }
  // A copy, because tokens may share the acknowledged set and it must stay valid until the client
  // confirms the new one.
  auto staged = std::make_shared<result_set_t>(*m_current_result_set);
  staged->insert(m_departures->added.begin(), m_departures->added.end());
  for (const std::uint64_t oid : m_departures->removed) staged->erase(oid);
  m_staged_result_set = std::move(staged);

  for (const std::uint64_t oid : m_departures->added) {
    any value = stored_service(oid);
    // A service without a usable stored record gives no event; the rest of the delta is still
    // sent.
    if (value.is_null()) {
      KLOG_ERROR("%: could not find service % in database", m_name, olvane::meta_service_set::type_label(oid));
      continue;
    }
    // The events stay null until the first one is added, so maybe_reply can tell that there is
    // nothing to send.
    if (!m_staged_events.is_array()) m_staged_events = any::array();
    m_staged_events.push_back(sync_event(0, oid, std::move(value)));
  }
  for (const std::uint64_t oid : m_departures->removed) {
    if (!m_staged_events.is_array()) m_staged_events = any::array();
    m_staged_events.push_back(sync_event(2, oid, any()));
  }
  return true;
}

// The client has shown the current clock, so the staged set becomes the acknowledged one and the
// departures are done with. With acknowledged 4 and current 5, both are 5 afterwards.
bool sync_session::consolidate() {
  KLOG_CAT(markers::sync_session, "%: consolidating retained into current state", m_name);
  m_current_result_set = std::move(m_staged_result_set);
  // A new set replaces the moved one, since stage_departures looks into it without testing for
  // null.
  m_staged_result_set = std::make_shared<result_set_t>();
  m_acknowledged_session_clock = m_current_session_clock;
  m_departures->added.clear();
  m_departures->removed.clear();
  m_state &= static_cast<std::uint8_t>(~lingering_bit);
  KLOG_CAT(markers::sync_session, "%: waiting for update", m_name);
  if (m_acknowledged_session_clock != m_current_session_clock) {
    KLOG_ERROR("%: acknowledged clock (%) should be equal to current clock (%)", m_name, m_acknowledged_session_clock,
               m_current_session_clock);
    terminate(error_t::internal_error);
    return false;
  }
  if (is_lingering()) {
    KLOG_ERROR("%: current state % should not be lingering", m_name, state_to_string(m_state));
    terminate(error_t::internal_error);
    return false;
  }
  return true;
}

// --- pending sync --------------------------------------------------------------------------

void sync_session::set_pending_sync(const std::shared_ptr<service_sync_token>& token, sync_reply reply) {
  // The reply and the pending bit are in place before the timer is touched: if suspending fails,
  // terminate finds the sync pending and refuses it.
  m_reply = std::move(reply);
  // Kept as text for a later refusal, which returns the client's own token.
  m_reply_token = token ? token->to_string() : std::string();
  m_state |= pending_bit;
  if (!suspend_timeout_timer()) return;
  std::weak_ptr<sync_session*> weak = m_self;
  // The two timers take turns: the hold timer runs while a sync is held, the session timeout while
  // none is. The callback suspends its event first, so that it fires once for each schedule.
  kavrone::runloop::shared().schedule(m_hold_timer, static_cast<std::uint64_t>(std::max<std::int64_t>(1, m_hold_time.count())),
                                      [weak](kavrone::runloop::event* ev) {
                                        kavrone::runloop::shared().suspend(ev);
                                        if (auto self = weak.lock()) (*self)->handle_hold_time();
                                      });
}

// Releases a held sync without answering it, so a caller that owes an answer must take m_reply out
// first, as do_reply and handle_disconnect do. The session timeout starts again at its full
// length.
void sync_session::end_pending_sync() {
  if (is_pending()) m_state &= static_cast<std::uint8_t>(~pending_bit);
  if (m_hold_timer != nullptr) kavrone::runloop::shared().suspend(m_hold_timer);
  // Left alone while terminating, because the timer may be cancelled by then and
  // start_timeout_timer would log an error.
  if (!m_timeout_timer_active && !m_terminating) start_timeout_timer();
  // Set to null explicitly, because a moved-from std::function has no specified value and the
  // validity check compares m_reply with null.
  m_reply = nullptr;
  m_reply_token.clear();
}

// Queues the answer and ends the held sync. An entry must be open around the call, or the answer
// would lie in the outbox until the next entry closes. The pending bit is clear before the
// callback runs, so the callback can start a new sync.
void sync_session::do_reply(error_t status, const std::shared_ptr<service_sync_token>& token, const any& events) {
  if (!is_pending()) {
    KLOG_ERROR("%: current status % should be pending", m_name, state_to_string(m_state));
    terminate(error_t::internal_error);
    return;
  }
  sync_reply reply = std::move(m_reply);
  end_pending_sync();
  const std::string text = token->to_string();
  KLOG_CAT(markers::sync_session, "%: outgoing sync token=%, state=%", m_name, text, state_to_string(m_state));
  KLOG_CAT(markers::sync_session, "%: reply with status %, sync token %, staged events %", m_name,
           static_cast<int>(status), text, events);
  // The closure keeps its own status, text and events, since reply_staged clears the staged events
  // right after this.
  m_outbox.push_back([reply = std::move(reply), status, text, events] {
    if (reply) reply(status, text, events);
  });
}

void sync_session::cancel_pending_sync(error_t status, const std::shared_ptr<service_sync_token>& token) {
  sync_session_entry entry(*this);
  if (!is_pending()) {
    KLOG_ERROR("%: current status % should be pending", m_name, state_to_string(m_state));
    terminate(error_t::internal_error);
    return;
  }
  KLOG_CAT(markers::sync_session, "%: pending sync cancelled with status %", m_name, static_cast<int>(status));
  // A null token stands for the newest one the session can give. The session itself goes on.
  do_reply(status, token ? token : newest_token(), any());
}

// Forgets the held reply without calling it; the session goes on with its timeout running again.
void sync_session::discard_pending_sync() {
  sync_session_entry entry(*this);
  if (!is_pending()) {
    KLOG_ERROR("%: current status % should be pending", m_name, state_to_string(m_state));
    terminate(error_t::internal_error);
    return;
  }
  KLOG_CAT(markers::sync_session, "%: pending sync discarded", m_name);
  end_pending_sync();
}

// Answers only when there is at least one event. False leaves the sync held and the staged set in
// place, and both the sync and the arrival path then end the session.
bool sync_session::maybe_reply() {
  const bool something = (m_staged_events.is_array() || m_staged_events.is_object() || m_staged_events.is_string() ||
                          m_staged_events.is_blob()) &&
                         m_staged_events.size() > 0;
  if (!something) return false;
  reply_staged();
  return true;
}

void sync_session::reply_staged() {
  // The token carries the advanced clock and the staged set, so the client's next sync with it
  // confirms exactly these events.
  do_reply(error_t::ok, staged_token(), m_staged_events);
  // Cleared so that the next delta, or a repeat of this one, does not append to events already
  // sent.
  clear_staged_events();
}

void sync_session::clear_staged_events() { m_staged_events = any(); }

// Answers a held sync that saw no change. Clock and result set stay the same, so the client can
// sync again with the returned token. A sync that was released just before the timer fired is left
// alone.
void sync_session::handle_hold_time() {
  sync_session_entry entry(*this);
  if (m_terminating || !is_pending()) return;
  const std::uint8_t before = m_state;
  KLOG_CAT(markers::sync_session, "%: held sync answered without changes after % ms", m_name, m_hold_time.count());
  do_reply(error_t::ok, newest_token(), any());
  finish_event(before, "hold time");
}

// --- disconnect, timeout, termination ------------------------------------------------------

void sync_session::handle_disconnect() {
  sync_session_entry entry(*this);
  KLOG_CAT(markers::sync_session, "%: handle disconnect", m_name);
  if (m_terminating) {
    KLOG_ERROR("%: handling disconnect event while terminating", m_name);
    return;
  }
  // Departures and arrivals survive a disconnect, so a client that comes back can confirm the last
  // reply or have it repeated. The session timeout, which runs while no sync is held, ends the
  // session if nobody returns.
  const std::uint8_t before = m_state;
  switch (before) {
    case pending_sync: {
      // Nobody is left to read the answer, but the request still gets one.
      sync_reply reply = std::move(m_reply);
      std::string text = std::move(m_reply_token);
      // Has to follow the two moves above, since it clears both members. It also restarts the
      // timeout that was suspended for the held sync.
      end_pending_sync();
      m_outbox.push_back([reply = std::move(reply), text = std::move(text)] { refuse(reply, text); });
      m_state &= static_cast<std::uint8_t>(~connected_bit);
      break;
    }
    case waiting:
    case waiting_lingering:
    case waiting_arriving:
    case waiting_lingering_arriving:
      m_state &= static_cast<std::uint8_t>(~connected_bit);
      break;
    // The detached states land here, as they have no connection left to lose.
    default:
      KLOG_ERROR("%: disconnect event isn't legal in state %", m_name, state_to_string(before));
      KLOG_CAT(markers::sync_session, "%: terminating from % on internal error (disconnect event in illegal state)",
               m_name, state_to_string(before));
      terminate(error_t::internal_error);
      return;
  }
  finish_event(before, "disconnect");
}

void sync_session::handle_timeout() {
  sync_session_entry entry(*this);
  KLOG_CAT(markers::sync_session, "%: handling timeout event, current state is %", m_name, state_to_string(m_state));
  if (m_terminating) {
    KLOG_ERROR("%: handling timeout event while terminating", m_name);
    return;
  }
  KLOG_CAT(markers::sync_session, "%: terminating from % on timeout event", m_name, state_to_string(m_state));
  // The timeout is suspended while a sync is held, so if it fires in this state, timer and state
  // disagree.
  if (m_state == pending_sync) {
    KLOG_ERROR("%: timeout event isn't legal in state %", m_name, state_to_string(m_state));
    terminate(error_t::internal_error);
    return;
  }
  terminate(error_t::timeout);
}

void sync_session::terminate() {
  sync_session_entry entry(*this);
  KLOG_CAT(markers::sync_session, "%: terminating from % on end session event", m_name, state_to_string(m_state));
  terminate(error_t::ok);
}

// Ends the session once, in a fixed order. The mark is set first, so that calls coming back from
// the query or a listener are turned away. A held sync is refused through the outbox. The map
// entry goes last, so listeners can still find the session by its id. The status is only logged;
// listeners get just the id.
void sync_session::terminate(error_t status) {
  sync_session_entry entry(*this);
  if (m_terminating) {
    KLOG_WARNING("%: terminate invoked when already in terminating state", m_name);
    return;
  }
  KLOG_CAT(markers::sync_session, "%: terminating with status %", m_name, static_cast<int>(status));
  m_terminating = true;
  KLOG_CAT(markers::sync_session, "%: terminating query", m_name);
  if (m_query_id != 0) m_queries->terminate_query(m_query_id);
  if (is_pending()) {
    m_state &= static_cast<std::uint8_t>(~pending_bit);
    m_outbox.push_back([reply = std::move(m_reply), text = std::move(m_reply_token)] { refuse(reply, text); });
    m_reply = nullptr;
    m_reply_token.clear();
  }
  // If the timer is already null this calls terminate again, which stops at the test above because
  // the mark is set.
  cancel_timeout_timer();
  if (m_hold_timer != nullptr) {
    kavrone::runloop::shared().cancel(m_hold_timer);
    m_hold_timer = nullptr;
  }
  std::vector<termination_listener> listeners;
  // Swapped out first, so a listener that changes the list does not disturb this loop.
  listeners.swap(m_termination_listeners);
  for (const auto& listener : listeners) {
    if (listener) listener(m_id);
  }
  const std::string name = m_name;
  // Drops the map's reference; keep_ in the entry holds the session until this method and the
  // queued replies are done. A session that ends before it was added to the map takes the error
  // branch.
  if (!remove_sync_session(m_id)) KLOG_ERROR("%: remove session failed", name);
}

// --- timers --------------------------------------------------------------------------------

bool sync_session::start_timeout_timer() {
  // A timer that is already running counts as an error: it must have been suspended, or have
  // fired, before it is started again.
  if (m_timeout_timer == nullptr || m_timeout_timer_active) {
    KLOG_ERROR("%: timeout timer should not be active", m_name);
    terminate(error_t::internal_error);
    return false;
  }
  KLOG_CAT(markers::sync_session, "%: starting session timeout timer", m_name);
  m_timeout_timer_active = true;
  std::weak_ptr<sync_session*> weak = m_self;
  kavrone::runloop::shared().schedule(m_timeout_timer, m_timeout_ms, [weak](kavrone::runloop::event* ev) {
    // Suspended so that it does not fire again. The active flag is cleared before handle_timeout,
    // so that it matches the timer.
    kavrone::runloop::shared().suspend(ev);
    if (auto self = weak.lock()) {
      (*self)->m_timeout_timer_active = false;
      (*self)->handle_timeout();
    }
  });
  return true;
}

// Keeps the timer for a later start. After cancel_timeout_timer the pointer is null and no start
// can succeed.
bool sync_session::suspend_timeout_timer() {
  if (m_timeout_timer == nullptr || !m_timeout_timer_active) {
    KLOG_ERROR("%: timeout timer should be active", m_name);
    terminate(error_t::internal_error);
    return false;
  }
  KLOG_CAT(markers::sync_session, "%: suspending session timeout timer", m_name);
  m_timeout_timer_active = false;
  kavrone::runloop::shared().suspend(m_timeout_timer);
  return true;
}

bool sync_session::cancel_timeout_timer() {
  if (m_timeout_timer == nullptr) {
    KLOG_ERROR("%: timeout timer is null", m_name);
    terminate(error_t::internal_error);
    return false;
  }
  KLOG_CAT(markers::sync_session, "%: cancelling session timeout timer", m_name);
  m_timeout_timer_active = false;
  kavrone::runloop::shared().cancel(m_timeout_timer);
  m_timeout_timer = nullptr;
  return true;
}

// --- state ---------------------------------------------------------------------------------

bool sync_session::is_illegal_state(std::uint8_t state) noexcept {
  const bool connected = (state & connected_bit) != 0;
  const bool pending = (state & pending_bit) != 0;
  const bool rest = (state & (lingering_bit | arriving_bit)) != 0;
  if (state > 15) return true;
  // Nine of the sixteen vectors are legal: the eight without pending, and pending together with
  // connected alone. A held sync excludes lingering because it has confirmed the last reply, and
  // arriving because arrivals are answered at once.
  return pending && (!connected || rest);
}

// The rules tie each bit to the data behind it: lingering to departures and a clock gap of one,
// arriving to arrivals, pending to a stored reply and a suspended timeout. A method that changes
// one side has to change the other before finish_event runs. Only the first broken rule is logged.
bool sync_session::is_current_state_vector_valid() const {
  const char* failed = nullptr;
  const bool lingering_clocks = is_lingering()
                                    ? acknowledged_session_clock() == current_session_clock() - 1
                                    : acknowledged_session_clock() == current_session_clock();
  if (!(!is_connected() ? !is_pending() : true)) {
    failed = "! is_connected() ? ! is_pending() : true";
  } else if (!(is_pending() ? is_connected() : true)) {
    failed = "is_pending() ? is_connected() : true";
  } else if (is_timeout_timer_active() != !is_pending()) {
    failed = "is_timeout_timer_active() == ! is_pending()";
  } else if (next_session_clock() != current_session_clock() + 1) {
    failed = "next_session_clock() == current_session_clock() + 1";
  } else if (!lingering_clocks) {
    failed =
        "is_lingering() ? ( acknowledged_session_clock() == current_session_clock() - 1) : ( "
        "acknowledged_session_clock() == current_session_clock() )";
  } else if (is_lingering() != !is_departures_empty()) {
    failed = "is_lingering() == ! is_departures_empty()";
  } else if (is_arriving() != !is_arrivals_empty()) {
    failed = "is_arriving() == ! is_arrivals_empty()";
  } else if (is_illegal_state(current_state_vector())) {
    failed = "! is_illegal_state( current_state_vector() )";
  } else if (is_pending() != (m_reply != nullptr)) {
    failed = "is_pending() == (m_reply != nullptr)";
  }
  if (failed == nullptr) return true;
  KLOG_ERROR("%", failed);
  return false;
}

// The nine legal vectors have names; others are written bit by bit, so that a log shows which bit
// does not belong.
void sync_session::state_to_stream(std::ostream& out, std::uint8_t state) {
  switch (state) {
    case detached:
      out << "detached";
      return;
    case waiting:
      out << "waiting";
      return;
    case pending_sync:
      out << "pending_sync";
      return;
    case detached_lingering:
      out << "detached_lingering";
      return;
    case waiting_lingering:
      out << "waiting_lingering";
      return;
    case detached_arriving:
      out << "detached_arriving";
      return;
    case waiting_arriving:
      out << "waiting_arriving";
      return;
    case detached_lingering_arriving:
      out << "detached_lingering_arriving";
      return;
    case waiting_lingering_arriving:
      out << "waiting_lingering_arriving";
      return;
    default:
      out << "illegal state vector { connected=" << flag((state & connected_bit) != 0)
          << ", pending=" << flag((state & pending_bit) != 0) << ", lingering=" << flag((state & lingering_bit) != 0)
          << ", arriving=" << flag((state & arriving_bit) != 0) << " }";
  }
}

std::string sync_session::state_to_string(std::uint8_t state) {
  std::ostringstream out;
  state_to_stream(out, state);
  return out.str();
}

// Prints the addresses of the deltas and of the current set, not their contents;
// dump_session_deltas writes those.
std::string sync_session::to_string(const std::string& label) const {
  std::ostringstream out;
  out << '\n'
      << label << ": session id=" << m_id << ", timeout timer active=" << flag(m_timeout_timer_active)
      << ", terminating=" << flag(m_terminating) << ", connected=" << flag(is_connected())
      << ", pending sync=" << flag(is_pending()) << "arriving=" << flag(is_arriving())
      << ", lingering=" << flag(is_lingering()) << ", session clocks { acknowledged=" << m_acknowledged_session_clock
      << ", current=" << m_current_session_clock << ", next=" << m_next_session_clock << " }"
      << ", arrivals={ " << static_cast<const void*>(m_arrivals.get()) << " }"
      << "\tdepartures={ " << static_cast<const void*>(m_departures.get()) << " }" << '\n'
      << "\tcurrent result set={ " << static_cast<const void*>(m_current_result_set.get()) << " }"
      << "staged sync results:" << '\n'
      << kavrone::json::deflate(m_staged_events) << '\n';
  return out.str();
}

// The log words differ from the member names: retained means m_departures and staged means
// m_arrivals, while m_staged_result_set is the set that the departures lead to.
void sync_session::dump_session_deltas(const std::string& label) const {
  std::string acknowledged;
  for (const std::uint64_t oid : *m_current_result_set) {
    if (!acknowledged.empty()) acknowledged += ", ";
    acknowledged += olvane::meta_service_set::type_label(oid);
  }
  KLOG_CAT(markers::sync_session, "%: %, current acknowledged set: %", m_name, label, "{ " + acknowledged + " }");
  KLOG_CAT(markers::sync_session, "%: %, current retained set: %", m_name, label, m_departures->to_string());
  KLOG_CAT(markers::sync_session, "%: %, current staged set: %", m_name, label, m_arrivals->to_string());
}

}  // namespace server
