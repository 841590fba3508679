#pragma once
// Shared TLS contexts over OpenSSL: the verifying client context on the
// system's trust store, a non-verifying client context for developers only,
// and server contexts made from a DER certificate and private key.
// Every context asks for TLS 1.2 at least and no compression.

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

struct qz_tls_context {
  const SSL_METHOD *method;
  SSL_CTX *ctx;
  X509 *certificate;     // server contexts only
  EVP_PKEY *private_key;  // server contexts only
};

struct qz_tls_server_params {
  const uint8_t *certificate;
  size_t certificate_length;
  const uint8_t *key;
  size_t key_length;
};

void qz_tls_init();
qz_tls_context *qz_tls_system();
// Null (and an error line) unless developer mode allowed it first.
qz_tls_context *qz_tls_noverify();
void qz_tls_noverify_allow(bool allow);
error_code qz_tls_server_context(qz_tls_context **context, const qz_tls_server_params *params);
error_code qz_tls_new(qz_tls_context *context, SSL **ssl);
void qz_tls_context_destroy(qz_tls_context *context);

// Logs and empties OpenSSL's error queue, one line per entry.
void qz_tls_log_errors();
