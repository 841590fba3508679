// Intra analysis. Candidate predictions come from the decoder's own
// predictors, so what is measured is what a decoder rebuilds.
#include "codecs/video/h264/encoder/h264_enc_intra.h"

#include <cstring>

#include "codecs/video/h264/encoder/h264_enc_ctx.h"
#include "codecs/video/h264/encoder/h264_enc_me.h"
#include "codecs/video/h264/encoder/h264_enc_residual.h"
#include "codecs/video/h264/encoder/h264_enc_sad.h"
#include "codecs/video/h264/encoder/h264_enc_transform.h"
#include "codecs/video/h264/decoder/h264_intra_pred.h"
#include "codecs/video/h264/common/h264_transform.h"

namespace {

constexpr int kWorst = 0x7FFFFFFF;

int capped(int64_t cost) { return cost >= kWorst ? kWorst : static_cast<int>(cost); }

struct chroma_position {
  const uint8_t *src_cb, *src_cr;
  uint8_t *rec_cb, *rec_cr;
  int src_pitch, rec_pitch;
};

chroma_position chroma_of(const h264_encoder_ctx_t *ctx, int mb_addr) {
  const h264_picture_info_t &info = ctx->pic.pic_info;
  const int y = static_cast<int>((static_cast<int64_t>(mb_addr) * info.width_in_mbs_reciprocal) >> 23);
  const int x = mb_addr - y * info.width_in_mbs;
  const image_t *in = ctx->input_pic;
  image_t *rec = ctx->pic.image;
  const ptrdiff_t si = static_cast<ptrdiff_t>(8 * y) * in->pitch[1] + 8 * x;
  const ptrdiff_t ri = static_cast<ptrdiff_t>(8 * y) * rec->pitch[1] + 8 * x;
  return {in->plane[1] + si, in->plane[2] + si, rec->plane[1] + ri, rec->plane[2] + ri, in->pitch[1], rec->pitch[1]};
}

// Position of luma 4x4 block i inside its macroblock.
int block_x(int i) { return 4 * (i & 1) + 8 * ((i >> 2) & 1); }
int block_y(int i) { return 4 * ((i >> 1) & 1) + 8 * ((i >> 3) & 1); }

}  // namespace

const std::array<uint8_t, 52> h264_lambda_intra_4x4 = {
    1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2,  12, 14, 14, 14, 15, 16, 16, 18,
    18, 19, 22, 25, 30, 32, 37, 37, 48, 50, 54, 62, 67, 81, 88, 91, 91, 91, 91, 91, 91, 91, 91, 91, 91, 91};

void h264_analyse_intra16x16(const h264_encoder_ctx_t *ctx, int mb_addr, h264_intra16_result_t *result) {
  const h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  // A copy of the record carries each candidate's type to the predictor.
  h264_macroblock_t probe = ctx->pic.macroblocks[mb_addr];
  const int lambda = h264_lambda_me[static_cast<size_t>(probe.qp_y)];
  struct candidate {
    int mode, weight, needs;
  } static const kCandidates[4] = {{H264_INTRA16X16_PRED_MODE_DC, 3, 0},
                                   {H264_INTRA16X16_PRED_MODE_VERTICAL, 1, H264_INTRA_TOP},
                                   {H264_INTRA16X16_PRED_MODE_HORIZONTAL, 3, H264_INTRA_LEFT},
                                   {H264_INTRA16X16_PRED_MODE_PLANE, 5, H264_INTRA_TOP_LEFT}};
  result->mode = H264_INTRA16X16_PRED_MODE_DC;
  result->sad = result->cost = kWorst;
  for (const candidate &c : kCandidates) {
    if ((enc.intra_avail & c.needs) != c.needs) continue;
    alignas(16) uint8_t pred[256];
    probe.mb_type = H264_MB_I_16x16_FIRST + c.mode;
    h264_predict_intra_16x16_new(&ctx->pic, &probe, mb_addr, enc.rec, enc.rec_pitch, pred, 16);
    const int sad = static_cast<int>(h264_sad_16x16(enc.src, enc.src_pitch, pred, 16));
    const int cost = capped(static_cast<int64_t>(sad) + c.weight * lambda);
    if (c.mode == H264_INTRA16X16_PRED_MODE_DC) {
      result->sad = cost == kWorst ? kWorst : sad;
      result->cost = cost;
    } else if (cost < result->cost) {
      *result = {c.mode, sad, cost};
    }
  }
}

int h264_analyse_intra_chroma(h264_encoder_ctx_t *ctx, int mb_addr) {
  h264_macroblock_t *mb = &ctx->pic.macroblocks[mb_addr];
  const uint8_t avail = ctx->enc_mbs[mb_addr].intra_avail;
  const int lambda = h264_lambda_me[static_cast<size_t>(mb->qp_y)];
  const chroma_position at = chroma_of(ctx, mb_addr);
  struct candidate {
    int mode, weight, needs;
  } static const kCandidates[4] = {{H264_INTRA_CHROMA_PRED_MODE_DC, 1, 0},
                                   {H264_INTRA_CHROMA_PRED_MODE_HORIZONTAL, 3, H264_INTRA_LEFT},
                                   {H264_INTRA_CHROMA_PRED_MODE_VERTICAL, 3, H264_INTRA_TOP},
                                   {H264_INTRA_CHROMA_PRED_MODE_PLANE, 5, H264_INTRA_TOP_LEFT}};
  int best = H264_INTRA_CHROMA_PRED_MODE_DC, best_cost = kWorst;
  for (const candidate &c : kCandidates) {
    if ((avail & c.needs) != c.needs) continue;
    alignas(16) uint8_t pred[512];
    mb->decode_info->intra_chroma_pred_mode = c.mode;
    h264_predict_intra_chroma_new(&ctx->pic, mb, mb_addr, at.rec_cb, at.rec_cr, at.rec_pitch, pred, pred + 256, 16);
    const int64_t sad = h264_sad_8x8(at.src_cb, at.src_pitch, pred, 16) + h264_sad_8x8(at.src_cr, at.src_pitch, pred + 256, 16);
    const int cost = capped(sad + c.weight * lambda);
    if (c.mode == H264_INTRA_CHROMA_PRED_MODE_DC || cost < best_cost) {
      best = c.mode;
      best_cost = cost;
    }
  }
  return best;
}

int h264_analyse_intra4x4(h264_encoder_ctx_t *ctx, int mb_addr, int bound) {
  h264_macroblock_t *mb = &ctx->pic.macroblocks[mb_addr];
  h264_decode_info_t *info = mb->decode_info;
  const h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  const size_t qp = static_cast<size_t>(mb->qp_y);
  const int lambda = h264_lambda_intra_4x4[qp];
  const uint32_t sad_threshold = h264_sad_threshold_intra_4x4[qp];
  const int quant_threshold = h264_quant_threshold_intra[qp];
  const bool corner = enc.intra_avail & H264_INTRA_TOP_LEFT;
  mb->luma_coeff_count = 0;
  uint8_t pattern = 0;
  int64_t total = 0;
  h264_intra4x4_state_t state;
  h264_predict_intra_4x4_begin(&ctx->pic, mb, mb_addr, &state);
  for (int i = 0; i < 16; i++) {
    const int cx = (i & 1) | ((i >> 1) & 2), ry = ((i >> 1) & 1) | ((i >> 2) & 2);
    const int predicted = (state.dc_pred_mask >> i) & 1
                              ? (state.left_modes[ry] < state.top_modes[cx] ? state.left_modes[ry] : state.top_modes[cx])
                              : H264_INTRA4X4_PRED_MODE_DC;
    const bool top = (state.avail_mask >> i) & 1, left = (state.avail_mask >> (16 + i)) & 1;
    const uint8_t *src = enc.src + block_y(i) * enc.src_pitch + block_x(i);
    uint8_t *rec = enc.rec + block_y(i) * enc.rec_pitch + block_x(i);
    // Each candidate through the predictor, its state left for the choice;
    // the neighbours do not change until the choice is reconstructed.
    h264_intra4x4_edge_t edge;
    h264_intra_4x4_load_edge(&state, i, rec, enc.rec_pitch, &edge);
    struct evaluated {
      int cost = kWorst;
      uint32_t sad = 0;
    } costs[9];
    alignas(16) uint8_t preds[9][16];
    auto evaluate = [&](int mode) {
      h264_predict_intra_4x4_edge(&edge, mode, preds[mode], 4);
      const uint32_t sad = h264_sad_4x4(src, enc.src_pitch, preds[mode], 4);
      costs[mode] = {capped(static_cast<int64_t>(sad) + (mode == predicted ? 1 : 4) * lambda), sad};
      return costs[mode].cost;
    };
    int best = H264_INTRA4X4_PRED_MODE_DC;
    int best_cost = evaluate(H264_INTRA4X4_PRED_MODE_DC);
    auto offer = [&](int mode) {
      if (evaluate(mode) < best_cost) {
        best = mode;
        best_cost = costs[mode].cost;
      }
    };
    if (top) offer(H264_INTRA4X4_PRED_MODE_VERTICAL);
    if (left) offer(H264_INTRA4X4_PRED_MODE_HORIZONTAL);
    if (top || left) {
      const bool diagonal = top && left && corner;
      if (diagonal) offer(H264_INTRA4X4_PRED_MODE_DIAG_DOWN_RIGHT);
      if (costs[H264_INTRA4X4_PRED_MODE_VERTICAL].cost < costs[H264_INTRA4X4_PRED_MODE_HORIZONTAL].cost) {
        if (top) offer(H264_INTRA4X4_PRED_MODE_DIAG_DOWN_LEFT);
        if (diagonal) offer(H264_INTRA4X4_PRED_MODE_VERTICAL_RIGHT);
        if (top) offer(H264_INTRA4X4_PRED_MODE_VERTICAL_LEFT);
      } else {
        if (diagonal) offer(H264_INTRA4X4_PRED_MODE_HORIZONTAL_DOWN);
        if (left) offer(H264_INTRA4X4_PRED_MODE_HORIZONTAL_UP);
      }
    }
    info->prev_intra4x4_pred_mode_flag[i] = best == predicted;
    info->rem_intra4x4_pred_mode[i] = static_cast<uint8_t>(best == predicted ? 0 : best < predicted ? best : best - 1);
    // The state takes the choice for later blocks, as the decoder's step
    // does; the choice's prediction is its candidate's, the neighbours
    // being unchanged since.
    state.modes_out[i] = static_cast<uint8_t>(best);
    state.left_modes[ry] = static_cast<uint8_t>(best);
    state.top_modes[cx] = static_cast<uint8_t>(best);
    const uint8_t *pred = preds[best];
    for (int r = 0; r < 4; r++) memcpy(rec + r * enc.rec_pitch, pred + 4 * r, 4);
    alignas(16) int16_t coeffs[16] = {};
    int16_t max_abs;
    h264_diff_and_dct_4x4(src, enc.src_pitch, pred, 4, costs[best].sad, sad_threshold, coeffs, &max_abs);
    int n = 0;
    alignas(16) int16_t levels[16] = {};
    if (max_abs >= quant_threshold) n = h264_quant_4x4(H264_QUANT_INTRA, mb->qp_y, coeffs, levels);
    h264_enc_store_levels(mb, i, levels, 16, n);
    if (n > 0) {
      mb->luma_coeff_count = static_cast<int16_t>(mb->luma_coeff_count + n);
      pattern = static_cast<uint8_t>(pattern | 1 << (i >> 2));
    }
    h264_transform_decode_4x4_single(mb->total_coeff, info->blocks, nullptr, i, mb->qp_y, pred, 4, rec, enc.rec_pitch);
    total += best_cost;
    if (total >= bound) return kWorst;
  }
  ctx->enc_mbs[mb_addr].cbp_luma = pattern;
  return static_cast<int>(total);
}
