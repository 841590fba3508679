#pragma once
// Dequantisation and the inverse transforms of 8-bit 4:2:0 pictures with 4x4
// transforms, shared by the decoder and the encoder's reconstruction. The
// portable routines define every result; the vector kernels give the same
// bytes, reached through pointers set to the best variant as the program loads.

#include <cstdint>

#include "codecs/video/h264/common/h264_cavlc.h"
#include "codecs/video/h264/common/h264_macroblock.h"

// A block's levels: the parser writes a block's table entry only where the
// block has levels, so every other block reads as the zero block.
inline const int32_t *h264_block_levels(const h264_macroblock_t *mb, int slot) {
  return mb->total_coeff[slot] != 0 ? mb->decode_info->blocks[slot] : h264_zero_coeffs_block;
}

struct h264_dequant_entry_t {
  uint32_t word;  // LevelScale4x4 even/even, mixed, odd/odd (9 bits each), shift (5 bits)
  uint8_t round;  // rounding constant of a right shift; 0 for a left shift
};
extern const h264_dequant_entry_t h264_dequant_lut[52];
// LevelScale4x4 of the three position classes for qP % 6.
extern const int16_t weightScale4x4[6][3];
// 4x4 frame zig-zag: scan position to raster position.
extern const uint8_t h264_zigzag_4x4[16];

// Positions of the 16 luma blocks (luma4x4BlkIdx order) and the 4 chroma
// blocks, as nibbles (x / 4 low bits 0-1, y / 4 bits 2-3) of a position code.
constexpr uint32_t H264_BLOCKS_LUMA = 0xEAC86240u;
constexpr uint32_t H264_BLOCKS_CHROMA = 0x40u;

// Dequantises 16 coefficients in scan order into raster order; inputs are
// taken as 16-bit (saturated), results are saturated to 16 bits.
typedef void (*h264_dequant_16_fn)(const int32_t *block, int qp, int16_t *out);
// The 16 Intra16x16 DC coefficients (scan order) to the scaled DC of each
// luma block, indexed by luma4x4BlkIdx.
typedef void (*h264_scan_hadamard_scale_fn)(const int32_t *dc, int16_t *out, int qp);
// The four chroma DC coefficients (2x2 raster) to the scaled DC of each block.
typedef void (*h264_chroma_dc_scale_fn)(const int32_t *dc, int16_t *out, int qp);
// Inverse-transforms 16 dequantised values (raster) and adds them to a 4x4
// prediction with clipping.
typedef void (*h264_idct_add_fn)(const int16_t *coeffs, const uint8_t *pred, int pred_pitch,
                                 uint8_t *dst, int dst_pitch);

// Adds one residual to every sample of a 4x4 prediction, with clipping.
typedef void (*h264_add_constant_4x4_fn)(int residual, const uint8_t *pred, int pred_pitch, uint8_t *dst,
                                         int dst_pitch);

extern h264_dequant_16_fn h264_dequant_16;
extern h264_scan_hadamard_scale_fn h264_scan_hadamard_scale;
extern h264_chroma_dc_scale_fn h264_chroma_dc_scale;
extern h264_idct_add_fn h264_idct_add;
extern h264_add_constant_4x4_fn h264_add_constant_4x4;

// The portable routines.
void h264_dequant_16_generic(const int32_t *block, int qp, int16_t *out);
void h264_scan_hadamard_scale_generic(const int32_t *dc, int16_t *out, int qp);
void h264_chroma_dc_scale_generic(const int32_t *dc, int16_t *out, int qp);
void h264_idct_add_generic(const int16_t *coeffs, const uint8_t *pred, int pred_pitch, uint8_t *dst,
                           int dst_pitch);
void h264_add_constant_4x4_generic(int residual, const uint8_t *pred, int pred_pitch, uint8_t *dst,
                                   int dst_pitch);
// The bare transform: 16 values in, four rows of four residuals out.
void h264_idct_s16(const int16_t *in, int16_t *out);
// The residual of a block whose only value is a DC: (dc + 32) >> 6, 16-bit.
int h264_dc_residual(int dc);

// The vector kernels (each built for its instruction set alone).
void h264_dequant_16_vector(const int32_t *block, int qp, int16_t *out);     // SSSE3
void h264_idct_add_sse2(const int16_t *coeffs, const uint8_t *pred, int pred_pitch, uint8_t *dst,
                        int dst_pitch);
void h264_add_constant_4x4_sse2(int residual, const uint8_t *pred, int pred_pitch, uint8_t *dst,
                                int dst_pitch);
void h264_scan_hadamard_scale_sse41(const int32_t *dc, int16_t *out, int qp);
void h264_chroma_dc_scale_sse41(const int32_t *dc, int16_t *out, int qp);

// One 4x4 block: prediction plus residual into the destination. `dc` holds
// the DC values of a DC transform (or is null), indexed by block.
void h264_transform_decode_4x4_single(const uint8_t *total_coeff, const int32_t *const *blocks,
                                      const int16_t *dc, int index, int qp, const uint8_t *pred,
                                      int pred_pitch, uint8_t *dst, int dst_pitch);
// A run of `count` blocks laid out by `positions`. The prediction may be
// the destination itself (pred == dst, same pitch).
void h264_transform_decode_4x4_common(const int32_t *const *blocks, const uint8_t *pred,
                                      int pred_pitch, uint8_t *dst, int dst_pitch,
                                      const uint8_t *total_coeff, int count, uint32_t positions,
                                      const int16_t *dc, int qp);
// Intra16x16 luma: DC transform, then the 16 blocks with those DC values.
void h264_transform_decode_intra_16x16(const h264_macroblock_t *mb, uint8_t *dst, int dst_pitch,
                                       const uint8_t *pred, int pred_pitch = 16);
// Both chroma components: DC transform and the four AC blocks of each.
void h264_transform_decode_chroma(const h264_macroblock_t *mb, uint8_t *dst_cb, uint8_t *dst_cr,
                                  int dst_pitch, const uint8_t *pred_cb, const uint8_t *pred_cr,
                                  int pred_pitch);
