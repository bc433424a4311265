// The rule engine: its lifecycle, the stored rules it loads as rule states, their switches,
// updates and removal as working memory sees them, the firing limit, and the multicast-DNS
// rule test.
#include "librule/rule_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/class_setup.h"
#include "libolvane/service.h"
#include "libolvane/service_type.h"
#include "libolvane/vocabulary.h"
#include "librule/clips_text.h"
#include "librule/types.h"
#include "log_capture.h"
#include "loop_support.h"

namespace {

using olvane::service;
using rule::rule_engine;
using rule::rule_spec;

// The attributes of a stored rule. The condition is pasted in as JSON and must be complete; with
// the defaults the rule offers what matches and is switched on.
kavrone::any body(const std::string& condition_json, int action = 0, bool enabled = true) {
  return kavrone::json::inflate(R"({"condition":)" + condition_json + R"(,"action":)" + std::to_string(action) +
                                R"(,"enabled":)" + (enabled ? "true" : "false") + "}");
}
// Unlike a plain paste, this escapes backslash and quote, so a name pattern survives the JSON: \d+
// "x" is written as \\d+ \"x\". Other characters, control characters among them, go in as they
// are. In these tests, subject 0 with operator 4 names a type, and subject 1 with operator 6 gives
// a name pattern.
std::string leaf(int subject, int op, const std::string& value) {
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return R"({"class":"condition_spec","subject":)" + std::to_string(subject) + R"(,"operator":)" + std::to_string(op) +
         R"(,"parameter_value":)" + quoted + "}";
}
// Joins finished conditions into one compound. An empty list gives the valid but empty
// "operands":[], and since the result is a condition itself, calls can be nested.
std::string all(const std::vector<std::string>& operands, int logical = 0) {
  std::string list;
  for (const auto& o : operands) list += (list.empty() ? "" : ",") + o;
  return R"({"class":"compound_condition_spec","logical_operator":)" + std::to_string(logical) + R"(,"operands":[)" +
         list + "]}";
}
// Has to stay above broken_and, which is built from it: globals of one file are initialised in the
// order in which they are written.
const std::string ipp = leaf(0, 4, "_ipp._tcp.");
// Generates, but CLIPS refuses it: nested compounds over types only write an empty "( and )".
const std::string broken_and = all({all({ipp}), all({ipp})});

// No application and no conductor here: the tests call load, update_rule and the others themselves
// and put services and a query straight into CLIPS. SetUp leaves the engine alone, so that a test
// can store rules before initialize() reads them.
class RuleEngine : public ::testing::Test {
protected:
  void SetUp() override {
    auto& db = kavrone::database::manager::instance();
    ASSERT_TRUE(db.open(":memory:"));
    ASSERT_EQ(olvane::setup_database({{"olvane::service", &service::initialize_class},
                                      {"olvane::rule", &olvane::rule::initialize_class}}),
              kavrone::error_t::ok);
    for (int i = 0; i < 4; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
    for (const auto& type : olvane::service_types::internal_types()) store_type(type.to_string(true));
    auto& ids = olvane::id_vocabulary::instance();
    olvane::bit_vector set = ids.make_set();
    // A service type is one bit in a set. The vocabulary turns the oid of the stored type into the
    // index of that bit.
    set.set(ids.add(store_type("_ipp._tcp.")).index);
    // The same set written as slot values. The text brings its own leading space, since it is
    // pasted directly behind the slot name. Printers and query share it, which is what makes them
    // match.
    ipp_words = rule::bitset_text(set);
    log.clear();
  }
  // The engine goes before the database it was loaded from; the next instance() then starts a new
  // one.
  void TearDown() override {
    rule_engine::destroy();
    kavrone::database::manager::instance().close();
  }

  static std::uint64_t store_type(const std::string& name) {
    service s(name, service::meta_service_type(), 0);
    s.created_logical = s.modified_logical = 1;
    EXPECT_EQ(s.insert(), kavrone::error_t::ok) << name;
    return s.oid;
  }
  // The returned rule carries the oid it got from the insert. That oid is the key in rule_states
  // and part of the rule's identifier, so the tests need this copy and not just the name.
  static olvane::rule stored(const std::string& name, kavrone::any attributes) {
    olvane::rule r(name);
    r.attributes = std::move(attributes);
    r.created_logical = r.modified_logical = 1;
    EXPECT_EQ(r.insert(), kavrone::error_t::ok) << name;
    return r;
  }

  // The engine initialised, a query for printers heard, and `services` (printers) in
  // working memory (name, oid).
  rule_engine& engine_with(const std::vector<std::pair<std::string, int>>& services) {
    // initialize() comes first: it loads the rules stored so far. A rule stored after this call
    // has to be loaded by the test itself.
    auto& engine = rule_engine::instance();
    engine.initialize();
    // What the query hears: a removal and an addition of the same service before a visit
    // cancel out, as they do for every query.
    engine.dispatcher.add_visitor(7, [this](std::uint64_t, const rule_engine::result_list& list, bool added) {
      // An empty call would otherwise leave no trace. As "null" in the results it makes the
      // comparison fail if an empty answer arrives unexpectedly.
      if (list.empty()) results.push_back("null");
      for (const auto& entry : list) results.push_back((added ? "add " : "remove ") + entry.first);
    });
    for (const auto& [name, oid] : services) {
      // The instance is named after the oid, as in [42]. The service name passes through
      // clips_string_literal because some tests use quotes in it; its result is used unchecked, so
      // only names that it can quote are allowed.
      EXPECT_NE(engine.env.make_instance("([" + std::to_string(oid) + "] of service-entity (service-name " +
                                         *rule::clips_string_literal(name) + ") (service-oid " + std::to_string(oid) +
                                         ") (service-type-set" + ipp_words +
                                         ") (status-ok TRUE) (service-loc 48.1 11.5 0.0 0.0 0.0 0.0))"),
                nullptr);
    }
    // The tag 7 links this entity to the visitor registered above. It is made directly and not
    // through add_query, so there is no first answer: everything is heard as a change after a run.
    // No user and no subnet are set.
    EXPECT_NE(engine.env.make_instance("([q1] of query-entity (query-tag 7) (service-type-set" + ipp_words +
                                       ") (user-oid 0) (subnet-oid 0))"),
              nullptr);
    return engine;
  }
  // Returns what was heard since the last call, including anything recorded before this run.
  // Sorting puts "add" ahead of "remove", so the order in which the calls came is not tested here.
  std::vector<std::string> run(rule_engine& engine) {
    engine.run_and_dispatch(false);
    std::sort(results.begin(), results.end());
    return std::exchange(results, {});
  }
  static std::string active(rule_engine& engine, const std::string& rule_id) {
    // Checks that the switch exists first, since a message to a missing instance is an error in
    // CLIPS. A removed switch thus reads as GONE and cannot be mistaken for a failed evaluation.
    return engine.env.eval("(if (instance-existp [" + rule_id + "]) then (send [" + rule_id + "] get-active) else GONE)")
        .value_or("<error>");
  }
  static bool has_defrule(rule_engine& engine, const std::string& rule_id) {
    // member$ gives a position when it finds the rule and FALSE when it does not, so anything but
    // FALSE means present. A failed evaluation counts as absent.
    return engine.env.eval("(member$ " + rule_id + " (get-defrule-list))").value_or("FALSE") != "FALSE";
  }

  kavrone::test::log_capture log;
  std::string ipp_words;
  // Filled by the visitor and emptied by run(). A test that needs to see something before the run
  // reads it directly.
  std::vector<std::string> results;
};

TEST_F(RuleEngine, LoadsStoredRulesOnceAndCountsThem) {
  // Of these four rules two can load. "No type" has no condition on a service type, and "Broken"
  // is refused by CLIPS. "Blocked" has the other action and loads like "Printers".
  const auto printers = stored("Printers", body(all({ipp})));
  stored("No type", body(all({leaf(6, 4, "lab")})));
  stored("Blocked", body(all({ipp, leaf(6, 4, "lab")}), 1));
  stored("Broken", body(all({ipp, broken_and})));

  auto& engine = rule_engine::instance();
  // Ids are handed out even before initialize(). The 3 expected further down shows that neither
  // the first nor the second initialisation starts the count again.
  EXPECT_EQ(engine.next_query_id(), 1u);
  EXPECT_EQ(engine.next_query_id(), 2u);
  engine.initialize();
  EXPECT_TRUE(log.logged("error loading rule No type during initialize"));
  EXPECT_TRUE(log.logged("error loading rule Broken during initialize"));
  EXPECT_TRUE(log.logged("loaded 2 rules from database of 4 attempted, expected 4"));
  ASSERT_EQ(engine.rule_states.size(), 2u);
  const auto& state = engine.rule_states.at(printers.oid);
  // Name, oid and revision: a rule "Printers" with oid 9 would be "Printers_9_0" when first
  // loaded.
  EXPECT_EQ(state.rule_id, "Printers_" + std::to_string(printers.oid) + "_0");
  EXPECT_EQ(active(engine, state.rule_id), "TRUE");
  // One switch for each rule that loaded; the two that failed must not leave one behind.
  EXPECT_EQ(engine.env.eval("(length$ (find-all-instances ((?s rule-switch)) TRUE))"), "2");

  // A second initialisation and a second load of a known rule change nothing.
  log.clear();
  engine.initialize();
  EXPECT_TRUE(log.logged("rule engine initialize called again; ignored", kavrone::log::warning));
  // Loading an oid that is already known counts as success but ignores the new specification, so
  // the name remains "Printers". Changes have to go through update_rule.
  EXPECT_TRUE(engine.load(printers.oid, rule_spec(stored("Other", body(all({ipp}))))));
  EXPECT_EQ(engine.rule_states.at(printers.oid).name, "Printers");
  EXPECT_EQ(engine.env.eval("(length$ (find-all-instances ((?s rule-switch)) TRUE))"), "2");
  EXPECT_EQ(engine.next_query_id(), 3u);

  rule_engine::destroy();
  auto& fresh = rule_engine::instance();
  // The rows are still in the database, but this new engine has not been initialised and so knows
  // no rule.
  EXPECT_EQ(fresh.next_query_id(), 1u);
  EXPECT_TRUE(fresh.rule_states.empty());
}

// A rule's life in working memory: loaded, switched, changed and removed, with the results
// a query for printers receives.
TEST_F(RuleEngine, RuleStatesFollowTheirRule) {
  auto& engine = engine_with({{"Lab printer", 42}, {"Hall printer", 43}});
  const auto printers = stored("Printers", body(all({ipp})));
  ASSERT_TRUE(engine.load(printers.oid, rule_spec(printers)));
  // Updates change this object in place, so the reference follows the rule through all its
  // revisions.
  auto& state = engine.rule_states.at(printers.oid);
  // A copy, because rule_id changes with the revision and the checks below still need the old
  // name.
  const std::string first = state.rule_id;
  EXPECT_EQ(run(engine), (std::vector<std::string>{"add Hall printer", "add Lab printer"}));

  // Toggled off and on: the switch follows, and the results with it.
  state.toggle_enabled();
  // The switch changes at once, while the query hears nothing until the next run withdraws what
  // the rule had allowed.
  EXPECT_EQ(active(engine, first), "FALSE");
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(run(engine), (std::vector<std::string>{"remove Hall printer", "remove Lab printer"}));
  state.toggle_enabled();
  EXPECT_EQ(run(engine), (std::vector<std::string>{"add Hall printer", "add Lab printer"}));

  // Only enabled changes: same identifier and revision.
  olvane::rule off = printers;
  off.attributes = body(all({ipp}), 0, false);
  EXPECT_TRUE(state.update_rule(rule_spec(off)));
  EXPECT_EQ(state.rule_id, first);
  // A change of `enabled` alone turns the switch and builds nothing. A new revision here would
  // mean needless rebuilding each time a rule is switched.
  EXPECT_EQ(state.revision, 0u);
  EXPECT_EQ(active(engine, first), "FALSE");
  EXPECT_EQ(run(engine), (std::vector<std::string>{"remove Hall printer", "remove Lab printer"}));
  EXPECT_TRUE(state.update_rule(rule_spec(printers)));
  EXPECT_EQ(run(engine), (std::vector<std::string>{"add Hall printer", "add Lab printer"}));

  // The same rule again: nothing happens.
  log.clear();
  EXPECT_TRUE(state.update_rule(rule_spec(printers)));
  // An unchanged specification must not even cause a removal and an addition that cancel out
  // later; the query is to see nothing.
  EXPECT_EQ(run(engine), std::vector<std::string>{});

  // The condition changes: the next revision loads beside the previous one, whose switch is
  // a zombie until the next run. The service both allow is never withdrawn.
  olvane::rule lab = printers;
  // Now only names that start with "Lab" pass: Lab printer stays allowed and Hall printer no
  // longer is.
  lab.attributes = body(all({ipp, leaf(1, 6, "Lab.*")}));
  EXPECT_TRUE(state.update_rule(rule_spec(lab)));
  EXPECT_EQ(state.revision, 1u);
  EXPECT_EQ(state.rule_id, "Printers_" + std::to_string(printers.oid) + "_1");
  // The old rule itself is gone already; just its switch remains, marked so that the next run can
  // clear up what it had allowed.
  EXPECT_EQ(active(engine, first), "ZOMBIE");
  EXPECT_FALSE(has_defrule(engine, first));
  // Looks at the results before run() takes them: the update itself must not have told the query
  // that Lab printer is gone.
  EXPECT_EQ(std::count(results.begin(), results.end(), "remove Lab printer"), 0);
  // Revision 0 allowed both printers and revision 1 allows one, so the difference is a single
  // removal. Withdrawing and offering Lab printer again would be visible to users as a service
  // that flickers.
  EXPECT_EQ(run(engine), std::vector<std::string>{"remove Hall printer"});
  EXPECT_EQ(active(engine, first), "GONE");

  // Deleted: switched off, then unloaded.
  state.toggle_enabled();
  // The toggle above flips the state, so this order relies on the rule being enabled at that
  // point. The removal of Lab printer still needs a run.
  state.unload_rule();
  EXPECT_FALSE(has_defrule(engine, state.rule_id));
  EXPECT_EQ(run(engine), std::vector<std::string>{"remove Lab printer"});
  EXPECT_EQ(active(engine, state.rule_id), "GONE");
  // The streamed text is evaluated only if the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

// A rule that does not build leaves nothing in CLIPS; an update that does not build leaves
// the previous revision running, with the state on it.
TEST_F(RuleEngine, RulesThatDoNotBuildLeaveThePreviousOneRunning) {
  auto& engine = engine_with({{"Lab printer", 42}});
  const auto broken = stored("Broken", body(all({ipp, broken_and})));
  // The text is generated without trouble and then refused by CLIPS, so this covers a failure late
  // in loading, when parts of the rule may already exist and have to be taken back.
  EXPECT_FALSE(engine.load(broken.oid, rule_spec(broken)));
  EXPECT_TRUE(log.logged("error loading rule Broken "));
  EXPECT_TRUE(log.contains("CLIPS_werror: "));
  EXPECT_EQ(engine.rule_states.count(broken.oid), 0u);
  // Zero is exact: no other rule is loaded yet, so a switch found here could only come from the
  // failed one.
  EXPECT_EQ(engine.env.eval("(length$ (find-all-instances ((?s rule-switch)) TRUE))"), "0");

  const auto printers = stored("Printers", body(all({ipp})));
  ASSERT_TRUE(engine.load(printers.oid, rule_spec(printers)));
  auto& state = engine.rule_states.at(printers.oid);
  const std::string first = state.rule_id;
  EXPECT_EQ(run(engine), std::vector<std::string>{"add Lab printer"});

  olvane::rule renamed = printers;
  // Name and condition change together, so the checks below show that neither is taken over from
  // an update that fails.
  renamed.name = "Broken 3";
  renamed.attributes = body(all({ipp, broken_and}));
  log.clear();
  // The new revision has to be built before the old one is given up; in the other order a failure
  // would leave no rule running.
  EXPECT_FALSE(state.update_rule(rule_spec(renamed)));
  EXPECT_TRUE(log.logged("updating rule Broken 3, load rule failed"));
  EXPECT_EQ(state.rule_id, first);
  EXPECT_EQ(state.name, "Printers");
  EXPECT_EQ(state.revision, 0u);
  EXPECT_EQ(active(engine, first), "TRUE");
  EXPECT_EQ(engine.env.eval("(length$ (find-all-instances ((?s rule-switch)) TRUE))"), "1");
  // The failed attempt must not have disturbed what was already allowed: Lab printer is neither
  // withdrawn nor offered again.
  EXPECT_EQ(run(engine), std::vector<std::string>{});

  // Toggles and deletes reach the revision that runs.
  state.toggle_enabled();
  EXPECT_EQ(run(engine), std::vector<std::string>{"remove Lab printer"});
  // rule_id still names revision 0, so the unload reaches the rule that is really in CLIPS and not
  // the one that was never built.
  state.unload_rule();
  EXPECT_FALSE(has_defrule(engine, first));
}

// CLIPS reads "::" as a module reference; rules with colons anywhere in their names still load
// and propose.
TEST_F(RuleEngine, NamesWithColonsLoad) {
  std::vector<olvane::rule> rules;
  for (const char* name : {"Floor::2", "::Lab:::", "Floor:3", ":"}) {
    // Stored before the engine starts, so these rules go through the loading in initialize(); the
    // rename below covers update_rule.
    rules.push_back(stored(name, body(all({ipp, leaf(1, 6, "Lab.*")}))));
  }
  auto& engine = engine_with({{"Lab printer", 42}, {"Hall printer", 43}});
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
  for (const auto& r : rules) {
    ASSERT_EQ(engine.rule_states.count(r.oid), 1u) << r.name;
    const auto& id = engine.rule_states.at(r.oid).rule_id;
    EXPECT_TRUE(has_defrule(engine, id)) << id;
    EXPECT_EQ(active(engine, id), "TRUE") << id;
  }
  // Four rules allow the same printer, yet the query hears of it once. Hall printer does not match
  // the pattern.
  EXPECT_EQ(run(engine), std::vector<std::string>{"add Lab printer"});
  // One proposal for each rule: 4 rules, 1 matching printer, 1 query. A rule that loaded but did
  // not fire would make this number smaller, while the single result above would not show it.
  EXPECT_EQ(engine.env.eval("(length$ (find-all-instances ((?p proposed-advertisement)) TRUE))"), "4");

  // A rule renamed to such a name is updated the same way.
  auto& state = engine.rule_states.at(rules[2].oid);
  olvane::rule renamed = rules[2];
  renamed.name = "Hall::1";
  renamed.attributes = body(all({ipp, leaf(1, 6, "Hall.*")}));
  ASSERT_TRUE(state.update_rule(rule_spec(renamed)));
  // Each colon is written as %3A, so "Hall::1" becomes "Hall%3A%3A1"; oid and revision follow as
  // usual. CLIPS then sees no "::" in the identifier.
  EXPECT_EQ(state.rule_id, "Hall%3A%3A1_" + std::to_string(renamed.oid) + "_1");
  // This rule no longer allows Lab printer, but the other three still do, so the only change is
  // the new Hall printer.
  EXPECT_EQ(run(engine), std::vector<std::string>{"add Hall printer"});
}

// The name pattern reaches match-regex as the administrator typed it.
TEST_F(RuleEngine, NamePatternsMatchAsTyped) {
  // Only the first name has both digits and quotes. "ab" fails on the digits, and "12 x" shows
  // that the quotes belong to the pattern and were not lost on the way.
  auto& engine = engine_with({{"12 \"x\"", 42}, {"ab \"x\"", 43}, {"12 x", 44}});
  // In plain characters the pattern is \d+ "x". It passes through JSON and then through a CLIPS
  // string, and a backslash or quote lost or doubled in either would change what matches.
  const auto digits = stored("Digits", body(all({ipp, leaf(1, 6, "\\d+ \"x\"")})));
  ASSERT_TRUE(engine.load(digits.oid, rule_spec(digits)));
  EXPECT_EQ(run(engine), std::vector<std::string>{"add 12 \"x\""});
}

// A run stops at the firing limit and finishes in a run of its own, posted to the loop.
TEST_F(RuleEngine, RunsPastTheFiringLimitInAPostedRun) {
  auto& engine = rule_engine::instance();
  engine.initialize();
  // Reactive, so that a change of slot n is matched again; without it the rule below would fire
  // once at most.
  ASSERT_TRUE(engine.env.build("(defclass counter (is-a USER) (role concrete) (pattern-match reactive) (slot n (type INTEGER)))"));
  // Each firing raises n by one and so causes the next, up to 12000. The value of n is therefore
  // the number of firings so far.
  ASSERT_TRUE(engine.env.build("(defrule count ?c <- (object (is-a counter) (n ?n&:(< ?n 12000))) => (send ?c put-n (+ ?n 1)))"));
  ASSERT_NE(engine.env.make_instance("([c] of counter (n 0))"), nullptr);
  log.clear();
  // Comes back after 10000 firings with 2000 still to do. Without the limit, a rule that feeds
  // itself for ever would never let this call return.
  engine.run_and_dispatch(false);
  EXPECT_TRUE(log.logged("rule engine reached rule firing limit for an event; possible logic error", kavrone::log::warning));
  EXPECT_EQ(engine.env.eval("(send [c] get-n)"), "10000");
  // The rest runs from the loop, so other work gets its turn in between.
  EXPECT_TRUE(kavrone::test::pump_until([&] { return engine.env.eval("(send [c] get-n)") == "12000"; }));
  // Only the first run hit the limit; the posted one needed 2000 firings and must not warn again.
  EXPECT_EQ(log.count_ending("possible logic error", kavrone::log::warning), 1u);
}

// What counts is the name and exactly two operands in order, first the type and then the multicast
// tag. The name is the type's friendly name, or the type itself if there is none, followed by "
// (mDNS)". The nested case has two operands as well, but neither is a plain condition.
TEST(DefaultMDNSRule, RecognisesTheGeneratedRuleOnly) {
  const std::string tag = leaf(7, 4, "subnet:224.0.0.251");
  const struct {
    const char* name;
    std::string type;
    std::string rule_name;
    std::string condition;
    bool expected;
  } cases[] = {
      {"the generated rule", "_ipp._tcp.", "Printer Sharing (mDNS)", all({ipp, tag}), true},
      {"another logical operator, action and flag", "_ipp._tcp.", "Printer Sharing (mDNS)", all({ipp, tag}, 1), true},
      {"a type without a friendly name", "_pdl-datastream._tcp.", "_pdl-datastream._tcp. (mDNS)",
       all({leaf(0, 4, "_pdl-datastream._tcp."), tag}), true},
      {"another name", "_ipp._tcp.", "Printer Sharing", all({ipp, tag}), false},
      {"a third operand", "_ipp._tcp.", "Printer Sharing (mDNS)", all({ipp, tag, leaf(6, 4, "x")}), false},
      {"operands swapped", "_ipp._tcp.", "Printer Sharing (mDNS)", all({tag, ipp}), false},
      {"another tag", "_ipp._tcp.", "Printer Sharing (mDNS)", all({ipp, leaf(7, 4, "subnet:10.0.0.0")}), false},
      {"another type", "_ipp._tcp.", "Printer Sharing (mDNS)", all({leaf(0, 4, "_smb._tcp."), tag}), false},
      {"a nested pair", "_ipp._tcp.", "Printer Sharing (mDNS)", all({all({ipp, tag}), all({})}), false},
  };
  for (const auto& c : cases) {
    olvane::rule r(c.rule_name);
    // Every case has action 1 and is switched off, so the matches also prove that action and flag
    // are ignored. The rule is never stored; the decision needs only the object.
    r.attributes = body(c.condition, 1, false);
    EXPECT_EQ(rule_engine::is_default_mDNS_rule(c.type, r), c.expected) << c.name;
  }
}

}  // namespace
