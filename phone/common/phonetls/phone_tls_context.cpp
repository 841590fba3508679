// The phone's client context: no built-in authority is trusted, only the CA
// in the file named by "service_ca_file".
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <openssl/x509.h>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/qz_rand.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzloop/qzloop_tls.h"
#include "phone/common/model/model.h"
#include "phone/common/phonetls/phone_tls.h"

namespace {

// Each path is null until its option is given on the command line, and the loaders below test for
// that.
const char *opt_service_ca_file;
const char *opt_client_cert_file;
const char *opt_client_key_file;

qz_tls_context context;
bool context_made;

os_lock rand_lock;  // all zero: a valid unlocked lock
bool rand_seeded;
slow_rand32_state rand_state;

// Each option is registered with the address of its variable above. The command line must be
// parsed before the first call that builds the context, because make_context reads these values at
// that moment and later changes have no effect on a finished context.
QZ_INITDATA(phone_tls_register_options) {
  cmdline_option_register("service_ca_file", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_service_ca_file,
                          "Certificate authority (PEM file) that the service's certificates must come from", nullptr);
  cmdline_option_register("client_cert_file", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT,
                          &opt_client_cert_file, "This client's certificate (PEM file) for the service (default: made "
                                                 "at first start)", nullptr);
  cmdline_option_register("client_key_file", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_client_key_file,
                          "The private key (PEM file) of that certificate", nullptr);
}

// Going on without a CA is deliberate: the context is still built, but its store holds no anchor,
// so with SSL_VERIFY_PEER set each handshake fails instead of start-up. A file that was named but
// cannot be opened or parsed is an error.
bool load_ca(SSL_CTX *ctx) {
  if (!opt_service_ca_file) {
    QZ_WARN(DEBUG_PHONE, "No service CA configured: every service connection will fail verification");
    return true;
  }
  X509 *ca = nullptr;
  if (FILE *f = fopen(opt_service_ca_file, "re")) {
    // Reads the first certificate in the file; further ones in a bundle are ignored.
    ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
  }
  if (!ca) {
    QZ_ERROR(DEBUG_PHONE, "Failed to load SSL CA certificate");
    return false;
  }
  // The store belongs to the context and must not be freed here.
  X509_STORE *store = SSL_CTX_get_cert_store(ctx);
  bool ok = store != nullptr;
  if (!ok) QZ_ERROR(DEBUG_PHONE, "Failed to get SSL certificate store");
  else if (!(ok = X509_STORE_add_cert(store, ca) == 1))
    QZ_ERROR(DEBUG_PHONE, "Failed to add SSL CA certificate to certificate store");
  // The store took its own reference when the certificate was added, so ours is dropped whether or
  // not that worked.
  X509_free(ca);
  return ok;
}

// A whole file into a memory BIO; null when it cannot be read.
BIO *file_bio(const char *name) {
  BIO *file = BIO_new_file(name, "r");
  if (!file) return nullptr;
  BIO *memory = BIO_new(BIO_s_mem());
  char buffer[4096];
  int n;
  while (memory && (n = BIO_read(file, buffer, sizeof buffer)) > 0) BIO_write(memory, buffer, n);
  BIO_free(file);
  return memory;
}

// The certificate and key the options name, else the installation's own
// from the phone record.
void identity_bios(BIO **cert, BIO **key) {
  // Each half is chosen on its own: with only "client_cert_file" given, the key still comes from
  // the phone record. The BIOs over the record read its memory in place, so the record must stay
  // unchanged until they are freed.
  const model_phone_t *phone = model_get_phone();
  *cert = opt_client_cert_file ? file_bio(opt_client_cert_file)
                               : BIO_new_mem_buf(phone->client_certificate,
                                                 static_cast<int>(phone->client_certificate_length));
  *key = opt_client_key_file ? file_bio(opt_client_key_file)
                             : BIO_new_mem_buf(phone->client_key, static_cast<int>(phone->client_key_length));
}

bool load_identity(SSL_CTX *ctx) {
  // A process without the phone model (the crash-report uploader) has no
  // identity to show; servers that want one refuse it on their own.
  const model_phone_t *phone = model_get_phone();
  // An empty record counts as "no identity" only when neither option is given; naming either file
  // makes a loading failure an error.
  if (!opt_client_cert_file && !opt_client_key_file && phone->client_certificate_length == 0) {
    QZ_INFO(DEBUG_PHONE, "No client certificate: TLS goes without one");
    return true;
  }
  BIO *cert_bio, *key_bio;
  identity_bios(&cert_bio, &key_bio);
  X509 *cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY *key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  // Parsing made independent objects, so the BIOs can go now. These free functions accept null,
  // which covers a file that could not be opened.
  BIO_free(cert_bio);
  BIO_free(key_bio);
  bool ok = false;
  // The certificate goes in before the key so that OpenSSL can reject a private key that does not
  // belong to it.
  if (!cert) QZ_ERROR(DEBUG_PHONE, "Failed to load SSL certificate");
  else if (SSL_CTX_use_certificate(ctx, cert) != 1) QZ_ERROR(DEBUG_PHONE, "Failed to make use of SSL certificate");
  else if (!key) QZ_ERROR(DEBUG_PHONE, "Failed to load SSL private key");
  else if (SSL_CTX_use_PrivateKey(ctx, key) != 1) QZ_ERROR(DEBUG_PHONE, "Failed to make use of SSL private key");
  else ok = true;
  // The context holds its own references after success; these calls release only the local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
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
  // On failure the queued OpenSSL errors are logged, then the half-built context is freed and its
  // pointer cleared, so a later attempt starts afresh.
  if (!load_identity(context.ctx) || !load_ca(context.ctx)) {
    qz_tls_log_errors();
    SSL_CTX_free(context.ctx);
    context.ctx = nullptr;
    return false;
  }
  SSL_CTX_set_verify(context.ctx, SSL_VERIFY_PEER, ssl_verify_log_errors_cb);
  // The server's certificate must be signed directly by the CA: no
  // intermediate between it and the trust anchor.
  SSL_CTX_set_verify_depth(context.ctx, 0);
  return true;
}

}  // namespace

// OpenSSL calls this for each certificate check. Returning 1 lets verification go on, while 0 ends
// it and fails the handshake; a failed check is never overridden here.
int ssl_verify_log_errors_cb(int preverified, X509_STORE_CTX *store) {
  if (preverified) return 1;
  // The connection is attached to the store context only when the check belongs to a handshake,
  // hence the null test before recording the error on it.
  SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  int error = X509_STORE_CTX_get_error(store);
  QZ_WARN(DEBUG_PHONE, "TLS certificate error: %s", X509_verify_cert_error_string(error));
  if (ssl) qzloop_luff_tls_log_cert_error(ssl, store);
  return 0;
}

const char *phone_tls_service_ca_file() { return opt_service_ca_file; }

// Success is remembered and later calls return at once. Failure is not, so the next call tries the
// whole build again.
bool phone_tls_create() {
  if (!context_made && make_context()) context_made = true;
  return context_made;
}

// The result points to this module's static object, which callers share and must not free.
qz_tls_context *phone_tls_context() {
  return phone_tls_create() ? &context : nullptr;
}

// The generator is seeded from the system on first use. Seeding and stepping happen under one
// lock, so two threads cannot both seed it or advance the same state.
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
  // The full range 0 to 0xFFFFFFFF makes the count wrap to 0. Any 32-bit value then fits, and the
  // early return avoids a remainder by zero below.
  if (n == 0) return prand_u32();
  const uint32_t top = 0xFFFFFFFEu;
  uint32_t limit = top - (top % n);
  uint32_t r = prand_u32();
  while (r < top && r >= limit) r = prand_u32();
  // For low 5 and high 7 the count is 3, so a draw of 10 leaves remainder 1 and gives 6.
  return low + (r % n);
}
