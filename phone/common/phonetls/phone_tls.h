#pragma once
// The phone's TLS client context, shared by every connection to the service,
// and the core's random source for back-off jitter and server choice.

#include <openssl/x509.h>

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzloop/qz_tls.h"

// Builds the context: the installation's client certificate and key (the
// files named by "client_cert_file"/"client_key_file" when given), trusting
// only the CA in "service_ca_file". False ends the start-up.
bool phone_tls_create();
// The context; built on first use when start-up has not; null when it could
// not be made.
qz_tls_context *phone_tls_context();
// The file named by "service_ca_file"; null when none was given.
const char *phone_tls_service_ca_file();
// Logs why a certificate failed and records it on the stream's error stack.
int ssl_verify_log_errors_cb(int preverified, X509_STORE_CTX *store);
uint32_t prand_u32();
// Uniform in [low, high], both included.
uint32_t prand_int(uint32_t low, uint32_t high);
