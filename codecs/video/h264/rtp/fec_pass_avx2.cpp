// Built with -mavx2; called only where the CPU has it.
#include <immintrin.h>

#include "codecs/video/h264/rtp/fec_pass_rows.h"

namespace {

struct avx2_ops {
  typedef __m256i vec;
  static vec table(const uint8_t *t) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(t)));
  }
  static vec load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static void store(uint8_t *p, vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
  static vec zero() { return _mm256_setzero_si256(); }
  static vec mask() { return _mm256_set1_epi8(0x0f); }
  static void nibbles(const uint8_t *p, vec m, vec &l, vec &h) {
    const vec s = load(p);
    l = _mm256_and_si256(s, m);
    h = _mm256_and_si256(_mm256_srli_epi64(s, 4), m);
  }
  static vec lookup(const vec *table, vec index) { return _mm256_shuffle_epi8(*table, index); }
  static vec add(vec a, vec b) { return _mm256_xor_si256(a, b); }
  // With few sums the compiler's own order measured faster.
  static constexpr int hold_from = 6;
  static void hold(vec &v) { asm("" : "+x"(v)); }
};

}  // namespace

size_t fec_pass_avx2(uint8_t *const *dst, int rows, const uint8_t *const *src, const uint8_t *coeffs, int stride,
                     int count, size_t size, bool overwrite) {
  return fec_pass<avx2_ops>(dst, rows, src, coeffs, stride, count, size, overwrite);
}
