// SSE2 SAD and average kernels: unaligned loads, PSADBW and PAVGB.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codecs/video/h264/encoder/h264_enc_sad.h"

namespace {

inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
// Reads exactly 4 bytes, as load8 reads 8, so the small kernels never touch samples to the right
// of their block. The memcpy makes the load legal at any address.
inline __m128i load4(const uint8_t *p) {
  int32_t v;
  memcpy(&v, p, sizeof v);
  return _mm_cvtsi32_si128(v);
}
// PSADBW leaves one sum in each 64-bit half, and these are added here. Taking the low 32 bits
// loses nothing: a 16x16 block sums to at most 256 x 255 = 65280.
inline uint32_t total(__m128i sum) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
}

}  // namespace

uint32_t h264_sad_16x16_sse2(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  __m128i sum = _mm_setzero_si128();
  for (int y = 0; y < 16; y++) sum = _mm_add_epi64(sum, _mm_sad_epu8(load16(a + y * a_pitch), load16(b + y * b_pitch)));
  return total(sum);
}

// Two rows of 8 share a vector, so the block takes four PSADBW. Both blocks must pair their rows
// the same way, since the SAD compares samples by position.
uint32_t h264_sad_8x8_sse2(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  __m128i sum = _mm_setzero_si128();
  for (int y = 0; y < 8; y += 2) {
    const __m128i ra = _mm_unpacklo_epi64(load8(a + y * a_pitch), load8(a + (y + 1) * a_pitch));
    const __m128i rb = _mm_unpacklo_epi64(load8(b + y * b_pitch), load8(b + (y + 1) * b_pitch));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(ra, rb));
  }
  return total(sum);
}

// All 16 samples fit one vector, rows 0 and 1 in the low half and 2 and 3 in the high half, so one
// PSADBW does the block.
uint32_t h264_sad_4x4_sse2(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch) {
  const __m128i ra = _mm_unpacklo_epi64(_mm_unpacklo_epi32(load4(a), load4(a + a_pitch)),
                                        _mm_unpacklo_epi32(load4(a + 2 * a_pitch), load4(a + 3 * a_pitch)));
  const __m128i rb = _mm_unpacklo_epi64(_mm_unpacklo_epi32(load4(b), load4(b + b_pitch)),
                                        _mm_unpacklo_epi32(load4(b + 2 * b_pitch), load4(b + 3 * b_pitch)));
  return total(_mm_sad_epu8(ra, rb));
}

// Each current row is loaded once and compared with all four references, which must share
// ref_pitch. sad[k] belongs to ref[k].
void h264_sad_16x16_x4_sse2(const uint8_t *cur, int cur_pitch, const uint8_t *const ref[4], int ref_pitch,
                            uint32_t sad[4]) {
  __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
  for (int y = 0; y < 16; y++) {
    const __m128i c = load16(cur + y * cur_pitch);
    const ptrdiff_t at = static_cast<ptrdiff_t>(y) * ref_pitch;
    s0 = _mm_add_epi64(s0, _mm_sad_epu8(c, load16(ref[0] + at)));
    s1 = _mm_add_epi64(s1, _mm_sad_epu8(c, load16(ref[1] + at)));
    s2 = _mm_add_epi64(s2, _mm_sad_epu8(c, load16(ref[2] + at)));
    s3 = _mm_add_epi64(s3, _mm_sad_epu8(c, load16(ref[3] + at)));
  }
  sad[0] = total(s0);
  sad[1] = total(s1);
  sad[2] = total(s2);
  sad[3] = total(s3);
}

// dst is packed, 16 bytes to a row and 256 in all, and needs no alignment. PAVGB rounds halves up:
// 1 and 2 give 2.
void h264_avg_16x16_sse2(const uint8_t *a, int a_pitch, const uint8_t *b, int b_pitch, uint8_t *dst) {
  for (int y = 0; y < 16; y++)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16 * y),
                     _mm_avg_epu8(load16(a + y * a_pitch), load16(b + y * b_pitch)));
}

// Four-way candidates are averaged in pairs and then again, rounding up at each step, which is not
// one rounded mean of four: a = 0, b = 1, c = d = 0 gives 1 and 0, then 1, while (0 + 1 + 0 + 0 +
// 2) / 4 gives 0.
void h264_sad_averaged_16x16_x4_sse2(const uint8_t *cur, int cur_pitch, const h264_averaged_block_t candidates[4],
                                     uint32_t sad[4]) {
  // A candidate at a time, its pointers and pitches in registers; a plain
  // average of two skips the second pair.
  for (int k = 0; k < 4; k++) {
    const h264_averaged_block_t &m = candidates[k];
    const uint8_t *s = cur, *a = m.a, *b = m.b;
    __m128i sum = _mm_setzero_si128();
    // Averaging a value with itself returns it, so the shortcut gives the same SAD as the long
    // path. The pitches are compared too, because equal pointers with different pitches part from
    // the second row on.
    if (m.c == m.a && m.d == m.b && m.c_pitch == m.a_pitch && m.d_pitch == m.b_pitch) {
      for (int y = 0; y < 16; y++, s += cur_pitch, a += m.a_pitch, b += m.b_pitch)
        sum = _mm_add_epi64(sum, _mm_sad_epu8(load16(s), _mm_avg_epu8(load16(a), load16(b))));
    } else {
      const uint8_t *c = m.c, *d = m.d;
      for (int y = 0; y < 16; y++, s += cur_pitch, a += m.a_pitch, b += m.b_pitch, c += m.c_pitch, d += m.d_pitch)
        sum = _mm_add_epi64(sum, _mm_sad_epu8(load16(s), _mm_avg_epu8(_mm_avg_epu8(load16(a), load16(b)),
                                                                       _mm_avg_epu8(load16(c), load16(d)))));
    }
    sad[k] = total(sum);
  }
}
