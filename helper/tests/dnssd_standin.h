#pragma once
// dnssd_standin.py, the unicast DNS-SD responder of the discovery tests, started with an
// argument vector and stopped with the object.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "peer_process.h"

namespace helper_test {

inline std::string tests_folder() {
  return OLVANE_SOURCE_DIR "/helper/tests";
}

class dnssd_standin {
public:
  // `args` after the script: address, share count, options.
  explicit dnssd_standin(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", "-u", tests_folder() + "/dnssd_standin.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = kavrone::test::spawn(argv);
    std::string seen;
    char chunk[256];
    while (seen.find("READY") == std::string::npos) {
      const ssize_t n = ::read(child_.output, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      seen.append(chunk, static_cast<std::size_t>(n));
    }
    ready_ = seen.find("READY") != std::string::npos;
  }
  ~dnssd_standin() {
    ::kill(child_.pid, SIGTERM);
    kavrone::test::wait_status(child_.pid);
    if (child_.output >= 0) ::close(child_.output);
  }
  dnssd_standin(const dnssd_standin&) = delete;
  dnssd_standin& operator=(const dnssd_standin&) = delete;

  bool ready() const { return ready_; }

private:
  kavrone::test::spawned child_;
  bool ready_ = false;
};

}  // namespace helper_test
