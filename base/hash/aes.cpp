#include "base/hash/aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/qzc/debug/debug.h"

namespace {

// Counter blocks encrypted per EVP call: one call per 4 KiB of data.
constexpr size_t BATCH_BLOCKS = 256;

const EVP_CIPHER *aes128_ecb() {
  static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  QZ_ASSERT(cipher, "cipher AES-128-ECB unavailable");
  return cipher;
}

const EVP_CIPHER *aes128_ctr() {
  static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  QZ_ASSERT(cipher, "cipher AES-128-CTR unavailable");
  return cipher;
}

// Keeps EVP's length argument, an int, in range.
constexpr size_t MAX_RUN_BLOCKS = size_t(1) << 26;

uint32_t counter_low(const uint8_t counter[AES_BLOCK_SIZE]) {
  return uint32_t(counter[12]) << 24 | uint32_t(counter[13]) << 16 | uint32_t(counter[14]) << 8 | counter[15];
}

void set_counter_low(uint8_t counter[AES_BLOCK_SIZE], uint32_t low) {
  counter[12] = static_cast<uint8_t>(low >> 24);
  counter[13] = static_cast<uint8_t>(low >> 16);
  counter[14] = static_cast<uint8_t>(low >> 8);
  counter[15] = static_cast<uint8_t>(low);
}

// Whole blocks of the 32-bit increment through EVP's counter mode, one run
// per wrap of the low word (EVP would carry into byte 11; we do not).
// Returns the bytes done.
size_t crypt_be32_runs(aes_encrypt_ctx *ctx, const uint8_t *in, uint8_t *out, size_t blocks,
                       uint8_t counter[AES_BLOCK_SIZE]) {
  size_t done = 0;
  while (blocks > 0) {
    uint32_t low = counter_low(counter);
    uint64_t to_wrap = (uint64_t(1) << 32) - low;
    size_t run = blocks < MAX_RUN_BLOCKS ? blocks : MAX_RUN_BLOCKS;
    if (run > to_wrap) run = static_cast<size_t>(to_wrap);
    int n = 0;
    bool ok = EVP_EncryptInit_ex2(ctx->evp_ctr, nullptr, nullptr, counter, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx->evp_ctr, out + done, &n, in + done, static_cast<int>(run * AES_BLOCK_SIZE)) == 1 &&
              static_cast<size_t>(n) == run * AES_BLOCK_SIZE;
    QZ_ASSERT(ok, "AES-128-CTR failed");
    set_counter_low(counter, static_cast<uint32_t>(low + run));
    done += run * AES_BLOCK_SIZE;
    blocks -= run;
  }
  return done;
}

bool encrypt_blocks(aes_encrypt_ctx *ctx, const uint8_t *in, uint8_t *out, size_t length) {
  int n = 0;
  return EVP_EncryptUpdate(ctx->evp, out, &n, in, static_cast<int>(length)) == 1 && static_cast<size_t>(n) == length;
}

// Whole blocks of any other increment: counter blocks made in batches,
// encrypted by ECB and xored in. Returns the bytes done.
size_t crypt_counter_blocks(aes_encrypt_ctx *ctx, const uint8_t *in, uint8_t *out, size_t blocks,
                            uint8_t counter[AES_BLOCK_SIZE], aes_ctr_increment_fn increment) {
  alignas(16) uint8_t stream[BATCH_BLOCKS * AES_BLOCK_SIZE];
  size_t done = 0;
  while (blocks > 0) {
    size_t count = blocks < BATCH_BLOCKS ? blocks : BATCH_BLOCKS;
    for (size_t k = 0; k < count; k++) {
      memcpy(stream + k * AES_BLOCK_SIZE, counter, AES_BLOCK_SIZE);
      increment(counter);
    }
    QZ_ASSERT(encrypt_blocks(ctx, stream, stream, count * AES_BLOCK_SIZE), "AES-128-ECB failed");
    size_t n = count * AES_BLOCK_SIZE;
    for (size_t k = 0; k < n; k += 8) {
      uint64_t a, b;
      memcpy(&a, in + done + k, 8);
      memcpy(&b, stream + k, 8);
      a ^= b;
      memcpy(out + done + k, &a, 8);
    }
    done += n;
    blocks -= count;
  }
  OPENSSL_cleanse(stream, sizeof stream);
  return done;
}

}  // namespace

void aes_ctr_increment_be32(uint8_t counter[AES_BLOCK_SIZE]) {
  for (int i = 15; i >= 12; i--)
    if (++counter[i] != 0) break;
}

bool aes_encrypt_key128(const uint8_t key[AES_KEY128_SIZE], aes_encrypt_ctx *ctx) {
  if (!ctx->evp) ctx->evp = EVP_CIPHER_CTX_new();
  if (!ctx->evp_ctr) ctx->evp_ctr = EVP_CIPHER_CTX_new();
  if (!ctx->evp || !ctx->evp_ctr) return false;
  OPENSSL_cleanse(ctx->block, sizeof ctx->block);
  ctx->offset = 0;
  if (ctx->keyed)
    return EVP_EncryptInit_ex2(ctx->evp, nullptr, key, nullptr, nullptr) == 1 &&
           EVP_EncryptInit_ex2(ctx->evp_ctr, nullptr, key, nullptr, nullptr) == 1;
  if (EVP_EncryptInit_ex2(ctx->evp, aes128_ecb(), key, nullptr, nullptr) != 1 ||
      EVP_EncryptInit_ex2(ctx->evp_ctr, aes128_ctr(), key, nullptr, nullptr) != 1)
    return false;
  EVP_CIPHER_CTX_set_padding(ctx->evp, 0);
  ctx->keyed = true;
  return true;
}

void aes_encrypt_key_release(aes_encrypt_ctx *ctx) {
  EVP_CIPHER_CTX_free(ctx->evp);  // frees the schedule cleansed
  EVP_CIPHER_CTX_free(ctx->evp_ctr);
  OPENSSL_cleanse(ctx, sizeof *ctx);
  ctx->evp = nullptr;
  ctx->evp_ctr = nullptr;
}

int aes_ctr_crypt(const uint8_t *in, uint8_t *out, size_t length, uint8_t counter[AES_BLOCK_SIZE],
                  aes_ctr_increment_fn increment, aes_encrypt_ctx *ctx) {
  size_t i = 0;
  while (ctx->offset != 0 && i < length) {
    out[i] = in[i] ^ ctx->block[ctx->offset];
    i++;
    if (++ctx->offset == AES_BLOCK_SIZE) {
      ctx->offset = 0;
      increment(counter);
    }
  }
  size_t blocks = (length - i) / AES_BLOCK_SIZE;
  if (increment == aes_ctr_increment_be32)
    i += crypt_be32_runs(ctx, in + i, out + i, blocks, counter);
  else
    i += crypt_counter_blocks(ctx, in + i, out + i, blocks, counter, increment);
  if (i < length) {
    QZ_ASSERT(encrypt_blocks(ctx, counter, ctx->block, AES_BLOCK_SIZE), "AES-128-ECB failed");
    for (ctx->offset = 0; i < length; i++, ctx->offset++) out[i] = in[i] ^ ctx->block[ctx->offset];
  }
  return 0;
}
