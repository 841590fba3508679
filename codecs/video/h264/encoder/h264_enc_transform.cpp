// Portable forward transform and quantisers, the block helpers and the
// choice of kernel variants.
#include "codecs/video/h264/encoder/h264_enc_transform.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "base/qzc/os/cpu_set.h"
#include "base/qzc/sync/os_lock.h"

namespace {

// Y = C X C^T of one row or column of four: C's rows are (1, 1, 1, 1),
// (2, 1, -1, -2), (1, -1, -1, 1), (1, -2, 2, -1).
inline void core_4(int a, int b, int c, int d, int out[4]) {
  // The sums feed the even outputs and the differences the odd ones, so no general multiplication
  // is needed. For 1, 2, 3, 4 the four values are 5, -3, 5, -1 and the outputs 10, -7, 0, -1.
  int s03 = a + d, d03 = a - d, s12 = b + c, d12 = b - c;
  out[0] = s03 + s12;
  out[1] = 2 * d03 + d12;
  out[2] = s03 - s12;
  out[3] = d03 - 2 * d12;
}

// Hadamard of four: rows (1, 1, 1, 1), (1, 1, -1, -1), (1, -1, -1, 1), (1, -1, 1, -1).
inline void hadamard_4(int a, int b, int c, int d, int out[4]) {
  int s01 = a + b, d01 = a - b, s23 = c + d, d23 = c - d;
  out[0] = s01 + s23;
  out[1] = s01 - s23;
  out[2] = d01 - d23;
  out[3] = d01 + d23;
}

// Transforms the rows into tmp, then the columns of tmp into out, both in raster order. Results
// stay in int because the second pass widens the range again; narrowing is left to the caller, who
// knows the bounds of its input.
template <void (*Rows)(int, int, int, int, int[4])>
void separable_4x4(const int16_t *in, int out[16]) {
  int tmp[16];
  for (int r = 0; r < 4; r++) Rows(in[4 * r], in[4 * r + 1], in[4 * r + 2], in[4 * r + 3], tmp + 4 * r);
  for (int c = 0; c < 4; c++) {
    int col[4];
    Rows(tmp[c], tmp[4 + c], tmp[8 + c], tmp[12 + c], col);
    for (int r = 0; r < 4; r++) out[4 * r + c] = col[r];
  }
}

// Scales the magnitude and puts the sign back last, so c and -c give opposite levels. With
// multiplier 10, rounding 5 and shift 4, -7 becomes 75 >> 4 = 4 and then -4; shifting the signed
// value -65 would give -5.
inline int16_t quantise(int16_t c, uint32_t m, const h264_quantiser_info_t &q) {
  // Negation happens in int after promotion, so -32768 yields 32768 rather than wrapping.
  uint32_t magnitude = static_cast<uint32_t>(c < 0 ? -c : c);
  uint32_t level = (magnitude * m + static_cast<uint32_t>(q.rounding)) >> q.shift;
  if (level > H264_MAX_LEVEL) level = H264_MAX_LEVEL;
  return static_cast<int16_t>(c < 0 ? -static_cast<int32_t>(level) : static_cast<int32_t>(level));
}

// Quantises N coefficients and returns how many levels are nonzero, so 0 means the whole block
// vanished. Multiplier i belongs to position i of the input, so the table and the coefficients
// must share one order. qp and kind index the table directly and must be in range.
template <int N>
int quant_n(int kind, int qp, const int16_t *in, int16_t *out) {
  const h264_quantiser_info_t &q = h264_quantiser_info_lut[static_cast<size_t>(qp)][static_cast<size_t>(kind)];
  int count = 0;
  for (int i = 0; i < N; i++) {
    out[i] = quantise(in[i], q.mf[i], q);
    count += out[i] != 0;
  }
  return count;
}

// Each dispatch routine runs until its pointer names a variant.
os_lock dct_dispatch_lock;
os_lock quant_4x4_dispatch_lock;
os_lock quant_2x2_dispatch_lock;
os_lock transform_pair_dispatch_lock;

// Points `kernel` at the variant the processor can run, unless it already
// names one.
template <typename Fn>
void settle(os_lock *lock, std::atomic<Fn> &kernel, Fn dispatcher, uint32_t features, Fn fast, Fn portable) {
  // Several threads may enter a dispatcher before the pointer changes. The first one replaces it;
  // for later ones the exchange fails, as the pointer no longer equals `expected`, and the earlier
  // choice stands.
  os_lock_obtain(lock);
  Fn expected = dispatcher;
  kernel.compare_exchange_strong(expected, intel_cpu_features_available(features) ? fast : portable);
  os_lock_release(lock);
}

// The first call lands here because the pointer starts out naming this routine. Settling has to
// come before the repeated call, which would otherwise lead straight back here.
void dct_dispatch(const int16_t *residual, int16_t *coeffs, int16_t *max_abs) {
  settle<h264_dct_and_scan_4x4_fn>(&dct_dispatch_lock, h264_dct_and_scan_4x4_kernel, dct_dispatch,
                                   CPU_FEATURE_SSE4_1, h264_dct_and_scan_4x4_sse4_1, h264_dct_and_scan_4x4_generic);
  h264_dct_and_scan_4x4(residual, coeffs, max_abs);
}

int quant_4x4_dispatch(int kind, int qp, const int16_t *in, int16_t *out) {
  settle<h264_quant_fn>(&quant_4x4_dispatch_lock, h264_quant_4x4_kernel, quant_4x4_dispatch,
                        CPU_FEATURE_SSE2 | CPU_FEATURE_SSSE3, h264_quant_4x4_ssse3, h264_quant_4x4_generic);
  return h264_quant_4x4(kind, qp, in, out);
}

// Has its own pointer and lock, so settling the 2x2 quantiser leaves the 4x4 one as it was.
int quant_2x2_dispatch(int kind, int qp, const int16_t *in, int16_t *out) {
  settle<h264_quant_fn>(&quant_2x2_dispatch_lock, h264_quant_2x2_kernel, quant_2x2_dispatch,
                        CPU_FEATURE_SSE2 | CPU_FEATURE_SSSE3, h264_quant_2x2_ssse3, h264_quant_2x2_generic);
  return h264_quant_2x2(kind, qp, in, out);
}

void transform_pair_dispatch(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                             int prediction_pitch, uint32_t sad_threshold, int16_t *coeffs0, int16_t *coeffs1,
                             int16_t max_abs[2]) {
  settle<h264_transform_pair_fn>(&transform_pair_dispatch_lock, h264_transform_pair_kernel, transform_pair_dispatch,
                                 CPU_FEATURE_SSE4_1, h264_transform_pair_sse4_1, h264_transform_pair_generic);
  h264_transform_pair(source, source_pitch, prediction, prediction_pitch, sad_threshold, coeffs0, coeffs1, max_abs);
}

}  // namespace

// These are constant-initialised with the dispatchers, so the pointers are already set when
// dynamic initialisers run.
std::atomic<h264_transform_pair_fn> h264_transform_pair_kernel{transform_pair_dispatch};
std::atomic<h264_dct_and_scan_4x4_fn> h264_dct_and_scan_4x4_kernel{dct_dispatch};
std::atomic<h264_quant_fn> h264_quant_4x4_kernel{quant_4x4_dispatch};
std::atomic<h264_quant_fn> h264_quant_2x2_kernel{quant_2x2_dispatch};

// Takes the residual in raster order and writes coefficients in zigzag order, with the largest
// magnitude, DC included, in max_abs. Residuals of 8-bit pixels lie within 255 either way and each
// pass grows them at most sixfold, so the peak is 255 * 36 = 9180 and the casts to 16 bits lose
// nothing.
void h264_dct_and_scan_4x4_generic(const int16_t *residual, int16_t *coeffs, int16_t *max_abs) {
  int y[16];
  separable_4x4<core_4>(residual, y);
  int largest = 0;
  for (int k = 0; k < 16; k++) {
    int v = y[h264_zigzag_4x4[static_cast<size_t>(k)]];
    coeffs[k] = static_cast<int16_t>(v);
    if (abs(v) > largest) largest = abs(v);
  }
  *max_abs = static_cast<int16_t>(largest);
}

int h264_quant_4x4_generic(int kind, int qp, const int16_t *in, int16_t *out) {
  return quant_n<16>(kind, qp, in, out);
}

int h264_quant_2x2_generic(int kind, int qp, const int16_t *in, int16_t *out) {
  return quant_n<4>(kind, qp, in, out);
}

void h264_diff_and_dct_4x4(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                           int prediction_pitch, uint32_t sad, uint32_t sad_threshold, int16_t *coeffs,
                           int16_t *max_abs) {
  // The comparison is strict, so a threshold of 0 never skips the transform. A skipped block gets
  // only coeffs[0] and max_abs written; the other fifteen coefficients keep their old contents, so
  // check max_abs before reading them.
  if (sad < sad_threshold) {
    *max_abs = 0;
    coeffs[0] = 0;
    return;
  }
  // Aligned to an SSE register's width, since the call below may reach the SSE4.1 variant.
  alignas(16) int16_t residual[16];
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      residual[4 * r + c] = static_cast<int16_t>(source[r * source_pitch + c] - prediction[r * prediction_pitch + c]);
  h264_dct_and_scan_4x4(residual, coeffs, max_abs);
}

void h264_diff_sad_8x4_generic(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                               int prediction_pitch, int16_t residual[2][16], uint32_t sad[2]) {
  for (int b = 0; b < 2; b++) {
    sad[b] = 0;
    for (int r = 0; r < 4; r++)
      for (int c = 0; c < 4; c++) {
        // 4 * b moves to the right-hand block, while both blocks share the same row starts.
        int d = source[r * source_pitch + 4 * b + c] - prediction[r * prediction_pitch + 4 * b + c];
        residual[b][4 * r + c] = static_cast<int16_t>(d);
        sad[b] += static_cast<uint32_t>(d < 0 ? -d : d);
      }
  }
}

void h264_diff_sad_8x4_sse2(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                            int prediction_pitch, int16_t residual[2][16], uint32_t sad[2]) {
  const __m128i zero = _mm_setzero_si128();
  __m128i s[4], p[4];
  for (int r = 0; r < 4; r++) {
    // Loads exactly eight bytes, so nothing past the two blocks' pixels is read.
    s[r] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(source + r * source_pitch));
    p[r] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(prediction + r * prediction_pitch));
    // Left block's row in the low four lanes, the right one's in the high.
    __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(s[r], zero), _mm_unpacklo_epi8(p[r], zero));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(residual[0] + 4 * r), d);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(residual[1] + 4 * r), _mm_srli_si128(d, 8));
  }
  // Two rows of the left block in the low half and of the right block in
  // the high half: the SAD instruction sums each half apart.
  __m128i sum = _mm_add_epi64(_mm_sad_epu8(_mm_unpacklo_epi32(s[0], s[1]), _mm_unpacklo_epi32(p[0], p[1])),
                              _mm_sad_epu8(_mm_unpacklo_epi32(s[2], s[3]), _mm_unpacklo_epi32(p[2], p[3])));
  // A block's SAD is at most 16 * 255 = 4080, so the low 32 bits of each half hold all of it.
  sad[0] = static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
  sad[1] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
}

void h264_transform_pair_generic(const uint8_t *source, int source_pitch, const uint8_t *prediction,
                                 int prediction_pitch, uint32_t sad_threshold, int16_t *coeffs0, int16_t *coeffs1,
                                 int16_t max_abs[2]) {
  int16_t residual[2][16];
  uint32_t sad[2];
  h264_diff_sad_8x4_generic(source, source_pitch, prediction, prediction_pitch, residual, sad);
  int16_t *coeffs[2] = {coeffs0, coeffs1};
  for (int b = 0; b < 2; b++) {
    if (sad[b] < sad_threshold) {
      // Unlike h264_diff_and_dct_4x4, a skipped block is cleared in full here.
      memset(coeffs[b], 0, sizeof(int16_t) * 16);
      max_abs[b] = 0;
    } else {
      // Calls the portable routine directly, not through the kernel pointer, so this variant runs
      // the same code on every processor.
      h264_dct_and_scan_4x4_generic(residual[b], coeffs[b], &max_abs[b]);
    }
  }
}

// Works in place: y is complete before block is overwritten, now in zigzag order. If the inputs
// are DC terms of 8-bit residuals, at most 16 * 255 = 4080, the sum reaches 65280 and only the
// halving, to 32640, makes it fit 16 bits.
void h264_hadamard_scan_4x4(int16_t *block) {
  int y[16];
  separable_4x4<hadamard_4>(block, y);
  for (int k = 0; k < 16; k++) block[k] = static_cast<int16_t>(y[h264_zigzag_4x4[static_cast<size_t>(k)]] >> 1);
}

// out[0] is stored before dc is read for the other outputs, so the two arrays must not overlap.
void h264_hadamard_2x2(const int16_t dc[4], int16_t out[4]) {
  out[0] = static_cast<int16_t>(dc[0] + dc[1] + dc[2] + dc[3]);
  out[1] = static_cast<int16_t>(dc[0] - dc[1] + dc[2] - dc[3]);
  out[2] = static_cast<int16_t>(dc[0] + dc[1] - dc[2] - dc[3]);
  out[3] = static_cast<int16_t>(dc[0] - dc[1] - dc[2] + dc[3]);
}

int h264_coeff_cost(const int16_t *coeffs, int first) {
  // Bit k of each mask speaks of coefficient k, from `first` on.
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coeffs));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coeffs + 8));
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), minus_one = _mm_set1_epi16(-1);
  // The shift binds tighter than the mask: first = 1 gives 0xFFFE, which leaves out coefficient 0.
  // All sixteen coefficients are still loaded, so they must be readable.
  const uint32_t in_range = 0xFFFFu << first & 0xFFFFu;
  // Two signed comparisons instead of an absolute value, which would leave -32768 negative in 16
  // bits and miss it.
  auto big = [&](__m128i v) { return _mm_or_si128(_mm_cmpgt_epi16(v, one), _mm_cmplt_epi16(v, minus_one)); };
  // Packing saturates each 16-bit mask to a byte of the same truth value and keeps the order,
  // giving one bit per coefficient.
  if (static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(big(low), big(high)))) & in_range) return 256;
  const uint32_t zeros =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero))));
  // The big mask is 0 because any level beyond 1 in range has already returned 256.
  return h264_coeff_cost_of_masks(~zeros & 0xFFFFu, 0, first);
}

// Walks the set bits from the highest down, adding a table entry for each run of zeros. With first
// = 0 and bits 0, 2 and 5 set, the runs are 2, 1 and 0. A lone bit 15 has a run of 15, so the
// table needs sixteen entries. No bits in range cost 0.
int h264_coeff_cost_of_masks(uint32_t nonzero, uint32_t big, int first) {
  const uint32_t in_range = 0xFFFFu << first & 0xFFFFu;
  if (big & in_range) return 256;
  uint32_t left = nonzero & in_range;
  // Each level costs by the run of zeros below it, down to `first`.
  int cost = 0;
  while (left) {
    const int at = 31 - __builtin_clz(left);
    left &= ~(1u << at);
    // __builtin_clz is undefined for 0, so the lowest level takes first - 1 as its lower
    // neighbour; its run then counts the zeros down to `first` itself.
    const int below = left ? 31 - __builtin_clz(left) : first - 1;
    cost += h264_coeff_cost_table[static_cast<size_t>(at - below - 1)];
  }
  return cost;
}
