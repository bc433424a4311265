#pragma once
// Runs olvaned_helper the way the server's launcher does: an argument vector, a few
// environment variables on top of ours, standard input from a pipe, standard output and
// standard error kept apart. A program that has not ended within a minute is killed, so a
// hang fails the test instead of stalling the run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace helper_test {

struct result {
  std::string out;
  std::string err;
  // The exit byte, or -signal when a signal ended the program.
  int status = 0;
};

// Our environment with `extra` ("NAME=value") replacing or adding entries.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    entries[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : extra) entries[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> list;
  for (auto& [name, entry] : entries) list.push_back(entry);
  return list;
}

struct started {
  pid_t pid = -1;
  int input = -1, output = -1, errors = -1;
};

// `stdin_fd`, when not -1, becomes the program's standard input (and no input pipe is made).
inline started start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     int stdin_fd = -1) {
  int in[2] = {-1, -1}, out[2], err[2];
  if ((stdin_fd < 0 && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_fd >= 0 ? stdin_fd : in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> args_copy = args, env_copy = environment_with(env);
  std::vector<char*> argv, envp;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  started s;
  const int rc = ::posix_spawnp(&s.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (stdin_fd < 0) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  s.input = in[1];
  s.output = out[0];
  s.errors = err[0];
  return s;
}

// Reads both streams until they end (or `until` says stop early, seeing what came so far),
// then reaps the program; kills it after a minute.
// `limit` replaces the minute for programs that wait on slow peers (a print job's printer).
inline result finish(started s, const std::function<bool(const result&)>& until = {},
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  result r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    if (until && until(r)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(s.pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{out_open ? s.output : -1, POLLIN, 0}, {err_open ? s.errors : -1, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    char chunk[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  return r;
}

inline int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

inline void close_all(const started& s) {
  for (int fd : {s.input, s.output, s.errors})
    if (fd >= 0) ::close(fd);
}

// The helper with `args`, `input` written to its standard input, which then ends.
inline result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const std::string& input = {}) {
  std::vector<std::string> argv{OLVANED_HELPER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  started s = start(argv, env);
  // A small input fits the pipe; the helper reads at most one line of it.
  if (!input.empty()) (void)!::write(s.input, input.data(), input.size());
  ::close(s.input);
  s.input = -1;
  result r = finish(s);
  close_all(s);
  r.status = reap(s.pid);
  return r;
}

inline int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace helper_test
