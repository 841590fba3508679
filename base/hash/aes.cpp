#include "base/hash/aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/qzc/debug/debug.h"

namespace {

// Counter blocks encrypted per EVP call: one call per kilobyte of data.
constexpr size_t BATCH_BLOCKS = 64;

const EVP_CIPHER *aes128_ecb() {
  static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  QZ_ASSERT(cipher, "cipher AES-128-ECB unavailable");
  return cipher;
}

bool encrypt_blocks(aes_encrypt_ctx *ctx, const uint8_t *in, uint8_t *out, size_t length) {
  int n = 0;
  return EVP_EncryptUpdate(ctx->evp, out, &n, in, static_cast<int>(length)) == 1 && static_cast<size_t>(n) == length;
}

}  // namespace

bool aes_encrypt_key128(const uint8_t key[AES_KEY128_SIZE], aes_encrypt_ctx *ctx) {
  if (!ctx->evp) {
    ctx->evp = EVP_CIPHER_CTX_new();
    if (!ctx->evp) return false;
  }
  OPENSSL_cleanse(ctx->block, sizeof ctx->block);
  ctx->offset = 0;
  if (EVP_EncryptInit_ex2(ctx->evp, aes128_ecb(), key, nullptr, nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx->evp, 0);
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
  uint8_t blocks[BATCH_BLOCKS * AES_BLOCK_SIZE];
  uint8_t stream[BATCH_BLOCKS * AES_BLOCK_SIZE];
  while (length - i >= AES_BLOCK_SIZE) {
    size_t count = (length - i) / AES_BLOCK_SIZE;
    if (count > BATCH_BLOCKS) count = BATCH_BLOCKS;
    for (size_t k = 0; k < count; k++) {
      memcpy(blocks + k * AES_BLOCK_SIZE, counter, AES_BLOCK_SIZE);
      increment(counter);
    }
    QZ_ASSERT(encrypt_blocks(ctx, blocks, stream, count * AES_BLOCK_SIZE), "AES-128-ECB failed");
    for (size_t k = 0; k < count * AES_BLOCK_SIZE; k++) out[i + k] = in[i + k] ^ stream[k];
    i += count * AES_BLOCK_SIZE;
  }
  if (i < length) {
    QZ_ASSERT(encrypt_blocks(ctx, counter, ctx->block, AES_BLOCK_SIZE), "AES-128-ECB failed");
    for (ctx->offset = 0; i < length; i++, ctx->offset++) out[i] = in[i] ^ ctx->block[ctx->offset];
  }
  OPENSSL_cleanse(stream, sizeof stream);
  return 0;
}
