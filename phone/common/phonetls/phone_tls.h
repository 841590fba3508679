#pragma once
// The phone's TLS client context.

#include "base/qzc/debug/error.h"

bool phone_tls_create();

#include <openssl/x509.h>

#include <cstdint>

#include "base/qzloop/qz_tls.h"

// The core's TLS client context; null when it could not be made.
qz_tls_context *phone_tls_context();
// Logs why a certificate failed and records it on the stream's error stack.
int ssl_verify_log_errors_cb(int preverified, X509_STORE_CTX *store);
uint32_t prand_u32();
// Uniform in [low, high], both included.
uint32_t prand_int(uint32_t low, uint32_t high);
