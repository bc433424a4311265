// Service sync sessions on an in-memory database with a fake query service: ids and names,
// construction, the state machine (every state against every event), the two effect tables
// driven by arrival reports, recovery from an adopted token, the token operations, the
// held-sync time, the time-out and termination, and that every sync is answered once.
#include "sync_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/class_setup.h"
#include "libolvane/service.h"
#include "log_capture.h"
#include "loop_support.h"
#include "markers.h"

namespace {

using namespace std::chrono_literals;
using kavrone::any;
using kavrone::error_t;
using server::service_sync_token;
using server::sync_session;
using olvane::abstract_query_service;

// The origin oid that the fixture's issuer source hands out. Tests build client tokens with the
// same value and check that tokens a session makes carry it as oid_of_origin.
constexpr std::uint64_t origin = 77;

// Records the queries and lets the test report arrivals the way the rule engine does.
class fake_engine : public abstract_query_service {
public:
  struct query {
    olvane::meta_service_set types;
    std::uint64_t user = 0;
    kavrone::ip::address client;
    visitor v;
    bool live = true;
  };

  // Runs while the session is still being constructed, so the order matters: the query is stored
  // first, because both callbacks below may lead back into this engine under the same id. With
  // `abandon` set the completion gets the error at once, and with `first_answer` filled the
  // visitor gets its first arrivals before the constructor has returned.
  void add_query(std::uint64_t id, const olvane::meta_service_set& services, const kavrone::location&,
                 std::uint64_t user_oid, const olvane::bit_vector&, const kavrone::ip::address& client, visitor v,
                 completion k) override {
    queries[id] = {services, user_oid, client, v, true};
    if (abandon != error_t::ok) k(abandon);
    if (!first_answer.empty()) v(id, first_answer, true);
  }
  // Notes each change so that a test can count them. A type change the session finds needless must
  // leave this list as it was.
  void modify_query_service_set(std::uint64_t id, const olvane::meta_service_set& services) override {
    modifications.emplace_back(id, services);
    if (!on_modify.empty()) report(id, on_modify, true);
  }
  // Marks the query dead but keeps its entry. Tests look at `live` after a session has ended, and
  // they count entries to tell whether a query was registered at all, so erasing here would break
  // both.
  void terminate_query(std::uint64_t id) override {
    terminated.push_back(id);
    queries[id].live = false;
  }
  std::uint64_t next_query_id() override { return next_id++; }

  // Delivers arrivals (`added` true) or departures (false) to the session that owns the query.
  // Reports for an unknown or ended query are dropped, so a test may report late without calling
  // into a session that has gone.
  void report(std::uint64_t id, const result_list& services, bool added) {
    auto found = queries.find(id);
    if (found == queries.end() || !found->second.live) return;
    visitor v = found->second.v;  // the visitor may end its own query
    v(id, services, added);
  }

  std::map<std::uint64_t, query> queries;
  std::vector<std::pair<std::uint64_t, olvane::meta_service_set>> modifications;
  std::vector<std::uint64_t> terminated;
  result_list first_answer;
  result_list on_modify;
  error_t abandon = error_t::ok;
  std::uint64_t next_id = 1;
};

// Every reply a client got, in order.
struct reply_log {
  struct entry {
    error_t code;
    std::string token;
    any events;
  };
  std::vector<entry> entries;

  // The callback keeps a pointer to this log, so the log must outlive every session holding one. A
  // held sync can be answered as late as the fixture's TearDown.
  sync_session::sync_reply reply() {
    return [this](error_t c, const std::string& t, const any& e) { entries.push_back({c, t, e}); };
  }
  // Needs at least one entry, since back() on an empty vector is undefined. Tests assert the
  // number of entries before they read the last one.
  const entry& last() const { return entries.back(); }
  // "action:oid" of each event of the last reply.
  std::vector<std::string> last_events() const {
    std::vector<std::string> out;
    // A reply without changes can carry null in place of an array, as the answer after the hold
    // time does. It gives an empty list here, so tests that must tell null from an empty array
    // look at `events` itself.
    if (!last().events.is_array()) return out;
    for (const any& e : last().events) out.push_back(e["action"].to_string() + ":" + e["oid"].to_string());
    return out;
  }
};

// The type is checked before the cast, because static_pointer_cast verifies nothing at run time. A
// token of another kind gives null, which callers that dereference the result rely on not getting.
std::shared_ptr<service_sync_token> parse_token(const std::string& text) {
  auto token = server::sync_token::from_string(text);
  if (token->type != server::sync_token::service_type) return nullptr;
  return std::static_pointer_cast<service_sync_token>(token);
}

// The oids come out in ascending order because the token keeps them in a std::set, so expected
// lists must be written in ascending order too. A token of another kind gives an empty list, the
// same as a service token whose set is empty.
std::vector<std::uint64_t> result_set_of(const std::string& text) {
  auto token = parse_token(text);
  if (!token) return {};
  return {token->result_set->begin(), token->result_set->end()};
}

// Each test starts from a fresh in-memory database holding two service types and the printers a to
// d of type _ipp._tcp. The session map, the markers, the issuer source and the vocabulary are
// shared by the whole process, so TearDown has to undo what SetUp and the test did to them.
class SyncSession : public ::testing::Test {
protected:
  void SetUp() override {
    // Runs whatever an earlier test left queued on the shared loop before the database under it is
    // replaced.
    kavrone::test::loop().run(kavrone::runloop::nowait);
    // Several checks read the session's log lines, such as the terminating status and the timeout
    // event, so its marker is switched on for the length of the test.
    server::markers::sync_session.set_enabled(true);
    auto& manager = kavrone::database::manager::instance();
    manager.close();
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database(), error_t::ok);
    ipp = store("_ipp._tcp.", olvane::service::meta_service_type());
    http = store("_http._tcp.", olvane::service::meta_service_type());
    olvane::meta_service_set::load_vocabulary();
    for (const char* name : {"a", "b", "c", "d"}) printers.push_back(store(name, dns::dname("_ipp._tcp.")));
    // Stands in for the real source of identity: the first field says that this server is a
    // repeater, without which a session refuses to construct, and the second is the origin written
    // into its tokens.
    sync_session::set_issuer_source([] { return sync_session::issuer{true, origin}; });
    // Comes last so that nothing logged during the set-up counts as an error or a match in the
    // test.
    log.clear();
  }
  // Terminating takes a session out of the process-wide map and answers a sync it still holds, so
  // this must happen while the engine, the reply log and the database are still there. Sessions
  // already ended are skipped, because a second terminate logs a warning.
  void TearDown() override {
    for (auto& s : sessions) {
      if (!s->is_terminating()) s->terminate();
    }
    sessions.clear();
    sync_session::set_issuer_source(nullptr);
    olvane::meta_service_set::unload_vocabulary();
    kavrone::test::loop().run(kavrone::runloop::nowait);
    kavrone::database::manager::instance().close();
    server::markers::sync_session.set_enabled(false);
  }

  // Inserts one service row and returns the oid it was given. Both logical clocks are set by hand
  // before the insert. A failed insert is reported but does not stop the test.
  static std::uint64_t store(const std::string& name, const dns::dname& type) {
    olvane::service s(name, type, 631);
    s.created_logical = s.modified_logical = 1;
    EXPECT_EQ(s.insert(), error_t::ok) << name;
    return s.oid;
  }

  olvane::meta_service_set ipp_types() const { return olvane::meta_service_set(ipp); }
  static olvane::meta_service_set with_http() {
    any names = any::array();
    names.push_back("_ipp._tcp.");
    names.push_back("_http._tcp.");
    return olvane::meta_service_set(names);
  }

  // Both default times are a minute, long enough that neither the session's time-out nor the hold
  // time fires in a test that does not ask for it. The session is put in the map and in
  // `sessions`, so a test that wants it freed must drop it from both.
  std::shared_ptr<sync_session> make(std::uint64_t timeout_ms = 60000, std::chrono::milliseconds hold = 60000ms) {
    auto s = std::make_shared<sync_session>(kavrone::location{}, 5, olvane::bit_vector{},
                                            kavrone::ip::address("10.0.0.5"), ipp_types(), timeout_ms, engine, hold);
    EXPECT_EQ(s->status(), error_t::ok);
    EXPECT_TRUE(sync_session::add_sync_session(s));
    sessions.push_back(s);
    return s;
  }

  // The token of session `s` at `clock` with an empty result set.
  static std::shared_ptr<service_sync_token> token_at(const sync_session& s, std::uint64_t clock) {
    return std::make_shared<service_sync_token>(origin, s.id(), clock, s.service_types(), nullptr);
  }
  void sync(sync_session& s, std::uint64_t clock) { s.sync(token_at(s, clock), replies.reply()); }
  // Every service is reported under the name "x", whatever its row says. A reply that shows the
  // stored name therefore did not take it from the report.
  void arrive(const sync_session& s, std::vector<std::uint64_t> oids, bool added = true) {
    abstract_query_service::result_list list;
    for (auto oid : oids) list.emplace_back("x", oid);
    engine.report(s.query_id(), list, added);
  }
  // Whether the session ended with `status`, as its log says.
  bool terminated_with(const sync_session& s, error_t status) const {
    const std::string line = s.name() + ": terminating with status " + std::to_string(static_cast<int>(status));
    for (const auto& text : log.texts()) {
      if (text.find(line) != std::string::npos) return true;
    }
    return false;
  }
  bool logged_error(const std::string& part) const {
    for (const auto& text : log.errors()) {
      if (text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Drives a new session into `state` with the printers a, b (and c) and returns it.
  std::shared_ptr<sync_session> in_state(std::uint8_t state) {
    auto s = make();
    const auto a = printers[0], b = printers[1];
    switch (state) {
      case sync_session::waiting:
        break;
      case sync_session::detached:
        s->handle_disconnect();
        break;
      case sync_session::pending_sync:
        sync(*s, 0);
        break;
      case sync_session::waiting_arriving:
        arrive(*s, {a});
        break;
      case sync_session::detached_arriving:
        arrive(*s, {a});
        s->handle_disconnect();
        break;
      case sync_session::waiting_lingering:
      case sync_session::detached_lingering:
      case sync_session::waiting_lingering_arriving:
      case sync_session::detached_lingering_arriving:
        arrive(*s, {a});
        sync(*s, 0);
        // The order of these two steps is fixed by the bits: for detached_lingering_arriving (12)
        // printer b first raises 5 to 13, then the disconnect clears the connected bit and gives
        // 12. The sync before them needs a connected client.
        if ((state & sync_session::arriving_bit) != 0) arrive(*s, {b});
        if ((state & sync_session::connected_bit) == 0) s->handle_disconnect();
        break;
    }
    EXPECT_EQ(sync_session::state_to_string(s->current_state_vector()), sync_session::state_to_string(state));
    return s;
  }

  // Members are destroyed in reverse order, so `sessions`, declared last, goes before the reply
  // log, the engine and the log capture that sessions and their callbacks use.
  kavrone::test::log_capture log;
  fake_engine engine;
  reply_log replies;
  std::uint64_t ipp = 0;
  std::uint64_t http = 0;
  std::vector<std::uint64_t> printers;
  std::vector<std::shared_ptr<sync_session>> sessions;
};

// --- ids, names, construction ----------------------------------------------------------------

TEST_F(SyncSession, IdsCountByOneFromARandomStartAndNameTheSession) {
  auto first = make();
  auto second = make();
  EXPECT_EQ(second->id(), first->id() + 1);
  EXPECT_LT(first->id(), std::uint64_t{1} << 48);
  EXPECT_EQ(first->name(), "sync session " + std::to_string(first->id()));
  EXPECT_EQ(sync_session::find_sync_session(first->id()), first);
  // An id can be in the map once. Adding the same session again returns false and logs an error,
  // and the first entry stays.
  EXPECT_FALSE(sync_session::add_sync_session(first));
  EXPECT_TRUE(logged_error("sync session with id " + std::to_string(first->id()) + " already in map"));
  EXPECT_EQ(sync_session::sync_id_of(token_at(*second, 3)->to_string()), second->id());
  // Zero means that the text names no session. It is the answer for a token of another type as
  // well as for text that is no token at all.
  EXPECT_EQ(sync_session::sync_id_of(R"({"type":1,"clock":4})"), 0u);
  EXPECT_EQ(sync_session::sync_id_of("x"), 0u);
}

TEST_F(SyncSession, StateNamesAndTheIllegalForm) {
  // The value is a sum of bits: connected 1, pending 2, lingering 4, arriving 8. So 13 is
  // connected, lingering and arriving. A pending sync is legal only with the connected bit and
  // nothing else (3), since anything arriving would have answered it; 2, 7 and 11 break that rule.
  const std::map<std::uint8_t, std::string> names = {
      {0, "detached"},
      {1, "waiting"},
      {3, "pending_sync"},
      {4, "detached_lingering"},
      {5, "waiting_lingering"},
      {8, "detached_arriving"},
      {9, "waiting_arriving"},
      {12, "detached_lingering_arriving"},
      {13, "waiting_lingering_arriving"},
      {7, "illegal state vector { connected=true, pending=true, lingering=true, arriving=false }"},
      {2, "illegal state vector { connected=false, pending=true, lingering=false, arriving=false }"},
      {11, "illegal state vector { connected=true, pending=true, lingering=false, arriving=true }"},
  };
  for (const auto& [state, name] : names) {
    EXPECT_EQ(sync_session::state_to_string(state), name);
    // One table serves both functions: a value must be reported illegal exactly when its name
    // begins with "illegal".
    EXPECT_EQ(sync_session::is_illegal_state(state), name.rfind("illegal", 0) == 0) << name;
  }
}

TEST_F(SyncSession, ConstructionRegistersTheQueryAndMayAlreadyBeArriving) {
  auto quiet = make();
  EXPECT_EQ(quiet->current_state_vector(), sync_session::waiting);
  ASSERT_EQ(engine.queries.count(quiet->query_id()), 1u);
  const auto& q = engine.queries[quiet->query_id()];
  EXPECT_EQ(q.user, 5u);
  EXPECT_EQ(q.types, ipp_types());
  EXPECT_EQ(q.client, kavrone::ip::address("10.0.0.5"));
  EXPECT_EQ(quiet->user(), 5u);

  // From here on a new query is answered inside add_query, so the next session has an arrival
  // staged before make() gets it back.
  engine.first_answer = {{"a", printers[0]}};
  auto busy = make();
  EXPECT_EQ(busy->current_state_vector(), sync_session::waiting_arriving);
  std::vector<std::string> created;
  busy->create_sync_token([&](error_t code, const std::string& text) {
    EXPECT_EQ(code, error_t::ok);
    created.push_back(text);
  });
  ASSERT_EQ(created.size(), 1u);
  auto token = parse_token(created[0]);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->oid_of_origin, origin);
  EXPECT_EQ(token->sync_id, busy->id());
  // Clock 0 and an empty set, although printer a has already arrived: a staged arrival enters the
  // token only with the reply that delivers it.
  EXPECT_EQ(token->session_clock, 0u);
  EXPECT_TRUE(token->result_set->empty());

  // Once its first sync is answered, the session makes no more fresh tokens.
  sync(*busy, 0);
  error_t refused = error_t::ok;
  // Starts with a text the session would not produce, so that the empty string below proves the
  // callback was called and given no token.
  std::string text = "unset";
  busy->create_sync_token([&](error_t code, const std::string& t) {
    refused = code;
    text = t;
  });
  EXPECT_EQ(refused, error_t::internal_error);
  EXPECT_EQ(text, "");
}

TEST_F(SyncSession, AWildcardSessionRegistersTheEmptySet) {
  auto s = std::make_shared<sync_session>(kavrone::location{}, 0, olvane::bit_vector{}, kavrone::ip::address(),
                                          olvane::meta_service_set(), 0, engine);
  sessions.push_back(s);
  EXPECT_EQ(s->status(), error_t::ok);
  EXPECT_TRUE(engine.queries[s->query_id()].types.bits().none());
  bool wildcard = false;
  for (const auto& text : log.texts()) wildcard = wildcard || text.find("wildcard service type specified") != std::string::npos;
  EXPECT_TRUE(wildcard);
}

// Construction can fail before the query is registered or after it, and the caller learns of it
// through status(). Either way the session must release its timer, or the time-out would fire on
// freed memory.
TEST_F(SyncSession, AFailedConstructionHasNoQueryAndLeavesNoTimerBehind) {
  struct failure {
    const char* name;
    bool repeater;
    error_t abandon;
    bool registered;
  } cases[] = {
      {"not a repeater", false, error_t::ok, false},
      {"query abandoned at once", true, error_t::network_error, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync_session::set_issuer_source([&] { return sync_session::issuer{c.repeater, origin}; });
    engine.abandon = c.abandon;
    // The engine keeps ended queries in its map, so the growth in size shows whether this
    // construction got as far as add_query.
    const auto before = engine.queries.size();
    {
      auto s = std::make_shared<sync_session>(kavrone::location{}, 0, olvane::bit_vector{}, kavrone::ip::address(),
                                              ipp_types(), 20, engine);
      EXPECT_NE(s->status(), error_t::ok);
      EXPECT_EQ(engine.queries.size(), before + (c.registered ? 1 : 0));
    }
    // The 20 ms time-out would call into the freed session (ASan) had the timer survived it.
    kavrone::test::pump_for(100ms);
  }
  EXPECT_TRUE(logged_error("not in repeater"));
  // Looks at the log of both cases together. The 100 ms of pumping is five times the 20 ms
  // time-out, so a timer left behind would have shown up here.
  for (const auto& text : log.texts()) EXPECT_EQ(text.find("timeout event"), std::string::npos) << text;
}

// --- the state machine -----------------------------------------------------------------------

TEST_F(SyncSession, EveryStateAgainstEveryEvent) {
  enum event_t { sync_e, stale_e, arrival_e, empty_e, disconnect_e, timeout_e };
  const char* event_names[] = {"sync", "stale sync", "arrival", "empty arrival", "disconnect", "timeout"};
  // Endings are negative so that they cannot be mistaken for a state, as detached is 0. A stale
  // sync carries the acknowledged clock, which differs from the current one only while a reply
  // lingers. Without the lingering bit it would be the same as a plain sync, hence not_applicable.
  constexpr int ended_internal = -1, ended_timeout = -2, not_applicable = -3;
  using S = sync_session;
  struct row {
    std::uint8_t state;
    // The columns follow the order of event_t, because the loop indexes this array with the event.
    // Moving one without the other would test the wrong pairs.
    int next[6];  // the state after each event, or how the session ended
  } rows[] = {
      {S::detached, {S::pending_sync, not_applicable, S::detached_arriving, S::detached, ended_internal, ended_timeout}},
      {S::waiting, {S::pending_sync, not_applicable, S::waiting_arriving, S::waiting, S::detached, ended_timeout}},
      {S::pending_sync,
       {ended_internal, not_applicable, S::waiting_lingering, S::pending_sync, S::detached, ended_internal}},
      {S::detached_lingering,
       {S::pending_sync, S::waiting_lingering, S::detached_lingering_arriving, S::detached_lingering, ended_internal,
        ended_timeout}},
      {S::waiting_lingering,
       {S::pending_sync, ended_internal, S::waiting_lingering_arriving, S::waiting_lingering, S::detached_lingering,
        ended_timeout}},
      {S::detached_arriving,
       {S::waiting_lingering, not_applicable, S::detached_arriving, S::detached_arriving, ended_internal,
        ended_timeout}},
      {S::waiting_arriving,
       {S::waiting_lingering, not_applicable, S::waiting_arriving, S::waiting_arriving, S::detached_arriving,
        ended_timeout}},
      {S::detached_lingering_arriving,
       {S::waiting_lingering, S::waiting_lingering_arriving, S::detached_lingering_arriving,
        S::detached_lingering_arriving, ended_internal, ended_timeout}},
      {S::waiting_lingering_arriving,
       {S::waiting_lingering, ended_internal, S::waiting_lingering_arriving, S::waiting_lingering_arriving,
        S::detached_lingering_arriving, ended_timeout}},
  };
  for (const auto& r : rows) {
    for (int e = sync_e; e <= timeout_e; ++e) {
      if (r.next[e] == not_applicable) continue;
      SCOPED_TRACE(sync_session::state_to_string(r.state) + " on " + event_names[e]);
      auto s = in_state(r.state);
      log.clear();
      // Drops the replies earned while reaching the state. A sync held in pending_sync has had no
      // reply yet, so its answer is still counted below.
      replies.entries.clear();
      std::vector<std::uint64_t> ended;
      // Records the id passed to the listener, which must match the session and appear once. It
      // points at a variable of this round, so it has to be removed before the round ends.
      s->m_termination_listeners.push_back([&](std::uint64_t id) { ended.push_back(id); });
      switch (e) {
        case sync_e:
          sync(*s, s->current_session_clock());
          break;
        case stale_e:
          sync(*s, s->acknowledged_session_clock());
          break;
        case arrival_e:
          // Printer c is unknown to the session in all nine states, so this is a plain addition
          // and not a repeat that would be refused.
          arrive(*s, {printers[2]});
          break;
        case empty_e:
          // A report without services changes no state, even where a non-empty report would.
          arrive(*s, {});
          break;
        case disconnect_e:
          s->handle_disconnect();
          break;
        case timeout_e:
          s->handle_timeout();
          break;
      }
      if (r.next[e] >= 0) {
        EXPECT_EQ(sync_session::state_to_string(s->current_state_vector()),
                  sync_session::state_to_string(static_cast<std::uint8_t>(r.next[e])));
        EXPECT_FALSE(s->is_terminating());
        EXPECT_TRUE(s->is_current_state_vector_valid());
        EXPECT_TRUE(log.errors().empty()) << log.errors().front();
        // A sync sent or held is answered once: with the staged reply, or as expired when a
        // disconnect drops it.
        const bool replied = (r.next[e] == S::waiting_lingering || r.next[e] == S::waiting_lingering_arriving) &&
                             (e == sync_e || e == stale_e || r.state == S::pending_sync);
        const bool dropped = r.state == S::pending_sync && e == disconnect_e;
        ASSERT_EQ(replies.entries.size(), replied || dropped ? 1u : 0u);
        if (replied) {
          EXPECT_EQ(replies.last().code, error_t::ok);
          // Holds for a fresh reply and for a repeated one. From waiting_arriving the clock goes
          // from 0 to 1 and the token says 1; a stale sync gets the earlier token again, which
          // already says 1.
          EXPECT_EQ(parse_token(replies.last().token)->session_clock, s->current_session_clock());
        }
        if (dropped) EXPECT_EQ(replies.last().code, error_t::expired);
      } else {
        EXPECT_TRUE(s->is_terminating());
        EXPECT_TRUE(terminated_with(*s, r.next[e] == ended_timeout ? error_t::timeout : error_t::internal_error));
        EXPECT_EQ(ended, std::vector<std::uint64_t>{s->id()});
        EXPECT_EQ(sync_session::find_sync_session(s->id()), nullptr);
        EXPECT_TRUE(engine.queries[s->query_id()].live == false);
        // Whatever sync the session held or was just sent is answered, once, as expired.
        for (const auto& entry : replies.entries) EXPECT_EQ(entry.code, error_t::expired);
        // Counts the held sync and the new one separately. A second sync in pending_sync ends the
        // session and gives 1 + 1 = 2 replies, while a time-out there gives 1 and a disconnect in
        // detached gives none.
        const std::size_t held = (r.state == S::pending_sync ? 1u : 0u) + (e == sync_e || e == stale_e ? 1u : 0u);
        EXPECT_EQ(replies.entries.size(), held);
      }
      // A session left running is ended by the fixture after this row: its listener must not
      // outlive `ended`.
      s->m_termination_listeners.clear();
    }
  }
}

// --- the effect tables, through arrival reports --------------------------------------------

TEST_F(SyncSession, ArrivalReportsChangeOnlyTheStagedDelta) {
  // Steps: "+i"/"-i" report printer i added/removed, "s" syncs with the newest clock, "d"
  // disconnects. The last step is the one under test; expected: the staged delta after it,
  // or the error it logs.
  struct step_case {
    const char* name;
    std::vector<std::string> steps;
    const char* staged;  // "added ids | removed ids", or null when an error is expected
    const char* error;
  } cases[] = {
      {"add new", {"+0"}, "0|", nullptr},
      {"add twice", {"+0", "+0"}, nullptr, "can't add"},
      {"add held with retained removal", {"+0", "s", "s", "-0", "+0"}, "0|", nullptr},
      {"add held with retained removal twice", {"+0", "s", "s", "-0", "+0", "+0"}, nullptr, "can't add"},
      {"add cancels staged removal of held", {"+0", "s", "s", "d", "-0", "+0"}, "|", nullptr},
      {"add of retained addition cancels its staged removal", {"+0", "s", "-0", "+0"}, "|", nullptr},
      {"add of retained addition", {"+0", "s", "+1", "+0"}, nullptr, "can't add"},
      {"remove cancels staged addition", {"+0", "+1", "-0"}, "1|", nullptr},
      {"remove held", {"+0", "s", "s", "d", "-0"}, "|0", nullptr},
      {"remove held twice", {"+0", "s", "s", "d", "-0", "-0"}, nullptr, "can't remove"},
      {"remove retained addition", {"+0", "s", "-0"}, "|0", nullptr},
      {"remove retained addition twice", {"+0", "s", "-0", "-0"}, nullptr, "can't remove"},
      {"remove cancels re-add of retained removal", {"+0", "s", "s", "-0", "+0", "-0"}, "|", nullptr},
      {"remove of retained removal", {"+0", "s", "s", "-0", "+1", "-0"}, nullptr, "can't remove"},
      {"remove unknown", {"+1", "-0"}, nullptr, "can't remove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make();
    for (const auto& step : c.steps) {
      if (step == "s") {
        // Acknowledges everything sent so far. In "+0", "s", "s" the first sync is answered with
        // printer 0 at clock 1, and the second, with clock 1, moves it into the held set and then
        // waits. A following "-0" answers that waiting sync and becomes the retained delta, unless
        // "d" drops the sync first, in which case the removal is staged.
        sync(*s, s->current_session_clock());
      } else if (step == "d") {
        s->handle_disconnect();
      } else {
        // Cleared before each report so that the checks below see only what the last one logged.
        // That works because every row ends with a report.
        log.clear();
        // The digit after the sign is an index into `printers`, so rows can name printers 0 to 3.
        arrive(*s, {printers[static_cast<std::size_t>(step[1] - '0')]}, step[0] == '+');
      }
    }
    if (c.error != nullptr) {
      EXPECT_TRUE(logged_error(c.error));
      continue;
    }
    EXPECT_TRUE(log.errors().empty()) << log.errors().front();
    std::string staged;
    // Turns an oid back into the printer's index, which takes the four printers to have
    // consecutive oids. With printers[0] at oid 3, for example, oid 4 is written as "1".
    for (auto oid : s->arrivals().added) staged += std::to_string(oid - printers[0]);
    staged += "|";
    for (auto oid : s->arrivals().removed) staged += std::to_string(oid - printers[0]);
    EXPECT_EQ(staged, c.staged);
  }
}

TEST_F(SyncSession, AReportThatChangesNothingEndsAQuietSession) {
  // Printer a was sent on the way to this state, so reporting it again stages nothing. The session
  // still expects a non-empty report to leave it arriving, finds that it is not, and ends. An
  // empty report in the same state is harmless.
  auto s = in_state(sync_session::waiting_lingering);
  arrive(*s, {printers[0]});  // already sent
  EXPECT_TRUE(logged_error("can't add"));
  EXPECT_TRUE(logged_error("should be waiting_lingering_arriving"));
  EXPECT_TRUE(terminated_with(*s, error_t::internal_error));
}

// --- replies ----------------------------------------------------------------------------------

TEST_F(SyncSession, RepliesCarryInsertsThenRemovalsAndTheNextClock) {
  auto s = make();
  // Reported with c before a on purpose: the reply lists them by ascending oid.
  arrive(*s, {printers[2], printers[0]});
  sync(*s, 0);
  ASSERT_EQ(replies.entries.size(), 1u);
  EXPECT_EQ(replies.last_events(), (std::vector<std::string>{"0:" + std::to_string(printers[0]),
                                                             "0:" + std::to_string(printers[2])}));
  const any& first = replies.last().events[0];
  EXPECT_EQ(first["scope"].to_string(), "service");
  // The report called this service "x", so the value in the event comes from the stored row.
  EXPECT_EQ(first["value"]["name"].to_string(), "a");
  auto token = parse_token(replies.last().token);
  EXPECT_EQ(token->session_clock, 1u);
  EXPECT_EQ(result_set_of(replies.last().token), (std::vector<std::uint64_t>{printers[0], printers[2]}));

  // Acknowledged and held; a removal answers it.
  sync(*s, 1);
  EXPECT_EQ(replies.entries.size(), 1u);
  // The action changes from 0 for an insert to 2 for a removal. A removal carries no value, as the
  // client needs only the oid, and the new token's set keeps printer c alone.
  arrive(*s, {printers[0]}, false);
  ASSERT_EQ(replies.entries.size(), 2u);
  EXPECT_EQ(replies.last_events(), (std::vector<std::string>{"2:" + std::to_string(printers[0])}));
  EXPECT_TRUE(replies.last().events[0]["value"].is_null());
  EXPECT_EQ(parse_token(replies.last().token)->session_clock, 2u);
  EXPECT_EQ(result_set_of(replies.last().token), (std::vector<std::uint64_t>{printers[2]}));
}

TEST_F(SyncSession, AStaleSyncAfterADisconnectRepeatsTheLostReply) {
  auto s = make();
  arrive(*s, {printers[0], printers[1]});
  sync(*s, 0);
  // A copy, because the next reply is appended to the same vector and could move its entries.
  const auto lost = replies.last();
  s->handle_disconnect();
  // Printer c must not slip into the repeated reply. That reply carries clock 1 again, and one
  // clock value has to stand for one set of events, whichever copy the client receives.
  arrive(*s, {printers[2]});
  sync(*s, 0);  // the client never saw clock 1
  ASSERT_EQ(replies.entries.size(), 2u);
  EXPECT_EQ(replies.last().token, lost.token);
  EXPECT_EQ(replies.last().events, lost.events);
  EXPECT_EQ(s->current_state_vector(), sync_session::waiting_lingering_arriving);
  // Acknowledging it brings the arrival that waited.
  sync(*s, 1);
  EXPECT_EQ(replies.last_events(), (std::vector<std::string>{"0:" + std::to_string(printers[2])}));
  EXPECT_EQ(parse_token(replies.last().token)->session_clock, 2u);
}

TEST_F(SyncSession, RecoveryFromAnAdoptedTokenSendsOnlyTheDifference) {
  auto s = make();
  const auto a = printers[0], b = printers[1], c = printers[2];
  // A token from some other session: neither its id 12345 nor its clock 9 means anything here.
  // Only its result set, what the client already holds, is taken over; the answer carries this
  // session's own id and clock 0.
  auto alien = std::make_shared<service_sync_token>(origin, 12345, 9, ipp_types(),
                                                    std::make_shared<std::set<std::uint64_t>>(std::set{a, b}));
  std::vector<std::string> adopted;
  s->adopt_sync_token(alien, [&](error_t code, const std::string& text) {
    EXPECT_EQ(code, error_t::ok);
    adopted.push_back(text);
  });
  ASSERT_EQ(adopted.size(), 1u);
  auto token = parse_token(adopted[0]);
  EXPECT_EQ(token->sync_id, s->id());
  EXPECT_EQ(token->session_clock, 0u);
  EXPECT_EQ(result_set_of(adopted[0]), (std::vector<std::uint64_t>{a, b}));

  // The client holds a and b, and the query finds b and c. So b is not sent again, c is inserted
  // and a is removed. Inserts come before removals, which is why c precedes a despite its higher
  // oid.
  arrive(*s, {b, c});
  s->sync(token, replies.reply());
  ASSERT_EQ(replies.entries.size(), 1u);
  EXPECT_EQ(replies.last_events(), (std::vector<std::string>{"0:" + std::to_string(c), "2:" + std::to_string(a)}));
  EXPECT_EQ(result_set_of(replies.last().token), (std::vector<std::uint64_t>{b, c}));

  // A session that has answered adopts nothing more.
  error_t late = error_t::ok;
  std::string echoed;
  s->adopt_sync_token(alien, [&](error_t code, const std::string& text) {
    late = code;
    echoed = text;
  });
  EXPECT_EQ(late, error_t::internal_error);
  // On failure the caller gets back the token it offered, unchanged. By now the first reply has
  // moved the clock to 1, and adopting a set is possible only at clock 0.
  EXPECT_EQ(echoed, alien->to_string());
  EXPECT_TRUE(logged_error("deranged value (1) for current session clock"));
}

// The adopted set is only what the client claims to hold. The query's first answer decides which
// of it still stands, and that answer can come after the sync, before the adoption, or be empty.
TEST_F(SyncSession, AnAdoptedSetIsSettledByTheQuerysAnswer) {
  const auto a = printers[0], b = printers[1];
  const auto adopt = [](sync_session& s, std::set<std::uint64_t> held) {
    auto alien = std::make_shared<service_sync_token>(origin, 12345, 9, s.service_types(),
                                                      std::make_shared<std::set<std::uint64_t>>(std::move(held)));
    s.adopt_sync_token(alien, [](error_t code, const std::string&) { EXPECT_EQ(code, error_t::ok); });
  };
  {
    SCOPED_TRACE("the client holds the answer: its sync is held");
    auto s = make();
    adopt(*s, {a});
    sync(*s, 0);
    // The answer equals what the client holds, so there is nothing to send. Unlike a repeated
    // report in a quiet session, this neither logs an error nor ends the session, and the sync
    // stays held until something really changes.
    arrive(*s, {a});
    EXPECT_EQ(replies.entries.size(), 0u);
    EXPECT_EQ(s->current_state_vector(), sync_session::pending_sync);
    arrive(*s, {a}, false);
    ASSERT_EQ(replies.entries.size(), 1u);
    EXPECT_EQ(replies.last_events(), (std::vector<std::string>{"2:" + std::to_string(a)}));
  }
  {
    SCOPED_TRACE("the answer came first and lacks what the client holds");
    replies.entries.clear();
    engine.first_answer = {{"b", b}};
    auto s = make();
    adopt(*s, {a, b});
    // The answer {b} arrived during construction and the adopted set is {a, b}, so the removal of
    // a is already waiting before the client's first sync.
    EXPECT_EQ(s->current_state_vector(), sync_session::waiting_arriving);
    sync(*s, 0);
    ASSERT_EQ(replies.entries.size(), 1u);
    EXPECT_EQ(replies.last_events(), (std::vector<std::string>{"2:" + std::to_string(a)}));
    EXPECT_EQ(result_set_of(replies.last().token), (std::vector<std::uint64_t>{b}));
  }
  {
    SCOPED_TRACE("an empty first answer");
    replies.entries.clear();
    engine.first_answer.clear();
    auto s = make();
    adopt(*s, {a});
    sync(*s, 0);
    // An empty report usually has no effect, but as the first answer to the query it says that
    // nothing was found, so everything the client holds has to be removed.
    arrive(*s, {});
    ASSERT_EQ(replies.entries.size(), 1u);
    EXPECT_EQ(replies.last_events(), (std::vector<std::string>{"2:" + std::to_string(a)}));
  }
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

// --- held syncs, update_sync_token ---------------------------------------------------------

TEST_F(SyncSession, AHeldSyncIsAnsweredAfterTheHoldTimeAndTheSessionKeepsItsSet) {
  // The hold time is short and the session's own time-out stays at a minute, so the timer that
  // fires in this test can only be the one for the held sync.
  auto s = make(60000, 300ms);
  arrive(*s, {printers[0]});
  sync(*s, 0);
  sync(*s, 1);  // acknowledged, held
  ASSERT_TRUE(kavrone::test::pump_until([&] { return replies.entries.size() == 2; }));
  EXPECT_EQ(replies.last().code, error_t::ok);
  EXPECT_TRUE(replies.last().events.is_null());
  // An answer for want of news does not advance the clock. The token is still the one for clock 1
  // with the same set, so the client can send it again as it is, and the events are null and not
  // an empty array.
  EXPECT_EQ(parse_token(replies.last().token)->session_clock, 1u);
  EXPECT_EQ(result_set_of(replies.last().token), (std::vector<std::uint64_t>{printers[0]}));
  EXPECT_EQ(s->current_state_vector(), sync_session::waiting);

  // The same token again: the service the client holds can still leave.
  sync(*s, 1);
  arrive(*s, {printers[0]}, false);
  ASSERT_EQ(replies.entries.size(), 3u);
  EXPECT_EQ(replies.last_events(), (std::vector<std::string>{"2:" + std::to_string(printers[0])}));
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

TEST_F(SyncSession, UpdateSyncTokenAnswersTheHeldSyncThenChangesTheTypes) {
  auto s = make();
  arrive(*s, {printers[0]});
  sync(*s, 0);
  sync(*s, 1);  // held
  struct update_case {
    const char* name;
    bool add;
    std::string type;
    error_t status;
    // A running total over all rows, not a count per row. The rows build on each other, and one
    // that leaves the types as they were keeps the total: adding the type twice stays at 1, and
    // removing it the first time makes it 2.
    std::size_t modifications;
  } cases[] = {
      {"add a type", true, "_http._tcp.", error_t::ok, 1},
      {"add it again", true, "_http._tcp.", error_t::ok, 1},
      {"unknown type", true, "_nope._tcp.", error_t::invalid_params, 1},
      {"remove it", false, "_http._tcp.", error_t::ok, 2},
      {"remove an absent type", false, "_http._tcp.", error_t::ok, 2},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<error_t, std::string>> updated;
    const std::size_t before = replies.entries.size();
    // The token passed in has no result set, yet the answer carries printer a: the set comes from
    // the session and not from the token the client sent. This holds for a refused type as well.
    s->update_sync_token(token_at(*s, 1), c.add, c.type,
                         [&](error_t code, const std::string& text) { updated.emplace_back(code, text); });
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].first, c.status);
    EXPECT_EQ(result_set_of(updated[0].second), (std::vector<std::uint64_t>{printers[0]}));
    EXPECT_EQ(engine.modifications.size(), c.modifications);
    // Only the first row finds a held sync. It must be answered before the types change, as its
    // token would otherwise be out of date; the later rows have none to answer.
    if (first) {
      // The held sync was answered first, with its token and no events.
      ASSERT_EQ(replies.entries.size(), before + 1);
      EXPECT_EQ(replies.last().code, error_t::ok);
      EXPECT_TRUE(replies.last().events.is_null());
      EXPECT_EQ(result_set_of(replies.last().token), (std::vector<std::uint64_t>{printers[0]}));
      EXPECT_EQ(engine.modifications[0].second, with_http());
      first = false;
    }
  }
  EXPECT_TRUE(logged_error("invalid service type _nope._tcp."));
  // Adding and then removing _http._tcp. brings the types back to where they began, and the
  // refused type left no trace.
  EXPECT_EQ(s->service_types(), ipp_types());
}

// --- unanswered syncs, time-out, termination ------------------------------------------------

TEST_F(SyncSession, SyncsTheSessionDropsAreAnsweredExpiredWithTheirToken) {
  struct drop_case {
    const char* name;
    std::function<void(sync_session&)> act;
    bool terminated;
  } cases[] = {
      {"another session's id",
       [this](sync_session& s) {
         // An offset of 1000 gives an id that differs from this session's, with everything else in
         // the token correct.
         auto token = std::make_shared<service_sync_token>(origin, s.id() + 1000, 0, s.service_types(), nullptr);
         s.sync(token, replies.reply());
       },
       true},
      {"a clock neither current nor acknowledged", [this](sync_session& s) { sync(s, 7); }, true},
      {"a held sync at a disconnect",
       [this](sync_session& s) {
         sync(s, 0);
         s.handle_disconnect();
       },
       false},
      {"a held sync at termination",
       [this](sync_session& s) {
         sync(s, 0);
         s.terminate();
       },
       true},
      {"a sync on a terminated session",
       [this](sync_session& s) {
         s.terminate();
         sync(s, 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replies.entries.clear();
    auto s = make();
    c.act(*s);
    ASSERT_EQ(replies.entries.size(), 1u);
    EXPECT_EQ(replies.last().code, error_t::expired);
    EXPECT_NE(replies.last().token, "");
    // An expired reply has an empty array of events, where the answer after the hold time has
    // null.
    EXPECT_TRUE(replies.last().events.is_array());
    EXPECT_EQ(replies.last().events.size(), 0u);
    EXPECT_EQ(s->is_terminating(), c.terminated);
  }
  EXPECT_TRUE(logged_error("invalid session clock in sync token, acknowledged:0, current:0, token:7"));
}

TEST_F(SyncSession, ATimeOutCallsEachListenerOnceAndLeavesTheMap) {
  auto s = make(300);
  std::vector<std::string> calls;
  s->m_termination_listeners.push_back([&](std::uint64_t id) { calls.push_back("first " + std::to_string(id)); });
  s->m_termination_listeners.push_back([&](std::uint64_t id) { calls.push_back("second " + std::to_string(id)); });
  // Copied now, because the test gives up its own references and must still look the session up
  // and check the listeners' argument afterwards.
  const auto id = s->id();
  std::weak_ptr<sync_session> weak = s;
  sessions.clear();
  s.reset();  // the map holds the only reference now
  ASSERT_TRUE(kavrone::test::pump_until([&] { return !calls.empty(); }));
  EXPECT_EQ(calls, (std::vector<std::string>{"first " + std::to_string(id), "second " + std::to_string(id)}));
  EXPECT_EQ(sync_session::find_sync_session(id), nullptr);
  // Leaving the map let go of the last reference, so the session was freed once the time-out had
  // been handled. Nothing else, the engine's visitor included, may keep it alive.
  EXPECT_TRUE(weak.expired());
  bool timed_out = false;
  for (const auto& text : log.texts()) timed_out = timed_out || text.find("on timeout event") != std::string::npos;
  EXPECT_TRUE(timed_out);
}

TEST_F(SyncSession, ASecondTerminateOnlyWarns) {
  auto s = make();
  int calls = 0;
  s->m_termination_listeners.push_back([&](std::uint64_t) { ++calls; });
  s->terminate(error_t::timeout);
  s->terminate(error_t::internal_error);
  EXPECT_EQ(calls, 1);
  // The first terminate does all the work: the second neither calls the listeners again nor ends
  // the query again, and its status is ignored.
  EXPECT_EQ(engine.terminated, std::vector<std::uint64_t>{s->query_id()});
  bool warned = false;
  for (const auto& text : log.texts(kavrone::log::warning)) {
    warned = warned || text.find("terminate invoked when already in terminating state") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(SyncSession, AReplyCallbackMaySyncAgainAtOnce) {
  auto s = make();
  std::vector<std::uint64_t> clocks;
  std::function<void(error_t, const std::string&, const any&)> next = [&](error_t code, const std::string& text,
                                                                        const any&) {
    // Must return before it touches anything captured. TearDown ends the session and so answers
    // the last held sync after the test body has returned, when `clocks`, `s` and `next` no longer
    // exist.
    if (code != error_t::ok) return;  // the held one, at the end of the test
    auto token = parse_token(text);
    clocks.push_back(token->session_clock);
    // Enters sync() from inside the reply to the previous one. The session must therefore have its
    // new clock and state in place before it calls back, or this token would look like one with a
    // wrong clock.
    s->sync(token, next);
  };
  s->sync(token_at(*s, 0), next);
  arrive(*s, {printers[0]});
  arrive(*s, {printers[1]});
  // The sync with clock 0 is held until a arrives, which answers it with clock 1; the callback
  // sends 1 at once and that sync is held in turn. Printer b answers it with clock 2, and the
  // third sync is left pending.
  EXPECT_EQ(clocks, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(s->current_state_vector(), sync_session::pending_sync);
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

}  // namespace
