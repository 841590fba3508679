#include "codecs/audio/ilbc/ilbc_encoder.h"

#include <cmath>
#include <cstring>

#include "codecs/audio/ilbc/ilbc_codebook.h"
#include "codecs/audio/ilbc/ilbc_decoder.h"
#include "codecs/audio/ilbc/ilbc_lpc.h"
#include "codecs/audio/ilbc/ilbc_residual.h"
#include "codecs/audio/ilbc/ilbc_state.h"

namespace {

constexpr int kA = ILBC_ORDER + 1;
constexpr float kSynthChirp = 0.9025f;
constexpr float kWeightChirp = 0.4222f;
constexpr float kMaxFirstGain = 1.3f;

void analyse(ilbc_encoder_t *enc, const float *x, float *lsf) {
  const ilbc_mode_t *mode = enc->mode;
  constexpr int kLen = ILBC_LPC_LOOKBACK + ILBC_BLOCK_MAX;
  const int keep = kLen - mode->block;
  std::memcpy(enc->history + keep, x, mode->block * sizeof(float));
  for (int set = 0; set < mode->lpc_n; set++) {
    float windowed[ILBC_BLOCK_MAX];
    if (set < mode->lpc_n - 1) {
      for (int i = 0; i < ILBC_BLOCK_MAX; i++) windowed[i] = enc->history[i] * ilbc_lpc_win[i];
    } else {
      for (int i = 0; i < ILBC_BLOCK_MAX; i++)
        windowed[i] = enc->history[ILBC_LPC_LOOKBACK + i] * ilbc_lpc_asymwin[i];
    }
    float r[kA], a[kA], expanded[kA];
    ilbc_autocorr(windowed, ILBC_BLOCK_MAX, r);
    for (int k = 0; k < kA; k++) r[k] *= ilbc_lpc_lagwin[k];
    ilbc_levinson(r, a);
    ilbc_bw_expand(expanded, a, kSynthChirp);
    float *out = lsf + set * ILBC_ORDER;
    const float *fallback = set == 0 ? enc->lsf_old : lsf;
    if (!ilbc_lpc_to_lsf(expanded, out)) std::memcpy(out, fallback, ILBC_ORDER * sizeof(float));
  }
  std::memmove(enc->history, enc->history + mode->block, keep * sizeof(float));
}

void quantise_lsf(const ilbc_mode_t *mode, const float *lsf, ilbc_params_t *p, float *lsfq) {
  for (int set = 0; set < mode->lpc_n; set++) {
    int offset = 0, pos = set * ILBC_ORDER;
    for (int s = 0; s < 3; s++) {
      int dim = ilbc_lsf_dim[s];
      int best = 0;
      float best_d = 1e30f;
      for (int i = 0; i < ilbc_lsf_size[s]; i++) {
        const float *v = ilbc_lsf_cb + offset + i * dim;
        float d = 0.0f;
        for (int j = 0; j < dim; j++) d += (lsf[pos + j] - v[j]) * (lsf[pos + j] - v[j]);
        if (d < best_d) {
          best_d = d;
          best = i;
        }
      }
      p->lsf[set * 3 + s] = best;
      std::memcpy(lsfq + pos, ilbc_lsf_cb + offset + best * dim, dim * sizeof(float));
      pos += dim;
      offset += ilbc_lsf_size[s] * dim;
    }
  }
  ilbc_lsf_check(lsfq, mode->lpc_n);
}

// Filters of every sub-block from the sets of this block and the last set
// of the previous one.
void interpolate(const ilbc_mode_t *mode, float *old, const float *lsf, float *out, float chirp) {
  float a[kA];
  for (int i = 0; i < mode->nsub; i++) {
    if (mode->lpc_n == 2) {
      if (i == 0)
        ilbc_lsf_interpolate(a, old, lsf, ilbc_lsf_weight_30ms[0]);
      else
        ilbc_lsf_interpolate(a, lsf, lsf + ILBC_ORDER, ilbc_lsf_weight_30ms[i]);
    } else {
      ilbc_lsf_interpolate(a, old, lsf, ilbc_lsf_weight_20ms[i]);
    }
    if (chirp < 1.0f)
      ilbc_bw_expand(out + i * kA, a, chirp);
    else
      std::memcpy(out + i * kA, a, sizeof(a));
  }
  std::memcpy(old, lsf + (mode->lpc_n - 1) * ILBC_ORDER, ILBC_ORDER * sizeof(float));
}

// The pair of sub-blocks with the most residual energy, the middle of the
// block slightly preferred.
int pick_start(const ilbc_mode_t *mode, const float *res) {
  static const float kPrefer[ILBC_NSUB_MAX - 1] = {0.8f, 0.9f, 1.0f, 0.9f, 0.8f};
  float energy[ILBC_NSUB_MAX] = {};
  for (int n = 0; n < mode->nsub; n++)
    for (int i = 0; i < ILBC_SUBL; i++) energy[n] += res[n * ILBC_SUBL + i] * res[n * ILBC_SUBL + i];
  int shift = mode->ms == 20 ? 1 : 0;
  int best = 1;
  float best_e = -1.0f;
  for (int n = 1; n < mode->nsub; n++) {
    float e = (energy[n - 1] + energy[n]) * kPrefer[n - 1 + shift];
    if (e > best_e) {
      best_e = e;
      best = n;
    }
  }
  return best;
}

// Three-stage search of the codebook over mem for target, both seen through
// the perceptual weighting filter; range_row limits the plain cuts searched
// where the indices are sent with fewer bits.
void cb_search(ilbc_encoder_t *enc, const float *target, int len, const float *mem, int lmem, const float *weight,
               int range_row, int *index, int *gain_index) {
  float buf[ILBC_ORDER + ILBC_CB_MEML + ILBC_SUBL] = {};
  float *w = buf + ILBC_ORDER;
  std::memcpy(w, mem, lmem * sizeof(float));
  std::memcpy(w + lmem, target, len * sizeof(float));
  ilbc_all_pole(w, weight, lmem + len);
  float fw[ILBC_CB_MEML];
  ilbc_cb_filter_mem(w, lmem, fw, 0);
  float goal[ILBC_SUBL];
  std::memcpy(goal, w + lmem, len * sizeof(float));

  const int size = ilbc_cb_size(lmem, len);
  const int half = size / 2;
  const int plain = lmem - len + 1;
  // The vectors do not change between stages: build them once.
  for (int idx = 0; idx < size; idx++) {
    float *vec = enc->candidates[idx];
    ilbc_cb_vector(w, fw, lmem, len, idx, vec);
    enc->energies[idx] = ilbc_dot(vec, vec, len);
  }
  float previous = 1.0f;
  for (int s = 0; s < ILBC_CB_STAGES; s++) {
    int range = ilbc_search_range[range_row][s];
    int best = 0, best_gain = 0;
    float best_err = 1e30f;
    for (int idx = 0; idx < size; idx++) {
      int in_half = idx % half;
      if (in_half < plain && in_half >= range) continue;
      const float energy = enc->energies[idx];
      if (energy < 1e-6f) continue;
      const float *vec = enc->candidates[idx];
      const float dot = ilbc_dot(goal, vec, len);
      float g = dot / energy;
      if (s == 0 && g > kMaxFirstGain) g = kMaxFirstGain;
      float q;
      int gi = ilbc_gain_quant(g, previous, s, &q);
      float err = q * q * energy - 2.0f * q * dot;
      if (err < best_err) {
        best_err = err;
        best = idx;
        best_gain = gi;
      }
    }
    index[s] = best;
    gain_index[s] = best_gain;
    // What the decoder will use, even where no vector had energy.
    const float q = ilbc_gain_dequant(best_gain, previous, s);
    for (int j = 0; j < len; j++) goal[j] -= q * enc->candidates[best][j];
    previous = q;
  }
}

}  // namespace

void ilbc_encoder_init(ilbc_encoder_t *enc, const ilbc_mode_t *mode) {
  std::memset(enc, 0, sizeof(*enc));
  enc->mode = mode;
  std::memcpy(enc->lsf_old, ilbc_lsf_mean, sizeof(enc->lsf_old));
  std::memcpy(enc->lsfq_old, ilbc_lsf_mean, sizeof(enc->lsfq_old));
}

void ilbc_encode_params(ilbc_encoder_t *enc, const int16_t *in, ilbc_params_t *p) {
  const ilbc_mode_t *mode = enc->mode;
  std::memset(p, 0, sizeof(*p));
  float x[ILBC_BLOCK_MAX];
  for (int i = 0; i < mode->block; i++) x[i] = in[i];
  ilbc_biquad(x, x, mode->block, ilbc_hpi_zero, ilbc_hpi_pole, enc->hp_mem);

  float lsf[2 * ILBC_ORDER], lsfq[2 * ILBC_ORDER];
  analyse(enc, x, lsf);
  quantise_lsf(mode, lsf, p, lsfq);
  float synt[ILBC_NSUB_MAX * kA], weight[ILBC_NSUB_MAX * kA];
  interpolate(mode, enc->lsfq_old, lsfq, synt, 1.0f);
  interpolate(mode, enc->lsf_old, lsf, weight, kWeightChirp);

  float res[ILBC_BLOCK_MAX];
  for (int n = 0; n < mode->nsub; n++)
    ilbc_ana_filter(x + n * ILBC_SUBL, synt + n * kA, ILBC_SUBL, res + n * ILBC_SUBL, enc->ana_mem);

  const int start = pick_start(mode, res);
  const int rest = ILBC_STATE_LEN - mode->state_short;
  float first = 0.0f, last = 0.0f;
  for (int i = 0; i < mode->state_short; i++) {
    float a = res[(start - 1) * ILBC_SUBL + i], b = res[(start - 1) * ILBC_SUBL + rest + i];
    first += a * a;
    last += b * b;
  }
  p->start = start;
  p->state_first = first > last ? 1 : 0;
  const int pos = ilbc_state_position(mode, start, p->state_first);

  float dec[ILBC_BLOCK_MAX] = {};
  ilbc_state_search(res + pos, synt + (start - 1) * kA, weight + (start - 1) * kA, mode->state_short,
                    p->state_first, &p->scale, p->state);
  ilbc_state_construct(p->scale, p->state, synt + (start - 1) * kA, dec + pos, mode->state_short);

  float mem[ILBC_CB_MEML];
  float rev_res[ILBC_BLOCK_MAX], rev_dec[ILBC_BLOCK_MAX];
  if (p->state_first) {
    ilbc_fill_memory(mem, ILBC_ST_MEML, dec + pos, mode->state_short, false);
    cb_search(enc, res + pos + mode->state_short, rest, mem, ILBC_ST_MEML, weight + start * kA, 0, p->extra_cb,
              p->extra_gain);
    ilbc_cb_construct(dec + pos + mode->state_short, p->extra_cb, p->extra_gain, mem, ILBC_ST_MEML, rest);
  } else {
    for (int k = 0; k < rest; k++) rev_res[k] = res[pos - 1 - k];
    ilbc_fill_memory(mem, ILBC_ST_MEML, dec + pos, mode->state_short, true);
    cb_search(enc, rev_res, rest, mem, ILBC_ST_MEML, weight + (start - 1) * kA, 0, p->extra_cb, p->extra_gain);
    ilbc_cb_construct(rev_dec, p->extra_cb, p->extra_gain, mem, ILBC_ST_MEML, rest);
    for (int k = 0; k < rest; k++) dec[pos - 1 - k] = rev_dec[k];
  }

  int sub = 0;
  const int forward = mode->nsub - start - 1;
  if (forward > 0) {
    ilbc_fill_memory(mem, ILBC_CB_MEML, dec + (start - 1) * ILBC_SUBL, ILBC_STATE_LEN, false);
    for (int i = 0; i < forward; i++, sub++) {
      int at = (start + 1 + i) * ILBC_SUBL;
      cb_search(enc, res + at, ILBC_SUBL, mem, ILBC_CB_MEML, weight + (start + 1 + i) * kA, sub + 1, p->cb[sub],
                p->gain[sub]);
      ilbc_cb_construct(dec + at, p->cb[sub], p->gain[sub], mem, ILBC_CB_MEML, ILBC_SUBL);
      ilbc_memory_push(mem, dec + at);
    }
  }
  const int backward = start - 1;
  if (backward > 0) {
    for (int k = 0; k < ILBC_SUBL * backward; k++) rev_res[k] = res[ILBC_SUBL * backward - 1 - k];
    ilbc_fill_memory(mem, ILBC_CB_MEML, dec + (start - 1) * ILBC_SUBL, ILBC_SUBL * (mode->nsub + 1 - start), true);
    for (int i = 0; i < backward; i++, sub++) {
      float *out = rev_dec + i * ILBC_SUBL;
      cb_search(enc, rev_res + i * ILBC_SUBL, ILBC_SUBL, mem, ILBC_CB_MEML, weight + (start - 2 - i) * kA, sub + 1,
                p->cb[sub], p->gain[sub]);
      ilbc_cb_construct(out, p->cb[sub], p->gain[sub], mem, ILBC_CB_MEML, ILBC_SUBL);
      ilbc_memory_push(mem, out);
    }
  }
  ilbc_index_compact(p->cb[0]);
}


void ilbc_encode_block(ilbc_encoder_t *enc, const int16_t *in, uint8_t *out) {
  ilbc_params_t p;
  ilbc_encode_params(enc, in, &p);
  ilbc_pack(enc->mode, &p, out);
}
