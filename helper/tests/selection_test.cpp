// The helper's command line as the application object reads it: which task a command line
// selects and with what values, and the probe time-out from helper.json. In-process, on the
// runtime's own parser.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "kavrone/application.h"
#include "peer_process.h"
#include "tasks.h"

namespace {

using olvane::app;

// Runs the words through the runtime's parser and then asks the app for its task. The parser's
// result is dropped on purpose: a parse that stops early still goes on to select_task, which
// ParserStopsAreKept depends on.
app::selection select(std::vector<std::string> words) {
  words.insert(words.begin(), "olvaned_helper");
  std::vector<const char*> argv;
  // The pointers are taken only after the program name is inserted, because inserting moves the
  // strings. They are valid only until this function returns.
  for (const auto& w : words) argv.push_back(w.c_str());
  kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data());
  return app::select_task();
}

// Gives null both when no task was chosen and when the task is of another type. The pointer
// belongs to the selection, so a test that reads the task's values must keep the selection in a
// variable.
template <class T>
const T* as(const app::selection& s) {
  return dynamic_cast<const T*>(s.chosen.get());
}

// --login stands behind --probe, --print-job and many others here and still wins, so the choice
// follows the app's own order and not the order of the words.
TEST(HelperSelection, EveryTaskOptionGivesLoginTheFirstInOrder) {
  const app::selection s = select({"--probe", "--test-job", "p", "f", "--cancel-job", "{}", "{}", "--print-job", "{}",
                                   "{}", "{}", "x", "--lookup-printer", "ipp://a/", "ipp://b/", "--lookup-printers",
                                   "--remove-vesper-queue", "--install-vesper-queue", "a", "b",
                                   "--authenticate-user", "u", "--lookup-user", "u", "--lookup-groups",
                                   "--lookup-users", "--arp", "10.0.0.1", "--discover", "http://h/", "--sync", "t",
                                   "a/b", "--login", "hello", "--lookup-system-users", "--lookup-system-groups",
                                   "--lookup-system-user", "v", "--authenticate-system-user", "v",
                                   "--lookup-system-printers", "--start-system-job", "{}", "{}", "{}", "y",
                                   "--cancel-system-job", "{}", "{}", "--airprint-probe-timeout", "5"});
  const auto* t = as<olvane::login>(s);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text(), "hello");
}

// Each row: the words, and what the chosen task must hold (checked by the row's own test).
TEST(HelperSelection, UserNamesComeFromThePlainOptionFirst) {
  struct row {
    std::vector<std::string> words;
    std::string user;
    std::vector<std::string> domains;  // empty: not checked (the machine's domain may come first)
    // Tells which of the two task types the row expects, and so which cast is tried below.
    bool authenticate;
  };
  const std::vector<row> rows = {
      {{"--lookup-system-user", "a"}, "a", {}, false},
      {{"--lookup-user", "a", "--lookup-system-user", "b"}, "a", {}, false},
      {{"--lookup-system-user", "b", "--lookup-user", "a"}, "a", {}, false},
      {{"--authenticate-system-user", "anna@corp.example"}, "anna", {"corp.example"}, true},
      {{"--authenticate-user", "CORP\\anna", "--authenticate-system-user", "x"}, "anna", {"CORP"}, true},
  };
  for (const auto& r : rows) {
    const app::selection s = select(r.words);
    // Stays null if the chosen task is not of the expected type, which the assertion below reports
    // before the name is read. It points into the task held by s.
    const kavrone::username* name = nullptr;
    if (r.authenticate) {
      if (const auto* t = as<olvane::authenticate_user>(s)) name = &t->name();
    } else if (const auto* t = as<olvane::lookup_user>(s)) {
      name = &t->name();
    }
    ASSERT_NE(name, nullptr) << r.words.front();
    EXPECT_EQ(name->user_name, r.user) << r.words.front();
    if (!r.domains.empty()) {
      EXPECT_EQ(name->domains, r.domains) << r.words.front();
    }
  }
  // A plain name ends with the local machine, ".".
  const app::selection plain = select({"--authenticate-system-user", "anna"});
  ASSERT_NE(as<olvane::authenticate_user>(plain), nullptr);
  EXPECT_EQ(as<olvane::authenticate_user>(plain)->name().domains.back(), ".");
}

TEST(HelperSelection, SyncTablesAreTheNonEmptyParts) {
  // "a//b/" splits into "a", "", "b" and "", and the empty parts are dropped. "/" leaves no table
  // at all, yet the sync task is still selected.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"a//b/", {"a", "b"}}, {"a/b//c/", {"a", "b", "c"}}, {"/", {}}, {"user", {"user"}}};
  for (const auto& [text, tables] : rows) {
    const app::selection s = select({"--sync", "x", text});
    const auto* t = as<olvane::sync_task>(s);
    ASSERT_NE(t, nullptr) << text;
    EXPECT_EQ(t->text(), "x");
    EXPECT_EQ(t->tables(), tables) << text;
  }
}

TEST(HelperSelection, ListsAndStandInsAreSelected) {
  // These selections are temporaries that end with the statement, so the pointers are only
  // compared with null.
  EXPECT_NE(as<olvane::lookup_users_linux>(select({"--lookup-system-users"})), nullptr);
  EXPECT_NE(as<olvane::lookup_groups_linux>(select({"--lookup-groups"})), nullptr);
  EXPECT_NE(as<olvane::lookup_printers>(select({"--lookup-system-printers"})), nullptr);
  EXPECT_NE(as<olvane::probe>(select({"--probe"})), nullptr);
  const app::selection arp = select({"--arp", "192.0.2.7"});
  ASSERT_NE(as<olvane::arp>(arp), nullptr);
  EXPECT_EQ(as<olvane::arp>(arp)->address(), kavrone::ip::address("192.0.2.7"));
  const app::selection printer = select({"--lookup-printer", "ipp://a:631/p", "dnssd://b/"});
  ASSERT_NE(as<olvane::lookup_printer>(printer), nullptr);
  // The two parameters keep their order, and the host is read without its port: "a:631" gives "a".
  EXPECT_EQ(as<olvane::lookup_printer>(printer)->first().host, "a");
  EXPECT_EQ(as<olvane::lookup_printer>(printer)->second().scheme, "dnssd");
}

// The system spelling of the option gives the same print_job type as --print-job. The user's oid
// arrives as the JSON string "12" and is read as the number 12; the line break inside the raw
// string is plain JSON white space.
TEST(HelperSelection, PrintJobTakesItsUserAddressAndPath) {
  const app::selection s =
      select({"--start-system-job", R"({"user": {"oid": "12", "name": "anna", "provider": "System"},
                                       "address": "192.0.2.9"})",
              R"({"name": "Office"})", R"({"copies": 2})", "/var/spool/j1"});
  const auto* t = as<olvane::print_job>(s);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->owner().oid, 12u);
  EXPECT_EQ(t->owner().name(), "anna");
  EXPECT_EQ(t->address(), kavrone::ip::address("192.0.2.9"));
  EXPECT_EQ(t->path(), "/var/spool/j1");
}

TEST(HelperSelection, ParserStopsAreKept) {
  // The missing fourth parameter stops the parser before --log-level; the task comes anyway.
  const app::selection short_job = select({"--print-job", "{}", "{}", "{}", "--log-level", "3"});
  ASSERT_NE(as<olvane::print_job>(short_job), nullptr);
  // "--log-level" is not swallowed as the fourth parameter, so the path reads as empty.
  EXPECT_EQ(as<olvane::print_job>(short_job)->path(), "");
  EXPECT_FALSE(kavrone::application::log_level_option().is_set());
  // "--dt..." is an unknown option like any other: the parser stops before --login.
  const app::selection dt = select({"--dtfoo", "--login", "x"});
  EXPECT_EQ(dt.chosen, nullptr);
  // Without a chosen task, rejected tells the cases apart: false means no task option was reached,
  // true means a task's JSON was refused.
  EXPECT_FALSE(dt.rejected);
  // --login directly followed by an option word: set, from an empty text.
  const app::selection bare = select({"--login", "--lookup-users"});
  ASSERT_NE(as<olvane::login>(bare), nullptr);
  EXPECT_EQ(as<olvane::login>(bare)->text(), "");
  EXPECT_EQ(select({}).chosen, nullptr);
}

TEST(HelperSelection, JsonParametersMustBeObjects) {
  // The three --print-job rows put the bad value in the first, second and third parameter in turn,
  // so each position is checked. An array, a number, an empty text and text that is no JSON are
  // all refused.
  const std::vector<std::vector<std::string>> rows = {
      {"--print-job", "[1]", "{}", "{}", "f"},
      {"--print-job", "{}", "not json", "{}", "f"},
      {"--print-job", "{}", "{}", "3", "f"},
      {"--cancel-system-job", "{}", "[]"},
      {"--cancel-job", "", "{}"},
  };
  for (const auto& words : rows) {
    const app::selection s = select(words);
    EXPECT_EQ(s.chosen, nullptr) << words[1];
    EXPECT_TRUE(s.rejected) << words[1];
  }
  const app::selection cancel = select({"--cancel-job", R"({"name": "Office"})", R"({"id": 7})"});
  ASSERT_NE(as<olvane::cancel_job>(cancel), nullptr);
  EXPECT_EQ(as<olvane::cancel_job>(cancel)->job().id(), 7u);
}

TEST(HelperProbeTimeout, ReadsHelperJsonUnlessGiven) {
  const kavrone::test::temp_dir root("helper-state-");
  const char* before = std::getenv("STATE_DIRECTORY");
  // Copied because the setenv below may invalidate the text that getenv returned.
  const std::string saved = before ? before : "";
  ::setenv("STATE_DIRECTORY", root.path().c_str(), 1);
  const std::string folder = root.path() + "/olvane";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct row {
    const char* contents;  // null: no file
    const char* expected;
  };
  // A member that is present but no number gives 0, not the default. -1 wraps to 32 unsigned bits,
  // 4294967295. The default 3000 applies when the file or the member is absent, or when the
  // contents are not a JSON object.
  const std::vector<row> rows = {
      {nullptr, "3000"},
      {R"({"airprint_probe_timeout": 500})", "500"},
      {R"({"airprint_probe_timeout": "500"})", "0"},
      {R"({"airprint_probe_timeout": null})", "0"},
      {R"({"airprint_probe_timeout": -1})", "4294967295"},
      {R"({"other": 1})", "3000"},
      {R"([{"airprint_probe_timeout": 500}])", "3000"},
      {"airprint_probe_timeout=500", "3000"},
      {"", "3000"},
  };
  for (const auto& r : rows) {
    const std::string file = folder + "/helper.json";
    ::unlink(file.c_str());
    // The unnamed stream closes at the end of this statement, so the text is on disk before
    // probe_timeout reads it.
    if (r.contents) std::ofstream(file) << r.contents;
    select({"--lookup-users"});
    EXPECT_EQ(app::probe_timeout(), r.expected) << (r.contents ? r.contents : "(no file)");
    // The value from the file acts as the option's default: the option can be read like a given
    // one, but does not count as set.
    EXPECT_FALSE(app::airprint_probe_timeout_option().is_set());
    EXPECT_EQ(app::airprint_probe_timeout_option().string_at_index(0), r.expected);
  }
  // The last row's empty file is still in place and would give 3000, so 250 can only come from the
  // command line.
  select({"--lookup-users", "--airprint-probe-timeout", "250"});
  EXPECT_EQ(app::probe_timeout(), "250");
  // The old pointer is only tested for null here, which tells a variable that was unset from one
  // that was empty.
  if (before) {
    ::setenv("STATE_DIRECTORY", saved.c_str(), 1);
  } else {
    ::unsetenv("STATE_DIRECTORY");
  }
}

}  // namespace
