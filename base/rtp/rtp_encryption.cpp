// Media encryption: contexts, dispatch, and mode 0 (AES-128-CBC with an IV
// from the RTP header and RTP padding to whole blocks).
#include "base/rtp/rtp_encryption.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/rtp/rtp_aes.h"
#include "base/rtp/rtp_aes_cm.h"

namespace {

constexpr size_t BLOCK = 16;

// Sequence number and timestamp as on the wire, twice, then the first four
// of them again: peers derive the same IV, so it repeats with them.
void cbc_iv(const uint8_t *packet, uint8_t *iv) {
  std::memcpy(iv, packet + 2, 6);
  std::memcpy(iv + 6, packet + 2, 6);
  std::memcpy(iv + 12, packet + 2, 4);
}

// One packet's work: the header read, the payload length, where the result
// goes and the IV.
struct cbc_job {
  size_t header_length;
  size_t n;  // payload bytes after padding (encrypting) or as received
  size_t pad;
  uint8_t *target;
  uint8_t iv[BLOCK];
};

error_code cbc_begin(rtp_packet_t *in, rtp_packet_t *out, bool encrypt, cbc_job *job) {
  if (!in || !in->data || in->length < 0) return ERROR_INVALID_ARGUMENT;
  rtp_header_t header;
  job->header_length = static_cast<size_t>(in->length);
  error_code r = rtp_header_read(&header, in->data, &job->header_length);
  if (r != ERROR_SUCCESS) return r;
  size_t n = static_cast<size_t>(in->length) - job->header_length;
  job->pad = encrypt && n % BLOCK ? BLOCK - n % BLOCK : 0;
  if (!encrypt && n % BLOCK) {
    QZ_WARN(DEBUG_BASE, "Passed packet which is not a multiple of the block size (%d).", static_cast<int>(n));
    return ERROR_INVALID_ARGUMENT;
  }
  job->n = n + job->pad;
  cbc_iv(in->data, job->iv);
  if (out) {
    if (out->length < 0 || static_cast<size_t>(out->length) < job->header_length + job->n) {
      if (encrypt)
        QZ_WARN(DEBUG_BASE, "Passed insufficiently large ciphertext packet for encrypt (%d < %zd).", out->length,
                job->header_length + job->n);
      else
        QZ_WARN(DEBUG_BASE, "Passed insufficiently large plaintext packet for encrypt (%d < %zd).", out->length,
                job->header_length + job->n);
      return ERROR_INVALID_ARGUMENT;
    }
    job->target = out->data;
    std::memmove(job->target, in->data, job->header_length);
  } else {
    if (job->n > RTP_CRYPT_INPLACE_MAX) {
      if (encrypt)
        QZ_WARN(DEBUG_BASE, "Passed too-large packet for in-place encrypt (%d).", static_cast<int>(job->n));
      else
        QZ_WARN(DEBUG_BASE, "Passed too-large packet for in-place decrypt (%d).", static_cast<int>(job->n));
      return ERROR_INVALID_ARGUMENT;
    }
    job->target = in->data;
  }
  return ERROR_SUCCESS;
}

error_code cbc_encrypt(const uint8_t *key, rtp_packet_t *in, rtp_packet_t *out) {
  cbc_job job;
  error_code r = cbc_begin(in, out, true, &job);
  if (r != ERROR_SUCCESS) return r;
  rtp_aes_keyed *k = rtp_aes_thread_slot(RTP_AES_CBC_ENCRYPT);
  if (!rtp_aes_keyed_start(k, EVP_aes_128_cbc(), 1, key, job.iv)) return ERROR_UNKNOWN;
  // Whole blocks straight from the input; the last partial block is padded
  // in a block of our own, so nothing is written behind the input packet
  // unless the caller asked for in-place work.
  size_t whole = job.pad ? job.n - BLOCK : job.n;
  const uint8_t *payload = in->data + job.header_length;
  uint8_t *target = job.target + job.header_length;
  if (!rtp_aes_keyed_run(k, payload, target, whole)) return ERROR_UNKNOWN;
  if (job.pad) {
    uint8_t last[BLOCK] = {};
    std::memcpy(last, payload + whole, BLOCK - job.pad);
    last[BLOCK - 1] = static_cast<uint8_t>(job.pad);
    if (!rtp_aes_keyed_run(k, last, target + whole, BLOCK)) return ERROR_UNKNOWN;
    job.target[0] |= 0x20;
  }
  (out ? out : in)->length = static_cast<int32_t>(job.header_length + job.n);
  return ERROR_SUCCESS;
}

error_code cbc_decrypt(const uint8_t *key, rtp_packet_t *in, rtp_packet_t *out) {
  cbc_job job;
  error_code r = cbc_begin(in, out, false, &job);
  if (r != ERROR_SUCCESS) return r;
  rtp_aes_keyed *k = rtp_aes_thread_slot(RTP_AES_CBC_DECRYPT);
  if (!rtp_aes_keyed_start(k, EVP_aes_128_cbc(), 0, key, job.iv) ||
      !rtp_aes_keyed_run(k, in->data + job.header_length, job.target + job.header_length, job.n))
    return ERROR_UNKNOWN;
  rtp_packet_t *result = out ? out : in;
  size_t count = 0;
  if (job.target[0] & 0x20) {
    job.target[0] &= static_cast<uint8_t>(~0x20);
    // No payload means no count byte: the header's own last byte is not one.
    if (job.n == 0) return ERROR_UNKNOWN;
    count = job.target[job.header_length + job.n - 1];
    if (count > job.n) return ERROR_UNKNOWN;
  }
  result->length = static_cast<int32_t>(job.header_length + job.n - count);
  return ERROR_SUCCESS;
}

}  // namespace

error_code rtp_crypt_init(rtp_crypt_t *crypt, int32_t mode, const uint8_t *key, size_t key_length) {
  crypt->mode = mode;
  switch (mode) {
    case RTP_CRYPT_MODE_AES_CBC:
      if (key_length != RTP_CRYPT_KEY_SIZE || !key) return ERROR_INVALID_ARGUMENT;
      std::memcpy(crypt->key, key, RTP_CRYPT_KEY_SIZE);
      return ERROR_SUCCESS;
    case RTP_CRYPT_MODE_AES_CM:
      return rtp_aes_cm_init(&crypt->aes_cm, key, key_length);
    default:
      return ERROR_INVALID_ARGUMENT;
  }
}

void rtp_crypt_deinit(rtp_crypt_t *crypt) {
  if (crypt->mode == RTP_CRYPT_MODE_AES_CM) rtp_aes_cm_deinit(&crypt->aes_cm);
}

error_code rtp_packet_encrypt(rtp_crypt_t *crypt, rtp_packet_t *in, rtp_packet_t *out) {
  switch (crypt->mode) {
    case RTP_CRYPT_MODE_AES_CBC:
      return cbc_encrypt(crypt->key, in, out);
    case RTP_CRYPT_MODE_AES_CM:
      return rtp_aes_cm_crypt(&crypt->aes_cm, in, out, true);
    default:
      return ERROR_INVALID_ARGUMENT;
  }
}

error_code rtp_packet_decrypt(rtp_crypt_t *crypt, rtp_packet_t *in, rtp_packet_t *out) {
  switch (crypt->mode) {
    case RTP_CRYPT_MODE_AES_CBC:
      return cbc_decrypt(crypt->key, in, out);
    case RTP_CRYPT_MODE_AES_CM:
      return rtp_aes_cm_crypt(&crypt->aes_cm, in, out, false);
    default:
      return ERROR_INVALID_ARGUMENT;
  }
}

error_code rtp_packet_encrypt_DEPRECATED(rtp_packet_t *in, rtp_packet_t *out, const uint8_t *key) {
  return cbc_encrypt(key, in, out);
}

error_code rtp_packet_decrypt_DEPRECATED(rtp_packet_t *in, rtp_packet_t *out, const uint8_t *key) {
  return cbc_decrypt(key, in, out);
}

error_code qz_aes_ctr_crypt(const uint8_t *in, uint8_t *out, size_t length, const uint8_t *counter_block,
                            const uint8_t *key) {
  return rtp_aes_ctr_run(rtp_aes_thread_slot(RTP_AES_CTR), key, counter_block, in, out, length);
}
