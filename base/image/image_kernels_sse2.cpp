// SSE2 kernels: 16 samples a step, the portable kernel for the tail.
#include <emmintrin.h>

#include "base/image/image_kernels.h"

namespace {

// Loads and stores are unaligned, so rows may start at any address; load8 reads just 8 bytes and
// clears the upper half.
inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }

// 16 YUYV pixels of two rows: luma of each row and the rounded-up mean of
// their chroma, U V pairs.
inline void yuyv16(uint8_t *y0, uint8_t *y1, __m128i *uv, const uint8_t *s0, const uint8_t *s1) {
  // As little-endian words, YUYV has luma in the low byte and chroma in the high one, so a mask
  // takes one and a shift the other. Both leave 0..255, which the saturating packs keep unchanged.
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i a0 = load(s0), a1 = load(s0 + 16), b0 = load(s1), b1 = load(s1 + 16);
  store(y0, _mm_packus_epi16(_mm_and_si128(a0, low), _mm_and_si128(a1, low)));
  store(y1, _mm_packus_epi16(_mm_and_si128(b0, low), _mm_and_si128(b1, low)));
  const __m128i ca = _mm_packus_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8));
  const __m128i cb = _mm_packus_epi16(_mm_srli_epi16(b0, 8), _mm_srli_epi16(b1, 8));
  *uv = _mm_avg_epu8(ca, cb);
}

void yuyv_to_i420_rows(uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v, const uint8_t *s0, const uint8_t *s1,
                       int width) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i uv;
    yuyv16(y0 + x, y1 + x, &uv, s0 + 2 * x, s1 + 2 * x);
    // The average holds U in the low byte of each word and V in the high. Sixteen pixels give
    // eight of each, so only 8 bytes are stored and the plane is not overrun.
    const __m128i us = _mm_packus_epi16(_mm_and_si128(uv, low), _mm_setzero_si128());
    const __m128i vs = _mm_packus_epi16(_mm_srli_epi16(uv, 8), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i *>(u + x / 2), us);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(v + x / 2), vs);
  }
  // x is a multiple of 16 here, so x / 2 is exact, and the tail is under 16 pixels: width 18
  // leaves 2, width 16 leaves 0 and the call does nothing.
  image_kernels_portable().yuyv_to_i420_rows(y0 + x, y1 + x, u + x / 2, v + x / 2, s0 + 2 * x, s1 + 2 * x, width - x);
}

void yuyv_to_nv12_rows(uint8_t *y0, uint8_t *y1, uint8_t *uv, const uint8_t *s0, const uint8_t *s1, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i c;
    yuyv16(y0 + x, y1 + x, &c, s0 + 2 * x, s1 + 2 * x);
    store(uv + x, c);
  }
  image_kernels_portable().yuyv_to_nv12_rows(y0 + x, y1 + x, uv + x, s0 + 2 * x, s1 + 2 * x, width - x);
}

void i420_to_yuyv_row(uint8_t *d, const uint8_t *y, const uint8_t *u, const uint8_t *v, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    // Only eight samples of each plane belong to these 16 pixels; a full load could read past the
    // end of the plane.
    const __m128i uv = _mm_unpacklo_epi8(load8(u + x / 2), load8(v + x / 2));
    const __m128i luma = load(y + x);
    store(d + 2 * x, _mm_unpacklo_epi8(luma, uv));
    store(d + 2 * x + 16, _mm_unpackhi_epi8(luma, uv));
  }
  image_kernels_portable().i420_to_yuyv_row(d + 2 * x, y + x, u + x / 2, v + x / 2, width - x);
}

void uv_split_row(uint8_t *u, uint8_t *v, const uint8_t *uv, int pairs) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  int k = 0;
  for (; k + 16 <= pairs; k += 16) {
    const __m128i a = load(uv + 2 * k), b = load(uv + 2 * k + 16);
    store(u + k, _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    store(v + k, _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
  image_kernels_portable().uv_split_row(u + k, v + k, uv + 2 * k, pairs - k);
}

void uv_merge_row(uint8_t *uv, const uint8_t *u, const uint8_t *v, int pairs) {
  int k = 0;
  for (; k + 16 <= pairs; k += 16) {
    const __m128i a = load(u + k), b = load(v + k);
    store(uv + 2 * k, _mm_unpacklo_epi8(a, b));
    store(uv + 2 * k + 16, _mm_unpackhi_epi8(a, b));
  }
  image_kernels_portable().uv_merge_row(uv + 2 * k, u + k, v + k, pairs - k);
}

// Sums of horizontal byte pairs of 16 bytes as 8 words.
inline __m128i pair_sums(__m128i v) {
  // Each word is at most 510, so there is room to add many more before a 16-bit lane overflows.
  return _mm_add_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), _mm_srli_epi16(v, 8));
}

void box2_row(uint8_t *d, const uint8_t *s0, const uint8_t *s1, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i lo = _mm_add_epi16(pair_sums(load(s0 + 2 * x)), pair_sums(load(s1 + 2 * x)));
    const __m128i hi = _mm_add_epi16(pair_sums(load(s0 + 2 * x + 16)), pair_sums(load(s1 + 2 * x + 16)));
    // Shifting the full sum, at most 1020, cuts as the portable kernel does; chained byte averages
    // would round up.
    store(d + x, _mm_packus_epi16(_mm_srli_epi16(lo, 2), _mm_srli_epi16(hi, 2)));
  }
  image_kernels_portable().box2_row(d + x, s0 + 2 * x, s1 + 2 * x, width - x);
}

void box4_row(uint8_t *d, const uint8_t *const s[4], int width) {
  int x = 0;
  const __m128i ones = _mm_set1_epi16(1);
  for (; x + 8 <= width; x += 8) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    for (int r = 0; r < 4; r++) {
      // Four rows of pair sums reach 2040 a word, and joining two neighbours gives the 16-byte
      // sum, at most 4080.
      lo = _mm_add_epi16(lo, pair_sums(load(s[r] + 4 * x)));
      hi = _mm_add_epi16(hi, pair_sums(load(s[r] + 4 * x + 16)));
    }
    // Adjacent word pairs to 32-bit sums of four columns.
    const __m128i a = _mm_srli_epi32(_mm_madd_epi16(lo, ones), 4), b = _mm_srli_epi32(_mm_madd_epi16(hi, ones), 4);
    const __m128i words = _mm_packs_epi32(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d + x), _mm_packus_epi16(words, words));
  }
  // The portable kernel starts at column 0 of the rows it is given, so the tail needs its own
  // array of moved pointers.
  const uint8_t *rest[4] = {s[0] + 4 * x, s[1] + 4 * x, s[2] + 4 * x, s[3] + 4 * x};
  image_kernels_portable().box4_row(d + x, rest, width - x);
}

// The 5-tap sum of words a..e (a, e outermost), rounded, 8 lanes.
inline __m128i taps5(__m128i a, __m128i b, __m128i c, __m128i dd, __m128i e) {
  // Taps of equal weight are added first, which saves multiplications. _mm_madd_epi16 reads its
  // words as signed, so outer and inner must stay under 32768; samples of 0..255 give at most 510.
  const __m128i outer = _mm_add_epi16(a, e), inner = _mm_add_epi16(b, dd);
  // The low half, 3538, meets outer and the high half, 15858, meets inner after the unpack. w2 has
  // a zero high half that meets the zeros beside c.
  const __m128i w01 = _mm_set1_epi32((15858 << 16) | 3538), w2 = _mm_set1_epi32(26145);
  const __m128i round = _mm_set1_epi32(32768);
  __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(outer, inner), w01);
  __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(outer, inner), w01);
  lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(c, _mm_setzero_si128()), w2));
  hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(c, _mm_setzero_si128()), w2));
  lo = _mm_srli_epi32(_mm_add_epi32(lo, round), 16);
  hi = _mm_srli_epi32(_mm_add_epi32(hi, round), 16);
  return _mm_packs_epi32(lo, hi);
}

inline __m128i widen8(const uint8_t *p) { return _mm_unpacklo_epi8(load8(p), _mm_setzero_si128()); }

void gauss5_h_row(uint16_t *d, const uint8_t *s, int count) {
  int i = 0;
  // The last load8 ends at p + 12, so with i + 8 <= count the step stays inside the count + 4
  // bytes that the portable kernel reads.
  for (; i + 8 <= count; i += 8) {
    const uint8_t *p = s + i;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i),
                     taps5(widen8(p), widen8(p + 1), widen8(p + 2), widen8(p + 3), widen8(p + 4)));
  }
  image_kernels_portable().gauss5_h_row(d + i, s + i, count - i);
}

void gauss5_v_row(uint8_t *d, const uint16_t *const h[5], int count) {
  int i = 0;
  // i is captured by reference, so each call loads from the column the loop has reached.
  auto at = [&](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(h[r] + i)); };
  for (; i + 8 <= count; i += 8) {
    const __m128i words = taps5(at(0), at(1), at(2), at(3), at(4));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(d + i), _mm_packus_epi16(words, words));
  }
  const uint16_t *rest[5] = {h[0] + i, h[1] + i, h[2] + i, h[3] + i, h[4] + i};
  image_kernels_portable().gauss5_v_row(d + i, rest, count - i);
}

}  // namespace

// Entries not named here, such as copy_bytes, the RGB kernels, area_row and the bilinear pair,
// keep what k already held, so they have to be set by another fill.
void image_kernels_fill_sse2(image_kernels *k) {
  k->yuyv_to_i420_rows = yuyv_to_i420_rows;
  k->yuyv_to_nv12_rows = yuyv_to_nv12_rows;
  k->i420_to_yuyv_row = i420_to_yuyv_row;
  k->uv_split_row = uv_split_row;
  k->uv_merge_row = uv_merge_row;
  k->box2_row = box2_row;
  k->box4_row = box4_row;
  k->gauss5_h_row = gauss5_h_row;
  k->gauss5_v_row = gauss5_v_row;
}
