#pragma once
// The TLS filter's implementation, shared by ktls.cpp and the tests that reach its pending
// lists. OpenSSL types stay in here.

#include <openssl/ssl.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/tls.h"

namespace kavrone::tls {

struct ssl_ctx_free_t {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct ssl_free_t {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
using ctx_ptr = std::shared_ptr<SSL_CTX>;
using ssl_ptr = std::unique_ptr<SSL, ssl_free_t>;

// Forgets the process-wide chain, key and identity-file attempt, as in a new process, so that
// a test can watch the first server setup again. Filters already set up keep theirs.
void forget_server_identity();

class tls_filter_impl final : public filter {
public:
  using list_t = std::deque<buffer>;

  tls_filter_impl(role_t role, const verify& mode);
  ~tls_filter_impl() override;

  const std::string& name() const override;
  state_t state() const override;
  state_t send(buffer& in, buffer& out) override;
  state_t recv(std::vector<buffer>& in, buffer& out, std::vector<buffer>& delivered) override;
  void reset() override;

  std::string peer_certificate_sha256() const override;
  std::string own_certificate_sha256() const override;
  buffer peer_certificate() const override;
  std::int64_t peer_certificate_not_after() const override;
  bool pin_refused() const override;

  role_t role() const noexcept { return role_; }

  // The client context's check of the server's chain: keeps the leaf and holds it against the
  // pin. Called by the engine inside the handshake, once per handshake.
  static int check_peer_chain(X509_STORE_CTX* store, void* unused);

  // The names the log lines give the two lists.
  static const std::string& pending_write_list_name();
  static const std::string& pending_read_list_name();
  // False, with a log line whatever the level, for a missing or empty buffer.
  static bool is_buffer_valid(const std::string& list_name, const buffer* b);
  // Drops the first n bytes of the head buffer, and the head itself once it is used up.
  static void consume_front(list_t& list, std::uint64_t n);

private:
  void setup();
  void pump(buffer& out, std::vector<buffer>& delivered);
  // Bytes of `b` taken by the engine; -1 ends the pump.
  std::int64_t read_from_peer(const buffer& b, std::vector<buffer>& delivered);
  std::int64_t write_to_peer(const buffer& b);
  void collect_output(buffer& out);
  // Fatal failures are logged once and stop the filter; false for anything else.
  bool check_failure(int result, const char* operation);
  // After the peer's close notification the stream has ended in order: disconnected.
  state_t answer() const noexcept {
    return failed_ ? state_t::error : peer_closed_ ? state_t::disconnected : state_t::connected;
  }

  // Keeps what a caller may ask about the peer's leaf: its DER and end of validity.
  void keep_peer_leaf(X509* leaf) const;

  const role_t role_;
  const verify verify_;
  list_t pending_write_list_;
  list_t pending_read_list_;
  bool write_blocked_ = false;
  bool failed_ = false;
  bool peer_closed_ = false;  // its close notification arrived
  // The context is shared; the connection holds its own reference as well.
  ctx_ptr context_;
  ssl_ptr connection_;
  BIO* write_bio_ = nullptr;  // owned by connection_
  BIO* read_bio_ = nullptr;   // owned by connection_
  // What this session met and presented; the digests are worked out when first asked for.
  bool pin_refused_ = false;
  mutable bool peer_kept_ = false;
  mutable buffer peer_der_;
  mutable std::int64_t peer_not_after_ = 0;
  mutable std::string peer_sha256_;
  mutable std::string own_sha256_;
};

}  // namespace kavrone::tls
