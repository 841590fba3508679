// SSE2 motion-compensation kernels: 8 or 4 samples a step in 16-bit lanes.
// Loads are exactly as wide as the columns a block needs, so nothing past
// the routines' stated reach is read.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codecs/video/h264/common/h264_filter_kernels.h"
#include "codecs/video/h264/common/h264_interpolate.h"
#include "codecs/video/h264/common/h264_interpolate_x86.h"

namespace {

void chroma_interpolate(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int a,
                        int b, int c, int d, int width, int height) {
  if ((width & 3) != 0) {
    h264_chroma_block_interpolate_portable(dst, dst_pitch, src, src_pitch, a, b, c, d, width,
                                           height);
    return;
  }
  const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(a)),
                wb = _mm_set1_epi16(static_cast<int16_t>(b)),
                wc = _mm_set1_epi16(static_cast<int16_t>(c)),
                wd = _mm_set1_epi16(static_cast<int16_t>(d)), bias = _mm_set1_epi16(32);
  for (int i = 0; i < width;) {
    const int n = width - i >= 8 ? 8 : 4;
    const uint8_t *s = src + i;
    __m128i top = load_u16(s, n), top1 = load_u16(s + 1, n);
    for (int j = 0; j < height; j++) {
      s += src_pitch;
      const __m128i bot = load_u16(s, n), bot1 = load_u16(s + 1, n);
      __m128i sum = _mm_add_epi16(_mm_mullo_epi16(top, wa), _mm_mullo_epi16(top1, wb));
      sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_mullo_epi16(bot, wc), _mm_mullo_epi16(bot1, wd)));
      sum = _mm_srli_epi16(_mm_add_epi16(sum, bias), 6);
      store_u16(dst + static_cast<ptrdiff_t>(j) * dst_pitch + i, sum, n);
      top = bot;
      top1 = bot1;
    }
    i += n;
  }
}

// The strips of skipped macroblocks, a column of 32 samples at a time down
// all the rows: a library call a row took its size dispatch, mispredicted
// as the strips' widths change, and a loop along each row its exit. Only
// the wide columns are unrolled: a strip has one narrow column at most.
template <int kRows>
void copy_columns(const uint8_t *src, int src_pitch, uint8_t *dst, int dst_pitch, int width) {
  const ptrdiff_t sp = src_pitch, dp = dst_pitch;
  int i = 0;
  for (; i + 32 <= width; i += 32)
#pragma GCC unroll 16
    for (int j = 0; j < kRows; j++) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + j * sp + i));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + j * sp + i + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j * dp + i), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j * dp + i + 16), hi);
    }
  if (i + 16 <= width) {
#pragma GCC unroll 2
    for (int j = 0; j < kRows; j++)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j * dp + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + j * sp + i)));
    i += 16;
  }
  if (i < width)
#pragma GCC unroll 2
    for (int j = 0; j < kRows; j++)
      _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + j * dp + i),
                       _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + j * sp + i)));
}

void copy_rectangle(const uint8_t *src, int src_pitch, uint8_t *dst, int dst_pitch, int width,
                    int height) {
  if (width == 16) {
    for (int j = 0; j < height; j++)
      _mm_storeu_si128(
          reinterpret_cast<__m128i *>(dst + static_cast<ptrdiff_t>(j) * dst_pitch),
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + static_cast<ptrdiff_t>(j) * src_pitch)));
  } else if (width == 8) {
    for (int j = 0; j < height; j++)
      _mm_storel_epi64(
          reinterpret_cast<__m128i *>(dst + static_cast<ptrdiff_t>(j) * dst_pitch),
          _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + static_cast<ptrdiff_t>(j) * src_pitch)));
  } else if (width % 8 == 0 && height == 16) {
    copy_columns<16>(src, src_pitch, dst, dst_pitch, width);
  } else if (width % 8 == 0 && height == 8) {
    copy_columns<8>(src, src_pitch, dst, dst_pitch, width);
  } else {
    h264_copy_rectangle_u8_portable(src, src_pitch, dst, dst_pitch, width, height);
  }
}

}  // namespace

void h264_interpolate_fill_sse2(h264_filter_kernels *k) {
  k->luma_interpolate = luma_interpolate_with<sse2_taps>;
  k->chroma_interpolate = chroma_interpolate;
  k->copy_rectangle = copy_rectangle;
}
