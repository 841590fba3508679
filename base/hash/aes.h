#pragma once
// AES-128 encryption with a counter mode whose increment the caller gives,
// over OpenSSL's EVP (ECB without padding makes the keystream). Peers that
// carry the counter differently from EVP's own counter mode need this form;
// the 32-bit big-endian increment agrees with EVP's counter mode until the
// low word wraps, so its runs up to a wrap go through that faster mode.

#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;

constexpr size_t AES_BLOCK_SIZE = 16;
constexpr size_t AES_KEY128_SIZE = 16;

// The key schedule with the keystream block in use. Caller-owned; made by
// aes_encrypt_key128, released (and cleansed) by aes_encrypt_key_release.
struct aes_encrypt_ctx {
  evp_cipher_ctx_st *evp;      // ECB: counter blocks of any increment
  evp_cipher_ctx_st *evp_ctr;  // CTR: runs of the 32-bit increment
  uint8_t block[AES_BLOCK_SIZE];  // keystream of the current counter block
  uint32_t offset;                // bytes of block used; 0 when none is in use
  bool keyed;                     // evp holds the cipher: a new key needs no allocation
};

typedef void (*aes_ctr_increment_fn)(uint8_t counter[AES_BLOCK_SIZE]);

// Adds one to bytes 12 to 15 taken as a big-endian number; a carry out of
// byte 12 is dropped. aes_ctr_crypt runs it through EVP's counter mode.
void aes_ctr_increment_be32(uint8_t counter[AES_BLOCK_SIZE]);

// Zero the record before its first use. A record that already holds a key
// is rekeyed without allocating. False when OpenSSL refuses.
bool aes_encrypt_key128(const uint8_t key[AES_KEY128_SIZE], aes_encrypt_ctx *ctx);
void aes_encrypt_key_release(aes_encrypt_ctx *ctx);

// Counter mode: keystream block i encrypts the counter block after i
// increments; the counter advances after every full block and a partial
// block's position stays in ctx, so consecutive calls continue one stream.
// in and out may be the same buffer. Returns 0.
int aes_ctr_crypt(const uint8_t *in, uint8_t *out, size_t length, uint8_t counter[AES_BLOCK_SIZE],
                  aes_ctr_increment_fn increment, aes_encrypt_ctx *ctx);
