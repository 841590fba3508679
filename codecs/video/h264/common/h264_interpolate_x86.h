#pragma once
// The vector luma interpolation shared by the SSE2 and SSSE3 kernels. Each
// including file is built for its own instruction set, so everything here
// has internal linkage: no variant's code can stand in for another's.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codecs/video/h264/common/h264_interpolate.h"

namespace {


// `n` (4 or 8) bytes at p as 16-bit lanes.
inline __m128i load_u16(const uint8_t *p, int n) {
  __m128i v;
  if (n == 8) {
    v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
  } else {
    int32_t w;
    memcpy(&w, p, 4);
    v = _mm_cvtsi32_si128(w);
  }
  return _mm_unpacklo_epi8(v, _mm_setzero_si128());
}

inline void store_u16(uint8_t *p, __m128i v, int n) {
  const __m128i b = _mm_packus_epi16(v, v);
  if (n == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), b);
  } else {
    const int32_t w = _mm_cvtsi128_si32(b);
    memcpy(p, &w, 4);
  }
}

// a - 5b + 20c + 20d - 5e + f in 16 bits (the sums of 8-bit samples fit).
inline __m128i tap6(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
  const __m128i cd = _mm_add_epi16(c, d), be = _mm_add_epi16(b, e);
  __m128i s = _mm_add_epi16(a, f);
  s = _mm_add_epi16(s, _mm_add_epi16(_mm_slli_epi16(cd, 4), _mm_slli_epi16(cd, 2)));
  return _mm_sub_epi16(s, _mm_add_epi16(_mm_slli_epi16(be, 2), be));
}

inline __m128i round_clip(__m128i sum) {
  const __m128i v = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
  return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(255));
}

inline __m128i hsum_sse2(const uint8_t *p, int n) {
  return tap6(load_u16(p - 2, n), load_u16(p - 1, n), load_u16(p, n), load_u16(p + 1, n),
              load_u16(p + 2, n), load_u16(p + 3, n));
}

inline __m128i vsum_sse2(const uint8_t *p, ptrdiff_t pitch, int n) {
  return tap6(load_u16(p - 2 * pitch, n), load_u16(p - pitch, n), load_u16(p, n),
              load_u16(p + pitch, n), load_u16(p + 2 * pitch, n), load_u16(p + 3 * pitch, n));
}

// The centre sample from six rows of unrounded horizontal sums, in 32 bits.
inline __m128i centre(const __m128i *m) {
  const __m128i k1 = _mm_setr_epi16(1, -5, 1, -5, 1, -5, 1, -5);  // pairs (a, b)
  const __m128i k2 = _mm_set1_epi16(20);
  const __m128i k3 = _mm_setr_epi16(-5, 1, -5, 1, -5, 1, -5, 1);
  const __m128i ab_lo = _mm_unpacklo_epi16(m[0], m[1]), ab_hi = _mm_unpackhi_epi16(m[0], m[1]);
  const __m128i cd_lo = _mm_unpacklo_epi16(m[2], m[3]), cd_hi = _mm_unpackhi_epi16(m[2], m[3]);
  const __m128i ef_lo = _mm_unpacklo_epi16(m[4], m[5]), ef_hi = _mm_unpackhi_epi16(m[4], m[5]);
  const __m128i bias = _mm_set1_epi32(512);
  __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(ab_lo, k1), _mm_madd_epi16(cd_lo, k2)),
                             _mm_add_epi32(_mm_madd_epi16(ef_lo, k3), bias));
  __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(ab_hi, k1), _mm_madd_epi16(cd_hi, k2)),
                             _mm_add_epi32(_mm_madd_epi16(ef_hi, k3), bias));
  const __m128i v = _mm_packs_epi32(_mm_srai_epi32(lo, 10), _mm_srai_epi32(hi, 10));
  return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// One column chunk of n (4 or 8) samples; Taps gives the unrounded
// six-tap sums across (hsum) and down (vsum).
template <typename Taps>
void luma_chunk(const uint8_t *s, ptrdiff_t pitch, int x_frac, int y_frac, int n, int height,
                uint8_t *dst, ptrdiff_t dst_pitch) {
  const int code = x_frac * 4 + y_frac;
  const bool needs_centre = (x_frac == 2 && y_frac != 0) || (y_frac == 2 && x_frac != 0);
  __m128i mid[21];
  if (needs_centre)
    for (int j = 0; j < height + 5; j++) mid[j] = Taps::hsum(s + (j - 2) * pitch, n);
  for (int j = 0; j < height; j++) {
    const uint8_t *row = s + j * pitch;
    __m128i v;
    switch (code) {
      case 1: v = _mm_avg_epu16(load_u16(row, n), round_clip(Taps::vsum(row, pitch, n))); break;
      case 2: v = round_clip(Taps::vsum(row, pitch, n)); break;
      case 3: v = _mm_avg_epu16(load_u16(row + pitch, n), round_clip(Taps::vsum(row, pitch, n))); break;
      case 4: v = _mm_avg_epu16(load_u16(row, n), round_clip(Taps::hsum(row, n))); break;
      case 5: v = _mm_avg_epu16(round_clip(Taps::hsum(row, n)), round_clip(Taps::vsum(row, pitch, n))); break;
      case 6: v = _mm_avg_epu16(centre(mid + j), round_clip(Taps::vsum(row, pitch, n))); break;
      case 7:
        v = _mm_avg_epu16(round_clip(Taps::hsum(row + pitch, n)), round_clip(Taps::vsum(row, pitch, n)));
        break;
      case 8: v = round_clip(Taps::hsum(row, n)); break;
      case 9: v = _mm_avg_epu16(centre(mid + j), round_clip(Taps::hsum(row, n))); break;
      case 10: v = centre(mid + j); break;
      case 11: v = _mm_avg_epu16(centre(mid + j), round_clip(Taps::hsum(row + pitch, n))); break;
      case 12: v = _mm_avg_epu16(load_u16(row + 1, n), round_clip(Taps::hsum(row, n))); break;
      case 13:
        v = _mm_avg_epu16(round_clip(Taps::hsum(row, n)), round_clip(Taps::vsum(row + 1, pitch, n)));
        break;
      case 14: v = _mm_avg_epu16(centre(mid + j), round_clip(Taps::vsum(row + 1, pitch, n))); break;
      default:
        v = _mm_avg_epu16(round_clip(Taps::hsum(row + pitch, n)), round_clip(Taps::vsum(row + 1, pitch, n)));
        break;
    }
    store_u16(dst + j * dst_pitch, v, n);
  }
}

template <typename Taps>
void luma_interpolate_with(int x, int y, int x_frac, int y_frac, int width, int height,
                      const uint8_t *ref, int ref_pitch, uint8_t *dst, int dst_pitch) {
  if (x_frac == 0 && y_frac == 0) return;
  if ((width & 3) != 0 || width > 16 || height > 16) {
    h264_luma_block_interpolate_portable(x, y, x_frac, y_frac, width, height, ref, ref_pitch, dst,
                                         dst_pitch);
    return;
  }
  const uint8_t *s = ref + static_cast<ptrdiff_t>(y) * ref_pitch + x;
  for (int i = 0; i < width;) {
    const int n = width - i >= 8 ? 8 : 4;
    luma_chunk<Taps>(s + i, ref_pitch, x_frac, y_frac, n, height, dst + i, dst_pitch);
    i += n;
  }
}

struct sse2_taps {
  static __m128i hsum(const uint8_t *p, int n) { return hsum_sse2(p, n); }
  static __m128i vsum(const uint8_t *p, ptrdiff_t pitch, int n) { return vsum_sse2(p, pitch, n); }
};

}  // namespace
