// The DTMF detector: correlations with the eight DTMF tones over blocks of
// 10 ms, summed over the last four blocks, compared with the energy.

#include "phone/media/io/dtmf/demod_dtmf.h"

#include <cmath>
#include <cstring>

// Adds each sample to running sums for the eight tones and, at block boundaries, lets evaluate
// turn four blocks into a digit index or -1 in `result`. Phases and sums live in the state, so a
// block may span several calls to dtmf_demod. dtmf_init must come first, and the sample rate is
// shared by all detectors.
const char dtmf_transl[17] = "123A456B789C*0#D";

namespace {

// Step per sample on a circle of 65536: 9904 × 8000 / 65536 is about 1209 Hz. The four columns
// come first, then the four rows.
constexpr uint32_t PHINC_8KHZ[8] = {9904, 10944, 12099, 13377, 5709, 6307, 6979, 7708};
constexpr uint32_t PHINC_48KHZ[8] = {1650, 1824, 2016, 2229, 951, 1051, 1163, 1284};

struct tables {
  float costab[1024];
  tables() {
    for (int i = 0; i < 1024; i++) costab[i] = static_cast<float>(std::cos(2 * M_PI * i / 1024));
  }
};
const tables costabf;
// 1 for 8000 Hz, 0 for 48000 Hz.
int demod_dtmf_sample_rate = 0;

const uint32_t *phinc() { return demod_dtmf_sample_rate ? PHINC_8KHZ : PHINC_48KHZ; }

// The strongest of four powers, or -1 when none is positive or another is
// above a tenth of it.
int strongest(const float *p) {
  int best = -1;
  for (int i = 0; i < 4; i++)
    if (p[i] > 0 && (best < 0 || p[i] > p[best])) best = i;
  if (best < 0) return -1;
  for (int i = 0; i < 4; i++)
    if (i != best && p[i] > p[best] / 10) return -1;
  return best;
}

void evaluate(dtmf_state_t *s) {
  float power[8];
  for (int k = 0; k < 8; k++) {
    float c = 0, sn = 0;
    for (int b = 0; b < 4; b++) {
      c += s->correlations[b][k];
      sn += s->correlations[b][8 + k];
    }
    power[k] = c * c + sn * sn;
  }
  float energy = s->energies[0] + s->energies[1] + s->energies[2] + s->energies[3];
  memmove(&s->correlations[1], &s->correlations[0], 3 * sizeof s->correlations[0]);
  memmove(&s->energies[1], &s->energies[0], 3 * sizeof s->energies[0]);
  memset(s->correlations[0], 0, sizeof s->correlations[0]);
  s->energies[0] = 0;
  int column = strongest(power), row = strongest(power + 4);
  // Half the samples of four blocks, 4 × 80 / 2 = 160, is the ratio of power to energy for pure
  // tones, so the two tones must hold at least 40 percent of the energy.
  float n = demod_dtmf_sample_rate ? 160.0f : 960.0f;
  if (column < 0 || row < 0 || power[column] + power[4 + row] < 0.4f * n * energy) {
    s->result = -1;
    return;
  }
  // Column 1 and row 2 give 9, which dtmf_transl maps to '8'.
  s->result = column + 4 * row;
}

}  // namespace

void demod_dtmf_set_sample_rate(uint32_t rate) {
  if (rate == 8000) demod_dtmf_sample_rate = 1;
  if (rate == 48000) demod_dtmf_sample_rate = 0;
}

void dtmf_init(dtmf_state_t *state) {
  memset(state, 0, sizeof *state);
  state->result = -1;
}

void dtmf_demod(dtmf_state_t *s, const float *samples, uint32_t count) {
  const uint32_t *inc = phinc();
  for (uint32_t i = 0; i < count; i++) {
    float x = samples[i];
    s->energies[0] += x * x;
    for (int k = 0; k < 8; k++) {
      s->correlations[0][k] += x * costabf.costab[(s->phases[k] >> 6) & 1023];
      // Adding 49152, three quarters of a turn, makes the cosine table yield the sine; the mask
      // wraps sums beyond 65535.
      s->correlations[0][8 + k] += x * costabf.costab[((s->phases[k] + 49152) >> 6) & 1023];
      s->phases[k] = (s->phases[k] + inc[k]) & 0xFFFF;
    }
    if (s->countdown-- <= 0) {
      s->countdown = demod_dtmf_sample_rate ? 80 : 480;
      evaluate(s);
    }
  }
}
