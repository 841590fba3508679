#pragma once
// CAVLC residual blocks: coeff_token, levels, total_zeros and run_before.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "codecs/video/h264/common/h264_bits.h"

// The block every coefficient-less block points at.
extern const int32_t h264_zero_coeffs_block[16];

// The lookup that decodes most blocks of a low-rate stream at once: for
// each class of nC (0-1, 2-3, chroma DC, 4-7, 8 and more), what the next
// 10 bits decide. An entry: kind (2 bits), bits used (4), TotalCoeff (5), then for
// a complete block its shared block (16) and extent (5: the last scan
// position + 1, so that a shortened AC block can refuse what a 4x4 block
// takes), for a token alone its TrailingOnes (2). Worked out by the build
// (tools/h264_cavlc_fast_gen.cpp), which runs the plain decoder below over
// every pattern.
enum { H264_CAVLC_FAST_NOTHING = 0, H264_CAVLC_FAST_COMPLETE = 1, H264_CAVLC_FAST_TOKEN = 2 };
enum { H264_CAVLC_FAST_BITS = 10, H264_CAVLC_FAST_CLASSES = 5, H264_CAVLC_SHARED_BLOCKS = 256 };
struct h264_cavlc_fast_t {
  uint32_t lookup[H264_CAVLC_FAST_CLASSES][1 << H264_CAVLC_FAST_BITS];
  // One zero, then 16 levels in scan order, so that an AC block (first
  // position 1) can point one before them.
  int32_t shared[H264_CAVLC_SHARED_BLOCKS][17];
  int shared_count;
  // The class of nC + 2, -1 for the 4:2:2 chroma DC that is refused.
  int8_t class_of_nc[19];
};
extern const h264_cavlc_fast_t h264_cavlc_fast;

// What the lookup does not finish: a token entry's levels, or the plain path.
error_code h264_cavlc_decode_rest(h264_bits_t *r, uint32_t entry, int start_idx, int end_idx, int max_num_coeff,
                                  int nc, uint8_t *total_coeff, const int32_t **block, int32_t *coeffs,
                                  int first);

// The same without the fast tables: the definition the tables are built
// from and checked against.
error_code h264_cavlc_decode_coeffs_plain(h264_bits_t *r, int start_idx, int end_idx, int max_num_coeff,
                                          int nc, uint8_t *total_coeff, const int32_t **block,
                                          int32_t *coeffs, int first);

// coeff_token as TotalCoeff * 4 + TrailingOnes, or -1; the reader past it.
int h264_cavlc_read_coeff_token(h264_bits_t *r, int nc);

// Decodes one residual block for coefficients start_idx..end_idx. `first`
// is 1 for AC blocks, whose coefficient 0 lives elsewhere; levels land at
// coeffs[first + start_idx + n] in scan order and *block points at what the
// caller reads. On failure (13) the reader stays where the block started.
// Inline, so that the usual blocks take the lookup without a call.
inline error_code h264_cavlc_decode_coeffs(h264_bits_t *r, int start_idx, int end_idx, int max_num_coeff, int nc,
                                           uint8_t *total_coeff, const int32_t **block, int32_t *coeffs,
                                           int first) {
  // The lookup holds whole blocks of the usual scan ranges only.
  const int cls = static_cast<unsigned>(nc + 2) < 19 ? h264_cavlc_fast.class_of_nc[nc + 2] : -1;
  uint32_t e = H264_CAVLC_FAST_NOTHING;
  if (cls >= 0 && start_idx == 0 && end_idx == max_num_coeff - 1 && (cls == 2) == (max_num_coeff == 4)) {
    e = h264_cavlc_fast.lookup[cls][h264_peek_bits(r, H264_CAVLC_FAST_BITS)];
    // A complete block reaching past a shortened block goes the plain way, which refuses it.
    if ((e & 3) == H264_CAVLC_FAST_COMPLETE && ((e >> 27) & 31) <= static_cast<uint32_t>(max_num_coeff)) {
      h264_skip_bits(r, (e >> 2) & 15);
      const uint32_t total = (e >> 6) & 31;
      *total_coeff = static_cast<uint8_t>(total);
      *block = total == 0 ? h264_zero_coeffs_block : &h264_cavlc_fast.shared[(e >> 11) & 0xffff][1] - first;
      return ERROR_SUCCESS;
    }
    if ((e & 3) == H264_CAVLC_FAST_COMPLETE) e = H264_CAVLC_FAST_NOTHING;
  }
  return h264_cavlc_decode_rest(r, e, start_idx, end_idx, max_num_coeff, nc, total_coeff, block, coeffs, first);
}
