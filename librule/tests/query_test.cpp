// Queries of the rule engine: the context form's entries, the first answer and the batching
// of later changes, termination, the subnet a new query waits for (created, refused, already
// there, late, terminated meanwhile), service-set changes, and the dispatcher on its own.
//
// The engine runs on an in-memory database with a stored rule that offers every printer
// ("_ipp._tcp.") and one that offers AirPlay receivers to queries tagged "staff". Its writes
// reach a test conductor in this process that stores created objects with olvane::sync::apply,
// so that their change events follow as they would after a synchronisation.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/keychain.h"
#include "libolvane/application.h"
#include "libolvane/class_setup.h"
#include "libolvane/configuration.h"
#include "libolvane/meta_service_set.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/sync.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"
#include "librule/query_result_dispatcher.h"
#include "librule/rule_engine.h"
#include "log_capture.h"
#include "loop_support.h"
#include "test_conductor.h"

namespace {

using kavrone::error_t;
using kavrone::test::pump_until;
using olvane::service;
using rule::rule_engine;
using context_origin = rule::rule_engine::context_origin;

// Creations are stored under new oids by a sync entry, at once or when released; or refused.
class storing_conductor : public olvane::test::test_conductor {
public:
  // While true, create_object still reports success and an oid, but the object stays out of the
  // database until release() is called.
  bool hold = false;
  // Any value other than ok makes create_object refuse with this status.
  error_t refusal = error_t::ok;
  // Handed to the callback together with a refusal. It matters for already_exists, where it names
  // the object that is there already.
  std::uint64_t refusal_oid = 0;
  // Sync entries of the withheld creations in the order they were asked for, each complete with
  // its oid and ready for store().
  std::vector<kavrone::any> held;
  std::vector<std::string> writes;
  // (condition, change) of each conditional update.
  std::vector<std::pair<kavrone::any, kavrone::any>> updates;

  // The callback runs inside the call, after the object was stored or put on hold. Stored at once,
  // the row exists before the caller learns its oid; on hold, the caller knows an oid for which
  // there is no row yet. Tests of the waiting path need that gap.
  void create_object(const olvane::auth_token&, const kavrone::any& object, write_callback cb) override {
    writes.push_back("create " + object["table"].to_string() + " " + kavrone::ip::address(object["address"]).to_string());
    // Returns before next_oid_ moves, so a refused creation uses up no oid.
    if (refusal != error_t::ok) return cb(refusal, refusal_oid, 0);
    const std::uint64_t oid = next_oid_++;
    kavrone::any entry = entry_for(object, oid);
    if (hold) {
      held.push_back(std::move(entry));
    } else {
      store(entry);
    }
    cb(error_t::ok, oid, 1);
  }
  // Reports success but applies nothing: the stored object keeps its old value. Tests read what
  // was asked for from `updates` and must not expect the change in the database.
  void update_object(const olvane::auth_token&, const kavrone::any& object, const kavrone::any& condition,
                     const kavrone::any& change, write_callback cb) override {
    writes.push_back("update " + object["table"].to_string());
    updates.emplace_back(condition, change);
    cb(error_t::ok, object["oid"].to_uint64(), 2);
  }
  // The list is emptied before the first entry is stored, so entries added meanwhile would go to a
  // fresh list and not disturb the loop. `hold` keeps its value, so later creations are still
  // withheld unless the test resets it.
  void release() {
    for (const auto& entry : std::exchange(held, {})) store(entry);
  }
  // Builds what a synchronisation would deliver for one object. The value is a copy, so the
  // caller's object gets no oid. It is static and public so that a test can also make an entry for
  // an object that this conductor never created.
  static kavrone::any entry_for(kavrone::any value, std::uint64_t oid) {
    value["oid"] = oid;
    value["created_logical"] = 1;
    value["modified_logical"] = 1;
    kavrone::any entry;
    entry["action"] = 0;
    entry["scope"] = value["table"].to_string();
    entry["oid"] = oid;
    // Must stay the last use of `value`: the scope above is read from its table, which is gone
    // after the move.
    entry["value"] = std::move(value);
    return entry;
  }
  // apply takes a list, hence the one-element wrapper. A failing ASSERT here ends only this
  // function; the calling test is marked as failed but carries on.
  static void store(const kavrone::any& entry) {
    kavrone::any events;
    events.push_back(entry);
    ASSERT_EQ(olvane::sync::apply(events).error, error_t::ok);
  }

private:
  // Tests count on this start: in a fresh fixture the first creation gets 500 and the second 501.
  std::uint64_t next_oid_ = 500;
};

// The least application the engine can run with. The token and credential requests drop their
// completions without calling them, so nothing under test may wait for one.
class test_app : public olvane::application {
public:
  explicit test_app(olvane::conductor* own) : olvane::application("query-test", own) {}
  type_t type() const override { return olvane::role::repeater; }
  void create_sync_token(const std::string&, sync_token_completion) override {}
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion) override {}
};

// One visitor call, as text: "7 + A:10 B:11", "7 -", "7 + " (the empty first answer).
std::string call_text(std::uint64_t id, const rule_engine::result_list& list, bool added) {
  // Each entry brings its own leading space, so an empty list ends at the sign. Entries keep the
  // order they are given in; a caller that needs a stable text has to sort first.
  std::string out = std::to_string(id) + (added ? " +" : " -");
  for (const auto& [name, oid] : list) out += " " + name + ":" + std::to_string(oid);
  return out;
}

// A context entry with a double: the key, then its eight bytes, most significant first. With a
// three-character key this makes the 11 characters that parse_double accepts.
std::string double_entry(const char* key, double value) {
  std::string out(key);
  // Copies the bit pattern unchanged, so a NaN can be sent like any other value.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  // Shifting instead of copying memory makes the byte order the same on every host. For 1.0 the
  // shift by 56 gives 0x3f, the shift by 48 gives 0xf0, and the other six bytes are zero.
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((bits >> shift) & 0xff);
  return out;
}
std::string v4_entry(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::string("su=") + static_cast<char>(a) + static_cast<char>(b) + static_cast<char>(c) +
         static_cast<char>(d);
}

// `operands` is the inside of the JSON array: one leaf, or several joined by commas. With logical
// operator 0 a query has to satisfy all of them, which is what keeps the AirPlay rule from users
// without the tag.
std::string rule_body(const std::string& operands) {
  return R"({"condition":{"class":"compound_condition_spec","logical_operator":0,"operands":[)" + operands +
         R"(]},"action":0,"enabled":true})";
}
// The value is pasted between quotes without escaping, so it must not contain a quote or a
// backslash. Subject 0 is used here for a service type and subject 7 for a tag.
std::string leaf(int subject, const std::string& value) {
  return R"({"class":"condition_spec","subject":)" + std::to_string(subject) +
         R"(,"operator":4,"parameter_value":")" + value + R"("})";
}

// Each test gets an empty database and a new engine, so query ids start at 1 and follow the order
// of the add calls; expected texts such as "2 +" depend on that. The run loop is shared between
// tests and is therefore drained at both ends.
class Queries : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // A function-level static, so the directory is made once even if the suite is set up again in
    // the same process. mkdtemp writes the final name into the array, which is copied into the
    // string before it goes out of scope.
    static std::string folder = [] {
      char pattern[] = "/tmp/olvane-query-test-XXXXXX";
      return std::string(::mkdtemp(pattern));
    }();
    ::setenv("STATE_DIRECTORY", folder.c_str(), 1);
  }

  // The order matters: tables before rows, and the stored rules before initialize(), because that
  // is where the engine loads them. The log is cleared last so that a test sees only lines it
  // caused itself.
  void SetUp() override {
    auto& db = kavrone::database::manager::instance();
    ASSERT_TRUE(db.open(":memory:"));
    ASSERT_EQ(olvane::setup_database({{"olvane::configuration", &olvane::configuration::initialize_class},
                                      {"olvane::service", &service::initialize_class},
                                      {"olvane::subnet", &olvane::subnet::initialize_class},
                                      {"olvane::user", &olvane::user::initialize_class},
                                      {"olvane::rule", &olvane::rule::initialize_class}}),
              error_t::ok);
    // Four passes that do not block: each runs what is ready and returns, so this ends even when
    // the loop is idle.
    for (int i = 0; i < 4; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
    // A type is known only if it is stored here or in the two lines below. "_nothing._tcp." is
    // left out on purpose for the test of unknown types.
    for (const auto& type : service::internal_types()) store_type(type.to_string(true));
    ipp = store_type("_ipp._tcp.");
    airplay = store_type("_airplay._tcp.");
    store_rule("Printers", rule_body(leaf(0, "_ipp._tcp.")));
    store_rule("Staff AirPlay", rule_body(leaf(0, "_airplay._tcp.") + "," + leaf(7, "staff")));
    // The application gets the address of the fixture's own conductor, so it must not outlive it.
    // TearDown resets it, and `conductor` is declared before `app` for the same reason.
    app = std::make_unique<test_app>(&conductor);
    engine().initialize();
    log.clear();
  }
  // The engine goes first, so no visitor can be called into a fixture that is being taken down.
  // The database closes last, after the drained tasks have had their turn with it open.
  void TearDown() override {
    rule_engine::destroy();
    app.reset();
    // Tasks the engine posted find it gone.
    for (int i = 0; i < 4; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
    kavrone::database::manager::instance().close();
  }

  static rule_engine& engine() { return rule_engine::instance(); }

  // Inserts directly, past the conductor, so the row does not show up in conductor.writes. The oid
  // is returned even when the insert failed, since EXPECT only marks the test.
  static std::uint64_t store_type(const std::string& name) {
    service s(name, service::meta_service_type(), 0);
    s.created_logical = s.modified_logical = 1;
    EXPECT_EQ(s.insert(), error_t::ok) << name;
    return s.oid;
  }
  static void store_rule(const std::string& name, const std::string& body) {
    olvane::rule r(name);
    r.attributes = kavrone::json::inflate(body);
    r.created_logical = r.modified_logical = 1;
    EXPECT_EQ(r.insert(), error_t::ok) << name;
  }
  // Without a second argument the location is all zero, which counts as having none: a query with
  // a location of its own will then try to set it.
  static std::uint64_t store_subnet(const std::string& address, kavrone::location where = {}) {
    olvane::subnet s{kavrone::ip::address(address)};
    s.set_location(where);
    s.created_logical = s.modified_logical = 1;
    EXPECT_EQ(s.insert(), error_t::ok) << address;
    return s.oid;
  }
  static std::uint64_t store_user(const std::string& name, const std::vector<std::string>& tags) {
    olvane::user u("local", "", name, name, "guid-" + name);
    // A user's tags are bits, not names: the vocabulary gives the index for the name, and that bit
    // is set.
    for (const auto& t : tags) u.tags.set(olvane::tag_vocabulary::instance().add(t).index);
    u.created_logical = u.modified_logical = 1;
    EXPECT_EQ(u.insert(), error_t::ok) << name;
    return u.oid;
  }
  // A service of `type` in working memory (the engine's own way of putting it there).
  static void offer(std::uint64_t oid, const std::string& name, const std::string& type = "_ipp._tcp.") {
    // Puts the service in working memory without telling any query. They hear of it at the next
    // run, either an explicit run_and_dispatch or the one inside a later add_query.
    ASSERT_TRUE(engine().make_service_instance(service(oid, name, dns::dname(type), 631))) << name;
  }
  // Also silent until the next run, so several offers and withdrawals can be gathered into one
  // batch.
  static void withdraw(std::uint64_t oid) { ASSERT_TRUE(engine().unmake_service_instance(oid)); }

  // The order within a result list is not part of what is tested, so a copy is sorted by name and
  // then oid before it becomes text. The visitor keeps a pointer to the fixture and may run only
  // while the fixture exists.
  rule_engine::query_visitor recorder() {
    return [this](std::uint64_t id, const rule_engine::result_list& list, bool added) {
      rule_engine::result_list sorted = list;
      std::sort(sorted.begin(), sorted.end());
      calls.push_back(call_text(id, sorted, added));
    };
  }
  // Reading empties the list, so each expectation covers just the calls since the previous one.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  // A slot of the query's entity, or of one of its attributes ("location" gives its
  // latitude), as CLIPS prints it.
  std::string slot(std::uint64_t id, const std::string& name) {
    // The engine maps a query id to the name of its CLIPS instance. An id it does not hold gives a
    // readable text, so a comparison fails with a message instead of an exception.
    const auto at = engine().query_instances.find(id);
    if (at == engine().query_instances.end()) return "<no query>";
    const std::string entity = "[" + at->second + "]";
    // The location is no slot of the query entity but an instance of its own that points back
    // through entity-name. It has to be searched for, and the first element of its value is the
    // latitude, as CLIPS counts from 1.
    if (name == "location") {
      return engine()
          .env.eval("(nth$ 1 (send (nth$ 1 (find-instance ((?a location-attribute)) (eq ?a:entity-name " + entity +
                    "))) get-value))")
          .value_or("<error>");
    }
    return engine().env.eval("(send " + entity + " get-" + name + ")").value_or("<error>");
  }
  // Counts in CLIPS and not in the engine's own maps, so an entity left behind in working memory
  // is noticed even if the maps have forgotten it.
  std::string query_entities() {
    return engine().env.eval("(length$ (find-all-instances ((?q query-entity)) TRUE))").value_or("<error>");
  }

  kavrone::test::log_capture log;
  storing_conductor conductor;
  std::unique_ptr<test_app> app;
  std::uint64_t ipp = 0, airplay = 0;
  std::vector<std::string> calls;
};

// --- the context form -----------------------------------------------------------------------

TEST_F(Queries, ContextEntriesTable) {
  // Both subnets exist beforehand, so every row with a valid su= entry is answered before
  // add_query returns and none of them starts a creation.
  const std::uint64_t first = store_subnet("10.1.0.0");
  store_subnet("10.2.0.0");
  const std::uint64_t alice = store_user("alice", {"staff"});
  // Inflating and deflating puts the JSON into the library's own form; the keychain then gets it
  // as base64, the form in which the id= lookup expects it.
  const std::string stored = kavrone::json::deflate(kavrone::json::inflate(R"({"user":)" + std::to_string(alice) + "}"));
  const std::string encoded = kavrone::buffer(std::string_view(stored)).to_base64();
  ASSERT_EQ(kavrone::keychain::instance().save(kavrone::uri("olvane://badge-7"), encoded), error_t::ok);
  const std::string se = R"(se={"user":)" + std::to_string(alice) + "}";

  struct row {
    const char* what;
    std::vector<std::string> context;
    context_origin origin;
    std::string user, subnet, latitude;
    kavrone::log::level_t level;
    std::string line;  // "" when no line is expected
  };
  // The same text with two meanings: no oid for a user or subnet, and a latitude that was never
  // set.
  const std::string none = "0", zero = "0";
  const std::string first_oid = std::to_string(first);
  // The lengths are deliberate. "su=12345" has 8 characters where 7 are right, and "la=1234567"
  // has 10 where 11 are right. The id= row passes its length, 3 + 7 + 1 + 4 = 15, because a plain
  // literal would end at the zero byte; the lookup must use only what comes before that byte.
  const std::vector<row> rows = {
      {"two su= entries: the first counts", {v4_entry(10, 1, 0, 0), v4_entry(10, 2, 0, 0)}, context_origin::outside,
       none, first_oid, zero, kavrone::log::info, "subnet: 10.1.0.0"},
      {"su= with five address bytes", {"su=12345"}, context_origin::outside, none, none, zero, kavrone::log::warning,
       "bad context key length 8"},
      {"unknown key", {"xy=1"}, context_origin::outside, none, none, zero, kavrone::log::warning,
       "bad context key xy="},
      {"two bytes only", {"l="}, context_origin::outside, none, none, zero, kavrone::log::warning, "bad context key l="},
      {"control bytes in a key are logged escaped", {std::string("\n\x01=x")}, context_origin::outside, none, none,
       zero, kavrone::log::warning, "bad context key \\n\\x01="},
      {"la= of 7 value bytes", {"la=1234567"}, context_origin::outside, none, none, zero, kavrone::log::error,
       "bad value length (10) for key 'la='"},
      {"la= not a finite number", {double_entry("la=", std::numeric_limits<double>::quiet_NaN())},
       context_origin::outside, none, none, zero, kavrone::log::warning, "bad value for key la=: not a finite number"},
      {"a later la= wins", {double_entry("la=", 48.5), double_entry("la=", 49.25)}, context_origin::outside, none,
       none, "49.25", kavrone::log::info, ""},
      {"se= in an own context names the user", {se}, context_origin::own, std::to_string(alice), none, zero,
       kavrone::log::info, "user oid is : " + std::to_string(alice)},
      {"se= from outside is ignored", {se}, context_origin::outside, none, none, zero, kavrone::log::warning,
       "user named by a query context from outside ignored"},
      {"id= found in the secret store", {std::string("id=badge-7\0junk", 15)}, context_origin::outside,
       std::to_string(alice), none, zero, kavrone::log::info, "user oid from query context: " + std::to_string(alice)},
      {"id= unknown", {"id=badge-8"}, context_origin::outside, none, none, zero, kavrone::log::warning,
       "unable to lookup id 'badge-8'"},
  };
  // All rows share one engine, so the ids go on from row to row and each row ends its own query.
  for (const auto& r : rows) {
    log.clear();
    // Read before the call, the counter holds the id that add_query is about to use.
    const std::uint64_t id = engine().query_id_counter;
    engine().add_query("_ipp._tcp.", "local.", r.context, recorder(), r.origin);
    // A bad entry never costs the query its answer: the entry is dropped and the query goes on
    // without it. No printer is offered in this test, so the answer is the empty one in every row.
    EXPECT_EQ(take(), std::vector<std::string>{std::to_string(id) + " +"}) << r.what;
    EXPECT_EQ(slot(id, "user-oid"), r.user) << r.what;
    EXPECT_EQ(slot(id, "subnet-oid"), r.subnet) << r.what;
    EXPECT_EQ(slot(id, "location"), r.latitude) << r.what;
    // An empty text would say nothing about the log, so such rows check the slots alone.
    if (!r.line.empty()) {
      EXPECT_TRUE(log.logged(r.line, r.level)) << r.what;
    }
    // Comes after the slots were read, since they can be read only while the engine still holds
    // the query.
    engine().terminate_query(id);
  }
}

// A user named by the context brings the user's tags: staff see AirPlay, others do not.
TEST_F(Queries, UserTagsDecideTheAnswer) {
  // The receiver is offered first, so it can already be part of the first answer and no further
  // run is needed.
  offer(30, "Lounge TV", "_airplay._tcp.");
  const std::uint64_t alice = store_user("alice", {"staff"});
  const std::uint64_t bob = store_user("bob", {"guest"});
  engine().add_query("_airplay._tcp.", "", {R"(se={"user":)" + std::to_string(alice) + "}"}, recorder(),
                     context_origin::own);
  engine().add_query("_airplay._tcp.", "", {R"(se={"user":)" + std::to_string(bob) + "}"}, recorder(),
                     context_origin::own);
  // The same entry as in query 1, but without context_origin::own. The user is then ignored, no
  // staff tag applies and the answer is empty, although alice would be entitled to the receiver.
  engine().add_query("_airplay._tcp.", "", {R"(se={"user":)" + std::to_string(alice) + "}"}, recorder());
  EXPECT_EQ(take(), (std::vector<std::string>{"1 + Lounge TV:30", "2 +", "3 +"}));
}

// Covers a query with a context, a DNS query with an address, and a type without its final dot.
// Each must be answered inside the call and leave nothing behind.
TEST_F(Queries, UnknownTypeIsAnsweredEmptyAtOnce) {
  engine().add_query("_nothing._tcp.", "", {}, recorder());
  engine().add_dns_query("_nothing._tcp.", kavrone::ip::address("10.1.2.3"), recorder());
  // The final dot is optional for known types, as "_ipp._tcp" shows in a later test. Leaving it
  // out must not change how an unknown type is treated.
  engine().add_query("_nothing._tcp", "", {}, recorder());
  EXPECT_EQ(take(), (std::vector<std::string>{"1 +", "2 +", "3 +"}));
  // Nobody will ever have anything to tell these queries, so a visitor kept here would stay for
  // good.
  EXPECT_EQ(engine().dispatcher.visitors.size(), 0u);
  EXPECT_EQ(query_entities(), "0");
  // The unknown type ends the DNS query before its address matters: no subnet is created for
  // 10.1.2.3.
  EXPECT_TRUE(conductor.writes.empty());
  EXPECT_TRUE(log.logged("_nothing._tcp. is not a valid service type name", kavrone::log::info));
}

// --- answers ------------------------------------------------------------------------------------

TEST_F(Queries, OneFirstAnswerThenBatchedAdditionsBeforeRemovals) {
  offer(11, "Office");
  offer(12, "Lobby");
  // Without the final dot, and still taken as the stored type "_ipp._tcp.".
  engine().add_query("_ipp._tcp", "", {}, recorder());
  engine().add_query("_airplay._tcp.", "", {}, recorder());
  // Both printers in one call before add_query returned; nothing for AirPlay but the empty answer.
  EXPECT_EQ(take(), (std::vector<std::string>{"1 + Lobby:12 Office:11", "2 +"}));

  // One run that withdraws one printer and offers another: the addition call comes first.
  withdraw(11);
  // Withdrawn first and offered second, so the order of the calls checked below cannot simply
  // follow the order of events.
  offer(13, "Annex");
  engine().run_and_dispatch(false);
  EXPECT_EQ(take(), (std::vector<std::string>{"1 + Annex:13", "1 - Office:11"}));

  // A query that loses everything gets no second empty answer, and nothing when idle.
  withdraw(12);
  withdraw(13);
  // The first run reports both removals in one call; the second has no change to report and must
  // stay silent, or take() would return an extra entry.
  engine().run_and_dispatch(false);
  engine().run_and_dispatch(false);
  EXPECT_EQ(take(), (std::vector<std::string>{"1 - Annex:13 Lobby:12"}));
}

TEST_F(Queries, TerminatedQueryLeavesWorkingMemoryWithoutAnotherQuery) {
  offer(11, "Office");
  engine().add_query("_ipp._tcp.", "", {}, recorder());
  engine().add_query("_ipp._tcp.", "", {}, recorder());
  take();
  // The instance name is saved now because the map entry disappears with the query, while the name
  // is still needed to search for leftover proposals.
  const std::string first = engine().query_instances.at(1);
  engine().terminate_query(1);
  // terminate_query only records the request. The instance is removed by a task on the loop, which
  // has not run yet.
  EXPECT_EQ(engine().termination_requests.size(), 1u);

  // Until the posted task runs, the query hears nothing more.
  offer(12, "Lobby");
  // Query 1 is still in working memory during this run and matches the new printer as well. The
  // pending request is what keeps the result from its visitor.
  engine().run_and_dispatch(false);
  EXPECT_EQ(take(), (std::vector<std::string>{"2 + Lobby:12"}));

  ASSERT_TRUE(pump_until([&] { return engine().termination_requests.empty(); }));
  EXPECT_EQ(query_entities(), "1");
  EXPECT_FALSE(engine().query_instances.contains(1));
  EXPECT_FALSE(engine().dispatcher.visitors.contains(1));
  // The proposals made for query 1 have to go with it. They refer to the query by instance name,
  // so one left behind would still be found here.
  EXPECT_EQ(engine().env.eval("(length$ (find-all-instances ((?p proposed-advertisement)) (eq ?p:query-id [" + first +
                               "])))"),
            "0");
  // Query 2's two printers are all that is advertised.
  EXPECT_EQ(engine().env.advertised_count(), 2u);
  // Query 2 matched the same printers, and taking out query 1 must not have cut it off from later
  // changes.
  withdraw(11);
  engine().run_and_dispatch(false);
  EXPECT_EQ(take(), (std::vector<std::string>{"2 - Office:11"}));
}

// A visitor may end its own query while it is called; nothing reaches it afterwards.
TEST_F(Queries, VisitorMayTerminateItself) {
  offer(11, "Office");
  // The visitor refers to this variable, and the engine keeps the visitor after add_query has
  // returned. The variable therefore has to live until the query is gone, which the pump below
  // waits for.
  std::uint64_t heard = 0;
  engine().add_query("_ipp._tcp.", "", {}, [&](std::uint64_t id, const rule_engine::result_list&, bool) {
    ++heard;
    // Called from within the first answer, that is, while add_query is still running.
    engine().terminate_query(id);
  });
  withdraw(11);
  // The loop has not been pumped yet, so the termination is still pending. The removal of Office
  // is real, and only the pending request stops a second call.
  engine().run_and_dispatch(false);
  ASSERT_TRUE(pump_until([&] { return engine().query_instances.empty(); }));
  EXPECT_EQ(heard, 1u);
}

TEST_F(Queries, ModifyServiceSet) {
  offer(11, "Office");
  engine().add_query("_airplay._tcp.", "", {}, recorder());
  // Changing the set runs and dispatches by itself: the printer is reported before the call
  // returns, without run_and_dispatch. It comes as an ordinary addition, because the first answer
  // was already given for the old set.
  engine().modify_query_service_set(1, olvane::meta_service_set(ipp));
  EXPECT_EQ(take(), (std::vector<std::string>{"1 +", "1 + Office:11"}));

  // No query has id 9. The call must leave a log line and otherwise do nothing.
  engine().modify_query_service_set(9, olvane::meta_service_set(ipp));
  EXPECT_TRUE(log.logged("query id 9 not found in query id map"));
}

// --- the subnet of a new query --------------------------------------------------------------------

TEST_F(Queries, NewSubnetIsCreatedAndTheQueryAnsweredWhenItArrives) {
  offer(11, "Office");
  // Separates the accepted creation from the arrival of the row, so the test can look at the query
  // while it waits.
  conductor.hold = true;
  engine().add_query("_ipp._tcp.", "", {v4_entry(10, 3, 0, 0)}, recorder());
  // At this point the creation has been answered with oid 500, yet there is no such row. A query
  // answered now would have been answered too early, which the check of `calls` would show.
  ASSERT_TRUE(pump_until([&] { return conductor.held.size() == 1; }));
  EXPECT_EQ(conductor.writes, std::vector<std::string>{"create subnet 10.3.0.0"});
  EXPECT_TRUE(calls.empty());
  // Storing the row raises its change event, and that event is what lets the query continue.
  conductor.release();
  ASSERT_TRUE(pump_until([&] { return !calls.empty(); }));
  EXPECT_EQ(take(), std::vector<std::string>{"1 + Office:11"});
  EXPECT_EQ(slot(1, "subnet-oid"), "500");

  // The same through add_dns_query, stored at once.
  conductor.hold = false;
  // This is the second creation of the test, hence oid 501 below.
  engine().add_dns_query("_ipp._tcp.", kavrone::ip::address("10.4.0.1"), recorder());
  ASSERT_TRUE(pump_until([&] { return !calls.empty(); }));
  EXPECT_EQ(take(), std::vector<std::string>{"2 + Office:11"});
  EXPECT_EQ(slot(2, "subnet-oid"), "501");
}

// -32800 names the subnet someone else created first: both forms wait for that one.
TEST_F(Queries, AlreadyExistingSubnetIsAwaited) {
  // The conductor refuses but names oid 77. The engine must not treat this as a failure, but wait
  // for that oid just as it waits for one it created.
  conductor.refusal = error_t::already_exists;
  conductor.refusal_oid = 77;
  engine().add_query("_ipp._tcp.", "", {v4_entry(10, 5, 0, 0)}, recorder());
  engine().add_dns_query("_ipp._tcp.", kavrone::ip::address("10.5.0.0"), recorder());
  // The row is stored only after both queries wait; otherwise one of them could find the subnet by
  // looking it up and the waiting would go untested.
  ASSERT_TRUE(pump_until([&] { return engine().awaiting_subnet.size() == 2; }));
  // Goes around create_object, which would refuse here and could not give the row oid 77.
  storing_conductor::store(storing_conductor::entry_for(olvane::subnet(kavrone::ip::address("10.5.0.0")).to_any(), 77));
  ASSERT_TRUE(pump_until([&] { return calls.size() == 2; }));
  EXPECT_EQ(take(), (std::vector<std::string>{"1 +", "2 +"}));
  EXPECT_EQ(slot(1, "subnet-oid"), "77");
  EXPECT_EQ(slot(2, "subnet-oid"), "77");
}

// A refused creation ends both forms with an ERROR line and then the empty answer.
TEST_F(Queries, RefusedSubnetGivesEmptyAnswerAfterTheError) {
  conductor.refusal = error_t::permission_denied;
  engine().add_query("_ipp._tcp.", "", {v4_entry(10, 6, 0, 0)}, recorder());
  engine().add_dns_query("_ipp._tcp.", kavrone::ip::address("10.6.0.0"), recorder());
  ASSERT_TRUE(pump_until([&] { return calls.size() == 2; }));
  EXPECT_EQ(take(), (std::vector<std::string>{"1 +", "2 +"}));
  // One line for each form, so neither of them fails silently or reports twice.
  EXPECT_EQ(log.count_ending(" create_subnet failed with status permission denied"), 2u);
  EXPECT_TRUE(log.logged("add_query failed with status permission denied"));
  EXPECT_TRUE(log.logged("add_dns_query failed with status permission denied"));
  EXPECT_EQ(query_entities(), "0");

  // The full form reports to its completion and never calls the visitor.
  std::vector<error_t> completed;
  // This form gets its id, service set and address ready made, with the completion as its last
  // argument. Above, the shorter forms turned the refusal into an empty answer; here that decision
  // is left to the caller, who gets the status.
  engine().add_query(engine().next_query_id(), olvane::meta_service_set(ipp), {}, 0,
                     olvane::tag_vocabulary::instance().make_set(), kavrone::ip::address("10.7.0.0"), recorder(),
                     [&](error_t e) { completed.push_back(e); });
  ASSERT_TRUE(pump_until([&] { return !completed.empty(); }));
  EXPECT_EQ(completed, std::vector<error_t>{error_t::permission_denied});
  EXPECT_TRUE(calls.empty());
}

// A subnet that never arrives: after 5000 ms the query is abandoned, and answered empty.
TEST_F(Queries, SubnetThatNeverArrivesTimesOut) {
  // The creation succeeds and only the row is missing. It is thus the wait that ends the query,
  // and the status is timeout and not that of a refusal.
  conductor.hold = true;
  engine().add_dns_query("_ipp._tcp.", kavrone::ip::address("10.8.0.0"), recorder());
  ASSERT_TRUE(pump_until([&] { return !calls.empty(); }));
  EXPECT_EQ(take(), std::vector<std::string>{"1 +"});
  EXPECT_TRUE(log.logged("add_dns_query failed with status timeout"));
  // Arriving late changes nothing.
  conductor.release();
  // There is no event to wait for when nothing is supposed to happen, so the loop gets a fixed
  // time in which a wrong late answer could still appear.
  kavrone::test::pump_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(query_entities(), "0");
}

TEST_F(Queries, QueryTerminatedWhileWaitingIsDroppedUnanswered) {
  conductor.hold = true;
  // One query of each form, on different subnets, so that two creations are withheld and each form
  // has its own wait to give up.
  engine().add_query("_ipp._tcp.", "", {v4_entry(10, 9, 0, 0)}, recorder());
  engine().add_dns_query("_ipp._tcp.", kavrone::ip::address("10.9.1.0"), recorder());
  // Both must have reached the waiting state before they are ended; ended earlier, they would test
  // a different path.
  ASSERT_TRUE(pump_until([&] { return conductor.held.size() == 2; }));
  // There is no entity in working memory to remove yet. The request has to be honoured by whatever
  // continues when the subnet arrives.
  engine().terminate_query(1);
  engine().terminate_query(2);
  conductor.release();
  kavrone::test::pump_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(query_entities(), "0");
  // Both collections must be empty again: an entry left in either would keep the id of a query
  // that no longer exists.
  EXPECT_TRUE(engine().awaiting_subnet.empty());
  EXPECT_TRUE(engine().termination_requests.empty());
}

// Location: the query's own when it has one (a subnet without one learns it, once); else
// its subnet's.
TEST_F(Queries, QueryAndSubnetLocations) {
  // The coordinates used here are exact in binary, so CLIPS prints them back as "47.5" and "52.5"
  // and the texts can be compared directly.
  kavrone::location lab;
  lab.latitude = 47.5;
  lab.longitude = 8.25;
  store_subnet("10.10.0.0");
  store_subnet("10.11.0.0", lab);

  engine().add_query("_ipp._tcp.", "", {v4_entry(10, 10, 0, 0), double_entry("la=", 52.5)}, recorder());
  EXPECT_EQ(slot(1, "location"), "52.5");
  // The subnet was stored without a location and the query brought one, so one update goes out.
  // The query did not have to wait for it.
  ASSERT_TRUE(pump_until([&] { return conductor.writes.size() == 1; }));
  // Condition: the stored location is still all zero (element 3, equals); change: assign it.
  EXPECT_EQ(conductor.writes[0], "update subnet");
  // Two paths into the object, each a key followed by a "next" step. Because of the condition, a
  // location that somebody sets in the meantime is kept and not overwritten by this one.
  const auto& [condition, change] = conductor.updates.at(0);
  EXPECT_EQ(condition["key"].to_string(), "location");
  EXPECT_EQ(condition["next"]["element"].to_int64(), 3);
  EXPECT_EQ(kavrone::location(condition["next"]["value"]).latitude, 0.0);
  EXPECT_EQ(change["key"].to_string(), "location");
  EXPECT_EQ(change["next"]["element"].to_int64(), 1);
  EXPECT_EQ(kavrone::location(change["next"]["value"]).latitude, 52.5);

  // No la= entry, so the latitude comes from the subnet's stored location.
  engine().add_query("_ipp._tcp.", "", {v4_entry(10, 11, 0, 0)}, recorder());
  EXPECT_EQ(slot(2, "location"), "47.5");
  // Both have a location: the query uses its own, and the subnet's 47.5 is left alone.
  engine().add_query("_ipp._tcp.", "", {v4_entry(10, 11, 0, 0), double_entry("la=", 52.5)}, recorder());
  EXPECT_EQ(slot(3, "location"), "52.5");
  kavrone::test::pump_for(std::chrono::milliseconds(20));
  // Still just the update caused by query 1. A subnet that has a location is never asked to change
  // it, whichever of the two values the query uses.
  EXPECT_EQ(conductor.writes.size(), 1u);
}

// --- values ---------------------------------------------------------------------------------------

TEST(QueryValues, AddressesAndDoubles) {
  // An IPv4 address becomes one unsigned number with the first byte highest: 10 * 16777216 + 1 =
  // 167772161.
  EXPECT_EQ(rule_engine::in_addr_to_param_str(kavrone::ip::address("10.0.0.1")), "167772161");
  // An IPv6 address becomes its four 32-bit words, each followed by a space, the last one
  // included.
  EXPECT_EQ(rule_engine::in_addr_to_param_str(kavrone::ip::address("::1")), "0 0 0 1 ");
  EXPECT_EQ(rule_engine::in_addr_to_param_str(kavrone::ip::address()), "");
  EXPECT_EQ(rule_engine::parse_double(double_entry("la=", -33.875)), -33.875);
  kavrone::test::log_capture log;
  // One byte too few and one too many around the accepted 11. Both give 0.0 and an error that
  // names the first three bytes as the key.
  for (const std::size_t length : {10u, 12u}) {
    EXPECT_EQ(rule_engine::parse_double(std::string(length, 'x')), 0.0);
    EXPECT_TRUE(log.logged("bad value length (" + std::to_string(length) + ") for key 'xxx'"));
  }
}

// --- the dispatcher on its own -------------------------------------------------------------------

TEST(QueryResultDispatcher, BatchesNetsAndOrders) {
  // add_service and remove_service only collect; visitors are called from visit_changes and
  // null_response. A pair of opposite changes to the same service cancels, whichever came first.
  rule::query_result_dispatcher d;
  std::vector<std::string> heard;
  // Handed to visit_changes by reference and changed by a visitor during the visit, just as a
  // termination request can appear in the middle of a dispatch. It therefore has to be looked up
  // before each call, not once at the start.
  std::unordered_set<std::uint64_t> skipped;
  const auto v = [&](std::uint64_t id, const rule_engine::result_list& list, bool added) {
    heard.push_back(call_text(id, list, added));
    if (id == 2 && added) skipped.insert(1);  // ends query 1 while its removals wait
  };
  d.add_visitor(1, v);
  d.add_visitor(2, v);
  d.add_service(1, "A", 10);
  d.remove_service(1, "A", 10);  // added and removed before anyone heard: nothing
  d.remove_service(1, "C", 12);
  d.add_service(1, "C", 12);  // removed and added again: nothing
  d.remove_service(1, "H", 17);
  d.remove_service(2, "D", 13);
  d.add_service(2, "E", 14);
  d.add_service(2, "F", 15);
  // The additions go first, and query 2 is the only one with any left: E and F. Its visitor then
  // puts 1 into `skipped`, so when the removals follow, H is dropped and only D goes out.
  d.visit_changes(skipped);
  // Additions before removals, in one call each; query 1's removal was dropped, since query
  // 2's visitor ended query 1 before removals were due.
  EXPECT_EQ(heard, (std::vector<std::string>{"2 + E:14 F:15", "2 - D:13"}));

  heard.clear();
  // From here on nothing may reach the visitor of query 2, neither a collected change nor an empty
  // answer.
  d.terminate(2);
  d.add_service(2, "F", 15);
  d.null_response(2);
  d.visit_changes({});
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(d.visitors.contains(2));

  // Created only now, so that the lines checked below cannot come from the steps above.
  kavrone::test::log_capture log;
  d.null_response(2);
  EXPECT_TRUE(log.logged("visitor not found for null response with query tag 2"));
  // Query 3 never had a visitor. Collecting a change for it is accepted, and the missing visitor
  // is noticed when the change is due to be delivered.
  d.remove_service(3, "G", 16);
  d.visit_changes({});
  EXPECT_TRUE(log.logged("visitor not found for pending terminations with query tag 3", kavrone::log::warning));
}

}  // namespace
