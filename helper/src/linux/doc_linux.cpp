// Documents printed through the local CUPS scheduler (libcups): Create-Job, then the file
// streamed with Send-Document, then Get-Job-Attributes every 2000 ms until the job ends. The
// scheduler is the one libcups names (CUPS_SERVER, client.conf, else its local socket).

#include <cups/cups.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "../doc.h"
#include "kavrone/log.h"

namespace olvane {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(2000);
// How long a request may wait for the scheduler before it fails.
constexpr double request_timeout_seconds = 30.0;
constexpr std::size_t chunk_size = 64 * 1024;

using state_t = ipp::job::state_t;

// Gives up on the first expiry of the request time-out instead of waiting again.
int give_up(http_t*, void*) { return 0; }

struct http_closer {
  void operator()(http_t* http) const noexcept { httpClose(http); }
};
using http_ptr = std::unique_ptr<http_t, http_closer>;

struct ipp_deleter {
  void operator()(ipp_t* message) const noexcept { ippDelete(message); }
};
using ipp_ptr = std::unique_ptr<ipp_t, ipp_deleter>;

class fd_holder {
public:
  explicit fd_holder(int fd) noexcept : fd_(fd) {}
  ~fd_holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  int get() const noexcept { return fd_; }

private:
  int fd_;
};

http_ptr connect_scheduler() {
  http_ptr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             static_cast<int>(request_timeout_seconds * 1000), nullptr));
  if (http) httpSetTimeout(http.get(), request_timeout_seconds, give_up, nullptr);
  return http;
}

// CUPS queue names hold no '/', '#', '?', quote, backslash, space or control character; a name
// with one of those would address another resource of the scheduler.
bool is_queue_name(const std::string& name) {
  if (name.empty() || name.size() > 127) return false;
  for (const unsigned char c : name) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '#' || c == '?' || c == '\\' || c == '\'' || c == '"') return false;
  }
  return true;
}

std::string printer_uri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   name.c_str());
  return uri;
}

bool failed(ipp_status_t status) { return status > IPP_STATUS_OK_EVENTS_COMPLETE; }

std::string last_error_text() {
  const char* text = cupsLastErrorString();
  return text && *text ? text : ippErrorString(cupsLastError());
}

// A request with the operation group every request here starts with.
ipp_ptr new_request(ipp_op_t operation, const std::string& target_name, const std::string& target,
                    const std::string& user) {
  ipp_ptr request(ippNewRequest(operation));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, target_name.c_str(), nullptr, target.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               user.empty() ? cupsUser() : user.c_str());
  return request;
}

// cupsDoRequest frees the request it is given.
ipp_ptr send(http_t* http, ipp_ptr request, const char* resource) {
  return ipp_ptr(cupsDoRequest(http, request.release(), resource));
}

}  // namespace

struct doc::impl {
  std::string name;
  std::string path;
  std::string format;
  std::string user;
  http_ptr http;
  std::string job_uri;
  std::uint32_t job_id = 0;
  state_t state = state_t::held;
  std::uint32_t pages = 0;

  void set_state(state_t next, const callback_t& callback) {
    if (next == state) return;
    state = next;
    callback(job_id, state, pages);
  }

  bool create_job(const std::string& printer, const std::string& media, std::int32_t side, bool fit_to_page,
                  std::uint8_t bpp, std::int32_t copies, std::int32_t first_page, std::int32_t last_page);
  bool send_document(int fd, const std::string& printer);
  // The job's state as the scheduler reports it; aborted, with `query_failed` set, when it
  // cannot tell.
  state_t query();
  bool query_failed = false;
  void cancel_job();
};

doc::doc(const std::string& name, const std::string& path, const std::string& format) : impl_(new impl) {
  impl_->name = name;
  impl_->path = path;
  impl_->format = format;
}

doc::~doc() = default;

void doc::set_user(const std::string& user) { impl_->user = user; }

const std::string& doc::job_uri() const noexcept { return impl_->job_uri; }

bool doc::impl::create_job(const std::string& printer, const std::string& media, std::int32_t side,
                           bool fit_to_page, std::uint8_t bpp, std::int32_t copies, std::int32_t first_page,
                           std::int32_t last_page) {
  ipp_ptr request = new_request(IPP_OP_CREATE_JOB, "printer-uri", printer_uri(printer), user);
  ipp_t* r = request.get();
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
  const char* sides = side == 1 ? "two-sided-long-edge" : side == 2 ? "two-sided-short-edge" : "one-sided";
  ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, sides);
  ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, bpp == 24 ? "color" : "monochrome");
  // A ticket stored without copies reads as 0: the queue's default (one) stands then.
  if (copies > 0) ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", copies);
  // Page ranges select pages of a PDF; an image is one page.
  if (format == "application/pdf" && (first_page != 0 || last_page != 0)) {
    ippAddRange(r, IPP_TAG_JOB, "page-ranges", first_page != 0 ? first_page : 1, last_page != 0 ? last_page : INT_MAX);
  }
  ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-scaling", nullptr, fit_to_page ? "fit" : "none");
  if (!media.empty()) ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, media.c_str());

  const std::string resource = "/printers/" + printer;
  ipp_ptr response = send(http.get(), std::move(request), resource.c_str());
  if (!response || failed(cupsLastError())) {
    KLOG_ERROR("Create-Job(%) failed (%)", printer, last_error_text());
    return false;
  }
  ipp_attribute_t* id = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
  ipp_attribute_t* uri = ippFindAttribute(response.get(), "job-uri", IPP_TAG_URI);
  if (!id || ippGetInteger(id, 0) <= 0) {
    KLOG_ERROR("Create-Job(%) failed (the answer has no job-id)", printer);
    return false;
  }
  job_id = static_cast<std::uint32_t>(ippGetInteger(id, 0));
  if (uri) {
    job_uri = ippGetString(uri, 0, nullptr);
  } else {
    char text[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, text, sizeof text, "ipp", nullptr, "localhost", ippPort(), "/jobs/%u",
                     job_id);
    job_uri = text;
  }
  return true;
}

bool doc::impl::send_document(int fd, const std::string& printer) {
  ipp_ptr request = new_request(IPP_OP_SEND_DOCUMENT, "job-uri", job_uri, user);
  ipp_t* r = request.get();
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, name.c_str());
  // Anything but a PDF is typed by the scheduler from its content, as an image decoder would.
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               format == "application/pdf" ? "application/pdf" : "application/octet-stream");
  ippAddBoolean(r, IPP_TAG_OPERATION, "last-document", 1);

  const std::string resource = "/printers/" + printer;
  if (cupsSendRequest(http.get(), r, resource.c_str(), CUPS_LENGTH_VARIABLE) != HTTP_STATUS_CONTINUE) {
    KLOG_ERROR("Send-Document(%) failed (%)", printer, last_error_text());
    return false;
  }
  std::string buffer(chunk_size, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      KLOG_ERROR("Send-Document(%) failed (reading %: %)", printer, path, std::strerror(errno));
      // Ends the request so that the scheduler does not wait for the rest.
      ipp_ptr(cupsGetResponse(http.get(), resource.c_str()));
      return false;
    }
    if (n == 0) break;
    if (cupsWriteRequestData(http.get(), buffer.data(), static_cast<std::size_t>(n)) != HTTP_STATUS_CONTINUE) {
      KLOG_ERROR("Send-Document(%) failed (%)", printer, last_error_text());
      return false;
    }
  }
  ipp_ptr response(cupsGetResponse(http.get(), resource.c_str()));
  if (!response || failed(cupsLastError())) {
    KLOG_ERROR("Send-Document(%) failed (%)", printer, last_error_text());
    return false;
  }
  return true;
}

state_t doc::impl::query() {
  static const char* const wanted[] = {"job-state", "job-impressions-completed"};
  ipp_ptr request = new_request(IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", job_uri, user);
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, wanted);
  ipp_ptr response = send(http.get(), std::move(request), "/");
  // A job the scheduler no longer knows has left the queue.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return state_t::completed;
  if (!response || failed(cupsLastError())) {
    KLOG_ERROR("Get-Job-Attributes(%) failed (%)", job_id, last_error_text());
    query_failed = true;
    return state_t::aborted;
  }
  if (ipp_attribute_t* done = ippFindAttribute(response.get(), "job-impressions-completed", IPP_TAG_INTEGER)) {
    const int value = ippGetInteger(done, 0);
    if (value >= 0) pages = static_cast<std::uint32_t>(value);
  }
  ipp_attribute_t* job_state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
  const int value = job_state ? ippGetInteger(job_state, 0) : 0;
  if (value < static_cast<int>(state_t::pending) || value > static_cast<int>(state_t::completed)) {
    KLOG_ERROR("Get-Job-Attributes(%) failed (no job-state in the answer)", job_id);
    query_failed = true;
    return state_t::aborted;
  }
  return static_cast<state_t>(value);
}

void doc::impl::cancel_job() {
  ipp_ptr request = new_request(IPP_OP_CANCEL_JOB, "job-uri", job_uri, user);
  ipp_ptr response = send(http.get(), std::move(request), "/jobs/");
  if (!response || failed(cupsLastError())) KLOG_WARNING("Cancel-Job(%) failed (%)", job_id, last_error_text());
}

void doc::print(const std::string& printer, const std::string& media, std::int32_t side, std::int32_t,
                bool fit_to_page, std::uint8_t bpp, std::int32_t copies, std::int32_t first_page,
                std::int32_t last_page, callback_t callback) {
  impl& d = *impl_;
  if (!is_queue_name(printer)) {
    KLOG_ERROR("Create-Job(%) failed (not a queue name)", printer);
    d.set_state(state_t::aborted, callback);
    return;
  }
  // A FIFO or a device would block the read for ever: only a regular file prints.
  const fd_holder file(::open(d.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    KLOG_ERROR("cannot read % (%)", d.path, file.get() < 0 ? std::strerror(errno) : "not a regular file");
    d.set_state(state_t::aborted, callback);
    return;
  }
  d.http = connect_scheduler();
  if (!d.http) {
    KLOG_ERROR("Create-Job(%) failed (cannot reach the scheduler at %: %)", printer, cupsServer(),
               std::strerror(errno));
    d.set_state(state_t::aborted, callback);
    return;
  }
  if (!d.create_job(printer, media, side, fit_to_page, bpp, copies, first_page, last_page)) {
    d.set_state(state_t::aborted, callback);
    return;
  }
  d.set_state(state_t::pending, callback);
  if (!d.send_document(file.get(), printer)) {
    d.cancel_job();
    d.set_state(state_t::aborted, callback);
    return;
  }
  d.set_state(state_t::processing, callback);
  while (d.state < state_t::cancelled) {
    std::this_thread::sleep_for(poll_interval);
    const state_t next = d.query();
    // A job we can no longer follow must not print on unseen.
    if (d.query_failed) d.cancel_job();
    d.set_state(next, callback);
  }
}

kavrone::error_t doc::cancel(const std::string& printer, std::uint32_t job_id) {
  if (!is_queue_name(printer)) {
    KLOG_ERROR("Cancel-Job(%) failed (% is not a queue name)", job_id, printer);
    return kavrone::error_t::not_exist;
  }
  // Job 0 would make the scheduler cancel the queue's current job, which is someone else's;
  // IPP job ids are positive 32-bit integers.
  if (job_id == 0 || job_id > static_cast<std::uint32_t>(INT_MAX)) {
    KLOG_ERROR("Cancel-Job(%) failed (no job id)", job_id);
    return kavrone::error_t::not_exist;
  }
  const http_ptr http = connect_scheduler();
  if (!http) {
    KLOG_ERROR("Cancel-Job(%) failed (cannot reach the scheduler at %: %)", job_id, cupsServer(), std::strerror(errno));
    return kavrone::error_t::internal_error;
  }
  // cupsd finds a job by its id alone, whatever queue the request names: the job is looked
  // up first, so that a job of another queue counts as unknown on this one.
  const std::string target = printer_uri(printer);
  ipp_ptr query = new_request(IPP_OP_GET_JOB_ATTRIBUTES, "printer-uri", target, std::string());
  ippAddInteger(query.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job_id));
  ippAddString(query.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-printer-uri");
  ipp_ptr found = send(http.get(), std::move(query), "/");
  if (!found || failed(cupsLastError())) {
    KLOG_ERROR("Cancel-Job(%) failed (%)", job_id, last_error_text());
    return cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ? kavrone::error_t::not_exist
                                                         : kavrone::error_t::internal_error;
  }
  ipp_attribute_t* queue = ippFindAttribute(found.get(), "job-printer-uri", IPP_TAG_URI);
  const std::string queue_uri = queue ? ippGetString(queue, 0, nullptr) : "";
  if (queue_uri.substr(queue_uri.rfind('/') + 1) != printer) {
    KLOG_ERROR("Cancel-Job(%) failed (the job is not on %)", job_id, printer);
    return kavrone::error_t::not_exist;
  }
  ipp_ptr request = new_request(IPP_OP_CANCEL_JOB, "printer-uri", target, std::string());
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(job_id));
  const std::string resource = "/printers/" + printer;
  ipp_ptr response = send(http.get(), std::move(request), resource.c_str());
  const ipp_status_t status = cupsLastError();
  if (response && !failed(status)) return kavrone::error_t::ok;
  KLOG_ERROR("Cancel-Job(%) failed (%)", job_id, last_error_text());
  return status == IPP_STATUS_ERROR_NOT_FOUND ? kavrone::error_t::not_exist : kavrone::error_t::internal_error;
}

}  // namespace olvane
