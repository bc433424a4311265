// Children started ahead of their task: launch_ready hands the task's arguments to a waiting
// child, which answers as a child started for the task would, and keeps ready_depth waiting
// behind it. Forked by a template of their kind once it serves, they still are the server's
// children in every respect.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper.h"
#include "kavrone/error.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "kavrone/process.h"
#include "kavrone/runloop.h"
#include "loop_support.h"
#include "peer_process.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::pump_until;
using strings = std::vector<std::string>;

// The children of this process, from /proc.
std::vector<int> own_children() {
  std::vector<int> children;
  DIR* proc = ::opendir("/proc");
  while (const dirent* e = proc ? ::readdir(proc) : nullptr) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) children.push_back(pid);
  }
  if (proc) ::closedir(proc);
  return children;
}

int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// A stand-in for the helper program's waiting mode. Every start appends "start <pid>" to
// the file "log" beside it (followed by " waiting" for a child started ahead); a task prints its
// arguments, whether it waited for them, its folder and its scheduling policy, and exits with its
// first argument when that is a number; a waiting child given an empty input appends
// "released <pid>". As a template it refuses to serve, so its children are all spawned.
constexpr const char* stand_in = R"(#!/usr/bin/python3
import errno, json, os, socket, struct, sys
log = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "log")
if sys.argv[1:] == ["--task-template"]:
    with socket.socket(fileno=0) as server:
        try:
            server.send(struct.pack("i", -errno.EOPNOTSUPP))
            while server.recv(64):
                pass
        except OSError:
            pass
    sys.exit(0)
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
    // Every child started has ended: a task by its own exit, a waiting one released, and the
    // template, which refused, sent away.
    EXPECT_TRUE(polled([&] { return count("start ") == count("released ") + tasks_ended; }));
    EXPECT_TRUE(pump_until([] { return own_children().empty(); }));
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

// The test program itself stands in for a helper program with a template. Started with
// --task-template it serves as kavrone::process::serve_template's template; started with
// --await-task it is a spawned ready child; started with other arguments than gtest's, a task
// launched plainly. A ready child reads its task from its input. A task prints {"args",
// "forked", "template", "ppid", "fds", "own_tid", "level", "policy"}, and then aborts for the
// task "abort", sleeps until killed for "sleep", or exits with its first argument's number.
// This runs before any test, and in the stand-in's processes never returns.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline");
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

// The numbered entries of /proc/self/fd, the listing's own left out.
std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return fds;
  while (const dirent* e = ::readdir(listing))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(listing)) fds.push_back(std::atoi(e->d_name));
  ::closedir(listing);
  return fds;
}

// A ready child's task, from its input; an empty input ends it.
std::vector<std::string> awaited_task() {
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(STDIN_FILENO, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::_Exit(120);
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (text.empty()) std::_Exit(0);
  std::vector<std::string> args;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

[[noreturn]] void run_stand_in_task(const std::vector<std::string>& args, bool forked, pid_t template_pid,
                                    std::int32_t level) {
  // The C library's id of this thread names a thread of this process: a thread's CPU clock is
  // readable only from its own process.
  clockid_t clock{};
  timespec used{};
  const bool own_tid = ::pthread_getcpuclockid(::pthread_self(), &clock) == 0 && ::clock_gettime(clock, &used) == 0;
  std::string json = "{\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) json += (i ? ",\"" : "\"") + args[i] + "\"";
  json += "],\"fds\":[";
  const std::vector<int> fds = open_fds();
  for (std::size_t i = 0; i < fds.size(); ++i) json += (i ? "," : "") + std::to_string(fds[i]);
  json += "],\"forked\":" + std::string(forked ? "true" : "false") + ",\"template\":" + std::to_string(template_pid) +
          ",\"ppid\":" + std::to_string(::getppid()) + ",\"own_tid\":" + (own_tid ? "true" : "false") +
          ",\"level\":" + std::to_string(level) + ",\"policy\":" + std::to_string(::sched_getscheduler(0)) + "}\n";
  std::fputs(json.c_str(), stdout);
  std::fflush(stdout);
  if (args[0] == "abort") std::abort();
  if (args[0] == "sleep")
    for (;;) ::pause();
  std::_Exit(std::atoi(args[0].c_str()));
}

struct stand_in_mode : ::testing::Environment {
  void SetUp() override {
    const std::vector<std::string> args = own_arguments();
    if (args.size() < 2 || args[1].rfind("--gtest", 0) == 0) return;
    if (args[1] == server::helper::task_template_option) {
      const pid_t self = ::getpid();
      std::int32_t level = 0;
      if (!kavrone::process::serve_template(STDIN_FILENO, level)) std::_Exit(0);
      run_stand_in_task(awaited_task(), true, self, level);
    }
    if (args[1] == server::helper::await_task_option) run_stand_in_task(awaited_task(), false, 0, -1);
    run_stand_in_task({args.begin() + 1, args.end()}, false, 0, -1);
  }
};
[[maybe_unused]] auto* const stand_in_registered = ::testing::AddGlobalTestEnvironment(new stand_in_mode);

const std::string& test_program() {
  static const std::string self = kavrone::path::self().string();
  return self;
}

// What the descriptors of `pid` name, in the order of their numbers.
std::vector<std::string> descriptors_of(int pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<int> numbers;
  DIR* listing = ::opendir(folder.c_str());
  while (const dirent* e = listing ? ::readdir(listing) : nullptr)
    if (e->d_name[0] != '.') numbers.push_back(std::atoi(e->d_name));
  if (listing) ::closedir(listing);
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::string> names;
  for (const int n : numbers) {
    char target[256] = {};
    const ssize_t length = ::readlink((folder + "/" + std::to_string(n)).c_str(), target, sizeof target - 1);
    names.emplace_back(target, length > 0 ? static_cast<std::size_t>(length) : 0);
  }
  return names;
}

// The log's error lines, while a test runs.
struct error_lines {
  error_lines() {
    kavrone::log::init("helper_ready_test");
    kavrone::log::add_sink("helper_ready_test", [this](kavrone::log::level_t level, const std::string& line) {
      if (level != kavrone::log::error) return;
      const std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    });
  }
  ~error_lines() { kavrone::log::remove_sink("helper_ready_test"); }
  bool has(const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A template started by the test, asked through kavrone::process as the server asks it.
class template_peer {
public:
  explicit template_peer(const std::string& program) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    socket_ = ends[0];
    const kavrone::process::starter spawn = kavrone::process::spawner(
        program, {std::string(server::helper::task_template_option)}, {{"OLVANE_SYSTEM_SERVICE", "1"}}, "");
    const int theirs = ends[1];
    EXPECT_TRUE(kavrone::process::create([&](int, int) { return spawn(theirs, -1); }, pid_, nullptr, nullptr,
                                         [this](std::int32_t code) {
                                           exit_code_ = code;
                                           ended_ = true;
                                         }));
    ::close(theirs);
  }
  ~template_peer() {
    ::close(socket_);
    EXPECT_TRUE(kavrone::test::pump_until([this] { return ended_; }));
    EXPECT_EQ(exit_code_, 0);
  }
  int socket() const { return socket_; }
  std::int32_t pid() const { return pid_; }
  bool ended() const { return ended_; }
  // What it said first: 0 when it serves.
  std::int32_t state() { return polled([this] { return kavrone::process::template_state(socket_); }, 1); }
  // What `read` gives once it is other than `waiting`: nothing on the loop tells of the
  // socket, so it is polled.
  static std::int32_t polled(const std::function<std::int32_t()>& read, std::int32_t waiting) {
    std::int32_t said = waiting;
    EXPECT_TRUE(kavrone::test::pump_until(
        [&] {
          if (said == waiting) said = read();
          if (said == waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return said != waiting;
        },
        std::chrono::seconds(60), kavrone::runloop::nowait));
    return said;
  }

  struct child_end {
    std::int32_t pid = 0;
    kavrone::any value;
    std::int32_t code = 1;
  };
  // A child made by the template for `args`: its first value and its exit code. `before_input`
  // runs on the loop once the child exists, before its task's arguments are written.
  child_end run(const strings& args, std::chrono::milliseconds timeout = std::chrono::milliseconds::zero(),
                const std::function<void(std::int32_t pid)>& before_input = nullptr) {
    child_end end;
    bool ended = false;
    std::string output;
    std::string text;
    for (const std::string& a : args) text += a + '\0';
    auto given = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = given->get_future().share();
    // Asked as the server asks, without waiting: the answer is read once the socket has it.
    int input[2] = {-1, -1};
    int output_pipe[2] = {-1, -1};
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(kavrone::process::send_child_request(socket_, input[0], output_pipe[1], kavrone::log::level(), false),
              0);
    ::close(input[0]);
    ::close(output_pipe[1]);
    const std::int32_t answer = polled([this] { return kavrone::process::child_answer(socket_); }, 0);
    EXPECT_GT(answer, 0);
    end.pid = answer;
    const bool started = answer > 0 && kavrone::process::adopt(
        {answer, input[1], output_pipe[0]},
        [go, text] {
          go.wait();
          return text;
        },
        [&output](const kavrone::buffer& chunk) {
          output.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        },
        [&](std::int32_t code) {
          end.code = code;
          ended = true;
        },
        timeout);
    if (answer <= 0) {
      ::close(input[1]);
      ::close(output_pipe[0]);
    }
    EXPECT_TRUE(started);
    if (started && before_input) before_input(end.pid);
    given->set_value();
    EXPECT_TRUE(kavrone::test::pump_until([&ended] { return ended; }));
    const std::size_t line = output.find('\n');
    if (line != std::string::npos) end.value = kavrone::json::inflate(output.substr(0, line));
    return end;
  }

private:
  int socket_ = -1;
  std::int32_t pid_ = 0;
  bool ended_ = false;
  std::int32_t exit_code_ = -1;
};

std::vector<int> ints_of(const kavrone::any& list) {
  std::vector<int> out;
  for (const kavrone::any& v : list) out.push_back(static_cast<int>(v.to_int64()));
  return out;
}

// A child made by a template is the server's own child, as a spawned one: only the standard
// descriptors, the C library's thread id its own, the log level of the request; its output,
// exit code, signal death and time-out reach the server as a spawned child's do.
TEST(TaskTemplate, AForkedChildEndsAsASpawnedChildDoes) {
  error_lines errors;
  template_peer peer(test_program());
  ASSERT_EQ(peer.state(), 0);
  const auto three = peer.run({"3", "x"});
  EXPECT_EQ(three.code, 3);
  EXPECT_TRUE(three.value["forked"].to_bool());
  EXPECT_EQ(args_of(three.value), (strings{"3", "x"}));
  EXPECT_EQ(three.value["template"].to_int64(), peer.pid());
  EXPECT_EQ(three.value["ppid"].to_int64(), ::getpid());
  EXPECT_EQ(ints_of(three.value["fds"]), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(three.value["own_tid"].to_bool());
  EXPECT_EQ(three.value["level"].to_int64(), kavrone::log::level());
  EXPECT_EQ(three.value["policy"].to_int64(), SCHED_OTHER);

  const auto aborted = peer.run({"abort"});
  EXPECT_TRUE(aborted.value["forked"].to_bool());
  EXPECT_EQ(aborted.code, static_cast<std::int32_t>(kavrone::error_t::internal_error));
  EXPECT_TRUE(errors.has("process " + std::to_string(aborted.pid) + " ended by signal " + std::to_string(SIGABRT)));

  const auto slept = peer.run({"sleep"}, std::chrono::milliseconds(300));
  EXPECT_TRUE(slept.value["forked"].to_bool());
  EXPECT_EQ(slept.code, static_cast<std::int32_t>(kavrone::error_t::timeout));
  EXPECT_NE(::kill(slept.pid, 0), 0);  // reaped
  EXPECT_FALSE(peer.ended());
}

// The template reads requests of one size with exactly two descriptors: any other is answered
// with EINVAL, its descriptors are not kept, and the template serves on.
TEST(TaskTemplate, ARequestOfAnotherFormIsRefused) {
  template_peer peer(test_program());
  ASSERT_EQ(peer.state(), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  auto ask = [&](std::size_t bytes, int descriptors) {
    char data[12] = {};
    iovec io{data, bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (descriptors > 0) {
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(descriptors));
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(descriptors));
      const int fds[3] = {pipe_ends[0], pipe_ends[1], pipe_ends[0]};
      std::memcpy(CMSG_DATA(rights), fds, sizeof(int) * static_cast<std::size_t>(descriptors));
    }
    EXPECT_EQ(::sendmsg(peer.socket(), &message, 0), static_cast<ssize_t>(bytes));
    std::int32_t answer = 0;
    EXPECT_EQ(::recv(peer.socket(), &answer, sizeof answer, 0), static_cast<ssize_t>(sizeof answer));
    return answer;
  };
  const struct {
    std::size_t bytes;
    int descriptors;
  } forms[] = {{8, 0}, {8, 1}, {8, 3}, {12, 2}, {4, 2}};
  for (const auto& form : forms)
    EXPECT_EQ(ask(form.bytes, form.descriptors), -EINVAL) << form.bytes << " bytes, " << form.descriptors << " fds";
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  const auto after = peer.run({"0"});
  EXPECT_EQ(after.code, 0);
  EXPECT_EQ(ints_of(after.value["fds"]), (std::vector<int>{0, 1, 2}));
}

// The helper program serves as a template: its child waits for its task with the standard
// descriptors only, named as a waiting helper, and answers as a spawned helper does.
TEST(TaskTemplate, TheHelperProgramServesAsATemplate) {
  template_peer peer(server::helper::instance().program().string());
  ASSERT_EQ(peer.state(), 0);
  const auto root = peer.run({"--lookup-user", "root"}, std::chrono::milliseconds::zero(), [](std::int32_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // Its set-up done: it has renamed itself.
    EXPECT_TRUE(kavrone::test::pump_until(
        [&] {
          std::ifstream cmdline(proc + "/cmdline");
          const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
          if (text.find(std::string(server::helper::await_task_option)) != std::string::npos) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return false;
        },
        std::chrono::seconds(60), kavrone::runloop::nowait));
    // Its input and output are the pipes made for it, and no socket (the template's) is left:
    // what it holds besides are its own run loop's.
    const std::vector<std::string> fds = descriptors_of(pid);
    ASSERT_GE(fds.size(), 3u);
    EXPECT_EQ(fds[0].rfind("pipe:", 0), 0u) << fds[0];
    EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
    for (const std::string& fd : fds) EXPECT_EQ(fd.rfind("socket:", 0), std::string::npos) << fd;
    EXPECT_EQ(parent_of(pid), ::getpid());
  });
  EXPECT_EQ(root.value["name"].to_string(), "root");
  EXPECT_EQ(root.code, 0);
}

// launch_ready's children through the template: once it serves, a ready child is a copy of it,
// the server's child; released, the template and every child end.
struct served_fixture : ::testing::Test {
  kavrone::test::temp_dir dir{"helper-template-"};
  std::string folder = dir.path();

  void TearDown() override {
    server::helper::release_ready();
    EXPECT_TRUE(kavrone::test::pump_until([] { return own_children().empty(); }));
  }
  kavrone::any run(const strings& args, std::int32_t* status = nullptr) {
    kavrone::any first;
    bool ended = false;
    server::helper::launch_ready(
        test_program(), args, folder,
        [&first](const kavrone::any& v) {
          if (first.is_null()) first = v;
        },
        [&](std::int32_t s) {
          if (status) *status = s;
          ended = true;
        });
    EXPECT_TRUE(kavrone::test::pump_until([&ended] { return ended; }));
    return first;
  }
  // Once the template serves, the children that waited from before it are used up: every
  // child from here on is forked.
  void until_served() {
    ASSERT_TRUE(kavrone::test::pump_until(
        [&] {
          if (server::helper::template_serves(test_program(), folder)) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return false;
        },
        std::chrono::seconds(60), kavrone::runloop::nowait));
    for (std::size_t i = 0; i < server::helper::ready_depth; ++i) run({"0"});
    // The children asked for meanwhile are taken once the template has answered.
    ASSERT_TRUE(
        kavrone::test::pump_until([] { return server::helper::ready_count() == server::helper::ready_depth; }));
  }
  // The pid of the template that forked a task's child, once it has answered for every child
  // it was asked for since.
  void serving_template(int& pid) {
    run({"0"});
    until_served();
    pid = static_cast<int>(run({"0"})["template"].to_int64());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(
        kavrone::test::pump_until([] { return server::helper::ready_count() == server::helper::ready_depth; }));
  }
};

TEST_F(served_fixture, ReadyChildrenComeFromTheTemplateAndEndWithIt) {
  const kavrone::any plain = run({"0"});
  EXPECT_FALSE(plain["forked"].to_bool());
  until_served();
  std::int32_t status = 0;
  const kavrone::any forked = run({"3"}, &status);
  EXPECT_TRUE(forked["forked"].to_bool());
  EXPECT_EQ(forked["ppid"].to_int64(), ::getpid());
  EXPECT_EQ(status, server::helper::status_of(3));
  const auto template_pid = static_cast<int>(forked["template"].to_int64());
  ASSERT_TRUE(kavrone::test::pump_until([] { return server::helper::ready_count() == server::helper::ready_depth; }));
  // The template and the children waiting; released, all of them end (the fixture's check).
  const std::vector<int> children = own_children();
  EXPECT_EQ(children.size(), 1 + server::helper::ready_depth);
  EXPECT_NE(std::find(children.begin(), children.end(), template_pid), children.end());
  // The forked ones wait in the idle class where the server can lift them out again, and the
  // task ran in the normal class; the template stays in the normal class, where a busy machine
  // leaves it its share (in the idle class it would miss its answers' time limit there).
  EXPECT_EQ(forked["policy"].to_int64(), SCHED_OTHER);
  EXPECT_EQ(::sched_getscheduler(template_pid), SCHED_OTHER);
  if (may_raise_priority())
    for (const int pid : children)
      if (pid != template_pid) EXPECT_EQ(::sched_getscheduler(pid), SCHED_IDLE) << pid;
}

// A template that dies leaves its children to the server; the next children are spawned, and
// those after them come from a new template.
TEST_F(served_fixture, ADeadTemplateIsReplaced) {
  // Killed once it has answered for every child it was asked for: one killed between a fork
  // and its answer leaves that child unknown to the server.
  int first = 0;
  ASSERT_NO_FATAL_FAILURE(serving_template(first));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(kavrone::test::pump_until([&] { return !server::helper::template_serves(test_program(), folder); }));
  // The children made before still wait, and run their tasks.
  for (std::size_t i = 0; i < server::helper::ready_depth; ++i) {
    std::int32_t status = 1;
    const kavrone::any v = run({"0"}, &status);
    EXPECT_TRUE(v["forked"].to_bool());
    EXPECT_EQ(v["template"].to_int64(), first);
    EXPECT_EQ(status, 0);
  }
  // Those started after its end were spawned.
  for (std::size_t i = 0; i < server::helper::ready_depth; ++i) EXPECT_FALSE(run({"0"})["forked"].to_bool());
  until_served();
  const kavrone::any renewed = run({"0"});
  EXPECT_TRUE(renewed["forked"].to_bool());
  EXPECT_NE(renewed["template"].to_int64(), first);
}

// A template that stops answering is sent away once its answer is 5 s late: it is killed, the
// child it was asked for is spawned instead, and the tasks meanwhile run on the children ready.
TEST_F(served_fixture, ASilentTemplateIsKilledAndItsChildSpawned) {
  int silent = 0;
  ASSERT_NO_FATAL_FAILURE(serving_template(silent));
  ASSERT_EQ(::kill(silent, SIGSTOP), 0);
  // This task takes a child made before; its successor is asked of the stopped template.
  std::int32_t status = 1;
  EXPECT_TRUE(run({"0"}, &status)["forked"].to_bool());
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(kavrone::test::pump_until([&] {
    const std::vector<int> children = own_children();
    return !server::helper::template_serves(test_program(), folder) &&
           server::helper::ready_count() == server::helper::ready_depth &&
           std::find(children.begin(), children.end(), silent) == children.end();
  }));
  std::size_t spawned = 0;
  for (std::size_t i = 0; i < server::helper::ready_depth; ++i) {
    status = 1;
    if (!run({"0"}, &status)["forked"].to_bool()) ++spawned;
    EXPECT_EQ(status, 0);
  }
  EXPECT_GE(spawned, 1u);
}

}  // namespace
