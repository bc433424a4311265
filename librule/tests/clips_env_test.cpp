// The CLIPS wrapper: the dirty flag, failures that leave it alone, constructs that do not
// build, and the CLIPS functions a rule can no longer reach.
#include "librule/rule_engine_linkage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "clips_fixture.h"

namespace {

using Env = rule::test::clips_fixture;

constexpr const char* holder_class = "(defclass holder (is-a USER) (role concrete) (pattern-match reactive) (slot n (type INTEGER) (default 0)))";

TEST_F(Env, DirtyFlagFollowsChangesAndRuns) {
  ASSERT_TRUE(env.is_valid());
  EXPECT_FALSE(env.dirty()) << "a new environment has nothing to run";
  ASSERT_TRUE(env.build(holder_class));
  ASSERT_TRUE(env.build("(defrule count (object (is-a holder) (n ?n&:(< ?n 3)) (name ?h)) => (send ?h put-n (+ ?n 1)))"));
  EXPECT_TRUE(env.dirty());

  ASSERT_NE(env.make_instance("([h] of holder)"), nullptr);
  rule::run_statistics stats;
  EXPECT_EQ(env.run_if_dirty(rule::clips_env::no_limit, stats), 3);
  EXPECT_EQ(stats.rules_fired, 3);
  EXPECT_LE(stats.start_time, stats.end_time);
  EXPECT_FALSE(env.dirty());

  rule::run_statistics untouched;
  EXPECT_EQ(env.run_if_dirty(rule::clips_env::no_limit, untouched), 0);
  EXPECT_EQ(untouched.start_time, 0) << "nothing changed: CLIPS is not entered";

  // Failures that change nothing leave the flag alone...
  EXPECT_FALSE(env.send_message("nobody", "put-n", "1"));
  EXPECT_FALSE(env.undefrule("no-such-rule"));
  EXPECT_FALSE(env.dirty());
  // ...a failed make_instance may have changed something, and counts; it leaves the
  // environment working.
  EXPECT_EQ(env.make_instance("([bad] of no-such-class)"), nullptr);
  EXPECT_TRUE(env.dirty());
  EXPECT_GE(env.run_if_dirty(rule::clips_env::no_limit, stats), 0);
  EXPECT_FALSE(env.dirty());

  // A message to an existing instance marks dirty and does its work on the next run.
  EXPECT_TRUE(env.send_message("h", "put-n", "0"));
  EXPECT_TRUE(env.dirty());
  EXPECT_EQ(env.run_if_dirty(), 3);
  EXPECT_TRUE(env.undefrule("count"));
  EXPECT_TRUE(env.dirty());
  EXPECT_EQ(eval("(send [h] get-n)"), "3");
}

TEST_F(Env, InstancesAreFoundNamedAndRemoved) {
  ASSERT_TRUE(env.build(holder_class));
  void* made = env.make_instance("([h1] of holder (n 5))");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(env.find_instance("h1"), made);
  EXPECT_EQ(env.find_instance("h2"), nullptr);
  ASSERT_NE(env.instance_name(made), nullptr);
  EXPECT_STREQ(env.instance_name(made), "h1");
  EXPECT_TRUE(env.unmake_instance(made));
  EXPECT_EQ(env.find_instance("h1"), nullptr);
}

TEST_F(Env, AConstructThatDoesNotBuildIsLoggedAndHarmsNothingBuiltBefore) {
  ASSERT_TRUE(env.build(holder_class));
  log.clear();
  for (const char* bad : {"(defrule broken (object (is-a holder)) =>", "(defclass holder2 (is-a no-such-parent))",
                          "(defrule wrong-arity => (null-response 1 2))", "not a construct"}) {
    EXPECT_FALSE(env.build(bad)) << bad;
  }
  bool clips_error_logged = false;
  for (const auto& line : log.errors()) clips_error_logged |= line.find("CLIPS_werror: ") != std::string::npos;
  EXPECT_TRUE(clips_error_logged);
  EXPECT_NE(env.make_instance("([h] of holder (n 2))"), nullptr) << "the class built before still works";
  EXPECT_EQ(eval("(send [h] get-n)"), "2");
}

// A rule calling any of these would reach the shell or the files of every role, or block the
// loop on standard input: none may build, and nothing may appear on disk.
TEST_F(Env, FunctionsReachingShellFilesOrStdinAreRefused) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "clips-refused";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string f = (dir / "f").string();
  struct call {
    const char* function;
    std::string arguments;
  };
  const call calls[] = {
      {"system", "\"touch " + f + "\""},
      {"open", "\"" + f + "\" out \"w\""},
      {"remove", "\"" + f + "\""},
      {"rename", "\"" + f + "\" \"" + f + "2\""},
      {"dribble-on", "\"" + f + "\""},
      {"constructs-to-c", "\"" + f + "\" 1"},
      {"load", "\"" + f + "\""},
      {"load*", "\"" + f + "\""},
      {"batch", "\"" + f + "\""},
      {"batch*", "\"" + f + "\""},
      {"bload", "\"" + f + "\""},
      {"bsave", "\"" + f + "\""},
      {"save", "\"" + f + "\""},
      {"load-facts", "\"" + f + "\""},
      {"save-facts", "\"" + f + "\""},
      {"load-instances", "\"" + f + "\""},
      {"bload-instances", "\"" + f + "\""},
      {"bsave-instances", "\"" + f + "\""},
      {"save-instances", "\"" + f + "\""},
      {"restore-instances", "\"" + f + "\""},
      {"fetch", "\"" + f + "\""},
      {"read", ""},
      {"readline", ""},
      {"read-number", ""},
      {"get-char", ""},
      {"exit", ""},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.function);
    log.clear();
    const std::string rule = std::string("(defrule try => (") + c.function + " " + c.arguments + "))";
    EXPECT_FALSE(env.build(rule));
    EXPECT_TRUE(log.contains(std::string("Missing function declaration for ") + c.function));
    // The same call at the top level is refused as well.
    EXPECT_FALSE(env.eval(std::string("(") + c.function + " " + c.arguments + ")").has_value());
  }
  env.reset();
  env.run();
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST_F(Env, DestroyAndCreate) {
  EXPECT_FALSE(env.create()) << "one environment at a time";
  EXPECT_TRUE(env.destroy());
  EXPECT_FALSE(env.is_valid());
  EXPECT_TRUE(env.destroy()) << "nothing left to destroy";
  EXPECT_FALSE(env.build(holder_class));
  ASSERT_TRUE(env.create());
  EXPECT_FALSE(env.dirty());
  // A fresh environment is hardened and has the library's functions again.
  EXPECT_FALSE(env.build("(defrule try => (system \"true\"))"));
  EXPECT_EQ(eval("(bitset-union (create$ 1) (create$ 2))"), "(3)");
}

}  // namespace
