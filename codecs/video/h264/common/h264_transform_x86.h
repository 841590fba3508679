#pragma once
// Shuffles the vector kernels share. Internal linkage on purpose: each
// kernel file is built for its own instruction set, and a shared inline
// copy could be taken from a file built for a later one.

#include <tmmintrin.h>

namespace {

// 16 coefficients (scan order, 16-bit) in two registers to raster order.
inline void h264_scan_to_raster(__m128i s0, __m128i s1, __m128i *lo, __m128i *hi) {
  // Raster 0-7 take scan 0 1 5 6 2 4 7 | 12; raster 8-15 take scan 3 | 8 11 13 9 10 14 15.
  *lo = _mm_or_si128(
      _mm_shuffle_epi8(s0, _mm_setr_epi8(0, 1, 2, 3, 10, 11, 12, 13, 4, 5, 8, 9, 14, 15, -1, -1)),
      _mm_shuffle_epi8(s1, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, 9)));
  *hi = _mm_or_si128(
      _mm_shuffle_epi8(s0, _mm_setr_epi8(6, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
      _mm_shuffle_epi8(s1, _mm_setr_epi8(-1, -1, 0, 1, 6, 7, 10, 11, 2, 3, 4, 5, 12, 13, 14, 15)));
}

// 16 32-bit coefficients, saturated to 16 bits, in raster order.
inline void h264_load_scan_saturated(const int32_t *block, __m128i *lo, __m128i *hi) {
  auto load = [](const int32_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
  h264_scan_to_raster(_mm_packs_epi32(load(block), load(block + 4)),
                      _mm_packs_epi32(load(block + 8), load(block + 12)), lo, hi);
}

}  // namespace
