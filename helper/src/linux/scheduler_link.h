#pragma once
// A kept HTTP connection to the scheduler for IPP requests without libcups (the printer
// look-up's and the job tasks'): loading libcups (and the TLS, Kerberos and D-Bus libraries it
// brings) was most of a print helper's CPU, and every helper runs on the agent's core beside
// the jobs that follow.
//
//   olvane::cups::link scheduler(olvane::cups::scheduler());
//   olvane::cups::link::result r;
//   if (scheduler.exchange("/printers/q", request_bytes, -1, 0, r) && r.http_status == 200)
//     ... r.ipp.status, r.ipp.attributes ...
//
// Plain text only. The job tasks take a link to a scheduler on this machine only (a local
// socket or a loopback address, see is_local); anything else, and any request the scheduler
// wants authenticated, is libcups's (doc_linux.cpp). Requests block, each at most `timeout`.

#include <chrono>
#include <cstdint>
#include <string>

#include "cups_requests.h"

namespace olvane::cups {

// Whether `where` is on this machine: a local socket, or a host name or address of loopback.
bool is_local(const scheduler_address& where);

class link {
public:
  struct result {
    int http_status = 0;
    answer ipp;  // decoded when http_status is 200
  };

  explicit link(scheduler_address where, std::chrono::milliseconds timeout = request_timeout);
  ~link();
  link(const link&) = delete;
  link& operator=(const link&) = delete;

  // One POST of `request` (an encoded IPP request) to `resource`, followed by the first
  // `document_length` bytes of `document` from its start when `document` is a descriptor
  // (>= 0). True once an HTTP answer came: its status, and for 200 the decoded IPP answer;
  // false with `error` set when the scheduler cannot be reached, a write or read fails or
  // times out, the document is shorter than said, or a 200 answer is no IPP. A connection the
  // scheduler closed between requests is opened again once.
  bool exchange(const std::string& resource, const std::string& request, int document, std::uint64_t document_length,
                result& out, std::string& error);

private:
  bool open(std::string& error);
  void close();
  bool attempt(const std::string& head, const std::string& request, int document, std::uint64_t document_length,
               result& out, std::string& error, bool& nothing_came);

  scheduler_address where_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
};

// The name requests carry for the helper's own jobs: CUPS_USER, else the process's user.
std::string own_user_name();

// "ipp://localhost:<port><path>" with the scheduler's port (for a local socket IPP_PORT, else
// 631), the path percent-encoded where it must be.
std::string local_uri(const scheduler_address& where, const std::string& path);

}  // namespace olvane::cups
