// Working memory following the object database: services, their status and tags, user and
// subnet tags, stored rules and the meta services' names, as the answers of a query show them.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "libolvane/tag.h"
#include "libolvane/user.h"

namespace {

using olvane::service;
using rule::rule_engine;
using rule::test::kerr;

// Written into the query-tag slot of the query made in start(). The recording callbacks there
// ignore their numeric arguments, so no expected answer depends on this value.
constexpr int printer_query_tag = 7;

// One event of a scenario, the answers the query gets from it and, where it matters, the
// line it logs at ERROR.
struct step {
  // Printed with a failed expectation, to tell which step of the scenario went wrong.
  const char* what;
  std::function<void()> act;
  // Must be listed in sorted order, because answers() sorts what it recorded before play()
  // compares: "add Hall 2" stands before "remove Hall".
  std::vector<std::string> answers;
  // Left empty, the step names no line, and play() then checks for errors only when `clean` is
  // set.
  std::string logged = {};
};

// Drives the rule engine through database events and records what one query answers. A test calls
// start() once, then saves or removes objects; `results` gathers the answers until answers() takes
// them.
class WorkingMemory : public rule::test::engine_fixture {
protected:
  // An initialised agent's engine with the stored rules `rules` (name, body), a query for
  // printers of user 5 on subnet 9, and the query's answers recorded.
  rule_engine& start(const std::vector<std::pair<std::string, kavrone::any>>& rules) {
    open(olvane::role::agent);
    // The rules are saved before the engine is initialised, so they reach it as stored rules and
    // not as later events.
    for (const auto& [name, body] : rules) {
      olvane::rule r(name);
      r.attributes = body;
      r.oid = next_oid++;
      save(r, 0);
    }
    auto& engine = rule_engine::instance();
    engine.initialize();
    // The first two callbacks turn an answer into text such as "add Lab" or "remove Lab", the form
    // each step lists. The third is ignored.
    engine.env.set_query_results({
        [this](std::uint64_t, const std::string& name, std::uint64_t) { results.push_back("add " + name); },
        [this](std::uint64_t, const std::string& name, std::uint64_t) { results.push_back("remove " + name); },
        [](std::uint64_t) {},
    });
    auto& ids = olvane::id_vocabulary::instance();
    olvane::bit_vector printers = ids.make_set();
    // The set holds the vocabulary's index for the meta service, not its id, so the same
    // vocabulary has to be used wherever such a set is written.
    printers.set(ids.add(metas.at("_ipp._tcp.")).index);
    const auto none = rule::bitset_text(olvane::tag_vocabulary::instance().make_set());
    // User 5 and subnet 9 are plain numbers here; no such objects need to exist yet. A test that
    // wants to reach this query saves a user or subnet with that same oid.
    EXPECT_NE(engine.env.make_instance("([q1] of query-entity (query-tag " + std::to_string(printer_query_tag) +
                                       ") (service-type-set" + rule::bitset_text(printers) +
                                       ") (user-oid 5) (subnet-oid 9))"),
              nullptr);
    // The attributes name q1 as their owner, so they follow the making of the instance. Both tag
    // sets start out empty.
    EXPECT_TRUE(engine.create_attribute(true, "q1", "enum-set-attribute", "user-tags", none));
    EXPECT_TRUE(engine.create_attribute(true, "q1", "enum-set-attribute", "subnet-tags", none));
    EXPECT_TRUE(engine.create_attribute(true, "q1", "location-attribute", "location",
                                        rule_engine::location_string(kavrone::location())));
    // What the set-up itself produced is thrown away, so the first answers a test sees come from
    // its own events.
    engine.run_and_dispatch(false);
    results.clear();
    return engine;
  }

  // Each step in turn; with `clean`, a step that names no line may log no error at all.
  void play(const std::vector<step>& steps, bool clean) {
    for (const auto& s : steps) {
      // Cleared before the action, so a line found afterwards was logged by this step and not by
      // an earlier one.
      log->clear();
      s.act();
      // answers() settles pending work first, so the log checks below also see what that work
      // logged.
      EXPECT_EQ(answers(), s.answers) << s.what;
      if (!s.logged.empty()) {
        // Only the presence of the named line is checked; further errors in the same step do not
        // fail it, even with `clean`.
        EXPECT_TRUE(log->contains(s.logged)) << s.what;
      } else if (clean) {
        EXPECT_TRUE(log->errors().empty()) << s.what << ": " << (log->errors().empty() ? "" : log->errors().front());
      }
    }
  }

  // The answers since the last call, sorted.
  std::vector<std::string> answers() {
    settle();
    // Sorting makes the order of answers within one step irrelevant, while a missing, extra or
    // repeated answer still fails the comparison.
    std::sort(results.begin(), results.end());
    return std::exchange(results, {});
  }

  // Each call takes a fresh oid, so two printers of the same name would still be two objects.
  // Status 0 makes an active service, -1 an inactive one.
  service printer(const std::string& name, std::int32_t status = 0) {
    service s(next_oid++, name, dns::dname("_ipp._tcp."), 631);
    s.status = status;
    return s;
  }
  static olvane::bit_vector tagged(const std::string& tag) {
    olvane::bit_vector set = olvane::tag_vocabulary::instance().make_set();
    // The tag is added to the vocabulary first, since the set is addressed by the index the
    // vocabulary gives it.
    set.set(olvane::tag_vocabulary::instance().add(tag).index);
    return set;
  }

  // Starts above the fixed oids 5 and 9 of the user and subnet, and stays clear of 900 to 903,
  // which the rules scenario assigns by hand.
  std::uint64_t next_oid = 100;
  std::vector<std::string> results;
};

// With the remaining arguments left at their defaults the rule is enabled and lets printers
// through; the rules scenario passes them to get a blocking or a disabled one.
const auto printers_rule = rule::test::rule_body({{0, 4, "_ipp._tcp."}});

// One scenario of service events; each step's answers and, where it matters, its log line.
TEST_F(WorkingMemory, ServicesFollowTheirEvents) {
  start({{"Printers", printers_rule}});
  service lab = printer("Lab");
  service hall = printer("Hall", -1);
  service unknown(next_oid++, "Odd", dns::dname("_nope._tcp."), 1);
  // Pasted unescaped into make-instance text, this name would end its string early and close the
  // surrounding forms.
  const std::string awkward = "Q \"x\" ) ( \\";
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // The steps are one sequence: the lambdas change the same `lab` and `hall` by reference, and
  // each expectation builds on the state left before. Lab, for example, gets its blocking tag
  // while inactive, so turning active again gives no answer until the tag is removed.
  const std::vector<step> steps = {
      {"created active", [&] { save(lab, 0); }, {"add Lab"}},
      {"created inactive", [&] { save(hall, 0); }, {}},
      {"becomes active", [&] { hall.status = 0; save(hall); }, {"add Hall"}},
      {"goes inactive", [&] { lab.status = -1; save(lab); }, {"remove Lab"}},
      {"tagged while inactive", [&] { lab.tags = tagged(olvane::tag::do_not_advertise().value); save(lab); }, {}},
      // The tag that arrived while it was inactive still blocks it.
      {"active again, blocked", [&] { lab.status = 0; save(lab); }, {}},
      {"tag removed", [&] { lab.tags = olvane::bit_vector(); save(lab); }, {"add Lab"}},
      {"tag added while active", [&] { lab.tags = tagged(olvane::tag::do_not_advertise().value); save(lab); },
       {"remove Lab"}},
      {"tag removed again", [&] { lab.tags = olvane::bit_vector(); save(lab); }, {"add Lab"}},
      {"renamed", [&] { hall.name = "Hall 2"; save(hall); }, {"add Hall 2", "remove Hall"}},
      {"inactive", [&] { hall.status = -1; save(hall); }, {"remove Hall 2"}},
      {"renamed while inactive", [&] { hall.name = "Hall 3"; save(hall); }, {}},
      {"active with the new name", [&] { hall.status = 0; save(hall); }, {"add Hall 3"}},
      {"deleted", [&] { remove(lab); }, {"remove Lab"}},
      {"unknown type", [&] { save(unknown, 0); }, {},
       "service Odd has unknown type -- _nope._tcp. is not a valid service type name"},
      {"never in working memory, deleted", [&] { remove(unknown); }, {}},
      {"meta service deleted", [&] { remove(meta("_http._tcp.")); }, {},
       "meta-type object for service type _http._tcp. being removed"},
      {"name CLIPS must not read as code", [&] { save(printer(awkward), 0); }, {"add " + awkward}},
      {"name CLIPS cannot carry", [&] { save(printer("back\bspace"), 0); }, {}, "has a name CLIPS cannot carry"},
      {"no finite position", [&] {
         // A NaN latitude and an infinite longitude must neither keep the service out of the
         // answers nor log an error.
         service far = printer("Far");
         kavrone::location nowhere;
         nowhere.latitude = nan;
         nowhere.longitude = std::numeric_limits<double>::infinity();
         far.set_location(nowhere);
         save(far, 0);
       },
       {"add Far"}},
  };
  play(steps, true);
}

// Stored rules follow their objects; a rule that failed to load loads when it is edited.
TEST_F(WorkingMemory, RulesFollowTheirEvents) {
  start({});
  // With no rule stored yet, Lab gives no answer; it appears when the first step saves a rule that
  // matches it.
  save(printer("Lab"), 0);
  olvane::rule printers("Printers");
  printers.oid = 900;
  printers.attributes = printers_rule;
  olvane::rule broken("Broken");
  broken.oid = 901;
  // No meta service has this type name, which is what makes the rule fail to load.
  broken.attributes = rule::test::rule_body({{0, 4, "_nope._tcp."}});
  olvane::rule unloadable("Unloadable");
  unloadable.oid = 902;
  unloadable.attributes = broken.attributes;
  olvane::rule disabled("Disabled");
  disabled.oid = 903;
  disabled.attributes = rule::test::rule_body({{0, 4, "_ipp._tcp."}}, 0, false);

  // Lab is the only printer, so each answer shows whether some rule currently lets it through.
  // Deleting the rule after it was made a block answers nothing, as Lab had already been
  // withdrawn.
  const std::vector<step> steps = {
      {"created", [&] { save(printers, 0); }, {"add Lab"}},
      {"disabled", [&] { printers.attributes = disabled.attributes; save(printers); }, {"remove Lab"}},
      {"enabled", [&] { printers.attributes = printers_rule; save(printers); }, {"add Lab"}},
      {"made a block", [&] { printers.attributes = rule::test::rule_body({{0, 4, "_ipp._tcp."}}, 1); save(printers); },
       {"remove Lab"}},
      {"deleted", [&] { remove(printers); }, {}},
      {"does not load", [&] { save(broken, 0); save(unloadable, 0); }, {}, "load rule Broken failed"},
      {"deleted without state", [&] { remove(unloadable); }, {},
       "could not find state for rule Unloadable in rule state map"},
      {"edited, loads", [&] { broken.attributes = printers_rule; save(broken); }, {"add Lab"}},
      {"deleted while enabled", [&] { remove(broken); }, {"remove Lab"}},
      {"created disabled, deleted", [&] { save(disabled, 0); remove(disabled); }, {}},
  };
  // Not `clean`: steps that name no line may log errors here without failing.
  play(steps, false);
  // All four rules have been deleted by now, including the one that never loaded, so any entry
  // left would be a leftover state.
  EXPECT_TRUE(rule_engine::instance().rule_states.empty());
}

// Tag changes of users and subnets reach the queries of that user or subnet; other changes of
// them touch nothing.
TEST_F(WorkingMemory, UserAndSubnetTagsReachTheirQueries) {
  // The rule asks for the printer type and for the tag "staff". The type alone is not enough, so
  // saving Lab below answers nothing.
  start({{"Staff printers", rule::test::rule_body({{0, 4, "_ipp._tcp."}, {7, 4, "staff"}})}});
  save(printer("Lab"), 0);
  EXPECT_EQ(answers(), std::vector<std::string>{});
  // The info lines checked below belong to this marker; it is switched off again at the end so
  // that the setting does not carry over into other tests.
  kavrone::log::enable_markers("librule.update", true);

  olvane::user alice("local", "", "alice", "Alice", "guid-alice");
  // The user-oid of the query made in start(); with another oid the tags would not reach it.
  alice.oid = 5;
  save(alice, 0);
  EXPECT_TRUE(log->contains("inserting user alice", kavrone::log::info));
  alice.tags = tagged("staff");
  save(alice);
  EXPECT_EQ(answers(), std::vector<std::string>{"add Lab"});
  // Taking the tag away also prepares the subnet part: with the user untagged, the later "add Lab"
  // can only come from the subnet's tag.
  alice.tags = olvane::bit_vector();
  save(alice);
  EXPECT_EQ(answers(), std::vector<std::string>{"remove Lab"});

  olvane::subnet lan(kavrone::ip::address("10.1.2.0"));
  lan.oid = 9;
  lan.tags = olvane::bit_vector();
  save(lan, 0);
  // Drops the lines of the subnet's creation, so that the check below sees only the change of
  // location.
  log->clear();
  kavrone::location here;
  here.latitude = 48.1;
  lan.set_location(here);
  save(lan);
  EXPECT_FALSE(log->contains("make tags attribute update instance", kavrone::log::info));
  lan.tags = tagged("staff");
  save(lan);
  EXPECT_TRUE(log->contains("attribute update object created for subnet tags attribute, subnet: 10.1.2.0",
                            kavrone::log::info));
  EXPECT_EQ(answers(), std::vector<std::string>{"add Lab"});
  kavrone::log::enable_markers("librule.update", false);
}

// The meta services' names follow renames and deletions.
TEST_F(WorkingMemory, TypeNamesFollowTheirMetaServices) {
  start({});
  auto http = meta("_http._tcp.");
  EXPECT_EQ(olvane::meta_service_set::type_name(http.oid), "_http._tcp.");
  http.name = "_www._tcp.";
  save(http);
  EXPECT_EQ(olvane::meta_service_set::type_name(http.oid), "_www._tcp.");
  remove(http);
  // A deleted type gets a made-up name from its oid; oid 12 would read "invalid_12".
  EXPECT_EQ(olvane::meta_service_set::type_name(http.oid), "invalid_" + std::to_string(http.oid));
  // The removal is the only error, so neither the start nor the rename may have logged one.
  EXPECT_EQ(log->errors().size(), 1u);
  EXPECT_TRUE(log->logged("meta-type object for service type _www._tcp. being removed"));
}

// A service's instance and its tag attribute, made from values without the parser, read back
// as the same service made from make-instance text does, and the entity lists its attribute.
TEST_F(WorkingMemory, ServiceInstanceReadsAsItsText) {
  auto& engine = start({});
  service lab = printer("Lab \"A\" ) ( \\");
  lab.tags = tagged("staff");
  kavrone::location here;
  // Values that are hard to carry as text: many digits, a tiny negative number and a huge one.
  // Both instances must still read back alike.
  here.latitude = 48.123456789012345;
  here.longitude = -2.5e-7;
  here.altitude = 1e300;
  lab.set_location(here);
  save(lab, 0);
  const std::string oid = std::to_string(lab.oid);
  auto& ids = olvane::id_vocabulary::instance();
  olvane::bit_vector printers = ids.make_set();
  printers.set(ids.add(metas.at("_ipp._tcp.")).index);
  ASSERT_NE(engine.env.make_instance("([twin] of service-entity (service-type-set" + rule::bitset_text(printers) +
                                     ") (service-name " + *rule::clips_string_literal(lab.name) + ") (service-oid " +
                                     oid + ") (status-ok TRUE) (service-loc " +
                                     rule_engine::location_string(lab.location()) + "))"),
            nullptr);
  ASSERT_TRUE(engine.create_attribute(true, "twin", "enum-set-attribute", "service-tags",
                                      rule::bitset_text(olvane::tag_vocabulary::instance().make_set() | lab.tags)));
  const auto eval = [&](const std::string& e) { return engine.env.eval(e).value_or("(none)"); };
  // service-type is compared too, although the twin's text does not set it.
  for (const char* slot : {"service-type", "service-type-set", "service-name", "service-oid", "status-ok",
                           "service-loc"}) {
    EXPECT_EQ(eval("(send [" + oid + "] get-" + slot + ")"), eval(std::string("(send [twin] get-") + slot + ")")) << slot;
  }
  // Agreement with the twin is not enough here: the name itself must come back unchanged, quotes,
  // parentheses and backslash included.
  EXPECT_EQ(eval("(send [" + oid + "] get-service-name)"), lab.name);
  // Exactly one attribute is expected, so nth$ 1 below, which counts from 1, picks the tags.
  EXPECT_EQ(eval("(length$ (send [" + oid + "] get-attributes))"), "1");
  for (const char* slot : {"attribute-name", "value"}) {
    EXPECT_EQ(eval("(send (nth$ 1 (send [" + oid + "] get-attributes)) get-" + slot + ")"),
              eval(std::string("(send (nth$ 1 (send [twin] get-attributes)) get-") + slot + ")"))
        << slot;
  }
  // Checked against the oid and not the twin, since each attribute names its own entity.
  EXPECT_EQ(eval("(send (nth$ 1 (send [" + oid + "] get-attributes)) get-entity-name)"), oid);
}

TEST(LocationString, WritesWhatCLIPSReads) {
  kavrone::location l;
  EXPECT_EQ(rule_engine::location_string(l),
            "0.00000000000000000 0.00000000000000000 0.00000000000000000 0.00000000000000000 "
            "0.00000000000000000 0.00000000000000000");
  // NaN and infinity have no number to write, so both come out as zero, while the finite altitude
  // keeps its value.
  l.latitude = std::nan("");
  l.longitude = -std::numeric_limits<double>::infinity();
  l.altitude = -12.5;
  // The first three numbers with their two spaces: 19 + 1 + 19 + 1 + 21 = 61 characters.
  EXPECT_EQ(rule_engine::location_string(l).substr(0, 61),
            "0.00000000000000000 0.00000000000000000 -12.50000000000000000");
}

}  // namespace
