// Intra prediction: availability once per macroblock, then bit tests.

#include "codecs/video/h264/decoder/h264_intra_pred.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

[[maybe_unused]] inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

inline int row_of(const h264_picture_info_t &info, int32_t addr) {
  return static_cast<int>((static_cast<int64_t>(addr) * info.width_in_mbs_reciprocal) >> 23);
}

bool is_intra(int type) { return type <= H264_MB_SI; }

// Rules 2 and 3 for a neighbour inside the picture.
bool usable(const h264_picture_ctx_t *pic, const h264_macroblock_t *mb, int32_t addr,
            bool constrained_rule) {
  if (addr < mb->slice->first_mb_in_slice) return false;
  if (!constrained_rule || !pic->pps.constrained_intra_pred_flag) return true;
  const int type = pic->macroblocks[addr].mb_type;
  if (!is_intra(type)) return false;
  return type != H264_MB_SI || mb->mb_type == H264_MB_SI;
}

void fill(uint8_t *dst, int pitch, int size, uint8_t value) {
  for (int y = 0; y < size; y++) memset(dst + y * pitch, value, static_cast<size_t>(size));
}

int sum_top(const uint8_t *src, int pitch, int n) {
  int s = 0;
  for (int x = 0; x < n; x++) s += src[x - pitch];
  return s;
}

int sum_left(const uint8_t *src, int pitch, int n) {
  int s = 0;
  for (int y = 0; y < n; y++) s += src[y * pitch - 1];
  return s;
}

// DC of an n x n block (n = 1 << log2n) from the sides it has, 128 from none.
uint8_t dc_value(const uint8_t *src, int pitch, int n, int log2n, bool top, bool left) {
  if (top && left)
    return static_cast<uint8_t>((sum_top(src, pitch, n) + sum_left(src, pitch, n) + n) >> (log2n + 1));
  if (top || left) {
    const int sum = top ? sum_top(src, pitch, n) : sum_left(src, pitch, n);
    return static_cast<uint8_t>((sum + n / 2) >> log2n);
  }
  return 128;
}

// Plane prediction of a size x size block (16 luma, 8 chroma).
void plane(const uint8_t *src, int pitch, uint8_t *dst, int dst_pitch, int size) {
  const int half = size / 2;
  int h = 0, v = 0;
  for (int i = 0; i < half; i++) {
    h += (i + 1) * (src[half + i - pitch] - src[half - 2 - i - pitch]);
    v += (i + 1) * (src[(half + i) * pitch - 1] - src[(half - 2 - i) * pitch - 1]);
  }
  const int a = 16 * (src[(size - 1) * pitch - 1] + src[size - 1 - pitch]);
  const int b = size == 16 ? (5 * h + 32) >> 6 : (34 * h + 32) >> 6;
  const int c = size == 16 ? (5 * v + 32) >> 6 : (34 * v + 32) >> 6;
  const int centre = half - 1;
#if defined(__SSE2__)
  // Every sum fits 16 bits (|a| <= 8160, each slope term <= 5736), so a
  // row is 16-bit lanes; the arithmetic shift and the unsigned pack clip.
  alignas(16) int16_t ramp[16];
  for (int x = 0; x < 16; x++) ramp[x] = static_cast<int16_t>(b * (x - centre));
  const __m128i left = _mm_load_si128(reinterpret_cast<const __m128i *>(ramp));
  const __m128i right = _mm_load_si128(reinterpret_cast<const __m128i *>(ramp + 8));
  for (int y = 0; y < size; y++) {
    const __m128i base = _mm_set1_epi16(static_cast<int16_t>(a + c * (y - centre) + 16));
    const __m128i lo = _mm_srai_epi16(_mm_add_epi16(left, base), 5);
    uint8_t *row = dst + y * dst_pitch;
    if (size == 16) {
      const __m128i hi = _mm_srai_epi16(_mm_add_epi16(right, base), 5);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(row), _mm_packus_epi16(lo, hi));
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i *>(row), _mm_packus_epi16(lo, lo));
    }
  }
#else
  for (int y = 0; y < size; y++)
    for (int x = 0; x < size; x++)
      dst[y * dst_pitch + x] = clip255((a + b * (x - centre) + c * (y - centre) + 16) >> 5);
#endif
}

void vertical(const uint8_t *src, int pitch, uint8_t *dst, int dst_pitch, int size) {
  for (int y = 0; y < size; y++) memcpy(dst + y * dst_pitch, src - pitch, static_cast<size_t>(size));
}

void horizontal(const uint8_t *src, int pitch, uint8_t *dst, int dst_pitch, int size) {
  for (int y = 0; y < size; y++) memset(dst + y * dst_pitch, src[y * pitch - 1], static_cast<size_t>(size));
}

// p(x, -1) for x = -1..7 and p(-1, y) for y = 0..3.
inline int edge_sample(const h264_intra4x4_edge_t &e, int x, int y) {
  return y < 0 ? e.top[x + 1] : x < 0 ? e.left[y] : 0;
}

inline int avg2(int a, int b) { return (a + b + 1) >> 1; }
inline int avg3(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }

[[gnu::always_inline]] inline int predict4(const h264_intra4x4_edge_t &e, int mode, int x, int y) {
  auto p = [&e](int px, int py) { return edge_sample(e, px, py); };
  switch (mode) {
    case H264_INTRA4X4_PRED_MODE_VERTICAL:
      return p(x, -1);
    case H264_INTRA4X4_PRED_MODE_HORIZONTAL:
      return p(-1, y);
    case H264_INTRA4X4_PRED_MODE_DIAG_DOWN_LEFT:
      return x == 3 && y == 3 ? (p(6, -1) + 3 * p(7, -1) + 2) >> 2
                              : avg3(p(x + y, -1), p(x + y + 1, -1), p(x + y + 2, -1));
    case H264_INTRA4X4_PRED_MODE_DIAG_DOWN_RIGHT:
      if (x > y) return avg3(p(x - y - 2, -1), p(x - y - 1, -1), p(x - y, -1));
      if (x < y) return avg3(p(-1, y - x - 2), p(-1, y - x - 1), p(-1, y - x));
      return avg3(p(0, -1), p(-1, -1), p(-1, 0));
    case H264_INTRA4X4_PRED_MODE_VERTICAL_RIGHT: {
      const int z = 2 * x - y, k = x - (y >> 1);
      if (z >= 0 && !(z & 1)) return avg2(p(k - 1, -1), p(k, -1));
      if (z > 0) return avg3(p(k - 2, -1), p(k - 1, -1), p(k, -1));
      if (z == -1) return avg3(p(-1, 0), p(-1, -1), p(0, -1));
      return avg3(p(-1, y - 1), p(-1, y - 2), p(-1, y - 3));
    }
    case H264_INTRA4X4_PRED_MODE_HORIZONTAL_DOWN: {
      const int z = 2 * y - x, k = y - (x >> 1);
      if (z >= 0 && !(z & 1)) return avg2(p(-1, k - 1), p(-1, k));
      if (z > 0) return avg3(p(-1, k - 2), p(-1, k - 1), p(-1, k));
      if (z == -1) return avg3(p(-1, 0), p(-1, -1), p(0, -1));
      return avg3(p(x - 1, -1), p(x - 2, -1), p(x - 3, -1));
    }
    case H264_INTRA4X4_PRED_MODE_VERTICAL_LEFT: {
      const int k = x + (y >> 1);
      return y & 1 ? avg3(p(k, -1), p(k + 1, -1), p(k + 2, -1)) : avg2(p(k, -1), p(k + 1, -1));
    }
    default: {  // horizontal up
      const int z = x + 2 * y, k = y + (x >> 1);
      if (z > 5) return p(-1, 3);
      if (z == 5) return (p(-1, 2) + 3 * p(-1, 3) + 2) >> 2;
      return z & 1 ? avg3(p(-1, k), p(-1, k + 1), p(-1, k + 2)) : avg2(p(-1, k), p(-1, k + 1));
    }
  }
}

// One instance per mode, both loops unrolled: the mode's choices fold away
// per sample.
template <int mode>
void predict4_block(const h264_intra4x4_edge_t &e, uint8_t *dst, int pitch) {
#pragma GCC unroll 4
  for (int y = 0; y < 4; y++)
#pragma GCC unroll 4
    for (int x = 0; x < 4; x++) dst[y * pitch + x] = static_cast<uint8_t>(predict4(e, mode, x, y));
}

using predict4_block_fn = void (*)(const h264_intra4x4_edge_t &, uint8_t *, int);
constexpr predict4_block_fn kPredict4Block[9] = {predict4_block<0>, predict4_block<1>, predict4_block<2>,
                                                 predict4_block<3>, predict4_block<4>, predict4_block<5>,
                                                 predict4_block<6>, predict4_block<7>, predict4_block<8>};

}  // namespace

const uint8_t kIntra16x16PredMode[24] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3,
                                         0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};

uint32_t h264_intra_availability(const h264_picture_ctx_t *pic, const h264_macroblock_t *mb,
                                 int32_t mb_addr) {
  const h264_picture_info_t &info = pic->pic_info;
  const int w = info.width_in_mbs;
  const int y = row_of(info, mb_addr), x = mb_addr - y * w;
  uint32_t bits = 0;
  if (x > 0 && usable(pic, mb, mb_addr - 1, true)) bits |= H264_INTRA_LEFT;
  if (y > 0) {
    if (usable(pic, mb, mb_addr - w, true)) bits |= H264_INTRA_TOP;
    if (x + 1 < w && usable(pic, mb, mb_addr - w + 1, true)) bits |= H264_INTRA_TOP_RIGHT;
    if (x > 0 && usable(pic, mb, mb_addr - w - 1, false)) bits |= H264_INTRA_TOP_LEFT;
  }
  return bits;
}

void h264_predict_intra_16x16_new(const h264_picture_ctx_t *pic, const h264_macroblock_t *mb,
                                  int32_t mb_addr, const uint8_t *src, int src_pitch, uint8_t *dst,
                                  int dst_pitch) {
  const int type = mb->mb_type - H264_MB_I_16x16_FIRST;
  const uint32_t avail = h264_intra_availability(pic, mb, mb_addr);
  const bool top = avail & H264_INTRA_TOP, left = avail & H264_INTRA_LEFT;
  // A damaged stream may ask for samples that are not there: past the
  // picture's edge they are whatever the image held before, so such a
  // mode predicts as DC does.
  switch (type >= 0 && type < 24 ? kIntra16x16PredMode[type] : H264_INTRA16X16_PRED_MODE_DC) {
    case H264_INTRA16X16_PRED_MODE_VERTICAL:
      if (!top) break;
      vertical(src, src_pitch, dst, dst_pitch, 16);
      return;
    case H264_INTRA16X16_PRED_MODE_HORIZONTAL:
      if (!left) break;
      horizontal(src, src_pitch, dst, dst_pitch, 16);
      return;
    case H264_INTRA16X16_PRED_MODE_PLANE:
      if (!top || !left) break;
      plane(src, src_pitch, dst, dst_pitch, 16);
      return;
    default:
      break;
  }
  fill(dst, dst_pitch, 16, dc_value(src, src_pitch, 16, 4, top, left));
}

void h264_predict_intra_4x4_begin(const h264_picture_ctx_t *pic, h264_macroblock_t *mb,
                                  int32_t mb_addr, h264_intra4x4_state_t *state) {
  const uint32_t avail = h264_intra_availability(pic, mb, mb_addr);
  const int w = pic->pic_info.width_in_mbs;
  const bool left = avail & H264_INTRA_LEFT, top = avail & H264_INTRA_TOP;
  const h264_macroblock_t *left_mb = left ? &pic->macroblocks[mb_addr - 1] : nullptr;
  const h264_macroblock_t *top_mb = top ? &pic->macroblocks[mb_addr - w] : nullptr;
  static const uint8_t kLeftBlocks[4] = {5, 7, 13, 15}, kTopBlocks[4] = {10, 11, 14, 15};
  for (int i = 0; i < 4; i++) {
    state->left_modes[i] = left_mb && left_mb->mb_type == H264_MB_I_NxN
                               ? left_mb->intra4x4_pred_mode[kLeftBlocks[i]]
                               : H264_INTRA4X4_PRED_MODE_DC;
    state->top_modes[i] = top_mb && top_mb->mb_type == H264_MB_I_NxN
                              ? top_mb->intra4x4_pred_mode[kTopBlocks[i]]
                              : H264_INTRA4X4_PRED_MODE_DC;
  }
  // Blocks 0, 1, 4, 5 take their top samples from the macroblock above,
  // blocks 0, 2, 8, 10 their left ones from the macroblock to the left.
  constexpr uint32_t kTopEdge = 0x0033, kLeftEdge = 0x0505;
  const uint32_t top_bits = 0xFFFF & ~(top ? 0 : kTopEdge);
  const uint32_t left_bits = 0xFFFF & ~(left ? 0 : kLeftEdge);
  state->avail_mask = top_bits | left_bits << 16;
  state->dc_pred_mask = top_bits & left_bits;
  uint16_t top_right = 0x5744;
  if (top) top_right |= 0x13;
  if (avail & H264_INTRA_TOP_RIGHT) top_right |= 0x20;
  state->top_right_mask = top_right;
  state->top_left_avail = (avail & H264_INTRA_TOP_LEFT) ? 1 : 0;
  state->prev_flags = mb->decode_info->prev_intra4x4_pred_mode_flag;
  state->rem_modes = mb->decode_info->rem_intra4x4_pred_mode;
  state->modes_out = mb->intra4x4_pred_mode;
}

void h264_predict_intra_4x4_new(h264_intra4x4_state_t *state, int index, const uint8_t *src,
                                int src_pitch, uint8_t *dst, int dst_pitch) {
  const int cx = (index & 1) | ((index >> 1) & 2), ry = ((index >> 1) & 1) | ((index >> 2) & 2);
  const int predicted = (state->dc_pred_mask >> index) & 1
                            ? (state->left_modes[ry] < state->top_modes[cx] ? state->left_modes[ry]
                                                                            : state->top_modes[cx])
                            : H264_INTRA4X4_PRED_MODE_DC;
  int mode = predicted;
  if (!state->prev_flags[index])
    mode = state->rem_modes[index] < predicted ? state->rem_modes[index] : state->rem_modes[index] + 1;
  state->modes_out[index] = static_cast<uint8_t>(mode);
  state->left_modes[ry] = static_cast<uint8_t>(mode);
  state->top_modes[cx] = static_cast<uint8_t>(mode);
  h264_intra4x4_edge_t e;
  h264_intra_4x4_load_edge(state, index, src, src_pitch, &e);
  h264_predict_intra_4x4_edge(&e, mode, dst, dst_pitch);
}

void h264_intra_4x4_load_edge(const h264_intra4x4_state_t *state, int index, const uint8_t *src, int src_pitch,
                              h264_intra4x4_edge_t *edge) {
  h264_intra4x4_edge_t &e = *edge;
  e = {};
  e.has_top = (state->avail_mask >> index) & 1;
  e.has_left = (state->avail_mask >> (16 + index)) & 1;
  e.has_top_left = index == 0 ? state->top_left_avail != 0 : e.has_top && e.has_left;
  if (e.has_top) {
    for (int x = 0; x < 4; x++) e.top[x + 1] = src[x - src_pitch];
    const bool tr = (state->top_right_mask >> index) & 1;
    for (int x = 4; x < 8; x++) e.top[x + 1] = tr ? src[x - src_pitch] : e.top[4];
  }
  if (e.has_left)
    for (int y = 0; y < 4; y++) e.left[y] = src[y * src_pitch - 1];
  if (e.has_top_left) e.top[0] = src[-src_pitch - 1];
}

void h264_predict_intra_4x4_edge(const h264_intra4x4_edge_t *edge, int mode, uint8_t *dst, int dst_pitch) {
  const h264_intra4x4_edge_t &e = *edge;
  const bool needs_top = mode != H264_INTRA4X4_PRED_MODE_HORIZONTAL &&
                         mode != H264_INTRA4X4_PRED_MODE_HORIZONTAL_UP;
  const bool needs_left = mode != H264_INTRA4X4_PRED_MODE_VERTICAL &&
                          mode != H264_INTRA4X4_PRED_MODE_DIAG_DOWN_LEFT &&
                          mode != H264_INTRA4X4_PRED_MODE_VERTICAL_LEFT;
  const bool needs_top_left = needs_top && needs_left;
  // A mode whose samples are missing (a damaged stream) predicts as DC
  // does, rather than leave what the image held before.
  if (mode < 0 || mode > 8 || (needs_top && !e.has_top) || (needs_left && !e.has_left) ||
      (needs_top_left && !e.has_top_left))
    mode = H264_INTRA4X4_PRED_MODE_DC;
  if (mode == H264_INTRA4X4_PRED_MODE_DC) {
    const int st = e.top[1] + e.top[2] + e.top[3] + e.top[4];
    const int sl = e.left[0] + e.left[1] + e.left[2] + e.left[3];
    int dc = 128;
    if (e.has_top && e.has_left)
      dc = (st + sl + 4) >> 3;
    else if (e.has_top || e.has_left)
      dc = ((e.has_top ? st : sl) + 2) >> 2;
    fill(dst, dst_pitch, 4, static_cast<uint8_t>(dc));
    return;
  }
  kPredict4Block[mode](e, dst, dst_pitch);
}

void intra_chroma_predict_dc(uint32_t left_bits, uint32_t top_bits, const uint8_t *src, int pitch,
                             uint8_t *dst, int dst_pitch) {
  // Each half of each side is summed once (every block of a side has its
  // samples when one has), and each row of two blocks is one store.
  const int tops[2] = {top_bits ? sum_top(src, pitch, 4) : 0, top_bits ? sum_top(src + 4, pitch, 4) : 0};
  const int lefts[2] = {left_bits ? sum_left(src, pitch, 4) : 0,
                        left_bits ? sum_left(src + 4 * pitch, pitch, 4) : 0};
  uint8_t values[4];
  for (int k = 0; k < 4; k++) {
    const bool left = (left_bits >> k) & 1, top = (top_bits >> k) & 1;
    const int st = tops[k & 1], sl = lefts[k >> 1];
    int value = 128;
    // Blocks 1 and 2 prefer the side they touch; 0 and 3 use both.
    if ((k == 0 || k == 3) && top && left)
      value = (st + sl + 4) >> 3;
    else if (k == 2 ? left : top)
      value = ((k == 2 ? sl : st) + 2) >> 2;
    else if (k == 2 ? top : left)
      value = ((k == 2 ? st : sl) + 2) >> 2;
    values[k] = static_cast<uint8_t>(value);
  }
  for (int half = 0; half < 2; half++) {
    uint8_t row[8];
    memset(row, values[2 * half], 4);
    memset(row + 4, values[2 * half + 1], 4);
    for (int y = 4 * half; y < 4 * half + 4; y++) memcpy(dst + y * dst_pitch, row, 8);
  }
}

void intra_chroma_predict_plane(const uint8_t *src, int pitch, uint8_t *dst, int dst_pitch) {
  plane(src, pitch, dst, dst_pitch, 8);
}

void h264_predict_intra_chroma_new(const h264_picture_ctx_t *pic, const h264_macroblock_t *mb,
                                   int32_t mb_addr, const uint8_t *src_cb, const uint8_t *src_cr,
                                   int src_pitch, uint8_t *dst_cb, uint8_t *dst_cr, int dst_pitch) {
  const uint32_t avail = h264_intra_availability(pic, mb, mb_addr);
  const bool left = avail & H264_INTRA_LEFT, top = avail & H264_INTRA_TOP;
  int mode = mb->decode_info ? mb->decode_info->intra_chroma_pred_mode : 0;
  // A mode whose samples are missing (a damaged stream) predicts as DC
  // does, rather than leave what the image held before.
  if ((mode == H264_INTRA_CHROMA_PRED_MODE_HORIZONTAL && !left) ||
      (mode == H264_INTRA_CHROMA_PRED_MODE_VERTICAL && !top) ||
      (mode == H264_INTRA_CHROMA_PRED_MODE_PLANE && !(left && top)) || mode < 0 || mode > 3)
    mode = H264_INTRA_CHROMA_PRED_MODE_DC;
  const uint8_t *src[2] = {src_cb, src_cr};
  uint8_t *dst[2] = {dst_cb, dst_cr};
  for (int c = 0; c < 2; c++) {
    switch (mode) {
      case H264_INTRA_CHROMA_PRED_MODE_HORIZONTAL:
        horizontal(src[c], src_pitch, dst[c], dst_pitch, 8);
        break;
      case H264_INTRA_CHROMA_PRED_MODE_VERTICAL:
        vertical(src[c], src_pitch, dst[c], dst_pitch, 8);
        break;
      case H264_INTRA_CHROMA_PRED_MODE_PLANE:
        plane(src[c], src_pitch, dst[c], dst_pitch, 8);
        break;
      default:
        intra_chroma_predict_dc(left ? 15 : 0, top ? 15 : 0, src[c], src_pitch, dst[c], dst_pitch);
        break;
    }
  }
}
