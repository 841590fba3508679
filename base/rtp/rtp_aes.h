#pragma once
// AES-128 through OpenSSL EVP for the media encryption: a cipher context
// whose key schedule is kept while the key stays the same.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

struct rtp_aes_keyed {
  EVP_CIPHER_CTX *ctx = nullptr;
  const EVP_CIPHER *cipher = nullptr;
  int encrypt = 1;
  bool keyed = false;
  uint8_t key[16] = {};
};

// Sets key (re-expanding it only when it changed) and IV; false when
// OpenSSL fails.
bool rtp_aes_keyed_start(rtp_aes_keyed *k, const EVP_CIPHER *cipher, int encrypt, const uint8_t *key,
                         const uint8_t *iv);
// Runs whole blocks (CBC) or any length (CTR); false when OpenSSL fails.
bool rtp_aes_keyed_run(rtp_aes_keyed *k, const uint8_t *in, uint8_t *out, size_t length);
void rtp_aes_keyed_free(rtp_aes_keyed *k);

// Per-thread contexts of the mode-0 encryption and of the bare counter-mode
// keystream: callers keep mode-0 records on the stack and never release
// them, so the schedules live with the thread instead.
enum rtp_aes_slot { RTP_AES_CBC_ENCRYPT, RTP_AES_CBC_DECRYPT, RTP_AES_CTR, RTP_AES_SLOTS };
rtp_aes_keyed *rtp_aes_thread_slot(rtp_aes_slot slot);
