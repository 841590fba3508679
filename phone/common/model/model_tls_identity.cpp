// The installation's own TLS client identity: an RSA key and a self-signed
// certificate made on first start and kept in the data folder (0600), never
// a key built into the program.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/path.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/model/model_internal.h"
#include "phone/common/ploop/core_exit.h"

namespace {

// False when there is no base folder or the full name cannot be built in the given buffer.
bool file_name(const char *leaf, char *out, size_t size) {
  path p;
  return path_init_base_dir(&p) && path_append_c(&p, leaf) == ERROR_SUCCESS && path_cstr(&p, out, size);
}

// The file's bytes with a terminator; false when missing, empty or too big.
bool read_pem(const char *name, char *out, uint32_t *length) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Narrows the mode of a file that was left with wider access before its contents are used.
  fchmod(fd, 0600);
  ssize_t n = read(fd, out, MODEL_PEM_SIZE);
  close(fd);
  // The read may fill the whole buffer; a count that large leaves no room for the terminator and
  // means the file is too big.
  if (n <= 0 || n >= static_cast<ssize_t>(MODEL_PEM_SIZE)) return false;
  out[n] = 0;
  *length = static_cast<uint32_t>(n);
  return true;
}

bool write_pem(const char *name, const char *data, size_t length) {
  char temp[4200];
  // The temporary file sits beside its target, because rename replaces a file in one step only
  // within one file system.
  std::snprintf(temp, sizeof temp, "%s.XXXXXX", name);
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) return false;
  // A short write counts as failure, and the data is synced before the rename so that the final
  // name never points at unwritten content.
  bool ok = fchmod(fd, 0600) == 0 && write(fd, data, length) == static_cast<ssize_t>(length) && fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even after a failure.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp, name) == 0;
  if (!ok) unlink(temp);
  return ok;
}

bool bio_to_field(BIO *bio, char *out, uint32_t *length) {
  char *data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || n >= static_cast<long>(MODEL_PEM_SIZE)) return false;
  // The data still belongs to the BIO, so it is copied out before the caller frees it.
  std::memcpy(out, data, static_cast<size_t>(n));
  out[n] = 0;
  *length = static_cast<uint32_t>(n);
  return true;
}

// Finding the primes can take seconds on a loaded machine: a stop asked for
// meanwhile gives the key up, and start-up ends at its next step.
int keep_making(EVP_PKEY_CTX *) { return core_stop_signal() == 0; }

// The caller owns the key; null means a failure or a stop during the search.
EVP_PKEY *make_key() {
  EVP_PKEY *key = nullptr;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) > 0) {
    EVP_PKEY_CTX_set_cb(ctx, keep_making);
    if (EVP_PKEY_keygen(ctx, &key) <= 0) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

bool make_identity(model_phone_t *phone) {
  EVP_PKEY *key = make_key();
  X509 *cert = X509_new();
  BIO *key_bio = BIO_new(BIO_s_mem()), *cert_bio = BIO_new(BIO_s_mem());
  bool ok = key && cert && key_bio && cert_bio;
  if (ok) {
    uint8_t serial[8];
    for (auto &b : serial) b = static_cast<uint8_t>(std::rand());
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Ten years of 365 days, in seconds.
    X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
    X509_NAME *name = X509_get_subject_name(cert);
    char cn[64];
    std::snprintf(cn, sizeof cn, "%s %s", phone->model_text, phone->serial_number);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn), -1,
                                          -1, 0);
    // Issuer and subject are the same name, which makes it self-signed. Signing comes last because
    // the signature covers the fields set before it.
    ok = ok && X509_set_issuer_name(cert, name) && X509_set_pubkey(cert, key) && X509_sign(cert, key, EVP_sha256());
    // No cipher or passphrase is given, so the key can be loaded again without asking for one.
    ok = ok && PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr) &&
         PEM_write_bio_X509(cert_bio, cert);
    ok = ok && bio_to_field(key_bio, phone->client_key, &phone->client_key_length) &&
         bio_to_field(cert_bio, phone->client_certificate, &phone->client_certificate_length);
  }
  // These free functions accept null, so this one exit serves whichever allocation failed.
  BIO_free(key_bio);
  BIO_free(cert_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

// Loads the saved pair, or makes and stores a new one. False means the phone has no usable
// identity.
bool model_load_client_identity(model_phone_t *phone) {
  char key_name[4096], cert_name[4096];
  if (!file_name("client_key.pem", key_name, sizeof key_name) ||
      !file_name("client_cert.pem", cert_name, sizeof cert_name)) {
    QZ_ERROR(DEBUG_PHONE, "No data folder for the client identity");
    return false;
  }
  // Both files must be readable. If either is missing, empty or too big, both are made anew, since
  // an old half would not match a new one.
  if (read_pem(key_name, phone->client_key, &phone->client_key_length) &&
      read_pem(cert_name, phone->client_certificate, &phone->client_certificate_length))
    return true;
  QZ_INFO(DEBUG_PHONE, "Making this installation's client key and certificate");
  path folder;
  // The folder has to exist before write_pem creates its temporary file there.
  if (path_init_base_dir(&folder)) path_makedirs(&folder);
  if (!make_identity(phone) || !write_pem(key_name, phone->client_key, phone->client_key_length) ||
      !write_pem(cert_name, phone->client_certificate, phone->client_certificate_length)) {
    // A requested stop also ends key making with a failure, so it is told apart here and not
    // logged as an error.
    if (core_stop_signal() != 0)
      QZ_INFO(DEBUG_PHONE, "Stopped while making the client identity");
    else
      QZ_ERROR(DEBUG_PHONE, "Failed to make the client identity");
    // Clears the key so that a failed start does not leave one in the record that was never fully
    // stored.
    std::memset(phone->client_key, 0, sizeof phone->client_key);
    phone->client_key_length = 0;
    return false;
  }
  return true;
}
