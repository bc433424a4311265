#include "../console.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace olvane::console {

namespace {

// What the signal handler restores; written before the handlers are installed.
int echo_fd = -1;
struct termios saved_mode {};

void restore_and_die(int sig) {
  ::tcsetattr(echo_fd, TCSAFLUSH, &saved_mode);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off for as long as it lives, with the stop signals restoring the terminal first.
class quiet_terminal {
public:
  explicit quiet_terminal(int fd) {
    if (!::isatty(fd) || ::tcgetattr(fd, &saved_mode) != 0) return;
    echo_fd = fd;
    struct sigaction action {};
    action.sa_handler = restore_and_die;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    struct termios quiet = saved_mode;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    if (!active_) restore_handlers();
  }
  ~quiet_terminal() {
    if (!active_) return;
    ::tcsetattr(echo_fd, TCSAFLUSH, &saved_mode);
    restore_handlers();
  }
  quiet_terminal(const quiet_terminal&) = delete;
  quiet_terminal& operator=(const quiet_terminal&) = delete;

private:
  void restore_handlers() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  bool active_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

std::string read_secret(int fd, const char* prompt) {
  const bool terminal = ::isatty(fd);
  std::string secret;
  // Room enough that growing leaves no partial copies of a password in freed memory.
  secret.reserve(512);
  {
    quiet_terminal quiet(fd);
    // Shown once nothing typed can be echoed any more.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    // One byte at a time, so that nothing after the line is taken from a pipe that a
    // caller may still use.
    for (;;) {
      char c = 0;
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n' || c == '\x01') break;
      secret.push_back(c);
    }
  }
  // The typed line feed was not echoed: end the prompt's line for the person at the terminal.
  if (terminal) (void)!::write(STDERR_FILENO, "\n", 1);
  return secret;
}

}  // namespace olvane::console
