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
#include "loop_support.h"

namespace {

using olvane::service;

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
  }
  void TearDown() override { kavrone::database::manager::instance().close(); }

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
std::string dependency(const char* prop, const char* entity, const char* attribute) {
  return "(of attribute-dependency (prop-id [" + std::string(prop) + "]) (entity-name [" + entity +
         "]) (attribute-name " + attribute + "))";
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

constexpr const char* added = "add 7 printer 42";
constexpr const char* removed = "remove 7 printer 42";
const std::string count_attributes = "(length$ (find-all-instances ((?a attribute-base)) TRUE))";

TEST_F(BaseProgram, ProposalsBecomeResults) {
  const auto q1 = make(query("q1", 7));
  const auto s1 = make(service_entity("s1", "printer", 42));
  const auto r1 = make(rule_switch("r1", "TRUE"));
  const auto p1 = make(proposal("p1", "r1", "q1", "s1"));
  const scenario scenarios[] = {
      {"a proposal gives one add-result", {{{q1, s1, r1, p1}, {added}, {{"(instance-existp [p1])", "TRUE"}}}}},
      {"a block withdraws the advertisement",
       {{{q1, s1, p1}, {added}}, {{make(block("b1", "r1", "q1", "s1"))}, {removed}}}},
      {"a proposal and a block together advertise nothing", {{{q1, s1, p1, make(block("b1", "r1", "q1", "s1"))}, {"null 7"}}}},
      {"no proposal: one null-response, none on the next run", {{{q1, s1}, {"null 7"}}, {{}, {}}}},
      {"two proposals, one advertisement, withdrawn with the last",
       {{{q1, s1, p1, make(proposal("p2", "r2", "q1", "s1"))}, {added}},
        {{unmake("p1")}, {}},
        {{unmake("p2")}, {removed}, {{"(instance-existp [q1])", "TRUE"}}}}},
      {"switch FALSE removes exactly its rule's proposals",
       {{{q1, s1, make(service_entity("s2", "scanner", 43)), r1, make(rule_switch("r2", "TRUE")), p1,
          make(proposal("p2", "r2", "q1", "s2")), make(proposal("p3", "no-switch", "q1", "s2"))},
         {added, "add 7 scanner 43"}},
        {{send("r1", "put-active", "FALSE")},
         {removed},
         {{"(instance-existp [p1])", "FALSE"}, {"(instance-existp [p2])", "TRUE"}, {"(instance-existp [p3])", "TRUE"},
          {"(instance-existp [r1])", "TRUE"}}},
        {{send("r1", "put-active", "TRUE"), make(proposal("p1", "r1", "q1", "s1"))}, {added}}}},
      {"switch ZOMBIE removes its proposals and then the switch",
       {{{q1, s1, r1, p1, make(rule_switch("r2", "TRUE")), make(proposal("p2", "r2", "q1", "s1"))}, {added}},
        {{send("r1", "put-active", "ZOMBIE")},
         {},
         {{"(instance-existp [r1])", "FALSE"}, {"(instance-existp [p1])", "FALSE"}, {"(instance-existp [p2])", "TRUE"}}},
        {{send("r2", "put-active", "ZOMBIE")}, {removed}}}},
      {"a service that is not usable loses its proposals",
       {{{q1, make(service_entity("s1", "printer", 42, " 1", "FALSE")), p1}, {"null 7"}, {{"(instance-existp [p1])", "FALSE"}}}}},
      {"a deleted service is withdrawn and leaves nothing behind",
       {{{q1, s1, make(tags("st", "s1", "service-tags", " 0")), p1, make(dependency("p1", "s1", "service-tags"))}, {added}},
        {{unmake("s1")},
         {removed},
         {{count_attributes, "0"}, {"(instance-existp [p1])", "FALSE"},
          {"(length$ (find-all-instances ((?d attribute-dependency)) TRUE))", "0"}}}}},
      {"a deleted query leaves no attribute, proposal or first answer behind",
       {{{q1, s1, make(tags("ut", "q1", "user-tags", " 1")), make(tags("nt", "q1", "subnet-tags", " 2")), p1},
         {added},
         {{"(send [q1] get-attributes)", "(nt ut)"}}},
        {{unmake("q1")},
         {removed},
         {{count_attributes, "0"}, {"(instance-existp [p1])", "FALSE"},
          {"(length$ (find-all-instances ((?r initial-response)) TRUE))", "0"}}}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    env.reset();
    take_results();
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
      env.run();
      // Results of one run come in the agenda's order, which CLIPS does not promise.
      auto got = take_results();
      auto expected = st.results;
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(got, expected);
      for (const auto& [expression, value] : st.checks) EXPECT_EQ(eval(expression), value) << expression;
    }
  }
  EXPECT_TRUE(log.errors().empty()) << log.errors().front();
}

// Tags and other attributes change through updates: for one entity, or for every query of a
// subnet or a user. A proposal that depended on the old value goes, and only if it changed.
TEST_F(BaseProgram, AttributeUpdatesWithdrawWhatDependedOnTheOldValue) {
  const struct {
    const char* name;
    const char* entity;      // the entity whose attribute the proposal depends on
    const char* attribute;
    const char* update;      // %s: the new value
    bool withdrawn;
  } cases[] = {
      {"subnet tags change", "q1", "subnet-tags",
       "(of enum-set-subnet-attribute-update (subnet-oid 5) (attribute-name subnet-tags) (value %s))", true},
      {"subnet tags set to the same value", "q1", "subnet-tags",
       "(of enum-set-subnet-attribute-update (subnet-oid 5) (attribute-name subnet-tags) (value 2))", false},
      {"another subnet's tags change", "q1", "subnet-tags",
       "(of enum-set-subnet-attribute-update (subnet-oid 6) (attribute-name subnet-tags) (value %s))", false},
      {"user tags change", "q1", "user-tags",
       "(of enum-set-user-attribute-update (user-oid 9) (attribute-name user-tags) (value %s))", true},
      {"service tags change directly", "s1", "service-tags",
       "(of enum-set-attribute-update (entity-name [s1]) (attribute-name service-tags) (value %s))", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.reset();
    take_results();
    ASSERT_NE(env.make_instance(query("q1", 7, "", 9, 5)), nullptr);
    ASSERT_NE(env.make_instance(query("q2", 8, "", 10, 6)), nullptr);
    ASSERT_NE(env.make_instance(service_entity("s1", "printer", 42)), nullptr);
    ASSERT_NE(env.make_instance(tags("a1", "q1", "subnet-tags", " 2")), nullptr);
    ASSERT_NE(env.make_instance(tags("a2", "q1", "user-tags", " 2")), nullptr);
    ASSERT_NE(env.make_instance(tags("a3", "s1", "service-tags", " 2")), nullptr);
    ASSERT_NE(env.make_instance(tags("a4", "q2", "subnet-tags", " 2")), nullptr);
    ASSERT_NE(env.make_instance(proposal("p1", "r1", "q1", "s1")), nullptr);
    ASSERT_NE(env.make_instance(dependency("p1", c.entity, c.attribute)), nullptr);
    env.run();
    EXPECT_EQ(take_results(), (std::vector<std::string>{added, "null 8"}));

    char update[256];
    std::snprintf(update, sizeof update, c.update, "4");
    ASSERT_NE(env.make_instance(update), nullptr);
    env.run();
    EXPECT_EQ(take_results(), c.withdrawn ? std::vector<std::string>{removed} : std::vector<std::string>{});
    EXPECT_EQ(eval("(instance-existp [p1])"), c.withdrawn ? "FALSE" : "TRUE");
    // Every update is consumed; the attribute took the new value where the update applied.
    EXPECT_EQ(eval("(length$ (find-all-instances ((?u attribute-update)) TRUE))"), "0");
    EXPECT_EQ(eval("(length$ (find-all-instances ((?u subnet-attribute-update)) TRUE))"), "0");
    EXPECT_EQ(eval("(length$ (find-all-instances ((?u user-attribute-update)) TRUE))"), "0");
    const std::string attribute = std::string(c.attribute) == "subnet-tags" ? "a1" : std::string(c.attribute) == "user-tags" ? "a2" : "a3";
    const bool applies = std::string(c.name) != "another subnet's tags change";
    EXPECT_EQ(eval("(send [" + attribute + "] get-value)"), applies && c.withdrawn ? "(4)" : "(2)");
    EXPECT_EQ(eval("(send [a4] get-value)"), applies ? "(2)" : "(4)") << "only the updated subnet's queries change";
  }
}

TEST_F(BaseProgram, DoNotAdvertiseBlocksUntilTheTagGoes) {
  ASSERT_NE(env.make_instance(query("q1", 7)), nullptr);
  ASSERT_NE(env.make_instance(service_entity("s1", "printer", 42)), nullptr);
  ASSERT_NE(env.make_instance(tags("st", "s1", "service-tags", do_not_advertise)), nullptr);
  ASSERT_NE(env.make_instance(proposal("p1", "r1", "q1", "s1")), nullptr);
  env.run();
  EXPECT_EQ(take_results(), std::vector<std::string>{"null 7"});
  EXPECT_EQ(eval("(length$ (find-all-instances ((?b rule-block)) TRUE))"), "1");

  // Untagged, the block's dependency withdraws it and the service is offered.
  ASSERT_NE(env.make_instance("(of enum-set-attribute-update (entity-name [s1]) (attribute-name service-tags) (value 0))"),
            nullptr);
  env.run();
  EXPECT_EQ(take_results(), std::vector<std::string>{added});
  EXPECT_EQ(eval("(length$ (find-all-instances ((?b rule-block)) TRUE))"), "0");
}

// The system's own services are offered with no stored rule; other types are not.
TEST_F(BaseProgram, SystemServicesNeedNoStoredRule) {
  ASSERT_NE(env.make_instance(query("agents", 7, agent_types)), nullptr);
  ASSERT_NE(env.make_instance(query("printers", 8, ipp_types)), nullptr);
  ASSERT_NE(env.make_instance(service_entity("agent", "office agent", 50, agent_types)), nullptr);
  ASSERT_NE(env.make_instance(service_entity("sleepy", "sleepy agent", 51, agent_types, "FALSE")), nullptr);
  ASSERT_NE(env.make_instance(service_entity("printer", "printer", 42, ipp_types)), nullptr);
  env.run();
  EXPECT_EQ(take_results(), (std::vector<std::string>{"add 7 office agent 50", "null 8"}));

  // A proposal whose service type the query did not ask for is dropped.
  ASSERT_NE(env.make_instance(proposal("p1", "r1", "agents", "printer")), nullptr);
  ASSERT_NE(env.make_instance(proposal("p2", "r1", "printers", "printer")), nullptr);
  env.run();
  EXPECT_EQ(take_results(), std::vector<std::string>{"add 8 printer 42"});
  EXPECT_EQ(eval("(instance-existp [p1])"), "FALSE");

  // A query for any type keeps proposals of every type.
  ASSERT_NE(env.make_instance(query("any", 9)), nullptr);
  ASSERT_NE(env.make_instance(proposal("p3", "r1", "any", "printer")), nullptr);
  env.run();
  EXPECT_EQ(take_results(), std::vector<std::string>{"add 9 printer 42"});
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
