#pragma once
// The helper's IPP client: each operation is one IPP request on a fresh HTTP connection (a
// POST of "application/ipp"), answered through a reply callback or a promise on the run
// loop. The printer probe and the network probe describe printers with
// get_printer_attributes; the rest serves the job tasks.
//
//   ipp::client().get_printer_attributes(kavrone::uri("ipp://10.0.0.5/ipp/print"))
//       .then([](ipp::printer&& p) { use(p.markers); }, [](std::error_code ec) { ... });
//
// "ipp" and "ipps" URIs travel as "http" and "https" (port 631 when none is given); the
// IPP attributes keep the URI as given. Every request takes the next request id of one
// process-wide counter that starts at 1. A status of the successful range (0x0000-0x00FF)
// counts as success. A user name and password become Basic authorization only when the
// request goes over TLS: over clear text they would be readable by anyone on the path.
//
// Over TLS the printer's certificate is checked as printer_certificates.h keeps it: the
// first one a host and port present is kept, and later requests are pinned to it. Another
// certificate fails the request (the transport's error, and an ERROR line naming the printer
// and both digests) before anything of it leaves, unless the kept one has expired: the new
// one is then kept and the request sent once more, so a document source may be called a
// second time. A file of kept certificates that is refused fails the request with its error
// and sends nothing. Redirects are not followed over TLS.
//
// The client object holds nothing per request: it may be destroyed right after a call, and
// the request completes on its own. The HTTP connection's response deadline bounds every
// wait. Run-loop thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/http.h"
#include "kavrone/promise.h"
#include "kavrone/uri.h"
#include "libipp/job.h"
#include "libipp/message.h"
#include "libipp/printer.h"

namespace ipp {

class client {
public:
  // An IPP request of the client, or the response it reads: the response's document data
  // is dropped, and nothing is handed to an IPP server.
  class message : public ipp::message {
  public:
    // For responses: the library's defaults.
    message();
    // A request: POST (or `method`) to `target`, content type "application/ipp", version
    // 2.0, the operation and request id; with a document, its length joins Content-Length
    // and `source` writes it after the attributes.
    message(kavrone::http::method_t method, const kavrone::uri& target, std::uint16_t operation,
            std::uint32_t request_id);
    message(kavrone::http::method_t method, const kavrone::uri& target, std::uint16_t operation,
            std::uint32_t request_id, std::uint64_t document_length, document_writer_t source);

    void on_message_complete() override;
    std::shared_ptr<kavrone::http::message> create() const override;
    void on_ipp_header() override;
    void on_data_will_begin() override;
    void on_data(const std::uint8_t* bytes, std::size_t count) override;
  };

  using reply_t = std::function<void(kavrone::error_t status)>;
  using job_reply_t = std::function<void(kavrone::error_t status, const ipp::job& job)>;
  using printers_reply_t = std::function<void(kavrone::error_t status, const std::vector<kavrone::uri>& printers)>;
  // Writes the document to `out`, then calls `done` with the outcome.
  using document_source_t = ipp::message::document_writer_t;

  client() = default;

  // Get-Printer-Attributes (0x000B): the printer the answer describes. A transport failure
  // rejects with its error, client-error-not-found (0x0406) with not_exist (-32016), any
  // other unsuccessful status with internal_error (-32603).
  kavrone::promise<ipp::printer> get_printer_attributes(const kavrone::uri& printer_uri);

  // Print-Job (0x0002) with the document of `length` bytes that `source` writes. The reply
  // gets 0 and the printer's job, or an error and a default job in state aborted: the
  // transport's error, authentication_failed (-32002) for client-error-not-authorized
  // (0x0403), internal_error (-32603) for any other unsuccessful status.
  void print_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                 std::uint64_t length, document_source_t source, const ipp::job::options& options,
                 job_reply_t reply);
  // Print-Job by document reference: only an RPC peer serves it, so the reply is
  // network_error (-32010) with a default job, at once.
  void print_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                 const std::string& reference, const ipp::job::options& options, job_reply_t reply);
  // Validate-Job (0x0004): 0, or permission_denied (-32008) for any failure.
  void validate_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                    const std::string& format, reply_t reply);
  // Cancel-Job (0x0008): 0, or internal_error (-32603) for any failure.
  void cancel_job(const kavrone::uri& job_uri, reply_t reply);
  // Get-Job-Attributes (0x0009): 0 and the job (without owner), or a default job with the
  // transport's error, not_exist (-32016) for 0x0406, network_error (-32010) otherwise.
  void get_job_attributes(const kavrone::uri& job_uri, job_reply_t reply);
  // CUPS-Get-Printers (0x4002): every printer-uri-supported of the answer, in its order;
  // network_error (-32010) and no printers for any failure.
  void get_printers(const kavrone::uri& server_uri, printers_reply_t reply);
  // Send-Document: only an RPC peer serves it, so the reply is network_error (-32010), at
  // once.
  void send_document(const kavrone::uri& printer_uri, const std::string& first, const std::string& second,
                     reply_t reply);

  // Whether an IPP status code is of the successful range.
  static bool successful(std::uint16_t status) noexcept { return status <= 0x00FF; }
  // Where a request for `target` goes over HTTP: "ipp" as "http" and "ipps" as "https",
  // with port 631 when none is given; other URIs unchanged.
  static kavrone::uri transport_uri(const kavrone::uri& target);
  // The request id the next request will carry.
  static std::uint32_t next_request_id() noexcept;

private:
  using response_handler_t = std::function<void(kavrone::error_t status, ipp::message& response)>;
  // A request for the operation with the two attributes every request carries.
  static std::shared_ptr<message> make_request(const kavrone::uri& target, std::uint16_t operation,
                                               std::uint64_t document_length = 0,
                                               document_source_t source = nullptr);
  // Sends on a connection of its own; the handler gets the transport's status and the
  // parsed response, then the connection is closed.
  static void send(std::shared_ptr<message> request, response_handler_t handler);
};

}  // namespace ipp
