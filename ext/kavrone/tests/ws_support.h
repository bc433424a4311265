#pragma once
// Running node's ws (Debian's node-ws) as the peer of a WebSocket test: a script written to
// a temporary file, run by /usr/bin/node on its own thread while the test pumps the loop.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/runloop.h"
#include "loop_support.h"
#include "peer_process.h"

extern char** environ;

namespace kavrone::test {

// A node script run on its own thread while the test pumps the loop: its first output line
// and its exit reach the loop thread through dispatch. Each script ends itself after a
// time-out; the destructor kills a node still running.
class node_peer {
public:
  node_peer(const std::string& script, std::vector<std::string> args) : script_(script) {
    if (::access("/usr/bin/node", X_OK) != 0) throw std::runtime_error("node (Debian's nodejs) is not installed");
    if (::access("/usr/share/nodejs/ws/package.json", R_OK) != 0) {
      throw std::runtime_error("node's ws (Debian's node-ws) is not installed");
    }
    args.insert(args.begin(), {"/usr/bin/node", script_.path()});
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start node");
    }
    // Only this thread touches output_ until it dispatches; the loop thread reads the copies.
    reader_ = std::thread([this, fd = fds[0]] {
      std::string output;
      bool told_line = false;
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(chunk, static_cast<std::size_t>(n));
        const auto eol = output.find('\n');
        if (!told_line && eol != std::string::npos) {
          told_line = true;
          loop().dispatch([this, line = output.substr(0, eol)] { first_line = line; });
        }
      }
      ::close(fd);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      loop().dispatch([this, output, ok] {
        this->output = output;
        exit_ok = ok;
        done = true;
      });
    });
  }
  ~node_peer() {
    if (!done) ::kill(pid_, SIGKILL);
    reader_.join();
    loop().run(runloop::nowait);  // the reader's last dispatches, which point here
  }
  node_peer(const node_peer&) = delete;
  node_peer& operator=(const node_peer&) = delete;

  std::optional<std::string> first_line;
  std::string output;
  bool exit_ok = false;
  bool done = false;

private:
  temp_file script_;
  pid_t pid_ = 0;
  std::thread reader_;
};

const char* const node_prelude = R"(
const WebSocket = require('/usr/share/nodejs/ws');
setTimeout(() => { console.log('timeout'); process.exit(3); }, 8000).unref();
const sizes = [1, 125, 126, 65535, 65536];
function payload(n, seed) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = 97 + ((i * 7 + n + seed) % 26);
  return b;
}
)";

}  // namespace kavrone::test
