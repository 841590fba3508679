#include "codecs/audio/ilbc/ilbc_enhancer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/audio/ilbc/ilbc_lpc.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

float score(float cross, float energy) { return cross > 0.0f && energy > 0.0f ? cross * cross / energy : 0.0f; }

constexpr int kHalf = ILBC_ENH_BLOCK / 2;
constexpr int kAround = 3;               // cycles on each side of the block
constexpr int kSeq = 2 * kAround + 1;
constexpr int kSlop = 2;                 // search either side of the estimate
constexpr int kOverhang = 2;
constexpr int kUps = 4;                  // sub-sample resolution
constexpr int kTaps = 7;                 // taps of each upsampling phase
constexpr int kVec = ILBC_ENH_BLOCK + kTaps - 1;
constexpr float kAlpha = 0.05f;          // allowed change, relative energy
constexpr int kHistory = 120;            // residual before the new blocks used by the pitch search

// Correlation of target with regressor, squared over the regressor's
// energy; zero when they are anti-correlated.
float corr_coef(const float *target, const float *regressor, int n) {
  return score(ilbc_dot(target, regressor, n), ilbc_dot(regressor, regressor, n));
}

int nearest_index(const float *values, float to) {
  int best = 0;
  for (int i = 1; i < ILBC_ENH_BLOCKS; i++)
    if (std::fabs(values[i] - to) < std::fabs(values[best] - to)) best = i;
  return best;
}

// Centre of each block of the buffer.
float block_centre(int i) { return static_cast<float>(i * ILBC_ENH_BLOCK + kHalf); }

// Pitch period (in samples) of each new block, searched at half rate over
// lags 20 to 118.
void estimate_pitch(ilbc_enhancer_t *e, int first_new, int new_blocks) {
  const float *x = e->buf + first_new * ILBC_ENH_BLOCK - kHistory;
  const int n = kHistory + new_blocks * ILBC_ENH_BLOCK;
  float half[(kHistory + 3 * ILBC_ENH_BLOCK) / 2];
  // Low-pass of 7 taps centred on sample 2m; nothing after the end, which
  // only the last outputs reach.
  const int whole = (n - 3) / 2;
  int m = 0;
#if defined(__SSE2__)
  // Four outputs a vector: the even and the odd samples each in one.
  for (; m + 4 <= whole; m += 4) {
    __m128 acc = _mm_setzero_ps();
#pragma GCC unroll 8
    for (int j = 0; j < 7; j++) {
      const float *at = x + 2 * m + 3 - j;
      const __m128 every_other = _mm_shuffle_ps(_mm_loadu_ps(at), _mm_loadu_ps(at + 4), _MM_SHUFFLE(2, 0, 2, 0));
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(ilbc_lp_filt[j]), every_other));
    }
    _mm_storeu_ps(half + m, acc);
  }
#endif
  for (; m < whole; m++) {
    float acc = 0.0f;
#pragma GCC unroll 8
    for (int j = 0; j < 7; j++) acc += ilbc_lp_filt[j] * x[2 * m + 3 - j];
    half[m] = acc;
  }
  for (int m = whole; m < n / 2; m++) {
    float acc = 0.0f;
    for (int j = 0; j < 7; j++) {
      int at = 2 * m + 3 - j;
      if (at < n) acc += ilbc_lp_filt[j] * x[at];
    }
    half[m] = acc;
  }
  for (int b = 0; b < new_blocks; b++) {
    const float *target = half + kHistory / 2 + b * kHalf;
    int lag = 10;
    // The regressor's energy slides with the lag: one sample in, one out.
    float energy = ilbc_dot(target - lag, target - lag, kHalf);
    float best = score(ilbc_dot(target, target - lag, kHalf), energy);
    for (int l = 11; l < 60; l++) {
      const float *reg = target - l;
      energy += reg[0] * reg[0] - reg[kHalf] * reg[kHalf];
      float c = score(ilbc_dot(target, reg, kHalf), energy);
      if (c > best) {
        best = c;
        lag = l;
      }
    }
    e->period[first_new + b] = static_cast<float>(2 * lag);
  }
}

// After a concealed block, its tail is cross-faded with the new block's
// first cycle repeated backwards, so that the two join without a jump.
void join_after_conceal(ilbc_enhancer_t *e, int first_new, const float *in, int len) {
  const int start = first_new * ILBC_ENH_BLOCK;
  const int guess = static_cast<int>(e->period[first_new]);
  int lag = guess - 1;
  float best = corr_coef(in, in + lag, len);
  for (int l = guess; l <= guess + 1; l++) {
    float c = corr_coef(in, in + l, len);
    if (c > best) {
      best = c;
      lag = l;
    }
  }
  e->period[first_new - 1] = static_cast<float>(lag);
  // pred[i] stands for sample start - len + i, one period later.
  float pred[ILBC_ENH_BLOCK];
  float old_energy = 0.0f, pred_energy = 0.0f;
  for (int i = 0; i < len; i++) {
    pred[i] = e->buf[start - len + i + lag];
    pred_energy += pred[i] * pred[i];
    old_energy += e->buf[start - len + i] * e->buf[start - len + i];
  }
  const float pred_rms = std::sqrt(pred_energy / len), old_rms = std::sqrt(old_energy / len);
  if (pred_rms > 2.0f * old_rms && pred_rms > 0.0f) {
    // No louder than twice the concealment, but full strength at the join.
    const float g = 2.0f * old_rms / pred_rms;
    for (int i = 0; i < len - 10; i++) pred[i] *= g;
    for (int i = len - 10; i < len; i++) pred[i] *= static_cast<float>(i - len + 10) * (1.0f - g) / 10.0f + g;
  }
  for (int k = 0; k < len; k++) {
    const float w = static_cast<float>(k + 1) / static_cast<float>(len + 1);
    float &x = e->buf[start - 1 - k];
    x = w * x + (1.0f - w) * pred[len - 1 - k];
  }
}

// Upsamples n correlation values by kUps (phase p of sample m is position
// m + p / kUps), shortening the filter where n is too short for it. With N
// the length is N, and the loops unroll whole so that every bound folds.
template <int N>
void upsample(const float *x, int length, float *out) {
  const int n = N ? N : length;
  int half = kTaps / 2;
  if (kTaps > n) half = n / 2;
#pragma GCC unroll 8
  for (int m = 0; m < n; m++) {
#pragma GCC unroll 4
    for (int p = 0; p < kUps; p++) {
      const float *h = ilbc_polyphase + p * kTaps + kTaps / 2;
      float acc = 0.0f;
#pragma GCC unroll 8
      for (int k = -half; k <= half; k++) {
        int at = m - k;
        if (at >= 0 && at < n) acc += x[at] * h[k];
      }
      out[m * kUps + p] = acc;
    }
  }
}

constexpr int kCorrs = 2 * kSlop + 1;

// The segment of buf near estimate that best matches the block at centre,
// at a quarter-sample resolution; *pos becomes where it was found.
void refine(const float *buf, int centre, float estimate, float *seg, float *pos) {
  int rounded = static_cast<int>(std::lround(estimate));
  int lo = std::max(rounded - kSlop, 0);
  int hi = std::min(rounded + kSlop, ILBC_ENH_BUF - ILBC_ENH_BLOCK - 1);
  int n = hi - lo + 1;
  float corr[kCorrs];
  for (int i = 0; i < n; i++) corr[i] = ilbc_dot(buf + lo + i, buf + centre, ILBC_ENH_BLOCK);
  float ups[kCorrs * kUps];
  if (n == kCorrs)
    upsample<kCorrs>(corr, n, ups);
  else
    upsample<0>(corr, n, ups);
  int t = 0;
  for (int i = 1; i < n * kUps; i++)
    if (ups[i] > ups[t]) t = i;
  *pos = static_cast<float>(lo) + static_cast<float>(t) / kUps;
  // Fractional shift f quarter samples back from whole sample `whole`.
  int whole = (t + kUps - 1) / kUps;
  int f = whole * kUps - t;
  int from = lo + whole - kTaps / 2;
  // Zeros stand for samples outside the buffer.
  float padded[kVec];
  const float *vec = buf + from;
  if (from < 0 || from + kVec > ILBC_ENH_BUF) {
    for (int i = 0; i < kVec; i++) {
      int at = from + i;
      padded[i] = at >= 0 && at < ILBC_ENH_BUF ? buf[at] : 0.0f;
    }
    vec = padded;
  }
  // Four samples at a time, tap by tap, so that they go in one vector; each
  // sample still adds its taps in order.
  const float *h = ilbc_polyphase + f * kTaps;
#if defined(__SSE2__)
  __m128 taps[kTaps];
  for (int j = 0; j < kTaps; j++) taps[j] = _mm_set1_ps(h[j]);
#endif
  for (int i = 0; i < ILBC_ENH_BLOCK; i += 4) {
#if defined(__SSE2__)
    __m128 acc = _mm_setzero_ps();
#pragma GCC unroll 8
    for (int j = 0; j < kTaps; j++) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(vec + i + j), taps[j]));
    _mm_storeu_ps(seg + i, acc);
#else
    float acc[4] = {};
    for (int j = 0; j < kTaps; j++)
      for (int l = 0; l < 4; l++) acc[l] += vec[i + l + j] * h[j];
    std::memcpy(seg + i, acc, sizeof(acc));
#endif
  }
}

// The pitch-synchronous sequence around the block at start: the block
// itself in the middle, the cycles before and after it aligned to it;
// cycles that fall outside the buffer are zero.
void gather(const ilbc_enhancer_t *e, int start, float seq[kSeq][ILBC_ENH_BLOCK]) {
  float centres[ILBC_ENH_BLOCKS], shifted[ILBC_ENH_BLOCKS];
  for (int i = 0; i < ILBC_ENH_BLOCKS; i++) {
    centres[i] = block_centre(i);
    shifted[i] = centres[i] - e->period[i];
  }
  float pos[kSeq];
  int lag_of[kSeq];
  pos[kAround] = static_cast<float>(start);
  lag_of[kAround] = nearest_index(centres, static_cast<float>(start) + 0.5f * (ILBC_ENH_BLOCK - 1));
  std::memcpy(seq[kAround], e->buf + start, sizeof(seq[kAround]));
  for (int q = kAround - 1; q >= 0; q--) {
    const float period = e->period[lag_of[q + 1]];
    float estimate = pos[q + 1] - period;
    lag_of[q] = nearest_index(centres, estimate + kHalf - period);
    pos[q] = estimate;
    if (estimate - kOverhang >= 0)
      refine(e->buf, start, estimate, seq[q], &pos[q]);
    else
      std::memset(seq[q], 0, sizeof(seq[q]));
  }
  for (int q = kAround + 1; q < kSeq; q++) {
    lag_of[q] = nearest_index(shifted, pos[q - 1] + kHalf);
    float estimate = pos[q - 1] + e->period[lag_of[q]];
    pos[q] = estimate;
    if (estimate + ILBC_ENH_BLOCK + kOverhang < ILBC_ENH_BUF)
      refine(e->buf, start, estimate, seq[q], &pos[q]);
    else
      std::memset(seq[q], 0, sizeof(seq[q]));
  }
}

// The block moved towards the weighted mean of its neighbours, as far as
// keeps the change within kAlpha of its energy.
void smooth(float seq[kSeq][ILBC_ENH_BLOCK], float *out) {
  // A raised cosine over the cycles, 0.5 (1 - cos(2 pi (k + 1) / 8)).
  static const float kWeight[kSeq] = {0.14644661f, 0.5f, 0.85355339f, 1.0f, 0.85355339f, 0.5f, 0.14644661f};
  float around[ILBC_ENH_BLOCK] = {};
  for (int k = 0; k < kSeq; k++) {
    if (k == kAround) continue;
    for (int i = 0; i < ILBC_ENH_BLOCK; i++) around[i] += kWeight[k] * seq[k][i];
  }
  const float *x = seq[kAround];
  float xx = ilbc_dot(x, x, ILBC_ENH_BLOCK), aa = ilbc_dot(around, around, ILBC_ENH_BLOCK),
        ax = ilbc_dot(around, x, ILBC_ENH_BLOCK);
  if (std::fabs(aa) < 1.0f) aa = 1.0f;
  // First the neighbours alone, scaled to the block's energy.
  const float c = std::sqrt(xx / aa);
  float err = 0.0f;
  for (int i = 0; i < ILBC_ENH_BLOCK; i++) {
    out[i] = c * around[i];
    err += (x[i] - out[i]) * (x[i] - out[i]);
  }
  if (err <= kAlpha * xx) return;
  // Too far from the block: the mix a x + b y that keeps the energy and
  // changes the block by exactly the allowed amount.
  if (xx < 1.0f) xx = 1.0f;
  const float denom = (aa * xx - ax * ax) / (xx * xx);
  float a = 0.0f, b = 1.0f;
  if (denom > 0.0001f) {
    a = std::sqrt((kAlpha - kAlpha * kAlpha / 4.0f) / denom);
    b = 1.0f - kAlpha / 2.0f - a * ax / xx;
  }
  for (int i = 0; i < ILBC_ENH_BLOCK; i++) out[i] = a * around[i] + b * x[i];
}

}  // namespace

int ilbc_enhancer_delay(const ilbc_mode_t *mode) { return mode->ms == 20 ? 40 : 80; }

void ilbc_enhancer_init(ilbc_enhancer_t *e) {
  std::memset(e, 0, sizeof(*e));
  for (float &p : e->period) p = 40.0f;
}

void ilbc_enhance(ilbc_enhancer_t *e, const ilbc_mode_t *mode, const float *in, bool concealed, float *out) {
  const int block = mode->block;
  std::memmove(e->buf, e->buf + block, (ILBC_ENH_BUF - block) * sizeof(float));
  std::memcpy(e->buf + ILBC_ENH_BUF - block, in, block * sizeof(float));
  const int new_blocks = block / ILBC_ENH_BLOCK;
  const int first_new = ILBC_ENH_BLOCKS - new_blocks;
  std::memmove(e->period, e->period + new_blocks, first_new * sizeof(float));
  estimate_pitch(e, first_new, new_blocks);
  if (e->after_conceal) join_after_conceal(e, first_new, in, mode->ms == 20 ? 40 : 80);
  e->after_conceal = concealed ? 1 : 0;
  const int first = ILBC_ENH_BUF - block - ilbc_enhancer_delay(mode);
  for (int b = 0; b < new_blocks; b++) {
    float seq[kSeq][ILBC_ENH_BLOCK];
    gather(e, first + b * ILBC_ENH_BLOCK, seq);
    smooth(seq, out + b * ILBC_ENH_BLOCK);
  }
}
