#pragma once
// The read-only object lists of the front door: "/configurations", "/hosts", "/jobs",
// "/rules", "/services", "/subnets", "/tags" and "/users". A list path answers every object of
// its table, a path with an id behind it one object.
//
//   GET /services            Accept: application/json   API-Key: <key>   -> [ {...}, ... ]
//   GET /services/12         Accept: text/html                           -> 301 to /?service=12
//   GET /jobs/7              Range: bytes=0-99           API-Key: <key>   -> 206, the document's bytes
//
// Every answer needs the API key (the setting OLVANE_API_KEY, compared in constant time),
// except the service redirect and the 404 of views that do not exist: the JSON lists hold
// users and hosts, and a job's document is whatever someone printed. Secret members of the
// stored records are written as "***".
//
// A job whose document is not in the local spool folder is relayed over TLS to the agent
// that holds it, and only to an address and port that a stored agent service announces,
// whose certificate must be the one that service records (certificate_sha256): a relay to
// an agent whose certificate is not known is not attempted.
//
// Everything here runs on the run-loop thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/ip.h"
#include "kavrone/uri.h"

namespace olvane {

// The "API-Key" request header equals the API key (olvane::settings::api_key()): same length,
// same bytes, compared in constant time. A missing header fails.
bool has_valid_api_key(const kavrone::http::message& request);

}  // namespace olvane

namespace server::rest {

using reply_t = kavrone::http::connection::reply_t;

// The media types a list answers; only "application/json" selects the JSON replies.
bool is_accepted_type(std::string_view type);

// The oid a request path names: "/<list>/<digits...>" gives the leading digits' value, every
// other shape (no id, a third segment, no leading digits, past 64 bits) 0.
std::uint64_t path_to_oid(const kavrone::uri& uri);

// What a "Range" header asks of a document of `size` bytes.
struct byte_range {
  enum kind_t { whole, partial, unsatisfiable };
  kind_t kind = whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
// One "unit=first-last" range: a last position at or past the end is the last byte; a first
// position at or past the end, or past the last, cannot be served. Anything else (an open end,
// a suffix, several ranges, text that is not decimal) asks for the whole document.
byte_range choose_range(std::string_view header, std::uint64_t size);

// The relays of job documents to the agents that hold them: one TLS connection per client
// connection and agent, pinned to the agent's certificate, dropped when either side ends.
class document_relays {
public:
  // How long a relay's connect may take.
  static constexpr std::uint64_t connect_timeout_ms = 30'000;

  document_relays() = default;
  ~document_relays();
  document_relays(const document_relays&) = delete;
  document_relays& operator=(const document_relays&) = delete;

  // Sends the request's head to `agent` for the active client connection and passes the
  // agent's bytes back to it unchanged. The TLS handshake accepts only a leaf certificate
  // whose SHA-256 is `certificate_sha256` (hex): another one ends the relay before the head
  // leaves (the TLS filter logs the WARNING). `reply` gets the 404 of a missing document when
  // the relay fails before the agent's first byte (connect, handshake, pin), and is not
  // called otherwise.
  void relay(const kavrone::http::message& request, const kavrone::ip::endpoint& agent,
             const std::string& certificate_sha256, const reply_t& reply);

  // Open relays (tests).
  std::size_t size() const noexcept { return entries_.size(); }

private:
  struct entry;
  void drop(const std::string& key);
  // drop() on a later loop turn, when the entry under `key` is still `which`: for the
  // socket's own callbacks, which must not destroy it.
  void drop_later(const std::string& key, const std::weak_ptr<entry>& which);
  void drop_connection(const std::string& connection_id);

  std::map<std::string, std::shared_ptr<entry>> entries_;
  // Callbacks queued on the loop check it before they touch this object.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// What the lists need of the daemon.
struct context {
  std::string spool_folder;
  std::shared_ptr<document_relays> relays;
};

// Binds the eight lists (GET, and OPTIONS on "/jobs") on the HTTP server.
void bind_lists(const context& ctx);

// The 404 of a job document that is not available.
void reply_document_not_found(const kavrone::http::message& request, const reply_t& reply);

}  // namespace server::rest
