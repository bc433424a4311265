#pragma once
// TLS under everything above it in a TCP socket's filter chain, and the certificate the
// server role presents.
//
//   socket.push(kavrone::tls::filter::create(kavrone::tls::role_t::client,
//                                            kavrone::tls::verify::pinned(expected_sha256)));
//   socket.send(kavrone::buffer("GET / HTTP/1.0\r\n\r\n"), nullptr);  // starts the handshake
//
// Both roles speak TLS 1.2 or later; a client sends a server name in the authority mode only
// (below) and checks the server's certificate as its verify mode says, the server asks for
// none. The client offers the engine's default suites; the server accepts forward-secret ones
// only (ECDHE for TLS 1.2, any TLS 1.3 suite) and picks by its own order of preference. Every
// server-role filter of the process presents the same chain: the one installed with
// use_server_cert, else the installation's own identity, loaded from (or generated once into)
// identity_file(). Run-loop thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/expected.h"
#include "kavrone/path.h"
#include "kavrone/stream_filter.h"

namespace kavrone::tls {

enum class role_t : std::int32_t {
  client = 0,
  server = 1,
};

// How a client-role filter checks the server's certificate. Every caller names its mode:
//   none    accepts any certificate: the server role, and links whose login proves the peer
//           by other means (a role's login to its master);
//   pinned  the SHA-256 of the server's leaf certificate (DER) must equal `sha256`, 64 hex
//           digits of either case; another certificate fails the handshake before a byte
//           of plaintext leaves, with one WARNING naming both digests ("TLS peer certificate
//           <met> does not match the pinned <expected>") and no ERROR of the client's own.
//   authority  for outside services: the server's chain must lead to a certificate of the
//           authority file (set_authority_file; none set: the system's store) and its leaf
//           must name `host` (a DNS name, or an IP address in its IP entries); the filter
//           sends `host` as the server name when it is a name. Any other chain fails the
//           handshake before a byte of plaintext leaves, with one WARNING naming the host
//           and the reason ("TLS peer certificate for <host> not trusted: <why>").
// The server role takes none only: another mode given to it is ignored, with an ERROR line.
struct verify {
  enum class mode_t : std::int32_t { none = 0, pinned = 1, authority = 2 };
  mode_t mode = mode_t::none;
  std::string sha256;  // lower-case hex, set for pinned only; empty when the given one was malformed
  std::string host;    // set for authority only; empty matches no certificate

  static verify none() { return {}; }
  // An empty or malformed digest gives a pinned mode that matches no certificate.
  static verify pinned(std::string_view sha256_hex);
  // `host` as a URI carries it: a name, a dotted IPv4 address or an IPv6 one (brackets allowed).
  static verify authority(std::string_view host);
};

// The PEM file of certificate authorities that the authority mode trusts; empty (the default)
// trusts the system's store. Filters set up from now on use it. A file that cannot be read
// trusts nothing (logged once per change).
void set_authority_file(const path& pem);
path authority_file();

class filter : public stream::filter {
public:
  // A filter in that role, set up and ready to push onto a socket, which then owns it.
  // state() is handshaking until the handshake has finished, error after a fatal TLS
  // failure (logged once), connected otherwise. send and recv answer connected while the
  // handshake runs and error only on a fatal failure; what the engine writes in reaction
  // (an alert) still leaves through `out`. A peer's close notification is no failure: it
  // is answered with ours, and the filter answers disconnected from then on (the socket
  // delivers what came before it, then ends the stream); a send after it answers error.
  static std::unique_ptr<filter> create(role_t role, const verify& mode);

  // SHA-256 of the peer's leaf certificate (DER) as 64 lower-case hex digits; empty until the
  // handshake has finished, and for a server-role filter, whose clients present none.
  virtual std::string peer_certificate_sha256() const = 0;
  // SHA-256 of the leaf certificate this end presented in this session; empty until the
  // handshake has finished, and for a client-role filter.
  virtual std::string own_certificate_sha256() const = 0;
  // The peer's leaf certificate as the handshake met it, DER, and its end of validity in
  // seconds since 1970-01-01 UTC (0 when unknown). Kept also when a pinned check refused it,
  // so that a caller keeping certificates on first use can tell what it met. Empty before.
  virtual buffer peer_certificate() const = 0;
  virtual std::int64_t peer_certificate_not_after() const = 0;
  // The handshake failed because the peer's certificate did not match the pinned digest, or
  // (authority mode) did not lead to a trusted authority or name the host.
  virtual bool pin_refused() const = 0;

protected:
  filter() = default;
};

// A certificate with its private key, both DER: the chain's own certificate first, the key
// as PKCS#1 RSAPrivateKey. The form use_server_cert takes.
struct identity {
  std::vector<buffer> chain;
  buffer key;
};

// A self-signed RSA certificate: `bits` bits, exponent 65537, a random 63-bit serial,
// version 3, valid from now for `days` days, subject and issuer C=US, O=Olvane,
// CN=Olvane Server, a CA certificate (basic constraints and key usage critical) with a
// subject key identifier, signed with SHA-256. Empty when any step fails (logged).
expected<identity> make_certificate(int bits, int days);

// Installs the chain (DER certificates, the server's own first) and its key (DER PKCS#1
// RSA) for server filters set up from now on; filters already set up keep theirs.
// invalid_params, logged, for an empty chain, a certificate or key that does not parse or
// a key that does not belong to the first certificate: the installed chain then stays.
error_t use_server_cert(const std::vector<buffer>& chain, const buffer& key);

// The file holding the installation's identity (PEM key and certificate, mode 0600) that
// the first server-role setup without an installed chain loads, or generates and writes.
// Default: app_data()/olvane/tls/identity.pem. Its folder must be a folder of ours that no
// one else may write (one wider than 0700 is narrowed); a link, another user's folder or a
// shared one is refused, with an ERROR line, and the generated identity then lasts until the
// process ends. Processes that start together without a file all end up with the one that
// was saved first. Setting it does not touch a chain already in use.
void set_identity_file(const path& file);
path identity_file();

// The server's own certificate as PEM, setting up the identity first when none is in use;
// empty when there is none. What clients pin.
std::string server_certificate_pem();

// SHA-256 of the DER form of the server's own certificate (the first of server_certificate_pem),
// 64 lower-case hex digits; empty when there is none. What a role names as its own certificate.
std::string server_certificate_sha256();

// SHA-256 of `der`, 64 lower-case hex digits.
std::string sha256_hex(const buffer& der);

}  // namespace kavrone::tls
