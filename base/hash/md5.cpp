#include "base/hash/md5.h"

#include <openssl/evp.h>

#include "base/qzc/debug/debug.h"

namespace {

const EVP_MD *md5() {
  static const EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  QZ_ASSERT(md, "digest MD5 unavailable");
  return md;
}

}  // namespace

void md5_init(md5_state_t *state) {
  state->ctx = EVP_MD_CTX_new();
  QZ_ASSERT(state->ctx, "out of memory for a digest context");
  QZ_ASSERT(EVP_DigestInit_ex(state->ctx, md5(), nullptr) == 1);
}

void md5_append(md5_state_t *state, const void *data, size_t length) {
  if (length) QZ_ASSERT(EVP_DigestUpdate(state->ctx, data, length) == 1);
}

void md5_finish(md5_state_t *state, uint8_t digest[MD5_DIGEST_SIZE]) {
  unsigned int n = 0;
  QZ_ASSERT(EVP_DigestFinal_ex(state->ctx, digest, &n) == 1 && n == MD5_DIGEST_SIZE);
  EVP_MD_CTX_free(state->ctx);
  state->ctx = nullptr;
}

void md5_digest(const void *data, size_t length, uint8_t digest[MD5_DIGEST_SIZE]) {
  md5_state_t s;
  md5_init(&s);
  md5_append(&s, data, length);
  md5_finish(&s, digest);
}
