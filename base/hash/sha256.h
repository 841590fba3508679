#pragma once
// SHA-256 (FIPS 180-4) over OpenSSL's EVP.

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA256_HEX_SIZE = 2 * SHA256_DIGEST_SIZE + 1;

struct sha2_sha256_ctx {
  evp_md_ctx_st *ctx;
};

// Each init must be ended by SHA256_End, which releases the state.
void sha2_SHA256_Init(sha2_sha256_ctx *state);
void sha2_SHA256_Update(sha2_sha256_ctx *state, const void *data, size_t length);
// The digest as 64 lower-case hexadecimal digits and a zero byte in out;
// returns out.
char *SHA256_End(sha2_sha256_ctx *state, char out[SHA256_HEX_SIZE]);
// The raw digest, ending the state likewise.
void sha2_SHA256_Final(sha2_sha256_ctx *state, uint8_t digest[SHA256_DIGEST_SIZE]);
