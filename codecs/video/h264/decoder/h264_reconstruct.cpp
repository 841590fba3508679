// Macroblock reconstruction: prediction, then the residual added on top.
// Macroblocks without a residual are predicted straight into the picture.

#include "codecs/video/h264/decoder/h264_reconstruct.h"

#include "codecs/video/h264/common/h264_cavlc.h"
#include "codecs/video/h264/decoder/h264_decoder_threads.h"
#include "codecs/video/h264/decoder/h264_intra_pred.h"
#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/decoder/h264_inter_pred.h"
#include "codecs/video/h264/common/h264_transform.h"

namespace {

struct mb_position {
  uint8_t *luma, *cb, *cr;
  int luma_pitch, chroma_pitch;
};

[[gnu::always_inline]] inline mb_position position_of(const h264_picture_ctx_t *pic, int32_t mb_addr) {
  const h264_picture_info_t &info = pic->pic_info;
  const int y = static_cast<int>((static_cast<int64_t>(mb_addr) * info.width_in_mbs_reciprocal) >> 23);
  const int x = mb_addr - y * info.width_in_mbs;
  image_t *im = pic->image;
  return {im->plane[0] + 16 * y * im->pitch[0] + 16 * x, im->plane[1] + 8 * y * im->pitch[1] + 8 * x,
          im->plane[2] + 8 * y * im->pitch[2] + 8 * x, im->pitch[0], im->pitch[1]};
}

void skip_row(void *argument, int32_t first, int32_t count) {
  h264_decode_skip_macroblocks_row(static_cast<h264_picture_ctx_t *>(argument), first, count,
                                   nullptr, nullptr);
}

}  // namespace

// Records come from the workers' pool only for pictures the workers may
// take: a picture the parser reconstructs alone reuses one record, which
// stays in its caches, where the pool's megabytes of records would not.
static bool records_from_pool(const h264_decode_context_t *ctx) {
  return h264_threads_active(ctx) && (ctx->svc.mode || !ctx->cur_pic || ctx->cur_pic->threaded);
}

void h264_alloc_macroblock_decode_info(h264_decode_context_t *ctx, h264_macroblock_t *mb) {
  ctx->decode_info_taken = true;
  // Unthreaded one record serves each macroblock in turn, unless records are kept.
  // The block table is not cleared: a block's pointer is written, and read,
  // only where the macroblock's count for it is not 0.
  mb->decode_info = records_from_pool(ctx)                             ? h264_alloc_decode_info_threaded(ctx->threads)
                    : ctx->keep_decode_info && !h264_threads_active(ctx) ? h264_kept_decode_info(ctx, mb)
                                                                         : &ctx->decode_info;
}

void h264_free_macroblock_decode_info(h264_decode_context_t *ctx, h264_macroblock_t *mb) {
  const bool taken = ctx->decode_info_taken;
  ctx->decode_info_taken = false;
  if (records_from_pool(ctx)) {
    // A record already handed to the workers is theirs: the slot may still
    // name it after they gave it back.
    if (taken && mb->decode_info) h264_free_decode_info_threaded(ctx->threads, mb->decode_info);
  } else if (ctx->keep_decode_info && !h264_threads_active(ctx)) {
    return;
  }
  mb->decode_info = nullptr;
}

void h264_split_skip_run(const h264_picture_info_t &info, int32_t first, int32_t count,
                         void (*row)(void *argument, int32_t first, int32_t count), void *argument) {
  const int32_t w = info.width_in_mbs;
  const int32_t end = first + count;
  for (int32_t a = first; a < end && count > 0;) {
    const int32_t y = static_cast<int32_t>((static_cast<int64_t>(a) * info.width_in_mbs_reciprocal) >> 23);
    if (y >= info.height_in_mbs) return;
    const int32_t row_end = (y + 1) * w;
    const int32_t n = (end < row_end ? end : row_end) - a;
    row(argument, a, n);
    a += n;
  }
}

void h264_decode_skip_macroblocks_now(h264_picture_ctx_t *pic, int32_t first, int32_t count) {
  if (!pic->image) return;
  h264_split_skip_run(pic->pic_info, first, count, skip_row, pic);
}

void h264_decode_skip_macroblocks(h264_decode_context_t *ctx, int32_t first, int32_t count) {
  ctx->macroblocks_skipped += static_cast<uint64_t>(count > 0 ? count : 0);
  if (ctx->cur_pic->threaded) {
    h264_process_skip_macroblocks_deferred(ctx, first, count);
    return;
  }
  h264_decode_skip_macroblocks_now(ctx->cur_pic, first, count);
}

void h264_decode_macroblock(h264_decode_context_t *ctx, int32_t mb_addr) {
  h264_picture_ctx_t *pic = ctx->cur_pic;
  if (mb_addr < 0 || mb_addr >= pic->pic_info.size_in_mbs || mb_addr >= ctx->max_macroblocks) {
    // Outside its picture nothing reconstructs the macroblock: its record
    // goes back, or the parser would wait for it one day.
    if (mb_addr >= 0 && mb_addr < ctx->max_macroblocks && pic->macroblocks[mb_addr].decode_info)
      h264_free_macroblock_decode_info(ctx, &pic->macroblocks[mb_addr]);
    return;
  }
  ctx->macroblocks_decoded++;
  h264_macroblock_t *mb = &pic->macroblocks[mb_addr];
  if (pic->threaded) {
    ctx->decode_info_taken = false;
    h264_process_macroblock_deferred(ctx, mb_addr);
    return;
  }
  if (pic->image) h264_decode_macroblock_now(pic, mb_addr);
  if (mb->decode_info) h264_free_macroblock_decode_info(ctx, mb);
}

void h264_decode_macroblock_now(h264_picture_ctx_t *pic, int32_t mb_addr) {
  h264_macroblock_t *mb = &pic->macroblocks[mb_addr];
  if (mb->mb_type == H264_MB_P_SKIP) {
    h264_decode_inter_macroblock(pic, mb, mb_addr);
    return;
  }
  QZ_ASSERT(mb->decode_info, "macroblock %d of type %d has no coefficient storage", mb_addr,
            mb->mb_type);
  if (mb->mb_type < H264_MB_SI)
    h264_decode_intra_macroblock(pic, mb, mb_addr);
  else
    h264_decode_inter_macroblock(pic, mb, mb_addr);
}

void h264_decode_intra_macroblock(h264_picture_ctx_t *pic, h264_macroblock_t *mb, int32_t mb_addr) {
  const mb_position p = position_of(pic, mb_addr);
  const h264_decode_info_t *info = mb->decode_info;
  // Predictions go straight into the picture; residuals are added there.
  if (mb->pred_mode == H264_MB_PPM_INTRA_16X16) {
    h264_predict_intra_16x16_new(pic, mb, mb_addr, p.luma, p.luma_pitch, p.luma, p.luma_pitch);
    if (mb->luma_coeff_count != 0) h264_transform_decode_intra_16x16(mb, p.luma, p.luma_pitch, p.luma, p.luma_pitch);
  } else if (mb->pred_mode == H264_MB_PPM_INTRA_4X4) {
    h264_intra4x4_state_t state;
    h264_predict_intra_4x4_begin(pic, mb, mb_addr, &state);
    for (int i = 0; i < 16; i++) {
      const int x = 4 * (i & 1) + 8 * ((i >> 2) & 1), y = 4 * ((i >> 1) & 1) + 8 * ((i >> 3) & 1);
      uint8_t *dst = p.luma + y * p.luma_pitch + x;
      h264_predict_intra_4x4_new(&state, i, dst, p.luma_pitch, dst, p.luma_pitch);
      if (!info->coeffs_zeroed && mb->total_coeff[i] != 0)
        h264_transform_decode_4x4_single(mb->total_coeff, info->blocks, nullptr, i, mb->qp_y, dst,
                                         p.luma_pitch, dst, p.luma_pitch);
    }
  }
  h264_decode_intra_chroma(pic, mb, mb_addr);
}

void h264_decode_intra_chroma(h264_picture_ctx_t *pic, h264_macroblock_t *mb, int32_t mb_addr) {
  if (pic->pic_info.chroma_array_type != 1) return;
  const mb_position p = position_of(pic, mb_addr);
  h264_predict_intra_chroma_new(pic, mb, mb_addr, p.cb, p.cr, p.chroma_pitch, p.cb, p.cr,
                                p.chroma_pitch);
  if (mb->chroma_coeff_count != 0)
    h264_transform_decode_chroma(mb, p.cb, p.cr, p.chroma_pitch, p.cb, p.cr, p.chroma_pitch);
}

void h264_decode_inter_macroblock(h264_picture_ctx_t *pic, h264_macroblock_t *mb, int32_t mb_addr) {
  const mb_position p = position_of(pic, mb_addr);
  const uint8_t *line = p.luma;
#pragma GCC unroll 16
  for (int y = 0; y < 16; y++, line += p.luma_pitch) __builtin_prefetch(line, 1);
  h264_pred_inter_macroblock_fast(pic, mb, mb_addr, p.luma, p.luma_pitch, p.cb, p.cr, p.chroma_pitch);
  if (mb->mb_type == H264_MB_P_SKIP || mb->decode_info->coeffs_zeroed) return;
  // The residuals add to the prediction in place: a plane without levels
  // keeps it as it is.
  if (mb->luma_coeff_count != 0)
    h264_transform_decode_4x4_common(mb->decode_info->blocks, p.luma, p.luma_pitch, p.luma, p.luma_pitch,
                                     mb->total_coeff, 16, H264_BLOCKS_LUMA, nullptr, mb->qp_y);
  if (pic->pic_info.chroma_array_type == 1 && mb->chroma_coeff_count != 0)
    h264_transform_decode_chroma(mb, p.cb, p.cr, p.chroma_pitch, p.cb, p.cr, p.chroma_pitch);
}

void h264_transform_decode_inter_luma(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                      int32_t mb_addr, const uint8_t *pred) {
  const mb_position p = position_of(pic, mb_addr);
  h264_transform_decode_4x4_common(mb->decode_info->blocks, pred, 16, p.luma, p.luma_pitch,
                                   mb->total_coeff, 16, H264_BLOCKS_LUMA, nullptr, mb->qp_y);
}

void h264_transform_decode_chroma_internal(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                           int32_t mb_addr, const uint8_t *pred) {
  if (pic->pic_info.chroma_array_type != 1) return;
  const mb_position p = position_of(pic, mb_addr);
  h264_transform_decode_chroma(mb, p.cb, p.cr, p.chroma_pitch, pred, pred + 256, 16);
}
