/*
 * Checks how a command line turns into logging settings. parse_command_line resets the registered
 * options, collects their values, logs usage errors and applies the marker lists; constructing an
 * application then applies level, throttle and markers again. Options, markers and log settings
 * belong to the whole process, so the fixture resets options and markers after each test and
 * captures the error lines for comparison. Unreadable numbers end the process, so that case runs
 * in a child process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrone/application.h"
#include "kavrone/log.h"
#include "log_capture.h"

namespace {

using kavrone::application;
namespace klog = kavrone::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These return references to the shared options, so they show the state the latest parse left
// behind.
application::option& level() { return application::log_level_option(); }
application::option& markers() { return application::log_markers_option(); }
application::option& unset_markers() { return application::unset_log_markers_option(); }
application::option& throttle() { return application::log_throttle_option(); }

// No program name is added: words before the first option are skipped, so the tests can leave it
// out.
bool parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv(args);
  return application::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// The smallest concrete application. Tests mainly need its constructor and destructor, since these
// apply the logging options and set and clear application::shared.
class test_app : public application {
public:
  explicit test_app(std::string name = "olvane-test") : application(std::move(name)) {}
  void run(completion_t completion) override { completion(kavrone::error_t::ok); }
};

class Application : public ::testing::Test {
protected:
  void TearDown() override {
    // Parsing an empty command line resets the options, and switching off the root also reaches
    // the markers below it, so the next test starts from a known state.
    parse({});
    klog::marker::root().set_enabled(false);
  }

  // Only the messages, without the line's prefix.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::string function = "kavrone::application::parse_command_line ";
    for (const auto& e : logs.errors()) {
      const auto at = e.find(function);
      // A line without the function name is kept whole, so an unexpected message shows up in the
      // comparison and is not lost.
      out.push_back(at == std::string::npos ? e : e.substr(at + function.size()));
    }
    return out;
  }

  kavrone::test::log_capture logs;
};

TEST_F(Application, RuntimeOptionsAreRegisteredBeforeAnyParse) {
  auto& registry = application::option::registry();
  for (const char* name : {"--log-level", "--log-markers", "--unset-log-markers", "--log-throttle"}) {
    ASSERT_TRUE(registry.count(name)) << name;
    EXPECT_EQ(registry.at(name)->number_of_arguments(), 1u);
  }
  // The accessor and the registry must lead to the same object, or values stored by the parser
  // would not be seen through the accessor.
  EXPECT_EQ(&level(), registry.at("--log-level"));
}

TEST_F(Application, TheFourLoggingOptions) {
  EXPECT_TRUE(parse({"--log-markers", "kavrone", "--unset-log-markers", "kavrone", "--log-level", "10",
                     "--log-throttle", "0"}));
  EXPECT_TRUE(markers().is_set());
  EXPECT_EQ(markers().string_at_index(0), "kavrone");
  EXPECT_TRUE(unset_markers().is_set());
  EXPECT_EQ(unset_markers().string_at_index(0), "kavrone");
  EXPECT_EQ(level().int_at_index(0), 10);
  // A missing value also reads as 0, so is_set is what proves that the 0 was really given.
  EXPECT_TRUE(throttle().is_set());
  EXPECT_EQ(throttle().int_at_index(0), 0);
  // An index past the stored values gives an empty string or 0 and does not throw.
  EXPECT_EQ(level().string_at_index(5), "");
  EXPECT_EQ(level().int_at_index(5), 0);
  EXPECT_TRUE(logs.errors().empty());
}

TEST_F(Application, ParseResultsAndMessages) {
  struct {
    std::vector<const char*> args;
    bool result;
    std::vector<std::string> messages;
    bool level_set;                         // --log-level afterwards
    std::vector<std::string> level_values;
    bool markers_set;                       // --log-markers afterwards
  } cases[] = {
      // Words that follow no option are skipped, the program path among them.
      {{"/usr/sbin/olvaned", "stray", "--log-level", "3"}, true, {}, true, {"3"}, false},
      {{}, true, {}, false, {}, false},
      {{"-", "-x", "--log-level", "2"}, true, {}, true, {"2"}, false},
      // A value may begin with one hyphen, never with two.
      {{"--log-level", "-1"}, true, {}, true, {"-1"}, false},
      {{"--log-level", "--log-markers", "x"}, false, {"syntax error for option '--log-level'"}, true, {}, false},
      {{"--log-markers"}, false, {"syntax error for option '--log-markers'"}, false, {}, true},
      // Surplus words: one message, and the scan goes on.
      {{"--log-markers", "blob1", "blob2", "blob3", "--log-level", "7"},
       false, {"syntax error for option '--log-markers'"}, true, {"7"}, true},
      // A second occurrence keeps the first value and reports the extra one.
      {{"--log-level", "1", "--log-level", "2"}, false, {"syntax error for option '--log-level'"}, true, {"1"}, false},
      // Unknown options stop the scan; what came before stays.
      {{"--log-level", "4", "--nope", "--log-markers", "x"}, false, {"unknown option '--nope'"}, true, {"4"}, false},
      {{"--"}, false, {"unknown option '--'"}, false, {}, false},
      {{"--log-level=10"}, false, {"unknown option '--log-level=10'"}, false, {}, false},
      {{"--LOG-LEVEL", "10"}, false, {"unknown option '--LOG-LEVEL'"}, false, {}, false},
      {{"--log", "10"}, false, {"unknown option '--log'"}, false, {}, false},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the messages compared below come from this parse alone.
    logs.clear();
    const bool result =
        application::parse_command_line(static_cast<int>(c.args.size()), c.args.empty() ? nullptr : c.args.data());
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(result, c.result) << shown;
    EXPECT_EQ(messages(), c.messages) << shown;
    EXPECT_EQ(level().values(), c.level_values) << shown;
    // Being set and having a value are separate: in "--log-level --log-markers x" the first option
    // counts as set but holds nothing, and the scan stops before the second is seen.
    EXPECT_EQ(level().is_set(), c.level_set) << shown;
    EXPECT_EQ(markers().is_set(), c.markers_set) << shown;
  }
}

TEST_F(Application, MessagesNameTheParserAndNeedLevelOne) {
  EXPECT_FALSE(parse({"--nope"}));
  ASSERT_EQ(logs.errors().size(), 1u);
  EXPECT_THAT(logs.errors()[0], HasSubstr("kavrone::application::parse_command_line unknown option '--nope'"));
  logs.clear();
  // Level 0 silences the message, but the parse still has to report the failure through its
  // result.
  klog::set_level(0);
  EXPECT_FALSE(parse({"--nope"}));
  EXPECT_TRUE(logs.errors().empty());
}

TEST_F(Application, EveryParseStartsFromResetOptions) {
  EXPECT_TRUE(parse({"--log-level", "10", "--log-markers", "a"}));
  EXPECT_TRUE(parse({"--log-throttle", "5"}));
  // The second command line names only the throttle, so nothing of the level and markers from the
  // first may remain.
  EXPECT_FALSE(level().is_set());
  EXPECT_TRUE(level().values().empty());
  EXPECT_FALSE(markers().is_set());
  EXPECT_TRUE(throttle().is_set());
}

TEST_F(Application, SwitchesAndOptionsOfTheProgram) {
  // Constructing an option registers it, so a local object is enough for the parser to know it.
  application::option flag("--flag", 0);
  application::option pair("--pair", 2);
  EXPECT_TRUE(parse({"--flag", "--pair", "a", "b", "--flag"}));
  EXPECT_TRUE(flag.is_set());
  EXPECT_TRUE(flag.values().empty());
  EXPECT_THAT(pair.values(), ElementsAre("a", "b"));

  // "word" is a value the switch cannot take, and "more" adds no second message. The scan goes on
  // to "--pair", which gets one of its two values and is reported as well.
  EXPECT_FALSE(parse({"--flag", "word", "more", "--pair", "a"}));
  EXPECT_THAT(messages(), ElementsAre("syntax error for option '--flag'", "syntax error for option '--pair'"));
  EXPECT_THAT(pair.values(), ElementsAre("a"));

  // "b" fills the second place and "c" is refused, so the whole condition is false while "b" is
  // kept.
  EXPECT_FALSE(pair.add_value("b") && pair.add_value("c"));
  EXPECT_THAT(pair.values(), ElementsAre("a", "b"));
}

TEST_F(Application, AnOptionGoneBeforeTheParseIsUnknownToIt) {
  { application::option shortlived("--short-lived", 1); }
  // The option left the registry when its block ended. An entry that stayed behind would point to
  // a destroyed object.
  EXPECT_FALSE(parse({"--short-lived", "x"}));
  EXPECT_THAT(messages(), ElementsAre("unknown option '--short-lived'"));
}

TEST_F(Application, IntegerValuesReadLikeStoi) {
  struct {
    const char* text;
    int value;
  } cases[] = {{"10", 10}, {" 7", 7}, {"+5", 5}, {"-1", -1}, {"10abc", 10}, {"0x10", 0},
               {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}};
  // Reading stops at the first character that is not a decimal digit, so "10abc" gives 10 and
  // "0x10" gives 0.
  for (const auto& c : cases) {
    ASSERT_TRUE(parse({"--log-level", c.text}));
    EXPECT_EQ(level().int_at_index(0), c.value) << c.text;
  }
  ASSERT_TRUE(parse({"--log-level", "abc"}));
  // The parser stores the text without checking it, so a bad number is noticed only when it is
  // read as an integer.
  EXPECT_THROW(level().int_at_index(0), std::invalid_argument);
  ASSERT_TRUE(parse({"--log-level", "2147483648"}));
  EXPECT_THROW(level().int_at_index(0), std::out_of_range);
}

TEST_F(Application, ParseAppliesTheMarkerOptionsEvenAfterAnError) {
  klog::marker& root = klog::marker::root();
  // The markers are created first so that switching a parent has descendants to reach.
  root.find_or_create({"kavrone", "socket", "ip", "tcp", "send"});
  root.find_or_create({"kavrone", "socket", "filter"});
  root.find_or_create({"kavrone", "machine"});
  root.set_enabled(false);
  // Empty items and components name nothing; a path no one declared is created.
  EXPECT_TRUE(parse({"--log-markers", "kavrone.socket,,kavrone..process,new_one.below",
                     "--unset-log-markers", "kavrone.socket.ip"}));
  EXPECT_TRUE(root.find_or_create({"kavrone", "socket"}).enabled());
  EXPECT_TRUE(root.find_or_create({"kavrone", "socket", "filter"}).enabled());
  // The set list turns on "kavrone.socket" with all below it, then the unset list turns off
  // "kavrone.socket.ip" with all below it. The "filter" branch stays on.
  EXPECT_FALSE(root.find_or_create({"kavrone", "socket", "ip", "tcp", "send"}).enabled());
  EXPECT_TRUE(root.find_or_create({"kavrone", "process"}).enabled());
  EXPECT_TRUE(root.find_or_create({"new_one", "below"}).enabled());
  EXPECT_FALSE(root.find_or_create({"kavrone", "machine"}).enabled());

  root.set_enabled(false);
  EXPECT_FALSE(parse({"--log-markers", "kavrone.arp", "--bogus", "--unset-log-markers", "kavrone.arp"}));
  // The unknown option stops the scan before the unset list is read, so only the first list takes
  // effect.
  EXPECT_TRUE(root.find_or_create({"kavrone", "arp"}).enabled());

  // Named in both: ends off.
  EXPECT_TRUE(parse({"--unset-log-markers", "kavrone.dns_sd", "--log-markers", "kavrone.dns_sd"}));
  // The unset list is applied after the set list, whatever their order on the command line.
  EXPECT_FALSE(root.find_or_create({"kavrone", "dns_sd"}).enabled());
}

TEST_F(Application, ConstructionAppliesTheLoggingOptions) {
  klog::marker& process = klog::marker::root().find_or_create({"kavrone", "process"});

  ASSERT_TRUE(parse({"prog", "--log-markers", "kavrone.process", "--log-level", "10", "--log-throttle", "25"}));
  process.set_enabled(false);  // switched off between the parse and the construction
  klog::set_level(1);
  {
    test_app app("olvane-test");
    // The shared pointer refers to the application only while it exists; the check after the block
    // shows that the destructor clears it.
    EXPECT_EQ(application::shared, &app);
    EXPECT_EQ(app.name(), "olvane-test");
    EXPECT_TRUE(process.enabled());
    EXPECT_EQ(klog::level(), 10);
    EXPECT_EQ(klog::throttle_rate(), 25);
  }
  EXPECT_EQ(application::shared, nullptr);

  // Without the options: level INFO, and the throttle keeps its rate.
  ASSERT_TRUE(parse({"prog"}));
  // Neither number is the expected default, so the checks can tell a level that was reset from a
  // throttle that was left alone.
  klog::set_level(30);
  klog::set_throttle_rate(100);
  test_app plain;
  EXPECT_EQ(klog::level(), klog::info);
  EXPECT_EQ(klog::throttle_rate(), 100);
  bool ran = false;
  plain.run([&](kavrone::error_t code) { ran = code == kavrone::error_t::ok; });
  EXPECT_TRUE(ran);
}

TEST_F(Application, ALevelLeftWithoutItsValueIsZero) {
  // The parse failed and the program went on anyway.
  EXPECT_FALSE(parse({"--log-level"}));
  test_app app;
  // The option counts as set but has no value, and a missing value reads as 0, so the level is 0
  // and not the default used when the option is absent.
  EXPECT_EQ(klog::level(), 0);
}

// A program's start-up: parse, then construct the application object.
void start_program(const char* option, const char* value) {
  const char* argv[] = {"olvaned", option, value};
  // The result is ignored on purpose of the scenario: the parser accepts these texts, and only the
  // constructor reads them as numbers.
  application::parse_command_line(3, argv);
  test_app app("olvaned");
  // Reached only if construction accepted the value. Exit code 0 then differs from the expected 2
  // and fails the test.
  std::exit(0);
}

TEST(ApplicationDeath, UnreadableLevelOrThrottleIsAUsageError) {
  // In this style the child runs the test program afresh instead of continuing from a bare fork,
  // which avoids trouble with threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Besides words and an empty value, the rows hold numbers outside the range of int. 4294967296
  // is 2^32 and would turn into 0 if it were simply cut to 32 bits.
  struct {
    const char* option;
    const char* value;
  } cases[] = {{"--log-level", "abc"},           {"--log-level", ""},
               {"--log-level", "99999999999"},   {"--log-level", "-2147483649"},
               {"--log-throttle", "fast"},       {"--log-throttle", "4294967296"}};
  for (const auto& c : cases) {
    // Both the exit code and the text the child writes to standard error must match, including the
    // usage line after the message.
    EXPECT_EXIT(start_program(c.option, c.value),
        ::testing::ExitedWithCode(2),
        "olvaned: invalid value '.*' for option '" + std::string(c.option) + "'.*\nusage: olvaned ")
        << c.option << " " << c.value;
  }
}

}  // namespace
