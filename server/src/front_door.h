#pragma once
// The front door's mechanics, apart from the daemon that owns them: the listeners of the role
// port, the first-bytes choice between plain HTTP and TLS, the TLS identity, the bindings that
// belong to the front door itself and the documents it serves. The daemon (daemon_http.cpp)
// hands in what only it knows through `front::daemon_view`; tests drive the same code without
// a role.
//
// Everything here runs on the run-loop thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/acceptor.h"
#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/http.h"
#include "kavrone/ip.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/tcp.h"
#include "kavrone/tls.h"

namespace olvane {
class configuration;
struct version;
}  // namespace olvane

namespace server::front {

using acceptor_list = std::vector<std::shared_ptr<kavrone::ip::tcp::acceptor>>;

// "server.daemon": the marker of the front door's INFO lines.
kavrone::log::marker& marker();

// ---- TLS identity ------------------------------------------------------------------------

// Settings naming the front door's TLS identity: a PEM file with the chain (the server's own
// certificate first, then its intermediates) and a PEM file with its RSA key. Both empty (the
// default) leave the installation's own identity in use.
inline constexpr std::string_view chain_setting = "OLVANE_TLS_CERTIFICATE_CHAIN";
inline constexpr std::string_view key_setting = "OLVANE_TLS_PRIVATE_KEY";

// The chain and key of two PEM files, as use_server_cert takes them (DER certificates in the
// file's order, the key as PKCS#1). not_exist for a file that does not read, invalid_params
// for one without a certificate or an RSA key.
kavrone::error_t load_identity(const std::string& chain_file, const std::string& key_file,
                               kavrone::tls::identity& out);

// Logs "setting up tls..." and installs the identity the settings name; without them (or when
// they do not load, logged at ERROR) the runtime's own identity is loaded or made now, so that
// the first client does not wait for a key to be generated.
kavrone::error_t setup_tls();

// ---- listeners -----------------------------------------------------------------------------

// The backlog each listener asks for.
inline constexpr int listen_backlog = 125;

// Up, neither unspecified nor link-local.
bool usable_address(const kavrone::machine::nif& nif);

// Binds `acceptor` to `where`, keeps it in `list` at once and starts accepting once the bind
// has reported; `done` gets ok, the bind's or the listen's failure (the acceptor then leaves
// the list), or internal_error when a later set-up removed the acceptor meanwhile. The list
// must outlive the acceptor's callbacks (an acceptor destroyed before its bind reports drops
// `done`).
void listen_http(acceptor_list& list, std::shared_ptr<kavrone::ip::tcp::acceptor> acceptor,
                 const kavrone::ip::endpoint& where, std::function<void(kavrone::error_t)> done);

// The listener step of the network set-up over `nifs`: keeps the loopback listeners and those
// of addresses that are still usable, removes every other one, and opens a listener per usable
// address on `port` that has none, one address after the other; `done` runs after the last one.
void open_listeners(acceptor_list& list, std::uint16_t port, std::vector<kavrone::machine::nif> nifs,
                    std::function<void()> done);

// The result step of the network set-up: internal_error ("unable to create listen sockets")
// without any listener, else ok (with a WARNING when all of them are on loopback).
kavrone::error_t listeners_result(const acceptor_list& list);

// Takes an accepted connection: waits for its first three bytes (a client may send fewer in
// its first segment), pushes a server TLS filter unless they start a plain GET, POST, OPTIONS
// or HEAD, and hands it to the HTTP server. A connection that sends nothing for
// silence_timeout() after its accept, or ends before three bytes, is closed.
void accept_connection(kavrone::ip::tcp::socket accepted);

// 30 s unless changed (tests).
void set_silence_timeout(std::chrono::milliseconds timeout) noexcept;
std::chrono::milliseconds silence_timeout() noexcept;

// Whether the first bytes of a connection start a request that may come in clear text.
bool starts_plain_request(std::string_view first_bytes) noexcept;

// ---- bindings ------------------------------------------------------------------------------

// What the front door's handlers need of the daemon.
struct daemon_view {
  // The role's application type (1 master, 2 repeater, 3 agent).
  std::function<std::int32_t()> type;
  // Whether the role has become ready: before that an RPC error closes a WebSocket.
  std::function<bool()> ready;
  // The status document (status_document below).
  std::function<kavrone::any()> status;
  // The site identity answered on "/four11".
  std::function<kavrone::any()> site_identity;
};

// The value as a log line may show it: "***" for a secret header (http::is_secret_header).
std::string shown_header_value(std::string_view name, const std::string& value);

// The bootstrap rows that belong to the front door (OPTIONS "*", GET "/status" as JSON, POST
// "/rpcbridge", GET "/jsonrpc", GET "/msgpackrpc", GET "/ping") and the RPC method
// "/daemon/gestalt".
void bind_bootstrap(const daemon_view& view);
// The completion rows: GET "/four11".
void bind_complete(const daemon_view& view);

// The status document: the machine record with "mothership" (the static hosts), "binder"
// and "type".
kavrone::any status_document(const std::vector<std::string>& static_hosts, const kavrone::any& binder,
                             std::int32_t type);
// "/four11": site_id, site_name, site_url, default_location and version.
kavrone::any site_identity(const olvane::configuration& c, const olvane::version& v);

// The role's TXT record: txtvers, id, sn, su, ma, mi, mc, each cut to 255 bytes at a UTF-8
// boundary, into `out`. limit (logged at ERROR, `out` empty) when the record would pass 768
// bytes: a record with entries left out would advertise a site without its address.
kavrone::error_t make_txt_record(const olvane::configuration& c, const olvane::version& v,
                                 std::vector<std::uint8_t>& out);

}  // namespace server::front
