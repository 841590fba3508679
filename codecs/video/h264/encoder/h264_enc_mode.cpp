// Macroblock mode decision: skip tests first, then motion search, then
// intra candidates only where they may beat the inter cost. Every choice is
// reconstructed through the decoder's predictors and inverse transforms.
#include "codecs/video/h264/encoder/h264_enc_mode.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/video/h264/common/h264_cavlc.h"
#include "codecs/video/h264/encoder/h264_enc_intra.h"
#include "codecs/video/h264/encoder/h264_enc_macroblock.h"
#include "codecs/video/h264/encoder/h264_enc_residual.h"
#include "codecs/video/h264/encoder/h264_enc_sad.h"
#include "codecs/video/h264/encoder/h264_enc_transform.h"
#include "codecs/video/h264/decoder/h264_inter_pred.h"
#include "codecs/video/h264/common/h264_interpolate.h"
#include "codecs/video/h264/decoder/h264_intra_pred.h"
#include "codecs/video/h264/decoder/h264_neighbours.h"
#include "codecs/video/h264/decoder/h264_reconstruct.h"
#include "codecs/video/h264/common/h264_transform.h"

namespace {

// Stands in for the intra 4x4 cost when that analysis is not run, so the comparison with the 16x16
// cost falls to intra 16x16.
constexpr int kWorst = 0x7FFFFFFF;

struct mb_place {
  int x, y;  // in macroblocks
  uint8_t *luma, *cb, *cr;
  // One chroma pitch, taken from plane 1, serves both cb and cr. Every write through this struct
  // therefore needs a picture whose two chroma planes share a pitch.
  int luma_pitch, chroma_pitch;
};

// Turns a raster address into column, row and plane pointers in the picture being built. The
// offsets of 8 per macroblock in the chroma planes assume 4:2:0 sampling.
mb_place place_of(const h264_picture_ctx_t *pic, int mb_addr) {
  const h264_picture_info_t &info = pic->pic_info;
  // Divides by the width through a reciprocal scaled by 2^23, which must be rounded up unless the
  // width is a power of two. For a width of 120, 69906 puts address 120 in row 1 (8388720 >> 23),
  // while 69905 would give 8388600 and row 0. The product is about the row times 2^23, so 32 bits
  // would overflow from row 256 on.
  const int y = static_cast<int>((static_cast<int64_t>(mb_addr) * info.width_in_mbs_reciprocal) >> 23);
  const int x = mb_addr - y * info.width_in_mbs;
  image_t *im = pic->image;
  return {x,
          y,
          im->plane[0] + static_cast<ptrdiff_t>(16 * y) * im->pitch[0] + 16 * x,
          im->plane[1] + static_cast<ptrdiff_t>(8 * y) * im->pitch[1] + 8 * x,
          im->plane[2] + static_cast<ptrdiff_t>(8 * y) * im->pitch[2] + 8 * x,
          im->pitch[0],
          im->pitch[1]};
}

// Neighbour availability within the slice (intra_avail bits).
uint8_t availability(const h264_picture_ctx_t *pic, const h264_macroblock_t *mb, int n) {
  const int w = pic->pic_info.width_in_mbs, first = mb->slice->first_mb_in_slice;
  const int x = n - static_cast<int>((static_cast<int64_t>(n) * pic->pic_info.width_in_mbs_reciprocal) >> 23) * w;
  uint8_t bits = 0;
  if (x > 0 && n - 1 >= first) bits |= H264_INTRA_LEFT;
  // Addresses run in raster order, so comparing with the slice's first address settles both the
  // slice and the picture's top edge. With a width of 10 and a slice starting at 15, macroblock 24
  // has its left (23) and its top right (15) but not its top (14).
  if (n - w >= first) bits |= H264_INTRA_TOP;
  // The left test matters in column 0, where n - w - 1 is the last macroblock two rows up: with a
  // width of 10, address 30 would otherwise take 19 as its top left.
  if ((bits & H264_INTRA_LEFT) && (bits & H264_INTRA_TOP) && n - w - 1 >= first) bits |= H264_INTRA_TOP_LEFT;
  // In the last column n - w + 1 is the start of the current row, not a macroblock above, hence
  // the column test: with a width of 10, address 39 would give 30.
  if (x < w - 1 && n - w + 1 >= first) bits |= H264_INTRA_TOP_RIGHT;
  return bits;
}

// The luma QP must lie in 0 to 51, because h264_encode_macroblock indexes the 52-entry skip table
// with it. Each chroma plane has its own offset from the picture parameter set, so the two chroma
// QPs may differ.
void set_qps(h264_encoder_ctx_t *ctx, h264_macroblock_t *mb, int mb_addr) {
  const int qp = ctx->rc.get_mb_qp(&ctx->rc, mb_addr);
  mb->qp_y = static_cast<int8_t>(qp);
  mb->qp_cb = h264_enc_chroma_qp(qp, ctx->pic.pps.chroma_qp_index_offset);
  mb->qp_cr = h264_enc_chroma_qp(qp, ctx->pic.pps.second_chroma_qp_index_offset);
}

// Has to run before the intra analyses of the same macroblock. The source points into the input
// picture and the reconstruction into the picture being built, where the left and upper neighbours
// must already be finished.
void set_intra_inputs(h264_encoder_ctx_t *ctx, int mb_addr) {
  h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  const mb_place at = place_of(&ctx->pic, mb_addr);
  const image_t *in = ctx->input_pic;
  enc.intra_avail = availability(&ctx->pic, &ctx->pic.macroblocks[mb_addr], mb_addr);
  enc.src_pitch = in->pitch[0];
  enc.src = in->plane[0] + static_cast<ptrdiff_t>(16 * at.y) * in->pitch[0] + 16 * at.x;
  enc.rec_pitch = at.luma_pitch;
  enc.rec = at.luma;
}

void clear_counts(h264_macroblock_t *mb) {
  memset(mb->total_coeff, 0, H264_BLOCKS);
  mb->luma_coeff_count = mb->chroma_coeff_count = 0;
}

// A zero vector whose block lies inside the reference is a plain copy,
// which is what the decoder's predictor makes of it: most macroblocks of a
// still scene are tried so. Its reference, or null otherwise.
const image_t *still_reference(const h264_picture_ctx_t *pic, const h264_macroblock_t *mb, const mb_place &at) {
  // The field holds the whole vector here, not a difference: the predictors use it as it stands,
  // and h264_pred_luma_motion_vector_fast reads the neighbours' vectors from it.
  const int16_t *mv = mb->mvd_l0[0][0];
  const h264_picture_info_t &info = pic->pic_info;
  if (mv[0] != 0 || mv[1] != 0 || info.chroma_array_type == 0) return nullptr;
  const h264_ref_pic_t *entry = h264_reference_entry(mb, mb->ref_idx_l0[0]);
  const image_t *ref = entry ? entry->image : nullptr;
  if (!ref || ref->width != info.width || ref->height != info.height) return nullptr;
  // A macroblock reaching past the picture's edge is left to the full predictor. With a height of
  // 1080, row 66 ends at 1072 and passes, but row 67 ends at 1088 and is refused.
  if (16 * at.x + 16 > info.width || 16 * at.y + 16 > info.height) return nullptr;
  return ref;
}

// The co-located block of `ref` in each plane.
struct still_block {
  // Pointers into the reference image itself, so they are good only as long as that image is. Each
  // plane keeps its own pitch, as the reference need not share the layout of the picture being
  // built.
  const uint8_t *luma, *cb, *cr;
  int luma_pitch, cb_pitch, cr_pitch;
};

still_block still_block_of(const image_t *ref, const mb_place &at) {
  return {ref->plane[0] + static_cast<ptrdiff_t>(16 * at.y) * ref->pitch[0] + 16 * at.x,
          ref->plane[1] + static_cast<ptrdiff_t>(8 * at.y) * ref->pitch[1] + 8 * at.x,
          ref->plane[2] + static_cast<ptrdiff_t>(8 * at.y) * ref->pitch[2] + 8 * at.x,
          ref->pitch[0],
          ref->pitch[1],
          ref->pitch[2]};
}

// Fixed-size row copies the compiler makes single moves.
[[gnu::always_inline]] inline void copy_block(const uint8_t *luma, int luma_pitch, const uint8_t *cb, int cb_pitch,
                                              const uint8_t *cr, int cr_pitch, uint8_t *to_luma, int to_luma_pitch,
                                              uint8_t *to_cb, uint8_t *to_cr, int to_chroma_pitch) {
#pragma GCC unroll 16
  for (int row = 0; row < 16; row++)
    memcpy(to_luma + static_cast<ptrdiff_t>(row) * to_luma_pitch, luma + static_cast<ptrdiff_t>(row) * luma_pitch, 16);
#pragma GCC unroll 8
  for (int row = 0; row < 8; row++) {
    memcpy(to_cb + static_cast<ptrdiff_t>(row) * to_chroma_pitch, cb + static_cast<ptrdiff_t>(row) * cb_pitch, 8);
    memcpy(to_cr + static_cast<ptrdiff_t>(row) * to_chroma_pitch, cr + static_cast<ptrdiff_t>(row) * cr_pitch, 8);
  }
}

// Fills the prediction layout used throughout: luma at pitch 16, and chroma at pitch 16 with Cr
// 256 bytes after Cb. Eight rows of 16 take 128 bytes, so the two chroma blocks cannot overlap.
void copy_still(const still_block &b, uint8_t *luma, uint8_t *chroma) {
  copy_block(b.luma, b.luma_pitch, b.cb, b.cb_pitch, b.cr, b.cr_pitch, luma, 16, chroma, chroma + 256, 16);
}

// The whole-macroblock case of the decoder's motion record fill.
void set_still_motion(h264_macroblock_t *mb) {
  // The copy bypasses the decoder's predictor, so the motion record must be written here, or the
  // macroblock would keep the vectors of an earlier coding. There is one vector for each 4x4
  // block, and one reference index and flag for each 8x8 quarter.
  for (int k = 0; k < 16; k++) {
    mb->mv_x[k] = 0;
    mb->mv_y[k] = 0;
  }
  for (int q = 0; q < 4; q++) {
    mb->ref_idx[q] = static_cast<int8_t>(mb->ref_idx_l0[0]);
    mb->pred_flag_l0[q] = 1;
  }
}

// False, and nothing done, where the block is no plain copy.
bool predict_still(h264_picture_ctx_t *pic, h264_macroblock_t *mb, int mb_addr, uint8_t *luma, uint8_t *chroma) {
  const mb_place at = place_of(pic, mb_addr);
  const image_t *ref = still_reference(pic, mb, at);
  if (!ref) return false;
  copy_still(still_block_of(ref, at), luma, chroma);
  set_still_motion(mb);
  return true;
}

// Prediction at mvd_l0[0][0]; the patterns are cleared for the transforms.
void predict_inter(h264_encoder_ctx_t *ctx, int mb_addr, uint8_t *luma, uint8_t *chroma) {
  h264_macroblock_t *mb = &ctx->pic.macroblocks[mb_addr];
  h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  mb->mb_type = H264_MB_P_L0_16x16;
  mb->pred_mode = H264_MB_PPM_PRED_L0;
  // Must be set before predict_still, which looks up the reference through this index.
  mb->ref_idx_l0[0] = 0;
  if (!predict_still(&ctx->pic, mb, mb_addr, luma, chroma))
    h264_pred_inter_partition_16x16(&ctx->pic, mb, mb_addr, luma, chroma, chroma + 256);
  enc.cbp_luma = enc.cbp_chroma = 0;
}

void predict_and_transform_inter(h264_encoder_ctx_t *ctx, int mb_addr, uint8_t *luma, uint8_t *chroma,
                                 bool predicted) {
  h264_macroblock_t *mb = &ctx->pic.macroblocks[mb_addr];
  h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  // This branch does not write mv_x, mv_y, ref_idx or pred_flag_l0. They must still hold what
  // h264_try_pskip put there when it made the kept prediction.
  if (predicted) {
    // What predict_inter sets besides the prediction and its motion record.
    mb->mb_type = H264_MB_P_L0_16x16;
    mb->pred_mode = H264_MB_PPM_PRED_L0;
    mb->ref_idx_l0[0] = 0;
    enc.cbp_luma = enc.cbp_chroma = 0;
  } else {
    predict_inter(ctx, mb_addr, luma, chroma);
  }
  h264_transform_encode_luma_inter(ctx, ctx->input_pic, mb, mb_addr, &enc.cbp_luma, luma);
  h264_transform_encode_chroma(ctx, ctx->input_pic, mb, mb_addr, false, &enc.cbp_chroma, chroma);
}

// The macroblock keeps no residual: the prediction is its reconstruction.
void zero_residual(h264_encoder_ctx_t *ctx, int mb_addr, const uint8_t *luma, const uint8_t *chroma) {
  h264_macroblock_t *mb = &ctx->pic.macroblocks[mb_addr];
  ctx->enc_mbs[mb_addr].cbp_luma = ctx->enc_mbs[mb_addr].cbp_chroma = 0;
  mb->decode_info->coeffs_zeroed = 1;
  // When the coefficient threshold drops a residual, the transforms have already stored nonzero
  // counts. They are cleared so that the record agrees with the empty coded block patterns.
  clear_counts(mb);
  h264_copy_pred_to_picture(&ctx->pic, mb_addr, luma, chroma);
}

void intra_chroma(h264_encoder_ctx_t *ctx, int mb_addr) {
  h264_macroblock_t *mb = &ctx->pic.macroblocks[mb_addr];
  const mb_place at = place_of(&ctx->pic, mb_addr);
  alignas(16) uint8_t pred[512];
  // The chroma prediction mode must already be in decode_info. The prediction is built from the
  // neighbours' finished samples around this place into a separate buffer, and the picture is
  // written only by the inverse transform at the end.
  h264_predict_intra_chroma_new(&ctx->pic, mb, mb_addr, at.cb, at.cr, at.chroma_pitch, pred, pred + 256, 16);
  uint8_t cbp = 0;
  h264_transform_encode_chroma(ctx, ctx->input_pic, mb, mb_addr, true, &cbp, pred);
  ctx->enc_mbs[mb_addr].cbp_chroma = cbp;
  h264_transform_decode_chroma(mb, at.cb, at.cr, at.chroma_pitch, pred, pred + 256, 16);
}

void set_intra16(h264_macroblock_t *mb, int mode) {
  // The type serves as a carrier for the mode: h264_predict_and_transform_macroblock_intra16x16
  // looks the mode up from it and then stores the final type. The value agrees with
  // h264_encode_intra16x16_mode for coded luma and chroma pattern 2, so mode 2 gives 2 + 1 + 20 =
  // 23.
  mb->mb_type = 21 + mode;  // H264_MB_I_16x16_<mode>_2_1 until coded
  mb->pred_mode = H264_MB_PPM_INTRA_16X16;
}

void set_intra4(h264_macroblock_t *mb) {
  mb->mb_type = H264_MB_I_NxN;
  mb->pred_mode = H264_MB_PPM_INTRA_4X4;
}

void coded_edges(h264_encoder_ctx_t *ctx, int mb_addr) {
  const h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  if (enc.cbp_luma == 0 && enc.cbp_chroma == 0) return;
  h264_macroblock_t *mbs = ctx->pic.macroblocks;
  const uint8_t avail = availability(&ctx->pic, &mbs[mb_addr], mb_addr);
  const int w = ctx->pic.pic_info.width_in_mbs;
  // A neighbour outside the slice or the picture is passed as null. The neighbours' own records
  // are read here, so they must have been coded before.
  h264_set_coeff_edge_flags(&mbs[mb_addr], avail & H264_INTRA_LEFT ? &mbs[mb_addr - 1] : nullptr,
                            avail & H264_INTRA_TOP ? &mbs[mb_addr - w] : nullptr);
}

// Common start of both coders: QPs, coefficient record.
h264_macroblock_t *begin(h264_encoder_ctx_t *ctx, int mb_addr) {
  h264_macroblock_t *mb = &ctx->pic.macroblocks[mb_addr];
  // Whatever was derived from an earlier coding of this record no longer holds.
  mb->nz_valid = false;
  set_qps(ctx, mb, mb_addr);
  // Attached before anything else, since the transforms, the threshold test and zero_residual all
  // reach the levels and flags through this pointer.
  mb->decode_info = &ctx->mb_decode_info[mb_addr];
  mb->decode_info->coeffs_zeroed = 0;
  ctx->enc_mbs[mb_addr].cbp_luma = ctx->enc_mbs[mb_addr].cbp_chroma = 0;
  return mb;
}

// The source and co-located reference of the macroblocks ahead, and the
// next one's records, fetched while this one is coded: the rows of a
// picture lie a pitch apart and come to a new cache line only every few
// macroblocks, which the processor's own prefetching does not see coming.
// Every fourth macroblock fetches the luma lines of the four after the next
// three (both ends of each row's 64 bytes, rows being unaligned), every
// eighth the chroma lines; a row's first fetches its own too. Inlined: the
// compiler takes a function of prefetches alone for one without effects,
// and drops its calls.
[[gnu::always_inline]] inline void prefetch_rows(const image_t *im, int plane, int x, int y, int size) {
  const ptrdiff_t pitch = im->pitch[plane];
  const uint8_t *at = im->plane[plane] + static_cast<ptrdiff_t>(size * y) * pitch + x;
  // Unrolled: the loop's own count and test cost more than its fetches.
#pragma GCC unroll 16
  for (int row = 0; row < size; row++, at += pitch) {
    __builtin_prefetch(at);
    __builtin_prefetch(at + 63);
  }
}

[[gnu::always_inline]] inline void prefetch_ahead(const h264_encoder_ctx_t *ctx, const h264_macroblock_t *mb,
                                                  int mb_addr) {
  const h264_picture_info_t &info = ctx->pic.pic_info;
  const int w = info.width_in_mbs;
  const int y = static_cast<int>((static_cast<int64_t>(mb_addr) * info.width_in_mbs_reciprocal) >> 23);
  const int x = mb_addr - y * w;
  // The last macroblock of a row has no next one in its row, and at the end of the picture there
  // is no further record. The records are fetched for writing, one 64-byte line at a time.
  if (x + 1 < w) {
    const char *next = reinterpret_cast<const char *>(mb + 1);
    for (size_t line = 0; line < sizeof(h264_macroblock_t); line += 64) __builtin_prefetch(next + line, 1);
    __builtin_prefetch(&ctx->mb_decode_info[mb_addr + 1], 1);
    __builtin_prefetch(&ctx->enc_mbs[mb_addr + 1], 1);
  }
  // The record fetches above run for every macroblock, the picture rows below for every fourth one
  // only.
  if (x % 4 != 0) return;
  const h264_ref_pic_t *entry = h264_reference_entry(mb, 0);
  const image_t *pictures[2] = {ctx->input_pic, entry ? entry->image : nullptr};
  for (const image_t *im : pictures) {
    if (!im) continue;
    if (x == 0) prefetch_rows(im, 0, 0, y, 16);
    // At x = 8 this fetches luma columns 192 to 255, macroblocks 12 to 15, and the chroma loop
    // below fetches columns 128 to 191, macroblocks 16 to 23. Near the right edge the 64 bytes may
    // run past the row, which is harmless, as a prefetch of a bad address does not fault.
    if (x + 4 < w) prefetch_rows(im, 0, 16 * (x + 4), y, 16);
    if (x % 8 != 0) continue;
    for (int c = 1; c < 3; c++) {
      if (x == 0) prefetch_rows(im, c, 0, y, 8);
      if (x + 8 < w) prefetch_rows(im, c, 8 * (x + 8), y, 8);
    }
  }
}

}  // namespace

// Indexed by luma QP and compared with the zero-vector SAD: at or below the entry, the macroblock
// is coded at the skip vector without further trial. Up to QP 19 only an exact match (SAD 0)
// passes, and from QP 42 the limit stays at 1000. The values between do not rise steadily: QP 22
// has 208 and QP 23 has 158.
const int32_t h264_pskip_threshold[52] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,    0,    0,    0,    0,    0,
    0,   0,   147, 145, 208, 158, 187, 187, 217, 201, 212, 244,  312,  261,  336,  556,  593,  741,
    706, 751, 546, 545, 339, 920, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};

int h264_encode_intra16x16_mode(int mode, int cbp_luma, int cbp_chroma) {
  // Indexed by 4 for coded luma plus the chroma pattern, which must be 0 to 2; entry 3 is filler
  // between the two groups. Mode 2 with coded luma and chroma pattern 1 reads entry 5, so the type
  // is 2 + 1 + 16 = 19.
  static const int kOffsets[7] = {0, 4, 8, 0, 12, 16, 20};
  return mode + 1 + kOffsets[(cbp_luma > 0 ? 4 : 0) + cbp_chroma];
}

void h264_initial_macroblock_sad(h264_encoder_ctx_t *ctx, int mb_addr) {
  h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  image_t *ref = nullptr;
  h264_derive_reference_picture(&ctx->pic.macroblocks[mb_addr], 0, &ref);
  if (!ref) {
    // Higher than each entry of h264_pskip_threshold, so the threshold can never skip a macroblock
    // that has no reference.
    enc.sad = 65535;
    return;
  }
  const mb_place at = place_of(&ctx->pic, mb_addr);
  const image_t *in = ctx->input_pic;
  // Sums 384 samples of up to 255 each, which may reach 97920 and would not fit 16 bits.
  uint32_t sad = 0;
  for (int p = 0; p < 3; p++) {
    const int s = p ? 8 : 16;
    const uint8_t *a = in->plane[p] + static_cast<ptrdiff_t>(s * at.y) * in->pitch[p] + s * at.x;
    const uint8_t *b = ref->plane[p] + static_cast<ptrdiff_t>(s * at.y) * ref->pitch[p] + s * at.x;
    sad += p ? h264_sad_8x8(a, in->pitch[p], b, ref->pitch[p]) : h264_sad_16x16(a, in->pitch[p], b, ref->pitch[p]);
  }
  enc.sad = static_cast<int32_t>(sad);
}

void h264_pred_luma_motion_vector_fast(h264_picture_ctx_t *pic, h264_macroblock_t *mb, int mb_addr, int16_t mvp[2],
                                       int16_t pskip_mv[2]) {
  const uint8_t avail = availability(pic, mb, mb_addr);
  const int w = pic->pic_info.width_in_mbs;
  struct neighbour {
    bool available;
    int ref;
    int16_t mv[2];
  };
  // An intra neighbour stays available but has reference -1 and a zero vector, while a neighbour
  // outside the slice is unavailable. The difference matters below: only an unavailable neighbour
  // triggers the fallbacks and forces a zero skip vector.
  auto read = [&](bool available, int addr) {
    neighbour n{available, -1, {0, 0}};
    if (available && pic->macroblocks[addr].mb_type >= H264_MB_SI) {  // 27 on: read as inter
      n.ref = 0;
      n.mv[0] = pic->macroblocks[addr].mvd_l0[0][0][0];
      n.mv[1] = pic->macroblocks[addr].mvd_l0[0][0][1];
    }
    return n;
  };
  const neighbour a = read(avail & H264_INTRA_LEFT, mb_addr - 1);
  const neighbour b = read(avail & H264_INTRA_TOP, mb_addr - w);
  neighbour c = read(avail & H264_INTRA_TOP_RIGHT, mb_addr - w + 1);
  // The top left replaces the top right only when the latter is unavailable; an intra top right is
  // kept with its zero vector.
  if (!c.available) c = read(avail & H264_INTRA_TOP_LEFT, mb_addr - w - 1);
  // With nothing above, as in a slice's first row, the left neighbour's vector is taken as it is,
  // which is zero if that neighbour is intra.
  if (!b.available && !c.available && a.available) {
    mvp[0] = a.mv[0];
    mvp[1] = a.mv[1];
  } else {
    const int matches = (a.ref == 0) + (b.ref == 0) + (c.ref == 0);
    // When exactly one neighbour refers to reference 0, its vector is used without a median, so
    // that the zeros of the other two do not pull it down.
    if (matches == 1) {
      const neighbour &only = a.ref == 0 ? a : b.ref == 0 ? b : c;
      mvp[0] = only.mv[0];
      mvp[1] = only.mv[1];
    } else {
      for (int k = 0; k < 2; k++) {
        const int x = a.mv[k], y = b.mv[k], z = c.mv[k];
        // Median of three, taken separately for each component. Left 8, top 6 and an intra top
        // right counting as 0 give 6, through x > y and then y > z.
        mvp[k] = static_cast<int16_t>(x > y ? (y > z ? y : x > z ? z : x) : (x > z ? x : y > z ? z : y));
      }
    }
  }
  // The P_Skip syntax carries no vector, so this must follow the decoder's own rule: zero if the
  // left or top is missing, or if either of them is at rest on reference 0, and the predictor
  // otherwise. A different result would make the decoder's picture drift from the one built here.
  const bool zero = !a.available || !b.available || (a.ref == 0 && a.mv[0] == 0 && a.mv[1] == 0) ||
                    (b.ref == 0 && b.mv[0] == 0 && b.mv[1] == 0);
  pskip_mv[0] = zero ? 0 : mvp[0];
  pskip_mv[1] = zero ? 0 : mvp[1];
}

// Must run after both forward transforms, whose counts and levels it reads. The cost runs on from
// luma into chroma and the function gives up as soon as a limit is passed: luma may cost 5 at most
// and the whole macroblock 6, so luma 4 with chroma 2 is dropped, but luma 4 with chroma 3 is
// kept.
bool h264_try_coeff_threshold(const h264_macroblock_t *mb) {
  const h264_decode_info_t *info = mb->decode_info;
  auto cost = [&](int slot, int first) {
    int16_t levels[16];
    for (int i = 0; i < 16; i++) levels[i] = static_cast<int16_t>(info->blocks[slot][i]);
    return h264_coeff_cost(levels, first);
  };
  int total = 0;
  for (int i = 0; i < 16; i++) {
    if (mb->total_coeff[i] == 0) continue;
    total += cost(i, 0);
    if (total > 5) return false;
  }
  for (int c = 0; c < 2; c++) {
    const int base = c ? H264_BLOCK_CR_AC : H264_BLOCK_CB_AC;
    // The DC levels are read without looking at a count, so both DC pointers must be valid even
    // when nothing is coded. A single nonzero DC level keeps the residual, whatever the cost.
    const int32_t *dc = info->blocks[H264_BLOCK_CB_DC + c];
    for (int j = 0; j < 4; j++) {
      if (mb->total_coeff[base + j] > 0) {
        // Starts at coefficient 1, because the DC of a chroma block is held in the separate DC
        // block.
        total += cost(base + j, 1);
        if (total > 6) return false;
      }
      if (dc[j] != 0) return false;
    }
  }
  return true;
}

void h264_copy_pred_to_picture(h264_picture_ctx_t *pic, int mb_addr, const uint8_t *luma_pred,
                               const uint8_t *chroma_pred) {
  const mb_place at = place_of(pic, mb_addr);
  // Most macroblocks of a still scene come here.
  copy_block(luma_pred, 16, chroma_pred, 16, chroma_pred + 256, 16, at.luma, at.luma_pitch, at.cb, at.cr,
             at.chroma_pitch);
}

// Predicts at the skip vector and asks whether the quantised residual would vanish. If so, the
// macroblock is finished, picture included; if not, the prediction and its vector are handed back
// so that a search ending at the same vector need not predict again. It needs begin to have run,
// for the QPs and decode_info.
bool h264_try_pskip(h264_encoder_ctx_t *ctx, int mb_addr, const int16_t pskip_mv[2],
                    h264_inter_prediction_t *kept) {
  h264_macroblock_t *mb = &ctx->pic.macroblocks[mb_addr];
  mb->mvd_l0[0][0][0] = pskip_mv[0];
  mb->mvd_l0[0][0][1] = pskip_mv[1];
  h264_inter_prediction_t local;
  h264_inter_prediction_t *prediction = kept ? kept : &local;
  uint8_t *const luma = prediction->luma, *const chroma = prediction->chroma;
  const mb_place at = place_of(&ctx->pic, mb_addr);
  h264_skip_trial_t trial;
  // A still block is tried against the reference itself, and copied once:
  // to the picture when skipped, else to the prediction kept.
  mb->mb_type = H264_MB_P_L0_16x16;
  mb->pred_mode = H264_MB_PPM_PRED_L0;
  mb->ref_idx_l0[0] = 0;
  const image_t *ref = still_reference(&ctx->pic, mb, at);
  still_block still{};
  if (ref) {
    still = still_block_of(ref, at);
    set_still_motion(mb);
    trial.luma_prediction = still.luma;
    trial.luma_prediction_pitch = still.luma_pitch;
    trial.chroma_prediction[0] = still.cb;
    trial.chroma_prediction[1] = still.cr;
    trial.chroma_prediction_pitch[0] = still.cb_pitch;
    trial.chroma_prediction_pitch[1] = still.cr_pitch;
  } else {
    h264_pred_inter_partition_16x16(&ctx->pic, mb, mb_addr, luma, chroma, chroma + 256);
    trial.luma_prediction = luma;
    trial.luma_prediction_pitch = 16;
    trial.chroma_prediction[0] = chroma;
    trial.chroma_prediction[1] = chroma + 256;
    trial.chroma_prediction_pitch[0] = trial.chroma_prediction_pitch[1] = 16;
  }
  ctx->enc_mbs[mb_addr].cbp_luma = ctx->enc_mbs[mb_addr].cbp_chroma = 0;
  mb->total_coeff[H264_BLOCK_LUMA_DC] = 0;
  const image_t *in = ctx->input_pic;
  // Declared outside the branch because trial.luma may point into it until the trial has run.
  alignas(16) uint8_t filtered[256];
  if (ctx->config.temporal_noise_reduction) {
    trial.luma = h264_inter_luma_source(ctx, in, mb, mb_addr, filtered, &trial.luma_pitch);
  } else {
    // h264_inter_luma_source's answer without its filter.
    trial.luma_pitch = in->pitch[0];
    trial.luma = in->plane[0] + static_cast<ptrdiff_t>(16 * at.y) * in->pitch[0] + 16 * at.x;
  }
  for (int c = 0; c < 2; c++) {
    trial.chroma_pitch[c] = in->pitch[1 + c];
    trial.chroma[c] = in->plane[1 + c] + static_cast<ptrdiff_t>(8 * at.y) * in->pitch[1 + c] + 8 * at.x;
  }
  trial.qp_y = mb->qp_y;
  trial.qp_c[0] = mb->qp_cb;
  trial.qp_c[1] = mb->qp_cr;
  // Follows the setting under which the full inter coding may also drop a cheap residual.
  trial.drop = ctx->config.coeff_threshold != 0;
  if (h264_skip_trial_vanishes(&trial)) {
    // zero_residual's work, the picture written from the trial's prediction.
    mb->decode_info->coeffs_zeroed = 1;
    clear_counts(mb);
    copy_block(trial.luma_prediction, trial.luma_prediction_pitch, trial.chroma_prediction[0],
               trial.chroma_prediction_pitch[0], trial.chroma_prediction[1], trial.chroma_prediction_pitch[1],
               at.luma, at.luma_pitch, at.cb, at.cr, at.chroma_pitch);
    return true;
  }
  // In the still case the trial read the reference directly and the buffers are still empty, so
  // they are filled before being marked as made. In the other case the predictor has already
  // written them.
  if (ref) copy_still(still, luma, chroma);
  prediction->mv[0] = pskip_mv[0];
  prediction->mv[1] = pskip_mv[1];
  prediction->made = true;
  mb->mb_type = H264_MB_P_L0_16x16;
  // Only the vector in mvd_l0 is reset. The motion record in mv_x and mv_y keeps the trial's
  // vector, and the reuse of the kept prediction depends on that.
  mb->mvd_l0[0][0][0] = mb->mvd_l0[0][0][1] = 0;
  return false;
}

// Needs begin to have run, since zero_residual writes through decode_info. The vector stays in
// mvd_l0, where later macroblocks read it as their neighbour's.
void h264_zero_transform_macroblock_inter16x16(h264_encoder_ctx_t *ctx, int mb_addr, const int16_t mv[2]) {
  h264_macroblock_t *mb = &ctx->pic.macroblocks[mb_addr];
  mb->mvd_l0[0][0][0] = mv[0];
  mb->mvd_l0[0][0][1] = mv[1];
  mb->mb_type = H264_MB_P_L0_16x16;
  mb->pred_mode = H264_MB_PPM_PRED_L0;
  mb->ref_idx_l0[0] = 0;
  alignas(16) uint8_t luma[256], chroma[512];
  // The residual would be thrown away: only the prediction is made.
  h264_pred_inter_partition_16x16(&ctx->pic, mb, mb_addr, luma, chroma, chroma + 256);
  zero_residual(ctx, mb_addr, luma, chroma);
}

void h264_predict_and_transform_macroblock_inter16x16(h264_encoder_ctx_t *ctx, int mb_addr,
                                                      const h264_me_result_t *me, h264_inter_prediction_t *kept) {
  h264_macroblock_t *mb = &ctx->pic.macroblocks[mb_addr];
  h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  mb->mvd_l0[0][0][0] = me->mv_x;
  mb->mvd_l0[0][0][1] = me->mv_y;
  // The made flag is tested before the vector, which is uninitialised until h264_try_pskip has
  // filled it. Both components must match, as the prediction holds for that exact vector only.
  const bool predicted = kept && kept->made && kept->mv[0] == me->mv_x && kept->mv[1] == me->mv_y;
  h264_inter_prediction_t local;
  h264_inter_prediction_t *prediction = predicted ? kept : &local;
  uint8_t *const luma = prediction->luma, *const chroma = prediction->chroma;
  predict_and_transform_inter(ctx, mb_addr, luma, chroma, predicted);
  // Dropping the residual only clears the patterns here; zero_residual below then clears the
  // counts and writes the bare prediction, just as for a residual that quantised to nothing.
  if (ctx->config.coeff_threshold && h264_try_coeff_threshold(mb)) enc.cbp_luma = enc.cbp_chroma = 0;
  if (enc.cbp_luma == 0 && enc.cbp_chroma == 0) {
    zero_residual(ctx, mb_addr, luma, chroma);
    return;
  }
  // The prediction goes to the picture whole and the residual is added in
  // place, as the decoder does: blocks without levels are then left alone.
  const mb_place at = place_of(&ctx->pic, mb_addr);
  copy_block(luma, 16, chroma, 16, chroma + 256, 16, at.luma, at.luma_pitch, at.cb, at.cr, at.chroma_pitch);
  h264_transform_decode_4x4_common(mb->decode_info->blocks, at.luma, at.luma_pitch, at.luma, at.luma_pitch,
                                   mb->total_coeff, 16, H264_BLOCKS_LUMA, nullptr, mb->qp_y);
  // Chroma is rebuilt this way for 4:2:0 only. Source and destination are the same, since the
  // prediction already lies in the picture.
  if (ctx->pic.pic_info.chroma_array_type == 1)
    h264_transform_decode_chroma(mb, at.cb, at.cr, at.chroma_pitch, at.cb, at.cr, at.chroma_pitch);
}

void h264_predict_and_transform_macroblock_intra16x16(h264_encoder_ctx_t *ctx, int mb_addr) {
  h264_macroblock_t *mb = &ctx->pic.macroblocks[mb_addr];
  h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  const mb_place at = place_of(&ctx->pic, mb_addr);
  // The mode comes from mb_type, so set_intra16 must have been called with the chosen mode first.
  const int mode = kIntra16x16PredMode[mb->mb_type - H264_MB_I_16x16_FIRST];
  mb->mb_type = H264_MB_I_16x16_FIRST + mode;
  alignas(16) uint8_t pred[256];
  h264_predict_intra_16x16_new(&ctx->pic, mb, mb_addr, at.luma, at.luma_pitch, pred, 16);
  uint8_t cbp_luma = 0;
  h264_transform_encode_i16x16(ctx, ctx->input_pic, mb, mb_addr, &cbp_luma, pred);
  // The syntax carries all sixteen AC blocks or none.
  enc.cbp_luma = cbp_luma ? 15 : 0;
  h264_transform_decode_intra_16x16(mb, at.luma, at.luma_pitch, pred);
  intra_chroma(ctx, mb_addr);
  // The final type encodes both coded block patterns, so it can be formed only after intra_chroma
  // has stored the chroma one.
  mb->mb_type = h264_encode_intra16x16_mode(mode, enc.cbp_luma, enc.cbp_chroma);
}

void h264_predict_and_transform_macroblock_intra4x4(h264_encoder_ctx_t *ctx, int mb_addr) { intra_chroma(ctx, mb_addr); }

bool h264_median_filter_temporal_mb(const h264_encoder_ctx_t *ctx, int mb_addr, uint8_t *output,
                                    const h264_macroblock_t *) {
  // The median needs exactly three pictures; until the history is full the output is left
  // untouched.
  if (ctx->tnr_history_count != 3) return false;
  QZ_ASSERT(ctx->tnr_history[0] == ctx->input_pic, "the newest history picture is not the one in coding");
  const mb_place at = place_of(&ctx->pic, mb_addr);
  const uint8_t *rows[3];
  for (int k = 0; k < 3; k++) {
    const image_t *p = ctx->tnr_history[k];
    rows[k] = p->plane[0] + static_cast<ptrdiff_t>(16 * at.y) * p->pitch[0] + 16 * at.x;
  }
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      const int a = rows[0][y * ctx->tnr_history[0]->pitch[0] + x], b = rows[1][y * ctx->tnr_history[1]->pitch[0] + x],
                c = rows[2][y * ctx->tnr_history[2]->pitch[0] + x];
      const int lo = a < b ? a : b, hi = a < b ? b : a;
      // Median as the larger of lo and the smaller of hi and c. Samples 100, 108 and 90 give lo
      // 100 and hi 108, then 90 from the inner minimum, and so 100.
      output[16 * y + x] = static_cast<uint8_t>(lo > (hi < c ? hi : c) ? lo : (hi < c ? hi : c));
    }
  // The filtered block is accepted only while it stays close to the source, below about 2.7 levels
  // per sample on average (700 / 256). Output has been written even when this returns false, so
  // the caller must heed the result.
  return h264_sad_16x16(output, 16, rows[0], ctx->tnr_history[0]->pitch[0]) < 700;
}

void h264_encode_macroblock(h264_encoder_ctx_t *ctx, int mb_addr) {
  // Only the skip threshold reads the zero-vector SAD.
  if (ctx->config.pskip_threshold) h264_initial_macroblock_sad(ctx, mb_addr);
  h264_macroblock_t *mb = begin(ctx, mb_addr);
  h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  const h264_encoder_config_t &config = ctx->config;
  if (ctx->is_idr) {
    // Presets DC prediction for luma and chroma, which is what gets coded when no mode decision is
    // configured.
    set_intra16(mb, H264_INTRA16X16_PRED_MODE_DC);
    mb->decode_info->intra_chroma_pred_mode = H264_INTRA_CHROMA_PRED_MODE_DC;
    if (config.intra_mode_decision == 0) {
      h264_predict_and_transform_macroblock_intra16x16(ctx, mb_addr);
    } else {
      set_intra_inputs(ctx, mb_addr);
      h264_intra16_result_t i16;
      h264_analyse_intra16x16(ctx, mb_addr, &i16);
      set_intra16(mb, i16.mode);
      mb->decode_info->intra_chroma_pred_mode = h264_analyse_intra_chroma(ctx, mb_addr);
      // The 16x16 cost is passed in as the one to beat, and 4x4 must be strictly cheaper to win.
      if (config.intra_4x4 && h264_analyse_intra4x4(ctx, mb_addr, i16.cost) < i16.cost) {
        set_intra4(mb);
        h264_predict_and_transform_macroblock_intra4x4(ctx, mb_addr);
      } else {
        // Written again after the 4x4 analysis, so that the coder finds the 16x16 mode in mb_type
        // whatever that analysis left there.
        set_intra16(mb, i16.mode);
        h264_predict_and_transform_macroblock_intra16x16(ctx, mb_addr);
      }
    }
  } else {
    prefetch_ahead(ctx, mb, mb_addr);
    mb->mb_type = H264_MB_P_L0_16x16;
    mb->pred_mode = H264_MB_PPM_PRED_L0;
    // Without motion search or without a reference this stays a zero vector of cost 0. No intra
    // cost of 0 or more is below that, so the inter coding is then kept.
    h264_me_result_t me{0, 0, 0, 0};
    h264_pred_luma_motion_vector_fast(&ctx->pic, mb, mb_addr, enc.mvp, enc.pskip_mv);
    // Returning here and after a successful skip trial bypasses coded_edges, which would do
    // nothing anyway, as both coded block patterns are zero.
    if (config.pskip_threshold && enc.sad <= h264_pskip_threshold[mb->qp_y]) {
      h264_zero_transform_macroblock_inter16x16(ctx, mb_addr, enc.pskip_mv);
      return;
    }
    h264_inter_prediction_t kept;
    // The rest of the struct is left uninitialised; this flag alone keeps it from being read when
    // the skip test is off.
    kept.made = false;
    if (config.pskip_test && h264_try_pskip(ctx, mb_addr, enc.pskip_mv, &kept)) return;
    if (config.motion_search) {
      image_t *ref = nullptr;
      h264_derive_reference_picture(mb, 0, &ref);
      if (ref) h264_motion_search(ctx, &ctx->pic.pic_info, ctx->input_pic, ref, enc.mvp, mb_addr, &me);
    }
    bool inter = true;
    if (config.intra_in_inter) {
      // The intra analyses run between the skip trial and the possible reuse of its prediction, so
      // they must leave the inter motion record alone.
      set_intra_inputs(ctx, mb_addr);
      h264_intra16_result_t i16;
      h264_analyse_intra16x16(ctx, mb_addr, &i16);
      int cost4 = kWorst;
      // The costlier 4x4 analysis runs only if 16x16 came within a multiple of the inter cost.
      // With a threshold of 2 and an inter cost of 3000, a 16x16 cost of 5000 leads to it and 7000
      // does not. The product is taken in 64 bits so that a large cost cannot overflow.
      if (config.intra_4x4 && static_cast<int64_t>(i16.cost) < static_cast<int64_t>(config.intra_4x4_threshold) * me.cost)
        cost4 = h264_analyse_intra4x4(ctx, mb_addr, me.cost < i16.cost ? me.cost : i16.cost);
      const int best = i16.cost < cost4 ? i16.cost : cost4;
      // Ties go to inter, and below, where both intra costs are equal, to intra 16x16.
      if (best < me.cost) {
        inter = false;
        mb->decode_info->intra_chroma_pred_mode = h264_analyse_intra_chroma(ctx, mb_addr);
        if (i16.cost == best) {
          set_intra16(mb, i16.mode);
          h264_predict_and_transform_macroblock_intra16x16(ctx, mb_addr);
        } else {
          set_intra4(mb);
          h264_predict_and_transform_macroblock_intra4x4(ctx, mb_addr);
        }
      }
    }
    if (inter) h264_predict_and_transform_macroblock_inter16x16(ctx, mb_addr, &me, &kept);
  }
  // Comes last because it depends on the final coded block patterns and counts.
  coded_edges(ctx, mb_addr);
}

void h264_encode_macroblock_trivial(h264_encoder_ctx_t *ctx, int mb_addr) {
  h264_macroblock_t *mb = begin(ctx, mb_addr);
  h264_enc_mb_t &enc = ctx->enc_mbs[mb_addr];
  if (!ctx->is_idr) {
    mb->pred_mode = H264_MB_PPM_PRED_L0;
    h264_pred_luma_motion_vector_fast(&ctx->pic, mb, mb_addr, enc.mvp, enc.pskip_mv);
    h264_zero_transform_macroblock_inter16x16(ctx, mb_addr, enc.pskip_mv);
    return;
  }
  mb->pred_mode = H264_MB_PPM_INTRA_16X16;
  mb->mb_type = H264_MB_I_16x16_FIRST + H264_INTRA16X16_PRED_MODE_DC;  // no residual
  h264_decode_info_t *info = mb->decode_info;
  info->intra_chroma_pred_mode = H264_INTRA_CHROMA_PRED_MODE_DC;
  // Points each slot at the one shared block of zeros instead of clearing levels, so the inverse
  // transforms below add nothing and the reconstruction equals the prediction. The block is
  // shared, so nothing may write levels through these pointers.
  for (const int32_t *&block : info->blocks) block = h264_zero_coeffs_block;
  clear_counts(mb);
  const mb_place at = place_of(&ctx->pic, mb_addr);
  alignas(16) uint8_t luma[256], chroma[512];
  // Even without a residual the DC prediction depends on the neighbours' reconstructed samples, so
  // they must be finished first.
  h264_predict_intra_16x16_new(&ctx->pic, mb, mb_addr, at.luma, at.luma_pitch, luma, 16);
  h264_predict_intra_chroma_new(&ctx->pic, mb, mb_addr, at.cb, at.cr, at.chroma_pitch, chroma, chroma + 256, 16);
  h264_transform_decode_intra_16x16(mb, at.luma, at.luma_pitch, luma);
  h264_transform_decode_chroma(mb, at.cb, at.cr, at.chroma_pitch, chroma, chroma + 256, 16);
}
