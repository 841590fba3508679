#pragma once
// A systematic Reed-Solomon erasure code over GF(2^8): any k of a group's
// n equal-sized packets give back its k source packets.

#include <cstddef>
#include <cstdint>

// Largest n * k a code may have: the build's temporary matrix and the
// code's own rows live in buffers of this size.
constexpr int FEC_MAX_MATRIX = 32768;
// Largest k a decode handles (its k x k matrix is on the stack).
constexpr int FEC_MAX_DECODE_K = 128;

struct fec_code_t {
  int k;
  int n;
  // n rows of k bytes: the identity, then one row per parity packet.
  uint8_t enc_matrix[FEC_MAX_MATRIX];
};

// Leaves the code unchanged (after a line on standard error) when the
// parameters are out of range.
void fec_new(fec_code_t *code, int k, int n);
// Packet `index` of the group: a copy of the source below k, else parity.
void fec_encode(const fec_code_t *code, const uint8_t *const *sources, uint8_t *out, int index,
                size_t size);
// Parity packets first .. first + count - 1 of the group, computed together:
// one pass over the sources serves several of them.
void fec_encode_parity(const fec_code_t *code, const uint8_t *const *sources, uint8_t *const *outs, int first,
                       int count, size_t size);
// `packets` holds k received packets with their group `indices`; on success
// packets[i] holds source packet i. `scratch` has `size` bytes for every
// parity packet among them. 0, or 1 when the packets cannot give the sources.
int fec_decode(const fec_code_t *code, uint8_t **packets, int *indices, size_t size, uint8_t *scratch);
// dst[i] ^= c * src[i].
void addmul1(uint8_t *dst, const uint8_t *src, uint8_t c, size_t size);
// The portable loop that addmul1 must equal, kept callable for tests and
// benchmarks.
void addmul1_portable(uint8_t *dst, const uint8_t *src, uint8_t c, size_t size);
