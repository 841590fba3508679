#pragma once
// A TLS client or server session as a luff over another stream luff (the
// inner luff), through a BIO of our own. Resumable client sessions live in
// an in-memory cache under the inner luff's destination id and the server
// name.

#include <openssl/ssl.h>

#include "base/qzloop/cache.h"
#include "base/qzloop/qz_tls.h"
#include "base/qzloop/qzloop_luff.h"
#include "base/qzloop/qzloop_timer.h"

enum : int {
  QZLOOP_TLS_CLIENT_HANDSHAKE = 0,
  QZLOOP_TLS_SERVER_HANDSHAKE = 1,
  QZLOOP_TLS_ESTABLISHED = 2,
  QZLOOP_TLS_CLOSING = 3,
  QZLOOP_TLS_FAILED = 4,
};

// A peer that never answers our close notify is dropped after this long.
constexpr int QZLOOP_TLS_CLOSE_TIMEOUT_SECS = 120;

struct qzloop_tls_luff {
  qzloop_luff header;
  qzloop_luff *inner;
  bool owns_inner;
  cache *session_cache;
  char session_key[256];
  qzloop_error_stack errors;
  qzloop_timer close_timer;
  qz_tls_context *context;
  int tls_state;
  SSL *ssl;
  BIO *bio;
};

struct qzloop_luff_tls_client_params {
  qzloop_luff *inner;
  qz_tls_context *context;  // null: the system context
  bool owns_inner;
  const char *sni;  // null: none
  cache *session_cache;  // null: none
};

error_code qzloop_luff_tls_create_client2(qzloop *loop, const qzloop_luff_tls_client_params *params,
                                          qzloop_luff **luff);
error_code qzloop_luff_tls_create_client(qzloop *loop, qzloop_luff **luff, qzloop_luff *inner,
                                         qz_tls_context *context, bool owns_inner, const char *sni);
// A server needs a context: there is no built-in certificate.
error_code qzloop_luff_tls_create_server(qzloop *loop, qzloop_luff **luff, qzloop_luff *inner,
                                         qz_tls_context *context, bool owns_inner);

// For verify callbacks of client contexts: records the failing certificate's
// subject on the stream's error stack.
void qzloop_luff_tls_log_cert_error(SSL *ssl, X509_STORE_CTX *store);

// Sends the context's new client sessions (TLS 1.3 tickets included) to the
// session caches of their streams.
void qz_tls_context_enable_client_sessions(SSL_CTX *ctx);
