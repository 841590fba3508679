// SSSE3 interpolation: the luma six-tap sums and the chroma bilinear sums
// by byte multiply-adds of sample pairs.
#include <tmmintrin.h>

#include <array>
#include <utility>

#include "codecs/video/h264/common/h264_filter_kernels.h"
#include "codecs/video/h264/common/h264_interpolate_x86.h"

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

// The same pairs for 16 outputs from two loads: samples p-2..p+13 for
// outputs 0-7, p+3..p+18 for outputs 8-15 (no further than the block's
// reach).
struct wide_pair_masks {
  alignas(16) int8_t m[2][3][16];
  constexpr wide_pair_masks() : m{} {
    for (int h = 0; h < 2; h++)
      for (int k = 0; k < 3; k++)
        for (int i = 0; i < 8; i++)
          for (int j = 0; j < 2; j++) m[h][k][2 * i + j] = static_cast<int8_t>(2 * k + i + j + 3 * h);
  }
};
constexpr wide_pair_masks kWidePairs;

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

// Whole blocks of 4, 8 or 16 columns, each fractional position its own
// routine: the vertical taps slide a window of six rows down the block and
// the centre positions keep the horizontal sums of every row, so each
// source row is loaded and summed once.

template <int N>
inline __m128i load_row(const uint8_t *p) {
  if constexpr (N == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return load_bytes(p, N);
}

template <int N>
inline void store_row(uint8_t *p, __m128i v) {
  if constexpr (N == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
  } else if constexpr (N == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
  } else {
    const int32_t w = _mm_cvtsi128_si32(v);
    memcpy(p, &w, 4);
  }
}

// Unrounded six-tap sums of one row in 16-bit lanes: half k holds columns
// 8k..8k+7 (only half 0 below 16 columns).
template <int N>
struct row_sums {
  __m128i half[N == 16 ? 2 : 1];
};

template <int N>
inline row_sums<N> across(const uint8_t *p) {
  row_sums<N> s;
  if constexpr (N == 16) {
    // Each half's pairs come from one load, shuffled as the narrow blocks do.
    auto half = [](const uint8_t *q, int h) {
      const __m128i v = load_row<16>(q);
      auto pairs = [&](int k) {
        return _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i *>(kWidePairs.m[h][k])));
      };
      return taps(pairs(0), pairs(1), pairs(2));
    };
    s.half[0] = half(p - 2, 0);
    s.half[1] = half(p + 3, 1);
  } else {
    // Bytes 8.. hold p+3 onwards; 4 columns need no more than p+6.
    const __m128i v = _mm_unpacklo_epi64(load_bytes(p - 2, 8), load_bytes(p + 3, N));
    auto pairs = [&](int k) {
      return _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i *>(kPairs.m[k])));
    };
    s.half[0] = taps(pairs(0), pairs(1), pairs(2));
  }
  return s;
}

// Sums down six rows of bytes r[0..5].
template <int N>
inline row_sums<N> down(const __m128i *r) {
  row_sums<N> s;
  s.half[0] = taps(_mm_unpacklo_epi8(r[0], r[1]), _mm_unpacklo_epi8(r[2], r[3]),
                   _mm_unpacklo_epi8(r[4], r[5]));
  if constexpr (N == 16)
    s.half[1] = taps(_mm_unpackhi_epi8(r[0], r[1]), _mm_unpackhi_epi8(r[2], r[3]),
                     _mm_unpackhi_epi8(r[4], r[5]));
  return s;
}

// Half samples as bytes: the pack saturates, which is the clip to 0..255.
template <int N>
inline __m128i half_samples(const row_sums<N> &s) {
  const __m128i bias = _mm_set1_epi16(16);
  const __m128i lo = _mm_srai_epi16(_mm_add_epi16(s.half[0], bias), 5);
  if constexpr (N == 16)
    return _mm_packus_epi16(lo, _mm_srai_epi16(_mm_add_epi16(s.half[1], bias), 5));
  return _mm_packus_epi16(lo, lo);
}

// The centre sample from six rows of horizontal sums, in 32 bits.
template <int N>
inline __m128i centre_half(const row_sums<N> *m, int k) {
  const __m128i k1 = _mm_setr_epi16(1, -5, 1, -5, 1, -5, 1, -5);
  const __m128i k2 = _mm_set1_epi16(20);
  const __m128i k3 = _mm_setr_epi16(-5, 1, -5, 1, -5, 1, -5, 1);
  const __m128i bias = _mm_set1_epi32(512);
  auto sum = [&](__m128i ab, __m128i cd, __m128i ef) {
    return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(ab, k1), _mm_madd_epi16(cd, k2)),
                                        _mm_add_epi32(_mm_madd_epi16(ef, k3), bias)),
                          10);
  };
  const __m128i lo = sum(_mm_unpacklo_epi16(m[0].half[k], m[1].half[k]),
                         _mm_unpacklo_epi16(m[2].half[k], m[3].half[k]),
                         _mm_unpacklo_epi16(m[4].half[k], m[5].half[k]));
  const __m128i hi = sum(_mm_unpackhi_epi16(m[0].half[k], m[1].half[k]),
                         _mm_unpackhi_epi16(m[2].half[k], m[3].half[k]),
                         _mm_unpackhi_epi16(m[4].half[k], m[5].half[k]));
  return _mm_packs_epi32(lo, hi);
}

template <int N>
inline __m128i centre_samples(const row_sums<N> *m) {
  const __m128i lo = centre_half(m, 0);
  if constexpr (N == 16) return _mm_packus_epi16(lo, centre_half(m, 1));
  return _mm_packus_epi16(lo, lo);
}

// Position x_frac * 4 + y_frac of a block of N columns; `s` is its integer
// position.
template <int N, int Code>
void luma_block(const uint8_t *s, ptrdiff_t pitch, uint8_t *dst, ptrdiff_t dst_pitch, int height) {
  constexpr int fx = Code / 4, fy = Code % 4;
  constexpr bool centre = (fx == 2 && fy != 0) || (fy == 2 && fx != 0);
  constexpr bool vertical = (fx != 2 && fy != 0) || Code == 6 || Code == 14;
  if constexpr (N == 16 && vertical && centre) {
    // Both windows at once would not fit the registers.
    luma_block<8, Code>(s, pitch, dst, dst_pitch, height);
    luma_block<8, Code>(s + 8, pitch, dst + 8, dst_pitch, height);
    return;
  }
  // The vertical half sample right of the block's column for g, k and r.
  const uint8_t *const vs = s + (fx == 3 && fy != 0 ? 1 : 0);
  // Two rows a step (heights are even): the window of six rows moves by
  // two, half the register moves of a step of one.
  __m128i r[8];
  // The centre rows' horizontal sums, all first: independent of each other,
  // they overlap in the pipeline.
  row_sums<N> mid[centre ? 21 : 1];
  if constexpr (vertical)
    for (int k = 0; k < 6; k++) r[k] = load_row<N>(vs + (k - 2) * pitch);
  if constexpr (centre)
    for (int k = 0; k < height + 5; k++) mid[k] = across<N>(s + (k - 2) * pitch);
  // Row j from the window w of its rows j-2..j+3.
  auto one_row = [&](int j, const __m128i *w) {
    const uint8_t *row = s + j * pitch;
    // Only the centre codes hold a sum per row.
    const row_sums<N> *m = mid + (centre ? j : 0);
    if constexpr (Code == 1 || Code == 3) {
      return _mm_avg_epu8(w[Code == 1 ? 2 : 3], half_samples<N>(down<N>(w)));
    } else if constexpr (Code == 2) {
      return half_samples<N>(down<N>(w));
    } else if constexpr (Code == 4 || Code == 12) {
      return _mm_avg_epu8(load_row<N>(row + (Code == 12 ? 1 : 0)), half_samples<N>(across<N>(row)));
    } else if constexpr (Code == 8) {
      return half_samples<N>(across<N>(row));
    } else if constexpr (Code == 5 || Code == 7 || Code == 13 || Code == 15) {
      const uint8_t *b_row = row + (fy == 3 ? pitch : 0);
      return _mm_avg_epu8(half_samples<N>(across<N>(b_row)), half_samples<N>(down<N>(w)));
    } else if constexpr (Code == 6 || Code == 14) {
      return _mm_avg_epu8(centre_samples<N>(m), half_samples<N>(down<N>(w)));
    } else if constexpr (Code == 9 || Code == 11) {
      // The horizontal sums of rows j and j + 1 are there already.
      return _mm_avg_epu8(centre_samples<N>(m), half_samples<N>(m[Code == 9 ? 2 : 3]));
    } else {
      return centre_samples<N>(m);
    }
  };
  for (int j = 0; j < height; j += 2) {
    if constexpr (vertical) r[6] = load_row<N>(vs + (j + 4) * pitch);
    store_row<N>(dst + j * dst_pitch, one_row(j, r));
    store_row<N>(dst + (j + 1) * dst_pitch, one_row(j + 1, r + 1));
    if (j + 2 == height) break;
    if constexpr (vertical) {
      r[7] = load_row<N>(vs + (j + 5) * pitch);
      r[0] = r[2];
      r[1] = r[3];
      r[2] = r[4];
      r[3] = r[5];
      r[4] = r[6];
      r[5] = r[7];
    }
  }
}

using luma_block_fn = void (*)(const uint8_t *, ptrdiff_t, uint8_t *, ptrdiff_t, int);

template <int N, int... Codes>
constexpr std::array<luma_block_fn, 16> luma_blocks(std::integer_sequence<int, Codes...>) {
  return {nullptr, luma_block<N, Codes + 1>...};
}

// By width 4, 8, 16, then position.
constexpr std::array<luma_block_fn, 16> kLumaBlocks[3] = {
    luma_blocks<4>(std::make_integer_sequence<int, 15>()),
    luma_blocks<8>(std::make_integer_sequence<int, 15>()),
    luma_blocks<16>(std::make_integer_sequence<int, 15>())};

void luma_interpolate(int x, int y, int x_frac, int y_frac, int width, int height, const uint8_t *ref,
                      int ref_pitch, uint8_t *dst, int dst_pitch) {
  if (x_frac == 0 && y_frac == 0) return;
  const int size = width == 4 ? 0 : width == 8 ? 1 : width == 16 ? 2 : -1;
  if (size < 0 || height > 16 || (height & 1) != 0) {
    h264_luma_block_interpolate_portable(x, y, x_frac, y_frac, width, height, ref, ref_pitch, dst,
                                         dst_pitch);
    return;
  }
  kLumaBlocks[size][x_frac * 4 + y_frac](ref + static_cast<ptrdiff_t>(y) * ref_pitch + x, ref_pitch, dst,
                                         dst_pitch, height);
}

// Samples i and i + 1 of n (4 or 8) columns side by side, for byte
// multiply-adds with a pair of weights.
inline __m128i neighbour_pairs(const uint8_t *p, int n) {
  return _mm_unpacklo_epi8(load_bytes(p, n), load_bytes(p + 1, n));
}

// Bilinear chroma as two byte multiply-adds a row: the weights sum to 64,
// so no sum leaves 16 bits. Blocks 4 wide take two rows a step.
template <int N>
void chroma_block(uint8_t *dst, ptrdiff_t dst_pitch, const uint8_t *s, ptrdiff_t pitch, __m128i top_weights,
                  __m128i bottom_weights, int height) {
  const __m128i bias = _mm_set1_epi16(32);
  auto weigh = [&](__m128i top, __m128i bottom) {
    const __m128i sum =
        _mm_add_epi16(_mm_maddubs_epi16(top, top_weights), _mm_maddubs_epi16(bottom, bottom_weights));
    const __m128i v = _mm_srli_epi16(_mm_add_epi16(sum, bias), 6);
    return _mm_packus_epi16(v, v);
  };
  __m128i top = neighbour_pairs(s, N);
  for (int j = 0; j < height; j += N == 8 ? 1 : 2) {
    if constexpr (N == 8) {
      const __m128i bottom = neighbour_pairs(s + (j + 1) * pitch, 8);
      store_row<8>(dst + j * dst_pitch, weigh(top, bottom));
      top = bottom;
    } else {
      const __m128i mid = neighbour_pairs(s + (j + 1) * pitch, 4);
      const __m128i bottom = neighbour_pairs(s + (j + 2) * pitch, 4);
      const __m128i v = weigh(_mm_unpacklo_epi64(top, mid), _mm_unpacklo_epi64(mid, bottom));
      store_row<4>(dst + j * dst_pitch, v);
      store_row<4>(dst + (j + 1) * dst_pitch, _mm_srli_si128(v, 4));
      top = bottom;
    }
  }
}

// Cb and Cr of one partition in one pass: 8 columns of each plane a row,
// both packed into one register, whose halves go to the two planes.
void chroma_pair_block_8(uint8_t *dst_cb, uint8_t *dst_cr, ptrdiff_t dst_pitch, const uint8_t *cb,
                         const uint8_t *cr, ptrdiff_t pitch, __m128i top_weights, __m128i bottom_weights,
                         int height) {
  const __m128i bias = _mm_set1_epi16(32);
  auto weigh = [&](__m128i top, __m128i bottom) {
    const __m128i sum =
        _mm_add_epi16(_mm_maddubs_epi16(top, top_weights), _mm_maddubs_epi16(bottom, bottom_weights));
    return _mm_srli_epi16(_mm_add_epi16(sum, bias), 6);
  };
  __m128i top_cb = neighbour_pairs(cb, 8), top_cr = neighbour_pairs(cr, 8);
  for (int j = 0; j < height; j++) {
    const __m128i bottom_cb = neighbour_pairs(cb + (j + 1) * pitch, 8);
    const __m128i bottom_cr = neighbour_pairs(cr + (j + 1) * pitch, 8);
    const __m128i v = _mm_packus_epi16(weigh(top_cb, bottom_cb), weigh(top_cr, bottom_cr));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst_cb + j * dst_pitch), v);
    _mm_storeh_pd(reinterpret_cast<double *>(dst_cr + j * dst_pitch), _mm_castsi128_pd(v));
    top_cb = bottom_cb;
    top_cr = bottom_cr;
  }
}

void chroma_interpolate(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int a, int b, int c,
                        int d, int width, int height) {
  const __m128i top_weights = _mm_set1_epi16(static_cast<int16_t>(a | b << 8));
  const __m128i bottom_weights = _mm_set1_epi16(static_cast<int16_t>(c | d << 8));
  if (width == 8) {
    chroma_block<8>(dst, dst_pitch, src, src_pitch, top_weights, bottom_weights, height);
  } else if (width == 4 && (height & 1) == 0) {
    chroma_block<4>(dst, dst_pitch, src, src_pitch, top_weights, bottom_weights, height);
  } else {
    h264_chroma_block_interpolate_portable(dst, dst_pitch, src, src_pitch, a, b, c, d, width, height);
  }
}

}  // namespace

void h264_chroma_pair_interpolate_ssse3(uint8_t *dst_cb, uint8_t *dst_cr, int dst_pitch, const uint8_t *src_cb,
                                        const uint8_t *src_cr, int src_pitch, int dx, int dy, int width,
                                        int height) {
  const int a = (8 - dx) * (8 - dy), b = dx * (8 - dy), c = (8 - dx) * dy, d = dx * dy;
  if (width != 8) {
    chroma_interpolate(dst_cb, dst_pitch, src_cb, src_pitch, a, b, c, d, width, height);
    chroma_interpolate(dst_cr, dst_pitch, src_cr, src_pitch, a, b, c, d, width, height);
    return;
  }
  chroma_pair_block_8(dst_cb, dst_cr, dst_pitch, src_cb, src_cr, src_pitch,
                      _mm_set1_epi16(static_cast<int16_t>(a | b << 8)),
                      _mm_set1_epi16(static_cast<int16_t>(c | d << 8)), height);
}

void h264_chroma_interpolate_ssse3(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int a, int b,
                                   int c, int d, int width, int height) {
  chroma_interpolate(dst, dst_pitch, src, src_pitch, a, b, c, d, width, height);
}

void h264_interpolate_fill_ssse3(h264_filter_kernels *k) {
  k->luma_interpolate = luma_interpolate;
  k->chroma_interpolate = h264_chroma_interpolate_ssse3;
}
