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

bool encrypt_blocks(aes_encrypt_ctx *ctx, const uint8_t *in, uint8_t *out, size_t length) {
  int n = 0;
  return EVP_EncryptUpdate(ctx->evp, out, &n, in, static_cast<int>(length)) == 1 && static_cast<size_t>(n) == length;
}

// count counter blocks into out from counter, advancing it.
void counter_blocks(uint8_t *out, size_t count, uint8_t counter[AES_BLOCK_SIZE], aes_ctr_increment_fn increment) {
  if (increment != aes_ctr_increment_be32) {
    for (size_t k = 0; k < count; k++) {
      memcpy(out + k * AES_BLOCK_SIZE, counter, AES_BLOCK_SIZE);
      increment(counter);
    }
    return;
  }
  uint32_t low = uint32_t(counter[12]) << 24 | uint32_t(counter[13]) << 16 | uint32_t(counter[14]) << 8 | counter[15];
  for (size_t k = 0; k < count; k++, low++) {
    uint8_t *b = out + k * AES_BLOCK_SIZE;
    memcpy(b, counter, 12);
    b[12] = static_cast<uint8_t>(low >> 24);
    b[13] = static_cast<uint8_t>(low >> 16);
    b[14] = static_cast<uint8_t>(low >> 8);
    b[15] = static_cast<uint8_t>(low);
  }
  counter[12] = static_cast<uint8_t>(low >> 24);
  counter[13] = static_cast<uint8_t>(low >> 16);
  counter[14] = static_cast<uint8_t>(low >> 8);
  counter[15] = static_cast<uint8_t>(low);
}

}  // namespace

void aes_ctr_increment_be32(uint8_t counter[AES_BLOCK_SIZE]) {
  for (int i = 15; i >= 12; i--)
    if (++counter[i] != 0) break;
}

bool aes_encrypt_key128(const uint8_t key[AES_KEY128_SIZE], aes_encrypt_ctx *ctx) {
  if (!ctx->evp) {
    ctx->evp = EVP_CIPHER_CTX_new();
    if (!ctx->evp) return false;
  }
  OPENSSL_cleanse(ctx->block, sizeof ctx->block);
  ctx->offset = 0;
  if (ctx->keyed) return EVP_EncryptInit_ex2(ctx->evp, nullptr, key, nullptr, nullptr) == 1;
  if (EVP_EncryptInit_ex2(ctx->evp, aes128_ecb(), key, nullptr, nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx->evp, 0);
  ctx->keyed = true;
  return true;
}

void aes_encrypt_key_release(aes_encrypt_ctx *ctx) {
  EVP_CIPHER_CTX_free(ctx->evp);  // frees the schedule cleansed
  OPENSSL_cleanse(ctx, sizeof *ctx);
  ctx->evp = nullptr;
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
  alignas(16) uint8_t stream[BATCH_BLOCKS * AES_BLOCK_SIZE];
  while (length - i >= AES_BLOCK_SIZE) {
    size_t count = (length - i) / AES_BLOCK_SIZE;
    if (count > BATCH_BLOCKS) count = BATCH_BLOCKS;
    counter_blocks(stream, count, counter, increment);
    QZ_ASSERT(encrypt_blocks(ctx, stream, stream, count * AES_BLOCK_SIZE), "AES-128-ECB failed");
    size_t n = count * AES_BLOCK_SIZE;
    for (size_t k = 0; k < n; k += 8) {
      uint64_t a, b;
      memcpy(&a, in + i + k, 8);
      memcpy(&b, stream + k, 8);
      a ^= b;
      memcpy(out + i + k, &a, 8);
    }
    i += n;
  }
  if (i < length) {
    QZ_ASSERT(encrypt_blocks(ctx, counter, ctx->block, AES_BLOCK_SIZE), "AES-128-ECB failed");
    for (ctx->offset = 0; i < length; i++, ctx->offset++) out[i] = in[i] ^ ctx->block[ctx->offset];
  }
  OPENSSL_cleanse(stream, sizeof stream);
  return 0;
}
