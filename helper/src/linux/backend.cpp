// olvane: the CUPS backend of the catch-all queue "Vesper_Queue" (device URI
// "olvane:/OLVANE1"). cupsd runs it as root for each job (it is installed 0700); it writes
// the job's document to a new file that only root can read and asks the local agent to hold
// it for its user:
//
//   POST <OLVANE_HOLD_JOB_URL>    (http://127.0.0.1:9631/hold-job unless set)
//   API-Key: <OLVANE_API_KEY>
//   {"user": <job user>, "path": <the file>, "name": <job title>}
//
// 200: the agent took the file; the job is done. 4xx: refused (a wrong key, no such user),
// the job is cancelled. No answer or 5xx: the job is retried later. The file is removed in
// every case but 200. Settings come from the environment (cupsd's SetEnv) or the settings
// file, as olvane::settings reads them.
//
// Without arguments it prints its device line, as `lpinfo -v` asks every backend.

#include <arpa/inet.h>
#include <cups/backend.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kavrone/any.h"
#include "kavrone/fs.h"
#include "kavrone/json.h"
#include "kavrone/uri.h"
#include "libolvane/settings.h"

namespace {

constexpr const char* default_hold_job_url = "http://127.0.0.1:9631/hold-job";
constexpr int io_timeout_ms = 30000;

// The spool copy, removed on a SIGTERM (cupsd cancelling the job) so that nothing is left.
char spool_path[4096];

void on_terminate(int) {
  if (spool_path[0]) ::unlink(spool_path);
  ::_exit(CUPS_BACKEND_FAILED);
}

struct fd_holder {
  int fd = -1;
  ~fd_holder() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the document (the file cupsd names, or standard input) into a new 0600 file in
// TMPDIR (cupsd's temporary folder); its path goes into spool_path.
bool spool(const char* document) {
  const char* tmp = std::getenv("TMPDIR");
  std::snprintf(spool_path, sizeof spool_path, "%s/olvane-job-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  fd_holder out{::mkstemp(spool_path)};
  if (out.fd < 0) {
    std::fprintf(stderr, "ERROR: cannot create a spool file in %s: %s\n", tmp ? tmp : "/tmp", std::strerror(errno));
    spool_path[0] = 0;
    return false;
  }
  ::fchmod(out.fd, 0600);
  fd_holder in{document ? ::open(document, O_RDONLY | O_CLOEXEC) : -1};
  const int from = document ? in.fd : 0;
  if (from < 0) {
    std::fprintf(stderr, "ERROR: cannot open %s: %s\n", document, std::strerror(errno));
    return false;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "ERROR: cannot read the document: %s\n", std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    if (!kavrone::fs::write_all(out.fd, chunk, static_cast<std::size_t>(n))) {
      std::fprintf(stderr, "ERROR: cannot write %s: %s\n", spool_path, std::strerror(errno));
      return false;
    }
  }
  return ::fsync(out.fd) == 0;
}

// Waits for the socket to be ready for `events`; false after io_timeout_ms.
bool wait_for(int fd, short events) {
  struct pollfd p {fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, io_timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

int connect_to(const kavrone::uri& target) {
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port > 0 ? target.port : 80);
  if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (const struct addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    int error = 0;
    socklen_t length = sizeof error;
    if (errno == EINPROGRESS && wait_for(fd, POLLOUT) &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
      break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

// The status code of the answer to the POST; 0 when there was no answer.
int post(const kavrone::uri& target, const std::string& api_key, const std::string& body) {
  fd_holder s{connect_to(target)};
  if (s.fd < 0) return 0;
  std::string path = target.path.empty() ? "/" : kavrone::uri::escape_path(target.path);
  if (!target.query.empty()) path += "?" + target.query;
  const std::string host = target.port > 0 ? target.host + ":" + std::to_string(target.port) : target.host;
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + host +
                              "\r\nContent-Type: application/json\r\nAPI-Key: " + api_key +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                              body;
  for (std::size_t done = 0; done < request.size();) {
    if (!wait_for(s.fd, POLLOUT)) return 0;
    const ssize_t n = ::send(s.fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  // Only the status line matters: "HTTP/1.x NNN ...".
  std::string head;
  while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
    if (!wait_for(s.fd, POLLIN)) return 0;
    char chunk[512];
    const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') return 0;
  int code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    code = code * 10 + (head[i] - '0');
  }
  return code;
}

int fail(int status) {
  if (spool_path[0]) ::unlink(spool_path);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    std::printf("direct olvane \"Unknown\" \"Olvane Vesper Queue\"\n");
    return CUPS_BACKEND_OK;
  }
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return CUPS_BACKEND_FAILED;
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction terminate {};
  terminate.sa_handler = on_terminate;
  ::sigaction(SIGTERM, &terminate, nullptr);

  const kavrone::uri target(olvane::settings::value("OLVANE_HOLD_JOB_URL", default_hold_job_url));
  if (target.scheme != "http" || target.host.empty()) {
    std::fprintf(stderr, "ERROR: OLVANE_HOLD_JOB_URL must be an http URL\n");
    return CUPS_BACKEND_STOP;
  }
  if (!spool(argc == 7 ? argv[6] : nullptr)) return fail(CUPS_BACKEND_FAILED);

  kavrone::any body = kavrone::any::object();
  body["user"] = std::string(argv[2]);
  body["path"] = std::string(spool_path);
  body["name"] = std::string(argv[3]);
  const int code = post(target, olvane::settings::api_key(), kavrone::json::deflate(body));
  if (code == 200) {
    std::fprintf(stderr, "INFO: job held for %s\n", argv[2]);
    return CUPS_BACKEND_OK;
  }
  if (code >= 400 && code < 500) {
    std::fprintf(stderr, "ERROR: the agent refused the job (HTTP %d)\n", code);
    return fail(CUPS_BACKEND_CANCEL);
  }
  if (code == 0)
    std::fprintf(stderr, "ERROR: no answer from %s\n", target.log_text().c_str());
  else
    std::fprintf(stderr, "ERROR: the agent could not take the job (HTTP %d)\n", code);
  return fail(CUPS_BACKEND_RETRY);
}
