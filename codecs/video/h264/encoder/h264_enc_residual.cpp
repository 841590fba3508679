#include "codecs/video/h264/encoder/h264_enc_residual.h"


#include "codecs/video/h264/common/h264_cavlc.h"
#include "codecs/video/h264/encoder/h264_enc_mode.h"
#include "codecs/video/h264/encoder/h264_enc_transform.h"

namespace {

struct mb_position {
  int x, y;  // in macroblocks
};

mb_position position_of(const h264_encoder_ctx_t *ctx, int mb_addr) {
  const h264_picture_info_t &info = ctx->pic.pic_info;
  int y = static_cast<int>((static_cast<int64_t>(mb_addr) * info.width_in_mbs_reciprocal) >> 23);
  return {mb_addr - y * info.width_in_mbs, y};
}

// `info` is mb->decode_info, held by a caller in a loop: after a store to
// the byte counts, mb->decode_info would be read again at every block.
void set_empty(h264_macroblock_t *mb, h264_decode_info_t *info, int slot) {
  mb->total_coeff[slot] = 0;
  info->blocks[slot] = h264_zero_coeffs_block;
}

void set_empty(h264_macroblock_t *mb, int slot) { set_empty(mb, mb->decode_info, slot); }

void set_levels(h264_macroblock_t *mb, int slot, const int16_t *levels, int count, int n) {
  h264_enc_store_levels(mb, slot, levels, count, n);
}

// The four luma blocks 4b..4b + 3 of 8x8 block b: blocks 4b + 2j and
// 4b + 2j + 1 sit side by side. A block below the SAD threshold is left all
// zeros with max_abs 0.
void transform_luma_8x8(h264_transform_pair_fn pair, int b, const uint8_t *source, int pitch,
                        const uint8_t *prediction, uint32_t sad_threshold, int16_t coeffs[16][16],
                        int16_t max_abs[16]) {
  const int x = 8 * (b & 1), y = 8 * (b >> 1);
  source += y * pitch + x;
  prediction += y * 16 + x;
  pair(source, pitch, prediction, 16, sad_threshold, coeffs[4 * b], coeffs[4 * b + 1], &max_abs[4 * b]);
  pair(source + 4 * pitch, pitch, prediction + 64, 16, sad_threshold, coeffs[4 * b + 2], coeffs[4 * b + 3],
       &max_abs[4 * b + 2]);
}

// The 16 luma blocks in block index order.
void transform_luma(const uint8_t *source, int pitch, const uint8_t *prediction, uint32_t sad_threshold,
                    int16_t coeffs[16][16], int16_t max_abs[16]) {
  const h264_transform_pair_fn pair = h264_transform_pair_kernel.load(std::memory_order_acquire);
  for (int b = 0; b < 4; b++) transform_luma_8x8(pair, b, source, pitch, prediction, sad_threshold, coeffs, max_abs);
}

}  // namespace

void h264_enc_store_levels(h264_macroblock_t *mb, int slot, const int16_t *levels, int count, int n) {
  mb->total_coeff[slot] = static_cast<uint8_t>(n);
  if (n == 0) {
    mb->decode_info->blocks[slot] = h264_zero_coeffs_block;
    return;
  }
  int32_t *storage = mb->decode_info->coeffs[slot];
  for (int i = 0; i < count; i++) storage[i] = levels[i];
  mb->decode_info->blocks[slot] = storage;
}

const uint8_t *h264_inter_luma_source(const h264_encoder_ctx_t *ctx, const image_t *input_pic,
                                      const h264_macroblock_t *mb, int mb_addr, uint8_t *filtered, int *pitch) {
  mb_position at = position_of(ctx, mb_addr);
  *pitch = input_pic->pitch[0];
  if (ctx->config.temporal_noise_reduction && mb->mvd_l0[0][0][0] == 0 && mb->mvd_l0[0][0][1] == 0 &&
      h264_median_filter_temporal_mb(ctx, mb_addr, filtered, mb)) {
    *pitch = 16;
    return filtered;
  }
  return input_pic->plane[0] + 16 * at.y * *pitch + 16 * at.x;
}

void h264_transform_encode_luma_inter(const h264_encoder_ctx_t *ctx, const image_t *input_pic,
                                      h264_macroblock_t *mb, int mb_addr, uint8_t *cbp_luma,
                                      const uint8_t *prediction) {
  int pitch;
  alignas(16) uint8_t filtered[256];
  const uint8_t *source = h264_inter_luma_source(ctx, input_pic, mb, mb_addr, filtered, &pitch);
  const int qp = mb->qp_y;
  const bool drop = ctx->config.coeff_threshold != 0;
  alignas(16) int16_t coeffs[16][16];
  int16_t max_abs[16];
  const uint32_t sad_threshold = h264_inter_4x4_sad_threshold[static_cast<size_t>(qp)];
  const uint16_t quant_threshold = h264_quant_threshold_inter[static_cast<size_t>(qp)];
  mb->total_coeff[H264_BLOCK_LUMA_DC] = 0;
  int mb_score = 0;
  const h264_transform_pair_fn pair = h264_transform_pair_kernel.load(std::memory_order_acquire);
  h264_decode_info_t *const info = mb->decode_info;
  for (int b = 0; b < 4; b++) {
    const int x = 8 * (b & 1), y = 8 * (b >> 1);
    const uint8_t *s = source + y * pitch + x, *p = prediction + y * 16 + x;
    pair(s, pitch, p, 16, sad_threshold, coeffs[4 * b], coeffs[4 * b + 1], &max_abs[4 * b]);
    pair(s + 4 * pitch, pitch, p + 64, 16, sad_threshold, coeffs[4 * b + 2], coeffs[4 * b + 3], &max_abs[4 * b + 2]);
    int score = 0, sum = 0;
    for (int i = 4 * b; i < 4 * b + 4; i++) {
      if (max_abs[i] < quant_threshold) {
        set_empty(mb, info, i);
        continue;
      }
      alignas(16) int16_t levels[16];
      int n = h264_quant_4x4(H264_QUANT_INTER, qp, coeffs[i], levels);
      if (n > 0 && drop && score <= 5) score += h264_coeff_cost(levels, 0);
      if (n > 0)
        set_levels(mb, i, levels, 16, n);
      else
        set_empty(mb, info, i);
      sum += n;
    }
    if (sum > 0 && score <= 3 && drop) {
      for (int i = 4 * b; i < 4 * b + 4; i++) set_empty(mb, info, i);
    } else if (sum > 0) {
      *cbp_luma = static_cast<uint8_t>(*cbp_luma | 1 << b);
    }
    mb_score += score;
  }
  // Without a kept 8x8 block every block is empty already.
  if (mb_score <= 5 && drop && *cbp_luma != 0) {
    *cbp_luma = 0;
    for (int i = 0; i < 16; i++) set_empty(mb, info, i);
  }
}

void h264_transform_encode_chroma(const h264_encoder_ctx_t *ctx, const image_t *input_pic, h264_macroblock_t *mb,
                                  int mb_addr, bool intra, uint8_t *cbp_chroma, const uint8_t *prediction) {
  mb_position at = position_of(ctx, mb_addr);
  const bool drop = !intra && ctx->config.coeff_threshold != 0;
  const int ac_kind = intra ? H264_QUANT_INTRA : H264_QUANT_INTER;
  const int dc_kind = intra ? H264_QUANT_INTRA_DC : H264_QUANT_INTER_DC;
  h264_decode_info_t *const info = mb->decode_info;
  for (int c = 0; c < 2; c++) {
    const int qp = c == 0 ? mb->qp_cb : mb->qp_cr;
    const uint32_t sad_threshold = intra ? 1 : h264_inter_4x4_sad_threshold[static_cast<size_t>(qp)];
    const uint16_t quant_threshold =
        (intra ? h264_quant_threshold_intra : h264_quant_threshold_inter)[static_cast<size_t>(qp)];
    const int pitch = input_pic->pitch[1 + c];
    const uint8_t *source = input_pic->plane[1 + c] + 8 * at.y * pitch + 8 * at.x;
    const uint8_t *pred = prediction + 256 * c;
    alignas(16) int16_t coeffs[4][16];
    int16_t max_abs[4];
    h264_transform_pair(source, pitch, pred, 16, sad_threshold, coeffs[0], coeffs[1], &max_abs[0]);
    h264_transform_pair(source + 4 * pitch, pitch, pred + 64, 16, sad_threshold, coeffs[2], coeffs[3], &max_abs[2]);
    int16_t dc[4];
    int score = 0, count = 0;
    const int first_slot = c == 0 ? H264_BLOCK_CB_AC : H264_BLOCK_CR_AC;
    for (int j = 0; j < 4; j++) {
      dc[j] = coeffs[j][0];
      coeffs[j][0] = 0;
      if (max_abs[j] < quant_threshold) {
        set_empty(mb, info, first_slot + j);
        continue;
      }
      alignas(16) int16_t levels[16];
      int n = h264_quant_4x4(ac_kind, qp, coeffs[j], levels);
      if (n == 0) {
        set_empty(mb, info, first_slot + j);
        continue;
      }
      set_levels(mb, first_slot + j, levels, 16, n);
      count += n;
      if (drop && score < 7) score += h264_coeff_cost(levels, 1);
    }
    if (drop && score < 7 && count > 0) {
      for (int j = 0; j < 4; j++) set_empty(mb, info, first_slot + j);
    } else if (count > 0) {
      *cbp_chroma = static_cast<uint8_t>(*cbp_chroma | 2);
    }
    int16_t f[4], levels[4];
    h264_hadamard_2x2(dc, f);
    const int dc_slot = H264_BLOCK_CB_DC + c;
    int n = h264_quant_2x2(dc_kind, qp, f, levels);
    if (n > 0) {
      set_levels(mb, dc_slot, levels, 4, n);
      *cbp_chroma = static_cast<uint8_t>(*cbp_chroma | 1);
    } else {
      set_empty(mb, info, dc_slot);
    }
  }
  if (*cbp_chroma == 3) *cbp_chroma = 2;
}

void h264_transform_encode_i16x16(const h264_encoder_ctx_t *ctx, const image_t *input_pic, h264_macroblock_t *mb,
                                  int mb_addr, uint8_t *cbp_luma, const uint8_t *prediction) {
  mb_position at = position_of(ctx, mb_addr);
  const int pitch = input_pic->pitch[0];
  const uint8_t *source = input_pic->plane[0] + 16 * at.y * pitch + 16 * at.x;
  const int qp = mb->qp_y;
  const bool drop = ctx->config.coeff_threshold != 0 && !ctx->is_idr;
  alignas(16) int16_t coeffs[16][16];
  int16_t max_abs[16];
  transform_luma(source, pitch, prediction, h264_sad_threshold_intra_16x16[static_cast<size_t>(qp)], coeffs, max_abs);
  const uint16_t quant_threshold = h264_quant_threshold_intra[static_cast<size_t>(qp)];
  alignas(16) int16_t dc[16];
  int score = 0;
  for (int i = 0; i < 16; i++) {
    dc[h264_forward_dc_scan[static_cast<size_t>(i)]] = coeffs[i][0];
    if (max_abs[i] < quant_threshold) {
      set_empty(mb, i);
      continue;
    }
    coeffs[i][0] = 0;
    alignas(16) int16_t levels[16];
    int n = h264_quant_4x4(H264_QUANT_INTRA, qp, coeffs[i], levels);
    if (n > 0) {
      set_levels(mb, i, levels, 16, n);
      *cbp_luma = static_cast<uint8_t>(*cbp_luma | 1 << (i / 4));
      if (drop && score < 6) score += h264_coeff_cost(levels, 1);
    } else {
      set_empty(mb, i);
    }
  }
  if (drop && score < 6) {
    *cbp_luma = 0;
    for (int i = 0; i < 16; i++) set_empty(mb, i);
  }
  h264_hadamard_scan_4x4(dc);
  alignas(16) int16_t levels[16];
  int n = h264_quant_4x4(H264_QUANT_INTRA_DC, qp, dc, levels);
  // The DC slot always names its storage, also without levels.
  int32_t *storage = mb->decode_info->coeffs[H264_BLOCK_LUMA_DC];
  for (int i = 0; i < 16; i++) storage[i] = levels[i];
  mb->decode_info->blocks[H264_BLOCK_LUMA_DC] = storage;
  mb->total_coeff[H264_BLOCK_LUMA_DC] = static_cast<uint8_t>(n);
}
