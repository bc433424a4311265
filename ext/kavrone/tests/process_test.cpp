#include "kavrone/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/runloop.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"

namespace {

using namespace std::chrono_literals;
using kavrone::buffer;
using kavrone::test::pump_until;

constexpr std::int32_t internal_error = static_cast<std::int32_t>(kavrone::error_t::internal_error);
constexpr std::int32_t timed_out = static_cast<std::int32_t>(kavrone::error_t::timeout);

struct request {
  std::string path{};
  std::vector<std::string> arguments{};
  std::vector<std::pair<std::string, std::string>> environment{};
  std::string working_directory{};
  kavrone::process::input_provider input{};
  bool capture = true;
  std::chrono::milliseconds timeout = std::chrono::milliseconds::zero();
};

struct outcome {
  bool started = false;
  std::int32_t pid = -1;
  std::string output;
  std::size_t chunks = 0;
  std::vector<std::int32_t> exits;
  std::size_t exits_during_create = 0;
  bool chunk_after_exit = false;
  bool off_loop_thread = false;
};

// Starts the child and runs the loop until its exit call, then a little longer so that a
// second exit call or a late chunk would show.
outcome run(request r) {
  outcome result;
  const auto loop_thread = std::this_thread::get_id();
  kavrone::process::output_handler output;
  if (r.capture) {
    output = [&result, loop_thread](const buffer& chunk) {
      if (!result.exits.empty()) result.chunk_after_exit = true;
      if (std::this_thread::get_id() != loop_thread) result.off_loop_thread = true;
      ++result.chunks;
      result.output.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    };
  }
  result.started = kavrone::process::create(
      r.path, r.arguments, r.environment, r.working_directory, result.pid, std::move(r.input), std::move(output),
      [&result, loop_thread](std::int32_t code) {
        if (std::this_thread::get_id() != loop_thread) result.off_loop_thread = true;
        result.exits.push_back(code);
      },
      r.timeout);
  result.exits_during_create = result.exits.size();
  EXPECT_TRUE(pump_until([&result] { return !result.exits.empty(); }, 20s)) << "no exit call for " << r.path;
  kavrone::test::pump_for(50ms);
  return result;
}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  return text;
}

// Input written whole and then closed, so cat ends; 10 MB come back in order, then one
// exit call, everything on the loop thread but the provider.
TEST(process, cat_echoes_ten_megabytes_in_order) {
  const std::string input = pattern(10 * 1024 * 1024);
  std::thread::id provider_thread;
  const auto o = run({.path = "/bin/cat",
                      .input = [&input, &provider_thread] {
                        provider_thread = std::this_thread::get_id();
                        return input;
                      }});
  ASSERT_TRUE(o.started);
  EXPECT_GT(o.pid, 0);
  EXPECT_EQ(o.exits, std::vector<std::int32_t>{0});
  EXPECT_TRUE(o.output == input) << "got " << o.output.size() << " bytes";
  EXPECT_GT(o.chunks, 1u);
  EXPECT_FALSE(o.chunk_after_exit);
  EXPECT_FALSE(o.off_loop_thread);
  EXPECT_NE(provider_thread, std::this_thread::get_id());
}

TEST(process, output_without_handler_is_drained) {
  // Far beyond a pipe's capacity: the child would block for ever if nobody read.
  const auto o = run({.path = "/usr/bin/head", .arguments = {"-c", "20000000", "/dev/zero"}, .capture = false});
  ASSERT_TRUE(o.started);
  EXPECT_EQ(o.exits, std::vector<std::int32_t>{0});
}

TEST(process, silent_child_and_unread_input) {
  // No output: no chunk, one exit call. Without a provider the child's input is empty.
  auto o = run({.path = "/bin/cat"});
  EXPECT_EQ(o.chunks, 0u);
  EXPECT_EQ(o.exits, std::vector<std::int32_t>{0});
  // A child that exits without reading its input: the failed write harms nothing.
  o = run({.path = "/bin/sh", .arguments = {"-c", "exit 4"}, .input = [] { return pattern(4 * 1024 * 1024); }});
  EXPECT_EQ(o.exits, std::vector<std::int32_t>{4});
}

TEST(process, exit_status_mapping) {
  const struct {
    const char* script;
    std::int32_t code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"exit 255", 255},
      {"exit 256", 0},  // the shell's status is 8 bits wide
      {"kill -TERM $$", internal_error},
      {"kill -KILL $$", internal_error},  // the signal of a time-out, without one
  };
  for (const auto& c : cases) {
    const auto o = run({.path = "/bin/sh", .arguments = {"-c", c.script}});
    EXPECT_EQ(o.exits, std::vector<std::int32_t>{c.code}) << c.script;
  }
}

TEST(process, arguments_reach_the_child_verbatim) {
  // No shell between us and the child: quotes, spaces and $ stay as they are.
  const auto o = run({.path = "/bin/sh",
                      .arguments = {"-c", "printf '%s|' \"$@\"", "zero", "a b", "\"q\"", "$HOME", ""}});
  EXPECT_EQ(o.output, "a b|\"q\"|$HOME||");
  EXPECT_EQ(o.exits, std::vector<std::int32_t>{0});
}

TEST(process, extra_environment_overrides_inherited) {
  ::setenv("KAVRONE_PROCESS_TEST", "outer", 1);
  ::setenv("KAVRONE_PROCESS_KEPT", "kept", 1);
  const auto o = run({.path = "/usr/bin/printenv",
                      .arguments = {"KAVRONE_PROCESS_TEST", "KAVRONE_PROCESS_NEW", "KAVRONE_PROCESS_KEPT"},
                      .environment = {{"KAVRONE_PROCESS_TEST", "inner"},
                                      {"KAVRONE_PROCESS_NEW", "x=y"},
                                      {"KAVRONE_PROCESS_TEST", "second"}}});
  EXPECT_EQ(o.output, "inner\nx=y\nkept\n");
  EXPECT_EQ(o.exits, std::vector<std::int32_t>{0});
  // Only one entry per name reaches the child.
  const auto all = run({.path = "/usr/bin/env", .environment = {{"KAVRONE_PROCESS_TEST", "inner"}}});
  EXPECT_EQ(all.output.find("KAVRONE_PROCESS_TEST=outer"), std::string::npos);
  EXPECT_NE(all.output.find("KAVRONE_PROCESS_TEST=inner"), std::string::npos);
  ::unsetenv("KAVRONE_PROCESS_TEST");
  ::unsetenv("KAVRONE_PROCESS_KEPT");
}

TEST(process, working_directory) {
  auto o = run({.path = "/bin/sh", .arguments = {"-c", "pwd"}, .working_directory = "/usr"});
  EXPECT_EQ(o.output, "/usr\n");
  // A relative program path is taken from our directory, not the child's.
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  std::string relative;
  for (const char* p = here + 1; *p; ++p) relative += *p == '/' ? "../" : "";
  relative += "../bin/sh";
  o = run({.path = relative, .arguments = {"-c", "pwd"}, .working_directory = "/tmp"});
  EXPECT_EQ(o.output, "/tmp\n");
  EXPECT_EQ(o.exits, std::vector<std::int32_t>{0});
}

// A child starts as a fresh program would: signals at their defaults and none blocked
// whatever this process ignores or blocks, and no descriptor of ours but the standard three
// and those we meant to pass on (none marked close-on-exec, such as a pipe of another child).
TEST(process, child_starts_clean) {
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignored, &before), 0);
  sigset_t blocked;
  sigset_t previous;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  const int stray = ::open("/dev/null", O_RDONLY);  // inherited only if it lacked close-on-exec
  ASSERT_GE(stray, 0);
  ASSERT_EQ(::fcntl(stray, F_SETFD, FD_CLOEXEC), 0);
  auto o = run({.path = "/bin/grep", .arguments = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});
  // The shell opens nothing of its own for -c: it lists what it was given.
  auto fds = run({.path = "/bin/sh", .arguments = {"-c", "ls /proc/$$/fd"}});
  std::set<std::string> passed_on = {"0", "1", "2"};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string name = entry.path().filename().string();
    const int flags = ::fcntl(std::stoi(name), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) passed_on.insert(name);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGUSR1, &before, nullptr);
  ::close(stray);
  // Signals 1 to 31; the C library's own above them are left as they are.
  EXPECT_EQ(o.output.substr(0, 24), "SigBlk:\t0000000000000000");
  EXPECT_NE(o.output.find("SigIgn:\t"), std::string::npos);
  const std::string ignored_mask = o.output.substr(o.output.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ignored_mask, nullptr, 16) & 0x7fffffffu, 0u) << o.output;
  std::set<std::string> listed;
  for (std::size_t at = 0, end = 0; (end = fds.output.find('\n', at)) != std::string::npos; at = end + 1) {
    listed.insert(fds.output.substr(at, end - at));
  }
  EXPECT_EQ(listed, passed_on);
}

TEST(process, refused_starts) {
  kavrone::test::log_capture logs(kavrone::log::error);
  // The C library would run it through the shell.
  const kavrone::test::temp_file text_file("touch /tmp/kavrone-process-shell-ran\n");
  ASSERT_EQ(::chmod(text_file.path().c_str(), 0755), 0);
  const struct {
    const char* name;
    request r;
  } cases[] = {
      {"missing program", {.path = "/nonexistent/program"}},
      {"bare name: PATH is not searched", {.path = "printenv"}},
      {"no execute permission", {.path = "/etc/passwd"}},
      {"executable text that is no script", {.path = text_file.path()}},
      {"a folder", {.path = "/usr"}},
      {"missing working directory", {.path = "/bin/true", .working_directory = "/nonexistent/folder"}},
      {"NUL in an argument", {.path = "/bin/echo", .arguments = {std::string("a\0b", 3)}}},
      {"'=' in a variable name", {.path = "/bin/true", .environment = {{"A=B", "c"}}}},
      {"empty variable name", {.path = "/bin/true", .environment = {{"", "c"}}}},
  };
  for (const auto& c : cases) {
    const auto o = run(c.r);
    EXPECT_FALSE(o.started) << c.name;
    EXPECT_EQ(o.pid, 0) << c.name;
    EXPECT_EQ(o.exits, std::vector<std::int32_t>{internal_error}) << c.name;
    EXPECT_EQ(o.exits_during_create, 1u) << c.name << ": reported before create returned";
  }
  EXPECT_NE(::access("/tmp/kavrone-process-shell-ran", F_OK), 0);
}

TEST(process, empty_path_calls_nothing) {
  kavrone::test::log_capture logs(kavrone::log::error);
  std::int32_t pid = -1;
  bool called = false;
  EXPECT_FALSE(kavrone::process::create("", {}, {}, "", pid, nullptr, nullptr, [&called](std::int32_t) { called = true; }));
  kavrone::test::pump_for(20ms);
  EXPECT_EQ(pid, 0);
  EXPECT_FALSE(called);
  EXPECT_TRUE(logs.contains("no path"));
}

TEST(process, time_out_kills_the_child) {
  kavrone::test::log_capture logs(kavrone::log::error);
  auto o = run({.path = "/bin/sleep", .arguments = {"30"}, .timeout = 100ms});
  EXPECT_EQ(o.exits, std::vector<std::int32_t>{timed_out});
  // A descendant that keeps the output open past the time-out does not hold the exit call;
  // what came before it is still delivered.
  // (The time-out leaves a loaded machine room to start the shell; the descendant outlives it.)
  o = run({.path = "/bin/sh", .arguments = {"-c", "echo started; sleep 10 2>/dev/null & exit 0"}, .timeout = 1500ms});
  EXPECT_EQ(o.output, "started\n");
  EXPECT_EQ(o.exits, std::vector<std::int32_t>{timed_out});
  // Ended before its time-out: the real status.
  o = run({.path = "/bin/sh", .arguments = {"-c", "exit 9"}, .timeout = 10s});
  EXPECT_EQ(o.exits, std::vector<std::int32_t>{9});
}

TEST(process, read_stdout_delivers_in_order_on_the_loop) {
  const std::string source = pattern(100 * 1000 + 17);
  std::string received;
  bool off_loop = false;
  bool finished = false;
  const auto loop_thread = std::this_thread::get_id();
  std::thread worker([&] {
    std::size_t at = 0;
    std::size_t step = 1;
    kavrone::process::read_stdout(
        [&](const buffer& chunk) {
          if (std::this_thread::get_id() != loop_thread) off_loop = true;
          received.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        },
        [&](buffer& into, std::uint64_t& read) {
          if (at == source.size()) return false;
          // Varying sizes, empty reads among them.
          const std::size_t n = std::min<std::size_t>({step++ % 1500, into.capacity(), source.size() - at});
          into.assign(source.data() + at, n);
          at += n;
          read = n;
          return true;
        });
    kavrone::runloop::shared().dispatch([&finished] { finished = true; });
  });
  EXPECT_TRUE(pump_until([&finished] { return finished; }));
  worker.join();
  EXPECT_TRUE(received == source);
  EXPECT_FALSE(off_loop);

  // Without a handler the source is read to its end all the same.
  int reads = 0;
  kavrone::process::read_stdout(nullptr, [&reads](buffer&, std::uint64_t& read) {
    read = 10;
    return ++reads < 5;
  });
  EXPECT_EQ(reads, 5);
}

TEST(process, resident_memory_follows_use) {
  const std::uint64_t before = kavrone::process::resident_memory();
  EXPECT_GT(before, 0u);
  std::vector<char> block(64 * 1024 * 1024);
  for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
  const std::uint64_t after = kavrone::process::resident_memory();
  EXPECT_GE(after, before + 32u * 1024 * 1024);
  EXPECT_EQ(block[4096], 1);
}

}  // namespace
