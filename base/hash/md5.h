#pragma once
// MD5 (RFC 1321) over OpenSSL's EVP, for digests that a peer names (never
// for anything that must resist forgery).

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

constexpr size_t MD5_DIGEST_SIZE = 16;

struct md5_state_t {
  evp_md_ctx_st *ctx;
};

// Each init must be ended by a finish, which releases the state.
void md5_init(md5_state_t *state);
void md5_append(md5_state_t *state, const void *data, size_t length);
void md5_finish(md5_state_t *state, uint8_t digest[MD5_DIGEST_SIZE]);
// The whole of one buffer.
void md5_digest(const void *data, size_t length, uint8_t digest[MD5_DIGEST_SIZE]);
