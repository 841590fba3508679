// Kept AES key schedules.
#include "base/rtp/rtp_aes.h"

#include <openssl/crypto.h>

#include <cstring>

// Wraps an OpenSSL cipher context so that the costly key expansion runs only when cipher,
// direction or key changes; otherwise just the IV is replaced. Starting must succeed before data
// is run, and freeing wipes the key and returns the record to its initial state, ready to be
// started again. Each thread also owns a fixed set of such records, released when the thread ends.
bool rtp_aes_keyed_start(rtp_aes_keyed *k, const EVP_CIPHER *cipher, int encrypt, const uint8_t *key,
                         const uint8_t *iv) {
  if (!k->ctx) {
    k->ctx = EVP_CIPHER_CTX_new();
    if (!k->ctx) return false;
  }
  if (!k->keyed || k->cipher != cipher || k->encrypt != encrypt || CRYPTO_memcmp(k->key, key, 16) != 0) {
    // Cleared first, so that a failed setup cannot leave the record claiming its old key; the next
    // start then expands again.
    k->keyed = false;
    if (EVP_CipherInit_ex(k->ctx, cipher, nullptr, key, iv, encrypt) != 1) return false;
    // Without padding, whole CBC blocks give as many bytes as they take, which the length check in
    // the run function relies on.
    EVP_CIPHER_CTX_set_padding(k->ctx, 0);
    std::memcpy(k->key, key, 16);
    k->cipher = cipher;
    k->encrypt = encrypt;
    k->keyed = true;
    return true;
  }
  // Same key: only the IV changes, the schedule stays.
  return EVP_CipherInit_ex(k->ctx, nullptr, nullptr, nullptr, iv, encrypt) == 1;
}

bool rtp_aes_keyed_run(rtp_aes_keyed *k, const uint8_t *in, uint8_t *out, size_t length) {
  if (length == 0) return true;
  int produced = 0;
  return EVP_CipherUpdate(k->ctx, out, &produced, in, static_cast<int>(length)) == 1 &&
         static_cast<size_t>(produced) == length;
}

void rtp_aes_keyed_free(rtp_aes_keyed *k) {
  EVP_CIPHER_CTX_free(k->ctx);
  OPENSSL_cleanse(k->key, sizeof k->key);
  *k = rtp_aes_keyed{};
}

namespace {
struct thread_slots {
  rtp_aes_keyed slots[RTP_AES_SLOTS];
  ~thread_slots() {
    for (auto &s : slots) rtp_aes_keyed_free(&s);
  }
};
thread_local thread_slots aes_thread_slots;
}  // namespace

// The pointer is good only while the calling thread lives, and another thread gets other records.
rtp_aes_keyed *rtp_aes_thread_slot(rtp_aes_slot slot) { return &aes_thread_slots.slots[slot]; }
