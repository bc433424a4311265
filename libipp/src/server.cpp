// The IPP server: request intake and spooling, the request checks and their dispatch, the
// five operations and the resource operations over the attached handlers.
#include "libipp/server.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// One Print-Job's spool file. Whoever holds the last share decides its fate: unless the
// file reached the print handler (keep), it is deleted, so that a request refused, failed
// or abandoned by its client leaves nothing in the spool folder.
struct spool_file {
  kavrone::path path;
  kavrone::fs::stream_t stream;
  bool failed = false;
  bool reported = false;
  bool keep = false;

  spool_file() = default;
  spool_file(const spool_file&) = delete;
  spool_file& operator=(const spool_file&) = delete;
  ~spool_file() {
    stream.reset();
    if (!keep && !path.empty()) kavrone::fs::instance().unlink(path);
  }
};

// The request as the server's message factory makes it: it owns the spool file while the
// request is read, and hands a share to the operation.
class server_request final : public message {
public:
  explicit server_request(const http::message& head) : message(head) {}
  std::shared_ptr<spool_file> spool;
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
      [](http::message& m, kavrone::buffer& chunk, http::connection::reply_t) {
        m.on_body(chunk);
        return 0;
      },
      [this](http::message& m, http::connection::reply_t reply) {
        return validate_request(static_cast<message&>(m), std::move(reply));
      });
}

// ---- spooling ----------------------------------------------------------------------------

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

  auto spool = std::make_shared<spool_file>();
  request.filename = make_filename(kavrone::uuid().to_string("-"));
  KLOG_CAT(cat::server, "filename: %", request.filename);
  if (!request.filename.empty()) {
    spool->stream = kavrone::fs::instance().create_only(request.filename);
    // Only a file this request created is its to delete.
    if (spool->stream) spool->path = request.filename;
  }
  if (!spool->stream) {
    KLOG_ERROR("unable to open stream");
    spool->failed = true;
  }
  owned->spool = spool;
  return spool.get();
}

void server::on_data(message&, const std::uint8_t* bytes, std::size_t count, void* context) {
  auto* spool = static_cast<spool_file*>(context);
  if (spool == nullptr || !spool->stream) {
    // Once per request: a long document in small pieces would flood the log.
    if (spool == nullptr || !spool->reported) {
      KLOG_ERROR("file stream has not been created or is not open");
      if (spool != nullptr) spool->reported = true;
    }
    return;
  }
  if (spool->failed) return;
  KLOG_CAT(cat::server, "wrote % bytes", count);
  if (!kavrone::fs::instance().write(spool->stream, bytes, count)) {
    KLOG_ERROR("unable to write the spool file %", spool->path);
    spool->failed = true;
  }
}

void server::on_data_did_end(message& request, void* context) {
  auto* spool = static_cast<spool_file*>(context);
  if (spool == nullptr || !spool->stream) return;
  KLOG_CAT(cat::server, "flushing and closing");
  if (std::fflush(spool->stream.get()) != 0 && !spool->failed) {
    KLOG_ERROR("unable to write the spool file %", spool->path);
    spool->failed = true;
  }
  spool->stream.reset();
  KLOG_CAT(cat::server, "size of file: %", kavrone::fs::instance().size(request.filename));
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
  message response(request, http::code_t::unauthorized, successful_ok);
  response.add_header("WWW-Authenticate", "Basic realm=\"Secure Area\"");
  // No IPP body: the challenge is all a 401 carries.
  response.content_type.clear();
  reply(response, close);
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
          if (spool) spool->keep = true;
          print_job_handler(printer_uri, p, user, kavrone::path(held->filename).filename(), *options, held->peer(),
                            [held, reply, options](error_t result, const job& j) {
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
    if (!cancel_job_handler) {
      refuse_unsupported(*held, reply);
      return;
    }
    cancel_job_handler(job_uri, found, [held, reply, job_uri, found](error_t status) {
      if (status == error_t::not_exist) {
        refuse_not_found(*held, reply, job_uri.to_string());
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
