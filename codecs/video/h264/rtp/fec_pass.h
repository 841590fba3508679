#pragma once
// Several parity rows in one pass over their sources, in SSSE3 and AVX2
// forms: dst[r][i] (+)= sum over j < count of coeffs[r * stride + j] *
// src[j][i] for r < rows. Each source block is loaded and split into nibbles
// once for all the rows, and each row's sum stays in a register until its
// block is stored. Each returns how many bytes it did, a whole number of its
// vector width; the caller finishes the rest.

#include <cstddef>
#include <cstdint>

// Rows and sources one pass takes: four rows keep their sums, a source's
// nibbles and a pair of tables within sixteen registers.
constexpr int FEC_PASS_ROWS = 4;
constexpr int FEC_PASS_SOURCES = 16;

size_t fec_pass_ssse3(uint8_t *const *dst, int rows, const uint8_t *const *src, const uint8_t *coeffs, int stride,
                      int count, size_t size, bool overwrite);
size_t fec_pass_avx2(uint8_t *const *dst, int rows, const uint8_t *const *src, const uint8_t *coeffs, int stride,
                     int count, size_t size, bool overwrite);
