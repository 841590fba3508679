// Stand-in until the phone's own TLS context is built: the client context
// from a configured certificate and key, trusting only the CA in the file
// named by "service_ca_file" (no built-in authority is trusted), and the
// core's locked random source.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_rand.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzloop/qzloop_tls.h"
#include "phone/common/phonetls/phone_tls.h"

namespace {

const char *opt_service_ca_file;
const char *opt_client_cert_file;
const char *opt_client_key_file;

qz_tls_context context;
bool context_made;

os_lock rand_lock;  // all zero: a valid unlocked lock
bool rand_seeded;
slow_rand32_state rand_state;

QZ_INITDATA(phone_tls_register_options) {
  cmdline_option_register("service_ca_file", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_service_ca_file,
                          "PEM file of the service's certificate authority", nullptr);
  cmdline_option_register("client_cert_file", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT,
                          &opt_client_cert_file, "PEM file of the phone's client certificate", nullptr);
  cmdline_option_register("client_key_file", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_client_key_file,
                          "PEM file of the phone's client private key", nullptr);
}

bool load_ca(SSL_CTX *ctx) {
  if (!opt_service_ca_file) {
    QZ_WARN(DEBUG_PHONE, "No service CA configured: every service connection will fail verification");
    return true;
  }
  X509_STORE *store = SSL_CTX_get_cert_store(ctx);
  if (!store) {
    QZ_ERROR(DEBUG_PHONE, "Failed to get SSL certificate store");
    return false;
  }
  if (X509_STORE_load_file(store, opt_service_ca_file) != 1) {
    QZ_ERROR(DEBUG_PHONE, "Failed to add SSL CA certificate to certificate store");
    return false;
  }
  return true;
}

bool load_identity(SSL_CTX *ctx) {
  if (!opt_client_cert_file && !opt_client_key_file) return true;
  if (!opt_client_cert_file || SSL_CTX_use_certificate_chain_file(ctx, opt_client_cert_file) != 1) {
    QZ_ERROR(DEBUG_PHONE, "Failed to load SSL certificate");
    return false;
  }
  if (!opt_client_key_file || SSL_CTX_use_PrivateKey_file(ctx, opt_client_key_file, SSL_FILETYPE_PEM) != 1) {
    QZ_ERROR(DEBUG_PHONE, "Failed to load SSL private key");
    return false;
  }
  return true;
}

bool make_context() {
  qz_tls_init();
  context.method = TLS_client_method();
  context.ctx = SSL_CTX_new(context.method);
  if (!context.ctx) {
    QZ_ERROR(DEBUG_PHONE, "Failed to create SSL context");
    return false;
  }
  SSL_CTX_set_min_proto_version(context.ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(context.ctx, SSL_OP_NO_COMPRESSION);
  if (!load_identity(context.ctx) || !load_ca(context.ctx)) {
    qz_tls_log_errors();
    SSL_CTX_free(context.ctx);
    context.ctx = nullptr;
    return false;
  }
  SSL_CTX_set_verify(context.ctx, SSL_VERIFY_PEER, ssl_verify_log_errors_cb);
  // The server's certificate must be signed directly by the CA.
  SSL_CTX_set_verify_depth(context.ctx, 1);
  return true;
}

}  // namespace

int ssl_verify_log_errors_cb(int preverified, X509_STORE_CTX *store) {
  if (preverified) return 1;
  SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  int error = X509_STORE_CTX_get_error(store);
  QZ_WARN(DEBUG_PHONE, "TLS certificate error: %s", X509_verify_cert_error_string(error));
  if (ssl) qzloop_luff_tls_log_cert_error(ssl, store);
  return 0;
}

qz_tls_context *phone_tls_context() {
  if (!context_made && make_context()) context_made = true;
  return context_made ? &context : nullptr;
}

uint32_t prand_u32() {
  os_lock_obtain(&rand_lock);
  if (!rand_seeded) {
    slow_rand32_init(&rand_state, system_rand32());
    rand_seeded = true;
  }
  uint32_t r = slow_rand32_next(&rand_state);
  os_lock_release(&rand_lock);
  return r;
}

uint32_t prand_int(uint32_t low, uint32_t high) {
  uint32_t n = high - low + 1;
  if (n == 0) return prand_u32();
  const uint32_t top = 0xFFFFFFFEu;
  uint32_t limit = top - (top % n);
  uint32_t r = prand_u32();
  while (r < top && r >= limit) r = prand_u32();
  return low + (r % n);
}
