#pragma once
// The pass of fec_pass.h over a vector type: OPS gives its loads, stores and
// nibble products. Included only by the files built for that vector's
// instructions.

#include "codecs/video/h264/rtp/fec_kernels.h"
#include "codecs/video/h264/rtp/fec_pass.h"

// U blocks at byte i of R rows; tables[j][r] holds the low and high nibble
// tables of row r's factor for source j.
template <class OPS, int R, int U>
inline void fec_pass_blocks(uint8_t *const *dst, const uint8_t *const *src,
                            const typename OPS::vec (*tables)[R][2], int count, size_t i, bool overwrite) {
  typedef typename OPS::vec vec;
  const vec mask = OPS::mask();
  vec acc[U][R];
#pragma GCC unroll 8
  for (int u = 0; u < U; u++)
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) acc[u][r] = overwrite ? OPS::zero() : OPS::load(dst[r] + i + u * sizeof(vec));
  for (int j = 0; j < count; j++) {
    vec l[U], h[U];
#pragma GCC unroll 2
    for (int u = 0; u < U; u++) {
      const vec s = OPS::load(src[j] + i + u * sizeof(vec));
      l[u] = OPS::low(s, mask);
      h[u] = OPS::high(s, mask);
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) {
      const vec tl = tables[j][r][0], th = tables[j][r][1];
#pragma GCC unroll 2
      for (int u = 0; u < U; u++) acc[u][r] = OPS::add(acc[u][r], OPS::product(tl, th, l[u], h[u]));
    }
  }
#pragma GCC unroll 8
  for (int u = 0; u < U; u++)
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) OPS::store(dst[r] + i + u * sizeof(vec), acc[u][r]);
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
  // Few rows leave registers for a second block a step, which halves the
  // table loads per block.
  constexpr int U = R <= 2 ? 2 : 1;
  size_t i = 0;
  for (; i + U * sizeof(vec) <= size; i += U * sizeof(vec))
    fec_pass_blocks<OPS, R, U>(dst, src, tables, count, i, overwrite);
  if (U > 1 && i + sizeof(vec) <= size) {
    fec_pass_blocks<OPS, R, 1>(dst, src, tables, count, i, overwrite);
    i += sizeof(vec);
  }
  return i;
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
