// AVX2 kernels: 32 samples a step. Packing works within 128-bit lanes, so
// packed results are put back in order with a 64-bit permute.
#include <immintrin.h>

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

inline __m256i pair_sums(__m256i v) { return _mm256_add_epi16(low_bytes(v), _mm256_srli_epi16(v, 8)); }

void box2_row(uint8_t *d, const uint8_t *s0, const uint8_t *s1, int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i lo = _mm256_add_epi16(pair_sums(load(s0 + 2 * x)), pair_sums(load(s1 + 2 * x)));
    const __m256i hi = _mm256_add_epi16(pair_sums(load(s0 + 2 * x + 32)), pair_sums(load(s1 + 2 * x + 32)));
    store(d + x, in_order(_mm256_packus_epi16(_mm256_srli_epi16(lo, 2), _mm256_srli_epi16(hi, 2))));
  }
  image_kernels_portable().box2_row(d + x, s0 + 2 * x, s1 + 2 * x, width - x);
}

void box4_row(uint8_t *d, const uint8_t *const s[4], int width) {
  int x = 0;
  const __m256i ones = _mm256_set1_epi16(1);
  for (; x + 16 <= width; x += 16) {
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    for (int r = 0; r < 4; r++) {
      lo = _mm256_add_epi16(lo, pair_sums(load(s[r] + 4 * x)));
      hi = _mm256_add_epi16(hi, pair_sums(load(s[r] + 4 * x + 32)));
    }
    const __m256i a = _mm256_srli_epi32(_mm256_madd_epi16(lo, ones), 4);
    const __m256i b = _mm256_srli_epi32(_mm256_madd_epi16(hi, ones), 4);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_setzero_si256());
    const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), _mm256_castsi256_si128(ordered));
  }
  const uint8_t *rest[4] = {s[0] + 4 * x, s[1] + 4 * x, s[2] + 4 * x, s[3] + 4 * x};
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

// Pixels 0-7 of a row as 4-byte pixels, 0-3 in the low lane.
inline __m256i eight_pixels(const uint8_t *s, int bytes) {
  if (bytes == 4) return load(s);
  const __m128i first = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i second = _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s)), first);
  const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 8)), second);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

struct channels {
  __m256i y, r, b;  // 32-bit lanes, eight pixels
};

inline channels split(__m256i p, bool red_first) {
  const __m256i mask = _mm256_set1_epi32(0x00FF00FF);
  const __m256i even = _mm256_and_si256(p, mask);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi16(p, 8), mask);
  const __m256i w_even = red_first ? _mm256_set1_epi32((117 << 16) | 306) : _mm256_set1_epi32((306 << 16) | 117);
  const __m256i raw =
      _mm256_add_epi32(_mm256_madd_epi16(even, w_even), _mm256_madd_epi16(odd, _mm256_set1_epi32(601)));
  const __m256i low = _mm256_and_si256(even, _mm256_set1_epi32(0xFFFF)), high = _mm256_srli_epi32(even, 16);
  return {_mm256_srai_epi32(_mm256_add_epi32(raw, _mm256_set1_epi32(512)), 10), red_first ? low : high,
          red_first ? high : low};
}

// The four block sums of eight pixels of two rows, in order.
inline __m128i block_sums(__m256i a, __m256i b) {
  __m256i s = _mm256_add_epi32(a, b);
  s = _mm256_add_epi32(s, _mm256_srli_epi64(s, 32));
  s = _mm256_shuffle_epi32(s, _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(s, 0x08));
}

// sat(((d * weight + 2048) >> 12)) of eight differences, as bytes.
inline uint64_t chroma8(__m128i d0, __m128i d1, int weight) {
  const __m128i words = _mm_packs_epi32(d0, d1);
  const __m128i ones = _mm_set1_epi16(1), w = _mm_set1_epi32((2048 << 16) | weight);
  const __m128i lo = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(words, ones), w), 12);
  const __m128i hi = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(words, ones), w), 12);
  const __m128i v = _mm_packs_epi32(lo, hi);
  const __m128i bytes = _mm_xor_si128(_mm_packs_epi16(v, v), _mm_set1_epi8(static_cast<char>(0x80)));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(bytes));
}

// Luma of sixteen pixels (two halves of eight) as bytes in order.
inline void store_luma(uint8_t *d, __m256i a, __m256i b) {
  const __m256i w = _mm256_packs_epi32(a, b);  // per lane: a then b, four each
  const __m256i bytes = _mm256_packus_epi16(w, w);
  const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm256_castsi256_si128(ordered));
}

void rgb_to_i420_rows(uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v, const uint8_t *s0, const uint8_t *s1,
                      int width, image_rgb_layout l) {
  const bool red_first = l.r == 0;
  int x = 0;
  if ((l.r == 0 || l.r == 2) && l.g == 1 && l.b == 2 - l.r && (l.bytes == 3 || l.bytes == 4)) {
    for (; x + 16 <= width; x += 16) {
      const uint8_t *a = s0 + x * l.bytes, *b = s1 + x * l.bytes;
      const channels a0 = split(eight_pixels(a, l.bytes), red_first);
      const channels a1 = split(eight_pixels(a + 8 * l.bytes, l.bytes), red_first);
      const channels b0 = split(eight_pixels(b, l.bytes), red_first);
      const channels b1 = split(eight_pixels(b + 8 * l.bytes, l.bytes), red_first);
      store_luma(y0 + x, a0.y, a1.y);
      store_luma(y1 + x, b0.y, b1.y);
      const __m128i sy0 = block_sums(a0.y, b0.y), sy1 = block_sums(a1.y, b1.y);
      const uint64_t us = chroma8(_mm_sub_epi32(block_sums(a0.b, b0.b), sy0),
                                  _mm_sub_epi32(block_sums(a1.b, b1.b), sy1), 579);
      const uint64_t vs = chroma8(_mm_sub_epi32(block_sums(a0.r, b0.r), sy0),
                                  _mm_sub_epi32(block_sums(a1.r, b1.r), sy1), 730);
      memcpy(u + x / 2, &us, 8);
      memcpy(v + x / 2, &vs, 8);
    }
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

}  // namespace

void image_kernels_fill_avx2(image_kernels *k) {
  k->yuyv_to_i420_rows = yuyv_to_i420_rows;
  k->yuyv_to_nv12_rows = yuyv_to_nv12_rows;
  k->box2_row = box2_row;
  k->box4_row = box4_row;
  k->rgb_to_i420_rows = rgb_to_i420_rows;
  k->gauss5_h_row = gauss5_h_row;
  k->gauss5_v_row = gauss5_v_row;
  k->area_row = area_row;
  k->area_accumulate = area_accumulate;
  k->area_emit = area_emit;
  k->bilinear_h_row = bilinear_h_row;
  k->bilinear_v_row = bilinear_v_row;
}
