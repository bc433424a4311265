#include "kavrone/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kavrone/log.h"

namespace kavrone::crash {

namespace {

char crash_path[PATH_MAX] = {};
std::atomic<int> crash_console{STDERR_FILENO};

void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Only async-signal-safe calls: backtrace() was called once before, so it loads nothing.
void on_fatal_signal(int sig) {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char header[64];
  const int length = std::snprintf(header, sizeof header, "fatal signal %d; backtrace:\n", sig);
  const int console = crash_console.load();
  // The lines logged before the crash are the ones most wanted.
  log::detail::write_held_console(STDERR_FILENO);
  write_all(console, header, static_cast<std::size_t>(length));
  ::backtrace_symbols_fd(frames, count, console);
  if (crash_path[0]) {
    const int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      write_all(fd, header, static_cast<std::size_t>(length));
      ::backtrace_symbols_fd(frames, count, fd);
      ::close(fd);
    }
  }
  // The handler was reset on entry: the signal, pending until we return, ends the process
  // with its default action (and its core dump).
  ::raise(sig);
}

}  // namespace

void handle_fatal_signals() {
  void* warm[1];
  ::backtrace(warm, 1);
  static std::vector<char> stack(64 * 1024);
  stack_t alternate{};
  alternate.ss_sp = stack.data();
  alternate.ss_size = stack.size();
  ::sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

void set_folder(const std::string& folder) {
  const std::string path = folder + "/crash.txt";
  if (path.size() >= sizeof crash_path) return;
  std::memcpy(crash_path, path.c_str(), path.size() + 1);
}

void set_console(int fd) { crash_console.store(fd); }

}  // namespace kavrone::crash
