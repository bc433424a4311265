// Console lines logged inside a turn of the run loop, which go to standard error a buffer at a
// time: none is lost or reordered, an error goes out at once with every line before it, a
// line of another thread comes after the lines logged before it, and a line that waits when
// the process dies of a fatal signal still reaches standard error ahead of the backtrace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/crash.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "log_capture.h"

namespace {

// Standard error goes to a file of its own while this lives.
class stderr_to_file {
public:
  stderr_to_file() {
    char name[] = "/tmp/kavrone-log-console-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~stderr_to_file() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  stderr_to_file(const stderr_to_file&) = delete;
  stderr_to_file& operator=(const stderr_to_file&) = delete;

  std::string text() const {
    std::string all;
    char chunk[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
      if (n <= 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
  }

private:
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

// Whether each of `needles` occurs in `text`, each after the one before it.
bool in_order(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const auto& needle : needles) {
    at = text.find(needle, at);
    if (at == std::string::npos) return false;
    at += needle.size();
  }
  return true;
}

TEST(LogConsole, LinesOfATurnKeepTheirOrderAndErrorsGoOutAtOnce) {
  stderr_to_file out;
  const kavrone::test::log_capture capture;
  std::string at_error;
  std::string after_thread;
  std::vector<std::string> expected;
  // More than one buffer's worth: the lines of a full buffer go out without a gap.
  for (int i = 0; i < 2000; ++i) expected.push_back("busy line " + std::to_string(i) + " " + std::string(60, 'x'));
  auto& loop = kavrone::runloop::shared();
  loop.dispatch([&] {
    KLOG_INFO("first line");
    KLOG_ERROR("second line");
    at_error = out.text();
    KLOG_INFO("third line");
    std::thread([] { KLOG_INFO("fourth line, of another thread"); }).join();
    after_thread = out.text();
    for (const auto& line : expected) KLOG_INFO("%", line);
    KLOG_INFO("last line");
  });
  loop.run(kavrone::runloop::nowait);

  EXPECT_TRUE(in_order(at_error, {"first line", "second line"})) << at_error;
  EXPECT_TRUE(in_order(after_thread, {"second line", "third line", "fourth line, of another thread"})) << after_thread;
  const std::string all = out.text();
  expected.insert(expected.begin(), {"first line", "second line", "third line", "fourth line, of another thread"});
  expected.push_back("last line");
  EXPECT_TRUE(in_order(all, expected));
  // Every line once: a buffer written twice would repeat them.
  std::size_t lines = 0;
  for (const char c : all) lines += c == '\n';
  EXPECT_EQ(lines, expected.size());
}

TEST(LogConsole, AWaitingLineGoesOutBeforeTheBacktraceOfAFatalSignal) {
  EXPECT_EXIT(
      {
        const kavrone::test::log_capture capture;
        kavrone::crash::handle_fatal_signals();
        auto& loop = kavrone::runloop::shared();
        loop.dispatch([] {
          KLOG_INFO("logged before the crash");
          ::raise(SIGABRT);
        });
        loop.run(kavrone::runloop::nowait);
        std::exit(0);
      },
      testing::KilledBySignal(SIGABRT), "logged before the crash[^\n]*\nfatal signal 6");
}

}  // namespace
