// Quantiser, zigzag and the block load, store and half-pel prediction.

#include "codecs/video/h263/h263_block.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ceil(2^24 / 2qp): a multiplication and a shift divide exactly by 2qp any
// numerator below 2^24 / 62, far above the 12-bit coefficients.
struct quantiser_reciprocals {
  uint32_t of[32];
  constexpr quantiser_reciprocals() : of() {
    for (uint32_t qp = 1; qp < 32; qp++) of[qp] = ((1u << 24) + 2 * qp - 1) / (2 * qp);
  }
};
constexpr quantiser_reciprocals kReciprocal;

// The level of a magnitude at or above the dead zone c.
inline int32_t level_of(int32_t magnitude, int32_t c, int32_t qp) {
  int32_t level = magnitude - c < 65536
                      ? static_cast<int32_t>(static_cast<uint64_t>(magnitude - c) * kReciprocal.of[qp] >> 24)
                      : (magnitude - c) / (2 * qp);
  return level > 127 ? 127 : level;
}

}  // namespace

int32_t h263_dead_zone(int32_t intra, int32_t qp) { return intra ? 0 : qp / 2; }

int8_t h263_quantise(int32_t value, int32_t intra, int32_t qp) {
  int32_t magnitude = value < 0 ? -value : value;
  int32_t c = h263_dead_zone(intra, qp);
  if (magnitude < c) return 0;
  int32_t level = level_of(magnitude, c, qp);
  return static_cast<int8_t>(value < 0 ? -level : level);
}

bool h263_block_sum_quantises_to_nothing(int32_t magnitudes, int32_t qp) {
  // No basis product of the orthonormal transform exceeds 0.2405, so no
  // coefficient exceeds a quarter of the block's absolute sum; three more
  // cover the fixed-point transform's error.
  const int32_t first_level = h263_dead_zone(0, qp) + 2 * qp;
  return magnitudes <= 4 * (first_level - 3);
}

bool h263_block_energy_quantises_to_nothing(int32_t squares, int32_t qp) {
  // The orthonormal transform keeps the sum of squares, so no coefficient
  // exceeds its root; three more cover the fixed-point error as above.
  const int32_t bound = h263_dead_zone(0, qp) + 2 * qp - 3;
  return bound > 0 && squares < bound * bound;
}

bool h263_block_quantises_to_nothing(const int16_t block[64], int32_t qp) {
  int32_t sum = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
  __m128i sums = zero;
  for (int i = 0; i < 64; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i));
    sums = _mm_add_epi32(sums, _mm_madd_epi16(_mm_max_epi16(v, _mm_subs_epi16(zero, v)), ones));
  }
  sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(1, 0, 3, 2)));
  sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(2, 3, 0, 1)));
  sum = _mm_cvtsi128_si32(sums);
#else
  for (int i = 0; i < 64; i++) sum += std::abs(static_cast<int32_t>(block[i]));
#endif
  return h263_block_sum_quantises_to_nothing(sum, qp);
}

namespace {

// Inverse of the zigzag: raster index -> zigzag position.
struct zigzag_positions {
  uint8_t of[64];
  constexpr zigzag_positions() : of() {
    for (int i = 0; i < 64; i++) of[h263_zigzag[i]] = static_cast<uint8_t>(i);
  }
};
constexpr zigzag_positions kZigzagPosition;

void transform_and_quantise(int16_t *dc, int32_t intra, int16_t levels[64], int32_t *count, const int16_t block[64],
                            int32_t qp, bool samples) {
  int16_t coefficients[64];
  (samples ? h263_fdct8x8_samples : h263_fdct8x8)(coefficients, block);
  // Most coefficients quantise to zero: mark, in raster order, the ones at
  // or above the first magnitude that does not, and visit only those. The
  // 12-bit clamp changes no mark, as that magnitude is at most 77.
  const int32_t c = h263_dead_zone(intra, qp), first_level = c + 2 * qp;
  uint64_t marked = 0;
#if defined(__SSE2__)
  // |v| >= first_level, sixteen coefficients to one mask.
  const __m128i above = _mm_set1_epi16(static_cast<int16_t>(first_level - 1));
  const __m128i below = _mm_set1_epi16(static_cast<int16_t>(1 - first_level));
  for (int k = 0; k < 64; k += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coefficients + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coefficients + k + 8));
    const __m128i ma = _mm_or_si128(_mm_cmpgt_epi16(a, above), _mm_cmplt_epi16(a, below));
    const __m128i mb = _mm_or_si128(_mm_cmpgt_epi16(b, above), _mm_cmplt_epi16(b, below));
    marked |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(ma, mb)))) << k;
  }
#else
  for (int k = 0; k < 64; k++) {
    int32_t v = coefficients[k];
    marked |= static_cast<uint64_t>((v < 0 ? -v : v) >= first_level) << k;
  }
#endif
  const int first = intra ? 1 : 0;
  if (intra) {
    int32_t v = coefficients[0];
    int32_t d = v < 2036 ? ((v + 4) & ~7) : 2032;
    if (d < 16) d = 8;
    *dc = static_cast<int16_t>(d);
    marked &= ~uint64_t{1};
  }
  // Every marked coefficient has a level of at least one; the rest of the
  // list up to the last of them is zeros.
  h263_block_clear(levels);
  int32_t last = 0;
  for (; marked; marked &= marked - 1) {
    const int r = __builtin_ctzll(marked), i = kZigzagPosition.of[r] - first;
    int32_t v = coefficients[r];
    v = v < -2048 ? -2048 : v > 2047 ? 2047 : v;
    const int32_t level = level_of(v < 0 ? -v : v, c, qp);
    levels[i] = static_cast<int16_t>(v < 0 ? -level : level);
    if (i + 1 > last) last = i + 1;
  }
  *count = last;
}

}  // namespace

void h263_fdct_quant(int16_t *dc, int32_t intra, int16_t levels[64], int32_t *count,
                     const int16_t block[64], int32_t qp) {
  if (qp < 1 || qp > 31) return;
  // Small residuals, as most of a still picture's, need no transform.
  if (!intra && h263_block_quantises_to_nothing(block, qp)) {
    *count = 0;
    return;
  }
  transform_and_quantise(dc, intra, levels, count, block, qp, false);
}

void h263_fdct_quant_residual(int16_t levels[64], int32_t *count, const int16_t block[64], int32_t qp) {
  if (qp < 1 || qp > 31) return;
  transform_and_quantise(nullptr, 0, levels, count, block, qp, true);
}

namespace {

int16_t dequant_level(int32_t level, int32_t qp, int32_t odd_fix) {
  if (level == 0) return 0;
  const int32_t magnitude = level < 0 ? -level : level;
  int32_t v = qp * (2 * magnitude + 1) - odd_fix;
  if (level < 0) v = -v;
  return static_cast<int16_t>(v < -2048 ? -2048 : v > 2047 ? 2047 : v);
}

// The levels dequantised and transformed; with `clip` the values are held
// to -256..255.
// Zigzag positions to block indices, with the eight past the last position
// sent to a spare index 64: a group of eight levels is placed whole, so
// that the placing has no loop of its own.
struct padded_zigzag {
  uint8_t index[72];
  constexpr padded_zigzag() : index{} {
    for (int i = 0; i < 72; i++) index[i] = i < 64 ? h263_zigzag[i] : 64;
  }
};
constexpr padded_zigzag kPaddedZigzag;

inline void dequant_transform(int16_t out[64], int32_t dc, int32_t intra, const int16_t levels[64], int32_t count,
                              int32_t qp, bool clip) {
  int16_t block[72];
  h263_block_clear(block);
  if (intra) block[0] = static_cast<int16_t>(dc);
  const int first = intra ? 1 : 0, n = count < 64 - first ? count : 64 - first;
  const int32_t odd_fix = (qp & 1) ? 0 : 1;
  // With at most the first coefficient set the block is flat and needs no
  // transform.
  const bool flat = intra ? n <= 0 : n <= 1;
#if defined(__SSE2__)
  // Eight levels at a time in zigzag order, each group then placed.
  // Magnitudes are held to where the product passes 2048, so it fits 16
  // bits and clamps as the full product would.
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), quantiser = _mm_set1_epi16(static_cast<int16_t>(qp));
  // DQUANT may take a stream's quantiser below 1, where the bound below
  // would divide by it or turn over: such blocks take the plain rule.
  const __m128i top = _mm_set1_epi16(static_cast<int16_t>(qp >= 1 ? 2048 / qp + 1 : 0));
  const __m128i fix = _mm_set1_epi16(static_cast<int16_t>(odd_fix));
  const __m128i positive_limit = _mm_set1_epi16(2047);
  const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  if (qp < 1)
    for (int i = 0; i < n; i++) block[h263_zigzag[first + i]] = dequant_level(levels[i], qp, odd_fix);
  for (int i = 0; i < n && qp >= 1; i += 8) {
    const __m128i level = _mm_loadu_si128(reinterpret_cast<const __m128i *>(levels + i));
    const __m128i negative = _mm_cmplt_epi16(level, zero), nonzero = _mm_cmpeq_epi16(_mm_cmpeq_epi16(level, zero), zero);
    __m128i magnitude = _mm_max_epi16(level, _mm_subs_epi16(zero, level));
    magnitude = _mm_min_epi16(magnitude, _mm_set1_epi16(1024));
    const __m128i odd = _mm_min_epi16(_mm_add_epi16(_mm_add_epi16(magnitude, magnitude), one), top);
    __m128i v = _mm_and_si128(_mm_sub_epi16(_mm_mullo_epi16(odd, quantiser), fix), nonzero);
    v = _mm_min_epi16(v, _mm_sub_epi16(positive_limit, negative));
    v = _mm_sub_epi16(_mm_xor_si128(v, negative), negative);
    // Lanes past the count are zeros, whatever the levels there hold.
    v = _mm_and_si128(v, _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<int16_t>(n - i)), lanes));
    const uint8_t *at = kPaddedZigzag.index + first + i;
    block[at[0]] = static_cast<int16_t>(_mm_extract_epi16(v, 0));
    block[at[1]] = static_cast<int16_t>(_mm_extract_epi16(v, 1));
    block[at[2]] = static_cast<int16_t>(_mm_extract_epi16(v, 2));
    block[at[3]] = static_cast<int16_t>(_mm_extract_epi16(v, 3));
    block[at[4]] = static_cast<int16_t>(_mm_extract_epi16(v, 4));
    block[at[5]] = static_cast<int16_t>(_mm_extract_epi16(v, 5));
    block[at[6]] = static_cast<int16_t>(_mm_extract_epi16(v, 6));
    block[at[7]] = static_cast<int16_t>(_mm_extract_epi16(v, 7));
  }
  const __m128i low = _mm_set1_epi16(-256), high = _mm_set1_epi16(255);
  const __m128i flat_value = flat ? _mm_set1_epi16(h263_idct8x8_flat(block[0])) : zero;
  // Zigzag positions up to 9 are the top-left 4x4 quarter's first ten.
  if (!flat) (first + n <= 10 ? h263_idct8x8_low : h263_idct8x8)(out, block);
  if (!flat && !clip) return;
  for (int i = 0; i < 64; i += 8) {
    __m128i v = flat ? flat_value : _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), clip ? _mm_min_epi16(_mm_max_epi16(v, low), high) : v);
  }
#else
  for (int i = 0; i < n; i++) block[h263_zigzag[first + i]] = dequant_level(levels[i], qp, odd_fix);
  (void)flat;
  h263_idct8x8(out, block);
  for (int i = 0; i < 64 && clip; i++) {
    if (out[i] < -256) out[i] = -256;
    if (out[i] > 255) out[i] = 255;
  }
#endif
}

}  // namespace

void h263_dequant_idct(int16_t out[64], int32_t dc, int32_t intra, const int16_t levels[64],
                       int32_t count, int32_t qp) {
  dequant_transform(out, dc, intra, levels, count, qp, true);
}

void h263_dequant_idct_unclipped(int16_t out[64], int32_t dc, int32_t intra, const int16_t levels[64],
                                 int32_t count, int32_t qp) {
  dequant_transform(out, dc, intra, levels, count, qp, false);
}

#if defined(__SSE2__)
namespace {

// Eight samples widened to 16 bits.
inline __m128i load8(const uint8_t *p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), _mm_setzero_si128());
}

inline void store_row(int16_t *out, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v); }

}  // namespace
#endif

void h263_block_load(const image_t *picture, int plane, int16_t out[64], int x, int y) {
  const uint8_t *p = picture->plane[plane] + y * picture->pitch[plane] + x;
#if defined(__SSE2__)
  for (int r = 0; r < 8; r++, p += picture->pitch[plane]) store_row(out + 8 * r, load8(p));
#else
  for (int r = 0; r < 8; r++, p += picture->pitch[plane])
    for (int c = 0; c < 8; c++) out[r * 8 + c] = p[c];
#endif
}

int32_t h263_block_sad(const image_t *picture, const image_t *other, int plane, int x, int y) {
  const uint8_t *p = picture->plane[plane] + y * picture->pitch[plane] + x;
  const uint8_t *q = other->plane[plane] + y * other->pitch[plane] + x;
  const int pitch = picture->pitch[plane], other_pitch = other->pitch[plane];
#if defined(__SSE2__)
  // Two rows to a register, summed by the byte-wise absolute differences.
  __m128i sums = _mm_setzero_si128();
  for (int r = 0; r < 8; r += 2, p += 2 * pitch, q += 2 * other_pitch) {
    const __m128i a = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + pitch)));
    const __m128i b = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(q)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(q + other_pitch)));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(a, b));
  }
  return _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
#else
  int32_t sum = 0;
  for (int r = 0; r < 8; r++, p += pitch, q += other_pitch)
    for (int c = 0; c < 8; c++) sum += std::abs(p[c] - q[c]);
  return sum;
#endif
}

void h263_macroblock_sads(const image_t *picture, const image_t *other, int x, int y, int32_t sads[4]) {
  const int pitch = picture->pitch[0], other_pitch = other->pitch[0];
  const uint8_t *p = picture->plane[0] + y * pitch + x;
  const uint8_t *q = other->plane[0] + y * other_pitch + x;
#if defined(__SSE2__)
  // A row's byte-wise sums come as its left and right halves.
  __m128i top = _mm_setzero_si128(), bottom = top;
  for (int r = 0; r < 8; r++, p += pitch, q += other_pitch)
    top = _mm_add_epi64(top, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i *>(q))));
  for (int r = 0; r < 8; r++, p += pitch, q += other_pitch)
    bottom = _mm_add_epi64(bottom, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(q))));
  sads[0] = _mm_cvtsi128_si32(top);
  sads[1] = _mm_cvtsi128_si32(_mm_srli_si128(top, 8));
  sads[2] = _mm_cvtsi128_si32(bottom);
  sads[3] = _mm_cvtsi128_si32(_mm_srli_si128(bottom, 8));
#else
  for (int k = 0; k < 4; k++) sads[k] = 0;
  for (int r = 0; r < 16; r++, p += pitch, q += other_pitch)
    for (int c = 0; c < 16; c++) sads[(r / 8) * 2 + c / 8] += std::abs(p[c] - q[c]);
#endif
}

int32_t h263_block_difference(const image_t *picture, const image_t *other, int plane, int16_t out[64], int x, int y) {
  const uint8_t *p = picture->plane[plane] + y * picture->pitch[plane] + x;
  const uint8_t *q = other->plane[plane] + y * other->pitch[plane] + x;
  const int pitch = picture->pitch[plane], other_pitch = other->pitch[plane];
#if defined(__SSE2__)
  __m128i squares = _mm_setzero_si128();
  for (int r = 0; r < 8; r++, p += pitch, q += other_pitch) {
    const __m128i d = _mm_sub_epi16(load8(p), load8(q));
    store_row(out + 8 * r, d);
    squares = _mm_add_epi32(squares, _mm_madd_epi16(d, d));
  }
  squares = _mm_add_epi32(squares, _mm_shuffle_epi32(squares, _MM_SHUFFLE(1, 0, 3, 2)));
  squares = _mm_add_epi32(squares, _mm_shuffle_epi32(squares, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(squares);
#else
  int32_t squares = 0;
  for (int r = 0; r < 8; r++, p += pitch, q += other_pitch)
    for (int c = 0; c < 8; c++) {
      out[r * 8 + c] = static_cast<int16_t>(p[c] - q[c]);
      squares += out[r * 8 + c] * out[r * 8 + c];
    }
  return squares;
#endif
}

void h263_block_add(image_t *picture, int plane, const int16_t add[64], int x, int y) {
  const int pitch = picture->pitch[plane];
  uint8_t *p = picture->plane[plane] + y * pitch + x;
#if defined(__SSE2__)
  for (int r = 0; r < 8; r++, p += pitch) {
    const __m128i v = _mm_adds_epi16(load8(p), _mm_loadu_si128(reinterpret_cast<const __m128i *>(add + 8 * r)));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(v, v));
  }
#else
  for (int r = 0; r < 8; r++, p += pitch)
    for (int c = 0; c < 8; c++) {
      const int v = p[c] + add[r * 8 + c];
      p[c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
#endif
}

void h263_block_store(image_t *picture, int plane, const int16_t in[64], int x, int y) {
  uint8_t *p = picture->plane[plane] + y * picture->pitch[plane] + x;
#if defined(__SSE2__)
  // The low byte of each value, as the plain conversion keeps it.
  const __m128i low = _mm_set1_epi16(0xFF);
  for (int r = 0; r < 8; r++, p += picture->pitch[plane]) {
    const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 8 * r)), low);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(v, v));
  }
#else
  for (int r = 0; r < 8; r++, p += picture->pitch[plane])
    for (int c = 0; c < 8; c++) p[c] = static_cast<uint8_t>(in[r * 8 + c]);
#endif
}

void h263_block_store_sum(image_t *picture, int plane, const int16_t in[64], const int16_t *add, int x, int y) {
  uint8_t *p = picture->plane[plane] + y * picture->pitch[plane] + x;
#if defined(__SSE2__)
  // Packing with unsigned saturation is the clip.
  for (int r = 0; r < 8; r++, p += picture->pitch[plane]) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 8 * r));
    if (add) v = _mm_adds_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(add + 8 * r)));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(v, v));
  }
#else
  for (int r = 0; r < 8; r++, p += picture->pitch[plane])
    for (int c = 0; c < 8; c++) {
      const int v = in[r * 8 + c] + (add ? add[r * 8 + c] : 0);
      p[c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
#endif
}

void h263_block_store_clipped(image_t *picture, int plane, const int16_t in[64], int x, int y) {
  h263_block_store_sum(picture, plane, in, nullptr, x, y);
}

namespace {

// Integer start and half flag of one vector component in the plane's units.
void split_vector(int plane, int mv, int *integer, int *half) {
  if (plane == 0) {
    *integer = mv / 2;
    *half = mv % 2 != 0;
  } else {
    *integer = mv / 4;
    *half = mv % 4 != 0;
  }
  if (mv < 0 && *half) *integer -= 1;
}

// Samples of the plane that hold decoded data: the picture rounded up to
// whole macroblocks, which the memory layout keeps room for.
void plane_extent(const image_t *picture, int plane, int *width, int *height) {
  int w = (picture->width + 15) & ~15, h = (picture->height + 15) & ~15;
  *width = plane == 0 ? w : w / 2;
  *height = plane == 0 ? h : h / 2;
}

// The window's first sample and the half-sample flags of a vector.
const uint8_t *prediction_window(const image_t *reference, int plane, int x, int y, int mvx, int mvy, int *hx, int *hy) {
  int ix, iy;
  split_vector(plane, mvx, &ix, hx);
  split_vector(plane, mvy, &iy, hy);
  return reference->plane[plane] + (y + iy) * reference->pitch[plane] + (x + ix);
}

}  // namespace

namespace {

bool window_inside(const image_t *reference, int plane, int x, int y, int mvx, int mvy, int size) {
  int ix, hx, iy, hy, width, height;
  split_vector(plane, mvx, &ix, &hx);
  split_vector(plane, mvy, &iy, &hy);
  plane_extent(reference, plane, &width, &height);
  int left = x + ix, top = y + iy;
  return left >= 0 && top >= 0 && left + size + hx <= width && top + size + hy <= height;
}

}  // namespace

bool h263_block_predict_inside(const image_t *reference, int plane, int x, int y, int mvx,
                               int mvy) {
  return window_inside(reference, plane, x, y, mvx, mvy, 8);
}

bool h263_block_predict_inside16(const image_t *reference, int x, int y, int mvx, int mvy) {
  return window_inside(reference, 0, x, y, mvx, mvy, 16);
}

#if defined(__SSE2__)
namespace {

// One predicted row of eight in 16-bit lanes.
inline __m128i predict_row(const uint8_t *a, int pitch, int hx, int hy, __m128i one, __m128i two) {
  if (!hx && !hy) return load8(a);
  if (hx && !hy) return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(load8(a), load8(a + 1)), one), 1);
  if (!hx && hy) return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(load8(a), load8(a + pitch)), one), 1);
  return _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(load8(a), load8(a + 1)), _mm_add_epi16(load8(a + pitch), load8(a + pitch + 1))),
                    two),
      2);
}

}  // namespace
#endif

void h263_block_predict_store(const image_t *reference, image_t *picture, int plane, int x, int y, int mvx, int mvy,
                              int rounding) {
#if defined(__SSE2__)
  int hx, hy;
  const uint8_t *a = prediction_window(reference, plane, x, y, mvx, mvy, &hx, &hy);
  const int pitch = reference->pitch[plane], to_pitch = picture->pitch[plane];
  uint8_t *p = picture->plane[plane] + y * to_pitch + x;
  auto bytes = [](const uint8_t *q) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(q)); };
  if (!(hx && hy)) {
    // Whole samples are copied, and a two-sample average is the byte
    // average, which rounds up, less the odd sums' one where rounding is 1.
    const int step = hx ? 1 : pitch;
    const __m128i low_bit = _mm_set1_epi8(1);
    for (int r = 0; r < 8; r++, a += pitch, p += to_pitch) {
      __m128i v = bytes(a);
      if (hx || hy) {
        const __m128i b = bytes(a + step), up = _mm_avg_epu8(v, b);
        v = rounding ? _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(v, b), low_bit)) : up;
      }
      _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
    }
    return;
  }
  const __m128i one = _mm_set1_epi16(static_cast<int16_t>(1 - rounding));
  const __m128i two = _mm_set1_epi16(static_cast<int16_t>(2 - rounding));
  for (int r = 0; r < 8; r++, a += pitch, p += to_pitch) {
    const __m128i v = predict_row(a, pitch, hx, hy, one, two);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packus_epi16(v, v));
  }
#else
  int16_t prediction[64];
  h263_block_predict(reference, plane, prediction, x, y, mvx, mvy, rounding);
  h263_block_store(picture, plane, prediction, x, y);
#endif
}

void h263_block_predict_store16(const image_t *reference, image_t *picture, int x, int y, int mvx, int mvy,
                                int rounding) {
  int hx, hy;
  const uint8_t *a = prediction_window(reference, 0, x, y, mvx, mvy, &hx, &hy);
  const ptrdiff_t pitch = reference->pitch[0], to_pitch = picture->pitch[0];
  uint8_t *p = picture->plane[0] + y * to_pitch + x;
#if defined(__SSE2__)
  auto bytes = [](const uint8_t *q) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)); };
  auto put = [](uint8_t *q, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(q), v); };
  if (!(hx && hy)) {
    // As the eight-sample rows are made, sixteen at a time.
    const ptrdiff_t step = hx ? 1 : pitch;
    const __m128i low_bit = _mm_set1_epi8(1);
    if (!hx && !hy) {
      for (int r = 0; r < 16; r++, a += pitch, p += to_pitch) put(p, bytes(a));
    } else {
      for (int r = 0; r < 16; r++, a += pitch, p += to_pitch) {
        const __m128i v = bytes(a), b = bytes(a + step), up = _mm_avg_epu8(v, b);
        put(p, rounding ? _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(v, b), low_bit)) : up);
      }
    }
    return;
  }
  const __m128i two = _mm_set1_epi16(static_cast<int16_t>(2 - rounding)), zero = _mm_setzero_si128();
  // Each row's pair sums serve as the next row's upper ones.
  __m128i v = bytes(a), b = bytes(a + 1);
  __m128i upper_low = _mm_add_epi16(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(b, zero));
  __m128i upper_high = _mm_add_epi16(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(b, zero));
  for (int r = 0; r < 16; r++, p += to_pitch) {
    a += pitch;
    v = bytes(a);
    b = bytes(a + 1);
    const __m128i lower_low = _mm_add_epi16(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i lower_high = _mm_add_epi16(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(b, zero));
    const __m128i low = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(upper_low, lower_low), two), 2);
    const __m128i high = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(upper_high, lower_high), two), 2);
    put(p, _mm_packus_epi16(low, high));
    upper_low = lower_low;
    upper_high = lower_high;
  }
#else
  for (int r = 0; r < 16; r++, a += pitch, p += to_pitch)
    for (int c = 0; c < 16; c++) {
      const int s = a[c] + a[c + hx] + a[c + hy * pitch] + a[c + hx + hy * pitch];
      p[c] = static_cast<uint8_t>(hx && hy ? (s + 2 - rounding) >> 2 : hx || hy ? (s / 2 + 1 - rounding) >> 1 : s / 4);
    }
#endif
}

void h263_block_predict(const image_t *reference, int plane, int16_t out[64], int x, int y,
                        int mvx, int mvy, int rounding) {
  int hx, hy;
  const uint8_t *a = prediction_window(reference, plane, x, y, mvx, mvy, &hx, &hy);
  const int pitch = reference->pitch[plane];
#if defined(__SSE2__)
  // The same sums in 16-bit lanes, a row of eight at a time.
  const __m128i one = _mm_set1_epi16(static_cast<int16_t>(1 - rounding));
  const __m128i two = _mm_set1_epi16(static_cast<int16_t>(2 - rounding));
  for (int r = 0; r < 8; r++, a += pitch) store_row(out + 8 * r, predict_row(a, pitch, hx, hy, one, two));
#else
  if (!hx && !hy) {
    for (int r = 0; r < 8; r++, a += pitch)
      for (int c = 0; c < 8; c++) out[r * 8 + c] = a[c];
  } else if (hx && !hy) {
    for (int r = 0; r < 8; r++, a += pitch)
      for (int c = 0; c < 8; c++) out[r * 8 + c] = static_cast<int16_t>((a[c] + a[c + 1] + 1 - rounding) >> 1);
  } else if (!hx && hy) {
    for (int r = 0; r < 8; r++, a += pitch)
      for (int c = 0; c < 8; c++)
        out[r * 8 + c] = static_cast<int16_t>((a[c] + a[c + pitch] + 1 - rounding) >> 1);
  } else {
    for (int r = 0; r < 8; r++, a += pitch)
      for (int c = 0; c < 8; c++)
        out[r * 8 + c] = static_cast<int16_t>(
            (a[c] + a[c + 1] + a[c + pitch] + a[c + pitch + 1] + 2 - rounding) >> 2);
  }
#endif
}
