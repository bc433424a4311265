// Children started ahead of their task: launch_ready hands the task's arguments to a waiting
// child, which answers as a child started for the task would, and keeps ready_depth waiting
// behind it.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper.h"
#include "kavrone/json.h"
#include "kavrone/path.h"
#include "kavrone/runloop.h"
#include "loop_support.h"
#include "peer_process.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::pump_until;
using strings = std::vector<std::string>;

// A stand-in for the helper program's waiting mode. Every start appends "start <pid>" to
// the file "log" beside it (followed by " waiting" for a child started ahead); a task prints its
// arguments, whether it waited for them, its folder and its scheduling policy, and exits with its
// first argument when that is a number; a waiting child given an empty input appends
// "released <pid>".
constexpr const char* stand_in = R"(#!/usr/bin/python3
import json, os, sys
log = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "log")
ahead = sys.argv[1:] == ["--await-task"]
with open(log, "a") as f:
    f.write("start %d%s\n" % (os.getpid(), " waiting" if ahead else ""))
if ahead:
    data = sys.stdin.buffer.read()
    if not data:
        with open(log, "a") as f:
            f.write("released %d\n" % os.getpid())
        sys.exit(0)
    args = [a.decode() for a in data.split(b"\0")[:-1]]
else:
    args = sys.argv[1:]
print(json.dumps({"args": args, "ahead": ahead, "cwd": os.getcwd(), "policy": os.sched_getscheduler(0)}), flush=True)
sys.exit(int(args[0]) if args and args[0].isdigit() else 0)
)";

struct ready_fixture : ::testing::Test {
  kavrone::test::temp_dir dir{"helper-ready-"};
  std::string program = dir.path() + "/stand_in";
  std::string log_file = dir.path() + "/log";

  void SetUp() override {
    std::ofstream(program) << stand_in;
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  }
  void TearDown() override {
    server::helper::release_ready();
    // Every child started has ended: a task by its own exit, a waiting one released.
    EXPECT_TRUE(polled([&] { return count("start ") == count("released ") + tasks_ended; }));
  }

  std::string log() const {
    std::ifstream in(log_file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  int count(const std::string& word) const {
    const std::string text = log();
    int n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }

  struct outcome {
    std::vector<kavrone::any> values;
    std::int32_t status = 1;
    int ends = 0;
  };
  int tasks_ended = 0;

  // One task through launch_ready, to its end.
  outcome run(const strings& arguments, const std::string& folder, std::chrono::milliseconds timeout = 60s) {
    outcome o;
    server::helper::launch_ready(
        program, arguments, folder, [&o](const kavrone::any& v) { o.values.push_back(v); },
        [&o](std::int32_t status) {
          ++o.ends;
          o.status = status;
        },
        timeout);
    EXPECT_TRUE(pump_until([&o] { return o.ends > 0; }));
    ++tasks_ended;
    return o;
  }
  // Waits for what the children write in the log: no loop event tells of it, so the loop is
  // turned without blocking and the file polled. Children started ahead load in the idle
  // class, which on cores kept busy (a build beside the tests) gets a sliver of the CPU: the
  // limit only ends a run that hangs.
  static bool polled(const std::function<bool()>& done) {
    return pump_until(
        [&done] {
          if (done()) return true;
          std::this_thread::sleep_for(5ms);
          return false;
        },
        600s, kavrone::runloop::nowait);
  }
  // Waits until ready_depth children wait for a task, and have started (so that they can be
  // told apart).
  bool all_waiting() {
    return polled([&] {
      return server::helper::ready_count() == depth &&
             count("start ") == count("released ") + tasks_ended + static_cast<int>(depth);
    });
  }
  static constexpr std::size_t depth = server::helper::ready_depth;
};

strings args_of(const kavrone::any& value) {
  strings out;
  for (const kavrone::any& a : value["args"]) out.push_back(a.to_string());
  return out;
}

// The pids of the children started ahead, from the log.
std::vector<int> waiting_pids(const std::string& log) {
  std::vector<int> pids;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 8 && line.compare(line.size() - 8, 8, " waiting") == 0) pids.push_back(std::stoi(line.substr(6)));
  return pids;
}

TEST_F(ready_fixture, TheNextTaskTakesTheWaitingChildWithItsArgumentsWhole) {
  const std::string folder = dir.path();
  // Nothing waits yet: the first task starts as launch starts it, and some are started behind it.
  const outcome first = run({"plain"}, folder);
  ASSERT_EQ(first.values.size(), 1u);
  EXPECT_FALSE(first.values[0]["ahead"].to_bool());
  ASSERT_TRUE(all_waiting());

  // Texts that a command line carries as they are: spaces, quotes, an empty one, a line
  // break, JSON, non-ASCII; the exit byte answers as a plain child's does.
  const strings table = {"3", "two words", "", "quote\"d 'x'", "line\nbreak", R"({"a":[1,2]})", "h\xC3\xA9"};
  const outcome taken = run(table, folder);
  ASSERT_EQ(taken.values.size(), 1u);
  EXPECT_TRUE(taken.values[0]["ahead"].to_bool());
  EXPECT_EQ(args_of(taken.values[0]), table);
  EXPECT_EQ(taken.values[0]["cwd"].to_string(), kavrone::path(folder).string());
  EXPECT_EQ(taken.status, server::helper::status_of(3));
  EXPECT_EQ(taken.ends, 1);
  // As many wait behind it; released, they end without answering anybody.
  ASSERT_TRUE(all_waiting());
  server::helper::release_ready();
  EXPECT_EQ(server::helper::ready_count(), 0u);
  EXPECT_TRUE(polled([&] { return count("released ") == static_cast<int>(depth); }));
}

TEST_F(ready_fixture, AWaitingChildServesOnlyItsOwnProgramFolderAndTimeOut) {
  kavrone::test::temp_dir other{"helper-ready-other-"};
  run({"a"}, dir.path(), 60s);
  ASSERT_TRUE(all_waiting());
  // Another folder, another time-out: started for the task, each leaving its own.
  const outcome elsewhere = run({"b"}, other.path(), 60s);
  EXPECT_FALSE(elsewhere.values.at(0)["ahead"].to_bool());
  EXPECT_EQ(elsewhere.values.at(0)["cwd"].to_string(), kavrone::path(other.path()).string());
  const outcome longer = run({"c"}, dir.path(), 120s);
  EXPECT_FALSE(longer.values.at(0)["ahead"].to_bool());
  EXPECT_TRUE(polled([&] {
    return server::helper::ready_count() == 3 * depth && count("start ") == 3 + 3 * static_cast<int>(depth);
  }));
  // The first one still waits for a task of its own kind.
  const outcome same = run({"d"}, dir.path(), 60s);
  EXPECT_TRUE(same.values.at(0)["ahead"].to_bool());
  EXPECT_EQ(args_of(same.values.at(0)), strings{"d"});
}

TEST_F(ready_fixture, AWaitingChildThatDiedIsReplacedAndTheTaskStillRuns) {
  run({"a"}, dir.path());
  ASSERT_TRUE(all_waiting());
  // Every waiting child dies. The task's own start may come anywhere in the log: the children
  // start together.
  for (const int pid : waiting_pids(log())) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ++tasks_ended;  // its start has no "released" line
  }
  ASSERT_EQ(tasks_ended, 1 + static_cast<int>(depth));
  ASSERT_TRUE(pump_until([] { return server::helper::ready_count() == 0; }));
  const outcome after = run({"b"}, dir.path());
  ASSERT_EQ(after.values.size(), 1u);
  EXPECT_FALSE(after.values[0]["ahead"].to_bool());
  EXPECT_EQ(after.status, 0);
  EXPECT_TRUE(all_waiting());
}

// Whether this process may lift a child out of the idle class (tests usually run as root).
bool may_raise_priority() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 23 & 1) != 0;
  return false;
}

// A waiting child loads without taking the CPU from anything else, and its task runs in the
// normal class again, or the task would crawl on a busy machine.
TEST_F(ready_fixture, AWaitingChildIdlesAndItsTaskRunsInTheNormalClass) {
  if (!may_raise_priority()) GTEST_SKIP() << "no CAP_SYS_NICE: children are started in the normal class";
  run({"a"}, dir.path());
  ASSERT_TRUE(all_waiting());
  const std::vector<int> pids = waiting_pids(log());
  ASSERT_EQ(pids.size(), depth);
  for (const int pid : pids) EXPECT_EQ(::sched_getscheduler(pid), SCHED_IDLE) << pid;
  const outcome taken = run({"b"}, dir.path());
  ASSERT_EQ(taken.values.size(), 1u);
  EXPECT_TRUE(taken.values[0]["ahead"].to_bool());
  EXPECT_EQ(taken.values[0]["policy"].to_int64(), SCHED_OTHER);
  EXPECT_EQ(taken.status, 0);
}

// The helper program's own waiting mode: a task read from the input answers as the same task
// given on the command line, and an empty input ends the program at once with success.
TEST(HelperReady, TheHelperProgramTakesItsTaskFromItsInput) {
  const std::string helper = server::helper::instance().program().string();
  const strings task = {"--lookup-user", "root"};
  struct answer {
    std::string name;
    std::int32_t status = 1;
    bool ended = false;
  };
  auto run = [&](bool ready) {
    answer a;
    auto value = [&a](const kavrone::any& v) { a.name = v["name"].to_string(); };
    auto end = [&a](std::int32_t s) {
      a.status = s;
      a.ended = true;
    };
    if (ready)
      server::helper::launch_ready(helper, task, "", value, end);
    else
      server::helper::launch(helper, task, {}, "", nullptr, value, end);
    EXPECT_TRUE(pump_until([&a] { return a.ended; }));
    return a;
  };
  const answer plain = run(false);
  EXPECT_EQ(plain.name, "root");
  EXPECT_EQ(plain.status, 0);
  run(true);
  ASSERT_EQ(server::helper::ready_count(), server::helper::ready_depth);
  const answer taken = run(true);
  EXPECT_EQ(taken.name, plain.name);
  EXPECT_EQ(taken.status, plain.status);
  server::helper::release_ready();

  answer released;
  server::helper::launch(helper, {std::string(server::helper::await_task_option)}, {}, "", [] { return std::string(); },
                         [&released](const kavrone::any&) { released.name = "output"; },
                         [&released](std::int32_t s) {
                           released.status = s;
                           released.ended = true;
                         });
  ASSERT_TRUE(pump_until([&released] { return released.ended; }));
  EXPECT_EQ(released.status, 0);
  EXPECT_EQ(released.name, "");
}

}  // namespace
