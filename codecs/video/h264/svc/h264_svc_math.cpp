// The arithmetic of inter-layer prediction.

#include "codecs/video/h264/svc/h264_svc_math.h"

#include "codecs/video/h264/common/h264_macroblock.h"

namespace {

int32_t ceil_log2(int32_t v) {
  int32_t n = 0;
  while ((int64_t{1} << n) < v) n++;
  return n;
}

// LevelScale4x4 of flat weighting, by qP mod 6 and position class.
constexpr int32_t kLevelScale[6][3] = {{160, 208, 256}, {176, 224, 288}, {208, 256, 320},
                                       {224, 288, 368}, {256, 320, 400}, {288, 368, 464}};

int32_t level_scale(int qp, int i) {
  const int x = i & 3, y = i >> 2;
  const int cls = (x & 1) == (y & 1) ? ((x & 1) ? 2 : 0) : 1;
  return kLevelScale[qp % 6][cls];
}

constexpr int kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

constexpr int32_t kIntraFilter[16][4] = {
    {0, 32, 0, 0},    {-1, 32, 2, -1},  {-2, 31, 4, -1},  {-3, 30, 6, -1},
    {-3, 28, 8, -1},  {-4, 26, 11, -1}, {-4, 24, 14, -2}, {-3, 22, 16, -3},
    {-3, 19, 19, -3}, {-3, 16, 22, -3}, {-2, 14, 24, -4}, {-1, 11, 26, -4},
    {-1, 8, 28, -3},  {-1, 6, 30, -3},  {-1, 4, 31, -2},  {-1, 2, 32, -1}};

bool same_motion(const int8_t ref_idx[4], const int16_t mv[16][2], int a, int b) {
  const int qa = (a >> 3) * 2 + ((a & 3) >> 1), qb = (b >> 3) * 2 + ((b & 3) >> 1);
  return ref_idx[qa] == ref_idx[qb] && mv[a][0] == mv[b][0] && mv[a][1] == mv[b][1];
}

// Whether the blocks at (x, y) for x in [x0, x1), y in [y0, y1) move alike.
bool uniform(const int8_t ref_idx[4], const int16_t mv[16][2], int x0, int x1, int y0, int y1) {
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++)
      if (!same_motion(ref_idx, mv, y * 4 + x, y0 * 4 + x0)) return false;
  return true;
}

}  // namespace

void h264_svc_axis_init(h264_svc_axis_t *a, int32_t ref_size, int32_t scaled_size, int32_t offset,
                        int32_t level_idc) {
  a->shift = level_idc <= 30 ? 16 : 31 - ceil_log2(ref_size);
  a->scale = ((int64_t{ref_size} << a->shift) + (scaled_size >> 1)) / scaled_size;
  a->add = ((int64_t{2} * ref_size << (a->shift - 2)) + (scaled_size >> 1)) / scaled_size +
           (int64_t{1} << (a->shift - 5));
  a->offset = offset;
}

int32_t h264_svc_ref_position(const h264_svc_axis_t *a, int32_t x) {
  return static_cast<int32_t>(((int64_t{x} - a->offset) * a->scale + (int64_t{1} << (a->shift - 1))) >> a->shift);
}

int32_t h264_svc_ref_position16(const h264_svc_axis_t *a, int32_t x) {
  return static_cast<int32_t>((((int64_t{x} - a->offset) * a->scale + a->add) >> (a->shift - 4)) - 8);
}

int32_t h264_svc_scale_mv(int32_t mv, int32_t scaled_size, int32_t ref_size) {
  const int32_t factor = static_cast<int32_t>(((int64_t{scaled_size} << 16) + (ref_size >> 1)) / ref_size);
  return static_cast<int32_t>((int64_t{mv} * factor + 32768) >> 16);
}

int h264_svc_inter_layer_p_type(const int8_t ref_idx[4], const int16_t mv[16][2]) {
  if (uniform(ref_idx, mv, 0, 4, 0, 4)) return H264_MB_P_L0_16x16;
  if (uniform(ref_idx, mv, 0, 4, 0, 2) && uniform(ref_idx, mv, 0, 4, 2, 4)) return H264_MB_P_L0_L0_16x8;
  if (uniform(ref_idx, mv, 0, 2, 0, 4) && uniform(ref_idx, mv, 2, 4, 0, 4)) return H264_MB_P_L0_L0_8x16;
  return H264_MB_P_8x8;
}

int h264_svc_predicted_intra4x4_mode(int left, int up) {
  if (left < 0 || up < 0) return 2;
  return left < up ? left : up;
}

void h264_svc_scale_4x4(const int32_t levels[16], int qp, bool keep_dc, int32_t out[16]) {
  const int per = qp / 6;
  for (int i = 0; i < 16; i++) {
    const int64_t c = int64_t{levels[i]} * level_scale(qp, i);
    out[i] = static_cast<int32_t>(per >= 4 ? c << (per - 4) : (c + (1 << (3 - per))) >> (4 - per));
  }
  if (keep_dc) out[0] = levels[0];
}

void h264_svc_hadamard_4x4(const int32_t c[16], int32_t f[16]) {
  int32_t t[16];
  for (int y = 0; y < 4; y++) {
    const int32_t *r = c + 4 * y;
    t[4 * y + 0] = r[0] + r[1] + r[2] + r[3];
    t[4 * y + 1] = r[0] + r[1] - r[2] - r[3];
    t[4 * y + 2] = r[0] - r[1] - r[2] + r[3];
    t[4 * y + 3] = r[0] - r[1] + r[2] - r[3];
  }
  for (int x = 0; x < 4; x++) {
    f[x] = t[x] + t[4 + x] + t[8 + x] + t[12 + x];
    f[4 + x] = t[x] + t[4 + x] - t[8 + x] - t[12 + x];
    f[8 + x] = t[x] - t[4 + x] - t[8 + x] + t[12 + x];
    f[12 + x] = t[x] - t[4 + x] + t[8 + x] - t[12 + x];
  }
}

void h264_scale_intra_dc_16x16(int qp, const int32_t f[16], int32_t dc[16]) {
  const int per = qp / 6;
  const int64_t ls = kLevelScale[qp % 6][0];
  for (int i = 0; i < 16; i++)
    dc[i] = static_cast<int32_t>(per >= 6 ? (f[i] * ls) << (per - 6) : (f[i] * ls + (1 << (5 - per))) >> (6 - per));
}

void h264_chroma_dc_hadamard_2x2(const int32_t c[4], int32_t f[4]) {
  f[0] = c[0] + c[1] + c[2] + c[3];
  f[1] = c[0] - c[1] + c[2] - c[3];
  f[2] = c[0] + c[1] - c[2] - c[3];
  f[3] = c[0] - c[1] - c[2] + c[3];
}

void h264_inverse_integer_transform_svc(const int32_t d[16], int32_t r[16]) {
  int32_t t[16];
  for (int y = 0; y < 4; y++) {
    const int32_t *w = d + 4 * y;
    const int32_t e = w[0] + w[2], f = w[0] - w[2];
    const int32_t g = (w[1] >> 1) - w[3], h = w[1] + (w[3] >> 1);
    t[4 * y + 0] = e + h;
    t[4 * y + 1] = f + g;
    t[4 * y + 2] = f - g;
    t[4 * y + 3] = e - h;
  }
  for (int x = 0; x < 4; x++) {
    const int32_t e = t[x] + t[8 + x], f = t[x] - t[8 + x];
    const int32_t g = (t[4 + x] >> 1) - t[12 + x], h = t[4 + x] + (t[12 + x] >> 1);
    r[x] = (e + h + 32) >> 6;
    r[4 + x] = (f + g + 32) >> 6;
    r[8 + x] = (f - g + 32) >> 6;
    r[12 + x] = (e - h + 32) >> 6;
  }
}

void h264_svc_refine_4x4(const int32_t levels[16], int qp, bool level_prediction, int16_t kept_levels[16],
                         int32_t scaled[16]) {
  // Only what carries over stays: the levels, to be scaled afresh, or the
  // scaled values, to which this layer's scaling is added.
  for (int i = 0; i < 16; i++) {
    if (level_prediction)
      scaled[i] = 0;
    else
      kept_levels[i] = 0;
  }
  for (int i = 0; i < 16; i++) kept_levels[kZigzag[i]] = static_cast<int16_t>(kept_levels[kZigzag[i]] + levels[i]);
  int32_t sum[16], out[16];
  for (int i = 0; i < 16; i++) sum[i] = kept_levels[i];
  h264_svc_scale_4x4(sum, qp, false, out);
  for (int i = 0; i < 16; i++) scaled[i] += out[i];
}

int32_t h264_svc_chroma_dc_scale(int qp) { return kLevelScale[qp % 6][0] << (qp / 6); }

int16_t h264_svc_accumulate_residual(int32_t carried, int32_t sample) {
  const int32_t v = carried + sample;
  return static_cast<int16_t>(v < -255 ? -255 : v > 255 ? 255 : v);
}

const int32_t *h264_svc_intra_filter_taps(int phase) { return kIntraFilter[phase & 15]; }

int32_t h264_svc_intra_filter(const int32_t s[4], int phase) {
  const int32_t *e = h264_svc_intra_filter_taps(phase);
  return e[0] * s[0] + e[1] * s[1] + e[2] * s[2] + e[3] * s[3];
}

int32_t h264_svc_residual_blend_h(int32_t a, int32_t b, bool same_block, int phase) {
  if (same_block) return (16 - phase) * a + phase * b;
  return (phase < 8 ? a : b) * 16;
}

int32_t h264_svc_residual_blend_v(int32_t t, int32_t u, bool same_block, int phase) {
  if (same_block) return ((16 - phase) * t + phase * u + 128) >> 8;
  return ((phase < 8 ? t : u) + 8) >> 4;
}
