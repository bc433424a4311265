/*
 * Starts child processes through the helper launcher, mostly small sh scripts, and checks which
 * JSON values and which final status come back. The two callbacks write into one record by
 * reference, so the order of values and end can be compared as a single list. Nothing arrives
 * unless the run loop is pumped, so a test launches, pumps until the record has ended and only
 * then compares. Where timing matters, a file created by the test or a captured log line sets the
 * pace instead of a sleep.
 */
#include "helper/helper.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "kavrone/json.h"
#include "kavrone/log.h"
#include "log_capture.h"
#include "loop_support.h"
#include "markers.h"
#include "peer_process.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::pump_until;

// What a launch delivered, in order: the JSON text of each value, then "end <status>".
struct record {
  std::vector<std::string> events;
  // Counted rather than flagged, so that a repeated end call can be told from a single one.
  int ends = 0;
  bool ended() const { return ends > 0; }
  std::vector<std::string> values() const {
    std::vector<std::string> out(events.begin(), events.end());
    // Relies on the end being the last event, and on there being just one.
    if (ends > 0) out.pop_back();
    return out;
  }
};

// The callback keeps a reference to the record, which must stay in place until the child has
// ended.
server::helper::value_callback on_value(record& r) {
  return [&r](const kavrone::any& v) { r.events.push_back(kavrone::json::deflate(v)); };
}
server::helper::end_callback on_end(record& r) {
  return [&r](std::int32_t status) {
    ++r.ends;
    r.events.push_back("end " + std::to_string(status));
  };
}

// Runs `script` with sh and waits for its end.
record run_sh(const std::string& script, server::helper::environment_t env = {},
              server::helper::input_source input = nullptr,
              std::chrono::milliseconds timeout = server::helper::default_timeout) {
  record r;
  server::helper::launch("/bin/sh", {"-c", script}, env, "", std::move(input), on_value(r), on_end(r), timeout);
  // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning a
  // record cannot do.
  EXPECT_TRUE(pump_until([&] { return r.ended(); }));
  kavrone::test::pump_for(50ms);  // a second end call would show here
  EXPECT_EQ(r.ends, 1);
  return r;
}

TEST(HelperLauncher, OutputBecomesOneCallPerObjectOrArrayThenTheEnd) {
  struct row {
    const char* script;
    std::vector<std::string> events;
  } rows[] = {
      {R"(printf '{"a":1}\n[2,3]')", {R"({"a":1})", "[2,3]", "end 0"}},
      {R"(printf '{"a":1}{"b":2}[3]')", {R"({"a":1})", R"({"b":2})", "[3]", "end 0"}},
      // Top-level scalars are dropped; the value after them still arrives.
      {R"(printf '1 "x" true null {"b":2}')", {R"({"b":2})", "end 0"}},
      {"exit 0", {"end 0"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    // Comparing the whole list checks order and count together. The scripts print no newline after
    // their last value, so that value must be delivered without one.
    EXPECT_EQ(run_sh(row.script).events, row.events);
  }
}

// Exit bytes 1, 3 and 19 follow -31999 minus the byte: 3 gives -32002. The other rows do not fit
// that rule, for example 25 gives -32624 and not -32024.
TEST(HelperLauncher, ExitBytesAndAbnormalEndsMapToStatuses) {
  struct row {
    const char* script;
    std::int32_t status;
  } rows[] = {
      {"exit 1", -32000},   {"exit 3", -32002},   {"exit 19", -32018}, {"exit 25", -32624},
      {"exit 240", -32019}, {"exit 245", -32700}, {"exit 248", -32802}, {"exit 255", -32603},
      // Killed by a signal: no exit byte at all.
      {"kill -9 $$", -32603},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    EXPECT_EQ(run_sh(row.script).events, std::vector<std::string>{"end " + std::to_string(row.status)});
  }
}

TEST(HelperLauncher, AChildThatCannotStartEndsOnceWithInternalError) {
  for (const char* program : {"", "/nonexistent/olvaned_helper"}) {
    SCOPED_TRACE(program);
    record r;
    server::helper::launch(program, {}, {}, "", nullptr, on_value(r), on_end(r));
    ASSERT_TRUE(pump_until([&] { return r.ended(); }));
    // A second end call would add another event here and fail the comparison below.
    kavrone::test::pump_for(50ms);
    EXPECT_EQ(r.events, std::vector<std::string>{"end -32603"});
  }
}

TEST(HelperLauncher, AChildPastItsTimeOutIsKilled) {
  // Output before the time-out still arrives ahead of the end.
  const record r = run_sh(R"(printf '[1]'; exec sleep 600)", {}, nullptr, 300ms);
  // The script uses exec so that sleep replaces the shell: the killed process is then the one
  // holding the output open. The status is the same as for exit byte 19.
  EXPECT_EQ(r.events, (std::vector<std::string>{"[1]", "end -32018"}));
}

// A child that writes `first`, waits until the test creates the go file, then writes `second`:
// the two parts reach the launcher as separate chunks whatever the load.
struct paced_child {
  // Must stay declared before go, whose initial value is built from this folder's path.
  kavrone::test::temp_dir dir{"helper-launcher-"};
  std::string go = dir.path() + "/go";
  record r;

  paced_child(const std::string& first, const std::string& second) {
    // The word "sh" in the arguments becomes $0, so the two parts and the go file are $1 to $3.
    // Printing the parts with '%s' keeps their quotes and backslashes as they are.
    const std::string script = "printf '%s' \"$1\"; while [ ! -e \"$3\" ]; do sleep 0.01; done; printf '%s' \"$2\"";
    server::helper::launch("/bin/sh", {"-c", script, "sh", first, second, go}, {}, "", nullptr, on_value(r),
                           on_end(r));
  }
  // The script tests only that the file exists; what is written to it does not matter.
  void release() { std::ofstream(go).put('\n'); }
};

TEST(HelperLauncher, AValueSplitOverWritesArrivesWhole) {
  kavrone::test::log_capture log;
  // Enabled before the launch, because the wait below depends on the logged chunk line.
  server::markers::helper.set_enabled(true);
  paced_child child(R"({"a":[1,)", R"(2,"x"]})");
  // The first part has been read once its chunk is logged.
  ASSERT_TRUE(pump_until([&] { return log.contains("helper output: 8 bytes", kavrone::log::info); }));
  // The first 8 bytes stop inside the array, so no value may be reported yet.
  EXPECT_TRUE(child.r.events.empty());
  child.release();
  ASSERT_TRUE(pump_until([&] { return child.r.ended(); }));
  server::markers::helper.set_enabled(false);
  EXPECT_EQ(child.r.events, (std::vector<std::string>{R"({"a":[1,2,"x"]})", "end 0"}));
}

TEST(HelperLauncher, BrokenJsonResetsTheParserAndLaterValuesArrive) {
  kavrone::test::log_capture log;
  paced_child child(R"({"a":}[9])", R"({"b":2})");
  // Releasing only after the reset keeps the second part out of the broken chunk, where it would
  // be lost like [9].
  ASSERT_TRUE(pump_until([&] { return log.contains("resetting parser (", kavrone::log::warning); }));
  child.release();
  ASSERT_TRUE(pump_until([&] { return child.r.ended(); }));
  // The rest of the broken chunk ([9]) is lost with it.
  EXPECT_EQ(child.r.events, (std::vector<std::string>{R"({"b":2})", "end 0"}));
}

TEST(HelperLauncher, TheChildSeesItsEnvironmentAndInput) {
  ::setenv("OLVANE_HELPER_TEST_INHERITED", "inherited", 1);
  // Set before the launch: the child is expected to see this level as "10" in its environment.
  kavrone::log::set_level(kavrone::log::verbose);
  // The raw strings need the x delimiter because the script itself contains a parenthesis followed
  // by a quote. Its $(cat) returns only at end of input, so the launcher has to close the child's
  // input after the text.
  const record r = run_sh(
      R"x(printf '{"s":"%s","l":"%s","x":"%s","y":"%s","i":"%s","in":"%s"}' "$OLVANE_SYSTEM_SERVICE" )x"
      R"x("$OLVANE_LOG_LEVEL" "$X" "$Y" "$OLVANE_HELPER_TEST_INHERITED" "$(cat)")x",
      // The caller cannot take the server's own two entries over.
      {{"X", "one"}, {"Y", "two words"}, {"OLVANE_SYSTEM_SERVICE", "0"}}, [] { return std::string("from stdin"); });
  kavrone::log::set_level(kavrone::log::info);
  ASSERT_EQ(r.values().size(), 1u);
  const kavrone::any seen = kavrone::json::inflate(r.values()[0]);
  // The caller passed "0" for this entry, and the server's "1" wins.
  EXPECT_EQ(seen["s"].to_string(), "1");
  EXPECT_EQ(seen["l"].to_string(), "10");
  EXPECT_EQ(seen["x"].to_string(), "one");
  EXPECT_EQ(seen["y"].to_string(), "two words");
  EXPECT_EQ(seen["i"].to_string(), "inherited");
  EXPECT_EQ(seen["in"].to_string(), "from stdin");
}

TEST(HelperLauncher, LogLinesHideSecretMembers) {
  kavrone::test::log_capture log;
  server::markers::helper.set_enabled(true);
  const record r = run_sh(R"(printf '{"admin_password_hash":"s3cr3t-value","name":"n"}')");
  server::markers::helper.set_enabled(false);
  ASSERT_EQ(r.values().size(), 1u);
  EXPECT_NE(r.values()[0].find("s3cr3t-value"), std::string::npos);  // the caller gets it all
  // Shows that the output was logged at all; otherwise the loop below could pass on an empty log.
  EXPECT_TRUE(log.contains("***", kavrone::log::info));
  for (const auto& line : log.texts()) EXPECT_EQ(line.find("s3cr3t-value"), std::string::npos) << line;
}

TEST(HelperLauncher, TheShortFormRunsTheHelperProgramInItsFolder) {
  EXPECT_EQ(server::helper::instance().program().filename().string(), "olvaned_helper");
  EXPECT_EQ(server::helper::instance().program().directory(),
            kavrone::path::folder_name(kavrone::path::self()));

  kavrone::test::temp_dir dir{"helper-launcher-"};
  const std::string program = dir.path() + "/olvaned_helper";
  // The temporary stream closes at the end of this statement, which matters because Linux refuses
  // to execute a file still open for writing. "$*" joins the arguments with spaces, hence "--probe
  // x" below.
  std::ofstream(program) << "#!/bin/sh\nprintf '{\"cwd\":\"%s\",\"args\":\"%s\"}' \"$(pwd)\" \"$*\"\n";
  ::chmod(program.c_str(), 0755);

  // Derives from helper to give the base constructor the script's path in place of the installed
  // program.
  struct local_helper : server::helper {
    explicit local_helper(kavrone::path p) : helper(std::move(p)) {}
  } helper{program};
  record r;
  helper.launch({"--probe", "x"}, {}, nullptr, on_value(r), on_end(r));
  ASSERT_TRUE(pump_until([&] { return r.ended(); }));
  ASSERT_EQ(r.events.size(), 2u);
  const kavrone::any seen = kavrone::json::inflate(r.events[0]);
  char real[PATH_MAX];
  // The shell reports its folder with symbolic links resolved, so the expected path is resolved
  // too.
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(seen["cwd"].to_string(), real);
  EXPECT_EQ(seen["args"].to_string(), "--probe x");
  EXPECT_EQ(r.events[1], "end 0");
}

}  // namespace
