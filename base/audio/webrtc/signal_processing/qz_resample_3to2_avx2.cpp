// AVX2 form of the fused 48 <-> 32 kHz chains. Every lane is 64 bits wide
// with its 32-bit value in the low half: a signed 32 x 32 -> 64-bit
// multiply then gives the low 32 bits the library's 32-bit products have
// (they wrap on full-scale input that alternates sign), and the 16-bit
// coefficient stages get their full product to shift. The high halves carry
// nothing of use.
#include <immintrin.h>

#include <cstring>

#include "base/audio/webrtc/signal_processing/qz_resample_3to2.h"

namespace {

// Two lanes.
struct V2 {
  using T = __m128i;
  static T add(T a, T b) { return _mm_add_epi32(a, b); }
  static T sub(T a, T b) { return _mm_sub_epi32(a, b); }
  static T mul(T a, T b) { return _mm_mul_epi32(a, b); }
  static T c(int32_t v) { return _mm_set1_epi32(v); }
  template <int n>
  static T sra(T a) { return _mm_srai_epi32(a, n); }
  template <int n>
  static T srl(T a) { return _mm_srli_epi32(a, n); }
  template <int n>
  static T srl64(T a) { return _mm_srli_epi64(a, n); }
  // Word k of each lane's 4-word block of `s`.
  static T load(const int32_t *s, int k) { return _mm_set_epi32(0, s[4 + k], 0, s[k]); }
  static void store(int32_t *s, int k, T v) {
    s[k] = _mm_cvtsi128_si32(v);
    s[4 + k] = _mm_extract_epi32(v, 2);
  }
};

// Four lanes.
struct V4 {
  using T = __m256i;
  static T add(T a, T b) { return _mm256_add_epi32(a, b); }
  static T sub(T a, T b) { return _mm256_sub_epi32(a, b); }
  static T mul(T a, T b) { return _mm256_mul_epi32(a, b); }
  static T c(int32_t v) { return _mm256_set1_epi32(v); }
  template <int n>
  static T sra(T a) { return _mm256_srai_epi32(a, n); }
  template <int n>
  static T srl(T a) { return _mm256_srli_epi32(a, n); }
  static T load(const int32_t *s, int k) { return _mm256_set_epi32(0, s[12 + k], 0, s[8 + k], 0, s[4 + k], 0, s[k]); }
  static void store(int32_t *s, int k, T v) {
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    s[k] = _mm_cvtsi128_si32(lo);
    s[4 + k] = _mm_extract_epi32(lo, 2);
    s[8 + k] = _mm_cvtsi128_si32(hi);
    s[12 + k] = _mm_extract_epi32(hi, 2);
  }
};

// Three all-pass sections with Q14 coefficients: the first difference is
// rounded, the later ones truncated toward zero. Lane j keeps its four
// words at state[4j..4j+3].
template <class V>
struct AllpassQ14 {
  using T = typename V::T;
  T s0, s1, s2, s3, a0, a1, a2, half;

  AllpassQ14(const int32_t *state, T c0, T c1, T c2)
      : s0(V::load(state, 0)), s1(V::load(state, 1)), s2(V::load(state, 2)), s3(V::load(state, 3)), a0(c0),
        a1(c1), a2(c2), half(V::c(1 << 13)) {}
  void save(int32_t *state) const {
    V::store(state, 0, s0);
    V::store(state, 1, s1);
    V::store(state, 2, s2);
    V::store(state, 3, s3);
  }
  static T truncated(T d) { return V::add(V::template sra<14>(d), V::template srl<31>(d)); }
  T step(T x) {
    const T t1 = V::add(s0, V::mul(V::template sra<14>(V::add(V::sub(x, s1), half)), a0));
    s0 = x;
    const T t0 = V::add(s1, V::mul(truncated(V::sub(t1, s2)), a1));
    s1 = t1;
    s3 = V::add(s2, V::mul(truncated(V::sub(t0, s3)), a2));
    s2 = t0;
    return s3;
  }
};

// Three all-pass sections with 16-bit unsigned coefficients applied as
// (difference × coefficient) / 2^16, rounded down.
struct AllpassQ16 {
  using T = __m128i;
  T s0, s1, s2, s3, a0, a1, a2;

  AllpassQ16(const int32_t *state, T c0, T c1, T c2)
      : s0(V2::load(state, 0)), s1(V2::load(state, 1)), s2(V2::load(state, 2)), s3(V2::load(state, 3)),
        a0(c0), a1(c1), a2(c2) {}
  void save(int32_t *state) const {
    V2::store(state, 0, s0);
    V2::store(state, 1, s1);
    V2::store(state, 2, s2);
    V2::store(state, 3, s3);
  }
  static T scaled(T d, T a) { return V2::srl64<16>(V2::mul(d, a)); }
  T step(T x) {
    const T t1 = V2::add(s0, scaled(V2::sub(x, s1), a0));
    s0 = x;
    const T t2 = V2::add(s1, scaled(V2::sub(t1, s2), a1));
    s1 = t1;
    s3 = V2::add(s2, scaled(V2::sub(t2, s3), a2));
    s2 = t2;
    return s3;
  }
};

// The library's coefficients. The 16-bit ones, for up-sampling in the order
// even output branch, odd output branch; for down-sampling even input
// branch first. The Q14 ones, lower branch then upper.
constexpr int32_t kHalfBandUp[2][3] = {{3284, 24441, 49528}, {12199, 37471, 60255}};
constexpr int32_t kHalfBandDown[2][3] = {{12199, 37471, 60255}, {3284, 24441, 49528}};
constexpr int32_t kQ14LowerUpper[2][3] = {{3050, 9368, 15063}, {821, 6110, 12382}};
constexpr int32_t kQ14UpperLower[2][3] = {{821, 6110, 12382}, {3050, 9368, 15063}};

// Coefficient k of two branches, one a lane (built where used: a constant
// of namespace scope would run AVX code before the processor is checked).
inline __m128i coef(const int32_t (&c)[2][3], int k) { return _mm_set_epi32(0, c[1][k], 0, c[0][k]); }

inline __m256i twice(__m128i v) { return _mm256_inserti128_si256(_mm256_castsi128_si256(v), v, 1); }

// f(0) .. f(n - 1), n a multiple of 4, four a step: a section's new value
// takes the register its old input held, so the states move round the
// registers with a period of four steps and need no copies.
template <class F>
inline void each_of(size_t n, F f) {
  for (size_t i = 0; i < n; i += 4) {
    f(i);
    f(i + 1);
    f(i + 2);
    f(i + 3);
  }
}

// first(i) for i in 0 .. n - 1 with second(i) kLag samples behind it, in
// the same turns; second reads what first wrote.
constexpr size_t kLag = 8;
template <class F, class G>
inline void lagged(size_t n, F first, G second) {
  each_of(kLag, first);
  each_of(n - kLag, [&](size_t i) {
    first(i + kLag);
    second(i);
  });
  each_of(kLag, [&](size_t i) { second(n - kLag + i); });
}

// Clamps the lanes to the 16-bit range.
inline __m128i saturate16(__m128i v) {
  return _mm_min_epi32(_mm_max_epi32(v, _mm_set1_epi32(-32768)), _mm_set1_epi32(32767));
}

// Lane 0 plus lane 1, as the low word.
inline __m128i pair_sum(__m128i v) { return _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E)); }

// The 32-bit to 16-bit half-band down-sampler on `len` words.
void down_by_2_int_to_short(const int32_t *in, size_t len, int16_t *out, int32_t *state) {
  AllpassQ14<V2> f(state, coef(kQ14LowerUpper, 0), coef(kQ14LowerUpper, 1), coef(kQ14LowerUpper, 2));
  each_of(len / 2, [&](size_t i) {
    const __m128i x = _mm_cvtepi32_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + 2 * i)));
    const __m128i v = _mm_srai_epi32(pair_sum(_mm_srai_epi32(f.step(x), 1)), 15);
    out[i] = static_cast<int16_t>(_mm_cvtsi128_si32(_mm_packs_epi32(v, v)));
  });
  f.save(state);
}

// The 16-bit to 32-bit half-band up-sampler on one block.
void up_by_2_short_to_int(const int16_t *in, int32_t *out, int32_t *state) {
  constexpr size_t len = QZ_RESAMPLE_32TO48_BLOCK;
  // Lane 0 makes the even outputs from words 4..7 of the state.
  int32_t swapped[8];
  memcpy(swapped, state + 4, 4 * sizeof(int32_t));
  memcpy(swapped + 4, state, 4 * sizeof(int32_t));
  AllpassQ14<V2> f(swapped, coef(kQ14UpperLower, 0), coef(kQ14UpperLower, 1), coef(kQ14UpperLower, 2));
  int32_t scaled_in[QZ_RESAMPLE_32TO48_BLOCK];
  for (size_t i = 0; i < len; i++) scaled_in[i] = static_cast<int32_t>(in[i]) * (1 << 15) + (1 << 14);
  each_of(len, [&](size_t i) {
    const __m128i x = _mm_set1_epi32(scaled_in[i]);
    const __m128i y = _mm_srai_epi32(f.step(x), 15);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 2 * i), _mm_shuffle_epi32(y, 0x08));
  });
  f.save(swapped);
  memcpy(state + 4, swapped, 4 * sizeof(int32_t));
  memcpy(state, swapped + 4, 4 * sizeof(int32_t));
}

// The polyphase filters between the half-band stages: each output is
// 2^14 plus eight taps of 16-bit coefficients on 32-bit words, the products
// and sums wrapping at 32 bits as the library's do.
constexpr int32_t k48To32[2][8] = {{778, -2050, 1087, 23285, 12903, -3783, 441, 222},
                                   {222, 441, -3783, 12903, 23285, 1087, -2050, 778}};
constexpr int32_t k32To24[3][8] = {{767, -2362, 2434, 24406, 10620, -3838, 721, 90},
                                   {386, -381, -2646, 19062, 19062, -2646, -381, 386},
                                   {90, 721, -3838, 10620, 24406, 2434, -2362, 767}};

inline __m256i taps(const int32_t (&c)[8]) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c)); }
inline __m256i product(const int32_t *in, __m256i c) {
  return _mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in)), c);
}

// Four outputs, the n-th from the eight words at in + at[n] with taps c[n].
inline void fir4(const int32_t *in, const int (&at)[4], const __m256i (&c)[4], int32_t *out) {
  const __m256i a = _mm256_hadd_epi32(product(in + at[0], c[0]), product(in + at[1], c[1]));
  const __m256i b = _mm256_hadd_epi32(product(in + at[2], c[2]), product(in + at[3], c[3]));
  const __m256i h = _mm256_hadd_epi32(a, b);
  const __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_add_epi32(sum, _mm_set1_epi32(1 << 14)));
}

// `blocks` blocks of 3 words in, 2 out.
void resample_48_to_32(const int32_t *in, int32_t *out, size_t blocks) {
  const __m256i c0 = taps(k48To32[0]), c1 = taps(k48To32[1]);
  const __m256i c[4] = {c0, c1, c0, c1};
  constexpr int at[4] = {0, 1, 3, 4};
  for (size_t m = 0; m < blocks; m += 2) fir4(in + 3 * m, at, c, out + 2 * m);
}

// `blocks` blocks of 4 words in, 3 out; a multiple of 4 blocks.
void resample_32_to_24(const int32_t *in, int32_t *out, size_t blocks) {
  const __m256i c0 = taps(k32To24[0]), c1 = taps(k32To24[1]), c2 = taps(k32To24[2]);
  const __m256i ca[4] = {c0, c1, c2, c0}, cb[4] = {c1, c2, c0, c1}, cc[4] = {c2, c0, c1, c2};
  constexpr int at_a[4] = {0, 1, 2, 4}, at_b[4] = {5, 6, 8, 9}, at_c[4] = {10, 12, 13, 14};
  for (size_t m = 0; m < blocks; m += 4) {
    fir4(in + 4 * m, at_a, ca, out + 3 * m);
    fir4(in + 4 * m, at_b, cb, out + 3 * m + 4);
    fir4(in + 4 * m, at_c, cc, out + 3 * m + 8);
  }
}

// 240 samples at 48 kHz: up by two, then the low-pass of the 96 kHz chain.
// The low-pass runs kLag samples behind the up-sampler, through the 96 kHz
// pairs in memory, so that a step's two halves do not wait on each other:
// with both on the same sample, its chain through six sections and the
// glue between them was too deep for the processor to keep enough samples
// in flight, and in two loops one after the other each waits on its own
// recurrences.
void up_and_lowpass(const int16_t *in, int32_t *lp, int32_t *up_state, int32_t *lp_state) {
  // The up-sampler's output pairs, behind the odd sample before the block.
  __m128i doubled[QZ_RESAMPLE_48TO32_BLOCK + 1];
  doubled[0] = _mm_set_epi32(0, lp_state[12], 0, 0);
  AllpassQ16 up(up_state, coef(kHalfBandUp, 0), coef(kHalfBandUp, 1), coef(kHalfBandUp, 2));
  int32_t scaled_in[QZ_RESAMPLE_48TO32_BLOCK];
  for (size_t i = 0; i < QZ_RESAMPLE_48TO32_BLOCK; i++) scaled_in[i] = static_cast<int32_t>(in[i]) * (1 << 10);
  const auto up_step = [&](size_t i) {
    const __m128i y = up.step(_mm_set1_epi32(scaled_in[i]));
    const __m128i s = saturate16(_mm_srai_epi32(_mm_add_epi32(y, _mm_set1_epi32(512)), 10));
    doubled[i + 1] = _mm_add_epi32(_mm_slli_epi32(s, 15), _mm_set1_epi32(1 << 14));
  };
  AllpassQ14<V4> lp4(lp_state, twice(coef(kQ14LowerUpper, 0)), twice(coef(kQ14LowerUpper, 1)),
                     twice(coef(kQ14LowerUpper, 2)));
  const __m256i words_0_and_4 = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
  const auto lp_step = [&](size_t i) {
    // [even, odd] and the odd before -> [odd before, even, even, odd]
    const __m256i eo = _mm256_permute4x64_epi64(_mm256_castsi128_si256(doubled[i + 1]), 0x40);
    const __m256i before = _mm256_castsi128_si256(_mm_unpackhi_epi64(doubled[i], doubled[i]));
    const __m256i x = _mm256_blend_epi32(eo, before, 0x03);
    const __m256i h = _mm256_srai_epi32(lp4.step(x), 1);
    const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(h, _mm256_shuffle_epi32(h, 0x4E)), 15);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(lp + 2 * i),
                     _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, words_0_and_4)));
  };
  lagged(QZ_RESAMPLE_48TO32_BLOCK, up_step, lp_step);
  up.save(up_state);
  lp4.save(lp_state);
}

}  // namespace

void qz_resample_48to32_avx2(const int16_t *in, size_t blocks, int16_t *out, int32_t *up,
                             WebRtcSpl_State48khzTo16khz *state, int32_t *scratch) {
  constexpr size_t kLp = 2 * QZ_RESAMPLE_48TO32_BLOCK;
  int32_t mid[kLp * 2 / 3];
  for (size_t b = 0; b < blocks; b++) {
    up_and_lowpass(in + b * QZ_RESAMPLE_48TO32_BLOCK, scratch + 16, up, state->S_48_48);
    memcpy(scratch + 8, state->S_48_32, 8 * sizeof(int32_t));
    memcpy(state->S_48_32, scratch + 8 + kLp, 8 * sizeof(int32_t));
    resample_48_to_32(scratch + 8, mid, kLp / 3);
    down_by_2_int_to_short(mid, kLp * 2 / 3, out + b * (kLp / 3), state->S_32_16);
  }
}

void qz_resample_32to48_avx2(const int16_t *in, size_t blocks, int16_t *out, WebRtcSpl_State16khzTo48khz *state,
                             int32_t *down_state, int32_t *scratch) {
  constexpr size_t kUp = 2 * QZ_RESAMPLE_32TO48_BLOCK;
  constexpr size_t kMid = QZ_RESAMPLE_32TO48_BLOCK * 3 / 2;
  int32_t mid[kMid];
  for (size_t b = 0; b < blocks; b++) {
    up_by_2_short_to_int(in + b * QZ_RESAMPLE_32TO48_BLOCK, scratch + 16, state->S_16_32);
    memcpy(scratch + 8, state->S_32_24, 8 * sizeof(int32_t));
    memcpy(state->S_32_24, scratch + 8 + kUp, 8 * sizeof(int32_t));
    resample_32_to_24(scratch + 8, mid, kUp / 4);
    // Up by two (16-bit out) and straight down by two again.
    int32_t swapped[8];
    memcpy(swapped, state->S_24_48 + 4, 4 * sizeof(int32_t));
    memcpy(swapped + 4, state->S_24_48, 4 * sizeof(int32_t));
    AllpassQ14<V2> upf(swapped, coef(kQ14UpperLower, 0), coef(kQ14UpperLower, 1), coef(kQ14UpperLower, 2));
    AllpassQ16 downf(down_state, coef(kHalfBandDown, 0), coef(kHalfBandDown, 1), coef(kHalfBandDown, 2));
    // The down-sampler runs kLag samples behind, as in up_and_lowpass.
    int16_t *o = out + b * kMid;
    __m128i doubled[kMid];
    const auto up_step = [&](size_t i) {
      doubled[i] = _mm_slli_epi32(saturate16(_mm_srai_epi32(upf.step(_mm_set1_epi32(mid[i])), 15)), 10);
    };
    const auto down_step = [&](size_t i) {
      const __m128i d = downf.step(doubled[i]);
      const __m128i v = _mm_srai_epi32(_mm_add_epi32(pair_sum(d), _mm_set1_epi32(1024)), 11);
      o[i] = static_cast<int16_t>(_mm_cvtsi128_si32(_mm_packs_epi32(v, v)));
    };
    lagged(kMid, up_step, down_step);
    upf.save(swapped);
    memcpy(state->S_24_48 + 4, swapped, 4 * sizeof(int32_t));
    memcpy(state->S_24_48, swapped + 4, 4 * sizeof(int32_t));
    downf.save(down_state);
  }
}
