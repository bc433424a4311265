#pragma once
// ippeveprinter (cups-ipp-utils) on 127.0.0.1:631 for tests inside a network namespace of
// their own, with a private D-Bus bus standing in for the system's (it asks for one even
// with DNS-SD off, "-r off"), and little servers on loopback written in python3: an eSCL
// scanner status (answers 200) and a listener that accepts connections and never answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cups_scheduler.h"
#include "peer_process.h"

namespace helper_test {

// Whether something accepts TCP connections on 127.0.0.1:port now.
inline bool port_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// Waits, bounded far beyond a normal start, for the port to answer.
inline bool wait_for_port(std::uint16_t port) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!port_answers(port)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A started program, killed and reaped when it goes.
class background {
public:
  background() = default;
  explicit background(std::vector<std::string> args) : child_(kavrone::test::spawn(std::move(args))) {}
  background(background&& other) noexcept : child_(other.child_) { other.child_.pid = 0; }
  background& operator=(background&& other) noexcept {
    std::swap(child_, other.child_);
    return *this;
  }
  ~background() {
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGKILL);
    ::close(child_.output);
    kavrone::test::wait_status(child_.pid);
  }
  int output() const { return child_.output; }

private:
  kavrone::test::spawned child_;
};

class ippeveprinter {
public:
  // `options` go before the printer's name, e.g. {"-a", file} or {"-f", "application/pdf"}.
  explicit ippeveprinter(const std::vector<std::string>& options) {
    bus_pid_ = cups_test::private_bus();
    // Its log of every request goes nowhere: a test reads outcomes, not this.
    std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", "ippeveprinter", "-r", "off",
                                  "-n", "localhost", "-p", "631", "-d", spool_.path()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("Olvane Test Printer");
    printer_ = background(args);
    ready_ = wait_for_port(631);
  }
  ~ippeveprinter() {
    printer_ = background();
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }
  bool ready() const { return ready_; }

private:
  kavrone::test::temp_dir spool_;
  background printer_;
  int bus_pid_ = 0;
  bool ready_ = false;
};

// python3 on 127.0.0.1:port: "escl" answers GET /eSCL/ScannerStatus with 200 (anything else
// 404); "silent" accepts connections and never answers.
inline constexpr const char* loopback_server_script = R"(
import socket, sys, threading
from http.server import BaseHTTPRequestHandler, HTTPServer
mode, port = sys.argv[1], int(sys.argv[2])
if mode == 'silent':
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('127.0.0.1', port)); s.listen(16)
    held = []
    while True:
        held.append(s.accept()[0])
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        ok = self.path == '/eSCL/ScannerStatus'
        body = b'<scan:ScannerStatus/>' if ok else b''
        self.send_response(200 if ok else 404)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
HTTPServer(('127.0.0.1', port), H).serve_forever()
)";

inline background loopback_server(const std::string& mode, std::uint16_t port) {
  background server({"/usr/bin/python3", "-c", loopback_server_script, mode, std::to_string(port)});
  wait_for_port(port);
  return server;
}

}  // namespace helper_test
