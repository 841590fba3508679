// The skip trial step by step, as the full coding of the macroblock and the
// coefficient test after it would decide, and the choice of variant.
#include "base/qzc/os/cpu_set.h"
#include "codecs/video/h264/encoder/h264_enc_residual.h"
#include "codecs/video/h264/encoder/h264_enc_transform.h"

namespace {

struct coded_block {
  alignas(16) int16_t levels[16];
  int n;  // non-zero levels; 0 also for a dropped block
};

// The four 4x4 blocks of an 8x8 area in block index order (the top pair,
// then the bottom pair), each block below the SAD threshold left empty.
void transform_8x8(const uint8_t *source, int pitch, const uint8_t *prediction, int prediction_pitch,
                   uint32_t sad_threshold, int16_t coeffs[4][16], int16_t max_abs[4]) {
  h264_transform_pair_generic(source, pitch, prediction, prediction_pitch, sad_threshold, coeffs[0], coeffs[1],
                              &max_abs[0]);
  h264_transform_pair_generic(source + 4 * pitch, pitch, prediction + 4 * prediction_pitch, prediction_pitch,
                              sad_threshold, coeffs[2], coeffs[3], &max_abs[2]);
}

void quantise(int kind, int qp, const int16_t *coeffs, int16_t max_abs, uint16_t threshold, coded_block *out) {
  out->n = max_abs < threshold ? 0 : h264_quant_4x4_generic(kind, qp, coeffs, out->levels);
}

// Luma as inter coding keeps it: false once a kept 8x8 block scores over 5
// (or, without dropping, once any block keeps a level), which no test after
// it can clear.
bool luma(const h264_skip_trial_t *t, coded_block blocks[16]) {
  const int qp = t->qp_y;
  const uint32_t sad_threshold = h264_inter_4x4_sad_threshold[static_cast<size_t>(qp)];
  const uint16_t quant_threshold = h264_quant_threshold_inter[static_cast<size_t>(qp)];
  bool kept_any = false;
  int mb_score = 0;
  for (int b = 0; b < 4; b++) {
    const int x = 8 * (b & 1), y = 8 * (b >> 1);
    alignas(16) int16_t coeffs[4][16];
    int16_t max_abs[4];
    transform_8x8(t->luma + y * t->luma_pitch + x, t->luma_pitch,
                  t->luma_prediction + y * t->luma_prediction_pitch + x, t->luma_prediction_pitch, sad_threshold,
                  coeffs, max_abs);
    int score = 0, sum = 0;
    for (int i = 0; i < 4; i++) {
      coded_block &block = blocks[4 * b + i];
      quantise(H264_QUANT_INTER, qp, coeffs[i], max_abs[i], quant_threshold, &block);
      if (block.n > 0 && t->drop && score <= 5) score += h264_coeff_cost(block.levels, 0);
      sum += block.n;
    }
    if (sum > 0 && score <= 3 && t->drop) {
      for (int i = 0; i < 4; i++) blocks[4 * b + i].n = 0;
    } else if (sum > 0) {
      if (!t->drop || score > 5) return false;
      kept_any = true;
    }
    mb_score += score;
  }
  if (mb_score <= 5 && t->drop && kept_any)
    for (int i = 0; i < 16; i++) blocks[i].n = 0;
  return true;
}

// One chroma component as inter coding keeps it; true if it keeps levels.
bool chroma(const h264_skip_trial_t *t, int c, coded_block ac[4], coded_block *dc) {
  const int qp = t->qp_c[c];
  alignas(16) int16_t coeffs[4][16];
  int16_t max_abs[4];
  transform_8x8(t->chroma[c], t->chroma_pitch[c], t->chroma_prediction[c], t->chroma_prediction_pitch[c],
                h264_inter_4x4_sad_threshold[static_cast<size_t>(qp)], coeffs, max_abs);
  const uint16_t quant_threshold = h264_quant_threshold_inter[static_cast<size_t>(qp)];
  int16_t dcs[4];
  int score = 0, count = 0;
  for (int j = 0; j < 4; j++) {
    dcs[j] = coeffs[j][0];
    coeffs[j][0] = 0;
    quantise(H264_QUANT_INTER, qp, coeffs[j], max_abs[j], quant_threshold, &ac[j]);
    count += ac[j].n;
    if (ac[j].n > 0 && t->drop && score < 7) score += h264_coeff_cost(ac[j].levels, 1);
  }
  bool kept = false;
  if (t->drop && score < 7 && count > 0) {
    for (int j = 0; j < 4; j++) ac[j].n = 0;
  } else if (count > 0) {
    kept = true;
  }
  int16_t f[4];
  h264_hadamard_2x2(dcs, f);
  dc->n = h264_quant_2x2_generic(H264_QUANT_INTER_DC, qp, f, dc->levels);
  return kept || dc->n > 0;
}

// The coefficient test of a coded macroblock: its levels cost little enough
// to be dropped whole.
bool cheap_enough(const coded_block luma_blocks[16], const coded_block ac[2][4], const coded_block dc[2]) {
  int total = 0;
  for (int i = 0; i < 16; i++) {
    if (luma_blocks[i].n == 0) continue;
    total += h264_coeff_cost(luma_blocks[i].levels, 0);
    if (total > 5) return false;
  }
  for (int c = 0; c < 2; c++)
    for (int j = 0; j < 4; j++) {
      if (ac[c][j].n > 0) {
        total += h264_coeff_cost(ac[c][j].levels, 1);
        if (total > 6) return false;
      }
      if (dc[c].n > 0 && dc[c].levels[j] != 0) return false;
    }
  return true;
}

bool have_avx2() { return intel_cpu_features_available(CPU_FEATURE_AVX2); }

h264_skip_trial_fn pick() { return have_avx2() ? h264_skip_trial_vanishes_avx2 : h264_skip_trial_vanishes_generic; }

// A call before the choice below (from another file's initialiser) picks
// without storing, so only the loading thread ever writes the pointer.
bool early(const h264_skip_trial_t *trial) { return pick()(trial); }

}  // namespace

bool h264_skip_trial_vanishes_generic(const h264_skip_trial_t *t) {
  coded_block luma_blocks[16];
  if (!luma(t, luma_blocks)) return false;
  coded_block ac[2][4], dc[2];
  bool coded = false;
  for (int i = 0; i < 16; i++) coded = coded || luma_blocks[i].n > 0;
  for (int c = 0; c < 2; c++) coded = chroma(t, c, ac[c], &dc[c]) || coded;
  return !coded || (t->drop && cheap_enough(luma_blocks, ac, dc));
}

h264_skip_trial_fn h264_skip_trial_vanishes = early;

namespace {

[[maybe_unused]] const bool chosen_at_load = [] {
  h264_skip_trial_vanishes = pick();
  return true;
}();

}  // namespace
