#pragma once
// Writing CAVLC residual blocks (residual_block_cavlc of H.264 clause 9.2).

#include <cstdint>

#include "codecs/generic/bitstream/bitstream.h"

// One residual block of coefficients coeffs[start..end] in scan order, of a
// block kind holding `max_coeff` of them (16 luma, 15 AC, 4 chroma DC);
// `end` past the block is taken as its last position. `total_coeff` is the
// number of non-zero coefficients, nc the context (-1 for chroma DC).
void h264_cavlc_encode_coeffs(bitstream_t *bs, int start, int end, int max_coeff, int total_coeff,
                              int nc, const int32_t *coeffs);

// The parts of a block, highest frequency first.
struct h264_cavlc_block_t {
  int total_coeff;
  int trailing_ones;
  int total_zeros;
  int32_t levels[16];  // non-zero coefficients, highest position first
  int runs[16];        // zeros below each of them, down to the next one
};

// Fills the parts from coeffs[0..count-1]; the position of the last non-zero
// coefficient, or -1 for an empty block.
int h264_cavlc_find_last_index(const int32_t *coeffs, int count);
void h264_cavlc_scan_block(const int32_t *coeffs, int count, h264_cavlc_block_t *block);
void h264_cavlc_encode_total_coeff(bitstream_t *bs, int nc, int total_coeff, int trailing_ones);
void h264_cavlc_encode_trailing_ones(bitstream_t *bs, const h264_cavlc_block_t *block);
void h264_cavlc_encode_levels(bitstream_t *bs, const h264_cavlc_block_t *block);
void h264_cavlc_encode_total_zeros(bitstream_t *bs, const h264_cavlc_block_t *block, int max_coeff);
void h264_cavlc_encode_zero_runs(bitstream_t *bs, const h264_cavlc_block_t *block);
