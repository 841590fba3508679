// List-0 inter prediction: motion vectors, references, motion compensation
// and the lazily replicated luma margins of reference pictures.
#include "codecs/video/h264/decoder/h264_inter_pred.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "codecs/video/h264/common/h264_filter_kernels.h"
#include "codecs/video/h264/common/h264_interpolate.h"
#include "codecs/video/h264/decoder/h264_neighbours.h"

// The flags cover the largest picture the parser admits: 135 bands of 16
// rows and 240 strips of 16 columns.
static_assert(H264_EDGE_RIGHT_BANDS - H264_EDGE_LEFT_BANDS >= (135 + 7) / 8);
static_assert(H264_EDGE_TOP_STRIPS - H264_EDGE_RIGHT_BANDS >= (135 + 7) / 8);
static_assert(H264_EDGE_BOTTOM_STRIPS - H264_EDGE_TOP_STRIPS >= 240 / 8);
static_assert(H264_EDGE_BOTTOM_STRIPS + 240 / 8 <= sizeof(h264_ref_pic_t::edge_flags));

namespace {

// Whole ints, kept in registers: narrow fields written one by one and read
// together stall store forwarding.
struct motion {
  int available;
  int ref_idx;
  int mv[2];
};

int32_t row_of(const h264_picture_info_t &info, int32_t addr) {
  return static_cast<int32_t>((static_cast<int64_t>(addr) * info.width_in_mbs_reciprocal) >> 23);
}

bool sub_partitioned(int mb_type) { return mb_type == H264_MB_P_8x8 || mb_type == H264_MB_P_8x8ref0; }

// The macroblock and its neighbours A (left), B (above), C (above right)
// and D (above left), null where not available to it.
struct neighbourhood {
  const h264_macroblock_t *self, *a, *b, *c, *d;
};

[[gnu::always_inline]] inline neighbourhood neighbourhood_of(const h264_picture_ctx_t *pic, const h264_macroblock_t *mb,
                                                           int32_t mb_addr) {
  const h264_picture_info_t &info = pic->pic_info;
  const int32_t width = info.width_in_mbs, column = mb_addr - row_of(info, mb_addr) * width;
  const int32_t first = mb->slice->first_mb_in_slice;
  const h264_macroblock_t *mbs = pic->macroblocks;
  auto at = [&](int32_t n, bool inside) { return inside && n >= 0 && n >= first ? &mbs[n] : nullptr; };
  return {&mbs[mb_addr], at(mb_addr - 1, column != 0), at(mb_addr - width, true),
          at(mb_addr - width + 1, column != width - 1), at(mb_addr - width - 1, column != 0)};
}

// The motion of the 4x4 block covering (xn, yn), relative to the
// macroblock's top-left sample (at most one block outside it). Inlined:
// the record returned through memory stalls store forwarding.
[[gnu::always_inline]] inline motion motion_at(const neighbourhood &nb, int xn, int yn) {
  const h264_macroblock_t *m;
  if (yn >= 16) return {0, -1, {0, 0}};
  if (yn >= 0)
    m = xn < 0 ? nb.a : xn < 16 ? nb.self : nullptr;
  else
    m = xn < 0 ? nb.d : xn < 16 ? nb.b : nb.c;
  if (!m) return {0, -1, {0, 0}};
  const int xw = xn & 15, yw = yn & 15;
  const int q = (yw / 8) * 2 + xw / 8;
  if (m->mb_type < H264_MB_P_L0_16x16 || !m->pred_flag_l0[q]) return {1, -1, {0, 0}};
  const int b = (yw / 4) * 4 + xw / 4;
  return {1, m->ref_idx[q], {m->mv_x[b], m->mv_y[b]}};
}

// Minima and maxima only: the vectors' order is the picture's, a branch on
// it a guess.
int16_t median(int a, int b, int c) {
  const int lo = std::min(a, b), hi = std::max(a, b);
  return static_cast<int16_t>(std::max(lo, std::min(hi, c)));
}

// Position and size of a (sub-)partition; false when it does not exist.
bool partition_shape(const h264_macroblock_t *mb, int part, int sub, int *x, int *y, int *w,
                     int *h) {
  const int t = mb->mb_type - H264_MB_P_L0_16x16;
  if (t < 0 || t > H264_MB_P_SKIP - H264_MB_P_L0_16x16) return false;
  h264_inverse_macroblock_partition(part, mb->mb_type, x, y);
  if (!sub_partitioned(mb->mb_type)) {
    *w = kMbPartWidth[t];
    *h = kMbPartHeight[t];
    return true;
  }
  const int s = mb->sub_mb_type[part];
  if (s < 0 || s > H264_SMB_P_L0_4x4) return false;
  int sx, sy;
  h264_inverse_sub_macroblock_partition(mb, part, sub, &sx, &sy);
  *x += sx;
  *y += sy;
  *w = kSubMbPartWidthHeight[s][0];
  *h = kSubMbPartWidthHeight[s][1];
  return true;
}

void fill_block(uint8_t *dst, int pitch, int w, int h, uint8_t value) {
  for (int j = 0; j < h; j++) memset(dst + static_cast<ptrdiff_t>(j) * pitch, value, static_cast<size_t>(w));
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Lazy-margin bits: the margin is written completely, then the bit is
// published with release order, which keeps those writes before it.
bool flag_set(h264_ref_pic_t *entry, int byte, int bit) {
  return (std::atomic_ref<uint8_t>(entry->edge_flags[byte]).load(std::memory_order_acquire) >> bit) & 1;
}
void flag_publish(h264_ref_pic_t *entry, int byte, int bit) {
  std::atomic_ref<uint8_t>(entry->edge_flags[byte]).fetch_or(static_cast<uint8_t>(1u << bit),
                                                             std::memory_order_release);
}
bool map_set(h264_ref_pic_t *entry, int base, int index) {
  return flag_set(entry, base + index / 8, index % 8);
}
void map_publish(h264_ref_pic_t *entry, int base, int index) {
  flag_publish(entry, base + index / 8, index % 8);
}

void fill_corner(uint8_t *top_left, int pitch, uint8_t value) {
  fill_block(top_left, pitch, H264_LUMA_MARGIN, H264_LUMA_MARGIN, value);
}

// Chroma position of a luma sample position moved by a vector.
// x and y are positions in the picture, never negative.
int xc_of(const h264_picture_info_t &info, int x, int mvx) {
  return clamp((x >> 1) + (mvx >> 3), -8, info.chroma_width - 1);
}
int yc_of(const h264_picture_info_t &info, int y, int mvy) {
  return clamp((y >> 1) + (mvy >> 3), -8, info.chroma_height - 1);
}

// Asks the cache for the samples 64 luma columns right of (x, y), 32 chroma
// columns right of (xc, yc), of a reference: a quarter of the 16 luma rows
// (8 chroma rows) at each macroblock, chosen by its column, so that a row
// of macroblocks moving alike finds them there.
void prefetch_ahead(const image_t *ref, bool chroma, int column, int x, int y, int xc, int yc) {
  const int band = column & 3;
  const uint8_t *luma = ref->plane[0] + static_cast<ptrdiff_t>(y + 4 * band) * ref->pitch[0] + x + 64;
  for (int r = 0; r < 4; r++) __builtin_prefetch(luma + static_cast<ptrdiff_t>(r) * ref->pitch[0]);
  if (!chroma) return;
  const ptrdiff_t c = static_cast<ptrdiff_t>(yc + 2 * band) * ref->pitch[1] + xc + 32;
  for (int r = 0; r < 2; r++) {
    __builtin_prefetch(ref->plane[1] + c + r * ref->pitch[1]);
    __builtin_prefetch(ref->plane[2] + c + r * ref->pitch[1]);
  }
}

// The same for the picture being written, whose samples have been out of
// the cache since it was last used: a cold line costs each store a trip.
void prefetch_destination_ahead(uint8_t *luma, int luma_pitch, uint8_t *cb, uint8_t *cr, int chroma_pitch,
                                int column, bool chroma) {
  const int band = column & 3;
  for (int r = 4 * band; r < 4 * band + 4; r++) __builtin_prefetch(luma + static_cast<ptrdiff_t>(r) * luma_pitch + 64, 1);
  if (!chroma) return;
  for (int r = 2 * band; r < 2 * band + 2; r++) {
    __builtin_prefetch(cb + static_cast<ptrdiff_t>(r) * chroma_pitch + 32, 1);
    __builtin_prefetch(cr + static_cast<ptrdiff_t>(r) * chroma_pitch + 32, 1);
  }
}

// The record above and two columns right: the next macroblock's neighbour
// C, whose lines the row above left in a far cache level long ago. Its
// first line holds the type, the fourth the motion.
void prefetch_neighbour_ahead(const h264_picture_ctx_t *pic, int32_t mb_addr) {
  const int32_t n = mb_addr - pic->pic_info.width_in_mbs + 2;
  if (n < 0 || n >= mb_addr) return;
  const char *record = reinterpret_cast<const char *>(&pic->macroblocks[n]);
  __builtin_prefetch(record);
  __builtin_prefetch(record + offsetof(h264_macroblock_t, mv_x));
}

}  // namespace

void h264_derive_reference_picture(const h264_macroblock_t *mb, int ref_idx, image_t **picture) {
  h264_ref_pic_t *entry = h264_reference_entry(mb, ref_idx);
  *picture = entry ? entry->image : nullptr;
}

namespace {

// Inlined where the shape is known (a whole macroblock): the neighbours'
// block indices then fold to constants.
[[gnu::always_inline]] inline void derive_motion(const h264_picture_ctx_t *pic, const h264_macroblock_t *mb,
                                                 int32_t mb_addr, int mb_part_idx, int sub_mb_part_idx, int x,
                                                 int y, int width, int *pred_flag_l0, int *ref_idx_l0,
                                                 int16_t mv[2]) {
  const bool skip = mb->mb_type == H264_MB_P_SKIP;
  bool list0 = skip;
  if (sub_partitioned(mb->mb_type)) {
    const int s = mb->sub_mb_type[mb_part_idx];
    list0 = s >= 0 && s <= H264_SMB_P_L0_4x4;
  } else if (!skip && mb->mb_type >= 0 && mb->mb_type < 60 && mb_part_idx < 2) {
    list0 = h264_mb_part_pred_mode[mb_part_idx][mb->mb_type] == H264_MB_PPM_PRED_L0;
  }
  if (!list0) {
    *pred_flag_l0 = 0;
    *ref_idx_l0 = -1;
    mv[0] = mv[1] = 0;
    return;
  }
  const int ref_idx = skip ? 0 : mb->ref_idx_l0[mb_part_idx];
  *pred_flag_l0 = 1;
  *ref_idx_l0 = ref_idx;
  const neighbourhood nb = neighbourhood_of(pic, mb, mb_addr);
  motion a = motion_at(nb, x - 1, y);
  motion b = motion_at(nb, x, y - 1);
  // Above-right inside the macroblock is not decoded yet for the shapes
  // whose top-right lies in a later quadrant.
  const bool c_later = x + width == 8 && (y == 4 || y == 12);
  motion c = c_later ? motion{0, -1, {0, 0}} : motion_at(nb, x + width, y - 1);
  if (!c.available) c = motion_at(nb, x - 1, y - 1);
  if (skip) {
    const bool zero_a = a.ref_idx == 0 && a.mv[0] == 0 && a.mv[1] == 0;
    const bool zero_b = b.ref_idx == 0 && b.mv[0] == 0 && b.mv[1] == 0;
    if (!a.available || !b.available || zero_a || zero_b) {
      mv[0] = mv[1] = 0;
      return;
    }
  }
  if (!b.available && !c.available && a.available) b = c = a;
  // The neighbour whose vector is taken as it stands: 0 to 2 for A to C,
  // or -1 for the median.
  int pick = -1;
  if (mb->mb_type == H264_MB_P_L0_L0_16x8) {
    if ((mb_part_idx == 0 ? b : a).ref_idx == ref_idx) pick = mb_part_idx == 0 ? 1 : 0;
  } else if (mb->mb_type == H264_MB_P_L0_L0_8x16) {
    if ((mb_part_idx == 0 ? a : c).ref_idx == ref_idx) pick = mb_part_idx == 0 ? 0 : 2;
  }
  if (pick < 0) {
    const int matches = (a.ref_idx == ref_idx) + (b.ref_idx == ref_idx) + (c.ref_idx == ref_idx);
    if (matches == 1) pick = a.ref_idx == ref_idx ? 0 : b.ref_idx == ref_idx ? 1 : 2;
  }
  for (int k = 0; k < 2; k++)
    mv[k] = static_cast<int16_t>(pick == 0 ? a.mv[k] : pick == 1 ? b.mv[k] : pick == 2 ? c.mv[k]
                                                                                     : median(a.mv[k], b.mv[k], c.mv[k]));
  if (!skip) {
    mv[0] = static_cast<int16_t>(mv[0] + mb->mvd_l0[mb_part_idx][sub_mb_part_idx][0]);
    mv[1] = static_cast<int16_t>(mv[1] + mb->mvd_l0[mb_part_idx][sub_mb_part_idx][1]);
  }
}

}  // namespace

void h264_derive_mv_refidx(h264_picture_ctx_t *pic, h264_macroblock_t *mb, int32_t mb_addr,
                           int mb_part_idx, int sub_mb_part_idx, int, int x, int y, int width,
                           int, int *pred_flag_l0, int *ref_idx_l0, int16_t mv[2]) {
  derive_motion(pic, mb, mb_addr, mb_part_idx, sub_mb_part_idx, x, y, width, pred_flag_l0, ref_idx_l0, mv);
}

void h264_pred_luma_motion_vector_slow(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                       int32_t mb_addr, int mb_part_idx, int sub_mb_part_idx,
                                       int16_t predictor[2], int *ref_idx) {
  int x = 0, y = 0, w = 16, h = 16, flag;
  partition_shape(mb, mb_part_idx, sub_mb_part_idx, &x, &y, &w, &h);
  const int32_t row = row_of(pic->pic_info, mb_addr);
  const int mb_x = 16 * (mb_addr - row * pic->pic_info.width_in_mbs);
  h264_derive_mv_refidx(pic, mb, mb_addr, mb_part_idx, sub_mb_part_idx, mb_x, x, y, w, h, &flag,
                        ref_idx, predictor);
  if (flag && mb->mb_type != H264_MB_P_SKIP) {
    predictor[0] = static_cast<int16_t>(predictor[0] - mb->mvd_l0[mb_part_idx][sub_mb_part_idx][0]);
    predictor[1] = static_cast<int16_t>(predictor[1] - mb->mvd_l0[mb_part_idx][sub_mb_part_idx][1]);
  }
}

void h264_pred_chroma_motion_vector(h264_picture_ctx_t *, h264_macroblock_t *,
                                    const int16_t luma[2], int, int16_t chroma[2]) {
  chroma[0] = luma[0];
  chroma[1] = luma[1];
}

namespace {

// Inlined for a whole macroblock, the stores become a few wide ones, which
// the wide reads of the deblocking strengths take straight from the store
// buffer.
[[gnu::always_inline]] inline void fill_motion(h264_macroblock_t *mb, int x, int y, int width, int height,
                                               const int16_t mv[2], int ref_idx, int pred_flag_l0) {
  for (int by = y / 4; by < (y + height) / 4; by++)
    for (int bx = x / 4; bx < (x + width) / 4; bx++) {
      mb->mv_x[4 * by + bx] = mv[0];
      mb->mv_y[4 * by + bx] = mv[1];
    }
  for (int qy = y / 8; qy <= (y + height - 1) / 8; qy++)
    for (int qx = x / 8; qx <= (x + width - 1) / 8; qx++) {
      mb->ref_idx[2 * qy + qx] = static_cast<int8_t>(ref_idx);
      mb->pred_flag_l0[2 * qy + qx] = static_cast<uint8_t>(pred_flag_l0);
    }
}

// The same for a whole macroblock, spelt as the few wide stores it is.
[[gnu::always_inline]] inline void fill_whole(h264_macroblock_t *mb, const int16_t mv[2], int ref_idx,
                                              int pred_flag_l0) {
  const uint64_t x4 = 0x0001000100010001ull * static_cast<uint16_t>(mv[0]);
  const uint64_t y4 = 0x0001000100010001ull * static_cast<uint16_t>(mv[1]);
  const uint64_t xs[4] = {x4, x4, x4, x4}, ys[4] = {y4, y4, y4, y4};
  memcpy(mb->mv_x, xs, sizeof xs);
  memcpy(mb->mv_y, ys, sizeof ys);
  const uint32_t refs = 0x01010101u * static_cast<uint8_t>(ref_idx);
  const uint32_t flags = 0x01010101u * static_cast<uint8_t>(pred_flag_l0);
  memcpy(mb->ref_idx, &refs, sizeof refs);
  memcpy(mb->pred_flag_l0, &flags, sizeof flags);
}
static_assert(sizeof(h264_macroblock_t::mv_x) == 32 && sizeof(h264_macroblock_t::ref_idx) == 4 &&
              sizeof(h264_macroblock_t::pred_flag_l0) == 4);

}  // namespace

void h264_fill_part_info(h264_macroblock_t *mb, int x, int y, int width, int height,
                         const int16_t mv[2], int ref_idx, int pred_flag_l0) {
  fill_motion(mb, x, y, width, height, mv, ref_idx, pred_flag_l0);
}

void h264_duplicate_luma_row_data(uint8_t *pos, int pitch) {
  for (int k = 1; k <= H264_LUMA_MARGIN; k++) memcpy(pos + static_cast<ptrdiff_t>(k) * pitch, pos, 16);
}

void h264_duplicate_image_data_at_edge_lazily_luma(uint8_t *luma, int pitch, int width,
                                                   int height, int x0, int x1, int y0, int y1,
                                                   h264_ref_pic_t *entry) {
  const ptrdiff_t p = pitch;
  // The last row and column touched are y1 - 1 and x1 - 1.
  const int band_first = clamp(y0, 0, height - 1) / 16, band_last = clamp(y1 - 1, 0, height - 1) / 16;
  const int strip_first = clamp(x0, 0, width - 1) / 16, strip_last = clamp(x1 - 1, 0, width - 1) / 16;
  uint8_t *const last_row = luma + (height - 1) * p;
  if (x0 < 0) {
    for (int b = band_first; b <= band_last; b++) {
      if (map_set(entry, H264_EDGE_LEFT_BANDS, b)) continue;
      for (int r = 16 * b; r < 16 * b + 16; r++) memset(luma + r * p - H264_LUMA_MARGIN, luma[r * p], H264_LUMA_MARGIN);
      map_publish(entry, H264_EDGE_LEFT_BANDS, b);
    }
    if (y0 < 0 && !flag_set(entry, 0, 0)) {
      fill_corner(luma - H264_LUMA_MARGIN * p - H264_LUMA_MARGIN, pitch, luma[0]);
      flag_publish(entry, 0, 0);
    }
    if (y1 > height && !flag_set(entry, 0, 2)) {
      fill_corner(last_row + p - H264_LUMA_MARGIN, pitch, last_row[0]);
      flag_publish(entry, 0, 2);
    }
  }
  if (x1 > width) {
    for (int b = band_first; b <= band_last; b++) {
      if (map_set(entry, H264_EDGE_RIGHT_BANDS, b)) continue;
      for (int r = 16 * b; r < 16 * b + 16; r++) memset(luma + r * p + width, luma[r * p + width - 1], H264_LUMA_MARGIN);
      map_publish(entry, H264_EDGE_RIGHT_BANDS, b);
    }
    if (y0 < 0 && !flag_set(entry, 0, 1)) {
      fill_corner(luma - H264_LUMA_MARGIN * p + width, pitch, luma[width - 1]);
      flag_publish(entry, 0, 1);
    }
    if (y1 > height && !flag_set(entry, 0, 3)) {
      fill_corner(last_row + p + width, pitch, last_row[width - 1]);
      flag_publish(entry, 0, 3);
    }
  }
  if (y0 < 0) {
    for (int s = strip_first; s <= strip_last; s++) {
      if (map_set(entry, H264_EDGE_TOP_STRIPS, s)) continue;
      h264_duplicate_luma_row_data(luma + 16 * s, -pitch);
      map_publish(entry, H264_EDGE_TOP_STRIPS, s);
    }
  }
  if (y1 > height) {
    for (int s = strip_first; s <= strip_last; s++) {
      if (map_set(entry, H264_EDGE_BOTTOM_STRIPS, s)) continue;
      h264_duplicate_luma_row_data(last_row + 16 * s, pitch);
      map_publish(entry, H264_EDGE_BOTTOM_STRIPS, s);
    }
  }
}

namespace {

// One (sub-)partition from its final vector and reference. Reconstruction
// passes them in: the parsed differences stay as the parser wrote them, so a
// worker writes nothing into the parser's lines of the record.
[[gnu::always_inline]] inline void predict_partition(h264_picture_ctx_t *pic, const h264_macroblock_t *mb,
                                                     int ref_idx, const int16_t mv[2], int mb_x, int mb_y, int x,
                                                     int y, int width, int height, uint8_t *luma, int luma_pitch,
                                                     uint8_t *cb, uint8_t *cr, int chroma_pitch) {
  const h264_picture_info_t &info = pic->pic_info;
  const bool chroma = info.chroma_array_type != 0;
  uint8_t *const dst = luma + static_cast<ptrdiff_t>(y) * luma_pitch + x;
  const ptrdiff_t chroma_offset = static_cast<ptrdiff_t>(y / 2) * chroma_pitch + x / 2;
  h264_ref_pic_t *entry = h264_reference_entry(mb, ref_idx);
  const image_t *ref = entry ? entry->image : nullptr;
  // A reference of another size would be read outside its planes.
  if (!ref || ref->width != info.width || ref->height != info.height) {
    pic->bad = true;
    fill_block(dst, luma_pitch, width, height, 128);
    if (chroma) {
      fill_block(cb + chroma_offset, chroma_pitch, width / 2, height / 2, 128);
      fill_block(cr + chroma_offset, chroma_pitch, width / 2, height / 2, 128);
    }
    return;
  }
  const int mvx = mv[0];
  const int mvy = mv[1];
  const int W = info.width, H = info.height;
  int X = mb_x + x + (mvx >> 2), Y = mb_y + y + (mvy >> 2);
  const int fx = mvx & 3, fy = mvy & 3;
  const int mx = fx ? 3 : 0, my = fy ? 3 : 0;
  // The region ends before column x1 and row y1.
  if (X + width + mx > W || Y + height + my > H || X < mx || Y < my) {
    X = clamp(X, -18, W + 1);
    Y = clamp(Y, -18, H + 1);
    h264_duplicate_image_data_at_edge_lazily_luma(ref->plane[0], ref->pitch[0], W, H, X - mx,
                                                  X + width + mx, Y - my, Y + height + my, entry);
  }
  // The next macroblocks of a row tend to move alike.
  if (x == 0 && y == 0) {
    prefetch_ahead(ref, chroma, mb_x / 16, X, Y, xc_of(info, mb_x, mvx), yc_of(info, mb_y, mvy));
    prefetch_destination_ahead(luma, luma_pitch, cb, cr, chroma_pitch, mb_x / 16, chroma);
  }
  // One look-up of the kernels for the three planes.
  const h264_filter_kernels *k = h264_filter_kernels_get();
  if (fx || fy) {
    k->luma_interpolate(X, Y, fx, fy, width, height, ref->plane[0], ref->pitch[0], dst, luma_pitch);
  } else {
    k->copy_rectangle(ref->plane[0] + static_cast<ptrdiff_t>(Y) * ref->pitch[0] + X, ref->pitch[0], dst,
                      luma_pitch, width, height);
  }
  if (!chroma) return;
  const int xc = xc_of(info, mb_x + x, mvx), yc = yc_of(info, mb_y + y, mvy);
  const int dx = mvx & 7, dy = mvy & 7;
  const ptrdiff_t source = static_cast<ptrdiff_t>(yc) * ref->pitch[1] + xc;
  if ((dx || dy) && ref->pitch[1] == ref->pitch[2]) {
    h264_chroma_pair_interpolate(k, cb + chroma_offset, cr + chroma_offset, chroma_pitch, ref->plane[1] + source,
                                 ref->plane[2] + source, ref->pitch[1], dx, dy, width / 2, height / 2);
    return;
  }
  for (int plane = 1; plane <= 2; plane++) {
    const uint8_t *src = ref->plane[plane] + static_cast<ptrdiff_t>(yc) * ref->pitch[plane] + xc;
    uint8_t *d = (plane == 1 ? cb : cr) + chroma_offset;
    if (dx || dy) {
      k->chroma_interpolate(d, chroma_pitch, src, ref->pitch[plane], (8 - dx) * (8 - dy), dx * (8 - dy),
                            (8 - dx) * dy, dx * dy, width / 2, height / 2);
    } else {
      k->copy_rectangle(src, ref->pitch[plane], d, chroma_pitch, width / 2, height / 2);
    }
  }
}

// Out of line twice: for a whole macroblock, where the shape's constants
// fold away, and for any partition.
[[gnu::noinline]] void predict_whole(h264_picture_ctx_t *pic, const h264_macroblock_t *mb, int ref_idx,
                                     const int16_t mv[2], int mb_x, int mb_y, uint8_t *luma, int luma_pitch,
                                     uint8_t *cb, uint8_t *cr, int chroma_pitch) {
  predict_partition(pic, mb, ref_idx, mv, mb_x, mb_y, 0, 0, 16, 16, luma, luma_pitch, cb, cr, chroma_pitch);
}

[[gnu::noinline]] void predict_part(h264_picture_ctx_t *pic, const h264_macroblock_t *mb, int ref_idx,
                                    const int16_t mv[2], int mb_x, int mb_y, int x, int y, int width, int height,
                                    uint8_t *luma, int luma_pitch, uint8_t *cb, uint8_t *cr, int chroma_pitch) {
  predict_partition(pic, mb, ref_idx, mv, mb_x, mb_y, x, y, width, height, luma, luma_pitch, cb, cr, chroma_pitch);
}

}  // namespace

void h264_pred_inter_partition_internal(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                        int mb_part_idx, int sub_mb_part_idx, int mb_x, int mb_y,
                                        int x, int y, int width, int height, uint8_t *luma,
                                        int luma_pitch, uint8_t *cb, uint8_t *cr,
                                        int chroma_pitch) {
  predict_part(pic, mb, mb->ref_idx_l0[mb_part_idx], mb->mvd_l0[mb_part_idx][sub_mb_part_idx], mb_x, mb_y, x, y,
               width, height, luma, luma_pitch, cb, cr, chroma_pitch);
}

void h264_pred_inter_macroblock_fast(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                     int32_t mb_addr, uint8_t *luma, int luma_pitch, uint8_t *cb,
                                     uint8_t *cr, int chroma_pitch) {
  const int t = mb->mb_type - H264_MB_P_L0_16x16;
  if (t < 0 || t > H264_MB_P_SKIP - H264_MB_P_L0_16x16) return;
  prefetch_neighbour_ahead(pic, mb_addr);
  const int32_t row = row_of(pic->pic_info, mb_addr);
  const int mb_x = 16 * (mb_addr - row * pic->pic_info.width_in_mbs), mb_y = 16 * row;
  if (mb->mb_type == H264_MB_P_L0_16x16) {
    // The usual shape: one partition, no shape to look up.
    int flag, ref_idx;
    int16_t mv[2];
    derive_motion(pic, mb, mb_addr, 0, 0, 0, 0, 16, &flag, &ref_idx, mv);
    mb->pred_flag_l0_part[0] = flag;
    if (flag) predict_whole(pic, mb, ref_idx, mv, mb_x, mb_y, luma, luma_pitch, cb, cr, chroma_pitch);
    fill_whole(mb, mv, ref_idx, flag);
    return;
  }
  const int parts = h264_num_mb_part_array[t];
  for (int part = 0; part < parts; part++) {
    int subs = 1;
    if (sub_partitioned(mb->mb_type)) {
      const int s = mb->sub_mb_type[part];
      subs = s >= 0 && s <= H264_SMB_P_L0_4x4 ? kNumSubMbPartP[s] : 0;
      if (subs == 0) {
        // No usable sub-macroblock type: the quadrant has no motion and is
        // predicted as grey, like a partition without a reference.
        static const int16_t zero[2] = {0, 0};
        const int qx = (part & 1) * 8, qy = (part >> 1) * 8;
        mb->ref_idx_l0[part] = -1;
        mb->pred_flag_l0_part[part] = 0;
        h264_fill_part_info(mb, qx, qy, 8, 8, zero, -1, 0);
        fill_block(luma + static_cast<ptrdiff_t>(qy) * luma_pitch + qx, luma_pitch, 8, 8, 128);
        if (pic->pic_info.chroma_array_type) {
          const ptrdiff_t c = static_cast<ptrdiff_t>(qy / 2) * chroma_pitch + qx / 2;
          fill_block(cb + c, chroma_pitch, 4, 4, 128);
          fill_block(cr + c, chroma_pitch, 4, 4, 128);
        }
        pic->bad = true;
      }
    }
    for (int sub = 0; sub < subs; sub++) {
      int x, y, w, h, flag, ref_idx;
      partition_shape(mb, part, sub, &x, &y, &w, &h);
      int16_t mv[2];
      h264_derive_mv_refidx(pic, mb, mb_addr, part, sub, mb_x, x, y, w, h, &flag, &ref_idx, mv);
      mb->pred_flag_l0_part[part] = flag;
      if (flag) predict_part(pic, mb, ref_idx, mv, mb_x, mb_y, x, y, w, h, luma, luma_pitch, cb, cr, chroma_pitch);
      h264_fill_part_info(mb, x, y, w, h, mv, ref_idx, flag);
    }
  }
}

void h264_pred_inter_partition_16x16(h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                     int32_t mb_addr, uint8_t *luma, uint8_t *cb, uint8_t *cr) {
  const int32_t row = row_of(pic->pic_info, mb_addr);
  const int mb_x = 16 * (mb_addr - row * pic->pic_info.width_in_mbs);
  h264_pred_inter_partition_internal(pic, mb, 0, 0, mb_x, 16 * row, 0, 0, 16, 16, luma, 16, cb,
                                     cr, 16);
  h264_fill_part_info(mb, 0, 0, 16, 16, mb->mvd_l0[0][0], mb->ref_idx_l0[0], 1);
}

namespace {

// Whether a skipped macroblock at (mb_x, mb_y) moved by whole chroma samples
// copies a region wholly inside its reference (no margin, no filter).
[[gnu::always_inline]] inline bool whole_sample_inside(const h264_picture_info_t &info, int mb_x, int mb_y,
                                                       const int16_t mv[2], int columns) {
  if ((mv[0] & 7) || (mv[1] & 7)) return false;
  const int X = mb_x + (mv[0] >> 2), Y = mb_y + (mv[1] >> 2);
  return X >= 0 && Y >= 0 && X + 16 * columns <= info.width && Y + 16 <= info.height;
}

// Neighbouring macroblocks of a still or panning area share their vector:
// copied as one strip, their rows are long runs the processor streams in,
// where 16-sample pieces each met the reference's lines cold.
void copy_strip(h264_picture_ctx_t *pic, const h264_ref_pic_t *entry, const int16_t mv[2], int mb_x, int mb_y,
                int columns) {
  const image_t *ref = entry->image, *image = pic->image;
  const int X = mb_x + (mv[0] >> 2), Y = mb_y + (mv[1] >> 2);
  h264_copy_rectangle_u8(ref->plane[0] + static_cast<ptrdiff_t>(Y) * ref->pitch[0] + X, ref->pitch[0],
                         image->plane[0] + static_cast<ptrdiff_t>(mb_y) * image->pitch[0] + mb_x, image->pitch[0],
                         16 * columns, 16);
  if (!pic->pic_info.chroma_array_type) return;
  for (int plane = 1; plane <= 2; plane++)
    h264_copy_rectangle_u8(ref->plane[plane] + static_cast<ptrdiff_t>(Y / 2) * ref->pitch[plane] + X / 2,
                           ref->pitch[plane],
                           image->plane[plane] + static_cast<ptrdiff_t>(mb_y / 2) * image->pitch[plane] + mb_x / 2,
                           image->pitch[plane], 8 * columns, 8);
}

}  // namespace

namespace {

// The motion of block b (quadrant q) of a neighbour, null when unavailable.
[[gnu::always_inline]] inline motion block_motion(const h264_macroblock_t *m, int q, int b) {
  if (!m) return {0, -1, {0, 0}};
  if (m->mb_type < H264_MB_P_L0_16x16 || !m->pred_flag_l0[q]) return {1, -1, {0, 0}};
  return {1, m->ref_idx[q], {m->mv_x[b], m->mv_y[b]}};
}

// The P_Skip vector of the macroblock at `addr`, column `column`, whose
// left neighbour's motion `a` the caller has at hand. The row above is
// looked at only as far as the rule needs it.
[[gnu::always_inline]] inline void skip_vector(const h264_picture_ctx_t *pic, int32_t addr, int32_t column,
                                               int32_t first_mb, const motion &a, int mv[2]) {
  const int32_t width = pic->pic_info.width_in_mbs;
  const h264_macroblock_t *mbs = pic->macroblocks;
  const int32_t up = addr - width;
  mv[0] = mv[1] = 0;
  if (!a.available || up < first_mb) return;
  if (a.ref_idx == 0 && a.mv[0] == 0 && a.mv[1] == 0) return;
  const motion b = block_motion(&mbs[up], 2, 12);
  if (b.ref_idx == 0 && b.mv[0] == 0 && b.mv[1] == 0) return;
  motion c = block_motion(column != width - 1 && up + 1 >= first_mb ? &mbs[up + 1] : nullptr, 2, 12);
  if (!c.available) c = block_motion(column != 0 && up - 1 >= first_mb ? &mbs[up - 1] : nullptr, 3, 15);
  const bool ma = a.ref_idx == 0, mb = b.ref_idx == 0, mc = c.ref_idx == 0;
  if (ma + mb + mc == 1) {
    const motion &only = ma ? a : mb ? b : c;
    mv[0] = only.mv[0];
    mv[1] = only.mv[1];
    return;
  }
  mv[0] = median(a.mv[0], b.mv[0], c.mv[0]);
  mv[1] = median(a.mv[1], b.mv[1], c.mv[1]);
}

}  // namespace

void h264_decode_skip_macroblocks_row(h264_picture_ctx_t *pic, int32_t first, int32_t count,
                                      h264_skip_progress_t progress, void *arg) {
  const h264_picture_info_t &info = pic->pic_info;
  image_t *image = pic->image;
  const int32_t row = row_of(info, first);
  const int32_t first_column = first - row * info.width_in_mbs;
  const int mb_y = 16 * row;
  // The vectors first (each depends only on its left neighbour's), then
  // the samples, by strips of equal whole-sample vectors. Inside the run
  // the left neighbour is the skipped macroblock just derived.
  if (count > 0) {
    const int32_t first_mb = pic->macroblocks[first].slice->first_mb_in_slice;
    motion left = block_motion(first_column != 0 && first - 1 >= first_mb ? &pic->macroblocks[first - 1] : nullptr,
                               1, 3);
    for (int32_t a = first; a < first + count; a++) {
      h264_macroblock_t *mb = &pic->macroblocks[a];
      prefetch_neighbour_ahead(pic, a);
      int v[2];
      skip_vector(pic, a, a - first + first_column, first_mb, left, v);
      const int16_t mv[2] = {static_cast<int16_t>(v[0]), static_cast<int16_t>(v[1])};
      mb->pred_flag_l0_part[0] = 1;
      fill_whole(mb, mv, 0, 1);
      left = {1, 0, {mv[0], mv[1]}};
    }
  }
  // A run is one slice's: its macroblocks share their list's first entry.
  const h264_ref_pic_t *entry = count > 0 ? h264_reference_entry(&pic->macroblocks[first], 0) : nullptr;
  const bool copyable = entry && entry->image->width == info.width && entry->image->height == info.height;
  for (int32_t a = first; a < first + count;) {
    h264_macroblock_t *mb = &pic->macroblocks[a];
    const int32_t column = a - first + first_column;
    const int mb_x = 16 * column;
    const int16_t mv[2] = {mb->mv_x[0], mb->mv_y[0]};
    int32_t n = 1;
    if (copyable && whole_sample_inside(info, mb_x, mb_y, mv, 1)) {
      while (a + n < first + count) {
        const h264_macroblock_t *next = &pic->macroblocks[a + n];
        if (next->mv_x[0] != mv[0] || next->mv_y[0] != mv[1] || !whole_sample_inside(info, mb_x, mb_y, mv, n + 1))
          break;
        n++;
      }
    }
    if (n > 1) {
      copy_strip(pic, entry, mv, mb_x, mb_y, n);
    } else {
      uint8_t *luma = image->plane[0] + static_cast<ptrdiff_t>(mb_y) * image->pitch[0] + mb_x;
      const ptrdiff_t c = static_cast<ptrdiff_t>(mb_y >> 1) * image->pitch[1] + (mb_x >> 1);
      predict_whole(pic, mb, 0, mv, mb_x, mb_y, luma, image->pitch[0], image->plane[1] + c, image->plane[2] + c,
                    image->pitch[1]);
    }
    a += n;
    if (progress) progress(arg, column + n);
  }
}
