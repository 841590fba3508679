// SSSE3 interpolation: the luma six-tap sums and the chroma bilinear sums
// by byte multiply-adds of sample pairs; the rest of luma is the SSE2 code
// built for SSSE3.
#include <tmmintrin.h>

#include "codecs/video/h264/h264_filter_kernels.h"
#include "codecs/video/h264/h264_interpolate_x86.h"

namespace {

// Byte positions of the tap pairs (-2,-1), (0,1), (2,3) of 8 outputs in a
// vector holding samples p-2..p+5 (bytes 0-7) and p+3..p+10 (bytes 8-15).
struct pair_masks {
  alignas(16) int8_t m[3][16];
  constexpr pair_masks() : m{} {
    for (int k = 0; k < 3; k++)
      for (int i = 0; i < 8; i++)
        for (int j = 0; j < 2; j++) {
          const int o = -2 + 2 * k + i + j;
          m[k][2 * i + j] = static_cast<int8_t>(o <= 5 ? o + 2 : 8 + o - 3);
        }
  }
};
constexpr pair_masks kPairs;

inline __m128i taps(__m128i ab, __m128i cd, __m128i ef) {
  const __m128i k0 = _mm_setr_epi8(1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5);
  const __m128i k1 = _mm_set1_epi8(20);
  const __m128i k2 = _mm_setr_epi8(-5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1);
  return _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(ab, k0), _mm_maddubs_epi16(cd, k1)),
                       _mm_maddubs_epi16(ef, k2));
}

inline __m128i load_bytes(const uint8_t *p, int n) {
  if (n == 8) return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
  int32_t w;
  memcpy(&w, p, 4);
  return _mm_cvtsi32_si128(w);
}

struct ssse3_taps {
  static __m128i hsum(const uint8_t *p, int n) {
    if (n != 8) return hsum_sse2(p, n);
    const __m128i v = _mm_unpacklo_epi64(load_bytes(p - 2, 8), load_bytes(p + 3, 8));
    auto pairs = [&](int k) {
      return _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i *>(kPairs.m[k])));
    };
    return taps(pairs(0), pairs(1), pairs(2));
  }
  static __m128i vsum(const uint8_t *p, ptrdiff_t pitch, int n) {
    auto row = [&](int k) { return load_bytes(p + k * pitch, n); };
    return taps(_mm_unpacklo_epi8(row(-2), row(-1)), _mm_unpacklo_epi8(row(0), row(1)),
                _mm_unpacklo_epi8(row(2), row(3)));
  }
};

// Samples i and i + 1 of n (4 or 8) columns side by side, for byte
// multiply-adds with a pair of weights.
inline __m128i neighbour_pairs(const uint8_t *p, int n) {
  return _mm_unpacklo_epi8(load_bytes(p, n), load_bytes(p + 1, n));
}

// Bilinear chroma as two byte multiply-adds a row: the weights sum to 64,
// so no sum leaves 16 bits.
void chroma_interpolate(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int a, int b, int c,
                        int d, int width, int height) {
  if ((width & 3) != 0) {
    h264_chroma_block_interpolate_portable(dst, dst_pitch, src, src_pitch, a, b, c, d, width, height);
    return;
  }
  const __m128i top_weights = _mm_set1_epi16(static_cast<int16_t>(a | b << 8));
  const __m128i bottom_weights = _mm_set1_epi16(static_cast<int16_t>(c | d << 8));
  const __m128i bias = _mm_set1_epi16(32);
  for (int i = 0; i < width;) {
    const int n = width - i >= 8 ? 8 : 4;
    const uint8_t *s = src + i;
    __m128i top = neighbour_pairs(s, n);
    for (int j = 0; j < height; j++) {
      s += src_pitch;
      const __m128i bottom = neighbour_pairs(s, n);
      const __m128i sum =
          _mm_add_epi16(_mm_maddubs_epi16(top, top_weights), _mm_maddubs_epi16(bottom, bottom_weights));
      store_u16(dst + static_cast<ptrdiff_t>(j) * dst_pitch + i, _mm_srli_epi16(_mm_add_epi16(sum, bias), 6), n);
      top = bottom;
    }
    i += n;
  }
}

}  // namespace

void h264_interpolate_fill_ssse3(h264_filter_kernels *k) {
  k->luma_interpolate = luma_interpolate_with<ssse3_taps>;
  k->chroma_interpolate = chroma_interpolate;
}
