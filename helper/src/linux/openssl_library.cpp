// OpenSSL, loaded on first use. Most helper tasks never make a TLS link or use a cipher (the
// printer lookup, the job tasks, the account tasks), yet linking libssl and libcrypto makes
// every start map them and apply their relocations, which is the largest part of the dynamic
// loader's work at a helper's start and a third of its page faults. So the program does not
// link them: each OpenSSL function the program calls is defined here under its own name
// (hidden: only the program's own code binds to it) and forwards to the function of that name
// in the system's libssl.so.3 (which brings libcrypto.so.3), opened by the first call. The
// libraries stay the system's shared ones, so that its security updates reach the helper.
//
// This list must name every OpenSSL function that the program's code calls: one that is
// missing is taken from the shared library again by the linker, which then loads OpenSSL at
// every start (helper_bench's loader line shows it).
//
// Without OpenSSL a task that needs it cannot do anything useful: the first call writes one
// line on standard error and ends the process with the internal error's exit byte
// (lazy_library.h).

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cstdarg>

#include "lazy_library.h"

namespace {

// libssl brings libcrypto, whose functions are looked up through it as well.
olvane::lazy_library openssl("libssl.so.3");

// The function `name` of libssl or of libcrypto behind it, looked up once per call site.
template <class F>
F resolve(const char* name) {
  // F is the full pointer type of the wanted function and decides how the address is called. A
  // symbol found by name at run time carries no type, so nothing at this point can notice an F
  // that does not fit the name. The callers keep the two in step by deriving both from one
  // identifier: decltype(&::name) for the type and #name for the string. The result is held by the
  // function-local static in each caller, not here; C++ initialises such a static once even when
  // several threads make the first call together, and the later ones wait for it.
  return openssl.function<F>(name);
}

}  // namespace

// Each definition checks its signature against the declaration in the OpenSSL headers.
#define OLVANE_OPENSSL_FORWARD(result, name, parameters, arguments)         \
  extern "C" __attribute__((visibility("hidden"))) result name parameters { \
    static const auto target = resolve<decltype(&::name)>(#name);           \
    return target arguments;                                                \
  }

// Each line below becomes one whole function. This one yields a hidden int ASN1_TIME_diff(int*
// pday, int* psec, ...) whose static pointer comes from resolve with "ASN1_TIME_diff" and whose
// body returns target(pday, psec, from, to). Both lists stand in their own parentheses so that
// their commas do not split the macro's arguments, and a void result works because C++ lets a void
// function return a void call. The header check covers types, not the order of the names passed
// on: swapping from and to here, or key and iv in EVP_CipherInit_ex, would still compile and give
// wrong results.
OLVANE_OPENSSL_FORWARD(int, ASN1_TIME_diff,
                       (int* pday, int* psec, const ASN1_TIME* from, const ASN1_TIME* to), (pday, psec, from, to))
OLVANE_OPENSSL_FORWARD(void, ASN1_TIME_free, (ASN1_TIME* a), (a))
OLVANE_OPENSSL_FORWARD(ASN1_TIME*, ASN1_TIME_set, (ASN1_TIME* s, time_t t), (s, t))
OLVANE_OPENSSL_FORWARD(long, BIO_ctrl, (BIO* bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg))
OLVANE_OPENSSL_FORWARD(size_t, BIO_ctrl_pending, (BIO* b), (b))
OLVANE_OPENSSL_FORWARD(int, BIO_free, (BIO* a), (a))
OLVANE_OPENSSL_FORWARD(BIO*, BIO_new, (const BIO_METHOD* type), (type))
OLVANE_OPENSSL_FORWARD(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
OLVANE_OPENSSL_FORWARD(int, BIO_read, (BIO* b, void* data, int dlen), (b, data, dlen))
OLVANE_OPENSSL_FORWARD(const BIO_METHOD*, BIO_s_mem, (void), ())
OLVANE_OPENSSL_FORWARD(int, BIO_write, (BIO* b, const void* data, int dlen), (b, data, dlen))
OLVANE_OPENSSL_FORWARD(BIGNUM*, BN_bin2bn, (const unsigned char* s, int len, BIGNUM* ret), (s, len, ret))
OLVANE_OPENSSL_FORWARD(void, BN_free, (BIGNUM* a), (a))
OLVANE_OPENSSL_FORWARD(ASN1_INTEGER*, BN_to_ASN1_INTEGER, (const BIGNUM* bn, ASN1_INTEGER* ai), (bn, ai))
OLVANE_OPENSSL_FORWARD(void, CRYPTO_clear_free,
                       (void* ptr, size_t num, const char* file, int line), (ptr, num, file, line))
OLVANE_OPENSSL_FORWARD(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))
OLVANE_OPENSSL_FORWARD(int, CRYPTO_memcmp, (const void* in_a, const void* in_b, size_t len), (in_a, in_b, len))
OLVANE_OPENSSL_FORWARD(void, ERR_clear_error, (void), ())
OLVANE_OPENSSL_FORWARD(char*, ERR_error_string, (unsigned long e, char* buf), (e, buf))
OLVANE_OPENSSL_FORWARD(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
OLVANE_OPENSSL_FORWARD(unsigned long, ERR_get_error, (void), ())
OLVANE_OPENSSL_FORWARD(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX* c), (c))
OLVANE_OPENSSL_FORWARD(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
OLVANE_OPENSSL_FORWARD(int, EVP_CIPHER_CTX_set_padding, (EVP_CIPHER_CTX* c, int pad), (c, pad))
OLVANE_OPENSSL_FORWARD(int, EVP_CIPHER_get_block_size, (const EVP_CIPHER* cipher), (cipher))
OLVANE_OPENSSL_FORWARD(int, EVP_CIPHER_get_iv_length, (const EVP_CIPHER* cipher), (cipher))
OLVANE_OPENSSL_FORWARD(int, EVP_CIPHER_get_key_length, (const EVP_CIPHER* cipher), (cipher))
OLVANE_OPENSSL_FORWARD(int, EVP_CIPHER_get_nid, (const EVP_CIPHER* cipher), (cipher))
OLVANE_OPENSSL_FORWARD(int, EVP_CipherFinal_ex,
                       (EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl), (ctx, outm, outl))
OLVANE_OPENSSL_FORWARD(int, EVP_CipherInit_ex,
                       (EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                        const unsigned char* iv, int enc), (ctx, cipher, impl, key, iv, enc))
OLVANE_OPENSSL_FORWARD(int, EVP_CipherUpdate,
                       (EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
                       (ctx, out, outl, in, inl))
OLVANE_OPENSSL_FORWARD(int, EVP_Digest,
                       (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                        ENGINE* impl), (data, count, md, size, type, impl))
OLVANE_OPENSSL_FORWARD(EVP_MAC_CTX*, EVP_MAC_CTX_dup, (const EVP_MAC_CTX* src), (src))
OLVANE_OPENSSL_FORWARD(void, EVP_MAC_CTX_free, (EVP_MAC_CTX* ctx), (ctx))
OLVANE_OPENSSL_FORWARD(EVP_MAC_CTX*, EVP_MAC_CTX_new, (EVP_MAC* mac), (mac))
OLVANE_OPENSSL_FORWARD(EVP_MAC*, EVP_MAC_fetch,
                       (OSSL_LIB_CTX* libctx, const char* algorithm, const char* properties),
                       (libctx, algorithm, properties))
OLVANE_OPENSSL_FORWARD(int, EVP_MAC_final,
                       (EVP_MAC_CTX* ctx, unsigned char* out, size_t* outl, size_t outsize), (ctx, out, outl, outsize))
OLVANE_OPENSSL_FORWARD(void, EVP_MAC_free, (EVP_MAC* mac), (mac))
OLVANE_OPENSSL_FORWARD(int, EVP_MAC_init,
                       (EVP_MAC_CTX* ctx, const unsigned char* key, size_t keylen, const OSSL_PARAM* params),
                       (ctx, key, keylen, params))
OLVANE_OPENSSL_FORWARD(int, EVP_MAC_update,
                       (EVP_MAC_CTX* ctx, const unsigned char* data, size_t datalen), (ctx, data, datalen))
OLVANE_OPENSSL_FORWARD(int, EVP_MD_get_size, (const EVP_MD* md), (md))
OLVANE_OPENSSL_FORWARD(void, EVP_PKEY_free, (EVP_PKEY* pkey), (pkey))
OLVANE_OPENSSL_FORWARD(const EVP_CIPHER*, EVP_aes_256_cbc, (void), ())
OLVANE_OPENSSL_FORWARD(const EVP_MD*, EVP_sha1, (void), ())
OLVANE_OPENSSL_FORWARD(const EVP_MD*, EVP_sha256, (void), ())
OLVANE_OPENSSL_FORWARD(const EVP_MD*, EVP_sha512, (void), ())
OLVANE_OPENSSL_FORWARD(unsigned char*, HMAC,
                       (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,
                        unsigned char* md, unsigned int* md_len), (evp_md, key, key_len, data, data_len, md, md_len))
OLVANE_OPENSSL_FORWARD(const char*, OBJ_nid2sn, (int n), (n))
OLVANE_OPENSSL_FORWARD(void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
OLVANE_OPENSSL_FORWARD(OSSL_PARAM, OSSL_PARAM_construct_end, (void), ())
OLVANE_OPENSSL_FORWARD(OSSL_PARAM, OSSL_PARAM_construct_utf8_string,
                       (const char* key, char* buf, size_t bsize), (key, buf, bsize))
OLVANE_OPENSSL_FORWARD(const char*, OpenSSL_version, (int type), (type))
OLVANE_OPENSSL_FORWARD(EVP_PKEY*, PEM_read_bio_PrivateKey,
                       (BIO* out, EVP_PKEY** x, pem_password_cb* cb, void* u), (out, x, cb, u))
OLVANE_OPENSSL_FORWARD(X509*, PEM_read_bio_X509, (BIO* out, X509** x, pem_password_cb* cb, void* u), (out, x, cb, u))
OLVANE_OPENSSL_FORWARD(int, PEM_write_bio_PrivateKey,
                       (BIO* out, const EVP_PKEY* x, const EVP_CIPHER* enc, const unsigned char* kstr, int klen,
                        pem_password_cb* cb, void* u), (out, x, enc, kstr, klen, cb, u))
OLVANE_OPENSSL_FORWARD(int, PEM_write_bio_X509, (BIO* out, const X509* x), (out, x))
OLVANE_OPENSSL_FORWARD(int, PKCS5_PBKDF2_HMAC,
                       (const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                        const EVP_MD* digest, int keylen, unsigned char* out),
                       (pass, passlen, salt, saltlen, iter, digest, keylen, out))
OLVANE_OPENSSL_FORWARD(void, RAND_add, (const void* buf, int num, double randomness), (buf, num, randomness))
OLVANE_OPENSSL_FORWARD(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
OLVANE_OPENSSL_FORWARD(X509_EXTENSION*, X509V3_EXT_conf_nid,
                       (struct lhash_st_CONF_VALUE* conf, X509V3_CTX* ctx, int ext_nid, const char* value),
                       (conf, ctx, ext_nid, value))
OLVANE_OPENSSL_FORWARD(void, X509V3_set_ctx,
                       (X509V3_CTX* ctx, X509* issuer, X509* subject, X509_REQ* req, X509_CRL* crl, int flags),
                       (ctx, issuer, subject, req, crl, flags))
OLVANE_OPENSSL_FORWARD(void, X509_EXTENSION_free, (X509_EXTENSION* a), (a))
OLVANE_OPENSSL_FORWARD(int, X509_NAME_add_entry_by_txt,
                       (X509_NAME* name, const char* field, int type, const unsigned char* bytes, int len, int loc,
                        int set), (name, field, type, bytes, len, loc, set))
OLVANE_OPENSSL_FORWARD(X509*, X509_STORE_CTX_get0_cert, (const X509_STORE_CTX* ctx), (ctx))
OLVANE_OPENSSL_FORWARD(int, X509_STORE_CTX_get_error, (const X509_STORE_CTX* ctx), (ctx))
OLVANE_OPENSSL_FORWARD(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))
OLVANE_OPENSSL_FORWARD(void, X509_STORE_CTX_set_error, (X509_STORE_CTX* ctx, int s), (ctx, s))
OLVANE_OPENSSL_FORWARD(int, X509_VERIFY_PARAM_set1_host,
                       (X509_VERIFY_PARAM* param, const char* name, size_t namelen), (param, name, namelen))
OLVANE_OPENSSL_FORWARD(int, X509_VERIFY_PARAM_set1_ip_asc,
                       (X509_VERIFY_PARAM* param, const char* ipasc), (param, ipasc))
OLVANE_OPENSSL_FORWARD(void, X509_VERIFY_PARAM_set_hostflags,
                       (X509_VERIFY_PARAM* param, unsigned int flags), (param, flags))
OLVANE_OPENSSL_FORWARD(int, X509_add_ext, (X509* x, X509_EXTENSION* ex, int loc), (x, ex, loc))
OLVANE_OPENSSL_FORWARD(int, X509_check_private_key, (const X509* x509, const EVP_PKEY* pkey), (x509, pkey))
OLVANE_OPENSSL_FORWARD(void, X509_free, (X509* a), (a))
OLVANE_OPENSSL_FORWARD(const ASN1_TIME*, X509_get0_notAfter, (const X509* x), (x))
OLVANE_OPENSSL_FORWARD(ASN1_INTEGER*, X509_get_serialNumber, (X509* x), (x))
OLVANE_OPENSSL_FORWARD(X509_NAME*, X509_get_subject_name, (const X509* a), (a))
OLVANE_OPENSSL_FORWARD(ASN1_TIME*, X509_getm_notAfter, (const X509* x), (x))
OLVANE_OPENSSL_FORWARD(ASN1_TIME*, X509_getm_notBefore, (const X509* x), (x))
OLVANE_OPENSSL_FORWARD(ASN1_TIME*, X509_gmtime_adj, (ASN1_TIME* s, long adj), (s, adj))
OLVANE_OPENSSL_FORWARD(X509*, X509_new, (void), ())
OLVANE_OPENSSL_FORWARD(int, X509_set_issuer_name, (X509* x, const X509_NAME* name), (x, name))
OLVANE_OPENSSL_FORWARD(int, X509_set_pubkey, (X509* x, EVP_PKEY* pkey), (x, pkey))
OLVANE_OPENSSL_FORWARD(int, X509_set_version, (X509* x, long version), (x, version))
OLVANE_OPENSSL_FORWARD(int, X509_sign, (X509* x, EVP_PKEY* pkey, const EVP_MD* md), (x, pkey, md))
OLVANE_OPENSSL_FORWARD(int, X509_up_ref, (X509* x), (x))
OLVANE_OPENSSL_FORWARD(int, X509_verify_cert, (X509_STORE_CTX* ctx), (ctx))
OLVANE_OPENSSL_FORWARD(const char*, X509_verify_cert_error_string, (long n), (n))
OLVANE_OPENSSL_FORWARD(EVP_PKEY*, d2i_PrivateKey,
                       (int type, EVP_PKEY** a, const unsigned char** pp, long length), (type, a, pp, length))
OLVANE_OPENSSL_FORWARD(X509*, d2i_X509, (X509** a, const unsigned char** in, long len), (a, in, len))
OLVANE_OPENSSL_FORWARD(int, i2d_PrivateKey, (const EVP_PKEY* a, unsigned char** pp), (a, pp))
OLVANE_OPENSSL_FORWARD(int, i2d_X509, (const X509* a, unsigned char** out), (a, out))
OLVANE_OPENSSL_FORWARD(int, OPENSSL_init_ssl, (uint64_t opts, const OPENSSL_INIT_SETTINGS* settings), (opts, settings))
OLVANE_OPENSSL_FORWARD(long, SSL_CTX_ctrl, (SSL_CTX* ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
OLVANE_OPENSSL_FORWARD(void, SSL_CTX_free, (SSL_CTX* ctx), (ctx))
OLVANE_OPENSSL_FORWARD(int, SSL_CTX_load_verify_locations,
                       (SSL_CTX* ctx, const char* CAfile, const char* CApath), (ctx, CAfile, CApath))
OLVANE_OPENSSL_FORWARD(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
OLVANE_OPENSSL_FORWARD(void, SSL_CTX_set_cert_verify_callback,
                       (SSL_CTX* ctx, int (*cb)(X509_STORE_CTX*, void*), void* arg), (ctx, cb, arg))
OLVANE_OPENSSL_FORWARD(int, SSL_CTX_set_cipher_list, (SSL_CTX* ctx, const char* str), (ctx, str))
OLVANE_OPENSSL_FORWARD(int, SSL_CTX_set_default_verify_paths, (SSL_CTX* ctx), (ctx))
OLVANE_OPENSSL_FORWARD(uint64_t, SSL_CTX_set_options, (SSL_CTX* ctx, uint64_t op), (ctx, op))
OLVANE_OPENSSL_FORWARD(void, SSL_CTX_set_verify,
                       (SSL_CTX* ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
OLVANE_OPENSSL_FORWARD(int, SSL_CTX_use_PrivateKey, (SSL_CTX* ctx, EVP_PKEY* pkey), (ctx, pkey))
OLVANE_OPENSSL_FORWARD(int, SSL_CTX_use_certificate, (SSL_CTX* ctx, X509* x), (ctx, x))
OLVANE_OPENSSL_FORWARD(long, SSL_ctrl, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
OLVANE_OPENSSL_FORWARD(void, SSL_free, (SSL* ssl), (ssl))
OLVANE_OPENSSL_FORWARD(X509_VERIFY_PARAM*, SSL_get0_param, (SSL* ssl), (ssl))
OLVANE_OPENSSL_FORWARD(X509*, SSL_get0_peer_certificate, (const SSL* s), (s))
OLVANE_OPENSSL_FORWARD(X509*, SSL_get_certificate, (const SSL* ssl), (ssl))
OLVANE_OPENSSL_FORWARD(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
OLVANE_OPENSSL_FORWARD(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))
OLVANE_OPENSSL_FORWARD(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
OLVANE_OPENSSL_FORWARD(int, SSL_in_before, (const SSL* s), (s))
OLVANE_OPENSSL_FORWARD(int, SSL_is_init_finished, (const SSL* s), (s))
OLVANE_OPENSSL_FORWARD(SSL*, SSL_new, (SSL_CTX* ctx), (ctx))
OLVANE_OPENSSL_FORWARD(int, SSL_read, (SSL* ssl, void* buf, int num), (ssl, buf, num))
OLVANE_OPENSSL_FORWARD(void, SSL_set_accept_state, (SSL* s), (s))
OLVANE_OPENSSL_FORWARD(void, SSL_set_bio, (SSL* s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
OLVANE_OPENSSL_FORWARD(void, SSL_set_connect_state, (SSL* s), (s))
OLVANE_OPENSSL_FORWARD(int, SSL_set_ex_data, (SSL* ssl, int idx, void* data), (ssl, idx, data))
OLVANE_OPENSSL_FORWARD(void, SSL_set_verify, (SSL* s, int mode, SSL_verify_cb callback), (s, mode, callback))
OLVANE_OPENSSL_FORWARD(int, SSL_shutdown, (SSL* s), (s))
OLVANE_OPENSSL_FORWARD(int, SSL_want, (const SSL* s), (s))
OLVANE_OPENSSL_FORWARD(int, SSL_write, (SSL* ssl, const void* buf, int num), (ssl, buf, num))
OLVANE_OPENSSL_FORWARD(const SSL_METHOD*, TLS_client_method, (void), ())
OLVANE_OPENSSL_FORWARD(const SSL_METHOD*, TLS_server_method, (void), ())

#undef OLVANE_OPENSSL_FORWARD

// The key generator takes a variable argument list, which cannot be passed on as such: its
// one further argument is read here by the type of key, as the function itself reads it (a
// size_t of bits for "RSA", a curve's name for "EC", none for the others).
extern "C" __attribute__((visibility("hidden"))) EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* libctx, const char* propq,
                                                                            const char* type, ...) {
  // The pointer has to keep the variadic type that decltype takes from the header: calling a
  // variadic function through a pointer with a fixed parameter list is undefined, and on x86-64
  // the two kinds of call differ in what the caller sets up. The call must also go through this
  // pointer and not through the plain name, which inside this program means the definition being
  // written here and would recurse without end. The lookup by name does not find this definition,
  // since a hidden symbol is not offered to run-time lookups.
  static const auto target = resolve<decltype(&::EVP_PKEY_Q_keygen)>("EVP_PKEY_Q_keygen");
  // The arguments after type arrive without any record of their number or their types. The value
  // of type is the one thing that tells what may be read, so no argument is taken from the list
  // until type has been compared below.
  va_list arguments;
  // va_start must be given the last named parameter, which is type; a further named parameter
  // added to the signature after it would have to take its place here. From this point on, the
  // list has to be closed by va_end before the function returns.
  va_start(arguments, type);
  // The key is held in a variable instead of being returned from the branches, so that the three
  // paths meet again at va_end. Each path assigns it, so this initial null does not reach the
  // caller: a null result is what OpenSSL itself returned.
  EVP_PKEY* key = nullptr;
  // The null test comes first because strcasecmp must not be given a null pointer; a null type
  // falls through both tests to the last branch and is handed to OpenSSL as it is. The comparison
  // ignores case but covers the whole string: "rsa" takes this branch as "RSA" does, while
  // "RSA-PSS" does not and is forwarded without a further argument.
  if (type != nullptr && ::strcasecmp(type, "RSA") == 0) {
    // The caller has to pass the bits as a real size_t, for example EVP_PKEY_Q_keygen(nullptr,
    // nullptr, "RSA", size_t{2048}): the comparison gives 0, va_arg yields 2048, and it is passed
    // on as a size_t, the type in which the target reads it again. A plain 2048 is an int, which
    // the compiler does not convert in a variable argument list; reading it as a size_t is
    // undefined where the two differ in width, as on 64-bit Linux. OpenSSL's EVP_RSA_gen macro
    // makes this cast for its callers.
    key = target(libctx, propq, type, va_arg(arguments, size_t));
  } else if (type != nullptr && ::strcasecmp(type, "EC") == 0) {
    // For a call with "EC" and "P-256", the pointer to "P-256" is read and passed on as a pointer;
    // the text is not copied here, so the caller's string must stay valid until the call returns.
    // The name is not examined either: whether the curve is known is for OpenSSL to decide, and a
    // refusal comes back as a null key.
    key = target(libctx, propq, type, va_arg(arguments, char*));
  } else {
    // Types such as "X25519" and "ED25519" come here, as does a null type. Nothing is read from
    // the list, because va_arg on an argument that the caller did not pass is undefined. An
    // argument given with such a type is therefore dropped without notice: a key type that takes a
    // parameter needs a branch of its own above, which reads it with exactly the type that OpenSSL
    // expects.
    key = target(libctx, propq, type);
  }
  // C++ requires va_end in the same function as its va_start, on each way out. An early return
  // added to one of the branches would skip it. The target has read from a list of its own, made
  // by the call above, so closing this one does not touch anything that OpenSSL holds.
  va_end(arguments);
  // The key belongs to the caller, who releases it with EVP_PKEY_free, itself one of the forwarded
  // functions above; no reference is kept here. On null the reason lies in OpenSSL's error queue,
  // which this function neither reads nor clears, so the caller can still fetch it with
  // ERR_get_error.
  return key;
}
