#pragma once
// The process-wide IPP server: it takes IPP requests that reach the HTTP server by POST with
// content type "application/ipp" on any path, spools a Print-Job's document into a file of
// the spool folder while it arrives, checks each request and answers Print-Job,
// Validate-Job, Cancel-Job, Get-Job-Attributes and Get-Printer-Attributes through the
// handlers that the agent attaches. The same handlers answer the "/ipp/" RPC methods, since
// the server is also the process's ipp::resource.
//
//   auto& s = ipp::server::instance();
//   s.spool_folder_handler = [] { return kavrone::path("/var/lib/olvane/spool"); };
//   s.get_printer_handler = [](const kavrone::uri& uri, auto cb) { cb(kavrone::error_t::ok, p); };
//
// Until a handler is attached, the operations that need it answer 0x0501 (and the resource
// operations -32005). Every request gets exactly one reply, also from a handler that calls
// back twice; a handler that never calls back leaves its client waiting.
//
// Where it departs from the letter of the server's description on purpose:
// - A request without its target (printer-uri; job-uri and job-id) gets 0x0400 naming what
//   is missing, as RFC 8011 4.1.5 has it, not 0x0406.
// - A request the parser refused (past its limits, cut short) gets 0x0400 and a close.
// - Get-Printer-Attributes replies from the handler's callback, whenever it comes.
// - A Print-Job's document is spooled whenever the request names a printer-uri, passes the
//   header checks and its printer lets it go on (below), also without document-format
//   (optional in RFC 8011). A spool file that cannot be created or written gets 0x0500 and
//   no print handler call; a spool file that does not reach the print handler is deleted.
// - Answers carry printer-up-time and job-state-reasons, which clients require.
// - Credential time entries older than a minute are dropped; the 5 s and 60 s rules give
//   the same answers.
// - A Print-Job's printer is looked up when its document begins, before anything reaches
//   the disk: a printer that is not found gets 0x0406, a printer with the release flag and
//   a request without Basic credentials the 401 challenge, both at once with the connection
//   closed and the rest of the body unread. When the lookup answers later, the document
//   waits in memory (max_document_held) and no spool file opens until it answers; past that
//   bound the request gets 0x0507. The checks of the operation itself still run at the end.
// - A document over max_document_size() gets 0x0408 (client-error-request-entity-too-large)
//   and one that would take the bytes spooled by all requests not yet handed to the print
//   handler past max_spool_in_flight() gets 0x0507 (server-error-busy): at once, its partial
//   spool file deleted and the connection closed. Without its handlers a Print-Job spools
//   nothing.
// - Bytes after the attributes of a request that spools nothing are logged once per request.
// - Cancel-Job is refused unless the requester owns the job (RFC 8011 4.3.3; nothing marks
//   an operator here): it is identified by validate_job_handler with the request's Basic
//   credentials on the printer that accepted the job; the user credential_owner names for
//   the handler's text (without that hook, the text itself) is compared with the job's
//   owner, and an empty name or owner matches nothing. A job accepted without credentials
//   belongs to the address that sent it. No credentials, or credentials the handler refuses,
//   get the 401 challenge (connection kept open), which clients answer with credentials;
//   another user, another address for a job sent without credentials, or a job that this
//   server did not accept (since it started, among the last max_job_origins) gets 0x0401
//   (client-error-forbidden). The job is left as it was. The owner's request for a job that
//   has ended (canceled, aborted, completed) gets 0x0404 (client-error-not-possible) without
//   reaching cancel_job_handler; one that named only a job-id reaches it with the found
//   job's URI.
//
// Run-loop thread only; instance() may be called first from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>

#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/format.h"
#include "kavrone/http_connection.h"
#include "kavrone/ip.h"
#include "kavrone/path.h"
#include "kavrone/uri.h"
#include "libipp/job.h"
#include "libipp/message.h"
#include "libipp/printer.h"
#include "libipp/resource.h"

namespace ipp {

class server final : public resource, public document_receiver {
public:
  using reply_t = kavrone::http::connection::reply_t;
  using clock = std::chrono::system_clock;
  using time_map = std::unordered_map<std::string, clock::time_point>;

  // IPP status codes the server sends.
  static constexpr std::uint16_t successful_ok = 0x0000;
  static constexpr std::uint16_t bad_request = 0x0400;
  static constexpr std::uint16_t forbidden = 0x0401;
  static constexpr std::uint16_t not_possible = 0x0404;
  static constexpr std::uint16_t not_found = 0x0406;
  static constexpr std::uint16_t request_entity_too_large = 0x0408;
  static constexpr std::uint16_t internal_error = 0x0500;
  static constexpr std::uint16_t operation_not_supported = 0x0501;
  static constexpr std::uint16_t version_not_supported = 0x0503;
  static constexpr std::uint16_t server_busy = 0x0507;

  // The bounds of document intake (see the setters below).
  static constexpr std::uint64_t default_max_document_size = std::uint64_t{1} << 30;
  // Four documents of the largest size at once: enough for the printers of one agent, and
  // what a spool folder on a small disk still holds.
  static constexpr std::uint64_t default_max_spool_in_flight = std::uint64_t{4} << 30;
  // What one document may keep in memory while its printer lookup has not answered.
  static constexpr std::uint64_t max_document_held = std::uint64_t{1} << 20;
  // How many accepted jobs Cancel-Job can tell the owner of; the oldest are forgotten first.
  static constexpr std::size_t max_job_origins = 4096;

  // The age compute_delta gives a key that is not in the map.
  static constexpr std::int64_t absent_age_ms = 922337203685477;
  // A client that answers a strict printer's challenge sooner than this resent cached
  // credentials; they count only after a validation within the second bound.
  static constexpr std::int64_t challenge_window_ms = 5000;
  static constexpr std::int64_t validation_window_ms = 60000;

  using get_printer_handler_t = std::function<void(const kavrone::uri& printer_uri, printer_callback cb)>;
  using validate_job_handler_t =
      std::function<void(const kavrone::uri& printer_uri, const printer& p, const std::string& user,
                         const std::string& password, const kavrone::ip::endpoint& peer, text_callback cb)>;
  using spool_folder_handler_t = std::function<kavrone::path()>;
  using create_job_handler_t =
      std::function<void(const kavrone::uri& printer_uri, const std::string& user, const job::options& options,
                         const kavrone::ip::endpoint& peer, job_callback cb)>;
  using send_document_handler_t =
      std::function<void(const kavrone::uri& job_uri, const kavrone::buffer& data, bool last, done_callback cb)>;
  using release_job_handler_t =
      std::function<void(const kavrone::uri& job_uri, const kavrone::uri& destination, const job::options& options,
                         const kavrone::ip::endpoint& peer, done_callback cb)>;
  // The spool file's name comes without its folder; the options may be changed.
  using print_job_handler_t = std::function<void(const kavrone::uri& printer_uri, const printer& p,
                                                 const std::string& user, const std::string& spool_file,
                                                 job::options& options, const kavrone::ip::endpoint& peer,
                                                 job_callback cb)>;
  // The URI is empty when the request named only a job-id, the id 0 when only a job-uri.
  using get_job_handler_t = std::function<void(const kavrone::uri& job_uri, std::uint64_t job_id, job_callback cb)>;
  using get_document_handler_t = std::function<void(const kavrone::uri& job_uri, std::uint64_t offset,
                                                    std::uint64_t length, document_callback cb)>;
  using cancel_job_handler_t = std::function<void(const kavrone::uri& job_uri, const job& j, done_callback cb)>;
  // The user name that validate_job_handler's text stands for (the text may be a token);
  // empty when it names nobody.
  using credential_owner_t = std::function<std::string(const std::string& credential)>;

  // The one server, created (and bound into the HTTP server and the RPC manager) on the
  // first call, never destroyed.
  static server& instance();

  // Process-wide bounds, settable from any thread (the settings of the program apply them):
  // the size of one Print-Job document, and the bytes that all requests together hold in
  // spool files not yet handed to the print handler. 0 restores the default.
  static void set_max_document_size(std::uint64_t bytes) noexcept;
  static std::uint64_t max_document_size() noexcept;
  static void set_max_spool_in_flight(std::uint64_t bytes) noexcept;
  static std::uint64_t max_spool_in_flight() noexcept;
  // The bytes counted against max_spool_in_flight() now (documents held in memory too).
  static std::uint64_t spool_in_flight() noexcept;

  // Binds POST "*" "application/ipp" on the HTTP server again (after a test cleared the
  // bindings); the constructor does it once.
  void bind_http();
  // Forgets which client sent each accepted job, as a fresh server knows none: for a caller
  // whose job ids start again (a fuzz run's reset between inputs).
  void forget_job_origins();

  // ---- document intake (the message's receiver) ----
  // A spool for a Print-Job that names a printer-uri, passes the header checks and whose
  // printer lookup does not refuse it; null for everything else.
  void* on_data_will_begin(message& request) override;
  void on_data(message& request, const std::uint8_t* bytes, std::size_t count, void* context) override;
  void on_data_did_end(message& request, void* context) override;

  // The spool folder joined with the base name made safe as a file name; empty without a
  // spool folder handler.
  std::string make_filename(const std::string& base) const;

  // Checks the request, then runs its operation; the reply may come later. Returns 0.
  int validate_request(message& request, reply_t reply);

  // The strict-printer rule for Validate-Job: false when the client must be asked (again)
  // for credentials; true lets validate_job_handler decide.
  bool has_appropriate_credentials(const std::string& key, const printer& p, const std::string& user,
                                   const std::string& password);
  // The printer URI's text, "-", the peer address's text (no port).
  static std::string make_key(const kavrone::uri& printer_uri, const kavrone::ip::address& peer);
  // Records now for the key; entries older than the validation window leave the map.
  void set_key(time_map& map, const std::string& key);
  static void remove_key(time_map& map, const std::string& key);
  // Milliseconds since the key was set; absent_age_ms for a key not in the map.
  std::int64_t compute_delta(const time_map& map, const std::string& key) const;

  // An error reply to the request carrying the status and the formatted status-message
  // ("n/a" when the format does not fit the arguments).
  template <typename... Args>
  static std::shared_ptr<message> make_response(const message& request, std::uint16_t status, const char* format,
                                                const Args&... args) {
    std::string text;
    try {
      std::ostringstream os;
      kavrone::printf(os, format, args...);
      text = os.str();
    } catch (const std::exception&) {
      text = "n/a";
    }
    return make_status_response(request, status, text);
  }
  static std::shared_ptr<message> make_status_response(const message& request, std::uint16_t status,
                                                       const std::string& text);

  // ---- the operations (after validate_request's checks) ----
  void on_ipp_get_printer_attributes(message& request, reply_t reply);
  void on_ipp_validate_job(message& request, reply_t reply);
  void on_ipp_print_job(message& request, reply_t reply);
  void on_ipp_get_job_attributes(message& request, reply_t reply);
  void on_ipp_cancel_job(message& request, reply_t reply);

  // ---- ipp::resource, forwarded to the handlers ----
  void get_printer_attributes(const kavrone::uri& printer_uri, printer_callback cb) override;
  void validate_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                    text_callback cb) override;
  void create_job(const kavrone::uri& printer_uri, const std::string& user, const job::options& options,
                  job_callback cb) override;
  void send_document(const kavrone::uri& job_uri, const kavrone::buffer& data, const bool& last,
                     done_callback cb) override;
  void release_job(const kavrone::uri& job_uri, const kavrone::uri& destination, const job::options& options,
                   done_callback cb) override;
  void get_document(const kavrone::uri& job_uri, const std::uint64_t& offset, const std::uint64_t& length,
                    document_callback cb) override;
  void get_job(const kavrone::uri& job_uri, job_callback cb) override;
  void cancel_job(const kavrone::uri& job_uri, done_callback cb) override;

  time_map challenge_times;
  time_map validation_times;

  get_printer_handler_t get_printer_handler;
  validate_job_handler_t validate_job_handler;
  spool_folder_handler_t spool_folder_handler;
  create_job_handler_t create_job_handler;
  send_document_handler_t send_document_handler;
  release_job_handler_t release_job_handler;
  print_job_handler_t print_job_handler;
  get_job_handler_t get_job_handler;
  get_document_handler_t get_document_handler;
  cancel_job_handler_t cancel_job_handler;
  // Who owns a job by its credentials, for Cancel-Job; unset, the text is the user's name.
  credential_owner_t credential_owner;

  // The clock of the credential rule (tests move it).
  std::function<clock::time_point()> now = [] { return clock::now(); };

  server(const server&) = delete;
  server& operator=(const server&) = delete;

private:
  server();
  ~server() override;

  // The unauthorized reply: HTTP 401 with the Basic challenge and no body.
  static void reply_unauthorized(const message& request, const reply_t& reply, bool close);
  // Seconds since the server was made, at least 1.
  std::int32_t up_time() const;

  // Where a job accepted by Print-Job came from, for Cancel-Job's owner check.
  struct job_origin {
    kavrone::uri printer_uri;
    kavrone::ip::address peer;
    // Sent without Basic credentials: the job belongs to its address.
    bool anonymous = true;
  };
  void remember_origin(const job& j, job_origin origin);
  // Who asks to cancel a job: its owner, someone who must authenticate first (the 401
  // challenge), or someone who may not. `decide` gets it, later when the handlers answer
  // later.
  enum class canceller { owner, unauthenticated, other };
  void check_canceller(const message& request, const job& j, std::function<void(canceller who)> decide);

  std::chrono::steady_clock::time_point started_;
  // When set_key last swept old entries out of the maps.
  clock::time_point swept_{};
  // By job id (URI without one); in the order first recorded, for forgetting the oldest.
  std::unordered_map<std::string, job_origin> job_origins_;
  std::deque<std::string> job_origin_order_;
};

}  // namespace ipp
