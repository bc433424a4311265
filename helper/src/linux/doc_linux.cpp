// Documents printed through the local CUPS scheduler: Create-Job, then the file with
// Send-Document, then Get-Job-Attributes every 2000 ms until the job ends. The scheduler is the
// one libcups names (CUPS_SERVER, client.conf, else its local socket). Requests to a scheduler
// on this machine go over a link of our own (scheduler_link.h); libcups carries those to any
// other scheduler, and every request from the first one that the scheduler wants authenticated
// or encrypted (libcups proves the local user to it).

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
#include <vector>

#include "../doc.h"
#include "kavrone/log.h"
#include "libipp/message.h"
#include "scheduler_link.h"

namespace olvane {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(2000);
// How long a request may wait for the scheduler before it fails.
constexpr double request_timeout_seconds = 30.0;
constexpr std::size_t chunk_size = 64 * 1024;

constexpr std::uint16_t status_not_found = 0x0406;
constexpr std::uint8_t job_group = 0x02;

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

// CUPS queue names hold no '/', '#', '?', quote, backslash, space or control character; a name
// with one of those would address another resource of the scheduler.
bool is_queue_name(const std::string& name) {
  if (name.empty() || name.size() > 127) return false;
  for (const unsigned char c : name) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '#' || c == '?' || c == '\\' || c == '\'' || c == '"') return false;
  }
  return true;
}

bool failed(std::uint16_t status) { return status > IPP_STATUS_OK_EVENTS_COMPLETE; }

// One attribute of a request, for either way of sending it.
struct field {
  enum kind_t { uri, name, keyword, mime_type, integer, boolean, range };
  bool job = false;  // the job group, else the operation group
  kind_t kind = name;
  std::string attribute;
  std::vector<std::string> texts;
  int number = 0;
  int upper = 0;
};

field text_field(field::kind_t kind, std::string attribute, std::string text, bool job = false) {
  field f;
  f.job = job;
  f.kind = kind;
  f.attribute = std::move(attribute);
  f.texts.push_back(std::move(text));
  return f;
}

field number_field(field::kind_t kind, std::string attribute, int number, int upper = 0, bool job = false) {
  field f;
  f.job = job;
  f.kind = kind;
  f.attribute = std::move(attribute);
  f.number = number;
  f.upper = upper;
  return f;
}

// A request: its target and user first, as every request here starts; an empty user is the
// helper's own.
struct request {
  ipp_op_t operation;
  std::string resource;
  std::string target_name;
  std::string target;
  std::string user;
  std::vector<field> fields;
};

ipp::tag_t wire_tag(field::kind_t kind) {
  switch (kind) {
    case field::uri: return ipp::tags::uri;
    case field::name: return ipp::tags::name;
    case field::keyword: return ipp::tags::keyword;
    case field::mime_type: return ipp::tags::mime_media_type;
    case field::integer: return ipp::tags::integer;
    case field::boolean: return ipp::tags::boolean;
    case field::range: return ipp::tags::range_of_integer;
  }
  return ipp::tags::name;
}

std::string encoded(const request& r, const std::string& user) {
  ipp::message m;
  m.op = static_cast<std::uint16_t>(r.operation);
  m.request_id = 1;
  const ipp::group_t operation(ipp::tags::operation_attributes), job(ipp::tags::job_attributes);
  m.set(operation, "attributes-charset", ipp::value(ipp::tags::charset, "utf-8"));
  m.set(operation, "attributes-natural-language", ipp::value(ipp::tags::natural_language, "en"));
  m.set(operation, r.target_name, ipp::value(ipp::tags::uri, r.target));
  m.set(operation, "requesting-user-name", ipp::value(ipp::tags::name, user));
  for (const field& f : r.fields) {
    const ipp::group_t& group = f.job ? job : operation;
    const ipp::tag_t tag = wire_tag(f.kind);
    ipp::values_t values;
    if (f.kind == field::integer) {
      values.emplace_back(tag, f.number, 4);
    } else if (f.kind == field::boolean) {
      values.emplace_back(tag, f.number != 0);
    } else if (f.kind == field::range) {
      values.emplace_back(tag, ipp::range_of_integer_t{f.number, f.upper});
    } else {
      for (const std::string& text : f.texts) values.emplace_back(tag, text);
    }
    m.set(group, f.attribute, std::move(values));
  }
  std::string out;
  {
    ipp::writebuf sink([&out](const std::uint8_t* bytes, std::size_t count) {
      if (bytes != nullptr) out.append(reinterpret_cast<const char*>(bytes), count);
      return static_cast<std::int32_t>(count);
    });
    if (m.write(sink) != kavrone::error_t::ok) out.clear();
  }
  return out;
}

ipp_ptr cups_request(const request& r) {
  ipp_ptr message(ippNewRequest(r.operation));
  ipp_t* m = message.get();
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, r.target_name.c_str(), nullptr, r.target.c_str());
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               r.user.empty() ? cupsUser() : r.user.c_str());
  for (const field& f : r.fields) {
    const ipp_tag_t group = f.job ? IPP_TAG_JOB : IPP_TAG_OPERATION;
    const char* name = f.attribute.c_str();
    switch (f.kind) {
      case field::integer: ippAddInteger(m, group, IPP_TAG_INTEGER, name, f.number); break;
      case field::boolean: ippAddBoolean(m, group, name, static_cast<char>(f.number != 0)); break;
      case field::range: ippAddRange(m, group, name, f.number, f.upper); break;
      default: {
        std::vector<const char*> texts;
        for (const std::string& text : f.texts) texts.push_back(text.c_str());
        const ipp_tag_t tag = static_cast<ipp_tag_t>(wire_tag(f.kind));
        ippAddStrings(m, group, tag, name, static_cast<int>(texts.size()), nullptr, texts.data());
      }
    }
  }
  return message;
}

// The answer's attributes in the form the scheduler's link decodes them.
cups::answer from_cups(ipp_t* response) {
  cups::answer out;
  out.status = static_cast<std::uint16_t>(cupsLastError());
  if (const char* text = cupsLastErrorString(); text != nullptr) out.message = text;
  for (ipp_attribute_t* a = response ? ippFirstAttribute(response) : nullptr; a; a = ippNextAttribute(response)) {
    if (ippGetName(a) == nullptr) continue;
    cups::attribute attribute;
    attribute.group = static_cast<std::uint8_t>(ippGetGroupTag(a));
    attribute.tag = static_cast<std::uint8_t>(ippGetValueTag(a));
    attribute.name = ippGetName(a);
    for (int i = 0; i < ippGetCount(a); ++i) {
      cups::attribute::value v;
      switch (ippGetValueTag(a)) {
        case IPP_TAG_INTEGER:
        case IPP_TAG_ENUM: v.number = ippGetInteger(a, i); break;
        case IPP_TAG_BOOLEAN: v.number = ippGetBoolean(a, i); break;
        case IPP_TAG_RANGE: v.number = ippGetRange(a, i, &v.upper); break;
        default:
          if (const char* text = ippGetString(a, i, nullptr); text != nullptr) v.text = text;
      }
      attribute.values.push_back(std::move(v));
    }
    out.attributes.push_back(std::move(attribute));
  }
  return out;
}

const cups::attribute* find(const cups::answer& a, std::string_view name, std::uint8_t group = 0) {
  for (const cups::attribute& attribute : a.attributes) {
    if (attribute.name == name && !attribute.values.empty() && (group == 0 || attribute.group == group))
      return &attribute;
  }
  return nullptr;
}

// The text an ERROR line gives for a refused request.
std::string refusal_text(const cups::answer& a) {
  return a.message.empty() ? cups::status_text(a.status) : a.message;
}

// Where a job's requests go (see the top of this file). Blocking, one request at a time.
class scheduler_requests {
public:
  scheduler_requests() : where_(cups::scheduler()) {
    if (cups::is_local(where_))
      own_ = std::make_unique<cups::link>(where_, std::chrono::milliseconds(
                                                      static_cast<int>(request_timeout_seconds * 1000)));
  }

  std::string target(const std::string& path) const { return cups::local_uri(where_, path); }

  // True once the scheduler answered, with its answer (which may refuse); false with `error`
  // set when it could not be asked or did not answer.
  bool send(const request& r, int document, std::uint64_t length, cups::answer& out, std::string& error) {
    if (own_) {
      cups::link::result result;
      if (!own_->exchange(r.resource, encoded(r, r.user.empty() ? cups::own_user_name() : r.user), document, length,
                          result, error))
        return false;
      if (result.http_status == 200) {
        out = std::move(result.ipp);
        return true;
      }
      // 401 asks for a login, 426 for encryption: libcups can give either.
      if (result.http_status != 401 && result.http_status != 426) {
        error = "the scheduler answered HTTP " + std::to_string(result.http_status);
        return false;
      }
      KLOG_INFO("the scheduler wants %: requests go through libcups from here",
                result.http_status == 401 ? "a login" : "encryption");
      own_.reset();
    }
    return send_through_cups(r, document, error, out);
  }

private:
  bool send_through_cups(const request& r, int document, std::string& error, cups::answer& out) {
    if (!http_) {
      http_.reset(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                               static_cast<int>(request_timeout_seconds * 1000), nullptr));
      if (!http_) {
        error = std::string("cannot reach the scheduler at ") + cupsServer() + ": " + std::strerror(errno);
        return false;
      }
      httpSetTimeout(http_.get(), request_timeout_seconds, give_up, nullptr);
    }
    if (document < 0) {
      // cupsDoRequest frees the request it is given, and logs in and asks again when refused.
      ipp_ptr response(cupsDoRequest(http_.get(), cups_request(r).release(), r.resource.c_str()));
      out = from_cups(response.get());
      return true;
    }
    return stream_through_cups(r, document, error, out);
  }

  bool stream_through_cups(const request& r, int document, std::string& error, cups::answer& out) {
    ipp_ptr message = cups_request(r);
    if (cupsSendRequest(http_.get(), message.get(), r.resource.c_str(), CUPS_LENGTH_VARIABLE) != HTTP_STATUS_CONTINUE) {
      out = from_cups(nullptr);
      return true;
    }
    std::string buffer(chunk_size, '\0');
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(document, buffer.data(), buffer.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::string("reading the document: ") + std::strerror(errno);
        // Ends the request so that the scheduler does not wait for the rest.
        ipp_ptr(cupsGetResponse(http_.get(), r.resource.c_str()));
        return false;
      }
      if (n == 0) break;
      offset += n;
      if (cupsWriteRequestData(http_.get(), buffer.data(), static_cast<std::size_t>(n)) != HTTP_STATUS_CONTINUE) {
        out = from_cups(nullptr);
        return true;
      }
    }
    ipp_ptr response(cupsGetResponse(http_.get(), r.resource.c_str()));
    out = from_cups(response.get());
    return true;
  }

  cups::scheduler_address where_;
  std::unique_ptr<cups::link> own_;
  http_ptr http_;
};

}  // namespace

struct doc::impl {
  std::string name;
  std::string path;
  std::string format;
  std::string user;
  std::unique_ptr<scheduler_requests> scheduler;
  std::string job_uri;
  std::uint32_t job_id = 0;
  state_t state = state_t::held;
  std::uint32_t pages = 0;

  void set_state(state_t next, const callback_t& callback) {
    if (next == state) return;
    state = next;
    callback(job_id, state, pages);
  }

  // A request of this job's: its target and user.
  request job_request(ipp_op_t operation, std::string resource) const {
    return request{operation, std::move(resource), "job-uri", job_uri, user, {}};
  }

  bool create_job(const std::string& printer, const std::string& media, std::int32_t side, bool fit_to_page,
                  std::uint8_t bpp, std::int32_t copies, std::int32_t first_page, std::int32_t last_page);
  bool send_document(int fd, std::uint64_t length, const std::string& printer);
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
  const std::string resource = "/printers/" + printer;
  request r{IPP_OP_CREATE_JOB, resource, "printer-uri", scheduler->target(resource), user, {}};
  r.fields.push_back(text_field(field::name, "job-name", name));
  const char* sides = side == 1 ? "two-sided-long-edge" : side == 2 ? "two-sided-short-edge" : "one-sided";
  r.fields.push_back(text_field(field::keyword, "sides", sides, true));
  r.fields.push_back(text_field(field::keyword, "print-color-mode", bpp == 24 ? "color" : "monochrome", true));
  // A ticket stored without copies reads as 0: the queue's default (one) stands then.
  if (copies > 0) r.fields.push_back(number_field(field::integer, "copies", copies, 0, true));
  // Page ranges select pages of a PDF; an image is one page.
  if (format == "application/pdf" && (first_page != 0 || last_page != 0)) {
    r.fields.push_back(number_field(field::range, "page-ranges", first_page != 0 ? first_page : 1,
                                    last_page != 0 ? last_page : INT_MAX, true));
  }
  r.fields.push_back(text_field(field::keyword, "print-scaling", fit_to_page ? "fit" : "none", true));
  if (!media.empty()) r.fields.push_back(text_field(field::keyword, "media", media, true));

  cups::answer a;
  std::string error;
  if (!scheduler->send(r, -1, 0, a, error)) {
    KLOG_ERROR("Create-Job(%) failed (%)", printer, error);
    return false;
  }
  if (failed(a.status)) {
    KLOG_ERROR("Create-Job(%) failed (%)", printer, refusal_text(a));
    return false;
  }
  const cups::attribute* id = find(a, "job-id");
  if (!id || id->values.front().number <= 0) {
    KLOG_ERROR("Create-Job(%) failed (the answer has no job-id)", printer);
    return false;
  }
  job_id = static_cast<std::uint32_t>(id->values.front().number);
  const cups::attribute* uri = find(a, "job-uri");
  job_uri = uri ? uri->values.front().text : scheduler->target("/jobs/" + std::to_string(job_id));
  return true;
}

bool doc::impl::send_document(int fd, std::uint64_t length, const std::string& printer) {
  request r = job_request(IPP_OP_SEND_DOCUMENT, "/printers/" + printer);
  r.fields.push_back(text_field(field::name, "document-name", name));
  // Anything but a PDF is typed by the scheduler from its content, as an image decoder would.
  r.fields.push_back(text_field(field::mime_type, "document-format",
                                format == "application/pdf" ? "application/pdf" : "application/octet-stream"));
  r.fields.push_back(number_field(field::boolean, "last-document", 1));
  cups::answer a;
  std::string error;
  if (!scheduler->send(r, fd, length, a, error)) {
    KLOG_ERROR("Send-Document(%) failed (%)", printer, error);
    return false;
  }
  if (failed(a.status)) {
    KLOG_ERROR("Send-Document(%) failed (%)", printer, refusal_text(a));
    return false;
  }
  return true;
}

state_t doc::impl::query() {
  request r = job_request(IPP_OP_GET_JOB_ATTRIBUTES, "/");
  field wanted;
  wanted.kind = field::keyword;
  wanted.attribute = "requested-attributes";
  wanted.texts = {"job-state", "job-impressions-completed"};
  r.fields.push_back(std::move(wanted));
  cups::answer a;
  std::string error;
  const bool answered = scheduler->send(r, -1, 0, a, error);
  // A job the scheduler no longer knows has left the queue.
  if (answered && a.status == status_not_found) return state_t::completed;
  if (!answered || failed(a.status)) {
    KLOG_ERROR("Get-Job-Attributes(%) failed (%)", job_id, answered ? refusal_text(a) : error);
    query_failed = true;
    return state_t::aborted;
  }
  if (const cups::attribute* done = find(a, "job-impressions-completed", job_group)) {
    const int value = done->values.front().number;
    if (value >= 0) pages = static_cast<std::uint32_t>(value);
  }
  const cups::attribute* job_state = find(a, "job-state", job_group);
  const int value = job_state && job_state->tag == IPP_TAG_ENUM ? job_state->values.front().number : 0;
  if (value < static_cast<int>(state_t::pending) || value > static_cast<int>(state_t::completed)) {
    KLOG_ERROR("Get-Job-Attributes(%) failed (no job-state in the answer)", job_id);
    query_failed = true;
    return state_t::aborted;
  }
  return static_cast<state_t>(value);
}

void doc::impl::cancel_job() {
  cups::answer a;
  std::string error;
  if (!scheduler->send(job_request(IPP_OP_CANCEL_JOB, "/jobs/"), -1, 0, a, error) || failed(a.status))
    KLOG_WARNING("Cancel-Job(%) failed (%)", job_id, error.empty() ? refusal_text(a) : error);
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
  d.scheduler = std::make_unique<scheduler_requests>();
  if (!d.create_job(printer, media, side, fit_to_page, bpp, copies, first_page, last_page)) {
    d.set_state(state_t::aborted, callback);
    return;
  }
  d.set_state(state_t::pending, callback);
  if (!d.send_document(file.get(), static_cast<std::uint64_t>(info.st_size), printer)) {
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
  scheduler_requests scheduler;
  // cupsd finds a job by its id alone, whatever queue the request names: the job is looked
  // up first, so that a job of another queue counts as unknown on this one.
  const std::string resource = "/printers/" + printer;
  request query{IPP_OP_GET_JOB_ATTRIBUTES, "/", "printer-uri", scheduler.target(resource), std::string(), {}};
  query.fields.push_back(number_field(field::integer, "job-id", static_cast<int>(job_id)));
  query.fields.push_back(text_field(field::keyword, "requested-attributes", "job-printer-uri"));
  cups::answer found;
  std::string error;
  if (!scheduler.send(query, -1, 0, found, error)) {
    KLOG_ERROR("Cancel-Job(%) failed (%)", job_id, error);
    return kavrone::error_t::internal_error;
  }
  if (failed(found.status)) {
    KLOG_ERROR("Cancel-Job(%) failed (%)", job_id, refusal_text(found));
    return found.status == status_not_found ? kavrone::error_t::not_exist : kavrone::error_t::internal_error;
  }
  const cups::attribute* queue = find(found, "job-printer-uri");
  const std::string queue_uri = queue ? queue->values.front().text : "";
  if (queue_uri.substr(queue_uri.rfind('/') + 1) != printer) {
    KLOG_ERROR("Cancel-Job(%) failed (the job is not on %)", job_id, printer);
    return kavrone::error_t::not_exist;
  }
  request cancel{IPP_OP_CANCEL_JOB, resource, "printer-uri", query.target, std::string(), {}};
  cancel.fields.push_back(number_field(field::integer, "job-id", static_cast<int>(job_id)));
  cups::answer a;
  if (!scheduler.send(cancel, -1, 0, a, error)) {
    KLOG_ERROR("Cancel-Job(%) failed (%)", job_id, error);
    return kavrone::error_t::internal_error;
  }
  if (!failed(a.status)) return kavrone::error_t::ok;
  KLOG_ERROR("Cancel-Job(%) failed (%)", job_id, refusal_text(a));
  return a.status == status_not_found ? kavrone::error_t::not_exist : kavrone::error_t::internal_error;
}

}  // namespace olvane
