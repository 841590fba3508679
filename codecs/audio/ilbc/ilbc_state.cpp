#include "codecs/audio/ilbc/ilbc_state.h"

#include <cmath>
#include <cstring>

#include "codecs/audio/ilbc/ilbc_lpc.h"
#include "codecs/audio/ilbc/ilbc_tables.h"

namespace {

constexpr int kMaxLen = 58;

// Filters in[0..len) followed by len zeros through the all-pass filter
// whose numerator is a reversed, and folds the tail back onto the head.
void allpass_fold(const float *in, const float *a, int len, float *folded) {
  float num[ILBC_ORDER + 1];
  for (int k = 0; k <= ILBC_ORDER; k++) num[k] = a[ILBC_ORDER - k];
  // Room for the last vector of four to run past the end.
  float x[2 * kMaxLen + 4] = {};
  std::memcpy(x, in, len * sizeof(float));
  // The numerator's sums first, which wait on no output: from the full
  // length on, four at a time in one vector, each in its own order.
  float fir[2 * kMaxLen + 4];
  for (int n = 0; n < ILBC_ORDER && n < 2 * len; n++) {
    float acc = 0.0f;
    for (int k = 0; k <= n; k++) acc += num[k] * x[n - k];
    fir[n] = acc;
  }
  for (int n = ILBC_ORDER; n < 2 * len; n += 4) {
    float acc[4] = {};
#pragma GCC unroll 11
    for (int k = 0; k <= ILBC_ORDER; k++)
      for (int l = 0; l < 4; l++) acc[l] += num[k] * x[n + l - k];
    std::memcpy(fir + n, acc, sizeof(acc));
  }
  float y[ILBC_ORDER + 2 * kMaxLen] = {};
  float *out = y + ILBC_ORDER;
  for (int n = 0; n < 2 * len; n++) {
    float acc = fir[n];
#pragma GCC unroll 10
    for (int k = 1; k <= ILBC_ORDER; k++) acc -= a[k] * out[n - k];
    out[n] = acc;
  }
  for (int n = 0; n < len; n++) folded[n] = out[n] + out[n + len];
}

int nearest(const float *table, int size, float v) {
  int best = 0;
  float best_d = std::fabs(v - table[0]);
  for (int i = 1; i < size; i++) {
    float d = std::fabs(v - table[i]);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

}  // namespace

void ilbc_state_construct(int scale_index, const int *index, const float *a, float *out, int len) {
  float level = std::pow(10.0f, ilbc_state_frgq[scale_index]) / 4.5f;
  // Undo the encoder's filter by running the same one backwards in time.
  float reversed[kMaxLen] = {};
  for (int k = 0; k < len; k++) reversed[k] = level * ilbc_state_sq3[index[len - 1 - k]];
  float folded[kMaxLen] = {};
  allpass_fold(reversed, a, len, folded);
  for (int k = 0; k < len; k++) out[k] = folded[len - 1 - k];
}

void ilbc_state_search(const float *residual, const float *a, const float *weight, int len, int state_first,
                       int *scale_index, int *index) {
  float spread[kMaxLen] = {};
  allpass_fold(residual, a, len, spread);
  float peak = 0.0f;
  for (int k = 0; k < len; k++) peak = std::fmax(peak, std::fabs(spread[k]));
  if (peak < 10.0f) peak = 10.0f;
  *scale_index = nearest(ilbc_state_frgq, 64, std::log10(peak));
  float scale = 4.5f / std::pow(10.0f, ilbc_state_frgq[*scale_index]);

  // Quantise sample by sample so that the error, seen through the
  // perceptual weighting filter, stays small.
  float target_buf[ILBC_ORDER + kMaxLen] = {};
  float synth_buf[ILBC_ORDER + kMaxLen] = {};
  float *target = target_buf + ILBC_ORDER;
  float *synth = synth_buf + ILBC_ORDER;
  for (int k = 0; k < len; k++) target[k] = spread[k] * scale;
  int switch_at = state_first ? ILBC_SUBL : len - ILBC_SUBL;
  const float *w = weight;
  ilbc_all_pole(target, w, switch_at);
  for (int n = 0; n < len; n++) {
    if (n == switch_at) {
      w = weight + ILBC_ORDER + 1;
      ilbc_all_pole(target + n, w, len - n);
    }
    synth[n] = 0.0f;
    ilbc_all_pole(synth + n, w, 1);
    float prediction = synth[n];
    index[n] = nearest(ilbc_state_sq3, 8, target[n] - prediction);
    synth[n] = ilbc_state_sq3[index[n]];
    ilbc_all_pole(synth + n, w, 1);
  }
}
