// Rule bodies (condition trees): their JSON forms, their defrules (read by our environment and by
// CLIPS's own shell), name encoding, the condition definitions behind the leaves and the
// condition templates.
#include "librule/stored_rule.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "clips_shell.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/class_setup.h"
#include "libolvane/service.h"
#include "libolvane/vocabulary.h"
#include "librule/base_program.h"
#include "librule/clips_text.h"
#include "librule/condition_definition.h"
#include "librule/types.h"
#include "log_capture.h"
#include "loop_support.h"

namespace {

using olvane::service;
using rule::compound_condition_spec;
using rule::condition_spec;
using rule::predicate_ptr;
using rule::rule_spec;

// Takes plain numbers, so a test can also build a leaf whose subject or operator does not fit,
// such as subject 3 or operator 6 on a tag. In the tables below operator 4 is equal_to and 6 is
// matches. The subjects are 0 service type, 1 service name, 4 location, 6 service tags, 7 query
// tags, 10 guest and 11 service group.
predicate_ptr leaf(std::uint16_t subject, std::uint16_t op, std::string value) {
  return std::make_shared<condition_spec>(subject, op, std::move(value));
}
// Despite the name, a logical of 1 joins the operands with or; the default 0 joins them with and.
// An empty list gives a group without operands, which may itself stand inside another tree.
predicate_ptr all(std::vector<predicate_ptr> operands, std::uint16_t logical = 0) {
  return std::make_shared<compound_condition_spec>(logical, std::move(operands));
}
// A type or group leaf directly under the root gives a rule its set of service types. Without one
// generate refuses the rule, so most trees here start with this leaf.
predicate_ptr type_is(const char* type) { return leaf(rule::subject::service_type, rule::op::equal_to, type); }

// The tests run against an in-memory database, because a type name can be turned into bits only
// when its service is stored: a rule on a type that is not stored is refused.
class RuleSpec : public ::testing::Test {
protected:
  // The order matters: the classes are set up in the open database, the types are stored through
  // them, and the id vocabulary takes the oid that the insert gave.
  void SetUp() override {
    auto& db = kavrone::database::manager::instance();
    ASSERT_TRUE(db.open(":memory:"));
    ASSERT_EQ(olvane::setup_database({{"olvane::service", &service::initialize_class}}), kavrone::error_t::ok);
    // These passes run what is ready on the loop and return without waiting, so work that the
    // setup may have queued goes ahead of the first insert.
    for (int i = 0; i < 4; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
    ipp_oid = store("_ipp._tcp.");
    // The name _nothing._tcp. must stay out of this list, since one case below depends on its
    // being unknown.
    for (const char* type : {"_airplay._tcp.", "_raop._tcp.", "_googlecast._tcp."}) store(type);
    auto& ids = olvane::id_vocabulary::instance();
    olvane::bit_vector set = ids.make_set();
    // The vocabulary gives the oid an index, and that index is the bit that stands for the type in
    // a set. The defrule text must hold the words of this set and not the oid.
    set.set(ids.add(ipp_oid).index);
    ipp_words = rule::bitset_text(set);
    // Cleared last, so that the tests see only the lines they cause themselves.
    log.clear();
  }
  // The manager is a single instance shared by the tests, and a :memory: database loses its
  // content when it is closed, so the next SetUp starts with no services.
  void TearDown() override { kavrone::database::manager::instance().close(); }

  // Stores a service type, which is itself a service whose type is the meta type, and returns the
  // oid it has after the insert.
  static std::uint64_t store(const std::string& name) {
    service s(name, service::meta_service_type(), 0);
    s.created_logical = s.modified_logical = 1;
    // An EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    EXPECT_EQ(s.insert(), kavrone::error_t::ok) << name;
    return s.oid;
  }
  // Returns the defrule, or an empty string when generate refuses. The stream starts with text in
  // it so that each refusal also proves that generate empties the stream and leaves no
  // half-written rule or earlier output behind.
  static std::string generate(const rule_spec& made, const std::string& name = "") {
    std::ostringstream out;
    out << "left over";
    if (!made.generate(out, name)) { EXPECT_EQ(out.str(), ""); }
    return out.str();
  }

  kavrone::test::log_capture log;
  std::uint64_t ipp_oid = 0;
  // The words begin with a space, as bitset_text writes them, so "( create$ " followed by this has
  // two spaces in the expected texts.
  std::string ipp_words;
};

TEST_F(RuleSpec, BodiesRoundTripThroughTheirJsonForm) {
  // The three operands cover a plain leaf, a nested or group whose pattern holds a backslash and
  // quotes that JSON must escape, and a group with no operands.
  const rule_spec made("Lab", all({type_is("_ipp._tcp."),
                                   all({leaf(rule::subject::service_tags, rule::op::equal_to, "lab"),
                                        leaf(rule::subject::service_name, rule::op::matches, "\\d+ \"x\"")},
                                       1),
                                   all({})}),
                       rule::action::block, true);
  kavrone::any body;
  made.to_any(body);
  // The name is given here because it is taken from the stored rule and not from the body, as the
  // second half of the test shows with a body that has no name.
  olvane::rule stored("Lab");
  // Going through text, and not handing the value over directly, also tests that escaping and
  // number types survive.
  stored.attributes = kavrone::json::inflate(kavrone::json::deflate(body));
  const rule_spec back(stored);
  EXPECT_EQ(back, made);
  EXPECT_TRUE(back.condition->equals(*made.condition));
  // The empty group still comes back equal, so a missing member must be read as an empty list.
  EXPECT_EQ(body["condition"]["operands"][2].is_member("operands"), false) << "no member for an empty list";

  // Unknown classes are dropped in place, wrong types read as 0, false and "".
  olvane::rule odd("Odd");
  // Of the five operands two remain: "nonsense", the number 7 and the object without a class are
  // dropped. The last leaf is kept although its subject is a string, its operator is 4.5 and its
  // value is missing, so it reads as leaf(0, 0, ""). The logical operator "1" is a string and
  // reads as 0, which is and. The root needs no class to be read as a group.
  odd.attributes = kavrone::json::inflate(
      R"({"condition":{"logical_operator":"1","operands":[{"class":"condition_spec","subject":0,"operator":4,
          "parameter_value":"_ipp._tcp."},{"class":"nonsense"},7,{"subject":1},{"class":"condition_spec",
          "subject":"6","operator":4.5}]},"action":"1","enabled":1})");
  const rule_spec read(odd);
  EXPECT_EQ(read, rule_spec("Odd", all({type_is("_ipp._tcp."), leaf(0, 0, "")}), 0, false));
  // Here the action differs too, 0 against 1, so the answer is false although enabled differs as
  // well. In the next line enabled is the only difference.
  EXPECT_FALSE(read.only_enabled_differs(rule_spec("Odd", read.condition, 1, true)));
  EXPECT_TRUE(read.only_enabled_differs(rule_spec("Odd", read.condition, 0, true)));
}

// Compares parts of the generated text, spaces and line breaks included, so a change in the layout
// of the writer shows up here even where CLIPS would read the rule the same way.
TEST_F(RuleSpec, DefrulesFollowTheirCondition) {
  // The expected texts are put together before the first generate call of this test, so they match
  // only if a tag keeps its bits once it has been added.
  const auto tag_words = [](const char* tag) {
    return rule::bitset_text(olvane::tag_vocabulary::instance().add(tag).bits);
  };
  // The one case compared as a whole rule. The logical element encloses the patterns, so CLIPS
  // withdraws what the rule made as soon as one of them stops matching. The closing test is needed
  // because both sides may overlap the rule's types without overlapping each other: with a rule on
  // two types, a query for the first and a service of the second would pass both patterns.
  const std::string type_only =
      "\n( defrule Printers_1_0 \" created: modified: \" \n\t( declare (salience 40 ) ) "
      "\n\t( logical \n\t( object (is-a rule-switch) ( name [Printers_1_0] ) ( active TRUE )  ) "
      "\n\t( object (is-a query-entity)  (service-type-set $?qry-srv-type-set&:( or ( bitset-empty $?qry-srv-type-set ) "
      "( bitset-non-empty-intersection $?qry-srv-type-set ( create$ " + ipp_words + " ) ) ) )  (name ?qry-inst-name)  ) "
      "\n\t( object (is-a service-entity) \n\t\t( status-ok TRUE )  (service-type-set $?srv-type-set&:( "
      "bitset-non-empty-intersection $?srv-type-set ( create$ " + ipp_words +
      " ) ))  (name ?srv-inst-name)  (service-name ?srv-name)  (service-oid ?srv-oid)  ) "
      "\n\t\t( test ( bitset-non-empty-intersection $?srv-type-set $?qry-srv-type-set ) )  ) "
      "\n=> \n\t(make-proposal [Printers_1_0] ?qry-inst-name ?srv-inst-name ?srv-oid ?srv-name) \n) ";
  // Binds the query's user tags. Two leaves on query tags both need this variable, and the case
  // that counts it expects a single pattern for both.
  const std::string tag_pattern =
      " (object (is-a enum-set-attribute) (entity-name ?qry-inst-name) (attribute-name user-tags) (value $?qry-user-tags)) ";
  // What a proposal rests on is its logical support: no instance records it beside the proposal.
  const std::string logical = "\n\t( logical ";
  const std::string dependency = "attribute-dependency";
  // A block rule matches on existing proposals, so it makes blocks only for pairs that some rule
  // has proposed. Its salience of 60 lets it fire ahead of waiting proposal rules at 40, as CLIPS
  // takes the higher salience first. Its test for an existing rule-block stands after the logical
  // element has closed: inside it, the new block would end the support it rests on and be
  // withdrawn at once.
  const std::string proposal =
      "\n\t( object (is-a proposed-advertisement) (query-id ?qry-inst-name) (service-id ?srv-inst-name) ) ";
  // An empty holds list marks a rule that must be refused, so a case that expects text has to name
  // at least one part of it.
  const struct {
    const char* name;
    rule_spec made;
    std::vector<std::string> holds;      // each at least once
    std::vector<std::string> lacks;
    // For these the number of occurrences must be exact, where holds is content with one or more.
    std::vector<std::pair<std::string, int>> counts = {};
  } cases[] = {
      {"type only: switch, entities, type test, no connective",
       rule_spec("Printers", all({type_is("_ipp._tcp.")}), 0, true), {type_only}, {"\n\t( and", "\n\t( or"}},
      {"or over type and name: the name test alone",
       rule_spec("r", all({type_is("_ipp._tcp."), leaf(1, 6, "Lab.*")}, 1), 0, true),
       {"\n\t\t( test ( match-regex ?srv-name \"Lab.*\" ) )  ) \n=> "}, {"\n\t( or", "\n\t( and"}},
      {"and over two tags: the services first, each test right after what it reads",
       rule_spec("r", all({type_is("_ipp._tcp."), leaf(6, 4, "lab"), leaf(7, 4, "staff")}), 0, true),
       {"(attribute-name service-tags) (value $?srv-tags)) \n\t\t( test ( bitset-non-empty-intersection  "
        "$?srv-tags ( create$ " + tag_words("lab") + " ) ) )\n\t( object (is-a query-entity) ",
        "(attribute-name subnet-tags) (value $?qry-subnet-tags)) \n\t\t( test ( bitset-non-empty-intersection  "
        "( bitset-union $?qry-user-tags $?qry-subnet-tags ) ( create$ " + tag_words("staff") +
            " ) ) )\n\t\t( test ( bitset-non-empty-intersection $?srv-type-set $?qry-srv-type-set ) )  ) \n=> "},
       {"\n\t( and"}},
      {"tests of the service alone: the services it can offer first, each query joined with those",
       rule_spec("r", all({type_is("_ipp._tcp."), leaf(6, 4, "lab")}), 0, true),
       {"\n\t( object (is-a rule-switch) ( name [r] ) ( active TRUE )  ) \n\t( object (is-a service-entity) ",
        "(value $?srv-tags)) \n\t\t( test ( bitset-non-empty-intersection  $?srv-tags ( create$ " +
            tag_words("lab") + " ) ) )\n\t( object (is-a query-entity) ",
        "(name ?qry-inst-name)  ) \n\t\t( test ( bitset-non-empty-intersection $?srv-type-set $?qry-srv-type-set ) )  ) "
        "\n=> "},
       {}},
      {"or over two tags: written last, as it stands",
       rule_spec("r", all({type_is("_ipp._tcp."), all({leaf(6, 4, "lab"), leaf(7, 4, "staff")}, 1)}), 0, true),
       {"(value $?srv-tags)) \n\t( or \n\t\t( test ( bitset-non-empty-intersection  $?srv-tags ( create$ " +
        tag_words("lab") + " ) ) )\n\t\t( test ( bitset-non-empty-intersection  ( bitset-union $?qry-user-tags "
        "$?qry-subnet-tags ) ( create$ " + tag_words("staff") + " ) ) ) )  ) \n=> "},
       {}},
      {"block: salience 60, the proposals first, one rule-block a pair",
       rule_spec("r", all({type_is("_ipp._tcp.")}), rule::action::block, true),
       {"( declare (salience 60 ) ) ", "\n=> \n\t(make-block [r] ?qry-inst-name ?srv-inst-name) ",
        "( active TRUE )  ) " + proposal + "\n\t( object (is-a query-entity) ",
        " ) \n\t( not ( object (is-a rule-block) (rule-id [r]) (query-id ?qry-inst-name) (service-id ?srv-inst-name) "
        ") ) \n=> "},
       {"salience 40"}},
      {"block with a query test: the query's side, then its proposals",
       rule_spec("r", all({type_is("_ipp._tcp."), leaf(7, 4, "staff")}), rule::action::block, true),
       {"( create$ " + tag_words("staff") + " ) ) )" + proposal + "\n\t( object (is-a service-entity) "}, {}},
      {"block with a service test only: the service's side, then its proposals",
       rule_spec("r", all({type_is("_ipp._tcp."), leaf(6, 4, "lab")}), rule::action::block, true),
       {"( create$ " + tag_words("lab") + " ) ) )" + proposal + "\n\t( object (is-a query-entity) "}, {}},
      {"advertise: salience 40 and a proposal with oid and name",
       rule_spec("r", all({type_is("_ipp._tcp.")}), rule::action::advertise, false),
       {"( declare (salience 40 ) ) ", "(make-proposal [r] ?qry-inst-name ?srv-inst-name ?srv-oid ?srv-name) "},
       {"rule-block", "(is-a proposed-advertisement)"}},
      {"a template two leaves share is written once",
       rule_spec("r", all({type_is("_ipp._tcp."), leaf(7, 4, "a"), leaf(7, 4, "b")}), 0, true),
       {tag_pattern},
       {},
       {{tag_pattern, 1}, {logical, 1}, {dependency, 0}}},
      {"a group instead of a type", rule_spec("r", all({leaf(11, 4, "Media Sharing")}), 0, true),
       {"( create$ " + rule::bitset_text(rule::service_group::media_sharing_types().bits()) + " )"}, {}},
      {"no type or group: nothing", rule_spec("r", all({leaf(6, 4, "lab")}), 0, true), {}, {"defrule"}},
      {"a nested type does not count", rule_spec("r", all({all({type_is("_ipp._tcp.")})}), 0, true), {}, {"defrule"}},
      {"an unknown type", rule_spec("r", all({type_is("_nothing._tcp.")}), 0, true), {}, {"defrule"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first case passes a defrule name. The others pass an empty one and expect the
    // rule's own name, as in [r].
    const std::string name = std::string(c.name).starts_with("type only") ? "Printers_1_0" : "";
    const std::string text = generate(c.made, name);
    for (const auto& part : c.holds) EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text;
    for (const auto& part : c.lacks) EXPECT_EQ(text.find(part), std::string::npos) << part << "\nin\n" << text;
    for (const auto& [part, n] : c.counts) {
      int found = 0;
      // Moving on by one character and not by the length of the part counts overlapping
      // occurrences too.
      for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
      EXPECT_EQ(found, n) << part;
    }
    // Catches both a refused rule that should have been written and a written one that should have
    // been refused.
    EXPECT_EQ(text.empty(), c.holds.empty());
    if (text.empty()) { EXPECT_TRUE(log.contains("service type set could not be determined")); }
  }
}

// Leaves are written on their own here, without a tree or a type, so each text is exactly what
// that leaf adds to a rule.
TEST_F(RuleSpec, LeavesWriteTheirTestOrRefuseTheRule) {
  // An empty text is not a refusal. Type and group leaves are accepted and write nothing, since
  // their words go into the entity patterns instead. The name pattern shows the escaping: \d+ "x"
  // as typed becomes \\d+ \"x\" inside the CLIPS string. For the guest subject only the exact word
  // guest tests for TRUE; another spelling tests for FALSE.
  const struct {
    const char* name;
    std::uint16_t subject, op;
    const char* value;
    const char* text;  // null: refused with an ERROR line
  } cases[] = {
      {"type writes nothing", 0, 4, "_ipp._tcp.", ""},
      {"group writes nothing", 11, 4, "Media Sharing", ""},
      {"name pattern as typed, a string literal", 1, 6, "\\d+ \"x\"",
       "\n\t\t( test ( match-regex ?srv-name \"\\\\d+ \\\"x\\\"\" ) ) "},
      {"a placeholder in the value stays", 1, 6, "${var0}", "\n\t\t( test ( match-regex ?srv-name \"${var0}\" ) ) "},
      {"location: 300 metres whatever the value", 4, 4, "far away",
       "\n\t\t( test ( <= (geodist ( expand$ $?qry-loc ) ( expand$ $?srv-loc ) ) 300 ) ) "},
      {"guest", 10, 4, "guest", "\n\t\t( test ( eq ( eq ?qry-user-oid 0 ) TRUE ) )"},
      {"Guest is not guest", 10, 4, "Guest", "\n\t\t( test ( eq ( eq ?qry-user-oid 0 ) FALSE ) )"},
      {"unknown subject: the invalid subject's empty test", 3, 4, "x", "\n\t\t"},
      {"an operator the subject lacks", 6, 6, "lab", nullptr},
      {"matches on a type", 0, 6, "_ipp._tcp.", nullptr},
      {"a name CLIPS cannot carry", 1, 6, "a\bb", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is judged by its own log lines, so those of the row before must go.
    log.clear();
    std::ostringstream out;
    const bool ok = condition_spec(c.subject, c.op, c.value).generate(out);
    EXPECT_EQ(ok, c.text != nullptr);
    if (c.text != nullptr) { EXPECT_EQ(out.str(), c.text); }
    // Subject 3 is the one row that is accepted and still logs an error, which is why it is taken
    // out of the rule that text and errors exclude each other.
    EXPECT_EQ(log.errors().empty(), c.text != nullptr && c.subject != 3);
  }
  // A refused leaf anywhere in the tree refuses the rule, even where it writes no text.
  EXPECT_EQ(generate(rule_spec("r", all({type_is("_ipp._tcp."), all({leaf(6, 6, "lab")})}), 0, true)), "");
  EXPECT_EQ(generate(rule_spec("r", all({leaf(0, 6, "_ipp._tcp.")}), 0, true)), "");
}

// Parsing is the place where the spelling of a value is checked. "Guest" is refused here, while a
// leaf built directly with it is written without complaint in the test above.
TEST_F(RuleSpec, ParseChecksOperatorAndValue) {
  // The definition is chosen by the subject and then checks the operator and the value of the
  // element. The rule name and the path {0, 2} are there for messages, which print them as
  // "Lab:0.2".
  const auto parse = [](std::uint16_t subject, const char* element) {
    return rule::condition_definition::definition_of(subject).parse({"Lab", {0, 2}},
                                                                     kavrone::json::inflate(element));
  };
  // The error is searched for as part of a log line, so a row may give just the words that tell
  // its refusal from the others.
  const struct {
    const char* name;
    std::uint16_t subject;
    const char* element;
    const char* error;  // null: accepted
  } cases[] = {
      {"a type, letter case ignored", 0, R"({"operator":"equal_to","value":"_IPP._TCP."})", nullptr},
      {"a pattern is no type", 0, R"({"operator":"equal_to","value":"%"})", "parameter value % validation failure"},
      {"matches on a type", 0, R"({"operator":"matches","value":"_ipp._tcp."})",
       "syntax error rule Lab:0.2 -- operator matches not valid for subject kServiceType "},
      {"no operator", 6, R"({"value":"lab"})", "no operator element in condition"},
      {"no value", 6, R"({"operator":"equal_to"})", "no value element in condition"},
      {"unknown operator", 6, R"({"operator":"resembles","value":"x"})", "unknown operator resembles in condition"},
      {"tag starting with $", 6, R"({"operator":"equal_to","value":"$x"})", "validation failure"},
      {"empty tag", 7, R"({"operator":"equal_to","value":""})", "validation failure"},
      {"a regular expression", 1, R"({"operator":"matches","value":"a.c"})", nullptr},
      {"an unbalanced one", 1, R"({"operator":"matches","value":"("})", "validation failure"},
      {"guest", 10, R"({"operator":"equal_to","value":"not guest"})", nullptr},
      {"Guest", 10, R"({"operator":"equal_to","value":"Guest"})", "validation failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const auto made = parse(c.subject, c.element);
    // A refusal is a null pointer, so each row with an error must give null and each row without
    // one a leaf.
    EXPECT_EQ(made == nullptr, c.error != nullptr);
    if (c.error != nullptr) { EXPECT_TRUE(log.contains(c.error)) << c.error; }
    if (made != nullptr) { EXPECT_EQ(made->subject, c.subject); }
  }
}

// The encoding works on bytes, so the two UTF-8 bytes of an accented letter give two escapes. The
// percent sign is encoded as well, as %25, so a name that already contains %20 stays distinct from
// one with a space. In ":::a:b:" the run of three colons is encoded and the two single ones are
// kept.
TEST(RuleName, EncodesWhatCLIPSCannotRead) {
  const std::pair<std::string, std::string> cases[] = {
      {"Printers & Scanners", "Printers%20%26%20Scanners"},
      {"lab-1/b", "lab-1/b"},
      {"", ""},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"!#$*+,-./09:=AZ[]_az{}", "!#$*+,-./09:=AZ[]_az{}"},
      {"\"%&'();<>?@\\^`|~\x7F\t", "%22%25%26%27%28%29%3B%3C%3E%3F%40%5C%5E%60%7C%7E%7F%09"},
      // CLIPS reads "::" as a module reference: colons in a run are encoded, a lone one kept.
      {"Floor::2", "Floor%3A%3A2"},
      {":::a:b:", "%3A%3A%3Aa:b:"},
      {"::", "%3A%3A"},
  };
  for (const auto& [name, encoded] : cases) EXPECT_EQ(rule_spec::encode_name(name), encoded) << name;
}

// The placeholder is passed without its dollar sign, yet the sign is replaced along with it: each
// place ends up with one dollar sign, the one from the value. The value contains the placeholder
// again, so a search that started over inside it would not come to an end.
TEST(Substitution, SearchesOnAfterEachValue) {
  EXPECT_EQ(rule::substitute("a ${v} b ${v}", "{v}", "${v}!"), "a ${v}! b ${v}!");
  EXPECT_EQ(rule::substitute("none", "{v}", "x"), "none");
}

TEST(ConditionTemplates, SevenAsTheEditorReadsThem) {
  // The list is compared by position, so the order of the templates is part of the check. The
  // input_mode goes with the member beside it: 0 with a validation script, 1 with static_choices
  // and 2 with dynamic_choice_tag.
  const char* expected[] = {
      R"({"subject":0,"subject_label":"service_type","operators":[4],"parameter":{"input_mode":2,"dynamic_choice_tag":"meta_services"}})",
      R"({"subject":11,"subject_label":"service_group","operators":[4],"parameter":{"input_mode":1,"static_choices":["Media Sharing"]}})",
      R"({"subject":7,"subject_label":"query_tags","operators":[4],"parameter":{"input_mode":2,"dynamic_choice_tag":"tags"}})",
      R"({"subject":4,"subject_label":"query_location","operators":[4],"parameter":{"input_mode":1,"static_choices":["near service"]}})",
      R"({"subject":1,"subject_label":"service_name","operators":[6],"parameter":{"input_mode":0,"validation":"function validateRegExp( regx ) { try { var regex = new RegExp( regx ); } catch (e) { return e.message; } return 0; } "}})",
      R"({"subject":6,"subject_label":"service_tags","operators":[4],"parameter":{"input_mode":2,"dynamic_choice_tag":"tags"}})",
      R"({"subject":10,"subject_label":"query_user_guest","operators":[4],"parameter":{"input_mode":1,"static_choices":["guest","not guest"]}})",
  };
  const auto& templates = rule::condition_definition::templates();
  ASSERT_EQ(templates.size(), std::size(expected));
  // Both calls must return the same object, so the list is not built anew for each caller.
  EXPECT_EQ(&templates, &rule::condition_definition::templates());
  for (std::size_t i = 0; i < templates.size(); ++i) {
    kavrone::any form;
    templates[i].to_any(form);
    // Both sides are compared as values, so the spacing of the JSON text does not matter.
    EXPECT_EQ(form, kavrone::json::inflate(expected[i])) << kavrone::json::deflate(form);
  }
  kavrone::any empty;
  // An empty list of choices is left out of the form, as an empty operand list is left out of a
  // rule body.
  rule::parameter_definition(std::vector<std::string>{}).to_any(empty);
  EXPECT_EQ(kavrone::json::deflate(empty), R"({"input_mode":1})");
}

// CLIPS's own shell reads the base program with a defrule of every subject, and their
// switches, without an error.
TEST_F(RuleSpec, DefrulesOfEverySubjectLoadInTheClipsShell) {
  // Together with the group rule below this puts each subject that has a template into a defrule,
  // and it adds a nested or and a pattern with a backslash and quotes. The space in the name makes
  // the shell read an encoded name too.
  const rule_spec every("Every subject", all({type_is("_ipp._tcp."), leaf(1, 6, "\\d+ \"x\""), leaf(4, 4, "near service"),
                                              leaf(6, 4, "lab"), leaf(7, 4, "staff"), leaf(10, 4, "guest"),
                                              all({leaf(6, 4, "a"), leaf(10, 4, "not guest")}, 1)}),
                        rule::action::advertise, true);
  const rule_spec group("Media", all({leaf(11, 4, "Media Sharing")}), rule::action::block, true);
  // The base program goes first because the defrules and the switches use its classes, which CLIPS
  // must know when it reads them.
  std::vector<std::string> texts = rule::base_constructs();
  for (const auto* made : {&every, &group}) {
    // The defrule looks for a switch of its own name, so the same suffix has to be used here and
    // in the instance made below.
    const std::string text = generate(*made, made->clips_name + "_1_0");
    ASSERT_FALSE(text.empty());
    texts.push_back(text);
    texts.push_back("(make-instance [" + made->clips_name + "_1_0] of rule-switch (active TRUE))");
  }
  // Two of the nine rules are those made above. The count shows that the shell read as far as the
  // last line and kept the rules, which the absence of error messages alone would not prove.
  texts.push_back("(printout t \"rules: \" (length$ (get-defrule-list)) crlf)");
  const std::string output = rule::test::run_clips_shell(texts, "rule_spec.clp");
  EXPECT_FALSE(rule::test::clips_shell_reported_error(output)) << output;
  EXPECT_NE(output.find("rules: 9"), std::string::npos) << output;
}

}  // namespace
