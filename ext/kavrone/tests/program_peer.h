#pragma once
// A program run beside a test while the test pumps the loop: a reader thread hands each
// line it prints, its whole output and its exit to the loop thread through dispatch.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kavrone/runloop.h"
#include "loop_support.h"
#include "peer_process.h"

namespace kavrone::test {

// With `with_input` the program's standard input is a pipe for send(); the destructor
// closes it (our peer programs end on that) and waits up to 10 s for the exit. A program
// still running after that, or at once without `with_input`, is killed.
class program_peer {
public:
  program_peer(std::vector<std::string> args, bool with_input, bool merge_errors = false) {
    if (::access(args.at(0).c_str(), X_OK) != 0) {
      throw std::runtime_error(args[0] + " is not installed or not built");
    }
    const spawned child = spawn(std::move(args), with_input, merge_errors);
    pid_ = child.pid;
    input_ = child.input;
    // Only this thread touches its locals until it dispatches copies.
    reader_ = std::thread([this, fd = child.output] {
      std::string all;
      std::string partial;
      read_until_end(fd, [&](std::string_view chunk) {
        all += chunk;
        partial += chunk;
        for (auto eol = partial.find('\n'); eol != std::string::npos; eol = partial.find('\n')) {
          loop().dispatch([this, line = partial.substr(0, eol)] {
            if (!first_line) first_line = line;
            lines.push_back(line);
          });
          partial.erase(0, eol + 1);
        }
      });
      ::close(fd);
      const bool ok = wait_status(pid_) == 0;
      loop().dispatch([this, all, partial, ok] {
        if (!partial.empty()) {
          if (!first_line) first_line = partial;
          lines.push_back(partial);
        }
        output = all;
        exit_ok = ok;
        done = true;
      });
    });
  }
  ~program_peer() {
    if (input_ >= 0) {
      ::close(input_);
      if (!pump_until([this] { return done; }, std::chrono::seconds(10))) ::kill(pid_, SIGKILL);
    } else if (!done) {
      ::kill(pid_, SIGKILL);
    }
    reader_.join();
    loop().run(runloop::nowait);  // the reader's last dispatches, which point here
  }
  program_peer(const program_peer&) = delete;
  program_peer& operator=(const program_peer&) = delete;

  void kill() { ::kill(pid_, SIGKILL); }
  bool wait_done() {
    return pump_until([this] { return done; });
  }
  // One line to the program's standard input (with_input only).
  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (input_ < 0 || ::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to the peer's input");
    }
  }
  // The next line (after those next() returned or skipped) that starts with `prefix`,
  // waiting for it; "" when none came in time.
  std::string next(const std::string& prefix) {
    std::string found;
    pump_until([&] {
      for (; found.empty() && cursor_ < lines.size(); ++cursor_) {
        if (lines[cursor_].rfind(prefix, 0) == 0) found = lines[cursor_];
      }
      return !found.empty();
    });
    return found;
  }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::size_t count_prefix(const std::string& prefix) const {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // The first line read as a port number (our peer programs print theirs first).
  std::uint16_t port() {
    if (!pump_until([&] { return !lines.empty() || done; }) || lines.empty()) {
      throw std::runtime_error("peer did not start");
    }
    return static_cast<std::uint16_t>(std::stoi(lines.front()));
  }
  // The rest of the first line of the whole output that starts with `label` and a blank
  // (scenario scripts print "label value..."), or "<missing>".
  std::string line_of(const std::string& label) const {
    for (std::size_t at = 0; at < output.size();) {
      const std::size_t end = std::min(output.find('\n', at), output.size());
      if (output.compare(at, label.size() + 1, label + " ") == 0) {
        return output.substr(at + label.size() + 1, end - at - label.size() - 1);
      }
      at = end + 1;
    }
    return "<missing>";
  }
  // Lines as they come; the whole output and the exit status once it has ended.
  std::optional<std::string> first_line;
  std::vector<std::string> lines;
  std::string output;
  bool exit_ok = false;
  bool done = false;

private:
  pid_t pid_ = 0;
  int input_ = -1;
  std::thread reader_;
  std::size_t cursor_ = 0;
};

}  // namespace kavrone::test
