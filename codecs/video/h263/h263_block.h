#pragma once
// The H.263 pieces that work on one 8x8 block or one macroblock record:
// transforms, quantiser, zigzag, and the block load, store and prediction
// the encoder's reconstruction and the decoder share, so both compute the
// same pictures.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/image/image.h"

struct h263_mb_t {
  int32_t address;
  int32_t column;
  int32_t row;
  int32_t type;  // -1 not coded, else 0 INTER .. 5 INTER4V+Q
  int32_t cbpy;  // block 0 in bit 3
  int32_t cbpc;  // Cb in bit 1, Cr in bit 0
  int32_t intradc;
  int16_t dc[6];
  int32_t counts[6];
  int16_t levels[6][64];
  int32_t predictor[8];  // x values, then y values
  int32_t mvd[8];
  int32_t vector[8];
  int32_t quantiser;
};

enum : int32_t {
  H263_MB_NOT_CODED = -1,
  H263_MB_INTER = 0,
  H263_MB_INTER_Q = 1,
  H263_MB_INTER4V = 2,
  H263_MB_INTRA = 3,
  H263_MB_INTRA_Q = 4,
  H263_MB_INTER4V_Q = 5,
};

inline bool h263_mb_is_intra(int32_t type) {
  return type == H263_MB_INTRA || type == H263_MB_INTRA_Q;
}

// Plane and top-left sample of block k (0 to 3 luma, 4 Cb, 5 Cr).
inline void h263_block_position(const h263_mb_t *mb, int k, int *plane, int *x, int *y) {
  *plane = k < 4 ? 0 : k - 3;
  *x = *plane ? 8 * mb->column : 16 * mb->column + ((k & 1) ? 8 : 0);
  *y = *plane ? 8 * mb->row : 16 * mb->row + ((k & 2) ? 8 : 0);
}

// Zeros in 64 values. Eight stores: GCC otherwise makes the clearing a
// string instruction, slow to start for so few bytes.
inline void h263_block_clear(int16_t block[64]) {
#if defined(__SSE2__)
#pragma GCC unroll 8
  for (int i = 0; i < 64; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i *>(block + i), _mm_setzero_si128());
#else
  memset(block, 0, 64 * sizeof *block);
#endif
}

// Zigzag position -> row-major index (row = vertical frequency). Constexpr,
// as only such an array may be read while building the tables derived from it.
inline constexpr uint8_t h263_zigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Magnitudes below this quantise to zero before the division by 2 QP: half
// a quantiser for inter coefficients, whose levels thus round a quarter of
// a step below the nearest, and none for intra ones, which round down.
// Either costs far less PSNR at a given rate than rounding every level
// down to the largest reconstruction not above its coefficient.
int32_t h263_dead_zone(int32_t intra, int32_t qp);
// Level for a coefficient value -2048..2047 at QP 1..31.
int8_t h263_quantise(int32_t value, int32_t intra, int32_t qp);

void h263_fdct8x8(int16_t out[64], const int16_t in[64]);
// h263_fdct8x8 of samples or their differences (-255..255), which need no
// look at their size.
void h263_fdct8x8_samples(int16_t out[64], const int16_t in[64]);
// The same transform in 64-bit arithmetic, for inputs of any size; the one
// above gives exactly its result.
void h263_fdct8x8_wide(int16_t out[64], const int16_t in[64]);
void h263_idct8x8(int16_t out[64], const int16_t in[64]);
// h263_idct8x8 for a block whose coefficients all lie in its top-left 4x4.
void h263_idct8x8_low(int16_t out[64], const int16_t in[64]);
// Likewise the inverse, which h263_idct8x8 matches exactly.
void h263_idct8x8_wide(int16_t out[64], const int16_t in[64]);
// Every output of the inverse of a block holding only its first coefficient.
int16_t h263_idct8x8_flat(int16_t first);

// Whether every coefficient of an inter block surely quantises to zero at qp.
bool h263_block_quantises_to_nothing(const int16_t block[64], int32_t qp);
// The same from the sum of the block's magnitudes.
bool h263_block_sum_quantises_to_nothing(int32_t magnitudes, int32_t qp);
// The same from the sum of its squares, which rules out more of the blocks
// whose differences are spread thin.
bool h263_block_energy_quantises_to_nothing(int32_t squares, int32_t qp);
void h263_fdct_quant(int16_t *dc, int32_t intra, int16_t levels[64], int32_t *count,
                     const int16_t block[64], int32_t qp);
// h263_fdct_quant of an inter block of sample differences (-255..255)
// already found not to quantise to nothing.
void h263_fdct_quant_residual(int16_t levels[64], int32_t *count, const int16_t block[64], int32_t qp);
void h263_dequant_idct(int16_t out[64], int32_t dc, int32_t intra, const int16_t levels[64],
                       int32_t count, int32_t qp);
// The same without holding the values to -256..255, for values that go
// straight into a saturating sum clipped to 0..255, where that changes
// nothing.
void h263_dequant_idct_unclipped(int16_t out[64], int32_t dc, int32_t intra, const int16_t levels[64],
                                 int32_t count, int32_t qp);

// Plane 0 luma, 1 Cb, 2 Cr.
void h263_block_load(const image_t *picture, int plane, int16_t out[64], int x, int y);
void h263_block_store(image_t *picture, int plane, const int16_t in[64], int x, int y);
// The sum of the magnitudes of the block's differences between two pictures.
int32_t h263_block_sad(const image_t *picture, const image_t *other, int plane, int x, int y);
// h263_block_sad of the four luma blocks of the macroblock at (x, y).
void h263_macroblock_sads(const image_t *picture, const image_t *other, int x, int y, int32_t sads[4]);
// The picture's block less the other's; the sum of the differences' squares.
int32_t h263_block_difference(const image_t *picture, const image_t *other, int plane, int16_t out[64], int x, int y);
// The picture's block plus the values, clipped to 0..255.
void h263_block_add(image_t *picture, int plane, const int16_t add[64], int x, int y);
// The values clipped to 0..255.
void h263_block_store_clipped(image_t *picture, int plane, const int16_t in[64], int x, int y);
// The sums of two blocks (`add` may be null), clipped to 0..255.
void h263_block_store_sum(image_t *picture, int plane, const int16_t in[64], const int16_t *add, int x, int y);
void h263_block_predict(const image_t *reference, int plane, int16_t out[64], int x, int y,
                        int mvx, int mvy, int rounding);
// The prediction stored straight into the picture, for a block without
// residual.
void h263_block_predict_store(const image_t *reference, image_t *picture, int plane, int x, int y, int mvx, int mvy,
                              int rounding);
// The block at the same place of another picture.
inline void h263_block_copy(const image_t *from, image_t *to, int plane, int x, int y) {
  // The pitches in locals: the byte stores may alias the records.
  const int from_pitch = from->pitch[plane], to_pitch = to->pitch[plane];
  const uint8_t *p = from->plane[plane] + y * from_pitch + x;
  uint8_t *q = to->plane[plane] + y * to_pitch + x;
#pragma GCC unroll 8
  for (int r = 0; r < 8; r++, p += from_pitch, q += to_pitch) memcpy(q, p, 8);
}
// Whether the whole window the prediction reads lies inside the plane.
bool h263_block_predict_inside(const image_t *reference, int plane, int x, int y, int mvx,
                               int mvy);
// The same two for a macroblock's whole 16x16 luma at x, y, whose four
// blocks share the vector.
bool h263_block_predict_inside16(const image_t *reference, int x, int y, int mvx, int mvy);
void h263_block_predict_store16(const image_t *reference, image_t *picture, int x, int y, int mvx, int mvy,
                                int rounding);
