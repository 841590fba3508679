// Built with -mssse3; called only where the CPU has it.
#include <immintrin.h>

#include "codecs/video/h264/rtp/fec_pass_rows.h"

namespace {

struct ssse3_ops {
  typedef __m128i vec;
  static vec table(const uint8_t *t) { return _mm_load_si128(reinterpret_cast<const __m128i *>(t)); }
  static vec load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
  static void store(uint8_t *p, vec v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
  static vec zero() { return _mm_setzero_si128(); }
  static vec mask() { return _mm_set1_epi8(0x0f); }
  static void nibbles(const uint8_t *p, vec m, vec &l, vec &h) {
    const vec s = load(p);
    l = _mm_and_si128(s, m);
    h = _mm_and_si128(_mm_srli_epi64(s, 4), m);
  }
  // The lookup overwrites its table operand: loading the table into it
  // each time spares the copy a table kept in a register needs, which
  // measured faster.
  static vec lookup(const vec *table, vec index) {
    vec t;
    asm("movdqa %1, %0\n\tpshufb %2, %0" : "=&x"(t) : "m"(*table), "x"(index));
    return t;
  }
  static vec add(vec a, vec b) { return _mm_xor_si128(a, b); }
  // In order the sums took fewer instructions at every count of them.
  static constexpr int hold_from = 1;
  static void hold(vec &v) { asm("" : "+x"(v)); }
};

}  // namespace

size_t fec_pass_ssse3(uint8_t *const *dst, int rows, const uint8_t *const *src, const uint8_t *coeffs, int stride,
                      int count, size_t size, bool overwrite) {
  return fec_pass<ssse3_ops>(dst, rows, src, coeffs, stride, count, size, overwrite);
}
