// The IPP server: request intake and spooling, the request checks and their dispatch, the
// five operations and the resource operations over the attached handlers.
#include "libipp/server.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavrone/fs.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/mime.h"
#include "kavrone/uuid.h"
#include "libipp/log_categories.h"

namespace ipp {

namespace {

namespace cat = ipp::log_categories;
namespace http = kavrone::http;
using kavrone::error_t;

const group_t operation_group(tags::operation_attributes, 0);

constexpr std::uint16_t print_job_op = 0x0002;
constexpr std::uint16_t validate_job_op = 0x0004;
constexpr std::uint16_t cancel_job_op = 0x0008;
constexpr std::uint16_t get_job_attributes_op = 0x0009;
constexpr std::uint16_t get_printer_attributes_op = 0x000B;

// The bounds of document intake, and what spool files of requests not yet handed to the
// print handler hold (documents held in memory included). Written on the run-loop thread;
// the getters may read from anywhere.
std::atomic<std::uint64_t> max_document_bytes{server::default_max_document_size};
std::atomic<std::uint64_t> max_in_flight_bytes{server::default_max_spool_in_flight};
std::atomic<std::uint64_t> in_flight_bytes{0};

// Why a Print-Job is refused before its operation runs: the 401 challenge, or an IPP status.
struct refusal {
  bool unauthorized = false;
  std::uint16_t status = 0;
  std::string text;
};

// The unauthorized reply: HTTP 401 with the Basic challenge and no body.
std::shared_ptr<message> unauthorized_response(const message& request) {
  auto response = std::make_shared<message>(request, http::code_t::unauthorized, server::successful_ok);
  response->add_header("WWW-Authenticate", "Basic realm=\"Secure Area\"");
  // No IPP body: the challenge is all a 401 carries.
  response->content_type.clear();
  return response;
}

void send_refusal(const refusal& r, const message& request, const server::reply_t& reply) {
  reply(r.unauthorized ? *unauthorized_response(request) : *server::make_status_response(request, r.status, r.text),
        true);
}

// One Print-Job's document on its way into the spool folder. No file exists before the
// printer lookup has let the request go on; until then the bytes wait in memory. Whoever
// holds the last share decides the file's fate: unless it reached the print handler (keep),
// it is deleted, so that a request refused, failed or abandoned by its client leaves nothing
// in the spool folder.
struct spool_file {
  kavrone::path path;
  kavrone::fs::stream_t stream;
  bool failed = false;
  bool reported = false;
  bool keep = false;
  // The lookup has not answered yet: no file, the bytes are in `held`.
  bool waiting = true;
  std::vector<std::uint8_t> held;
  // Document bytes received, and this request's share of in_flight_bytes.
  std::uint64_t size = 0;
  std::uint64_t counted = 0;
  // The body has ended: the operation answers from now on.
  bool ended = false;
  std::optional<refusal> refused;
  bool answered = false;
  // The body handler's reply, so that a refusal reaches the client before the body ends,
  // and a copy of the request for a refusal from a lookup that answers later.
  server::reply_t reply;
  std::shared_ptr<message> head;

  spool_file() = default;
  spool_file(const spool_file&) = delete;
  spool_file& operator=(const spool_file&) = delete;
  ~spool_file() {
    stream.reset();
    if (!keep && !path.empty()) kavrone::fs::instance().unlink(path);
    uncount();
  }

  // False when the bytes would take the requests' total past its bound.
  bool count(std::uint64_t n) {
    const std::uint64_t now = in_flight_bytes.load(std::memory_order_relaxed);
    const std::uint64_t bound = max_in_flight_bytes.load(std::memory_order_relaxed);
    if (now > bound || n > bound - now) return false;
    in_flight_bytes.fetch_add(n, std::memory_order_relaxed);
    counted += n;
    return true;
  }
  void uncount() {
    in_flight_bytes.fetch_sub(counted, std::memory_order_relaxed);
    counted = 0;
  }
  // What was written goes at once, not with the request.
  void discard() {
    stream.reset();
    if (!path.empty()) kavrone::fs::instance().unlink(path);
    path = kavrone::path();
    std::vector<std::uint8_t>().swap(held);
    waiting = false;
    uncount();
  }
  // The print handler takes the file over: it leaves the requests' total.
  void hand_over() {
    keep = true;
    uncount();
  }
  // Answers the refusal through the body handler's reply while the body arrives; once it
  // has ended, the operation answers.
  void answer(const message& request) {
    if (answered || ended || !reply || !refused) return;
    answered = true;
    send_refusal(*refused, request, reply);
  }
  void refuse(const message& request, refusal why) {
    if (refused) return;
    KLOG_CAT(cat::server, "refusing the document: %", why.unauthorized ? std::string("unauthorized") : why.text);
    discard();
    refused = std::move(why);
    answer(request);
  }
};

// The request as the server's message factory makes it: it owns the spool while the
// request is read, and hands a share to the operation.
class server_request final : public message {
public:
  explicit server_request(const http::message& head) : message(head) {}
  std::shared_ptr<spool_file> spool;
  // The body handler's reply, kept for an answer before the body ends.
  server::reply_t reply;
  // Bytes after the attributes of a request that spools nothing have been logged.
  bool dropped_reported = false;
};

struct check_failure {
  std::uint16_t status;
  std::string text;
  bool close;
};

std::optional<std::string> string_attribute(const message& request, std::string_view name) {
  auto v = as_string(request.attribute(operation_group, name));
  if (!v) return std::nullopt;
  return v.get();
}

std::optional<std::int32_t> integer_attribute(const message& request, std::string_view name) {
  const values_t& values = request.attribute(operation_group, name);
  if (values.size() != 1 || values.front().type() != value::type_t::integer) return std::nullopt;
  return values.front().integer();
}

bool served_operation(std::uint16_t op) {
  return op == print_job_op || op == validate_job_op || op == cancel_job_op || op == get_job_attributes_op ||
         op == get_printer_attributes_op;
}

// The checks every request passes before its operation, in their order.
std::optional<check_failure> check_request(const message& request) {
  const auto failure = [](std::uint16_t status, std::string text, bool close) {
    return std::optional<check_failure>(check_failure{status, std::move(text), close});
  };
  const int major = request.version >> 8;
  const int minor = request.version & 0xFF;
  if (major != 1 && major != 2) {
    return failure(server::version_not_supported,
                   "bad request version number " + std::to_string(major) + "." + std::to_string(minor) + ".", true);
  }
  const auto request_id = static_cast<std::int32_t>(request.request_id);
  if (request_id <= 0) return failure(server::bad_request, "bad request-id " + std::to_string(request_id) + ".", true);
  if (request.table().empty()) return failure(server::bad_request, "no attributes in request.", true);
  const auto charset = string_attribute(request, "attributes-charset");
  if (!charset) return failure(server::bad_request, "missing required attribute 'attributes-charset'.", false);
  if (*charset != "us-ascii" && *charset != "utf-8") {
    return failure(server::bad_request, "unsupported character set \"" + *charset + "\".", true);
  }
  if (!string_attribute(request, "attributes-natural-language")) {
    return failure(server::bad_request, "missing required attribute 'attributes-natural-language'.", true);
  }
  if (!served_operation(request.op)) return failure(server::operation_not_supported, "operation not supported.", true);
  return std::nullopt;
}

// One reply per request, whatever the handlers do.
server::reply_t reply_once(server::reply_t reply) {
  auto sent = std::make_shared<bool>(false);
  return [reply = std::move(reply), sent](http::message& response, bool close) {
    if (*sent) {
      KLOG_WARNING("a handler answered a request twice; the second answer is dropped");
      return;
    }
    *sent = true;
    reply(response, close);
  };
}

// Whether the request's requested-attributes select a printer-description attribute.
bool selects_description(const message& request, std::string_view name) {
  const values_t& requested = request.attribute(operation_group, "requested-attributes");
  if (requested.empty()) return true;
  for (const value& v : requested) {
    if (v.text == "all" || v.text == "printer-description" || v.text == name) return true;
  }
  return false;
}

const char* state_reason(job::state_t state) {
  switch (state) {
    case job::state_t::completed:
      return "job-completed-successfully";
    case job::state_t::cancelled:
      return "job-canceled-by-user";
    case job::state_t::aborted:
      return "aborted-by-system";
    default:
      return "none";
  }
}

// The job's attributes with the job-state-reasons that clients require beside job-state.
void add_job(const job& j, message& reply) {
  j.to_ipp(reply);
  reply.set(group_t(tags::job_attributes, 0), "job-state-reasons", value(tags::keyword, state_reason(j.state())));
}

}  // namespace

// ---- construction ------------------------------------------------------------------------

server& server::instance() {
  static std::once_flag once;
  static server* made = nullptr;
  std::call_once(once, [] { made = new server(); });  // NOLINT: never destroyed, by design
  return *made;
}

server::server() : started_(std::chrono::steady_clock::now()) {
  KLOG_CAT(cat::server, "setting up bindings");
  bind_http();
  install_receiver(this);
  resource::bind(static_cast<resource*>(this));
}

server::~server() = default;

void server::bind_http() {
  http::server::instance().bind(
      http::method_t::post, "*", kavrone::mime::ipp,
      [](std::shared_ptr<http::message>& head) { head = std::make_shared<server_request>(*head); },
      [](http::message& m, kavrone::buffer& chunk, http::connection::reply_t reply) {
        auto* request = dynamic_cast<server_request*>(&m);
        if (request != nullptr && !request->reply) request->reply = std::move(reply);
        m.on_body(chunk);
        // Refused and answered: the rest of the body is not read (the connection closes).
        return request != nullptr && request->spool && request->spool->answered ? -1 : 0;
      },
      [this](http::message& m, http::connection::reply_t reply) {
        return validate_request(static_cast<message&>(m), std::move(reply));
      });
}

void server::set_max_document_size(std::uint64_t bytes) noexcept {
  max_document_bytes.store(bytes == 0 ? default_max_document_size : bytes, std::memory_order_relaxed);
}

std::uint64_t server::max_document_size() noexcept { return max_document_bytes.load(std::memory_order_relaxed); }

void server::set_max_spool_in_flight(std::uint64_t bytes) noexcept {
  max_in_flight_bytes.store(bytes == 0 ? default_max_spool_in_flight : bytes, std::memory_order_relaxed);
}

std::uint64_t server::max_spool_in_flight() noexcept { return max_in_flight_bytes.load(std::memory_order_relaxed); }

std::uint64_t server::spool_in_flight() noexcept { return in_flight_bytes.load(std::memory_order_relaxed); }

// ---- spooling ----------------------------------------------------------------------------

namespace {

// The lookup let the request go on: the file opens and takes what waited in memory.
void open_spool(spool_file& spool, const std::string& filename) {
  if (!spool.waiting) return;
  spool.waiting = false;
  if (!filename.empty()) {
    spool.stream = kavrone::fs::instance().create_only(filename);
    // Only a file this request created is its to delete.
    if (spool.stream) spool.path = filename;
  }
  if (!spool.stream) {
    KLOG_ERROR("unable to open stream");
    spool.failed = true;
  } else if (!spool.held.empty() &&
             !kavrone::fs::instance().write(spool.stream, spool.held.data(), spool.held.size())) {
    KLOG_ERROR("unable to write the spool file %", spool.path);
    spool.failed = true;
  }
  std::vector<std::uint8_t>().swap(spool.held);
}

void close_spool(spool_file& spool, const std::string& filename) {
  if (!spool.stream) return;
  KLOG_CAT(cat::server, "flushing and closing");
  if (std::fflush(spool.stream.get()) != 0 && !spool.failed) {
    KLOG_ERROR("unable to write the spool file %", spool.path);
    spool.failed = true;
  }
  spool.stream.reset();
  KLOG_CAT(cat::server, "size of file: %", kavrone::fs::instance().size(filename));
}

// What the printer lookup says of a Print-Job whose document begins; none when it may go on.
std::optional<refusal> intake_refusal(error_t code, const printer& p, const message& request,
                                      const kavrone::uri& printer_uri) {
  // The operation's own answers to the same findings.
  if (code != error_t::ok) {
    return refusal{false, server::not_found, "resource " + printer_uri.to_string() + " was not found "};
  }
  if (p.release && (request.username.empty() || request.password.empty())) return refusal{true, 0, {}};
  return std::nullopt;
}

}  // namespace

void* server::on_data_will_begin(message& request) {
  KLOG_CAT(cat::server, "data_will begin");
  auto* owned = dynamic_cast<server_request*>(&request);
  if (owned == nullptr || request.op != print_job_op) return nullptr;
  const auto printer_uri = string_attribute(request, "printer-uri");
  const auto format = string_attribute(request, "document-format");
  const auto name = string_attribute(request, "job-name");
  request.job_name = name ? *name : "untitled";
  KLOG_CAT(cat::server, "printer uri %, document format = %", printer_uri.has_value(), format.has_value());
  // A request that will be refused is not written to disk first.
  if (!printer_uri || check_request(request)) return nullptr;
  if (!get_printer_handler || !validate_job_handler || !print_job_handler) return nullptr;

  auto spool = std::make_shared<spool_file>();
  spool->reply = owned->reply;
  owned->spool = spool;
  // As the operation does: an early refusal must not leave the validation standing.
  remove_key(validation_times, make_key(kavrone::uri(*printer_uri), request.peer().address));
  request.filename = make_filename(kavrone::uuid().to_string("-"));
  KLOG_CAT(cat::server, "filename: %", request.filename);
  // The credentials are checked before a byte reaches the disk: the agent's lookup answers
  // at once from its object database. One that answers later leaves the document in memory
  // (bounded by max_document_held) until it does, and the operation, which looks the
  // printer up again at the end, waits for nothing that was not settled by then.
  auto answered_at_once = std::make_shared<bool>(true);
  const kavrone::uri uri(*printer_uri);
  get_printer_handler(uri, [weak = std::weak_ptr<spool_file>(spool), answered_at_once, live = &request,
                            filename = request.filename, uri](error_t code, const printer& p) {
    auto held = weak.lock();
    if (!held || !held->waiting) return;
    // Called later, the request may be gone: its copy answers.
    const message* request = *answered_at_once ? live : held->head.get();
    if (request == nullptr) return;
    if (auto why = intake_refusal(code, p, *request, uri)) {
      held->refuse(*request, std::move(*why));
      return;
    }
    open_spool(*held, filename);
    if (held->ended) close_spool(*held, filename);
  });
  *answered_at_once = false;
  if (spool->waiting) spool->head = std::make_shared<message>(request);
  return spool.get();
}

void server::on_data(message& request, const std::uint8_t* bytes, std::size_t count, void* context) {
  auto* spool = static_cast<spool_file*>(context);
  if (spool == nullptr) {
    // Once per request: a long document in small pieces would flood the log.
    auto* owned = dynamic_cast<server_request*>(&request);
    if (owned == nullptr || !owned->dropped_reported) {
      KLOG_ERROR("file stream has not been created or is not open");
      if (owned != nullptr) owned->dropped_reported = true;
    }
    return;
  }
  if (spool->refused) return;
  const std::uint64_t limit = max_document_size();
  if (spool->size > limit || count > limit - spool->size) {
    spool->refuse(request, refusal{false, request_entity_too_large,
                                   "document larger than " + std::to_string(limit) + " bytes."});
    return;
  }
  spool->size += count;
  if (spool->waiting) {
    if (spool->held.size() + count > max_document_held) {
      spool->refuse(request, refusal{false, server_busy, "the printer has not answered yet; try again later."});
      return;
    }
    if (!spool->count(count)) {
      spool->refuse(request, refusal{false, server_busy, "the spool folder is busy; try again later."});
      return;
    }
    spool->held.insert(spool->held.end(), bytes, bytes + count);
    return;
  }
  if (!spool->stream) {
    if (!spool->reported) {
      KLOG_ERROR("file stream has not been created or is not open");
      spool->reported = true;
    }
    return;
  }
  if (spool->failed) return;
  if (!spool->count(count)) {
    spool->refuse(request, refusal{false, server_busy, "the spool folder is busy; try again later."});
    return;
  }
  KLOG_CAT(cat::server, "wrote % bytes", count);
  if (!kavrone::fs::instance().write(spool->stream, bytes, count)) {
    KLOG_ERROR("unable to write the spool file %", spool->path);
    spool->failed = true;
  }
}

void server::on_data_did_end(message& request, void* context) {
  auto* spool = static_cast<spool_file*>(context);
  if (spool == nullptr) return;
  spool->ended = true;
  close_spool(*spool, request.filename);
}

std::string server::make_filename(const std::string& base) const {
  if (!spool_folder_handler) return {};
  kavrone::path folder = spool_folder_handler();
  if (folder.empty()) return {};
  folder.append(kavrone::fs::instance().sanitize_filename(base));
  KLOG_CAT(cat::server, "setting job filename to '%'", folder);
  return folder.string();
}

// ---- checks and dispatch -----------------------------------------------------------------

std::shared_ptr<message> server::make_status_response(const message& request, std::uint16_t status,
                                                      const std::string& text) {
  auto response = std::make_shared<message>(request, http::code_t::ok, status);
  response->set(operation_group, "status-message", value(tags::text, text));
  return response;
}

int server::validate_request(message& request, reply_t reply) {
  reply = reply_once(std::move(reply));
  if (request.malformed()) {
    KLOG_CAT(cat::server, "malformed request: %", request.malformed_reason());
    reply(*make_status_response(request, bad_request, "malformed request: " + request.malformed_reason() + "."),
          true);
    return 0;
  }
  if (auto failure = check_request(request)) {
    reply(*make_status_response(request, failure->status, failure->text), failure->close);
    return 0;
  }
  switch (request.op) {
    case print_job_op:
      on_ipp_print_job(request, std::move(reply));
      break;
    case validate_job_op:
      on_ipp_validate_job(request, std::move(reply));
      break;
    case cancel_job_op:
      on_ipp_cancel_job(request, std::move(reply));
      break;
    case get_job_attributes_op:
      on_ipp_get_job_attributes(request, std::move(reply));
      break;
    default:
      on_ipp_get_printer_attributes(request, std::move(reply));
      break;
  }
  return 0;
}

// ---- credentials -------------------------------------------------------------------------

std::string server::make_key(const kavrone::uri& printer_uri, const kavrone::ip::address& peer) {
  return printer_uri.to_string() + "-" + peer.to_string();
}

void server::set_key(time_map& map, const std::string& key) {
  const auto at = now();
  // Neither rule looks at an entry older than the longer window: they go, so that clients
  // passing by do not grow the maps for ever.
  if (at - swept_ >= std::chrono::seconds(1)) {
    swept_ = at;
    for (time_map* m : {&challenge_times, &validation_times}) {
      std::erase_if(*m, [&](const auto& entry) {
        return at - entry.second >= std::chrono::milliseconds(validation_window_ms);
      });
    }
  }
  map[key] = at;
}

void server::remove_key(time_map& map, const std::string& key) { map.erase(key); }

std::int64_t server::compute_delta(const time_map& map, const std::string& key) const {
  const auto it = map.find(key);
  if (it == map.end()) return absent_age_ms;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now() - it->second).count();
}

bool server::has_appropriate_credentials(const std::string& key, const printer& p, const std::string& user,
                                         const std::string& password) {
  KLOG_CAT(cat::server, "key: %, username: %, password: *******", key, user);
  if (user.empty() || password.empty()) {
    if (!p.strict) return true;
    KLOG_CAT(cat::server, "setting strict auth info for %", key);
    set_key(challenge_times, key);
    return false;
  }
  if (!p.strict) return true;
  KLOG_CAT(cat::server, "printer is strict");
  const std::int64_t d1 = compute_delta(challenge_times, key);
  if (d1 < challenge_window_ms) {
    KLOG_CAT(cat::server, "detected cached credentials (delta=%)", d1);
    const std::int64_t d2 = compute_delta(validation_times, key);
    if (d2 >= validation_window_ms) {
      KLOG_CAT(cat::server, "did not previously validate recently (delta=%)", d2);
      return false;
    }
    KLOG_CAT(cat::server, "cached credentials are accepted because previous validation occurred recently (delta=%)",
             d2);
    return true;
  }
  KLOG_CAT(cat::server, "detected new credentials (delta=%)", d1);
  remove_key(challenge_times, key);
  return true;
}

void server::reply_unauthorized(const message& request, const reply_t& reply, bool close) {
  reply(*unauthorized_response(request), close);
}

std::int32_t server::up_time() const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
  return static_cast<std::int32_t>(std::min<std::int64_t>(std::max<std::int64_t>(seconds, 1), INT32_MAX));
}

// ---- the operations ----------------------------------------------------------------------

namespace {

// The early answers of the operations below; the connection closes after each.
void refuse_unsupported(const message& request, const server::reply_t& reply) {
  KLOG_CAT(cat::server, "returning operation_not_supported");
  reply(*server::make_response(request, server::operation_not_supported, "operation not supported."), true);
}

void refuse_not_found(const message& request, const server::reply_t& reply, const std::string& resource) {
  KLOG_CAT(cat::server, "returning not_found");
  reply(*server::make_response(request, server::not_found, "unable to find the resource %", resource), true);
}

}  // namespace

void server::on_ipp_get_printer_attributes(message& request, reply_t reply) {
  const auto uri_text = string_attribute(request, "printer-uri");
  if (!uri_text) {
    KLOG_CAT(cat::server, "returning bad_request");
    reply(*make_response(request, bad_request, "missing required attribute 'printer-uri'"), true);
    return;
  }
  KLOG_CAT(cat::server, "uri: %", *uri_text);
  if (!get_printer_handler) {
    refuse_unsupported(request, reply);
    return;
  }
  auto held = std::make_shared<message>(request);
  get_printer_handler(kavrone::uri(*uri_text), [this, held, reply, text = *uri_text](error_t code, const printer& p) {
    if (code != error_t::ok) {
      refuse_not_found(*held, reply, text);
      return;
    }
    KLOG_CAT(cat::server, "returning ok");
    message response(*held, http::code_t::ok, successful_ok);
    p.to_ipp_shared(kavrone::uri(text), *held, response);
    if (selects_description(*held, "printer-up-time")) {
      response.set(group_t(tags::printer_attributes, 0), "printer-up-time", value(tags::integer, up_time(), 4));
    }
    reply(response, true);
  });
}

void server::on_ipp_validate_job(message& request, reply_t reply) {
  const auto uri_text = string_attribute(request, "printer-uri");
  if (!uri_text) {
    KLOG_CAT(cat::server, "returning bad_request");
    reply(*make_response(request, bad_request, "missing required attribute 'printer-uri'"), true);
    return;
  }
  const kavrone::uri printer_uri(*uri_text);
  std::string key = make_key(printer_uri, request.peer().address);
  KLOG_CAT(cat::server, "uri: %", printer_uri);
  if (!get_printer_handler || !validate_job_handler) {
    refuse_unsupported(request, reply);
    return;
  }
  auto held = std::make_shared<message>(request);
  get_printer_handler(printer_uri, [this, held, reply, printer_uri, key](error_t code, const printer& p) {
    if (code != error_t::ok) {
      refuse_not_found(*held, reply, printer_uri.to_string());
      return;
    }
    if (!has_appropriate_credentials(key, p, held->username, held->password)) {
      KLOG_CAT(cat::server, "returning unauthorized");
      reply_unauthorized(*held, reply, false);
      return;
    }
    validate_job_handler(printer_uri, p, held->username, held->password, held->peer(),
                         [this, held, reply, key](error_t status, const std::string&) {
                           if (status != error_t::ok) {
                             KLOG_CAT(cat::server, "returning unauthorized");
                             reply_unauthorized(*held, reply, false);
                             return;
                           }
                           KLOG_CAT(cat::server, "returning ok");
                           message response(*held, http::code_t::ok, successful_ok);
                           reply(response, false);
                           set_key(validation_times, key);
                         });
  });
}

void server::on_ipp_print_job(message& request, reply_t reply) {
  // The spool file goes with the operation; the request may be gone before it ends.
  std::shared_ptr<spool_file> spool;
  if (auto* owned = dynamic_cast<server_request*>(&request)) spool = std::move(owned->spool);
  if (spool && spool->refused) {
    // Answered already when the refusal came while the body arrived.
    if (!std::exchange(spool->answered, true)) send_refusal(*spool->refused, request, reply);
    return;
  }

  const auto uri_text = string_attribute(request, "printer-uri");
  if (!uri_text) {
    KLOG_CAT(cat::server, "returning bad_request");
    reply(*make_response(request, bad_request, "missing required attribute 'printer-uri'"), true);
    return;
  }
  const kavrone::uri printer_uri(*uri_text);
  remove_key(validation_times, make_key(printer_uri, request.peer().address));
  KLOG_CAT(cat::server, "uri: %", printer_uri);
  if (!get_printer_handler || !validate_job_handler || !print_job_handler) {
    refuse_unsupported(request, reply);
    return;
  }
  if (spool && spool->failed) {
    KLOG_CAT(cat::server, "returning internal_error");
    reply(*make_response(request, internal_error, "unable to spool the document"), true);
    return;
  }
  auto held = std::make_shared<message>(request);
  KLOG_CAT(cat::server, "invoking get_printer...");
  get_printer_handler(printer_uri, [this, held, reply, printer_uri, spool](error_t code, const printer& p) {
    KLOG_CAT(cat::server, "status: %, name: %", code, p.name);
    if (code != error_t::ok) {
      KLOG_CAT(cat::server, "returning not_found");
      reply(*make_response(*held, not_found, "resource % was not found ", printer_uri.to_string()), true);
      return;
    }
    if (p.release && (held->username.empty() || held->password.empty())) {
      KLOG_CAT(cat::server, "returning unauthorized");
      reply_unauthorized(*held, reply, true);
      return;
    }
    if (spool) {
      // The lookup at the document's start refused it after the body ended, or has not
      // answered: this one settles the spool.
      if (spool->refused) {
        if (!std::exchange(spool->answered, true)) send_refusal(*spool->refused, *held, reply);
        return;
      }
      if (spool->waiting) {
        open_spool(*spool, held->filename);
        close_spool(*spool, held->filename);
      }
      if (spool->failed) {
        KLOG_CAT(cat::server, "returning internal_error");
        reply(*make_response(*held, internal_error, "unable to spool the document"), true);
        return;
      }
    }
    KLOG_CAT(cat::server, "secure: %, username: %", p.release, held->username);
    auto options = std::make_shared<job::options>(*held);
    validate_job_handler(
        printer_uri, p, held->username, held->password, held->peer(),
        [this, held, reply, printer_uri, p, options, spool](error_t status, const std::string& user) {
          if (status != error_t::ok) {
            KLOG_CAT(cat::server, "returning unauthorized");
            reply_unauthorized(*held, reply, false);
            return;
          }
          KLOG_CAT(cat::server, "invoking print_job...");
          // From here the file is the print handler's.
          if (spool) spool->hand_over();
          print_job_handler(printer_uri, p, user, kavrone::path(held->filename).filename(), *options, held->peer(),
                            [this, held, reply, options, printer_uri](error_t result, const job& j) {
                              KLOG_CAT(cat::server, "status: %, job: %", result, j.to_any());
                              if (result == error_t::authentication_failed || result == error_t::bad_password ||
                                  result == error_t::unknown_user) {
                                KLOG_CAT(cat::server, "returning unauthorized");
                                reply_unauthorized(*held, reply, true);
                                return;
                              }
                              if (result != error_t::ok) {
                                KLOG_CAT(cat::server, "returning internal_error");
                                reply(*make_response(*held, internal_error, "internal error (%)", result), true);
                                return;
                              }
                              remember_origin(j, job_origin{printer_uri, held->peer().address, held->username.empty()});
                              KLOG_CAT(cat::server, "returning ok");
                              message response(*held, http::code_t::ok, successful_ok);
                              add_job(j, response);
                              reply(response, false);
                            });
        });
  });
}

namespace {

// The job a request names: by job-uri, job-id or both. False when it names neither.
bool job_target(const message& request, kavrone::uri& job_uri, std::uint64_t& job_id) {
  const auto uri_text = string_attribute(request, "job-uri");
  const auto id = integer_attribute(request, "job-id");
  KLOG_CAT(cat::server, "uri/id is valid: %", uri_text.has_value() || id.has_value());
  if (!uri_text && !id) return false;
  if (uri_text) job_uri = kavrone::uri(*uri_text);
  // Sign-extended, as the handler's id is wider.
  if (id) job_id = static_cast<std::uint64_t>(static_cast<std::int64_t>(*id));
  return true;
}

// Canceled, aborted or completed: nothing is left to cancel.
bool has_ended(job::state_t state) {
  return state == job::state_t::cancelled || state == job::state_t::aborted || state == job::state_t::completed;
}

// A job as Print-Job accepted it and as get_job_handler finds it again: by its id, as the
// handler finds a job by a job-id alone, whatever host its URI was made with.
std::string job_key(const job& j) { return j.id() != 0 ? std::to_string(j.id()) : j.resource().to_string(); }

}  // namespace

void server::on_ipp_get_job_attributes(message& request, reply_t reply) {
  kavrone::uri job_uri;
  std::uint64_t job_id = 0;
  if (!job_target(request, job_uri, job_id)) {
    KLOG_CAT(cat::server, "returning bad_request");
    reply(*make_response(request, bad_request, "missing required attribute 'job-uri' or 'job-id'"), true);
    return;
  }
  if (!get_job_handler) {
    refuse_unsupported(request, reply);
    return;
  }
  auto held = std::make_shared<message>(request);
  get_job_handler(job_uri, job_id, [held, reply, job_uri](error_t code, const job& j) {
    if (code != error_t::ok) {
      refuse_not_found(*held, reply, job_uri.to_string());
      return;
    }
    KLOG_CAT(cat::server, "returning ok");
    message response(*held, http::code_t::ok, successful_ok);
    add_job(j, response);
    reply(response, false);
  });
}

void server::forget_job_origins() {
  job_origins_.clear();
  job_origin_order_.clear();
}

void server::remember_origin(const job& j, job_origin origin) {
  const std::string key = job_key(j);
  const auto [it, added] = job_origins_.insert_or_assign(key, std::move(origin));
  if (!added) return;  // a job found again keeps its place
  job_origin_order_.push_back(key);
  if (job_origin_order_.size() > max_job_origins) {
    job_origins_.erase(job_origin_order_.front());
    job_origin_order_.pop_front();
  }
}

void server::check_canceller(const message& request, const job& j, std::function<void(canceller who)> decide) {
  const auto it = job_origins_.find(job_key(j));
  // Who accepted the job here, and on which printer, is unknown: nobody can be told its owner.
  if (it == job_origins_.end()) {
    decide(canceller::other);
    return;
  }
  const job_origin origin = it->second;
  // The only identity a job sent without credentials has is where it came from; no
  // credentials make anyone else its owner.
  if (origin.anonymous) {
    decide(request.peer().address == origin.peer ? canceller::owner : canceller::other);
    return;
  }
  if (request.username.empty() || request.password.empty() || !get_printer_handler || !validate_job_handler) {
    decide(canceller::unauthenticated);
    return;
  }
  // The printer that accepted the job says who the credentials are, as it said who its owner
  // is: another printer's rules (one that takes any name, say) prove nothing here.
  auto held = std::make_shared<message>(request);
  get_printer_handler(origin.printer_uri, [this, held, origin, owner = j.owner(),
                                           decide = std::move(decide)](error_t code, const printer& p) {
    if (code != error_t::ok || !validate_job_handler) {
      decide(canceller::unauthenticated);
      return;
    }
    validate_job_handler(origin.printer_uri, p, held->username, held->password, held->peer(),
                         [this, owner, decide](error_t status, const std::string& credential) {
                           if (status != error_t::ok) {
                             decide(canceller::unauthenticated);
                             return;
                           }
                           // The handler's text may be a token, never equal to the owner's
                           // name: the handler's side says whose it is.
                           const std::string user = credential_owner ? credential_owner(credential) : credential;
                           // Nobody is named by an empty text, so no job is his.
                           const bool same = !user.empty() && user == owner;
                           decide(same ? canceller::owner : canceller::other);
                         });
  });
}

void server::on_ipp_cancel_job(message& request, reply_t reply) {
  kavrone::uri job_uri;
  std::uint64_t job_id = 0;
  if (!job_target(request, job_uri, job_id)) {
    KLOG_CAT(cat::server, "returning bad_request");
    reply(*make_response(request, bad_request, "missing required attribute 'job-uri' or 'job-id'"), true);
    return;
  }
  if (!get_job_handler || !cancel_job_handler) {
    refuse_unsupported(request, reply);
    return;
  }
  auto held = std::make_shared<message>(request);
  get_job_handler(job_uri, job_id, [this, held, reply, job_uri](error_t code, const job& found) {
    if (code != error_t::ok) {
      refuse_not_found(*held, reply, job_uri.to_string());
      return;
    }
    check_canceller(*held, found, [this, held, reply, job_uri, found](canceller who) {
      if (who == canceller::unauthenticated) {
        KLOG_CAT(cat::server, "returning unauthorized");
        reply_unauthorized(*held, reply, false);
        return;
      }
      if (who == canceller::other) {
        KLOG_CAT(cat::server, "returning forbidden");
        reply(*make_response(*held, forbidden, "not allowed to cancel job %", found.id()), false);
        return;
      }
      if (!cancel_job_handler) {
        refuse_unsupported(*held, reply);
        return;
      }
      if (has_ended(found.state())) {
        KLOG_CAT(cat::server, "returning not_possible");
        reply(*make_response(*held, not_possible, "job % has already ended", found.id()), false);
        return;
      }
      // A request that named only a job-id: the handler finds the job by the URI it was found with.
      const kavrone::uri target = job_uri == kavrone::uri() ? found.resource() : job_uri;
      cancel_job_handler(target, found, [held, reply, target, found](error_t status) {
        if (status == error_t::not_exist) {
          refuse_not_found(*held, reply, target.to_string());
          return;
        }
        if (status != error_t::ok) {
          KLOG_CAT(cat::server, "returning internal_error");
          reply(*make_response(*held, internal_error, "internal error"), true);
          return;
        }
        KLOG_CAT(cat::server, "returning ok");
        message response(*held, http::code_t::ok, successful_ok);
        add_job(found, response);
        reply(response, false);
      });
    });
  });
}

// ---- ipp::resource -----------------------------------------------------------------------

void server::get_printer_attributes(const kavrone::uri& printer_uri, printer_callback cb) {
  if (!get_printer_handler) {
    cb(error_t::not_implemented, printer());
    return;
  }
  get_printer_handler(printer_uri, std::move(cb));
}

void server::validate_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                          text_callback cb) {
  if (!get_printer_handler || !validate_job_handler) {
    cb(error_t::not_implemented, std::string());
    return;
  }
  get_printer_handler(printer_uri, [this, printer_uri, user, password, cb = std::move(cb)](error_t code,
                                                                                          const printer& p) {
    if (code != error_t::ok) {
      cb(code, std::string());
      return;
    }
    if (!validate_job_handler) {
      cb(error_t::not_implemented, std::string());
      return;
    }
    validate_job_handler(printer_uri, p, user, password, kavrone::ip::endpoint(), cb);
  });
}

void server::create_job(const kavrone::uri& printer_uri, const std::string& user, const job::options& options,
                        job_callback cb) {
  if (!create_job_handler) {
    cb(error_t::not_implemented, job());
    return;
  }
  create_job_handler(printer_uri, user, options, kavrone::ip::endpoint(), std::move(cb));
}

void server::send_document(const kavrone::uri& job_uri, const kavrone::buffer& data, const bool& last,
                           done_callback cb) {
  if (!send_document_handler) {
    cb(error_t::not_implemented);
    return;
  }
  send_document_handler(job_uri, data, last, std::move(cb));
}

void server::release_job(const kavrone::uri& job_uri, const kavrone::uri& destination, const job::options& options,
                         done_callback cb) {
  if (!release_job_handler) {
    cb(error_t::not_implemented);
    return;
  }
  release_job_handler(job_uri, destination, options, kavrone::ip::endpoint(), std::move(cb));
}

void server::get_document(const kavrone::uri& job_uri, const std::uint64_t& offset, const std::uint64_t& length,
                          document_callback cb) {
  if (!get_document_handler) {
    cb(error_t::not_implemented, kavrone::buffer(), false);
    return;
  }
  get_document_handler(job_uri, offset, length, std::move(cb));
}

void server::get_job(const kavrone::uri& job_uri, job_callback cb) {
  if (!get_job_handler) {
    cb(error_t::not_implemented, job());
    return;
  }
  get_job_handler(job_uri, 0, std::move(cb));
}

void server::cancel_job(const kavrone::uri& job_uri, done_callback cb) {
  if (!get_job_handler || !cancel_job_handler) {
    cb(error_t::not_implemented);
    return;
  }
  get_job_handler(job_uri, 0, [this, job_uri, cb = std::move(cb)](error_t code, const job& found) {
    if (code != error_t::ok) {
      cb(code);
      return;
    }
    if (!cancel_job_handler) {
      cb(error_t::not_implemented);
      return;
    }
    cancel_job_handler(job_uri, found, cb);
  });
}

}  // namespace ipp
