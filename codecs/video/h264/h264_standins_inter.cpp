/*
 * Fills predicted macroblocks with flat grey and zero motion, and walks runs of skipped
 * macroblocks through that same prediction call. Being weak, each definition gives way at link
 * time to an ordinary one of the same name.
 */
#include "codecs/video/h264/h264_standins_inter.h"

#include <cstring>

// Mid-grey, no motion.
__attribute__((weak)) void h264_pred_inter_macroblock_fast(h264_picture_ctx_t *, h264_macroblock_t *mb,
                                                           int32_t, uint8_t *luma, int luma_pitch,
                                                           uint8_t *cb, uint8_t *cr,
                                                           int chroma_pitch) {
  for (int y = 0; y < 16; y++) memset(luma + y * luma_pitch, 128, 16);
  for (int y = 0; y < 8; y++) {
    memset(cb + y * chroma_pitch, 128, 8);
    memset(cr + y * chroma_pitch, 128, 8);
  }
  memset(mb->mv_x, 0, sizeof mb->mv_x);
  memset(mb->mv_y, 0, sizeof mb->mv_y);
}

__attribute__((weak)) void h264_decode_skip_macroblocks_row(h264_picture_ctx_t *pic, int32_t first,
                                                            int32_t count, h264_row_progress_fn progress,
                                                            void *argument) {
  image_t *im = pic->image;
  const int32_t w = pic->pic_info.width_in_mbs;
  for (int32_t a = first; a < first + count; a++) {
    // Divides the address by the row width with a 23-bit fixed-point reciprocal, in 64 bits so the
    // product cannot overflow. With width 22 and reciprocal 381301, address 45 gives row 2 and x =
    // 1. The reciprocal has to be rounded up: 381300 would put address 22 in row 0.
    const int32_t y = static_cast<int32_t>((static_cast<int64_t>(a) * pic->pic_info.width_in_mbs_reciprocal) >> 23);
    const int32_t x = a - y * w;
    h264_pred_inter_macroblock_fast(pic, &pic->macroblocks[a], a,
                                    im->plane[0] + 16 * y * im->pitch[0] + 16 * x, im->pitch[0],
                                    im->plane[1] + 8 * y * im->pitch[1] + 8 * x,
                                    im->plane[2] + 8 * y * im->pitch[2] + 8 * x, im->pitch[1]);
    // Reports a count of finished columns, not an index, so the macroblock at x = 0 reports 1.
    if (progress) progress(argument, x + 1);
  }
}

__attribute__((weak)) void h264_deblocking_filter(h264_picture_ctx_t *, int) {}
