#include "base/hash/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/qzc/debug/debug.h"

namespace {

constexpr size_t BLOCK = 64;

// Fetched once: an implicit fetch on every digest costs more than the digest.
const EVP_MD *digest(const char *name) {
  const EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  QZ_ASSERT(md, "digest %s unavailable", name);
  return md;
}
const EVP_MD *md5() {
  static const EVP_MD *md = digest("MD5");
  return md;
}
const EVP_MD *sha1() {
  static const EVP_MD *md = digest("SHA1");
  return md;
}
const EVP_MD *sha256() {
  static const EVP_MD *md = digest("SHA256");
  return md;
}

struct thread_ctx {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~thread_ctx() { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX *scratch() {
  thread_local thread_ctx t;
  QZ_ASSERT(t.ctx, "out of memory for a digest context");
  return t.ctx;
}

void key_block(const EVP_MD *md, const void *key, size_t key_length, uint8_t block[BLOCK]) {
  std::memset(block, 0, BLOCK);
  if (key_length > BLOCK) {
    unsigned int n = 0;
    EVP_Digest(key, key_length, block, &n, md, nullptr);
  } else if (key_length) {
    std::memcpy(block, key, key_length);
  }
}

void pad(const uint8_t block[BLOCK], uint8_t value, uint8_t out[BLOCK]) {
  for (size_t i = 0; i < BLOCK; i++) out[i] = block[i] ^ value;
}

void hmac(const EVP_MD *md, const void *data, size_t data_length, const void *key, size_t key_length,
          uint8_t *output) {
  uint8_t block[BLOCK], padded[BLOCK], inner[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  key_block(md, key, key_length, block);
  EVP_MD_CTX *ctx = scratch();
  pad(block, 0x36, padded);
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, padded, BLOCK);
  EVP_DigestUpdate(ctx, data, data_length);
  EVP_DigestFinal_ex(ctx, inner, &n);
  pad(block, 0x5c, padded);
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, padded, BLOCK);
  EVP_DigestUpdate(ctx, inner, n);
  EVP_DigestFinal_ex(ctx, output, &n);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(padded, sizeof padded);
  OPENSSL_cleanse(inner, sizeof inner);
}

}  // namespace

void hmac_md5(const void *data, size_t data_length, const void *key, size_t key_length, uint8_t *output) {
  hmac(md5(), data, data_length, key, key_length, output);
}

void hmac_sha1(const void *data, size_t data_length, const void *key, size_t key_length, uint8_t *output) {
  hmac(sha1(), data, data_length, key, key_length, output);
}

void hmac_sha256(const void *data, size_t data_length, const void *key, size_t key_length, uint8_t *output) {
  hmac(sha256(), data, data_length, key, key_length, output);
}

bool hmac_equal(const void *a, const void *b, size_t length) { return CRYPTO_memcmp(a, b, length) == 0; }

error_code hmac_sha1_init(hmac_sha1_context *context, const void *key, size_t key_length) {
  *context = {};
  context->state = EVP_MD_CTX_new();
  context->inner = EVP_MD_CTX_new();
  if (!context->state || !context->inner) {
    hmac_sha1_deinit(context);
    return ERROR_OUT_OF_MEMORY;
  }
  uint8_t block[BLOCK], padded[BLOCK];
  key_block(sha1(), key, key_length, block);
  pad(block, 0x36, padded);
  EVP_DigestInit_ex(context->inner, sha1(), nullptr);
  EVP_DigestUpdate(context->inner, padded, BLOCK);
  pad(block, 0x5c, context->outer_key);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(padded, sizeof padded);
  hmac_sha1_reset(context);
  return ERROR_SUCCESS;
}

void hmac_sha1_update(hmac_sha1_context *context, const void *data, size_t length) {
  EVP_DigestUpdate(context->state, data, length);
}

void hmac_sha1_finish(hmac_sha1_context *context, uint8_t *output, size_t length) {
  uint8_t inner[HMAC_SHA1_SIZE], mac[HMAC_SHA1_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(context->state, inner, &n);
  EVP_DigestInit_ex(context->state, sha1(), nullptr);
  EVP_DigestUpdate(context->state, context->outer_key, BLOCK);
  EVP_DigestUpdate(context->state, inner, n);
  EVP_DigestFinal_ex(context->state, mac, &n);
  std::memcpy(output, mac, length < HMAC_SHA1_SIZE ? length : HMAC_SHA1_SIZE);
  OPENSSL_cleanse(inner, sizeof inner);
}

void hmac_sha1_reset(hmac_sha1_context *context) { EVP_MD_CTX_copy_ex(context->state, context->inner); }

void hmac_sha1_deinit(hmac_sha1_context *context) {
  EVP_MD_CTX_free(context->state);
  EVP_MD_CTX_free(context->inner);
  OPENSSL_cleanse(context->outer_key, sizeof context->outer_key);
  context->state = context->inner = nullptr;
}
