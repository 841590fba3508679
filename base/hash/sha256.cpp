#include "base/hash/sha256.h"

#include <openssl/evp.h>

#include "base/hash/hex.h"
#include "base/qzc/debug/debug.h"

namespace {

const EVP_MD *sha256() {
  static const EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  QZ_ASSERT(md, "digest SHA256 unavailable");
  return md;
}

}  // namespace

void sha2_SHA256_Init(sha2_sha256_ctx *state) {
  state->ctx = EVP_MD_CTX_new();
  QZ_ASSERT(state->ctx, "out of memory for a digest context");
  QZ_ASSERT(EVP_DigestInit_ex(state->ctx, sha256(), nullptr) == 1);
}

void sha2_SHA256_Update(sha2_sha256_ctx *state, const void *data, size_t length) {
  if (length) QZ_ASSERT(EVP_DigestUpdate(state->ctx, data, length) == 1);
}

void sha2_SHA256_Final(sha2_sha256_ctx *state, uint8_t digest[SHA256_DIGEST_SIZE]) {
  unsigned int n = 0;
  QZ_ASSERT(EVP_DigestFinal_ex(state->ctx, digest, &n) == 1 && n == SHA256_DIGEST_SIZE);
  EVP_MD_CTX_free(state->ctx);
  state->ctx = nullptr;
}

char *SHA256_End(sha2_sha256_ctx *state, char out[SHA256_HEX_SIZE]) {
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha2_SHA256_Final(state, digest);
  binary_to_hex_string(out, SHA256_HEX_SIZE, digest, sizeof digest);
  return out;
}
