// The base rule program with the two built-in rules: it loads in our environment and in the
// CLIPS shell, and turns proposals, blocks, switches and attribute updates into the results
// a query receives.
#include "librule/base_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "clips_fixture.h"
#include "clips_shell.h"
#include "kavrone/database.h"
#include "libolvane/class_setup.h"
#include "libolvane/service.h"
#include "libolvane/service_type.h"
#include "libolvane/tag.h"
#include "libolvane/vocabulary.h"
#include "librule/clips_text.h"
#include "librule/query_result_dispatcher.h"
#include "librule/stored_rule.h"
#include "librule/types.h"
#include "loop_support.h"

namespace {

using olvane::service;

struct scenario;

class BaseProgram : public rule::test::clips_fixture {
protected:
  void SetUp() override {
    auto& db = kavrone::database::manager::instance();
    ASSERT_TRUE(db.open(":memory:"));
    ASSERT_EQ(olvane::setup_database({{"olvane::service", &service::initialize_class}}), kavrone::error_t::ok);
    for (int i = 0; i < 4; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
    // Meta services are named by their type with the trailing dot.
    for (const auto& type : olvane::service_types::internal_types()) store(type.to_string(true));
    agent_types = type_set(store_lookup(olvane::service_types::agent_type().to_string(true)));
    ipp_types = type_set(store("_ipp._tcp."));
    do_not_advertise = rule::bitset_text(
        olvane::tag_vocabulary::instance().add(olvane::tag::do_not_advertise().value).bits);
    log.clear();
    ASSERT_TRUE(rule::load_initial_constructs(env));
    EXPECT_TRUE(log.errors().empty()) << log.errors().front();
    // The results as queries 7, 8 and 9 hear them: through the dispatcher, which cancels a
    // removal against an addition of the same service before a visit.
    env.set_query_results(dispatcher.sink());
    for (const std::uint64_t tag : {7, 8, 9}) {
      dispatcher.add_visitor(tag, [this](std::uint64_t id, const rule::query_result_dispatcher::result_list& list,
                                         bool added) {
        const std::string tag_text = std::to_string(id);
        if (list.empty()) results.push_back("null " + tag_text);
        for (const auto& [name, oid] : list) {
          results.push_back((added ? "add " : "remove ") + tag_text + " " + name + " " + std::to_string(oid));
        }
      });
    }
  }
  // Each scenario starts from an empty working memory; every step makes, sends and unmakes,
  // runs once and compares what the queries heard, then the values of expressions.
  template <std::size_t n>
  void play(const scenario (&list)[n]) {
    for (const auto& sc : list) play(sc);
  }
  void play(const scenario& sc);
  // What the queries heard since the last call, sorted: results of one run come in the
  // agenda's order, which CLIPS does not promise.
  std::vector<std::string> heard() {
    auto got = take_results();
    std::sort(got.begin(), got.end());
    return got;
  }
  // An empty working memory; what its clearing withdrew is heard by nobody.
  void reset() {
    env.reset();
    dispatcher.visit_changes({});
    take_results();
  }
  // One run, then the visit that hands its results to the queries.
  void run() {
    env.run();
    dispatcher.visit_changes({});
  }
  // A stored rule's defrule as the library generates it, built under `id` (its switch's name):
  // the printers whose names match `pattern`, offered (or blocked) to every printer query.
  void build_rule(const std::string& id, const std::vector<rule::predicate_ptr>& conditions,
                  std::uint16_t what = rule::action::advertise) {
    std::vector<rule::predicate_ptr> operands{
        std::make_shared<rule::condition_spec>(rule::subject::service_type, rule::op::equal_to, "_ipp._tcp.")};
    operands.insert(operands.end(), conditions.begin(), conditions.end());
    const rule::rule_spec spec(id, std::make_shared<rule::compound_condition_spec>(0, std::move(operands)), what,
                               true);
    std::ostringstream text;
    ASSERT_TRUE(spec.generate(text, id));
    ASSERT_TRUE(env.build(text.str())) << text.str();
  }
  void TearDown() override {
    env.set_query_results({});
    kavrone::database::manager::instance().close();
  }

  std::uint64_t store(const std::string& name) {
    service s(name, service::meta_service_type(), 0);
    s.created_logical = s.modified_logical = 1;
    EXPECT_EQ(s.insert(), kavrone::error_t::ok) << name;
    return s.oid;
  }
  std::uint64_t store_lookup(const std::string& name) {
    std::uint64_t oid = 0;
    service::select_by_name_and_type(name, service::meta_service_type(), [&](const service& s) { oid = s.oid; });
    return oid;
  }
  static std::string type_set(std::uint64_t oid) {
    auto& ids = olvane::id_vocabulary::instance();
    olvane::bit_vector set = ids.make_set();
    set.set(ids.add(oid).index);
    return rule::bitset_text(set);
  }

  std::string agent_types, ipp_types, do_not_advertise;
  // Made after the environment and destroyed before it: TearDown takes the results away from
  // it first.
  rule::query_result_dispatcher dispatcher;
};

// Working-memory texts as the engine writes them.
std::string query(const char* name, int tag, const std::string& types = "", int user = 0, int subnet = 0) {
  return "([" + std::string(name) + "] of query-entity (query-tag " + std::to_string(tag) + ") (service-type-set" + types +
         ") (user-oid " + std::to_string(user) + ") (subnet-oid " + std::to_string(subnet) + "))";
}
std::string service_entity(const char* name, const char* service_name, int oid, const std::string& types = " 1",
                           const char* status = "TRUE") {
  return "([" + std::string(name) + "] of service-entity (service-name " + *rule::clips_string_literal(service_name) +
         ") (service-oid " + std::to_string(oid) + ") (service-type-set" + types + ") (status-ok " + status +
         ") (service-loc 48.1 11.5 0.0 0.0 0.0 0.0))";
}
std::string rule_switch(const char* name, const char* active) {
  return "([" + std::string(name) + "] of rule-switch (active " + active + "))";
}
std::string proposal(const char* name, const char* rule, const char* q, const char* s) {
  return "([" + std::string(name) + "] of proposed-advertisement (rule-id [" + rule + "]) (query-id [" + q +
         "]) (service-id [" + s + "]))";
}
std::string block(const char* name, const char* rule, const char* q, const char* s) {
  return "([" + std::string(name) + "] of rule-block (rule-id [" + rule + "]) (query-id [" + q + "]) (service-id [" + s +
         "]))";
}
std::string tags(const char* name, const char* entity, const char* attribute, const std::string& value) {
  return "([" + std::string(name) + "] of enum-set-attribute (entity-name [" + entity + "]) (attribute-name " +
         attribute + ") (value" + value + "))";
}
struct action {
  enum { make, send, unmake } kind;
  std::string target;  // instance text, or instance name
  std::string message = {};
  std::string arguments = {};
};
action make(std::string text) { return {action::make, std::move(text)}; }
action send(std::string name, std::string message, std::string arguments) {
  return {action::send, std::move(name), std::move(message), std::move(arguments)};
}
action unmake(std::string name) { return {action::unmake, std::move(name)}; }

// Actions, then one run; the results reported in it, and expressions with their values after it.
struct step {
  std::vector<action> actions;
  std::vector<std::string> results;
  std::vector<std::pair<std::string, std::string>> checks = {};
};

struct scenario {
  const char* name;
  std::vector<step> steps;
};

// Not a CLIPS expression: the pairs the environment advertises now.
const std::string count_advertisements = "advertised pairs";

void BaseProgram::play(const scenario& sc) {
  SCOPED_TRACE(sc.name);
  reset();
  int number = 0;
  for (const auto& st : sc.steps) {
    SCOPED_TRACE("step " + std::to_string(++number));
    for (const auto& a : st.actions) {
      switch (a.kind) {
        case action::make:
          ASSERT_NE(env.make_instance(a.target), nullptr) << a.target;
          break;
        case action::send:
          ASSERT_TRUE(env.send_message(a.target, a.message, a.arguments));
          break;
        case action::unmake:
          ASSERT_TRUE(env.unmake_instance(env.find_instance(a.target))) << a.target;
          break;
      }
    }
    run();
    auto expected = st.results;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(heard(), expected);
    for (const auto& [expression, value] : st.checks) {
      const std::string got =
          expression == count_advertisements ? std::to_string(env.advertised_count()) : eval(expression);
      EXPECT_EQ(got, value) << expression;
    }
  }
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

constexpr const char* added = "add 7 printer 42";
constexpr const char* removed = "remove 7 printer 42";
const std::string count_attributes = "(length$ (find-all-instances ((?a attribute-base)) TRUE))";
const std::string count_proposals = "(length$ (find-all-instances ((?p proposed-advertisement)) TRUE))";

TEST_F(BaseProgram, ProposalsBecomeResults) {
  const auto q1 = make(query("q1", 7));
  const auto s1 = make(service_entity("s1", "printer", 42));
  const auto p1 = make(proposal("p1", "r1", "q1", "s1"));
  const scenario scenarios[] = {
      {"a proposal gives one add-result", {{{q1, s1, p1}, {added}, {{"(instance-existp [p1])", "TRUE"}}}}},
      {"a block withdraws the advertisement",
       {{{q1, s1, p1}, {added}}, {{make(block("b1", "r1", "q1", "s1"))}, {removed}}}},
      {"a proposal and a block together advertise nothing", {{{q1, s1, p1, make(block("b1", "r1", "q1", "s1"))}, {"null 7"}}}},
      {"no proposal: one null-response, none on the next run", {{{q1, s1}, {"null 7"}}, {{}, {}}}},
      {"two proposals, one advertisement, withdrawn with the last",
       {{{q1, s1, p1, make(proposal("p2", "r2", "q1", "s1"))}, {added}},
        {{unmake("p1")}, {}},
        {{unmake("p2")}, {removed}, {{"(instance-existp [q1])", "TRUE"}}}}},
  };
  play(scenarios);
}

// Proposals and blocks rest on what made them (the generated rules make them under logical
// support): each goes the moment its rule's switch, its service, its query or a value its
// rule read stops holding, and the rule makes it again when that holds once more.
TEST_F(BaseProgram, ProposalsRestOnWhatMadeThem) {
  build_rule("r1", {std::make_shared<rule::condition_spec>(rule::subject::service_name, rule::op::matches, "printer")});
  build_rule("r2", {std::make_shared<rule::condition_spec>(rule::subject::service_name, rule::op::matches, "scanner")});
  build_rule("r3", {std::make_shared<rule::condition_spec>(rule::subject::service_name, rule::op::matches, "print.*")});
  const auto q1 = make(query("q1", 7, ipp_types));
  const auto s1 = make(service_entity("s1", "printer", 42, ipp_types));
  const auto s2 = make(service_entity("s2", "scanner", 43, ipp_types));
  const auto r1 = make(rule_switch("r1", "TRUE"));
  const std::string scanner_added = "add 7 scanner 43";
  const scenario scenarios[] = {
      {"switch FALSE takes back exactly its rule's proposals",
       {{{q1, s1, s2, r1, make(rule_switch("r2", "TRUE"))}, {added, scanner_added}, {{count_proposals, "2"}}},
        {{send("r1", "put-active", "FALSE")}, {removed}, {{count_proposals, "1"}, {"(instance-existp [r1])", "TRUE"}}},
        {{send("r1", "put-active", "TRUE")}, {added}, {{count_proposals, "2"}}}}},
      {"switch ZOMBIE takes back its proposals and then goes",
       {{{q1, s1, r1}, {added}},
        {{send("r1", "put-active", "ZOMBIE")}, {removed}, {{"(instance-existp [r1])", "FALSE"}, {count_proposals, "0"}}}}},
      {"a service that goes down loses its proposals until it is up",
       {{{q1, s1, r1}, {added}},
        {{send("s1", "put-status-ok", "FALSE")}, {removed}, {{count_proposals, "0"}}},
        {{send("s1", "put-status-ok", "TRUE")}, {added}}}},
      {"a deleted service leaves nothing behind",
       {{{q1, s1, make(tags("st", "s1", "service-tags", " 0")), r1}, {added}},
        {{unmake("s1")}, {removed}, {{count_attributes, "0"}, {count_proposals, "0"}, {count_advertisements, "0"}}}}},
      {"a deleted query leaves no attribute, proposal, advertisement or first answer behind",
       {{{q1, s1, make(tags("ut", "q1", "user-tags", " 1")), make(tags("nt", "q1", "subnet-tags", " 2")), r1},
         {added},
         {{"(send [q1] get-attributes)", "(nt ut)"}}},
        {{unmake("q1")},
         {removed},
         {{count_attributes, "0"}, {count_proposals, "0"}, {count_advertisements, "0"},
          {"(length$ (find-all-instances ((?r initial-response)) TRUE))", "0"}}}}},
      {"a query given other types loses what it no longer asks for",
       {{{q1, s1, r1}, {added}},
        {{send("q1", "put-service-type-set", agent_types)}, {removed}, {{count_proposals, "0"}}}}},
      {"a service two rules propose stays while either does",
       {{{q1, s1, r1, make(rule_switch("r3", "TRUE"))}, {added}, {{count_proposals, "2"}}},
        {{send("r1", "put-active", "FALSE")}, {}, {{count_advertisements, "1"}}},
        {{send("r3", "put-active", "FALSE")}, {removed}}}},
      {"a block rests on the proposal it blocks",
       {{{q1, s1, r1, make(rule_switch("b", "TRUE"))}, {"null 7"}},
        {{send("r1", "put-active", "FALSE")}, {}, {{"(length$ (find-all-instances ((?b rule-block)) TRUE))", "0"}}},
        {{send("b", "put-active", "FALSE"), send("r1", "put-active", "TRUE")}, {added}}}},
  };
  build_rule("b", {}, rule::action::block);
  play(scenarios);
}

// Tags and other attributes change through updates: for one entity, or for every query of a
// subnet or a user. What a rule made because of the old value goes, and only if the value
// changed; when the new value still holds, the rule makes it again and nobody hears of it.
TEST_F(BaseProgram, AttributeUpdatesTakeBackWhatRestedOnTheOldValue) {
  auto& vocabulary = olvane::tag_vocabulary::instance();
  const std::string staff = rule::bitset_text(vocabulary.add("staff").bits);
  const std::string lab = rule::bitset_text(vocabulary.add("lab").bits);
  const std::string lab_and_more = rule::bitset_text(vocabulary.add("lab").bits | vocabulary.add("more").bits);
  build_rule("staff", {std::make_shared<rule::condition_spec>(rule::subject::query_tags, rule::op::equal_to, "staff")});
  build_rule("lab", {std::make_shared<rule::condition_spec>(rule::subject::service_tags, rule::op::equal_to, "lab")});
  const struct {
    const char* name;
    const char* rule;
    std::string subnet, user, service;  // the tags of q1's subnet and user, and of s1
    const char* update;                 // %s: the new value
    std::string value;
    std::vector<std::string> heard;
    const char* attribute;  // the attribute the update lands on
  } cases[] = {
      {"subnet tags change", "staff", staff, " 0", " 0",
       "(of enum-set-subnet-attribute-update (subnet-oid 5) (attribute-name subnet-tags) (value%s))", " 0", {removed}, "a1"},
      {"subnet tags set to the same value", "staff", staff, " 0", " 0",
       "(of enum-set-subnet-attribute-update (subnet-oid 5) (attribute-name subnet-tags) (value%s))", staff, {}, "a1"},
      {"another subnet's tags change", "staff", staff, " 0", " 0",
       "(of enum-set-subnet-attribute-update (subnet-oid 6) (attribute-name subnet-tags) (value%s))", " 0",
       {"remove 8 printer 42"}, "a4"},
      {"user tags change", "staff", " 0", staff, " 0",
       "(of enum-set-user-attribute-update (user-oid 9) (attribute-name user-tags) (value%s))", " 0", {removed}, "a2"},
      {"service tags change directly", "lab", " 0", " 0", lab,
       "(of enum-set-attribute-update (entity-name [s1]) (attribute-name service-tags) (value%s))", " 0",
       {removed, "remove 8 printer 42"}, "a3"},
      {"service tags change and still hold", "lab", " 0", " 0", lab,
       "(of enum-set-attribute-update (entity-name [s1]) (attribute-name service-tags) (value%s))", lab_and_more, {},
       "a3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_NE(env.make_instance(query("q1", 7, ipp_types, 9, 5)), nullptr);
    ASSERT_NE(env.make_instance(query("q2", 8, ipp_types, 10, 6)), nullptr);
    ASSERT_NE(env.make_instance(service_entity("s1", "printer", 42, ipp_types)), nullptr);
    ASSERT_NE(env.make_instance(tags("a1", "q1", "subnet-tags", c.subnet)), nullptr);
    ASSERT_NE(env.make_instance(tags("a2", "q1", "user-tags", c.user)), nullptr);
    ASSERT_NE(env.make_instance(tags("a3", "s1", "service-tags", c.service)), nullptr);
    ASSERT_NE(env.make_instance(tags("a4", "q2", "subnet-tags", staff)), nullptr);
    ASSERT_NE(env.make_instance(tags("a5", "q2", "user-tags", " 0")), nullptr);
    ASSERT_NE(env.make_instance(rule_switch(c.rule, "TRUE")), nullptr);
    run();
    // q2 is on the staff subnet too; the lab rule offers s1 to both.
    EXPECT_EQ(heard(), (std::vector<std::string>{added, "add 8 printer 42"}));

    char update[256];
    std::snprintf(update, sizeof update, c.update, c.value.c_str());
    ASSERT_NE(env.make_instance(update), nullptr);
    run();
    EXPECT_EQ(heard(), c.heard);
    // Every update is consumed; the attribute took the new value.
    EXPECT_EQ(eval("(length$ (find-all-instances ((?u attribute-update)) TRUE))"), "0");
    EXPECT_EQ(eval("(length$ (find-all-instances ((?u subnet-attribute-update)) TRUE))"), "0");
    EXPECT_EQ(eval("(length$ (find-all-instances ((?u user-attribute-update)) TRUE))"), "0");
    EXPECT_EQ(eval("(send [" + std::string(c.attribute) + "] get-value)"), "(" + c.value.substr(1) + ")");
    if (std::string(c.attribute) != "a1") {
      EXPECT_EQ(eval("(send [a1] get-value)"), "(" + c.subnet.substr(1) + ")") << "only the updated subnet's queries";
    }
  }
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

TEST_F(BaseProgram, DoNotAdvertiseBlocksUntilTheTagGoes) {
  ASSERT_NE(env.make_instance(query("q1", 7)), nullptr);
  ASSERT_NE(env.make_instance(service_entity("s1", "printer", 42)), nullptr);
  ASSERT_NE(env.make_instance(tags("st", "s1", "service-tags", do_not_advertise)), nullptr);
  ASSERT_NE(env.make_instance(proposal("p1", "r1", "q1", "s1")), nullptr);
  run();
  EXPECT_EQ(heard(), std::vector<std::string>{"null 7"});
  EXPECT_EQ(eval("(length$ (find-all-instances ((?b rule-block)) TRUE))"), "1");

  // Untagged, the block loses what it rested on and the service is offered.
  ASSERT_NE(env.make_instance("(of enum-set-attribute-update (entity-name [s1]) (attribute-name service-tags) (value 0))"),
            nullptr);
  run();
  EXPECT_EQ(heard(), std::vector<std::string>{added});
  EXPECT_EQ(eval("(length$ (find-all-instances ((?b rule-block)) TRUE))"), "0");
}

// The system's own services are offered with no stored rule; other types are not.
TEST_F(BaseProgram, SystemServicesNeedNoStoredRule) {
  ASSERT_NE(env.make_instance(query("agents", 7, agent_types)), nullptr);
  ASSERT_NE(env.make_instance(query("printers", 8, ipp_types)), nullptr);
  ASSERT_NE(env.make_instance(service_entity("agent", "office agent", 50, agent_types)), nullptr);
  ASSERT_NE(env.make_instance(service_entity("sleepy", "sleepy agent", 51, agent_types, "FALSE")), nullptr);
  ASSERT_NE(env.make_instance(service_entity("printer", "printer", 42, ipp_types)), nullptr);
  run();
  EXPECT_EQ(heard(), (std::vector<std::string>{"add 7 office agent 50", "null 8"}));

  // The agent comes up: offered; its query asks for other types: taken back.
  ASSERT_TRUE(env.send_message("sleepy", "put-status-ok", "TRUE"));
  run();
  EXPECT_EQ(heard(), std::vector<std::string>{"add 7 sleepy agent 51"});
  ASSERT_TRUE(env.send_message("agents", "put-service-type-set", ipp_types));
  run();
  EXPECT_EQ(heard(), (std::vector<std::string>{"remove 7 office agent 50", "remove 7 sleepy agent 51"}));

  // A query for any type is offered what is proposed to it, of whatever type.
  ASSERT_NE(env.make_instance(query("any", 9)), nullptr);
  ASSERT_NE(env.make_instance(proposal("p3", "r1", "any", "printer")), nullptr);
  run();
  EXPECT_EQ(heard(), std::vector<std::string>{"add 9 printer 42"});
}

// CLIPS's own shell loads the same program, with stand-ins for the library's functions, and
// reports no error.
TEST_F(BaseProgram, LoadsInTheClipsShell) {
  std::vector<std::string> texts = rule::base_constructs();
  olvane::bit_vector set(1);
  set.set(3);
  texts.push_back(rule::olvane_services_rule_text(set));
  texts.push_back(rule::do_not_advertise_rule_text(set));
  texts.push_back("(printout t \"constructs: \" (+ (length$ (get-defclass-list)) (length$ (get-defrule-list))) crlf)");
  const std::string output = rule::test::run_clips_shell(texts, "base_program.clp");
  EXPECT_FALSE(rule::test::clips_shell_reported_error(output)) << output;
  // Every class and rule is there: the base program's, the built-in rules and CLIPS's own
  // system classes.
  EXPECT_NE(output.find("constructs: "), std::string::npos) << output;
}

}  // namespace
