#pragma once
// Runs a real peer program (coreutils and the like) on a temporary file and returns what
// it wrote to standard output. Started with an argument vector, never through a shell.
// Also the temporary files and folders and the spawning the other peer helpers build on.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kavrone::test {

// $TMPDIR or /tmp, without a trailing '/'.
inline std::string temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

class temp_file {
public:
  explicit temp_file(std::string_view contents) {
    path_ = temp_folder() + "/kavrone-peer-XXXXXX";
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    std::size_t done = 0;
    while (done < contents.size()) {
      const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("writing the temporary file failed");
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~temp_file() { ::unlink(path_.c_str()); }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// A folder of its own under the temporary folder, named `prefix` and six random characters,
// removed with everything in it.
class temp_dir {
public:
  explicit temp_dir(std::string_view prefix = "kavrone-peer-") {
    path_ = temp_folder() + "/" + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  }
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// A started program and our ends of its pipes; -1 where there is no pipe.
struct spawned {
  pid_t pid = 0;
  int input = -1;   // writes reach its standard input
  int output = -1;  // reads its standard output (and its standard error when merged)
};

// Starts `args` (args[0] looked up in PATH unless it holds a '/') with its standard output on a
// pipe; with `with_input` its standard input comes from another pipe, with `merge_errors` its
// standard error goes to the output pipe (otherwise both stay ours). Throws when it cannot
// start. The caller closes the descriptors and reaps the pid (wait_status).
inline spawned spawn(std::vector<std::string> args, bool with_input = false, bool merge_errors = false) {
  if (args.empty()) throw std::runtime_error("spawn: no program");
  int in_fds[2] = {-1, -1}, out_fds[2] = {-1, -1};
  if (with_input && ::pipe2(in_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out_fds, O_CLOEXEC) != 0) {
    if (with_input) {
      ::close(in_fds[0]);
      ::close(in_fds[1]);
    }
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_input) posix_spawn_file_actions_adddup2(&actions, in_fds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
  if (merge_errors) posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  spawned child;
  const int rc = ::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (with_input) ::close(in_fds[0]);
  ::close(out_fds[1]);
  if (rc != 0) {
    if (with_input) ::close(in_fds[1]);
    ::close(out_fds[0]);
    throw std::runtime_error("cannot start " + args[0] + ": is it installed?");
  }
  child.input = in_fds[1];
  child.output = out_fds[0];
  return child;
}

// Reads `fd` until end of file or an error; hands each chunk to `got`.
template <typename F>
void read_until_end(int fd, F&& got) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    got(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

// Reaps `pid`: its exit code, or -1 when it did not exit normally.
inline int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's standard output; throws unless it exits with status 0.
inline std::string run_peer(std::vector<std::string> args) {
  const std::string name = args.empty() ? std::string() : args[0];
  const spawned child = spawn(std::move(args));
  std::string out;
  read_until_end(child.output, [&](std::string_view chunk) { out += chunk; });
  ::close(child.output);
  if (wait_status(child.pid) != 0) throw std::runtime_error(name + " failed");
  return out;
}

// Deterministic bytes of every value, different for each size.
inline std::string generated_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 0x9E3779B9u ^ static_cast<std::uint32_t>(n);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The sizes around the block and group boundaries, and one large input.
inline const std::vector<std::size_t> peer_sizes = {0, 1, 2, 3, 55, 56, 63, 64, 65, 1000, 1 << 20};

}  // namespace kavrone::test
