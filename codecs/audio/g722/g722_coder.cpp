// G.722 in the fixed-point arithmetic of the recommendation: the blocks
// below carry its names (QUANTL, INVQAL, LOGSCL, SCALEL, the predictor
// updates UPPOL1/2 and UPZERO, FILTEP, FILTEZ), with 16-bit saturation
// wherever the recommendation saturates.

#include "codecs/audio/g722/g722_coder.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int32_t QMF[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};
constexpr int32_t QMF_REVERSED[12] = {-11, 53, -156, 362, -805, 3876, 951, -210, 32, 12, -11, 3};

// The codes of each interval of the 6-bit lower-band quantiser, for
// negative and non-negative differences.
constexpr int32_t ILN[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                             18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
constexpr int32_t ILP[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                             46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
constexpr int32_t WL[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr int32_t RL42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr int32_t ILB[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                             2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                             3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
constexpr int32_t QM2[4] = {-7408, -1616, 7408, 1616};
constexpr int32_t QM4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                             20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr int32_t QM5[32] = {-280,  -280,  -23352, -17560, -14120, -11664, -9752, -8184, -6864, -5712, -4696,
                             -3784, -2960, -2208,  -1520,  -880,   23352,  17560, 14120, 11664, 9752,  8184,
                             6864,  5712,  4696,   3784,   2960,   2208,   1520,  880,   280,   -280};
constexpr int32_t QM6[64] = {-136,   -136,   -136,   -136,   -24808, -21904, -19008, -16704, -14984, -13512, -12280,
                             -11192, -10232, -9360,  -8576,  -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
                             -4008,  -3576,  -3168,  -2776,  -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
                             21904,  19008,  16704,  14984,  13512,  12280,  11192,  10232,  9360,   8576,   7856,
                             7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,   3168,   2776,   2400,
                             2032,   1688,   1360,   1040,   728,    432,    136,    -432,   -136};
constexpr int32_t IHN[3] = {0, 1, 0};
constexpr int32_t IHP[3] = {0, 3, 2};
constexpr int32_t WH[3] = {0, -214, 798};
constexpr int32_t RH2[4] = {2, 1, 2, 1};

inline int32_t sat16(int32_t v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : v); }

// Signs compared on bit 15, as the recommendation does: 0 counts as positive.
inline bool signs_differ(int32_t x, int32_t y) { return ((x ^ y) & 0x8000) != 0; }

// The state of one band's predictor while a call runs, held in locals so
// that the recursions stay in registers rather than going through memory
// on every sample.
struct predictor {
  int32_t s, sz, nb, det;
  int32_t r1, r2, p1, p2, a1, a2;
#if defined(__SSE2__)
  __m128i b, d;  // taps 1 to 6 in lanes 1 to 6
#else
  int32_t b[8], d[8];
#endif
};

inline predictor predictor_load(const g722_band_t *band) {
  predictor q;
  q.s = band->s;
  q.sz = band->sz;
  q.nb = band->nb;
  q.det = band->det;
  q.r1 = band->r[1];
  q.r2 = band->r[2];
  q.p1 = band->p[1];
  q.p2 = band->p[2];
  q.a1 = band->a[1];
  q.a2 = band->a[2];
#if defined(__SSE2__)
  q.b = _mm_load_si128(reinterpret_cast<const __m128i *>(band->b));
  q.d = _mm_load_si128(reinterpret_cast<const __m128i *>(band->d));
#else
  for (int i = 0; i < 8; i++) {
    q.b[i] = band->b[i];
    q.d[i] = band->d[i];
  }
#endif
  return q;
}

inline void predictor_store(const predictor &q, g722_band_t *band) {
  band->s = q.s;
  band->sz = q.sz;
  band->nb = q.nb;
  band->det = q.det;
  band->r[1] = q.r1;
  band->r[2] = q.r2;
  band->p[1] = q.p1;
  band->p[2] = q.p2;
  band->a[1] = q.a1;
  band->a[2] = q.a2;
#if defined(__SSE2__)
  _mm_store_si128(reinterpret_cast<__m128i *>(band->b), q.b);
  _mm_store_si128(reinterpret_cast<__m128i *>(band->d), q.d);
#else
  for (int i = 0; i < 8; i++) {
    band->b[i] = static_cast<int16_t>(q.b[i]);
    band->d[i] = static_cast<int16_t>(q.d[i]);
  }
#endif
}

// UPZERO, DELAYA and FILTEZ: each coefficient moves with the sign of its
// own difference, then meets the difference one step younger; returns the
// zero section's output.
#if defined(__SSE2__)
inline int32_t zero_section(predictor &q, int32_t dx) {
  // Every value here fits 16 bits: the differences are at most about
  // 20000 and the coefficients are saturated, so eight go in a vector and
  // 16-bit lanes give the 32-bit arithmetic's results.
  const __m128i zero = _mm_setzero_si128();
  const __m128i taps = _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, 0);
  const __m128i x = _mm_set1_epi16(static_cast<int16_t>(dx));
  const __m128i differ = _mm_srai_epi16(_mm_xor_si128(q.d, x), 15);
  const __m128i step = _mm_andnot_si128(_mm_cmpeq_epi16(x, zero), _mm_set1_epi16(128));
  const __m128i signed_step = _mm_sub_epi16(_mm_xor_si128(step, differ), differ);
  // (b * 32640) >> 15 is b + floor(-b / 256), which the high half of
  // b * -256 gives exactly.
  const __m128i leaked = _mm_add_epi16(q.b, _mm_mulhi_epi16(q.b, _mm_set1_epi16(-256)));
  const __m128i b = _mm_and_si128(_mm_adds_epi16(leaked, signed_step), taps);
  const __m128i d = _mm_or_si128(_mm_slli_si128(q.d, 2), _mm_and_si128(x, _mm_setr_epi16(0, -1, 0, 0, 0, 0, 0, 0)));
  q.b = b;
  q.d = d;
  const __m128i twice = _mm_adds_epi16(d, d);
  const __m128i low = _mm_mullo_epi16(b, twice), high = _mm_mulhi_epi16(b, twice);
  __m128i sum = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(low, high), 15),
                              _mm_srai_epi32(_mm_unpackhi_epi16(low, high), 15));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return sat16(_mm_cvtsi128_si32(sum));
}
#else
inline int32_t zero_section(predictor &q, int32_t dx) {
  const int32_t step = dx == 0 ? 0 : 128;
  int32_t sz = 0;
  for (int i = 6; i > 0; i--) {
    const int32_t younger = i > 1 ? q.d[i - 1] : dx;
    const int32_t coefficient = sat16((signs_differ(q.d[i], dx) ? -step : step) + ((q.b[i] * 32640) >> 15));
    q.b[i] = coefficient;
    q.d[i] = younger;
    sz += (coefficient * sat16(younger + younger)) >> 15;
  }
  return sat16(sz);
}
#endif

// The adaptive predictor of one band (block 4), fed the quantised difference.
inline void block4(predictor &q, int32_t dx) {
  const int32_t r0 = sat16(q.s + dx);   // RECONS
  const int32_t p0 = sat16(q.sz + dx);  // PARREC

  // UPPOL2
  int32_t wd1 = sat16(q.a1 * 4);
  int32_t wd2 = signs_differ(p0, q.p1) ? wd1 : -wd1;
  if (wd2 > 32767) wd2 = 32767;
  int32_t ap2 = (signs_differ(p0, q.p2) ? -128 : 128) + (wd2 >> 7) + ((q.a2 * 32512) >> 15);
  if (ap2 > 12288) ap2 = 12288;
  if (ap2 < -12288) ap2 = -12288;

  // UPPOL1
  int32_t ap1 = sat16((signs_differ(p0, q.p1) ? -192 : 192) + ((q.a1 * 32640) >> 15));
  const int32_t limit = sat16(15360 - ap2);
  if (ap1 > limit) ap1 = limit;
  if (ap1 < -limit) ap1 = -limit;

  // DELAYA of the poles, then FILTEP.
  q.r2 = q.r1;
  q.r1 = r0;
  q.p2 = q.p1;
  q.p1 = p0;
  q.a2 = ap2;
  q.a1 = ap1;
  const int32_t sp1 = (ap1 * sat16(q.r1 + q.r1)) >> 15;
  const int32_t sp2 = (ap2 * sat16(q.r2 + q.r2)) >> 15;
  const int32_t sp = sat16(sp1 + sp2);

  q.sz = zero_section(q, dx);
  q.s = sat16(sp + q.sz);  // PREDIC
}

// LOGSCL and SCALEL (lower band) or LOGSCH and SCALEH (upper band).
inline void adapt_scale(predictor *b, int32_t weight, int32_t nb_max, int32_t shift_base) {
  int32_t nb = ((b->nb * 127) >> 7) + weight;
  if (nb < 0) nb = 0;
  if (nb > nb_max) nb = nb_max;
  b->nb = nb;
  const int32_t shift = shift_base - (nb >> 11);
  const int32_t wd3 = shift < 0 ? (ILB[(nb >> 6) & 31] << -shift) : (ILB[(nb >> 6) & 31] >> shift);
  b->det = wd3 << 2;
}

// Decision levels of the 6-bit lower-band quantiser; 30 and 31 lie above
// any difference, for the search.
constexpr int32_t Q6[32] = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,
                                   473,  530,  587,  650,  714,  786,  858,  940,  1023, 1121, 1219,
                                   1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 32767, 32767};

// QUANTL: the first level above |el| among 1..29, else 30. The levels grow
// with the index, so a binary search without branches finds the same one.
inline int32_t quantise_low(int32_t el, int32_t det) {
  const int32_t wd = el >= 0 ? el : -(el + 1);
  int32_t reached = 0;
  for (int32_t step = 16; step > 0; step >>= 1) {
    const int32_t next = reached + step;
    reached = wd >= ((Q6[next] * det) >> 12) ? next : reached;
  }
  // A signal at the top of the range passes the two sentinel levels too.
  const int32_t level = reached + 1 < 30 ? reached + 1 : 30;
  return el < 0 ? ILN[level] : ILP[level];
}

bool coder_init(g722_coder_t *c, int64_t bitrate) {
  int32_t bits;
  switch (bitrate) {
    case 64000:
      bits = 8;
      break;
    case 56000:
      bits = 7;
      break;
    case 48000:
      bits = 6;
      break;
    default:
      return false;
  }
  memset(c, 0, sizeof(*c));
  c->bits_per_code = bits;
  c->band[0].det = 32;
  c->band[1].det = 8;
  return true;
}

// Pushes one pair into the QMF history; the window then starts at the
// oldest entry.
inline void qmf_push(int16_t *history, int32_t position, int32_t value) {
  history[position] = history[position + 12] = static_cast<int16_t>(value);
}

inline int32_t qmf_dot(const int16_t *window, const int32_t *coefficients) {
  int32_t sum = 0;
  for (int i = 0; i < 12; i++) sum += window[i] * coefficients[i];
  return sum;
}

}  // namespace

bool g722_encoder_init(g722_encoder_t *encoder, int64_t bitrate) { return coder_init(encoder, bitrate); }

bool g722_decoder_init(g722_decoder_t *decoder, int64_t bitrate) { return coder_init(decoder, bitrate); }

size_t g722_encoder_code(g722_encoder_t *e, const int16_t *samples, size_t count, uint8_t *codes) {
  const int32_t bits = e->bits_per_code;
  uint32_t buffer = e->bit_buffer;
  int32_t buffered = e->bit_count;
  size_t written = 0;
  predictor low_band = predictor_load(&e->band[0]), high_band = predictor_load(&e->band[1]);
  predictor *low = &low_band, *high = &high_band;
  for (size_t j = 0; j + 1 < count; j += 2) {
    // Transmit QMF; every other output is discarded.
    qmf_push(e->even, e->position, samples[j]);
    qmf_push(e->odd, e->position, samples[j + 1]);
    e->position = e->position == 11 ? 0 : e->position + 1;
    const int32_t sum_odd = qmf_dot(e->even + e->position, QMF);
    const int32_t sum_even = qmf_dot(e->odd + e->position, QMF_REVERSED);
    const int32_t xlow = (sum_even + sum_odd) >> 14;
    const int32_t xhigh = (sum_even - sum_odd) >> 14;

    // Lower band: SUBTRA, QUANTL, INVQAL, scale, predictor.
    const int32_t el = sat16(xlow - low->s);
    const int32_t ilow = quantise_low(el, low->det);
    const int32_t ril = ilow >> 2;
    const int32_t dlow = (low->det * QM4[ril]) >> 15;
    adapt_scale(low, WL[RL42[ril]], 18432, 8);
    block4(*low, dlow);

    // Upper band: SUBTRA, QUANTH, INVQAH, scale, predictor.
    const int32_t eh = sat16(xhigh - high->s);
    const int32_t wd = eh >= 0 ? eh : -(eh + 1);
    const int32_t mih = wd >= ((564 * high->det) >> 12) ? 2 : 1;
    const int32_t ihigh = eh < 0 ? IHN[mih] : IHP[mih];
    const int32_t dhigh = (high->det * QM2[ihigh]) >> 15;
    adapt_scale(high, WH[RH2[ihigh]], 22528, 10);
    block4(*high, dhigh);

    const uint32_t code = static_cast<uint32_t>((ihigh << 6) | ilow) >> (8 - bits);
    if (bits == 8) {
      codes[written++] = static_cast<uint8_t>(code);
    } else {
      buffer |= code << buffered;
      buffered += bits;
      if (buffered >= 8) {
        codes[written++] = static_cast<uint8_t>(buffer & 0xFF);
        buffered -= 8;
        buffer >>= 8;
      }
    }
  }
  predictor_store(low_band, &e->band[0]);
  predictor_store(high_band, &e->band[1]);
  e->bit_buffer = buffer;
  e->bit_count = buffered;
  return written;
}

size_t g722_decoder_code(g722_decoder_t *d, const uint8_t *codes, size_t length, int16_t *samples) {
  const int32_t bits = d->bits_per_code;
  const uint32_t mask = (1u << bits) - 1;
  uint32_t buffer = d->bit_buffer;
  int32_t buffered = d->bit_count;
  size_t produced = 0;
  predictor low_band = predictor_load(&d->band[0]), high_band = predictor_load(&d->band[1]);
  predictor *low = &low_band, *high = &high_band;
  for (size_t j = 0; j < length;) {
    uint32_t code;
    if (bits == 8) {
      code = codes[j++];
    } else {
      if (buffered < bits) {
        buffer |= static_cast<uint32_t>(codes[j++]) << buffered;
        buffered += 8;
      }
      code = buffer & mask;
      buffer >>= bits;
      buffered -= bits;
    }

    // Lower band: the full code for the output, its 4-bit part for the
    // predictor and scale, as in the encoder.
    int32_t ril, wd2, ihigh;
    switch (bits) {
      case 8:
        wd2 = QM6[code & 0x3F];
        ril = static_cast<int32_t>(code & 0x3F) >> 2;
        ihigh = static_cast<int32_t>(code >> 6) & 3;
        break;
      case 7:
        wd2 = QM5[code & 0x1F];
        ril = static_cast<int32_t>(code & 0x1F) >> 1;
        ihigh = static_cast<int32_t>(code >> 5) & 3;
        break;
      default:
        wd2 = QM4[code & 0x0F];
        ril = static_cast<int32_t>(code & 0x0F);
        ihigh = static_cast<int32_t>(code >> 4) & 3;
        break;
    }
    int32_t rlow = low->s + ((low->det * wd2) >> 15);
    if (rlow > 16383) rlow = 16383;
    if (rlow < -16384) rlow = -16384;
    const int32_t dlowt = (low->det * QM4[ril]) >> 15;
    adapt_scale(low, WL[RL42[ril]], 18432, 8);
    block4(*low, dlowt);

    const int32_t dhigh = (high->det * QM2[ihigh]) >> 15;
    int32_t rhigh = dhigh + high->s;
    if (rhigh > 16383) rhigh = 16383;
    if (rhigh < -16384) rhigh = -16384;
    adapt_scale(high, WH[RH2[ihigh]], 22528, 10);
    block4(*high, dhigh);

    // Receive QMF.
    qmf_push(d->even, d->position, rlow + rhigh);
    qmf_push(d->odd, d->position, rlow - rhigh);
    d->position = d->position == 11 ? 0 : d->position + 1;
    const int32_t out1 = qmf_dot(d->odd + d->position, QMF_REVERSED);
    const int32_t out2 = qmf_dot(d->even + d->position, QMF);
    samples[produced++] = static_cast<int16_t>(sat16(out1 >> 11));
    samples[produced++] = static_cast<int16_t>(sat16(out2 >> 11));
  }
  predictor_store(low_band, &d->band[0]);
  predictor_store(high_band, &d->band[1]);
  d->bit_buffer = buffer;
  d->bit_count = buffered;
  return produced;
}
