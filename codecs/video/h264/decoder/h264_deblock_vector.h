#pragma once
// The vector deblocking edge filters, built once per instruction set by the
// file that includes this one (each its own copy): the lines of an edge
// side by side in byte or 16-bit lanes; vertical edges are transposed in
// and out. Every loop over vectors is unrolled by pragma: at -O2 the
// compiler keeps such loops rolled, and its arrays of vectors then live on
// the stack, a store and a load for each sample vector between the
// transposition steps.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codecs/video/h264/decoder/h264_deblock.h"
#include "codecs/video/h264/common/h264_filter_kernels.h"

namespace {

inline __m128i loadl(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
inline void storel(uint8_t *p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v); }
inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
inline __m128i load4(const uint8_t *p) {
  int32_t w;
  memcpy(&w, p, 4);
  return _mm_cvtsi32_si128(w);
}
inline void store4(uint8_t *p, __m128i v) {
  const int32_t w = _mm_cvtsi128_si32(v);
  memcpy(p, &w, 4);
}
// a with its low 4 bytes from b.
inline __m128i with_low4(__m128i a, __m128i b) {
  return _mm_castps_si128(_mm_move_ss(_mm_castsi128_ps(a), _mm_castsi128_ps(b)));
}
// Columns -4..3 of a luma row in the low 8 bytes: the neighbour's last 4
// before `row`, then the first 4 of `own`, the row's 16.
inline __m128i before_and_own(const uint8_t *row, __m128i own) { return _mm_unpacklo_epi32(load4(row - 4), own); }

inline __m128i absdiff(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
}
inline __m128i below(__m128i v, int limit) {
  return _mm_cmplt_epi16(v, _mm_set1_epi16(static_cast<int16_t>(limit)));
}
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128i clamp(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(v, lo), hi); }

// Samples p3..q3 of 8 lines, 16-bit lanes.
struct lines8 {
  __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

inline __m128i filter_mask(const lines8 &v, int alpha, int beta) {
  return _mm_and_si128(below(absdiff(v.p0, v.q0), alpha),
                       _mm_and_si128(below(absdiff(v.p1, v.p0), beta), below(absdiff(v.q1, v.q0), beta)));
}

// The low two bits of nibble s of bs into 16-bit lane s.
inline uint64_t segment_lanes(uint32_t bs) {
  uint64_t b = bs & 0x3333;
  b = (b | b << 24) & 0x000000FF000000FFull;
  return (b | b << 12) & 0x000F000F000F000Full;
}

// tC0 of the four segments whose lanes hold bS (segment_lanes), 16 bits
// each, two lanes a segment (chroma lines): each lane's by its two bits,
// all lanes at once.
inline __m128i segment_tc0(uint64_t b, int index_a) {
  const uint8_t *row = h264_deblock_tc0_table[index_a];
  const uint64_t one = b & 0x0001000100010001ull, two = (b >> 1) & 0x0001000100010001ull;
  const uint64_t t = (one & ~two) * row[1] | (two & ~one) * row[2] | (one & two) * row[3];
  const __m128i tv = _mm_cvtsi64_si128(static_cast<int64_t>(t));
  return _mm_unpacklo_epi16(tv, tv);
}

// Where bS > 0, as segment_tc0's lanes.
inline __m128i segment_active(uint64_t b) {
  const __m128i bv = _mm_cvtsi64_si128(static_cast<int64_t>(b));
  return _mm_cmpgt_epi16(_mm_unpacklo_epi16(bv, bv), _mm_setzero_si128());
}

// tC0 and bS > 0 of the four segments; widened to four lanes a segment
// for luma below.
void segment_params(uint32_t bs, int index_a, __m128i *tc0, __m128i *active) {
  const uint64_t b = segment_lanes(bs);
  *tc0 = segment_tc0(b, index_a);
  *active = segment_active(b);
}

// Byte lanes, 16 lines a vector: the bS < 4 filters. Exact in 8 bits by
// averages and saturating steps; h264_deblock_delta_step_sse2 is checked
// over every input against the formula.

inline __m128i absdiff8(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// Lanes where v >= limit (the filter's thresholds fail), as a byte mask;
// a limit of 0 fails every lane.
inline __m128i not_below8(__m128i v, __m128i limit) {
  return _mm_cmpeq_epi8(_mm_subs_epu8(limit, v), _mm_setzero_si128());
}

// p0 + delta and q0 - delta, delta = clip3(-tc, tc, (4 (q0 - p0) + p1 - q1
// + 4) >> 3), clipped to 0..255; tc at most 127 (0 leaves the lane).
// (q0 - p0 + 256) / 2 and (p1 - q1 + 256) / 4 + 66 by averages, rounded so
// that their sum is delta + 161, saturating only beyond any tc.
[[gnu::always_inline]] inline void delta_step8(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, __m128i tc) {
  const __m128i ones = _mm_set1_epi8(-1);
  const __m128i odd = _mm_and_si128(_mm_xor_si128(p0, q0), _mm_set1_epi8(1));
  __m128i d = _mm_avg_epu8(_mm_xor_si128(q1, ones), p1);
  d = _mm_avg_epu8(d, _mm_set1_epi8(3));
  d = _mm_avg_epu8(d, odd);
  d = _mm_adds_epu8(d, _mm_avg_epu8(_mm_xor_si128(p0, ones), q0));
  const __m128i bias = _mm_set1_epi8(static_cast<char>(161));
  const __m128i down = _mm_min_epu8(_mm_subs_epu8(bias, d), tc);
  const __m128i up = _mm_min_epu8(_mm_subs_epu8(d, bias), tc);
  p0 = _mm_adds_epu8(_mm_subs_epu8(p0, down), up);
  q0 = _mm_adds_epu8(_mm_subs_epu8(q0, up), down);
}

// By four 2-bit strengths (segment s in bits 2s..2s+1), one byte a
// segment: 1 where its bS is 1, 2 and 3 in turn, then 0xFF where it is not
// 0. A look-up where spreading and sorting the bits took some 25 steps.
struct strength_bytes {
  uint32_t of[256][4];
  constexpr strength_bytes() : of() {
    for (int i = 0; i < 256; i++)
      for (int s = 0; s < 4; s++) {
        const int b = i >> (2 * s) & 3;
        if (b) {
          of[i][b - 1] |= 1u << (8 * s);
          of[i][3] |= 0xFFu << (8 * s);
        }
      }
  }
};
constexpr strength_bytes kStrengthBytes;

// Byte lanes of the four segments' tC0 and bS > 0, each segment `width`
// (2 or 4) lanes wide from lane 0 on: each mask times its tC0 (no byte
// carries).
inline void segment_bytes(uint32_t bs, int index_a, int width, __m128i *tc0, __m128i *active) {
  const uint8_t *row = h264_deblock_tc0_table[index_a];
  // The low two bits of each nibble side by side.
  const uint32_t x = bs & 0x3333, z = x | x >> 2;
  const uint32_t *m = kStrengthBytes.of[(z & 0x0F) | (z >> 4 & 0xF0)];
  const uint32_t t = m[0] * row[1] | m[1] * row[2] | m[2] * row[3];
  __m128i tv = _mm_cvtsi32_si128(static_cast<int>(t));
  __m128i av = _mm_cvtsi32_si128(static_cast<int>(m[3]));
  tv = _mm_unpacklo_epi8(tv, tv);
  av = _mm_unpacklo_epi8(av, av);
  if (width == 4) {
    tv = _mm_unpacklo_epi16(tv, tv);
    av = _mm_unpacklo_epi16(av, av);
  }
  *tc0 = tv;
  *active = av;
}

// A byte in every lane, or one in the low and another in the high half.
inline __m128i bytes(int v) { return _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(v) * 0x01010101u)); }
inline __m128i byte_halves(int lo, int hi) {
  return _mm_set_epi64x(static_cast<int64_t>(static_cast<uint64_t>(hi) * 0x0101010101010101ull),
                        static_cast<int64_t>(static_cast<uint64_t>(lo) * 0x0101010101010101ull));
}

// The luma bS < 4 filter of 16 lines, r[0..7] holding p3..q3.
void luma_lt4_bytes(__m128i r[8], uint32_t bs, int alpha, int beta, int index_a) {
  __m128i tc0, active;
  segment_bytes(bs, index_a, 4, &tc0, &active);
  const __m128i a = bytes(alpha), b = bytes(beta);
  const __m128i p2 = r[1], p1 = r[2], q1 = r[5], q2 = r[6];
  __m128i p0 = r[3], q0 = r[4];
  const __m128i fail = _mm_or_si128(not_below8(absdiff8(p0, q0), a),
                                    _mm_or_si128(not_below8(absdiff8(p1, p0), b), not_below8(absdiff8(q1, q0), b)));
  const __m128i mask = _mm_andnot_si128(fail, active);
  // Detailed or noisy content fails every line of many edges.
  if (_mm_movemask_epi8(mask) == 0) return;
  const __m128i ap = _mm_andnot_si128(not_below8(absdiff8(p2, p0), b), mask);
  const __m128i aq = _mm_andnot_si128(not_below8(absdiff8(q2, q0), b), mask);
  // p1 and q1 move to (p2 + (p0 + q0 + 1) / 2) / 2 within tC0.
  const __m128i half = _mm_avg_epu8(p0, q0), one = _mm_set1_epi8(1);
  auto outer = [&](__m128i x1, __m128i x2) {
    const __m128i m = _mm_subs_epu8(_mm_avg_epu8(x2, half), _mm_and_si128(_mm_xor_si128(x2, half), one));
    return _mm_min_epu8(_mm_max_epu8(m, _mm_subs_epu8(x1, tc0)), _mm_adds_epu8(x1, tc0));
  };
  r[2] = select(ap, outer(p1, p2), p1);
  r[5] = select(aq, outer(q1, q2), q1);
  const __m128i tc = _mm_and_si128(mask, _mm_sub_epi8(_mm_sub_epi8(tc0, ap), aq));
  delta_step8(p1, p0, q0, q1, tc);
  r[3] = p0;
  r[4] = q0;
}

inline __m128i delta_of(const lines8 &v, __m128i tc) {
  const __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(v.q0, v.p0), 2), _mm_sub_epi16(v.p1, v.q1));
  const __m128i s = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
  return clamp(s, _mm_sub_epi16(_mm_setzero_si128(), tc), tc);
}

// The bS = 4 results of one side (p, or q with the roles swapped) in byte
// lanes: the three strong samples and the weak x0. Each sum of four terms
// plus 2, over 4, is the average of two averages less 1 where both
// roundings added a half that the last one kept; a sum of eight over 8
// halves its odd term pair first (which drops nothing the shift would
// keep), and x2's shares x1's rounded result, one below the floor of the
// four-term sum over 4 when that sum's bit 1 is set.
struct side_bytes {
  __m128i s0, s1, s2, weak;
};
[[gnu::always_inline]] inline side_bytes intra_side_bytes(__m128i x3, __m128i x2, __m128i x1, __m128i x0, __m128i y0,
                                                          __m128i y1, __m128i mid, __m128i mid_odd) {
  const __m128i one = _mm_set1_epi8(1);
  auto less_rounding = [&](__m128i u, __m128i v, __m128i odd) {
    return _mm_sub_epi8(_mm_avg_epu8(u, v), _mm_and_si128(_mm_and_si128(_mm_xor_si128(u, v), odd), one));
  };
  auto floor_avg = [&](__m128i u, __m128i v) {
    return _mm_sub_epi8(_mm_avg_epu8(u, v), _mm_and_si128(_mm_xor_si128(u, v), one));
  };
  side_bytes r;
  // (x2 + x1 + x0 + y0 + 2) >> 2
  const __m128i a = _mm_avg_epu8(x2, x1);
  r.s1 = less_rounding(a, mid, _mm_or_si128(_mm_xor_si128(x2, x1), mid_odd));
  // (x2 + 2 x1 + 2 x0 + 2 y0 + y1 + 4) >> 3 = (x1 + x0 + y0 + (x2 + y1) / 2 + 2) >> 2
  const __m128i h = floor_avg(x2, y1);
  r.s0 = less_rounding(_mm_avg_epu8(h, x1), mid, _mm_or_si128(_mm_xor_si128(h, x1), mid_odd));
  // (2 x3 + 3 x2 + x1 + x0 + y0 + 4) >> 3 = (x3 + x2 + 2 ((x2 + x1 + x0 + y0) >> 2) + bit 1 + 2) >> 2
  const __m128i sum = _mm_add_epi8(_mm_add_epi8(x2, x1), _mm_add_epi8(x0, y0));
  const __m128i bit = _mm_srli_epi16(_mm_and_si128(sum, _mm_set1_epi8(2)), 1);
  r.s2 = less_rounding(_mm_avg_epu8(x3, x2), r.s1, _mm_or_si128(_mm_xor_si128(x3, x2), bit));
  // (2 x1 + x0 + y1 + 2) >> 2
  r.weak = _mm_avg_epu8(floor_avg(x0, y1), x1);
  return r;
}

// The luma bS = 4 filter of 16 lines, r[0..7] holding p3..q3.
void luma_intra_bytes(__m128i r[8], int alpha, int beta) {
  const __m128i p3 = r[0], p2 = r[1], p1 = r[2], p0 = r[3], q0 = r[4], q1 = r[5], q2 = r[6], q3 = r[7];
  const __m128i b = bytes(beta), gap = absdiff8(p0, q0);
  const __m128i fail = _mm_or_si128(not_below8(gap, bytes(alpha)),
                                    _mm_or_si128(not_below8(absdiff8(p1, p0), b), not_below8(absdiff8(q1, q0), b)));
  const __m128i mask = _mm_andnot_si128(fail, _mm_set1_epi8(-1));
  const __m128i small = _mm_andnot_si128(not_below8(gap, bytes((alpha >> 2) + 2)), mask);
  const __m128i ap = _mm_andnot_si128(not_below8(absdiff8(p2, p0), b), small);
  const __m128i aq = _mm_andnot_si128(not_below8(absdiff8(q2, q0), b), small);
  const __m128i mid = _mm_avg_epu8(p0, q0), mid_odd = _mm_xor_si128(p0, q0);
  const side_bytes p = intra_side_bytes(p3, p2, p1, p0, q0, q1, mid, mid_odd);
  const side_bytes q = intra_side_bytes(q3, q2, q1, q0, p0, p1, mid, mid_odd);
  r[1] = select(ap, p.s2, p2);
  r[2] = select(ap, p.s1, p1);
  r[3] = select(ap, p.s0, select(mask, p.weak, p0));
  r[4] = select(aq, q.s0, select(mask, q.weak, q0));
  r[5] = select(aq, q.s1, q1);
  r[6] = select(aq, q.s2, q2);
}

void chroma_lt4(lines8 &v, __m128i tc0, __m128i active, int alpha, int beta) {
  const __m128i zero = _mm_setzero_si128(), max = _mm_set1_epi16(255);
  const __m128i mask = _mm_and_si128(active, filter_mask(v, alpha, beta));
  const __m128i delta = _mm_and_si128(mask, delta_of(v, _mm_add_epi16(tc0, _mm_set1_epi16(1))));
  v.p0 = clamp(_mm_add_epi16(v.p0, delta), zero, max);
  v.q0 = clamp(_mm_sub_epi16(v.q0, delta), zero, max);
}

void chroma_intra(lines8 &v, int alpha, int beta) {
  const __m128i mask = filter_mask(v, alpha, beta);
  const __m128i two = _mm_set1_epi16(2);
  auto weak = [&](__m128i p0, __m128i p1, __m128i q1) {
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
  };
  const __m128i p0w = weak(v.p0, v.p1, v.q1), q0w = weak(v.q0, v.q1, v.p1);
  v.p0 = select(mask, p0w, v.p0);
  v.q0 = select(mask, q0w, v.q0);
}

void load_rows(__m128i r[8], const uint8_t *q0, ptrdiff_t pitch) {
#pragma GCC unroll 16
  for (int k = 0; k < 8; k++) r[k] = load(q0 + (k - 4) * pitch);
}

// The low 8 bytes of 16 lines a[0..15] into 8 vectors of 16 lines.
[[gnu::always_inline]] inline void transpose8_lines(const __m128i a[16], __m128i r[8]) {
  __m128i v[2][4];
#pragma GCC unroll 16
  for (int b = 0; b < 2; b++) {
    const __m128i *l = a + 8 * b;
    const __m128i t0 = _mm_unpacklo_epi8(l[0], l[1]), t1 = _mm_unpacklo_epi8(l[2], l[3]);
    const __m128i t2 = _mm_unpacklo_epi8(l[4], l[5]), t3 = _mm_unpacklo_epi8(l[6], l[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
    v[b][0] = _mm_unpacklo_epi32(u0, u2);
    v[b][1] = _mm_unpackhi_epi32(u0, u2);
    v[b][2] = _mm_unpacklo_epi32(u1, u3);
    v[b][3] = _mm_unpackhi_epi32(u1, u3);
  }
#pragma GCC unroll 16
  for (int c = 0; c < 4; c++) {
    r[2 * c] = _mm_unpacklo_epi64(v[0][c], v[1][c]);
    r[2 * c + 1] = _mm_unpackhi_epi64(v[0][c], v[1][c]);
  }
}

// The inverse: 8 vectors of 16 lines into the low 8 bytes of 16 lines.
[[gnu::always_inline]] inline void transpose8_back(const __m128i r[8], __m128i a[16]) {
#pragma GCC unroll 16
  for (int b = 0; b < 2; b++) {
    __m128i t[4];
#pragma GCC unroll 16
    for (int k = 0; k < 4; k++)
      t[k] = b == 0 ? _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]) : _mm_unpackhi_epi8(r[2 * k], r[2 * k + 1]);
    const __m128i u0 = _mm_unpacklo_epi16(t[0], t[1]), u1 = _mm_unpackhi_epi16(t[0], t[1]);
    const __m128i u2 = _mm_unpacklo_epi16(t[2], t[3]), u3 = _mm_unpackhi_epi16(t[2], t[3]);
    const __m128i w[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2),
                          _mm_unpacklo_epi32(u1, u3), _mm_unpackhi_epi32(u1, u3)};
#pragma GCC unroll 16
    for (int k = 0; k < 4; k++) {
      a[8 * b + 2 * k] = w[k];
      a[8 * b + 2 * k + 1] = _mm_unpackhi_epi64(w[k], w[k]);
    }
  }
}

// Columns q0-4..q0+3 of 16 rows into 8 vectors of 16 rows.
void transpose_in(__m128i r[8], const uint8_t *q0, ptrdiff_t pitch) {
  __m128i a[16];
#pragma GCC unroll 16
  for (int k = 0; k < 16; k++) a[k] = loadl(q0 - 4 + k * pitch);
  transpose8_lines(a, r);
}

void transpose_out(const __m128i r[8], uint8_t *q0, ptrdiff_t pitch) {
  __m128i a[16];
  transpose8_back(r, a);
#pragma GCC unroll 16
  for (int k = 0; k < 16; k++) storel(q0 - 4 + k * pitch, a[k]);
}


void luma_vertical(uint8_t *q0, int pitch, uint32_t bs, int alpha, int beta, int index_a) {
  if ((bs & 0xFFFF) == 0) return;
  __m128i r[8];
  transpose_in(r, q0, pitch);
  luma_lt4_bytes(r, bs, alpha, beta, index_a);
  transpose_out(r, q0, pitch);
}

void luma_horizontal(uint8_t *q0, int pitch, uint32_t bs, int alpha, int beta, int index_a) {
  if ((bs & 0xFFFF) == 0) return;
  __m128i r[8];
  load_rows(r, q0, pitch);
  luma_lt4_bytes(r, bs, alpha, beta, index_a);
#pragma GCC unroll 16
  for (int k = 2; k < 6; k++) store(q0 + (k - 4) * pitch, r[k]);
}

void luma_vertical_intra(uint8_t *q0, int pitch, int alpha, int beta) {
  __m128i r[8];
  transpose_in(r, q0, pitch);
  luma_intra_bytes(r, alpha, beta);
  transpose_out(r, q0, pitch);
}

void luma_horizontal_intra(uint8_t *q0, int pitch, int alpha, int beta) {
  __m128i r[8];
  load_rows(r, q0, pitch);
  luma_intra_bytes(r, alpha, beta);
#pragma GCC unroll 16
  for (int k = 1; k < 7; k++) store(q0 + (k - 4) * pitch, r[k]);
}

// Chroma: 8 lines p1 p0 q0 q1 in 16-bit lanes (p3, p2, q2, q3 unused).
void chroma_load_h(lines8 &v, const uint8_t *q0, ptrdiff_t pitch) {
  const __m128i zero = _mm_setzero_si128();
  v.p1 = _mm_unpacklo_epi8(loadl(q0 - 2 * pitch), zero);
  v.p0 = _mm_unpacklo_epi8(loadl(q0 - pitch), zero);
  v.q0 = _mm_unpacklo_epi8(loadl(q0), zero);
  v.q1 = _mm_unpacklo_epi8(loadl(q0 + pitch), zero);
}

void chroma_store_h(const lines8 &v, uint8_t *q0, ptrdiff_t pitch) {
  storel(q0 - pitch, _mm_packus_epi16(v.p0, v.p0));
  storel(q0, _mm_packus_epi16(v.q0, v.q0));
}

void chroma_load_v(lines8 &v, const uint8_t *q0, ptrdiff_t pitch) {
  __m128i a[8];
#pragma GCC unroll 16
  for (int k = 0; k < 8; k++) {
    int32_t w;
    memcpy(&w, q0 - 2 + k * pitch, 4);
    a[k] = _mm_cvtsi32_si128(w);
  }
  const __m128i t0 = _mm_unpacklo_epi8(a[0], a[1]), t1 = _mm_unpacklo_epi8(a[2], a[3]);
  const __m128i t2 = _mm_unpacklo_epi8(a[4], a[5]), t3 = _mm_unpacklo_epi8(a[6], a[7]);
  const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpacklo_epi16(t2, t3);
  const __m128i c01 = _mm_unpacklo_epi32(u0, u1), c23 = _mm_unpackhi_epi32(u0, u1);
  const __m128i zero = _mm_setzero_si128();
  v.p1 = _mm_unpacklo_epi8(c01, zero);
  v.p0 = _mm_unpackhi_epi8(c01, zero);
  v.q0 = _mm_unpacklo_epi8(c23, zero);
  v.q1 = _mm_unpackhi_epi8(c23, zero);
}

void chroma_store_v(const lines8 &v, uint8_t *q0, ptrdiff_t pitch) {
  const __m128i pairs = _mm_unpacklo_epi8(_mm_packus_epi16(v.p0, v.p0), _mm_packus_epi16(v.q0, v.q0));
  alignas(16) uint16_t w[8];
  _mm_store_si128(reinterpret_cast<__m128i *>(w), pairs);
#pragma GCC unroll 16
  for (int k = 0; k < 8; k++) memcpy(q0 - 1 + k * pitch, &w[k], 2);
}

// One chroma edge, its lines read and written across (vertical edges) or
// down (horizontal edges) by Load and Store.
template <void (*Load)(lines8 &, const uint8_t *, ptrdiff_t), void (*Store)(const lines8 &, uint8_t *, ptrdiff_t)>
void chroma_edge(uint8_t *q0, int pitch, uint32_t bs, int alpha, int beta, int index_a) {
  if ((bs & 0xFFFF) == 0) return;
  lines8 v;
  Load(v, q0, pitch);
  __m128i tc0, active;
  segment_params(bs, index_a, &tc0, &active);
  chroma_lt4(v, tc0, active, alpha, beta);
  Store(v, q0, pitch);
}

template <void (*Load)(lines8 &, const uint8_t *, ptrdiff_t), void (*Store)(const lines8 &, uint8_t *, ptrdiff_t)>
void chroma_edge_intra(uint8_t *q0, int pitch, int alpha, int beta) {
  lines8 v;
  Load(v, q0, pitch);
  chroma_intra(v, alpha, beta);
  Store(v, q0, pitch);
}

// Rows v[0..15] of 16 bytes to columns, in place (its own inverse): the
// low and the high 8 bytes of the rows as two 8-column transpositions.
[[gnu::always_inline]] inline void transpose16(__m128i v[16]) {
  __m128i high[16];
#pragma GCC unroll 16
  for (int k = 0; k < 16; k++) high[k] = _mm_unpackhi_epi64(v[k], v[k]);
  transpose8_lines(v, v);
  transpose8_lines(high, v + 8);
}

// One edge of a macroblock side, lines p3..q3 in r[0..7], 16 lines each.
void luma_edge16(__m128i r[8], uint32_t word, const h264_edge_limits &l) {
  if (word == 0x4444)
    luma_intra_bytes(r, l.alpha, l.beta);
  else
    luma_lt4_bytes(r, word, l.alpha, l.beta, l.index_a);
}

// Edge 0 alone (a macroblock without residual whose motion differs from
// its left neighbour's): only columns -4..3 are transposed, and the
// macroblock's own rows still go back whole.
void left_edge_only(uint8_t *origin, int pitch, uint32_t word, const h264_edge_limits &limits) {
  __m128i rows[16], c[8];
#pragma GCC unroll 16
  for (int k = 0; k < 16; k++) rows[k] = before_and_own(origin + k * pitch, load(origin + k * pitch));
  transpose8_lines(rows, c);
  luma_edge16(c, word, limits);
  transpose8_back(c, rows);
#pragma GCC unroll 16
  for (int k = 0; k < 16; k++) {
    uint8_t *row = origin + k * pitch;
    store4(row - 4, rows[k]);
    store(row, with_low4(load(row), _mm_srli_si128(rows[k], 4)));
  }
}

// The neighbour's columns -4..-1 of the 16 rows into 4 vectors of 16 rows,
// and back: a quarter of a transposition each way.
// Four columns of 16 rows, four groups of four rows from group[j] on, into
// 4 vectors of 16 rows.
[[gnu::always_inline]] inline void load_columns4(const uint8_t *const group[4], ptrdiff_t pitch, __m128i c[4]) {
  __m128i u[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
    const uint8_t *row = group[j];
    // Rows 4j..4j+3: bytes of two rows, then four rows, paired per column.
    const __m128i t0 = _mm_unpacklo_epi8(load4(row), load4(row + pitch));
    const __m128i t1 = _mm_unpacklo_epi8(load4(row + 2 * pitch), load4(row + 3 * pitch));
    u[j] = _mm_unpacklo_epi16(t0, t1);
  }
  const __m128i v0 = _mm_unpacklo_epi32(u[0], u[1]), v1 = _mm_unpackhi_epi32(u[0], u[1]);
  const __m128i v2 = _mm_unpacklo_epi32(u[2], u[3]), v3 = _mm_unpackhi_epi32(u[2], u[3]);
  c[0] = _mm_unpacklo_epi64(v0, v2);
  c[1] = _mm_unpackhi_epi64(v0, v2);
  c[2] = _mm_unpacklo_epi64(v1, v3);
  c[3] = _mm_unpackhi_epi64(v1, v3);
}

[[gnu::always_inline]] inline void load_left4(const uint8_t *origin, ptrdiff_t pitch, __m128i c[4]) {
  const uint8_t *const group[4] = {origin - 4, origin - 4 + 4 * pitch, origin - 4 + 8 * pitch, origin - 4 + 12 * pitch};
  load_columns4(group, pitch, c);
}

[[gnu::always_inline]] inline void store_left4(const __m128i c[4], uint8_t *origin, ptrdiff_t pitch) {
  const __m128i w0 = _mm_unpacklo_epi8(c[0], c[1]), w1 = _mm_unpackhi_epi8(c[0], c[1]);
  const __m128i w2 = _mm_unpacklo_epi8(c[2], c[3]), w3 = _mm_unpackhi_epi8(c[2], c[3]);
  // Rows 0-3, 4-7, 8-11 and 12-15, four bytes each; two rows a word.
  const __m128i x[4] = {_mm_unpacklo_epi16(w0, w2), _mm_unpackhi_epi16(w0, w2), _mm_unpacklo_epi16(w1, w3),
                        _mm_unpackhi_epi16(w1, w3)};
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
    uint8_t *row = origin - 4 + 4 * j * pitch;
    const uint64_t rows01 = static_cast<uint64_t>(_mm_cvtsi128_si64(x[j]));
    const uint64_t rows23 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x[j], x[j])));
    const uint32_t out[4] = {static_cast<uint32_t>(rows01), static_cast<uint32_t>(rows01 >> 32),
                             static_cast<uint32_t>(rows23), static_cast<uint32_t>(rows23 >> 32)};
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) memcpy(row + k * pitch, &out[k], 4);
  }
}

// The vertical edges work on the columns origin-4 .. origin+15 at once:
// one transposition in and out, and the macroblock's rows go back as whole
// 16-byte stores, which the horizontal edges then load without a stall.
// The samples before the macroblock are touched only when edge 0 is
// filtered: at the picture's edge they are margins. Of the neighbour only
// columns -4..-1 are read and written: such a load lies within the whole
// row the neighbour's filters have just stored, and so is served from
// that store while it is in flight, as a load that straddles it would not.
void luma_vertical_edges(uint8_t *origin, int pitch, uint64_t bs, const h264_edge_limits *limits) {
  const bool left = (bs & 0xFFFF) != 0;
  if (left && (bs >> 16) == 0) {
    left_edge_only(origin, pitch, static_cast<uint16_t>(bs), limits[0]);
    return;
  }
  __m128i c[20];
#pragma GCC unroll 16
  for (int k = 0; k < 16; k++) c[4 + k] = load(origin + k * pitch);
  transpose16(c + 4);
  if (left) load_left4(origin, pitch, c);
#pragma GCC unroll 16
  for (int e = 0; e < 4; e++) {
    const uint32_t word = static_cast<uint16_t>(bs >> (16 * e));
    if (word) luma_edge16(c + 4 * e, word, limits[e ? 1 : 0]);
  }
  if (left) store_left4(c, origin, pitch);
  transpose16(c + 4);
#pragma GCC unroll 16
  for (int k = 0; k < 16; k++) store(origin + k * pitch, c[4 + k]);
}

void luma_horizontal_edges(uint8_t *origin, int pitch, uint64_t bs, const h264_edge_limits *limits) {
  const uint32_t top = bs & 0xFFFF;
  const bool strong_top = top == 0x4444;
  // The rows loaded and stored by constant bounds, so that they stay in
  // registers; a bound that varied kept them all on the stack.
  __m128i r[20];
  if (top && (bs >> 16) == 0) {
    // Edge 0 alone reaches rows -3..2 at most.
#pragma GCC unroll 16
    for (int k = 0; k < 8; k++) r[k] = load(origin + (k - 4) * pitch);
    luma_edge16(r, top, limits[0]);
    if (strong_top) store(origin - 3 * pitch, r[1]);
#pragma GCC unroll 16
    for (int k = 2; k < 6; k++) store(origin + (k - 4) * pitch, r[k]);
    if (strong_top) store(origin + 2 * pitch, r[6]);
    return;
  }
  if (top)
#pragma GCC unroll 16
    for (int k = 0; k < 4; k++) r[k] = load(origin + (k - 4) * pitch);
#pragma GCC unroll 16
  for (int k = 4; k < 20; k++) r[k] = load(origin + (k - 4) * pitch);
  // Edge 0's word is zero where the top is not filtered.
#pragma GCC unroll 16
  for (int e = 0; e < 4; e++) {
    const uint32_t word = static_cast<uint16_t>(bs >> (16 * e));
    if (word) luma_edge16(r + 4 * e, word, limits[e ? 1 : 0]);
  }
  // Rows -4, 14 and 15 never change; row -3 only on a strong edge.
  if (strong_top) store(origin - 3 * pitch, r[1]);
  if (top)
#pragma GCC unroll 16
    for (int k = 2; k < 4; k++) store(origin + (k - 4) * pitch, r[k]);
#pragma GCC unroll 16
  for (int k = 4; k < 18; k++) store(origin + (k - 4) * pitch, r[k]);
}

// Chroma of both planes as 16 lines, Cb's in the low lanes: r[0..3] hold
// p1 p0 q0 q1; only p0 and q0 change. Byte lanes throughout.
void chroma_edge16(__m128i r[4], uint32_t word, const h264_edge_limits &cb, const h264_edge_limits &cr) {
  const __m128i p1 = r[0], q1 = r[3];
  __m128i p0 = r[1], q0 = r[2];
  const __m128i a = byte_halves(cb.alpha, cr.alpha), b = byte_halves(cb.beta, cr.beta);
  const __m128i fail = _mm_or_si128(not_below8(absdiff8(p0, q0), a),
                                    _mm_or_si128(not_below8(absdiff8(p1, p0), b), not_below8(absdiff8(q1, q0), b)));
  if (word == 0x4444) {
    // (2 p1 + p0 + q1 + 2) / 4 as the average of p1 and (p0 + q1) / 2.
    const __m128i mask = _mm_andnot_si128(fail, _mm_set1_epi8(-1)), one = _mm_set1_epi8(1);
    auto weak = [&](__m128i x0, __m128i x1, __m128i y1) {
      const __m128i m = _mm_subs_epu8(_mm_avg_epu8(x0, y1), _mm_and_si128(_mm_xor_si128(x0, y1), one));
      return _mm_avg_epu8(m, x1);
    };
    r[1] = select(mask, weak(p0, p1, q1), p0);
    r[2] = select(mask, weak(q0, q1, p1), q0);
    return;
  }
  // The planes share the strengths and mostly the tC0 row too.
  __m128i tc0, active, tc0_cr, unused;
  segment_bytes(word, cb.index_a, 2, &tc0, &active);
  if (cr.index_a != cb.index_a) segment_bytes(word, cr.index_a, 2, &tc0_cr, &unused);
  else tc0_cr = tc0;
  active = _mm_unpacklo_epi64(active, active);
  tc0 = _mm_unpacklo_epi64(tc0, tc0_cr);
  const __m128i tc = _mm_andnot_si128(fail, _mm_and_si128(active, _mm_add_epi8(tc0, _mm_set1_epi8(1))));
  delta_step8(p1, p0, q0, q1, tc);
  r[1] = p0;
  r[2] = q0;
}

// Edge 0 alone (no internal edge, as for most macroblocks without
// residual): columns -2..1 of both planes' rows as four vectors. Back go
// the neighbour's two columns, and the macroblock's row, read again with
// its first two samples put in, whole (see below).
void chroma_left_edge_only(uint8_t *cb, uint8_t *cr, int pitch, uint32_t word, const h264_edge_limits *limits) {
  const uint8_t *const group[4] = {cb - 2, cb - 2 + 4 * pitch, cr - 2, cr - 2 + 4 * pitch};
  __m128i c[4];
  load_columns4(group, pitch, c);
  chroma_edge16(c, word, limits[0], limits[2]);
  const __m128i w0 = _mm_unpacklo_epi8(c[0], c[1]), w1 = _mm_unpackhi_epi8(c[0], c[1]);
  const __m128i w2 = _mm_unpacklo_epi8(c[2], c[3]), w3 = _mm_unpackhi_epi8(c[2], c[3]);
  // Rows 0-3 and 4-7 of Cb, then of Cr, four bytes each; two rows a word.
  const __m128i x[4] = {_mm_unpacklo_epi16(w0, w2), _mm_unpackhi_epi16(w0, w2), _mm_unpacklo_epi16(w1, w3),
                        _mm_unpackhi_epi16(w1, w3)};
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++) {
    uint8_t *row = (j < 2 ? cb : cr) + 4 * (j & 1) * pitch;
    const uint64_t rows01 = static_cast<uint64_t>(_mm_cvtsi128_si64(x[j]));
    const uint64_t rows23 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x[j], x[j])));
    const uint32_t out[4] = {static_cast<uint32_t>(rows01), static_cast<uint32_t>(rows01 >> 32),
                             static_cast<uint32_t>(rows23), static_cast<uint32_t>(rows23 >> 32)};
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
      uint8_t *at = row + k * pitch;
      const uint16_t before = static_cast<uint16_t>(out[k]);
      memcpy(at - 2, &before, 2);
      storel(at, _mm_insert_epi16(loadl(at), static_cast<int>(out[k] >> 16), 0));
    }
  }
}

void chroma_vertical_edges(uint8_t *cb, uint8_t *cr, int pitch, uint64_t bs, const h264_edge_limits *limits) {
  if ((bs >> 32 & 0xFFFF) == 0) {
    chroma_left_edge_only(cb, cr, pitch, static_cast<uint16_t>(bs), limits);
    return;
  }
  // Columns -2..5 of Cb's 8 rows, then of Cr's, a load each: the
  // neighbour's stores of those rows retired long ago, with this
  // macroblock's luma between.
  __m128i lines[16], c[8];
  // Plane by plane with a row pointer that steps: one pointer chosen per
  // row costs more than the loads.
  uint8_t *const planes[2] = {cb, cr};
#pragma GCC unroll 2
  for (int h = 0; h < 2; h++) {
    const uint8_t *row = planes[h];
#pragma GCC unroll 8
    for (int k = 8 * h; k < 8 * h + 8; k++, row += pitch) lines[k] = loadl(row - 2);
  }
  transpose8_lines(lines, c);
#pragma GCC unroll 16
  for (int e = 0; e < 4; e += 2) {
    const uint32_t word = static_cast<uint16_t>(bs >> (16 * e));
    if (word) chroma_edge16(c + 2 * e, word, limits[e ? 1 : 0], limits[e ? 3 : 2]);
  }
  transpose8_back(c, lines);
  // The neighbour's two columns, then the macroblock's whole row with its
  // last two samples as they were, read again rather than kept: a store
  // the size and place of the horizontal edges' loads hands them its data.
  const __m128i high2 = _mm_slli_epi64(_mm_set1_epi8(-1), 48);
#pragma GCC unroll 2
  for (int h = 0; h < 2; h++) {
    uint8_t *row = planes[h];
#pragma GCC unroll 8
    for (int k = 8 * h; k < 8 * h + 8; k++, row += pitch) {
      const uint16_t before = static_cast<uint16_t>(_mm_cvtsi128_si32(lines[k]));
      memcpy(row - 2, &before, 2);
      storel(row, _mm_or_si128(_mm_and_si128(loadl(row), high2), _mm_srli_epi64(lines[k], 16)));
    }
  }
}

void chroma_horizontal_edges(uint8_t *cb, uint8_t *cr, int pitch, uint64_t bs, const h264_edge_limits *limits) {
  // Rows -2..5, each Cb's 8 samples then Cr's.
  __m128i r[8];
#pragma GCC unroll 16
  for (int k = 0; k < 8; k++)
    r[k] = _mm_unpacklo_epi64(loadl(cb + (k - 2) * pitch), loadl(cr + (k - 2) * pitch));
#pragma GCC unroll 16
  for (int e = 0; e < 4; e += 2) {
    const uint32_t word = static_cast<uint16_t>(bs >> (16 * e));
    if (!word) continue;
    chroma_edge16(r + 2 * e, word, limits[e ? 1 : 0], limits[e ? 3 : 2]);
#pragma GCC unroll 16
    for (int k = 1; k < 3; k++) {
      const int row = 2 * e + k - 2;
      storel(cb + row * pitch, r[2 * e + k]);
      storel(cr + row * pitch, _mm_unpackhi_epi64(r[2 * e + k], r[2 * e + k]));
    }
  }
}

// |a - b| >= 4 or references differ, for 8 blocks; 8 mask bits.
inline int motion8(const int16_t *cx, const int16_t *cy, const int16_t *px, const int16_t *py,
                   const int16_t *cr, const int16_t *pr) {
  const __m128i three = _mm_set1_epi16(3);
  // Saturating differences both ways keep the test exact over all of int16.
  auto far = [&](const int16_t *a, const int16_t *b) {
    const __m128i va = load(reinterpret_cast<const uint8_t *>(a));
    const __m128i vb = load(reinterpret_cast<const uint8_t *>(b));
    return _mm_or_si128(_mm_cmpgt_epi16(_mm_subs_epi16(va, vb), three),
                        _mm_cmpgt_epi16(_mm_subs_epi16(vb, va), three));
  };
  const __m128i ref = _mm_cmpeq_epi16(load(reinterpret_cast<const uint8_t *>(cr)),
                                      load(reinterpret_cast<const uint8_t *>(pr)));
  const __m128i m = _mm_or_si128(_mm_or_si128(far(cx, px), far(cy, py)),
                                 _mm_andnot_si128(ref, _mm_set1_epi16(-1)));
  const int bytes = _mm_movemask_epi8(_mm_packs_epi16(m, m));
  return bytes & 0xFF;
}

uint32_t motion_edges(const int16_t *cx, const int16_t *cy, const int16_t *px, const int16_t *py,
                      const int16_t *cr, const int16_t *pr) {
  return static_cast<uint32_t>(motion8(cx, cy, px, py, cr, pr)) |
         static_cast<uint32_t>(motion8(cx + 8, cy + 8, px + 8, py + 8, cr + 8, pr + 8)) << 8;
}

uint32_t uniform_motion_edges(const int16_t *own_x, const int16_t *own_y, const int16_t *left_x, const int16_t *left_y,
                              const int16_t *top_x, const int16_t *top_y) {
  auto at = [](const int16_t *p) { return load(reinterpret_cast<const uint8_t *>(p)); };
  // Block 0's x and y in every lane, against all 16 blocks.
  const __m128i x0 = at(own_x), y0 = at(own_y);
  const __m128i x = _mm_unpacklo_epi64(_mm_shufflelo_epi16(x0, 0), _mm_shufflelo_epi16(x0, 0));
  const __m128i y = _mm_unpacklo_epi64(_mm_shufflelo_epi16(y0, 0), _mm_shufflelo_epi16(y0, 0));
  const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi16(x0, x), _mm_cmpeq_epi16(at(own_x + 8), x)),
                                     _mm_and_si128(_mm_cmpeq_epi16(y0, y), _mm_cmpeq_epi16(at(own_y + 8), y)));
  if (_mm_movemask_epi8(same) != 0xFFFF) return 1u << 16;
  // The left neighbour's column 3 (blocks 3, 7, 11, 15): the odd lanes
  // sign-extended and packed, twice; x's in lanes 0-3, y's in 4-7.
  auto odd = [](__m128i lo, __m128i hi) { return _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16)); };
  const __m128i left = odd(odd(at(left_x), at(left_x + 8)), odd(at(left_y), at(left_y + 8)));
  // The top neighbour's row 3 (blocks 12-15), laid out alike.
  const __m128i top = _mm_unpacklo_epi64(loadl(reinterpret_cast<const uint8_t *>(top_x + 12)),
                                         loadl(reinterpret_cast<const uint8_t *>(top_y + 12)));
  const __m128i own = _mm_unpacklo_epi64(x, y);
  // Saturating differences both ways keep the test exact over all of int16.
  const __m128i three = _mm_set1_epi16(3);
  auto far = [&](__m128i v) {
    const __m128i f = _mm_or_si128(_mm_cmpgt_epi16(_mm_subs_epi16(v, own), three),
                                   _mm_cmpgt_epi16(_mm_subs_epi16(own, v), three));
    return _mm_or_si128(f, _mm_srli_si128(f, 8));
  };
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(far(left), far(top)))) & 0x0F0F;
}

// Every entry the vector filters speed up.
inline void deblock_vector_fill(h264_filter_kernels *k) {
  k->luma_vertical = luma_vertical;
  k->luma_horizontal = luma_horizontal;
  k->chroma_vertical = chroma_edge<chroma_load_v, chroma_store_v>;
  k->chroma_horizontal = chroma_edge<chroma_load_h, chroma_store_h>;
  k->luma_vertical_intra = luma_vertical_intra;
  k->luma_horizontal_intra = luma_horizontal_intra;
  k->chroma_vertical_intra = chroma_edge_intra<chroma_load_v, chroma_store_v>;
  k->chroma_horizontal_intra = chroma_edge_intra<chroma_load_h, chroma_store_h>;
  k->motion_edges = motion_edges;
  k->uniform_motion_edges = uniform_motion_edges;
  k->luma_vertical_edges = luma_vertical_edges;
  k->luma_horizontal_edges = luma_horizontal_edges;
  k->chroma_vertical_edges = chroma_vertical_edges;
  k->chroma_horizontal_edges = chroma_horizontal_edges;
}

}  // namespace
