// AVX2 kernels: 32 samples a step. Packing works within 128-bit lanes, so
// packed results are put back in order with a 64-bit permute.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/image/image_kernels.h"

namespace {

inline __m256i load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
inline void store(uint8_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
inline __m256i in_order(__m256i v) { return _mm256_permute4x64_epi64(v, 0xD8); }
inline __m256i low_bytes(__m256i v) { return _mm256_and_si256(v, _mm256_set1_epi16(0x00FF)); }

// 32 YUYV pixels of two rows: luma of each and the rounded-up chroma mean.
inline __m256i yuyv32(uint8_t *y0, uint8_t *y1, const uint8_t *s0, const uint8_t *s1) {
  const __m256i a0 = load(s0), a1 = load(s0 + 32), b0 = load(s1), b1 = load(s1 + 32);
  store(y0, in_order(_mm256_packus_epi16(low_bytes(a0), low_bytes(a1))));
  store(y1, in_order(_mm256_packus_epi16(low_bytes(b0), low_bytes(b1))));
  const __m256i ca = in_order(_mm256_packus_epi16(_mm256_srli_epi16(a0, 8), _mm256_srli_epi16(a1, 8)));
  const __m256i cb = in_order(_mm256_packus_epi16(_mm256_srli_epi16(b0, 8), _mm256_srli_epi16(b1, 8)));
  return _mm256_avg_epu8(ca, cb);
}

// Interleaving works within lanes too: each lane's pairs are put back in
// order by the lane permute at the store.
inline void uv_merge32(uint8_t *uv, const uint8_t *u, const uint8_t *v) {
  const __m256i a = load(u), b = load(v);
  const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
  store(uv, _mm256_permute2x128_si256(lo, hi, 0x20));
  store(uv + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Stores split across cache lines cost more than loads, and a row's output
// starts where its caller's buffer does: after a first unaligned block the
// blocks start on 32-byte output boundaries (an odd start never reaches one),
// and the last block ends the row, overlapping the one before. The overlaps
// write the same bytes again.
void uv_merge_row(uint8_t *uv, const uint8_t *u, const uint8_t *v, int pairs) {
  if (pairs < 32) {
    image_kernels_portable().uv_merge_row(uv, u, v, pairs);
    return;
  }
  uv_merge32(uv, u, v);
  int k = static_cast<int>((-reinterpret_cast<uintptr_t>(uv) & 31) >> 1);
  for (; k + 64 <= pairs; k += 64) {
    uv_merge32(uv + 2 * k, u + k, v + k);
    uv_merge32(uv + 2 * k + 64, u + k + 32, v + k + 32);
  }
  for (; k + 32 <= pairs; k += 32) uv_merge32(uv + 2 * k, u + k, v + k);
  if (k < pairs) uv_merge32(uv + 2 * (pairs - 32), u + pairs - 32, v + pairs - 32);
}

// The C library hands copies from about 2 KB to the L2 size to the string
// copy instruction, which on some processors runs ten times slower when the
// output starts 1 to 31 bytes further into its cache line than the input
// (a 16-byte-aligned plane into a caller's buffer, say). This loop's speed
// does not depend on where the two start: aligned stores, loads as they fall.
void copy_bytes(uint8_t *d, const uint8_t *s, size_t n) {
  if (n < 64) {
    memcpy(d, s, n);
    return;
  }
  store(d, load(s));
  size_t i = -reinterpret_cast<uintptr_t>(d) & 31;
  for (; i + 128 <= n; i += 128) {
    const __m256i a = load(s + i), b = load(s + i + 32), c = load(s + i + 64), e = load(s + i + 96);
    store(d + i, a);
    store(d + i + 32, b);
    store(d + i + 64, c);
    store(d + i + 96, e);
  }
  for (; i + 32 <= n; i += 32) store(d + i, load(s + i));
  if (i < n) store(d + n - 32, load(s + n - 32));
}

void yuyv_to_i420_rows(uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v, const uint8_t *s0, const uint8_t *s1,
                       int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i uv = yuyv32(y0 + x, y1 + x, s0 + 2 * x, s1 + 2 * x);
    const __m256i us = in_order(_mm256_packus_epi16(low_bytes(uv), _mm256_setzero_si256()));
    const __m256i vs = in_order(_mm256_packus_epi16(_mm256_srli_epi16(uv, 8), _mm256_setzero_si256()));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(u + x / 2), _mm256_castsi256_si128(us));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(v + x / 2), _mm256_castsi256_si128(vs));
  }
  image_kernels_portable().yuyv_to_i420_rows(y0 + x, y1 + x, u + x / 2, v + x / 2, s0 + 2 * x, s1 + 2 * x, width - x);
}

void yuyv_to_nv12_rows(uint8_t *y0, uint8_t *y1, uint8_t *uv, const uint8_t *s0, const uint8_t *s1, int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32) store(uv + x, yuyv32(y0 + x, y1 + x, s0 + 2 * x, s1 + 2 * x));
  image_kernels_portable().yuyv_to_nv12_rows(y0 + x, y1 + x, uv + x, s0 + 2 * x, s1 + 2 * x, width - x);
}

// Each pair of neighbouring bytes summed into a word, in one multiply-add.
inline __m256i pair_sums(__m256i v) { return _mm256_maddubs_epi16(v, _mm256_set1_epi8(1)); }

void box2_row(uint8_t *d, const uint8_t *s0, const uint8_t *s1, int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i lo = _mm256_add_epi16(pair_sums(load(s0 + 2 * x)), pair_sums(load(s1 + 2 * x)));
    const __m256i hi = _mm256_add_epi16(pair_sums(load(s0 + 2 * x + 32)), pair_sums(load(s1 + 2 * x + 32)));
    store(d + x, in_order(_mm256_packus_epi16(_mm256_srli_epi16(lo, 2), _mm256_srli_epi16(hi, 2))));
  }
  image_kernels_portable().box2_row(d + x, s0 + 2 * x, s1 + 2 * x, width - x);
}

// Sixteen outputs from 64 bytes of each of four rows.
inline __m128i box4_16(const uint8_t *s0, const uint8_t *s1, const uint8_t *s2, const uint8_t *s3) {
  const __m256i lo = _mm256_add_epi16(_mm256_add_epi16(pair_sums(load(s0)), pair_sums(load(s1))),
                                      _mm256_add_epi16(pair_sums(load(s2)), pair_sums(load(s3))));
  const __m256i hi = _mm256_add_epi16(_mm256_add_epi16(pair_sums(load(s0 + 32)), pair_sums(load(s1 + 32))),
                                      _mm256_add_epi16(pair_sums(load(s2 + 32)), pair_sums(load(s3 + 32))));
  // Neighbouring column pairs: at most 16 * 255, still a word. Lane 0 holds
  // outputs 0-3 and 8-11, lane 1 outputs 4-7 and 12-15.
  const __m256i sums = _mm256_srli_epi16(_mm256_hadd_epi16(lo, hi), 4);
  const __m256i bytes = _mm256_packus_epi16(sums, sums);
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0)));
}

// One of a caller's row pointers. Opaque to the compiler, so that it loads
// the four one by one: as one 32-byte load they would wait for the caller's
// four 8-byte stores of them to leave the store buffer, at every row.
inline const uint8_t *row_pointer(const uint8_t *const s[], int i) {
  const uint8_t *p = s[i];
  asm("" : "+r"(p));
  return p;
}

void box4_row(uint8_t *d, const uint8_t *const s[4], int width) {
  // The row pointers in registers: stores to d could otherwise alias them.
  const uint8_t *s0 = row_pointer(s, 0), *s1 = row_pointer(s, 1), *s2 = row_pointer(s, 2), *s3 = row_pointer(s, 3);
  int x = 0;
  for (; x + 16 <= width; x += 16, s0 += 64, s1 += 64, s2 += 64, s3 += 64)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), box4_16(s0, s1, s2, s3));
  if (x == width) return;
  const uint8_t *rest[4] = {s0, s1, s2, s3};
  image_kernels_portable().box4_row(d + x, rest, width - x);
}

// The rounded 5-tap sum of words a..e, 16 lanes.
inline __m256i taps5(__m256i a, __m256i b, __m256i c, __m256i dd, __m256i e) {
  const __m256i outer = _mm256_add_epi16(a, e), inner = _mm256_add_epi16(b, dd);
  const __m256i w01 = _mm256_set1_epi32((15858 << 16) | 3538), w2 = _mm256_set1_epi32(26145);
  const __m256i round = _mm256_set1_epi32(32768), zero = _mm256_setzero_si256();
  __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(outer, inner), w01);
  __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(outer, inner), w01);
  lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(c, zero), w2));
  hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(c, zero), w2));
  lo = _mm256_srli_epi32(_mm256_add_epi32(lo, round), 16);
  hi = _mm256_srli_epi32(_mm256_add_epi32(hi, round), 16);
  return _mm256_packs_epi32(lo, hi);
}

inline __m256i widen16(const uint8_t *p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

void gauss5_h_row(uint16_t *d, const uint8_t *s, int count) {
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const uint8_t *p = s + i;
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + i),
                        taps5(widen16(p), widen16(p + 1), widen16(p + 2), widen16(p + 3), widen16(p + 4)));
  }
  image_kernels_portable().gauss5_h_row(d + i, s + i, count - i);
}

void gauss5_v_row(uint8_t *d, const uint16_t *const h[5], int count) {
  int i = 0;
  auto at = [&](int r) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(h[r] + i)); };
  for (; i + 16 <= count; i += 16) {
    const __m256i words = taps5(at(0), at(1), at(2), at(3), at(4));
    const __m256i bytes = in_order(_mm256_packus_epi16(words, words));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm256_castsi256_si128(bytes));
  }
  const uint16_t *rest[5] = {h[0] + i, h[1] + i, h[2] + i, h[3] + i, h[4] + i};
  image_kernels_portable().gauss5_v_row(d + i, rest, count - i);
}

// Eight pixels as dwords: bytes 0, 1, 2, 1 of each for the luma weights,
// and bytes 0 and 2 as its two words for the chroma sums. Pixels 0-3 go to
// the low lane.
struct pixels8 {
  __m256i luma, outer;
};

// Three-byte pixels: bytes 0-15 of the eight in the low lane and 12-23 at
// bytes 4-15 of the high lane, so that one shuffle a dword gives each.
template <int bytes>
inline pixels8 pixels_at(const uint8_t *s) {
  const __m256i outer = _mm256_set1_epi32(0x00FF00FF);
  pixels8 r;
  if (bytes == 4) {
    const __m256i p = load(s);
    r.luma = _mm256_shuffle_epi8(p, _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,  //
                                                     0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13));
    r.outer = _mm256_and_si256(p, outer);
    return r;
  }
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 8));
  const __m256i p = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
  r.luma = _mm256_shuffle_epi8(p, _mm256_setr_epi8(0, 1, 2, 1, 3, 4, 5, 4, 6, 7, 8, 7, 9, 10, 11, 10,  //
                                                   4, 5, 6, 5, 7, 8, 9, 8, 10, 11, 12, 11, 13, 14, 15, 14));
  r.outer = _mm256_and_si256(r.luma, outer);
  return r;
}

// Luma weights that fit signed bytes: with green twice, byte 0 and 2 as
// 9 * (34, 66) and (117, 7) over (x, green) pairs give 306, 601 and 117, and
// no pair sum passes a signed word. One multiply-add of bytes and one of the
// words then give a pixel's luma sum in its dword.
struct luma_weights {
  __m256i bytes, words;
};

template <bool red_first>
inline luma_weights luma_weights_of() {
  if (red_first) return {_mm256_set1_epi32(7 << 24 | 117 << 16 | 66 << 8 | 34), _mm256_set1_epi32(1 << 16 | 9)};
  return {_mm256_set1_epi32(66 << 24 | 34 << 16 | 7 << 8 | 117), _mm256_set1_epi32(9 << 16 | 1)};
}

inline __m256i luma8(pixels8 p, luma_weights w) {
  return _mm256_srli_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(p.luma, w.bytes), w.words), 9);
}

// Sixteen pixels of two rows: lumas as words of pixels 0-3, 8-11 | 4-7,
// 12-15 of each row, and the eight blocks' byte 0 and byte 2 sums as words
// of blocks 0 1 4 5 | 2 3 6 7.
struct rgba16 {
  __m256i luma0, luma1, sums;
};

// The sums of neighbouring dwords of a then b in each lane, as the
// horizontal add gives them but with two plain shuffles, which cost less.
inline __m256i pair_sums32(__m256i a, __m256i b) {
  const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
  return _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0x88)),
                          _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0xDD)));
}

template <int bytes, bool red_first>
inline rgba16 rgba16_of(const uint8_t *s0, const uint8_t *s1) {
  const luma_weights w = luma_weights_of<red_first>();
  const pixels8 a0 = pixels_at<bytes>(s0), a1 = pixels_at<bytes>(s0 + 8 * bytes);
  const pixels8 b0 = pixels_at<bytes>(s1), b1 = pixels_at<bytes>(s1 + 8 * bytes);
  // Luma sums >> 9; the rounded halving of that is (sum + 512) >> 10.
  const __m256i zero = _mm256_setzero_si256();
  rgba16 r;
  r.luma0 = _mm256_avg_epu16(_mm256_packs_epi32(luma8(a0, w), luma8(a1, w)), zero);
  r.luma1 = _mm256_avg_epu16(_mm256_packs_epi32(luma8(b0, w), luma8(b1, w)), zero);
  // The byte sums of a block stay below 1024, so the dword add keeps them
  // apart as words.
  r.sums = pair_sums32(_mm256_add_epi32(a0.outer, b0.outer), _mm256_add_epi32(a1.outer, b1.outer));
  return r;
}

// The blocks' byte sums less their luma sums, in the order of the sums:
// the luma sum of a block goes to both words.
inline __m256i chroma_differences(const rgba16 &p) {
  const __m256i swap_words = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                              2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i column_sums = _mm256_add_epi16(p.luma0, p.luma1);
  const __m256i luma_sums = _mm256_add_epi16(column_sums, _mm256_shuffle_epi8(column_sums, swap_words));
  return _mm256_sub_epi16(p.sums, luma_sums);
}

// mulhrs by 8 * weight rounds as (difference * weight + 2048) >> 12 does.
template <bool red_first>
inline __m256i chroma_terms(__m256i differences) {
  const __m256i chroma_weights =
      red_first ? _mm256_set1_epi32(4632 << 16 | 5840) : _mm256_set1_epi32(5840 << 16 | 4632);
  return _mm256_mulhrs_epi16(differences, chroma_weights);
}

// Luma words of two runs of sixteen (or one twice) as bytes in order.
inline __m256i luma_bytes(__m256i w0, __m256i w1) {
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w0, w1), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Terms of blocks 0-7 in t0 and 8-15 in t1 as bytes: byte 0 terms of blocks
// 0-15 in the low lane, byte 2 terms in the high lane.
inline __m256i chroma_bytes(__m256i t0, __m256i t1) {
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                                         0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  // Per lane byte 0 terms then byte 2 terms of blocks 0 1 4 5 8 9 12 13 |
  // 2 3 6 7 10 11 14 15: the halves of each kind meet in one lane, where
  // their pairs are put in turn.
  const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i bytes = _mm256_shuffle_epi8(
      _mm256_xor_si256(_mm256_packs_epi16(t0, t1), _mm256_set1_epi8(static_cast<char>(0x80))), split);
  return _mm256_shuffle_epi8(_mm256_permute4x64_epi64(bytes, 0xD8), pairs);
}

// Both rows' lumas of the 32 pixels from chroma sample h stored, and their
// blocks' chroma differences kept for later.
struct differences32 {
  __m256i lo, hi;
};

template <int bytes, bool red_first>
inline differences32 lumas32(uint8_t *y0, uint8_t *y1, const uint8_t *s0, const uint8_t *s1, size_t h) {
  s0 += 2 * bytes * h;
  s1 += 2 * bytes * h;
  const rgba16 p0 = rgba16_of<bytes, red_first>(s0, s1);
  const rgba16 p1 = rgba16_of<bytes, red_first>(s0 + 16 * bytes, s1 + 16 * bytes);
  store(y0 + 2 * h, luma_bytes(p0.luma0, p1.luma0));
  store(y1 + 2 * h, luma_bytes(p0.luma1, p1.luma1));
  return {chroma_differences(p0), chroma_differences(p1)};
}

// One fetch a cache line of the 32 pixels of each row.
template <int bytes>
inline void fetch32(const uint8_t *n0, const uint8_t *n1, size_t h) {
  for (int c = 0; c < bytes * 32; c += 64) {
    _mm_prefetch(reinterpret_cast<const char *>(n0 + 2 * bytes * h + c), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(n1 + 2 * bytes * h + c), _MM_HINT_T0);
  }
}

template <bool red_first>
inline void chroma16(uint8_t *first, uint8_t *third, differences32 d) {
  const __m256i c = chroma_bytes(chroma_terms<red_first>(d.lo), chroma_terms<red_first>(d.hi));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(first), _mm256_castsi256_si128(c));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(third), _mm256_extracti128_si256(c, 1));
}

template <int bytes, bool red_first>
int rgb_to_i420_loop(uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v, const uint8_t *s0, const uint8_t *s1,
                      int width) {
  uint8_t *first = red_first ? v : u, *third = red_first ? u : v;
  // The next pair of rows is fetched while this one is worked on: with the
  // source far bigger than the caches, the loads otherwise wait on memory
  // whenever other cores share it. A fetch never faults, past the last row
  // either.
  const ptrdiff_t pitch = s1 - s0;
  const uint8_t *n0 = s1 + pitch, *n1 = s1 + 2 * pitch;
  // Counted in chroma samples, which every other offset scales. The lumas
  // of the next 32 pixels come before the chroma of these, so that the two
  // chains overlap.
  const size_t pairs = static_cast<size_t>(width) / 32 * 16;
  size_t h = 0;
  if (pairs > 0) {
    differences32 d = lumas32<bytes, red_first>(y0, y1, s0, s1, 0);
    for (; h + 16 < pairs; h += 16) {
      fetch32<bytes>(n0, n1, h);
      const differences32 next = lumas32<bytes, red_first>(y0, y1, s0, s1, h + 16);
      chroma16<red_first>(first + h, third + h, d);
      d = next;
    }
    fetch32<bytes>(n0, n1, h);
    chroma16<red_first>(first + h, third + h, d);
    h += 16;
  }
  int x = static_cast<int>(2 * h);
  if (x + 16 <= width) {
    const rgba16 p = rgba16_of<bytes, red_first>(s0 + bytes * x, s1 + bytes * x);
    const __m256i luma = luma_bytes(p.luma0, p.luma1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(y0 + x), _mm256_castsi256_si128(luma));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(y1 + x), _mm256_extracti128_si256(luma, 1));
    const __m256i t = chroma_terms<red_first>(chroma_differences(p));
    const __m256i c = chroma_bytes(t, t);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(first + x / 2), _mm256_castsi256_si128(c));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(third + x / 2), _mm256_extracti128_si256(c, 1));
    x += 16;
  }
  return x;
}

void rgb_to_i420_rows(uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v, const uint8_t *s0, const uint8_t *s1,
                      int width, image_rgb_layout l) {
  int x = 0;
  if ((l.r == 0 || l.r == 2) && l.g == 1 && l.b == 2 - l.r) {
    const bool red_first = l.r == 0;
    if (l.bytes == 3)
      x = red_first ? rgb_to_i420_loop<3, true>(y0, y1, u, v, s0, s1, width)
                    : rgb_to_i420_loop<3, false>(y0, y1, u, v, s0, s1, width);
    else if (l.bytes == 4)
      x = red_first ? rgb_to_i420_loop<4, true>(y0, y1, u, v, s0, s1, width)
                    : rgb_to_i420_loop<4, false>(y0, y1, u, v, s0, s1, width);
  }
  image_kernels_portable().rgb_to_i420_rows(y0 + x, y1 + x, u + x / 2, v + x / 2, s0 + x * l.bytes,
                                            s1 + x * l.bytes, width - x, l);
}

// Eight outputs a group: two runs of 16 bytes, their taps picked into words
// and weighted in pairs, each output's two pair sums then added.
void area_row(uint32_t *out, const uint8_t *s, const image_area_group *groups, int count) {
  const __m256i round = _mm256_set1_epi32(16383);
  for (int g = 0; g < count; g++) {
    const image_area_group &group = groups[g];
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + group.base[0]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + group.base[1])), 1);
    __m256i pairs[2];
    for (int h = 0; h < 2; h++) {
      const __m256i words = _mm256_shuffle_epi8(bytes, load(group.pick[h]));
      pairs[h] = _mm256_madd_epi16(words, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(group.weight[h])));
    }
    const __m256i sums = _mm256_add_epi32(_mm256_hadd_epi32(pairs[0], pairs[1]), round);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 8 * g), _mm256_srli_epi32(sums, 15));
  }
}

void area_accumulate(uint32_t *acc, const uint32_t *m, uint32_t c, int count) {
  const __m256i weight = _mm256_set1_epi32(static_cast<int>(c));
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256i sums = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(acc + k));
    const __m256i add = _mm256_mullo_epi32(weight, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m + k)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(acc + k), _mm256_add_epi32(sums, add));
  }
  image_kernels_portable().area_accumulate(acc + k, m + k, c, count - k);
}

void area_emit(uint8_t *out, uint32_t *acc, const uint32_t *m, uint32_t c, uint32_t rest, int count) {
  const __m256i weight = _mm256_set1_epi32(static_cast<int>(c)), again = _mm256_set1_epi32(static_cast<int>(rest));
  const __m256i order = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256i sums = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(acc + k));
    const __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m + k));
    const __m256i value = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(weight, row), sums), 15);
    // The low byte, as the portable kernel's cast keeps it.
    const __m256i words = _mm256_packus_epi32(_mm256_and_si256(value, _mm256_set1_epi32(0xFF)), value);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
    const uint64_t eight = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(bytes)));
    memcpy(out + k, &eight, 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(acc + k), _mm256_mullo_epi32(again, row));
  }
  image_kernels_portable().area_emit(out + k, acc + k, m + k, c, rest, count - k);
}

// The rounded 16-bit blend of eight samples a and b (32-bit lanes).
inline __m256i lerp16x8(__m256i a, __m256i b, __m256i w) {
  const __m256i inverse = _mm256_sub_epi32(_mm256_set1_epi32(65535), w);
  const __m256i sum = _mm256_add_epi32(_mm256_mullo_epi32(inverse, a), _mm256_mullo_epi32(w, b));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32767)), 16);
}

// Eight 32-bit values below 256 as bytes.
inline uint64_t bytes8(__m256i v) {
  const __m256i words = _mm256_packus_epi32(v, v);
  const __m256i bytes = _mm256_packus_epi16(words, words);
  const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(ordered)));
}

void bilinear_h_row(uint8_t *h, const uint8_t *s, const image_bilinear_group *groups, int count) {
  for (int g = 0; g < count; g++) {
    const image_bilinear_group &group = groups[g];
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + group.base));
    const __m128i left = _mm_shuffle_epi8(window, _mm_loadu_si128(reinterpret_cast<const __m128i *>(group.left)));
    const __m128i right = _mm_shuffle_epi8(window, _mm_loadu_si128(reinterpret_cast<const __m128i *>(group.right)));
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(group.weight)));
    const uint64_t eight = bytes8(lerp16x8(_mm256_cvtepu16_epi32(left), _mm256_cvtepu16_epi32(right), w));
    memcpy(h + 8 * g, &eight, 8);
  }
}

void bilinear_v_row(uint8_t *d, const uint8_t *h0, const uint8_t *h1, uint32_t fy, int count) {
  const __m256i w = _mm256_set1_epi32(static_cast<int>(fy));
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(h0 + i)));
    const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(h1 + i)));
    const uint64_t eight = bytes8(lerp16x8(a, b, w));
    memcpy(d + i, &eight, 8);
  }
  image_kernels_portable().bilinear_v_row(d + i, h0 + i, h1 + i, fy, count - i);
}

// Eight blocks' terms as sixteen words, each repeated for the two pixels of
// its block, in pixel order: the pack leaves blocks 0-3 and 4-7 at the front
// of the two lanes.
inline __m256i per_pixel(__m256i terms) {
  const __m256i w = _mm256_packs_epi32(terms, terms);
  return _mm256_unpacklo_epi16(w, w);
}

// Sixteen pixels of one row: luma plus the chroma terms, saturated to bytes,
// as four 4-byte pixels a 128-bit quarter (r, g, b, 255): p0 holds pixels
// 0-3 | 8-11, p1 pixels 4-7 | 12-15.
inline void rgb16(const uint8_t *y, __m256i ru, __m256i gu, __m256i bu, __m256i *p0, __m256i *p1) {
  const __m256i luma = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y)));
  const __m256i r = _mm256_add_epi16(luma, ru), g = _mm256_add_epi16(luma, gu), b = _mm256_add_epi16(luma, bu);
  // Bytes in each lane's low half: lane 0 pixels 0-7, lane 1 pixels 8-15.
  const __m256i rg = _mm256_unpacklo_epi8(_mm256_packus_epi16(r, r), _mm256_packus_epi16(g, g));
  const __m256i ba = _mm256_unpacklo_epi8(_mm256_packus_epi16(b, b), _mm256_set1_epi8(-1));
  *p0 = _mm256_unpacklo_epi16(rg, ba);
  *p1 = _mm256_unpackhi_epi16(rg, ba);
}

template <int bytes>
inline void store_rgb16(uint8_t *d, __m256i p0, __m256i p1) {
  const __m256i a = _mm256_permute2x128_si256(p0, p1, 0x20), b = _mm256_permute2x128_si256(p0, p1, 0x31);
  if (bytes == 4) {
    store(d, a);
    store(d + 32, b);
    return;
  }
  // Each quarter's 12 colour bytes to its front, then the quarters' fronts
  // together: 24 bytes a half, stored without touching what follows.
  const __m256i drop = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i together = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i ca = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(a, drop), together);
  const __m256i cb = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(b, drop), together);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm256_castsi256_si128(ca));
  _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 16), _mm256_extracti128_si256(ca, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 24), _mm256_castsi256_si128(cb));
  _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 40), _mm256_extracti128_si256(cb, 1));
}

template <int bytes>
int i420_to_rgb_loop(uint8_t *d0, uint8_t *d1, const uint8_t *y0, const uint8_t *y1, const uint8_t *u,
                     const uint8_t *v, int width) {
  const __m256i bias = _mm256_set1_epi32(128), one_high = _mm256_set1_epi32(1 << 16);
  const __m256i low_word = _mm256_set1_epi32(0xFFFF);
  const __m256i r_weights = _mm256_set1_epi32((512 << 16) | 1437), b_weights = _mm256_set1_epi32((512 << 16) | 1812);
  const __m256i g_weights = _mm256_set1_epi32(static_cast<int>((-731u << 16) | (-352 & 0xFFFF)));
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    // Eight blocks' chroma as signed dwords, then each term as one
    // multiply-add of word pairs: (c, 1) . (weight, 512), (u, v) . (wu, wv).
    const __m256i cu = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + x / 2))), bias);
    const __m256i cv = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + x / 2))), bias);
    const __m256i u1 = _mm256_or_si256(_mm256_and_si256(cu, low_word), one_high);
    const __m256i v1 = _mm256_or_si256(_mm256_and_si256(cv, low_word), one_high);
    const __m256i uv = _mm256_or_si256(_mm256_and_si256(cu, low_word), _mm256_slli_epi32(cv, 16));
    const __m256i rt = _mm256_srai_epi32(_mm256_madd_epi16(v1, r_weights), 10);
    const __m256i gt = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(uv, g_weights), _mm256_set1_epi32(512)), 10);
    const __m256i bt = _mm256_srai_epi32(_mm256_madd_epi16(u1, b_weights), 10);
    const __m256i ru = per_pixel(rt), gu = per_pixel(gt), bu = per_pixel(bt);
    __m256i p0, p1;
    rgb16(y0 + x, ru, gu, bu, &p0, &p1);
    store_rgb16<bytes>(d0 + x * bytes, p0, p1);
    rgb16(y1 + x, ru, gu, bu, &p0, &p1);
    store_rgb16<bytes>(d1 + x * bytes, p0, p1);
  }
  return x;
}

void i420_to_rgb_rows(uint8_t *d0, uint8_t *d1, const uint8_t *y0, const uint8_t *y1, const uint8_t *u,
                      const uint8_t *v, int width, int bytes) {
  const int x = bytes == 4 ? i420_to_rgb_loop<4>(d0, d1, y0, y1, u, v, width)
                           : i420_to_rgb_loop<3>(d0, d1, y0, y1, u, v, width);
  image_kernels_portable().i420_to_rgb_rows(d0 + x * bytes, d1 + x * bytes, y0 + x, y1 + x, u + x / 2, v + x / 2,
                                            width - x, bytes);
}

}  // namespace

void image_kernels_fill_avx2(image_kernels *k) {
  k->yuyv_to_i420_rows = yuyv_to_i420_rows;
  k->yuyv_to_nv12_rows = yuyv_to_nv12_rows;
  k->uv_merge_row = uv_merge_row;
  k->copy_bytes = copy_bytes;
  k->box2_row = box2_row;
  k->box4_row = box4_row;
  k->rgb_to_i420_rows = rgb_to_i420_rows;
  k->i420_to_rgb_rows = i420_to_rgb_rows;
  k->gauss5_h_row = gauss5_h_row;
  k->gauss5_v_row = gauss5_v_row;
  k->area_row = area_row;
  k->area_accumulate = area_accumulate;
  k->area_emit = area_emit;
  k->bilinear_h_row = bilinear_h_row;
  k->bilinear_v_row = bilinear_v_row;
}
