// SSSE3 kernels: packed RGB to and from I420, eight pixels a step; the
// byte shuffles turn 3-byte pixels into 4-byte ones and back.
#include <tmmintrin.h>

#include <cstring>

#include "base/image/image_kernels.h"

namespace {

inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// Pixels 0-3 and 4-7 of a row as 4-byte pixels (fourth byte 0 or alpha).
inline void eight_pixels(const uint8_t *s, int bytes, __m128i *p0, __m128i *p1) {
  if (bytes == 4) {
    *p0 = load(s);
    *p1 = load(s + 16);
    return;
  }
  // Eight 3-byte pixels are 24 bytes. The second load starts at byte 8, not 12, so it ends exactly
  // there and reads nothing past the pixels; pixel 4 is then at its byte 4. An index of -1 writes
  // 0.
  const __m128i first = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i second = _mm_setr_epi8(4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  *p0 = _mm_shuffle_epi8(load(s), first);
  *p1 = _mm_shuffle_epi8(load(s + 8), second);
}

struct channels {
  __m128i y, r, b;  // 32-bit lanes, four pixels
};

// Luma (rounded) and the red and blue samples of four 4-byte pixels.
inline channels split(__m128i p, bool red_first) {
  const __m128i mask = _mm_set1_epi32(0x00FF00FF);
  const __m128i even = _mm_and_si128(p, mask);                     // bytes 0 and 2
  const __m128i odd = _mm_and_si128(_mm_srli_epi16(p, 8), mask);  // bytes 1 and 3
  // even holds byte 0 in the low word and byte 2 in the high, so swapping the weights is all that
  // blue-first pixels need. The 601 goes to green and the zero above it drops the fourth byte. The
  // weights add up to 1024, so white stays 255.
  const __m128i w_even = red_first ? _mm_set1_epi32((117 << 16) | 306) : _mm_set1_epi32((306 << 16) | 117);
  const __m128i raw = _mm_add_epi32(_mm_madd_epi16(even, w_even), _mm_madd_epi16(odd, _mm_set1_epi32(601)));
  const __m128i low = _mm_and_si128(even, _mm_set1_epi32(0xFFFF)), high = _mm_srli_epi32(even, 16);
  channels c;
  c.y = _mm_srai_epi32(_mm_add_epi32(raw, _mm_set1_epi32(512)), 10);
  c.r = red_first ? low : high;
  c.b = red_first ? high : low;
  return c;
}

// Sums of the 2x2 blocks of two rows of four pixels: lanes 0 and 2.
inline __m128i block_sums(__m128i a, __m128i b) {
  // The 64-bit shift brings lane 1 onto lane 0 and lane 3 onto lane 2. Lanes 1 and 3 keep partial
  // sums that gather leaves out.
  const __m128i s = _mm_add_epi32(a, b);
  return _mm_add_epi32(s, _mm_srli_epi64(s, 32));
}

// Four block sums of eight pixels, lanes 0 and 2 of each half.
inline __m128i gather(__m128i first, __m128i second) {
  return _mm_unpacklo_epi64(_mm_shuffle_epi32(first, _MM_SHUFFLE(2, 0, 2, 0)),
                            _mm_shuffle_epi32(second, _MM_SHUFFLE(2, 0, 2, 0)));
}

// sat(((d * weight + 2048) >> 12)) of four differences, as bytes 0-3.
inline uint32_t chroma4(__m128i d, int weight) {
  // Sums of four bytes differ by at most 1020, so 16 bits hold d. Pairing each with 1 lets a
  // single multiply-add form d * weight + 2048.
  const __m128i words = _mm_packs_epi32(d, d);
  const __m128i pairs = _mm_unpacklo_epi16(words, _mm_set1_epi16(1));
  const __m128i v = _mm_srai_epi32(_mm_madd_epi16(pairs, _mm_set1_epi32((2048 << 16) | weight)), 12);
  const __m128i w = _mm_packs_epi32(v, v);
  // The signed pack limits to -128..127 and flipping the top bit adds 128. For a d of 904 and
  // weight 579, v is 525464 >> 12 = 128, the pack makes it 127 and the byte is 255.
  const __m128i bytes = _mm_xor_si128(_mm_packs_epi16(w, w), _mm_set1_epi8(static_cast<char>(0x80)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
}

inline void store_luma(uint8_t *d, __m128i a, __m128i b) {
  const __m128i w = _mm_packs_epi32(a, b);
  _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(w, w));
}

void rgb_to_i420_rows(uint8_t *y0, uint8_t *y1, uint8_t *u, uint8_t *v, const uint8_t *s0, const uint8_t *s1,
                      int width, image_rgb_layout l) {
  const bool red_first = l.r == 0;
  int x = 0;
  // split expects green in byte 1 with red and blue in bytes 0 and 2. Another layout skips the
  // loop with x at 0, and the portable call below does the whole row.
  if ((l.r == 0 || l.r == 2) && l.g == 1 && l.b == 2 - l.r && (l.bytes == 3 || l.bytes == 4)) {
    for (; x + 8 <= width; x += 8) {
      __m128i a0, a1, b0, b1;
      eight_pixels(s0 + x * l.bytes, l.bytes, &a0, &a1);
      eight_pixels(s1 + x * l.bytes, l.bytes, &b0, &b1);
      const channels ca0 = split(a0, red_first), ca1 = split(a1, red_first);
      const channels cb0 = split(b0, red_first), cb1 = split(b1, red_first);
      store_luma(y0 + x, ca0.y, ca1.y);
      store_luma(y1 + x, cb0.y, cb1.y);
      const __m128i sy = gather(block_sums(ca0.y, cb0.y), block_sums(ca1.y, cb1.y));
      const __m128i sr = gather(block_sums(ca0.r, cb0.r), block_sums(ca1.r, cb1.r));
      const __m128i sb = gather(block_sums(ca0.b, cb0.b), block_sums(ca1.b, cb1.b));
      const uint32_t us = chroma4(_mm_sub_epi32(sb, sy), 579), vs = chroma4(_mm_sub_epi32(sr, sy), 730);
      // Eight pixels give four samples, and memcpy writes them at an address that need not be
      // aligned.
      memcpy(u + x / 2, &us, 4);
      memcpy(v + x / 2, &vs, 4);
    }
  }
  image_kernels_portable().rgb_to_i420_rows(y0 + x, y1 + x, u + x / 2, v + x / 2, s0 + x * l.bytes,
                                            s1 + x * l.bytes, width - x, l);
}

// Eight pixels of one row from their luma and the per-pixel chroma terms.
inline void rgb_out(uint8_t *d, const uint8_t *y, __m128i ru, __m128i gu, __m128i bu, int bytes) {
  const __m128i luma = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(y)), _mm_setzero_si128());
  // The words are signed, so a sum below 0 packs to 0 and one above 255 to 255, which does the
  // work of the portable clamp.
  const __m128i r = _mm_packus_epi16(_mm_add_epi16(luma, ru), _mm_setzero_si128());
  const __m128i g = _mm_packus_epi16(_mm_add_epi16(luma, gu), _mm_setzero_si128());
  const __m128i b = _mm_packus_epi16(_mm_add_epi16(luma, bu), _mm_setzero_si128());
  const __m128i rg = _mm_unpacklo_epi8(r, g), ba = _mm_unpacklo_epi8(b, _mm_set1_epi8(-1));
  const __m128i p0 = _mm_unpacklo_epi16(rg, ba), p1 = _mm_unpackhi_epi16(rg, ba);
  if (bytes == 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), p0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 16), p1);
    return;
  }
  const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  alignas(16) uint8_t out[32];
  _mm_store_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(p0, drop));
  _mm_store_si128(reinterpret_cast<__m128i *>(out + 16), _mm_shuffle_epi8(p1, drop));
  // Only 12 bytes of each half are pixels. Going through out keeps the step to 24 bytes, where a
  // direct 16-byte store at d + 12 would run 4 past them.
  memcpy(d, out, 12);
  memcpy(d + 12, out + 16, 12);
}

// (x * weight_hi... ) helpers: four 32-bit terms to eight words, each
// repeated for the two pixels of its block.
inline __m128i per_pixel(__m128i terms) {
  const __m128i w = _mm_packs_epi32(terms, terms);
  return _mm_unpacklo_epi16(w, w);
}

void i420_to_rgb_rows(uint8_t *d0, uint8_t *d1, const uint8_t *y0, const uint8_t *y1, const uint8_t *u,
                      const uint8_t *v, int width, int bytes) {
  int x = 0;
  const __m128i bias = _mm_set1_epi16(128), ones = _mm_set1_epi16(1);
  for (; x + 8 <= width; x += 8) {
    uint32_t u4, v4;
    memcpy(&u4, u + x / 2, 4);
    memcpy(&v4, v + x / 2, 4);
    const __m128i cu = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(u4)), _mm_setzero_si128()), bias);
    const __m128i cv = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v4)), _mm_setzero_si128()), bias);
    // Each word pair is cv and 1, so one multiply-add gives 1437 * cv + 512.
    const __m128i rt = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cv, ones), _mm_set1_epi32((512 << 16) | 1437)), 10);
    // Both words of the pair are taken by cu and cv, so the rounding 512 is added apart. The mask
    // on -352 keeps its sign bits out of the upper half, which holds -731. For cu and cv of 127
    // the term is -137029 >> 10 = -134.
    const __m128i gt = _mm_srai_epi32(
        _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cu, cv), _mm_set1_epi32(static_cast<int>((-731u << 16) | (-352 & 0xFFFF)))),
                      _mm_set1_epi32(512)),
        10);
    const __m128i bt = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cu, ones), _mm_set1_epi32((512 << 16) | 1812)), 10);
    const __m128i ru = per_pixel(rt), gu = per_pixel(gt), bu = per_pixel(bt);
    rgb_out(d0 + x * bytes, y0 + x, ru, gu, bu, bytes);
    rgb_out(d1 + x * bytes, y1 + x, ru, gu, bu, bytes);
  }
  // Even widths leave a tail of 0, 2, 4 or 6 pixels, which is the whole row when width is under 8.
  image_kernels_portable().i420_to_rgb_rows(d0 + x * bytes, d1 + x * bytes, y0 + x, y1 + x, u + x / 2, v + x / 2,
                                            width - x, bytes);
}

}  // namespace

void image_kernels_fill_ssse3(image_kernels *k) {
  k->rgb_to_i420_rows = rgb_to_i420_rows;
  k->i420_to_rgb_rows = i420_to_rgb_rows;
}
