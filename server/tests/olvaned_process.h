#pragma once
// olvaned run by a test: in a network namespace of its own (so that its listeners see only
// a loopback of their own), with the environment the test gives, its standard output and
// error read together. Needs unshare(1) and ip(8); CI runs as root.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "peer_process.h"

namespace server::test {

// The program under test, built beside this test.
inline const std::string olvaned_path = OLVANED_PATH;

// The words that run olvaned with `env` (NAME=value words) and `args`.
inline std::vector<std::string> olvaned_words(const std::vector<std::string>& env, const std::vector<std::string>& args,
                                              bool own_network = true) {
  std::vector<std::string> words;
  if (own_network) words = {"unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""};
  words.push_back("env");
  words.insert(words.end(), env.begin(), env.end());
  words.push_back(olvaned_path);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// A program whose standard output and error the test reads as they come.
class child_process {
public:
  explicit child_process(const std::vector<std::string>& words) {
    const kavrone::test::spawned child = kavrone::test::spawn(words, false, true);
    pid_ = child.pid;
    fd_ = child.output;
  }
  ~child_process() {
    if (status_ == unset) {
      ::kill(pid_, SIGKILL);
      finish();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Reads until the output holds `text` (true) or the program ends or the time is up.
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the end: the exit status, or 128 + the signal that ended it.
  int finish() {
    if (status_ != unset) return status_;
    while (read_some(-1)) {
    }
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }

  std::string output;

private:
  static constexpr int unset = -1000;

  // False at the end of the output or when nothing came in `wait_ms`.
  bool read_some(int wait_ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char chunk[8192];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    output.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = 0;
  int fd_ = -1;
  int status_ = unset;
};

class olvaned_process : public child_process {
public:
  olvaned_process(const std::vector<std::string>& env, const std::vector<std::string>& args, bool own_network = true)
      : child_process(olvaned_words(env, args, own_network)) {}
};

// Runs olvaned to its end: (status, output).
inline std::pair<int, std::string> run_olvaned(const std::vector<std::string>& env, const std::vector<std::string>& args,
                                               bool own_network = true) {
  olvaned_process process(env, args, own_network);
  const int status = process.finish();
  return {status, process.output};
}

// The whole of a file, or nothing when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace server::test
