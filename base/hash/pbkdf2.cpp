#include <openssl/crypto.h>

#include <cstring>

#include "base/hash/hmac.h"
#include "base/qzc/os/alloc.h"

int pkcs5_pbkdf2_hmac(const void *password, size_t password_length, const void *salt, size_t salt_length,
                      uint8_t *key, size_t key_length, uint32_t rounds, hmac_function hmac,
                      size_t digest_length) {
  constexpr size_t MAX_DIGEST = 512;
  if (!salt_length || !key_length || !rounds || !digest_length || digest_length > MAX_DIGEST) return -1;
  auto *block_salt = static_cast<uint8_t *>(small_alloc(salt_length + 4));
  if (!block_salt) return -1;
  std::memcpy(block_salt, salt, salt_length);
  uint8_t u[MAX_DIGEST], previous[MAX_DIGEST], block[MAX_DIGEST];
  for (uint32_t index = 1; key_length; index++) {
    block_salt[salt_length] = static_cast<uint8_t>(index >> 24);
    block_salt[salt_length + 1] = static_cast<uint8_t>(index >> 16);
    block_salt[salt_length + 2] = static_cast<uint8_t>(index >> 8);
    block_salt[salt_length + 3] = static_cast<uint8_t>(index);
    hmac(block_salt, salt_length + 4, password, password_length, u);
    std::memcpy(block, u, digest_length);
    for (uint32_t r = 1; r < rounds; r++) {
      std::memcpy(previous, u, digest_length);
      hmac(previous, digest_length, password, password_length, u);
      for (size_t i = 0; i < digest_length; i++) block[i] ^= u[i];
    }
    size_t n = key_length < digest_length ? key_length : digest_length;
    std::memcpy(key, block, n);
    key += n;
    key_length -= n;
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(previous, sizeof previous);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(block_salt, salt_length + 4);
  small_free(block_salt);
  return 0;
}

int pkcs5_pbkdf2(const void *password, size_t password_length, const void *salt, size_t salt_length,
                 uint8_t *key, size_t key_length, uint32_t rounds) {
  return pkcs5_pbkdf2_hmac(password, password_length, salt, salt_length, key, key_length, rounds, hmac_sha1,
                           HMAC_SHA1_SIZE);
}
