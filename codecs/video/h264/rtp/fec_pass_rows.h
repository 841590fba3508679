#pragma once
// The pass of fec_pass.h over a vector type: OPS gives its loads, stores and
// nibble lookups. Included only by the files built for that vector's
// instructions.

#include "codecs/video/h264/rtp/fec_kernels.h"
#include "codecs/video/h264/rtp/fec_pass.h"

// Adds source block(s) at byte i, times row r's factor, to acc[u][r] (FIRST:
// starts them); tables[r] holds the low and high nibble tables of that factor.
template <class OPS, int R, int U, bool FIRST>
inline void fec_pass_source(typename OPS::vec (&acc)[U][R], const uint8_t *src, const typename OPS::vec (&tables)[R][2],
                            size_t i) {
  typedef typename OPS::vec vec;
  const vec mask = OPS::mask();
  vec l[U], h[U];
#pragma GCC unroll 2
  for (int u = 0; u < U; u++) OPS::nibbles(src + i + u * sizeof(vec), mask, l[u], h[u]);
  // Each lookup goes into its sum at once, one table at a time, so a pass
  // needs one table and one product in registers beside its sums. Left free
  // the compiler pairs the two lookups first, which needs a second of each,
  // and with eight sums it then reloads tables; holding a sum after each
  // step keeps the order.
#pragma GCC unroll 4
  for (int r = 0; r < R; r++)
#pragma GCC unroll 2
    for (int half = 0; half < 2; half++) {
#pragma GCC unroll 2
      for (int u = 0; u < U; u++) {
        const vec p = OPS::lookup(&tables[r][half], half ? h[u] : l[u]);
        acc[u][r] = FIRST && !half ? p : OPS::add(acc[u][r], p);
        if (R * U >= OPS::hold_from) OPS::hold(acc[u][r]);
      }
    }
}

// U blocks at byte i of R rows; tables[j] holds source j's.
template <class OPS, int R, int U, bool OVERWRITE>
inline void fec_pass_blocks(uint8_t *const *dst, const uint8_t *const *src, const typename OPS::vec (*tables)[R][2],
                            int count, size_t i) {
  typedef typename OPS::vec vec;
  vec acc[U][R];
#pragma GCC unroll 8
  for (int u = 0; u < U; u++)
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) acc[u][r] = OVERWRITE ? OPS::zero() : OPS::load(dst[r] + i + u * sizeof(vec));
  int j = 0;
  // Overwriting, the first source's low products start the sums.
  if (OVERWRITE && count > 0) {
    fec_pass_source<OPS, R, U, true>(acc, src[0], tables[0], i);
    j = 1;
  }
  for (; j < count; j++) fec_pass_source<OPS, R, U, false>(acc, src[j], tables[j], i);
#pragma GCC unroll 8
  for (int u = 0; u < U; u++)
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) OPS::store(dst[r] + i + u * sizeof(vec), acc[u][r]);
}

// Two blocks a step, all rows: each table load serves both blocks.
template <class OPS, int R, bool OVERWRITE>
size_t fec_pass_loop(uint8_t *const *dst, const uint8_t *const *src, const typename OPS::vec (*tables)[R][2],
                     int count, size_t size) {
  typedef typename OPS::vec vec;
  size_t i = 0;
  for (; i + 2 * sizeof(vec) <= size; i += 2 * sizeof(vec))
    fec_pass_blocks<OPS, R, 2, OVERWRITE>(dst, src, tables, count, i);
  if (i + sizeof(vec) <= size) {
    fec_pass_blocks<OPS, R, 1, OVERWRITE>(dst, src, tables, count, i);
    i += sizeof(vec);
  }
  return i;
}

// A zero factor's tables are zero, so it needs no skipping.
template <class OPS, int R>
size_t fec_pass_rows(uint8_t *const *dst, const uint8_t *const *src, const uint8_t *coeffs, int stride, int count,
                     size_t size, bool overwrite) {
  typedef typename OPS::vec vec;
  vec tables[FEC_PASS_SOURCES][R][2];
  for (int j = 0; j < count; j++)
    for (int r = 0; r < R; r++) {
      const uint8_t *t = fec_gf_nibble_tables(coeffs[r * stride + j]);
      tables[j][r][0] = OPS::table(t);
      tables[j][r][1] = OPS::table(t + 16);
    }
  return overwrite ? fec_pass_loop<OPS, R, true>(dst, src, tables, count, size)
                   : fec_pass_loop<OPS, R, false>(dst, src, tables, count, size);
}

template <class OPS>
size_t fec_pass(uint8_t *const *dst, int rows, const uint8_t *const *src, const uint8_t *coeffs, int stride, int count,
                size_t size, bool overwrite) {
  switch (rows) {
    case 1: return fec_pass_rows<OPS, 1>(dst, src, coeffs, stride, count, size, overwrite);
    case 2: return fec_pass_rows<OPS, 2>(dst, src, coeffs, stride, count, size, overwrite);
    case 3: return fec_pass_rows<OPS, 3>(dst, src, coeffs, stride, count, size, overwrite);
    case 4: return fec_pass_rows<OPS, 4>(dst, src, coeffs, stride, count, size, overwrite);
    default: return 0;
  }
}
