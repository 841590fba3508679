#pragma once
// The low-delay filter bank of ER AAC ELD. Synthesis puts each frame's M
// coefficients onto 4M samples (the frame and the three after it), each
// line's cosine kernel times one window. The kernel repeats with a sign
// every 2M samples and mirrors about M, so both directions fold 4M
// samples onto M and run one DCT-IV: synthesis by the kernel's own fold,
// analysis by the fold that inverts it, each span sample with one weight.

#include <cstdint>

constexpr uint32_t AAC_ELD_MAX_FRAME = 512;

// Where sample t of a synthesis span takes its value from among the M
// outputs of the DCT-IV, and with which sign.
struct aac_eld_fold_t {
  uint32_t frame_length;
  uint16_t index[4 * AAC_ELD_MAX_FRAME];
  int8_t sign[4 * AAC_ELD_MAX_FRAME];
};

// false for a frame length other than 480 or 512.
bool aac_eld_fold_init(aac_eld_fold_t *fold, uint32_t frame_length);

// The analysis: span sample t (the oldest of four frames first) adds
// weight[t] times itself to DCT-IV input index[t].
struct aac_eld_analysis_t {
  uint32_t frame_length;
  const float *weight;
  const uint16_t *index;
};

// The measured tables of frame length 480 or 512; false for others.
bool aac_eld_analysis_of(uint32_t frame_length, aac_eld_analysis_t *analysis);
// The synthesis window of 4 * frame_length samples; null for other lengths.
const float *aac_eld_synthesis_window(uint32_t frame_length);
// Samples from an encoder's input to the decoder's output.
uint32_t aac_eld_delay(uint32_t frame_length);

// The DCT-IV tables of the two directions, m * m entries each, row by row:
// `kernel` 2 cos(pi/m (j + 1/2)(k + 1/2)), `cosines` the cosine alone.
void aac_eld_dct_tables(uint32_t m, float *kernel, double *cosines);

// out = kernel (m x m, row by row) times u; m a multiple of 8. Both
// filter banks' DCT-IV.
void aac_dct4(const float *kernel, const float *u, uint32_t m, float *out);

// Coefficients of frame_length lines from a span of 4 * frame_length
// samples; the kernel holds 2 cos(pi/M (j + 1/2)(k + 1/2)) row by row.
void aac_eld_analyse(const aac_eld_analysis_t *analysis, const float *span, const float *kernel, float *spectrum);

// The decoder's half, in double precision: adds the frame's contribution
// to out[0 .. 4M). `cosines` holds cos(pi/M (j + 1/2)(k + 1/2)) row by row.
void aac_eld_synthesise(const aac_eld_fold_t *fold, const float *window, const double *cosines,
                        const double *spectrum, double *out);
