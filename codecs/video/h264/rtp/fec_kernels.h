#pragma once
// The multiply-add at the heart of the erasure code, dst ^= sum of c_j * src_j
// over GF(2^8), in a portable loop, in SSSE3 and AVX2 nibble-table forms and
// in a 64-byte form on the affine byte instruction (AVX-512 with GFNI), chosen
// at run time. The portable loop is the oracle the others must equal.

#include <cstddef>
#include <cstdint>

// In order: each kernel finishes the bytes short of its width with the one below.
enum fec_kernel : int { FEC_KERNEL_PORTABLE = 0, FEC_KERNEL_SSSE3 = 1, FEC_KERNEL_AVX2 = 2, FEC_KERNEL_GFNI = 3 };

// For factor c, 32 bytes: c * x for x < 16, then c * (x << 4); a byte's
// product is the first half at its low nibble xor the second at its high.
// The field is built first (fec_new).
const uint8_t *fec_gf_nibble_tables(uint8_t c);
// Indexed by factor c, the bit matrix of x -> c * x for the affine byte
// instruction.
const uint64_t *fec_gf_bit_matrices();

bool fec_kernel_supported(fec_kernel kernel);
// The fastest kernel this CPU runs.
fec_kernel fec_kernel_best();
// dst[i] ^= sum over j < count of coeffs[j] * src[j][i], with the kernel given
// (which must be supported).
void fec_addmul_rows_with(fec_kernel kernel, uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs,
                          int count, size_t size);
// dst[i] = the same sum, written without reading dst.
void fec_mul_rows_with(fec_kernel kernel, uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs, int count,
                       size_t size);
// Both with the best kernel.
void fec_addmul_rows(uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs, int count, size_t size);
void fec_mul_rows(uint8_t *dst, const uint8_t *const *src, const uint8_t *coeffs, int count, size_t size);
// dst[r][i] = sum over j < count of coeffs[r * count + j] * src[j][i] for
// every r < rows: rows of one group's sources, several to a pass over them.
void fec_mul_rows_together_with(fec_kernel kernel, uint8_t *const *dst, int rows, const uint8_t *const *src,
                                const uint8_t *coeffs, int count, size_t size);
void fec_mul_rows_together(uint8_t *const *dst, int rows, const uint8_t *const *src, const uint8_t *coeffs, int count,
                           size_t size);
