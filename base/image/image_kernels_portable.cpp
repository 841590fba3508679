// The portable kernels: they define the results every vector variant gives.
#include "base/image/image_kernels.h"

#include <cstring>

namespace {

// Chroma goes to u and v `step` bytes apart: planes (1) or pairs (2).
inline void yuyv_rows(uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v, int step, const uint8_t *s0,
                      const uint8_t *s1, int width) {
  // Each step covers a 2x2 block, four bytes from each row. width / 2 rounds down, so an odd width
  // would leave the last column unwritten.
  for (int k = 0; k < width / 2; k++) {
    const uint8_t *a = s0 + 4 * k, *b = s1 + 4 * k;
    y0[2 * k] = a[0];
    y0[2 * k + 1] = a[2];
    y1[2 * k] = b[0];
    y1[2 * k + 1] = b[2];
    // The + 1 rounds a half up, 10 and 13 giving 24 >> 1 = 12, as the SSE2 byte average does.
    u[step * k] = static_cast<uint8_t>((a[1] + b[1] + 1) >> 1);
    v[step * k] = static_cast<uint8_t>((a[3] + b[3] + 1) >> 1);
  }
}

void yuyv_to_i420_rows(uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v, const uint8_t *s0,
                       const uint8_t *s1, int width) {
  yuyv_rows(y0, y1, u, v, 1, s0, s1, width);
}

void yuyv_to_nv12_rows(uint8_t *y0, uint8_t *y1, uint8_t *uv, const uint8_t *s0,
                       const uint8_t *s1, int width) {
  // v starts one byte after u and both move two bytes a step, which interleaves them as U V pairs.
  yuyv_rows(y0, y1, uv, uv + 1, 2, s0, s1, width);
}

void i420_to_yuyv_row(uint8_t *d, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                      int width) {
  for (int k = 0; k < width / 2; k++) {
    d[4 * k] = y[2 * k];
    d[4 * k + 1] = u[k];
    d[4 * k + 2] = y[2 * k + 1];
    d[4 * k + 3] = v[k];
  }
}

void uv_split_row(uint8_t *u, uint8_t *v, const uint8_t *uv, int pairs) {
  for (int k = 0; k < pairs; k++) {
    u[k] = uv[2 * k];
    v[k] = uv[2 * k + 1];
  }
}

void copy_bytes(uint8_t *d, const uint8_t *s, size_t n) { memcpy(d, s, n); }

void uv_merge_row(uint8_t *uv, const uint8_t *u, const uint8_t *v, int pairs) {
  for (int k = 0; k < pairs; k++) {
    uv[2 * k] = u[k];
    uv[2 * k + 1] = v[k];
  }
}

void rgb_to_i420_rows(uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v, const uint8_t *s0,
                      const uint8_t *s1, int width, image_rgb_layout l) {
  for (int k = 0; k < width / 2; k++) {
    const uint8_t *p[4] = {s0 + 2 * k * l.bytes, s0 + (2 * k + 1) * l.bytes, s1 + 2 * k * l.bytes,
                           s1 + (2 * k + 1) * l.bytes};
    uint8_t *out[4] = {y0 + 2 * k, y0 + 2 * k + 1, y1 + 2 * k, y1 + 2 * k + 1};
    // sum_y adds luma that is already rounded, so a variant must round each pixel before summing
    // to get equal chroma.
    int sum_r = 0, sum_b = 0, sum_y = 0;
    for (int i = 0; i < 4; i++) {
      int luma = image_luma(p[i][l.r], p[i][l.g], p[i][l.b]);
      *out[i] = static_cast<uint8_t>(luma);
      sum_y += luma;
      sum_r += p[i][l.r];
      sum_b += p[i][l.b];
    }
    // The differences cover four pixels, so the shift of 12 undoes a 10-bit weight and divides by
    // four: an excess of 100 gives (57900 + 2048) >> 12 = 14.
    u[k] = static_cast<uint8_t>(image_sat_chroma(((sum_b - sum_y) * 579 + 2048) >> 12));
    v[k] = static_cast<uint8_t>(image_sat_chroma(((sum_r - sum_y) * 730 + 2048) >> 12));
  }
}

inline void put_rgb(uint8_t *d, int y, int ru, int gu, int bu, int bytes) {
  d[0] = static_cast<uint8_t>(image_clamp255(y + ru));
  d[1] = static_cast<uint8_t>(image_clamp255(y + gu));
  d[2] = static_cast<uint8_t>(image_clamp255(y + bu));
  if (bytes == 4) d[3] = 255;
}

void i420_to_rgb_rows(uint8_t *d0, uint8_t *d1, const uint8_t *y0, const uint8_t *y1,
                      const uint8_t *u, const uint8_t *v, int width, int bytes) {
  for (int k = 0; k < width / 2; k++) {
    // Chroma is stored around 128. The three terms below are shared by the four pixels of the
    // block; v of 255 gives ru = (182499 + 512) >> 10 = 178.
    const int cu = u[k] - 128, cv = v[k] - 128;
    const int ru = (1437 * cv + 512) >> 10;
    const int gu = (-352 * cu - 731 * cv + 512) >> 10;
    const int bu = (1812 * cu + 512) >> 10;
    put_rgb(d0 + 2 * k * bytes, y0[2 * k], ru, gu, bu, bytes);
    put_rgb(d0 + (2 * k + 1) * bytes, y0[2 * k + 1], ru, gu, bu, bytes);
    put_rgb(d1 + 2 * k * bytes, y1[2 * k], ru, gu, bu, bytes);
    put_rgb(d1 + (2 * k + 1) * bytes, y1[2 * k + 1], ru, gu, bu, bytes);
  }
}

// The mean is cut, not rounded: 1, 1, 1 and 0 give 3 >> 2 = 0.
void box2_row(uint8_t *d, const uint8_t *s0, const uint8_t *s1, int width) {
  for (int x = 0; x < width; x++)
    d[x] = static_cast<uint8_t>((s0[2 * x] + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1]) >> 2);
}

void box4_row(uint8_t *d, const uint8_t *const s[4], int width) {
  for (int x = 0; x < width; x++) {
    int sum = 0;
    for (int r = 0; r < 4; r++)
      for (int c = 0; c < 4; c++) sum += s[r][4 * x + c];
    d[x] = static_cast<uint8_t>(sum >> 4);
  }
}

// The taps add up to 64937, below 65536, so a weighted sum shifted back by 16 never exceeds its
// largest input and needs no clamp.
constexpr int kGauss[5] = {3538, 15858, 26145, 15858, 3538};

// Output i is centred on s[i + 2], so s must hold count + 4 bytes.
void gauss5_h_row(uint16_t *d, const uint8_t *s, int count) {
  for (int i = 0; i < count; i++) {
    const uint8_t *p = s + i;
    d[i] = static_cast<uint16_t>((kGauss[0] * (p[0] + p[4]) + kGauss[1] * (p[1] + p[3]) +
                                  kGauss[2] * p[2] + 32768) >>
                                 16);
  }
}

// Takes five rows of the 0..255 scale that gauss5_h_row writes; the int sum then stays under 2^24,
// while full 16-bit words could overflow it.
void gauss5_v_row(uint8_t *d, const uint16_t *const h[5], int count) {
  for (int i = 0; i < count; i++)
    d[i] = static_cast<uint8_t>((kGauss[0] * (h[0][i] + h[4][i]) + kGauss[1] * (h[1][i] + h[3][i]) +
                                 kGauss[2] * h[2][i] + 32768) >>
                                16);
}

// Each group yields eight sums of up to four weighted bytes. Index 4 * r + 2 * h + j / 4 puts the
// four sums of the window at base[0] first, then those of base[1].
void area_row(uint32_t *out, const uint8_t *s, const image_area_group *groups, int count) {
  for (int g = 0; g < count; g++) {
    const image_area_group &group = groups[g];
    uint32_t sums[8] = {};
    for (int h = 0; h < 2; h++)
      for (int r = 0; r < 2; r++)
        for (int j = 0; j < 8; j++) {
          const uint8_t pick = group.pick[h][16 * r + 2 * j];
          // A set top bit marks an unused tap, the rule a byte shuffle follows too.
          if (pick & 0x80) continue;
          sums[4 * r + 2 * h + j / 4] += static_cast<uint32_t>(group.weight[h][8 * r + j]) * s[group.base[r] + pick];
        }
    // Weights are in 1/32768ths. Adding 16383 rather than 16384 sends an exact half down: 49152,
    // or 1.5, gives 65535 >> 15 = 1.
    for (int k = 0; k < 8; k++) out[8 * g + k] = (sums[k] + 16383) >> 15;
  }
}

void area_accumulate(uint32_t *acc, const uint32_t *m, uint32_t c, int count) {
  for (int k = 0; k < count; k++) acc[k] += c * m[k];
}

// Closes an output row with a source row shared between two: share c finishes this one and share
// rest starts the next. With m 200, c 8192 and acc 4915200 the byte is 6553600 >> 15 = 200. acc
// must be read before it is overwritten.
void area_emit(uint8_t *out, uint32_t *acc, const uint32_t *m, uint32_t c, uint32_t rest, int count) {
  for (int k = 0; k < count; k++) {
    out[k] = static_cast<uint8_t>((c * m[k] + acc[k]) >> 15);
    acc[k] = rest * m[k];
  }
}

// count is in groups, so 8 * count bytes are written. left and right are offsets from the group's
// base, and only their even entries are read.
void bilinear_h_row(uint8_t *h, const uint8_t *s, const image_bilinear_group *groups, int count) {
  for (int g = 0; g < count; g++) {
    const image_bilinear_group &group = groups[g];
    const uint8_t *p = s + group.base;
    for (int i = 0; i < 8; i++)
      h[8 * g + i] = static_cast<uint8_t>(image_lerp16(p[group.left[2 * i]], p[group.right[2 * i]], group.weight[i]));
  }
}

void bilinear_v_row(uint8_t *d, const uint8_t *h0, const uint8_t *h1, uint32_t fy, int count) {
  for (int i = 0; i < count; i++) d[i] = static_cast<uint8_t>(image_lerp16(h0[i], h1[i], fy));
}

}  // namespace

void image_kernels_fill_portable(image_kernels *k) {
  k->yuyv_to_i420_rows = yuyv_to_i420_rows;
  k->yuyv_to_nv12_rows = yuyv_to_nv12_rows;
  k->i420_to_yuyv_row = i420_to_yuyv_row;
  k->uv_split_row = uv_split_row;
  k->uv_merge_row = uv_merge_row;
  k->copy_bytes = copy_bytes;
  k->rgb_to_i420_rows = rgb_to_i420_rows;
  k->i420_to_rgb_rows = i420_to_rgb_rows;
  k->box2_row = box2_row;
  k->box4_row = box4_row;
  k->gauss5_h_row = gauss5_h_row;
  k->gauss5_v_row = gauss5_v_row;
  k->area_row = area_row;
  k->area_accumulate = area_accumulate;
  k->area_emit = area_emit;
  k->bilinear_h_row = bilinear_h_row;
  k->bilinear_v_row = bilinear_v_row;
}
