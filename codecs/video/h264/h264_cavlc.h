#pragma once
// CAVLC residual blocks: coeff_token, levels, total_zeros and run_before.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/video/h264/h264_bits.h"

// The block every coefficient-less block points at.
extern const int32_t h264_zero_coeffs_block[16];

// Decodes one residual block for coefficients start_idx..end_idx. `first`
// is 1 for AC blocks, whose coefficient 0 lives elsewhere; levels land at
// coeffs[first + start_idx + n] in scan order and *block points at what the
// caller reads. On failure (13) the reader stays where the block started.
error_code h264_cavlc_decode_coeffs(h264_bits_t *r, int start_idx, int end_idx, int max_num_coeff,
                                    int nc, uint8_t *total_coeff, const int32_t **block,
                                    int32_t *coeffs, int first);

// The same without the fast tables: the definition the tables are built
// from and checked against.
error_code h264_cavlc_decode_coeffs_plain(h264_bits_t *r, int start_idx, int end_idx, int max_num_coeff,
                                          int nc, uint8_t *total_coeff, const int32_t **block,
                                          int32_t *coeffs, int first);
