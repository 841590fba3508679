// Plane scalers: corner-aligned enlargement, box reductions and the
// top-left-aligned bilinear resampler.
#include <cstddef>

#include "base/image/image_kernels.h"
#include "base/image/image_scale.h"

// Maps destination sample i to i * (source - 1) / (dest - 1), so the first and last samples of
// both pictures coincide. The quotient is the source index and the remainder gives the left or
// upper neighbour's share of 32768. For 2 samples enlarged to 4, i = 1 gives index 0 and weight (2
// << 15) / 3 = 21845; samples 0 and 255 then blend to 85.
void image_scale_plane_up_precalculate_vectors(uint16_t *x_weights, uint16_t *y_weights, int dest_width,
                                               int dest_height, int source_width, int source_height) {
  auto fill = [](uint16_t *v, int dest, int source) {
    for (int i = 0; i < dest; i++) {
      // A single output has no interval to divide by, so it takes source sample 0 at full weight.
      if (dest == 1) {
        v[2 * i] = 32768;
        v[2 * i + 1] = 0;
        continue;
      }
      const int64_t t = int64_t{i} * (source - 1);
      v[2 * i] = static_cast<uint16_t>(((dest - 1 - t % (dest - 1)) << 15) / (dest - 1));
      v[2 * i + 1] = static_cast<uint16_t>(t / (dest - 1));
    }
  };
  fill(x_weights, dest_width, source_width);
  fill(y_weights, dest_height, source_height);
}

void image_scale_plane_up_with_precalculated_vectors(uint8_t *dst, int dest_width, int dest_height, int dst_pitch,
                                                     const uint8_t *src, const image_scale_up_vectors *vectors) {
  const uint16_t *xv = vectors->x_weights, *yv = vectors->y_weights;
  auto horizontal = [xv](const uint8_t *row, int x) -> uint32_t {
    const uint32_t w = xv[2 * x];
    const uint8_t *p = row + xv[2 * x + 1];
    // Full weight occurs just when the remainder is 0, as at the last column, whose index is
    // source - 1. Returning early there keeps p[1] from being read past the row.
    return w == 32768 ? p[0] : (w * p[0] + (32768 - w) * p[1]) >> 15;
  };
  for (int y = 0; y < dest_height; y++) {
    const uint32_t wy = yv[2 * y];
    const uint8_t *r0 = src + static_cast<ptrdiff_t>(yv[2 * y + 1]) * vectors->src_pitch;
    uint8_t *d = dst + static_cast<ptrdiff_t>(y) * dst_pitch;
    for (int x = 0; x < dest_width; x++) {
      const uint32_t top = horizontal(r0, x);
      // The same early exit for rows: at full weight the row below is not touched, which matters
      // on the last source row.
      d[x] = static_cast<uint8_t>(
          wy == 32768 ? top : (wy * top + (32768 - wy) * horizontal(r0 + vectors->src_pitch, x)) >> 15);
    }
  }
}

// Height counts destination rows; output row y is made from source rows 2y and 2y + 1, so the
// source must hold 2 * height rows.
void image_scale_plane_down_2x(uint8_t *dst, int width, int height, int dst_pitch, const uint8_t *src,
                               int src_pitch) {
  const image_kernels *k = image_kernels_get();
  for (int y = 0; y < height; y++) {
    const uint8_t *s0 = src + static_cast<ptrdiff_t>(2 * y) * src_pitch;
    k->box2_row(dst + static_cast<ptrdiff_t>(y) * dst_pitch, s0, s0 + src_pitch, width);
  }
}

// As the 2x form, with output row y made from source rows 4y to 4y + 3.
void image_scale_plane_down_4x(uint8_t *dst, int width, int height, int dst_pitch, const uint8_t *src,
                               int src_pitch) {
  const image_kernels *k = image_kernels_get();
  for (int y = 0; y < height; y++) {
    const uint8_t *s0 = src + static_cast<ptrdiff_t>(4 * y) * src_pitch;
    const uint8_t *rows[4] = {s0, s0 + src_pitch, s0 + 2 * src_pitch, s0 + 3 * src_pitch};
    k->box4_row(dst + static_cast<ptrdiff_t>(y) * dst_pitch, rows, width);
  }
}

namespace {

// Position and 16-bit weight of a sample stepping S/D at a time, kept
// without division per step.
struct stepper {
  int q, r, wq, wr, d;
  int pos = 0, rem = 0, wrem = 0;
  uint32_t weight = 0;
  // The product with 65535 is taken in 64 bits because a 16-bit remainder times 65535 can overflow
  // int.
  stepper(int source, int dest)
      : q(source / dest),
        r(source % dest),
        wq(static_cast<int>(int64_t{source % dest} * 65535 / dest)),
        wr(static_cast<int>(int64_t{source % dest} * 65535 % dest)),
        d(dest) {}
  // After i steps pos is i * S / D rounded down, rem is the remainder, and weight is rem * 65535 /
  // D rounded down, with wrem as its own remainder. Going from 640 to 400, the first step gives
  // pos 1, weight 39321; the second gives pos 3, rem 80, weight 13107.
  void step() {
    pos += q;
    rem += r;
    int carries = 0;
    if (rem >= d) {
      rem -= d;
      pos++;
      // Passing a whole sample must take 65535 off the weight, but the 16-bit mask takes off
      // 65536, so one is added back.
      carries++;
    }
    wrem += wr;
    if (wrem >= d) {
      wrem -= d;
      carries++;
    }
    weight = (weight + static_cast<uint32_t>(wq + carries)) & 0xffff;
  }
};

// The chunk's columns as groups of eight for the row kernel; false when a
// group's samples do not lie within 16 bytes of the row.
bool build_bilinear_groups(image_bilinear_group *groups, const uint16_t *x0s, const uint16_t *x1s,
                           const uint32_t *fxs, int n, int sw) {
  if (sw < 16) return false;
  for (int g = 0; g < (n + 7) / 8; g++) {
    image_bilinear_group &group = groups[g];
    const int first = 8 * g, last = first + 7 < n ? first + 7 : n - 1;
    // Positions never decrease, so the first left and last right sample bound the group. A step of
    // up to 2 source samples fits: seven steps cover at most 14, and both end samples make it 16.
    if (x1s[last] - x0s[first] + 1 > 16) return false;
    // Near the right edge the base moves back so that the 16 bytes end with the row; offsets still
    // stay within 0 to 15.
    group.base = x0s[first] + 16 <= sw ? x0s[first] : sw - 16;
    for (int i = 0; i < 8; i++) {
      const bool used = first + i <= last;
      group.left[2 * i] = static_cast<uint8_t>(used ? x0s[first + i] - group.base : 0);
      group.right[2 * i] = static_cast<uint8_t>(used ? x1s[first + i] - group.base : 0);
      group.left[2 * i + 1] = group.right[2 * i + 1] = 0x80;
      group.weight[i] = static_cast<uint16_t>(used ? fxs[first + i] : 0);
    }
  }
  return true;
}

}  // namespace

// Writes only rows first_row, first_row + row_step and so on, so workers with different first rows
// can share a plane. row_step must be at least 1 or the row loops do not advance.
void scale_plane_bilinear(uint8_t *dst, uint16_t dest_width, uint16_t dest_height, uint16_t dst_pitch,
                          const uint8_t *src, uint16_t source_width, uint16_t source_height, uint16_t src_pitch,
                          int first_row, int row_step) {
  const int sw = source_width, dw = dest_width;
  // When enlarging, the last dw / sw outputs of a row repeat its right edge.
  const int tail = dw > sw ? dw / sw : 0;
  const int computed = dw - tail;
  // Columns are stepped once into a table a chunk at a time, so that the
  // row loop has no carries to branch on.
  constexpr int kChunk = 2048;
  // kChunk is a multiple of 8, so a last group that is only partly used still fits in these
  // buffers.
  uint16_t x0s[kChunk], x1s[kChunk];
  uint32_t fxs[kChunk];
  image_bilinear_group groups[kChunk / 8];
  uint8_t rows[2][kChunk];
  const image_kernels *k = image_kernels_get();
  stepper col(sw, dw);
  // A one-column source makes tail equal dw, so the chunk loop is skipped and this value, 0, is
  // the edge column used below.
  int right = sw - 1;
  for (int c0 = 0; c0 < computed; c0 += kChunk) {
    const int n = computed - c0 < kChunk ? computed - c0 : kChunk;
    for (int i = 0; i < n; i++) {
      x0s[i] = static_cast<uint16_t>(col.pos);
      // Equal widths would read one sample past the row with weight 0.
      x1s[i] = static_cast<uint16_t>(col.pos + 1 < sw ? col.pos + 1 : col.pos);
      fxs[i] = col.weight;
      col.step();
    }
    right = x1s[n - 1];
    const bool grouped = build_bilinear_groups(groups, x0s, x1s, fxs, n, sw);
    // Each source row's horizontal samples are made once and kept while
    // the next output rows still blend them.
    int held[2] = {-1, -1};
    auto horizontal = [&](int y, int keep) -> const uint8_t * {
      for (int i = 0; i < 2; i++)
        if (held[i] == y) return rows[i];
      // The slot holding the other row of the current pair is spared. Moving from rows 0 and 1 to
      // rows 1 and 2, row 1 stays in slot 1 and row 2 replaces row 0 in slot 0.
      const int slot = held[0] == keep ? 1 : 0;
      const uint8_t *s = src + static_cast<ptrdiff_t>(y) * src_pitch;
      if (grouped) {
        k->bilinear_h_row(rows[slot], s, groups, (n + 7) / 8);
      } else {
        for (int i = 0; i < n; i++)
          rows[slot][i] = static_cast<uint8_t>(image_lerp16(s[x0s[i]], s[x1s[i]], fxs[i]));
      }
      held[slot] = y;
      return rows[slot];
    };
    // Rows restart for each chunk of columns, while col carries on from where the previous chunk
    // stopped.
    stepper row(source_height, dest_height);
    for (int i = 0; i < first_row; i++) row.step();
    for (int y = first_row; y < dest_height; y += row_step) {
      const int y0 = row.pos;
      const int y1 = y0 + 1 < source_height ? y0 + 1 : y0;
      const uint8_t *h0 = horizontal(y0, y1);
      const uint8_t *h1 = horizontal(y1, y0);
      k->bilinear_v_row(dst + static_cast<ptrdiff_t>(y) * dst_pitch + c0, h0, h1, row.weight, n);
      // Skipped rows are stepped one by one, so the carries, and with them the weights, match
      // those of a pass over every row.
      for (int i = 0; i < row_step; i++) row.step();
    }
  }
  if (!tail) return;
  stepper row(source_height, dest_height);
  for (int i = 0; i < first_row; i++) row.step();
  for (int y = first_row; y < dest_height; y += row_step) {
    const int y0 = row.pos;
    const int y1 = y0 + 1 < source_height ? y0 + 1 : y0;
    // Repeated outputs need only the vertical blend, since right is the right-hand sample of the
    // last computed column. For 320 to 640, tail is 2 and outputs 638 and 639 both take source
    // column 319.
    const uint8_t edge = static_cast<uint8_t>(image_lerp16(src[static_cast<ptrdiff_t>(y0) * src_pitch + right],
                                                     src[static_cast<ptrdiff_t>(y1) * src_pitch + right], row.weight));
    uint8_t *d = dst + static_cast<ptrdiff_t>(y) * dst_pitch;
    for (int x = computed; x < dw; x++) d[x] = edge;
    for (int i = 0; i < row_step; i++) row.step();
  }
}
