#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <cstring>
#include <string>

#include "kavrone/fs.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "ktls_filter.h"

namespace kavrone::tls {
namespace {

namespace cat = log::categories;

struct x509_free_t {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct pkey_free_t {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct bio_free_t {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct ext_free_t {
  void operator()(X509_EXTENSION* e) const noexcept { X509_EXTENSION_free(e); }
};
struct bn_free_t {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct asn1_time_free_t {
  void operator()(ASN1_TIME* t) const noexcept { ASN1_TIME_free(t); }
};
using x509_ptr = std::unique_ptr<X509, x509_free_t>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free_t>;
using bio_ptr = std::unique_ptr<BIO, bio_free_t>;

// Process-wide, run-loop thread only.
struct server_identity {
  std::vector<x509_ptr> chain;
  pkey_ptr key;
  ctx_ptr context;  // made from chain and key; null until the first server setup needs it
  bool tried = false;  // the identity file was loaded or generated (or both failed)
  std::string sha256;  // of the chain's first certificate, once asked for
};
server_identity& server() {
  static server_identity s;
  return s;
}
path& identity_path() {
  static path p;
  return p;
}

void init_once() {
  static const bool done = [] {
    // No configuration file: the library's behaviour must not depend on the machine's.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
    return true;
  }();
  (void)done;
}

// The engine's queued errors as one line; clears the queue.
std::string engine_errors() {
  std::string text;
  char line[256];
  while (const unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text.empty() ? std::string("no engine error") : text;
}

ctx_ptr make_context(role_t role) {
  init_once();
  SSL_CTX* raw = SSL_CTX_new(role == role_t::client ? TLS_client_method() : TLS_server_method());
  if (raw == nullptr) {
    KLOG_ERROR("SSL_CTX_new() failed: %", engine_errors());
    return nullptr;
  }
  ctx_ptr ctx(raw, ssl_ctx_free_t{});
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// TLS 1.2 suites with an ephemeral key exchange only: a recorded session stays secret when the
// server's key leaks later. Strongest first, and our order decides rather than the client's,
// so a client that lists a weaker suite first still gets the stronger one. Every TLS 1.3
// suite is forward-secret already.
constexpr const char* server_tls12_suites = "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES:!aNULL:!eNULL";

ctx_ptr make_server_context(const std::vector<x509_ptr>& chain, EVP_PKEY* key) {
  ctx_ptr ctx = make_context(role_t::server);
  if (!ctx) return ctx;
  if (SSL_CTX_set_cipher_list(ctx.get(), server_tls12_suites) != 1) {
    KLOG_ERROR("restricting the server's suites failed: %", engine_errors());
    return nullptr;
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (chain.empty() || key == nullptr) return ctx;
  if (SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 || SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1) {
    KLOG_ERROR("installing the server certificate failed: %", engine_errors());
    return ctx;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // The context takes over one reference; the process-wide chain keeps its own.
    X509_up_ref(chain[i].get());
    if (SSL_CTX_add_extra_chain_cert(ctx.get(), chain[i].get()) != 1) {
      X509_free(chain[i].get());
      KLOG_ERROR("adding a chain certificate failed: %", engine_errors());
    }
  }
  return ctx;
}

const ctx_ptr& client_context() {
  static const ctx_ptr ctx = [] {
    ctx_ptr c = make_context(role_t::client);
    // Replaces the engine's chain validation: a pinned client trusts the digest alone, and
    // one that checks nothing still wants to know what it met.
    if (c) SSL_CTX_set_cert_verify_callback(c.get(), &tls_filter_impl::check_peer_chain, nullptr);
    return c;
  }();
  return ctx;
}

// The authority mode's context: the client context's settings with a trust store, made again
// when the authority file changes.
struct authority_state {
  path file;
  std::uint64_t generation = 0;  // of `file`
  std::uint64_t built = ~std::uint64_t{0};
  ctx_ptr context;
};
authority_state& authority() {
  static authority_state a;
  return a;
}

const ctx_ptr& authority_context() {
  authority_state& a = authority();
  if (a.built == a.generation) return a.context;
  a.built = a.generation;
  a.context = make_context(role_t::client);
  if (!a.context) return a.context;
  SSL_CTX_set_cert_verify_callback(a.context.get(), &tls_filter_impl::check_peer_chain, nullptr);
  const std::string file = a.file.string();
  if (file.empty()) {
    if (SSL_CTX_set_default_verify_paths(a.context.get()) != 1) {
      KLOG_ERROR("loading the system's certificate authorities failed: %", engine_errors());
    }
  } else if (SSL_CTX_load_verify_locations(a.context.get(), file.c_str(), nullptr) != 1) {
    // The store stays empty, so that every chain fails rather than one trusted by accident.
    KLOG_ERROR("loading the certificate authorities of % failed: %", file, engine_errors());
  }
  return a.context;
}

// "[::1]" as a URI writes it, "::1" as the engine reads it.
std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool is_ip_literal(const std::string& host) {
  unsigned char scratch[16];
  return inet_pton(AF_INET, host.c_str(), scratch) == 1 || inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

// ---------------------------------------------------------------------------------------
// digests

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return text;
}

buffer der_of(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  buffer b(der, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n));
  OPENSSL_free(der);
  return b;
}

std::string certificate_sha256(X509* cert) {
  const buffer der = der_of(cert);
  return der.size() > 0 ? sha256_hex(der) : std::string();
}

// Seconds since 1970-01-01 UTC; 0 when the engine cannot tell.
std::int64_t not_after_of(X509* cert) {
  const ASN1_TIME* end = X509_get0_notAfter(cert);
  std::unique_ptr<ASN1_TIME, asn1_time_free_t> epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0, seconds = 0;
  if (end == nullptr || !epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), end) != 1) {
    ERR_clear_error();
    return 0;
  }
  return std::int64_t{days} * 86400 + seconds;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// A server asks for no certificate, so it has nothing to pin against.
verify for_role(role_t role, const verify& mode) {
  if (role == role_t::server && mode.mode != verify::mode_t::none) {
    KLOG_ERROR("a server-role TLS filter checks no certificate; its % mode is ignored",
               mode.mode == verify::mode_t::pinned ? "pinned" : "authority");
    return verify::none();
  }
  return mode;
}

// ---------------------------------------------------------------------------------------
// the installation's identity file

path default_identity_file() {
  const path data = path::app_data();
  if (data.empty()) return path();
  return data + "olvane" + "tls" + "identity.pem";
}

std::string to_pem(const std::vector<x509_ptr>& chain, EVP_PKEY* key) {
  bio_ptr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  if (key != nullptr && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  for (const auto& c : chain) {
    if (PEM_write_bio_X509(bio.get(), c.get()) != 1) return {};
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Key and chain from PEM text; false when either is missing or they do not belong together.
bool from_pem(const std::string& text, std::vector<x509_ptr>& chain, pkey_ptr& key) {
  if (text.size() > INT_MAX) return false;
  bio_ptr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return false;
  for (;;) {
    x509_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    chain.push_back(std::move(cert));
  }
  ERR_clear_error();  // the read past the last certificate
  return !chain.empty() && X509_check_private_key(chain.front().get(), key.get()) == 1;
}

// The identity file's text. Only a regular file of ours counts: one reached through a link
// or planted by someone else would make us present (and trust) another party's key.
bool read_identity(const path& file, std::string& text, int& error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return false;
  }
  struct stat st {};
  bool ok = true;
  if (::fstat(fd, &st) != 0) {
    error = errno;
    ok = false;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
    ok = false;
  } else if (st.st_uid != ::geteuid()) {
    error = EPERM;
    ok = false;
  }
  char chunk[8192];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // An identity is a few kilobytes; anything far larger is not one.
    if (text.size() > 1024 * 1024) {
      error = EFBIG;
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

// Takes the identity from the file when it holds a usable one; logs why not otherwise (a
// missing file only when `missing_is_news`).
bool adopt_identity(const path& file, server_identity& s, bool missing_is_news) {
  std::string text;
  int error = 0;
  if (!read_identity(file, text, error)) {
    if (error == ELOOP) {
      KLOG_ERROR("the TLS identity % is a symbolic link; making a new one", file);
    } else if (error != ENOENT || missing_is_news) {
      KLOG_ERROR("cannot read the TLS identity % (%); making a new one", file, std::strerror(error));
    }
    return false;
  }
  std::vector<x509_ptr> chain;
  pkey_ptr key;
  if (!from_pem(text, chain, key)) {
    KLOG_ERROR("the TLS identity % does not parse (%); making a new one", file, engine_errors());
    return false;
  }
  KLOG_CAT(cat::tls, "loaded the TLS identity from %", file);
  s.chain = std::move(chain);
  s.key = std::move(key);
  return true;
}

// Another process saved an identity first, or something unusable sits at the name. Processes
// that got here together take turns on the folder's lock: each loads what is there, and only
// when that is unusable replaces it, so that the first replacement is the one they all keep.
// True with `s` filled from the file, or with `s` left empty when `pem` was saved.
bool replace_identity(const path& file, const std::string& pem, server_identity& s) {
  std::string folder = path::folder_name(file).string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    KLOG_ERROR("cannot open the folder of % (%)", file, std::strerror(errno));
    return false;
  }
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  bool ok = adopt_identity(file, s, true);
  if (!ok) ok = fs::instance().write_private(file, pem, fs::publish_t::replace) == fs::written_t::written;
  ::close(fd);  // and the lock with it
  return ok;
}

bool parse_identity(const identity& id, std::vector<x509_ptr>& chain, pkey_ptr& key);

// Fills the process-wide chain and key from the identity file, or generates them and saves
// the file. Runs once; failures are logged and leave the chain empty.
void load_or_make_identity() {
  server_identity& s = server();
  s.tried = true;
  const path file = identity_file();
  bool can_save = false;
  if (file.empty()) {
    KLOG_ERROR("no folder for the TLS identity; it lasts until the process ends");
  } else if (!fs::instance().private_folder(path::folder_name(file))) {
    KLOG_ERROR("the folder of the TLS identity % is refused; a new one lasts until the process ends", file);
  } else {
    if (adopt_identity(file, s, false)) return;
    can_save = true;
  }

  auto made = make_certificate(2048, 3650);
  std::vector<x509_ptr> chain;
  pkey_ptr key;
  if (!made || !parse_identity(made.get(), chain, key)) {
    KLOG_ERROR("no TLS identity: server handshakes will fail");
    return;
  }
  if (can_save) {
    const std::string pem = to_pem(chain, key.get());
    // Linked, never renamed, into place: of processes that start together without a file the
    // first to save wins and the others present its identity, so clients see one.
    const fs::written_t saved = pem.empty() ? fs::written_t::failed
                                            : fs::instance().write_private(file, pem, fs::publish_t::keep_existing);
    if (saved == fs::written_t::existing && replace_identity(file, pem, s)) {
      if (!s.chain.empty()) return;
    } else if (saved == fs::written_t::failed) {
      KLOG_ERROR("the TLS identity could not be saved; it lasts until the process ends");
    }
  }
  s.chain = std::move(chain);
  s.key = std::move(key);
}

const ctx_ptr& server_context() {
  server_identity& s = server();
  if (!s.context) {
    init_once();
    if (s.chain.empty() && !s.tried) load_or_make_identity();
    s.context = make_server_context(s.chain, s.key.get());
  }
  return s.context;
}

bool parse_identity(const identity& id, std::vector<x509_ptr>& chain, pkey_ptr& key) {
  if (id.chain.empty()) {
    KLOG_ERROR("no certs in chain");
    return false;
  }
  for (const auto& der : id.chain) {
    const unsigned char* p = der.data();
    x509_ptr cert;
    if (p != nullptr && der.size() <= LONG_MAX) cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
      ERR_clear_error();
      KLOG_ERROR("d2i_x509() failed");
      return false;
    }
    chain.push_back(std::move(cert));
  }
  const unsigned char* p = id.key.data();
  if (p != nullptr && id.key.size() <= LONG_MAX) {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(id.key.size())));
  }
  if (!key) {
    ERR_clear_error();
    KLOG_ERROR("d2i_RSAPrivateKey() failed");
    return false;
  }
  // A key of another certificate would make every handshake fail later, far from the cause.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    KLOG_ERROR("private key does not match the certificate");
    return false;
  }
  return true;
}

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ext_free_t> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// certificates

expected<identity> make_certificate(int bits, int days) {
  init_once();
  auto fail = [](const char* step) -> expected<identity> {
    KLOG_ERROR("making the certificate failed at %: %", step, engine_errors());
    return std::runtime_error(step);
  };
  if (bits < 1024 || days <= 0) return fail("parameters");
  // EVP_RSA_gen's exponent is 65537.
  pkey_ptr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) return fail("EVP_RSA_gen");
  x509_ptr cert(X509_new());
  if (!cert) return fail("X509_new");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail("X509_set_version");

  // Unpredictable, positive and non-zero: 63 random bits with the lowest set.
  unsigned char serial_bytes[8];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return fail("RAND_bytes");
  serial_bytes[0] &= 0x7f;
  serial_bytes[7] |= 0x01;
  std::unique_ptr<BIGNUM, bn_free_t> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return fail("serial");
  }
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400) == nullptr) {
    return fail("validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail("X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add_entry = [name](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                      -1, 0) == 1;
  };
  if (!add_entry("C", "US") || !add_entry("O", "Olvane") || !add_entry("CN", "Olvane Server")) {
    return fail("subject");
  }
  if (X509_set_issuer_name(cert.get(), name) != 1) return fail("issuer");
  // digitalSignature and keyEncipherment as well: TLS peers that check key usage (GnuTLS)
  // refuse a server certificate that may only sign certificates.
  if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign") ||
      !add_extension(cert.get(), NID_subject_key_identifier, "hash")) {
    return fail("extensions");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("X509_sign");

  identity id;
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return fail("i2d_X509");
  id.chain.emplace_back(der, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n));
  OPENSSL_free(der);
  der = nullptr;
  // For an RSA key this is PKCS#1 RSAPrivateKey.
  n = i2d_PrivateKey(key.get(), &der);
  if (n <= 0) return fail("i2d_PrivateKey");
  id.key = buffer(der, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n));
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return id;
}

error_t use_server_cert(const std::vector<buffer>& chain, const buffer& key) {
  init_once();
  std::vector<x509_ptr> certs;
  pkey_ptr parsed_key;
  if (!parse_identity(identity{chain, key}, certs, parsed_key)) return error_t::invalid_params;
  server_identity& s = server();
  s.chain = std::move(certs);
  s.key = std::move(parsed_key);
  s.context.reset();  // filters set up earlier hold their own reference
  s.sha256.clear();
  return error_t::ok;
}

void forget_server_identity() { server() = server_identity{}; }

void set_identity_file(const path& file) { identity_path() = file; }

path identity_file() { return identity_path().empty() ? default_identity_file() : identity_path(); }

std::string server_certificate_pem() {
  server_context();
  const server_identity& s = server();
  if (s.chain.empty()) return {};
  std::vector<x509_ptr> own;
  X509_up_ref(s.chain.front().get());
  own.emplace_back(s.chain.front().get());
  return to_pem(own, nullptr);
}

std::string server_certificate_sha256() {
  server_context();
  server_identity& s = server();
  if (s.chain.empty()) return {};
  if (s.sha256.empty()) s.sha256 = certificate_sha256(s.chain.front().get());
  return s.sha256;
}

std::string sha256_hex(const buffer& der) {
  static const unsigned char nothing = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.size() > 0 ? der.data() : &nothing, der.size(), digest, &n, EVP_sha256(), nullptr) != 1) {
    KLOG_ERROR("SHA-256 failed: %", engine_errors());
    return {};
  }
  return to_hex(digest, n);
}

verify verify::pinned(std::string_view sha256_hex) {
  verify v;
  v.mode = mode_t::pinned;
  // A malformed digest stays empty, which no certificate's digest equals.
  if (is_sha256_hex(sha256_hex)) {
    v.sha256.reserve(sha256_hex.size());
    for (const char c : sha256_hex) v.sha256 += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return v;
}

verify verify::authority(std::string_view host) {
  verify v;
  v.mode = mode_t::authority;
  v.host = bare_host(host);
  return v;
}

void set_authority_file(const path& pem) {
  authority_state& a = authority();
  if (a.file.string() == pem.string()) return;
  a.file = pem;
  ++a.generation;
}

path authority_file() { return authority().file; }

std::unique_ptr<filter> filter::create(role_t role, const verify& mode) {
  return std::make_unique<tls_filter_impl>(role, mode);
}

// ---------------------------------------------------------------------------------------
// the filter

tls_filter_impl::tls_filter_impl(role_t role, const verify& mode) : role_(role), verify_(for_role(role, mode)) {
  setup();
}

tls_filter_impl::~tls_filter_impl() { KLOG_CAT(cat::tls, ""); }

const std::string& tls_filter_impl::name() const {
  static const std::string text = "tls";
  return text;
}

const std::string& tls_filter_impl::pending_write_list_name() {
  static const std::string text = "m_pending_write_list";
  return text;
}

const std::string& tls_filter_impl::pending_read_list_name() {
  static const std::string text = "m_pending_read_list";
  return text;
}

void tls_filter_impl::setup() {
  init_once();
  write_blocked_ = false;
  failed_ = false;
  peer_closed_ = false;
  pin_refused_ = false;
  peer_kept_ = false;
  peer_der_ = buffer();
  peer_not_after_ = 0;
  peer_sha256_.clear();
  own_sha256_.clear();
  connection_.reset();
  read_bio_ = write_bio_ = nullptr;
  const bool by_authority = role_ == role_t::client && verify_.mode == verify::mode_t::authority;
  context_ = role_ == role_t::server ? server_context() : by_authority ? authority_context() : client_context();
  if (!context_ || !(connection_ = ssl_ptr(SSL_new(context_.get())))) {
    KLOG_ERROR("TLS setup failed: %", engine_errors());
    failed_ = true;
    return;
  }
  read_bio_ = BIO_new(BIO_s_mem());
  write_bio_ = BIO_new(BIO_s_mem());
  if (read_bio_ == nullptr || write_bio_ == nullptr) {
    BIO_free(read_bio_);
    BIO_free(write_bio_);
    read_bio_ = write_bio_ = nullptr;
    connection_.reset();
    KLOG_ERROR("TLS setup failed: %", engine_errors());
    failed_ = true;
    return;
  }
  SSL_set_bio(connection_.get(), read_bio_, write_bio_);
  SSL_set_app_data(connection_.get(), this);
  if (role_ == role_t::client) {
    // Only a refusal under SSL_VERIFY_PEER fails the handshake; under none it is ignored.
    if (verify_.mode != verify::mode_t::none) SSL_set_verify(connection_.get(), SSL_VERIFY_PEER, nullptr);
    if (by_authority) {
      // An empty host is refused by the chain check itself.
      X509_VERIFY_PARAM* param = SSL_get0_param(connection_.get());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const std::string& host = verify_.host;
      bool named = true;
      if (is_ip_literal(host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
      } else if (!host.empty()) {
        named = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
                SSL_set_tlsext_host_name(connection_.get(), host.c_str()) == 1;
      }
      if (!named) {
        KLOG_ERROR("TLS setup for % failed: %", host, engine_errors());
        failed_ = true;
        return;
      }
    }
    SSL_set_connect_state(connection_.get());
  } else {
    SSL_set_accept_state(connection_.get());
  }
}

void tls_filter_impl::reset() {
  connection_.reset();
  context_.reset();
  pending_write_list_.clear();
  pending_read_list_.clear();
  setup();
}

stream::filter::state_t tls_filter_impl::state() const {
  if (failed_) return state_t::error;
  // The peer's close notification ends the stream, whether or not the handshake finished.
  if (peer_closed_) return state_t::disconnected;
  if (connection_ && SSL_is_init_finished(connection_.get())) return state_t::connected;
  // A client's handshake starts with its first send: an idle outgoing stream is not a
  // handshake that stalls.
  if (role_ == tls::role_t::client && connection_ && SSL_in_before(connection_.get())) return state_t::connected;
  return state_t::handshaking;
}

stream::filter::state_t tls_filter_impl::send(buffer& in, buffer& out) {
  // The socket's opening call: a client's handshake starts with its first real send.
  if (in.size() == 0) return answer();
  // Bytes that can no longer reach the peer are not taken as sent.
  if (failed_ || peer_closed_) return state_t::error;
  KLOG_CAT(cat::tls, "pushing buffer (% bytes)", in.size());
  pending_write_list_.push_back(std::move(in));
  in = buffer();
  std::vector<buffer> scratch;
  pump(out, scratch);
  return answer();
}

stream::filter::state_t tls_filter_impl::recv(std::vector<buffer>& in, buffer& out, std::vector<buffer>& delivered) {
  if (failed_) return state_t::error;
  for (auto& b : in) {
    if (b.size() > 0) pending_read_list_.push_back(std::move(b));
  }
  in.clear();
  pump(out, delivered);
  return answer();
}

void tls_filter_impl::pump(buffer& out, std::vector<buffer>& delivered) {
  out.size(0);
  delivered.clear();
  while (!failed_ && ((!write_blocked_ && !pending_write_list_.empty()) || !pending_read_list_.empty())) {
    bool stop = false;
    if (!pending_read_list_.empty()) {
      const buffer& head = pending_read_list_.front();
      if (!is_buffer_valid(pending_read_list_name(), &head)) {
        pending_read_list_.pop_front();
      } else {
        const std::int64_t n = read_from_peer(head, delivered);
        if (n > 0) consume_front(pending_read_list_, static_cast<std::uint64_t>(n));
        if (n < 0) stop = true;
      }
    }
    if (!stop && !failed_ && !write_blocked_ && !pending_write_list_.empty()) {
      const buffer& head = pending_write_list_.front();
      if (!is_buffer_valid(pending_write_list_name(), &head)) {
        pending_write_list_.pop_front();
      } else {
        const std::int64_t n = write_to_peer(head);
        if (n > 0) consume_front(pending_write_list_, static_cast<std::uint64_t>(n));
        // No progress and not waiting for the peer: the connection cannot write any more.
        if (n == 0 && !write_blocked_) stop = true;
      }
    }
    if (BIO_ctrl_pending(write_bio_) > 0) collect_output(out);
    if (stop) break;
  }
  // A failure's alert is still owed to the peer.
  if (write_bio_ != nullptr && BIO_ctrl_pending(write_bio_) > 0) collect_output(out);
}

bool tls_filter_impl::check_failure(int result, const char* operation) {
  const int reason = SSL_get_error(connection_.get(), result);
  switch (reason) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return false;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close notification
      ERR_clear_error();
      if (!peer_closed_) {
        peer_closed_ = true;
        // Answered with ours, which the pump collects: a peer that waits for it (openssl
        // s_server) then closes the connection.
        SSL_shutdown(connection_.get());
        ERR_clear_error();
      }
      return false;
    default:
      break;
  }
  if (peer_closed_) {
    // After the peer's close notification nothing more can be written; that is the end of
    // the stream, not a failure.
    KLOG_CAT(cat::tls, "% after the peer closed: %", operation, engine_errors());
    return false;
  }
  if (pin_refused_) {
    // The refusal was the warning, naming both digests.
    KLOG_CAT(cat::tls, "TLS % failed after the pin refused the peer: %", operation, engine_errors());
  } else {
    KLOG_ERROR("TLS % failed (%): %", operation, reason, engine_errors());
  }
  failed_ = true;
  pending_write_list_.clear();
  pending_read_list_.clear();
  return true;
}

std::int64_t tls_filter_impl::read_from_peer(const buffer& b, std::vector<buffer>& delivered) {
  const int chunk = static_cast<int>(std::min<std::uint64_t>(b.size(), INT_MAX));
  const int n = BIO_write(read_bio_, b.data(), chunk);
  if (n <= 0) {
    KLOG_ERROR("BIO_write() failed: %", engine_errors());
    return -1;
  }
  write_blocked_ = false;
  buffer plain;
  int r = 0;
  do {
    if (plain.capacity() - plain.size() < 8192) plain.capacity(plain.size() + 8192);
    const std::uint64_t room = std::min<std::uint64_t>(plain.capacity() - plain.size(), INT_MAX);
    ERR_clear_error();
    r = SSL_read(connection_.get(), plain.data() + plain.size(), static_cast<int>(room));
    if (r > 0) plain.size(plain.size() + static_cast<std::uint64_t>(r));
  } while (r > 0);
  if (check_failure(r, "read")) {
    if (plain.size() > 0) delivered.push_back(std::move(plain));
    return -1;
  }
  if (plain.size() > 0) delivered.push_back(std::move(plain));
  return n;
}

std::int64_t tls_filter_impl::write_to_peer(const buffer& b) {
  const int chunk = static_cast<int>(std::min<std::uint64_t>(b.size(), INT_MAX));
  ERR_clear_error();
  const int r = SSL_write(connection_.get(), b.data(), chunk);
  if (r > 0) return r;
  if (SSL_want(connection_.get()) == SSL_READING) {
    write_blocked_ = true;
    return 0;
  }
  if (!check_failure(r, "write") && peer_closed_) {
    // Nobody will read it: dropped rather than kept for ever.
    KLOG_CAT(cat::tls, "dropping % bytes written after the peer closed", b.size());
    return static_cast<std::int64_t>(b.size());
  }
  return 0;
}

void tls_filter_impl::collect_output(buffer& out) {
  for (;;) {
    const std::size_t pending = BIO_ctrl_pending(write_bio_);
    if (pending == 0) break;
    if (out.capacity() < out.size() + pending) out.capacity(out.size() + pending);
    const int room = static_cast<int>(std::min<std::uint64_t>(out.capacity() - out.size(), INT_MAX));
    const int r = BIO_read(write_bio_, out.data() + out.size(), room);
    if (r <= 0) break;
    out.size(out.size() + static_cast<std::uint64_t>(r));
  }
}

int tls_filter_impl::check_peer_chain(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl != nullptr ? static_cast<tls_filter_impl*>(SSL_get_app_data(ssl)) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (self == nullptr || leaf == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  self->keep_peer_leaf(leaf);
  if (self->verify_.mode == verify::mode_t::authority) {
    // The engine's own validation: chain, dates, purpose and the host set on the connection.
    if (!self->verify_.host.empty() && X509_verify_cert(store) == 1) return 1;
    self->pin_refused_ = true;
    const int why = self->verify_.host.empty() ? X509_V_ERR_HOSTNAME_MISMATCH : X509_STORE_CTX_get_error(store);
    X509_STORE_CTX_set_error(store, why);
    KLOG_WARNING("TLS peer certificate for % not trusted: %",
                 self->verify_.host.empty() ? std::string("(no host)") : self->verify_.host,
                 X509_verify_cert_error_string(why));
    return 0;
  }
  if (self->verify_.mode != verify::mode_t::pinned) return 1;
  const std::string& met = self->peer_sha256_ = sha256_hex(self->peer_der_);
  if (!met.empty() && met == self->verify_.sha256) return 1;
  self->pin_refused_ = true;
  KLOG_WARNING("TLS peer certificate % does not match the pinned %", met,
               self->verify_.sha256.empty() ? std::string("(no valid digest)") : self->verify_.sha256);
  // Answered with a bad_certificate alert.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

void tls_filter_impl::keep_peer_leaf(X509* leaf) const {
  peer_der_ = der_of(leaf);
  peer_not_after_ = not_after_of(leaf);
  peer_sha256_.clear();
  peer_kept_ = true;
}

buffer tls_filter_impl::peer_certificate() const {
  if (!peer_kept_ && role_ == role_t::client && connection_) {
    if (X509* leaf = SSL_get0_peer_certificate(connection_.get())) keep_peer_leaf(leaf);
  }
  return peer_der_;
}

std::int64_t tls_filter_impl::peer_certificate_not_after() const {
  peer_certificate();
  return peer_not_after_;
}

std::string tls_filter_impl::peer_certificate_sha256() const {
  if (role_ != role_t::client || !connection_ || !SSL_is_init_finished(connection_.get())) return {};
  if (peer_sha256_.empty()) {
    const buffer der = peer_certificate();
    if (der.size() > 0) peer_sha256_ = sha256_hex(der);
  }
  return peer_sha256_;
}

std::string tls_filter_impl::own_certificate_sha256() const {
  if (role_ != role_t::server || !connection_ || !SSL_is_init_finished(connection_.get())) return {};
  // The certificate the session was set up with, whatever the process installed since.
  if (own_sha256_.empty()) {
    if (X509* own = SSL_get_certificate(connection_.get())) own_sha256_ = certificate_sha256(own);
  }
  return own_sha256_;
}

bool tls_filter_impl::pin_refused() const { return pin_refused_; }

bool tls_filter_impl::is_buffer_valid(const std::string& list_name, const buffer* b) {
  if (b != nullptr && b->data() != nullptr && b->size() > 0) return true;
  KLOG_ERROR("caught bad buffer in % (% - % - %)", list_name, static_cast<const void*>(b),
             static_cast<const void*>(b != nullptr ? b->data() : nullptr), b != nullptr ? b->size() : 0);
  return false;
}

void tls_filter_impl::consume_front(list_t& list, std::uint64_t n) {
  if (list.empty() || n == 0) return;
  buffer& head = list.front();
  if (n >= head.size()) {
    list.pop_front();
    return;
  }
  head.rotate(0, n, head.size());
  head.size(head.size() - n);
}

}  // namespace kavrone::tls
