// The directory provider's runs against real plug-in programs: the same recording script for
// /bin/sh and for node, started as a definition in agent.conf would start it, and what the
// agent answers for what it prints. Then the count of failed authentications on a test clock.

#include "agent/directory_replies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kavrone/json.h"
#include "libolvane/vocabulary.h"
#include "log_capture.h"
#include "loop_support.h"
#include "markers.h"
#include "peer_process.h"

namespace {

namespace dr = server::directory_replies;
using kavrone::error_t;
using kavrone::test::pump_until;
using strings = std::vector<std::string>;

// The brackets make the text the one element of an array, so an object and a bare scalar are read
// the same way; element 0 is the value itself.
kavrone::any json(const std::string& text) { return kavrone::json::inflate("[" + text + "]")[0]; }

// Binary mode keeps NUL and 0x01 bytes as the script wrote them. A file that cannot be opened
// reads as an empty string, so a script that did not run shows up as no arguments and no input.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A NUL ends an item rather than separating two: "--auth\0alice\0" gives {"--auth", "alice"}. An
// empty argument is kept as an empty string, and text after the last NUL is dropped.
strings split_nul(const std::string& text) {
  strings out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nul = text.find('\0', at);
    if (nul == std::string::npos) break;
    out.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
  return out;
}

// Looks the user's tags up in the process-wide vocabulary to get their names back. Callers that
// compare the result with a list sort it first.
std::vector<std::string> tag_names(const olvane::user& u) {
  auto names = olvane::tag_vocabulary::instance().keys_of(u.tags);
  return {names.begin(), names.end()};
}

// One plug-in language: how a definition names its program and script.
struct language {
  // Becomes the suffix of the test's name, so it must hold only letters, digits and underscores.
  const char* name;
  const char* program;
  const char* script_name;
  const char* script;
};

// Records its arguments (NUL-separated) and standard input beside itself, prints the file
// "out" and exits with the number in "code".
const language languages[] = {
    {"sh", "/bin/sh", "provider.sh",
     "here=$(dirname \"$0\")\n"
     "printf '%s\\0' \"$@\" > \"$here/args\"\n"
     "cat > \"$here/stdin\"\n"
     "cat \"$here/out\"\n"
     "exit $(cat \"$here/code\")\n"},
    {"node", "/usr/bin/node", "provider.js",
     "const fs = require('fs'), path = require('path');\n"
     "const here = path.dirname(process.argv[1]);\n"
     "fs.writeFileSync(here + '/args', process.argv.slice(2).map((a) => a + '\\0').join(''));\n"
     "let input = Buffer.alloc(0);\n"
     "try { input = fs.readFileSync(0); } catch (e) {}\n"
     "fs.writeFileSync(here + '/stdin', input);\n"
     "process.stdout.write(fs.readFileSync(here + '/out'));\n"
     "process.exitCode = parseInt(fs.readFileSync(here + '/code', 'utf8'), 10);\n"},
};

// googletest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const language& l, std::ostream* os) { *os << l.name; }

// Runs one recording script per test in a folder of its own. A test calls plan() to set what the
// script will print and its exit code, then run(), then reads back with args() and input() what
// the command was given.
class DirectoryRuns : public ::testing::TestWithParam<language> {
protected:
  void SetUp() override {
    if (::access(GetParam().program, X_OK) != 0) GTEST_SKIP() << GetParam().program << " is not installed";
    script_ = dir_.path() + "/" + GetParam().script_name;
    std::ofstream(script_) << GetParam().script;
    server::markers::agent.set_enabled(true);
  }

  // The command as agent.conf gives it: the program, the script and a mode switch.
  server::plugins::command command() const { return {GetParam().program, {script_, "--auth"}}; }

  // Must come before each run. The old "args" and "stdin" are removed so that a run whose script
  // never starts cannot pass on the records of the run before. Each stream is a temporary, closed
  // at the end of its statement, so the files are complete before the command starts.
  void plan(const std::string& out, int code) {
    std::ofstream(dir_.path() + "/out", std::ios::binary) << out;
    std::ofstream(dir_.path() + "/code") << code;
    std::filesystem::remove(dir_.path() + "/args");
    std::filesystem::remove(dir_.path() + "/stdin");
  }
  strings args() const { return split_nul(read_file(dir_.path() + "/args")); }
  std::string input() const { return read_file(dir_.path() + "/stdin"); }

  // Runs the command with `arguments` and waits for both the answer and the end.
  template <class Make>
  void run(Make make, const strings& arguments, server::helper::input_source input = nullptr,
           std::chrono::milliseconds timeout = dr::command_timeout) {
    // Handed to `make` by reference; the answer callback that `make` builds has to increment it,
    // or the count at the end fails.
    int answers = 0;
    dr::run r = make(answers);
    bool ended = false;
    // The original handler is copied out because `r` is moved into launch() below. It runs before
    // `ended` is set, so an answer that is given only at the exit, as done_run() gives it, has
    // arrived when the wait stops.
    auto end = r.on_end;
    r.on_end = [&ended, end](std::int32_t status) {
      end(status);
      ended = true;
    };
    dr::launch(command(), dir_.path(), arguments, std::move(input), std::move(r), timeout);
    ASSERT_TRUE(pump_until([&] { return ended; }, std::chrono::seconds(120)));
    // Exactly one: a run that answered with a printed value must not answer again when the command
    // exits, and a command that printed nothing must still get its answer.
    EXPECT_EQ(answers, 1);
  }

  // The default code is `ok`, so a missing answer would look like a success with an empty user;
  // the count in run() tells the two apart.
  struct user_answer {
    error_t code = error_t::ok;
    olvane::user u;
  };
  // The name goes to the command as its last argument, while the password goes only to standard
  // input. The flag for an empty password matters to the log: that failure is expected to leave no
  // error line.
  user_answer authenticate(const std::string& name, const std::string& password) {
    user_answer a;
    run(
        [&](int& answers) {
          return dr::authentication_run(dr::secret_kind::password, "CorpNet", name, password.empty(),
                                        [&a, &answers](error_t code, const olvane::user& u) {
                                          ++answers;
                                          a = {code, u};
                                        });
        },
        {name}, dr::secret_input(password));
    return a;
  }

  // Holds the script together with the files it reads and writes; the script finds them through
  // its own path, not through the working directory.
  kavrone::test::temp_dir dir_{"agent-directory-"};
  std::string script_;
};

// Tags are prefixed with the provider the run was made for, in lower case, while the tag keeps its
// own case: "Print Ops" under CorpNet becomes "group:corpnet:Print Ops". The prefix is there even
// when the output names no provider, and the numbers and booleans among the tags become text.
TEST_P(DirectoryRuns, AuthenticationHandsTheSecretOnStandardInput) {
  struct row {
    const char* label;
    std::string password;
    std::string out;
    int code;
    error_t answer;
    // What the output itself names; it stays empty when the output has no "provider", though the
    // run knows it as CorpNet.
    std::string provider;
    strings tags;
    // Empty means that no error line at all may be logged; otherwise there must be exactly one,
    // and it must be this one.
    std::string error;
  } rows[] = {
      {"provider named", "s3cret pass", R"({"provider":"CorpNet","name":"alice","display_name":"Alice",)"
                                        R"("guid":"g-1","tags":["Staff","Print Ops"]})",
       0, error_t::ok, "CorpNet", {"group:corpnet:Print Ops", "group:corpnet:Staff"}, ""},
      {"no provider", "s3cret pass", R"({"name":"alice","guid":"g-1","tags":["Staff",7,true]})", 0, error_t::ok, "",
       {"group:corpnet:7", "group:corpnet:Staff", "group:corpnet:true"}, ""},
      {"empty tags", "s3cret pass", R"({"provider":"CorpNet","name":"alice","guid":"g-1","tags":[]})", 0, error_t::ok,
       "CorpNet", {}, ""},
      {"wrong", "wrong", "", 1, error_t::authentication_failed, "", {}, "unable to authenticate user 'alice' (-32002)"},
      {"empty", "", "", 1, error_t::authentication_failed, "", {}, ""},
      {"an array", "s3cret pass", R"([{"name":"alice","guid":"g-1"}])", 0, error_t::invalid_params, "", {},
       "plugin CorpNet returned invalid content"},
      {"no guid", "s3cret pass", R"({"name":"alice","tags":["Staff"]})", 0, error_t::invalid_params, "", {},
       "plugin CorpNet returned invalid user"},
      // The value answered; the exit after it changes nothing.
      {"then exit 3", "s3cret pass", R"({"name":"alice","guid":"g-1"})", 3, error_t::ok, "", {}, ""},
      // Only the first value answers.
      {"two values", "s3cret pass", R"({"name":"alice","guid":"g-1"}{"name":"mallory","guid":"g-2"})", 0,
       error_t::ok, "", {}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    kavrone::test::log_capture log;
    plan(r.out, r.code);
    const user_answer a = authenticate("alice", r.password);
    EXPECT_EQ(a.code, r.answer);
    EXPECT_EQ(args(), (strings{"--auth", "alice"}));
    // An empty password travels as 0x01 and a line feed, not as an empty line. A typed password
    // cannot imitate that mark, since acceptable_secret() refuses 0x01.
    EXPECT_EQ(input(), r.password.empty() ? std::string("\x01\n") : r.password + "\n");
    if (r.answer == error_t::ok) {
      EXPECT_EQ(a.u.name(), "alice");
      EXPECT_EQ(a.u.guid(), "g-1");
      EXPECT_EQ(a.u.provider(), r.provider);
      EXPECT_EQ(a.u.oid, 0u);
      auto tags = tag_names(a.u);
      // The expected lists are in byte order, where "7" comes before "Staff" and "Staff" before
      // "true".
      std::sort(tags.begin(), tags.end());
      EXPECT_EQ(tags, r.tags);
    } else {
      // A refusal hands over a blank user, so nothing of a half-valid answer leaks through: the
      // "no guid" row prints a name and a tag, and neither arrives.
      EXPECT_EQ(a.u.name(), "");
      EXPECT_EQ(a.u.guid(), "");
      EXPECT_TRUE(tag_names(a.u).empty());
    }
    if (r.error.empty()) {
      EXPECT_TRUE(log.errors().empty()) << log.errors().front();
    } else {
      EXPECT_EQ(log.errors().size(), 1u);
      EXPECT_TRUE(log.logged(r.error));
    }
    EXPECT_TRUE(log.contains("launching " + std::string(GetParam().program), kavrone::log::info));
    // The empty password is left out because find("") matches at position 0 of any line.
    if (!r.password.empty())
      for (const auto& line : log.texts()) EXPECT_EQ(line.find(r.password), std::string::npos) << line;
  }
}

TEST_P(DirectoryRuns, PinAndAddressLinesCarryNoUserName) {
  kavrone::test::log_capture log;
  user_answer a;
  // No output with exit 0: a clean exit does not authenticate anybody, only a printed user does.
  plan("", 0);
  run(
      [&](int& answers) {
        // With an empty name the log line speaks of the pin instead of a user, and the command
        // gets no argument beyond its own "--auth".
        return dr::authentication_run(dr::secret_kind::pin, "CorpNet", "", false,
                                      [&](error_t code, const olvane::user& u) {
                                        ++answers;
                                        a = {code, u};
                                      });
      },
      {}, dr::secret_input("4711"));
  EXPECT_EQ(a.code, error_t::authentication_failed);
  EXPECT_EQ(args(), (strings{"--auth"}));
  EXPECT_EQ(input(), "4711\n");
  EXPECT_TRUE(log.logged("unable to authenticate with pin (-32002)"));

  plan(R"({"name":"bob","guid":"g-2"})", 0);
  run(
      [&](int& answers) {
        return dr::authentication_run(dr::secret_kind::address, "CorpNet", "", false,
                                      [&](error_t code, const olvane::user& u) {
                                        ++answers;
                                        a = {code, u};
                                      });
      },
      {}, dr::address_input(kavrone::ip::address("10.0.0.5").to_string()));
  // The same `a` is reused, so this also shows that the second answer replaced the failure of the
  // first run.
  EXPECT_EQ(a.code, error_t::ok);
  EXPECT_EQ(a.u.name(), "bob");
  EXPECT_EQ(input(), "10.0.0.5\n");
}

// The same silence means different things: empty output is an internal_error for the list of users
// but not_exist for a single user. A list accepts "{}" as no users, while a single user needs an
// object, so "[]" and a bare string are not_exist.
TEST_P(DirectoryRuns, LookupsAnswerTheirFirstValueOrTheirFailure) {
  struct users_row {
    const char* out;
    error_t answer;
    // Expected name and oid pairs. An oid may be a number or digits in a string, so "42" gives 42;
    // one that is missing or unreadable, such as "x", gives 0 and does not spoil the rest of the
    // list.
    std::vector<std::pair<std::string, std::uint64_t>> users;
    std::string error;
  } users_rows[] = {
      {"{}", error_t::ok, {}, ""},
      {"", error_t::internal_error, {}, "unable to lookup users (-32603)"},
      {"not json at all", error_t::internal_error, {}, "unable to lookup users (-32603)"},
      {R"([{"name":"a","oid":"42"},{"name":"b"},{"name":"c","oid":"x"},{"name":"d","oid":7}])", error_t::ok,
       {{"a", 42}, {"b", 0}, {"c", 0}, {"d", 7}}, ""},
      {R"([{"name":"a"}][{"name":"b"}])", error_t::ok, {{"a", 0}}, ""},
  };
  for (const auto& r : users_rows) {
    SCOPED_TRACE(r.out);
    kavrone::test::log_capture log;
    plan(r.out, 0);
    std::optional<std::pair<error_t, std::vector<olvane::user>>> got;
    run(
        [&](int& answers) {
          return dr::users_run("CorpNet", [&](error_t code, const std::vector<olvane::user>& users) {
            ++answers;
            got.emplace(code, users);
          });
        },
        {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, r.answer);
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    for (const auto& u : got->second) seen.emplace_back(u.name(), u.oid);
    EXPECT_EQ(seen, r.users);
    if (!r.error.empty()) EXPECT_TRUE(log.logged(r.error));
  }

  // Group names that are not strings are kept as their text, not dropped.
  plan(R"(["a",7,true])", 0);
  std::optional<std::pair<error_t, strings>> groups;
  run(
      [&](int& answers) {
        return dr::groups_run("CorpNet", [&](error_t code, const strings& names) {
          ++answers;
          groups.emplace(code, names);
        });
      },
      {});
  EXPECT_EQ(groups->first, error_t::ok);
  EXPECT_EQ(groups->second, (strings{"a", "7", "true"}));

  struct user_row {
    const char* out;
    error_t answer;
    const char* name;
  } user_rows[] = {
      {R"({"name":"alice","guid":"g-1"})", error_t::ok, "alice"},
      {R"("alice")", error_t::not_exist, ""},
      {"[]", error_t::not_exist, ""},
      {"", error_t::not_exist, ""},
  };
  for (const auto& r : user_rows) {
    SCOPED_TRACE(r.out);
    plan(r.out, 0);
    std::optional<std::pair<error_t, olvane::user>> got;
    run(
        [&](int& answers) {
          return dr::user_run("CorpNet", [&](error_t code, const olvane::user& u) {
            ++answers;
            got.emplace(code, u);
          });
        },
        {"alice"});
    EXPECT_EQ(got->first, r.answer);
    EXPECT_EQ(got->second.name(), r.name);
    EXPECT_EQ(args(), (strings{"--auth", "alice"}));
  }
}

// Here the exit code alone decides: 0 answers ok and 1 answers expired, and the printed object is
// ignored in both cases.
TEST_P(DirectoryRuns, CreationAnswersTheExitAndGetsTheUserAsCompactJson) {
  olvane::user u("CorpNet", "", "carol", "Carol C", "g-3");
  u.oid = 77;
  const std::string argument = dr::user_argument(u);
  const kavrone::any record = json(argument);
  EXPECT_EQ(record["table"], "user");
  EXPECT_EQ(record["oid"].to_uint64(), 77u);
  // The whole record is one command argument, and it has to stay on one line.
  EXPECT_EQ(argument.find('\n'), std::string::npos);
  for (const auto& [code, answer] : {std::pair{0, error_t::ok}, std::pair{1, error_t::expired}}) {
    SCOPED_TRACE(code);
    plan(R"({"ignored":true})", code);
    std::optional<error_t> got;
    run(
        [&](int& answers) {
          return dr::done_run([&](error_t e) {
            ++answers;
            got = e;
          });
        },
        {argument});
    EXPECT_EQ(got, answer);
    EXPECT_EQ(args(), (strings{"--auth", argument}));
  }
}

// A killed command answers by the kind of run: creation reports timeout, while a users lookup
// reports the internal_error it gives for any run that ends without a value.
TEST(DirectoryTimeout, ACommandThatOutlivesItsTimeIsKilled) {
  // Sleeps for ever before reading anything: only the time-out ends it.
  kavrone::test::temp_dir dir("agent-directory-");
  const std::string sleeper = dir.path() + "/sleeper.sh";
  // `exec` makes sleep the very process that was started, so ending it leaves no child of a shell
  // behind.
  std::ofstream(sleeper) << "exec sleep 100000\n";
  for (bool creation : {false, true}) {
    SCOPED_TRACE(creation);
    std::optional<error_t> got;
    bool ended = false;
    dr::run r = creation ? dr::done_run([&](error_t e) { got = e; })
                         : dr::users_run("CorpNet", [&](error_t e, const std::vector<olvane::user>&) { got = e; });
    auto end = r.on_end;
    r.on_end = [&ended, end](std::int32_t status) {
      end(status);
      ended = true;
    };
    // The limit under test is the 300 ms; the 120 s below only bounds the wait should the kill
    // fail.
    dr::launch({"/bin/sh", {sleeper}}, "", {}, nullptr, std::move(r), std::chrono::milliseconds(300));
    ASSERT_TRUE(pump_until([&] { return ended; }, std::chrono::seconds(120)));
    EXPECT_EQ(got, creation ? error_t::timeout : error_t::internal_error);
  }
  EXPECT_EQ(dr::command_timeout, std::chrono::seconds(30));
}

INSTANTIATE_TEST_SUITE_P(Languages, DirectoryRuns, ::testing::ValuesIn(languages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DirectorySecrets, LineBreaksAndControlBytesNeverReachACommand) {
  // The explicit length 3 is needed for the last string, as the constructor would otherwise stop
  // at the NUL and test a plain "a".
  for (const std::string& bad : {std::string("right\x01junk"), std::string("a\nb"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(kavrone::json::deflate(kavrone::any(bad)));
    EXPECT_FALSE(dr::acceptable_secret(bad));
  }
  // Tab, carriage return, quotes, shell characters and non-ASCII letters pass, and so does the
  // empty password, which has its own mark on the line.
  for (const std::string& good : {std::string(""), std::string("pässwörd \t\r\"'$`")})
    EXPECT_TRUE(dr::acceptable_secret(good));
  // The producer hands its line over once and keeps nothing.
  auto input = dr::secret_input("wonderland");
  EXPECT_EQ(input(), "wonderland\n");
  // The second call finds the text gone and gives the line of an empty password, so a source
  // serves one run only.
  EXPECT_EQ(input(), "\x01\n");
  EXPECT_EQ(dr::secret_input("")(), "\x01\n");
}

// --- failed authentications ------------------------------------------------------------

TEST(DirectoryAttempts, TenFailuresAMinuteThenRefusedUntilTheOldestLeaves) {
  using clock = dr::attempts::clock;
  // The table's clock reads this variable by reference, so adding to `now` is all it takes to move
  // time.
  clock::time_point now{};
  dr::attempts table([&now] { return now; });
  kavrone::test::log_capture log;
  const std::string alice = dr::attempts::password_key("Alice");
  EXPECT_EQ(alice, dr::attempts::password_key("aLICE"));
  EXPECT_NE(alice, dr::attempts::password_key("ALİCE"));
  EXPECT_NE(dr::attempts::pin_key("CorpNet"), dr::attempts::pin_key("corpnet"));

  // Failures land at 0 s to 9 s and the clock stops at 10 s. It is failed() that counts a try, not
  // admit(), so a check that succeeds costs nothing.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(table.admit(alice, "Alice"));
    table.failed(alice);
    now += std::chrono::seconds(1);
  }
  // The key decides the refusal; the second argument is only the spelling the warning shows.
  EXPECT_FALSE(table.admit(alice, "alice"));
  EXPECT_FALSE(table.admit(dr::attempts::password_key("ALICE"), "ALICE"));
  // Others are not affected.
  EXPECT_TRUE(table.admit(dr::attempts::password_key("bob"), "bob"));
  EXPECT_TRUE(table.admit(dr::attempts::pin_key("CorpNet"), "CorpNet"));
  // One WARNING a minute, however often refused.
  EXPECT_EQ(log.count_ending("too many failed authentications for Alice", kavrone::log::warning) +
                log.count_ending("too many failed authentications for alice", kavrone::log::warning),
            1u);
  // The first failure (at 0 s) leaves the window at 60 s: one more check then.
  now = clock::time_point{} + std::chrono::seconds(59);
  // At 59 s all ten failures, from 0 s to 9 s, are still inside the window.
  EXPECT_FALSE(table.admit(alice, "alice"));
  // A failure exactly 60 s old no longer counts, which leaves nine and lets one check through. The
  // failure recorded next, at 60 s, makes ten again, so the check after it is refused.
  now = clock::time_point{} + std::chrono::seconds(60);
  EXPECT_TRUE(table.admit(alice, "alice"));
  table.failed(alice);
  EXPECT_FALSE(table.admit(alice, "alice"));
  // Still within the minute of the first WARNING: no second one.
  EXPECT_EQ(log.texts(kavrone::log::warning).size(), 1u);
  // All failures old: the name is forgotten.
  now += std::chrono::seconds(61);
  // The clock is at 121 s and the newest failure, at 60 s, is 61 s old. admit() itself drops the
  // emptied entry, and the earlier checks for bob and the PIN left none, so the table is empty.
  EXPECT_TRUE(table.admit(alice, "alice"));
  EXPECT_EQ(table.size(), 0u);
}

// Names that fail once and do not come back would otherwise pile up. With a limit of 3, five names
// failing a second apart leave three entries, though all five failures are still within the
// minute.
TEST(DirectoryAttempts, TheTableStaysBounded) {
  dr::attempts::clock::time_point now{};
  dr::attempts table([&now] { return now; }, 3);
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    table.failed(dr::attempts::password_key(name));
    now += std::chrono::seconds(1);
  }
  EXPECT_EQ(table.size(), 3u);
}

}  // namespace
