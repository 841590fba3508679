// The deblocking filter's tables and its portable line and edge filters.
#include <cstddef>
#include <cstdlib>

#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/common/h264_filter_kernels.h"
#include "codecs/video/h264/common/h264_interpolate.h"

// Smooths block edges in place, one line of samples across the edge at a time, using plain scalar
// code. The multi-edge routines cut a packed strength word into edges and choose the strong or the
// normal filter for each. The chosen edge routine then hands every line of nonzero strength to a
// line filter. That filter acts only if the step across the edge is below alpha and the steps
// beside it are below beta. Two further routines compare motion vectors and return bit masks. The
// unsuffixed edge functions call through the current kernel table, which the last function can
// fill with the portable set.
const uint8_t alpha_table[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 5, 6, 7, 8, 9, 10, 12, 13, 15, 17, 20, 22, 25, 28, 32, 36, 40, 45, 50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
// Zero for indexes 0 to 15, as in alpha_table. The line filters test with a strict "less than", so
// such an index leaves each line unchanged.
const uint8_t beta_table[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// These three rows repeat columns 1 to 3 of h264_deblock_tc0_table, which is what the line filters
// read, so the two copies have to agree. Index 40 gives 4, 5 and 7.
const uint8_t t_prime_c0_bs1[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 6, 6, 7, 8, 9, 10, 11, 13};
const uint8_t t_prime_c0_bs2[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 5, 5, 6, 7, 8, 8, 10, 11, 12, 13, 15, 17};
const uint8_t t_prime_c0_bs3[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 23, 25};

// The three t'C0 rows side by side, bS 0 first, for one lookup per segment.
const uint8_t h264_deblock_tc0_table[52][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 2}, {0, 1, 1, 2}, {0, 1, 1, 2}, {0, 1, 1, 2}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 2, 2, 3}, {0, 2, 2, 4}, {0, 2, 3, 4}, {0, 2, 3, 4}, {0, 3, 3, 5}, {0, 3, 4, 6}, {0, 3, 4, 6}, {0, 4, 5, 7}, {0, 4, 5, 8}, {0, 4, 6, 9}, {0, 5, 7, 10}, {0, 6, 8, 11}, {0, 6, 8, 13}, {0, 7, 10, 14}, {0, 8, 11, 16}, {0, 9, 12, 18}, {0, 10, 13, 20}, {0, 11, 15, 23}, {0, 13, 17, 25}};

namespace {

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
// A delta can carry a sample out of the byte range: 250 + 10 has to become 255, where a bare cast
// would wrap to 4.
inline uint8_t clip1(int v) { return static_cast<uint8_t>(clip3(0, 255, v)); }

// One chroma line, bS 1..3: only p0 and q0 change.
void chroma_line(uint8_t *p0, uint8_t *q0, ptrdiff_t p_step, ptrdiff_t q_step, int bs, int alpha,
                 int beta, int index_a) {
  // p_step is negative when called from edge(), so both steps lead away from the edge. The samples
  // are copied first because q0's test and delta need the unfiltered p0.
  const int p1 = p0[p_step], q1 = q0[q_step], a = *p0, b = *q0;
  if (!(abs(a - b) < alpha && abs(p1 - a) < beta && abs(q1 - b) < beta)) return;
  // The extra 1 lets chroma move by one even where tC0 is 0.
  const int tc = h264_deblock_tc0(bs, index_a) + 1;
  // With p1 = p0 = 60 and q0 = q1 = 68 this is (32 - 8 + 4) >> 3 = 3, so the pair becomes 63 and
  // 65 if tc is at least 3.
  const int delta = clip3(-tc, tc, ((b - a) * 4 + (p1 - q1) + 4) >> 3);
  *p0 = clip1(a + delta);
  *q0 = clip1(b - delta);
}

// Strength 4 for chroma: weighted averages replace the clipped delta, so no tC0 is needed. The
// weights sum to 4, which keeps results within a byte. For 60 60 | 68 68 the middle pair becomes
// 62 and 66.
void chroma_intra_line(uint8_t *p0, uint8_t *q0, ptrdiff_t p_step, ptrdiff_t q_step, int alpha,
                       int beta) {
  const int p1 = p0[p_step], q1 = q0[q_step], a = *p0, b = *q0;
  if (!(abs(a - b) < alpha && abs(p1 - a) < beta && abs(q1 - b) < beta)) return;
  *p0 = static_cast<uint8_t>((2 * p1 + a + q1 + 2) >> 2);
  *q0 = static_cast<uint8_t>((2 * q1 + b + p1 + 2) >> 2);
}

// Runs a line filter over an edge of `lines` lines, segment by segment.
template <typename Line>
void edge(uint8_t *q0, ptrdiff_t along, ptrdiff_t across, uint32_t bs, int lines, Line line) {
  // Four lines a segment for luma's 16, two for chroma's 8. Fewer than 4 lines would make this
  // zero and the division below invalid.
  const int per_segment = lines / 4;
  for (int k = 0; k < lines; k++) {
    const int s = (bs >> (4 * (k / per_segment))) & 15;
    // Zero has to be skipped here: the line filters would still change samples, since their limit
    // can exceed a tC0 of 0.
    if (s == 0) continue;
    uint8_t *q = q0 + k * along;
    // p0 is the sample just before q0, and the negated step makes p1, p2 and p3 run backwards from
    // it.
    line(q - across, q, -across, across, s);
  }
}

}  // namespace

// Normal luma filter. It reads three samples on each side and changes at most two. bs must be 1 to
// 3, as it selects a column of a four-entry row; strength 4 belongs to h264_filter_intra_mb_edge.
void h264_filter_block_edge_luma(uint8_t *p0, uint8_t *q0, int p_step, int q_step, int bs,
                                 int alpha, int beta, int index_a) {
  const int p1 = p0[p_step], p2 = p0[2 * p_step], q1 = q0[q_step], q2 = q0[2 * q_step];
  const int a = *p0, b = *q0;
  if (!(abs(a - b) < alpha && abs(p1 - a) < beta && abs(q1 - b) < beta)) return;
  const int tc0 = h264_deblock_tc0(bs, index_a);
  // A side counts as flat when its third sample is also close to the edge sample. Only a flat side
  // has its second sample changed.
  const bool ap = abs(p2 - a) < beta, aq = abs(q2 - b) < beta;
  // Each flat side widens the limit by one. With tC0 0 and no flat side the limit is 0 and the
  // line stays as it was.
  const int tc = tc0 + ap + aq;
  const int delta = clip3(-tc, tc, ((b - a) * 4 + (p1 - q1) + 4) >> 3);
  *p0 = clip1(a + delta);
  *q0 = clip1(b - delta);
  const int half = (a + b + 1) >> 1;
  // Moves p1 towards the mean of p2 and the edge's midpoint, limited by tC0 and not by the wider
  // tc. For 60 60 60 | 68 68 68 at index 40 and bS 1, half is 64 and the line becomes 60 62 63 |
  // 65 66 68. The result lies between p1 and that mean, so no clip to a byte is needed.
  if (ap) p0[p_step] = static_cast<uint8_t>(p1 + clip3(-tc0, tc0, (p2 + half - 2 * p1) >> 1));
  if (aq) q0[q_step] = static_cast<uint8_t>(q1 + clip3(-tc0, tc0, (q2 + half - 2 * q1) >> 1));
}

// Strong luma filter for strength 4. It reads four samples on each side and changes one or three,
// each side deciding for itself. tC0 plays no part.
void h264_filter_intra_mb_edge(uint8_t *p0, uint8_t *q0, int p_step, int q_step, int alpha,
                               int beta) {
  const int p1 = p0[p_step], p2 = p0[2 * p_step], p3 = p0[3 * p_step];
  const int q1 = q0[q_step], q2 = q0[2 * q_step], q3 = q0[3 * q_step];
  const int a = *p0, b = *q0;
  if (!(abs(a - b) < alpha && abs(p1 - a) < beta && abs(q1 - b) < beta)) return;
  // A large step is more likely real picture detail, so it gets only the short filter. With alpha
  // 80 the step must be below 22 for the long one.
  const bool small_gap = abs(a - b) < (alpha >> 2) + 2;
  // For 60 60 60 60 | 68 68 68 68 the long filter on both sides gives 60 61 62 63 | 65 66 67 68.
  if (abs(p2 - a) < beta && small_gap) {
    *p0 = static_cast<uint8_t>((p2 + 2 * p1 + 2 * a + 2 * b + q1 + 4) >> 3);
    p0[p_step] = static_cast<uint8_t>((p2 + p1 + a + b + 2) >> 2);
    p0[2 * p_step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + a + b + 4) >> 3);
  } else {
    *p0 = static_cast<uint8_t>((2 * p1 + a + q1 + 2) >> 2);
  }
  // Works from the saved a and p1, because the p side has already been overwritten in memory.
  if (abs(q2 - b) < beta && small_gap) {
    *q0 = static_cast<uint8_t>((p1 + 2 * a + 2 * b + 2 * q1 + q2 + 4) >> 3);
    q0[q_step] = static_cast<uint8_t>((a + b + q1 + q2 + 2) >> 2);
    q0[2 * q_step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + b + a + 4) >> 3);
  } else {
    *q0 = static_cast<uint8_t>((2 * q1 + b + p1 + 2) >> 2);
  }
}

// Lines of a vertical edge follow each other down the picture, so `along` is the pitch and
// `across` is 1. The horizontal routines swap the two.
void h264_filter_luma_vertical_portable(uint8_t *q0, int pitch, uint32_t bs, int alpha, int beta,
                                        int index_a) {
  edge(q0, pitch, 1, bs, 16, [&](uint8_t *p, uint8_t *q, ptrdiff_t ps, ptrdiff_t qs, int s) {
    h264_filter_block_edge_luma(p, q, static_cast<int>(ps), static_cast<int>(qs), s, alpha, beta,
                                index_a);
  });
}

void h264_filter_luma_horizontal_portable(uint8_t *q0, int pitch, uint32_t bs, int alpha,
                                          int beta, int index_a) {
  edge(q0, 1, pitch, bs, 16, [&](uint8_t *p, uint8_t *q, ptrdiff_t ps, ptrdiff_t qs, int s) {
    h264_filter_block_edge_luma(p, q, static_cast<int>(ps), static_cast<int>(qs), s, alpha, beta,
                                index_a);
  });
}

void h264_filter_chroma_vertical_portable(uint8_t *q0, int pitch, uint32_t bs, int alpha,
                                          int beta, int index_a) {
  edge(q0, pitch, 1, bs, 8, [&](uint8_t *p, uint8_t *q, ptrdiff_t ps, ptrdiff_t qs, int s) {
    chroma_line(p, q, ps, qs, s, alpha, beta, index_a);
  });
}

void h264_filter_chroma_horizontal_portable(uint8_t *q0, int pitch, uint32_t bs, int alpha,
                                            int beta, int index_a) {
  edge(q0, 1, pitch, bs, 8, [&](uint8_t *p, uint8_t *q, ptrdiff_t ps, ptrdiff_t qs, int s) {
    chroma_line(p, q, ps, qs, s, alpha, beta, index_a);
  });
}

// 0x4444 gives all four segments a nonzero strength, so edge() skips no line. The lambda ignores
// the value itself.
void h264_filter_luma_vertical_intra_portable(uint8_t *q0, int pitch, int alpha, int beta) {
  edge(q0, pitch, 1, 0x4444, 16, [&](uint8_t *p, uint8_t *q, ptrdiff_t ps, ptrdiff_t qs, int) {
    h264_filter_intra_mb_edge(p, q, static_cast<int>(ps), static_cast<int>(qs), alpha, beta);
  });
}

void h264_filter_luma_horizontal_intra_portable(uint8_t *q0, int pitch, int alpha, int beta) {
  edge(q0, 1, pitch, 0x4444, 16, [&](uint8_t *p, uint8_t *q, ptrdiff_t ps, ptrdiff_t qs, int) {
    h264_filter_intra_mb_edge(p, q, static_cast<int>(ps), static_cast<int>(qs), alpha, beta);
  });
}

void h264_filter_chroma_vertical_intra_portable(uint8_t *q0, int pitch, int alpha, int beta) {
  edge(q0, pitch, 1, 0x4444, 8, [&](uint8_t *p, uint8_t *q, ptrdiff_t ps, ptrdiff_t qs, int) {
    chroma_intra_line(p, q, ps, qs, alpha, beta);
  });
}

void h264_filter_chroma_horizontal_intra_portable(uint8_t *q0, int pitch, int alpha, int beta) {
  edge(q0, 1, pitch, 0x4444, 8, [&](uint8_t *p, uint8_t *q, ptrdiff_t ps, ptrdiff_t qs, int) {
    chroma_intra_line(p, q, ps, qs, alpha, beta);
  });
}

// Bit i is set when block i and its counterpart differ in reference, or by 4 or more in either
// vector component, which is one whole luma sample in quarter-sample units. An x of 10 against 7
// leaves the bit clear; 10 against 6 sets it.
uint32_t h264_motion_edges_portable(const int16_t *cur_x, const int16_t *cur_y,
                                    const int16_t *prev_x, const int16_t *prev_y,
                                    const int16_t *cur_ref, const int16_t *prev_ref) {
  uint32_t out = 0;
  for (int i = 0; i < 16; i++)
    if (cur_ref[i] != prev_ref[i] || abs(cur_x[i] - prev_x[i]) >= 4 ||
        abs(cur_y[i] - prev_y[i]) >= 4)
      out |= 1u << i;
  return out;
}

// Shortcut for a macroblock whose 16 blocks share one vector: only its left and top edges can then
// show a motion difference. Bits 0 to 3 are the left edge's segments and bits 8 to 11 the top
// edge's. References are not compared, so a clear bit speaks for the vectors alone.
uint32_t h264_uniform_motion_edges_portable(const int16_t *own_x, const int16_t *own_y, const int16_t *left_x,
                                            const int16_t *left_y, const int16_t *top_x, const int16_t *top_y) {
  const int x = own_x[0], y = own_y[0];
  // Bit 16 alone reports that the vectors are not uniform; the edge bits were not worked out in
  // that case.
  for (int b = 1; b < 16; b++)
    if (own_x[b] != x || own_y[b] != y) return 1u << 16;
  uint32_t out = 0;
  for (int s = 0; s < 4; s++) {
    // Blocks are in raster order, so 3, 7, 11 and 15 are the left neighbour's right column, and 12
    // to 15 below are the upper neighbour's bottom row.
    if (abs(x - left_x[4 * s + 3]) >= 4 || abs(y - left_y[4 * s + 3]) >= 4) out |= 1u << s;
    if (abs(x - top_x[12 + s]) >= 4 || abs(y - top_y[12 + s]) >= 4) out |= 1u << (8 + s);
  }
  return out;
}

namespace {

// The edges of one direction of a macroblock's planes in order; limits
// two a plane (edge 0, then the internal edges).
template <bool Vertical, bool Chroma>
void walk_edges(uint8_t *const *origins, int planes, int pitch, uint64_t bs, const h264_edge_limits *limits) {
  using strong_fn = void (*)(uint8_t *, int, int, int);
  using normal_fn = void (*)(uint8_t *, int, uint32_t, int, int, int);
  const strong_fn strong = Chroma ? (Vertical ? h264_filter_chroma_vertical_intra_portable
                                              : h264_filter_chroma_horizontal_intra_portable)
                                  : (Vertical ? h264_filter_luma_vertical_intra_portable
                                              : h264_filter_luma_horizontal_intra_portable);
  const normal_fn normal = Chroma ? (Vertical ? h264_filter_chroma_vertical_portable
                                              : h264_filter_chroma_horizontal_portable)
                                  : (Vertical ? h264_filter_luma_vertical_portable : h264_filter_luma_horizontal_portable);
  // Chroma uses the strengths of luma edges 0 and 2, which fall at chroma samples 0 and 4.
  const int spacing = Chroma ? 2 : 4;
  // Edges go in rising order because neighbouring edges share samples: a later edge has to read
  // what the earlier one wrote.
  for (int plane = 0; plane < planes; plane++)
    for (int e = 0; e < 4; e += Chroma ? 2 : 1) {
      // The cast keeps just this edge's 16 bits; edge 2 sits in bits 32 to 47.
      const uint32_t word = static_cast<uint16_t>(bs >> (16 * e));
      if (!word) continue;
      // Plane 1 takes limits[2] for its macroblock edge and limits[3] for the internal one.
      const h264_edge_limits &l = limits[2 * plane + (e ? 1 : 0)];
      uint8_t *q0 = origins[plane] + (Vertical ? spacing * e : spacing * e * pitch);
      // The strong filter needs strength 4 in all four segments. Any other word goes to the normal
      // filter, whose segments must all be below 4.
      if (word == 0x4444)
        strong(q0, pitch, l.alpha, l.beta);
      else
        normal(q0, pitch, word, l.alpha, l.beta, l.index_a);
    }
}

}  // namespace

// Both planes share one set of strengths but have their own limits: entries 0 and 1 for cb, 2 and
// 3 for cr.
void h264_filter_chroma_vertical_edges_portable(uint8_t *cb, uint8_t *cr, int pitch, uint64_t bs,
                                                const h264_edge_limits *limits) {
  uint8_t *const origins[2] = {cb, cr};
  walk_edges<true, true>(origins, 2, pitch, bs, limits);
}

void h264_filter_chroma_horizontal_edges_portable(uint8_t *cb, uint8_t *cr, int pitch, uint64_t bs,
                                                  const h264_edge_limits *limits) {
  uint8_t *const origins[2] = {cb, cr};
  walk_edges<false, true>(origins, 2, pitch, bs, limits);
}

void h264_filter_luma_vertical_edges_portable(uint8_t *origin, int pitch, uint64_t bs,
                                              const h264_edge_limits *limits) {
  walk_edges<true, false>(&origin, 1, pitch, bs, limits);
}

void h264_filter_luma_horizontal_edges_portable(uint8_t *origin, int pitch, uint64_t bs,
                                                const h264_edge_limits *limits) {
  walk_edges<false, false>(&origin, 1, pitch, bs, limits);
}

// The kernel table decides which implementation runs, so this may not be the portable routine
// above.
void h264_filter_luma_vertical(uint8_t *q0, int pitch, uint16_t bs, int alpha, int beta,
                               int index_a) {
  h264_filter_kernels_get()->luma_vertical(q0, pitch, bs, alpha, beta, index_a);
}

void h264_filter_luma_horizontal(uint8_t *q0, int pitch, uint16_t bs, int alpha, int beta,
                                 int index_a) {
  h264_filter_kernels_get()->luma_horizontal(q0, pitch, bs, alpha, beta, index_a);
}

void h264_filter_chroma_vertical(uint8_t *q0, int pitch, uint16_t bs, int alpha, int beta,
                                 int index_a) {
  h264_filter_kernels_get()->chroma_vertical(q0, pitch, bs, alpha, beta, index_a);
}

void h264_filter_chroma_horizontal(uint8_t *q0, int pitch, uint16_t bs, int alpha, int beta,
                                   int index_a) {
  h264_filter_kernels_get()->chroma_horizontal(q0, pitch, bs, alpha, beta, index_a);
}

// The multi-edge entries call the portable single-edge functions directly, so replacing
// luma_vertical in the table does not alter what luma_vertical_edges runs.
void h264_filter_kernels_fill_portable(h264_filter_kernels *k) {
  k->luma_interpolate = h264_luma_block_interpolate_portable;
  k->chroma_interpolate = h264_chroma_block_interpolate_portable;
  k->copy_rectangle = h264_copy_rectangle_u8_portable;
  k->luma_vertical = h264_filter_luma_vertical_portable;
  k->luma_horizontal = h264_filter_luma_horizontal_portable;
  k->chroma_vertical = h264_filter_chroma_vertical_portable;
  k->chroma_horizontal = h264_filter_chroma_horizontal_portable;
  k->luma_vertical_intra = h264_filter_luma_vertical_intra_portable;
  k->luma_horizontal_intra = h264_filter_luma_horizontal_intra_portable;
  k->chroma_vertical_intra = h264_filter_chroma_vertical_intra_portable;
  k->chroma_horizontal_intra = h264_filter_chroma_horizontal_intra_portable;
  k->motion_edges = h264_motion_edges_portable;
  k->uniform_motion_edges = h264_uniform_motion_edges_portable;
  k->luma_vertical_edges = h264_filter_luma_vertical_edges_portable;
  k->luma_horizontal_edges = h264_filter_luma_horizontal_edges_portable;
  k->chroma_vertical_edges = h264_filter_chroma_vertical_edges_portable;
  k->chroma_horizontal_edges = h264_filter_chroma_horizontal_edges_portable;
}
