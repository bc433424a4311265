/*
 * Performs IPP operations over HTTP, each request on a fresh connection, and turns the answers
 * into jobs, printers or error codes. An operation builds its request with make_request, adds its
 * attributes and passes it to send, which goes straight to transmit for plain HTTP or through
 * send_tls with the certificate kept for that printer. Handlers get two separate results: the
 * transport's status, and the IPP status in response.op, which counts only when the first is ok.
 * The request counter is unguarded, so all calls belong on the run-loop thread.
 */
#include "ipp_client.h"

#include <chrono>
#include <utility>

#include "kavrone/buffer.h"
#include "kavrone/connection.h"
#include "kavrone/http_connection.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "kavrone/tls.h"
#include "printer_certificates.h"

namespace ipp {

namespace {

using kavrone::error_t;

// Codes for the op field of a request. In a response the same field holds the status, which is why
// the handlers below compare response.op with the status values.
constexpr std::uint16_t op_print_job = 0x0002;
constexpr std::uint16_t op_validate_job = 0x0004;
constexpr std::uint16_t op_cancel_job = 0x0008;
constexpr std::uint16_t op_get_job_attributes = 0x0009;
constexpr std::uint16_t op_get_printer_attributes = 0x000B;
constexpr std::uint16_t op_cups_get_printers = 0x4002;

// These two are told apart from other failures because callers can act on them: refused
// credentials when printing, and a printer or job that is not there when attributes are asked for.
constexpr std::uint16_t status_not_authorized = 0x0403;
constexpr std::uint16_t status_not_found = 0x0406;
// What an answer that is no IPP response counts as.
constexpr std::uint16_t status_internal_error = 0x0500;

constexpr std::int32_t ipp_port = 631;

// Plain arithmetic: only the run-loop thread makes requests.
std::uint32_t request_counter = 1;

// Goes with the failed replies of print_job, so that a caller who looks only at the job's state
// sees it ended.
ipp::job aborted_job() {
  ipp::job job;
  job.state(ipp::job::state_t::aborted);
  return job;
}

// The user's credentials go only where nobody on the path can read them.
void authorize(client::message& request, const std::string& user, const std::string& password) {
  // A missing user or password is no error: the request simply goes out without credentials.
  if (user.empty() || password.empty()) return;
  // The URI has been through transport_uri by now, so ipps already reads https and this one
  // comparison covers both. The request itself is still sent; only the password is held back.
  if (request.uri.scheme != "https") {
    KLOG_WARNING("not sending the password of % to % without TLS", user, request.uri);
    return;
  }
  request.set_basic_authorization(user, password);
}

using olvane::kept_certificate;
using olvane::printer_certificates;
using handler_t = std::function<void(error_t status, ipp::message& response)>;

// What the TLS under an exchange met of the printer.
struct met_certificate {
  kept_certificate certificate;  // empty when no handshake got as far as a certificate
  bool refused = false;          // it was not the pinned one
};

// Reads from the live connection, so it has to be called before the close. A plain connection has
// no such filter and gives an empty certificate that is not refused.
met_certificate met_on(const kavrone::http::connection& connection) {
  met_certificate met;
  const auto* tls = dynamic_cast<const kavrone::tls::filter*>(connection.socket().find_filter("tls"));
  if (tls == nullptr) return met;
  met.refused = tls->pin_refused();
  met.certificate.sha256 = tls->peer_certificate_sha256();
  // A refused handshake did not finish, but the certificate it refused is still told.
  if (met.certificate.sha256.empty()) {
    // The hash is worked out here from the certificate's DER bytes. Without it send_tls could
    // neither name the refused certificate in the log nor keep it in place of an expired one.
    const kavrone::buffer der = tls->peer_certificate();
    if (der.size() != 0) met.certificate.sha256 = kavrone::tls::sha256_hex(der);
  }
  if (!met.certificate.sha256.empty()) met.certificate.not_after = tls->peer_certificate_not_after();
  return met;
}

// One request on a connection of its own; the handler gets the transport's status, what
// the TLS met and the parsed response, then the connection is closed.
void transmit(std::shared_ptr<client::message> request,
              std::function<void(error_t, const met_certificate&, ipp::message&)> handler) {
  // The factory may give nothing, or a connection that is not HTTP; the cast turns both into one
  // null check.
  std::shared_ptr<kavrone::connection> built = kavrone::connection::factory::build(request->uri);
  auto connection = std::dynamic_pointer_cast<kavrone::http::connection>(built);
  if (!connection) {
    // Answered from the loop, like every other outcome, never inside the caller's call.
    kavrone::runloop::shared().dispatch([handler = std::move(handler)] {
      client::message none;
      handler(error_t::network_error, met_certificate(), none);
    });
    return;
  }
  // The closure holds the connection because the local pointers end with this function, and the
  // exchange must outlive them.
  connection->send_request(
      request, [connection, handler = std::move(handler)](error_t status, std::shared_ptr<kavrone::http::message>& response) {
        auto answer = std::dynamic_pointer_cast<ipp::message>(response);
        // Stands in wherever there is no usable answer. It lives in this frame, so a handler must
        // not keep the reference it is given beyond its call.
        client::message none;
        if (status == error_t::ok) {
          // An HTTP error page, or a body that is no complete IPP response, describes no
          // outcome of the operation.
          const bool usable = answer && answer->status == kavrone::http::code_t::ok && !answer->malformed() &&
                              answer->body_parser().attributes_done();
          if (!usable) {
            // Status stays ok because the exchange itself worked, and the failure is told through
            // op. An HTML page with HTTP 404 thus arrives as ok with op 0x0500, which
            // get_printer_attributes turns into internal_error.
            none.op = status_internal_error;
            answer = nullptr;
          }
        }
        // The certificate is read and the handler run while the connection is still open; closing
        // it comes last.
        handler(status, met_on(*connection), answer ? *answer : static_cast<ipp::message&>(none));
        connection->close();
      });
}

// Wall-clock time, because a certificate's expiry is a calendar date; a steady clock could not be
// compared with it.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first certificate a printer presents is kept; of helpers meeting a printer for the
// first time together, the first to keep one wins.
void keep_first(const printer_certificates& store, const std::string& printer, const kept_certificate& met) {
  kept_certificate now_kept;
  // The empty third argument stands for the entry expected in the store, here none, so an entry
  // made meanwhile gives already_exists and comes back in now_kept. If that is the same
  // certificate, nothing is logged.
  const error_t e = store.keep(printer, met, kept_certificate(), now_kept);
  if (e == error_t::ok) {
    KLOG_INFO("keeping the TLS certificate of printer % (sha256 %) in %", printer, met.sha256, store.file());
  } else if (e == error_t::already_exists && now_kept.sha256 != met.sha256) {
    KLOG_WARNING("printer % presented the certificate sha256 % while another one, sha256 %, was kept for it "
                 "meanwhile: that one stays",
                 printer, met.sha256, now_kept.sha256);
  }
}

// One try over TLS: pinned to the printer's kept certificate, or, without one, accepting
// any and keeping it. A refused certificate fails the request, unless the kept one has
// expired: the new one is then kept and the request tried once more, pinned to it.
void send_tls(std::shared_ptr<client::message> request, const std::string& printer, const kept_certificate& kept,
              bool retried, handler_t handler) {
  // Set anew on each try, because the retry sends the same request object with another pin. An
  // empty pin is the case of a printer without a kept certificate.
  request->tls_pin = kept.sha256;
  transmit(request, [request, printer, kept, retried, handler = std::move(handler)](
                        error_t status, const met_certificate& met, ipp::message& answer) {
    const printer_certificates store(printer_certificates::default_file());
    // When the connection failed before a certificate was seen, there is nothing to keep and the
    // next request starts without one again. The outcome of keeping does not change what the
    // handler gets.
    if (kept.empty()) {
      if (!met.certificate.empty()) keep_first(store, printer, met.certificate);
      handler(status, answer);
      return;
    }
    // Any other result under a pin, good or bad, passes through unchanged; only a refusal is dealt
    // with below.
    if (!met.refused) {
      handler(status, answer);
      return;
    }
    client::message none;
    // All three conditions are needed: retried limits this to one further try, a new certificate
    // must be known, and the kept one must be past its date. A different certificate while the
    // kept one is still valid goes to the refusal below.
    if (!retried && !met.certificate.empty() && kept.expired(now_seconds())) {
      KLOG_WARNING("the TLS certificate kept for printer % (sha256 %) expired at %; keeping the one it presents "
                   "now (sha256 %)",
                   printer, kept.sha256, kept.not_after, met.certificate.sha256);
      kept_certificate now_kept;
      // Passing kept as the expected entry makes this a replacement of exactly that one. With
      // already_exists another helper was faster, and now_kept holds its certificate.
      const error_t e = store.keep(printer, met.certificate, kept, now_kept);
      if (e != error_t::ok && e != error_t::already_exists) {
        handler(e, none);
        return;
      }
      // Pinned to what the store now holds, which may differ from what was just met. If the
      // printer then presents something else, retried is true and the request ends as refused. The
      // first handshake did not finish, so the document has not been used up.
      send_tls(request, printer, now_kept, true, handler);
      return;
    }
    KLOG_ERROR("refusing printer %: its TLS certificate (sha256 %) is not the one kept for it (sha256 %); to trust "
               "the new one, remove the entry \"%\" from %",
               printer, met.certificate.empty() ? std::string("unknown") : met.certificate.sha256, kept.sha256,
               printer, store.file());
    // A refusal must not reach the caller as ok, so an ok status is replaced, and the empty
    // message takes the place of whatever was received.
    handler(status != error_t::ok ? status : error_t::network_error, none);
  });
}

}  // namespace

// --- message ----------------------------------------------------------------------------

client::message::message() = default;

// For requests without a document: length 0 and no writer.
client::message::message(kavrone::http::method_t method, const kavrone::uri& target, std::uint16_t operation,
                         std::uint32_t request_id)
    : message(method, target, operation, request_id, 0, nullptr) {}

// Takes the document as a length and a writer, not as bytes, so nothing of it is read while the
// request is being built.
client::message::message(kavrone::http::method_t method, const kavrone::uri& target, std::uint16_t operation,
                         std::uint32_t id, std::uint64_t length, document_writer_t source)
    : ipp::message(kavrone::http::message(method, target)) {
  this->method = method;
  uri = target;
  content_type = "application/ipp";
  // Major version in the high byte and minor in the low one: 0x0200 is IPP 2.0.
  version = 0x0200;
  op = operation;
  request_id = id;
  document_length = length;
  document_writer = std::move(source);
}

// The parse is ended so that a cut-off answer is marked malformed; there is no IPP server
// to hand it to.
void client::message::on_message_complete() { body_parser().finish(); }

// Gives the IPP type rather than a plain HTTP message. transmit casts the response to ipp::message
// and would count any other type as an unusable answer.
std::shared_ptr<kavrone::http::message> client::message::create() const { return std::make_shared<message>(); }

// Nothing is done while a response is still arriving: the handlers read its attributes once it is
// complete, and document data in it is ignored.
void client::message::on_ipp_header() {}
void client::message::on_data_will_begin() {}
void client::message::on_data(const std::uint8_t*, std::size_t) {}

// --- plumbing ---------------------------------------------------------------------------

kavrone::uri client::transport_uri(const kavrone::uri& target) {
  kavrone::uri result = target;
  if (target.scheme == "ipp" || target.scheme == "ipps") {
    result.scheme = target.scheme == "ipp" ? "http" : "https";
    if (target.port == 0) result.port = ipp_port;
  }
  return result;
}

// Looks without taking: this is the number the next make_request will use, and two calls in a row
// return the same one.
std::uint32_t client::next_request_id() noexcept { return request_counter; }

std::shared_ptr<client::message> client::make_request(const kavrone::uri& target, std::uint16_t operation,
                                                      std::uint64_t document_length, document_source_t source) {
  auto request = std::make_shared<message>(kavrone::http::method_t::post, transport_uri(target), operation,
                                           request_counter++, document_length, std::move(source));
  // IPP wants the charset and then the language ahead of the other operation attributes, so they
  // are set here before a caller can add its own.
  request->set(tags::operation_attributes, "attributes-charset", value(tags::charset, "utf-8"));
  request->set(tags::operation_attributes, "attributes-natural-language", value(tags::natural_language, "en"));
  return request;
}

void client::send(std::shared_ptr<message> request, response_handler_t handler) {
  if (request->uri.scheme != "https") {
    transmit(request, [handler = std::move(handler)](error_t status, const met_certificate&, ipp::message& response) {
      handler(status, response);
    });
    return;
  }
  const std::string printer = printer_certificates::key_of(request->uri);
  kept_certificate kept;
  // An ok result with kept still empty means a printer not met before, and send_tls then runs
  // without a pin. Only a store that cannot be consulted stops the request.
  if (const error_t e = printer_certificates(printer_certificates::default_file()).find(printer, kept);
      e != error_t::ok) {
    // Without the kept certificate the printer cannot be checked: nothing is sent.
    kavrone::runloop::shared().dispatch([handler = std::move(handler), e] {
      message none;
      handler(e, none);
    });
    return;
  }
  // A certificate is kept for the host and port asked: after a redirect elsewhere it would
  // be checked against, or kept as, another printer's.
  request->max_redirects = 0;
  // The false leaves send_tls its one further try.
  send_tls(std::move(request), printer, kept, false, std::move(handler));
}

// --- operations -------------------------------------------------------------------------

kavrone::promise<ipp::printer> client::get_printer_attributes(const kavrone::uri& printer_uri) {
  kavrone::promise<ipp::printer> result;
  auto request = make_request(printer_uri, op_get_printer_attributes);
  request->set(tags::operation_attributes, "printer-uri", value(tags::uri, printer_uri.to_string()));
  // The handler settles its own copy of the promise, which shares its outcome with the one
  // returned to the caller.
  send(request, [result, printer_uri](error_t status, ipp::message& response) mutable {
    if (status != error_t::ok) {
      result.reject(status);
    } else if (successful(response.op)) {
      result.resolve(ipp::printer(printer_uri, response, group_t(tags::printer_attributes, 0)));
    } else if (response.op == status_not_found) {
      // Kept apart from internal_error so that a caller can tell a queue that does not exist from
      // one that failed to answer properly.
      result.reject(error_t::not_exist);
    } else {
      result.reject(error_t::internal_error);
    }
  });
  return result;
}

void client::print_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                       std::uint64_t length, document_source_t source, const ipp::job::options& options,
                       job_reply_t reply) {
  // The length is needed up front, while source delivers the bytes later, when the request is
  // being sent.
  auto request = make_request(printer_uri, op_print_job, length, std::move(source));
  authorize(*request, user, password);
  KLOG_DEBUG("options: %", options.deflate());

  const group_t operation(tags::operation_attributes);
  request->set(operation, "printer-uri", value(tags::uri, printer_uri.to_string()));
  request->set(operation, "job-name", value(tags::name, options.name()));
  request->set(operation, "document-format", value(tags::mime_media_type, options.format()));
  if (!user.empty()) request->set(operation, "requesting-user-name", value(tags::name, user));

  const group_t job(tags::job_attributes);
  // A single copy is what a printer makes anyway, so the attribute is left out for it. The 4 here
  // and below is the size of an IPP integer in bytes.
  if (options.copies() > 1) request->set(job, "copies", value(tags::integer, options.copies(), 4));
  request->set(job, "ipp-attribute-fidelity", value(tags::boolean, options.fit_to_page()));
  // Both ends must be set, 0 meaning unset: 2 and 5 send the range 2-5, while 2 and 0 send no
  // range at all.
  if (options.first_page() != 0 && options.last_page() != 0) {
    request->set(job, "page-ranges",
                 value(tags::range_of_integer, range_of_integer_t{options.first_page(), options.last_page()}));
  }
  // A collection within a collection: the size goes into media-col beside the margins. IPP counts
  // these in hundredths of a millimetre, so A4 is 21000 by 29700, and the options' numbers are
  // passed on without conversion.
  collection_t size;
  size.add("x-dimension", value(tags::integer, options.media().width, 4));
  size.add("y-dimension", value(tags::integer, options.media().height, 4));
  collection_t media_col;
  media_col.add("media-size", value(size));
  media_col.add("media-bottom-margin", value(tags::integer, options.margins().bottom, 4));
  media_col.add("media-left-margin", value(tags::integer, options.margins().left, 4));
  media_col.add("media-right-margin", value(tags::integer, options.margins().right, 4));
  media_col.add("media-top-margin", value(tags::integer, options.margins().top, 4));
  media_col.add("media-key", value(tags::keyword, options.media().name));
  request->set(job, "media-col", value(media_col));

  send(request, [user, reply = std::move(reply)](error_t status, ipp::message& response) {
    if (status != error_t::ok) {
      KLOG_ERROR("%", status);
      reply(status, aborted_job());
    } else if (successful(response.op)) {
      reply(error_t::ok, ipp::job(user, group_ref(response, group_t(tags::job_attributes, 0))));
    } else {
      KLOG_ERROR("%", status_to_string(response.op));
      // Status 0x0403 becomes authentication_failed, so a caller can ask for other credentials;
      // any other refusal is internal_error, with its text only in the log.
      reply(response.op == status_not_authorized ? error_t::authentication_failed : error_t::internal_error,
            aborted_job());
    }
  });
}

void client::print_job(const kavrone::uri&, const std::string&, const std::string&, const std::string&,
                       const ipp::job::options&, job_reply_t reply) {
  kavrone::runloop::shared().dispatch([reply = std::move(reply)] { reply(error_t::network_error, ipp::job()); });
}

void client::validate_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                          const std::string& format, reply_t reply) {
  auto request = make_request(printer_uri, op_validate_job);
  authorize(*request, user, password);
  const group_t operation(tags::operation_attributes);
  request->set(operation, "printer-uri", value(tags::uri, printer_uri.to_string()));
  request->set(operation, "document-format", value(tags::mime_media_type, format));
  if (!user.empty()) request->set(operation, "requesting-user-name", value(tags::name, user));
  send(request, [reply = std::move(reply)](error_t status, ipp::message& response) {
    // Every failure becomes permission_denied, a lost connection included, so this result alone
    // does not prove that the credentials were refused.
    reply(status == error_t::ok && successful(response.op) ? error_t::ok : error_t::permission_denied);
  });
}

void client::cancel_job(const kavrone::uri& job_uri, reply_t reply) {
  // A job has a URI of its own: the request is posted there, and job-uri alone names the job, with
  // no printer or number beside it.
  auto request = make_request(job_uri, op_cancel_job);
  request->set(tags::operation_attributes, "job-uri", value(tags::uri, job_uri.to_string()));
  send(request, [reply = std::move(reply)](error_t status, ipp::message& response) {
    reply(status == error_t::ok && successful(response.op) ? error_t::ok : error_t::internal_error);
  });
}

void client::get_job_attributes(const kavrone::uri& job_uri, job_reply_t reply) {
  auto request = make_request(job_uri, op_get_job_attributes);
  const group_t operation(tags::operation_attributes);
  request->set(operation, "job-uri", value(tags::uri, job_uri.to_string()));
  // Names the five attributes wanted, which keeps the answer small when a job is polled. Other
  // fields of the resulting job cannot be relied on.
  request->set(operation, "requested-attributes",
               values_t{value(tags::keyword, "job-uri"), value(tags::keyword, "job-id"),
                        value(tags::keyword, "job-state"), value(tags::keyword, "job-name"),
                        value(tags::keyword, "job-media-sheets-completed")});
  send(request, [reply = std::move(reply)](error_t status, ipp::message& response) {
    if (status != error_t::ok) {
      reply(status, ipp::job());
    } else if (successful(response.op)) {
      // The answer is read without a user, so the job's owner is left empty here, unlike in
      // print_job.
      reply(error_t::ok, ipp::job(std::string(), group_ref(response, group_t(tags::job_attributes, 0))));
    } else if (response.op == status_not_found) {
      // Lets a caller who follows a job tell one the printer no longer knows from a failed
      // request. Other IPP failures share network_error with some transport failures and differ
      // from them by the log line.
      reply(error_t::not_exist, ipp::job());
    } else {
      KLOG_ERROR("%", status_to_string(response.op));
      reply(error_t::network_error, ipp::job());
    }
  });
}

void client::get_printers(const kavrone::uri& server_uri, printers_reply_t reply) {
  auto request = make_request(server_uri, op_cups_get_printers);
  request->set(tags::operation_attributes, "requested-attributes", value(tags::keyword, "printer-uri-supported"));
  send(request, [reply = std::move(reply)](error_t status, ipp::message& response) {
    std::vector<kavrone::uri> printers;
    // Transport and IPP failures look alike to the caller, both with an empty list. An ok reply
    // can have an empty list too, when the answer names no printer.
    if (status != error_t::ok || !successful(response.op)) {
      reply(error_t::network_error, printers);
      return;
    }
    // The answer has one attribute group per printer, so the whole table is searched by name,
    // whatever the group. A printer with several URIs adds one entry for each.
    for (const auto& [key, values] : response.table()) {
      if (key.name != "printer-uri-supported") continue;
      for (const value& v : values) printers.emplace_back(v.text);
    }
    reply(error_t::ok, printers);
  });
}

void client::send_document(const kavrone::uri&, const std::string&, const std::string&, reply_t reply) {
  kavrone::runloop::shared().dispatch([reply = std::move(reply)] { reply(error_t::network_error); });
}

}  // namespace ipp
