#pragma once
// HMAC (RFC 2104) over MD5, SHA-1 and SHA-256 with 64-byte blocks, and
// PBKDF2 (RFC 8018) over any of them.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

struct evp_md_ctx_st;

constexpr size_t HMAC_MD5_SIZE = 16;
constexpr size_t HMAC_SHA1_SIZE = 20;
constexpr size_t HMAC_SHA256_SIZE = 32;

typedef void (*hmac_function)(const void *data, size_t data_length, const void *key, size_t key_length,
                              uint8_t *output);

void hmac_md5(const void *data, size_t data_length, const void *key, size_t key_length, uint8_t *output);
void hmac_sha1(const void *data, size_t data_length, const void *key, size_t key_length, uint8_t *output);
void hmac_sha256(const void *data, size_t data_length, const void *key, size_t key_length, uint8_t *output);

// Compares two MACs in time independent of where they differ.
bool hmac_equal(const void *a, const void *b, size_t length);

// One key, many messages: init once, then update/finish/reset per message.
struct hmac_sha1_context {
  evp_md_ctx_st *state;  // running hash
  evp_md_ctx_st *inner;  // after the inner key block
  uint8_t outer_key[64];
};

error_code hmac_sha1_init(hmac_sha1_context *context, const void *key, size_t key_length);
void hmac_sha1_update(hmac_sha1_context *context, const void *data, size_t length);
// Writes the first min(length, 20) bytes of the MAC.
void hmac_sha1_finish(hmac_sha1_context *context, uint8_t *output, size_t length);
void hmac_sha1_reset(hmac_sha1_context *context);
// Releases the hash states and wipes the key block.
void hmac_sha1_deinit(hmac_sha1_context *context);

// 0, or -1 for an empty salt, a zero key length or round count, a digest
// length above 512, or no memory.
int pkcs5_pbkdf2(const void *password, size_t password_length, const void *salt, size_t salt_length,
                 uint8_t *key, size_t key_length, uint32_t rounds);
int pkcs5_pbkdf2_hmac(const void *password, size_t password_length, const void *salt, size_t salt_length,
                      uint8_t *key, size_t key_length, uint32_t rounds, hmac_function hmac,
                      size_t digest_length);
