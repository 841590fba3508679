#include "codecs/audio/ilbc/ilbc_codebook.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const float *gain_table(int stage) {
  if (stage == 0) return ilbc_gain_sq5;
  if (stage == 1) return ilbc_gain_sq4;
  return ilbc_gain_sq3;
}

float gain_scale(float previous) {
  float s = std::fabs(previous);
  return s < 0.1f ? 0.1f : s;
}

// One vector of the unsmoothed or smoothed half of the codebook: i counts
// plain cuts first (the most recent first), then, for full sub-blocks, the
// periodic vectors of lags 20 to 39 whose seam is cross-faded over 5 samples.
void section_vector(const float *buf, int lmem, int len, int i, float *out) {
  int plain = lmem - len + 1;
  if (i < plain) {
    std::memcpy(out, buf + lmem - len - i, len * sizeof(float));
    return;
  }
  int lag = i - plain + ILBC_SUBL / 2;
  const float *recent = buf + lmem - lag;
  const float *older = buf + lmem - 2 * lag;
  int fade = lag - 5;
  for (int j = 0; j < fade; j++) out[j] = recent[j];
  float alpha = 0.0f;
  for (int j = fade; j < lag; j++) {
    out[j] = (1.0f - alpha) * recent[j] + alpha * older[j];
    alpha += 0.2f;
  }
  for (int j = lag; j < len; j++) out[j] = older[j];
}

}  // namespace

int ilbc_cb_size(int lmem, int len) {
  int half = lmem - len + 1;
  if (len == ILBC_SUBL) half += ILBC_SUBL / 2;
  return 2 * half;
}

void ilbc_cb_filter_mem(const float *mem, int lmem, float *fmem, int from) {
  constexpr int kBack = ILBC_CB_FILTERLEN / 2 - 1;
  constexpr int kAhead = ILBC_CB_FILTERLEN - 1 - kBack;
  // Zeros either side of the memory, so that every output takes all taps.
  float padded[kBack + ILBC_CB_MEML + kAhead] = {};
  std::memcpy(padded + kBack, mem, lmem * sizeof(float));
  float taps[ILBC_CB_FILTERLEN];
  for (int j = 0; j < ILBC_CB_FILTERLEN; j++) taps[j] = ilbc_cb_filter[ILBC_CB_FILTERLEN - 1 - j];
  // Four outputs at a time, each summed in the order of the single one, so
  // that they go in one vector.
  int m = from;
  for (; m + 4 <= lmem; m += 4) {
    float lo[4], hi[4];
    for (int l = 0; l < 4; l++) {
      const float *x = padded + m + l;
      lo[l] = x[0] * taps[0] + x[1] * taps[1] + x[2] * taps[2] + x[3] * taps[3];
      hi[l] = x[4] * taps[4] + x[5] * taps[5] + x[6] * taps[6] + x[7] * taps[7];
    }
    for (int l = 0; l < 4; l++) fmem[m + l] = lo[l] + hi[l];
  }
  for (; m < lmem; m++) {
    const float *x = padded + m;
    float lo = x[0] * taps[0] + x[1] * taps[1] + x[2] * taps[2] + x[3] * taps[3];
    float hi = x[4] * taps[4] + x[5] * taps[5] + x[6] * taps[6] + x[7] * taps[7];
    fmem[m] = lo + hi;
  }
}

int ilbc_cb_first_sample(int lmem, int len, int index) {
  int half = ilbc_cb_size(lmem, len) / 2;
  int i = index % half;
  int plain = lmem - len + 1;
  if (i < plain) return lmem - len - i;
  return lmem - 2 * (i - plain + ILBC_SUBL / 2);
}

void ilbc_cb_vector(const float *mem, const float *fmem, int lmem, int len, int index, float *out) {
  int half = ilbc_cb_size(lmem, len) / 2;
  if (index < half)
    section_vector(mem, lmem, len, index, out);
  else
    section_vector(fmem, lmem, len, index - half, out);
}

int ilbc_gain_levels(int stage) { return stage == 0 ? 32 : stage == 1 ? 16 : 8; }

float ilbc_gain_dequant(int index, float previous, int stage) {
  return gain_scale(previous) * gain_table(stage)[index];
}

int ilbc_gain_quant(float gain, float previous, int stage, float *quantised) {
  float scale = gain_scale(previous);
  const float *t = gain_table(stage);
  int levels = ilbc_gain_levels(stage);
  // The two finer tables are evenly spaced: start next to the right level
  // and look at its neighbours only.
  int guess = 0;
  float g = gain / scale;
  if (stage == 0) guess = static_cast<int>(std::lround(g / 0.0375f)) - 1;
  if (stage == 1) guess = static_cast<int>(std::lround((g + 1.05f) / 0.15f));
  int lo = stage == 2 ? 0 : std::clamp(guess - 1, 0, levels - 1);
  int hi = stage == 2 ? levels - 1 : std::clamp(guess + 1, 0, levels - 1);
  int best = lo;
  float best_d = std::fabs(g - t[lo]);
  for (int i = lo + 1; i <= hi; i++) {
    float d = std::fabs(g - t[i]);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  *quantised = scale * t[best];
  return best;
}

void ilbc_cb_construct(float *out, const int *index, const int *gain_index, const float *mem, int lmem, int len) {
  // The smoothed copy only where an index asks for it.
  const int half = ilbc_cb_size(lmem, len) / 2;
  float fmem[ILBC_CB_MEML];
  int from = lmem;
  for (int s = 0; s < ILBC_CB_STAGES; s++)
    if (index[s] >= half) from = std::min(from, ilbc_cb_first_sample(lmem, len, index[s]));
  if (from < lmem) ilbc_cb_filter_mem(mem, lmem, fmem, from);
  float gain = 1.0f;
  float vec[ILBC_SUBL];
  std::memset(out, 0, len * sizeof(float));
  for (int s = 0; s < ILBC_CB_STAGES; s++) {
    gain = ilbc_gain_dequant(gain_index[s], gain, s);
    ilbc_cb_vector(mem, fmem, lmem, len, index[s], vec);
    for (int j = 0; j < len; j++) out[j] += gain * vec[j];
  }
}
