#include "codecs/audio/aac/aac_eld_filterbank.h"

#include <cmath>
#include <cstddef>

bool aac_eld_fold_init(aac_eld_fold_t *fold, uint32_t frame_length) {
  if (frame_length != 480 && frame_length != 512) return false;
  const int32_t m = static_cast<int32_t>(frame_length);
  fold->frame_length = frame_length;
  // The kernel of sample t is cos(pi/M (t - M/4 + 1/2)(k + 1/2)), the
  // phase the decoder's output shows.
  for (int32_t t = 0; t < 4 * m; t++) {
    int32_t r = ((t - m / 4) % (4 * m) + 4 * m) % (4 * m);
    int8_t sign = 1;
    if (r >= 2 * m) {
      r -= 2 * m;
      sign = static_cast<int8_t>(-sign);
    }
    if (r >= m) {
      r = 2 * m - 1 - r;
      sign = static_cast<int8_t>(-sign);
    }
    fold->index[t] = static_cast<uint16_t>(r);
    fold->sign[t] = sign;
  }
  return true;
}

void aac_dct4(const float *kernel, const float *u, uint32_t m, float *out) {
  for (size_t k = 0; k < m; k++) {
    const float *row = kernel + k * m;
    // Eight running sums (m is a multiple of 8) let the products go in
    // parallel without reordering any one sum; whole-width indices let
    // the compiler see each eight as adjacent.
    float part[8] = {};
    for (size_t i = 0; i < m; i += 8) {
      const float *r = row + i, *v = u + i;
      for (size_t j = 0; j < 8; j++) part[j] += r[j] * v[j];
    }
    out[k] = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
  }
}

void aac_eld_analyse(const aac_eld_analysis_t *analysis, const float *span, const float *kernel, float *spectrum) {
  const uint32_t m = analysis->frame_length;
  float u[AAC_ELD_MAX_FRAME] = {};
  for (uint32_t t = 0; t < 4 * m; t++) u[analysis->index[t]] += analysis->weight[t] * span[t];
  aac_dct4(kernel, u, m, spectrum);
}

void aac_eld_synthesise(const aac_eld_fold_t *fold, const float *window, const double *cosines,
                        const double *spectrum, double *out) {
  const uint32_t m = fold->frame_length;
  double v[AAC_ELD_MAX_FRAME];
  for (uint32_t j = 0; j < m; j++) {
    double sum = 0;
    for (uint32_t k = 0; k < m; k++) sum += spectrum[k] * cosines[j * m + k];
    v[j] = sum;
  }
  for (uint32_t t = 0; t < 4 * m; t++) out[t] += window[t] * fold->sign[t] * v[fold->index[t]];
}

void aac_eld_dct_tables(uint32_t m, float *kernel, double *cosines) {
  for (uint32_t k = 0; k < m; k++)
    for (uint32_t i = 0; i < m; i++) {
      const double c = cos(M_PI / m * (i + 0.5) * (k + 0.5));
      cosines[k * m + i] = c;
      kernel[k * m + i] = static_cast<float>(2 * c);
    }
}
