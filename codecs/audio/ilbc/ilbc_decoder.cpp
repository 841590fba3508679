#include "codecs/audio/ilbc/ilbc_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/audio/ilbc/ilbc_codebook.h"
#include "codecs/audio/ilbc/ilbc_lpc.h"
#include "codecs/audio/ilbc/ilbc_residual.h"
#include "codecs/audio/ilbc/ilbc_state.h"

namespace {

constexpr int kA = ILBC_ORDER + 1;

void decode_lsf(const ilbc_mode_t *mode, const ilbc_params_t *p, float *lsf) {
  int pos = 0;
  for (int set = 0; set < mode->lpc_n; set++) {
    int offset = 0;
    for (int s = 0; s < 3; s++) {
      int dim = ilbc_lsf_dim[s];
      const float *v = ilbc_lsf_cb + offset + p->lsf[set * 3 + s] * dim;
      for (int j = 0; j < dim; j++) lsf[pos++] = v[j];
      offset += ilbc_lsf_size[s] * dim;
    }
  }
}

float corr_ratio(const float *buf, int len, int lag, int range, float *gain, float *periodicity) {
  if (len - range - lag < 0) range = len - lag;
  double cross = 0.0, past = 0.0, now = 0.0;
  const float *x = buf + len - range;
  for (int i = 0; i < range; i++) {
    cross += static_cast<double>(x[i]) * x[i - lag];
    past += static_cast<double>(x[i - lag]) * x[i - lag];
    now += static_cast<double>(x[i]) * x[i];
  }
  if (past <= 0.0) {
    *gain = 0.0f;
    *periodicity = 0.0f;
    return 0.0f;
  }
  *gain = static_cast<float>(std::fabs(cross / past));
  *periodicity = now > 0.0 ? static_cast<float>(std::fabs(cross) / (std::sqrt(past) * std::sqrt(now))) : 0.0f;
  return static_cast<float>(cross * cross / past);
}

// The pitch lag of the end of the decoded residual, kept for concealment.
int find_last_lag(const ilbc_mode_t *mode, const float *res) {
  int len = mode->ms == 20 ? 60 : 80;
  int lags = mode->ms == 20 ? 80 : 100;
  const float *target = res + mode->block - len;
  int best_lag = 20;
  double best = -1.0;
  // The regressor's energy slides with the lag: one sample in, one out.
  double energy = 0.0;
  for (int i = 0; i < len; i++) energy += static_cast<double>(target[i - 20]) * target[i - 20];
  for (int lag = 20; lag < 20 + lags; lag++) {
    const float *reg = target - lag;
    if (lag > 20) energy += static_cast<double>(reg[0]) * reg[0] - static_cast<double>(reg[len]) * reg[len];
    double cross = ilbc_dot(target, reg, len);
    double score = cross > 0.0 && energy > 0.0 ? cross * cross / energy : 0.0;
    if (score > best) {
      best = score;
      best_lag = lag;
    }
  }
  return best_lag;
}

void remember_good(ilbc_decoder_t *dec, const float *res, const float *lpc) {
  std::memcpy(dec->prev_residual, res, dec->mode->block * sizeof(float));
  std::memcpy(dec->prev_lpc, lpc, sizeof(dec->prev_lpc));
  dec->lost_run = 0;
  dec->prev_lost = 0;
}

// Residual for a lost block: the last pitch cycle repeated, mixed with
// noise cut from the last good residual as the periodicity falls, and
// faded out over a run of losses.
void conceal_residual(ilbc_decoder_t *dec, float *res) {
  const int block = dec->mode->block;
  dec->lost_run++;
  int lag;
  float periodicity;
  if (!dec->prev_lost) {
    float gain;
    lag = dec->last_lag - 3;
    float best = corr_ratio(dec->prev_residual, block, lag, 60, &gain, &periodicity);
    for (int l = dec->last_lag - 2; l <= dec->last_lag + 3; l++) {
      float g, per;
      float c = corr_ratio(dec->prev_residual, block, l, 60, &g, &per);
      if (c > best) {
        best = c;
        lag = l;
        periodicity = per;
      }
    }
  } else {
    lag = dec->prev_lag;
    periodicity = dec->periodicity;
  }
  int lost_samples = dec->lost_run * block;
  float fade = 1.0f;
  if (lost_samples > 4 * 320)
    fade = 0.0f;
  else if (lost_samples > 3 * 320)
    fade = 0.5f;
  else if (lost_samples > 2 * 320)
    fade = 0.7f;
  else if (lost_samples > 320)
    fade = 0.9f;
  float root = std::sqrt(periodicity);
  float pitch_share = root > 0.7f ? 1.0f : root > 0.4f ? (root - 0.4f) / 0.3f : 0.0f;
  int use_lag = lag < 80 ? 2 * lag : lag;

  float noise[ILBC_BLOCK_MAX];
  double energy = 0.0;
  for (int i = 0; i < block; i++) {
    dec->seed = (dec->seed * 69069u + 1u) & 0x7fffffffu;
    int noise_lag = 50 + static_cast<int>(dec->seed % 70u);
    int pick = i - noise_lag;
    noise[i] = pick < 0 ? dec->prev_residual[block + pick] : noise[pick];
    pick = i - use_lag;
    float periodic = pick < 0 ? dec->prev_residual[block + pick] : res[pick];
    float tail = i < 80 ? 1.0f : i < 160 ? 0.95f : 0.9f;
    res[i] = tail * fade * (pitch_share * periodic + (1.0f - pitch_share) * noise[i]);
    energy += static_cast<double>(res[i]) * res[i];
  }
  if (std::sqrt(energy / block) < 30.0) std::memcpy(res, noise, block * sizeof(float));
  dec->prev_lag = lag;
  dec->periodicity = periodicity;
  dec->prev_lost = 1;
  std::memcpy(dec->prev_residual, res, block * sizeof(float));
}

void synthesize(ilbc_decoder_t *dec, float *res, const float *lpc_per_sub, int16_t *out) {
  const ilbc_mode_t *mode = dec->mode;
  for (int i = 0; i < mode->nsub; i++)
    ilbc_synt_filter(res + i * ILBC_SUBL, lpc_per_sub + i * kA, ILBC_SUBL, dec->synt_mem);
  float hp[ILBC_BLOCK_MAX];
  ilbc_biquad(res, hp, mode->block, ilbc_hpo_zero, ilbc_hpo_pole, dec->hp_mem);
  // Clamped, then rounded to the nearest, ties to even: the bounds are
  // whole, so the same as rounding first.
  for (int i = 0; i < mode->block; i++) {
    float v = std::clamp(hp[i], -32768.0f, 32767.0f);
#if defined(__SSE2__)
    out[i] = static_cast<int16_t>(_mm_cvtss_si32(_mm_set_ss(v)));
#else
    out[i] = static_cast<int16_t>(std::nearbyint(v));
#endif
  }
}

// The block's residual goes through the enhancer when it is on; what comes
// out lags by whole sub-blocks, which take the filters they were decoded
// with.
void finish(ilbc_decoder_t *dec, float *res, const float *lpc_per_sub, bool concealed, int16_t *out) {
  if (!dec->enhance) {
    synthesize(dec, res, lpc_per_sub, out);
    return;
  }
  const ilbc_mode_t *mode = dec->mode;
  float enhanced[ILBC_BLOCK_MAX];
  ilbc_enhance(&dec->enhancer, mode, res, concealed, enhanced);
  const int late = ilbc_enhancer_delay(mode) / ILBC_SUBL;
  float lpc[ILBC_NSUB_MAX * kA];
  std::memcpy(lpc, dec->old_lpc + (mode->nsub - late) * kA, late * kA * sizeof(float));
  std::memcpy(lpc + late * kA, lpc_per_sub, (mode->nsub - late) * kA * sizeof(float));
  std::memcpy(dec->old_lpc, lpc_per_sub, mode->nsub * kA * sizeof(float));
  synthesize(dec, enhanced, lpc, out);
}

}  // namespace

void ilbc_decoder_init(ilbc_decoder_t *dec, const ilbc_mode_t *mode, bool enhance) {
  std::memset(dec, 0, sizeof(*dec));
  dec->mode = mode;
  dec->enhance = enhance;
  ilbc_enhancer_init(&dec->enhancer);
  for (int i = 0; i < ILBC_NSUB_MAX; i++) dec->old_lpc[i * kA] = 1.0f;
  std::memcpy(dec->lsf_old, ilbc_lsf_mean, sizeof(dec->lsf_old));
  dec->last_lag = 20;
  dec->prev_lag = 120;
  dec->seed = 777;
  dec->prev_lpc[0] = 1.0f;
}

void ilbc_index_expand(int *cb) {
  for (int k = 1; k < ILBC_CB_STAGES; k++) {
    if (cb[k] >= 44 && cb[k] < 108)
      cb[k] += 64;
    else if (cb[k] >= 108 && cb[k] < 128)
      cb[k] += 128;
  }
}

void ilbc_index_compact(int *cb) {
  for (int k = 1; k < ILBC_CB_STAGES; k++) {
    if (cb[k] >= 108 && cb[k] < 172)
      cb[k] -= 64;
    else if (cb[k] >= 236)
      cb[k] -= 128;
  }
}

bool ilbc_params_valid(const ilbc_mode_t *mode, const ilbc_params_t *p) {
  for (int set = 0; set < mode->lpc_n; set++)
    for (int s = 0; s < 3; s++)
      if (p->lsf[set * 3 + s] < 0 || p->lsf[set * 3 + s] >= ilbc_lsf_size[s]) return false;
  if (p->start < 1 || p->start > mode->nsub - 1) return false;
  if (p->state_first < 0 || p->state_first > 1 || p->scale < 0 || p->scale >= 64) return false;
  for (int k = 0; k < mode->state_short; k++)
    if (p->state[k] < 0 || p->state[k] >= 8) return false;
  int extra_size = ilbc_cb_size(ILBC_ST_MEML, ILBC_STATE_LEN - mode->state_short);
  int sub_size = ilbc_cb_size(ILBC_CB_MEML, ILBC_SUBL);
  for (int s = 0; s < ILBC_CB_STAGES; s++) {
    if (p->extra_cb[s] < 0 || p->extra_cb[s] >= extra_size) return false;
    if (p->extra_gain[s] < 0 || p->extra_gain[s] >= ilbc_gain_levels(s)) return false;
    for (int i = 0; i < mode->nasub; i++) {
      if (p->cb[i][s] < 0 || p->cb[i][s] >= sub_size) return false;
      if (p->gain[i][s] < 0 || p->gain[i][s] >= ilbc_gain_levels(s)) return false;
    }
  }
  return true;
}

bool ilbc_decode_block(ilbc_decoder_t *dec, const uint8_t *bytes, int16_t *out) {
  const ilbc_mode_t *mode = dec->mode;
  ilbc_params_t p;
  ilbc_unpack(mode, bytes, &p);
  if (p.empty || !ilbc_params_valid(mode, &p)) {
    ilbc_conceal_block(dec, out);
    return false;
  }
  ilbc_index_expand(p.cb[0]);

  float lsf[2 * ILBC_ORDER];
  decode_lsf(mode, &p, lsf);
  ilbc_lsf_check(lsf, mode->lpc_n);
  float lpc[ILBC_NSUB_MAX * kA];
  if (mode->lpc_n == 2) {
    ilbc_lsf_interpolate(lpc, dec->lsf_old, lsf, ilbc_lsf_weight_30ms[0]);
    for (int i = 1; i < mode->nsub; i++)
      ilbc_lsf_interpolate(lpc + i * kA, lsf, lsf + ILBC_ORDER, ilbc_lsf_weight_30ms[i]);
    std::memcpy(dec->lsf_old, lsf + ILBC_ORDER, sizeof(dec->lsf_old));
  } else {
    for (int i = 0; i < mode->nsub; i++)
      ilbc_lsf_interpolate(lpc + i * kA, dec->lsf_old, lsf, ilbc_lsf_weight_20ms[i]);
    std::memcpy(dec->lsf_old, lsf, sizeof(dec->lsf_old));
  }

  float res[ILBC_BLOCK_MAX];
  ilbc_residual_decode(mode, &p, lpc, res);
  dec->last_lag = find_last_lag(mode, res);
  remember_good(dec, res, lpc + (mode->nsub - 1) * kA);
  finish(dec, res, lpc, false, out);
  return true;
}

void ilbc_conceal_block(ilbc_decoder_t *dec, int16_t *out) {
  float res[ILBC_BLOCK_MAX];
  conceal_residual(dec, res);
  float lpc[ILBC_NSUB_MAX * kA];
  for (int i = 0; i < dec->mode->nsub; i++) std::memcpy(lpc + i * kA, dec->prev_lpc, sizeof(dec->prev_lpc));
  finish(dec, res, lpc, true, out);
}
