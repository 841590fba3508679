/*
 * Builds OpenSSL contexts and creates SSL objects from them. The two client contexts are static,
 * built on first use through pthread_once and shared by later callers, while a server context is
 * allocated per call and owned by the caller. Public entry points that need the library run
 * qz_tls_init first. When a step fails, the OpenSSL error queue is logged and emptied, so old
 * entries are not mistaken for the result of a later call.
 */
#include "base/qzloop/qz_tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzloop/qzloop_tls.h"

namespace {

pthread_once_t init_once = PTHREAD_ONCE_INIT;
pthread_once_t system_once = PTHREAD_ONCE_INIT;
pthread_once_t noverify_once = PTHREAD_ONCE_INIT;
// Static storage starts zeroed, so ctx stays null if building fails. The once control does not try
// again, and qz_tls_new turns the null ctx into an error.
qz_tls_context system_context;
qz_tls_context noverify_context;
std::atomic<bool> noverify_allowed{false};

void init_library() {
  // OpenSSL 3 locks and cleans up by itself; only the strings are ours to ask for.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// Returning 1 tells OpenSSL to go on with the handshake, and the stored error is reset so that the
// verify result also reads X509_V_OK.
int accept_any(int, X509_STORE_CTX *store) {
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// The floor every context shares.
void harden(SSL_CTX *ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
}

bool make_client(qz_tls_context *c) {
  c->method = TLS_client_method();
  if (!c->method) {
    QZ_WARN(DEBUG_BASE, "SSLv23_method() failed.");
    qz_tls_log_errors();
    return false;
  }
  c->ctx = SSL_CTX_new(c->method);
  if (!c->ctx) {
    QZ_WARN(DEBUG_BASE, "SSL_CTX_new() failed.");
    qz_tls_log_errors();
    return false;
  }
  harden(c->ctx);
  qz_tls_context_enable_client_sessions(c->ctx);
  return true;
}

void make_system() {
  if (!make_client(&system_context)) return;
  if (SSL_CTX_set_default_verify_paths(system_context.ctx) != 1) {
    QZ_WARN(DEBUG_BASE, "SSL_CTX_set_default_verify_paths() failed.");
    qz_tls_log_errors();
  }
  // Runs even if the trust store could not be loaded, so verification stays required. The null
  // callback leaves OpenSSL's own verdict in place.
  SSL_CTX_set_verify(system_context.ctx, SSL_VERIFY_PEER, nullptr);
}

void make_noverify() {
  if (!make_client(&noverify_context)) return;
  SSL_CTX_set_verify(noverify_context.ctx, SSL_VERIFY_NONE, accept_any);
}

// Logs before destroying, and works at any stage of construction because the fields not yet set
// are still null.
error_code fail(qz_tls_context *c, error_code err) {
  qz_tls_log_errors();
  qz_tls_context_destroy(c);
  return err;
}

}  // namespace

void qz_tls_init() { pthread_once(&init_once, init_library); }

qz_tls_context *qz_tls_system() {
  qz_tls_init();
  pthread_once(&system_once, make_system);
  return &system_context;
}

void qz_tls_noverify_allow(bool allow) { noverify_allowed = allow; }

// The permission is checked on each call, before the context is built. Withdrawing it later does
// not affect a pointer already handed out.
qz_tls_context *qz_tls_noverify() {
  qz_tls_init();
  if (!noverify_allowed) {
    QZ_ERROR(DEBUG_BASE, "Non-verifying TLS context refused outside developer mode.");
    return nullptr;
  }
  QZ_WARN(DEBUG_BASE, "Using non-verifying TLS context: peers are not authenticated.");
  pthread_once(&noverify_once, make_noverify);
  return &noverify_context;
}

error_code qz_tls_server_context(qz_tls_context **out, const qz_tls_server_params *params) {
  qz_tls_init();
  if (!out || !params || !params->certificate || !params->key) return ERROR_INVALID_ARGUMENT;
  auto *c = static_cast<qz_tls_context *>(small_alloc(sizeof(qz_tls_context)));
  if (!c) return ERROR_OUT_OF_MEMORY;
  // The zeroed fields let fail free a half-built context, as the OpenSSL free functions accept
  // null.
  memset(static_cast<void *>(c), 0, sizeof(*c));
  c->method = TLS_server_method();
  if (!c->method) {
    QZ_WARN(DEBUG_BASE, "SSLv23_method() failed.");
    return fail(c, ERROR_UNKNOWN);
  }
  c->ctx = SSL_CTX_new(c->method);
  if (!c->ctx) {
    QZ_WARN(DEBUG_BASE, "SSL_CTX_new() failed.");
    return fail(c, ERROR_UNKNOWN);
  }
  // The d2i functions advance the pointer they are given, so a local copy keeps params unchanged.
  const unsigned char *p = params->certificate;
  c->certificate = d2i_X509(nullptr, &p, static_cast<long>(params->certificate_length));
  if (!c->certificate) {
    QZ_WARN(DEBUG_BASE, "d2i_X509() failed: invalid certificate?");
    return fail(c, ERROR_INVALID_ARGUMENT);
  }
  // The SSL_CTX takes its own reference, so the one in c is still ours and is freed in
  // qz_tls_context_destroy.
  int r = SSL_CTX_use_certificate(c->ctx, c->certificate);
  if (r != 1) {
    QZ_WARN(DEBUG_BASE, "SSL_CTX_use_certificate() failed: %d.", r);
    return fail(c, ERROR_UNKNOWN);
  }
  p = params->key;
  c->private_key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(params->key_length));
  if (!c->private_key) {
    QZ_WARN(DEBUG_BASE, "d2i_RSAPrivateKey() failed: invalid certificate?");
    return fail(c, ERROR_INVALID_ARGUMENT);
  }
  // Comes after the certificate, so OpenSSL can reject a key that does not belong to it.
  r = SSL_CTX_use_PrivateKey(c->ctx, c->private_key);
  if (r != 1) {
    QZ_WARN(DEBUG_BASE, "SSL_CTX_use_RSAPrivateKey() failed: %d", r);
    return fail(c, ERROR_UNKNOWN);
  }
  // On a server SSL_VERIFY_NONE means that no certificate is requested from the client.
  SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, accept_any);
  harden(c->ctx);
  SSL_CTX_set_dh_auto(c->ctx, 1);
  *out = c;
  return ERROR_SUCCESS;
}

// A null context and one whose ctx was never built both end in ERROR_UNKNOWN with *ssl set to
// null.
error_code qz_tls_new(qz_tls_context *context, SSL **ssl) {
  qz_tls_init();
  *ssl = context && context->ctx ? SSL_new(context->ctx) : nullptr;
  if (!*ssl) {
    QZ_WARN(DEBUG_BASE, "Failed to create SSL instance.");
    qz_tls_log_errors();
    return ERROR_UNKNOWN;
  }
  return ERROR_SUCCESS;
}

// For contexts from qz_tls_server_context only: the shared client contexts are static and must not
// reach small_free. SSL objects already made hold their own reference to the SSL_CTX.
void qz_tls_context_destroy(qz_tls_context *c) {
  if (!c) return;
  SSL_CTX_free(c->ctx);
  X509_free(c->certificate);
  EVP_PKEY_free(c->private_key);
  small_free(c);
}

void qz_tls_log_errors() {
  unsigned long e;
  char text[256];
  // ERR_get_error removes the oldest entry of the calling thread's queue and returns 0 once it is
  // empty.
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof(text));
    QZ_WARN(DEBUG_BASE, "OpenSSL: %.*s", static_cast<int>(strlen(text)), text);
  }
}
