#pragma once
// Sums of absolute differences and rounding averages of 8-bit blocks, the
// inner loops of motion search and intra analysis. Each kernel is a
// process-wide pointer set to the best variant as the program loads; the
// portable variants define every result.

#include <cstdint>

// SAD of a w x h block (16x16, 8x8 or 4x4) between a and b.
typedef uint32_t (*h264_sad_fn)(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch);
// SADs of one 16x16 block against four blocks sharing a pitch, in one pass.
typedef void (*h264_sad_x4_fn)(const uint8_t *cur, int cur_pitch, const uint8_t *const ref[4], int ref_pitch,
                               uint32_t sad[4]);
// Per sample (a + b + 1) >> 1 of two 16x16 blocks into dst (pitch 16).
typedef void (*h264_avg_fn)(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch, uint8_t *dst);
// A candidate built of four 16x16 blocks, each at its own pitch: per sample
// avg(avg(a, b), avg(c, d)) with avg the rounded average above (a block
// given as c == a and d == b is the plain average of two).
struct h264_averaged_block_t {
  const uint8_t *a, *b, *c, *d;
  int a_pitch, b_pitch, c_pitch, d_pitch;
};
// SADs of one 16x16 block against four such candidates, never stored.
typedef void (*h264_sad_averaged_x4_fn)(const uint8_t *cur, int cur_pitch, const h264_averaged_block_t candidates[4],
                                        uint32_t sad[4]);

extern h264_sad_fn h264_sad_16x16;
extern h264_sad_fn h264_sad_8x8;
extern h264_sad_fn h264_sad_4x4;
extern h264_sad_x4_fn h264_sad_16x16_x4;
extern h264_avg_fn h264_avg_16x16;
extern h264_sad_averaged_x4_fn h264_sad_averaged_16x16_x4;

uint32_t h264_sad_16x16_portable(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch);
uint32_t h264_sad_8x8_portable(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch);
uint32_t h264_sad_4x4_portable(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch);
void h264_sad_16x16_x4_portable(const uint8_t *cur, int cur_pitch, const uint8_t *const ref[4], int ref_pitch,
                                uint32_t sad[4]);
void h264_avg_16x16_portable(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch, uint8_t *dst);
void h264_sad_averaged_16x16_x4_portable(const uint8_t *cur, int cur_pitch, const h264_averaged_block_t candidates[4],
                                         uint32_t sad[4]);

uint32_t h264_sad_16x16_sse2(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch);
uint32_t h264_sad_8x8_sse2(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch);
uint32_t h264_sad_4x4_sse2(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch);
void h264_sad_16x16_x4_sse2(const uint8_t *cur, int cur_pitch, const uint8_t *const ref[4], int ref_pitch,
                            uint32_t sad[4]);
void h264_avg_16x16_sse2(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch, uint8_t *dst);
void h264_sad_averaged_16x16_x4_sse2(const uint8_t *cur, int cur_pitch, const h264_averaged_block_t candidates[4],
                                     uint32_t sad[4]);
uint32_t h264_sad_16x16_avx2(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch);
void h264_sad_16x16_x4_avx2(const uint8_t *cur, int cur_pitch, const uint8_t *const ref[4], int ref_pitch,
                            uint32_t sad[4]);
void h264_sad_averaged_16x16_x4_avx2(const uint8_t *cur, int cur_pitch, const h264_averaged_block_t candidates[4],
                                     uint32_t sad[4]);
